// What the open-file code needs of dentries and mounts.
//
// PLACEHOLDER until the dentry cache and the mount code are built (fs/dcache.cpp,
// fs/namespace.cpp, fs/namei.cpp): no dentry or mount exists in the image yet, so there is no
// reference to take or drop, and nothing can be written through a mount. (Image only; host
// tests link their own stand-ins.)
#ifndef VARNU_HOST
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/mount.h>
#include <varnu/namei.h>

namespace varnu {

void dput(dentry* d) {}
void mntput(vfsmount* mnt) {}
void path_get(const path* p) {}
void path_put(const path* p) {}
int mount_get_write_count(vfsmount* mnt)
{
    return -EROFS;
}
void mount_put_write_count(vfsmount* mnt) {}
void dissolve_detached_mount(vfsmount* mnt) {}

}  // namespace varnu
#endif
