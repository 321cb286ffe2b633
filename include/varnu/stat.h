// File attributes as the system calls see them: the stat family and readlink (fs/stat.cpp),
// the calls that change or test size, space, permissions, ownership and the current and root
// directories (fs/attr_syscalls.cpp), attribute changes (fs/attr.cpp), the utime calls (fs/utimes.cpp) and directory reading into user
// records (fs/readdir.cpp). The kernel records they pass through (kstat, iattr) and the
// byte accounting are in inode.h.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

struct stat_old_record;
struct stat_record;
struct stat64_record;
struct statx_record;
struct utime_record;
struct timeval32_record;
struct timespec32_record;
struct timespec64_record;

namespace varnu {

struct dentry;
struct filp;
struct kstat;
struct path;
struct timespec64;

// ---- the stat family ----

// The flags of the at-variants vfs_statx accepts: no-follow, no automount, empty path and the
// two synchronisation bits.
constexpr unsigned STATX_AT_FLAGS = 0x7900;
// The synchronisation type of the query flags (0x6000 together is invalid).
constexpr unsigned STATX_SYNC_TYPE = 0x6000;

// Attributes of the file at (dfd, name): 0, the walk's error, -EINVAL for flags outside
// STATX_AT_FLAGS, or the file system's getattr error. Retried once with revalidation on
// -ESTALE.
[[nodiscard]] int vfs_statx(int dfd, const char __user* name, unsigned flags, kstat* stat,
                            u32 request_mask);
// The same for an open descriptor (path-only ones included): -EBADF, -EINVAL for query flags
// outside STATX_SYNC_TYPE.
[[nodiscard]] int vfs_statx_fd(unsigned fd, kstat* stat, u32 request_mask, unsigned query_flags);

// The conversions into the user records: 0, -EOVERFLOW when a value does not fit the record
// (the old and 72-byte ones), -EFAULT.
[[nodiscard]] int copy_stat_old_to_user(const kstat* stat, stat_old_record __user* out);
[[nodiscard]] int copy_stat_to_user(const kstat* stat, stat_record __user* out);
[[nodiscard]] int copy_stat64_to_user(const kstat* stat, stat64_record __user* out);
[[nodiscard]] int copy_statx_to_user(const kstat* stat, statx_record __user* out);

// The text of a symbolic link at (dfd, name) into buffer: its length, -EINVAL for a size of 0
// or less or a file that is no link, -ENOENT for an empty name that is no link.
[[nodiscard]] long readlink_at(int dfd, const char __user* name, char __user* buffer, int size);

long sys_stat_old(const char __user* name, stat_old_record __user* out);
long sys_lstat_old(const char __user* name, stat_old_record __user* out);
long sys_fstat_old(unsigned fd, stat_old_record __user* out);
long sys_stat(const char __user* name, stat_record __user* out);
long sys_lstat(const char __user* name, stat_record __user* out);
long sys_fstat(unsigned fd, stat_record __user* out);
long sys_stat64(const char __user* name, stat64_record __user* out);
long sys_lstat64(const char __user* name, stat64_record __user* out);
long sys_fstat64(unsigned fd, stat64_record __user* out);
long sys_fstatat64(int dfd, const char __user* name, stat64_record __user* out, int flags);
long sys_statx(int dfd, const char __user* name, unsigned flags, unsigned mask,
               statx_record __user* out);
long sys_readlink(const char __user* name, char __user* buffer, int size);
long sys_readlinkat(int dfd, const char __user* name, char __user* buffer, int size);

// ---- attribute changes ----

// Waits, with no inode lock held, until the delegation notify_change reported through its
// delegated-inode pointer is given back, and drops that inode's reference: 0 when the change
// may be tried again.
struct inode;
[[nodiscard]] int wait_for_delegation(inode* delegated);

// ---- size, space, permissions, ownership, working and root directory ----

// Sets the size of the file at d to length under its inode lock, with ATTR_SIZE, the extra
// validity bits and (when file is given) ATTR_FILE; strips privileges as a write would.
// -EINVAL for a negative length, or notify_change's error.
[[nodiscard]] int truncate_dentry_size(dentry* d, s64 length, u32 time_attrs, filp* file);
[[nodiscard]] long vfs_truncate(const path* p, s64 length);

// Mode bits of a space request (fallocate).
constexpr int FALLOC_FL_KEEP_SIZE = 0x1;
constexpr int FALLOC_FL_PUNCH_HOLE = 0x2;      // only with FALLOC_FL_KEEP_SIZE
constexpr int FALLOC_FL_COLLAPSE_RANGE = 0x8;  // alone only
constexpr int FALLOC_FL_ZERO_RANGE = 0x10;     // not with FALLOC_FL_PUNCH_HOLE
constexpr int FALLOC_FL_INSERT_RANGE = 0x20;   // alone only
constexpr int FALLOC_FL_UNSHARE_RANGE = 0x40;  // only with FALLOC_FL_KEEP_SIZE
constexpr int FALLOC_FL_SUPPORTED = 0x7b;
// The checks of a space request, then the file's fallocate inside the write level.
[[nodiscard]] long vfs_fallocate(filp* file, int mode, s64 offset, s64 len);
[[nodiscard]] long truncate_user_path(const char __user* name, s64 length);
// small: the 32-bit call's rule that a file opened without OF_LARGEFILE stays below 2^31.
[[nodiscard]] long ftruncate_fd(unsigned fd, s64 length, bool small);

// access and faccessat: mode 0 tests existence, else any of read 4, write 2, execute 1,
// checked with the caller's real ids.
[[nodiscard]] long access_check_at(int dfd, const char __user* name, int mode);
// The same for a kernel name, with the caller's own ids (the start routine's check for its
// first program): 0 or an error.
[[nodiscard]] int access_check_at(const char* name, int mode);
[[nodiscard]] long chdir_path(const char __user* name);
// The same for a kernel text (the start routine's changes of directory).
[[nodiscard]] long kern_chdir_path(const char* name);
[[nodiscard]] long chroot_path(const char __user* name);
[[nodiscard]] long kern_chroot_path(const char* name);
[[nodiscard]] int chmod_path_common(const path* p, u16 mode);
[[nodiscard]] int chown_path_common(const path* p, u32 uid, u32 gid);
[[nodiscard]] long fchmodat_path(int dfd, const char __user* name, u16 mode);
[[nodiscard]] long fchownat_path(int dfd, const char __user* name, u32 uid, u32 gid, int flags);
[[nodiscard]] long fchmod_fd(unsigned fd, u16 mode);
[[nodiscard]] long fchown_fd(unsigned fd, u32 uid, u32 gid);

long sys_truncate(const char __user* name, s32 length);
long sys_truncate64(const char __user* name, s64 length);
long sys_ftruncate(unsigned fd, u32 length);
long sys_ftruncate64(unsigned fd, s64 length);
long sys_fallocate(int fd, int mode, s64 offset, s64 len);
long sys_access(const char __user* name, int mode);
long sys_faccessat(int dfd, const char __user* name, int mode);
long sys_chdir(const char __user* name);
long sys_fchdir(unsigned fd);
long sys_chroot(const char __user* name);
long sys_chmod(const char __user* name, unsigned mode);
long sys_fchmod(unsigned fd, unsigned mode);
long sys_fchmodat(int dfd, const char __user* name, unsigned mode);
long sys_chown(const char __user* name, u32 uid, u32 gid);
long sys_lchown(const char __user* name, u32 uid, u32 gid);
long sys_fchownat(int dfd, const char __user* name, u32 uid, u32 gid, int flags);
long sys_fchown(unsigned fd, u32 uid, u32 gid);

// ---- file times ----

// The core of the utime calls: times is null or {access, modification}, whose nanoseconds
// may be UTIME_NOW or UTIME_OMIT; a null name with a descriptor other than AT_FDCWD names
// that descriptor's file.
[[nodiscard]] long set_file_times_at(int dfd, const char __user* name, timespec64* times,
                                     int flags);
[[nodiscard]] int utimes_common(const path* p, timespec64* times);

long utime_syscall(const char __user* name, const utime_record __user* times);
long utimes_syscall(const char __user* name, const timeval32_record __user* times);
long futimesat_syscall(int dfd, const char __user* name, const timeval32_record __user* times);
long utimensat_syscall(int dfd, const char __user* name, const timespec32_record __user* times,
                       int flags);
long utimensat_time64_syscall(int dfd, const char __user* name,
                              const timespec64_record __user* times, int flags);

// Copies between the inodes of a stacked file system and the one below it.
void fsstack_copy_inode_size(inode* dst, inode* src);
void fsstack_copy_attr_all(inode* dst, const inode* src);

// ---- directory reading into user records ----

// -EIO for a name a file system must never produce: empty, 4096 bytes or longer, or with a
// '/' in it.
[[nodiscard]] int check_dirent_name(const char* name, int len);

long getdents_fd(unsigned fd, void __user* buffer, unsigned count);
long getdents64_fd(unsigned fd, void __user* buffer, unsigned count);

long sys_readdir(unsigned fd, void __user* record, unsigned count);
long sys_getdents(unsigned fd, void __user* buffer, unsigned count);
long sys_getdents64(unsigned fd, void __user* buffer, unsigned count);

}  // namespace varnu
