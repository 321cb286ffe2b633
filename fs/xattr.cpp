// Extended attributes: the twelve system calls, the VFS layer with its name, size and
// permission rules, handler lookup by name prefix, and the in-memory attribute lists that
// memory-backed file systems keep per inode.
//
// Setting and removing run under the inode lock; getting and listing do not. A delegation
// that has to be broken before a change is waited for only after the inode lock has been
// dropped, and the change then starts over.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/filelock.h>
#include <varnu/fs.h>
#include <varnu/fsnotify.h>
#include <varnu/inode.h>
#include <varnu/lock_guard.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/posix_acl.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>
#include <varnu/xattr.h>

namespace varnu {

namespace {

// The rest of `name` after `prefix`, or null when it does not start with it.
const char* after_prefix(const char* name, const char* prefix)
{
    while (*prefix && *name == *prefix) {
        name++;
        prefix++;
    }
    return *prefix ? nullptr : name;
}

bool has_prefix(const char* name, const char* prefix, size_t len)
{
    return strncmp(name, prefix, len) == 0;
}

// What a handler serves: its namespace prefix, or else its one full name.
const char* xattr_prefix(const xattr_handler* handler)
{
    return handler->prefix ? handler->prefix : handler->name;
}

// Finds the handler for `*name` and moves `*name` past the part the handler serves.
const xattr_handler* xattr_resolve_name(inode* inode, const char** name)
{
    if (!(inode->i_opflags & INODE_OP_XATTR)) {
        if (is_bad_inode(inode))
            return static_cast<const xattr_handler*>(ERR_PTR(-EIO));
        return static_cast<const xattr_handler*>(ERR_PTR(-EOPNOTSUPP));
    }
    for (const xattr_handler* const* h = inode->i_sb->s_xattr; h && *h; h++) {
        const xattr_handler* handler = *h;
        const char* rest = after_prefix(*name, xattr_prefix(handler));
        if (!rest)
            continue;
        // A prefix handler serves names below its prefix, a full-name handler exactly one.
        bool fits = handler->prefix ? *rest != '\0' : *rest == '\0';
        if (!fits) {
            if (*rest == '\0')
                return static_cast<const xattr_handler*>(ERR_PTR(-EINVAL));  // the bare prefix
            continue;
        }
        *name = rest;
        return handler;
    }
    return static_cast<const xattr_handler*>(ERR_PTR(-EOPNOTSUPP));
}

int xattr_permission(inode* inode, const char* name, int mask)
{
    bool write = mask & PERM_WRITE;
    if (write) {
        if (inode->i_flags & (S_IMMUTABLE | S_APPEND))
            return -EPERM;
        // Nothing may be changed on an inode whose owner the caller cannot even name.
        if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
            return -EPERM;
    }
    // The handlers and the capability checks decide for these.
    if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
        has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
        return 0;
    if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
        if (!capable(CAP_SYS_ADMIN))
            return write ? -EPERM : -ENODATA;
        return 0;
    }
    if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
        // User attributes follow the file's own permission bits, which mean nothing on
        // links and device nodes; and on a sticky directory only its owner may change them.
        if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
            return write ? -EPERM : -ENODATA;
        if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && write &&
            !inode_owner_or_capable(inode))
            return -EPERM;
    }
    return inode_permission(inode, mask);
}

// Starts a break of the inode's delegations without waiting. -EWOULDBLOCK hands the inode,
// with a reference, to the caller, which waits once it has dropped the inode lock.
int try_break_deleg(inode* target, inode** delegated_inode)
{
    int error = break_deleg(target, O_WRONLY | O_NONBLOCK);
    if (error == -EWOULDBLOCK && delegated_inode) {
        *delegated_inode = target;
        ihold(target);
    }
    return error;
}

int break_deleg_wait(inode** delegated_inode)
{
    int error = break_deleg(*delegated_inode, O_WRONLY);
    iput(*delegated_inode);
    *delegated_inode = nullptr;
    return error;
}

