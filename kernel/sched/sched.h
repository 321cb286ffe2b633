// The scheduler's own records: the run queue with its per-class parts, the scheduling-class
// operations table and the helpers the classes share. Private to kernel/sched.
#pragma once

#include <asm/sched_clock.h>
#include <varnu/atomic.h>
#include <varnu/cgroup.h>
#include <varnu/hrtimer.h>
#include <varnu/irqflags.h>
#include <varnu/jump_label.h>
#include <varnu/list.h>
#include <varnu/rbtree.h>
#include <varnu/sched.h>
#include <varnu/sched_clock.h>
#include <varnu/signal.h>
#include <varnu/types.h>

namespace varnu {

struct run_queue;

// Enqueue flags.
constexpr int ENQUEUE_WAKEUP = 0x01;
constexpr int ENQUEUE_RESTORE = 0x02;
constexpr int ENQUEUE_MOVE = 0x04;
constexpr int ENQUEUE_NOCLOCK = 0x08;
constexpr int ENQUEUE_HEAD = 0x10;
constexpr int ENQUEUE_REPLENISH = 0x20;
// Dequeue flags.
constexpr int DEQUEUE_SLEEP = 0x01;
constexpr int DEQUEUE_SAVE = 0x02;
constexpr int DEQUEUE_MOVE = 0x04;
constexpr int DEQUEUE_NOCLOCK = 0x08;
// Wake flags.
constexpr int WF_FORK = 0x02;

// clock_update_flags: a skip requested by a wake-up becomes active at the next schedule.
constexpr u32 RQCF_REQ_SKIP = 0x01;
constexpr u32 RQCF_ACT_SKIP = 0x02;

// on_rq values.
constexpr u32 TASK_ON_RQ_QUEUED = 1;
constexpr u32 TASK_ON_RQ_MIGRATING = 2;

// Nice-0 load weight and its inverse; the idle policy's weight and inverse.
constexpr u32 NICE_0_LOAD = 1024;
constexpr u32 NICE_0_INV_WEIGHT = 0x400000;
constexpr u32 WEIGHT_IDLEPRIO = 3;
constexpr u32 WMULT_IDLEPRIO = 0x55555555;

// Weights and inverse weights by static_prio - 100 (nice -20 first). Defined in core.cpp.
extern const u32 sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];

// What a pick hands along: the interrupt state of the schedule that holds the run queue.
struct rq_pin {
    unsigned long irq_flags;
};

// pick_next's answer when a class changed the queues under it and the walk must restart.
inline task_struct* retry_task() { return reinterpret_cast<task_struct*>(~0ul); }

// One scheduling class: a constant record, chained to the next lower class. The chain order
// is the pick order. A null operation is skipped by its callers.
struct sched_class {
    const sched_class* next;
    void (*enqueue)(run_queue* rq, task_struct* p, int flags);
    void (*dequeue)(run_queue* rq, task_struct* p, int flags);
    void (*yield_turn)(run_queue* rq);
    bool (*yield_turn_to)(run_queue* rq, task_struct* p, bool preempt);
    void (*check_preempt)(run_queue* rq, task_struct* p, int wake_flags);
    task_struct* (*pick_next)(run_queue* rq, task_struct* prev, rq_pin* pin);
    void (*put_prev)(run_queue* rq, task_struct* p);
    void (*set_next)(run_queue* rq, task_struct* p);
    void (*tick)(run_queue* rq, task_struct* p, int queued);
    void (*forked)(task_struct* p);
    void (*dead)(task_struct* p);
    void (*switched_from)(run_queue* rq, task_struct* p);
    void (*switched_to)(run_queue* rq, task_struct* p);
    void (*prio_changed)(run_queue* rq, task_struct* p, int oldprio);
    unsigned (*rr_interval)(run_queue* rq, task_struct* p);
    void (*update_curr)(run_queue* rq);
    void (*change_group)(task_struct* p, int kind);
};

