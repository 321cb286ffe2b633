// The buddy page allocator: free lists by order and migrate type, per-CPU lists of single
// pages, freeing with buddy merging, allocation with watermarks, migrate-type fallback and
// the high-order atomic reserve, and the slow path.
#include <asm/cache_zero.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kstrtox.h>
#include <varnu/math.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/memcontrol.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/mutex.h>
#include <varnu/oom.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/dirty_limits.h>
#include <varnu/sched.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include <varnu/backing-dev.h>
#include <varnu/compaction.h>
#include <varnu/vmscan.h>

#include "internal.h"

namespace varnu {

gfp_t gfp_boot_allowed_mask = GFP_BOOT_MASK;
int watermark_boost_factor = 15000;
int percpu_pagelist_fraction;
DEFINE_STATIC_KEY_FALSE(init_on_alloc);
DEFINE_STATIC_KEY_FALSE(init_on_free);

namespace {

DEFINE_MUTEX(pcp_limits_mutex);
DEFINE_MUTEX(pcp_drain_all_mutex);

// Preferred fallback types when a type's own lists are empty.
constexpr int fallbacks[MIGRATETYPE_COUNT][3] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATETYPE_COUNT},
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATETYPE_COUNT},
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATETYPE_COUNT},
    {MIGRATETYPE_COUNT},
};

// The task's memory-allocation flag (PF_MEMALLOC), set while this allocator reclaims or
// compacts on the task's behalf (kswapd has it for good): allocations made from there
// neither recurse into reclaim nor are refused the reserves.
struct memalloc_scope {
    unsigned saved = memalloc_noreclaim_save();
    memalloc_scope() = default;
    ~memalloc_scope() { memalloc_noreclaim_restore(saved); }
    NONCOPYABLE(memalloc_scope);
};

bool task_memalloc() { return current->flags & PF_MEMALLOC; }

// ---- buddy lists ----

void free_list_push_front(page* p, zone* z, unsigned order, int type, bool tail)
{
    free_area* area = &z->buddy_free_area[order];
    if (tail)
        list_push_back(&p->lru, &area->free_list[type]);
    else
        list_push_front(&p->lru, &area->free_list[type]);
    area->free_count++;
}

void free_list_unlink(page* p, zone* z, unsigned order)
{
    list_unlink(&p->lru);
    __ClearPageBuddy(p);
    p->private_data = 0;
    z->buddy_free_area[order].free_count--;
}

void buddy_mark(page* p, unsigned order)
{
    p->private_data = order;
    __SetPageBuddy(p);
}

bool page_is_buddy(const page* p, const page* buddy, unsigned order)
{
    return PageBuddy(buddy) && buddy_order(buddy) == order && page_zonenum(p) == page_zonenum(buddy);
}

// Splits a block of `high` down to `low`, giving the upper halves back to the lists.
void block_split(zone* z, page* p, unsigned low, unsigned high, int type)
{
    unsigned long size = 1UL << high;
    while (high > low) {
        high--;
        size >>= 1;
        free_list_push_front(&p[size], z, high, type, false);
        buddy_mark(&p[size], high);
    }
}

page* buddy_smallest(zone* z, unsigned order, int type)
{
    for (unsigned o = order; o < BUDDY_ORDERS; o++) {
        list_head* l = &z->buddy_free_area[o].free_list[type];
        if (list_empty(l))
            continue;
        page* p = list_first_entry(l, &page::lru);
        free_list_unlink(p, z, o);
        block_split(z, p, order, o, type);
        p->index = unsigned(type);
        return p;
    }
    return nullptr;
}

bool fallback_can_steal(unsigned order, int start_type)
{
    return order >= PAGEBLOCK_ORDER / 2 || start_type == MIGRATE_RECLAIMABLE ||
           start_type == MIGRATE_UNMOVABLE || mobility_grouping_off;
}

int fallback_find(free_area* area, unsigned order, int type, bool* can_steal)
{
    *can_steal = false;
    if (area->free_count == 0)
        return -1;
    for (int i = 0; fallbacks[type][i] != MIGRATETYPE_COUNT; i++) {
        int ft = fallbacks[type][i];
        if (list_empty(&area->free_list[ft]))
            continue;
        *can_steal = fallback_can_steal(order, type);
        return ft;
    }
    return -1;
}

void zone_boost_watermark(zone* z)
{
    if (!watermark_boost_factor || zone_managed_pages(z) < PAGEBLOCK_PAGES * MIGRATETYPE_COUNT)
        return;
    unsigned long high = z->_watermark[WMARK_HIGH];
    unsigned long f = unsigned(watermark_boost_factor);
    unsigned long max_boost = f * (high / 10000) + f * (high % 10000) / 10000;
    if (!max_boost)
        return;
    max_boost = max(max_boost, PAGEBLOCK_PAGES);
    z->mark_boost = u32(min(z->mark_boost + PAGEBLOCK_PAGES, max_boost));
}

void pageblock_steal_check(zone* z, page* p, unsigned alloc_flags, int start_type, bool whole_block)
{
    unsigned order = buddy_order(p);
    int old = pageblock_migratetype_of(p);
    if (old != MIGRATE_HIGHATOMIC) {
        if (order >= PAGEBLOCK_ORDER) {
            for (unsigned long k = 0; k < (1UL << order); k += PAGEBLOCK_PAGES)
                pageblock_set_migratetype(p + k, start_type);
        } else {
            zone_boost_watermark(z);
            if (alloc_flags & PA_WAKE_KSWAPD)
                z->flags |= ZONE_BOOSTED_WATERMARK;
            if (whole_block) {
                int movable = 0;
                unsigned long moved = pageblock_move_free_pages(z, p, start_type, &movable);
                unsigned long alike = 0;
                if (start_type == MIGRATE_MOVABLE)
                    alike = unsigned(movable);
                else if (old == MIGRATE_MOVABLE)
                    alike = PAGEBLOCK_PAGES - moved - unsigned(movable);
                if (moved) {
                    if (moved + alike > PAGEBLOCK_PAGES / 2 - 1 || mobility_grouping_off)
                        pageblock_set_migratetype(p, start_type);
                    return;
                }
            }
        }
    }
    // Only this block changes lists.
    list_move_front(&p->lru, &z->buddy_free_area[order].free_list[start_type]);
}

// Out of line: buddy_remove_page runs once for every page a per-CPU refill takes, and with
// this inlined its every call would save and restore the registers of the search.
bool buddy_steal_fallback(zone* z, int order, int start_type, unsigned alloc_flags)
{
    bool can_steal = false;
    int ft = -1;
    int cur;
    for (cur = int(BUDDY_ORDERS) - 1; cur >= order; cur--) {
        ft = fallback_find(&z->buddy_free_area[cur], unsigned(cur), start_type, &can_steal);
        if (ft == -1)
            continue;
        if (!can_steal && start_type == MIGRATE_MOVABLE && cur > order)
            goto find_smallest;
        goto do_steal;
    }
    return false;

find_smallest:
    for (cur = order; cur < int(BUDDY_ORDERS); cur++) {
        ft = fallback_find(&z->buddy_free_area[cur], unsigned(cur), start_type, &can_steal);
        if (ft != -1)
            break;
    }
    if (ft == -1)
        return false;

do_steal:
    page* p = list_first_entry(&z->buddy_free_area[cur].free_list[ft], &page::lru);
    pageblock_steal_check(z, p, alloc_flags, start_type, can_steal);
    return true;
}

}  // namespace

