// The block layer's private interface: the flush sequencer's record, the per-queue context
// record of the multi-queue layer, and the calls between the block layer's own files.
//
// Hooks of block/blk-cgroup.cpp, block/blk-throttle.cpp and block/blk-ioc.cpp that the core
// calls are declared here with the signatures the core relies on.
#pragma once

#include <varnu/bio.h>
#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/genhd.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>

namespace varnu {

struct io_context;
struct icq;
struct kmem_cache;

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
    spinlock_t lock;
};

[[nodiscard]] flush_queue* flush_queue_alloc(request_queue* q, int node, unsigned cmd_size, gfp_t gfp);
void flush_queue_free(flush_queue* fq);
void flush_insert(request* rq);

// ---- the multi-queue layer's per-queue record ----

// Owns the per-CPU software contexts and the "mq" sysfs object.
struct blk_mq_queue_record {
    kobject kobj;  // "mq"
    blk_mq_sw_ctx* sw_ctxs;
};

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
// I/O contexts.
[[nodiscard]] int task_io_context_create(task_struct* task, gfp_t gfp, int node);
void io_context_get(io_context* ioc);
void io_context_put(io_context* ioc);
icq* ioc_lookup_icq(io_context* ioc, request_queue* q);
icq* icq_create(io_context* ioc, request_queue* q, gfp_t gfp);
void queue_release_icqs(request_queue* q);

// ---- disks and partitions (block/genhd.cpp, block/partitions.cpp) ----

// The partition holding `sector` (part0 when none does); the caller is in an RCU section.
disk_part* disk_map_sector_rcu(gendisk* disk, u64 sector);
// The name of a disk's partition ("sda", "sda1", "mmcblk0p1") into 32 bytes.
char* disk_part_name(gendisk* disk, int partno, char* buf);
void part_in_flight_inc(request_queue* q, disk_part* part, int rw);
void part_in_flight_dec(request_queue* q, disk_part* part, int rw);

// ---- start-up ----

// The block core's workqueue, request-queue cache and debugfs directory, made by the disk
// class's start-up.
void blk_dev_core_init();

}  // namespace varnu
