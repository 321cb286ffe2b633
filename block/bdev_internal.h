// What the block-device record, its opening and its file operations share
// (block/bdev.cpp, block/bdev_open.cpp, block/bdev_file.cpp).
#pragma once

#include <varnu/blkdev.h>
#include <varnu/inode.h>
#include <varnu/spinlock.h>

namespace varnu {

struct address_space_operations;

// The allocation unit of the "bdev_cache": a record and the inode of its page cache.
struct bdev_inode_pair {
    block_device bdev;
    alignas(8) inode vfs_inode;

    bdev_inode_pair() = default;
    NONCOPYABLE(bdev_inode_pair);
};

// Guards the list of all records, device-node inodes' links to records and the claim fields.
extern spinlock bdev_global_lock;

// The page-cache operations of every record's mapping.
extern const address_space_operations bdev_aops;

// The record's inode was unhashed: its device was deleted.
bool bdev_is_stale(block_device* bdev);
// The logical block size of the device's queue (512 without a queue or when it says 0).
u32 bdev_logical_block_size(block_device* bdev);

}  // namespace varnu
