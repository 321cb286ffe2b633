// The deadline class: earliest absolute deadline first, with a constant-bandwidth server per
// task. A task owns a runtime budget per period; once it is spent the task is throttled until
// its replenishment timer gives it the next instance. Admission keeps the admitted bandwidth
// under the limit the real-time sysctls give; a blocked task's bandwidth stays counted as
// active until its 0-lag time, when the inactive timer lets it go.
//
// Bandwidths are fixed-point ratios with 20 fractional bits.
#include "rt.h"

#include <uapi/varnu/sched.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/printk.h>
#include <varnu/sched_policy.h>
#include <varnu/signal.h>

namespace varnu {

namespace {

constexpr u32 BW_SHIFT = 20;
constexpr u64 BW_UNIT = 1ull << BW_SHIFT;
constexpr u32 RATIO_SHIFT = 8;
constexpr u64 SCHED_FLAG_RECLAIM_BIT = SCHED_FLAG_RECLAIM;
constexpr u64 SCHED_FLAG_DL_OVERRUN_BIT = SCHED_FLAG_DL_OVERRUN;
constexpr u64 SCHED_FLAG_SPECIAL = SCHED_FLAG_SUGOV;  // exempt from admission and checks
constexpr u64 DL_FLAGS_KEPT = SCHED_FLAG_SPECIAL | SCHED_FLAG_RECLAIM_BIT | SCHED_FLAG_DL_OVERRUN_BIT;

inline task_struct* dl_task_of(dl_entity* e) { return container_of(e, &task_struct::dl); }
inline bool dl_prio(int prio) { return prio < 0; }
// Tests the effective priority, so a task boosted by a deadline donor counts as one here even when
// its own normal_prio is not below zero. param_source tells the two cases apart.
inline bool is_dl_task(const task_struct* p) { return dl_prio(p->prio); }
inline bool dl_special(const dl_entity* e) { return e->flags & SCHED_FLAG_SPECIAL; }
// The signed difference keeps the order right when the 64-bit clock wraps, as long as the two
// times are less than 2^63 ns apart: a = 2^64 - 5 and b = 10 differ by -15, so a is earlier.
inline bool dl_before(u64 a, u64 b) { return s64(a - b) < 0; }
inline bool constrained(const dl_entity* e) { return e->dl_deadline < e->dl_period; }
inline u64 rq_clock(const run_queue* rq) { return rq->clock; }

inline void sub_clamped(u64* v, u64 d) { *v = *v >= d ? *v - d : 0; }
// running_bw is the part of this_bw that still counts as active. grub_reclaim takes this_bw -
// running_bw as unsigned, so running_bw has to stay at or below this_bw: code that takes a task
// off this_bw must take its active share off too.
inline void add_running(dl_queue* dq, u64 bw) { dq->running_bw += bw; }
inline void sub_running(dl_queue* dq, u64 bw) { sub_clamped(&dq->running_bw, bw); }
inline void add_rq_bw(dl_queue* dq, u64 bw) { dq->this_bw += bw; }
inline void sub_rq_bw(dl_queue* dq, u64 bw) { sub_clamped(&dq->this_bw, bw); }
// total_bw is what admission compares with the limit, and extra_bw is what remains for reclaiming.
// They move by the same amount in opposite directions, so a change to one without the other would
// skew grub_reclaim.
inline void total_add(dl_queue* dq, u64 bw)
{
    dq->total_bw += bw;
    dq->extra_bw -= bw;
}
inline void total_sub(dl_queue* dq, u64 bw)
{
    dq->total_bw -= bw;
    dq->extra_bw += bw;
}

// The sysctl is in microseconds and the scheduler's times are in nanoseconds. A negative setting
// means no limit, and callers must test for RUNTIME_INF before using the result as a time.
u64 global_runtime()
{
    return sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : u64(sysctl_sched_rt_runtime) * 1000;
}
u64 global_period() { return u64(sysctl_sched_rt_period) * 1000; }

void update_ratios(dl_queue* dq)
{
    if (global_runtime() == RUNTIME_INF) {
        dq->bw_ratio = 1ull << RATIO_SHIFT;
        dq->extra_bw = BW_UNIT;
    } else {
        // The arguments are swapped on purpose: this is period over runtime, the inverse of the
        // limit, cut from 20 to 8 fractional bits. With 950 ms in each 1 s, bw_ratio is 1103764 >>
        // 12 = 269 (about 1.05) and extra_bw is 996147 (0.95).
        dq->bw_ratio = dl_to_ratio(global_runtime(), global_period()) >> (BW_SHIFT - RATIO_SHIFT);
        dq->extra_bw = dl_to_ratio(global_period(), global_runtime());
    }
}

bool lag_reported;

// Drops the task reference an armed timer held, when cancelling stopped it.
void cancel_inactive(task_struct* p)
{
    if (hrtimer_try_to_cancel(&p->dl.inactive_timer) == 1)
        put_task_struct(p);
}

// ---- the tree ----

void tree_insert(dl_queue* dq, dl_entity* e)
{
    rb_node** link = &dq->root.node;
    rb_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        dl_entity* other = rb_entry(parent, &dl_entity::node);
        // Equal deadlines go to the right, so tasks with the same deadline run in the order they
        // were queued.
        if (dl_before(e->deadline, other->deadline)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            // One step to the right means some entity is at least as early, so the new one cannot
            // be the leftmost.
            leftmost = false;
        }
    }
    rb_link_node(&e->node, parent, link);
    rb_insert_color(&e->node, &dq->root);
    if (leftmost)
        dq->rb_leftmost = &e->node;
}

void tree_erase(dl_queue* dq, dl_entity* e)
{
    // A cleared node marks an entity that is off the tree, which makes a second removal harmless.
    // tree_erase clears the node at its end to keep that mark true.
    if (rb_empty_node(&e->node))
        return;
    // The successor has to be found before rb_erase, while the node's links still describe the
    // tree.
    if (dq->rb_leftmost == &e->node)
        dq->rb_leftmost = rb_next(&e->node);
    rb_erase(&e->node, &dq->root);
    rb_clear_node(&e->node);
}

void enqueue_entity_tree(run_queue* rq, dl_entity* e)
{
    BUG_ON(!is_dl_task(dl_task_of(e)));
    tree_insert(&rq->dl, e);
    rq->dl.dl_nr_running++;
    rq->nr_running++;
}

void dequeue_entity_tree(run_queue* rq, dl_entity* e)
{
    // A throttled task is already off the tree, so its later dequeue must not lower the counts
    // again.
    if (rb_empty_node(&e->node))
        return;
    WARN_ON(!rq->dl.dl_nr_running);
    tree_erase(&rq->dl, e);
    rq->dl.dl_nr_running--;
    rq->nr_running--;
}

// ---- budgets ----

void dl_replenish(run_queue* rq, dl_entity* e, dl_entity* pi)
{
    BUG_ON(pi->dl_runtime == 0);
    u64 now = rq_clock(rq);
    if (e->dl_deadline == 0) {
        e->deadline = now + pi->dl_deadline;
        e->runtime = s64(pi->dl_runtime);
    }
    // A yield gives up the rest of the instance. Zeroing the runtime makes the loop below move on
    // by at least one period.
    if (e->dl_yielded && e->runtime > 0)
        e->runtime = 0;
    // An overrun is a debt paid from later instances, one period each. With a budget of 10 ms, a
    // runtime of -3 ms becomes 7 ms one period later, and -13 ms becomes 7 ms two periods later.
    // The loop ends only because the budget is not zero, which the BUG_ON ensures.
    while (e->runtime <= 0) {
        e->deadline += pi->dl_period;
        e->runtime += s64(pi->dl_runtime);
    }
    // Still in the past after the catch-up: the old schedule is dropped and a fresh instance
    // starts now. The message is printed once until dl_reset_lag_report.
    if (dl_before(e->deadline, now)) {
        if (!lag_reported) {
            lag_reported = true;
            printk_deferred_output("sched: DL replenish lagged too much\n");
        }
        e->deadline = now + pi->dl_deadline;
        e->runtime = s64(pi->dl_runtime);
    }
    e->dl_yielded = 0;
    e->dl_throttled = 0;
}

// The CBS test: keeping the current deadline and runtime would use more than the bandwidth.
bool cbs_overflow(const dl_entity* e, const dl_entity* pi, u64 now)
{
    // Compares runtime / (deadline - now) with dl_runtime / dl_deadline by cross-multiplying,
    // which avoids a division; the shifts by 10 keep the products within 64 bits for ordinary
    // values. With 10 ms per 100 ms, 5 ms left and the deadline 20 ms away, it compares 100 * 5
    // with 20 * 10: 500 is more than 200, so the test is true.
    u64 left = (pi->dl_deadline >> 10) * (u64(e->runtime) >> 10);
    u64 right = ((e->deadline - now) >> 10) * (pi->dl_runtime >> 10);
    return dl_before(right, left);
}

void wakeup_update(run_queue* rq, dl_entity* e, dl_entity* pi)
{
    u64 now = rq_clock(rq);
    if (!dl_before(e->deadline, now) && !cbs_overflow(e, pi, now))
        return;
    // A deadline shorter than the period: the deadline stays and the runtime is cut to what the
    // density allows in the time left. With 10 ms per 40 ms deadline (density 0.25) and 20 ms to
    // go, the task gets 5 ms. A new deadline here would let it run more than once in a period.
    if (constrained(e) && !dl_before(e->deadline, now) && !e->dl_boosted) {
        e->runtime = s64((e->dl_density * (e->deadline - now)) >> BW_SHIFT);
        return;
    }
    e->deadline = now + pi->dl_deadline;
    e->runtime = s64(pi->dl_runtime);
}

// Arms the timer for the start of the next period and returns 1, or returns 0 when that moment has
// passed, in which case the caller must replenish at once. The armed timer holds a task reference,
// dropped by dl_replenish_timer_fn.
int dl_start_timer(run_queue* rq, task_struct* p)
{
    dl_entity* e = &p->dl;
    hrtimer* t = &e->dl_timer;
    u64 act = e->deadline - e->dl_deadline + e->dl_period;
    s64 now = t->clock_base->get_time();
    // The deadline is in run-queue clock time and the timer in its own clock's time, so the expiry
    // is shifted by the difference between the two.
    s64 expiry = s64(act) + (now - s64(rq_clock(rq)));
    // The division truncates toward zero, so an expiry less than 1 us in the past still arms the
    // timer: -500 ns gives 0, -1500 ns gives -1.
    if ((expiry - now) / 1000 < 0)
        return 0;
    if (!hrtimer_is_queued(t)) {
        get_task_struct(p);
        hrtimer_start(t, expiry, HRTIMER_ABSOLUTE | HRTIMER_HARD);
    }
    return 1;
}

void dl_task_contending(run_queue* rq, dl_entity* e)
{
    if (e->dl_runtime == 0)
        return;
    // Woken before its 0-lag time: the bandwidth was never taken off running_bw, so adding it
    // again would count it twice. Only the pending release is cancelled.
    if (e->dl_non_contending) {
        e->dl_non_contending = 0;
        cancel_inactive(dl_task_of(e));
    } else {
        add_running(&rq->dl, e->dl_bw);
    }
}

// Called when a task stops competing. Its bandwidth may be released only at the 0-lag time, when
// its remaining runtime matches its bandwidth; an earlier release would let others reclaim time it
// can still claim by waking.
void dl_task_non_contending(run_queue* rq, task_struct* p)
{
    dl_entity* e = &p->dl;
    if (e->dl_runtime == 0 || dl_special(e))
        return;
    WARN_ON(e->dl_non_contending);
    // With 2 ms left of 10 ms per 100 ms and the deadline 30 ms away, 2 * 100 / 10 = 20 ms, so the
    // 0-lag time is 10 ms from now.
    s64 zerolag = s64(e->deadline) - s64(e->runtime) * s64(e->dl_period) / s64(e->dl_runtime) -
                  s64(rq_clock(rq));
    // The 0-lag time has passed, or the timer is already active: the release is made here. A task
    // that has left the class or died also gives back its admitted bandwidth, and its parameters
    // are cleared last because dl_bw is needed until then.
    if (zerolag < 0 || hrtimer_active(&e->inactive_timer)) {
        if (is_dl_task(p))
            sub_running(&rq->dl, e->dl_bw);
        if (!is_dl_task(p) || p->state == TASK_DEAD) {
            if (p->state == TASK_DEAD)
                sub_rq_bw(&rq->dl, e->dl_bw);
            total_sub(&rq->dl, e->dl_bw);
            dl_clear_params(p);
        }
        return;
    }
    e->dl_non_contending = 1;
    // The reference keeps the task alive until the timer fires or cancel_inactive stops it.
    get_task_struct(p);
    hrtimer_start(&e->inactive_timer, zerolag, HRTIMER_RELATIVE | HRTIMER_HARD);
}

// Chooses whose runtime and deadline an enqueue uses: the deadline donor's for a boosted task,
// otherwise the task's own. A task still marked boosted with neither source, being replenished, is
// skipped since there is no budget to give; anything else is a broken state and stops in BUG().
dl_entity* param_source(task_struct* p, int flags, bool* skip)
{
    *skip = false;
    task_struct* donor = p->pi_donor;
    if (donor && dl_prio(donor->normal_prio) && p->dl.dl_boosted)
        return &donor->dl;
    if (dl_prio(p->normal_prio))
        return &p->dl;
    if (p->dl.dl_boosted && flags == ENQUEUE_REPLENISH) {
        *skip = true;
        return nullptr;
    }
    BUG();
}

// ---- the class operations ----

void dl_update_curr(run_queue* rq);

void dl_enqueue(run_queue* rq, task_struct* p, int flags)
{
    bool skip;
    dl_entity* pi = param_source(p, flags, &skip);
    if (skip)
        return;
    dl_entity* e = &p->dl;
    u64 now = rq_clock(rq);
    // With a deadline shorter than the period, a task arriving between its deadline and its next
    // period has had its instance. It is throttled until the period starts, or it would exceed its
    // bandwidth.
    if (!e->dl_throttled && e->dl_deadline != e->dl_period) {
        u64 next_period = e->deadline - e->dl_deadline + e->dl_period;
        if (!dl_before(now, e->deadline) && dl_before(now, next_period) && !e->dl_boosted &&
            dl_start_timer(rq, p)) {
            e->dl_throttled = 1;
            if (e->runtime > 0)
                e->runtime = 0;
        }
    }
    // The counterpart of the subtraction in dl_dequeue. It stands before the throttled return
    // because a throttled task's bandwidth still counts on the queue.
    if (p->on_rq == TASK_ON_RQ_MIGRATING || (flags & ENQUEUE_RESTORE)) {
        add_rq_bw(&rq->dl, e->dl_bw);
        add_running(&rq->dl, e->dl_bw);
    }
    // A throttled task stays off the tree until its timer enqueues it with ENQUEUE_REPLENISH, but
    // a wakeup must still make its bandwidth active.
    if (e->dl_throttled && !(flags & ENQUEUE_REPLENISH)) {
        if (flags & ENQUEUE_WAKEUP)
            dl_task_contending(rq, e);
        return;
    }
    if (flags & ENQUEUE_WAKEUP) {
        dl_task_contending(rq, e);
        wakeup_update(rq, e, pi);
    } else if (flags & ENQUEUE_REPLENISH) {
        dl_replenish(rq, e, pi);
    } else if ((flags & ENQUEUE_RESTORE) && dl_before(e->deadline, now)) {
        WARN_ON_ONCE(e->dl_boosted);
        if (!e->dl_throttled) {
            e->deadline = now + e->dl_deadline;
            e->runtime = s64(e->dl_runtime);
        }
    }
    enqueue_entity_tree(rq, e);
}

void dl_dequeue(run_queue* rq, task_struct* p, int flags)
{
    // The run time so far is charged first, while the task still counts as queued; this may
    // throttle it and take it off the tree already.
    dl_update_curr(rq);
    dequeue_entity_tree(rq, &p->dl);
    if (p->on_rq == TASK_ON_RQ_MIGRATING || (flags & DEQUEUE_SAVE)) {
        sub_running(&rq->dl, p->dl.dl_bw);
        sub_rq_bw(&rq->dl, p->dl.dl_bw);
    }
    if (flags & DEQUEUE_SLEEP)
        dl_task_non_contending(rq, p);
}

void dl_yield(run_queue* rq)
{
    // Set before the charge, so that dl_update_curr throttles the task even if no time has passed
    // since the last charge.
    rq->curr->dl.dl_yielded = 1;
    update_rq_clock(rq);
    dl_update_curr(rq);
    rq->clock_update_flags |= RQCF_REQ_SKIP;
}

void preempt_if_earlier(run_queue* rq, task_struct* p)
{
    if (is_dl_task(rq->curr)) {
        if (dl_before(p->dl.deadline, rq->curr->dl.deadline))
            resched_curr(rq);
    } else {
        resched_curr(rq);
    }
}

void dl_check_preempt(run_queue* rq, task_struct* p, int flags)
{
    if (dl_before(p->dl.deadline, rq->curr->dl.deadline))
        resched_curr(rq);
}

task_struct* dl_pick_next(run_queue* rq, task_struct* prev, rq_pin* pin)
{
    WARN_ON_ONCE(prev || pin);
    if (!rq->dl.dl_nr_running)
        return nullptr;
    BUG_ON(!rq->dl.rb_leftmost);
    task_struct* p = dl_task_of(rb_entry(rq->dl.rb_leftmost, &dl_entity::node));
    p->se.exec_start = rq->clock_task;
    return p;
}

void dl_put_prev(run_queue* rq, task_struct* p) { dl_update_curr(rq); }

void dl_set_next(run_queue* rq, task_struct* p) { p->se.exec_start = rq->clock_task; }

void dl_tick(run_queue* rq, task_struct* p, int queued) { dl_update_curr(rq); }

u64 grub_reclaim(u64 delta, run_queue* rq, dl_entity* e)
{
    dl_queue* dq = &rq->dl;
    // Charges a reclaiming task less than its real time when bandwidth is idle. With inactive 0.2,
    // extra 0.5 and its own share 0.1, the rate is 1 - 0.2 - 0.5 = 0.3, so 10 ms costs 3 ms. The
    // rate never falls below the task's own share scaled by bw_ratio.
    u64 u_inact = dq->this_bw - dq->running_bw;
    u64 u_act_min = (e->dl_bw * dq->bw_ratio) >> RATIO_SHIFT;
    u64 u_act;
    if (u_inact + dq->extra_bw > BW_UNIT - u_act_min)
        u_act = u_act_min;
    else
        u_act = BW_UNIT - u_inact - dq->extra_bw;
    return (delta * u_act) >> BW_SHIFT;
}

// Charges the current task for the time since exec_start and throttles it once the budget is spent
// or it yielded. It recurses through dl_enqueue when the replenishment cannot wait.
void dl_update_curr(run_queue* rq)
{
    task_struct* curr = rq->curr;
    dl_entity* e = &curr->dl;
    if (!is_dl_task(curr) || !task_on_rq_queued(curr))
        return;
    s64 delta = s64(rq->clock_task - curr->se.exec_start);
    if (delta <= 0) {
        if (!e->dl_yielded)
            return;
        delta = 0;
    } else {
        curr->se.sum_exec_runtime += u64(delta);
        account_task_runtime(curr, u64(delta));
        curr->se.exec_start = rq->clock_task;
        if (dl_special(e))
            return;
        u64 scaled = (e->flags & SCHED_FLAG_RECLAIM_BIT) ? grub_reclaim(u64(delta), rq, e)
                                                         : u64(delta);
        e->runtime -= s64(scaled);
    }
    if (e->runtime <= 0 || e->dl_yielded) {
        e->dl_throttled = 1;
        if (e->runtime <= 0 && (e->flags & SCHED_FLAG_DL_OVERRUN_BIT))
            e->dl_overrun = 1;
        dequeue_entity_tree(rq, e);
        // A boosted task is replenished at once rather than throttled, because the donor waits for
        // it. The same happens when the next period has already begun.
        if (e->dl_boosted || !dl_start_timer(rq, curr))
            dl_enqueue(rq, curr, ENQUEUE_REPLENISH);
        if (!rq->dl.rb_leftmost || rq->dl.rb_leftmost != &e->node)
            resched_curr(rq);
    }
    // The real time, not the scaled time, is charged to the real-time queue's budget.
    if (sched_rt_bandwidth_enabled() && delta > 0 && rt_bandwidth_account(&rq->rt))
        rt_queue_charge(&rq->rt, u64(delta));
}

void dl_switched_from(run_queue* rq, task_struct* p)
{
    if (task_on_rq_queued(p) && p->dl.dl_runtime)
        dl_task_non_contending(rq, p);
    // A task not queued gets no dequeue to take its bandwidth off the queue, so it is done here;
    // the active part goes only if it still waited for its 0-lag time.
    if (!task_on_rq_queued(p)) {
        if (p->dl.dl_non_contending)
            sub_running(&rq->dl, p->dl.dl_bw);
        sub_rq_bw(&rq->dl, p->dl.dl_bw);
    }
    // With the flag clear, a timer still pending for a task that has left the class releases only
    // the admitted total, not running_bw a second time.
    p->dl.dl_non_contending = 0;
}

void dl_switched_to(run_queue* rq, task_struct* p)
{
    cancel_inactive(p);
    if (!task_on_rq_queued(p)) {
        add_rq_bw(&rq->dl, p->dl.dl_bw);
        return;
    }
    if (rq->curr != p)
        preempt_if_earlier(rq, p);
}

void dl_prio_changed(run_queue* rq, task_struct* p, int oldprio)
{
    if (task_on_rq_queued(p) || rq->curr == p)
        resched_curr(rq);
}

hrtimer_restart dl_replenish_timer_fn(hrtimer* timer)
{
    dl_entity* e = container_of(timer, &dl_entity::dl_timer);
    task_struct* p = dl_task_of(e);
    run_queue* rq = task_rq(p);
    {
        irq_save_guard irq;
        // The state may have changed since the timer was armed: a task that left the class, was
        // boosted or was already replenished is left alone.
        if (is_dl_task(p) && !e->dl_boosted && e->dl_throttled) {
            update_rq_clock(rq);
            // A blocked task gets its new budget but stays off the tree until its wakeup enqueues
            // it.
            if (!task_on_rq_queued(p)) {
                dl_replenish(rq, e, e);
            } else {
                dl_enqueue(rq, p, ENQUEUE_REPLENISH);
                preempt_if_earlier(rq, p);
            }
        }
    }
    put_task_struct(p);
    return HRTIMER_STOP;
}

hrtimer_restart dl_inactive_timer_fn(hrtimer* timer)
{
    dl_entity* e = container_of(timer, &dl_entity::inactive_timer);
    task_struct* p = dl_task_of(e);
    run_queue* rq = task_rq(p);
    {
        irq_save_guard irq;
        update_rq_clock(rq);
        // The task left the class or died before its 0-lag time, so its admitted bandwidth ends
        // here. A merely blocked task, in the other branch, keeps its admission and only stops
        // counting as active.
        if (!is_dl_task(p) || p->state == TASK_DEAD) {
            if (p->state == TASK_DEAD && e->dl_non_contending) {
                sub_running(&rq->dl, e->dl_bw);
                sub_rq_bw(&rq->dl, e->dl_bw);
                e->dl_non_contending = 0;
            }
            total_sub(&rq->dl, e->dl_bw);
            dl_clear_params(p);
        } else if (e->dl_non_contending) {
            sub_running(&rq->dl, e->dl_bw);
            e->dl_non_contending = 0;
        }
    }
    put_task_struct(p);
    return HRTIMER_STOP;
}

}  // namespace

