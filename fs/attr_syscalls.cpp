// The calls that change or test a file's size, space, permissions and ownership, and the
// caller's working and root directories. Each finds its target (a path through the walk, or
// a descriptor), checks what is this layer's to check, and hands the change to notify_change
// or to the file's fallocate operation. Every path form is retried once with revalidation
// when the file system reports a stale handle.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/filelock.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/sched.h>
#include <varnu/stat.h>
#include <varnu/super.h>
#include <varnu/task_fs_info.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>

#include <varnu/fsnotify.h>
namespace varnu {

bool path_is_noexec(const path* p)
{
    return (p->mnt->mnt_flags & MFLAG_NOEXEC) || (p->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

namespace {

constexpr int PERM_ACCESS = 0x10;  // asked by access(): the file system may answer differently
constexpr int PERM_CHDIR = 0x40;   // asked by chdir() and chroot()
constexpr u16 MODE_PERMISSION_BITS = 07777;
// The secure bit that keeps the capabilities of a root task from being fixed up.
constexpr unsigned SECURE_NO_SETUID_FIXUP = 0x4;

// Runs `op` on the path that (dfd, name) names, with the walk flags given, and once more with
// revalidation when the walk or `op` answers -ESTALE.
template <typename Op>
long on_user_path(int dfd, const char __user* name, unsigned lookup, Op op)
{
    for (;;) {
        path p;
        long err = user_path_at_empty(dfd, name, lookup, &p, nullptr);
        if (!err) {
            err = op(&p);
            path_put(&p);
        }
        if (err != -ESTALE || (lookup & WALK_REVAL))
            return err;
        lookup |= WALK_REVAL;
    }
}


// Write access on the inode: refused with -ETXTBSY while writing to it is denied.
int get_inode_write_access(inode* in)
{
    int v = atomic_read(&in->i_writecount);
    do {
        if (v < 0)
            return -ETXTBSY;
    } while (!atomic_try_cmpxchg(&in->i_writecount, &v, v + 1));
    return 0;
}

void put_inode_write_access(inode* in)
{
    atomic_dec(&in->i_writecount);
}

// Runs notify_change under the inode's lock with the request `build` makes there, waiting
// for a delegation (after unlocking) and trying again as long as one was broken.
template <typename Build>
int change_with_delegation(dentry* d, Build build)
{
    inode* in = d_inode(d);
    for (;;) {
        iattr attr{};
        inode* delegated = nullptr;
        inode_lock(in);
        build(&attr, in);
        int err = notify_change(d, &attr, &delegated);
        inode_unlock(in);
        if (!delegated)
            return err;
        int wait = wait_for_delegation(delegated);
        if (wait)
            return wait;
    }
}

// The caller's credentials as access() checks with them: the real ids as file-system ids,
// and a root task's permitted capabilities (none for others) as its effective ones.
const cred* access_override_creds()
{
    cred* c = prepare_creds();
    if (!c)
        return nullptr;
    c->fsuid = c->uid;
    c->fsgid = c->gid;
    if (!(c->securebits & SECURE_NO_SETUID_FIXUP)) {
        if (!uid_eq(c->uid, make_kuid(c->user_ns, 0)))
            c->cap_effective = __cap_empty_set;
        else
            c->cap_effective = c->cap_permitted;
    }
    // Only this task ever sees the copy: it may go without a grace period.
    c->non_rcu = 1;
    return override_creds(c);
}

long check_access(const path* p, int mode)
{
    inode* in = d_inode(p->dentry);
    if ((mode & PERM_EXEC) && S_ISREG(in->i_mode) && path_is_noexec(p))
        return -EACCES;
    int err = inode_permission(in, mode | PERM_ACCESS);
    if (err)
        return err;
    // Device nodes, FIFOs and sockets are written through, not into, the file system.
    if ((mode & PERM_WRITE) && !S_ISCHR(in->i_mode) && !S_ISBLK(in->i_mode) &&
        !S_ISFIFO(in->i_mode) && !S_ISSOCK(in->i_mode) && __mnt_is_readonly(p->mnt))
        return -EROFS;
    return 0;
}

long chdir_to(const path* p)
{
    int err = inode_permission(d_inode(p->dentry), PERM_EXEC | PERM_CHDIR);
    if (!err)
        set_task_fs_pwd(current->fs, p);
    return err;
}

long chroot_to(const path* p)
{
    int err = inode_permission(d_inode(p->dentry), PERM_EXEC | PERM_CHDIR);
    if (err)
        return err;
    if (!ns_capable(current_user_ns(), CAP_SYS_CHROOT))
        return -EPERM;
    set_task_fs_root(current->fs, p);
    return 0;
}

// A kernel text walked as if user space had given it.
template <typename Op>
long on_kernel_path(const char* name, Op op)
{
    unsigned long old = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    long err = op(reinterpret_cast<const char __user*>(name));
    set_addr_limit(old);
    return err;
}

}  // namespace

// ---- size ----

int truncate_dentry_size(dentry* d, s64 length, u32 time_attrs, filp* file)
{
    if (length < 0)
        return -EINVAL;
    iattr attr{};
    attr.ia_size = length;
    attr.ia_valid = ATTR_SIZE | time_attrs;
    if (file) {
        attr.ia_file = file;
        attr.ia_valid |= ATTR_FILE;
    }
    // Cutting a file is a write: it loses its set-id bits and capabilities as a write would.
    int strip = dentry_needs_remove_privs(d);
    if (strip < 0)
        return strip;
    if (strip)
        attr.ia_valid |= u32(strip) | ATTR_FORCE;

    inode* in = d_inode(d);
    inode_lock(in);
    int err = notify_change(d, &attr, nullptr);
    inode_unlock(in);
    return err;
}

long vfs_truncate(const path* p, s64 length)
{
    inode* in = d_inode(p->dentry);
    if (S_ISDIR(in->i_mode))
        return -EISDIR;
    if (!S_ISREG(in->i_mode))
        return -EINVAL;
    long err = mnt_want_write(p->mnt);
    if (err)
        return err;
    err = inode_permission(in, PERM_WRITE);
    if (!err && (in->i_flags & S_APPEND))
        err = -EPERM;
    if (!err) {
        err = get_inode_write_access(in);
        if (!err) {
            err = break_lease(in, O_WRONLY);
            if (!err)
                err = truncate_dentry_size(p->dentry, length, 0, nullptr);
            put_inode_write_access(in);
        }
    }
    mnt_drop_write(p->mnt);
    return err;
}

long truncate_user_path(const char __user* name, s64 length)
{
    return on_user_path(AT_FDCWD, name, WALK_FOLLOW, [&](const path* p) { return vfs_truncate(p, length); });
}

long ftruncate_fd(unsigned fd, s64 length, bool small)
{
    if (length < 0)
        return -EINVAL;
    fd_ref f = fd_ref_from_word(__fdget(fd));
    if (!f.file)
        return -EBADF;
    filp* file = f.file;
    if (file->f_flags & OF_LARGEFILE)
        small = false;
    inode* in = file->f_inode;
    long err;
    if (!S_ISREG(in->i_mode) || !(file->f_mode & FM_WRITE))
        err = -EINVAL;
    else if (small && length > 0x7fffffff)
        err = -EINVAL;
    else if (in->i_flags & S_APPEND)
        err = -EPERM;
    else {
        sb_start_write(in->i_sb);
        err = truncate_dentry_size(file->f_path.dentry, length, ATTR_MTIME | ATTR_CTIME, file);
        sb_end_write(in->i_sb);
    }
    fdput(f);
    return err;
}

long vfs_fallocate(filp* file, int mode, s64 offset, s64 len)
{
    inode* in = file->f_inode;
    if (offset < 0 || len <= 0)
        return -EINVAL;
    if (mode & ~FALLOC_FL_SUPPORTED)
        return -EOPNOTSUPP;
    if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) ==
        (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
        return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
        return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE))
        return -EINVAL;
    if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE))
        return -EINVAL;
    if ((mode & FALLOC_FL_UNSHARE_RANGE) &&
        (mode & ~(FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE)))
        return -EINVAL;
    if (!(file->f_mode & FM_WRITE))
        return -EBADF;
    if ((mode & ~FALLOC_FL_KEEP_SIZE) && (in->i_flags & S_APPEND))
        return -EPERM;
    if (in->i_flags & S_IMMUTABLE)
        return -EPERM;
    if (in->i_flags & S_SWAPFILE)
        return -ETXTBSY;
    if (S_ISFIFO(in->i_mode))
        return -ESPIPE;
    if (S_ISDIR(in->i_mode))
        return -EISDIR;
    if (!S_ISREG(in->i_mode) && !S_ISBLK(in->i_mode))
        return -ENODEV;
    s64 end = s64(u64(offset) + u64(len));
    if (end > in->i_sb->s_maxbytes || end < 0)
        return -EFBIG;
    if (!file->f_op->fallocate)
        return -EOPNOTSUPP;
    bool regular = S_ISREG(in->i_mode);
    if (regular)
        sb_start_write(in->i_sb);
    long ret = file->f_op->fallocate(file, mode, offset, len);
    // Even a request that changed no size changed the file.
    if (ret == 0)
        fsnotify_modify(file);
    if (regular)
        sb_end_write(in->i_sb);
    return ret;
}