// The classes that exist, in pick order: deadline (deadline.cpp), real-time (rt.cpp), fair
// (fair.cpp), idle. This system has no stop class: one processor has nothing to stop.
extern const sched_class idle_sched_class;
extern const sched_class fair_sched_class;

// The head of the class chain and the class the pick's fast path asks first (the fair
// class; none while it is not linked in). Set once in core.cpp; host tests point them at
// classes of their own.
extern const sched_class* sched_class_highest;
extern const sched_class* sched_class_fair;
// The classes of deadline and real-time priorities. A policy whose class is missing is
// refused (syscalls.cpp); host tests take them away or point them at classes of their own.
extern const sched_class* sched_class_dl;
extern const sched_class* sched_class_rt;

// While 0 the scheduler clock reads 0 (clock.cpp).
extern static_key sched_clock_running;

// sched_clock_cpu of this processor, read in line by the run queue's clock update (the
// architecture's clock in line too).
inline u64 sched_clock_now()
{
    if (!static_branch_likely(&sched_clock_running))
        return 0;
    return arch_sched_clock();
}

// The CPU-accounting groups' charges (cpuacct.cpp): run time of the task's group and its
// ancestors, and the counters by kind of those below the root.
void cpuacct_charge(task_struct* tsk, u64 cputime);
// Both group charges of a run: the unified-hierarchy group's statistics (below the root) and
// cpuacct_charge, with one look at the task's groups.
void cgroups_charge_runtime(task_struct* tsk, u64 cputime);
// The common case of those charges, a task of the unified hierarchy's root groups (only its
// cpuacct charge), made without a call and so without a frame: true when it was the case and
// the charge is made, false (nothing charged) for cgroups_charge_runtime to make.
bool cgroups_charge_root(task_struct* tsk, u64 cputime);
void cpuacct_account_field(task_struct* tsk, int index, u64 val);
// The task's group on the unified hierarchy, for its CPU statistics; none for the root.
cgroup* task_dfl_cgroup_for_stats(task_struct* p);

// Every class's run-time charge of a task also goes to its process's CPU-timer totals while
// some process CPU timer runs, to its CPU-accounting groups and to its group's statistics.
inline void account_task_runtime(task_struct* p, u64 delta)
{
    signal_record* sig = p->signal;
    if (sig && READ_ONCE(sig->posix_cputimers.timers_active))
        atomic64_add(s64(delta), &sig->cputimer_totals.sum_exec_runtime);
    if (!cgroups_charge_root(p, delta))
        cgroups_charge_runtime(p, delta);
}

// The fair class's queue (one embedded in the run queue, one per task group).
struct fair_queue {
    load_weight load;
    u32 runnable_weight;
    u32 nr_running;            // entities queued at this level, current included
    u32 hier_nr_running;       // tasks queued in this subtree
    u32 idle_hier_nr_running;  // those of the idle policy
    u64 min_vruntime;          // monotonic; starts at -2^20
    u64 min_vruntime_copy;
    rb_root tasks_timeline;    // queued entities but the current one, by vruntime
    rb_node* rb_leftmost;      // its cached leftmost node
    fair_entity* curr;
    fair_entity* next;
    fair_entity* last;
    fair_entity* skip;
    run_queue* rq;
    int on_list;
    list_head leaf_list;       // place in the run queue's list of non-empty queues
    task_group* tg;
    // bandwidth control
    int runtime_enabled;
    s64 runtime_remaining;
    u64 throttled_clock;
    u64 throttled_clock_task;
    u64 throttled_clock_task_time;
    int throttled;
    int throttle_count;
    list_head throttled_list;
};

constexpr u64 FAIR_MIN_VRUNTIME_START = 0xFFFFFFFFFFF00000ull;

// The real-time class's priority array: bit p set while list p is non-empty; bit 100 is
// always set and stops the search.
struct rt_priority_array {
    unsigned long bitmap[(MAX_RT_PRIO + 1 + 31) / 32];
    list_head queue[MAX_RT_PRIO];
};

