// Host stand-ins for what the simple file-system helpers call of their peers, until those
// branches are merged. Each definition names its owner. Only what linking and plain test
// set-up need: a dentry tree with references, inodes with counts, and trivial seeks.
#include <stddef.h>
#include <string.h>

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

namespace {

// records: dentries are hashed onto this one chain.
hlist_head standin_hash;

u32 type_of(const inode* in)
{
    if (S_ISDIR(in->i_mode))
        return in->i_op && in->i_op->lookup ? DENTRY_DIRECTORY_TYPE : DENTRY_AUTODIR_TYPE;
    if (S_ISREG(in->i_mode))
        return DENTRY_REGULAR_TYPE;
    if (S_ISLNK(in->i_mode))
        return DENTRY_SYMLINK_TYPE;
    return DENTRY_SPECIAL_TYPE;
}

dentry* alloc_record(superblock* sb, const char* name, u32 len)
{
    auto* d = static_cast<dentry*>(kzalloc(sizeof(dentry), GFP_KERNEL));
    if (!d)
        return nullptr;
    char* bytes = d->d_iname;
    if (len >= DENTRY_INLINE_NAME_LEN) {
        bytes = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
        if (!bytes) {
            kfree(d);
            return nullptr;
        }
    }
    memcpy(bytes, name, len);
    bytes[len] = 0;
    d->d_name = {len, 0, bytes};
    d->d_count = 1;
    d->d_sb = sb;
    d->d_parent = d;
    list_init(&d->d_child);
    list_init(&d->d_subdirs);
    return d;
}

void kill(dentry* d)
{
    dentry* parent = d->d_parent;
    list_unlink_init(&d->d_child);
    if (!d_unhashed(d))
        hlist_unlink_init(&d->d_hash);
    if (inode* in = d->d_inode) {
        hlist_unlink_init(&d->d_u.d_alias);
        d->d_inode = nullptr;
        iput(in);
    }
    if (d->d_name.name != d->d_iname)
        kfree(const_cast<char*>(d->d_name.name));
    kfree(d);
    if (parent != d)
        dput(parent);
}

void genocide_below(dentry* d)
{
    for (list_head* p : list_links(&d->d_subdirs)) {
        dentry* c = container_of(p, &dentry::d_child);
        genocide_below(c);
        if (!d_unhashed(c) && !(c->d_flags & DENTRY_GENOCIDE_SEEN)) {
            c->d_flags |= DENTRY_GENOCIDE_SEEN;
            c->d_count--;
        }
    }
}

// Frees every unreferenced dentry below d, leaves first.
void shrink_below(dentry* d)
{
    for (list_head* p : list_links_safe(&d->d_subdirs)) {
        dentry* c = container_of(p, &dentry::d_child);
        shrink_below(c);
        if (c->d_count == 0 && list_empty(&c->d_subdirs)) {
            dget(d);  // kill drops the child's reference on its parent
            kill(c);
            d->d_count--;
        }
    }
}

u32 next_ino_standin;
s64 clock_standin;

}  // namespace

// ---- records (dentry cache, mounts, permission) ----

dentry* d_alloc(dentry* parent, const hashed_name* name)
{
    dentry* d = alloc_record(parent->d_sb, name->name, name->len);
    if (!d)
        return nullptr;
    d->d_parent = dget(parent);
    list_push_front(&d->d_child, &parent->d_subdirs);
    return d;
}

dentry* d_alloc_name(dentry* parent, const char* name)
{
    hashed_name q{u32(strlen(name)), 0, name};
    return d_alloc(parent, &q);
}

dentry* alloc_dir_cursor_dentry(dentry* dir)
{
    dentry* d = alloc_record(dir->d_sb, "", 0);
    if (!d)
        return nullptr;
    d->d_flags = DENTRY_CURSOR;
    d->d_parent = dget(dir);
    return d;
}

dentry* d_make_root(inode* root_inode)
{
    if (!root_inode)
        return nullptr;
    dentry* d = alloc_record(root_inode->i_sb, "/", 1);
    if (!d) {
        iput(root_inode);
        return nullptr;
    }
    d_instantiate(d, root_inode);
    return d;
}

void d_instantiate(dentry* d, inode* in)
{
    if (!in)
        return;
    d->d_inode = in;
    d->d_flags = (d->d_flags & ~DENTRY_TYPE_MASK) | type_of(in);
    hlist_push_front(&d->d_u.d_alias, &in->i_dentry);
}

void d_rehash(dentry* d)
{
    hlist_push_front(&d->d_hash, &standin_hash);
}

void d_add(dentry* d, inode* in)
{
    d_instantiate(d, in);
    d_rehash(d);
}

void d_set_d_op(dentry* d, const dentry_operations* op)
{
    d->d_op = op;
    if (op && op->want_delete)
        d->d_flags |= DENTRY_HAS_DELETE_OP;
}

dentry* d_obtain_alias(inode* in)
{
    if (!in)
        return ERR_PTR<dentry>(-ESTALE);
    if (IS_ERR(in))
        return ERR_PTR<dentry>(PTR_ERR(in));
    if (in->i_dentry.first) {
        dentry* alias = reinterpret_cast<dentry*>(reinterpret_cast<char*>(in->i_dentry.first) -
                                                  offsetof(dentry, d_u));
        iput(in);
        return dget(alias);
    }
    dentry* d = alloc_record(in->i_sb, "/", 1);
    if (!d) {
        iput(in);
        return ERR_PTR<dentry>(-ENOMEM);
    }
    d->d_flags |= DENTRY_DISCONNECTED;
    d_instantiate(d, in);
    return d;
}

dentry* dget(dentry* d)
{
    if (d)
        d->d_count++;
    return d;
}

void dput(dentry* d)
{
    if (!d || --d->d_count > 0)
        return;
    if (d_unhashed(d) || (d->d_op && d->d_op->want_delete && d->d_op->want_delete(d)))
        kill(d);
}

void d_genocide(dentry* root)
{
    genocide_below(root);
}

void shrink_dcache_parent(dentry* parent)
{
    shrink_below(parent);
}

vfsmount* mntget(vfsmount* mnt)
{
    return mnt;
}

void mntput(vfsmount*) {}

vfsmount* vfs_kern_mount(fs_type*, u32, const char*, void*)
{
    return ERR_PTR<vfsmount>(-ENODEV);
}

int generic_permission(inode*, int)
{
    return 0;
}

// ---- inodes ----

namespace {
inode* alloc_inode_standin(superblock* sb)
{
    auto* in = static_cast<inode*>(kzalloc(sizeof(inode), GFP_KERNEL));
    if (!in)
        return nullptr;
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

inode* new_inode(superblock* sb)
{
    return alloc_inode_standin(sb);
}

inode* new_pseudo_inode(superblock* sb)
{
    return alloc_inode_standin(sb);
}

void iput(inode* in)
{
    if (in && atomic_dec_and_test(&in->i_count))
        kfree(in);
}

void ihold(inode* in)
{
    atomic_inc(&in->i_count);
}

void inc_nlink(inode* in)
{
    in->i_nlink++;
}

void drop_nlink(inode* in)
{
    in->i_nlink--;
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

int setattr_prepare(dentry*, iattr*)
{
    return 0;
}

void setattr_copy(inode* in, const iattr* attr)
{
    if (attr->ia_valid & ATTR_MODE)
        in->i_mode = attr->ia_mode;
}

// ---- files ----

int nonseekable_open(inode*, filp* file)
{
    file->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
    return 0;
}

// ---- super ----

int get_tree_nodev(fs_context*, fill_super_fc)
{
    return -ENODEV;
}

}  // namespace varnu
