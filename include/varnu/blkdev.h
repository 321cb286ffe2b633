// Request queues, their limits and flags, per-task plugging, and the block-device record.
//
// A request_queue is the per-device object through which bios reach a driver: transfer
// limits, feature flags, the usage reference that entry, freezing and draining count on,
// the backing device of writeback and read-ahead, an optional elevator, the "queue" sysfs
// directory under its disk, and the multi-queue state of <varnu/blk-mq.h>.
//
// Lock order: a queue's sysfs_dir_lock before its sysfs_lock; sysfs_lock before
// mq_freeze_lock. queue_lock is a leaf (interrupts disabled).
#pragma once

#include <varnu/bio.h>
#include <varnu/bitops.h>
#include <varnu/blk_types.h>
#include <varnu/devnum.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/percpu-refcount.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/types.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

struct backing_dev_info;
struct blk_lat_stat_record;
struct blk_mq_hctx;
struct blk_mq_ops;
struct blk_mq_queue_record;
struct blk_mq_sw_ctx;
struct blk_mq_tag_set;
struct blk_queue_stat_set;
struct blk_stat_cb;
struct blkg;
struct block_device;
struct bsg_proto_ops;
struct device;
struct disk_part;
struct elevator_queue;
struct file_operations;
struct gendisk;
struct inode;
struct request;
struct rq_qos;
struct superblock;
struct sysctl_table;
struct task_struct;
struct throttle_data;

// ---- queue limits (sizes in 512-byte sectors unless bytes are said) ----
struct queue_limits {
    u32 bounce_pfn;                // highest page frame the device reaches
    u32 seg_boundary_mask;         // a segment must not cross such a boundary
    u32 virt_boundary_mask;        // inner segment ends must sit on this boundary (gap rule)
    u32 max_hw_sectors;
    u32 max_dev_sectors;           // 0: none reported
    u32 chunk_sectors;             // power of two; I/O does not cross it (0: none)
    u32 max_sectors;               // soft limit of a request
    u32 max_segment_size;          // bytes
    u32 physical_block_size;       // bytes
    u32 logical_block_size;        // bytes
    u32 alignment_offset;          // bytes
    u32 io_min;                    // bytes
    u32 io_opt;                    // bytes
    u32 max_discard_sectors;
    u32 max_hw_discard_sectors;
    u32 max_write_same_sectors;
    u32 max_write_zeroes_sectors;
    u32 discard_granularity;       // bytes
    u32 discard_alignment;         // bytes
    u16 max_segments;
    u16 max_integrity_segments;
    u16 max_discard_segments;
    u8 misaligned;
    u8 discard_misaligned;
    u8 raid_partial_stripes_expensive;
    u32 zoned;                     // BLK_ZONED_*
};

constexpr u32 ZONED_NONE = 0;
constexpr u32 ZONED_HOST_AWARE = 1;
constexpr u32 ZONED_HOST_MANAGED = 2;

constexpr u32 LIM_MAX_SECTORS_CAP = 2560;  // the cap max_hw_sectors puts on max_sectors
constexpr u32 LIM_SAFE_MAX_SECTORS = 255;
constexpr u32 LIM_MAX_SEGMENTS = 128;
constexpr u32 LIM_MAX_SEGMENT_SIZE = 65536;
// The largest sector count whose byte size fits 32 bits.
constexpr u32 SECTORS_32BIT_MAX = 0xffffffffu >> 9;