int find_suitable_fallback(free_area* area, unsigned order, int migratetype, bool only_stealable, bool* can_steal)
{
    int ft = fallback_find(area, order, migratetype, can_steal);
    if (ft != -1 && only_stealable && !*can_steal)
        return -1;
    return ft;
}

namespace {

// The request's type bits as they are (3, movable and reclaimable at once, included).
__always_inline int gfp_type_bits(gfp_t gfp)
{
    return mobility_grouping_off ? MIGRATE_UNMOVABLE : int((gfp >> 3) & 3);
}

}  // namespace

int gfp_migratetype(gfp_t gfp)
{
    int type = gfp_type_bits(gfp);
    // Movable and reclaimable at once is no type of its own: 3 would index past the per-CPU
    // lists (it is the HighAtomic reserve). Such a page is treated as unmovable.
    if (WARN_ON_ONCE(type >= MIGRATETYPE_PCP_COUNT))
        type = MIGRATE_UNMOVABLE;
    return type;
}

// Every page of the linear map starts a cache line: each is zeroed by a run of dcbz.
void pages_zero(page* p, unsigned count)
{
    static_assert(PAGE_SIZE == 128 * ZERO_LINE_BYTES);
    preempt_disable();
    for (unsigned i = 0; i < count; i++)
        zero_page_lines(page_address(p + i));
    preempt_enable();
}

void buddy_free_one(page* p, unsigned long pfn, zone* z, unsigned order, int type)
{
    zone_free_count_add(z, long(1) << order);
    unsigned long buddy_pfn = pfn;
    while (order < BUDDY_ORDERS - 1) {
        // A direct compactor waiting for a block of exactly this order takes it here.
        if (compaction_capture(z, p, order, type)) {
            zone_free_count_add(z, -(long(1) << order));
            return;
        }
        buddy_pfn = pfn ^ (1UL << order);
        page* buddy = p + (long(buddy_pfn) - long(pfn));
        if (!page_is_buddy(p, buddy, order))
            break;
        free_list_unlink(buddy, z, order);
        unsigned long combined = buddy_pfn & pfn;
        p = p + (long(combined) - long(pfn));
        pfn = combined;
        order++;
    }
    buddy_mark(p, order);

    bool tail = false;
    if (order < BUDDY_ORDERS - 2) {
        unsigned long combined = pfn & ~(1UL << order);
        page* higher = p + (long(combined) - long(pfn));
        unsigned long hb_pfn = combined ^ (1UL << (order + 1));
        page* higher_buddy = higher + (long(hb_pfn) - long(combined));
        tail = pfn_valid(hb_pfn) && page_is_buddy(higher, higher_buddy, order + 1);
    }
    free_list_push_front(p, z, order, type, tail);
}

namespace {

// Steals from other migrate types until the type's own lists give a block. Out of line, so
// that buddy_remove_page, which runs for every page a per-CPU refill takes, saves few
// registers when its own lists have one.
__noinline page* buddy_remove_page_fallback(zone* z, unsigned order, int type, unsigned alloc_flags)
{
    while (buddy_steal_fallback(z, int(order), type, alloc_flags)) {
        if (page* p = buddy_smallest(z, order, type))
            return p;
    }
    return nullptr;
}

}  // namespace

page* buddy_remove_page(zone* z, unsigned order, int type, unsigned alloc_flags)
{
    if (page* p = buddy_smallest(z, order, type))
        return p;
    return buddy_remove_page_fallback(z, order, type, alloc_flags);
}

// ---- freeing ----

namespace {

void page_mapping_clear_marker(page* p, unsigned order)
{
    if (reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS)
        p->mapping = nullptr;
    // An accounted kernel block gives its charge back (and loses its mark).
    if (PageKmemcg(p)) {
        __memcg_kmem_uncharge(p, order);
        if (PageKmemcg(p))
            __ClearPageKmemcg(p);
    }
}

// False when the block must not be freed (a page failed its check and was reported).
bool page_free_prepare(page* p, unsigned order, bool check)
{
    bool bad = false;
    if (order) {
        bool compound = PageHead(p);
        for (unsigned long i = 1; i < (1UL << order); i++) {
            page* t = p + i;
            if (compound) {
                t->mapping = nullptr;
                t->compound_head = 0;
            }
            if (page_free_looks_bad(t)) {
                page_check_free_bad(t);
                bad = true;
                continue;
            }
            t->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
        }
    }
    page_mapping_clear_marker(p, order);
    // The per-CPU path checks its pages only when they leave the list, by which time the
    // flags are cleared: a page still marked in use (on an LRU, locked, under write-back)
    // is caught here instead of being lost track of.
    if (!check && (p->flags & PAGE_FLAGS_CHECK_AT_FREE))
        check = true;
    if (check && page_free_looks_bad(p)) {
        page_check_free_bad(p);
        bad = true;
    }
    if (bad)
        return false;
    p->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
    if (static_branch_unlikely(&init_on_free))
        pages_zero(p, 1u << order);
    return true;
}

void pcp_commit(page* p)
{
    zone* z = page_zone(p);
    pcp_lists* pcp = z->pageset;
    __count_vm_events(PGFREE, 1);
    int type = int(p->index);
    if (type >= MIGRATETYPE_PCP_COUNT)
        type = MIGRATE_MOVABLE;
    list_push_front(&p->lru, &pcp->lists[type]);
    pcp->count++;
    if (pcp->count >= pcp->high)
        pcp_free_bulk(z, pcp->batch, pcp);
}

}  // namespace

void free_the_page(page* p, unsigned order)
{
    if (order == 0)
        page_free_to_pcp(p);
    else
        free_pages_to_buddy(p, order);
}

void __free_pages(page* p, unsigned order)
{
    if (put_page_testzero(p))
        free_the_page(p, order);
}

void free_pages(unsigned long addr, unsigned order)
{
    if (addr)
        __free_pages(virt_to_page(reinterpret_cast<void*>(addr)), order);
}

void compound_page_free(page* p)
{
    // Uncharging from the memory controller comes with that controller.
    free_the_page(p, compound_order(p));
}

void free_pages_to_buddy(page* p, unsigned order)
{
    if (!page_free_prepare(p, order, true))
        return;
    unsigned long pfn = page_to_pfn(p);
    int type = pageblock_migratetype_of(p);
    zone* z = page_zone(p);
    unsigned long flags = local_irq_save();
    __count_vm_events(PGFREE, long(1) << order);
    spin_lock(&z->lock);
    buddy_free_one(p, pfn, z, order, type);
    spin_unlock(&z->lock);
    local_irq_restore(flags);
}

void page_free_to_pcp(page* p)
{
    if (!page_free_prepare(p, 0, false))
        return;
    p->index = unsigned(pageblock_migratetype_of(p));
    unsigned long flags = local_irq_save();
    pcp_commit(p);
    local_irq_restore(flags);
}

void page_list_free_to_pcp(list_head* list)
{
    for (page* p : list_entries_safe(list, &page::lru)) {
        if (!page_free_prepare(p, 0, false)) {
            list_unlink(&p->lru);
            continue;
        }
        p->private_data = page_to_pfn(p);
        p->index = unsigned(pageblock_migratetype_of(p));
    }
    unsigned long flags = local_irq_save();
    unsigned batch = 0;
    for (page* p : list_entries_safe(list, &page::lru)) {
        list_unlink(&p->lru);
        p->private_data = 0;
        pcp_commit(p);
        if (++batch == 32) {
            local_irq_restore(flags);
            batch = 0;
            flags = local_irq_save();
        }
    }
    local_irq_restore(flags);
}