// The real-time class's queue (one embedded in the run queue, one per task group).
struct rt_queue {
    rt_priority_array active;
    u32 rt_nr_running;
    u32 rr_nr_running;
    int highest_prio;  // numerically smallest priority queued; 100 when empty
    int rt_queued;
    int rt_throttled;
    u64 rt_time;
    u64 rt_runtime;    // all bits set: unlimited
    u32 rt_nr_boosted;
    run_queue* rq;
    task_group* tg;
};

constexpr u64 RUNTIME_INF = ~0ull;

// The deadline class's queue.
struct dl_queue {
    rb_root root;
    rb_node* rb_leftmost;
    u32 dl_nr_running;
    u64 bw;        // admission limit; all ones: unlimited
    u64 total_bw;
    u64 running_bw;
    u64 this_bw;
    u64 extra_bw;
    u64 bw_ratio;
};

// The one run queue.
struct run_queue {
    u32 nr_running;
    u64 nr_switches;
    fair_queue cfs;
    rt_queue rt;
    dl_queue dl;
    list_head leaf_cfs_rq_list;
    list_head* tmp_alone_branch;  // insertion cursor of the leaf list
    u32 nr_uninterruptible;
    task_struct* curr;
    task_struct* idle;
    task_struct* stop;            // stays empty on this build
    mm_struct* prev_mm;           // address space to drop once a switch completes
    u32 clock_update_flags;
    u64 clock;
    u64 clock_task;
    atomic_t nr_iowait;
    u32 membarrier_state;
    unsigned long calc_load_update;
    u32 calc_load_active;
};

extern run_queue runqueue;

inline run_queue* this_rq() { return &runqueue; }
inline run_queue* task_rq(task_struct*) { return &runqueue; }

// The real-time and root group bandwidth, as the sysctls give it.
struct rt_bandwidth {
    u64 rt_period;
    u64 rt_runtime;
    hrtimer rt_period_timer;  // pays the used time back once per period (rt.cpp)
    int rt_period_active;
};

// A task group's fair-class bandwidth: a quota of run time per period, lent to the group's
// queues in slices. Interrupts masked are its lock on this processor.
struct fair_bandwidth {
    u64 period;              // ns
    u64 quota;               // ns per period; RUNTIME_INF: unlimited
    u64 runtime;             // what is left in the pool this period
    s64 hierarchical_quota;  // effective quota/period ratio (2^20 = 1), RUNTIME_INF: none
    u8 idle;                 // no queue asked for run time during the last period
    u8 period_active;        // the period timer is armed
    u8 distribute_running;
    u8 slack_started;
    hrtimer period_timer;
    hrtimer slack_timer;
    list_head throttled_list;  // the group's throttled queues, oldest first
    s32 nr_periods;
    s32 nr_throttled;
    u64 throttled_time;
};

// The scheduler's view of a "cpu" control group; the root group's queues are the run queue's
// own.
struct task_group {
    cgroup_subsys_state css;
    fair_entity** se;
    fair_queue** cfs_rq;
    unsigned long shares;
    rt_entity** rt_se;
    rt_queue** rt_rq;
    struct rt_bandwidth rt_bandwidth;
    struct fair_bandwidth cfs_bandwidth;
    list_head list;
    task_group* parent;
    list_head siblings;
    list_head children;
};

extern task_group root_task_group;
// Every task group, the root first (interrupts masked), and the groups' records.
extern list_head task_groups;
struct kmem_cache;
extern kmem_cache* task_group_cache;
// Empty queues of a run queue: the run queue's own and a task group's.
void init_fair_queue(fair_queue* q, run_queue* rq);
void init_rt_queue(rt_queue* q, run_queue* rq);
extern rt_bandwidth def_rt_bandwidth;
extern int sysctl_sched_rt_period;   // µs
extern int sysctl_sched_rt_runtime;  // µs; -1: unlimited
extern int sysctl_sched_rr_timeslice;  // ms
extern int sched_rr_timeslice;         // ticks, from the value above
extern int sysctl_sched_cfs_bandwidth_slice_us;

