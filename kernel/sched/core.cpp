// The scheduler core: the run queue, the schedule loop and the context switch, wake-ups,
// fork's scheduler step, the voluntary preemption points and the boot set-up.
//
// One processor, kernel code never preempted involuntarily: the run queue is protected by
// masking external interrupts, and a task leaves the processor only through schedule_core.
#include "fair.h"
#include "rt.h"
#include "sched.h"
#include "../rcu/rcu.h"

#include <asm/mmu_context.h>
#include <asm/switch_to.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/mm_region.h>
#include <varnu/sched/mm.h>
#include <varnu/panic.h>
#include <varnu/pid.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/printk.h>
#include <varnu/sched_clock.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

namespace varnu {

run_queue runqueue;

const sched_class* sched_class_highest = &dl_sched_class;
const sched_class* sched_class_fair = &fair_sched_class;

const u32 sched_prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

const u32 sched_prio_to_wmult[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
    287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
    1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
    10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
    61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
rt_bandwidth def_rt_bandwidth;

namespace {

// The root group's per-processor arrays: it has no group entities, and its queues are the
// run queue's own.
fair_entity* root_fair_entities[1];
fair_queue* root_fair_queues[1];
rt_entity* root_rt_entities[1];
rt_queue* root_rt_queues[1];

}  // namespace

list_head task_groups = {&task_groups, &task_groups};
kmem_cache* task_group_cache;

// Whether a signal ends the sleep the task is about to enter (the wait queues ask too).
bool signal_pending_state(long state, const task_struct* p)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return false;
    if (!test_tsk_thread_flag(p, _TIF_SIGPENDING))
        return false;
    return (state & TASK_INTERRUPTIBLE) || sigkill_pending(p);
}

namespace {

rt_bandwidth make_rt_bandwidth()
{
    rt_bandwidth b = {};
    b.rt_period = u64(sysctl_sched_rt_period) * 1000;
    b.rt_runtime = sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : u64(sysctl_sched_rt_runtime) * 1000;
    return b;
}

}  // namespace

void init_fair_queue(fair_queue* q, run_queue* rq)
{
    *q = {};
    q->min_vruntime = FAIR_MIN_VRUNTIME_START;
    q->min_vruntime_copy = q->min_vruntime;
    q->tasks_timeline = RB_ROOT;
    q->rq = rq;
    list_init(&q->leaf_list);
    list_init(&q->throttled_list);
}

void init_rt_queue(rt_queue* q, run_queue* rq)
{
    *q = {};
    for (list_head& l : q->active.queue)
        list_init(&l);
    // The search stop: bit MAX_RT_PRIO is always set.
    constexpr unsigned bits = sizeof(unsigned long) * 8;
    q->active.bitmap[MAX_RT_PRIO / bits] |= 1ul << (MAX_RT_PRIO % bits);
    q->highest_prio = MAX_RT_PRIO;
    q->rq = rq;
}

namespace {

// The scheduling state a task starts with, at fork and for the idle task.
void sched_fork_reset(task_struct* p)
{
    p->on_rq = 0;
    p->se.on_rq = 0;
    p->se.exec_start = 0;
    p->se.sum_exec_runtime = 0;
    p->se.prev_sum_exec_runtime = 0;
    p->se.nr_migrations = 0;
    p->se.vruntime = 0;
    list_init(&p->se.group_node);
    p->se.queue = nullptr;
    p->dl = {};
    rb_clear_node(&p->dl.node);
    dl_timer_init(p);
    dl_inactive_timer_init(p);
    list_init(&p->rt.run_list);
    p->rt.timeout = 0;
    p->rt.time_slice = RR_TIMESLICE;
    p->rt.on_rq = 0;
    p->rt.on_list = 0;
    p->pi_donor = nullptr;
    p->pi_donors = {};
    p->pi_blocked_waiter = nullptr;
    p->utime = p->stime = p->gtime = 0;
    p->cputime_reported = {};
}

void schedule_bug(task_struct* prev)
{
    if (!oops_in_progress) {
        pr_err("BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid,
               preempt_count());
        if (panic_on_warn)
            panic("scheduling while atomic\n");
        dump_stack();
    }
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

}  // namespace

namespace {

// The run-queue steps below are in line where the wake-up and the schedule loop take them
// (the classes' other paths), and out of line for everyone else.
__always_inline void enqueue_task_steps(run_queue* rq, task_struct* p, int flags)
{
    if (!(flags & ENQUEUE_NOCLOCK))
        update_rq_clock(rq);
    if (p->sched_class->enqueue)
        p->sched_class->enqueue(rq, p, flags);
}

__always_inline void dequeue_task_steps(run_queue* rq, task_struct* p, int flags)
{
    if (!(flags & DEQUEUE_NOCLOCK))
        update_rq_clock(rq);
    if (p->sched_class->dequeue)
        p->sched_class->dequeue(rq, p, flags);
}

__always_inline void activate_task_steps(run_queue* rq, task_struct* p, int flags)
{
    if (task_contributes_to_load(p))
        rq->nr_uninterruptible--;
    enqueue_task_steps(rq, p, flags);
    p->on_rq = TASK_ON_RQ_QUEUED;
}

__always_inline void deactivate_task_steps(run_queue* rq, task_struct* p, int flags)
{
    p->on_rq = (flags & DEQUEUE_SLEEP) ? 0 : TASK_ON_RQ_MIGRATING;
    if (task_contributes_to_load(p))
        rq->nr_uninterruptible++;
    dequeue_task_steps(rq, p, flags);
}

__always_inline void check_preempt_curr_steps(run_queue* rq, task_struct* p, int flags)
{
    task_struct* curr = rq->curr;
    if (p->sched_class == curr->sched_class) {
        if (curr->sched_class->check_preempt)
            curr->sched_class->check_preempt(rq, p, flags);
    } else {
        for (const sched_class* c = sched_class_highest; c; c = c->next) {
            if (c == curr->sched_class)
                break;
            if (c == p->sched_class) {
                resched_curr(rq);
                break;
            }
        }
    }
    note_clock_fresh_for_resched(rq);
}

}  // namespace

void enqueue_task(run_queue* rq, task_struct* p, int flags) { enqueue_task_steps(rq, p, flags); }
void dequeue_task(run_queue* rq, task_struct* p, int flags) { dequeue_task_steps(rq, p, flags); }

// Reads on_rq until a move in progress has finished, with interrupts on while waiting.
void wait_while_moving(task_struct* p)
{
    while (smp_load_acquire(&p->on_rq) == TASK_ON_RQ_MIGRATING) {
        local_irq_enable();
        cpu_relax();
        local_irq_disable();
    }
}

void update_rq_clock_unless_skipped(run_queue* rq)
{
    if (!(rq->clock_update_flags & RQCF_ACT_SKIP))
        update_rq_clock(rq);
}

namespace {

// The softirqs a switch leaves pending (the RCU softirq its quiescent state marked) run in
// the task that comes in, with interrupts on and preemption allowed, before it goes on to
// its own code or to user mode, or before the idle task waits: as soon as a thread woken
// for them would have run them, without the switch to that thread and back.
inline void run_softirqs_after_switch()
{
    if (unlikely(local_softirq_pending()))
        softirq_run_after_switch();
}

__attribute__((section("sched_text"))) task_struct* pick_next_task(run_queue* rq,
                                                                    task_struct* prev,
                                                                    rq_pin* pin)
{
    const sched_class* fair = sched_class_fair;
    if (fair && (prev->sched_class == fair || prev->sched_class == &idle_sched_class) &&
        rq->nr_running == rq->cfs.hier_nr_running) {
        task_struct* p = fair->pick_next(rq, prev, pin);
        if (p != retry_task()) {
            if (!p)
                p = idle_sched_class.pick_next(rq, prev, pin);
            return p;
        }
    }
    WARN_ON_ONCE(prev != rq->curr);
    if (prev->sched_class->put_prev)
        prev->sched_class->put_prev(rq, prev);
    for (const sched_class* c = sched_class_highest; c; c = c->next) {
        task_struct* p = c->pick_next(rq, nullptr, nullptr);
        if (p && p != retry_task())
            return p;
    }
    BUG();  // the idle class always answers
}

__attribute__((section("sched_text"))) void switch_tasks(run_queue* rq, task_struct* prev,
                                                            task_struct* next)
{
    if (!next->mm) {
        // A kernel thread runs on whatever address space was loaded: no MMU switch. It takes
        // a reference on a user task's space; between kernel threads the borrowed reference
        // passes on.
        next->active_mm = prev->active_mm;
        if (prev->mm) {
            if (next->active_mm)
                mmgrab(next->active_mm);
        } else {
            prev->active_mm = nullptr;
        }
    } else {
        // The run queue keeps the running space's membarrier registrations.
        rq->membarrier_state = u32(atomic_read(&next->mm->membarrier_state));
        mmu_switch_context(prev->active_mm, next->mm, next);
        if (!prev->mm) {
            // The borrowed space is dropped once the switch is complete.
            rq->prev_mm = prev->active_mm;
            prev->active_mm = nullptr;
        }
    }
    rq->clock_update_flags &= ~(RQCF_REQ_SKIP | RQCF_ACT_SKIP);
    task_struct* last = arch_switch_to(prev, next);
    // The tail of a switch between two live tasks that left no borrowed space to drop is the
    // unmasking and the softirqs; anything else goes through sched_finish_switch, which
    // tests the same things again (interrupts are still off).
    if (unlikely(preempt_count() != 0 || rq->prev_mm || last->state == TASK_DEAD)) {
        sched_finish_switch(last);
        return;
    }
    local_irq_enable();
    run_softirqs_after_switch();
}

}  // namespace

// ---- the run queue ----

void update_rq_clock(run_queue* rq)
{
    if (rq->clock_update_flags & RQCF_ACT_SKIP)
        return;
    s64 delta = s64(sched_clock_now() - rq->clock);
    if (delta < 0)
        return;
    rq->clock += u64(delta);
    rq->clock_task += u64(delta);
}

void activate_task(run_queue* rq, task_struct* p, int flags) { activate_task_steps(rq, p, flags); }
void deactivate_task(run_queue* rq, task_struct* p, int flags) { deactivate_task_steps(rq, p, flags); }

void set_load_weight(task_struct* p, bool update_load)
{
    if (p->policy == SCHED_IDLE) {
        p->se.load.weight = WEIGHT_IDLEPRIO;
        p->se.load.inv_weight = WMULT_IDLEPRIO;
        p->se.runnable_weight = WEIGHT_IDLEPRIO;
        return;
    }
    int idx = p->static_prio - MAX_RT_PRIO;
    if (idx < 0 || idx >= 40)
        idx = DEFAULT_PRIO - MAX_RT_PRIO;
    // A queued fair entity moves its weight on its queue as well.
    if (update_load && p->sched_class == &fair_sched_class && p->se.queue)
        reweight_entity(p->se.queue, &p->se, sched_prio_to_weight[idx]);
    p->se.load.weight = sched_prio_to_weight[idx];
    p->se.load.inv_weight = sched_prio_to_wmult[idx];
    p->se.runnable_weight = p->se.load.weight;
}

void set_task_rq(task_struct* p)
{
    task_group* tg = p->sched_task_group ? p->sched_task_group : &root_task_group;
    p->se.queue = tg->cfs_rq[0];
    p->se.parent = tg->se[0];
    p->rt.queue = tg->rt_rq[0];
    p->rt.parent = tg->rt_se[0];
}

task_group root_task_group;

// ---- the schedule loop ----

namespace {

// A schedule entered with the preemption count raised: the complaint and the count put right,
// then the schedule itself, made again from here so that schedule_core keeps nothing of its own
// (the preemption flag) across the complaint's call. In the scheduler's section, as the frame
// it leaves under a sleeping task's switch is one of the scheduler's.
__attribute__((noinline, section("sched_text"))) void schedule_core_atomic(bool preempt)
{
    schedule_bug(this_rq()->curr);
    preempt_count_set(0);
    schedule_core(preempt);
}

}  // namespace

__attribute__((section("sched_text"))) void schedule_core(bool preempt)
{
    if (unlikely(preempt_count() != 0)) {
        schedule_core_atomic(preempt);
        return;
    }
    run_queue* rq = this_rq();
    task_struct* prev = rq->curr;

    local_irq_disable();
    // With interrupts off no wake-up can change the state any more: the sleep's test is made
    // on this one reading, a word kept across the quiescent state's call in place of the
    // preemption flag.
    long sleep_state = preempt ? 0 : prev->state;
    // Every pass here is a quiescent state for RCU; the callbacks it lets run are run at the
    // tail below or in sched_finish_switch.
    if (unlikely(rcu_callbacks_waiting()))
        rcu_qs_note_switch();

    rq->clock_update_flags = (rq->clock_update_flags << 1) & (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
    update_rq_clock_unless_skipped(rq);

    unsigned long* switch_count = &prev->involuntary_switches;
    if (sleep_state) {
        if (signal_pending_state(sleep_state, prev)) {
            prev->state = TASK_RUNNING;
        } else {
            if (likely(fair_sleep_at_root(prev))) {
                // deactivate_task with the fair class's dequeue in one call.
                prev->on_rq = 0;
                if (task_contributes_to_load(prev))
                    rq->nr_uninterruptible++;
                fair_dequeue_sleeper_root(rq, prev);
            } else {
                deactivate_task_steps(rq, prev, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
            }
            if (prev->in_iowait)
                atomic_inc(&rq->nr_iowait);
        }
        switch_count = &prev->voluntary_switches;
    }

    rq_pin pin = {};
    task_struct* next = pick_next_task(rq, prev, &pin);
    // Interrupts are off: nothing sets the flag between this test and the clear. A task that
    // goes to sleep mostly has no request to clear and skips the atomic update.
    if (test_tsk_need_resched(prev))
        clear_tsk_need_resched(prev);

    if (next == prev) {
        rq->clock_update_flags &= ~(RQCF_REQ_SKIP | RQCF_ACT_SKIP);
        local_irq_enable();
        run_softirqs_after_switch();
        return;
    }
    rq->nr_switches++;
    rq->curr = next;
    ++*switch_count;
    switch_tasks(rq, prev, next);
}

__attribute__((section("sched_text"))) void schedule()
{
    task_struct* tsk = current;
    if (tsk->state) {
        if (tsk->flags & PF_WQ_WORKER)
            wq_worker_sleeping_hook(tsk);
        // Requests gathered in a plug must not wait for this task to wake up again.
        if (tsk->plug)
            blk_flush_plug_requests(tsk, true);
    }
    // The task that comes back here is tsk: its own flag is read without another copy of the
    // current task kept across the switch.
    do {
        schedule_core(false);
    } while (test_tsk_need_resched(tsk));
    if (tsk->flags & PF_WQ_WORKER)
        wq_worker_running_hook(tsk);
}

run_queue* sched_finish_switch(task_struct* prev)
{
    run_queue* rq = this_rq();
    if (unlikely(preempt_count() != 0)) {
        WARN_ONCE(1, "corrupted preempt_count: %s/%d/0x%x\n", current->comm, current->pid,
                  preempt_count());
        preempt_count_set(0);
    }
    mm_struct* mm = rq->prev_mm;
    rq->prev_mm = nullptr;
    long prev_state = prev->state;
    local_irq_enable();

    if (mm)
        mmdrop(mm);
    if (prev_state == TASK_DEAD) {
        if (prev->sched_class->dead)
            prev->sched_class->dead(prev);
        put_task_stack(prev);
        task_rcu_users_put(prev);
    }
    run_softirqs_after_switch();
    return rq;
}

void sched_schedule_tail(task_struct* prev)
{
    sched_finish_switch(prev);
    // A child made with CLONE_CHILD_SETTID tells its thread id before it runs its own code
    // (a kernel thread keeps its record in the slot only later, in its own start).
    if (current->set_child_tid)
        (void)put_user(task_pid_vnr(current), current->set_child_tid);
    sigpending_recalc_after_fork();
}

void sched_task_dead()
{
    local_irq_disable();
    current->state = TASK_DEAD;
    current->flags |= PF_NOFREEZE;
    schedule_core(false);
    BUG();
}

void sched_tick()
{
    run_queue* rq = this_rq();
    task_struct* curr = rq->curr;
    irq_save_guard irq;
    update_rq_clock(rq);
    if (curr->sched_class->tick)
        curr->sched_class->tick(rq, curr, 0);
    loadavg_sample(rq);
}

u32 sched_nr_running() { return this_rq()->nr_running; }
bool single_task_running() { return this_rq()->nr_running == 1; }
u64 sched_nr_context_switches() { return this_rq()->nr_switches; }
u32 sched_nr_iowait() { return u32(atomic_read(&this_rq()->nr_iowait)); }

u64 task_sched_runtime(task_struct* p)
{
    run_queue* rq = task_rq(p);
    irq_save_guard irq;
    if (task_current(rq, p) && task_on_rq_queued(p) && p->sched_class->update_curr) {
        update_rq_clock(rq);
        p->sched_class->update_curr(rq);
    }
    return p->se.sum_exec_runtime;
}

// The section's bounds come from the linker (a section named like an identifier gets
// __start_ and __stop_ symbols).
extern "C" char __start_sched_text[];
extern "C" char __stop_sched_text[];

bool addr_in_sched_text(unsigned long addr)
{
    return addr >= reinterpret_cast<unsigned long>(__start_sched_text) &&
           addr < reinterpret_cast<unsigned long>(__stop_sched_text);
}

// ---- wake-ups ----

void resched_curr(run_queue* rq)
{
    task_struct* curr = rq->curr;
    if (!test_tsk_need_resched(curr))
        set_tsk_need_resched(curr);
}

void resched_cpu(int cpu)
{
    irq_save_guard irq;
    if (cpu == 0)
        resched_curr(this_rq());
}

#ifdef ARCH_HAS_INLINE_NEED_RESCHED
// The inline read (asm/need_resched.h) finds the flag word at a fixed offset.
static_assert(offsetof(task_struct, thread_flags) == TASK_THREAD_FLAGS);
static_assert(_TIF_NEED_RESCHED == TIF_NEED_RESCHED_BIT);
#else
bool need_resched() { return test_tsk_need_resched(current); }
#endif

bool task_is_current_on_cpu(const task_struct* p) { return this_rq()->curr == p; }

void check_preempt_curr(run_queue* rq, task_struct* p, int flags)
{
    check_preempt_curr_steps(rq, p, flags);
}

int try_to_wake_up_task(task_struct* p, long state_mask, int wake_flags)
{
    if (p == current) {
        // Still queued: it never really slept.
        if (!(p->state & state_mask))
            return 0;
        p->state = TASK_RUNNING;
        return 1;
    }
    run_queue* rq = task_rq(p);
    irq_save_guard irq;
    if (!(p->state & state_mask))
        return 0;
    if (p->on_rq) {
        wait_while_moving(p);
        if (p->on_rq == TASK_ON_RQ_QUEUED) {
            update_rq_clock_unless_skipped(rq);
            check_preempt_curr_steps(rq, p, wake_flags);
            p->state = TASK_RUNNING;
            return 1;
        }
    }
    if (p->in_iowait)
        atomic_dec(&rq->nr_iowait);
    update_rq_clock_unless_skipped(rq);
    if (likely(fair_wakeup_at_root(rq, p))) {
        // activate_task and check_preempt_curr with the fair class's steps in one call.
        if (task_contributes_to_load(p))
            rq->nr_uninterruptible--;
        fair_wake_up_root(rq, p, wake_flags);
        p->on_rq = TASK_ON_RQ_QUEUED;
        note_clock_fresh_for_resched(rq);
    } else {
        activate_task_steps(rq, p, ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK);
        check_preempt_curr_steps(rq, p, wake_flags);
    }
    p->state = TASK_RUNNING;
    return 1;
}

int wake_up_process(task_struct* p) { return try_to_wake_up_task(p, TASK_NORMAL, 0); }
int wake_up_state(task_struct* p, long state_mask) { return try_to_wake_up_task(p, state_mask, 0); }

namespace {

// Claims the task's link; false when it is already on a wake queue.
bool wake_q_claim(wake_q_head* head, task_struct* p)
{
    wake_q_node* node = &p->wake_q;
    wake_q_node* expected = nullptr;
    if (!try_cmpxchg(&node->next, &expected, wake_q_tail()))
        return false;
    *head->lastp = node;
    head->lastp = &node->next;
    return true;
}

}  // namespace

void wake_q_add_task(wake_q_head* head, task_struct* p)
{
    if (wake_q_claim(head, p))
        get_task_struct(p);
}

void wake_q_add_task_safe(wake_q_head* head, task_struct* p)
{
    if (!wake_q_claim(head, p))
        put_task_struct(p);
}

void wake_q_wake_all(wake_q_head* head)
{
    wake_q_node* node = head->first;
    while (node != wake_q_tail()) {
        BUG_ON(!node);
        task_struct* p = container_of(node, &task_struct::wake_q);
        node = node->next;
        p->wake_q.next = nullptr;
        wake_up_process(p);
        put_task_struct(p);
    }
}

// ---- fork ----

int sched_fork_setup(unsigned long clone_flags, task_struct* p)
{
    sched_fork_reset(p);
    p->state = TASK_NEW;
    p->prio = current->normal_prio;

    if (p->sched_reset_on_fork) {
        if (p->policy == SCHED_DEADLINE || p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
            p->policy = SCHED_NORMAL;
            p->rt_priority = 0;
            p->static_prio = DEFAULT_PRIO;
        } else if (p->static_prio < DEFAULT_PRIO) {
            p->static_prio = DEFAULT_PRIO;
        }
        p->normal_prio = p->prio = p->static_prio;
        set_load_weight(p, false);
        p->sched_reset_on_fork = 0;
    }

    if (p->prio < 0)
        return -EAGAIN;  // deadline tasks cannot fork
    const sched_class* c = p->prio < MAX_RT_PRIO ? sched_class_rt : sched_class_fair;
    if (!c)
        return -EAGAIN;  // a class a test took away
    p->sched_class = c;

    irq_save_guard irq;
    set_task_rq(p);
    if (p->sched_class->forked)
        p->sched_class->forked(p);
    // The preemption counter is one word for every task (preempt.h): switches happen only at
    // a zero count, so the child starts with 0.
    return 0;
}

void sched_wake_up_new(task_struct* p)
{
    run_queue* rq = task_rq(p);
    irq_save_guard irq;
    p->state = TASK_RUNNING;
    wait_while_moving(p);
    update_rq_clock_unless_skipped(rq);
    activate_task(rq, p, ENQUEUE_NOCLOCK);
    check_preempt_curr(rq, p, WF_FORK);
}

// ---- voluntary preemption points ----

__attribute__((section("sched_text"))) void schedule_preempted()
{
    do {
        schedule_core(true);
    } while (need_resched());
}

namespace {

// Out of line, so that the check that nearly always answers "no" needs no frame.
__noinline int cond_resched_now()
{
    schedule_preempted();
    return 1;
}

}  // namespace

int _cond_resched()
{
    if (likely(preempt_count() != 0 || !test_tsk_need_resched(current)))
        return 0;
    return cond_resched_now();
}

// No lock storage on this build: nothing to release around the reschedule.
int __cond_resched_lock(spinlock* lock) { return _cond_resched(); }

void schedule_preempt_off() { schedule(); }

__attribute__((section("sched_text"))) void schedule_from_irq()
{
    BUG_ON(preempt_count() != 0 || !irqs_disabled());
    do {
        local_irq_enable();
        schedule_core(true);
        local_irq_disable();
    } while (need_resched());
}

__attribute__((section("sched_text"))) void schedule_idle()
{
    WARN_ON_ONCE(current->state != TASK_RUNNING);
    do {
        schedule_core(false);
    } while (need_resched());
}

void do_sched_yield()
{
    run_queue* rq = this_rq();
    {
        irq_save_guard irq;
        if (current->sched_class->yield_turn)
            current->sched_class->yield_turn(rq);
    }
    schedule();
}

__attribute__((section("sched_text"))) void yield()
{
    current->state = TASK_RUNNING;
    do_sched_yield();
}

int yield_to(task_struct* p, bool preempt)
{
    run_queue* rq = this_rq();
    task_struct* curr = current;
    unsigned long flags = local_irq_save();
    if (rq->nr_running == 1) {
        local_irq_restore(flags);
        return -ESRCH;
    }
    BUG_ON(!irqs_disabled());
    bool yielded = false;
    if (curr->sched_class->yield_turn_to && p->sched_class == curr->sched_class && p != curr &&
        p->state == TASK_RUNNING)
        yielded = curr->sched_class->yield_turn_to(rq, p, preempt);
    local_irq_restore(flags);
    if (!yielded)
        return 0;
    schedule();
    return 1;
}

int io_schedule_prepare_wait()
{
    int old = current->in_iowait;
    current->in_iowait = 1;
    blk_flush_plug_requests(current, true);
    return old;
}

void io_schedule_finish_wait(int token) { current->in_iowait = token; }

__attribute__((section("sched_text"))) void io_schedule()
{
    int token = io_schedule_prepare_wait();
    schedule();
    io_schedule_finish_wait(token);
}

__attribute__((section("sched_text"))) long io_schedule_timeout(long timeout)
{
    int token = io_schedule_prepare_wait();
    long ret = schedule_timeout(timeout);
    io_schedule_finish_wait(token);
    return ret;
}

// ---- boot ----

void sched_init_idle_task(task_struct* idle)
{
    run_queue* rq = this_rq();
    sched_fork_reset(idle);
    {
        irq_save_guard irq;
        idle->state = TASK_RUNNING;
        idle->se.exec_start = sched_clock();
        idle->flags |= PF_IDLE;
        set_task_rq(idle);
        rq->idle = rq->curr = idle;
        idle->on_rq = TASK_ON_RQ_QUEUED;
    }
    // The preemption counter is one word for every task (preempt.h): the boot count stays.
    idle->sched_class = &idle_sched_class;
}

void sched_setup_boot()
{
    run_queue* rq = this_rq();

    wait_bit_init();
    root_task_group.se = root_fair_entities;
    root_task_group.cfs_rq = root_fair_queues;
    root_task_group.rt_se = root_rt_entities;
    root_task_group.rt_rq = root_rt_queues;
    root_fair_queues[0] = &rq->cfs;
    root_rt_queues[0] = &rq->rt;

    // A set-up run again (the host tests do) first stops the period timers it re-creates.
    rt_bandwidth* records[] = {&def_rt_bandwidth, &root_task_group.rt_bandwidth};
    for (rt_bandwidth* b : records)
        if (b->rt_period_timer.callback)
            hrtimer_cancel(&b->rt_period_timer);
    rt_bandwidth def = make_rt_bandwidth();
    init_rt_bandwidth(&def_rt_bandwidth, def.rt_period, def.rt_runtime);
    init_rt_bandwidth(&root_task_group.rt_bandwidth, def.rt_period, def.rt_runtime);

    if (!task_group_cache)
        task_group_cache =
            kmem_cache_create("task_group", sizeof(task_group), 0, SLAB_PANIC, nullptr);
    list_init(&root_task_group.children);
    list_init(&root_task_group.siblings);
    list_push_back(&root_task_group.list, &task_groups);

    rq->nr_running = 0;
    rq->calc_load_update = jiffies + LOAD_FREQ;
    rq->calc_load_active = 0;
    init_fair_queue(&rq->cfs, rq);
    init_rt_queue(&rq->rt, rq);
    dl_queue_init(&rq->dl);
    list_init(&rq->leaf_cfs_rq_list);
    rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
    root_task_group.shares = NICE_0_LOAD;
    init_bandwidth(&root_task_group.cfs_bandwidth);
    rq->cfs.tg = &root_task_group;
    rq->rt.tg = &root_task_group;
    rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
    atomic_set(&rq->nr_iowait, 0);

    // The boot task: nice 0 under the normal policy, and from now on the idle task. Like
    // every kernel thread it runs on a borrowed address space, the kernel's own, and holds a
    // reference to it.
    task_struct* boot = &init_task;
    mmgrab(&init_mm);
    boot->active_mm = &init_mm;
    boot->policy = SCHED_NORMAL;
    boot->static_prio = boot->normal_prio = boot->prio = DEFAULT_PRIO;
    set_load_weight(boot, false);
    sched_init_idle_task(boot);
}

// Once the other processors would be up: the fair tunables for the one there is.
void sched_boot_late() { sched_granularity_init(); }

}  // namespace varnu
