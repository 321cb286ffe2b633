// What attribute changes need of the simple file-system helpers.
//
// PLACEHOLDER until the helpers are built (fs/libfs.cpp): no file system is mounted in the
// image yet, so no inode's attributes can be changed through one. (Image only; host tests
// link their own stand-in.)
#ifndef VARNU_HOST
#include <varnu/errno.h>
#include <varnu/libfs.h>

namespace varnu {

int simple_setattr(dentry* d, iattr* attr)
{
    return -EOPNOTSUPP;
}

}  // namespace varnu
#endif