// The handlers of the real-time bandwidth and round-robin slice entries.
int rt_sysctl_handler(const struct sysctl_table* table, int write, void* buffer, size_t* lenp,
                      s64* ppos);
int rr_sysctl_handler(const struct sysctl_table* table, int write, void* buffer, size_t* lenp,
                      s64* ppos);

// ---- thread flags ----

inline bool test_tsk_thread_flag(const task_struct* p, u32 flag)
{
    return (__atomic_load_n(&p->thread_flags, __ATOMIC_RELAXED) & flag) != 0;
}
// Ordered as the one-processor atomic forms are (varnu/atomic.h): an interrupt handler is the
// only code that may change the word between the update's instructions, and a sync on each
// side would order nothing more.
inline void set_tsk_thread_flag(task_struct* p, u32 flag)
{
    word_fetch_or(&p->thread_flags, flag);
}
inline void clear_tsk_thread_flag(task_struct* p, u32 flag)
{
    word_fetch_and(&p->thread_flags, ~flag);
}
inline bool test_tsk_need_resched(const task_struct* p)
{
    return test_tsk_thread_flag(p, _TIF_NEED_RESCHED);
}
inline void set_tsk_need_resched(task_struct* p) { set_tsk_thread_flag(p, _TIF_NEED_RESCHED); }
inline void clear_tsk_need_resched(task_struct* p) { clear_tsk_thread_flag(p, _TIF_NEED_RESCHED); }

inline bool task_on_rq_queued(const task_struct* p) { return p->on_rq == TASK_ON_RQ_QUEUED; }
inline bool task_current(run_queue* rq, const task_struct* p) { return rq->curr == p; }
inline bool task_running(run_queue* rq, const task_struct* p) { return rq->curr == p; }

// A task counts in nr_uninterruptible while it sleeps uninterruptibly, is not frozen and
// does not carry the no-load modifier.
inline bool task_contributes_to_load(const task_struct* p)
{
    return (p->state & TASK_UNINTERRUPTIBLE) != 0 && (p->flags & PF_FROZEN) == 0 &&
           (p->state & TASK_NOLOAD) == 0;
}

// ---- run-queue operations shared with the classes ----

void update_rq_clock(run_queue* rq);
// As update_rq_clock, unless a skip is active.
void update_rq_clock_unless_skipped(run_queue* rq);
// Reads on_rq until a move in progress has finished, with interrupts on while waiting.
void wait_while_moving(task_struct* p);
void enqueue_task(run_queue* rq, task_struct* p, int flags);
void dequeue_task(run_queue* rq, task_struct* p, int flags);
void activate_task(run_queue* rq, task_struct* p, int flags);
void deactivate_task(run_queue* rq, task_struct* p, int flags);
void check_preempt_curr(run_queue* rq, task_struct* p, int flags);
// A wake-up's last step: it updated the clock, so the schedule that its preemption request
// causes need not again.
inline void note_clock_fresh_for_resched(run_queue* rq)
{
    task_struct* curr = rq->curr;
    if (task_on_rq_queued(curr) && test_tsk_need_resched(curr))
        rq->clock_update_flags |= RQCF_REQ_SKIP;
}
void resched_curr(run_queue* rq);
void set_load_weight(task_struct* p, bool update_load);
// The pick and switch of one scheduling decision; preempt: called from a preemption point.
void schedule_core(bool preempt);
void schedule_idle();
run_queue* sched_finish_switch(task_struct* prev);
// The switch's tail (softirq.cpp), in task context with interrupts on and a zero preemption
// count: runs the pending softirqs, the RCU softirq a switch's quiescent state marked among
// them, where nothing else would run them before the task goes on.
void softirq_run_after_switch();
void sched_init_idle_task(task_struct* idle);
// Binds a task's fair and real-time entities to its group's queues.
void set_task_rq(task_struct* p);

// The per-tick load sample of the run queue (cputime.cpp).
void loadavg_sample(run_queue* rq);

}  // namespace varnu