void notify_attrib(dentry* d)
{
    u32 mask = FSN_ATTRIB;
    if (S_ISDIR(d->d_inode->i_mode))
        mask |= FSN_ISDIR;
    fsnotify_attrib_change(d, mask);
}

}  // namespace

const char* xattr_full_name(const xattr_handler* handler, const char* name)
{
    return name - strlen(xattr_prefix(handler));
}

// ---------------------------------------------------------------------------------------
// Setting

int __vfs_setxattr(dentry* dentry, inode* inode, const char* name, const void* value, size_t size,
                   int flags)
{
    const xattr_handler* handler = xattr_resolve_name(inode, &name);
    if (IS_ERR(handler))
        return int(PTR_ERR(handler));
    if (!handler->set)
        return -EOPNOTSUPP;
    if (size == 0)
        value = "";  // an empty value, which is not a removal
    return handler->set(handler, dentry, inode, name, value, size, flags);
}

namespace {

// The change without the permission checks: the security-attribute mark, the handler and
// the notification.
int __vfs_setxattr_noperm(dentry* dentry, const char* name, const void* value, size_t size, int flags)
{
    inode* inode = dentry->d_inode;
    if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
        inode->i_flags &= ~S_NOSEC;
    if (!(inode->i_opflags & INODE_OP_XATTR))
        return is_bad_inode(inode) ? -EIO : -EOPNOTSUPP;
    int error = __vfs_setxattr(dentry, inode, name, value, size, flags);
    if (error == -EAGAIN)
        return -EOPNOTSUPP;  // the handler left the name to a security module there is none of
    if (!error)
        notify_attrib(dentry);
    return error;
}

}  // namespace

int __vfs_setxattr_locked(dentry* dentry, const char* name, const void* value, size_t size,
                          int flags, inode** delegated_inode)
{
    inode* inode = dentry->d_inode;
    int error = xattr_permission(inode, name, PERM_WRITE);
    if (error)
        return error;
    error = cap_check_setxattr(dentry, name, value, size, flags);
    if (error)
        return error;
    error = try_break_deleg(inode, delegated_inode);
    if (error)
        return error;
    return __vfs_setxattr_noperm(dentry, name, value, size, flags);
}

namespace {

// Runs `change(&delegated_inode)` under the inode lock; when a delegation stood in its way,
// waits for it to be broken and runs it again.
template <typename Change>
int change_breaking_delegations(inode* inode, Change change)
{
    struct inode* delegated_inode = nullptr;
    for (;;) {
        inode_lock(inode);
        int error = change(&delegated_inode);
        inode_unlock(inode);
        if (!delegated_inode)
            return error;
        error = break_deleg_wait(&delegated_inode);
        if (error)
            return error;
    }
}

}  // namespace

int vfs_setxattr(dentry* dentry, const char* name, const void* value, size_t size, int flags)
{
    return change_breaking_delegations(dentry->d_inode, [&](inode** delegated_inode) {
        return __vfs_setxattr_locked(dentry, name, value, size, flags, delegated_inode);
    });
}

// ---------------------------------------------------------------------------------------
// Getting

ssize_t __vfs_getxattr(dentry* dentry, inode* inode, const char* name, void* value, size_t size)
{
    const xattr_handler* handler = xattr_resolve_name(inode, &name);
    if (IS_ERR(handler))
        return int(PTR_ERR(handler));
    if (!handler->get)
        return -EOPNOTSUPP;
    return handler->get(handler, dentry, inode, name, value, size);
}

int getxattr_alloc_buffer(dentry* dentry, const char* name, char** xattr_value, size_t xattr_size,
                          gfp_t flags)
{
    inode* inode = dentry->d_inode;
    int error = xattr_permission(inode, name, PERM_READ);
    if (error)
        return error;
    const xattr_handler* handler = xattr_resolve_name(inode, &name);
    if (IS_ERR(handler))
        return int(PTR_ERR(handler));
    if (!handler->get)
        return -EOPNOTSUPP;
    error = handler->get(handler, dentry, inode, name, nullptr, 0);
    if (error < 0)
        return error;

    char* value = *xattr_value;
    if (!value || size_t(error) > xattr_size) {
        value = static_cast<char*>(krealloc(*xattr_value, size_t(error) + 1, flags));
        if (!value)
            return -ENOMEM;
        memset(value, 0, size_t(error) + 1);
    }
    error = handler->get(handler, dentry, inode, name, value, size_t(error));
    *xattr_value = value;
    return error;
}

