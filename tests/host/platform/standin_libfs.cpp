// Host stand-ins for what the simple file-system helpers call of their peers, until those
// branches are merged. Each definition names its owner. Only what linking and plain test
// set-up need: inodes with counts (freed by the test, see host_libfs.h), trivial seeks.
#include <stddef.h>
#include <string.h>

#include <vector>

#include <host_libfs.h>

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

// ---- inodes ----

namespace {

std::vector<inode*> made_inodes;
u32 next_ino_standin;
s64 clock_standin;

inode* alloc_inode_standin(superblock* sb)
{
    auto* in = static_cast<inode*>(kzalloc(sizeof(inode), GFP_KERNEL));
    if (!in)
        return nullptr;
    made_inodes.push_back(in);
    in->i_sb = sb;
    atomic_set(&in->i_count, 1);
    in->i_nlink = 1;
    in->i_mapping = &in->i_data;
    in->i_data.host = in;
    in->i_blkbits = 12;
    list_init(&in->i_devices);
    return in;
}
}  // namespace

int host::free_standin_inodes()
{
    int referenced = 0;
    for (inode* in : made_inodes) {
        if (atomic_read(&in->i_count) != 0)
            referenced++;
        kfree(in);
    }
    made_inodes.clear();
    return referenced;
}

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