long sys_truncate(const char __user* name, s32 length)
{
    return truncate_user_path(name, length);
}

long sys_truncate64(const char __user* name, s64 length)
{
    return truncate_user_path(name, length);
}

long sys_ftruncate(unsigned fd, u32 length)
{
    return ftruncate_fd(fd, s64(length), true);
}

long sys_ftruncate64(unsigned fd, s64 length)
{
    return ftruncate_fd(fd, length, false);
}

long sys_fallocate(int fd, int mode, s64 offset, s64 len)
{
    fd_ref f = fd_ref_from_word(__fdget(unsigned(fd)));
    if (!f.file)
        return -EBADF;
    long err = vfs_fallocate(f.file, mode, offset, len);
    fdput(f);
    return err;
}

// ---- access ----

long access_check_at(int dfd, const char __user* name, int mode)
{
    if (mode & ~(PERM_READ | PERM_WRITE | PERM_EXEC))
        return -EINVAL;
    const cred* old = access_override_creds();
    if (!old)
        return -ENOMEM;
    long err = on_user_path(dfd, name, WALK_FOLLOW, [&](const path* p) { return check_access(p, mode); });
    const cred* ours = current_cred();
    revert_creds(old);
    put_cred(ours);
    return err;
}

long sys_access(const char __user* name, int mode)
{
    return access_check_at(AT_FDCWD, name, mode);
}

