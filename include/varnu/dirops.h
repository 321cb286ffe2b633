// Directory operations: creating, linking, removing and renaming names (fs/dirops.cpp), the
// rename lock order, reading link bodies, and the directory system calls that drive them
// (fs/dir_syscalls.cpp). Link bodies kept in the page cache come with the page cache.
//
// Every vfs_* operation returns 0 or a negative error and is called with the directory inode
// locked exclusively (rename: both directories through lock_rename) and write access held on
// the mount. -EWOULDBLOCK with a delegated inode stored asks the caller to wait for the lease
// break outside its locks and repeat.
#pragma once

#include <uapi/varnu/fs.h>
#include <varnu/compiler.h>
#include <varnu/dcache.h>
#include <varnu/inode.h>
#include <varnu/types.h>

namespace varnu {

struct filename;

// A file-system type flag: its rename operation moves the dentries itself.
constexpr u32 FS_RENAME_MOVES_DENTRY = 0x8000;

// Create events and deletions keep the cache, the link counts and the directory in step.
[[nodiscard]] int vfs_create(inode* dir, dentry* d, u16 mode, bool want_excl);
[[nodiscard]] int vfs_mkdir(inode* dir, dentry* d, u16 mode);
[[nodiscard]] int vfs_mknod(inode* dir, dentry* d, u16 mode, dev_t dev);
[[nodiscard]] int vfs_symlink(inode* dir, dentry* d, const char* target);
[[nodiscard]] int vfs_whiteout(inode* dir, dentry* d);
// Makes a regular object under the parent's lock through the caller's constructor.
[[nodiscard]] int vfs_mkobj(dentry* d, u16 mode, int (*make)(dentry* d, u16 mode, void* arg),
                            void* arg);
[[nodiscard]] int vfs_link(dentry* old_dentry, inode* dir, dentry* new_dentry,
                           inode** delegated_inode);
[[nodiscard]] int vfs_unlink(inode* dir, dentry* d, inode** delegated_inode);
[[nodiscard]] int vfs_rmdir(inode* dir, dentry* d);
[[nodiscard]] int vfs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir,
                             dentry* new_dentry, inode** delegated_inode, unsigned flags);

// Locks two directories for a rename: the same one once; otherwise under the superblock's
// rename mutex, an ancestor before its descendant, else p1 first. Returns the child of the
// ancestor on the other's path (the trap a rename may not move or replace), or null.
[[nodiscard]] dentry* lock_rename(dentry* p1, dentry* p2);
void unlock_rename(dentry* p1, dentry* p2);

// Link bodies. vfs_get_link gives the text or an error pointer (-EINVAL when not a link);
// vfs_readlink (namei.h) copies it to the user.
[[nodiscard]] const char* vfs_get_link(dentry* d, delayed_release* done);
// Copies a link body (or passes the error in its place) to a user buffer: the bytes copied,
// at most buflen, with no NUL added; -EFAULT on a copy fault.
[[nodiscard]] int readlink_copy(char __user* buffer, int buflen, const char* link);

// ---- directory system calls (fs/dir_syscalls.cpp) ----

// The sysctl "protected_hardlinks" (fs, mode 0600, 0 or 1): linking to a file one does not
// own needs it to be a safe source.
extern int sysctl_protected_hardlinks;
// Its entry, for the file-system directory of /proc/sys.
struct sysctl_table;
extern sysctl_table dirops_sysctl_table[];

// Looks the parent up and the last component with create intent: a locked negative dentry
// with the directory locked, write access on the mount and the path's references held, or an
// error pointer with nothing held. WALK_DIRECTORY says a directory is being made (a trailing
// slash is allowed); only WALK_REVAL goes into the parent lookup.
[[nodiscard]] dentry* create_lookup_at(int dfd, filename* name, path* p, unsigned walk_flags);
[[nodiscard]] dentry* kern_path_create(int dfd, const char* pathname, path* p,
                                       unsigned walk_flags);
[[nodiscard]] dentry* user_path_create(int dfd, const char __user* pathname, path* p,
                                       unsigned walk_flags);
// Undoes a successful create lookup: the dentry, the lock, the write access, the path.
void done_path_create(path* p, dentry* d);

// The cores of the system calls; each repeats once with WALK_REVAL on -ESTALE.
[[nodiscard]] long mknod_at_path(int dfd, const char __user* name, u16 mode, u32 dev);
[[nodiscard]] long mkdir_at_path(int dfd, const char __user* name, u16 mode);
[[nodiscard]] long rmdir_at_path(int dfd, const char __user* name);
[[nodiscard]] long unlink_at_path(int dfd, filename* name);
[[nodiscard]] long symlink_at_path(const char __user* target, int newdfd,
                                   const char __user* newname);
[[nodiscard]] long link_at_path(int olddfd, const char __user* oldname, int newdfd,
                                const char __user* newname, int flags);
[[nodiscard]] long rename_at_path(int olddfd, const char __user* oldname, int newdfd,
                                  const char __user* newname, unsigned flags);

// The system calls.
[[nodiscard]] long sys_link(const char __user* oldname, const char __user* newname);
[[nodiscard]] long sys_unlink(const char __user* pathname);
[[nodiscard]] long sys_mknod(const char __user* filename, unsigned mode, unsigned dev);
[[nodiscard]] long sys_rename(const char __user* oldname, const char __user* newname);
[[nodiscard]] long sys_mkdir(const char __user* pathname, unsigned mode);
[[nodiscard]] long sys_rmdir(const char __user* pathname);
[[nodiscard]] long sys_symlink(const char __user* oldname, const char __user* newname);
[[nodiscard]] long sys_mkdirat(int dfd, const char __user* pathname, unsigned mode);
[[nodiscard]] long sys_mknodat(int dfd, const char __user* filename, unsigned mode,
                               unsigned dev);
[[nodiscard]] long sys_unlinkat(int dfd, const char __user* pathname, int flag);
[[nodiscard]] long sys_renameat(int olddfd, const char __user* oldname, int newdfd,
                                const char __user* newname);
[[nodiscard]] long sys_linkat(int olddfd, const char __user* oldname, int newdfd,
                              const char __user* newname, int flags);
[[nodiscard]] long sys_symlinkat(const char __user* oldname, int newdfd,
                                 const char __user* newname);
[[nodiscard]] long sys_renameat2(int olddfd, const char __user* oldname, int newdfd,
                                 const char __user* newname, unsigned flags);

}  // namespace varnu
