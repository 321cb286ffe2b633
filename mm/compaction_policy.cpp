// When compaction runs and where its scanners look: the suitability checks against the
// watermarks and the fragmentation index, the deferral back-off after failed runs, and the
// pageblock skip hints with their reset.
#include <varnu/compaction.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/sched.h>
#include <varnu/vmscan.h>
#include <varnu/vmstat.h>

#include "compaction_internal.h"
#include "internal.h"

namespace varnu {

int sysctl_extfrag_threshold = 500;

namespace {

using namespace compaction_detail;

constexpr unsigned long PB_SKIP_MASK = 0x1;  // the skip bit of a pageblock's flag group

// ---- hint reset ----

// Whether the pageblock at pfn is a source (LRU pages seen) or a target (free pages seen)
// worth scanning again; its skip bit is cleared when it is.
bool reset_isolation_pfn(zone* z, unsigned long pfn, bool check_source, bool check_target)
{
    unsigned long start = max(pageblock_start_pfn(pfn), (unsigned long)z->zone_first_pfn);
    unsigned long end = min(pageblock_end_pfn(pfn), zone_end_pfn(z));
    page* first = pageblock_pfn_to_page(start, end, z);
    if (!first)
        return false;
    if (check_source && check_target && !get_pageblock_skip(first))
        return true;
    if (!check_source && check_target && pageblock_migratetype_of(first) != MIGRATE_MOVABLE)
        return false;
    if (pageblock_skip_persistent(first))
        return false;
    for (unsigned long q = start; q < end; q += 1UL << PAGE_COSTLY_ORDER) {
        page* p = pfn_to_page(q);
        if ((check_source && PageLRU(p)) || (check_target && PageBuddy(p))) {
            clear_pageblock_skip(first);
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- skip hints ----

bool get_pageblock_skip(page* p)
{
    return pageblock_flags_get(p, page_to_pfn(p), PB_SKIP_MASK) != 0;
}

void set_pageblock_skip(page* p)
{
    pageblock_flags_set(p, 1, page_to_pfn(p), PB_SKIP_MASK);
}

void clear_pageblock_skip(page* p)
{
    pageblock_flags_set(p, 0, page_to_pfn(p), PB_SKIP_MASK);
}

void __reset_isolation_suitable(zone* z)
{
    unsigned long migrate_pfn = z->zone_first_pfn;
    unsigned long free_pfn = pageblock_start_pfn(zone_end_pfn(z) - 1);
    unsigned long reset_migrate = free_pfn;
    unsigned long reset_free = migrate_pfn;
    bool source_set = false;
    bool free_set = false;
    if (!z->compact_blockskip_flush)
        return;
    z->compact_blockskip_flush = false;
    // From both ends towards the middle: the first source block from the bottom and the
    // first target block from the top become the scanners' starting points.
    for (; migrate_pfn < free_pfn; migrate_pfn += PAGEBLOCK_PAGES, free_pfn -= PAGEBLOCK_PAGES) {
        cond_resched();
        if (reset_isolation_pfn(z, migrate_pfn, true, source_set) && migrate_pfn < reset_migrate) {
            source_set = true;
            reset_migrate = migrate_pfn;
            z->compact_init_migrate_pfn = u32(reset_migrate);
            z->compact_cached_migrate_pfn[0] = u32(reset_migrate);
            z->compact_cached_migrate_pfn[1] = u32(reset_migrate);
        }
        if (reset_isolation_pfn(z, free_pfn, free_set, true) && free_pfn > reset_free) {
            free_set = true;
            reset_free = free_pfn;
            z->compact_init_free_pfn = u32(reset_free);
            z->compact_cached_free_pfn = u32(reset_free);
        }
    }
    // Nothing found leaves no distance between the positions: start where the walks met.
    if (reset_migrate >= reset_free) {
        z->compact_cached_migrate_pfn[0] = u32(migrate_pfn);
        z->compact_cached_migrate_pfn[1] = u32(migrate_pfn);
        z->compact_cached_free_pfn = u32(free_pfn);
    }
}

void reset_isolation_suitable(pgdat* node)
{
    for (int i = 0; i < ZONE_COUNT; i++) {
        zone* z = &node->node_zones[i];
        if (!populated_zone(z))
            continue;
        if (z->compact_blockskip_flush)
            __reset_isolation_suitable(z);
    }
}

// ---- deferral ----

void defer_compaction(zone* z, int order)
{
    z->compact_considered = 0;
    if (z->compact_defer_shift < COMPACT_MAX_DEFER_SHIFT)
        z->compact_defer_shift++;
    if (order < z->compact_order_failed)
        z->compact_order_failed = order;
}

bool compaction_deferred(zone* z, int order)
{
    u32 defer_limit = 1u << z->compact_defer_shift;
    if (order < z->compact_order_failed)
        return false;
    if (++z->compact_considered >= defer_limit) {
        z->compact_considered = defer_limit;
        return false;
    }
    return true;
}

void compaction_defer_reset(zone* z, int order, bool alloc_success)
{
    if (alloc_success) {
        z->compact_considered = 0;
        z->compact_defer_shift = 0;
    }
    if (order >= z->compact_order_failed)
        z->compact_order_failed = order + 1;
}

bool compaction_restarting(zone* z, int order)
{
    if (order < z->compact_order_failed)
        return false;
    return z->compact_defer_shift == COMPACT_MAX_DEFER_SHIFT &&
           z->compact_considered >= 1u << z->compact_defer_shift;
}

// ---- suitability ----

int __compaction_suitable(zone* z, int order, unsigned alloc_flags, int classzone_idx, unsigned long wmark_target)
{
    if (order == -1)
        return COMPACT_CONTINUE;
    unsigned mark = min(alloc_flags & PA_MARK_MASK, unsigned(WMARK_HIGH));
    unsigned long watermark = wmark_pages(z, zone_watermarks(mark));
    if (zone_watermark_passes(z, unsigned(order), watermark, classzone_idx, alloc_flags))
        return COMPACT_SUCCESS;
    // Room for the targets: migration needs free pages of its own while both copies exist.
    watermark = order > int(PAGE_COSTLY_ORDER) ? low_wmark_pages(z) : min_wmark_pages(z);
    watermark += 2UL << order;
    if (!zone_watermark_check(z, 0, watermark, classzone_idx, PA_USE_CMA, long(wmark_target)))
        return COMPACT_SKIPPED;
    return COMPACT_CONTINUE;
}

int compaction_suitable(zone* z, int order, unsigned alloc_flags, int classzone_idx)
{
    int ret = __compaction_suitable(z, order, alloc_flags, classzone_idx, zone_page_state(z, NR_FREE_PAGES));
    // A low index means the failure is for lack of memory, which reclaim, not compaction,
    // answers. Small orders are left to compaction regardless: they are cheap to make.
    if (ret == COMPACT_CONTINUE && order > int(PAGE_COSTLY_ORDER)) {
        int fragindex = frag_index_of_zone(z, unsigned(order));
        if (fragindex >= 0 && fragindex <= sysctl_extfrag_threshold)
            ret = COMPACT_SKIPPED;
    }
    return ret;
}

bool compaction_zonelist_suitable(page_alloc_request* ac, int order, unsigned alloc_flags)
{
    int classzone_idx = ac->preferred_zone_ref ? ac->preferred_zone_ref->zone_idx : ac->top_zone_index;
    for (zone_list_ref* r = first_zone_list_ref(ac->zonelist, ac->top_zone_index, ac->nodemask); r->zone_ptr;
         r = zone_list_next_ref(r + 1, ac->top_zone_index, ac->nodemask)) {
        zone* z = r->zone_ptr;
        // Reclaim frees order-0 pages: count them as if each order-sized share merged.
        unsigned long available = zone_reclaimable_pages(z) / unsigned(max(order, 1));
        available += zone_page_state_snapshot(z, NR_FREE_PAGES);
        if (__compaction_suitable(z, order, alloc_flags, classzone_idx, available) != COMPACT_SKIPPED)
            return true;
    }
    return false;
}

}  // namespace varnu
