// What the disk, partition, event and /proc files of the block layer call of each other.
//
// block/genhd.cpp owns the disk records, their device numbers and the partition pointer
// table; block/partition.cpp the partition records and the rescan; block/disk_events.cpp the
// media events; block/genhd_proc.cpp the /proc files and in-flight counts.
#pragma once

#include <varnu/genhd.h>
#include <varnu/mutex.h>
#include <varnu/types.h>

namespace varnu {

struct device_attribute;
struct part_scan_state;
struct seq_operations;

// ---- block/genhd.cpp ----

// The "block" class, the device-number map, the core's start-up and the "block" directory.
int genhd_device_init();

// Guards the major registry and the device-number region map.
extern mutex blk_major_lock;
// Grows the partition pointer table to hold `partno`: 0, -EINVAL, -ENOMEM.
[[nodiscard]] int disk_grow_part_table(gendisk* disk, int partno);
// A partition's device number: within the disk's minors, else an extended one (-EBUSY when
// they are all taken).
[[nodiscard]] int disk_part_devt_alloc(disk_part* part, dev_t* devt);
void disk_part_devt_free(dev_t devt);
// The number stays taken, but looks up nothing any more.
void disk_part_devt_invalidate(dev_t devt);
// The region map's probe for numbers no driver registered: asks for the driver module.
kobject* block_module_probe(dev_t devt, int* partno, void* data);

// ---- block/partition.cpp ----

// The release of a partition record's per-user references: the record goes after a grace
// period (part0's never reaches it while its disk lives).
void disk_part_ref_release(percpu_ref* ref);
// "size", "stat" and "inflight", for partitions and (as partition 0) disks.
ssize_t part_size_show(device* dev, device_attribute* attr, char* buf);
ssize_t part_stat_show(device* dev, device_attribute* attr, char* buf);
ssize_t part_inflight_show(device* dev, device_attribute* attr, char* buf);
// Runs the table readers: a state when one recognised its table, none when none did and
// nothing failed, an error pointer otherwise (-ENOSPC when a read went past the end).
[[nodiscard]] part_scan_state* disk_probe_partition_table(gendisk* disk, block_device* bdev);
void parsed_partitions_free(part_scan_state* state);

// ---- block/disk_events.cpp ----

void disk_events_create(gendisk* disk);
void disk_events_start(gendisk* disk);
void disk_events_stop(gendisk* disk);
// At the disk's release.
void disk_events_release(gendisk* disk);

// ---- block/genhd_proc.cpp ----

extern const seq_operations partitions_seq_ops;
extern const seq_operations diskstats_seq_ops;

}  // namespace varnu