void pcp_free_bulk(zone* z, int count, pcp_lists* pcp)
{
    count = min(count, pcp->count);
    list_head collected;
    list_init(&collected);
    int type = 0;
    int batch_free = 0;
    while (count > 0) {
        list_head* list;
        int looked = 0;
        do {
            batch_free++;
            if (++type == MIGRATETYPE_PCP_COUNT)
                type = 0;
            list = &pcp->lists[type];
        } while (list_empty(list) && ++looked < MIGRATETYPE_PCP_COUNT);
        if (WARN_ON_ONCE(list_empty(list))) {
            pcp->count = 0;  // the count disagrees with the lists: trust the lists
            break;
        }
        // Only one list left: take everything from it.
        if (batch_free == MIGRATETYPE_PCP_COUNT)
            batch_free = count;
        do {
            page* p = list_last_entry(list, &page::lru);
            list_unlink(&p->lru);
            pcp->count--;
            if (page_free_looks_bad(p)) {
                page_check_free_bad(p);
                continue;
            }
            list_push_back(&p->lru, &collected);
        } while (--count && --batch_free && !list_empty(list));
    }
    spin_lock(&z->lock);
    for (page* p : list_entries_safe(&collected, &page::lru)) {
        list_unlink(&p->lru);
        buddy_free_one(p, page_to_pfn(p), page_zone(p), 0, int(p->index));
    }
    spin_unlock(&z->lock);
}

void free_pages_boot_core(page* p, unsigned order)
{
    unsigned long n = 1UL << order;
    for (unsigned long i = 0; i < n; i++) {
        ClearPageReserved(p + i);
        set_page_count(p + i, 0);
    }
    atomic_add(long(n), &page_zone(p)->pages_managed);
    set_page_count(p, 1);
    __free_pages(p, order);
}

void __free_pages_core(page* p, unsigned order)
{
    free_pages_boot_core(p, order);
}

void memblock_free_pages(page* p, unsigned long pfn, unsigned order)
{
    free_pages_boot_core(p, order);
}

void pcp_drain_local(zone* z)
{
    unsigned long flags = local_irq_save();
    if (z) {
        if (z->pageset->count)
            pcp_free_bulk(z, z->pageset->count, z->pageset);
    } else {
        for (zone& each : contig_page_data.node_zones)
            if (populated_zone(&each) && each.pageset->count)
                pcp_free_bulk(&each, each.pageset->count, each.pageset);
    }
    local_irq_restore(flags);
}

namespace {

// The drain work of the one CPU, and the zone it is to drain (null: all), set under
// pcp_drain_all_mutex.
struct pcp_drain_request {
    work_item work;
    zone* z;
};

void pcp_drain_work(work_item* work)
{
    pcp_drain_local(container_of(work, &pcp_drain_request::work)->z);
}

constinit pcp_drain_request pcp_drain_cpu = {WORK_INITIALIZER(pcp_drain_cpu.work, pcp_drain_work), nullptr};

}  // namespace

// The mutex keeps concurrent full drains from repeating each other. Before "mm_percpu_wq"
// exists (and in programs that never make it) the drain of this only CPU is a direct call.
void pcp_drain_all(zone* z)
{
    if (!mutex_trylock(&pcp_drain_all_mutex)) {
        if (!z)
            return;
        mutex_lock(&pcp_drain_all_mutex);
    }
    if (mm_percpu_wq) {
        pcp_drain_cpu.z = z;
        queue_work(mm_percpu_wq, &pcp_drain_cpu.work);
        flush_work(&pcp_drain_cpu.work);
    } else {
        pcp_drain_local(z);
    }
    mutex_unlock(&pcp_drain_all_mutex);
}

int page_alloc_cpu_gone(unsigned cpu)
{
    pcp_drain_local(nullptr);
    vm_events_fold_cpu(int(cpu));
    return 0;
}

unsigned long pageblock_move_free_pages(zone* z, page* p, int type, int* num_movable)
{
    unsigned long pfn = page_to_pfn(p);
    unsigned long start = pfn & ~(PAGEBLOCK_PAGES - 1);
    unsigned long end = start + PAGEBLOCK_PAGES - 1;
    if (!zone_spans_pfn(z, start))
        start = pfn;
    if (!zone_spans_pfn(z, end))
        return 0;
    if (num_movable)
        *num_movable = 0;
    unsigned long moved = 0;
    for (unsigned long q = start; q <= end;) {
        page* pg = pfn_to_page(q);
        if (!PageBuddy(pg)) {
            if (num_movable && (PageLRU(compound_head(pg)) || __PageMovable(pg)))
                (*num_movable)++;
            q++;
            continue;
        }
        unsigned order = buddy_order(pg);
        list_move_front(&pg->lru, &z->buddy_free_area[order].free_list[type]);
        q += 1UL << order;
        moved += 1UL << order;
    }
    return moved;
}

unsigned long buddy_isolate_free_page(page* p, unsigned order)
{
    BUG_ON(!PageBuddy(p));
    zone* z = page_zone(p);
    unsigned long mark = min_wmark_pages(z) + (1UL << order);
    if (!zone_watermark_check(z, 0, mark, 0, PA_USE_CMA, long(zone_page_state(z, NR_FREE_PAGES))))
        return 0;
    zone_free_count_add(z, -(long(1) << order));
    free_list_unlink(p, z, order);
    if (order >= PAGEBLOCK_ORDER - 1) {
        for (unsigned long k = 0; k < (1UL << order); k += PAGEBLOCK_PAGES)
            if (pageblock_migratetype_of(p + k) != MIGRATE_HIGHATOMIC)
                pageblock_set_migratetype(p + k, MIGRATE_MOVABLE);
    }
    return 1UL << order;
}

// ---- per-CPU list sizing ----

int zone_pcp_batch_size(zone* z)
{
    unsigned long b = zone_managed_pages(z) / 1024;
    if (b * PAGE_SIZE > 1024 * 1024)
        return 63;
    if (b <= 3)
        return 0;
    b /= 4;
    unsigned long v = b + b / 2;
    unsigned long pow = 1;
    while (pow * 2 <= v)
        pow *= 2;
    return int(pow) - 1;
}

void pcp_lists_update(pcp_lists* pcp, s32 high, s32 batch)
{
    // A reader between the stores sees either limit with a batch of 1, which is safe.
    WRITE_ONCE(pcp->batch, 1);
    barrier();
    WRITE_ONCE(pcp->high, high);
    barrier();
    WRITE_ONCE(pcp->batch, batch);
}

void pcp_set_limits(zone* z, pcp_lists* pcp)
{
    if (percpu_pagelist_fraction) {
        s32 high = s32(zone_managed_pages(z) / unsigned(percpu_pagelist_fraction));
        s32 batch = max(1, high / 4);
        if (high / 4 > 96)
            batch = 96;
        pcp_lists_update(pcp, high, batch);
    } else {
        int b = zone_pcp_batch_size(z);
        pcp_lists_update(pcp, 6 * b, max(1, b));
    }
}

void zone_pcp_limits_update(zone* z)
{
    mutex_guard g(&pcp_limits_mutex);
    if (z->pageset != &boot_pageset)
        pcp_set_limits(z, z->pageset);
}

// ---- allocation ----

