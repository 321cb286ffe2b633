// What the dentry cache needs of inodes once the open-file code links it into the image.
//
// PLACEHOLDER until the inode cache is built (fs/inode.cpp): no inode exists in the image
// yet, so there is no reference or link to drop. (Image only; host tests link the dentry
// code's stand-ins.)
#ifndef VARNU_HOST
#include <varnu/inode.h>

namespace varnu {

void iput(inode* inode) {}
void drop_nlink(inode* inode) {}

}  // namespace varnu
#endif
