// Block devices, disks and their partitions.
//
// PLACEHOLDER until the block layer is built: the records with the fields that code printing
// a device name reads. The block layer extends them.
#pragma once

#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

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
};

inline bool bdev_read_only(const block_device* bdev) { return bdev->bd_read_only; }
// Drops the device's cached buffers: the placeholder keeps none.
inline void invalidate_bdev(block_device* bdev) {}
// Asks the device to write its volatile cache out: 0 or a negative error (-ENXIO when the
// device has no disk or request queue). Not built yet.
[[nodiscard]] int blkdev_issue_flush(block_device* bdev, gfp_t gfp, u64* error_sector);

}  // namespace varnu
