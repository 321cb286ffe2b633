// Host-only stand-ins that let the readahead and fadvise code link before the backing
// devices' bodies are on this branch. Deleted at the final merge.
#include <varnu/backing-dev.h>
#include <varnu/fs.h>
#include <varnu/inode.h>
#include <varnu/super.h>

namespace varnu {

// Owner: bdi. The superblock's device, the no-op device without one.
backing_dev_info* inode_to_bdi(const inode* inode)
{
    if (!inode || !inode->i_sb || !inode->i_sb->s_bdi)
        return &noop_backing_dev_info;
    return inode->i_sb->s_bdi;
}

// Owner: bdi. The root context's congestion state.
int inode_congested(const inode* inode, int cong_bits)
{
    backing_dev_info* bdi = inode_to_bdi(inode);
    if (bdi->congested_fn)
        return bdi->congested_fn(bdi->congested_data, cong_bits);
    return bdi->wb.congested ? int(bdi->wb.congested->state & static_cast<unsigned long>(cong_bits)) : 0;
}

}  // namespace varnu