long sys_faccessat(int dfd, const char __user* name, int mode)
{
    return access_check_at(dfd, name, mode);
}

// ---- working and root directory ----

long chdir_path(const char __user* name)
{
    return on_user_path(AT_FDCWD, name, WALK_FOLLOW | WALK_DIRECTORY, chdir_to);
}

long kern_chdir_path(const char* name)
{
    return on_kernel_path(name, chdir_path);
}

long chroot_path(const char __user* name)
{
    return on_user_path(AT_FDCWD, name, WALK_FOLLOW | WALK_DIRECTORY, chroot_to);
}

long kern_chroot_path(const char* name)
{
    return on_kernel_path(name, chroot_path);
}

long sys_chdir(const char __user* name)
{
    return chdir_path(name);
}

long sys_fchdir(unsigned fd)
{
    fd_ref f = fd_ref_from_word(fdget_raw_light(fd));
    if (!f.file)
        return -EBADF;
    long err = d_is_dir(f.file->f_path.dentry) ? chdir_to(&f.file->f_path) : -ENOTDIR;
    fdput(f);
    return err;
}

long sys_chroot(const char __user* name)
{
    return chroot_path(name);
}

// ---- mode and ownership ----

int chmod_path_common(const path* p, u16 mode)
{
    int err = mnt_want_write(p->mnt);
    if (err)
        return err;
    // The type bits are the file's own; only the permission bits are the caller's.
    err = change_with_delegation(p->dentry, [&](iattr* attr, inode* in) {
        attr->ia_mode = u16((mode & MODE_PERMISSION_BITS) | (in->i_mode & ~MODE_PERMISSION_BITS));
        attr->ia_valid = ATTR_MODE | ATTR_CTIME;
    });
    mnt_drop_write(p->mnt);
    return err;
}

