// Per-group child caches: every root cache has an array, indexed by the memory cgroup's kmem
// id, of children that hold the objects its tasks allocate, so that the children's slab
// pages are charged to the group. A child is made on a group's first accounted allocation
// (on the memory controller's workqueue), deactivated when the group goes offline (out of the
// array, handed to the parent group) and shut down once its last slab page is gone, or with
// its root.
//
// Structural changes run under slab_caches_mutex. The allocation path reads the arrays
// without locks: a child is published only after it is built, and a replaced array is freed
// after a grace period. Deferred work always runs on memcg_kmem_cache_wq, never in the context
// that dropped a child's last page.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/vmstat.h>

#include "memcontrol_internal.h"
#include "slab.h"

namespace varnu {

namespace {

constexpr size_t CGROUP_NAME_MAX = 256;

size_t child_array_bytes(int num_ids)
{
    return sizeof(memcg_child_array) + size_t(num_ids) * sizeof(kmem_cache*);
}

void child_array_free_rcu(rcu_head* head)
{
    kvfree(container_of(head, &memcg_child_array::rcu));
}

kmem_cache* params_owner(memcg_cache_params* p)
{
    return container_of(p, &kmem_cache::memcg_params);
}

void memcg_child_work(work_item* work)
{
    kmem_cache* s = params_owner(container_of(work, &memcg_cache_params::work));
    mutex_guard m(&slab_caches_mutex);
    s->memcg_params.work_fn(s);
}

void memcg_child_queue(kmem_cache* s)
{
    INIT_WORK(&s->memcg_params.work, memcg_child_work);
    queue_work(memcg_kmem_cache_wq, &s->memcg_params.work);
}

void memcg_child_rcu_bounce(rcu_head* head)
{
    memcg_child_queue(params_owner(container_of(head, &memcg_cache_params::rcu)));
}

void memcg_child_shutdown(kmem_cache* s)
{
    WARN_ON(slab_shutdown_cache(s));
}

void memcg_child_shutdown_ref(percpu_ref* ref)
{
    kmem_cache* s = params_owner(container_of(ref, &memcg_cache_params::refcnt));
    irq_save_guard irq;
    if (s->memcg_params.root_cache->memcg_params.dying)
        return;
    s->memcg_params.work_fn = memcg_child_shutdown;
    memcg_child_queue(s);
}

void memcg_child_deactivate_after_rcu(kmem_cache* s)
{
    if (!slub_shrink(s) && slab_boot_state == SLAB_BOOT_SYSFS)
        slab_sysfs_unlink(s);
    // From here the count reaches zero with the last slab page.
    percpu_ref_kill(&s->memcg_params.refcnt);
}

// The name of a cgroup's directory ("" for none, as on a root).
void cgroup_dir_name(cgroup_subsys_state* css, char* buf)
{
    const char* name = "";
    if (css->cgroup && css->cgroup->kn && css->cgroup->kn->name)
        name = css->cgroup->kn->name;
    (void)strscpy(buf, name, CGROUP_NAME_MAX);
}

}  // namespace

int slab_memcg_params_init(kmem_cache* s, kmem_cache* root)
{
    memcg_cache_params& p = s->memcg_params;
    p.root_cache = root;
    p.memcg_caches = nullptr;
    p.dying = false;
    p.memcg = nullptr;
    list_init(&p.children);
    list_init(&p.children_node);
    list_init(&p.kmem_caches_node);
    if (root)
        return percpu_ref_init(&p.refcnt, memcg_child_shutdown_ref, 0, GFP_KERNEL);
    // Boot caches get theirs when the first group's id grows the arrays.
    if (!memcg_nr_cache_ids || slab_boot_state < SLAB_BOOT_UP)
        return 0;
    p.memcg_caches = static_cast<memcg_child_array*>(kvzalloc(child_array_bytes(memcg_nr_cache_ids), GFP_KERNEL));
    return p.memcg_caches ? 0 : -ENOMEM;
}

void slab_memcg_params_destroy(kmem_cache* s)
{
    memcg_cache_params& p = s->memcg_params;
    if (is_root_cache(s)) {
        kvfree(p.memcg_caches);
        p.memcg_caches = nullptr;
        return;
    }
    if (p.memcg)
        css_put(&p.memcg->css);
    p.memcg = nullptr;
    percpu_ref_exit(&p.refcnt);
}

void slab_link_cache(kmem_cache* s, mem_cgroup* memcg)
{
    if (is_root_cache(s)) {
        list_push_front(&s->root_caches_node, &slab_root_cache_list);
        return;
    }
    css_get(&memcg->css);
    s->memcg_params.memcg = memcg;
    list_push_front(&s->memcg_params.children_node, &s->memcg_params.root_cache->memcg_params.children);
    list_push_front(&s->memcg_params.kmem_caches_node, &memcg->kmem_caches);
}

void slab_memcg_child_create(mem_cgroup* memcg, kmem_cache* root)
{
    mutex_guard m(&slab_caches_mutex);
    if (memcg->kmem_state != KMEM_ONLINE)
        return;
    int idx = memcg->kmemcg_id;
    memcg_child_array* arr = root->memcg_params.memcg_caches;
    // Asked for more than once: the first request made it.
    if (!arr || idx < 0 || arr->entries[idx])
        return;
    char cgname[CGROUP_NAME_MAX];
    cgroup_dir_name(&memcg->css, cgname);
    char* name = kasprintf(GFP_KERNEL, "%s(%llu:%s)", root->name, (unsigned long long)memcg->css.serial_nr, cgname);
    if (!name)
        return;
    kmem_cache* s;
    // Without a child the root cache serves the group: nothing to report.
    if (slab_create_cache(name, root->object_size, root->align, root->flags & KMEM_KEPT_FLAGS, root->user_offset,
                          root->usersize, root->ctor, memcg, root, &s)) {
        kfree(name);
        return;
    }
    smp_wmb();
    WRITE_ONCE(arr->entries[idx], s);
}

int slab_memcg_arrays_resize(int num_ids)
{
    mutex_guard m(&slab_caches_mutex);
    for (kmem_cache* s : list_entries(&slab_root_cache_list, &kmem_cache::root_caches_node)) {
        auto* arr = static_cast<memcg_child_array*>(kvzalloc(child_array_bytes(num_ids), GFP_KERNEL));
        if (!arr)
            return -ENOMEM;
        memcg_child_array* old = s->memcg_params.memcg_caches;
        if (old)
            memcpy(arr->entries, old->entries, size_t(memcg_nr_cache_ids) * sizeof(kmem_cache*));
        rcu_assign_pointer(s->memcg_params.memcg_caches, arr);
        if (old)
            call_rcu(&old->rcu, child_array_free_rcu);
    }
    return 0;
}

void slab_memcg_children_deactivate(mem_cgroup* memcg, mem_cgroup* parent)
{
    int idx = memcg->kmemcg_id;
    mutex_guard m(&slab_caches_mutex);
    for (kmem_cache* root : list_entries(&slab_root_cache_list, &kmem_cache::root_caches_node)) {
        memcg_child_array* arr = root->memcg_params.memcg_caches;
        if (!arr || idx < 0)
            continue;
        kmem_cache* c = arr->entries[idx];
        if (!c)
            continue;
        if (WARN_ON_ONCE(is_root_cache(c)))
            continue;
        // Empty slabs go at once from now on; the children see no more allocations.
        c->min_partial = 0;
        c->flags |= KMEM_DEACTIVATED;
        {
            irq_save_guard irq;
            if (!root->memcg_params.dying) {
                c->memcg_params.work_fn = memcg_child_deactivate_after_rcu;
                call_rcu(&c->memcg_params.rcu, memcg_child_rcu_bounce);
            }
        }
        WRITE_ONCE(arr->entries[idx], nullptr);
    }
    unsigned long moved = 0;
    for (memcg_cache_params* cp : list_entries(&memcg->kmem_caches, &memcg_cache_params::kmem_caches_node)) {
        cp->memcg = parent;
        css_put(&memcg->css);
        moved++;
    }
    list_join_front_init(&memcg->kmem_caches, &parent->kmem_caches);
    css_get_many(&parent->css, moved);
}

void slab_shutdown_children(kmem_cache* root)
{
    BUG_ON(!is_root_cache(root));
    list_head busy = list_head_init(busy);
    if (memcg_child_array* arr = root->memcg_params.memcg_caches) {
        for (int i = 0; i < memcg_nr_cache_ids; i++) {
            kmem_cache* c = arr->entries[i];
            if (!c)
                continue;
            if (slab_shutdown_cache(c))
                list_move_front(&c->memcg_params.children_node, &busy);
            else
                arr->entries[i] = nullptr;
        }
    }
    // Deactivated children wait for their last page; the root's end is theirs too.
    for (memcg_cache_params* cp : list_entries_safe(&root->memcg_params.children, &memcg_cache_params::children_node))
        (void)slab_shutdown_cache(params_owner(cp));
    list_join_front_init(&busy, &root->memcg_params.children);
}

void slab_shrink_with_children(kmem_cache* s)
{
    (void)slub_shrink(s);
    if (!is_root_cache(s))
        return;
    mutex_guard m(&slab_caches_mutex);
    for (memcg_cache_params* cp : list_entries(&s->memcg_params.children, &memcg_cache_params::children_node))
        if (!(params_owner(cp)->flags & KMEM_DEACTIVATED))
            (void)slub_shrink(params_owner(cp));
}

// ---- the allocation path's side ----

kmem_cache* memcg_kmem_get_cache(kmem_cache* cachep)
{
    rcu_read_lock();
    mem_cgroup* memcg = memcg_kmem_cache_group();
    kmem_cache* child = nullptr;
    if (memcg) {
        memcg_child_array* arr = rcu_dereference(cachep->memcg_params.memcg_caches);
        int idx = READ_ONCE(memcg->kmemcg_id);
        if (arr && idx >= 0 && idx < memcg_nr_cache_ids) {
            child = READ_ONCE(arr->entries[idx]);
            // This allocation goes to the root; the next ones find the child.
            if (!child)
                memcg_schedule_kmem_cache_create(memcg, cachep);
            else if (!percpu_ref_tryget(&child->memcg_params.refcnt))
                child = nullptr;
        }
    }
    rcu_read_unlock();
    return child ? child : cachep;
}

void memcg_kmem_put_cache(kmem_cache* cachep)
{
    if (!is_root_cache(cachep))
        percpu_ref_put(&cachep->memcg_params.refcnt);
}

kmem_cache* slab_cache_of_object(kmem_cache* s, const void* object)
{
    return slab_cache_of_page(s, object_head_page(object));
}

// The group a child's new slab is charged to: its owner, or the nearest ancestor still
// online. The page keeps that group (and the charge's references) until it is released, so
// that the same group is uncharged even after the child has moved to the parent.
int slab_memcg_charge_pages(kmem_cache* s, page* pg, gfp_t gfp, unsigned order)
{
    rcu_read_lock();
    mem_cgroup* memcg = READ_ONCE(s->memcg_params.memcg);
    while (memcg && !css_tryget_online(&memcg->css))
        memcg = parent_mem_cgroup(memcg);
    rcu_read_unlock();
    pg->mem_cgroup = nullptr;
    if (!memcg || mem_cgroup_is_root(memcg)) {
        if (memcg)
            css_put(&memcg->css);
        mod_node_page_state(NODE_DATA(0),
                            (s->flags & KMEM_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
                            long(1) << order);
        percpu_ref_get_many(&s->memcg_params.refcnt, 1ul << order);
        return 0;
    }
    int ret = __memcg_kmem_charge_memcg(pg, gfp, order, memcg);
    if (!ret) {
        pg->mem_cgroup = memcg;
        irq_save_guard irq;
        __mod_lruvec_state(mem_cgroup_lruvec(NODE_DATA(0), memcg),
                           (s->flags & KMEM_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
                           long(1) << order);
        percpu_ref_get_many(&s->memcg_params.refcnt, 1ul << order);
    }
    css_put(&memcg->css);
    return ret;
}

void slab_memcg_uncharge_pages(kmem_cache* s, page* pg, unsigned order)
{
    long nr = long(1) << order;
    auto item = (s->flags & KMEM_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE;
    if (mem_cgroup* memcg = page_memcg(pg)) {
        {
            irq_save_guard irq;
            __mod_lruvec_state(mem_cgroup_lruvec(NODE_DATA(0), memcg), item, -nr);
        }
        __memcg_kmem_uncharge_memcg(memcg, unsigned(nr));
        pg->mem_cgroup = nullptr;
        css_put_many(&memcg->css, unsigned(nr));
    } else {
        mod_node_page_state(NODE_DATA(0), item, -nr);
    }
    // May be the child's last reference: its shutdown is queued.
    percpu_ref_put_many(&s->memcg_params.refcnt, unsigned(nr));
}

mem_cgroup* mem_cgroup_from_slab_obj(const void* p)
{
    page* pg = object_head_page(p);
    if (!PageSlab(pg))
        return nullptr;
    kmem_cache* s = slab_owner(pg);
    return is_root_cache(s) ? nullptr : READ_ONCE(s->memcg_params.memcg);
}

mem_cgroup* mem_cgroup_from_obj(void* p)
{
    if (mem_cgroup_disabled())
        return nullptr;
    page* pg = object_head_page(p);
    if (PageSlab(pg)) {
        kmem_cache* s = slab_owner(pg);
        return is_root_cache(s) ? nullptr : READ_ONCE(s->memcg_params.memcg);
    }
    return page_memcg(pg);
}

}  // namespace varnu
