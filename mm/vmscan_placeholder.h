// PLACEHOLDER for what the page allocator's slow path calls in reclaim, compaction, the OOM
// killer and writeback (owned by the virtual-memory subsystem and the page cache, not built
// yet). Every call reports that it made no progress, so that an allocation the free lists
// cannot satisfy fails cleanly with its report instead of looping. Defined in
// mm/vmscan_placeholder.cpp; each owner replaces its part when it is built.
#pragma once

#include <varnu/mmzone.h>
#include <varnu/mutex.h>

namespace varnu {

struct page_alloc_request;

// Compaction results and priorities, in the order the retry logic compares them.
enum compact_result_kind {
    COMPACT_NOT_SUITABLE_ZONE,
    COMPACT_SKIPPED,
    COMPACT_DEFERRED,
    COMPACT_INACTIVE,
    COMPACT_NO_SUITABLE_PAGE,
    COMPACT_CONTINUE,
    COMPACT_COMPLETE,
    COMPACT_PARTIAL_SKIPPED,
    COMPACT_CONTENDED,
    COMPACT_SUCCESS,
};
enum compact_priority_kind { COMPACT_PRIO_SYNC_FULL, COMPACT_PRIO_SYNC_LIGHT, COMPACT_PRIO_ASYNC };

void wakeup_kswapd(zone* z, gfp_t gfp, int order, int class_zone_index);
unsigned long try_to_free_pages(zone_list* zonelist, int order, gfp_t gfp, nodemask_t* nodemask);
int try_to_compact_pages(gfp_t gfp, unsigned order, unsigned alloc_flags, page_alloc_request* ac, int priority,
                         page** captured);
void compaction_defer_reset(zone* z, int order, bool success);
bool compaction_zonelist_suitable(page_alloc_request* ac, int order, unsigned alloc_flags);
unsigned long zone_reclaimable_pages(zone* z);
// True when the killer made progress.
bool out_of_memory(gfp_t gfp, int order);
extern mutex oom_lock;
void congestion_wait(bool sync, long timeout);
// Fault injection for page allocations: true when this allocation is to fail.
bool should_fail_alloc_page(gfp_t gfp, unsigned order);

}  // namespace varnu
