// Host stand-ins for the stat family and the attribute-change checks, which are not built yet:
// the fields the simple helpers' getattr and the handle code read are copied from the inode,
// and an attribute change is allowed and copies only the mode. Deleted the day those calls
// are built.
#include <varnu/dcache.h>
#include <varnu/inode.h>

namespace varnu {

void generic_fillattr(inode* in, kstat* stat)
{
    stat->mode = in->i_mode;
    stat->nlink = in->i_nlink;
    stat->ino = in->i_ino;
    stat->uid = in->i_uid;
    stat->gid = in->i_gid;
    stat->size = in->i_size;
    stat->blocks = in->i_blocks;
}

int vfs_getattr_nosec(const path* p, kstat* stat, u32, unsigned)
{
    generic_fillattr(p->dentry->d_inode, stat);
    return 0;
}

s64 inode_get_bytes(inode* inode)
{
    return s64((inode->i_blocks << 9) + inode->i_bytes);
}

int setattr_prepare(dentry*, iattr*)
{
    return 0;
}

void setattr_copy(inode* in, const iattr* attr)
{
    if (attr->ia_valid & ATTR_MODE)
        in->i_mode = attr->ia_mode;
}

}  // namespace varnu
