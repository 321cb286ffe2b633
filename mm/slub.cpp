// The object allocator's slabs: object layout and slab order, new slabs, the lock-free
// per-CPU fast paths, the slow paths over the node's partial list, deactivation of the CPU
// slab, freeing (single, bulk, page-allocator blocks), ksize, shrinking and shutdown.
//
// One processor, one node. A slab is a block of 2^order pages described by its head page;
// free objects are chained through a free pointer inside each object. The (freelist,
// counters) pair of a slab is only ever replaced as a unit, with interrupts off.
#include <asm/tail_call.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/memcontrol.h>
#include <varnu/mmzone.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/vmstat.h>

#include "slab.h"

namespace varnu {

namespace {

// The node list lock: with one processor, interrupts off.
using node_lock_guard = irq_save_guard;

// Where deactivation leaves a slab: kept as it is, on the partial list, on no list (full),
// or given back (empty with enough partial slabs already).
enum slab_list_mode { SLAB_MODE_NONE, SLAB_MODE_PARTIAL, SLAB_MODE_FULL, SLAB_MODE_FREE };

// Any alignment that is a multiple of the word, not only powers of two.
unsigned align_up(unsigned x, unsigned a)
{
    return (x + a - 1) / a * a;
}

// The smallest order whose block holds `bytes`, or MAX_ORDER (no block) when none does: the
// shift would wrap for sizes near the top of the address space.
unsigned order_for_bytes(unsigned long bytes)
{
    unsigned order = 0;
    while (order < MAX_ORDER && (PAGE_SIZE << order) < bytes)
        order++;
    return order;
}

slab_order_objects oo_make(unsigned order, unsigned size)
{
    return {(u32(order) << 16) | u32((PAGE_SIZE << order) / size)};
}

bool cache_inits_objects(const kmem_cache* s)
{
    return !s->ctor && !(s->flags & KMEM_DESTROY_BY_RCU);
}

// Compare-and-swap of a slab's (freelist, counters): interrupts off is enough here.
bool slab_cmpxchg(page* pg, void** old_free, u32 old_counters, void** new_free, u32 new_counters)
{
    irq_save_guard irq;
    if (slab_freelist(pg) != old_free || slab_counters(pg) != old_counters)
        return false;
    pg->index = reinterpret_cast<unsigned long>(new_free);
    pg->private_data = new_counters;
    return true;
}

void slab_account(kmem_cache* s, int pages)
{
    mod_node_page_state(NODE_DATA(0),
                        (s->flags & KMEM_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE, pages);
}

void partial_add(kmem_cache_node* n, page* pg, bool tail)
{
    n->partial_count++;
    if (tail)
        list_push_back(&pg->slab_link, &n->partial);
    else
        list_push_front(&pg->slab_link, &n->partial);
}

void partial_remove(kmem_cache_node* n, page* pg)
{
    list_unlink(&pg->slab_link);
    n->partial_count--;
}

void** freepointer_at(const kmem_cache* s, void* object)
{
    return static_cast<void**>(get_freepointer(s, object));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Layout

namespace {

unsigned slub_slab_order(unsigned size, unsigned min_objects, unsigned max_order, unsigned fraction)
{
    if ((PAGE_SIZE << slub_min_order) / size > MAX_OBJS_PER_PAGE)
        return order_for_bytes((unsigned long)size * MAX_OBJS_PER_PAGE) - 1;
    unsigned order = order_for_bytes((unsigned long)min_objects * size);
    if (order < slub_min_order)
        order = slub_min_order;
    for (; order <= max_order; order++) {
        unsigned long block = PAGE_SIZE << order;
        if (block % size <= block / fraction)
            break;
    }
    return order;
}

}  // namespace

int slub_calculate_order(unsigned size)
{
    unsigned min_objects = slub_min_objects ? slub_min_objects : 4 * (fls(1) + 1);
    unsigned max_objects = unsigned((PAGE_SIZE << slub_max_order) / size);
    if (min_objects > max_objects)
        min_objects = max_objects;
    while (min_objects > 1) {
        for (unsigned fraction = 16; fraction >= 4; fraction /= 2) {
            unsigned order = slub_slab_order(size, min_objects, slub_max_order, fraction);
            if (order <= slub_max_order)
                return int(order);
        }
        min_objects--;
    }
    unsigned order = slub_slab_order(size, 1, slub_max_order, 1);
    if (order <= slub_max_order)
        return int(order);
    order = slub_slab_order(size, 1, MAX_ORDER, 1);
    if (order < MAX_ORDER)
        return int(order);
    return -ENOSYS;
}

int slub_calculate_sizes(kmem_cache* s, int forced_order)
{
    unsigned size = align_up(s->object_size, FREEPTR_SIZE);
    s->inuse = size;
    if ((s->flags & KMEM_DESTROY_BY_RCU) || s->ctor) {
        // A constructed or type-stable object keeps its first word while free.
        s->offset = size;
        size += FREEPTR_SIZE;
    } else {
        s->offset = 0;
    }
    size = align_up(size, s->align);
    s->size = size;
    int order = forced_order >= 0 ? forced_order : slub_calculate_order(size);
    if (order < 0)
        return 0;
    s->page_gfp = order ? __GFP_COMP : 0;
    if (s->flags & KMEM_CACHE_DMA)
        s->page_gfp |= GFP_DMA;
    if (s->flags & KMEM_CACHE_DMA32)
        s->page_gfp |= __GFP_DMA32;
    if (s->flags & KMEM_RECLAIM_ACCOUNT)
        s->page_gfp |= __GFP_RECLAIMABLE;
    s->geometry = oo_make(unsigned(order), size);
    s->min_geometry = oo_make(order_for_bytes(size), size);
    if (oo_objects(s->geometry) > oo_objects(s->max_geometry))
        s->max_geometry = s->geometry;
    return oo_objects(s->geometry) != 0;
}

// ---------------------------------------------------------------------------------------
// New slabs

page* slub_new_slab(kmem_cache* s, gfp_t gfp, int node)
{
    if (gfp & SLAB_GFP_BAD_MASK) {
        gfp_t bad = gfp & SLAB_GFP_BAD_MASK;
        gfp_t fixed = gfp & ~SLAB_GFP_BAD_MASK;
        pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", bad, &bad,
                fixed, &fixed);
        dump_stack();
        gfp = fixed;
    }
    gfp &= SLAB_GFP_RECLAIM_MASK;
    gfp &= gfp_boot_allowed_mask;

    bool reenable = gfpflags_allow_blocking(gfp);
    if (reenable)
        local_irq_enable();

    gfp_t flags = gfp | s->page_gfp;
    gfp_t first = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
    if (gfpflags_allow_blocking(flags) && oo_order(s->geometry) > oo_order(s->min_geometry))
        first = (first | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;
    // A child cache's pages are charged to its group; a refused charge frees them again.
    auto take = [s](gfp_t g, slab_order_objects o) -> page* {
        page* p = __alloc_pages_nodemask(g, oo_order(o), 0, nullptr);
        if (p && !is_root_cache(s) && slab_memcg_charge_pages(s, p, g, oo_order(o))) {
            __free_pages(p, oo_order(o));
            p = nullptr;
        }
        return p;
    };
    slab_order_objects oo = s->geometry;
    page* pg = take(first, oo);
    if (!pg) {
        oo = s->min_geometry;
        pg = take(flags, oo);
    }
    if (reenable)
        local_irq_disable();
    if (!pg)
        return nullptr;

    if (is_root_cache(s))
        slab_account(s, 1 << oo_order(oo));
    if (kmem_cache_node* n = get_node(s, 0))
        n->nr_slabs++;

    unsigned objects = oo_objects(oo);
    bool pfmemalloc = pg->index == ~0ul;
    pg->mapping = s;
    pg->flags |= PG_slab;
    if (pfmemalloc)
        pg->flags |= PG_active;
    char* start = static_cast<char*>(page_address(pg));
    for (unsigned i = 0; i < objects; i++) {
        void* object = start + size_t(i) * s->size;
        if (s->ctor)
            s->ctor(object);
        set_freepointer(s, object, i + 1 < objects ? start + size_t(i + 1) * s->size : nullptr);
    }
    pg->index = reinterpret_cast<unsigned long>(start);
    pg->private_data = counters_make(objects, objects, true);
    return pg;
}

namespace {

void slub_release_pages(kmem_cache* s, page* pg)
{
    unsigned order = compound_order(pg);
    pg->flags &= ~(PG_active | PG_slab);
    pg->mapping = nullptr;
    pg->index = 0;
    pg->private_data = 0;
    pg->compound_head = 0;
    if (is_root_cache(s))
        slab_account(s, -(1 << order));
    else
        slab_memcg_uncharge_pages(s, pg, order);
    __free_pages(pg, order);
}

void slub_rcu_release(rcu_head* head)
{
    page* pg = reinterpret_cast<page*>(reinterpret_cast<char*>(head) - offsetof(page, slab_link));
    slub_release_pages(slab_owner(pg), pg);
}

}  // namespace

void slub_discard_slab(kmem_cache* s, page* pg)
{
    get_node(s, 0)->nr_slabs--;
    if (s->flags & KMEM_DESTROY_BY_RCU) {
        // The link words hold the callback; the owner stays in the mapping word.
        static_assert(sizeof(rcu_head) <= sizeof(list_head));
        call_rcu(reinterpret_cast<rcu_head*>(&pg->slab_link), slub_rcu_release);
        return;
    }
    slub_release_pages(s, pg);
}

// ---------------------------------------------------------------------------------------
// Opening a cache

namespace {

void early_node_record(kmem_cache* s)
{
    BUG_ON(s->size < sizeof(kmem_cache_node));
    page* pg = slub_new_slab(s, GFP_NOWAIT, 0);
    BUG_ON(!pg);
    auto n = reinterpret_cast<kmem_cache_node*>(slab_freelist(pg));
    BUG_ON(!n);
    pg->index = reinterpret_cast<unsigned long>(get_freepointer(s, n));
    pg->private_data = counters_make(1, counters_objects(slab_counters(pg)), false);
    s->node[0] = n;
    n->partial_count = 0;
    list_init(&n->partial);
    n->nr_slabs = 1;
    partial_add(n, pg, false);
}

}  // namespace

int slub_cache_open(kmem_cache* s, unsigned long flags)
{
    s->flags = flags;
    if (!slub_calculate_sizes(s, -1))
        return -EINVAL;
    unsigned long mp = (fls(s->size) - 1) / 2;
    s->min_partial = mp < 5 ? 5 : mp > 10 ? 10 : mp;
    s->node[0] = nullptr;
    if (slab_boot_state == SLAB_BOOT_DOWN) {
        early_node_record(s);
    } else {
        auto n = static_cast<kmem_cache_node*>(kmem_cache_alloc(kmem_cache_node_cachep, GFP_KERNEL));
        if (!n)
            return -EINVAL;
        n->partial_count = 0;
        list_init(&n->partial);
        n->nr_slabs = 0;
        s->node[0] = n;
    }
    // The per-CPU allocator serves from its first chunk before the object allocator is up,
    // so even the boot caches get their per-CPU records from it.
    s->percpu = static_cast<kmem_cache_percpu*>(__alloc_percpu(sizeof(kmem_cache_percpu), 8));
    if (!s->percpu) {
        slub_release(s);
        return -EINVAL;
    }
    s->percpu->tid = 0;  // the CPU number
    if (slab_boot_state == SLAB_BOOT_SYSFS) {
        slab_copy_attrs_to_child(s);
        int err = slab_sysfs_add(s);
        if (err) {
            slub_release(s);
            return err;
        }
    }
    return 0;
}

void slub_release(kmem_cache* s)
{
    free_percpu(s->percpu);
    s->percpu = nullptr;
    if (s->node[0])
        kmem_cache_free(kmem_cache_node_cachep, s->node[0]);
    s->node[0] = nullptr;
}

// ---------------------------------------------------------------------------------------
// Deactivation and flushing

void slub_deactivate(kmem_cache* s, page* pg, void** freelist, kmem_cache_percpu* c)
{
    kmem_cache_node* n = get_node(s, 0);
    bool tail = slab_freelist(pg) != nullptr;

    // All but the last per-CPU object go back one by one (their order reverses).
    while (freelist) {
        void** next = freepointer_at(s, freelist);
        if (!next)
            break;
        for (;;) {
            void** prior = slab_freelist(pg);
            u32 counters = slab_counters(pg);
            set_freepointer(s, freelist, prior);
            u32 updated = counters - (1u << 16);
            if (slab_cmpxchg(pg, prior, counters, freelist, updated))
                break;
        }
        freelist = next;
    }

    slab_list_mode mode = SLAB_MODE_NONE, then = SLAB_MODE_NONE;
    for (;;) {
        void** old_free = slab_freelist(pg);
        u32 old_counters = slab_counters(pg);
        unsigned inuse = counters_inuse(old_counters);
        void** new_free = old_free;
        if (freelist) {
            inuse--;
            set_freepointer(s, freelist, old_free);
            new_free = freelist;
        }
        u32 new_counters = counters_make(inuse, counters_objects(old_counters), false);
        node_lock_guard lock;
        if (!inuse && n->partial_count >= s->min_partial)
            mode = SLAB_MODE_FREE;
        else if (new_free)
            mode = SLAB_MODE_PARTIAL;
        else
            mode = SLAB_MODE_FULL;
        if (mode != then) {
            if (then == SLAB_MODE_PARTIAL)
                partial_remove(n, pg);
            if (mode == SLAB_MODE_PARTIAL)
                partial_add(n, pg, tail);
        }
        if (slab_cmpxchg(pg, old_free, old_counters, new_free, new_counters))
            break;
        then = mode;
    }
    if (mode == SLAB_MODE_FREE)
        slub_discard_slab(s, pg);
    c->page = nullptr;
    c->freelist = nullptr;
}

void slub_flush_cpu_slab(kmem_cache* s)
{
    irq_save_guard irq;
    kmem_cache_percpu* c = s->percpu;
    if (c->page) {
        slub_deactivate(s, c->page, c->freelist, c);
        c->tid++;
    }
}

int slub_cpu_teardown(unsigned cpu)
{
    mutex_guard m(&slab_caches_mutex);
    for (kmem_cache* s : list_entries(&slab_cache_list, &kmem_cache::list))
        slub_flush_cpu_slab(s);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Allocation

namespace {

// Takes over a partial slab for the CPU: its free list becomes the CPU's.
void** partial_take(kmem_cache* s, gfp_t gfp, kmem_cache_percpu* c)
{
    kmem_cache_node* n = get_node(s, 0);
    if (!n->partial_count)
        return nullptr;
    node_lock_guard lock;
    for (page* pg : list_entries_safe(&n->partial, &page::slab_link)) {
        if (slab_pfmemalloc(pg) && !gfp_reserve_access_allowed(gfp))
            continue;
        void** free;
        for (;;) {
            free = slab_freelist(pg);
            u32 counters = slab_counters(pg);
            unsigned objects = counters_objects(counters);
            if (slab_cmpxchg(pg, free, counters, nullptr, counters_make(objects, objects, true)))
                break;
        }
        partial_remove(n, pg);
        if (WARN_ON(!free))
            return nullptr;
        c->page = pg;
        return free;
    }
    return nullptr;
}

}  // namespace

namespace {

void* slub_slow_alloc(kmem_cache* s, gfp_t gfp, kmem_cache_percpu* c)
{
    page* pg = c->page;
    void** freelist;
    if (pg) {
        if (slab_pfmemalloc(pg) && !gfp_reserve_access_allowed(gfp)) {
            slub_deactivate(s, pg, c->freelist, c);
        } else if (c->freelist) {
            goto load;
        } else {
            // Take over what was freed into the CPU slab by other paths.
            void** free;
            u32 counters;
            do {
                free = slab_freelist(pg);
                counters = slab_counters(pg);
            } while (!slab_cmpxchg(pg, free, counters, nullptr,
                                   counters_make(counters_objects(counters), counters_objects(counters),
                                                 free != nullptr)));
            if (free) {
                c->freelist = free;
                goto load;
            }
            c->page = nullptr;
        }
    }

    if (s->ctor && (gfp & __GFP_ZERO))
        WARN_ON_ONCE(1);
    freelist = partial_take(s, gfp, c);
    if (!freelist) {
        page* fresh = slub_new_slab(s, gfp, -1);
        if (!fresh)
            return nullptr;
        // The page request may have let an interrupt in: look at the CPU slab again.
        if (c->page) {
            slub_deactivate(s, c->page, c->freelist, c);
            c->tid++;
        }
        freelist = slab_freelist(fresh);
        fresh->index = 0;
        c->page = fresh;
    }
    if (!freelist)
        return nullptr;
    pg = c->page;
    if (slab_pfmemalloc(pg) && !gfp_reserve_access_allowed(gfp)) {
        // Reserve pages serve only their own kind of request: one object, then let go.
        void** rest = freepointer_at(s, freelist);
        slub_deactivate(s, pg, rest, c);
        return freelist;
    }
    c->freelist = freelist;

load:
    void** object = c->freelist;
    c->freelist = freepointer_at(s, object);
    c->tid++;
    return object;
}

void alloc_post(kmem_cache* s, gfp_t gfp, void* object)
{
    if (!object)
        return;
    if (static_branch_unlikely(&init_on_free) && cache_inits_objects(s))
        set_freepointer(s, object, nullptr);
    if ((static_branch_unlikely(&init_on_alloc) && cache_inits_objects(s)) || (gfp & __GFP_ZERO))
        memset(object, 0, s->object_size);
}

}  // namespace

namespace {

// The allocation with everything an object may need on the way out: a memory cgroup's child
// cache, the initialisation options, a zeroed object.
__noinline void* alloc_general(kmem_cache* s, gfp_t gfp)
{
    bool memcg_on = memcg_kmem_enabled();
    if (memcg_on && ((gfp & __GFP_ACCOUNT) || (s->flags & KMEM_ACCOUNT)))
        s = memcg_kmem_get_cache(s);
    kmem_cache_percpu* c = s->percpu;
    void* object;
    for (;;) {
        unsigned long tid = READ_ONCE(c->tid);
        void** freelist = READ_ONCE(c->freelist);
        page* pg = READ_ONCE(c->page);
        if (!freelist || !pg) {
            irq_save_guard irq;
            object = slub_slow_alloc(s, gfp, c);
            break;
        }
        void* next = get_freepointer(s, freelist);
        irq_save_guard irq;
        if (c->freelist == freelist && c->tid == tid) {
            c->freelist = static_cast<void**>(next);
            c->tid = tid + 1;
            object = freelist;
            if (next)
                __builtin_prefetch(static_cast<char*>(next) + s->offset);
            break;
        }
    }
    alloc_post(s, gfp, object);
    if (memcg_on && !is_root_cache(s))
        memcg_kmem_put_cache(s);
    return object;
}

// The refill of an empty CPU free list, with the zeroing the request may ask for. The fast
// path enters it with interrupts on again: whatever an interrupt did to the CPU's record in
// between, the slow path takes the record as it finds it.
__noinline void* alloc_refill(kmem_cache* s, gfp_t gfp)
{
    void* object;
    {
        irq_save_guard irq;
        object = slub_slow_alloc(s, gfp, s->percpu);
    }
    if ((gfp & __GFP_ZERO) && object)
        memset(object, 0, s->object_size);
    return object;
}

// kmem_cache_alloc's whole usual path: the pop from the CPU free list and, for a zeroed
// object, the zeroing. It calls nothing, so that it needs no stack frame: every other way
// (the memory cgroup's accounting and the initialisation options in alloc_general, an empty
// CPU list in alloc_refill, the zeroing itself) is taken over by a branch, whose result is
// the caller's. Only for functions that return its result as their own.
__always_inline void* cache_alloc(kmem_cache* s, gfp_t gfp)
{
    gfp &= gfp_boot_allowed_mask;
    if (!s)
        return nullptr;
    if (slab_alloc_options_on(0))
        return tail_call<alloc_general>(s, gfp);
    kmem_cache_percpu* c = s->percpu;
    unsigned long flags = local_irq_save();
    void** object = c->freelist;
    if (!object || !c->page) {
        local_irq_restore(flags);
        return tail_call<alloc_refill>(s, gfp);
    }
    void* next = get_freepointer(s, object);
    c->freelist = static_cast<void**>(next);
    c->tid++;
    local_irq_restore(flags);
    if (next)
        __builtin_prefetch(static_cast<char*>(next) + s->offset);
    // memset returns the object.
    if (gfp & __GFP_ZERO)
        return tail_call<memset>(static_cast<void*>(object), 0, size_t(s->object_size));
    return object;
}

// kmalloc's requests above the largest class, straight from the page allocator.
__noinline void* kmalloc_large(size_t size, gfp_t gfp)
{
    return kmalloc_order(size, gfp, order_for_bytes(size));
}

}  // namespace

void* kmem_cache_alloc(kmem_cache* s, gfp_t gfp)
{
    return cache_alloc(s, gfp);
}

unsigned kmem_cache_size(kmem_cache* s)
{
    return s->object_size;
}

// The class of the request in line (kmalloc_size_class's checks are the two tests before
// it), so that the usual allocation is kmem_cache_alloc's frameless path.
void* kmalloc(size_t size, gfp_t gfp)
{
    if (size > KMALLOC_MAX_CACHE_SIZE)
        return tail_call<kmalloc_large>(size, gfp);
    if (!size)
        return reinterpret_cast<void*>(ZERO_SIZE_MARKER);
    return cache_alloc(kmalloc_class_of(size, gfp), gfp);
}
EXPORT_SYMBOL(kmalloc);

void* __kmalloc(size_t size, gfp_t gfp)
{
    return tail_call<kmalloc>(size, gfp);
}

void* kmalloc_sized(size_t size, gfp_t gfp, size_t* usable)
{
    if (size > KMALLOC_MAX_CACHE_SIZE) {
        void* p = kmalloc_large(size, gfp);
        *usable = p ? __ksize(p) : 0;
        return p;
    }
    if (!size) {
        *usable = 0;
        return reinterpret_cast<void*>(ZERO_SIZE_MARKER);
    }
    kmem_cache* s = kmalloc_class_of(size, gfp);
    void* p = kmem_cache_alloc(s, gfp);
    // The object may come from a memory cgroup's child cache: then its own cache says.
    if (!p || memcg_kmem_enabled())
        *usable = p ? __ksize(p) : 0;
    else
        *usable = (s->flags & KMEM_DESTROY_BY_RCU) ? s->inuse : s->size;
    return p;
}

// The two allocations one after the other: the way of every request that the CPU free lists
// alone do not answer (kmem_cache_alloc_with_block, include/varnu/slab.h).
void* kmem_cache_alloc_with_block_slow(kmem_cache* s, gfp_t gfp, size_t size, gfp_t block_gfp, void** block,
                                       size_t* usable)
{
    void* object = kmem_cache_alloc(s, gfp);
    if (object)
        *block = kmalloc_sized(size, block_gfp, usable);
    return object;
}

void* kmalloc_with_caller(size_t size, gfp_t gfp, unsigned long caller)
{
    return tail_call<kmalloc>(size, gfp);
}

// ---------------------------------------------------------------------------------------
// Freeing

namespace {

// A free into a slab that is not the CPU's, entered with interrupts off (`flags` as they
// were) and out of line, so that the per-CPU fast path needs no stack frame of its own.
// With interrupts off from the look at the slab to the update nothing else can change its
// (freelist, counters) or the node's list in between: one pass, no retry.
__noinline void slub_slow_free(kmem_cache* s, page* pg, void* head, void* tail, unsigned count,
                               unsigned long flags)
{
    kmem_cache_node* n = get_node(s, 0);
    bool discard = false;
    void** prior = slab_freelist(pg);
    u32 counters = slab_counters(pg);
    set_freepointer(s, tail, prior);
    unsigned inuse = counters_inuse(counters) - count;
    bool frozen = counters_frozen(counters);
    pg->index = reinterpret_cast<unsigned long>(head);
    pg->private_data = counters_make(inuse, counters_objects(counters), frozen);
    if (!frozen) {
        if (!inuse && n->partial_count >= s->min_partial) {
            if (prior)
                partial_remove(n, pg);
            discard = true;
        } else if (!prior) {
            partial_add(n, pg, true);
        }
    }
    local_irq_restore(flags);
    if (discard)
        slub_discard_slab(s, pg);
}

// Rebuilds a chain for freeing, wiping objects first when init_on_free asks for it.
// Returns the new head; *tail and *count describe the chain.
void* free_prepare(kmem_cache* s, void* head, void** tail, unsigned* count)
{
    bool wipe = static_branch_unlikely(&init_on_free) && cache_inits_objects(s);
    void* chain = nullptr;
    void* last = nullptr;
    unsigned n = 0;
    for (void* object = head; object;) {
        void* next = get_freepointer(s, object);
        if (wipe) {
            memset(object, 0, s->object_size);
            memset(static_cast<char*>(object) + s->inuse, 0, s->size - s->inuse);
        }
        set_freepointer(s, object, chain);
        if (!chain)
            last = object;
        chain = object;
        n++;
        object = next;
    }
    *tail = last;
    *count = n;
    return chain;
}

void do_free(kmem_cache* s, page* pg, void* head, void* tail, unsigned count)
{
    kmem_cache_percpu* c = s->percpu;
    // With interrupts off nothing else touches the per-CPU slab: one look at it settles
    // whether the chain goes onto its free list or, still with interrupts off, to its slab.
    unsigned long flags = local_irq_save();
    if (c->page != pg) {
        slub_slow_free(s, pg, head, tail, count, flags);
        return;
    }
    set_freepointer(s, tail, c->freelist);
    c->freelist = static_cast<void**>(head);
    c->tid++;
    local_irq_restore(flags);
}

__noinline void free_one_wiped(kmem_cache* s, page* pg, void* object)
{
    set_freepointer(s, object, nullptr);
    void* tail;
    unsigned count;
    void* head = free_prepare(s, object, &tail, &count);
    do_free(s, pg, head, tail, count);
}

void free_one(kmem_cache* s, page* pg, void* object)
{
    // One object is its own chain; only wiping on free needs the chain rebuilt (out of line,
    // so that the usual free is a plain call of the fast path).
    if (!(static_branch_unlikely(&init_on_free) && cache_inits_objects(s))) {
        do_free(s, pg, object, object, 1);
        return;
    }
    free_one_wiped(s, pg, object);
}

// free_one's usual case, calling nothing, so that kmem_cache_free and kfree build no frame: an
// object that needs no wiping goes onto the CPU's slab when it is that slab's. Anything else
// returns false untouched, for free_one.
__always_inline bool free_one_to_cpu_slab(kmem_cache* s, page* pg, void* object)
{
    if (static_branch_unlikely(&init_on_free) && cache_inits_objects(s))
        return false;
    kmem_cache_percpu* c = s->percpu;
    unsigned long flags = local_irq_save();
    if (c->page != pg) {
        local_irq_restore(flags);
        return false;
    }
    set_freepointer(s, object, c->freelist);
    c->freelist = static_cast<void**>(object);
    c->tid++;
    local_irq_restore(flags);
    return true;
}

// A block kmalloc took straight from the page allocator.
void free_large_block(page* pg)
{
    BUG_ON(!PageCompound(pg));
    unsigned order = compound_order(pg);
    mod_node_page_state(NODE_DATA(0), NR_SLAB_UNRECLAIMABLE, -(1L << order));
    __free_pages(pg, order);
}

}  // namespace

void kmem_cache_free(kmem_cache* s, void* object)
{
    if (!object)
        return;
    // An accounted object may live in one of the root's children.
    page* pg = object_head_page(object);
    kmem_cache* owner = slab_cache_of_page(s, pg);
    if (!free_one_to_cpu_slab(owner, pg, object))
        return tail_call<free_one>(owner, pg, object);
}

void kfree(const void* object)
{
    if (reinterpret_cast<uintptr_t>(object) <= ZERO_SIZE_MARKER)
        return;
    void* x = const_cast<void*>(object);
    page* pg = object_head_page(x);
    if (!PageSlab(pg))
        return tail_call<free_large_block>(pg);
    kmem_cache* owner = slab_owner(pg);
    if (!free_one_to_cpu_slab(owner, pg, x))
        return tail_call<free_one>(owner, pg, x);
}
EXPORT_SYMBOL(kfree);

// What kfree_with_object_cpu left (a wiping option, a page allocator's block, a slab not the
// CPU's, an object of a memory group's child cache): the two calls one after the other.
void kfree_with_object_slow(const void* block, kmem_cache* s, void* object)
{
    kfree(block);
    kmem_cache_free(s, object);
}

void kmem_cache_free_bulk(kmem_cache* s, size_t count, void** p)
{
    if (WARN_ON(!count))
        return;
    size_t end = count;
    while (end) {
        // The last entry still to be freed.
        size_t i = end;
        while (i && !p[i - 1])
            i--;
        if (!i)
            break;
        void* object = p[--i];
        page* pg = object_head_page(object);
        if (!s && !PageSlab(pg)) {
            free_large_block(pg);
            p[i] = nullptr;
            end = i;
            continue;
        }
        kmem_cache* cache = s ? slab_cache_of_object(s, object) : slab_owner(pg);
        set_freepointer(cache, object, nullptr);
        void* chain = object;
        p[i] = nullptr;
        size_t restart = i;
        bool missed = false;
        int misses = 0;
        for (size_t j = i; j-- > 0;) {
            void* o = p[j];
            if (!o)
                continue;
            if (object_head_page(o) == pg) {
                set_freepointer(cache, o, chain);
                chain = o;
                p[j] = nullptr;
                continue;
            }
            if (!missed) {
                missed = true;
                restart = j + 1;
            }
            if (++misses == 3)
                break;
        }
        void* tail;
        unsigned n;
        void* head = free_prepare(cache, chain, &tail, &n);
        do_free(cache, pg, head, tail, n);
        end = restart;
    }
}

int kmem_cache_alloc_bulk(kmem_cache* s, gfp_t gfp, size_t count, void** p)
{
    gfp &= gfp_boot_allowed_mask;
    if (!s)
        return 0;
    kmem_cache_percpu* c = s->percpu;
    size_t i = 0;
    {
        irq_save_guard irq;
        for (; i < count; i++) {
            void** object = c->freelist;
            if (object) {
                c->freelist = freepointer_at(s, object);
            } else {
                c->tid++;
                object = static_cast<void**>(slub_slow_alloc(s, gfp, c));
                if (!object)
                    break;
            }
            p[i] = object;
            if (static_branch_unlikely(&init_on_free) && cache_inits_objects(s))
                set_freepointer(s, object, nullptr);
        }
        c->tid++;
    }
    if (i < count) {
        for (size_t j = 0; j < i; j++) {
            kmem_cache_free(s, p[j]);
            p[j] = nullptr;
        }
        return 0;
    }
    if ((gfp & __GFP_ZERO) || (static_branch_unlikely(&init_on_alloc) && cache_inits_objects(s)))
        for (size_t j = 0; j < count; j++)
            memset(p[j], 0, s->object_size);
    return int(count);
}

size_t __ksize(const void* object)
{
    if (reinterpret_cast<uintptr_t>(object) == ZERO_SIZE_MARKER)
        return 0;
    page* pg = object_head_page(object);
    if (!PageSlab(pg)) {
        WARN_ON(!PageCompound(pg));
        return PAGE_SIZE << compound_order(pg);
    }
    kmem_cache* s = slab_owner(pg);
    return (s->flags & KMEM_DESTROY_BY_RCU) ? s->inuse : s->size;
}

size_t ksize(const void* object)
{
    if (WARN_ON_ONCE(!object))
        return 0;
    return __ksize(object);
}

// ---------------------------------------------------------------------------------------
// Shrinking and shutdown

int slub_shrink(kmem_cache* s)
{
    constexpr int BUCKETS = 32;
    slub_flush_cpu_slab(s);
    kmem_cache_node* n = get_node(s, 0);
    list_head discard = list_head_init(discard);
    list_head buckets[BUCKETS];
    for (auto& b : buckets)
        list_init(&b);
    {
        node_lock_guard lock;
        for (page* pg : list_entries_safe(&n->partial, &page::slab_link)) {
            u32 counters = slab_counters(pg);
            int free = int(counters_objects(counters)) - int(counters_inuse(counters));
            BUG_ON(free <= 0);
            if (free == int(counters_objects(counters))) {
                list_move_back(&pg->slab_link, &discard);
                n->partial_count--;
            } else if (free <= BUCKETS) {
                list_move_back(&pg->slab_link, &buckets[free - 1]);
            }
        }
        // Fullest first: 1 free object, then 2, ... then the rest as they were.
        for (int i = BUCKETS - 1; i >= 0; i--)
            list_join_front(&buckets[i], &n->partial);
    }
    for (page* pg : list_entries_safe(&discard, &page::slab_link))
        slub_discard_slab(s, pg);
    return 0;
}

int kmem_cache_shrink(kmem_cache* s)
{
    return slub_shrink(s);
}

int slub_shutdown(kmem_cache* s)
{
    slub_flush_cpu_slab(s);
    kmem_cache_node* n = get_node(s, 0);
    list_head discard = list_head_init(discard);
    {
        node_lock_guard lock;
        for (page* pg : list_entries_safe(&n->partial, &page::slab_link)) {
            if (!counters_inuse(slab_counters(pg))) {
                list_move_back(&pg->slab_link, &discard);
                n->partial_count--;
            }
        }
    }
    for (page* pg : list_entries_safe(&discard, &page::slab_link))
        slub_discard_slab(s, pg);
    // Slabs left anywhere (partial or full) still hold objects.
    if (n->partial_count || n->nr_slabs)
        return 1;
    if (slab_boot_state == SLAB_BOOT_SYSFS) {
        kobject_get(&s->kobj);
        (void)schedule_work(&s->sysfs_removal_work);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Boot records

void slub_boot_record_move(kmem_cache* to, kmem_cache* from)
{
    memcpy(to, from, sizeof(*to));
    slub_flush_cpu_slab(to);
    for (page* pg : list_entries(&to->node[0]->partial, &page::slab_link))
        pg->mapping = to;
}

}  // namespace varnu
