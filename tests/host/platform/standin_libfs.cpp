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

// records: the path walk of the next issue.
int user_path_at_empty(int, const char __user*, unsigned, path*, int*)
{
    return -ENOSYS;
}

// ---- inodes ----

void touch_atime(const path*) {}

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

inode* new_inode(superblock* sb)
{
    return alloc_inode_standin(sb);
}

inode* new_pseudo_inode(superblock* sb)
{
    return alloc_inode_standin(sb);
}

void inc_nlink(inode* in)
{
    in->i_nlink++;
}

void set_nlink(inode* in, u32 nlink)
{
    in->i_nlink = nlink;
}

timespec64 current_time(inode*)
{
    return {++clock_standin, 0};
}

u32 get_next_ino()
{
    return ++next_ino_standin;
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

s64 noop_llseek(filp* file, s64, int)
{
    return file->f_pos;
}

s64 generic_file_llseek_size(filp* file, s64 offset, int whence, s64 maxsize, s64 eof)
{
    if (whence == SEEK_END)
        offset += eof;
    else if (whence == SEEK_CUR)
        offset += file->f_pos;
    else if (whence != SEEK_SET)
        return -EINVAL;
    if (offset < 0 || offset > maxsize)
        return -EINVAL;
    file->f_pos = offset;
    return offset;
}

// ---- super ----

int get_tree_nodev(fs_context*, fill_super_fc)
{
    return -ENODEV;
}

}  // namespace varnu
