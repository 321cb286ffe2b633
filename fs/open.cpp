// Opening and closing: the open flags of open, openat and creat turned into an open request
// for the name walk, the common set-up every open of an inode runs, the kernel-internal opens,
// the helpers drivers call from their open operation, and the close of one descriptor.
//
// A descriptor is reserved before the walk and installed only after a successful open, so a
// failed open never leaves a visible descriptor. A file whose set-up failed has no FM_OPENED
// and is released without release, unlocking or notification.
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dnotify.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/errseq.h>
#include <varnu/address_space.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/filelock.h>
#include <varnu/fs.h>
#include <varnu/fsnotify.h>
#include <varnu/inode.h>
#include <varnu/module.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
#include <varnu/readahead.h>
#include <varnu/sched.h>
#include <varnu/tty.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>


namespace varnu {

namespace {

// Larger files need OF_LARGEFILE on this 32-bit system.
constexpr s64 MAX_NON_LFS = 0x7fffffff;

// The flags of a creation that mean nothing once the file is open.
constexpr u32 CREATION_ONLY_FLAGS = O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC;

// The permission, set-id and sticky bits a creation takes from the caller's mode.
constexpr u16 CREATE_MODE_BITS = 0xfff;

// The table of path-only files: no I/O at all.
const file_operations empty_fops = {};

bool special_file(umode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// Write access on the inode: refused while it is denied (a negative count: being executed).
int inode_get_write_access(inode* inode)
{
    int v = atomic_read(&inode->i_writecount);
    do {
        if (v < 0)
            return -ETXTBSY;
    } while (!atomic_try_cmpxchg(&inode->i_writecount, &v, v + 1));
    return 0;
}

}  // namespace

// ---- the open request ----

int build_open_request(u32 flags, u16 mode, open_request* op)
{
    u32 acc_mode;
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        acc_mode = PERM_READ;
        break;
    case O_WRONLY:
        acc_mode = PERM_WRITE;
        break;
    default:
        acc_mode = PERM_READ | PERM_WRITE;
        break;
    }
    // Unknown bits are dropped, never refused: old programs pass garbage there.
    flags &= VALID_OPEN_FLAGS;
    op->mode = (flags & (O_CREAT | OF_TMPFILE)) ? u16((mode & CREATE_MODE_BITS) | S_IFREG) : 0;
    if (flags & OF_SYNC)
        flags |= O_DSYNC;
    if (flags & OF_TMPFILE) {
        if ((flags & (O_TMPFILE | O_CREAT)) != O_TMPFILE || !(acc_mode & PERM_WRITE))
            return -EINVAL;
    } else if (flags & OF_PATH) {
        flags &= O_DIRECTORY | O_NOFOLLOW | OF_PATH;
        acc_mode = 0;
    }
    op->open_flag = s32(flags);
    if (flags & O_TRUNC)
        acc_mode |= PERM_WRITE;
    if (flags & O_APPEND)
        acc_mode |= PERM_APPEND;
    op->acc_mode = s32(acc_mode);

    u32 intent = (flags & OF_PATH) ? 0 : WALK_OPEN;
    if (flags & O_CREAT) {
        intent |= WALK_CREATE;
        if (flags & O_EXCL)
            intent |= WALK_EXCL;
    }
    op->intent = s32(intent);

