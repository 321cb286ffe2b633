// PLACEHOLDER definitions of the reclaim, compaction, OOM and writeback calls the page
// allocator makes (see vmscan_placeholder.h): nothing can be reclaimed, compacted or killed
// yet. Also the reclaim and working-set pieces the LRU lists use (page_evictable,
// workingset_activation) and reclaim's start-up.
#include "vmscan_placeholder.h"

#include <varnu/bug.h>
#include <varnu/init.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/swap.h>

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

// No mapping record can be marked unevictable yet (the page cache's address_space does not
// exist): only mlocking keeps a page from reclaim.
bool page_evictable(page* p)
{
    return !PageMlocked(p);
}

// The working-set clock of working-set detection: the one hook of it that exists yet. With
// the memory controller off every page counts on its node's lruvec.
void workingset_activation(page* p)
{
    atomic_inc(&mem_cgroup_page_lruvec(p, page_pgdat(p))->inactive_age);
}

// Reclaim's removal of a clean page from its mapping, as invalidation and pipe stealing use
// it: the count is frozen from the cache's and the caller's references to 0 under the tree
// lock, so no lookup can take a new one meanwhile. Reclaim itself is not built, so no
// shadow entry is left behind.
int remove_mapping(address_space* mapping, page* p)
{
    BUG_ON(!PageLocked(p));
    BUG_ON(mapping != page_mapping(p));
    void (*freepage)(page*) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
    {
        i_pages_guard lock(mapping);
        if (atomic_cmpxchg(&p->_refcount, 2, 0) != 2)
            return 0;
        if (PageDirty(p)) {
            set_page_count(p, 2);
            return 0;
        }
        __delete_from_page_cache(p, nullptr);
    }
    if (freepage)
        freepage(p);
    // The caller's reference is all that is left.
    set_page_count(p, 1);
    return 1;
}

// Reclaim's start-up: kswapd is not built, only the page_cluster sizing it does first.
__init_text int kswapd_init()
{
    swap_setup();
    return 0;
}
device_initcall(kswapd_init);

}  // namespace varnu
