// Disks, their partitions and the operations a disk driver fills.
//
// A disk (gendisk) has a device-number range, a name, operations, a request queue and a
// table of partitions; partition 0 is the whole disk and lives inside the gendisk. The
// disk's device is the one embedded in part0 (class "block", kind "disk").
#pragma once

#include <varnu/atomic.h>
#include <varnu/blkdev.h>
#include <varnu/device.h>
#include <varnu/devnum.h>
#include <varnu/percpu-refcount.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/sysfs.h>
#include <varnu/types.h>
#include <varnu/devnum_map.h>
#include <varnu/workqueue.h>

// User-visible records (<uapi/varnu/blkdev.h>).
struct hd_geometry_record;

namespace varnu {

struct badblocks;
struct bio;
struct disk_event_state;
struct gendisk;
struct module;
struct pr_ops;
struct seq_file;
struct timer_rand_state;

constexpr size_t DISK_NAME_LEN = 32;
constexpr int DISK_PART_LIMIT = 256;  // partitions of a disk with extended numbers
constexpr unsigned EXT_BLOCK_MAJOR = 259;

// gendisk::flags.
constexpr int DISK_FL_REMOVABLE = 0x1;
constexpr int DISK_FL_UP = 0x10;
constexpr int DISK_FL_SUPPRESS_PARTITION_INFO = 0x20;
constexpr int DISK_FL_EXT_DEVT = 0x40;
constexpr int DISK_FL_NATIVE_CAPACITY = 0x80;
constexpr int DISK_FL_NO_PART_SCAN = 0x200;
constexpr int DISK_FL_HIDDEN = 0x400;

// gendisk::events and the results of check_events.
constexpr u16 DISK_EV_MEDIA_CHANGE = 1u << 0;
constexpr u16 DISK_EV_EJECT_REQUEST = 1u << 1;
// gendisk::event_flags.
constexpr u16 DISK_EV_FLAG_POLL = 1u << 0;
constexpr u16 DISK_EV_FLAG_UEVENT = 1u << 1;

// Partition flags of disk_add_partition.
constexpr int PART_FLAG_RAID = 1;
constexpr int PART_FLAG_WHOLEDISK = 2;

// Statistic groups (index of the per-direction counters).
constexpr int STATG_READ = 0;
constexpr int STATG_WRITE = 1;
constexpr int STATG_DISCARD = 2;
constexpr int NR_STATG = 3;

// Per-partition I/O statistics.
struct part_io_stats {
    u64 nsecs[NR_STATG];            // time spent, ns
    u64 sectors[NR_STATG];
    unsigned long ios[NR_STATG];
    unsigned long merges[NR_STATG];
    unsigned long io_ticks;               // busy time, jiffies
    unsigned long time_in_queue;          // jiffies
};

// The identity a partition table gives a partition.
struct part_meta_info {
    char uuid[37];     // text form, NUL-terminated
    u8 volname[64];    // NUL-terminated label
};

// One partition of a disk; number 0 is the whole disk, embedded in its gendisk.
struct disk_part {
    u64 start;              // first sector on the disk
    u64 size;               // sectors
    u32 size_seq;           // update sequence of `size`
    u64 alignment_offset;   // bytes past the queue's preferred alignment
    u32 discard_alignment;  // bytes past the queue's discard alignment
    device dev;             // kind "partition" (the disk's own for part0)
    kobject* holders;       // the "holders" directory
    int policy;             // nonzero: read-only
    int partno;
    part_meta_info* info;
    part_io_stats stats;
    unsigned long stamp;    // jiffies of the last busy-time update
    atomic_t in_flight[2];  // by direction, for queues without tags to count
    percpu_ref ref;         // per-user references; freed after a grace period at zero
    rcu_work_item free_work;