u64 dl_to_ratio(u64 period, u64 runtime)
{
    if (runtime == RUNTIME_INF)
        return BW_UNIT;
    // A zero period gives 0 instead of a division by zero; update_ratios passes the real-time
    // runtime here, which may be 0.
    if (!period)
        return 0;
    return u32((runtime << BW_SHIFT) / period);
}

bool dl_params_valid(const sched_attr* attr)
{
    if (attr->sched_flags & SCHED_FLAG_SPECIAL)
        return true;
    if (attr->sched_deadline == 0)
        return false;
    // Shorter runtimes would become 0 under the shift by 10 in cbs_overflow.
    if (attr->sched_runtime < (1ull << 10))
        return false;
    // The top bit must be clear because times are compared as signed differences.
    if ((attr->sched_deadline | attr->sched_period) & (1ull << 63))
        return false;
    if (attr->sched_period && attr->sched_period < attr->sched_deadline)
        return false;
    if (attr->sched_deadline < attr->sched_runtime)
        return false;
    return true;
}

int dl_admission_check(task_struct* p, int policy, const sched_attr* attr)
{
    if (attr->sched_flags & SCHED_FLAG_SPECIAL)
        return 0;
    dl_queue* dq = &task_rq(p)->dl;
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    u64 new_bw = policy == SCHED_DEADLINE ? dl_to_ratio(period, attr->sched_runtime) : 0;
    bool was_dl = p->policy == SCHED_DEADLINE;
    if (new_bw == p->dl.dl_bw && was_dl)
        return 0;
    irq_save_guard irq;
    bool fits_all = dq->bw == RUNTIME_INF;
    if (policy == SCHED_DEADLINE && !was_dl) {
        if (!fits_all && dq->total_bw + new_bw > dq->bw)
            return -1;
        // The task left the class but its old bandwidth is still in the total, awaiting the timer.
        // It is taken off now so that the task is not counted twice.
        if (hrtimer_active(&p->dl.inactive_timer))
            total_sub(dq, p->dl.dl_bw);
        total_add(dq, new_bw);
        return 0;
    }
    if (policy == SCHED_DEADLINE && was_dl) {
        if (!fits_all && dq->total_bw - p->dl.dl_bw + new_bw > dq->bw)
            return -1;
        total_sub(dq, p->dl.dl_bw);
        total_add(dq, new_bw);
        dl_utilization_change(p, new_bw);
        return 0;
    }
    if (policy != SCHED_DEADLINE && was_dl)
        return 0;  // released at the 0-lag time by the switch away
    return -1;
}

