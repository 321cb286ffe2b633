// Block cgroups (block/blk-cgroup.cpp): the "io" controller's state of a control group
// (blkcg), its association with one request queue (blkg), and the policies that attach
// their own data to both. The only policy of this system is throttling
// (block/blk-throttle.cpp).
//
// Locking: blkcg_register_lock serialises policy registration; blkcg_policy_lock guards the
// policy table and every group's policy data. A queue's queue_lock, taken with interrupts
// disabled, guards its blkg list, every blkg's policy data and online state, and the
// insertions into the groups' trees and lists (on this single processor the interrupts-off
// section is what keeps two queues' insertions into one group apart); lookups run under
// RCU, and blkg and blkcg records are freed only after a grace period. A blkg's punt list is
// guarded by disabling bottom halves.
#pragma once

#include <varnu/atomic.h>
#include <varnu/atomic64.h>
#include <varnu/bio.h>
#include <varnu/blkdev.h>
#include <varnu/cgroup.h>
#include <varnu/list.h>
#include <varnu/percpu-refcount.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct bdi_writeback_congested;
struct blkcg_policy;
struct gendisk;
struct request_queue;
struct seq_file;

constexpr int BLKCG_MAX_POLS = 5;

// The counters of a blkg_rwstat.
enum blkg_rwstat_type : int {
    BLKG_RWSTAT_READ,
    BLKG_RWSTAT_WRITE,
    BLKG_RWSTAT_SYNC,
    BLKG_RWSTAT_ASYNC,
    BLKG_RWSTAT_DISCARD,
    BLKG_RWSTAT_NR,
};

// Five counters, each a running count and an auxiliary count into which destroyed child
// groups are folded; a counter's value is the sum of both.
struct blkg_rwstat {
    atomic64_t cnt[BLKG_RWSTAT_NR];
    atomic64_t aux_cnt[BLKG_RWSTAT_NR];
};

// A sum of blkg_rwstat values.
struct blkg_rwstat_sample {
    u64 cnt[BLKG_RWSTAT_NR];
};

struct blkcg;
struct blkg;

// The start of a policy's record for one blkg.
struct blkg_pol_data {
    struct blkg* blkg;
    int plid;
};

// The start of a policy's record for one group.
struct blkcg_pol_data {
    struct blkcg* blkcg;
    int plid;
};

struct blkcg {
    cgroup_subsys_state css;
    radix_tree_root groups_tree;                // blkgs by queue id; nodes without sleeping
    struct blkg* group_hint;                    // the last found (RCU)
    hlist_head groups;                          // newest first
    blkcg_pol_data* pol_data[BLKCG_MAX_POLS];   // blkcg_policy_lock
    list_head all_link;                         // in all_blkcgs (blkcg_policy_lock)
    list_head wb_list;                          // write-back contexts of the group
    atomic_t wb_refs;                           // those contexts plus one base reference
};

struct blkg {
    request_queue* q;
    list_head q_link;                           // in the queue's blkg_list
    hlist_link blkcg_link;                      // in the group's `groups`
    struct blkcg* blkcg;
    bdi_writeback_congested* wb_congested;
    struct blkg* parent;                        // none only for the root group's
    percpu_ref refs;                            // the release frees after a grace period
    bool online;
    blkg_rwstat stat_bytes;
    blkg_rwstat stat_ios;
    blkg_pol_data* pol_data[BLKCG_MAX_POLS];
    bio_list punt_bios;
    work_item punt_work;
    atomic_t use_delay;                         // a delay is in force when nonzero
    atomic64_t delay_nsec;
    atomic64_t delay_start;                     // of the current one-second window (ns)
    u64 last_delay;
    int last_use;
    rcu_head rcu;
};

using blkcg_pol_alloc_cpd_fn = blkcg_pol_data* (*)(gfp_t gfp);
using blkcg_pol_cpd_fn = void (*)(blkcg_pol_data* cpd);
using blkcg_pol_alloc_pd_fn = blkg_pol_data* (*)(gfp_t gfp, request_queue* q, blkcg* blkcg);
using blkcg_pol_pd_fn = void (*)(blkg_pol_data* pd);
// Appends the policy's text of `io.stat` for one blkg; the bytes written.
using blkcg_pol_stat_pd_fn = size_t (*)(blkg_pol_data* pd, char* buf, size_t size);

struct blkcg_policy {
    int plid;                     // the slot, set at registration
    cftype* dfl_cftypes;
    cftype* legacy_cftypes;
    blkcg_pol_alloc_cpd_fn cpd_alloc;
    blkcg_pol_cpd_fn cpd_init;
    blkcg_pol_cpd_fn cpd_free;
    blkcg_pol_cpd_fn cpd_bind;
    blkcg_pol_alloc_pd_fn pd_alloc;
    blkcg_pol_pd_fn pd_init;
    blkcg_pol_pd_fn pd_online;
    blkcg_pol_pd_fn pd_offline;
    blkcg_pol_pd_fn pd_free;
    blkcg_pol_pd_fn pd_reset_stats;
    blkcg_pol_stat_pd_fn pd_stat;
};

// What blkg_conf_prep hands a configuration write.
struct blkg_conf_state {
    gendisk* disk;
    struct blkg* blkg;
    char* body;
};

