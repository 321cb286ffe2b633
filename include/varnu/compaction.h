// Memory compaction (mm/compaction.cpp): moving movable pages out of the way so that free
// memory forms large blocks, driven by allocating tasks, by the kcompactd thread and by the
// "compact_memory" setting.
#pragma once

#include <varnu/gfp.h>
#include <varnu/mmzone.h>
#include <varnu/types.h>

namespace varnu {

struct page;
struct page_alloc_request;

// Results, in the order the combination of several zones' results compares them.
enum compact_result {
    COMPACT_NOT_SUITABLE_ZONE,
    COMPACT_SKIPPED,
    COMPACT_DEFERRED,
    COMPACT_NO_SUITABLE_PAGE,
    COMPACT_CONTINUE,
    COMPACT_COMPLETE,
    COMPACT_PARTIAL_SKIPPED,
    COMPACT_CONTENDED,
    COMPACT_SUCCESS,
};

// How hard the allocator asks compaction to try.
enum compact_priority { COMPACT_PRIO_SYNC_FULL, COMPACT_PRIO_SYNC_LIGHT, COMPACT_PRIO_ASYNC };

// ---- the allocator's entry points ----
// The best result over the zones; *captured receives a block of the wanted order when one was
// handed over during the run.
int try_to_compact_pages(gfp_t gfp, unsigned order, unsigned alloc_flags, page_alloc_request* ac, int prio,
                         page** captured);
bool compaction_zonelist_suitable(page_alloc_request* ac, int order, unsigned alloc_flags);
void compaction_defer_reset(zone* z, int order, bool alloc_success);
void defer_compaction(zone* z, int order);
bool compaction_deferred(zone* z, int order);
bool compaction_restarting(zone* z, int order);

// ---- reclaim's view ----
// COMPACT_SUCCESS, COMPACT_SKIPPED or COMPACT_CONTINUE.
int compaction_suitable(zone* z, int order, unsigned alloc_flags, int classzone_idx);
// Clears stale skip hints of the node's zones (kswapd, before it sleeps).
void reset_isolation_suitable(pgdat* node);
// Asks the node's kcompactd for background compaction of this order.
void wakeup_kcompactd(pgdat* node, int order, int classzone_idx);
[[nodiscard]] int kcompactd_run(int nid);

}  // namespace varnu
