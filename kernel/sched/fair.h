// What the fair class offers the rest of the scheduler: its tunables, the queue set-up and
// the virtual-time helpers that priority changes and task groups call. Private to kernel/sched.
#pragma once

#include "sched.h"

namespace varnu {

// Tunables in nanoseconds (set at boot for one processor, not adjustable at run time).
extern unsigned int sched_latency;             // period in which every entity runs once
extern unsigned int sched_min_granularity;     // minimum slice and minimum run before a tick preempts
extern unsigned int sched_wakeup_granularity;  // vruntime lead a woken entity needs to preempt
extern unsigned int sched_nr_latency;          // above this many entities the period grows

// Boot step: the tunables for one processor.
void sched_granularity_init();

// Non-zero: a forked child runs before its parent.
extern unsigned int sched_child_runs_first;

// change_group kinds: the binding made at fork, and a move between groups.
constexpr int TASK_SET_GROUP = 0;
constexpr int TASK_MOVE_GROUP = 1;

// An empty queue: no entities, min_vruntime at its start value, off the leaf list. The caller
// sets the run-queue and group back-pointers.
void init_fair_queue(fair_queue* fq);

// delta x weight / lw's weight in fixed point, through lw's cached inverse (computed and
// cached when it is 0).
u64 scaled_delta(u64 delta, u32 weight, load_weight* lw);
// The wall-clock share of one period that the entity is due on its queue.
u64 sched_slice(fair_queue* fq, fair_entity* se);
// Charges the queue's current entity for the time since it was last charged.
void update_curr(fair_queue* fq);
// Changes an entity's weight, moving its contribution on its queue if it is queued.
void reweight_entity(fair_queue* fq, fair_entity* se, unsigned long weight);
// Brings a group entity's weight to its group's shares; nothing for a task.
void update_cfs_group(fair_entity* se);

// Whether the wake-up of `p`, a sleeper off the run queue, can take fair_wake_up_root: both
// it and the running task are fair tasks, it in the root group and the running one on the
// same queue.
inline bool fair_wakeup_at_root(run_queue* rq, const task_struct* p)
{
    const task_struct* curr = rq->curr;
    return p->sched_class == &fair_sched_class && curr->sched_class == &fair_sched_class &&
           !p->se.parent && curr->se.queue == p->se.queue && curr != p && !p->se.on_rq;
}
// The enqueue and preemption check of such a wake-up, as the fair class's enqueue and
// check_preempt operations make them; the run queue's clock is up to date.
void fair_wake_up_root(run_queue* rq, task_struct* p, int wake_flags);

// Whether the running task `p`, about to sleep, can leave the run queue by
// fair_dequeue_sleeper_root: a fair task of the root group whose entity is its queue's
// current one.
inline bool fair_sleep_at_root(const task_struct* p)
{
    return p->sched_class == &fair_sched_class && !p->se.parent && p->se.queue->curr == &p->se;
}
// Its dequeue, as the fair class's dequeue operation makes it for a sleep.
void fair_dequeue_sleeper_root(run_queue* rq, task_struct* p);

// Entity steps the bandwidth control reuses (fair.cpp).
void fair_enqueue_entity(fair_queue* fq, fair_entity* se, int flags);
void fair_dequeue_entity(fair_queue* fq, fair_entity* se, int flags);
void fair_list_add_leaf(fair_queue* fq);
void fair_list_del_leaf(fair_queue* fq);

// ---- bandwidth control (fair_bandwidth.cpp) ----

constexpr u64 CFS_MIN_PERIOD = 1000000;           // also the minimum quota
constexpr u64 CFS_MAX_PERIOD = 1000000000;
constexpr u64 CFS_MAX_QUOTA = 17592186044415000;  // (2^44 - 1) us
constexpr u64 CFS_MIN_KEEP = 1000000;             // run time a queue keeps when it returns slack
constexpr u64 CFS_SLACK_DELAY = 5000000;
constexpr u64 CFS_NO_DISTRIBUTE_WITHIN = 2000000;
constexpr u64 CFS_NO_SLACK_WITHIN = 7000000;
constexpr unsigned CFS_RATIO_SHIFT = 20;

// Whether the cpu controller runs on the unified hierarchy (where it starts), where a child's
// quota is capped by its parent's instead of refused; its binding to a hierarchy sets it.
extern bool fair_bandwidth_unified;

void init_bandwidth(fair_bandwidth* b);
void start_period_timer(fair_bandwidth* b);
// The group's fair queue charges delta of run time (runtime_enabled only).
void charge_bandwidth(fair_queue* fq, u64 delta);
// Throttles the queue when its borrowed time is used up; true when it is (now) throttled.
bool check_bandwidth(fair_queue* fq);
// A queue that gets its first entity without a current one borrows or throttles at once.
void bandwidth_enqueue_check(fair_queue* fq);
// A queue that became empty gives back what it borrowed beyond 1 ms.
void return_slack(fair_queue* fq);
// Changes the group's period and quota (ns; quota RUNTIME_INF: unlimited). 0 or -EINVAL.
[[nodiscard]] int set_bandwidth(task_group* tg, u64 period, u64 quota);
void fair_unthrottle(fair_queue* fq);

}  // namespace varnu
