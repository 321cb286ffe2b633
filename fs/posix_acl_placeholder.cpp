// What the permission checks need of POSIX ACLs once the open-file code links them into the
// image.
//
// PLACEHOLDER until the ACL code is built (fs/posix_acl.cpp): no inode carries an ACL yet, so
// every check falls back to the mode bits. (Image only; host tests link the dentry code's
// stand-ins.)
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