    disk_part() = default;
    NONCOPYABLE(disk_part);
};

inline disk_part* part_of_dev(device* dev) { return container_of(dev, &disk_part::dev); }
inline device* part_dev(disk_part* part) { return &part->dev; }

// The partition pointer table of a disk; it only grows and is replaced whole under RCU.
struct disk_part_table {
    rcu_head rcu;
    int len;
    disk_part* last_lookup;  // cache of disk_map_sector_rcu
    disk_part* part[];       // part[0] is part0
};

using devnode_fn = char* (*)(gendisk* disk, umode_t* mode);

struct block_device_operations {
    int (*open)(block_device* bdev, u32 mode);
    void (*release)(gendisk* disk, u32 mode);
    int (*rw_page)(block_device* bdev, u64 sector, struct page* pg, unsigned op);
    int (*ioctl)(block_device* bdev, u32 mode, unsigned cmd, unsigned long arg);
    int (*compat_ioctl)(block_device* bdev, u32 mode, unsigned cmd, unsigned long arg);
    unsigned (*check_events)(gendisk* disk, unsigned clearing);
    int (*media_changed)(gendisk* disk);
    void (*unlock_native_capacity)(gendisk* disk);
    int (*revalidate_disk)(gendisk* disk);
    int (*getgeo)(block_device* bdev, hd_geometry_record* geo);
    void (*swap_slot_free_notify)(block_device* bdev, unsigned long slot);
    int (*report_zones)(gendisk* disk, u64 sector, void* zones, unsigned* nr_zones);
    module* owner;
    const struct pr_ops* pr_ops;
};

struct gendisk {
    int major;
    int first_minor;
    int minors;                       // 0: every number from the extended range
    char disk_name[DISK_NAME_LEN];
    devnode_fn devnode;
    u16 events;                       // DISK_EVENT_* the disk reports
    u16 event_flags;                  // DISK_EVENT_FLAG_*
    disk_part_table* part_tbl;        // RCU
    disk_part part0;
    const block_device_operations* fops;
    request_queue* queue;
    void* private_data;
    int flags;                        // DISK_FL_*
    rw_semaphore lookup_sem;          // written while the disk is taken down
    kobject* slave_dir;
    timer_rand_state* entropy_state;
    atomic_t sync_io;
    disk_event_state* ev;
    int node_id;
    badblocks* bb;

