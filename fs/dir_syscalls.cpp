// The system calls that make, link, remove and rename names: copy the names in, find the
// parent, take write access and the directory lock, look the last component up, and call the
// directory operation. Each call repeats once with revalidation when a file system reports a
// stale handle, and waits for a delegation break with no locks held before trying again.
#include <varnu/dirops.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/filelock.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/task_fs_info.h>
#include <varnu/user_namespace.h>

namespace varnu {

// While this is 0, its static initial value, may_linkat lets a source through without asking who
// owns it. The table below accepts only 0 and 1.
int sysctl_protected_hardlinks;

namespace {
int sysctl_zero = 0;
int sysctl_one = 1;
}  // namespace

// The bounds are passed by address, which is why 0 and 1 exist as variables. The empty entry ends
// the table.
sysctl_table dirops_sysctl_table[] = {
    {"protected_hardlinks", &sysctl_protected_hardlinks, sizeof(int), 0600, nullptr,
     proc_dointvec_minmax, nullptr, &sysctl_zero, &sysctl_one},
    {},
};

namespace {

constexpr unsigned RENAME_ALL = RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT;

// The first stale-handle failure is repeated once with revalidation.
bool retry_estale(long err, unsigned flags)
{
    // WALK_REVAL in flags records that the repeat has already happened, so a file system that
    // keeps answering -ESTALE cannot make a caller loop for good. Callers must set the bit before
    // they jump back.
    return err == -ESTALE && !(flags & WALK_REVAL);
}

// Whether a slash follows the last component.
bool trailing_slash(const hashed_name& last)
{
    // The name points into the whole path text, so the byte after it is a slash or the final NUL:
    // for "a/b/" the component is "b", len is 1 and name[1] is '/'. Call this only while the
    // filename is still held.
    return last.name[last.len] != '\0';
}

// Waits (with no locks held) for the delegation break an operation started, and lets the
// inode go.
int wait_for_delegation(inode** delegated)
{
    // Zero means the break is over and the caller runs its operation again; any other value
    // becomes the caller's result. The pointer is cleared because callers test it after the next
    // attempt to see whether another break was started.
    int err = break_deleg(*delegated, O_WRONLY);
    iput(*delegated);
    *delegated = nullptr;
    return err;
}

// Callers leave the umask alone when this is true, because a default ACL on the parent directory
// takes the umask's place.
bool has_posix_acls(const dentry* dir)
{
    return dir->d_sb->s_flags & SB_POSIXACL;
}

// The user's device number (major in bits 8 to 19, minor in bits 0 to 7 and 20 to 31) as
// the kernel's.
dev_t decode_user_dev(u32 dev)
{
    // For example, 0x00100803 gives major 8, and minor 0x03 | 0x100 = 259.
    unsigned major = (dev >> 8) & 0xfff;
    unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return MKDEV(major, minor);
}

// A mode without type bits passes, and mknod_at_path then creates a regular file. Directories get
// -EPERM because they have their own call; other types, such as a symbolic link, get -EINVAL.
int mknod_type_check(u16 mode)
{
    switch (mode & S_IFMT) {
    case 0:
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        return 0;
    case S_IFDIR:
        return -EPERM;
    default:
        return -EINVAL;
    }
}

// A file one does not own may get a new name when it could not be used to gain anything:
// a plain regular file the caller may read and write.
bool safe_hardlink_source(inode* in)
{
    u16 mode = in->i_mode;
    if (!S_ISREG(mode))
        return false;
    if (mode & S_ISUID)
        return false;
    // Only both bits together make a set-group-ID program: mode 02755 is turned down here, while
    // 02644 goes on to the permission check.
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        return false;
    return inode_permission(in, PERM_READ | PERM_WRITE) == 0;
}

// The ids are checked first, so an inode with an invalid owner gets no new link even when the
// sysctl is 0. With the sysctl on, either a harmless source or ownership (or the matching
// capability) is enough.
int may_linkat(const path* link)
{
    inode* in = link->dentry->d_inode;
    if (!uid_valid(in->i_uid) || !gid_valid(in->i_gid))
        return -EOVERFLOW;
    if (!sysctl_protected_hardlinks)
        return 0;
    if (safe_hardlink_source(in) || inode_owner_or_capable(in))
        return 0;
    return -EPERM;
}

}  // namespace

// On success the caller holds a dentry without an inode, the parent's inode lock, write access to
// the mount and the references in *p, and must give them all back through done_path_create. On
// failure everything is already released and *p must not be put. The filename is used up in both
// cases.
dentry* create_lookup_at(int dfd, filename* name, path* p, unsigned walk_flags)
{
    bool is_dir = walk_flags & WALK_DIRECTORY;
    unsigned reval = walk_flags & WALK_REVAL;
    hashed_name last;
    int type;
    name = lookup_parent_at(dfd, name, reval, p, &last, &type);
    if (IS_ERR(name))
        return ERR_PTR<dentry>(PTR_ERR(name));

    dentry* d = ERR_PTR<dentry>(-EEXIST);
    int write_err;
    int err;
    // "." and ".." and "/" exist already.
    if (type != LAST_NORMAL)
        goto out;
    // A failure is only remembered here, so that the lookup can report -EEXIST first: making a
    // name that exists on a read-only mount says that it exists, not that the mount refused.
    write_err = mnt_want_write(p->mnt);
    inode_lock(p->dentry->d_inode);
    d = lookup_hash_locked(&last, p->dentry, reval | WALK_CREATE | WALK_EXCL);
    if (IS_ERR(d))
        goto unlock;
    err = -EEXIST;
    if (d->d_inode)
        goto fail;
    // Only a directory may be named with a trailing slash.
    err = -ENOENT;
    // Creating "x/" with mknod fails here when x is absent, while mkdir passes WALK_DIRECTORY and
    // goes on.
    if (!is_dir && trailing_slash(last))
        goto fail;
    err = write_err;
    if (err)
        goto fail;
    put_filename(name);
    return d;
fail:
    dput(d);
    d = ERR_PTR<dentry>(err);
unlock:
    inode_unlock(p->dentry->d_inode);
    // Dropping write access that was never obtained would unbalance the mount's count.
    if (!write_err)
        mnt_drop_write(p->mnt);
out:
    path_put(p);
    put_filename(name);
    return d;
}

dentry* kern_path_create(int dfd, const char* pathname, path* p, unsigned walk_flags)
{
    filename* name = getname_from_kernel(pathname);
    if (IS_ERR(name))
        return ERR_PTR<dentry>(PTR_ERR(name));
    return create_lookup_at(dfd, name, p, walk_flags);
}

dentry* user_path_create(int dfd, const char __user* pathname, path* p, unsigned walk_flags)
{
    filename* name = getname_user(pathname);
    if (IS_ERR(name))
        return ERR_PTR<dentry>(PTR_ERR(name));
    return create_lookup_at(dfd, name, p, walk_flags);
}

// Undoes create_lookup_at in reverse order. The path goes last because the unlock and the write
// drop still reach the parent and the mount through it.
void done_path_create(path* p, dentry* d)
{
    dput(d);
    inode_unlock(p->dentry->d_inode);
    mnt_drop_write(p->mnt);
    path_put(p);
}

long mknod_at_path(int dfd, const char __user* name, u16 mode, u32 dev)
{
    int err = mknod_type_check(mode);
    if (err)
        return err;
    unsigned flags = 0;
retry:
    path p;
    dentry* d = user_path_create(dfd, name, &p, flags);
    if (IS_ERR(d))
        return PTR_ERR(d);
    u16 m = mode;
    // The umask is taken off a copy, so a repeat starts from the caller's mode again and judges
    // the parent that its own walk found.
    if (!has_posix_acls(p.dentry))
        m &= u16(~current_umask());
    inode* dir = p.dentry->d_inode;
    switch (m & S_IFMT) {
    case 0:
    case S_IFREG:
        err = vfs_create(dir, d, m, true);
        break;
    case S_IFCHR:
    case S_IFBLK:
        err = vfs_mknod(dir, d, m, decode_user_dev(dev));
        break;
    default:  // FIFO or socket
        err = vfs_mknod(dir, d, m, 0);
        break;
    }
    done_path_create(&p, d);
    // The repeat walks the whole path again, so it is decided only after done_path_create has let
    // go of the directory lock.
    if (retry_estale(err, flags)) {
        flags |= WALK_REVAL;
        goto retry;
    }
    return err;
}

long mkdir_at_path(int dfd, const char __user* name, u16 mode)
{
    // This flag stays set across the repeat and is what lets "newdir/" through the trailing-slash
    // check.
    unsigned flags = WALK_DIRECTORY;
retry:
    path p;
    dentry* d = user_path_create(dfd, name, &p, flags);
    if (IS_ERR(d))
        return PTR_ERR(d);
    u16 m = mode;
    if (!has_posix_acls(p.dentry))
        m &= u16(~current_umask());
    int err = vfs_mkdir(p.dentry->d_inode, d, m);
    done_path_create(&p, d);
    if (retry_estale(err, flags)) {
        flags |= WALK_REVAL;
        goto retry;
    }
    return err;
}

long rmdir_at_path(int dfd, const char __user* pathname)
{
    unsigned flags = 0;
    long err;
retry:
    path p;
    hashed_name last;
    int type;
    // The walk takes over the copied name, even when it fails, so each attempt copies the name
    // from user memory again. A failed copy goes in as an error pointer and comes out through the
    // same IS_ERR test.
    filename* name = lookup_parent_at(dfd, getname_user(pathname), flags, &p, &last, &type);
    if (IS_ERR(name))
        return PTR_ERR(name);
    // None of these names an entry that could be taken out of the parent: "a/.." gives -ENOTEMPTY,
    // "a/." gives -EINVAL and "/" gives -EBUSY.
    switch (type) {
    case LAST_IS_DOTDOT:
        err = -ENOTEMPTY;
        goto out;
    case LAST_IS_DOT:
        err = -EINVAL;
        goto out;
    case LAST_IS_ROOT:
        err = -EBUSY;
        goto out;
    default:
        break;
    }
    err = mnt_want_write(p.mnt);
    if (err)
        goto out;
    inode_lock(p.dentry->d_inode);
    {
        dentry* d = lookup_hash_locked(&last, p.dentry, flags);
        if (IS_ERR(d)) {
            err = PTR_ERR(d);
        } else {
            err = d->d_inode ? vfs_rmdir(p.dentry->d_inode, d) : -ENOENT;
            dput(d);
        }
    }
    inode_unlock(p.dentry->d_inode);
    mnt_drop_write(p.mnt);
out:
    path_put(&p);
    put_filename(name);
    if (retry_estale(err, flags)) {
        flags |= WALK_REVAL;
        goto retry;
    }
    return err;
}

// Takes over the caller's reference to name, which may be an error pointer. It is kept until
// out_name, so a repeat after a stale handle does not read user memory again.
long unlink_at_path(int dfd, filename* name)
{
    if (IS_ERR(name))
        return PTR_ERR(name);
    unsigned flags = 0;
    long err;
    inode* delegated = nullptr;
retry:
    path p;
    hashed_name last;
    int type;
    // The name is copied once: each walk gets its own reference.
    name->refcnt++;
    filename* walked = lookup_parent_at(dfd, name, flags, &p, &last, &type);
    if (IS_ERR(walked)) {
        err = PTR_ERR(walked);
        goto out_name;
    }
    err = -EISDIR;
    if (type != LAST_NORMAL)
        goto out;
    err = mnt_want_write(p.mnt);
    if (err)
        goto out;
// A delegation retry keeps the parent and the write access but looks the name up again, since it
// may have changed while the directory was unlocked.
retry_deleg:
    inode_lock(p.dentry->d_inode);
    {
        inode* victim = nullptr;
        dentry* d = lookup_hash_locked(&last, p.dentry, flags);
        if (IS_ERR(d)) {
            err = PTR_ERR(d);
        } else {
            // A name with a trailing slash is never unlinked; the branch only picks the error. A
            // missing name gives -ENOENT, a directory -EISDIR, and "file/" -ENOTDIR.
            if (trailing_slash(last))
                err = !d->d_inode ? -ENOENT : d_is_dir(d) ? -EISDIR : -ENOTDIR;
            else if (!d->d_inode)
                err = -ENOENT;
            else {
                victim = d->d_inode;
                // This extra reference keeps the inode alive through vfs_unlink and dput, which
                // leaves the final release to the iput after the unlock.
                ihold(victim);
                err = vfs_unlink(p.dentry->d_inode, d, &delegated);
            }
            dput(d);
        }
        inode_unlock(p.dentry->d_inode);
        // The last reference may free the file's data: not under the directory lock.
        if (victim)
            iput(victim);
    }
    if (delegated) {
        err = wait_for_delegation(&delegated);
        if (!err)
            goto retry_deleg;
    }
    mnt_drop_write(p.mnt);
out:
    path_put(&p);
    put_filename(walked);
    if (retry_estale(err, flags)) {
        flags |= WALK_REVAL;
        goto retry;
    }
out_name:
    put_filename(name);
    return err;
}

long symlink_at_path(const char __user* target, int newdfd, const char __user* newname)
{
    // The target is stored as text and never looked up, so it is copied once and serves both
    // attempts.
    filename* from = getname_user(target);
    if (IS_ERR(from))
        return PTR_ERR(from);
    unsigned flags = 0;
    long err;
retry:
    path p;
    dentry* d = user_path_create(newdfd, newname, &p, flags);
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
    } else {
        err = vfs_symlink(p.dentry->d_inode, d, from->name);
        done_path_create(&p, d);
    }
    if (retry_estale(err, flags)) {
        flags |= WALK_REVAL;
        goto retry;
    }
    put_filename(from);
    return err;
}

