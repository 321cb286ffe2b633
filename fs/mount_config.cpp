// Mounting in steps that user space drives through descriptors: a configuration descriptor
// (an anonymous file "[fscontext]" whose private data is a context) collects parameters,
// creates or reconfigures a superblock and hands out the context log through read(); a
// created configuration becomes a detached mount; a mount can be opened or cloned into a
// detached tree, and a mount, attached or detached, moved to a place in the tree.
//
// Every call on one configuration descriptor holds the context's uapi_mutex; the phase of the
// context says which call may come next. A detached tree lives in an anonymous mount
// namespace until it is moved into the tree or the last descriptor on it is closed (the
// need-unmount bit of that file dissolves it then).
#include <varnu/anon_inodes.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fs_context.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/nsproxy.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/mount.h>

#include "mount.h"

namespace varnu {

namespace {

// ---- user copies ------------------------------------------------------------------------------

// A kernel copy of a user string shorter than max bytes: -EINVAL when no NUL comes within
// max bytes, -EFAULT on a fault, -ENOMEM.
char* copy_user_string(const char __user* s, long max)
{
    auto* buf = static_cast<char*>(kmalloc(size_t(max), GFP_KERNEL));
    if (!buf)
        return ERR_PTR<char>(-ENOMEM);
    long n = strncpy_from_user(buf, s, max);
    if (n < 0 || n == max) {
        kfree(buf);
        return ERR_PTR<char>(n < 0 ? int(n) : -EINVAL);
    }
    return buf;
}

// len user bytes and a terminating zero.
char* copy_user_blob(const void __user* src, size_t len)
{
    auto* buf = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    if (!buf)
        return ERR_PTR<char>(-ENOMEM);
    if (user_copy_in(buf, src, len)) {
        kfree(buf);
        return ERR_PTR<char>(-EFAULT);
    }
    buf[len] = '\0';
    return buf;
}

// ---- the configuration descriptor ---------------------------------------------------------

fs_context* context_of(filp* f)
{
    return f->f_op == &config_descriptor_fops ? static_cast<fs_context*>(f->private_data)
                                              : nullptr;
}

// Hands out the oldest message; one read takes one message, whole or not at all.
ssize_t config_read(filp* file, char __user* buf, size_t len, s64* pos)
{
    fs_context* fc = static_cast<fs_context*>(file->private_data);
    int err = mutex_lock_interruptible(&fc->uapi_mutex);
    if (err)
        return err;
    mount_log* log = fc->log;
    if (!log || log->head == log->tail) {
        mutex_unlock(&fc->uapi_mutex);
        return -ENODATA;
    }
    unsigned slot = log->tail & (MOUNT_LOG_SLOTS - 1);
    const char* text = log->buffer[slot];
    bool need_free = log->need_free & (1u << slot);
    log->buffer[slot] = nullptr;
    log->need_free &= u8(~(1u << slot));
    log->tail++;
    mutex_unlock(&fc->uapi_mutex);

    size_t n = strlen(text);
    ssize_t ret;
    if (n > len)
        ret = -EMSGSIZE;  // consumed all the same: the reader cannot be stuck behind it
    else if (user_copy_out(buf, text, n))
        ret = -EFAULT;
    else
        ret = ssize_t(n);
    if (need_free)
        kfree(text);
    return ret;
}

int config_release(inode* in, filp* file)
{
    fs_context* fc = static_cast<fs_context*>(file->private_data);
    if (fc) {
        file->private_data = nullptr;
        put_fs_context(fc);
    }
    return 0;
}

int attach_log(fs_context* fc)
{
    auto* log = static_cast<mount_log*>(kzalloc(sizeof(mount_log), GFP_KERNEL));
    if (!log)
        return -ENOMEM;
    refcount_set(&log->usage, 1);
    log->owner = fc->fs_type->owner;
    fc->log = log;
    return 0;
}

// The descriptor takes over the context, or the context goes.
long open_config_descriptor(fs_context* fc, bool cloexec)
{
    int err = attach_log(fc);
    if (err) {
        put_fs_context(fc);
        return err;
    }
    int fd = anon_inode_getfd("[fscontext]", &config_descriptor_fops, fc,
                              O_RDWR | (cloexec ? O_CLOEXEC : 0));
    if (fd < 0)
        put_fs_context(fc);
    return fd;
}

// ---- feeding a configuration -----------------------------------------------------------------

// The table of what each command takes: 0, or -EINVAL / -EOPNOTSUPP.
int check_config_args(unsigned cmd, const char __user* key, const void __user* value, int aux)
{
    switch (cmd) {
    case CONFIG_SET_FLAG:
        return key && !value && aux == 0 ? 0 : -EINVAL;
    case CONFIG_SET_STRING:
        return key && value && aux == 0 ? 0 : -EINVAL;
    case CONFIG_SET_BLOB:
        return key && value && aux > 0 && aux <= MCFG_BLOB_MAX ? 0 : -EINVAL;
    case CONFIG_SET_PATH:
    case CONFIG_SET_PATH_EMPTY:
        return key && value && (aux >= 0 || aux == AT_FDCWD) ? 0 : -EINVAL;
    case CONFIG_SET_FD:
        return key && !value && aux >= 0 ? 0 : -EINVAL;
    case CONFIG_CMD_CREATE:
    case CONFIG_CMD_RECONFIGURE:
        return !key && !value && aux == 0 ? 0 : -EINVAL;
    default:
        return -EOPNOTSUPP;
    }
}

// Copies the value the command names into param (key already set).
int copy_config_value(unsigned cmd, const void __user* value, int aux, mount_param* param)
{
    switch (cmd) {
    case CONFIG_SET_FLAG:
        param->type = MPARAM_FLAG;
        return 0;
    case CONFIG_SET_STRING: {
        char* s = copy_user_string(static_cast<const char __user*>(value), MCFG_STRING_MAX);
        if (IS_ERR(s))
            return int(PTR_ERR(s));
        param->type = MPARAM_STRING;
        param->string = s;
        param->size = u32(strlen(s));
        // A path in a string names it from the working directory, as a path argument does.
        param->dirfd = AT_FDCWD;
        return 0;
    }
    case CONFIG_SET_BLOB: {
        char* b = copy_user_blob(value, size_t(aux));
        if (IS_ERR(b))
            return int(PTR_ERR(b));
        param->type = MPARAM_BLOB;
        param->blob = b;
        param->size = u32(aux);
        return 0;
    }
    case CONFIG_SET_PATH:
    case CONFIG_SET_PATH_EMPTY: {
        u32 flags = cmd == CONFIG_SET_PATH_EMPTY ? WALK_EMPTY : 0;
        filename* name = getname_user_flags(static_cast<const char __user*>(value), flags,
                                            nullptr);
        if (IS_ERR(name))
            return int(PTR_ERR(name));
        param->type = cmd == CONFIG_SET_PATH_EMPTY ? MPARAM_FILENAME_EMPTY : MPARAM_FILENAME;
        param->name = name;
        param->dirfd = aux;
        param->size = u32(strlen(name->name));
        return 0;
    }
    case CONFIG_SET_FD: {
        filp* f = fget(unsigned(aux));
        if (!f)
            return -EBADF;
        param->type = MPARAM_FILE;
        param->file = f;
        param->dirfd = aux;
        return 0;
    }
    default:
        return 0;
    }
}

void free_config_value(mount_param* param)
{
    switch (param->type) {
    case MPARAM_STRING:
        kfree(param->string);  // null when the context took it over
        break;
    case MPARAM_BLOB:
        kfree(param->blob);
        break;
    case MPARAM_FILENAME:
    case MPARAM_FILENAME_EMPTY:
        put_filename(param->name);
        break;
    case MPARAM_FILE:
        fput(param->file);
        break;
    default:
        break;
    }
}

int config_create(fs_context* fc)
{
    if (fc->phase != FS_CONTEXT_CREATE_PARAMS)
        return -EBUSY;
    if (!mount_capable_check(fc))
        return -EPERM;
    fc->phase = FS_CONTEXT_CREATING;
    int err = vfs_get_tree(fc);
    if (err) {
        fc->phase = FS_CONTEXT_FAILED;
        return err;
    }
    // A new superblock comes back with its umount lock held.
    up_write(&fc->root->d_sb->s_umount);
    fc->phase = FS_CONTEXT_AWAITING_MOUNT;
    return 0;
}

int config_reconfigure(fs_context* fc)
{
    if (fc->phase != FS_CONTEXT_RECONF_PARAMS)
        return -EBUSY;
    fc->phase = FS_CONTEXT_RECONFIGURING;
    superblock* sb = fc->root->d_sb;
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
        fc->phase = FS_CONTEXT_FAILED;
        return -EPERM;
    }
    down_write(&sb->s_umount);
    int err = reconfigure_superblock(fc);
    up_write(&sb->s_umount);
    if (err) {
        fc->phase = FS_CONTEXT_FAILED;
        return err;
    }
    clean_mount_context(fc);
    return 0;
}

int config_command(fs_context* fc, unsigned cmd, mount_param* param)
{
    int err = mutex_lock_interruptible(&fc->uapi_mutex);
    if (err)
        return err;
    err = refresh_mount_context(fc);
    if (!err) {
        switch (cmd) {
        case CONFIG_CMD_CREATE:
            err = config_create(fc);
            break;
        case CONFIG_CMD_RECONFIGURE:
            err = config_reconfigure(fc);
            break;
        default:
            if (fc->phase != FS_CONTEXT_CREATE_PARAMS && fc->phase != FS_CONTEXT_RECONF_PARAMS)
                err = -EBUSY;
            else
                err = vfs_parse_fs_param(fc, param);
            break;
        }
    }
    mutex_unlock(&fc->uapi_mutex);
    return err;
}

// ---- detached trees -------------------------------------------------------------------------

user_namespace* caller_mount_owner()
{
    return current->nsproxy->mnt_ns->user_ns;
}

// The mount flags the attributes of a detached mount ask for, or -EINVAL.
long attributes_to_mount_flags(unsigned attr)
{
    if (attr & ~0xffu)
        return -EINVAL;
    u32 flags = 0;
    if (attr & MNTATTR_RDONLY)
        flags |= MFLAG_READONLY;
    if (attr & MNTATTR_NOSUID)
        flags |= MFLAG_NOSUID;
    if (attr & MNTATTR_NODEV)
        flags |= MFLAG_NODEV;
    if (attr & MNTATTR_NOEXEC)
        flags |= MFLAG_NOEXEC;
    if (attr & MNTATTR_NODIRATIME)
        flags |= MFLAG_NODIRATIME;
    switch (attr & MNTATTR_ATIME) {
    case MNTATTR_RELATIME:
        flags |= MFLAG_RELATIME;
        break;
    case MNTATTR_NOATIME:
        flags |= MFLAG_NOATIME;
        break;
    case MNTATTR_STRICTATIME:
        break;
    default:
        return -EINVAL;
    }
    return flags;
}

// Makes a detached mount of the created configuration and installs a descriptor on it.
long make_detached_mount(fs_context* fc, u32 mnt_flags, bool cloexec)
{
    // A failed configuration is busy for good, whether or not a root was left behind.
    if (fc->phase == FS_CONTEXT_FAILED)
        return -EBUSY;
    if (!fc->root)
        return -EINVAL;
    if (mount_too_revealing_check(fc->root->d_sb, &mnt_flags)) {
        pr_warn("VFS: Mount too revealing\n");
        return -EPERM;
    }
    if (fc->phase != FS_CONTEXT_AWAITING_MOUNT)
        return -EBUSY;
    if (fc->sb_flags & SB_MANDLOCK) {
        pr_warn("VFS: \"mand\" mount option not supported\n");
        return -EPERM;
    }

    mount_public* newmount = vfs_create_mount(fc);
    if (IS_ERR(newmount))
        return PTR_ERR(newmount);
    path p = {newmount, dget(fc->root)};
    newmount->mnt_flags = mnt_flags;
    clean_mount_context(fc);

    mount_namespace* ns = alloc_mount_namespace(caller_mount_owner(), mount_ns_anon::yes);
    if (IS_ERR(ns)) {
        path_put(&p);
        return PTR_ERR(ns);
    }
    mount* m = real_mount(newmount);
    m->mnt_ns = ns;
    ns->root = m;
    ns->mounts = 1;
    list_push_back(&m->mnt_list, &ns->list);
    mntget(newmount);  // the namespace's

    long ret;
    filp* file = dentry_open(&p, OF_PATH, fc->cred);
    if (IS_ERR(file)) {
        dissolve_detached_mount(newmount);
        ret = PTR_ERR(file);
    } else {
        file->f_mode |= FM_NEED_UNMOUNT;
        int fd = get_unused_fd_flags(cloexec ? O_CLOEXEC : 0);
        if (fd < 0) {
            fput(file);  // dissolves the tree
            ret = fd;
        } else {
            fd_install(unsigned(fd), file);
            ret = fd;
        }
    }
    path_put(&p);
    return ret;
}

// A detached copy of the mount (or subtree) at p in a new anonymous namespace; p's mount is
// replaced by the copy's root.
int clone_into_detached_tree(path* p, bool recursive)
{
    mount_namespace* ns = alloc_mount_namespace(caller_mount_owner(), mount_ns_anon::yes);
    if (IS_ERR(ns))
        return int(PTR_ERR(ns));
    mount_tree_lock();
    mount* copy = mount_loopback_copy(p, recursive);
    if (IS_ERR(copy)) {
        mount_tree_unlock();
        free_mount_namespace(ns);
        return int(PTR_ERR(copy));
    }
    mount_hash_lock();
    for (mount* m = copy; m; m = mount_next_in_tree(m, copy)) {
        m->mnt_ns = ns;
        ns->mounts++;
    }
    ns->root = copy;
    // The copies are linked through mnt_list; the namespace's head joins that ring.
    list_push_back(&ns->list, &copy->mnt_list);
    mntget(&copy->mnt);
    mount_hash_unlock();
    mount_tree_unlock();
    mntput(p->mnt);
    p->mnt = &copy->mnt;
    return 0;
}

// The walk flags of a call's three lookup choices.
unsigned walk_flags(bool follow, bool automount, bool empty_path)
{
    return (follow ? WALK_FOLLOW : 0) | (automount ? WALK_AUTOMOUNT : 0) |
           (empty_path ? WALK_EMPTY : 0);
}

}  // namespace

