// Host stand-ins for what the simple file-system helpers call of their peers, until those
// branches are merged. Each definition names its owner. Only what linking and plain test
// set-up need.
#include <stddef.h>
#include <string.h>

#include <vector>


#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/super.h>

namespace varnu {

// ---- records: the anonymous dentries of file-handle decoding ----

// ---- inodes: the stat family (not built yet) ----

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

// The stat family (not built): what generic_fillattr gives, with the file system's getattr.
int vfs_getattr_nosec(const path* p, kstat* stat, u32, unsigned)
{
    generic_fillattr(p->dentry->d_inode, stat);
    return 0;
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

// ---- rw ----

// ---- super ----

}  // namespace varnu
