// The multi-queue request layer: requests, a driver's operations and tag set, hardware and
// software contexts, and tag maps.
//
// The system has one processor: CPU maps have one entry, every queue has exactly one
// software context, and CPU-number arguments are 0. Requests are preallocated per tag in
// page blocks, each followed by the driver's command area (blk_mq_rq_cmd).
//
// Locks: a software context's lock guards its pending lists; a hardware context's
// dispatch_lock its dispatch list; a set's tag_list_lock its queue list, its shared state and
// hardware-queue count changes. Dispatch of a hardware context runs in an RCU read section,
// or in the context's SRCU section when the driver blocks (MQ_SET_BLOCKING).
#pragma once

#include <varnu/blk_types.h>
#include <varnu/blkdev.h>
#include <varnu/cpumask.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rbtree.h>
#include <varnu/refcount.h>
#include <varnu/sbitmap.h>
#include <varnu/spinlock.h>
#include <varnu/srcu.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

struct blk_mq_tag_map;
struct disk_part;
struct flush_queue;
struct gendisk;
struct icq;

// ---- requests ----

// request::internal_flags.
constexpr u32 RQ_SORTED = 1u << 0;
constexpr u32 RQ_STARTED = 1u << 1;
constexpr u32 RQ_SOFTBARRIER = 1u << 3;
constexpr u32 RQ_FLUSH_SEQ = 1u << 4;
constexpr u32 RQ_MIXED_MERGE = 1u << 5;
constexpr u32 RQ_SHARED_INFLIGHT = 1u << 6;
constexpr u32 RQ_DONTPREP = 1u << 7;
constexpr u32 RQ_PREEMPT = 1u << 8;
constexpr u32 RQ_COPY_USER = 1u << 9;
constexpr u32 RQ_QUIET = 1u << 11;
constexpr u32 RQ_ELV_PRIVATE = 1u << 12;
constexpr u32 RQ_IO_STAT = 1u << 13;
constexpr u32 RQ_HASHED = 1u << 16;
constexpr u32 RQ_STATS = 1u << 17;
constexpr u32 RQ_SPECIAL_PAYLOAD = 1u << 18;
constexpr u32 RQ_POLL_SLEPT = 1u << 20;
constexpr u32 RQ_TIMED_OUT = 1u << 21;
// Any of these keeps a request from merging.
constexpr u32 RQ_NOMERGE_FLAGS = RQ_STARTED | RQ_SOFTBARRIER | RQ_FLUSH_SEQ | RQ_SPECIAL_PAYLOAD;

// request::state.
constexpr int RQ_IDLE = 0;
constexpr int RQ_IN_FLIGHT = 1;
constexpr int RQ_COMPLETE = 2;

using rq_end_io_fn = void (*)(request* rq, blk_status_t status);

// Where the flush sequencer keeps a request's progress (block/blk-flush.cpp).
struct rq_flush_state {
    unsigned seq;              // steps done (pre-flush 1, data 2, post-flush 4, done 8)
    list_head list;            // on a flush queue's pending or in-flight list
    rq_end_io_fn saved_end_io;
};

// An elevator's view of a request.
struct rq_elv_private {
    struct icq* icq;
    void* priv[2];
};

struct request {
    request_queue* queue;
    blk_mq_sw_ctx* sw_ctx;    // where it was allocated
    blk_mq_hctx* hctx;        // dispatched through; cleared when freed
    u32 op_flags;             // as bio::op_flags
    u32 internal_flags;       // RQ_*
    s32 tag;                  // driver tag, -1 when none
    s32 sched_tag;            // scheduler tag, -1 when none
    u32 data_len;             // bytes still to transfer
    u64 sector;               // all ones for a request made without a bio
    bio* bio_head;
    bio* bio_tail;
    list_head queue_link;     // software queue, dispatch, requeue or plug list
    union {
        hlist_link hash_link;       // elevator merge hash
        list_head completion_link;  // the block softirq's completion list
    };
    union {
        rb_node sort_link;        // elevator sort tree
        bvec special_vec;         // RQ_SPECIAL_PAYLOAD
        void* completion_data;    // the driver's
    };
    union {
        rq_elv_private elv_private;
        rq_flush_state flush_state;
    };
    gendisk* disk;
    disk_part* part;          // accounted against
    u64 start_ns;             // allocation time, or 0 when nothing needs it
    u64 issue_ns;             // start time with statistics on
    u16 stat_sectors;
    u16 phys_segments;
    u16 write_hint;
    u16 io_priority;
    u32 extra_len;            // drain and padding bytes
    int state;                // RQ_IDLE, RQ_IN_FLIGHT, RQ_COMPLETE
    refcount_t refs;          // 1 while allocated; the time-out scan holds a second
    u32 timeout;              // jiffies; 0: the queue's
    unsigned long deadline;   // jiffies
    u64 fifo_time;
    rq_end_io_fn end_io;      // none for ordinary I/O
    void* end_io_data;