const file_operations config_descriptor_fops = {
    .llseek = no_llseek,
    .read = config_read,
    .release = config_release,
};

// ---- the system calls -----------------------------------------------------------------------

long sys_mount_config_open(const char __user* type_name, unsigned flags)
{
    if (!mount_allowed())
        return -EPERM;
    if (flags & ~unsigned(MCFG_OPEN_CLOEXEC))
        return -EINVAL;
    char* name = copy_user_string(type_name, PATH_MAX);
    if (IS_ERR(name))
        return PTR_ERR(name);
    fs_type* type = get_fs_type(name);
    kfree(name);
    if (!type)
        return -ENODEV;
    fs_context* fc = fs_context_for_mount(type, 0);
    put_fs_type_ref(type);  // the context holds its own
    if (IS_ERR(fc))
        return PTR_ERR(fc);
    fc->phase = FS_CONTEXT_CREATE_PARAMS;
    return open_config_descriptor(fc, flags & MCFG_OPEN_CLOEXEC);
}

long sys_mount_config_remount(int dfd, const char __user* user_path, unsigned flags)
{
    if (!mount_allowed())
        return -EPERM;
    if (flags & ~0xfu)
        return -EINVAL;
    unsigned lookup = walk_flags(!(flags & MCFG_REMOUNT_NOFOLLOW),
                                 !(flags & MCFG_REMOUNT_NO_AUTOMOUNT),
                                 flags & MCFG_REMOUNT_EMPTY_PATH);
    path p;
    int err = user_path_at(dfd, user_path, lookup, &p);
    if (err)
        return err;
    if (p.mnt->mnt_root != p.dentry) {
        path_put(&p);
        return -EINVAL;
    }
    fs_context* fc = fs_context_for_reconfigure(p.dentry, 0, 0);
    path_put(&p);
    if (IS_ERR(fc))
        return PTR_ERR(fc);
    fc->phase = FS_CONTEXT_RECONF_PARAMS;
    return open_config_descriptor(fc, flags & MCFG_REMOUNT_CLOEXEC);
}