int chown_path_common(const path* p, u32 uid, u32 gid)
{
    user_namespace* ns = current_user_ns();
    iattr request{};
    request.ia_valid = ATTR_CTIME;
    if (uid != u32(-1)) {
        kuid_t k = make_kuid(ns, uid);
        if (!uid_valid(k))
            return -EINVAL;
        request.ia_uid = k;
        request.ia_valid |= ATTR_UID;
    }
    if (gid != u32(-1)) {
        kgid_t k = make_kgid(ns, gid);
        if (!gid_valid(k))
            return -EINVAL;
        request.ia_gid = k;
        request.ia_valid |= ATTR_GID;
    }
    // A file that changes hands loses the privileges its old owner gave it.
    if (!S_ISDIR(d_inode(p->dentry)->i_mode))
        request.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
    return change_with_delegation(p->dentry, [&](iattr* attr, inode*) { *attr = request; });
}

long fchmodat_path(int dfd, const char __user* name, u16 mode)
{
    return on_user_path(dfd, name, WALK_FOLLOW, [&](const path* p) { return chmod_path_common(p, mode); });
}

long fchownat_path(int dfd, const char __user* name, u32 uid, u32 gid, int flags)
{
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    unsigned lookup = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
    if (flags & AT_EMPTY_PATH)
        lookup |= WALK_EMPTY;
    return on_user_path(dfd, name, lookup, [&](const path* p) -> long {
        int err = mnt_want_write(p->mnt);
        if (err)
            return err;
        err = chown_path_common(p, uid, gid);
        mnt_drop_write(p->mnt);
        return err;
    });
}

long fchmod_fd(unsigned fd, u16 mode)
{
    fd_ref f = fd_ref_from_word(__fdget(fd));
    if (!f.file)
        return -EBADF;
    long err = chmod_path_common(&f.file->f_path, mode);
    fdput(f);
    return err;
}

long fchown_fd(unsigned fd, u32 uid, u32 gid)
{
    fd_ref f = fd_ref_from_word(__fdget(fd));
    if (!f.file)
        return -EBADF;
    long err = mnt_want_write_file(f.file);
    if (!err) {
        err = chown_path_common(&f.file->f_path, uid, gid);
        mnt_drop_write_file(f.file);
    }
    fdput(f);
    return err;
}

long sys_chmod(const char __user* name, unsigned mode)
{
    return fchmodat_path(AT_FDCWD, name, u16(mode));
}

long sys_fchmod(unsigned fd, unsigned mode)
{
    return fchmod_fd(fd, u16(mode));
}

long sys_fchmodat(int dfd, const char __user* name, unsigned mode)
{
    return fchmodat_path(dfd, name, u16(mode));
}

long sys_chown(const char __user* name, u32 uid, u32 gid)
{
    return fchownat_path(AT_FDCWD, name, uid, gid, 0);
}

long sys_lchown(const char __user* name, u32 uid, u32 gid)
{
    return fchownat_path(AT_FDCWD, name, uid, gid, AT_SYMLINK_NOFOLLOW);
}

long sys_fchownat(int dfd, const char __user* name, u32 uid, u32 gid, int flags)
{
    return fchownat_path(dfd, name, uid, gid, flags);
}

long sys_fchown(unsigned fd, u32 uid, u32 gid)
{
    return fchown_fd(fd, uid, gid);
}

}  // namespace varnu
