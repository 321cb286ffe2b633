// The object allocator's records that its in-line steps read: the cache, its per-CPU free list
// and the kmalloc classes, with the CPU free lists' steps of kmem_cache_alloc_with_block and
// kfree_with_object, in line so that the packet buffers' allocation and release call nothing
// on their usual path (mm/slub.cpp owns the records; mm/slab.h has the rest of its internals).
#pragma once

#include <varnu/bitops.h>
#include <varnu/gfp.h>
#include <varnu/irqflags.h>
#include <varnu/jump_label.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/memcontrol.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/percpu-refcount.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

// Page order in the upper 16 bits, objects per slab in the lower 16.
struct slab_order_objects {
    u32 x;
};
inline unsigned oo_order(slab_order_objects oo) { return oo.x >> 16; }
inline unsigned oo_objects(slab_order_objects oo) { return oo.x & 0xffff; }

using slab_page_ptr = page*;  // lets the per-CPU record name its field `page`
struct kmem_cache_percpu {
    void** freelist;  // first free object the CPU may hand out
    unsigned long tid;  // grows on every operation on this record
    slab_page_ptr page;  // the CPU slab
};

struct kmem_cache_node;

struct mem_cgroup;

// A root cache's children by memory-cgroup cache id. Read without locks by the allocation
// path; replaced under slab_caches_mutex and freed after a grace period.
struct memcg_child_array {
    rcu_head rcu;
    kmem_cache* entries[];
};

// The memory-cgroup side of a cache (mm/slab_memcg.cpp). A root cache has no root_cache; a
// child of one group has its root, its group and a reference count of its slab pages.
struct memcg_cache_params {
    kmem_cache* root_cache;
    // A root cache's:
    memcg_child_array* memcg_caches;
    list_head children;  // every child, active or deactivated (slab_caches_mutex)
    bool dying;          // being destroyed: children's deferred work is suppressed (irqs off)
    // A child's:
    mem_cgroup* memcg;
    list_head children_node;    // in the root's children
    list_head kmem_caches_node; // in the group's kmem_caches
    percpu_ref refcnt;          // one for the cache itself plus one per slab page
    void (*work_fn)(kmem_cache*);
    rcu_head rcu;
    work_item work;
};

// A free pointer is one machine word; object sizes round to it.
constexpr unsigned FREEPTR_SIZE = sizeof(void*);

struct kmem_cache {
    kmem_cache_percpu* percpu;  // from the per-CPU allocator; a boot record's copy shares it
    unsigned long flags;
    unsigned long min_partial;
    unsigned size;         // stride of an object in its slab
    unsigned object_size;  // what the creators asked for
    unsigned offset;       // of the free pointer in a free object
    slab_order_objects geometry;
    slab_order_objects max_geometry;
    slab_order_objects min_geometry;
    gfp_t page_gfp;
    int refcount;  // creators sharing the cache; -1: never merged
    void (*ctor)(void*);
    unsigned inuse;  // object_size rounded to a word
    unsigned align;
    unsigned pad_left;
    const char* name;
    list_head list;            // in slab_cache_list
    kobject kobj;              // /sys/kernel/slab/<name>; its last reference releases the record
    work_item sysfs_removal_work;
    list_head root_caches_node;  // in slab_root_cache_list
    unsigned max_attr_len;  // longest value written to an attribute of this root cache
    kset* cgroup_dir_kset;  // a root's "cgroup" directory of its children's, or none
    unsigned user_offset;
    unsigned usersize;
    memcg_cache_params memcg_params;
    kmem_cache_node* node[1];
};

// The owner of a slab: the mapping word of its head page descriptor.
inline kmem_cache* slab_owner(const page* p) { return static_cast<kmem_cache*>(p->mapping); }
// The slab a kmalloc or cache object lies in (its head page).
inline page* object_head_page(const void* object) { return compound_head(virt_to_page(object)); }

// The free pointer shares its word with whatever the object's owner stores there, so it is
// copied bytewise (one load or store after optimisation): a plain pointer access would let
// the compiler move the read of a free pointer past the owner's first store into the
// object, which it may assume does not alias.
inline void* get_freepointer(const kmem_cache* s, void* object)
{
    void* fp;
    __builtin_memcpy(&fp, static_cast<char*>(object) + s->offset, sizeof(fp));
    return fp;
}
inline void set_freepointer(const kmem_cache* s, void* object, void* fp)
{
    __builtin_memcpy(static_cast<char*>(object) + s->offset, &fp, sizeof(fp));
}

constexpr unsigned KMALLOC_SHIFT_HIGH = 13;
constexpr unsigned KMALLOC_MAX_CACHE_SIZE = 1u << KMALLOC_SHIFT_HIGH;
constexpr int KMALLOC_NORMAL = 0;
constexpr int KMALLOC_RECLAIM = 1;
extern kmem_cache* kmalloc_caches[2][KMALLOC_SHIFT_HIGH + 1];
// Classes of sizes 1 to 192 by (size - 1) / 8.
inline constexpr u8 kmalloc_size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};
// The class of a request of 1 to KMALLOC_MAX_CACHE_SIZE bytes (kmalloc_size_class checks).
inline kmem_cache* kmalloc_class_of(size_t size, gfp_t gfp)
{
    unsigned index = size <= 192 ? kmalloc_size_index[(size - 1) / 8] : unsigned(fls(unsigned(size - 1)));
    return kmalloc_caches[(gfp & __GFP_RECLAIMABLE) ? KMALLOC_RECLAIM : KMALLOC_NORMAL][index];
}


