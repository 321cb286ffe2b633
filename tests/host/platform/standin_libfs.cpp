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

dentry* d_find_any_alias(inode* in)
{
    if (!in->i_dentry.first)
        return nullptr;
    auto* d = reinterpret_cast<dentry*>(reinterpret_cast<char*>(in->i_dentry.first) -
                                        offsetof(dentry, d_alias));
    return dget(d);
}

dentry* d_obtain_alias(inode* in)
{
    if (!in)
        return ERR_PTR<dentry>(-ESTALE);
    if (IS_ERR(in))
        return ERR_PTR<dentry>(PTR_ERR(in));
    if (dentry* alias = d_find_any_alias(in)) {
        iput(in);
        return alias;
    }
    dentry* d = d_make_root(in);
    if (!d)
        return ERR_PTR<dentry>(-ENOMEM);
    d->d_flags |= DENTRY_DISCONNECTED;
    return d;
}

// records: one name in a directory, from the dentry cache or else from the file system.
dentry* lookup_one_len(const char* name, dentry* base, int len)
{
    for (list_head* p : list_links(&base->d_subdirs)) {
        dentry* d = container_of(p, &dentry::d_child);
        if (!d_unhashed(d) && d->d_name.len == u32(len) && !memcmp(d->d_name.name, name, size_t(len)))
            return dget(d);
    }
    char copy[256];
    if (len >= int(sizeof(copy)))
        return ERR_PTR<dentry>(-ENAMETOOLONG);
    memcpy(copy, name, size_t(len));
    copy[len] = 0;
    dentry* d = d_alloc_name(base, copy);
    if (!d)
        return ERR_PTR<dentry>(-ENOMEM);
    dentry* res = base->d_inode->i_op->lookup(base->d_inode, d, 0);
    if (res) {
        dput(d);
        return res;
    }
    return d;
}

dentry* lookup_one_len_unlocked(const char* name, dentry* base, int len)
{
    return lookup_one_len(name, base, len);
}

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