__noinline bool zone_watermark_check(zone* z, unsigned order, unsigned long mark, int class_zone_index,
                          unsigned alloc_flags, long free_pages)
{
    long min_mark = long(mark);
    free_pages -= (1L << order) - 1;
    if (alloc_flags & PA_HIGH_PRIORITY)
        min_mark -= min_mark / 2;
    if (!(alloc_flags & (PA_TRY_HARDER | PA_OOM_VICTIM)))
        free_pages -= long(z->highatomic_reserved);
    else if (alloc_flags & PA_OOM_VICTIM)
        min_mark -= min_mark / 2;
    else
        min_mark -= min_mark / 4;
    if (free_pages <= min_mark + z->lowmem_reserve[class_zone_index])
        return false;
    if (!order)
        return true;
    for (unsigned o = order; o < BUDDY_ORDERS; o++) {
        free_area* area = &z->buddy_free_area[o];
        if (!area->free_count)
            continue;
        for (int t = 0; t < MIGRATETYPE_PCP_COUNT; t++)
            if (!list_empty(&area->free_list[t]))
                return true;
        if ((alloc_flags & (PA_TRY_HARDER | PA_OOM_VICTIM)) && !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
            return true;
    }
    return false;
}

bool zone_watermark_passes(zone* z, unsigned order, unsigned long mark, int class_zone_index,
                           unsigned alloc_flags)
{
    return zone_watermark_check(z, order, mark, class_zone_index, alloc_flags,
                                long(zone_page_state(z, NR_FREE_PAGES)));
}

bool zone_watermark_passes_exact(zone* z, unsigned order, unsigned long mark, int class_zone_index)
{
    long free = long(zone_page_state(z, NR_FREE_PAGES));
    if (z->drift_mark && free < long(z->drift_mark))
        free = long(zone_page_state_snapshot(z, NR_FREE_PAGES));
    return zone_watermark_check(z, order, mark, class_zone_index, 0, free);
}

namespace {

// The full check of zone_watermark_fast, out of line: the order-0 request of a zone well
// above its mark never needs it.
__noinline bool zone_watermark_full(zone* z, unsigned order, unsigned long mark, int class_zone_index,
                                    unsigned alloc_flags, gfp_t gfp, unsigned long free)
{
    if (zone_watermark_check(z, order, mark, class_zone_index, alloc_flags, long(free)))
        return true;
    // An atomic order-0 request at the min watermark ignores a temporary boost.
    if (!order && (gfp & __GFP_ATOMIC) && z->mark_boost && (alloc_flags & PA_MARK_MASK) == PA_MARK_MIN) {
        mark = z->_watermark[WMARK_MIN];
        return zone_watermark_check(z, order, mark, class_zone_index, alloc_flags, long(free));
    }
    return false;
}

bool zone_watermark_fast(zone* z, unsigned order, unsigned long mark, int class_zone_index,
                         unsigned alloc_flags, gfp_t gfp)
{
    unsigned long free = zone_page_state(z, NR_FREE_PAGES);
    if (!order && free > mark + unsigned(z->lowmem_reserve[class_zone_index]))
        return true;
    return zone_watermark_full(z, order, mark, class_zone_index, alloc_flags, gfp, free);
}

// Refills an empty per-CPU list with a batch from the buddy lists. Kept out of line: the
// common case, a page already on the list, then needs no registers for it.
// Up to `most` order-0 pages of `type` from the start of the first block of the lowest order
// that has one, in a run, with *count set to their number; nullptr when no list of the type
// holds a block. The lists end as that many order-0 removals leave them: each removal takes
// the first page of what is left of the block, since the halves split off it sit alone at
// the fronts of the lower lists (empty before, or a lower block would have been taken), so
// what remains is the block's tail as aligned pieces, each alone at the front of its list.
page* buddy_take_run(zone* z, int type, int most, int* count)
{
    for (unsigned o = 0; o < BUDDY_ORDERS; o++) {
        list_head* l = &z->buddy_free_area[o].free_list[type];
        if (list_empty(l))
            continue;
        page* p = list_first_entry(l, &page::lru);
        free_list_unlink(p, z, o);
        unsigned long size = 1UL << o;
        unsigned long n = min(size, static_cast<unsigned long>(most));
        // Each page of the run was a piece's head when a removal took it: unmarked, with
        // the type it was taken for.
        for (unsigned long i = 0; i < n; i++) {
            __ClearPageBuddy(&p[i]);
            p[i].private_data = 0;
            p[i].index = unsigned(type);
        }
        for (unsigned long off = n; off < size; off += off & -off) {
            unsigned order = unsigned(__builtin_ctzl(off));
            free_list_push_front(&p[off], z, order, type, false);
            buddy_mark(&p[off], order);
        }
        *count = int(n);
        return p;
    }
    return nullptr;
}

__noinline void pcp_refill(zone* z, pcp_lists* pcp, list_head* list, int type, unsigned alloc_flags)
{
    spin_lock(&z->lock);
    int taken = 0, kept = 0;
    const int want = max(pcp->batch, 1);
    while (taken < want) {
        int n = 1;
        page* run = buddy_take_run(z, type, want - taken, &n);
        // None of the type: the fallback, which may steal from another type, a page at a time.
        if (!run && !(run = buddy_remove_page(z, 0, type, alloc_flags)))
            break;
        for (page* p = run; p != run + n; p++) {
            taken++;
            if (page_new_looks_bad(p)) {
                page_check_new_bad(p);
                continue;
            }
            list_push_back(&p->lru, list);
            kept++;
        }
    }
    zone_free_count_add(z, -taken);
    spin_unlock(&z->lock);
    pcp->count += kept;
}

// Order 0 from the per-CPU list, refilled from the buddy lists when empty.
// The first page of a per-CPU list that holds one, taken off it and counted.
__always_inline page* pcp_pop(pcp_lists* pcp, list_head* list)
{
    page* p = list_first_entry(list, &page::lru);
    list_unlink(&p->lru);
    pcp->count--;
    __count_vm_events(page_zonenum(p) == ZONE_MOVABLE ? PGALLOC_MOVABLE : PGALLOC_NORMAL, 1);
    return p;
}

page* pcp_take(zone* z, int type, unsigned alloc_flags)
{
    pcp_lists* pcp = z->pageset;
    list_head* list = &pcp->lists[type];
    if (list_empty(list)) {
        pcp_refill(z, pcp, list, type, alloc_flags);
        if (list_empty(list))
            return nullptr;
    }
    return pcp_pop(pcp, list);
}

page* highatomic_smallest(zone* z, unsigned order)
{
    return buddy_smallest(z, order, MIGRATE_HIGHATOMIC);
}

bool block_has_bad_page(page* p, unsigned order)
{
    bool bad = false;
    for (unsigned long i = 0; i < (1UL << order); i++) {
        if (page_new_looks_bad(p + i)) {
            page_check_new_bad(p + i);
            bad = true;
        }
    }
    return bad;
}

// A block of order 1 or more straight from the buddy lists (interrupts off).
__noinline page* zone_take_block(zone* z, unsigned order, gfp_t gfp, unsigned alloc_flags, int type)
{
    page* p;
    WARN_ON_ONCE((gfp & __GFP_NOFAIL) && order > 1);
    spin_lock(&z->lock);
    for (;;) {
        p = nullptr;
        if (alloc_flags & PA_TRY_HARDER)
            p = highatomic_smallest(z, order);
        if (!p)
            p = buddy_remove_page(z, order, type, alloc_flags);
        if (!p || !block_has_bad_page(p, order))
            break;
        // A block with a bad page stays out of circulation; the free count saw it go.
        zone_free_count_add(z, -(long(1) << order));
    }
    if (p) {
        zone_free_count_add(z, -(long(1) << order));
        __count_vm_events(page_zonenum(p) == ZONE_MOVABLE ? PGALLOC_MOVABLE : PGALLOC_NORMAL, long(1) << order);
    }
    spin_unlock(&z->lock);
    return p;
}

// A boosted watermark wakes kswapd once, after the allocation that saw it.
__noinline void zone_boost_wakeup(zone* z)
{
    z->flags &= ~ZONE_BOOSTED_WATERMARK;
    wakeup_kswapd(z, 0, 0, zone_idx(z));
}

// Inline in the preferred zone's attempt, whose frame already holds what it needs; the zone
// loop (zone_list_take) is out of line, so that its registers are not that attempt's.
inline page* zone_take_pages(zone* z, unsigned order, gfp_t gfp, unsigned alloc_flags, int type)
{
    unsigned long flags = local_irq_save();
    page* p = order ? zone_take_block(z, order, gfp, alloc_flags, type) : pcp_take(z, type, alloc_flags);
    local_irq_restore(flags);
    if (z->flags & ZONE_BOOSTED_WATERMARK)
        zone_boost_wakeup(z);
    return p;
}

// The zeroing and the compound set-up of page_prepare_new, which an ordinary order-0 page
// needs neither of.
__noinline void page_prepare_extra(page* p, unsigned order, gfp_t gfp)
{
    unsigned long n = 1UL << order;
    if (!static_branch_unlikely(&init_on_free) && (static_branch_unlikely(&init_on_alloc) || (gfp & __GFP_ZERO)))
        pages_zero(p, unsigned(n));
    if (order && (gfp & __GFP_COMP)) {
        p[1].compound_dtor = COMPOUND_PAGE_DTOR;
        p[1].compound_order = static_cast<unsigned char>(order);
        p->flags |= PG_head;
        for (unsigned long i = 1; i < n; i++) {
            set_page_count(p + i, 0);
            p[i].mapping = reinterpret_cast<void*>(TAIL_MAPPING);
            WRITE_ONCE(p[i].compound_head, reinterpret_cast<unsigned long>(p) + 1);
        }
        atomic_set(&p[1].compound_mapcount, -1);
    }
}

inline void page_prepare_new(page* p, unsigned order, gfp_t gfp, unsigned alloc_flags)
{
    page_post_alloc(p, order, gfp);
    if (order || (gfp & __GFP_ZERO) || static_branch_unlikely(&init_on_alloc))
        page_prepare_extra(p, order, gfp);
    p->index = (alloc_flags & PA_IGNORE_WATERMARKS) ? ~0ul : 0;
}

// Out of line: only order 1 and above with PA_TRY_HARDER come here.
__noinline void highatomic_reserve(page* p, zone* z)
{
    unsigned long limit = zone_managed_pages(z) / 100 + PAGEBLOCK_PAGES;
    if (z->highatomic_reserved >= limit)
        return;
    spin_lock_irqsave_guard g(&z->lock);
    if (z->highatomic_reserved >= limit)
        return;
    if (pageblock_migratetype_of(p) == MIGRATE_HIGHATOMIC)
        return;
    z->highatomic_reserved += PAGEBLOCK_PAGES;
    pageblock_set_migratetype(p, MIGRATE_HIGHATOMIC);
    pageblock_move_free_pages(z, p, MIGRATE_HIGHATOMIC, nullptr);
}

bool unreserve_highatomic_pageblock(page_alloc_request* ac, bool force)
{
    for (zone_list_ref* r = ac->zonelist->_zonerefs; r->zone_ptr; r++) {
        zone* z = r->zone_ptr;
        if (r->zone_idx > ac->top_zone_index)
            continue;
        if (!force && z->highatomic_reserved <= PAGEBLOCK_PAGES)
            continue;
        spin_lock_irqsave_guard g(&z->lock);
        for (unsigned o = 0; o < BUDDY_ORDERS; o++) {
            list_head* l = &z->buddy_free_area[o].free_list[MIGRATE_HIGHATOMIC];
            if (list_empty(l))
                continue;
            page* p = list_first_entry(l, &page::lru);
            if (pageblock_migratetype_of(p) == MIGRATE_HIGHATOMIC)
                z->highatomic_reserved -= min<u32>(PAGEBLOCK_PAGES, z->highatomic_reserved);
            pageblock_set_migratetype(p, ac->migratetype);
            if (pageblock_move_free_pages(z, p, ac->migratetype, nullptr))
                return true;
        }
    }
    return false;
}

// One zone's attempt: its watermark (unless ignored), then a page or block from it, made
// ready for the caller.
__always_inline page* zone_try_take(zone* z, int class_zone, gfp_t gfp, unsigned order, unsigned alloc_flags,
                                    int migratetype)
{
    unsigned long mark = wmark_pages(z, zone_watermarks(alloc_flags & PA_MARK_MASK));
    if (!zone_watermark_fast(z, order, mark, class_zone, alloc_flags, gfp) && !(alloc_flags & PA_IGNORE_WATERMARKS))
        return nullptr;
    page* p = zone_take_pages(z, order, gfp, alloc_flags, migratetype);
    if (p) {
        page_prepare_new(p, order, gfp, alloc_flags);
        if (order && (alloc_flags & PA_TRY_HARDER))
            highatomic_reserve(p, z);
    }
    return p;
}

// The zones from `r` on, in zone-list order. Out of line: the preferred zone serves nearly
// every request, and the loop's state would cost that one its registers.
__noinline page* zone_list_take(gfp_t gfp, unsigned order, unsigned alloc_flags, page_alloc_request* ac,
                                zone_list_ref* r)
{
    int class_zone = ac->preferred_zone_ref->zone_idx;
    pgdat* over_limit = nullptr;
    for (; r->zone_ptr; r++) {
        if (r->zone_idx > ac->top_zone_index)
            continue;
        zone* z = r->zone_ptr;
        if (ac->spread_dirty) {
            if (z->zone_node == over_limit)
                continue;
            if (!node_dirty_ok(z->zone_node)) {
                over_limit = z->zone_node;
                continue;
            }
        }
        if (page* p = zone_try_take(z, class_zone, gfp, order, alloc_flags, ac->migratetype))
            return p;
    }
    return nullptr;
}

// The first zone of the list that the request may use and that passes its watermark gives
// the page. Without dirty spreading the preferred zone is tried here first; the loop then
// goes on from the zone after it, exactly as if it had started there.
__always_inline page* zone_list_first_take(gfp_t gfp, unsigned order, unsigned alloc_flags, page_alloc_request* ac)
{
    zone_list_ref* r = ac->preferred_zone_ref;
    if (!r || !r->zone_ptr)
        return nullptr;
    if (!ac->spread_dirty) {
        if (r->zone_idx <= ac->top_zone_index) {
            if (page* p = zone_try_take(r->zone_ptr, r->zone_idx, gfp, order, alloc_flags, ac->migratetype))
                return p;
        }
        r++;
    }
    return zone_list_take(gfp, order, alloc_flags, ac, r);
}

__noinline page* page_alloc_fast_path(gfp_t gfp, unsigned order, unsigned alloc_flags, page_alloc_request* ac)
{
    return zone_list_first_take(gfp, order, alloc_flags, ac);
}

void wake_all_kswapds(unsigned order, gfp_t gfp, page_alloc_request* ac)
{
    pgdat* last = nullptr;
    for (zone_list_ref* r = ac->zonelist->_zonerefs; r->zone_ptr; r++) {
        if (r->zone_idx > ac->top_zone_index || r->zone_ptr->zone_node == last)
            continue;
        last = r->zone_ptr->zone_node;
        wakeup_kswapd(r->zone_ptr, gfp, int(order), ac->top_zone_index);
    }
}

unsigned alloc_flags_of(gfp_t gfp)
{
    unsigned f = PA_MARK_MIN | PA_CHECK_CPUSET;
    if (gfp & __GFP_HIGH)
        f |= PA_HIGH_PRIORITY;
    if (gfp & __GFP_ATOMIC) {
        if (!(gfp & __GFP_NOMEMALLOC))
            f |= PA_TRY_HARDER;
        f &= ~PA_CHECK_CPUSET;
    } else if (current->prio < MAX_RT_PRIO && !in_interrupt()) {
        // A real-time (or deadline) task tries harder as an atomic request does.
        f |= PA_TRY_HARDER;
    }
    if (gfp & __GFP_KSWAPD_RECLAIM)
        f |= PA_WAKE_KSWAPD;
    return f;
}

unsigned reserve_flags_of(gfp_t gfp)
{
    if (gfp & __GFP_NOMEMALLOC)
        return 0;
    if (gfp & __GFP_MEMALLOC)
        return PA_IGNORE_WATERMARKS;
    if ((!in_interrupt() || in_serving_softirq()) && task_memalloc())
        return PA_IGNORE_WATERMARKS;
    if (!in_interrupt() && tsk_memdie(current))
        return PA_OOM_VICTIM;
    return 0;
}

bool reclaim_retry_worthwhile(gfp_t gfp, unsigned order, page_alloc_request* ac, unsigned alloc_flags,
                          bool did_progress, int* no_progress_loops)
{
    if (did_progress && order <= PAGE_COSTLY_ORDER)
        *no_progress_loops = 0;
    else
        (*no_progress_loops)++;
    if (*no_progress_loops > 16)
        return unreserve_highatomic_pageblock(ac, true);
    for (zone_list_ref* r = ac->zonelist->_zonerefs; r->zone_ptr; r++) {
        if (r->zone_idx > ac->top_zone_index)
            continue;
        zone* z = r->zone_ptr;
        unsigned long available = zone_reclaimable_pages(z) + zone_page_state_snapshot(z, NR_FREE_PAGES);
        if (zone_watermark_check(z, order, min_wmark_pages(z), ac->preferred_zone_ref->zone_idx, alloc_flags,
                                 long(available))) {
            if (!did_progress) {
                unsigned long write_pending = zone_page_state_snapshot(z, NR_ZONE_WRITE_PENDING);
                if (2 * write_pending > zone_reclaimable_pages(z)) {
                    congestion_wait(BLK_RW_ASYNC, 25);
                    return true;
                }
            }
            return true;
        }
    }
    cond_resched();
    return false;
}

// Out of line, so that every allocation the fast path satisfies does not pay for the slow
// path's registers.
__noinline page* page_alloc_slow_path(gfp_t gfp, unsigned order, page_alloc_request* ac)
{
    bool can_reclaim = gfp & __GFP_DIRECT_RECLAIM;
    bool costly = order > PAGE_COSTLY_ORDER;
    int no_progress_loops = 0;
    int compact_priority = COMPACT_PRIO_ASYNC;
    int compaction_retries = 0;
    int compact_result = COMPACT_SKIPPED;
    page* p = nullptr;

    if (WARN_ON_ONCE((gfp & (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)) == (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)))
        gfp &= ~__GFP_ATOMIC;

    unsigned alloc_flags = alloc_flags_of(gfp);
    ac->preferred_zone_ref = first_zone_list_ref(ac->zonelist, ac->top_zone_index, ac->nodemask);
    if (!ac->preferred_zone_ref->zone_ptr)
        goto nopage;

    if (alloc_flags & PA_WAKE_KSWAPD)
        wake_all_kswapds(order, gfp, ac);
    p = page_alloc_fast_path(gfp, order, alloc_flags, ac);
    if (p)
        return p;

    if (can_reclaim && (costly || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
        !gfp_reserve_access_allowed(gfp)) {
        page* captured = nullptr;
        {
            memalloc_scope m;
            compact_result = try_to_compact_pages(gfp, order, alloc_flags, ac, compact_priority, &captured);
        }
        if (captured) {
            page_prepare_new(captured, order, gfp, alloc_flags);
            return captured;
        }
        p = page_alloc_fast_path(gfp, order, alloc_flags, ac);
        if (p)
            return p;
        if (order == BUDDY_ORDERS - 1 && (gfp & __GFP_IO) && !(gfp & __GFP_RETRY_MAYFAIL) &&
            (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED))
            goto nopage;
        if (costly && (gfp & __GFP_NORETRY)) {
            if (compact_result == COMPACT_DEFERRED)
                goto nopage;
            compact_priority = COMPACT_PRIO_ASYNC;
        } else {
            compact_priority = COMPACT_PRIO_SYNC_LIGHT;
        }
    }

    for (;;) {
        if (alloc_flags & PA_WAKE_KSWAPD)
            wake_all_kswapds(order, gfp, ac);
        unsigned reserve = reserve_flags_of(gfp);
        if (reserve)
            alloc_flags = reserve;
        if (!(alloc_flags & PA_CHECK_CPUSET) || reserve) {
            ac->nodemask = nullptr;
            ac->preferred_zone_ref = first_zone_list_ref(ac->zonelist, ac->top_zone_index, nullptr);
        }
        p = page_alloc_fast_path(gfp, order, alloc_flags, ac);
        if (p)
            return p;
        if (!can_reclaim || task_memalloc())
            goto nopage;

        // Direct reclaim.
        bool did_progress;
        {
            cond_resched();
            unsigned long reclaimed;
            {
                memalloc_scope m;
                reclaimed = try_to_free_pages(ac->zonelist, int(order), gfp, ac->nodemask);
            }
            cond_resched();
            did_progress = reclaimed > 0;
            if (did_progress) {
                p = page_alloc_fast_path(gfp, order, alloc_flags, ac);
                if (!p) {
                    unreserve_highatomic_pageblock(ac, false);
                    pcp_drain_all(nullptr);
                    p = page_alloc_fast_path(gfp, order, alloc_flags, ac);
                }
                if (p)
                    return p;
            }
        }

        // Direct compaction.
        if (order) {
            page* captured = nullptr;
            {
                memalloc_scope m;
                compact_result = try_to_compact_pages(gfp, order, alloc_flags, ac, compact_priority, &captured);
            }
            count_vm_event(COMPACTSTALL);
            if (captured)
                page_prepare_new(captured, order, gfp, alloc_flags);
            p = captured ? captured : page_alloc_fast_path(gfp, order, alloc_flags, ac);
            if (p) {
                zone* z = page_zone(p);
                z->compact_blockskip_flush = false;
                compaction_defer_reset(z, int(order), true);
                count_vm_event(COMPACTSUCCESS);
                return p;
            }
            count_vm_event(COMPACTFAIL);
            cond_resched();
        }

        if ((gfp & __GFP_NORETRY) || (costly && !(gfp & __GFP_RETRY_MAYFAIL)))
            goto nopage;
        if (reclaim_retry_worthwhile(gfp, order, ac, alloc_flags, did_progress, &no_progress_loops))
            continue;
        if (did_progress && order > 0) {
            int max_retries = costly ? 4 : 16;
            int min_priority = costly ? COMPACT_PRIO_SYNC_LIGHT : COMPACT_PRIO_SYNC_FULL;
            bool retry = false;
            if (compact_result == COMPACT_SUCCESS)
                compaction_retries++;
            if (compact_result == COMPACT_COMPLETE || compact_result == COMPACT_DEFERRED ||
                compact_result == COMPACT_PARTIAL_SKIPPED || compact_result == COMPACT_CONTENDED) {
                if (compact_priority > min_priority) {
                    compact_priority--;
                    compaction_retries = 0;
                    retry = true;
                }
            } else if (compact_result == COMPACT_SKIPPED) {
                retry = compaction_zonelist_suitable(ac, int(order), alloc_flags);
            } else if (compaction_retries <= max_retries) {
                retry = true;
            } else if (compact_priority > min_priority) {
                compact_priority--;
                compaction_retries = 0;
                retry = true;
            }
            if (retry)
                continue;
        }

        // Out of memory: one attempt at the high watermark, then the killer. Another task
        // in the killer is progress: it is choosing or has chosen a victim.
        if (!mutex_trylock(&oom_lock)) {
            (void)schedule_timeout_uninterruptible(1);
            if (tsk_is_oom_victim(current) && (alloc_flags == PA_OOM_VICTIM || (gfp & __GFP_NOMEMALLOC)))
                goto nopage;
            no_progress_loops = 0;
            continue;
        }
        p = page_alloc_fast_path((gfp | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
                                 PA_MARK_HIGH | PA_CHECK_CPUSET, ac);
        if (p) {
            mutex_unlock(&oom_lock);
            return p;
        }
        if ((current->flags & PF_DUMPCORE) || costly || (gfp & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE))) {
            mutex_unlock(&oom_lock);
            goto nopage;
        }
        oom_control oc = {
            .zonelist = ac->zonelist,
            .nodemask = ac->nodemask,
            .memcg = nullptr,
            .gfp_mask = gfp,
            .order = int(order),
        };
        bool oom_progress = out_of_memory(&oc);
        if (!oom_progress && !(gfp & __GFP_NOFAIL)) {
            mutex_unlock(&oom_lock);
            goto nopage;
        }
        if (gfp & __GFP_NOFAIL) {
            WARN_ON_ONCE(!oom_progress);
            p = page_alloc_fast_path(gfp, order, PA_IGNORE_WATERMARKS | PA_CHECK_CPUSET, ac);
            if (!p)
                p = page_alloc_fast_path(gfp, order, PA_IGNORE_WATERMARKS, ac);
        }
        mutex_unlock(&oom_lock);
        if (p)
            return p;
        // A victim that has had the reserves fails rather than loop: it is dying anyway.
        if (tsk_is_oom_victim(current) && (alloc_flags == PA_OOM_VICTIM || (gfp & __GFP_NOMEMALLOC)))
            goto nopage;
        no_progress_loops = 0;
    }

nopage:
    if (gfp & __GFP_NOFAIL) {
        if (WARN_ON_ONCE(!can_reclaim))
            goto fail;
        WARN_ON_ONCE(task_memalloc());
        WARN_ON_ONCE(costly);
        p = page_alloc_fast_path(gfp, order, PA_TRY_HARDER | PA_CHECK_CPUSET, ac);
        if (!p)
            p = page_alloc_fast_path(gfp, order, PA_TRY_HARDER, ac);
        if (p)
            return p;
        // Every way here is one where neither reclaim nor the OOM killer can act for this
        // request (no reclaim allowed, reclaim recursion, a costly order, a dying victim, an
        // allocation the killer skips): looping would neither free a page nor give up.
        // Fail with the report instead.
    }
fail:
    warn_alloc(gfp, ac->nodemask, "page allocation failure: order:%u", order);
    return nullptr;
}

}  // namespace

bool gfp_reserve_access_allowed(gfp_t gfp)
{
    if (gfp & __GFP_NOMEMALLOC)
        return false;
    if (gfp & __GFP_MEMALLOC)
        return true;
    if (in_serving_softirq())
        return task_memalloc();
    if (in_interrupt())
        return false;
    return task_memalloc();
}

page* __alloc_pages_nodemask(gfp_t gfp, unsigned order, int preferred_nid, nodemask_t* nodemask)
{
    if (order >= BUDDY_ORDERS) {
        WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
        return nullptr;
    }
    if (page* p = order ? nullptr : pcp_alloc_fast(gfp))
        return p;
    gfp &= gfp_boot_allowed_mask;
    page_alloc_request ac = {};
    ac.zonelist = &NODE_DATA(preferred_nid)->node_zone_lists[0];
    ac.nodemask = nodemask;
    ac.top_zone_index = gfp_zone(gfp);
    ac.migratetype = gfp_migratetype(gfp);
    if (should_fail_alloc_page(gfp, order))
        return nullptr;
    ac.spread_dirty = gfp & __GFP_WRITE;
    ac.preferred_zone_ref = first_zone_list_ref(ac.zonelist, ac.top_zone_index, nodemask);

    unsigned alloc_flags = gfp & __GFP_KSWAPD_RECLAIM ? PA_MARK_LOW | PA_WAKE_KSWAPD : PA_MARK_LOW;
    // The per-CPU list above serves nearly every request: the rest tries as the slow path first does.
    page* p = page_alloc_fast_path(gfp, order, alloc_flags, &ac);
    if (!p) {
        // The task's no-I/O and no-file-system scopes hold for everything the slow path does.
        gfp = current_gfp_context(gfp);
        ac.spread_dirty = false;
        ac.nodemask = nodemask;
        p = page_alloc_slow_path(gfp, order, &ac);
    }
    if (p && memcg_kmem_enabled() && (gfp & __GFP_ACCOUNT) && __memcg_kmem_charge(p, gfp, order)) {
        __free_pages(p, order);
        p = nullptr;
    }
    return p;
}

unsigned long __get_free_pages(gfp_t flags, unsigned order)
{
    page* p = alloc_pages(flags & ~__GFP_HIGHMEM, order);
    return p ? page_to_virt_addr(p) : 0;
}

unsigned long get_zeroed_page(gfp_t flags)
{
    return __get_free_pages(flags | __GFP_ZERO, 0);
}

void warn_alloc(gfp_t gfp, nodemask_t* nodemask, const char* fmt, ...)
{
    static ratelimit_state nopage_rs = ratelimit_state_of(2500, 1);
    if ((gfp & __GFP_NOWARN) || !___ratelimit(&nopage_rs, "warn_alloc") || (gfp & __GFP_DMA))
        return;
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    nodemask_t none = NODE_MASK_NONE;
    const nodemask_t* shown = nodemask ? nodemask : &none;
    pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=%*pbl", current->comm, &vaf, unsigned(gfp), &gfp, MAX_NUMNODES,
            shown->bits);
    va_end(args);
    pr_cont("\n");
    dump_stack();
    unsigned filter = SHOW_MEM_FILTER_NODES;
    if (in_interrupt() || !(gfp & __GFP_DIRECT_RECLAIM) || (!(gfp & __GFP_NOMEMALLOC) && task_memalloc()))
        filter &= ~SHOW_MEM_FILTER_NODES;
    memory_summary_show(filter, nodemask);
}


// ---- watermarks, reserves and settings ----

int min_free_kbytes = 1024;
int min_free_kbytes_user = -1;
int watermark_scale_factor = 10;
int lowmem_reserve_ratios[ZONE_COUNT] = {32, 0};
unsigned long reserve_pages_total;

void zone_reserve_total_update()
{
    unsigned long total = 0;
    pgdat* node = &contig_page_data;
    unsigned long node_total = 0;
    for (int i = 0; i < ZONE_COUNT; i++) {
        zone* z = &node->node_zones[i];
        long r = 0;
        for (int j = i; j < ZONE_COUNT; j++)
            r = max<long>(r, z->lowmem_reserve[j]);
        unsigned long v = static_cast<unsigned long>(r) + high_wmark_pages(z);
        v = min(v, zone_managed_pages(z));
        node_total += v;
    }
    node->reserve_pages_total = node_total;
    total += node_total;
    reserve_pages_total = total;
}

void zone_watermarks_setup()
{
    unsigned long pages_min = unsigned(min_free_kbytes) >> (PAGE_SHIFT - 10);
    unsigned long lowmem_pages = 0;
    for (zone& z : contig_page_data.node_zones)
        lowmem_pages += zone_managed_pages(&z);
    for (zone& z : contig_page_data.node_zones) {
        unsigned long managed = zone_managed_pages(&z);
        unsigned long flags = spin_lock_irqsave(&z.lock);
        u64 tmp = lowmem_pages ? u64(pages_min) * managed / lowmem_pages : 0;
        unsigned long f = unsigned(watermark_scale_factor);
        unsigned long scaled = f * (managed / 10000) + f * (managed % 10000) / 10000;
        unsigned long gap = max<unsigned long>(static_cast<unsigned long>(tmp / 4), scaled);
        z._watermark[WMARK_MIN] = u32(tmp);
        z._watermark[WMARK_LOW] = u32(tmp + z.mark_boost + gap);
        z._watermark[WMARK_HIGH] = u32(tmp + z.mark_boost + 2 * gap);
        z.mark_boost = 0;
        spin_unlock_irqrestore(&z.lock, flags);
    }
    zone_reserve_total_update();
}

void zone_lowmem_reserve_setup()
{
    pgdat* node = &contig_page_data;
    for (int j = 0; j < ZONE_COUNT; j++) {
        zone* z = &node->node_zones[j];
        unsigned long managed = zone_managed_pages(z);
        z->lowmem_reserve[j] = 0;
        for (int i = j - 1; i >= 0; i--) {
            zone* lower = &node->node_zones[i];
            if (lowmem_reserve_ratios[i] < 1) {
                lowmem_reserve_ratios[i] = 0;
                lower->lowmem_reserve[j] = 0;
            } else {
                lower->lowmem_reserve[j] = s32(managed / unsigned(lowmem_reserve_ratios[i]));
            }
            managed += zone_managed_pages(lower);
        }
    }
    zone_reserve_total_update();
}

void min_free_kbytes_init()
{
    unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
    int fresh = int(int_sqrt(u32(lowmem_kbytes * 16)));
    if (fresh > min_free_kbytes_user)
        min_free_kbytes = clamp(fresh, 128, 65536);
    else
        pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n", fresh,
                min_free_kbytes_user);
    zone_watermarks_setup();
    zone_lowmem_reserve_setup();
}

