// Bad inodes: what a file system turns an inode into when it cannot read or trust it. Every
// operation fails with -EIO, the inode is a regular file without permissions, and no lookup
// finds it again (it is unhashed), so that the next lookup reads the object afresh.
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/inode.h>

namespace varnu {

namespace {

int bad_file_open(inode* ino, filp* file)
{
    return -EIO;
}

const file_operations bad_file_ops = {
    .open = bad_file_open,
};

dentry* bad_inode_lookup(inode* dir, dentry* d, unsigned flags)
{
    return ERR_PTR<dentry>(-EIO);
}

const char* bad_inode_get_link(dentry* d, inode* ino, delayed_release* done)
{
    return ERR_PTR<const char>(-EIO);
}

int bad_inode_permission(inode* ino, int mask)
{
    return -EIO;
}

posix_acl* bad_inode_get_acl(inode* ino, int type)
{
    return ERR_PTR<posix_acl>(-EIO);
}

int bad_inode_readlink(dentry* d, char __user* buffer, int buflen)
{
    return -EIO;
}

int bad_inode_create(inode* dir, dentry* d, u16 mode, bool excl)
{
    return -EIO;
}

int bad_inode_link(dentry* old_dentry, inode* dir, dentry* d)
{
    return -EIO;
}

int bad_inode_unlink(inode* dir, dentry* d)
{
    return -EIO;
}

int bad_inode_symlink(inode* dir, dentry* d, const char* symname)
{
    return -EIO;
}

int bad_inode_mkdir(inode* dir, dentry* d, u16 mode)
{
    return -EIO;
}

int bad_inode_rmdir(inode* dir, dentry* d)
{
    return -EIO;
}

int bad_inode_mknod(inode* dir, dentry* d, u16 mode, dev_t rdev)
{
    return -EIO;
}

int bad_inode_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned flags)
{
    return -EIO;
}

int bad_inode_setattr(dentry* d, iattr* attr)
{
    return -EIO;
}

int bad_inode_getattr(const path* p, kstat* stat, u32 request_mask, unsigned query_flags)
{
    return -EIO;
}

ssize_t bad_inode_listxattr(dentry* d, char* buffer, size_t size)
{
    return -EIO;
}

int bad_inode_fiemap(inode* ino, fiemap_extent_info* fieinfo, u64 start, u64 len)
{
    return -EIO;
}

int bad_inode_update_time(inode* ino, timespec64* time, int flags)
{
    return -EIO;
}

int bad_inode_atomic_open(inode* dir, dentry* d, filp* file, unsigned open_flag, u16 create_mode)
{
    return -EIO;
}

int bad_inode_tmpfile(inode* dir, dentry* d, u16 mode)
{
    return -EIO;
}

int bad_inode_set_acl(inode* ino, posix_acl* acl, int type)
{
    return -EIO;
}

const inode_operations bad_inode_ops = {
    .lookup = bad_inode_lookup,
    .get_link = bad_inode_get_link,
    .permission = bad_inode_permission,
    .get_acl = bad_inode_get_acl,
    .readlink = bad_inode_readlink,
    .create = bad_inode_create,
    .link = bad_inode_link,
    .unlink = bad_inode_unlink,
    .symlink = bad_inode_symlink,
    .mkdir = bad_inode_mkdir,
    .rmdir = bad_inode_rmdir,
    .mknod = bad_inode_mknod,
    .rename = bad_inode_rename,
    .setattr = bad_inode_setattr,
    .getattr = bad_inode_getattr,
    .listxattr = bad_inode_listxattr,
    .fiemap = bad_inode_fiemap,
    .update_time = bad_inode_update_time,
    .atomic_open = bad_inode_atomic_open,
    .tmpfile = bad_inode_tmpfile,
    .set_acl = bad_inode_set_acl,
};

}  // namespace

void make_bad_inode(inode* ino)
{
    remove_inode_hash(ino);
    ino->i_mode = S_IFREG;
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
    ino->i_opflags &= ~INODE_OP_XATTR;
    ino->i_op = &bad_inode_ops;
    ino->i_fop = &bad_file_ops;
}

bool is_bad_inode(const inode* ino)
{
    return ino->i_op == &bad_inode_ops;
}

void iget_failed(inode* ino)
{
    make_bad_inode(ino);
    unlock_new_inode(ino);
    iput(ino);
}

}  // namespace varnu
