// The extent-map protocol of the extent-map ioctl: the request a file system's fiemap
// operation fills, and the generic implementation for block-mapped file systems
// (fs/ioctl.cpp).
#pragma once

#include <varnu/compiler.h>
#include <uapi/varnu/fs.h>
#include <varnu/types.h>


namespace varnu {

struct buffer_head;
struct inode;

// The kernel side of an extent-map request.
struct fiemap_extent_info {
    u32 fi_flags;                           // the request's flags
    u32 fi_extents_mapped;
    u32 fi_extents_max;                     // 0: only count
    fiemap_extent __user* fi_extents_start; // the user's first extent
};

// The block mapper of a block-mapped file system (its buffer record comes with buffered I/O).
using get_block_t = int (*)(inode* inode, u64 iblock, buffer_head* bh_result, int create);

[[nodiscard]] int fiemap_check_flags(fiemap_extent_info* fieinfo, u32 fs_flags);
[[nodiscard]] int fiemap_fill_next_extent(fiemap_extent_info* info, u64 logical, u64 phys,
                                          u64 len, u32 flags);
[[nodiscard]] int __generic_block_fiemap(inode* inode, fiemap_extent_info* fieinfo, s64 start,
                                         s64 len, get_block_t get_block);
[[nodiscard]] int generic_block_fiemap(inode* inode, fiemap_extent_info* fieinfo, u64 start,
                                       u64 len, get_block_t get_block);

}  // namespace varnu
