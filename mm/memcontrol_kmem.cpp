// Kernel memory and socket buffers of the memory controller: the kmem ids that index every
// root cache's array of per-group child caches, the charging of accounted pages and of child
// caches' slabs, the shrinker bitmaps, and the socket charges with their pressure state.
//
// Lock order: memcg_cache_ids_sem, then slab_caches_mutex (taken by the slab side).
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/list_lru.h>
#include <varnu/mm_types.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include <net/sock.h>

#include "memcontrol_internal.h"

namespace varnu {

// Follows a group's kernel memory from creation to the end of its charges. Going online takes a
// kmem id and grows the arrays indexed by it. An allocation then asks for its group and queues
// work that creates a missing child cache, and offlining hands caches, id lookups and list entries
// to the parent before the id is released. Page charges go through try_charge, with a separate
// kmem counter on the first version. Sockets hold a group reference and charge either tcpmem or
// ordinary memory, depending on the hierarchy. The id arrays are guarded by memcg_cache_ids_sem
// and the shrinker maps by memcg_shrinker_map_mutex.
constinit ida memcg_cache_ida = IDA_INIT;
// Length of the arrays indexed by kmem id: any id below it fits. It changes with
// memcg_cache_ids_sem held for writing.
int memcg_nr_cache_ids;
DECLARE_RWSEM(memcg_cache_ids_sem);
// A count of groups holding kmem state, not a flag: raised in memcg_online_kmem, lowered in
// memcg_free_kmem.
int memcg_kmem_enabled_key;
int memcg_sockets_enabled_key;
bool cgroup_memory_nokmem;
bool cgroup_memory_nosocket;
workqueue* memcg_kmem_cache_wq;
// Size in bytes, not bits, of the bit array in each group's map. It only grows, under the mutex
// below.
int memcg_shrinker_map_size;
DEFINE_MUTEX(memcg_shrinker_map_mutex);

namespace {


// Kernel memory of interrupts belongs to no group; a task's goes to its active group when it
// has one, and that of kernel threads and tasks without an address space otherwise to none.
bool memcg_kmem_bypass()
{
    if (in_interrupt())
        return true;
    // An explicitly set group wins even in a kernel thread, so this test has to come before the
    // one for kernel threads.
    if (current->active_memcg)
        return false;
    return !current->mm || (current->flags & PF_KTHREAD);
}

// One queued request for a child cache. It carries a css reference on the group, which the work
// function drops before freeing the request.
struct memcg_kmem_cache_create_work {
    mem_cgroup* memcg;
    kmem_cache* cachep;
    work_item work;
};

void memcg_kmem_cache_create_func(work_item* w)
{
    auto* cw = container_of(w, &memcg_kmem_cache_create_work::work);
    memcg_create_kmem_cache(cw->memcg, cw->cachep);
    css_put(&cw->memcg->css);
    kfree(cw);
}

// Grows every per-group array so that `id` fits: 0 or -ENOMEM.
int memcg_alloc_cache_id()
{
    // Success returns the id itself, which can be 0, so callers test for a negative value.
    int id = ida_alloc_range(&memcg_cache_ida, 0, MEMCG_CACHES_MAX_SIZE - 1, GFP_KERNEL);
    if (id < 0)
        return id;
    if (id < memcg_nr_cache_ids)
        return id;
    int err;
    {
        rwsem_write_guard w(&memcg_cache_ids_sem);
        int size = memcg_cache_ids_size_for(id);
        // Every group-aware reclaimable list grows with the child-cache arrays (those first:
        // an array left larger than the count is harmless, lists left beyond it would leak).
        err = slab_memcg_arrays_resize(size);
        if (!err)
            err = memcg_update_all_list_lrus(size);
        if (!err)
            memcg_nr_cache_ids = size;
    }
    if (err) {
        // The id goes back on failure. Arrays that did grow stay larger, while memcg_nr_cache_ids
        // keeps its old value, so a later id in that range tries the resize again.
        ida_free(&memcg_cache_ida, unsigned(id));
        return err;
    }
    return id;
}

}  // namespace

int memcg_cache_ids_size_for(int id)
{
    // Doubling keeps resizes rare: id 0 gives 2, raised to the minimum 4; id 4 is the first that
    // does not fit and gives 10; id 10 then gives 22. Near the top, id 65534 would give 131070 and
    // is cut to 65535, which still holds it.
    int size = 2 * (id + 1);
    if (size < MEMCG_CACHES_MIN_SIZE)
        size = MEMCG_CACHES_MIN_SIZE;
    else if (size > MEMCG_CACHES_MAX_SIZE)
        size = MEMCG_CACHES_MAX_SIZE;
    return size;
}

// Held for reading, this keeps the arrays from being resized while a child cache is put in place.
void memcg_get_cache_ids() { down_read(&memcg_cache_ids_sem); }
void memcg_put_cache_ids() { up_read(&memcg_cache_ids_sem); }

// ---- the group's kernel-memory state ----

int memcg_online_kmem(mem_cgroup* memcg)
{
    // With "nokmem" the group stays in KMEM_NONE, so offline and free later find nothing to undo.
    if (cgroup_memory_nokmem)
        return 0;
    BUG_ON(memcg->kmemcg_id >= 0);
    BUG_ON(memcg->kmem_state != KMEM_NONE);
    int id = memcg_alloc_cache_id();
    if (id < 0)
        return id;
    memcg_kmem_enabled_key++;
    memcg->kmemcg_id = id;
    memcg->kmem_state = KMEM_ONLINE;
    return 0;
}

void memcg_offline_kmem(mem_cgroup* memcg)
{
    // Also makes a second call harmless: memcg_free_kmem calls this only for a group that never
    // went through offline.
    if (memcg->kmem_state != KMEM_ONLINE)
        return;
    // Allocations see a group that is no longer online and stop asking for children.
    memcg->kmem_state = KMEM_ALLOCATED;
    mem_cgroup* parent = parent_mem_cgroup(memcg);
    // A group whose memory counter has no parent hands its objects to the root.
    if (!parent)
        parent = root_mem_cgroup;
    slab_memcg_children_deactivate(memcg, parent);
    int kmemcg_id = memcg->kmemcg_id;
    BUG_ON(kmemcg_id < 0);
    // Whatever still looks up the dead group's id (its descendants' lists) lands in the
    // parent's.
    rcu_read_lock();
    for (cgroup_subsys_state* css = nullptr; (css = css_next_descendant_pre(css, &memcg->css));) {
        mem_cgroup* child = mem_cgroup_from_css(css);
        BUG_ON(child->kmemcg_id != kmemcg_id);
        // The ids change before the lists are drained, so that additions made meanwhile already go
        // to the parent's list and the drain picks up what is left.
        child->kmemcg_id = parent->kmemcg_id;
        // The walk visits the group itself first, so without hierarchy only its own id is changed.
        if (!memcg->use_hierarchy)
            break;
    }
    rcu_read_unlock();
    // The group's objects on reclaimable lists are the parent's to reclaim from now on.
    memcg_drain_all_list_lrus(kmemcg_id, parent);
    // Released last: a new group could get this id at once, and must not find caches or list
    // entries of the old one under it.
    ida_free(&memcg_cache_ida, unsigned(kmemcg_id));
}

void memcg_free_kmem(mem_cgroup* memcg)
{
    if (memcg->kmem_state == KMEM_ONLINE)
        memcg_offline_kmem(memcg);
    if (memcg->kmem_state == KMEM_ALLOCATED) {
        WARN_ON(!list_empty(&memcg->kmem_caches));
        memcg_kmem_enabled_key--;
        memcg->kmem_state = KMEM_NONE;
    }
}

void memcg_sockets_group_created(mem_cgroup* memcg)
{
    if (on_dfl() && !cgroup_memory_nosocket)
        memcg_sockets_enabled_key++;
}

// This test has to match the condition the count was raised under. If the key drifted to zero
// early, mem_cgroup_sk_alloc would stop attaching sockets to groups.
void memcg_sockets_group_freed(mem_cgroup* memcg)
{
    if ((on_dfl() && !cgroup_memory_nosocket) || memcg->tcpmem_active)
        memcg_sockets_enabled_key--;
}

// ---- child caches ----

void memcg_create_kmem_cache(mem_cgroup* memcg, kmem_cache* cachep)
{
    memcg_get_cache_ids();
    slab_memcg_child_create(memcg, cachep);
    memcg_put_cache_ids();
}

mem_cgroup* memcg_kmem_cache_group()
{
    if (memcg_kmem_bypass())
        return nullptr;
    mem_cgroup* memcg = current->active_memcg ? current->active_memcg : mem_cgroup_from_task(current);
    // A negative id cannot index the child arrays, so such a group uses the root cache, as the
    // root group does.
    if (!memcg || mem_cgroup_is_root(memcg) || READ_ONCE(memcg->kmemcg_id) < 0)
        return nullptr;
    return memcg;
}

void memcg_schedule_kmem_cache_create(mem_cgroup* memcg, kmem_cache* cachep)
{
    // The reference keeps the group alive until the work has run. A group already going offline
    // gets no new child.
    if (!css_tryget_online(&memcg->css))
        return;
    auto* cw = static_cast<memcg_kmem_cache_create_work*>(
        kmalloc(sizeof(memcg_kmem_cache_create_work), GFP_NOWAIT | __GFP_NOWARN));
    // The request is only an optimisation for later allocations, so failure drops the reference
    // and reports nothing.
    if (!cw) {
        css_put(&memcg->css);
        return;
    }
    cw->memcg = memcg;
    cw->cachep = cachep;
    INIT_WORK(&cw->work, memcg_kmem_cache_create_func);
    queue_work(memcg_kmem_cache_wq, &cw->work);
}

// ---- charging ----

active_memcg_scope::active_memcg_scope(mem_cgroup* memcg) : outer(current->active_memcg)
{
    WARN_ON_ONCE(outer);
    current->active_memcg = memcg;
}

// Puts back the saved value rather than null, so an enclosing scope would get its group back.
active_memcg_scope::~active_memcg_scope() { current->active_memcg = outer; }

// Charges 2^order pages, so order 3 charges 8. The memory charge comes first; if the first
// version's kmem counter then refuses, the memory charge is undone and the caller sees either both
// or neither.
int __memcg_kmem_charge_memcg(page* pg, gfp_t gfp, unsigned order, mem_cgroup* memcg)
{
    unsigned long nr_pages = 1ul << order;
    int ret = try_charge(memcg, gfp, nr_pages);
    if (ret)
        return ret;
    page_counter* counter;
    if (!on_dfl() && !page_counter_try_charge(&memcg->kmem, nr_pages, &counter)) {
        // A charge that may not fail goes over the kmem limit.
        if (gfp & __GFP_NOFAIL) {
            page_counter_charge(&memcg->kmem, nr_pages);
            return 0;
        }
        cancel_charge(memcg, nr_pages);
        return -ENOMEM;
    }
    return 0;
}

int __memcg_kmem_charge(page* pg, gfp_t gfp, unsigned order)
{
    if (memcg_kmem_bypass())
        return 0;
    mem_cgroup* memcg = current->active_memcg;
    if (memcg)
        css_get(&memcg->css);
    else
        memcg = get_mem_cgroup_from_mm(current->mm);
    int ret = 0;
    // Pages of the root group are not charged and get no group pointer, so uncharging them later
    // returns early.
    if (!mem_cgroup_is_root(memcg)) {
        ret = __memcg_kmem_charge_memcg(pg, gfp, order, memcg);
        if (!ret) {
            pg->mem_cgroup = memcg;
            __SetPageKmemcg(pg);
        }
    }
    // Drops only the lookup's reference; a charged page is covered by the references the charge
    // itself took, one per page.
    css_put(&memcg->css);
    return ret;
}

// Reverses the counters only. The css references of the charge are the caller's to drop.
void __memcg_kmem_uncharge_memcg(mem_cgroup* memcg, unsigned long nr_pages)
{
    if (!on_dfl())
        page_counter_uncharge(&memcg->kmem, nr_pages);
    page_counter_uncharge(&memcg->memory, nr_pages);
    if (do_memsw_account())
        page_counter_uncharge(&memcg->memsw, nr_pages);
}

void __memcg_kmem_uncharge(page* pg, unsigned order)
{
    mem_cgroup* memcg = page_memcg(pg);
    if (!memcg)
        return;
    unsigned long nr_pages = 1ul << order;
    __memcg_kmem_uncharge_memcg(memcg, nr_pages);
    pg->mem_cgroup = nullptr;
    if (PageKmemcg(pg))
        __ClearPageKmemcg(pg);
    // Comes last, since dropping the final references may release the group.
    css_put_many(&memcg->css, nr_pages);
}

// ---- shrinker maps ----

namespace {

void memcg_free_shrinker_map_rcu(rcu_head* head)
{
    kvfree(container_of(head, &memcg_shrinker_map::rcu));
}

memcg_shrinker_map* memcg_alloc_shrinker_map(int size)
{
    return static_cast<memcg_shrinker_map*>(kvzalloc(sizeof(memcg_shrinker_map) + size_t(size), GFP_KERNEL));
}

}  // namespace

int memcg_alloc_shrinker_maps(mem_cgroup* memcg)
{
    if (mem_cgroup_is_root(memcg))
        return 0;
    mutex_guard m(&memcg_shrinker_map_mutex);
    memcg_shrinker_map* map = memcg_alloc_shrinker_map(memcg_shrinker_map_size);
    if (!map)
        return -ENOMEM;
    rcu_assign_pointer(memcg->nodeinfo[0]->shrinker_map, map);
    return 0;
}

void memcg_free_shrinker_maps(mem_cgroup* memcg)
{
    if (mem_cgroup_is_root(memcg))
        return;
    mem_cgroup_per_node* pn = memcg->nodeinfo[0];
    kvfree(pn->shrinker_map);
    pn->shrinker_map = nullptr;
}

int memcg_expand_shrinker_maps(int new_id)
{
    // Rounds up to whole 32-bit words, in bytes: new_id 31 gives 4 and new_id 32 gives 8.
    int size = (new_id + 1 + 31) / 32 * 4;
    mutex_guard m(&memcg_shrinker_map_mutex);
    if (size <= memcg_shrinker_map_size)
        return 0;
    int old_size = memcg_shrinker_map_size;
    // Before the root exists no group has a map; the size is all that matters then.
    if (root_mem_cgroup) {
        for (cgroup_subsys_state* css = nullptr; (css = css_next_descendant_pre(css, &root_mem_cgroup->css));) {
            mem_cgroup* memcg = mem_cgroup_from_css(css);
            if (mem_cgroup_is_root(memcg))
                continue;
            mem_cgroup_per_node* pn = memcg->nodeinfo[0];
            memcg_shrinker_map* old = pn->shrinker_map;
            // A group still without a map gets one from memcg_alloc_shrinker_maps, which waits for
            // the mutex and then uses the new size.
            if (!old)
                continue;
            memcg_shrinker_map* map = memcg_alloc_shrinker_map(size);
            if (!map)
                return -ENOMEM;
            // Every bit of the old size set: a shrinker may have objects there already.
            memset(map->map, 0xff, size_t(old_size));
            // A bit set in the old map just before this switch is not lost, because the new map
            // already has all old bits set. Readers may still hold the old map, so it is freed
            // after a grace period.
            rcu_assign_pointer(pn->shrinker_map, map);
            call_rcu(&old->rcu, memcg_free_shrinker_map_rcu);
        }
    }
    // Set only once every map has grown. After a failure part way some maps are merely larger than
    // the recorded size, and the next call replaces them again.
    memcg_shrinker_map_size = size;
    return 0;
}

void memcg_set_shrinker_bit(mem_cgroup* memcg, int nid, int shrinker_id)
{
    if (shrinker_id < 0 || !memcg || mem_cgroup_is_root(memcg))
        return;
    rcu_read_lock();
    // The bit for id 37 is bit 5 of word 1. The update is atomic because setters share a word
    // without a lock.
    memcg_shrinker_map* map = rcu_dereference(memcg->nodeinfo[0]->shrinker_map);
    if (map)
        word_fetch_or(&map->map[shrinker_id / 32], 1u << (shrinker_id % 32));
    rcu_read_unlock();
}

// ---- sockets ----

void mem_cgroup_sk_alloc(sock* sk)
{
    // In an interrupt, current is whichever task was interrupted, and its group has nothing to do
    // with the socket.
    if (memcg_sockets_enabled_key <= 0 || in_interrupt())
        return;
    rcu_read_lock();
    mem_cgroup* memcg = mem_cgroup_from_task(current);
    if (memcg && !mem_cgroup_is_root(memcg) && (on_dfl() || memcg->tcpmem_active) &&
        css_tryget_online(&memcg->css))
        sk->sk_memcg = memcg;
    rcu_read_unlock();
}

void mem_cgroup_sk_free(sock* sk)
{
    if (sk->sk_memcg) {
        css_put(&static_cast<mem_cgroup*>(sk->sk_memcg)->css);
        sk->sk_memcg = nullptr;
    }
}

// The pages are charged even when this returns false, which only reports that the limit was
// exceeded. The caller therefore owes an uncharge in both cases.
bool mem_cgroup_charge_skmem(mem_cgroup* memcg, unsigned nr_pages)
{
    if (!on_dfl()) {
        page_counter* fail;
        if (page_counter_try_charge(&memcg->tcpmem, nr_pages, &fail)) {
            memcg->tcpmem_pressure = 0;
            return true;
        }
        page_counter_charge(&memcg->tcpmem, nr_pages);
        memcg->tcpmem_pressure = 1;
        return false;
    }
    // Bottom halves cannot wait for reclaim.
    gfp_t gfp = softirq_count() ? GFP_NOWAIT : GFP_KERNEL;
    {
        irq_save_guard irq;
        __mod_memcg_state(memcg, MEMCG_SOCK, long(nr_pages));
    }
    // The statistic above is already counted, as the forced second attempt below charges the pages
    // if this one fails.
    if (!try_charge(memcg, gfp, nr_pages))
        return true;
    (void)try_charge(memcg, gfp | __GFP_NOFAIL, nr_pages);
    return false;
}

void mem_cgroup_uncharge_skmem(mem_cgroup* memcg, unsigned nr_pages)
{
    if (!on_dfl()) {
        page_counter_uncharge(&memcg->tcpmem, nr_pages);
        return;
    }
    {
        irq_save_guard irq;
        __mod_memcg_state(memcg, MEMCG_SOCK, -long(nr_pages));
    }
    // The pages stay charged and go into the stock with their references, ready for the group's
    // next charge.
    refill_stock(memcg, nr_pages);
}

bool mem_cgroup_under_socket_pressure(mem_cgroup* memcg)
{
    if (!on_dfl())
        return memcg->tcpmem_pressure != 0;
    // socket_pressure is a time in jiffies until which pressure lasts, and pressure on any
    // ancestor counts for the group too.
    for (; memcg; memcg = parent_mem_cgroup(memcg))
        if (time_before(jiffies, memcg->socket_pressure))
            return true;
    return false;
}

// ---- start-up ----

int cgroup_memory_option(char* text)
{
    char* rest = text;
    while (rest) {
        char* word = rest;
        rest = strchr(rest, ',');
        // Cuts the text in place at each comma. Words other than the two below are ignored.
        if (rest)
            *rest++ = '\0';
        if (!strcmp(word, "nosocket"))
            cgroup_memory_nosocket = true;
        else if (!strcmp(word, "nokmem"))
            cgroup_memory_nokmem = true;
    }
    return 0;
}

int memcg_kmem_start()
{
    // An ordered queue runs one item at a time, so child caches are created one after another.
    memcg_kmem_cache_wq = alloc_workqueue_ordered("memcg_kmem_cache", 0);
    BUG_ON(!memcg_kmem_cache_wq);
    return 0;
}
core_initcall(memcg_kmem_start);

}  // namespace varnu