long sys_mount_config_set(int fd, unsigned cmd, const char __user* key,
                          const void __user* value, int aux)
{
    if (fd < 0)
        return -EINVAL;
    int err = check_config_args(cmd, key, value, aux);
    if (err)
        return err;
    filp* f = fget(unsigned(fd));
    if (!f)
        return -EBADF;
    fs_context* fc = context_of(f);
    if (!fc) {
        fput(f);
        return -EINVAL;
    }
    if (fs_context_is_legacy(fc) && cmd >= CONFIG_SET_BLOB && cmd <= CONFIG_SET_FD) {
        fput(f);
        return -EOPNOTSUPP;
    }

    mount_param param = {};
    char* kkey = nullptr;
    if (key) {
        kkey = copy_user_string(key, MCFG_STRING_MAX);
        if (IS_ERR(kkey)) {
            fput(f);
            return PTR_ERR(kkey);
        }
        param.key = kkey;
    }
    err = copy_config_value(cmd, value, aux, &param);
    if (!err) {
        err = config_command(fc, cmd, &param);
        free_config_value(&param);
    }
    kfree(kkey);
    fput(f);
    return err;
}

long sys_mount_config_make(int fd, unsigned flags, unsigned attr_flags)
{
    if (!mount_allowed())
        return -EPERM;
    if (flags & ~unsigned(MCFG_MAKE_CLOEXEC))
        return -EINVAL;
    long mnt_flags = attributes_to_mount_flags(attr_flags);
    if (mnt_flags < 0)
        return mnt_flags;
    filp* f = fget(unsigned(fd));
    if (!f)
        return -EBADF;
    fs_context* fc = context_of(f);
    if (!fc) {
        fput(f);
        return -EINVAL;
    }
    long ret = mutex_lock_interruptible(&fc->uapi_mutex);
    if (!ret) {
        ret = make_detached_mount(fc, u32(mnt_flags), flags & MCFG_MAKE_CLOEXEC);
        mutex_unlock(&fc->uapi_mutex);
    }
    fput(f);
    return ret;
}

