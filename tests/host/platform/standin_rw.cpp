// Host-only stand-ins for what the read, write, seek and ioctl code calls of its peers before
// their definitions are on this branch. Each definition names its owner.
#include <varnu/inode.h>

namespace varnu {

// ---- inodes (the stat family's byte count) ----

s64 inode_get_bytes(inode* inode)
{
    return s64((inode->i_blocks << 9) + inode->i_bytes);
}

}  // namespace varnu