// ---- queue flags (bit numbers of request_queue::queue_flags) ----
constexpr unsigned QF_DYING = 1;
constexpr unsigned QF_NOMERGES = 3;
constexpr unsigned QF_SAME_COMP = 4;
constexpr unsigned QF_NONROT = 6;
constexpr unsigned QF_IO_STAT = 7;
constexpr unsigned QF_DISCARD = 8;
constexpr unsigned QF_NOXMERGES = 9;
constexpr unsigned QF_ADD_RANDOM = 10;
constexpr unsigned QF_SECERASE = 11;
constexpr unsigned QF_SAME_FORCE = 12;
constexpr unsigned QF_DEAD = 13;
constexpr unsigned QF_INIT_DONE = 14;
constexpr unsigned QF_POLL = 16;
constexpr unsigned QF_WC = 17;
constexpr unsigned QF_FUA = 18;
constexpr unsigned QF_DAX = 19;
constexpr unsigned QF_STATS = 20;
constexpr unsigned QF_POLL_STATS = 21;
constexpr unsigned QF_REGISTERED = 22;
constexpr unsigned QF_SCSI_PASSTHROUGH = 23;
constexpr unsigned QF_QUIESCED = 24;
constexpr unsigned QF_ZONE_RESETALL = 26;

// Flags of queue entry and of request allocation (blk_mq_alloc_args::flags).
constexpr unsigned MQ_ALLOC_NOWAIT = 1u << 0;    // fail instead of waiting
constexpr unsigned MQ_ALLOC_RESERVED = 1u << 1;  // take a reserved tag
constexpr unsigned MQ_ALLOC_INTERNAL = 1u << 2;  // take a scheduler tag
constexpr unsigned MQ_ALLOC_PREEMPT = 1u << 3;   // enter while power-management-only

// Poll statistics of a queue: 16 latency buckets (block/blk-stat.cpp).
constexpr unsigned MQ_POLL_STAT_BUCKETS = 16;

// One latency bucket (block/blk-stat.cpp).
struct blk_lat_stat {
    u64 mean;   // ns
    u64 min;    // all ones when empty
    u64 max;
    u32 nr_samples;
    u64 batch;  // running sum
};

// The pass-through character device of a queue (block/bsg.cpp).
struct bsg_queue_record {
    device* class_dev;  // none while not registered
    int minor;
    request_queue* queue;
    const bsg_proto_ops* ops;
};

using queue_bio_fn = u32 (*)(request_queue* q, bio* b);  // returns a blk_cookie_t
using drain_needed_fn = int (*)(request* rq);

struct request_queue {
    request* last_merge;          // one-entry merge cache
    elevator_queue* elevator;     // none: "none"
    blk_queue_stat_set* stats;    // latency-statistics callbacks
    struct rq_qos* rq_qos;              // chain of request-QoS hooks
    queue_bio_fn make_request;
    drain_needed_fn dma_drain_needed;
    const blk_mq_ops* mq_ops;     // every queue of this system has them
    u32 queue_depth;
    struct backing_dev_info* backing_dev_info;
    unsigned long queue_flags;    // QF_* bits, changed atomically
    atomic_t pm_only;             // above zero: only power-management requests enter
    int id;
    gfp_t bounce_gfp;
    kobject kobj;                 // the "queue" directory
    u32 nr_requests;
    u32 dma_drain_size;
    void* dma_drain_buffer;
    u32 dma_pad_mask;
    u32 dma_alignment;
    u32 rq_timeout;               // jiffies
    int poll_nsec;                // hybrid poll sleep; -1 classic polling
    wheel_timer timeout;          // queues timeout_work on kblockd
    work_item timeout_work;
    list_head icq_list;           // I/O-context records of this queue (queue_lock)
    queue_limits limits;
    u32 required_elevator_features;
    int node;
    mutex sysfs_lock;             // attribute access, elevator changes, teardown
    mutex sysfs_dir_lock;         // registration of the directory
    int mq_freeze_depth;          // mq_freeze_lock
    wait_queue_head mq_freeze_wq;
    mutex mq_freeze_lock;
    percpu_ref usage_counter;     // atomic until first registration
    blk_mq_tag_set* tag_set;
    bio_set bio_split;
    work_item release_work;