    gendisk() = default;
    NONCOPYABLE(gendisk);
};

inline gendisk* disk_of_dev(device* dev) { return container_of(part_of_dev(dev), &gendisk::part0); }
inline device* disk_dev(gendisk* disk) { return &disk->part0.dev; }
inline u64 disk_capacity(const gendisk* disk) { return disk->part0.size; }
inline void disk_set_capacity(gendisk* disk, u64 size) { disk->part0.size = size; }
inline bool disk_part_scan_enabled(const gendisk* disk)
{
    int limit = (disk->flags & DISK_FL_EXT_DEVT) ? DISK_PART_LIMIT : disk->minors;
    return limit > 1 && !(disk->flags & DISK_FL_NO_PART_SCAN);
}

// The disk a partition belongs to: part0's gendisk, or its device's parent's.
inline gendisk* disk_of_part(disk_part* part)
{
    return part->partno ? disk_of_dev(part->dev.parent) : container_of(part, &gendisk::part0);
}

// The partition record of a partition number without taking a reference (none when out
// of range or empty); the caller is in an RCU section or holds the disk.
inline disk_part* disk_part_by_index(gendisk* disk, int partno)
{
    disk_part_table* tbl = rcu_dereference(disk->part_tbl);
    if (!tbl || partno < 0 || partno >= tbl->len)
        return nullptr;
    return rcu_dereference(tbl->part[partno]);
}

// The read-only policy of a block device's partition (0 for a device without one).
inline bool bdev_read_only(const block_device* bdev)
{
    return bdev && bdev->bd_part_rec && bdev->bd_part_rec->policy;
}

// The disk of a device number, with references on it and its driver module, and the
// partition number within it; none when no disk has the number. put_disk_and_module drops
// both references.
[[nodiscard]] gendisk* get_gendisk(dev_t devt, int* partno);
void put_disk_and_module(gendisk* disk);

// References on partition records, held by I/O accounting while a request is counted.
inline bool disk_part_tryget(disk_part* part) { return percpu_ref_tryget_live(&part->ref); }
inline void disk_part_get(disk_part* part) { percpu_ref_get(&part->ref); }
inline void disk_part_put(disk_part* part) { percpu_ref_put(&part->ref); }

// ---- disks, majors and partition lookup (block/genhd.cpp) ----

// The "block" class of disks and partitions, and the top-level "block" directory.
extern device_class blk_disk_class;
extern kobject* block_dir_kobj;
extern const device_kind disk_device_kind;
extern const device_kind part_device_kind;

constexpr unsigned BLKDEV_MAJOR_MAX = 512;

[[nodiscard]] gendisk* __alloc_disk_node(int minors, int node);
[[nodiscard]] inline gendisk* alloc_disk(int minors) { return __alloc_disk_node(minors, -1); }
// Registers the disk with its queue (the queue's directory and elevator); failures only warn.
void device_add_disk(device* parent, gendisk* disk, const attribute_group** groups);
void device_add_disk_no_queue_reg(device* parent, gendisk* disk);
void del_gendisk(gendisk* disk);
void put_disk(gendisk* disk);
void put_disk_and_module(gendisk* disk);
// The disk's device with a reference on it and on the driver module, or none.
[[nodiscard]] device* get_disk_and_module(gendisk* disk);
// The referenced disk of a device number (partno: its partition), or none.
[[nodiscard]] gendisk* get_gendisk(dev_t devt, int* partno);
// The number of partition `partno` of the disk named `name` (0 when there is none).
[[nodiscard]] dev_t blk_lookup_devt(const char* name, int partno);
[[nodiscard]] block_device* bdget_disk(gendisk* disk, int partno);
int invalidate_partition(gendisk* disk, int partno);

// A partition with a device reference (none when out of range or empty); disk_put_part drops it.
[[nodiscard]] disk_part* disk_get_part(gendisk* disk, int partno);
void disk_put_part(disk_part* part);
inline dev_t part_devt(const disk_part* part) { return part->dev.devt; }
inline int disk_max_parts(const gendisk* disk)
{
    return (disk->flags & DISK_FL_EXT_DEVT) ? DISK_PART_LIMIT : disk->minors;
}

// Iteration over a disk's partitions, each returned with a device reference until the next
// step or the exit.
constexpr unsigned DISK_PITER_REVERSE = 1u << 0;
constexpr unsigned DISK_PITER_INCL_EMPTY = 1u << 1;
constexpr unsigned DISK_PITER_INCL_PART0 = 1u << 2;
constexpr unsigned DISK_PITER_INCL_EMPTY_PART0 = 1u << 3;

struct disk_part_iter {
    gendisk* disk;
    disk_part* part;
    int idx;
    unsigned flags;
};
void disk_part_iter_init(disk_part_iter* piter, gendisk* disk, unsigned flags);
[[nodiscard]] disk_part* disk_part_iter_next(disk_part_iter* piter);
void disk_part_iter_exit(disk_part_iter* piter);

void set_disk_ro(gendisk* disk, int flag);
void set_device_ro(block_device* bdev, int flag);

// Block majors: 0 asks for a dynamic one (returned); 0, -EBUSY, -EINVAL or -ENOMEM.
[[nodiscard]] int register_blkdev(unsigned major, const char* name);
void unregister_blkdev(unsigned major, const char* name);
// The majors registered as `slot` ("%3d %s\n"), for /proc/devices.
void blkdev_major_show(seq_file* m, int slot);
[[nodiscard]] int blk_register_region(dev_t devt, u32 range, module* owner, devnum_probe_fn probe,
                                      devnum_lock_fn lock, void* data);
void blk_unregister_region(dev_t devt, u32 range);

// ---- media events (block/disk_events.cpp) ----
void disk_events_block(gendisk* disk);
void disk_events_unblock(gendisk* disk);
void disk_events_flush(gendisk* disk, unsigned mask);
[[nodiscard]] unsigned disk_events_clear(gendisk* disk, unsigned mask);

// ---- in-flight counts (block/genhd_proc.cpp) ----
[[nodiscard]] unsigned part_count_in_flight(request_queue* q, disk_part* part);
void part_count_in_flight_rw(request_queue* q, disk_part* part, unsigned counts[2]);

// The listing of every disk and partition printed when the root cannot be mounted.
void genhd_print_all_partitions();

// ---- partitions (block/partition.cpp) ----

[[nodiscard]] disk_part* disk_add_partition(gendisk* disk, int partno, u64 start, u64 len, int flags,
                                            const part_meta_info* info);
void disk_delete_partition(gendisk* disk, int partno);
int disk_drop_all_partitions(gendisk* disk);
// With the whole disk's open mutex held: 0, -EBUSY, -EIO or invalidate_partition's error.
[[nodiscard]] int disk_scan_partitions(gendisk* disk, block_device* bdev);
[[nodiscard]] int disk_forget_partitions(gendisk* disk, block_device* bdev);
bool disk_enable_native_capacity(gendisk* disk);

// Names into 32 bytes: "sda", "sda1", "mmcblk0p1"; "unknown-block(%u,%u)" for a bare number.
const char* bdevname(block_device* bdev, char* buf);
const char* bio_devname(bio* b, char* buf);
const char* __bdevname(dev_t devt, char* buf);

// "gpt" on the command line.
int gpt_force_option(char* text);

// ---- block-device ioctls (block/blk_ioctl.cpp) ----

// mode bits of an open block device.
constexpr u32 BLK_OPEN_READ = 0x1;
constexpr u32 BLK_OPEN_WRITE = 0x2;
constexpr u32 BLK_OPEN_NDELAY = 0x40;
constexpr u32 BLK_OPEN_EXCL = 0x80;

[[nodiscard]] int blkdev_ioctl(block_device* bdev, u32 mode, unsigned cmd, unsigned long arg);
[[nodiscard]] int __blkdev_driver_ioctl(block_device* bdev, u32 mode, unsigned cmd, unsigned long arg);
[[nodiscard]] int blkdev_reread_part(block_device* bdev);
[[nodiscard]] int __blkdev_reread_part(block_device* bdev);

}  // namespace varnu
