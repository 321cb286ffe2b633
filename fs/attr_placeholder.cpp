// What the simple file-system helpers' setattr needs of the attribute checks once the image
// links them.
//
// PLACEHOLDER until the attribute system calls and their checks are built: no system call
// reaches a setattr yet, and should anything do so, the change is refused rather than made
// without its permission checks. (Image only.)
#ifndef VARNU_HOST
#include <varnu/errno.h>
#include <varnu/inode.h>

namespace varnu {

int setattr_prepare(dentry* d, iattr* attr)
{
    return -EPERM;
}

void setattr_copy(inode* inode, const iattr* attr)
{
    u32 valid = attr->ia_valid;
    if (valid & ATTR_UID)
        inode->i_uid = attr->ia_uid;
    if (valid & ATTR_GID)
        inode->i_gid = attr->ia_gid;
    if (valid & ATTR_ATIME)
        inode->i_atime = attr->ia_atime;
    if (valid & ATTR_MTIME)
        inode->i_mtime = attr->ia_mtime;
    if (valid & ATTR_CTIME)
        inode->i_ctime = attr->ia_ctime;
    if (valid & ATTR_MODE)
        inode->i_mode = attr->ia_mode;
}

}  // namespace varnu
#endif