void dl_utilization_change(task_struct* p, u64 new_bw)
{
    BUG_ON(dl_special(&p->dl));
    // A queued task's bandwidth moves through dl_dequeue and dl_enqueue with the save and restore
    // flags, so only one off the queue is adjusted here.
    if (task_on_rq_queued(p))
        return;
    dl_queue* dq = &task_rq(p)->dl;
    if (p->dl.dl_non_contending) {
        sub_running(dq, p->dl.dl_bw);
        p->dl.dl_non_contending = 0;
        cancel_inactive(p);
    }
    sub_rq_bw(dq, p->dl.dl_bw);
    add_rq_bw(dq, new_bw);
}

void dl_set_params(task_struct* p, const sched_attr* attr)
{
    dl_entity* e = &p->dl;
    e->dl_runtime = attr->sched_runtime;
    e->dl_deadline = attr->sched_deadline;
    e->dl_period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    e->flags = u32(attr->sched_flags & DL_FLAGS_KEPT);
    e->dl_bw = dl_to_ratio(e->dl_period, e->dl_runtime);
    e->dl_density = dl_to_ratio(e->dl_deadline, e->dl_runtime);
}

void dl_get_params(const task_struct* p, sched_attr* attr)
{
    const dl_entity* e = &p->dl;
    attr->sched_priority = p->rt_priority;
    attr->sched_runtime = e->dl_runtime;
    attr->sched_deadline = e->dl_deadline;
    attr->sched_period = e->dl_period;
    attr->sched_flags = (attr->sched_flags & ~DL_FLAGS_KEPT) | e->flags;
}