    request() = default;
    NONCOPYABLE(request);
};

// The driver's command area that follows each request.
inline void* blk_mq_rq_cmd(request* rq) { return rq + 1; }
inline request* blk_mq_rq_of_cmd(void* pdu) { return static_cast<request*>(pdu) - 1; }

inline u32 rq_op_number(const request* rq) { return op_number(rq->op_flags); }
inline u32 rq_sector_count(const request* rq) { return rq->data_len >> 9; }
inline bool rq_is_passthrough(const request* rq) { return op_passthrough(rq_op_number(rq)); }
// Bytes of the current piece of the first bio (its whole size for range-only operations).
u32 rq_cur_piece_bytes(const request* rq);

// ---- the driver's operations ----

// What queue_rq is handed.
struct blk_mq_issue_args {
    request* rq;
    bool last;  // no further request follows in this batch
};

// The results of a driver's timeout operation.
constexpr int MQ_TIMEOUT_DONE = 0;
constexpr int MQ_TIMEOUT_RESET_TIMER = 1;

struct blk_mq_ops {
    blk_status_t (*queue_rq)(blk_mq_hctx* hctx, const blk_mq_issue_args* args);
    void (*commit_rqs)(blk_mq_hctx* hctx);
    bool (*get_budget)(blk_mq_hctx* hctx);
    void (*put_budget)(blk_mq_hctx* hctx);
    int (*timeout)(request* rq, bool reserved);
    int (*poll)(blk_mq_hctx* hctx);
    void (*complete)(request* rq);
    int (*init_hctx)(blk_mq_hctx* hctx, void* driver_data, unsigned index);
    void (*exit_hctx)(blk_mq_hctx* hctx, unsigned index);
    int (*init_request)(blk_mq_tag_set* set, request* rq, unsigned hctx_index, int node);
    void (*exit_request)(blk_mq_tag_set* set, request* rq, unsigned hctx_index);
    void (*initialize_rq_fn)(request* rq);
    void (*cleanup_request)(request* rq);  // no caller in this system
    bool (*busy)(request_queue* q);
    int (*map_queues)(blk_mq_tag_set* set);
};

// ---- tag sets ----

constexpr unsigned MQ_TYPE_DEFAULT = 0;
constexpr unsigned MQ_TYPE_READ = 1;
constexpr unsigned MQ_TYPE_POLL = 2;
constexpr unsigned MQ_MAX_TYPES = 3;

// The CPU-to-hardware-queue map of one queue type.
struct blk_mq_cpu_map {
    unsigned* mq_map;     // one entry per CPU
    unsigned nr_queues;
    unsigned queue_offset;
};

// Set flags (also copied into each hardware context, without the shared bit unless shared).
constexpr u32 MQ_SET_SHOULD_MERGE = 1u << 0;
constexpr u32 MQ_SET_TAG_SHARED = 1u << 1;
constexpr u32 MQ_SET_BLOCKING = 1u << 5;
constexpr u32 MQ_SET_NO_SCHED = 1u << 6;
constexpr u32 MQ_SET_TAG_RR = 1u << 8;

constexpr unsigned MQ_MAX_QUEUE_DEPTH = 10240;
constexpr unsigned MQ_SCHED_MAX_DEPTH = 2048;
constexpr u32 MQ_DEFAULT_TIMEOUT = 7500;  // 30 s in jiffies

struct blk_mq_tag_set {
    blk_mq_cpu_map map[MQ_MAX_TYPES];
    u32 nr_maps;                 // 1..3 (0 becomes 1)
    const blk_mq_ops* ops;
    u32 nr_hw_queues;
    u32 queue_depth;             // tags per hardware queue
    u32 reserved_tags;
    u32 cmd_size;                // driver bytes after each request
    int numa_node;               // -1: any
    u32 timeout;                 // jiffies; 0: 30 s
    u32 flags;                   // MQ_SET_*
    void* driver_data;           // passed to init_hctx
    blk_mq_tag_map** tags;       // one per hardware queue
    mutex tag_list_lock;
    list_head tag_list;          // queues using the set (request_queue::tag_set_link)
};

// ---- tag maps (block/blk-mq-tag.cpp) ----

struct blk_mq_tag_map {
    u32 nr_tags;
    u32 nr_reserved_tags;        // tags 0 .. nr_reserved_tags - 1
    atomic_t active_queues;      // hardware contexts marked active on a shared map
    sbitmap_queue normal_bits;   // bit b is tag b + nr_reserved_tags
    sbitmap_queue reserved_bits; // bit b is tag b
    request** inflight;          // holder of each driver tag (not cleared on release)
    request** preallocated;      // the preallocated request of each tag
    list_head page_list;         // page blocks holding the requests
};

