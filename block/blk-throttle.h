// Throttling's records: the throttle data of a request queue, each blkg's throttle group,
// their service queues and queue nodes, and the slice arithmetic that decides when a bio
// may go.
//
// Everything here changes with the queue lock held and interrupts disabled, except the
// issuing of ready bios, which collects them under the lock and submits them without it.
// Times are jiffies (250 per second); every rate computation divides by 250.
#pragma once

#include <varnu/bio.h>
#include <varnu/blk-cgroup.h>
#include <varnu/list.h>
#include <varnu/rbtree.h>
#include <varnu/timer.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct throttle_data;
struct throttle_group;

// Directions (bit 0 of a bio's operation) and limit levels.
constexpr int THROTL_READ = 0;
constexpr int THROTL_WRITE = 1;
constexpr int LIMIT_LOW = 0;
constexpr int LIMIT_MAX = 1;
constexpr int LIMIT_CNT = 2;

constexpr u64 THROTL_BPS_UNLIMITED = ~u64(0);
constexpr u32 THROTL_IOPS_UNLIMITED = ~u32(0);
constexpr unsigned long THROTL_SLICE = 25;       // 100 ms
constexpr unsigned THROTL_GRP_QUANTUM = 8;       // bios of one group per turn
constexpr unsigned THROTL_QUANTUM = 32;          // bios of one selection
constexpr unsigned THROTL_LAT_BUCKETS = 9;

// throttle_group::flags.
constexpr unsigned THROTL_TG_PENDING = 1u << 0;    // in the parent's pending tree
constexpr unsigned THROTL_TG_WAS_EMPTY = 1u << 1;  // a bio went into an empty direction

// The bios of one group waiting in one service queue, one direction.
struct throttle_qnode {
    list_head node;        // in a service queue's `queued` list; empty when not linked
    bio_list bios;
    throttle_group* tg;    // whose bios these are
};

struct throttle_service_queue {
    list_head queued[2];           // throttle_qnodes, per direction
    unsigned nr_queued[2];         // bios, per direction
    rb_root_cached pending_tree;   // children waiting to dispatch, by disptime
    unsigned nr_pending;
    unsigned long first_pending_disptime;
    wheel_timer pending_timer;
    throttle_service_queue* parent_sq;  // none for the queue's top level
};

struct throttle_group {
    blkg_pol_data pd;
    rb_node node;                       // in the parent service queue's pending tree
    unsigned flags;                     // THROTL_TG_*
    throttle_service_queue service_queue;
    throttle_qnode qnode_on_self[2];
    throttle_qnode qnode_on_parent[2];
    unsigned long disptime;
    throttle_data* td;
    bool has_rules[2];
    u64 bps[2][LIMIT_CNT];
    u64 bps_conf[2][LIMIT_CNT];
    u32 iops[2][LIMIT_CNT];
    u32 iops_conf[2][LIMIT_CNT];
    u64 bytes_disp[2];
    u32 io_disp[2];
    unsigned long last_low_overflow_time[2];
    u64 last_bytes_disp[2];
    u32 last_io_disp[2];
    unsigned long last_check_time;
    unsigned long latency_target;
    unsigned long latency_target_conf;
    unsigned long slice_start[2];
    unsigned long slice_end[2];
    unsigned long last_finish_time;
    unsigned long checked_last_finish_time;
    unsigned long avg_idletime;
    unsigned long idletime_threshold;
    unsigned long idletime_threshold_conf;
    unsigned bio_cnt;
    unsigned bad_bio_cnt;
    unsigned long bio_cnt_reset_time;
};

// One latency bucket of the low level.
struct throttle_latency_bucket {
    unsigned long total_latency;
    int samples;
};

struct throttle_avg_latency_bucket {
    unsigned long latency;
    bool valid;
};

struct throttle_data {
    throttle_service_queue service_queue;  // its queued bios are ready to issue
    request_queue* queue;
    unsigned nr_queued[2];
    unsigned long throtl_slice;
    work_item dispatch_work;
    unsigned limit_index;
    bool limit_valid[LIMIT_CNT];
    unsigned long low_upgrade_time;
    unsigned long low_downgrade_time;
    unsigned scale;
    throttle_latency_bucket* latency_buckets[2];  // per CPU, THROTL_LAT_BUCKETS each
    throttle_avg_latency_bucket avg_buckets[2][THROTL_LAT_BUCKETS];
    unsigned long last_calculate_time;
    unsigned long filtered_latency;
    bool track_bio_latency;
};

extern blkcg_policy blkcg_policy_throtl;

inline throttle_group* pd_to_tg(blkg_pol_data* pd) { return pd ? container_of(pd, &throttle_group::pd) : nullptr; }
inline throttle_group* blkg_to_tg(blkg* g) { return pd_to_tg(blkg_to_pd(g, &blkcg_policy_throtl)); }
inline blkg* tg_to_blkg(throttle_group* tg) { return pd_to_blkg(&tg->pd); }

// Queue set-up and tear-down (called by queue_blkcg_init and queue_blkcg_exit).
[[nodiscard]] int blk_throttle_init(request_queue* q);
void blk_throttle_exit(request_queue* q);
// Queues the bio behind its group's rules in its direction when they do not let it through
// now (charging each level that does): whether throttling took it.
bool throttle_bio_with_rules(request_queue* q, throttle_group* tg, bio* b);
// Whether throttling took the bio (the submitter must not issue it). Inline, as every bio
// passes it: a group without rules in the bio's direction costs these few tests.
inline bool blk_throttle_bio(request_queue* q, blkg* g, bio* b)
{
    throttle_group* tg = blkg_to_tg(g ? g : q->root_blkg);
    const int rw = op_writes(b->op_flags) ? THROTL_WRITE : THROTL_READ;
    bool throttled = tg && !bio_state_test(b, BIO_STATE_THROTTLED) && tg->has_rules[rw] &&
                     throttle_bio_with_rules(q, tg, b);
    bio_state_set(b, BIO_STATE_THROTTLED);
    return throttled;
}

// The tokens of an `io.max` line after its device ("rbps=1048576 wiops=max"): each changes
// its entry of v (read and write bytes, read and write I/Os per second); 0, -EINVAL (a token
// that is no key=value, an unknown key or value) or -ERANGE (a value of 0). The caller
// keeps v only on success.
[[nodiscard]] int throttle_parse_max(char* body, u64 v[4]);
// Start-up: the "kthrotld" work queue and the policy's registration.
int throttle_init();

// The slice arithmetic, with the queue lock held.
void throttle_start_new_slice(throttle_group* tg, int rw);
void throttle_extend_slice(throttle_group* tg, int rw, unsigned long jiffy_end);
void throttle_trim_slice(throttle_group* tg, int rw);
bool throttle_may_dispatch(throttle_group* tg, bio* b, unsigned long* wait);
void throttle_charge_bio(throttle_group* tg, bio* b);
u64 throttle_bps_limit(throttle_group* tg, int rw);
u32 throttle_iops_limit(throttle_group* tg, int rw);

}  // namespace varnu
