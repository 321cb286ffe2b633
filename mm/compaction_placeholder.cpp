// PLACEHOLDER for memory compaction (mm/compaction.cpp replaces this file): nothing can be
// compacted yet, so the allocator's compaction attempts report that they were skipped.
#include <varnu/compaction.h>

namespace varnu {

int try_to_compact_pages(gfp_t gfp, unsigned order, unsigned alloc_flags, page_alloc_request* ac, int prio,
                         page** captured)
{
    *captured = nullptr;
    return COMPACT_SKIPPED;
}

void compaction_defer_reset(zone* z, int order, bool alloc_success) {}

bool compaction_zonelist_suitable(page_alloc_request* ac, int order, unsigned alloc_flags)
{
    return false;
}

}  // namespace varnu
