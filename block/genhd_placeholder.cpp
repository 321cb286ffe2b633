// Disks and partitions.
//
// PLACEHOLDER until disks and partitions are built (block/genhd.cpp, block/partitions.cpp):
// no disk is ever added, so no device number names one and no disk has
// partitions: every sector maps to the whole disk; names are the disk's
// with the partition number; requests are counted in flight by their tags (every queue is a
// multi-queue queue). The block core's start-up (kblockd, the request-queue cache) runs from
// the disk start-up's initcall.
#include <varnu/blkdev.h>
#include <varnu/genhd.h>
#include <varnu/init.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "blk.h"

namespace varnu {

disk_part* disk_map_sector_rcu(gendisk* disk, u64) { return &disk->part0; }

char* disk_part_name(gendisk* disk, int partno, char* buf)
{
    if (!partno) {
        snprintf(buf, DISK_NAME_LEN, "%s", disk->disk_name);
        return buf;
    }
    size_t len = strnlen(disk->disk_name, DISK_NAME_LEN);
    bool digit = len && disk->disk_name[len - 1] >= '0' && disk->disk_name[len - 1] <= '9';
    snprintf(buf, DISK_NAME_LEN, digit ? "%sp%d" : "%s%d", disk->disk_name, partno);
    return buf;
}

void part_in_flight_inc(request_queue*, disk_part*, int) {}
void part_in_flight_dec(request_queue*, disk_part*, int) {}

int genhd_device_init()
{
    blk_dev_core_init();
    return 0;
}
subsys_initcall(genhd_device_init);

gendisk* get_gendisk(dev_t devt, int* partno)
{
    return nullptr;
}

void put_disk_and_module(gendisk* disk) {}

}  // namespace varnu
