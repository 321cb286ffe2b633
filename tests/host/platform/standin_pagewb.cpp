// Host-only stand-ins for peers' definitions that page writeback calls, until their branches
// land; each is marked with its owner and does the least that keeps the callers right.
#include <varnu/backing-dev.h>
#include <varnu/dirty_limits.h>
#include <varnu/inode.h>
#include <varnu/super.h>

namespace varnu {

// limits: pages dirtied on this processor since the throttle last looked.
int bdp_ratelimits;

// limits: counts the completed write; the proportions of the dirty limits are not built.
void __wb_writeout_inc(bdi_writeback* wb)
{
    wb_stat_mod(wb, WB_WRITTEN, 1);
}

}  // namespace varnu