// ---- contexts ----

// hctx::state bits.
constexpr unsigned HCTX_STOPPED = 0;
constexpr unsigned HCTX_TAG_ACTIVE = 1;
constexpr unsigned HCTX_SCHED_RESTART = 2;

constexpr unsigned MQ_DISPATCH_BUCKETS = 7;

struct blk_mq_hctx {
    spinlock dispatch_lock;              // guards `dispatch`
    list_head dispatch;                  // sent before anything else
    unsigned long state;                 // HCTX_* bits
    delayed_work_item run_work;          // runs the context on kblockd
    unsigned long cpu_mask;              // CPUs whose software contexts map here
    int next_cpu;
    int next_cpu_batch;
    unsigned long flags;                 // set flags, MQ_SET_TAG_SHARED only when shared
    void* elv_data;                      // the elevator's
    request_queue* queue;
    flush_queue* flush_q;
    void* driver_data;
    sbitmap pending_map;                 // one bit per mapped software context with work
    blk_mq_sw_ctx* dispatch_from;        // where round-robin dispatch resumes
    unsigned dispatch_busy;              // moving average of busy returns
    u16 type;                            // queue type served
    u16 nr_sw_ctx;
    blk_mq_sw_ctx** sw_ctxs;
    spinlock wait_lock;                  // guards dispatch_wait
    wait_queue_entry dispatch_wait;      // waits for a driver tag
    atomic_t wait_index;                 // next tag wait queue (modulo 8)
    blk_mq_tag_map* tags;                // driver tags
    blk_mq_tag_map* sched_tags;          // scheduler tags (elevator only)
    unsigned long queued;                // requests taken on this context
    unsigned long run;                   // dispatch rounds
    unsigned long dispatched[MQ_DISPATCH_BUCKETS];
    unsigned numa_node;
    unsigned queue_num;                  // index in the queue's array; cookie's upper half
    atomic_t active_count;               // requests holding a tag of a shared map
    hlist_link cpu_dead_link;            // instance of "block/mq:dead"
    kobject kobj;                        // "%u" under "mq"
    unsigned long poll_considered;
    unsigned long poll_invoked;
    unsigned long poll_success;
    list_head unused_link;               // on the queue's retired list
    srcu_struct* srcu;                   // MQ_SET_BLOCKING only (allocated after the record)

    blk_mq_hctx() = default;
    NONCOPYABLE(blk_mq_hctx);
};

struct blk_mq_sw_ctx {
    spinlock lock;                            // guards `pending`
    list_head pending[MQ_MAX_TYPES];          // requests waiting, per queue type
    unsigned cpu;
    u16 index_hw[MQ_MAX_TYPES];               // position in each type's hardware context
    blk_mq_hctx* hctxs[MQ_MAX_TYPES];
    unsigned long dispatched[2];              // requests taken (async, sync)
    unsigned long merged;                     // bios merged into pending requests
    unsigned long completed[2];               // requests freed (async, sync)
    request_queue* queue;
    blk_mq_queue_record* queue_record;        // owner of the "mq" object
    kobject kobj;                             // "cpu%u"

    blk_mq_sw_ctx() = default;
    NONCOPYABLE(blk_mq_sw_ctx);
};

// What every request allocation is built from (on the caller's stack).
struct blk_mq_alloc_args {
    request_queue* q;
    unsigned flags;          // MQ_ALLOC_*
    unsigned shallow_depth;  // 0: none
    u32 op_flags;
    blk_mq_sw_ctx* sw_ctx;
    blk_mq_hctx* hctx;
};

// The type a request or bio maps to.
inline unsigned blk_mq_type_of(u32 op_flags)
{
    if (op_flags & BIO_OPF_HIPRI)
        return MQ_TYPE_POLL;
    return op_number(op_flags) == BIO_OP_READ ? MQ_TYPE_READ : MQ_TYPE_DEFAULT;
}

// ---- interface (block/blk-mq*.cpp) ----

// Tag sets and queues.
[[nodiscard]] int blk_mq_alloc_tag_set(blk_mq_tag_set* set);
void blk_mq_free_tag_set(blk_mq_tag_set* set);
[[nodiscard]] request_queue* blk_mq_init_queue(blk_mq_tag_set* set);
[[nodiscard]] request_queue* blk_mq_init_sq_queue(blk_mq_tag_set* set, const blk_mq_ops* ops,
                                                  unsigned queue_depth, u32 set_flags);
[[nodiscard]] request_queue* blk_mq_init_allocated_queue(blk_mq_tag_set* set, request_queue* q,
                                                         bool elevator_init);
