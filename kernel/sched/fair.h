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

}  // namespace varnu
