// The file-system statistics calls (fs/statfs.cpp). The kernel record (kstatfs), its ST_
// flags and the cores statfs_by_dentry, vfs_statfs and vfs_get_fsid are in super.h.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

struct statfs_record;
struct statfs64_record;
struct ustat_record;

namespace varnu {

struct kstatfs;

// The statistics of the file system at a user path (links followed, automounts triggered;
// retried once with revalidation on -ESTALE) or of an open descriptor (path-only ones count).
[[nodiscard]] int user_statfs(const char __user* name, kstatfs* st);
[[nodiscard]] int fd_statfs(unsigned fd, kstatfs* st);

// The narrow record: -EOVERFLOW when a counter does not fit 32 bits, -EFAULT.
[[nodiscard]] int copy_statfs_to_user(const kstatfs* st, statfs_record __user* out);

long statfs_syscall(const char __user* name, statfs_record __user* out);
long fstatfs_syscall(unsigned fd, statfs_record __user* out);
long statfs64_syscall(const char __user* name, size_t size, statfs64_record __user* out);
long fstatfs64_syscall(unsigned fd, size_t size, statfs64_record __user* out);
long ustat_syscall(unsigned dev, ustat_record __user* out);

}  // namespace varnu