ssize_t vfs_getxattr(dentry* dentry, const char* name, void* value, size_t size)
{
    inode* inode = dentry->d_inode;
    int error = xattr_permission(inode, name, PERM_READ);
    if (error)
        return error;

    if (const char* suffix = after_prefix(name, XATTR_SECURITY_PREFIX)) {
        // The capability module answers for the file-capability value, converted for the
        // caller's user namespace; for every other name it has nothing to say.
        void* buffer = nullptr;
        int ret = cap_inode_read_caps_xattr(inode, suffix, &buffer, size != 0 && value);
        if (ret != -EOPNOTSUPP) {
            if (ret >= 0 && value && size) {
                if (size_t(ret) > size)
                    ret = -ERANGE;
                else
                    memcpy(value, buffer, size_t(ret));
            }
            kfree(buffer);
            return ret;
        }
    }
    return __vfs_getxattr(dentry, inode, name, value, size);
}

// ---------------------------------------------------------------------------------------
// Listing

namespace {

// Appends a name and its NUL, or, without a buffer, only counts the room it needs.
int append_xattr_name(char** buffer, ssize_t* remaining_size, const char* name)
{
    size_t len = strlen(name) + 1;
    if (*buffer) {
        if (*remaining_size < ssize_t(len))
            return -ERANGE;
        memcpy(*buffer, name, len);
        *buffer += len;
    }
    *remaining_size -= ssize_t(len);
    return 0;
}

}  // namespace

ssize_t vfs_listxattr(dentry* dentry, char* list, size_t size)
{
    inode* inode = dentry->d_inode;
    if (inode->i_op->listxattr && (inode->i_opflags & INODE_OP_XATTR))
        return inode->i_op->listxattr(dentry, list, size);
    return 0;
}

ssize_t generic_listxattr(dentry* dentry, char* buffer, size_t buffer_size)
{
    const xattr_handler* const* handlers = dentry->d_sb->s_xattr;
    size_t size = 0;
    for (const xattr_handler* const* h = handlers; h && *h; h++) {
        const xattr_handler* handler = *h;
        // Only the full-name handlers know a name to show; a prefix alone is no attribute.
        if (!handler->name || (handler->list && !handler->list(dentry)))
            continue;
        size_t len = strlen(handler->name) + 1;
        if (buffer) {
            if (buffer_size - size < len)
                return -ERANGE;
            memcpy(buffer + size, handler->name, len);
        }
        size += len;
    }
    return ssize_t(size);
}

// ---------------------------------------------------------------------------------------
// Removing

int __vfs_removexattr(dentry* dentry, const char* name)
{
    inode* inode = dentry->d_inode;
    const xattr_handler* handler = xattr_resolve_name(inode, &name);
    if (IS_ERR(handler))
        return int(PTR_ERR(handler));
    if (!handler->set)
        return -EOPNOTSUPP;
    return handler->set(handler, dentry, inode, name, nullptr, 0, XATTR_REPLACE);
}

int __vfs_removexattr_locked(dentry* dentry, const char* name, inode** delegated_inode)
{
    inode* inode = dentry->d_inode;
    int error = xattr_permission(inode, name, PERM_WRITE);
    if (error)
        return error;
    error = cap_check_removexattr(dentry, name);
    if (error)
        return error;
    error = try_break_deleg(inode, delegated_inode);
    if (error)
        return error;
    error = __vfs_removexattr(dentry, name);
    if (!error)
        notify_attrib(dentry);
    return error;
}

int vfs_removexattr(dentry* dentry, const char* name)
{
    return change_breaking_delegations(dentry->d_inode, [&](inode** delegated_inode) {
        return __vfs_removexattr_locked(dentry, name, delegated_inode);
    });
}

// ---------------------------------------------------------------------------------------
// The system calls