namespace {
__init_text int min_free_kbytes_initcall()
{
    min_free_kbytes_init();
    return 0;
}
}  // namespace
core_initcall(min_free_kbytes_initcall);

int min_free_kbytes_write(int value)
{
    if (value < 0)
        return -EINVAL;
    min_free_kbytes = value;
    min_free_kbytes_user = value;
    zone_watermarks_setup();
    return 0;
}

int watermark_scale_factor_write(int value)
{
    if (value < 1 || value > 1000)
        return -EINVAL;
    watermark_scale_factor = value;
    zone_watermarks_setup();
    return 0;
}

int lowmem_reserve_ratio_write(const int* ratios, int count)
{
    for (int i = 0; i < count && i < ZONE_COUNT; i++)
        lowmem_reserve_ratios[i] = ratios[i];
    zone_lowmem_reserve_setup();
    return 0;
}

int percpu_pagelist_fraction_write(int value)
{
    mutex_guard g(&pcp_limits_mutex);
    if (value != 0 && value < 8)
        return -EINVAL;
    if (value == percpu_pagelist_fraction)
        return 0;
    percpu_pagelist_fraction = value;
    for (zone& z : contig_page_data.node_zones)
        if (populated_zone(&z) && z.pageset != &boot_pageset)
            pcp_set_limits(&z, z.pageset);
    return 0;
}

