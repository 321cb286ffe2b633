// Block devices, disks and their partitions, as the rest of the kernel reaches them: the
// records, the block-device pseudo file system and the device caches that sync writes, and
// the per-task plug of block requests.
//
// PLACEHOLDER until the block layer is built: the records with the fields that their users
// read, and calls that find no device (block/bdev_placeholder.cpp, block/blk_core_placeholder.cpp).
// The block layer extends them.
#pragma once

#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

struct backing_dev_info;
struct file_operations;
struct inode;
struct superblock;
struct task_struct;

constexpr size_t DISK_NAME_LEN = 32;

struct gendisk {
    char disk_name[DISK_NAME_LEN];  // NUL-terminated
};

struct disk_partition {
    int partno;  // 0 for the whole disk
};

struct block_device {
    gendisk* bd_disk;
    disk_partition* bd_part;
    bool bd_read_only;  // the device refuses writes (what bdev_read_only reports)
    inode* bd_cache_inode;              // its inode on the pseudo file system, whose page cache holds the blocks
    backing_dev_info* bd_backing_info;  // of the disk's queue
};

inline bool bdev_read_only(const block_device* bdev) { return bdev->bd_read_only; }
// Drops the device's cached buffers: the placeholder keeps none.
inline void invalidate_bdev(block_device* bdev) {}
// Asks the device to write its volatile cache out: 0 or a negative error (-ENXIO when the
// device has no disk or request queue).
[[nodiscard]] int blkdev_issue_flush(block_device* bdev, gfp_t gfp, u64* error_sector);

// ---- block devices as files (block/bdev_placeholder.cpp) ----

// The superblock of the block devices' pseudo file system (null while there is none).
extern superblock* blockdev_superblock;
inline bool sb_is_blkdev_sb(const superblock* sb) { return sb && sb == blockdev_superblock; }
// The record of an inode of the pseudo file system.
[[nodiscard]] block_device* I_BDEV(inode* inode);
// Starts writeback of the device's page cache, and with `wait` waits for it: 0 or the
// writeback error (0 for no device).
[[nodiscard]] int blockdev_sync_pages(block_device* bdev, int wait);
// Calls fn for each open device that has cached pages.
void for_each_open_bdev(void (*fn)(block_device* bdev, void* arg), void* arg);
// Detaches a block-device node from its block device.
void bdev_forget_inode(inode* inode);
// The file operations of block-device nodes.
extern const file_operations def_blk_fops;

// ---- plugging (block/blk_core_placeholder.cpp) ----

// A batch of block requests a task collects before handing them to the drivers together.
struct blk_plug {
    unsigned pending;  // requests collected
};
void blk_start_plug(blk_plug* plug);
void blk_finish_plug(blk_plug* plug);
// Hands the task's plugged requests and callbacks to the drivers, when it holds any
// (`from_schedule`: the task is about to sleep or yield).
void blk_flush_plug_requests(task_struct* task, bool from_schedule);

}  // namespace varnu