namespace {

constexpr long XATTR_NAME_BUF = XATTR_NAME_MAX + 1;

// Copies a user attribute name into `kname` (XATTR_NAME_BUF bytes). An empty name and one
// that fills the whole buffer without its NUL give -ERANGE.
long copy_xattr_name(char* kname, const char __user* name)
{
    long len = strncpy_from_user(kname, name, XATTR_NAME_BUF);
    if (len < 0)
        return len;
    if (len == 0 || len >= XATTR_NAME_BUF)
        return -ERANGE;
    return 0;
}

bool is_posix_acl_name(const char* kname)
{
    return strcmp(kname, XATTR_NAME_POSIX_ACL_ACCESS) == 0 ||
           strcmp(kname, XATTR_NAME_POSIX_ACL_DEFAULT) == 0;
}

long setxattr(dentry* d, const char __user* name, const void __user* value, size_t size, int flags)
{
    if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
        return -EINVAL;
    char kname[XATTR_NAME_BUF];
    long error = copy_xattr_name(kname, name);
    if (error)
        return error;

    void* kvalue = nullptr;
    if (size) {
        if (size > XATTR_SIZE_MAX)
            return -E2BIG;
        kvalue = kvmalloc(size, GFP_KERNEL);
        if (!kvalue)
            return -ENOMEM;
        if (user_copy_in(kvalue, value, size)) {
            kvfree(kvalue);
            return -EFAULT;
        }
        if (is_posix_acl_name(kname)) {
            posix_acl_fix_xattr_from_user(kvalue, size);
        } else if (strcmp(kname, XATTR_NAME_CAPS) == 0) {
            int ret = cap_convert_caps_xattr(d, &kvalue, size);
            if (ret < 0) {
                kvfree(kvalue);
                return ret;
            }
            size = size_t(ret);
        }
    }
    error = vfs_setxattr(d, kname, kvalue, size, flags);
    kvfree(kvalue);
    return error;
}

// Has `get(kbuf, size)` fill a kernel buffer of at most `max` bytes (zeroed when `zeroed`) and
// copies what it gave to the user. A size of 0 asks only for the length. A result that does not
// fit although the caller offered the largest buffer there is, is -E2BIG.
template <typename Get>
ssize_t read_to_user(void __user* out, size_t size, size_t max, bool zeroed, Get get)
{
    void* kbuf = nullptr;
    if (size) {
        if (size > max)
            size = max;
        kbuf = zeroed ? kvzalloc(size, GFP_KERNEL) : kvmalloc(size, GFP_KERNEL);
        if (!kbuf)
            return -ENOMEM;
    }
    ssize_t error = get(kbuf, size);
    if (error > 0) {
        if (size && user_copy_out(out, kbuf, size_t(error)))
            error = -EFAULT;
    } else if (error == -ERANGE && size >= max) {
        error = -E2BIG;
    }
    kvfree(kbuf);
    return error;
}

ssize_t getxattr(dentry* d, const char __user* name, void __user* value, size_t size)
{
    char kname[XATTR_NAME_BUF];
    long error = copy_xattr_name(kname, name);
    if (error)
        return error;
    return read_to_user(value, size, XATTR_SIZE_MAX, true, [&](void* kvalue, size_t ksize) {
        ssize_t got = vfs_getxattr(d, kname, kvalue, ksize);
        if (got > 0 && is_posix_acl_name(kname))
            posix_acl_fix_xattr_to_user(kvalue, size_t(got));
        return got;
    });
}

ssize_t listxattr(dentry* d, char __user* list, size_t size)
{
    return read_to_user(list, size, XATTR_LIST_MAX, false, [d](void* klist, size_t ksize) {
        return vfs_listxattr(d, static_cast<char*>(klist), ksize);
    });
}

long removexattr(dentry* d, const char __user* name)
{
    char kname[XATTR_NAME_BUF];
    long error = copy_xattr_name(kname, name);
    if (error)
        return error;
    return vfs_removexattr(d, kname);
}

enum class change { read, write };

// Resolves a path (following a final link or not) and runs `op` on its dentry, with write
// access to the mount for changes; a stale result is tried once more with revalidation.
template <typename Op>
long on_path(const char __user* pathname, unsigned follow, change kind, Op op)
{
    unsigned lookup_flags = follow;
    for (;;) {
        path p;
        long error = user_path_at_empty(AT_FDCWD, pathname, lookup_flags, &p, nullptr);
        if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
            lookup_flags |= WALK_REVAL;
            continue;
        }
        if (error)
            return error;
        if (kind == change::write) {
            error = mnt_want_write(p.mnt);
            if (!error) {
                error = op(p.dentry);
                mnt_drop_write(p.mnt);
            }
        } else {
            error = op(p.dentry);
        }
        path_put(&p);
        if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
            lookup_flags |= WALK_REVAL;
            continue;
        }
        return error;
    }
}

