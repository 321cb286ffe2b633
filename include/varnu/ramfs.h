// ramfs, the memory file system (fs/ramfs/), and "rootfs", the type of the initial root.
//
// Files, directories, links and device nodes live only in the page cache and the dentry
// cache: each name is pinned by an extra dentry reference for the life of the file, pages are
// dirty without writeback and never evicted, and every mount is a new, unlimited instance
// that unmounting discards.
#pragma once

#include <varnu/compiler.h>
#include <varnu/kdev_t.h>
#include <varnu/types.h>

namespace varnu {

struct address_space_operations;
struct dentry;
struct file_operations;
struct fs_context;
struct fs_param_description;
struct fs_type;
struct inode;
struct inode_operations;
struct mount_param;
struct seq_file;
struct superblock;

constexpr u32 RAMFS_MAGIC = 0x858458f6;
constexpr u16 RAMFS_DEFAULT_MODE = 0755;
// 2^32 pages of 4096 bytes.
constexpr s64 RAMFS_MAX_FILE_SIZE = 0x00000FFFFFFFF000ll;
// The page allocation flags of a ramfs mapping: user pages, high memory allowed.
constexpr u32 RAMFS_MAPPING_GFP = 0x100cc2;

// One per instance: owned by the mount context, then by the superblock.
struct ramfs_instance_info {
    u16 mode;  // permission bits of the root directory
};

extern fs_type ramfs_fs_type;
// The data operations of regular files (fs/ramfs/file.cpp): the generic page-cache read,
// write and mapping paths over pages that only memory holds.
extern const address_space_operations ramfs_aops;
extern const file_operations ramfs_file_operations;
extern const inode_operations ramfs_file_inode_operations;
struct filp;
// Where a mapping of a ramfs file goes: the calling process's own choice of address.
unsigned long ramfs_unmapped_area(filp* file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                  unsigned long flags);
// One parameter: "mode", an octal number (the root's permission bits).
extern const fs_param_description ramfs_fs_parameters;

[[nodiscard]] int ramfs_init_context(fs_context* fc);
[[nodiscard]] int ramfs_parse_option(fs_context* fc, mount_param* param);
void ramfs_free_context(fs_context* fc);
[[nodiscard]] int ramfs_create_instance(fs_context* fc);
[[nodiscard]] int ramfs_fill_instance(superblock* sb, fs_context* fc);
void ramfs_kill_instance(superblock* sb);
// A new inode of the instance; null when memory runs out.
[[nodiscard]] inode* ramfs_new_inode(superblock* sb, const inode* dir, u16 mode, dev_t dev);
[[nodiscard]] int ramfs_make_node(inode* dir, dentry* d, u16 mode, dev_t dev);
[[nodiscard]] int ramfs_make_dir(inode* dir, dentry* d, u16 mode);
[[nodiscard]] int ramfs_make_file(inode* dir, dentry* d, u16 mode, bool excl);
[[nodiscard]] int ramfs_make_symlink(inode* dir, dentry* d, const char* target);
int ramfs_show_instance_options(seq_file* m, dentry* root);
// Registers "ramfs".
[[nodiscard]] int ramfs_init();

// "rootfs": the initial root, a tmpfs when rootfs_is_tmpfs (include/varnu/initramfs.h) is
// set, else a ramfs. init_rootfs decides which and registers the type; the mount code mounts
// it after shmem_init.
extern fs_type rootfs_fs_type;
[[nodiscard]] int rootfs_fs_context_init(fs_context* fc);
[[nodiscard]] int init_rootfs();

}  // namespace varnu
