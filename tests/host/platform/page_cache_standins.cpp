// Host stand-ins for the page cache, per-inode writeback and buffer heads, which are not
// built yet (include/varnu/pagemap.h, writeback.h). There
// is no page cache to look pages up in and nothing to write: each call does the least its
// callers can observe. The subsystems that own these calls replace this file.
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/pagemap.h>
#include <varnu/writeback.h>

namespace varnu {

int sync_inode_metadata(inode* in, int)
{
    in->i_state &= ~I_DIRTY_INODE;
    return 0;
}

int sync_mapping_buffers(address_space*)
{
    return 0;
}

}  // namespace varnu
