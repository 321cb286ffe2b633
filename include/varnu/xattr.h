// Extended attributes: the handlers through which file systems serve attribute namespaces, the
// VFS layer with its name, size and permission rules (fs/xattr.cpp), and the in-memory
// attribute lists of memory-backed file systems.
#pragma once

#include <varnu/compiler.h>
#include <uapi/varnu/xattr.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>


namespace varnu {

struct dentry;
struct inode;

// One namespace (prefix) or one exact name a file system serves; exactly one of name and
// prefix is set. The superblock holds a null-terminated array of pointers to them.
struct xattr_handler {
    const char* name;
    const char* prefix;
    s32 flags;  // the handler's own (the ACL handlers keep the ACL type here)
    bool (*list)(dentry* d);
    int (*get)(const xattr_handler* handler, dentry* d, inode* inode, const char* name,
               void* buffer, size_t size);
    int (*set)(const xattr_handler* handler, dentry* d, inode* inode, const char* name,
               const void* value, size_t size, int flags);  // value null: remove
};

// The attribute list of one inode of a memory-backed file system.
struct simple_xattrs {
    list_head head;
    spinlock lock;
};

// One attribute; the value bytes follow the record in the same allocation.
struct simple_xattr {
    list_head list;
    char* name;   // the full name, allocated separately
    u32 size;
};

// The value bytes of an attribute.
inline char* simple_xattr_value(simple_xattr* x) { return reinterpret_cast<char*>(x + 1); }

// The full name a handler's suffix was cut from.
[[nodiscard]] const char* xattr_full_name(const xattr_handler* handler, const char* name);

[[nodiscard]] int vfs_setxattr(dentry* d, const char* name, const void* value, size_t size,
                               int flags);
[[nodiscard]] int __vfs_setxattr_locked(dentry* d, const char* name, const void* value,
                                        size_t size, int flags, inode** delegated_inode);
[[nodiscard]] int __vfs_setxattr(dentry* d, inode* inode, const char* name, const void* value,
                                 size_t size, int flags);
[[nodiscard]] ssize_t vfs_getxattr(dentry* d, const char* name, void* value, size_t size);
[[nodiscard]] ssize_t __vfs_getxattr(dentry* d, inode* inode, const char* name, void* value,
                                     size_t size);
[[nodiscard]] ssize_t vfs_listxattr(dentry* d, char* list, size_t size);
[[nodiscard]] ssize_t generic_listxattr(dentry* d, char* buffer, size_t buffer_size);
[[nodiscard]] int vfs_removexattr(dentry* d, const char* name);
[[nodiscard]] int __vfs_removexattr_locked(dentry* d, const char* name,
                                           inode** delegated_inode);
[[nodiscard]] int __vfs_removexattr(dentry* d, const char* name);
// Reads a value into *xattr_value, growing the buffer (krealloc) past xattr_size when the value
// needs more; the caller frees it. The value's length, or a negative error.
[[nodiscard]] int getxattr_alloc_buffer(dentry* d, const char* name, char** xattr_value,
                                        size_t xattr_size, gfp_t flags);

// In-memory lists.
inline void simple_xattrs_init(simple_xattrs* xattrs)
{
    list_init(&xattrs->head);
    spin_lock_init(&xattrs->lock);
}
[[nodiscard]] simple_xattr* alloc_simple_xattr(const void* value, size_t size);
[[nodiscard]] int get_simple_xattr(simple_xattrs* xattrs, const char* name, void* buffer,
                                   size_t size);
[[nodiscard]] int set_simple_xattr(simple_xattrs* xattrs, const char* name, const void* value,
                                   size_t size, int flags);
[[nodiscard]] ssize_t list_simple_xattrs(inode* inode, simple_xattrs* xattrs, char* buffer,
                                         size_t size);
void free_simple_xattrs(simple_xattrs* xattrs);

// System calls.
long sys_setxattr(const char __user* path, const char __user* name, const void __user* value,
                  size_t size, int flags);
long sys_lsetxattr(const char __user* path, const char __user* name, const void __user* value,
                   size_t size, int flags);
long sys_fsetxattr(int fd, const char __user* name, const void __user* value, size_t size,
                   int flags);
long sys_getxattr(const char __user* path, const char __user* name, void __user* value,
                  size_t size);
long sys_lgetxattr(const char __user* path, const char __user* name, void __user* value,
                   size_t size);
long sys_fgetxattr(int fd, const char __user* name, void __user* value, size_t size);
long sys_listxattr(const char __user* path, char __user* list, size_t size);
long sys_llistxattr(const char __user* path, char __user* list, size_t size);
long sys_flistxattr(int fd, char __user* list, size_t size);
long sys_removexattr(const char __user* path, const char __user* name);
long sys_lremovexattr(const char __user* path, const char __user* name);
long sys_fremovexattr(int fd, const char __user* name);

}  // namespace varnu
