// The file-handle system calls: name_to_handle_at encodes the file at a path into a user
// handle record, open_by_handle_at opens the file a handle names, on the mount of a
// descriptor, without any path.
#include <varnu/capability.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exportfs.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs_struct.h>
#include <varnu/fsnotify.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>

#include "mount.h"

namespace varnu {

namespace {

constexpr size_t HANDLE_HEADER = sizeof(file_handle_record);
static_assert(HANDLE_HEADER == 8);

// Every dentry will do: the caller's capability stands for the search permissions a path
// walk would have checked.
int accept_any(void*, dentry*)
{
    return 1;
}

// The mount a handle is decoded on, with a reference: the working directory's for AT_FDCWD,
// else the open file's.
int handle_mount(int mountdirfd, vfsmount** out)
{
    if (mountdirfd == AT_FDCWD) {
        path root, pwd;
        get_task_fs_root_and_pwd(current->fs, &root, &pwd);
        *out = mntget(pwd.mnt);
        path_put(&root);
        path_put(&pwd);
        return 0;
    }
    fd_ref f = fd_ref_from_word(__fdget(unsigned(mountdirfd)));
    if (!f.file)
        return -EBADF;
    *out = mntget(f.file->f_path.mnt);
    fdput(f);
    return 0;
}

}  // namespace

long encode_path_to_user_handle(const path* p, void __user* ufh, int __user* mnt_id)
{
    const export_operations* nop = p->dentry->d_sb->s_export_op;
    if (!nop || !nop->fh_to_dentry)
        return -EOPNOTSUPP;

    file_handle_record header;
    if (user_copy_in(&header, ufh, HANDLE_HEADER))
        return -EFAULT;
    if (header.length > MAX_HANDLE_SZ)
        return -EINVAL;
    auto* handle = static_cast<file_handle_record*>(kmalloc(HANDLE_HEADER + header.length, GFP_KERNEL));
    if (!handle)
        return -ENOMEM;

    int words = int(header.length / 4);
    int type = exportfs_encode_fh(p->dentry, reinterpret_cast<u32*>(handle->bytes), &words, 0);
    handle->type = type;
    handle->length = unsigned(words) * 4;

    long ret = 0;
    size_t handle_bytes = handle->length;
    if (handle->length > header.length || type == FILEID_INVALID || type == -ENOSPC) {
        // Only the header goes back: it tells the size the handle needs.
        handle_bytes = 0;
        ret = -EOVERFLOW;
    }
    s32 id = real_mount(p->mnt)->mnt_id;
    if (user_copy_out(mnt_id, &id, sizeof(id)) || user_copy_out(ufh, handle, HANDLE_HEADER + handle_bytes))
        ret = -EFAULT;
    kfree(handle);
    return ret;
}

long name_to_handle_at_syscall(int dfd, const char __user* name, void __user* handle,
                               int __user* mnt_id, int flag)
{
    if (flag & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    unsigned lookup = (flag & AT_SYMLINK_FOLLOW) ? WALK_FOLLOW : 0;
    if (flag & AT_EMPTY_PATH)
        lookup |= WALK_EMPTY;
    path p;
    int err = user_path_at_empty(dfd, name, lookup, &p, nullptr);
    if (err)
        return err;
    long ret = encode_path_to_user_handle(&p, handle, mnt_id);
    path_put(&p);
    return ret;
}

long handle_to_user_path(int mountdirfd, const void __user* ufh, path* out)
{
    if (!capable(CAP_DAC_READ_SEARCH))
        return -EPERM;

    file_handle_record header;
    if (user_copy_in(&header, ufh, HANDLE_HEADER))
        return -EFAULT;
    if (header.length == 0 || header.length > MAX_HANDLE_SZ)
        return -EINVAL;
    auto* handle = static_cast<file_handle_record*>(kmalloc(HANDLE_HEADER + header.length, GFP_KERNEL));
    if (!handle)
        return -ENOMEM;
    *handle = header;
    if (user_copy_in(handle->bytes, static_cast<const char __user*>(ufh) + HANDLE_HEADER, header.length)) {
        kfree(handle);
        return -EFAULT;
    }

    vfsmount* mnt;
    long ret = handle_mount(mountdirfd, &mnt);
    if (ret == 0) {
        dentry* d = exportfs_decode_fh(mnt, reinterpret_cast<const u32*>(handle->bytes),
                                       int(handle->length / 4), handle->type, accept_any, nullptr);
        if (IS_ERR(d)) {
            mntput(mnt);
            ret = PTR_ERR(d);
        } else {
            *out = {mnt, d};
        }
    }
    kfree(handle);
    return ret;
}

long open_by_handle_at_syscall(int mountdirfd, void __user* ufh, int flags)
{
    path p;
    long ret = handle_to_user_path(mountdirfd, ufh, &p);
    if (ret)
        return ret;

    int fd = get_unused_fd_flags(unsigned(flags));
    if (fd < 0) {
        path_put(&p);
        return fd;
    }
    // The path is its own root: the empty name opens it, with the open's own checks.
    filp* file = file_open_root(p.dentry, p.mnt, "", flags, 0);
    if (IS_ERR(file)) {
        put_unused_fd(unsigned(fd));
        ret = PTR_ERR(file);
    } else {
        fsnotify_open(file);
        fd_install(unsigned(fd), file);
        ret = fd;
    }
    path_put(&p);
    return ret;
}

}  // namespace varnu