namespace {

void zeroing_key_switch(static_key* key, bool on)
{
    WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
         on ? "static_key_enable" : "static_key_disable", key);
    int count = static_key_count(key);
    if (on) {
        if (count == 0)
            atomic_set(&key->enabled, 1);
        else
            WARN_ON_ONCE(count != 1);
    } else {
        if (count == 1)
            atomic_set(&key->enabled, 0);
        else
            WARN_ON_ONCE(count != 0);
    }
}

int zeroing_option(char* text, static_key* key)
{
    if (!text)
        return -EINVAL;
    bool on;
    int err = kstrtobool(text, &on);
    if (err)
        return err;
    zeroing_key_switch(key, on);
    return 0;
}

}  // namespace

int init_on_alloc_option(char* text)
{
    return zeroing_option(text, &init_on_alloc);
}

int init_on_free_option(char* text)
{
    return zeroing_option(text, &init_on_free);
}

// __alloc_pages_nodemask's order-0 way through its preferred zone, where it decides nothing
// but the page: the request spreads no dirty pages and asks for no zeroing or accounting, the
// zone passes the fast watermark test and is not boosted, and its per-CPU list of the type
// holds a page (pcp_take's pop and counts then, with page_prepare_new's set-up). A bad type
// is left to gfp_migratetype and its warning.
page* pcp_alloc_fast(gfp_t gfp)
{
    gfp &= gfp_boot_allowed_mask;
    if (fail_page_alloc_hooked || (gfp & (__GFP_WRITE | __GFP_ZERO | __GFP_ACCOUNT)) ||
        static_branch_unlikely(&init_on_alloc))
        return nullptr;
    zone_list_ref* r = first_zone_list_ref(&NODE_DATA(0)->node_zone_lists[0], gfp_zone(gfp), nullptr);
    zone* z = r->zone_ptr;
    if (!z || (z->flags & ZONE_BOOSTED_WATERMARK))
        return nullptr;
    if (zone_page_state(z, NR_FREE_PAGES) <= wmark_pages(z, WMARK_LOW) + unsigned(z->lowmem_reserve[r->zone_idx]))
        return nullptr;
    int type = gfp_type_bits(gfp);
    if (type >= MIGRATETYPE_PCP_COUNT)
        return nullptr;
    unsigned long flags = local_irq_save();
    pcp_lists* pcp = z->pageset;
    list_head* list = &pcp->lists[type];
    if (list_empty(list)) {
        local_irq_restore(flags);
        return nullptr;
    }
    page* p = pcp_pop(pcp, list);
    local_irq_restore(flags);
    page_post_alloc(p, 0, gfp);
    p->index = 0;
    return p;
}

}  // namespace varnu
