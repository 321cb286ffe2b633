// What the permission checks need of access control lists once the open-file code links them
// into the image.
//
// PLACEHOLDER until ACLs are built (fs/posix_acl.cpp): no file system in the image stores
// ACLs yet, so no inode has one and the mode bits decide. (Image only.)
#ifndef VARNU_HOST
#include <varnu/errno.h>
#include <varnu/posix_acl.h>

namespace varnu {

posix_acl* get_acl(inode* inode, int type)
{
    return nullptr;
}

posix_acl* get_cached_acl_rcu(inode* inode, int type)
{
    return nullptr;
}

int posix_acl_permission(inode* inode, const posix_acl* acl, int want)
{
    return -EAGAIN;
}

void posix_acl_release(posix_acl* acl) {}

}  // namespace varnu
#endif
