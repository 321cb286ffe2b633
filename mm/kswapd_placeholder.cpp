// PLACEHOLDER for kswapd and direct reclaim (mm/vmscan_kswapd.cpp replaces this file): nothing
// can be reclaimed yet, so an allocation the free lists cannot satisfy fails cleanly with its
// report instead of looping.
#include <varnu/init.h>
#include <varnu/swap.h>
#include <varnu/vmscan.h>

namespace varnu {

void wakeup_kswapd(zone* z, gfp_t gfp, int order, int classzone_idx) {}

unsigned long try_to_free_pages(zone_list* zonelist, int order, gfp_t gfp, nodemask_t* nodemask)
{
    return 0;
}

unsigned long zone_reclaimable_pages(zone* z)
{
    return 0;
}

// Reclaim's start-up: kswapd is not built, only the page_cluster sizing it does first.
__init_text int kswapd_init()
{
    swap_setup();
    return 0;
}
device_initcall(kswapd_init);

}  // namespace varnu
