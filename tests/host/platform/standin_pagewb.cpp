// Host-only stand-ins for peers' definitions that page writeback calls, until their branches
// land; each is marked with its owner and does the least that keeps the callers right.
#include <varnu/backing-dev.h>
#include <varnu/dirty_limits.h>
#include <varnu/inode.h>
#include <varnu/super.h>

namespace varnu {

// bdi: the superblock's device, the no-op device without one.
backing_dev_info* inode_to_bdi(const inode* ino)
{
    if (!ino || !ino->i_sb || !ino->i_sb->s_bdi)
        return &noop_backing_dev_info;
    return ino->i_sb->s_bdi;
}

// bdi: without memory cgroups every inode is on its device's root context.
bdi_writeback* inode_to_wb(const inode* ino)
{
    return &inode_to_bdi(ino)->wb;
}

// bdi: nothing is ever congested here, so the wait ends at once.
long congestion_wait(int sync, long timeout)
{
    return timeout;
}

// limits: pages dirtied on this processor since the throttle last looked.
int bdp_ratelimits;

// limits: counts the completed write; the proportions of the dirty limits are not built.
void __wb_writeout_inc(bdi_writeback* wb)
{
    wb_stat_mod(wb, WB_WRITTEN, 1);
}

}  // namespace varnu