    // ---- multi-queue state (block/blk-mq*.cpp) ----
    spinlock queue_lock;                // I/O-context records; interrupts disabled
    blk_mq_sw_ctx* sw_ctxs;             // one per CPU
    blk_mq_queue_record* mq_record;     // owns the software contexts and the "mq" object
    blk_mq_hctx** hctxs;
    unsigned nr_hw_queues;              // entries of `hctxs`
    list_head unused_hctx_list;         // retired contexts (unused_hctx_lock)
    spinlock unused_hctx_lock;
    list_head tag_set_link;             // in the set's queue list (its tag_list_lock)
    list_head requeue_list;             // requeue_lock, interrupts disabled
    spinlock requeue_lock;
    delayed_work_item requeue_work;
    blk_stat_cb* poll_cb;
    blk_lat_stat poll_stat[MQ_POLL_STAT_BUCKETS];
    bool mq_sysfs_registered;           // the "mq" tree is in sysfs

    // ---- block cgroups and throttling (block/blk-cgroup.cpp, block/blk-throttle.cpp) ----
    blkg* root_blkg;                    // the root group's association on this queue
    list_head blkg_list;                // every association, newest first
    unsigned long blkcg_pols;           // policies enabled on the queue
    throttle_data* td;

    // ---- pass-through (block/scsi_ioctl.cpp, block/bsg.cpp) ----
    u32 sg_timeout;                     // jiffies; 0: none set
    int sg_reserved_size;               // bytes
    bsg_queue_record bsg_dev;
    void* queuedata;                    // the driver's (a bsg transport queue: its device)

    request_queue() = default;
    NONCOPYABLE(request_queue);
};

inline bool queue_flag_test(unsigned flag, const request_queue* q)
{
    return test_bit(flag, &q->queue_flags);
}
void blk_queue_flag_set(unsigned flag, request_queue* q);
void blk_queue_flag_clear(unsigned flag, request_queue* q);
bool blk_queue_flag_test_and_set(unsigned flag, request_queue* q);

inline bool queue_dying(const request_queue* q) { return queue_flag_test(QF_DYING, q); }
inline bool queue_quiesced(const request_queue* q) { return queue_flag_test(QF_QUIESCED, q); }
inline bool queue_nomerges(const request_queue* q) { return queue_flag_test(QF_NOMERGES, q); }
inline bool queue_noxmerges(const request_queue* q) { return queue_flag_test(QF_NOXMERGES, q); }
inline bool queue_nonrot(const request_queue* q) { return queue_flag_test(QF_NONROT, q); }
inline bool queue_zoned(const request_queue* q) { return q->limits.zoned != ZONED_NONE; }

inline u32 queue_lbs(const request_queue* q)
{
    return q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}

// ---- per-task plugging (block/blk-core.cpp) ----
//
// The outermost plug of a task owns the batch: requests gather on mq_list and callbacks on
// cb_list until the task finishes the plug or sleeps.
struct blk_plug {
    list_head mq_list;       // requests (request::queue_link)
    list_head cb_list;       // blk_plug_cb::list
    u16 rq_count;
    bool multiple_queues;    // mq_list holds requests of more than one queue
};

struct blk_plug_cb;
using plug_cb_fn = void (*)(blk_plug_cb* cb, bool from_schedule);

// The head of a driver's plug callback record (it may be larger).
struct blk_plug_cb {
    list_head list;
    plug_cb_fn callback;
    void* data;
};