long link_at_path(int olddfd, const char __user* oldname, int newdfd,
                  const char __user* newname, int flags)
{
    if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    unsigned how = 0;
    // Linking by descriptor could give a name to a file opened by someone else's grant.
    if (flags & AT_EMPTY_PATH) {
        if (!capable(CAP_DAC_READ_SEARCH))
            return -ENOENT;
        how = WALK_EMPTY;
    }
    if (flags & AT_SYMLINK_FOLLOW)
        how |= WALK_FOLLOW;
    long err;
    inode* delegated = nullptr;
retry:
    path old_path;
    err = user_path_at_empty(olddfd, oldname, how, &old_path, nullptr);
    if (err)
        return err;
    path new_path;
    // Only the revalidation bit is passed on, because WALK_FOLLOW and WALK_EMPTY concern the
    // existing name and not the new one.
    dentry* d = user_path_create(newdfd, newname, &new_path, how & WALK_REVAL);
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
        goto out;
    }
    err = -EXDEV;
    // Mounts are compared, not file systems, so a link between two mounts of one file system also
    // fails with -EXDEV.
    if (old_path.mnt != new_path.mnt)
        goto out_dput;
    err = may_linkat(&old_path);
    if (err)
        goto out_dput;
    err = vfs_link(old_path.dentry, new_path.dentry->d_inode, d, &delegated);