// Whether an allocation needs more than the pop from the CPU free list: memory-cgroup
// accounting, init_on_free or init_on_alloc on, or a zeroed object asked for in `gfp`. The
// three counters are never negative, so one test of their OR with the request's zeroing bit
// tells whether any is set (a negative one would only send the allocation the long way).
inline bool slab_alloc_options_on(gfp_t gfp)
{
    return (unsigned(memcg_kmem_enabled_key) | unsigned(static_key_count(&init_on_free)) |
            unsigned(static_key_count(&init_on_alloc)) | (gfp & __GFP_ZERO)) != 0;
}

// The usual case of kmem_cache_alloc_with_block: no memory-cgroup accounting or initialisation
// option on, no zeroed object asked for, both CPU free lists with an object; both popped, or
// nothing taken (null). The switches are read once for both. It calls nothing, so that a
// caller that has it in line needs nothing kept across a call for its usual path; the caller
// takes the long way (kmem_cache_alloc_with_block_slow) on a null answer. The class is looked
// up before the cache is read: where no kmalloc class is set up there is no CPU list either.
[[nodiscard]] __always_inline void* kmem_cache_alloc_with_block_cpu(kmem_cache* s, gfp_t gfp, size_t size,
                                                                   gfp_t block_gfp, void** block, size_t* usable)
{
    kmem_cache* b = size - 1 < KMALLOC_MAX_CACHE_SIZE ? kmalloc_class_of(size, block_gfp) : nullptr;
    if (slab_alloc_options_on(gfp | block_gfp) || !s || !b)
        return nullptr;
    kmem_cache_percpu* c = s->percpu;
    kmem_cache_percpu* d = b->percpu;
    unsigned long flags = local_irq_save();
    void** object = c->freelist;
    if (!object || !c->page) {
        local_irq_restore(flags);
        return nullptr;
    }
    c->freelist = static_cast<void**>(get_freepointer(s, object));
    c->tid++;
    // Read after the first pop: the two may be one cache.
    void** p = d->freelist;
    if (!p || !d->page) {
        // The object back at the head of its list, where its free pointer still leads on: the
        // long way takes both.
        c->freelist = object;
        c->tid++;
        local_irq_restore(flags);
        return nullptr;
    }
    d->freelist = static_cast<void**>(get_freepointer(b, p));
    d->tid++;
    local_irq_restore(flags);
    *block = p;
    *usable = (b->flags & KMEM_DESTROY_BY_RCU) ? b->inuse : b->size;
    return object;
}

// An object of `cache` and, when it is there, a kmalloc block of `size` bytes into *block, with
// *usable as kmalloc_sized gives it; the object or null (then *block is not touched). The same
// as the two calls one after the other, for callers that always need both (packet buffers).
[[nodiscard]] inline void* kmem_cache_alloc_with_block(kmem_cache* cache, gfp_t flags, size_t size,
                                                       gfp_t block_flags, void** block, size_t* usable)
{
    if (void* object = kmem_cache_alloc_with_block_cpu(cache, flags, size, block_flags, block, usable))
        return object;
    return kmem_cache_alloc_with_block_slow(cache, flags, size, block_flags, block, usable);
}

// The usual case of kfree_with_object: no wiping on free, the object on its cache's CPU slab
// and the block on its own cache's, both pushed onto their lists in one interrupts-off window
// (true); or nothing done (false), and the caller takes the long way
// (kfree_with_object_slow), as for a page allocator's block or an object of a memory group's
// child cache (which lies on none of the root's slabs). It calls nothing. No page descriptor
// is looked at before the cache's CPU slab is known: without one neither address need be a
// slab's.
[[nodiscard]] __always_inline bool kfree_with_object_cpu(const void* block, kmem_cache* s, void* object)
{
    if (ZERO_OR_NULL_PTR(block) || !object || static_branch_unlikely(&init_on_free))
        return false;
    void* x = const_cast<void*>(block);
    kmem_cache_percpu* oc = s->percpu;
    unsigned long flags = local_irq_save();
    page* op = oc->page;
    if (op && object_head_page(object) == op) {
        page* bp = object_head_page(x);
        if (PageSlab(bp)) {
            kmem_cache* bs = slab_owner(bp);
            kmem_cache_percpu* bc = bs->percpu;
            if (bc->page == bp) {
                set_freepointer(bs, x, bc->freelist);
                bc->freelist = static_cast<void**>(x);
                bc->tid++;
                // Read after the first push: the two may be one cache.
                set_freepointer(s, object, oc->freelist);
                oc->freelist = static_cast<void**>(object);
                oc->tid++;
                local_irq_restore(flags);
                return true;
            }
        }
    }
    local_irq_restore(flags);
    return false;
}

// kfree(block) and then kmem_cache_free(cache, object), in one call.
inline void kfree_with_object(const void* block, kmem_cache* cache, void* object)
{
    if (!kfree_with_object_cpu(block, cache, object))
        kfree_with_object_slow(block, cache, object);
}

}  // namespace varnu
