// Host stand-ins, for the open-file code's tests, of peers' functions not yet on this branch.
// Each does the least its callers need: references are the records' own fields, names and
// walks are not there yet. Deleted when the owners' definitions are merged.
#include <varnu/cdev.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>

namespace varnu {

// ---- records (dentries, mounts, names) ----

dentry* dget(dentry* d)
{
    if (d)
        d->d_count++;
    return d;
}

void dput(dentry* d)
{
    if (d)
        d->d_count--;
}

vfsmount* mntget(vfsmount* mnt)
{
    return mnt;
}

void mntput(vfsmount* mnt) {}

int mount_get_write_count(vfsmount* mnt)
{
    return (mnt->mnt_flags & MFLAG_READONLY) ? -EROFS : 0;
}

void mount_put_write_count(vfsmount* mnt) {}

void dissolve_detached_mount(vfsmount* mnt) {}

void path_get(const path* p)
{
    mntget(p->mnt);
    dget(p->dentry);
}

void path_put(const path* p)
{
    dput(p->dentry);
    mntput(p->mnt);
}

dentry* alloc_pseudo_dentry(superblock* sb, const hashed_name* name)
{
    return nullptr;
}

void d_set_d_op(dentry* d, const dentry_operations* op)
{
    d->d_op = op;
}

void d_instantiate(dentry* d, inode* inode)
{
    d->d_inode = inode;
}

filename* getname_user(const char __user* name)
{
    return ERR_PTR<filename>(-ENOSYS);
}

filename* getname_from_kernel(const char* name)
{
    return ERR_PTR<filename>(-ENOSYS);
}

void put_filename(filename* name) {}

filp* open_by_name_walk(int dfd, filename* name, const open_request* op)
{
    return ERR_PTR<filp>(-ENOSYS);
}

filp* open_by_name_from_root(dentry* root, vfsmount* mnt, const char* name, const open_request* op)
{
    return ERR_PTR<filp>(-ENOSYS);
}

// ---- inodes ----

void ihold(inode* inode)
{
    atomic_inc(&inode->i_count);
}

// ---- libfs (character devices) ----

void cdev_put(cdev* p) {}

}  // namespace varnu