out_dput:
    done_path_create(&new_path, d);
    if (delegated) {
        err = wait_for_delegation(&delegated);
        if (!err) {
            // Unlike unlink, this retry starts from the walks, because done_path_create has
            // already given up the new parent. The old path must be put first, or its references
            // would leak when it is looked up again.
            path_put(&old_path);
            goto retry;
        }
    }
    if (retry_estale(err, how)) {
        path_put(&old_path);
        how |= WALK_REVAL;
        goto retry;
    }
out:
    path_put(&old_path);
    return err;
}

long rename_at_path(int olddfd, const char __user* oldname, int newdfd,
                    const char __user* newname, unsigned flags)
{
    if (flags & ~RENAME_ALL)
        return -EINVAL;
    // An exchange needs both names to exist and leaves neither of them vacant, so it contradicts
    // the other two flags. Those two may be combined with each other.
    if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
        return -EINVAL;
    // A whiteout is a device node.
    if ((flags & RENAME_WHITEOUT) && !capable(CAP_MKNOD))
        return -EPERM;
    // In an exchange the second name must exist just like the first, so it is looked up without
    // the rename-target flag.
    unsigned target_flags = (flags & RENAME_EXCHANGE) ? 0 : WALK_RENAME_TARGET;
    unsigned lookup_flags = 0;
    bool should_retry = false;
    long err;
    inode* delegated = nullptr;
retry:
    path old_path;
    path new_path;
    hashed_name old_last;
    hashed_name new_last;
    int old_type;
    int new_type;
    filename* from = lookup_parent_at(olddfd, getname_user(oldname), lookup_flags, &old_path,
                                      &old_last, &old_type);
    if (IS_ERR(from))
        return PTR_ERR(from);
    filename* to = lookup_parent_at(newdfd, getname_user(newname), lookup_flags, &new_path,
                                    &new_last, &new_type);
    if (IS_ERR(to)) {
        err = PTR_ERR(to);
        goto exit1;
    }
    err = -EXDEV;
    // Checked before any lock is taken; it also means that one mnt_want_write covers both parents.
    if (old_path.mnt != new_path.mnt)
        goto exit2;
    err = -EBUSY;
    if (old_type != LAST_NORMAL)
        goto exit2;
    if (new_type != LAST_NORMAL) {
        err = (flags & RENAME_NOREPLACE) ? -EEXIST : -EBUSY;
        goto exit2;
    }
    err = mnt_want_write(old_path.mnt);
    if (err)
        goto exit2;
// A delegation retry keeps both parents and the write access, but locks and looks up both names
// again.
retry_deleg:
    {
        dentry* trap = lock_rename(new_path.dentry, old_path.dentry);
        dentry* old_d = lookup_hash_locked(&old_last, old_path.dentry, lookup_flags);
        dentry* new_d = nullptr;
        if (IS_ERR(old_d)) {
            err = PTR_ERR(old_d);
            // Cleared so that the cleanup at unlock calls dput on real dentries only, never on an
            // error pointer.
            old_d = nullptr;
            goto unlock;
        }
        err = -ENOENT;
        if (!old_d->d_inode)
            goto unlock;
        new_d = lookup_hash_locked(&new_last, new_path.dentry, lookup_flags | target_flags);
        if (IS_ERR(new_d)) {
            err = PTR_ERR(new_d);
            new_d = nullptr;
            goto unlock;
        }
        err = -EEXIST;
        if ((flags & RENAME_NOREPLACE) && new_d->d_inode)
            goto unlock;
        if (flags & RENAME_EXCHANGE) {
            err = -ENOENT;
            if (!new_d->d_inode)
                goto unlock;
            err = -ENOTDIR;
            if (!d_is_dir(new_d) && trailing_slash(new_last))
                goto unlock;
        }
        err = -ENOTDIR;
        // Renaming a plain file to "g/" fails here. In an exchange the slash on the second name
        // was judged above against the type of its own entry.
        if (!d_is_dir(old_d) &&
            (trailing_slash(old_last) || (!(flags & RENAME_EXCHANGE) && trailing_slash(new_last))))
            goto unlock;
        // Neither may a directory move under itself, nor replace one of its ancestors.
        err = -EINVAL;
        // Moving /a to /a/b/c locks / and /a/b, and the trap is /a, which is old_d. The opposite
        // move, /a/b/c onto /a, has the trap as new_d; that directory holds the source and so
        // cannot be empty.
        if (old_d == trap)
            goto unlock;
        if (new_d == trap) {
            err = (flags & RENAME_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
            goto unlock;
        }
        err = vfs_rename(old_path.dentry->d_inode, old_d, new_path.dentry->d_inode, new_d,
                         &delegated, flags);
    unlock:
        if (new_d)
            dput(new_d);
        if (old_d)
            dput(old_d);
        unlock_rename(new_path.dentry, old_path.dentry);
    }
    if (delegated) {
        err = wait_for_delegation(&delegated);
        if (!err)
            goto retry_deleg;
    }
    mnt_drop_write(old_path.mnt);
exit2:
    // The decision is only noted here, because both paths and both names must be released before
    // the jump back.
    if (retry_estale(err, lookup_flags))
        should_retry = true;
    path_put(&new_path);
    put_filename(to);
exit1:
    path_put(&old_path);
    put_filename(from);
    if (should_retry) {
        should_retry = false;
        lookup_flags |= WALK_REVAL;
        goto retry;
    }
    return err;
}

long sys_mknodat(int dfd, const char __user* filename, unsigned mode, unsigned dev)
{
    // The cast keeps the low 16 bits of the mode; higher bits are dropped without an error.
    return mknod_at_path(dfd, filename, u16(mode), dev);
}

long sys_mknod(const char __user* filename, unsigned mode, unsigned dev)
{
    return mknod_at_path(AT_FDCWD, filename, u16(mode), dev);
}

long sys_mkdirat(int dfd, const char __user* pathname, unsigned mode)
{
    return mkdir_at_path(dfd, pathname, u16(mode));
}

long sys_mkdir(const char __user* pathname, unsigned mode)
{
    return mkdir_at_path(AT_FDCWD, pathname, u16(mode));
}

long sys_rmdir(const char __user* pathname)
{
    return rmdir_at_path(AT_FDCWD, pathname);
}

long sys_unlinkat(int dfd, const char __user* pathname, int flag)
{
    // AT_REMOVEDIR turns the call into rmdir. Any other bit is refused before the name is copied.
    if (flag & ~AT_REMOVEDIR)
        return -EINVAL;
    if (flag & AT_REMOVEDIR)
        return rmdir_at_path(dfd, pathname);
    return unlink_at_path(dfd, getname_user(pathname));
}

long sys_unlink(const char __user* pathname)
{
    return unlink_at_path(AT_FDCWD, getname_user(pathname));
}

long sys_symlinkat(const char __user* oldname, int newdfd, const char __user* newname)
{
    return symlink_at_path(oldname, newdfd, newname);
}

long sys_symlink(const char __user* oldname, const char __user* newname)
{
    return symlink_at_path(oldname, AT_FDCWD, newname);
}

long sys_linkat(int olddfd, const char __user* oldname, int newdfd, const char __user* newname,
                int flags)
{
    return link_at_path(olddfd, oldname, newdfd, newname, flags);
}

long sys_link(const char __user* oldname, const char __user* newname)
{
    // With flags 0 a symbolic link as the old name is linked itself instead of being followed.
    return link_at_path(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

long sys_renameat2(int olddfd, const char __user* oldname, int newdfd,
                   const char __user* newname, unsigned flags)
{
    return rename_at_path(olddfd, oldname, newdfd, newname, flags);
}

long sys_renameat(int olddfd, const char __user* oldname, int newdfd,
                  const char __user* newname)
{
    return rename_at_path(olddfd, oldname, newdfd, newname, 0);
}

long sys_rename(const char __user* oldname, const char __user* newname)
{
    // With flags 0 an existing target may be replaced.
    return rename_at_path(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

}  // namespace varnu