// ---- the block-device record (subsystem of block devices as files) ----
//
// One per device number the system touches, allocated with an inode of the "bdev" pseudo
// file system whose page cache is the device's buffer cache.
struct block_device {
    u32 bd_devnum;                 // major in the top 12 bits, minor in the low 20
    int bd_open_count;
    inode* bd_cache_inode;
    superblock* bd_mounted_sb;
    mutex bd_mutex;                // open and close
    void* bd_claiming_holder;
    void* bd_excl_holder;
    int bd_excl_count;
    bool bd_excl_writer;
    list_head bd_holder_links;
    block_device* bd_whole;        // itself for a whole disk; none while not open
    u32 bd_blksize;                // 512 to 4096
    u8 bd_part_index;              // 0 for the whole disk
    disk_part* bd_part_rec;        // referenced while open
    u32 bd_part_opens;
    int bd_needs_rescan;
    gendisk* bd_gendisk;           // while open
    request_queue* bd_req_queue;   // while open
    backing_dev_info* bd_backing_info;
    list_head bd_all_link;
    u32 bd_holder_private;
    int bd_fsfreeze_depth;
    mutex bd_fsfreeze_mutex;

    block_device() = default;
    NONCOPYABLE(block_device);
};

// Drops the device's cached buffers.
void invalidate_bdev(block_device* bdev);

// ---- queues (block/blk-core.cpp, block/blk-settings.cpp, block/blk-sysfs.cpp) ----

[[nodiscard]] request_queue* blk_alloc_queue_node(gfp_t gfp, int node);
[[nodiscard]] inline request_queue* blk_alloc_queue(gfp_t gfp) { return blk_alloc_queue_node(gfp, -1); }
void blk_queue_make_request(request_queue* q, queue_bio_fn fn);
bool blk_get_queue(request_queue* q);
void blk_put_queue(request_queue* q);
void blk_cleanup_queue(request_queue* q);
void blk_set_queue_dying(request_queue* q);
void blk_set_pm_only(request_queue* q);
void blk_clear_pm_only(request_queue* q);
void blk_sync_queue(request_queue* q);
int blk_lld_busy(request_queue* q);
void blk_set_queue_depth(request_queue* q, u32 depth);
void blk_queue_write_cache(request_queue* q, bool write_cache, bool fua);
void blk_queue_rq_timeout(request_queue* q, u32 timeout);
void blk_queue_dma_alignment(request_queue* q, u32 mask);
void blk_queue_required_elevator_features(request_queue* q, u32 features);

[[nodiscard]] int blk_queue_enter_usage(request_queue* q, unsigned flags);
void blk_queue_exit_usage(request_queue* q);

// Limits.
void blk_set_default_limits(queue_limits* lim);
void blk_set_stacking_limits(queue_limits* lim);
void blk_queue_bounce_limit(request_queue* q, u64 max_addr);
void blk_queue_max_hw_sectors(request_queue* q, u32 sectors);
void blk_queue_chunk_sectors(request_queue* q, u32 sectors);
void blk_queue_max_discard_sectors(request_queue* q, u32 sectors);
void blk_queue_max_write_same_sectors(request_queue* q, u32 sectors);
void blk_queue_max_write_zeroes_sectors(request_queue* q, u32 sectors);
void blk_queue_max_discard_segments(request_queue* q, u16 segments);
void blk_queue_max_segments(request_queue* q, u16 segments);
void blk_queue_max_segment_size(request_queue* q, u32 size);
void blk_queue_segment_boundary(request_queue* q, u32 mask);
void blk_queue_virt_boundary(request_queue* q, u32 mask);
void blk_queue_logical_block_size(request_queue* q, u32 size);
void blk_queue_physical_block_size(request_queue* q, u32 size);
void blk_queue_alignment_offset(request_queue* q, u32 offset);
void blk_limits_io_min(queue_limits* lim, u32 min);
void blk_queue_io_min(request_queue* q, u32 min);
void blk_limits_io_opt(queue_limits* lim, u32 opt);
void blk_queue_io_opt(request_queue* q, u32 opt);
void blk_queue_update_dma_pad(request_queue* q, u32 mask);
void blk_queue_update_dma_alignment(request_queue* q, u32 mask);
[[nodiscard]] int blk_queue_dma_drain(request_queue* q, drain_needed_fn fn, void* buf, u32 size);
bool blk_queue_can_use_dma_map_merging(request_queue* q, device* dev);
int blk_stack_limits(queue_limits* t, const queue_limits* b, u64 start);
void blk_queue_stack_limits(request_queue* t, request_queue* b);
int bdev_stack_limits(queue_limits* t, block_device* bdev, u64 start);
void disk_stack_limits(gendisk* disk, block_device* bdev, u64 offset);