bool dl_params_changed(const task_struct* p, const sched_attr* attr)
{
    const dl_entity* e = &p->dl;
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    return e->dl_runtime != attr->sched_runtime || e->dl_deadline != attr->sched_deadline ||
           e->dl_period != period || e->flags != (attr->sched_flags & DL_FLAGS_KEPT);
}

void dl_clear_params(task_struct* p)
{
    dl_entity* e = &p->dl;
    e->dl_runtime = e->dl_deadline = e->dl_period = 0;
    e->flags = 0;
    e->dl_bw = e->dl_density = 0;
    e->dl_throttled = e->dl_boosted = e->dl_yielded = e->dl_non_contending = e->dl_overrun = 0;
}

// Refuses a new limit below what is already admitted: with 0.6 admitted, a limit of 0.5 gives
// -EBUSY. dl_global_apply makes no such check, so this has to come first.
int dl_global_validate()
{
    u64 limit = dl_to_ratio(global_period(), global_runtime());
    irq_save_guard irq;
    return limit < task_rq(current)->dl.total_bw ? -EBUSY : 0;
}

void dl_global_apply()
{
    dl_queue* dq = &this_rq()->dl;
    irq_save_guard irq;
    dq->bw = global_runtime() == RUNTIME_INF ? RUNTIME_INF
                                             : dl_to_ratio(global_period(), global_runtime());
    update_ratios(dq);
}

