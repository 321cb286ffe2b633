// What debugfs's file system (inode.cpp) and its files (file.cpp) share.
#pragma once

#include <varnu/debugfs.h>
#include <varnu/types.h>

namespace varnu {

struct dentry;
struct fs_type;

// Bit 0 of a regular file's dentry private pointer: it still holds the owner's real
// operations (tables are at least 4-byte aligned), no guard has been installed yet.
constexpr uintptr_t DEBUGFS_FSDATA_UNGUARDED = 0x1;

// d_time of a regular file's dentry: when the dentry is released its inode is already gone,
// and this tells a guard (to free) from an automount directory's function (not ours).
constexpr u32 DEBUGFS_D_REGULAR = 1;

extern fs_type debugfs_fs_type;
// The u32 array files' table: their record is freed with the file.
extern const file_operations debugfs_u32_array_fops;

// Parses mount options into opts (the mode is reset to 0700 first; owner and group are kept);
// unknown options are ignored, a bad uid, gid or mode gives -EINVAL.
[[nodiscard]] int debugfs_parse_opts(char* data, debugfs_options* opts);

// After a regular file's removal: drops the creation's reference on its active users and,
// unless none are left, sleeps until the last one leaves.
void debugfs_wait_for_users(dentry* d);
// The owner's real operations of a regular file, guarded or not.
const file_operations* debugfs_file_real_fops(const dentry* d);

}  // namespace varnu