    u32 lookup_flags = 0;
    if (flags & O_DIRECTORY)
        lookup_flags |= WALK_DIRECTORY;
    if (!(flags & O_NOFOLLOW))
        lookup_flags |= WALK_FOLLOW;
    op->lookup_flags = s32(lookup_flags);
    return 0;
}

// ---- the common open ----

int open_file_setup(filp* f, inode* inode, int (*open)(struct inode*, filp*))
{
    int error;
    path_get(&f->f_path);
    f->f_inode = inode;
    f->f_mapping = inode->i_mapping;
    f->f_wb_err = errseq_sample(&f->f_mapping->wb_err);

    if (f->f_flags & OF_PATH) {
        f->f_mode = FM_PATH | FM_OPENED;
        f->f_op = &empty_fops;
        return 0;
    }
    if ((f->f_flags & OF_EXEC) && !S_ISREG(inode->i_mode)) {
        error = -EACCES;
        goto unwind_path;
    }
    if ((f->f_mode & FM_WRITE) && !special_file(inode->i_mode)) {
        error = inode_get_write_access(inode);
        if (error)
            goto unwind_path;
        error = mount_get_write_count(f->f_path.mnt);
        if (error) {
            atomic_dec(&inode->i_writecount);
            goto unwind_path;
        }
        f->f_mode |= FM_WRITER;
    }
    if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
        f->f_mode |= FM_ATOMIC_POS;

    f->f_op = inode->i_fop;
    if (WARN_ON(!f->f_op) || !try_module_get(f->f_op->owner)) {
        f->f_op = nullptr;
        error = -ENODEV;
        goto unwind_module;
    }
    error = break_lease(inode, f->f_flags);
    if (error)
        goto unwind_module;

    // The open operation may take these away (nonseekable_open, stream_open).
    f->f_mode |= FM_LSEEK | FM_PREAD | FM_PWRITE;
    if (!open)
        open = f->f_op->open;
    if (open) {
        error = open(inode, f);
        if (error > 0) {
            WARN_ONCE(1, "open operation returned %d\n", error);
            error = -EINVAL;
        }
        if (error)
            goto unwind_module;
    }
    f->f_mode |= FM_OPENED;
    if ((f->f_mode & (FM_READ | FM_WRITE)) == FM_READ)
        atomic_inc(&inode->i_readcount);
    file_set_can_io(f);
    f->f_write_hint = 0;
    f->f_flags &= ~CREATION_ONLY_FLAGS;
    file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);

    // Fully open by now: the caller's fput runs the normal release.
    if ((f->f_flags & OF_DIRECT) && (!f->f_mapping->a_ops || !f->f_mapping->a_ops->direct_IO))
        return -EINVAL;
    return 0;

unwind_module:
    if (f->f_op)
        module_put(f->f_op->owner);
    f->f_op = nullptr;
    if (f->f_mode & FM_WRITER) {
        atomic_dec(&inode->i_writecount);
        mount_put_write_count(f->f_path.mnt);
        f->f_mode &= ~FM_WRITER;
    }
unwind_path:
    path_put(&f->f_path);
    f->f_path.mnt = nullptr;
    f->f_path.dentry = nullptr;
    f->f_inode = nullptr;
    return error;
}

int open_path_file(const path* p, filp* file)
{
    file->f_path = *p;
    return open_file_setup(file, p->dentry->d_inode, nullptr);
}

filp* dentry_open(const path* p, int flags, const cred* cred)
{
    BUG_ON(!p->mnt);
    filp* f = alloc_filp(u32(flags), cred);
    if (IS_ERR(f))
        return f;
    int error = open_path_file(p, f);
    if (error) {
        fput(f);
        return ERR_PTR<filp>(error);
    }
    return f;
}

int dentry_open_into(unsigned fd, path* p, int flags)
{
    filp* f = dentry_open(p, flags, current_cred());
    path_put(p);
    if (IS_ERR(f)) {
        put_unused_fd(fd);
        return int(PTR_ERR(f));
    }
    fd_install(fd, f);
    return int(fd);
}

filp* open_with_fake_path(const path* p, int flags, inode* inode, const cred* cred)
{
    filp* f = alloc_filp_noaccount(u32(flags), cred);
    if (IS_ERR(f))
        return f;
    f->f_path = *p;
    int error = open_file_setup(f, inode, nullptr);
    if (error) {
        fput(f);
        return ERR_PTR<filp>(error);
    }
    return f;
}

int finish_open(filp* file, dentry* dentry, int (*open)(inode*, filp*))
{
    BUG_ON(file->f_mode & FM_OPENED);
    file->f_path.dentry = dentry;
    return open_file_setup(file, dentry->d_inode, open);
}

