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
        hlist_unlink_init(&d->d_alias);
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

// ---- super ----

}  // namespace varnu