// The "queue" directory under a disk.
[[nodiscard]] int blk_register_queue(gendisk* disk);
void blk_unregister_queue(gendisk* disk);

// The "block_dump" setting under /proc/sys/vm: submitted data bios are logged when nonzero.
extern int block_dump;
extern sysctl_table vm_block_table[];

// kblockd: the block layer's workqueue (request time-outs, requeues, queue runs).
extern workqueue* kblockd_queue;
bool kblockd_schedule_work(work_item* work);
bool kblockd_schedule_work_on(int cpu, work_item* work);
bool kblockd_mod_delayed_work_on(int cpu, delayed_work_item* dwork, unsigned long delay);

// ---- submission (block/blk-core.cpp) ----
// A submission cookie: the tag that polling looks for (block/blk-mq.cpp).
using blk_cookie_t = u32;
constexpr blk_cookie_t MQ_COOKIE_NONE = 0xffffffffu;
constexpr blk_cookie_t MQ_COOKIE_INVALID = 0xfffffffeu;

blk_cookie_t submit_bio(bio* b);
blk_cookie_t generic_make_request(bio* b);
blk_cookie_t direct_make_request(bio* b);

void blk_start_plug(blk_plug* plug);
void blk_finish_plug(blk_plug* plug);
// Hands a plug's callbacks and requests on (`from_schedule`: its task is about to sleep).
void blk_flush_plug_list(blk_plug* plug, bool from_schedule);
[[nodiscard]] blk_plug_cb* blk_check_plugged(plug_cb_fn cb, void* data, unsigned size);
// Hands the task's plugged requests and callbacks to the drivers, when it holds any
// (`from_schedule`: the task is about to sleep or yield).
void blk_flush_plug_requests(task_struct* task, bool from_schedule);

// ---- flushes and range helpers (block/blk-flush.cpp, block/blk-lib.cpp) ----
constexpr unsigned DISCARD_FLAG_SECURE = 1;
constexpr unsigned ZEROOUT_NOUNMAP = 1;
constexpr unsigned ZEROOUT_NOFALLBACK = 2;

// Asks the device to write its volatile cache out: 0 or a negative error (-ENXIO when the
// device has no disk or request queue).
[[nodiscard]] int blkdev_issue_flush(block_device* bdev, gfp_t gfp, u64* error_sector);
[[nodiscard]] int __blkdev_issue_discard(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp,
                                         unsigned flags, bio** biop);
[[nodiscard]] int blkdev_issue_discard(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp,
                                       unsigned flags);
[[nodiscard]] int blkdev_issue_write_same(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp,
                                          struct page* page);
[[nodiscard]] int __blkdev_issue_zeroout(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp,
                                         bio** biop, unsigned flags);
[[nodiscard]] int blkdev_issue_zeroout(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp,
                                       unsigned flags);

// ---- block devices as files (block/bdev.cpp, block/bdev_open.cpp, block/bdev_file.cpp) ----

struct file_operations;
struct kiocb;
struct iov_iter;
struct writeback_control;