long sys_mount_tree_open(int dfd, const char __user* user_path, unsigned flags)
{
    constexpr unsigned valid = MTREE_CLONE | MTREE_NOFOLLOW | MTREE_NO_AUTOMOUNT |
                               MTREE_EMPTY_PATH | MTREE_RECURSIVE | MTREE_CLOEXEC;
    if (flags & ~valid)
        return -EINVAL;
    bool clone = flags & MTREE_CLONE;
    if ((flags & MTREE_RECURSIVE) && !clone)
        return -EINVAL;
    if (clone && !mount_allowed())
        return -EPERM;
    int fd = get_unused_fd_flags(flags & MTREE_CLOEXEC);
    if (fd < 0)
        return fd;

    unsigned lookup = walk_flags(!(flags & MTREE_NOFOLLOW), !(flags & MTREE_NO_AUTOMOUNT),
                                 flags & MTREE_EMPTY_PATH);
    path p;
    int err = user_path_at(dfd, user_path, lookup, &p);
    if (err) {
        put_unused_fd(unsigned(fd));
        return err;
    }

    filp* file;
    if (!clone) {
        file = dentry_open(&p, OF_PATH, current_cred());
    } else {
        err = clone_into_detached_tree(&p, flags & MTREE_RECURSIVE);
        if (err) {
            file = ERR_PTR<filp>(err);
        } else {
            file = dentry_open(&p, OF_PATH, current_cred());
            if (IS_ERR(file))
                dissolve_detached_mount(p.mnt);
            else
                file->f_mode |= FM_NEED_UNMOUNT;
        }
    }
    path_put(&p);
    if (IS_ERR(file)) {
        put_unused_fd(unsigned(fd));
        return PTR_ERR(file);
    }
    fd_install(unsigned(fd), file);
    return fd;
}

long sys_mount_tree_move(int from_dfd, const char __user* from_path, int to_dfd,
                         const char __user* to_path, unsigned flags)
{
    if (!mount_allowed())
        return -EPERM;
    if (flags & ~unsigned(MMOVE_MASK))
        return -EINVAL;
    unsigned from_lookup = walk_flags(flags & MMOVE_FROM_FOLLOW, flags & MMOVE_FROM_AUTOMOUNT,
                                      flags & MMOVE_FROM_EMPTY_PATH);
    unsigned to_lookup = walk_flags(flags & MMOVE_TO_FOLLOW, flags & MMOVE_TO_AUTOMOUNT,
                                    flags & MMOVE_TO_EMPTY_PATH);

    path from, to;
    int err = user_path_at(from_dfd, from_path, from_lookup, &from);
    if (err)
        return err;
    err = user_path_at(to_dfd, to_path, to_lookup, &to);
    if (err) {
        path_put(&from);
        return err;
    }
    err = mount_move(&from, &to);
    path_put(&to);
    path_put(&from);
    return err;
}

}  // namespace varnu
