// PLACEHOLDER definitions of the reclaim, compaction, OOM and writeback calls the page
// allocator makes (see vmscan_placeholder.h): nothing can be reclaimed, compacted or killed
// yet, and every node is within its dirty limit.
#include "vmscan_placeholder.h"

namespace varnu {

DEFINE_MUTEX(oom_lock);

void wakeup_kswapd(zone* z, gfp_t gfp, int order, int class_zone_index) {}

unsigned long try_to_free_pages(zone_list* zonelist, int order, gfp_t gfp, nodemask_t* nodemask)
{
    return 0;
}

int try_to_compact_pages(gfp_t gfp, unsigned order, unsigned alloc_flags, page_alloc_request* ac, int priority,
                         page** captured)
{
    *captured = nullptr;
    return COMPACT_SKIPPED;
}

void compaction_defer_reset(zone* z, int order, bool success) {}

bool compaction_zonelist_suitable(page_alloc_request* ac, int order, unsigned alloc_flags)
{
    return false;
}

unsigned long zone_reclaimable_pages(zone* z)
{
    return 0;
}

bool out_of_memory(gfp_t gfp, int order)
{
    return false;
}

void congestion_wait(bool sync, long timeout) {}

bool node_dirty_ok(pgdat* node)
{
    return true;
}

}  // namespace varnu