extern blkcg blkcg_root;
extern cgroup_subsys_state* const blkcg_root_css;
// The "blk_cgroup.blkcg_debug_stats" parameter.
extern bool blkcg_debug_stats;

inline blkcg* css_to_blkcg(cgroup_subsys_state* css) { return css ? container_of(css, &blkcg::css) : &blkcg_root; }
// The writeback contexts bound to the group each count on it (wb_refs); the last put after
// the group went offline destroys its blkgs.
void blkcg_cgwb_get(blkcg* bc);
void blkcg_cgwb_put(blkcg* bc);
inline blkcg* blkcg_parent(blkcg* bc) { return bc->css.parent ? css_to_blkcg(bc->css.parent) : nullptr; }

inline blkg_pol_data* blkg_to_pd(blkg* g, const blkcg_policy* pol) { return g ? g->pol_data[pol->plid] : nullptr; }
inline blkcg_pol_data* blkcg_to_cpd(blkcg* bc, const blkcg_policy* pol) { return bc->pol_data[pol->plid]; }
inline blkg* pd_to_blkg(blkg_pol_data* pd) { return pd ? pd->blkg : nullptr; }

// The name of the blkg's device (its queue's backing device), or none.
const char* blkg_dev_name(blkg* g);

inline void blkg_get(blkg* g) { percpu_ref_get(&g->refs); }
[[nodiscard]] inline bool blkg_tryget(blkg* g) { return percpu_ref_tryget(&g->refs); }
inline void blkg_put(blkg* g) { percpu_ref_put(&g->refs); }

// Lookups, under RCU: the group's blkg on the queue, or none; updating the hint when asked.
blkg* blkg_lookup_slowpath(blkcg* bc, request_queue* q, bool update_hint);
blkg* blkg_lookup(blkcg* bc, request_queue* q);
// The group's blkg, created when missing; the closest existing ancestor's when creation
// fails. Under RCU.
blkg* blkg_find_or_create(blkcg* bc, request_queue* q);

// Policies.
[[nodiscard]] int blkcg_policy_register(blkcg_policy* pol);
void blkcg_policy_unregister(blkcg_policy* pol);
[[nodiscard]] int blkcg_activate_policy(request_queue* q, const blkcg_policy* pol);
void blkcg_deactivate_policy(request_queue* q, const blkcg_policy* pol);
inline bool blkcg_policy_enabled(request_queue* q, const blkcg_policy* pol)
{
    return pol && (q->blkcg_pols >> pol->plid) & 1;
}

// Configuration lines "MAJ:MIN ...": on success the RCU read lock and the queue lock
// (interrupts disabled) are held until blkg_conf_finish.
[[nodiscard]] int blkg_conf_prep(blkcg* bc, const blkcg_policy* pol, char* input, blkg_conf_state* ctx);
void blkg_conf_finish(blkg_conf_state* ctx);

// Printing helpers for policy files.
using blkg_prfill_fn = u64 (*)(seq_file* sf, blkg_pol_data* pd, int data);
void blkcg_print_blkgs(seq_file* sf, blkcg* bc, blkg_prfill_fn prfill, const blkcg_policy* pol, int data,
                       bool show_total);
u64 __blkg_prfill_u64(seq_file* sf, blkg_pol_data* pd, u64 v);
u64 __blkg_prfill_rwstat(seq_file* sf, blkg_pol_data* pd, const blkg_rwstat_sample* rwstat);
u64 blkg_prfill_rwstat(seq_file* sf, blkg_pol_data* pd, int off);
int blkg_print_stat_bytes(seq_file* sf, void* v);
int blkg_print_stat_ios(seq_file* sf, void* v);
int blkg_print_stat_bytes_recursive(seq_file* sf, void* v);
int blkg_print_stat_ios_recursive(seq_file* sf, void* v);
void blkg_rwstat_recursive_sum(blkg* g, const blkcg_policy* pol, int off, blkg_rwstat_sample* sum);

// Counting and reading.
void blkg_rwstat_add(blkg_rwstat* rwstat, u32 op_flags, u64 val);
u64 blkg_rwstat_read_counter(const blkg_rwstat* rwstat, int idx);

// The punt worker's work queue ("blkcg_punt_bio"), made at start-up (0 or -ENOMEM).
extern workqueue* blkcg_punt_bio_wq;
int blkcg_init();

// The congestion marks a block-group policy puts on a control group while it delays the
// group's I/O, and takes off again (cgroup::congestion_count), each also counted in
// blkcg_congestion_marks (<varnu/memcontrol.h>): with none in force, the common case, the
// tests read one word. Throttling, this system's one policy, sets none.
void blkcg_congestion_mark(cgroup* cgrp);
void blkcg_congestion_unmark(cgroup* cgrp);
// Whether the group whose I/O the current task issues (a kernel thread's chosen group
// first), or one of its ancestors, is marked. Readahead backs off and swap-backed charges
// schedule a throttle while it is.
bool blkcg_current_congested();

// Delays a policy may charge to a task on its way back to user space.
void blkcg_queue_throttle_current(request_queue* q, bool use_memdelay);
void blkcg_throttle_current_task();
void blkg_decay_delay(blkg* g, u64 now);

}  // namespace varnu