void blk_mq_update_nr_hw_queues(blk_mq_tag_set* set, int nr_hw_queues);
[[nodiscard]] int blk_mq_set_nr_requests(request_queue* q, unsigned nr);
int blk_mq_map_queues(blk_mq_cpu_map* map);

// Requests.
[[nodiscard]] request* blk_mq_alloc_request(request_queue* q, u32 op, unsigned flags);
[[nodiscard]] request* blk_mq_alloc_request_hctx(request_queue* q, u32 op, unsigned flags,
                                                 unsigned hctx_index);
[[nodiscard]] request* blk_get_request(request_queue* q, u32 op, unsigned flags);
void blk_put_request(request* rq);
void blk_mq_start_request(request* rq);
bool blk_mq_complete_request(request* rq);
void blk_mq_end_request(request* rq, blk_status_t status);
void __blk_mq_end_request(request* rq, blk_status_t status);
void blk_mq_free_request(request* rq);
bool blk_update_request(request* rq, blk_status_t status, unsigned bytes);
inline bool blk_mq_request_started(const request* rq) { return READ_ONCE(rq->state) != RQ_IDLE; }
inline bool blk_mq_request_completed(const request* rq) { return READ_ONCE(rq->state) == RQ_COMPLETE; }
unsigned blk_mq_rq_cpu(request* rq);
request* blk_mq_tag_to_rq(blk_mq_tag_map* tags, unsigned tag);
u32 blk_mq_unique_tag(request* rq);
void blk_mq_requeue_request(request* rq, bool kick_requeue_list);
void blk_mq_kick_requeue_list(request_queue* q);
void blk_mq_delay_kick_requeue_list(request_queue* q, unsigned long msecs);
void blk_execute_rq_nowait(request_queue* q, gendisk* disk, request* rq, bool at_head, rq_end_io_fn done);
void blk_execute_rq(request_queue* q, gendisk* disk, request* rq, bool at_head);
void blk_abort_request(request* rq);
int blk_rq_map_sg(request_queue* q, request* rq, struct scatterlist* sglist);

// Queue-wide controls.
void blk_freeze_queue_start(request_queue* q);
void blk_mq_freeze_queue(request_queue* q);
void blk_mq_freeze_queue_wait(request_queue* q);
long blk_mq_freeze_queue_wait_timeout(request_queue* q, unsigned long timeout);
void blk_mq_unfreeze_queue(request_queue* q);
// Request statistics on the queue from now on, whether or not a callback wants them.
void blk_stat_enable_accounting(request_queue* q);
void blk_mq_quiesce_queue_nowait(request_queue* q);
void blk_mq_quiesce_queue(request_queue* q);
void blk_mq_unquiesce_queue(request_queue* q);
void blk_mq_stop_hw_queue(blk_mq_hctx* hctx);
void blk_mq_stop_hw_queues(request_queue* q);
void blk_mq_start_hw_queue(blk_mq_hctx* hctx);
void blk_mq_start_hw_queues(request_queue* q);
void blk_mq_start_stopped_hw_queue(blk_mq_hctx* hctx, bool async);
void blk_mq_start_stopped_hw_queues(request_queue* q, bool async);
bool blk_mq_queue_stopped(request_queue* q);
bool blk_mq_queue_inflight(request_queue* q);
bool blk_mq_can_queue(blk_mq_hctx* hctx);
unsigned blk_mq_count_in_flight(request_queue* q, disk_part* part);
void blk_mq_count_in_flight_rw(request_queue* q, disk_part* part, unsigned counts[2]);
bool blk_mq_run_hw_queue(blk_mq_hctx* hctx, bool async);
void blk_mq_run_hw_queues(request_queue* q, bool async);
void blk_mq_delay_run_hw_queue(blk_mq_hctx* hctx, unsigned long msecs);
int blk_poll(request_queue* q, blk_cookie_t cookie, bool spin);

// Walks: fn returning false ends the walk of that bitmap.
using hctx_busy_fn = bool (*)(blk_mq_hctx* hctx, request* rq, void* data, bool reserved);
using set_busy_fn = bool (*)(request* rq, void* data, bool reserved);
void blk_mq_queue_busy_iter(request_queue* q, hctx_busy_fn fn, void* data);
void blk_mq_tagset_busy_iter(blk_mq_tag_set* set, set_busy_fn fn, void* data);
void blk_mq_tagset_wait_completed_request(blk_mq_tag_set* set);

// Every hardware context of a queue, in index order.
template <typename Fn>
inline void queue_for_each_hctx(request_queue* q, Fn&& fn)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        if (q->hctxs[i])
            fn(q->hctxs[i], i);
}

}  // namespace varnu