// Runs `op` on a descriptor's dentry, with write access to its mount for changes.
template <typename Op>
long on_fd(int fd, change kind, Op op)
{
    fd_ref f = fd_ref_from_word(__fdget(unsigned(fd)));
    if (!f.file)
        return -EBADF;
    long error;
    if (kind == change::write) {
        error = mnt_want_write_file(f.file);
        if (!error) {
            error = op(f.file->f_path.dentry);
            mnt_drop_write_file(f.file);
        }
    } else {
        error = op(f.file->f_path.dentry);
    }
    fdput(f);
    return error;
}

}  // namespace

long sys_setxattr(const char __user* pathname, const char __user* name, const void __user* value,
                  size_t size, int flags)
{
    return on_path(pathname, WALK_FOLLOW, change::write,
                   [&](dentry* d) { return setxattr(d, name, value, size, flags); });
}

long sys_lsetxattr(const char __user* pathname, const char __user* name, const void __user* value,
                   size_t size, int flags)
{
    return on_path(pathname, 0, change::write,
                   [&](dentry* d) { return setxattr(d, name, value, size, flags); });
}

long sys_fsetxattr(int fd, const char __user* name, const void __user* value, size_t size, int flags)
{
    return on_fd(fd, change::write, [&](dentry* d) { return setxattr(d, name, value, size, flags); });
}

long sys_getxattr(const char __user* pathname, const char __user* name, void __user* value, size_t size)
{
    return on_path(pathname, WALK_FOLLOW, change::read,
                   [&](dentry* d) { return long(getxattr(d, name, value, size)); });
}

long sys_lgetxattr(const char __user* pathname, const char __user* name, void __user* value, size_t size)
{
    return on_path(pathname, 0, change::read,
                   [&](dentry* d) { return long(getxattr(d, name, value, size)); });
}

long sys_fgetxattr(int fd, const char __user* name, void __user* value, size_t size)
{
    return on_fd(fd, change::read, [&](dentry* d) { return long(getxattr(d, name, value, size)); });
}

long sys_listxattr(const char __user* pathname, char __user* list, size_t size)
{
    return on_path(pathname, WALK_FOLLOW, change::read,
                   [&](dentry* d) { return long(listxattr(d, list, size)); });
}

long sys_llistxattr(const char __user* pathname, char __user* list, size_t size)
{
    return on_path(pathname, 0, change::read, [&](dentry* d) { return long(listxattr(d, list, size)); });
}

long sys_flistxattr(int fd, char __user* list, size_t size)
{
    return on_fd(fd, change::read, [&](dentry* d) { return long(listxattr(d, list, size)); });
}

long sys_removexattr(const char __user* pathname, const char __user* name)
{
    return on_path(pathname, WALK_FOLLOW, change::write, [&](dentry* d) { return removexattr(d, name); });
}

long sys_lremovexattr(const char __user* pathname, const char __user* name)
{
    return on_path(pathname, 0, change::write, [&](dentry* d) { return removexattr(d, name); });
}

long sys_fremovexattr(int fd, const char __user* name)
{
    return on_fd(fd, change::write, [&](dentry* d) { return removexattr(d, name); });
}

// ---------------------------------------------------------------------------------------
// In-memory attribute lists