int finish_no_open(filp* file, dentry* dentry)
{
    file->f_path.dentry = dentry;
    return 0;
}

int generic_file_open(inode* inode, filp* file)
{
    if (!(file->f_flags & OF_LARGEFILE) && inode->i_size > MAX_NON_LFS)
        return -EOVERFLOW;
    return 0;
}

int nonseekable_open(inode* inode, filp* file)
{
    file->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
    return 0;
}

int stream_open(inode* inode, filp* file)
{
    file->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE | FM_ATOMIC_POS);
    file->f_mode |= FM_STREAM;
    return 0;
}

char* file_path(filp* file, char* buf, int buflen)
{
    return d_path(&file->f_path, buf, buflen);
}

// ---- opening by name ----

filp* open_file_by_name(filename* name, int flags, u16 mode)
{
    open_request op;
    int err = build_open_request(u32(flags), mode, &op);
    if (err)
        return ERR_PTR<filp>(err);
    return open_by_name_walk(AT_FDCWD, name, &op);
}

filp* filp_open(const char* filename, int flags, u16 mode)
{
    struct filename* name = getname_from_kernel(filename);
    if (IS_ERR(name))
        return ERR_PTR<filp>(PTR_ERR(name));
    filp* file = open_file_by_name(name, flags, mode);
    put_filename(name);
    return file;
}

filp* file_open_root(dentry* root, mount_public* mnt, const char* filename, int flags, u16 mode)
{
    open_request op;
    int err = build_open_request(u32(flags), mode, &op);
    if (err)
        return ERR_PTR<filp>(err);
    return open_by_name_from_root(root, mnt, filename, &op);
}

long open_name_to_fd(int dfd, const char __user* filename, int flags, u16 mode)
{
    open_request op;
    int err = build_open_request(u32(flags), mode, &op);
    if (err)
        return err;
    struct filename* name = getname_user(filename);
    if (IS_ERR(name))
        return PTR_ERR(name);
    // The caller's flags, O_CLOEXEC included, go to the descriptor.
    int fd = get_unused_fd_flags(unsigned(flags));
    if (fd >= 0) {
        filp* f = open_by_name_walk(dfd, name, &op);
        if (IS_ERR(f)) {
            put_unused_fd(unsigned(fd));
            fd = int(PTR_ERR(f));
        } else {
            fsnotify_open(f);
            fd_install(unsigned(fd), f);
        }
    }
    put_filename(name);
    return fd;
}

long sys_open(const char __user* filename, int flags, unsigned mode)
{
    return open_name_to_fd(AT_FDCWD, filename, flags, u16(mode & 0xffff));
}

long sys_openat(int dfd, const char __user* filename, int flags, unsigned mode)
{
    return open_name_to_fd(dfd, filename, flags, u16(mode & 0xffff));
}

long sys_creat(const char __user* pathname, unsigned mode)
{
    return open_name_to_fd(AT_FDCWD, pathname, O_CREAT | O_WRONLY | O_TRUNC, u16(mode & 0xffff));
}

// ---- closing ----

int filp_close(filp* file, files_table* owner)
{
    if (!atomic_read(&file->f_count)) {
        pr_err("VFS: Close: file count is 0\n");
        return 0;
    }
    int retval = 0;
    if (file->f_op && file->f_op->flush)
        retval = file->f_op->flush(file, owner);
    if (!(file->f_mode & FM_PATH)) {
        dnotify_drop_owner(file, owner);
        locks_remove_posix(file, owner);
    }
    fput(file);
    return retval;
}

long sys_close(unsigned fd)
{
    int retval = __close_fd(current->files, fd);
    // The descriptor is gone whatever the flush said: a restart would close another file.
    if (retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
        retval == -ERESTART_RESTARTBLOCK)
        retval = -EINTR;
    return retval;
}

long sys_vhangup()
{
    if (!capable(CAP_SYS_TTY_CONFIG))
        return -EPERM;
    tty_hangup_current();
    return 0;
}

}  // namespace varnu
