// The object allocator's public face: creating, merging and destroying caches, the kmalloc
// size classes, large kmalloc blocks from the page allocator, resizing, and the bring-up
// at boot.
#include <varnu/bug.h>
#include <varnu/cpuhotplug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/memcontrol.h>
#include <varnu/mmzone.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/vmstat.h>
#include <varnu/workqueue.h>

#include "memcontrol_internal.h"
#include "slab.h"

namespace varnu {

slab_boot_states slab_boot_state = SLAB_BOOT_DOWN;
kmem_cache* kmem_cache_cachep;
kmem_cache* kmem_cache_node_cachep;
constinit list_head slab_cache_list = list_head_init(slab_cache_list);
constinit list_head slab_root_cache_list = list_head_init(slab_root_cache_list);
DEFINE_MUTEX(slab_caches_mutex);
kmem_cache* kmalloc_caches[2][KMALLOC_SHIFT_HIGH + 1];

namespace {

constexpr unsigned CACHE_LINE = 32;

struct kmalloc_class {
    const char* name;
    unsigned size;
};
constexpr kmalloc_class kmalloc_info[KMALLOC_SHIFT_HIGH + 1] = {
    {nullptr, 0},          {"kmalloc-96", 96},    {"kmalloc-192", 192}, {"kmalloc-8", 8},
    {"kmalloc-16", 16},    {"kmalloc-32", 32},    {"kmalloc-64", 64},   {"kmalloc-128", 128},
    {"kmalloc-256", 256},  {"kmalloc-512", 512},  {"kmalloc-1k", 1024}, {"kmalloc-2k", 2048},
    {"kmalloc-4k", 4096},  {"kmalloc-8k", 8192},
};

unsigned align_up(unsigned x, unsigned a)
{
    return (x + a - 1) / a * a;
}


}  // namespace

int slab_create_cache(const char* name, unsigned size, unsigned align, unsigned long flags, unsigned user_offset,
                      unsigned usersize, void (*ctor)(void*), mem_cgroup* memcg, kmem_cache* root, kmem_cache** out)
{
    if (WARN_ON(user_offset + usersize > size))
        user_offset = usersize = 0;
    auto s = static_cast<kmem_cache*>(kmem_cache_zalloc(kmem_cache_cachep, GFP_KERNEL));
    if (!s)
        return -ENOMEM;
    s->name = name;
    s->size = s->object_size = size;
    s->align = align;
    s->ctor = ctor;
    s->user_offset = user_offset;
    s->usersize = usersize;
    list_init(&s->root_caches_node);
    int err = slab_memcg_params_init(s, root);
    if (!err)
        err = slub_cache_open(s, flags);
    if (err) {
        slab_memcg_params_destroy(s);
        kmem_cache_free(kmem_cache_cachep, s);
        return err;
    }
    s->refcount = 1;
    list_push_front(&s->list, &slab_cache_list);
    slab_link_cache(s, memcg);
    *out = s;
    return 0;
}

namespace {

// Gives up a shut-down cache's record: with sysfs up its directory's last reference releases
// it (the removal work may still hold one); before, nothing else refers to it.
void slab_record_drop(kmem_cache* s)
{
    if (slab_boot_state == SLAB_BOOT_SYSFS)
        slab_sysfs_put(s);
    else
        slab_release_record(s);
}

// Type-stable caches shut down and waiting, linked through their list word, for the grace
// period after which the last callbacks that may touch their records have run.
constinit list_head slab_rcu_destroy_list = list_head_init(slab_rcu_destroy_list);

void slab_rcu_destroy_caches(work_item*)
{
    list_head to_destroy;
    list_init(&to_destroy);
    {
        mutex_guard m(&slab_caches_mutex);
        list_join_back_init(&slab_rcu_destroy_list, &to_destroy);
    }
    if (list_empty(&to_destroy))
        return;
    rcu_barrier();
    // Under the mutex, as every other release: the record's release also edits the lists of
    // names waiting for sysfs.
    mutex_guard m(&slab_caches_mutex);
    for (kmem_cache* s : list_entries_safe(&to_destroy, &kmem_cache::list))
        slab_record_drop(s);
}

constinit work_item slab_rcu_destroy_work = WORK_INITIALIZER(slab_rcu_destroy_work, slab_rcu_destroy_caches);

}  // namespace

// -EBUSY while objects remain. A type-stable cache's record goes after a grace period, on the
// system workqueue once there is one; any other's at once.
int slab_shutdown_cache(kmem_cache* s)
{
    if (slub_shutdown(s))
        return -EBUSY;
    if (is_root_cache(s)) {
        list_unlink(&s->root_caches_node);
    } else {
        list_unlink(&s->memcg_params.children_node);
        list_unlink(&s->memcg_params.kmem_caches_node);
    }
    list_unlink(&s->list);
    slab_sysfs_unlink(s);
    if ((s->flags & KMEM_DESTROY_BY_RCU) && system_wq) {
        list_push_back(&s->list, &slab_rcu_destroy_list);
        schedule_work(&slab_rcu_destroy_work);
        return 0;
    }
    // Before the system workqueue exists the wait is the destroyer's.
    if (s->flags & KMEM_DESTROY_BY_RCU)
        rcu_barrier();
    slab_record_drop(s);
    return 0;
}

void slab_release_record(kmem_cache* s)
{
    slab_sysfs_forget(s);
    slab_memcg_params_destroy(s);
    slub_release(s);
    kfree_const(s->name);
    kmem_cache_free(kmem_cache_cachep, s);
}

bool slab_mergeable(const kmem_cache* s)
{
    return !slab_nomerge && is_root_cache(s) && !(s->flags & KMEM_NEVER_MERGE) && !s->ctor && !s->usersize &&
           s->refcount >= 0;
}

unsigned slab_object_alignment(unsigned long flags, unsigned align, unsigned size)
{
    if (flags & KMEM_HWCACHE_ALIGN) {
        unsigned ralign = CACHE_LINE;
        while (size <= ralign / 2)
            ralign /= 2;
        align = max(align, ralign);
    }
    align = max(align, 8u);
    return align_up(align, 4);
}

kmem_cache* slab_find_merge_target(unsigned size, unsigned align, unsigned long flags, const char* name,
                                   void (*ctor)(void*))
{
    if (slab_nomerge || ctor)
        return nullptr;
    size = align_up(size, FREEPTR_SIZE);
    align = slab_object_alignment(flags, align, size);
    size = align_up(size, align);
    if (flags & KMEM_NEVER_MERGE)
        return nullptr;
    // Oldest first: the list holds the newest at its head.
    for (kmem_cache* s : list_entries_reverse(&slab_root_cache_list, &kmem_cache::root_caches_node)) {
        if (!slab_mergeable(s))
            continue;
        if (size > s->size)
            continue;
        if ((flags & KMEM_MERGE_SAME) != (s->flags & KMEM_MERGE_SAME))
            continue;
        if (s->size % align)
            continue;
        if (s->size - size >= FREEPTR_SIZE)
            continue;
        return s;
    }
    return nullptr;
}

kmem_cache* kmem_cache_create_usercopy(const char* name, unsigned size, unsigned align, unsigned long flags,
                                       unsigned user_offset, unsigned usersize, void (*ctor)(void*))
{
    kmem_cache* s = nullptr;
    int err = 0;
    {
        // The child arrays a new root cache gets keep their size meanwhile.
        memcg_get_cache_ids();
        mutex_guard m(&slab_caches_mutex);
        // A size no slab can hold would also wrap the layout arithmetic.
        if ((flags & ~KMEM_PERMITTED_FLAGS) || size > (PAGE_SIZE << (MAX_ORDER - 1))) {
            err = -EINVAL;
        } else {
            unsigned long kept = flags & KMEM_KEPT_FLAGS;
            if (WARN_ON(!usersize && user_offset) || WARN_ON(size < usersize || size - usersize < user_offset))
                user_offset = usersize = 0;
            if (!usersize)
                s = slab_find_merge_target(size, align, kept, name, ctor);
            if (s) {
                s->refcount++;
                s->object_size = max(s->object_size, size);
                s->inuse = max(s->inuse, align_up(size, FREEPTR_SIZE));
                if (slab_sysfs_alias(s, name)) {
                    s->refcount--;
                    s = nullptr;
                }
            }
            if (!s) {
                const char* copy = kstrdup_const(name, GFP_KERNEL);
                if (!copy) {
                    err = -ENOMEM;
                } else {
                    err = slab_create_cache(copy, size, slab_object_alignment(kept, align, size), kept,
                                            user_offset, usersize, ctor, nullptr, nullptr, &s);
                    if (err)
                        kfree_const(copy);
                }
            }
        }
        m.unlock();
        memcg_put_cache_ids();
    }
    if (err) {
        if (flags & KMEM_PANIC)
            panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
        pr_warn("kmem_cache_create(%s) failed with error %d\n", name, err);
        dump_stack();
        return nullptr;
    }
    return s;
}

kmem_cache* kmem_cache_create(const char* name, unsigned size, unsigned align, unsigned long flags,
                              void (*ctor)(void*))
{
    return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

void kmem_cache_destroy(kmem_cache* s)
{
    if (!s)
        return;
    {
        mutex_guard m(&slab_caches_mutex);
        if (--s->refcount)
            return;
        // The children's deferred work stops here; their end is the root's.
        irq_save_guard irq;
        s->memcg_params.dying = true;
    }
    // Slabs of a type-stable cache may still wait for their grace period, and child caches
    // for their creation or deactivation.
    rcu_barrier();
    if (memcg_kmem_cache_wq)
        flush_workqueue(memcg_kmem_cache_wq);
    if (!list_empty(&s->memcg_params.children))
        rcu_barrier();
    mutex_guard m(&slab_caches_mutex);
    if (s->refcount) {
        // A merge revived the cache meanwhile.
        irq_save_guard irq;
        s->memcg_params.dying = false;
        return;
    }
    slab_shutdown_children(s);
    if (!list_empty(&s->memcg_params.children) || slab_shutdown_cache(s)) {
        pr_err("kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
        dump_stack();
    }
}

kmem_cache* kmalloc_size_class(size_t size, gfp_t gfp)
{
    if (!size)
        return reinterpret_cast<kmem_cache*>(ZERO_SIZE_MARKER);
    if (WARN_ON_ONCE(size > KMALLOC_MAX_CACHE_SIZE))
        return nullptr;
    return kmalloc_class_of(size, gfp);
}

void* kmalloc_order(size_t size, gfp_t gfp, unsigned order)
{
    page* pg = alloc_pages(gfp | __GFP_COMP, order);
    if (!pg)
        return nullptr;
    mod_node_page_state(NODE_DATA(0), NR_SLAB_UNRECLAIMABLE, long(1) << order);
    return page_address(pg);
}

void* __krealloc(const void* p, size_t new_size, gfp_t gfp)
{
    if (!new_size)
        return reinterpret_cast<void*>(ZERO_SIZE_MARKER);
    size_t ks = ZERO_OR_NULL_PTR(p) ? 0 : __ksize(p);
    if (ks >= new_size)
        return const_cast<void*>(p);
    void* ret = kmalloc_with_caller(new_size, gfp, 0);
    if (ret && ks)
        memcpy(ret, p, ks);
    return ret;
}

void* krealloc(const void* p, size_t new_size, gfp_t gfp)
{
    if (!new_size) {
        kfree(p);
        return reinterpret_cast<void*>(ZERO_SIZE_MARKER);
    }
    void* ret = __krealloc(p, new_size, gfp);
    if (ret && ret != p)
        kfree(p);
    return ret;
}

void kzfree(const void* p)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    memset(const_cast<void*>(p), 0, __ksize(p));
    kfree(p);
}

bool slab_ready()
{
    return slab_boot_state >= SLAB_BOOT_UP;
}

// ---------------------------------------------------------------------------------------
// Boot

namespace {

kmem_cache boot_kmem_cache_node __initbss;
kmem_cache boot_kmem_cache __initbss;

__init_text void slab_boot_create(kmem_cache* s, const char* name, unsigned size, unsigned long flags,
                                  unsigned user_offset, unsigned usersize)
{
    s->name = name;
    s->size = s->object_size = size;
    unsigned align = 8;
    if (size >= 8 && !(size & (size - 1)))
        align = size;
    s->align = slab_object_alignment(flags, align, size);
    s->user_offset = user_offset;
    s->usersize = usersize;
    int err = slab_memcg_params_init(s, nullptr);
    if (!err)
        err = slub_cache_open(s, flags);
    if (err)
        panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
    s->refcount = -1;
}

__init_text kmem_cache* boot_record_move(kmem_cache* from)
{
    auto s = static_cast<kmem_cache*>(kmem_cache_zalloc(kmem_cache_cachep, GFP_NOWAIT));
    BUG_ON(!s);
    slub_boot_record_move(s, from);
    // The copy's lists point at the static record.
    BUG_ON(slab_memcg_params_init(s, nullptr));
    list_push_front(&s->list, &slab_cache_list);
    list_push_front(&s->root_caches_node, &slab_root_cache_list);
    return s;
}

__init_text void kmalloc_create_class(int kind, unsigned index, unsigned long flags)
{
    if (kmalloc_caches[kind][index])
        return;
    const kmalloc_class& info = kmalloc_info[index];
    const char* name = info.name;
    if (kind == KMALLOC_RECLAIM) {
        unsigned size = info.size;
        char unit = 0;
        if (size > 1023 && !(size % 1024)) {
            size /= 1024;
            unit = 'k';
            if (size > 1023 && !(size % 1024)) {
                size /= 1024;
                unit = 'M';
            }
        }
        name = unit ? kasprintf(GFP_NOWAIT, "%s-%u%c", "kmalloc-rcl", size, unit)
                    : kasprintf(GFP_NOWAIT, "%s-%u", "kmalloc-rcl", size);
        BUG_ON(!name);
    }
    auto s = static_cast<kmem_cache*>(kmem_cache_zalloc(kmem_cache_cachep, GFP_NOWAIT));
    if (!s)
        panic("Out of memory when creating slab %s\n", name);
    slab_boot_create(s, name, info.size, flags, 0, info.size);
    list_push_front(&s->list, &slab_cache_list);
    list_push_front(&s->root_caches_node, &slab_root_cache_list);
    s->refcount = 1;
    kmalloc_caches[kind][index] = s;
}

__init_text void kmalloc_create_classes()
{
    for (int kind = KMALLOC_NORMAL; kind <= KMALLOC_RECLAIM; kind++) {
        unsigned long flags = kind == KMALLOC_RECLAIM ? KMEM_RECLAIM_ACCOUNT : 0;
        for (unsigned i = 3; i <= KMALLOC_SHIFT_HIGH; i++) {
            kmalloc_create_class(kind, i, flags);
            if (i == 6)
                kmalloc_create_class(kind, 1, flags);
            if (i == 7)
                kmalloc_create_class(kind, 2, flags);
        }
    }
}

}  // namespace

__init_text void slub_boot_init()
{
    kmem_cache_node_cachep = &boot_kmem_cache_node;
    kmem_cache_cachep = &boot_kmem_cache;

    slab_boot_create(kmem_cache_node_cachep, "kmem_cache_node", sizeof(kmem_cache_node), KMEM_HWCACHE_ALIGN, 0, 0);
    slab_boot_state = SLAB_BOOT_NODES;
    slab_boot_create(kmem_cache_cachep, "kmem_cache", sizeof(kmem_cache), KMEM_HWCACHE_ALIGN, 0, 0);

    kmem_cache_cachep = boot_record_move(&boot_kmem_cache);
    kmem_cache_node_cachep = boot_record_move(&boot_kmem_cache_node);

    kmalloc_create_classes();
    slab_boot_state = SLAB_BOOT_UP;

    // Not called now: the processor is up. (A test program that boots the allocator again
    // finds the state taken, which changes nothing.)
    (void)__cpuhp_setup_state(CPUHP_SLUB_DEAD, "slub:dead", false, nullptr,
                              reinterpret_cast<void*>(slub_cpu_teardown), false);
    pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", int(CACHE_LINE), slub_min_order,
            slub_max_order, slub_min_objects, 1u, 1u);
}

}  // namespace varnu