simple_xattr* alloc_simple_xattr(const void* value, size_t size)
{
    // The value lives right behind the record; a size that wraps the total gets nothing.
    if (size > SIZE_MAX - sizeof(simple_xattr))
        return nullptr;
    auto* new_xattr = static_cast<simple_xattr*>(__kmalloc(sizeof(simple_xattr) + size, GFP_KERNEL));
    if (!new_xattr)
        return nullptr;
    new_xattr->size = u32(size);
    memcpy(simple_xattr_value(new_xattr), value, size);
    return new_xattr;
}

namespace {

void free_simple_xattr(simple_xattr* xattr)
{
    kfree(xattr->name);
    kfree(xattr);
}

}  // namespace

int get_simple_xattr(simple_xattrs* xattrs, const char* name, void* buffer, size_t size)
{
    spin_lock_guard g(&xattrs->lock);
    for (simple_xattr* xattr : list_entries(&xattrs->head, &simple_xattr::list)) {
        if (strcmp(name, xattr->name) != 0)
            continue;
        if (!buffer)
            return int(xattr->size);
        if (size < xattr->size)
            return -ERANGE;
        memcpy(buffer, simple_xattr_value(xattr), xattr->size);
        return int(xattr->size);
    }
    return -ENODATA;
}

int set_simple_xattr(simple_xattrs* xattrs, const char* name, const void* value, size_t size,
                     int flags)
{
    simple_xattr* new_xattr = nullptr;
    if (value) {
        new_xattr = alloc_simple_xattr(value, size);
        if (!new_xattr)
            return -ENOMEM;
        new_xattr->name = kstrdup(name, GFP_KERNEL);
        if (!new_xattr->name) {
            kfree(new_xattr);
            return -ENOMEM;
        }
    }

    // Whatever leaves the list is freed after the lock is released.
    simple_xattr* unused = new_xattr;
    int err = 0;
    {
        spin_lock_guard g(&xattrs->lock);
        simple_xattr* found = nullptr;
        for (simple_xattr* xattr : list_entries(&xattrs->head, &simple_xattr::list)) {
            if (strcmp(name, xattr->name) == 0) {
                found = xattr;
                break;
            }
        }
        if (found) {
            if (flags & XATTR_CREATE) {
                err = -EEXIST;
            } else {
                // The new record takes the old one's place in the list.
                if (new_xattr)
                    list_push_front(&new_xattr->list, &found->list);
                list_unlink(&found->list);
                unused = found;
            }
        } else if ((flags & XATTR_REPLACE) || !new_xattr) {
            err = -ENODATA;
        } else {
            list_push_front(&new_xattr->list, &xattrs->head);
            unused = nullptr;
        }
    }
    if (unused)
        free_simple_xattr(unused);
    return err;
}

ssize_t list_simple_xattrs(inode* inode, simple_xattrs* xattrs, char* buffer, size_t size)
{
    bool trusted = capable(CAP_SYS_ADMIN);
    ssize_t remaining = ssize_t(size);
    int err = 0;

    if (inode->i_sb->s_flags & SB_POSIXACL) {
        if (inode->i_acl)
            err = append_xattr_name(&buffer, &remaining, XATTR_NAME_POSIX_ACL_ACCESS);
        if (!err && inode->i_default_acl)
            err = append_xattr_name(&buffer, &remaining, XATTR_NAME_POSIX_ACL_DEFAULT);
        if (err)
            return err;
    }

    spin_lock_guard g(&xattrs->lock);
    for (simple_xattr* xattr : list_entries(&xattrs->head, &simple_xattr::list)) {
        // Trusted names are not even shown to those who may not read them.
        if (!trusted && has_prefix(xattr->name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
            continue;
        err = append_xattr_name(&buffer, &remaining, xattr->name);
        if (err)
            return err;
    }
    return ssize_t(size) - remaining;
}

void free_simple_xattrs(simple_xattrs* xattrs)
{
    list_head* l = xattrs->head.next;
    while (l != &xattrs->head) {
        simple_xattr* xattr = list_entry(l, &simple_xattr::list);
        l = l->next;
        free_simple_xattr(xattr);
    }
    list_init(&xattrs->head);
}

}  // namespace varnu
