// The block layer's private interface: the flush sequencer's record, the per-queue context
// record of the multi-queue layer, and the calls between the block layer's own files.
//
// Hooks of block/blk-cgroup.cpp, block/blk-throttle.cpp and block/blk-ioc.cpp that the core
// calls are declared here with the signatures the core relies on.
#pragma once

#include <varnu/bio.h>
#include <varnu/elevator.h>
#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/genhd.h>
#include <varnu/iocontext.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>

namespace varnu {

struct device;
struct icq;
struct io_context;
struct iov_iter;
struct kmem_cache;
struct ktype;

// ---- flush sequencing (block/blk-flush.cpp) ----

// Steps of a request's flush sequence word.
constexpr unsigned FLUSH_SEQ_PREFLUSH = 1u << 0;
constexpr unsigned FLUSH_SEQ_DATA = 1u << 1;
constexpr unsigned FLUSH_SEQ_POSTFLUSH = 1u << 2;
constexpr unsigned FLUSH_SEQ_DONE = 1u << 3;

// Flush state of a hardware context; `lock` (interrupts disabled) guards every field.
struct flush_queue {
    unsigned delayed : 1;
    unsigned pending_idx : 1;   // list collecting requests for the next flush
    unsigned running_idx : 1;   // list the flush in flight serves; == pending_idx when idle
    blk_status_t rq_status;     // from a flush completion that was not the last reference
    unsigned long pending_since;
    list_head queues[2];
    list_head data_in_flight;
    request* flush_rq;
    request* orig_rq;           // whose driver tag the flush request borrowed
    spinlock lock;
};

[[nodiscard]] flush_queue* flush_queue_alloc(request_queue* q, int node, unsigned cmd_size, gfp_t gfp);
void flush_queue_free(flush_queue* fq);
void flush_insert(request* rq);

// ---- the multi-queue layer's per-queue record ----

// Owns the per-CPU software contexts and the "mq" sysfs object.
struct blk_mq_queue_record {
    kobject kobj;  // "mq"
    blk_mq_sw_ctx* sw_ctxs;
    unsigned hctx_capacity;  // entries of request_queue::hctxs
};

// ---- latency statistics (block/blk-stat.cpp) ----

// A statistics callback: times completed requests into buckets over a window.
struct blk_stat_cb {
    list_head list;            // on the queue's callback list (RCU)
    wheel_timer timer;         // the window; active while pending
    blk_lat_stat* cpu_stat;    // buckets per CPU
    int (*bucket_fn)(const request* rq);  // negative: not recorded
    unsigned buckets;
    blk_lat_stat* stat;        // summed at the end of a window
    void (*timer_fn)(blk_stat_cb* cb);
    void* data;
    rcu_head rcu;
};

struct blk_queue_stat_set {
    list_head callbacks;  // RCU; changed under `lock`
    spinlock lock;
    bool enable_accounting;
};

[[nodiscard]] blk_stat_cb* blk_stat_cb_alloc(void (*timer_fn)(blk_stat_cb*), int (*bucket_fn)(const request*),
                                             unsigned buckets, void* data);
void blk_stat_cb_add(request_queue* q, blk_stat_cb* cb);
void blk_stat_cb_remove(request_queue* q, blk_stat_cb* cb);
void blk_stat_cb_free(blk_stat_cb* cb);
void blk_stat_enable_accounting(request_queue* q);
bool blk_stat_is_active(const blk_stat_cb* cb);
void blk_stat_activate_msecs(blk_stat_cb* cb, unsigned msecs);
void blk_stat_record(request* rq, u64 now);
void blk_stat_merge(blk_lat_stat* dst, const blk_lat_stat* src);
[[nodiscard]] blk_queue_stat_set* blk_queue_stat_set_alloc();
void blk_queue_stat_set_free(blk_queue_stat_set* set);
int blk_mq_poll_stats_bucket(const request* rq);
void blk_mq_poll_stats_collect(blk_stat_cb* cb);
void blk_mq_poll_stats_enable(request_queue* q);
void blk_mq_poll_stats_start(request_queue* q);

// ---- start-up and queue lifetime (block/bio.cpp, block/blk-core.cpp, block/blk-sysfs.cpp) ----

int block_init_bio();
int block_bounce_limits_init();
int block_softirq_init();
int blk_mq_cpuhp_init();
void blk_dev_core_init();
extern kmem_cache* request_queue_cache;
extern unsigned long blk_max_low_pfn;
extern unsigned long blk_max_pfn;
extern const ktype blk_queue_ktype;
void blk_queue_release(kobject* kobj);
// Stamps bio::issue with the current time and the bio's size.
void bio_issue_stamp(bio* b);
// Points a bio at a block device: its disk and partition, a fresh cgroup association.
void bio_point_at(bio* b, block_device* bdev);

// ---- merging and splitting (block/blk-merge.cpp) ----

void blk_queue_split_count(request_queue* q, bio** bp, unsigned* nr_segs);
void blk_queue_split(request_queue* q, bio** bp);
unsigned rq_recalc_segments(request* rq);
bool rq_mergeable(const request* rq);
bool rq_merge_ok(request* rq, bio* b);
elv_merge_kind rq_merge_kind(request* rq, bio* b);
u32 rq_max_sectors(request* rq, u64 at);
bool rq_back_merge_ok(request* rq, bio* b, unsigned nr_segs);
bool rq_front_merge_ok(request* rq, bio* b, unsigned nr_segs);
bool rq_attempt_back_merge(request* rq, bio* b, unsigned nr_segs);
bool rq_attempt_front_merge(request* rq, bio* b, unsigned nr_segs);
bool rq_attempt_discard_merge(request_queue* q, request* rq, bio* b);
bool rq_attempt_plug_merge(request_queue* q, bio* b, unsigned nr_segs, request** same_queue_rq);
request* rq_merge_requests(request_queue* q, request* rq, request* next);
request* rq_try_merge_next(request_queue* q, request* rq);
request* rq_try_merge_prev(request_queue* q, request* rq);
int rq_merge_requests_and_free(request_queue* q, request* rq, request* next);
void rq_set_mixed_merge(request* rq);
unsigned blk_rq_err_bytes(request* rq);
int blk_cloned_rq_check_limits(request_queue* q, request* rq);
blk_status_t blk_insert_cloned_request(request_queue* q, request* rq);

// ---- requests (block/blk-request.cpp, block/blk-account.cpp, block/blk-map.cpp) ----

void blk_rq_init(request_queue* q, request* rq);
void blk_steal_bios(bio_list* list, request* rq);
[[nodiscard]] int blk_rq_prep_clone(request* rq, request* src, bio_set* bs, gfp_t gfp,
                                    int (*bio_ctr)(bio*, bio*, void*), void* data);
void blk_rq_unprep_clone(request* rq);
void rq_flush_dcache_pages(request* rq);
void blk_dump_rq_flags(request* rq, const char* msg);
void rq_complete_deferred(request* rq);
void rq_add_timer(request* rq);
void part_update_io_ticks(disk_part* part, unsigned long now, bool at_end);
void generic_start_io_acct(request_queue* q, u32 op, unsigned sectors, disk_part* part);
void generic_end_io_acct(request_queue* q, u32 op, disk_part* part, unsigned long start_jiffies);
void rq_account_bytes(request* rq, unsigned bytes);
void rq_account_start(request* rq, bool new_io);
void rq_account_done(request* rq, u64 now);
void rq_account_merged_away(request* rq);
[[nodiscard]] int blk_rq_append_bio(request* rq, bio** bp);
[[nodiscard]] int blk_rq_map_user_iov(request_queue* q, request* rq, blk_map_pages* map_data,
                                      const iov_iter* iter, gfp_t gfp);
[[nodiscard]] int blk_rq_map_user(request_queue* q, request* rq, blk_map_pages* map_data, void* ubuf,
                                  unsigned long len, gfp_t gfp);
int blk_rq_unmap_user(bio* first);
[[nodiscard]] int blk_rq_map_kern(request_queue* q, request* rq, void* kbuf, unsigned len, gfp_t gfp);

// ---- the multi-queue engine (block/blk-mq*.cpp) ----

request* blk_mq_take_request(request_queue* q, bio* b, blk_mq_alloc_args* a);
u32 blk_mq_queue_bio(request_queue* q, bio* b);
void blk_mq_flush_plug(blk_plug* plug, bool from_schedule);
bool blk_mq_rq_tryget(request* rq);
void blk_mq_rq_put(request* rq);
void blk_mq_wake_tag_waiters(request_queue* q);
// Tags.
[[nodiscard]] blk_mq_tag_map* blk_mq_tags_create(unsigned total, unsigned reserved, int node, bool round_robin);
void blk_mq_tags_destroy(blk_mq_tag_map* tags);
int blk_mq_tag_get(blk_mq_alloc_args* a);
void blk_mq_tag_put(blk_mq_hctx* hctx, blk_mq_tag_map* tags, blk_mq_sw_ctx* ctx, unsigned tag);
bool blk_mq_tag_mark_active(blk_mq_hctx* hctx);
void blk_mq_tag_mark_idle(blk_mq_hctx* hctx);
void blk_mq_tags_wake_all(blk_mq_tag_map* tags, bool include_reserved);
bool blk_mq_tags_have_free(blk_mq_tag_map* tags);
[[nodiscard]] int blk_mq_tags_resize(blk_mq_hctx* hctx, blk_mq_tag_map** slot, unsigned depth, bool can_grow);
// Dispatch.
void blk_mq_run_work(work_item* work);
void blk_mq_sched_dispatch(blk_mq_hctx* hctx);
bool blk_mq_dispatch_list(request_queue* q, list_head* list, bool got_budget);
void blk_mq_flush_busy_ctxs(blk_mq_hctx* hctx, list_head* list);
// Takes a driver tag for a request that has only a scheduler tag (without waiting).
bool blk_mq_take_driver_tag_slow(request* rq);
// Whether the request holds a driver tag, taking one when it has none. Without an elevator
// every request already holds one: that case stays inline.
inline bool blk_mq_take_driver_tag(request* rq) { return rq->tag != -1 || blk_mq_take_driver_tag_slow(rq); }
void blk_mq_release_driver_tag(request* rq);
int blk_mq_tag_wakeup(wait_queue_entry* wait, unsigned mode, int flags, void* key);
blk_status_t blk_mq_direct_issue(blk_mq_hctx* hctx, request* rq, blk_cookie_t* cookie, bool bypass, bool last);
void blk_mq_try_issue(blk_mq_hctx* hctx, request* rq, blk_cookie_t* cookie);
blk_status_t blk_mq_issue_one(request* rq, bool last);
void blk_mq_issue_list(blk_mq_hctx* hctx, list_head* list);
void blk_mq_insert_into_ctx(blk_mq_hctx* hctx, request* rq, bool at_head);
void blk_mq_insert_list_into_ctx(blk_mq_hctx* hctx, blk_mq_sw_ctx* ctx, list_head* list);
void blk_mq_bypass_insert(request* rq, bool at_head, bool run);
void blk_mq_requeue_one(request* rq);
void blk_mq_add_requeue(request* rq, bool at_head, bool kick);
void blk_mq_requeue_worker(work_item* work);
void blk_mq_timeout_worker(work_item* work);
bool blk_is_flush_rq(const blk_mq_hctx* hctx, const request* rq);
// Scheduler glue.
bool blk_mq_sched_bio_merge_ctx(request_queue* q, bio* b, unsigned nr_segs);
bool blk_mq_bio_list_merge(request_queue* q, list_head* list, bio* b, unsigned nr_segs);
bool blk_mq_sched_try_merge(request_queue* q, bio* b, unsigned nr_segs, request** merged);
bool blk_mq_sched_try_insert_merge(request_queue* q, request* rq);
void blk_mq_sched_request_inserted(request* rq);
void blk_mq_sched_mark_restart_hctx(blk_mq_hctx* hctx);
void blk_mq_sched_restart_hctx(blk_mq_hctx* hctx);
void blk_mq_sched_free_hctx_data(request_queue* q, void (*exit)(blk_mq_hctx*));
void blk_mq_sched_insert(request* rq, bool at_head, bool run, bool async);
void blk_mq_sched_insert_list(blk_mq_hctx* hctx, blk_mq_sw_ctx* ctx, list_head* list, bool async);
void blk_mq_sched_attach_ioc(request* rq);
[[nodiscard]] int blk_mq_sched_setup(request_queue* q, elevator_type* e);
void blk_mq_sched_teardown(request_queue* q, elevator_queue* e);
void blk_mq_sched_free_pools(request_queue* q);
void blk_mq_sched_free_tags(blk_mq_tag_set* set, blk_mq_hctx* hctx, unsigned index);
int blk_mq_hw_queue_to_node(const blk_mq_cpu_map* map, unsigned index);
// sysfs objects.
void blk_mq_hctx_kobj_init(blk_mq_hctx* hctx);
void blk_mq_sysfs_setup(request_queue* q);
void blk_mq_sysfs_teardown(request_queue* q);
[[nodiscard]] int blk_mq_sysfs_register_dev(device* dev, request_queue* q);
void blk_mq_sysfs_unregister_dev(device* dev, request_queue* q);
void blk_mq_sysfs_remove_hctxs(request_queue* q);
[[nodiscard]] int blk_mq_sysfs_readd(request_queue* q);
// Tag sets and set-up.
int blk_mq_refresh_queue_map(blk_mq_tag_set* set);
void blk_mq_map_ctxs(request_queue* q);
bool blk_mq_alloc_map_and_pool(blk_mq_tag_set* set, unsigned index);
void blk_mq_free_map_and_pool(blk_mq_tag_set* set, unsigned index);
[[nodiscard]] blk_mq_tag_map* blk_mq_alloc_tag_map(blk_mq_tag_set* set, unsigned index, unsigned nr_tags, unsigned reserved);
void blk_mq_free_tag_map(blk_mq_tag_map* tags);
[[nodiscard]] int blk_mq_alloc_request_pool(blk_mq_tag_set* set, blk_mq_tag_map* tags, unsigned index, unsigned depth);
void blk_mq_free_request_pool(blk_mq_tag_set* set, blk_mq_tag_map* tags, unsigned index);
void blk_mq_build_hctxs(blk_mq_tag_set* set, request_queue* q);
void blk_mq_retire_hctx(request_queue* q, blk_mq_tag_set* set, blk_mq_hctx* hctx, unsigned index);
void blk_mq_set_tags_shared(blk_mq_tag_set* set, bool shared);
void blk_mq_detach_queue(request_queue* q);
void blk_mq_release_queue(request_queue* q);

// ---- hooks of the cgroup, throttling and I/O-context code ----

// The punt worker took the bio (BIO_OPF_CGROUP_PUNT).
bool blkg_punt_bio(bio* b);
// Queue set-up and tear-down of the cgroup state (throttling included).
[[nodiscard]] int queue_blkcg_init(request_queue* q);
void queue_blkcg_exit(request_queue* q);
// Association, throttling and issue counting at submission: true when throttling took the
// bio (the submitter must not issue it).
bool blkcg_issue_bio(request_queue* q, bio* b);
void blk_throttle_register_queue(request_queue* q);
// I/O contexts: <varnu/iocontext.h>.

// ---- disks and partitions (block/genhd.cpp, block/partition.cpp) ----

// The partition holding `sector` (part0 when none does); the caller is in an RCU section.
disk_part* disk_map_sector_rcu(gendisk* disk, u64 sector);
// The name of a disk's partition ("sda", "sda1", "mmcblk0p1") into 32 bytes.
char* disk_part_name(gendisk* disk, int partno, char* buf);
void part_in_flight_inc(request_queue* q, disk_part* part, int rw);
void part_in_flight_dec(request_queue* q, disk_part* part, int rw);

}  // namespace varnu
