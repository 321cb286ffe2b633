// Mounts: the public part of a mount record, its flag word and the mount services that the
// file-system core uses (fs/namespace.cpp).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct dentry;
struct filp;
struct fs_context;
struct fs_type;
struct superblock;
struct list_head;

// The flag word of a mount.
constexpr u32 MFLAG_NOSUID = 0x1;
constexpr u32 MFLAG_NODEV = 0x2;
constexpr u32 MFLAG_NOEXEC = 0x4;
constexpr u32 MFLAG_NOATIME = 0x8;
constexpr u32 MFLAG_NODIRATIME = 0x10;
constexpr u32 MFLAG_RELATIME = 0x20;
constexpr u32 MFLAG_READONLY = 0x40;
constexpr u32 MFLAG_SHRINKABLE = 0x100;
constexpr u32 MFLAG_WRITE_HOLD = 0x200;
constexpr u32 MFLAG_SHARED = 0x1000;
constexpr u32 MFLAG_UNBINDABLE = 0x2000;
constexpr u32 MFLAG_INTERNAL = 0x4000;
constexpr u32 MFLAG_LOCK_ATIME = 0x40000;
constexpr u32 MFLAG_LOCK_NOEXEC = 0x80000;
constexpr u32 MFLAG_LOCK_NOSUID = 0x100000;
constexpr u32 MFLAG_LOCK_NODEV = 0x200000;
constexpr u32 MFLAG_LOCK_READONLY = 0x400000;
constexpr u32 MFLAG_LOCKED = 0x800000;
constexpr u32 MFLAG_DOOMED = 0x1000000;
constexpr u32 MFLAG_SYNC_UMOUNT = 0x2000000;
constexpr u32 MFLAG_MARKED = 0x4000000;
constexpr u32 MFLAG_UMOUNT = 0x8000000;
constexpr u32 MFLAG_ATIME_MASK = 0x38;
constexpr u32 MFLAG_USER_SETTABLE = 0x7f;

// The public part of a mount: what it shows of the mounted file system.
struct mount_public {
    dentry* mnt_root;   // root dentry of this mount (not necessarily the superblock's root)
    superblock* mnt_sb;
    u32 mnt_flags;      // MFLAG_*
};

// References.
mount_public* mntget(mount_public* mnt);
void mntput(mount_public* mnt);

// Write access: 0 or -EROFS. The want/drop pair also enters and leaves the superblock's write
// level; the count pair only counts a writer on the mount.
[[nodiscard]] int mnt_want_write(mount_public* mnt);
void mnt_drop_write(mount_public* mnt);
[[nodiscard]] int mnt_want_write_file(filp* file);
void mnt_drop_write_file(filp* file);
// For a holder that already has write access: -EROFS when read-only, else one more writer.
[[nodiscard]] int mnt_clone_write(mount_public* mnt);
[[nodiscard]] int mount_get_write_count(mount_public* mnt);
void mount_put_write_count(mount_public* mnt);
[[nodiscard]] int file_mount_get_write_count(filp* file);
void file_mount_put_write_count(filp* file);
[[nodiscard]] bool __mnt_is_readonly(const mount_public* mnt);
[[nodiscard]] int prepare_super_readonly_remount(superblock* sb);
void dissolve_detached_mount(mount_public* mnt);

struct path;
// Whether something (not being unmounted synchronously) is mounted on the path.
[[nodiscard]] bool path_is_mountpoint(const path* p);
// Whether no mount of the tree is in use beyond the tree's own references.
[[nodiscard]] bool may_umount_tree(mount_public* mnt);
// Whether neither the mount nor any propagated copy of it is busy.
[[nodiscard]] bool may_umount(mount_public* mnt);
// Automount expiry: a mount on an expiry list goes on the second marking pass that finds it
// unused since the first.
void mnt_set_expiry(mount_public* mnt, list_head* expiry_list);
void mark_mounts_for_expiry(list_head* expiry_list);

// The "mnt_cache" objects of mount records; mnt_init_cache creates it unless it exists.
extern struct kmem_cache* mnt_cache;
[[nodiscard]] int mnt_init_cache();

// Kernel-internal mounts. vfs_create_mount makes a mount on a context's root.
[[nodiscard]] mount_public* vfs_create_mount(fs_context* fc);
[[nodiscard]] mount_public* vfs_kern_mount(fs_type* type, u32 sb_flags, const char* name,
                                       void* data);
[[nodiscard]] mount_public* kern_mount(fs_type* type);
void kern_unmount(mount_public* mnt);

// The mount or its file system forbids running programs from it (fs/attr_syscalls.cpp).
bool path_is_noexec(const path* p);


}  // namespace varnu
