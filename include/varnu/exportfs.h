// File handles: opaque, persistent names of files that survive renames (fs/exportfs/expfs.cpp,
// fs/fhandle.cpp). A file system encodes an inode into a few 32-bit words and later decodes
// them back into a dentry without any path.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct dentry;
struct inode;
struct superblock;
struct vfsmount;

// Handle types of the generic encoding.
constexpr int FILEID_ROOT = 0;
constexpr int FILEID_INO32_GEN = 1;         // inode number, generation
constexpr int FILEID_INO32_GEN_PARENT = 2;  // and the parent's number and generation
constexpr int FILEID_INVALID = 0xff;        // the output was too small

// Longest name get_name writes, its NUL included.
constexpr size_t EXPORT_NAME_MAX = 256;

// The export operations of a file system (superblock s_export_op).
struct export_operations {
    int (*encode_fh)(inode* inode, u32* fh, int* max_len, varnu::inode* parent);
    dentry* (*fh_to_dentry)(superblock* sb, const u32* fh, int fh_len, int fh_type);
    dentry* (*fh_to_parent)(superblock* sb, const u32* fh, int fh_len, int fh_type);
    int (*get_name)(dentry* parent, char* name, dentry* child);
    dentry* (*get_parent)(dentry* child);
};

[[nodiscard]] int exportfs_encode_inode_fh(inode* inode, u32* fh, int* max_len, varnu::inode* parent);
[[nodiscard]] int exportfs_encode_fh(dentry* d, u32* fh, int* max_len, int connectable);
[[nodiscard]] dentry* exportfs_decode_fh(vfsmount* mnt, const u32* fh, int fh_len, int fh_type,
                                         int (*acceptable)(void* context, dentry* d),
                                         void* context);
[[nodiscard]] int exportfs_get_name(vfsmount* mnt, dentry* dir, char* name, dentry* child);

struct path;

// The two halves of the system calls around the path walk and the open: the user handle of
// the file at `p` with its mount's identifier (0, -EOPNOTSUPP, -EINVAL, -EOVERFLOW with only
// the header written back, -EFAULT, -ENOMEM), and the referenced path a user handle names on
// the mount of `mountdirfd` (0, -EPERM, -EINVAL, -EFAULT, -EBADF, -ENOMEM, -ESTALE).
[[nodiscard]] long encode_path_to_user_handle(const path* p, void __user* handle,
                                              int __user* mnt_id);
[[nodiscard]] long handle_to_user_path(int mountdirfd, const void __user* handle, path* out);

long name_to_handle_at_syscall(int dfd, const char __user* name, void __user* handle,
                               int __user* mnt_id, int flag);
long open_by_handle_at_syscall(int mountdirfd, void __user* handle, int flags);

}  // namespace varnu