void dl_queue_init(dl_queue* dq)
{
    *dq = {};
    dq->root = RB_ROOT;
    dq->rb_leftmost = nullptr;
    dq->bw = global_runtime() == RUNTIME_INF ? RUNTIME_INF
                                             : dl_to_ratio(global_period(), global_runtime());
    dq->total_bw = 0;
    update_ratios(dq);
}

void dl_timer_init(task_struct* p)
{
    hrtimer_init(&p->dl.dl_timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE | HRTIMER_HARD);
    p->dl.dl_timer.callback = dl_replenish_timer_fn;
}

void dl_inactive_timer_init(task_struct* p)
{
    hrtimer_init(&p->dl.inactive_timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE | HRTIMER_HARD);
    p->dl.inactive_timer.callback = dl_inactive_timer_fn;
}

void dl_reset_lag_report() { lag_reported = false; }

const sched_class dl_sched_class = {
    .next = &rt_sched_class,
    .enqueue = dl_enqueue,
    .dequeue = dl_dequeue,
    .yield_turn = dl_yield,
    .yield_turn_to = nullptr,
    .check_preempt = dl_check_preempt,
    .pick_next = dl_pick_next,
    .put_prev = dl_put_prev,
    .set_next = dl_set_next,
    .tick = dl_tick,
    .forked = nullptr,
    .dead = nullptr,
    .switched_from = dl_switched_from,
    .switched_to = dl_switched_to,
    .prio_changed = dl_prio_changed,
    .rr_interval = nullptr,
    .update_curr = dl_update_curr,
    .change_group = nullptr,
};

}  // namespace varnu
