// What the mount code needs of superblocks once the open-file code links it into the image.
//
// PLACEHOLDER until superblocks are built (fs/super.cpp): no file-system type is registered
// in the image yet, so no tree can be built and no superblock is active. (Image only.)
#ifndef VARNU_HOST
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/super.h>

namespace varnu {

void deactivate_super(superblock* sb) {}

int vfs_get_tree(fs_context* fc)
{
    return -ENODEV;
}

}  // namespace varnu
#endif