// The superblock of the block devices' pseudo file system (null while there is none).
extern superblock* blockdev_superblock;
inline bool sb_is_blkdev_sb(const superblock* sb) { return sb && sb == blockdev_superblock; }
// Makes the records' cache and mounts the "bdev" pseudo file system; start-up only.
void bdev_pseudo_fs_init();
// The record of an inode of the pseudo file system.
[[nodiscard]] block_device* I_BDEV(inode* inode);
// Starts writeback of the device's page cache, and with `wait` waits for it: 0 or the
// writeback error (0 for no device).
[[nodiscard]] int blockdev_sync_pages(block_device* bdev, int wait);
// Calls fn for each open device that has cached pages, under the record's bd_mutex.
void for_each_open_bdev(void (*fn)(block_device* bdev, void* arg), void* arg);
// Pages cached for all records, open or not.
[[nodiscard]] unsigned long bdev_total_cached_pages();
// The referenced record of a device-node inode (tied to the node), or none (no memory).
[[nodiscard]] block_device* bdev_acquire_for_inode(inode* inode);
// Detaches a block-device node from its block device.
void bdev_forget_inode(inode* inode);
// The record of a device number with a reference (made when missing), or none.
[[nodiscard]] block_device* bdget(dev_t devt);
block_device* bdgrab(block_device* bdev);
void bdput(block_device* bdev);
// Makes the record of the number unreachable for later lookups.
void bdev_unhash_by_devt(dev_t devt);

// Opens the device with the caller's reference (dropped on failure): 0 or an error. A whole
// disk marked for rescan has its partitions scanned at the first open. An exclusive open
// (BLK_OPEN_EXCL) names a holder; the same holder may claim again, others get -EBUSY.
[[nodiscard]] int blkdev_get(block_device* bdev, u32 mode, void* holder);
[[nodiscard]] block_device* blkdev_get_by_dev(dev_t devt, u32 mode, void* holder);
[[nodiscard]] block_device* blkdev_get_by_path(const char* path, u32 mode, void* holder);
// The referenced, unopened record of a block-device node named by path, or an error pointer.
[[nodiscard]] block_device* lookup_bdev(const char* path);
// Undoes one open made with that mode.
void blkdev_put(block_device* bdev, u32 mode);
[[nodiscard]] block_device* bd_start_claiming(block_device* bdev, void* holder);
void bd_finish_claiming(block_device* bdev, block_device* whole, void* holder);
void bd_abort_claiming(block_device* bdev, block_device* whole, void* holder);
[[nodiscard]] int bd_link_disk_holder(block_device* bdev, gendisk* disk);
void bd_unlink_disk_holder(block_device* bdev, gendisk* disk);
void bd_set_size(block_device* bdev, s64 size);
[[nodiscard]] int revalidate_disk(gendisk* disk);
[[nodiscard]] int check_disk_change(block_device* bdev);

int sync_blockdev(block_device* bdev);
int fsync_bdev(block_device* bdev);
void kill_bdev(block_device* bdev);
// Drops what is cached of the device: 0, or nonzero when inodes stayed busy.
int __invalidate_device(block_device* bdev, bool kill_dirty);
[[nodiscard]] superblock* freeze_bdev(block_device* bdev);
[[nodiscard]] int thaw_bdev(block_device* bdev, superblock* sb);
[[nodiscard]] int set_blocksize(block_device* bdev, int size);
[[nodiscard]] int sb_set_blocksize(superblock* sb, int size);
[[nodiscard]] int sb_min_blocksize(superblock* sb, int size);
void bdev_set_initial_blocksize(block_device* bdev);
// Sizes the device from the disk's capacity.
void bdev_check_capacity_change(gendisk* disk, block_device* bdev, bool verbose);

// The block-mapping callback of the device's page cache: device block = file block.
int bdev_map_block(inode* inode, u64 block, struct buffer_head* bh, int create);
// A page through the driver's page read-write operation: -EOPNOTSUPP without one.
[[nodiscard]] int bdev_read_page(block_device* bdev, u64 sector, struct page* page);
[[nodiscard]] int bdev_write_page(block_device* bdev, u64 sector, struct page* page, writeback_control* wbc);
[[nodiscard]] int ioctl_by_bdev(block_device* bdev, unsigned cmd, unsigned long arg);
// The bio set of block devices' direct I/O; start-up only.
void bdev_dio_bioset_init();
// The file operations of block-device nodes.
extern const file_operations def_blk_fops;

}  // namespace varnu
