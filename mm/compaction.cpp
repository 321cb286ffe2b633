// The compaction engine: a migration scanner walks a zone upwards collecting movable pages,
// a free scanner walks it downwards collecting free pages as targets, and page migration
// moves the one into the other until a free block of the wanted order exists or the
// scanners meet.
//
// Locks: the zone lock (taken with interrupts off) guards the free lists the free scanner
// takes from; the node's LRU lock (interrupts off) guards the LRU lists the migration
// scanner takes from. Neither is held across migration, and both are dropped every
// COMPACT_CLUSTER_MAX frames. Skip hints and cached positions are hints: a stale value
// costs a wasted scan, never a wrong result.
#include <varnu/backing-dev.h>
#include <varnu/bug.h>
#include <varnu/compaction.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mmzone.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/swap.h>
#include <varnu/vmscan.h>
#include <varnu/vmstat.h>

#include "compaction_internal.h"
#include "internal.h"

namespace varnu {

int sysctl_compact_unevictable_allowed = 1;

namespace {

using namespace compaction_detail;

constexpr unsigned long FAST_START_USED = ~0UL;

enum isolate_migrate_t { ISOLATE_ABORT, ISOLATE_NONE, ISOLATE_SUCCESS };

// The order-aligned block of the run (at least one page).
inline unsigned long order_block_start(unsigned long pfn, int order)
{
    return order > 0 ? pfn & ~((1UL << order) - 1) : pfn;
}
inline unsigned long order_block_end(unsigned long pfn, int order)
{
    return order_block_start(pfn, order) + (order > 0 ? 1UL << order : 1);
}

void count_compact_events(vm_event_item item, unsigned long n)
{
    if (n)
        count_vm_events(item, long(n));
}

bool isolation_suitable(compact_control* cc, page* p)
{
    return cc->ignore_skip_hint || !get_pageblock_skip(p);
}

void reset_cached_positions(zone* z)
{
    z->compact_cached_migrate_pfn[0] = u32(z->zone_first_pfn);
    z->compact_cached_migrate_pfn[1] = u32(z->zone_first_pfn);
    z->compact_cached_free_pfn = u32(pageblock_start_pfn(zone_end_pfn(z) - 1));
}

// The scanners stand in the same pageblock or have crossed.
bool compact_scanners_met(const compact_control* cc)
{
    return (cc->free_pfn >> PAGEBLOCK_ORDER) <= (cc->migrate_pfn >> PAGEBLOCK_ORDER);
}

// Rotates the circular list so that `entry` is first (the entries before it go to the tail),
// or last (it and the entries before it go to the tail), keeping their order.
void list_rotate_to_first(list_head* head, list_head* entry)
{
    if (head->next == entry)
        return;
    list_unlink(head);
    list_detail::link_between(head, entry->prev, entry);
}

void list_rotate_to_last(list_head* head, list_head* entry)
{
    if (head->prev == entry)
        return;
    list_unlink(head);
    list_detail::link_between(head, entry, entry->next);
}

// The pages looked at per fast search: fewer after each failure in a row.
unsigned freelist_scan_limit(const compact_control* cc)
{
    unsigned shift = min(31u, unsigned(cc->fast_search_fail));
    return (COMPACT_CLUSTER_MAX >> shift) + 1;
}

// ---- suitability of blocks ----

bool suitable_migration_source(compact_control* cc, page* p)
{
    if (pageblock_skip_persistent(p))
        return false;
    if (cc->mode != MIGRATE_ASYNC || !cc->direct_compaction)
        return true;
    int block_mt = pageblock_migratetype_of(p);
    if (cc->migratetype == MIGRATE_MOVABLE)
        return block_mt == MIGRATE_MOVABLE;
    return block_mt == cc->migratetype;
}

bool suitable_migration_target(compact_control* cc, page* p)
{
    // A free block this large is what compaction is making, not a target.
    if (PageBuddy(p) && buddy_order(p) >= PAGEBLOCK_ORDER)
        return false;
    if (cc->ignore_block_suitable)
        return true;
    return pageblock_migratetype_of(p) == MIGRATE_MOVABLE;
}

// Moves the cached migration positions past a block that is done.
void update_cached_migrate(compact_control* cc, unsigned long pfn)
{
    zone* z = cc->zone;
    if (cc->no_set_skip_hint)
        return;
    pfn = pageblock_end_pfn(pfn);
    // Both positions of a run that only looked at this zone's own blocks move: the
    // synchronous one only for synchronous runs, which can isolate more.
    if (pfn > z->compact_cached_migrate_pfn[0])
        z->compact_cached_migrate_pfn[0] = u32(pfn);
    if (cc->mode != MIGRATE_ASYNC && pfn > z->compact_cached_migrate_pfn[1])
        z->compact_cached_migrate_pfn[1] = u32(pfn);
}

// Marks a finished target block and lowers the cached free position to it.
void update_pageblock_skip(compact_control* cc, page* p, unsigned long pfn)
{
    zone* z = cc->zone;
    if (cc->no_set_skip_hint)
        return;
    set_pageblock_skip(p);
    if (pfn < z->compact_cached_free_pfn)
        z->compact_cached_free_pfn = u32(pfn);
}

// At a block's first isolation: false when this run now owns the block, true when another
// run had marked it already.
bool test_and_set_skip(compact_control* cc, page* p, unsigned long pfn)
{
    if (cc->ignore_skip_hint)
        return false;
    // Only at the block start: a run continuing in a block it started itself would
    // otherwise see its own mark.
    if (pfn & (PAGEBLOCK_PAGES - 1))
        return false;
    bool skip = get_pageblock_skip(p);
    if (!skip && !cc->no_set_skip_hint)
        set_pageblock_skip(p);
    return skip;
}

// ---- the free scanner ----

// Turns every isolated block of the list into order-0 pages in use, in place of the blocks.
void split_map_pages(list_head* list)
{
    list_head tmp;
    list_init(&tmp);
    for (page* p : list_entries_safe(list, &page::lru)) {
        unsigned order = unsigned(p->private_data);
        unsigned long n = 1UL << order;
        list_unlink(&p->lru);
        page_post_alloc(p, order, __GFP_MOVABLE);
        if (order)
            split_page(p, order);
        for (unsigned long i = 0; i < n; i++)
            list_push_back(&p[i].lru, &tmp);
    }
    list_join_back(&tmp, list);
}

// Gives the targets back; returns the highest frame number freed.
unsigned long release_freepages(list_head* freelist)
{
    unsigned long high_pfn = 0;
    for (page* p : list_entries_safe(freelist, &page::lru)) {
        unsigned long pfn = page_to_pfn(p);
        list_unlink(&p->lru);
        __free_pages(p, 0);
        if (pfn > high_pfn)
            high_pfn = pfn;
    }
    return high_pfn;
}

// Scans the rest of the pageblock around a block the fast search took.
void fast_isolate_around(compact_control* cc, unsigned long pfn, unsigned long nr_isolated)
{
    zone* z = cc->zone;
    if (cc->nr_freepages >= cc->nr_migratepages)
        return;
    // An asynchronous direct compactor wants to be quick rather than thorough.
    if (cc->direct_compaction && cc->mode == MIGRATE_ASYNC)
        return;
    unsigned long start_pfn = max(pageblock_start_pfn(pfn), (unsigned long)z->zone_first_pfn);
    unsigned long end_pfn = min(pageblock_end_pfn(pfn), zone_end_pfn(z));
    page* first = pageblock_pfn_to_page(start_pfn, end_pfn, z);
    if (!first)
        return;
    if (start_pfn != pfn) {
        isolate_freepages_block(cc, &start_pfn, pfn, &cc->freepages, 1, false);
        if (cc->nr_freepages >= cc->nr_migratepages)
            return;
    }
    start_pfn = pfn + nr_isolated;
    if (start_pfn < end_pfn)
        isolate_freepages_block(cc, &start_pfn, end_pfn, &cc->freepages, 1, false);
    if (cc->nr_freepages < cc->nr_migratepages)
        set_pageblock_skip(first);
}

// Takes one free block from the movable free lists near the top of the free scanner's area.
// Returns where the linear scan goes on.
unsigned long fast_isolate_freepages(compact_control* cc)
{
    zone* z = cc->zone;
    if (cc->order <= 0)
        return cc->free_pfn;
    unsigned limit = min(1u, freelist_scan_limit(cc) >> 1);
    bool scan_start = false;
    // At the top of the zone take what comes: the first block above the scanner's area.
    if (cc->free_pfn >= z->compact_init_free_pfn) {
        limit = PAGEBLOCK_PAGES >> 1;
        scan_start = true;
    }
    unsigned long distance = cc->free_pfn - cc->migrate_pfn;
    if (WARN_ON_ONCE(cc->free_pfn < cc->migrate_pfn))
        distance = 0;
    unsigned long low_pfn = pageblock_start_pfn(cc->free_pfn - (distance >> 2));
    unsigned long min_pfn = pageblock_start_pfn(cc->free_pfn - (distance >> 1));
    if (min_pfn > low_pfn)
        low_pfn = min_pfn;

    unsigned long highest = 0;
    unsigned long nr_scanned_total = 0;
    unsigned long nr_isolated = 0;
    page* taken = nullptr;
    for (int order = min(cc->order - 1, int(cc->search_order)); !taken && order >= 0; order--) {
        free_area* area = &z->buddy_free_area[order];
        list_head* freelist = &area->free_list[MIGRATE_MOVABLE];
        if (!area->free_count)
            continue;
        unsigned long nr_scanned = 0;
        unsigned long high_pfn = 0;
        page* last = nullptr;
        unsigned long flags = spin_lock_irqsave(&z->lock);
        for (list_head* l = freelist->prev; l != freelist; l = l->prev) {
            page* fp = list_entry(l, &page::lru);
            last = fp;
            nr_scanned++;
            unsigned long pfn = page_to_pfn(fp);
            if (pfn >= highest)
                highest = pageblock_start_pfn(pfn);
            if (pfn >= low_pfn) {
                cc->fast_search_fail = 0;
                cc->search_order = s16(order);
                taken = fp;
                break;
            }
            if (pfn >= min_pfn && pfn > high_pfn) {
                high_pfn = pfn;
                // A candidate in the acceptable area: look a little less further.
                limit >>= 1;
            }
            if (nr_scanned >= limit)
                break;
        }
        if (!taken && high_pfn)
            taken = pfn_to_page(high_pfn);
        // The pages looked at move away from the end searched next time.
        if (last)
            list_rotate_to_first(freelist, taken ? &taken->lru : &last->lru);
        if (taken) {
            if (buddy_isolate_free_page(taken, unsigned(order))) {
                taken->private_data = unsigned(order);
                nr_isolated = 1UL << order;
                list_push_back(&taken->lru, &cc->freepages);
                cc->nr_freepages += unsigned(nr_isolated);
            } else {
                // The watermark would break: no point searching further.
                order = -1;
                taken = nullptr;
            }
        }
        spin_unlock_irqrestore(&z->lock, flags);
        nr_scanned_total += nr_scanned;
        if (order < 0)
            break;
    }
    cc->total_free_scanned += nr_scanned_total;

    if (!taken) {
        cc->fast_search_fail++;
        if (scan_start) {
            // Start the linear scan at the highest block seen, or for a direct run at the
            // acceptable limit. The lists hold the whole zone's free pages: a block at or
            // below the migration scanner's is in the area being emptied, and starting there
            // would end the run as though the scanners had met.
            unsigned long floor_pfn = pageblock_end_pfn(cc->migrate_pfn);
            if (highest >= floor_pfn && highest < zone_end_pfn(z))
                cc->free_pfn = highest;
            else if (cc->direct_compaction && min_pfn >= floor_pfn && pfn_valid(min_pfn) && zone_spans_pfn(z, min_pfn))
                cc->free_pfn = min_pfn;
        }
    }
    if (highest && highest >= z->compact_cached_free_pfn && highest >= PAGEBLOCK_PAGES) {
        highest -= PAGEBLOCK_PAGES;
        z->compact_cached_free_pfn = u32(highest);
    }
    if (!taken)
        return cc->free_pfn;
    unsigned long pfn = page_to_pfn(taken);
    fast_isolate_around(cc, pfn, nr_isolated);
    return cc->free_pfn;
}

// Fills cc->freepages with order-0 targets taken from blocks below cc->free_pfn and above
// the migration scanner.
void isolate_freepages(compact_control* cc)
{
    zone* z = cc->zone;
    list_head* freelist = &cc->freepages;
    unsigned long isolate_start_pfn = fast_isolate_freepages(cc);
    if (cc->nr_freepages)
        goto splitmap;
    {
        unsigned long block_start_pfn = pageblock_start_pfn(isolate_start_pfn);
        unsigned long block_end_pfn = min(block_start_pfn + PAGEBLOCK_PAGES, zone_end_pfn(z));
        unsigned long low_pfn = pageblock_end_pfn(cc->migrate_pfn);
        unsigned stride = cc->mode == MIGRATE_ASYNC ? COMPACT_CLUSTER_MAX : 1;
        // low_pfn is at least one pageblock, so the block start never wraps below 0.
        for (; block_start_pfn >= low_pfn; block_end_pfn = block_start_pfn,
                                           block_start_pfn -= PAGEBLOCK_PAGES,
                                           isolate_start_pfn = block_start_pfn) {
            if (!(block_start_pfn % (COMPACT_CLUSTER_MAX * PAGEBLOCK_PAGES)))
                cond_resched();
            page* first = pageblock_pfn_to_page(block_start_pfn, block_end_pfn, z);
            if (!first)
                continue;
            if (!suitable_migration_target(cc, first))
                continue;
            if (!isolation_suitable(cc, first))
                continue;
            unsigned long nr_isolated =
                isolate_freepages_block(cc, &isolate_start_pfn, block_end_pfn, freelist, stride, false);
            if (isolate_start_pfn == block_end_pfn)
                update_pageblock_skip(cc, first, block_start_pfn);
            if (cc->nr_freepages >= cc->nr_migratepages) {
                // Next time start one block lower if this one was finished.
                if (isolate_start_pfn >= block_end_pfn)
                    isolate_start_pfn = block_start_pfn - PAGEBLOCK_PAGES;
                break;
            }
            if (isolate_start_pfn < block_end_pfn)
                break;  // stopped early: contended or the watermark
            stride = nr_isolated ? 1 : min(stride << 1, COMPACT_CLUSTER_MAX);
        }
        cc->free_pfn = isolate_start_pfn;
    }
splitmap:
    split_map_pages(freelist);
}

// ---- the migration scanner ----

// More than half of the node's LRU pages are off their lists already: let them be moved
// (or put back) before isolating more.
bool too_many_isolated(pgdat* node)
{
    unsigned long inactive = node_page_state(node, NR_INACTIVE_FILE) + node_page_state(node, NR_INACTIVE_ANON);
    unsigned long active = node_page_state(node, NR_ACTIVE_FILE) + node_page_state(node, NR_ACTIVE_ANON);
    unsigned long isolated = node_page_state(node, NR_ISOLATED_FILE) + node_page_state(node, NR_ISOLATED_ANON);
    return isolated > (inactive + active) / 2;
}

void update_fast_start_pfn(compact_control* cc, unsigned long pfn)
{
    if (cc->fast_start_pfn == FAST_START_USED)
        return;
    if (!cc->fast_start_pfn || pfn < cc->fast_start_pfn)
        cc->fast_start_pfn = pfn;
}

unsigned long reinit_migrate_pfn(compact_control* cc)
{
    if (!cc->fast_start_pfn || cc->fast_start_pfn == FAST_START_USED)
        return cc->migrate_pfn;
    cc->migrate_pfn = cc->fast_start_pfn;
    cc->fast_start_pfn = FAST_START_USED;
    return cc->migrate_pfn;
}

// Looks on the free lists for a partly free movable block low in the zone: moving its
// few used pages out frees a large block soonest. Returns where the scan starts.
unsigned long fast_find_migrateblock(compact_control* cc)
{
    zone* z = cc->zone;
    unsigned long pfn = cc->migrate_pfn;
    if (cc->fast_start_pfn == FAST_START_USED || cc->ignore_skip_hint)
        return pfn;
    if (pfn != z->zone_first_pfn && pfn != pageblock_start_pfn(pfn))
        return pfn;
    if (cc->order <= int(PAGE_COSTLY_ORDER))
        return pfn;
    if (cc->direct_compaction && cc->migratetype != MIGRATE_MOVABLE)
        return pfn;

    unsigned long distance = (cc->free_pfn - cc->migrate_pfn) >> 1;
    if (cc->migrate_pfn != z->zone_first_pfn)
        distance >>= 2;
    unsigned long high_pfn = pageblock_start_pfn(cc->migrate_pfn + distance);
    unsigned limit = freelist_scan_limit(cc);
    unsigned long nr_scanned = 0;
    bool found = false;
    for (int order = cc->order - 1; order >= int(PAGE_COSTLY_ORDER) && pfn == cc->migrate_pfn && nr_scanned < limit;
         order--) {
        free_area* area = &z->buddy_free_area[order];
        list_head* freelist = &area->free_list[MIGRATE_MOVABLE];
        if (!area->free_count)
            continue;
        unsigned long flags = spin_lock_irqsave(&z->lock);
        for (list_head* l = freelist->next; l != freelist; l = l->next) {
            page* fp = list_entry(l, &page::lru);
            nr_scanned++;
            unsigned long free_pfn = page_to_pfn(fp);
            if (free_pfn < high_pfn) {
                if (get_pageblock_skip(fp))
                    continue;
                list_rotate_to_last(freelist, &fp->lru);
                update_fast_start_pfn(cc, free_pfn);
                pfn = pageblock_start_pfn(free_pfn);
                if (pfn < z->zone_first_pfn)
                    pfn = z->zone_first_pfn;
                cc->fast_search_fail = 0;
                found = true;
                set_pageblock_skip(fp);
                break;
            }
            if (nr_scanned >= limit) {
                cc->fast_search_fail++;
                list_rotate_to_last(freelist, &fp->lru);
                break;
            }
        }
        spin_unlock_irqrestore(&z->lock, flags);
    }
    cc->total_migrate_scanned += nr_scanned;
    if (!found) {
        cc->fast_search_fail++;
        pfn = reinit_migrate_pfn(cc);
    }
    return pfn;
}

isolate_migrate_t isolate_migratepages(compact_control* cc)
{
    zone* z = cc->zone;
    isolate_mode_t mode = (cc->mode != MIGRATE_SYNC ? ISOLATE_ASYNC_MIGRATE : 0) |
                          (sysctl_compact_unevictable_allowed ? ISOLATE_UNEVICTABLE : 0);
    unsigned long low_pfn = fast_find_migrateblock(cc);
    unsigned long block_start_pfn = max(pageblock_start_pfn(low_pfn), (unsigned long)z->zone_first_pfn);
    // A block the fast search just found is marked skip by it: scan it anyway.
    bool fast_find_block = low_pfn != cc->migrate_pfn && !cc->fast_search_fail;
    unsigned long block_end_pfn = pageblock_end_pfn(low_pfn);
    unsigned iteration = 0;
    for (; block_end_pfn <= cc->free_pfn; fast_find_block = false, low_pfn = block_end_pfn,
                                          block_start_pfn = block_end_pfn, block_end_pfn += PAGEBLOCK_PAGES) {
        if (!(++iteration % COMPACT_CLUSTER_MAX))
            cond_resched();
        page* first = pageblock_pfn_to_page(block_start_pfn, block_end_pfn, z);
        if (!first)
            continue;
        if (!isolation_suitable(cc, first) && !fast_find_block)
            continue;
        if (!suitable_migration_source(cc, first)) {
            update_cached_migrate(cc, block_end_pfn);
            continue;
        }
        low_pfn = isolate_migratepages_block(cc, low_pfn, block_end_pfn, mode);
        if (!low_pfn)
            return ISOLATE_ABORT;
        break;
    }
    cc->migrate_pfn = low_pfn;
    return cc->nr_migratepages ? ISOLATE_SUCCESS : ISOLATE_NONE;
}

// ---- ending a run ----

int compact_finished(compact_control* cc)
{
    zone* z = cc->zone;
    if (compact_scanners_met(cc)) {
        reset_cached_positions(z);
        // kswapd clears the hints when it next sleeps, so that a later direct compactor
        // does not skip blocks that have changed since.
        if (cc->direct_compaction)
            z->compact_blockskip_flush = true;
        return cc->whole_zone ? COMPACT_COMPLETE : COMPACT_PARTIAL_SKIPPED;
    }
    if (cc->order == -1)
        return COMPACT_CONTINUE;
    // Finish the pageblock being scanned: a block half done would be scanned again.
    if (cc->migrate_pfn & (PAGEBLOCK_PAGES - 1))
        return COMPACT_CONTINUE;
    int ret = COMPACT_NO_SUITABLE_PAGE;
    for (unsigned o = unsigned(cc->order); o < BUDDY_ORDERS; o++) {
        free_area* area = &z->buddy_free_area[o];
        if (!list_empty(&area->free_list[cc->migratetype]))
            return COMPACT_SUCCESS;
        bool can_steal;
        if (find_suitable_fallback(area, o, cc->migratetype, true, &can_steal) != -1) {
            // A movable request may take from other types at once; others only when
            // a whole block would change type, which is certain at a block start.
            if (cc->migratetype == MIGRATE_MOVABLE)
                return COMPACT_SUCCESS;
            if (cc->mode == MIGRATE_ASYNC || !(cc->migrate_pfn & (PAGEBLOCK_PAGES - 1)))
                return COMPACT_SUCCESS;
            ret = COMPACT_CONTINUE;
            break;
        }
    }
    if (cc->contended || fatal_signal_pending(current))
        return COMPACT_CONTENDED;
    return ret == COMPACT_NO_SUITABLE_PAGE ? COMPACT_CONTINUE : ret;
}

}  // namespace

// ---- the scanners' block steps ----

unsigned long isolate_freepages_block(compact_control* cc, unsigned long* start_pfn, unsigned long end_pfn,
                                      list_head* freelist, unsigned stride, bool strict)
{
    zone* z = cc->zone;
    unsigned long nr_scanned = 0;
    unsigned long total_isolated = 0;
    unsigned long flags = 0;
    bool locked = false;
    unsigned long blockpfn = *start_pfn;
    if (strict || !stride)
        stride = 1;
    for (; blockpfn < end_pfn; blockpfn += stride) {
        page* p = pfn_to_page(blockpfn);
        // Let interrupts in now and then; a killed task stops here.
        if (!(blockpfn % COMPACT_CLUSTER_MAX)) {
            if (locked) {
                spin_unlock_irqrestore(&z->lock, flags);
                locked = false;
            }
            if (fatal_signal_pending(current)) {
                cc->contended = true;
                break;
            }
            cond_resched();
        }
        nr_scanned++;
        if (PageCompound(p)) {
            page* head = compound_head(p);
            unsigned order = compound_order(head);
            if (head == p && order < BUDDY_ORDERS)
                blockpfn += (1UL << order) - 1;
            goto isolate_fail;
        }
        if (!PageBuddy(p))
            goto isolate_fail;
        if (!locked) {
            flags = spin_lock_irqsave(&z->lock);
            locked = true;
            // The page may have been taken before the lock.
            if (!PageBuddy(p))
                goto isolate_fail;
        }
        {
            unsigned order = buddy_order(p);
            unsigned long isolated = buddy_isolate_free_page(p, order);
            if (!isolated)
                break;
            p->private_data = order;
            total_isolated += isolated;
            cc->nr_freepages += unsigned(isolated);
            list_push_back(&p->lru, freelist);
            if (!strict && cc->nr_migratepages <= cc->nr_freepages) {
                blockpfn += isolated;
                break;
            }
            // Past the block just taken; the loop adds the stride.
            blockpfn += isolated - 1;
            continue;
        }
    isolate_fail:
        if (strict)
            break;
    }
    if (locked)
        spin_unlock_irqrestore(&z->lock, flags);
    // A compound page or a stride may have stepped past the end.
    if (blockpfn > end_pfn)
        blockpfn = end_pfn;
    *start_pfn = blockpfn;
    // Strict isolation is all or nothing; what was taken stays on the list for the caller.
    if (strict && blockpfn < end_pfn)
        total_isolated = 0;
    cc->total_free_scanned += nr_scanned;
    count_compact_events(COMPACTISOLATED, total_isolated);
    return total_isolated;
}

unsigned long isolate_migratepages_block(compact_control* cc, unsigned long low_pfn, unsigned long end_pfn,
                                         isolate_mode_t mode)
{
    pgdat* node = cc->zone->zone_node;
    unsigned long nr_scanned = 0;
    unsigned long nr_isolated = 0;
    unsigned long flags = 0;
    bool locked = false;
    bool skip_on_failure = false;
    bool skip_updated = false;
    unsigned long next_skip_pfn = 0;
    page* valid_page = nullptr;

    while (too_many_isolated(node)) {
        // An asynchronous run never waits.
        if (cc->mode == MIGRATE_ASYNC)
            return 0;
        congestion_wait(BLK_RW_ASYNC, 25);
        if (fatal_signal_pending(current))
            return 0;
    }
    cond_resched();

    // An asynchronous direct compactor wants one order-aligned block free soon: a chunk with
    // a page that cannot be isolated is given up at once.
    if (cc->direct_compaction && cc->mode == MIGRATE_ASYNC) {
        skip_on_failure = true;
        next_skip_pfn = order_block_end(low_pfn, cc->order);
    }

    for (; low_pfn < end_pfn; low_pfn++) {
        if (skip_on_failure && low_pfn >= next_skip_pfn) {
            // A new chunk with pages isolated from the last one: migrate those first.
            if (nr_isolated)
                break;
            next_skip_pfn = order_block_end(low_pfn, cc->order);
        }
        if (!(low_pfn % COMPACT_CLUSTER_MAX)) {
            if (locked) {
                spin_unlock_irqrestore(&node->lru_list_lock, flags);
                locked = false;
            }
            if (fatal_signal_pending(current)) {
                cc->contended = true;
                low_pfn = 0;
                goto fatal_pending;
            }
            cond_resched();
        }
        {
            page* p = pfn_to_page(low_pfn);
            if (!valid_page && !(low_pfn & (PAGEBLOCK_PAGES - 1))) {
                if (!cc->ignore_skip_hint && get_pageblock_skip(p)) {
                    low_pfn = end_pfn;
                    goto isolate_abort;
                }
                valid_page = p;
            }
            if (!valid_page)
                valid_page = p;
            nr_scanned++;

            // Free blocks are stepped over whole; the order is read without the zone lock
            // and trusted only when it is sane.
            if (PageBuddy(p)) {
                unsigned long order = READ_ONCE(p->private_data);
                if (order > 0 && order < BUDDY_ORDERS)
                    low_pfn += (1UL << order) - 1;
                continue;
            }
            if (PageCompound(p)) {
                page* head = compound_head(p);
                unsigned order = compound_order(head);
                if (head == p && order < BUDDY_ORDERS)
                    low_pfn += (1UL << order) - 1;
                goto isolate_fail;
            }
            if (!PageLRU(p)) {
                if (__PageMovable(p)) {
                    if (locked) {
                        spin_unlock_irqrestore(&node->lru_list_lock, flags);
                        locked = false;
                    }
                    if (!isolate_movable_page(p, mode))
                        goto isolate_success;
                }
                goto isolate_fail;
            }
            // Pinned anonymous pages (more references than mappings) cannot move.
            if (!page_mapping(p) && page_count(p) > page_mapcount(p))
                goto isolate_fail;
            // Moving a file page may need the file system, which this requester may not enter.
            if (!(cc->gfp_mask & __GFP_FS) && page_mapping(p))
                goto isolate_fail;
            if (!locked) {
                flags = spin_lock_irqsave(&node->lru_list_lock);
                locked = true;
                if (!skip_updated) {
                    skip_updated = true;
                    if (test_and_set_skip(cc, p, low_pfn))
                        goto isolate_abort;
                }
                if (!PageLRU(p))
                    goto isolate_fail;
                if (PageCompound(p)) {
                    low_pfn += (1UL << compound_order(p)) - 1;
                    goto isolate_fail;
                }
            }
            if (__isolate_lru_page(p, mode) != 0)
                goto isolate_fail;
            del_page_from_lru_list(p, mem_cgroup_page_lruvec(p, node), page_lru(p));
            mod_node_page_state(node, node_stat_item(int(NR_ISOLATED_ANON) + page_is_file_cache(p)),
                                hpage_nr_pages(p));

        isolate_success:
            list_push_back(&p->lru, &cc->migratepages);
            cc->nr_migratepages++;
            nr_isolated++;
            if (cc->nr_migratepages == COMPACT_CLUSTER_MAX && !cc->rescan && !cc->contended) {
                ++low_pfn;
                break;
            }
            continue;
        }
    isolate_fail:
        if (!skip_on_failure)
            continue;
        // Give back what this chunk isolated and go on with the next chunk.
        if (nr_isolated) {
            if (locked) {
                spin_unlock_irqrestore(&node->lru_list_lock, flags);
                locked = false;
            }
            putback_movable_pages(&cc->migratepages);
            cc->nr_migratepages = 0;
            nr_isolated = 0;
        }
        if (low_pfn < next_skip_pfn) {
            low_pfn = next_skip_pfn - 1;
            next_skip_pfn += cc->order > 0 ? 1UL << cc->order : 1;
        }
    }
    // A compound page may have stepped past the end.
    if (low_pfn > end_pfn)
        low_pfn = end_pfn;

isolate_abort:
    if (locked)
        spin_unlock_irqrestore(&node->lru_list_lock, flags);
    // A block scanned to its end that gave nothing (or was rescanned) is not worth the next
    // run's time.
    if (low_pfn == end_pfn && (!nr_isolated || cc->rescan)) {
        if (valid_page && !skip_updated && !cc->no_set_skip_hint)
            set_pageblock_skip(valid_page);
        update_cached_migrate(cc, low_pfn - 1);
    }
    cc->total_migrate_scanned += nr_scanned;
    count_compact_events(COMPACTISOLATED, nr_isolated);

fatal_pending:
    return low_pfn;
}

// ---- migration's target callbacks ----

page* compaction_alloc(page* migratepage, unsigned long priv)
{
    compact_control* cc = reinterpret_cast<compact_control*>(priv);
    if (list_empty(&cc->freepages)) {
        // The free scanner's last run ended below the migration scanner: whatever is free
        // there lies in the area being emptied, so there are no targets left.
        if (cc->free_pfn < cc->migrate_pfn)
            return nullptr;
        isolate_freepages(cc);
        if (list_empty(&cc->freepages))
            return nullptr;
    }
    page* p = list_first_entry(&cc->freepages, &page::lru);
    list_unlink(&p->lru);
    cc->nr_freepages--;
    return p;
}

void compaction_free(page* p, unsigned long priv)
{
    compact_control* cc = reinterpret_cast<compact_control*>(priv);
    list_push_front(&p->lru, &cc->freepages);
    cc->nr_freepages++;
}

// ---- a run ----

int compact_zone(compact_control* cc, capture_control* capc)
{
    zone* z = cc->zone;
    unsigned long start_pfn = z->zone_first_pfn;
    unsigned long end_pfn = zone_end_pfn(z);
    const int sync = cc->mode != MIGRATE_ASYNC;

    list_init(&cc->freepages);
    list_init(&cc->migratepages);
    cc->nr_freepages = 0;
    cc->nr_migratepages = 0;
    cc->total_migrate_scanned = 0;
    cc->total_free_scanned = 0;
    cc->migratetype = gfp_migratetype(cc->gfp_mask);
    int ret = compaction_suitable(z, cc->order, cc->alloc_flags, cc->classzone_idx);
    if (ret == COMPACT_SUCCESS || ret == COMPACT_SKIPPED)
        return ret;
    // Every attempt at this order was skipped for long: the hints are likely stale.
    if (compaction_restarting(z, cc->order))
        __reset_isolation_suitable(z);

    // A zone never compacted has its positions zeroed; in a zone that starts at frame 0 that
    // would read as scanners already met, and the first run would do nothing.
    if (!z->compact_cached_free_pfn && !z->compact_init_free_pfn)
        reset_cached_positions(z);

    cc->fast_start_pfn = 0;
    if (cc->whole_zone) {
        cc->migrate_pfn = start_pfn;
        cc->free_pfn = pageblock_start_pfn(end_pfn - 1);
    } else {
        cc->migrate_pfn = z->compact_cached_migrate_pfn[sync];
        cc->free_pfn = z->compact_cached_free_pfn;
        if (cc->free_pfn < start_pfn || cc->free_pfn >= end_pfn) {
            cc->free_pfn = pageblock_start_pfn(end_pfn - 1);
            z->compact_cached_free_pfn = u32(cc->free_pfn);
        }
        if (cc->migrate_pfn < start_pfn || cc->migrate_pfn >= end_pfn) {
            cc->migrate_pfn = start_pfn;
            z->compact_cached_migrate_pfn[0] = u32(cc->migrate_pfn);
            z->compact_cached_migrate_pfn[1] = u32(cc->migrate_pfn);
        }
        if (cc->migrate_pfn <= z->compact_init_migrate_pfn)
            cc->whole_zone = true;
    }

    bool migrated = false;  // last_migrated_pfn holds a block the run moved pages from
    unsigned long last_migrated_pfn = 0;
    // Asynchronous runs that found both positions equal keep them so until something is
    // isolated: the synchronous run need not rescan blocks the asynchronous one found empty.
    bool update_cached = !sync && z->compact_cached_migrate_pfn[0] == z->compact_cached_migrate_pfn[1];

    migrate_prep();

    while ((ret = compact_finished(cc)) == COMPACT_CONTINUE) {
        unsigned long iteration_start = cc->migrate_pfn;
        cc->rescan = migrated && pageblock_start_pfn(last_migrated_pfn) == pageblock_start_pfn(iteration_start);

        switch (isolate_migratepages(cc)) {
        case ISOLATE_ABORT:
            ret = COMPACT_CONTENDED;
            putback_movable_pages(&cc->migratepages);
            cc->nr_migratepages = 0;
            goto out;
        case ISOLATE_NONE:
            if (update_cached)
                z->compact_cached_migrate_pfn[1] = z->compact_cached_migrate_pfn[0];
            goto check_drain;
        case ISOLATE_SUCCESS:
            update_cached = false;
            migrated = true;
            last_migrated_pfn = iteration_start;
            break;
        }

        {
            int err = migrate_pages(&cc->migratepages, compaction_alloc, compaction_free,
                                    reinterpret_cast<unsigned long>(cc), cc->mode, MR_COMPACTION);
            cc->nr_migratepages = 0;
            if (err) {
                putback_movable_pages(&cc->migratepages);
                // Out of targets before the scanners met: there is no room to compact in.
                if (err == -ENOMEM && !compact_scanners_met(cc)) {
                    ret = COMPACT_CONTENDED;
                    goto out;
                }
                // The chunk cannot become free now: an asynchronous direct run goes on
                // with the next one.
                if (cc->direct_compaction && cc->mode == MIGRATE_ASYNC) {
                    cc->migrate_pfn = order_block_end(cc->migrate_pfn - 1, cc->order);
                    migrated = false;
                }
            }
        }

    check_drain:
        // Pages freed by migration wait on the per-CPU lists; once the scanner has left
        // their order-aligned block give them back so that they can merge.
        if (cc->order > 0 && migrated) {
            unsigned long current_block_start = order_block_start(cc->migrate_pfn, cc->order);
            if (last_migrated_pfn < current_block_start) {
                lru_add_drain();
                pcp_drain_local(z);
                migrated = false;
            }
        }
        if (capc && capc->captured) {
            ret = COMPACT_SUCCESS;
            break;
        }
    }

out:
    if (cc->nr_freepages > 0) {
        unsigned long free_pfn = release_freepages(&cc->freepages);
        cc->nr_freepages = 0;
        free_pfn = pageblock_start_pfn(free_pfn);
        // The free scanner may have stopped above blocks it did not use.
        if (free_pfn > z->compact_cached_free_pfn)
            z->compact_cached_free_pfn = u32(free_pfn);
    }
    count_compact_events(COMPACTMIGRATE_SCANNED, cc->total_migrate_scanned);
    count_compact_events(COMPACTFREE_SCANNED, cc->total_free_scanned);
    return ret;
}

}  // namespace varnu
