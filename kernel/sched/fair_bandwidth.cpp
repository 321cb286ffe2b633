// Fair-class bandwidth control: a task group limited to a quota of run time per period.
//
// The group's pool is refilled every period by its period timer; each of the group's queues
// borrows from the pool in slices, and a queue that has used what it borrowed and cannot get
// more is throttled: its group entity leaves the parent queue until a refill hands it time
// again. Accounting runs under the run-queue lock (interrupts masked); the two timers run in
// hard-interrupt context and unmask only while distributing, which distribute_running keeps
// to one of them at a time.
#include "fair.h"

#include <varnu/errno.h>
#include <varnu/math64.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>

namespace varnu {

bool fair_bandwidth_unified = true;

namespace {

DEFINE_MUTEX(cfs_constraints_mutex);

inline u64 bandwidth_slice() { return u64(sysctl_sched_cfs_bandwidth_slice_us) * 1000; }

inline fair_bandwidth* bandwidth_of(fair_queue* fq) { return &fq->tg->cfs_bandwidth; }
inline fair_bandwidth* bandwidth_of(task_group* tg) { return &tg->cfs_bandwidth; }

// Visits the group subtree of tg: down before a group's children, up after them.
template <typename Down, typename Up>
int walk_tg_tree_from(task_group* tg, Down&& down, Up&& up)
{
    int err = down(tg);
    if (err)
        return err;
    for (task_group* child : list_entries(&tg->children, &task_group::siblings)) {
        err = walk_tg_tree_from(child, down, up);
        if (err)
            return err;
    }
    return up(tg);
}

// Whether the period timer is running its handler or is due within `within` ns.
bool period_refresh_within(fair_bandwidth* b, u64 within)
{
    hrtimer* t = &b->period_timer;
    if (t->clock_base && t->clock_base->running_timer == t)
        return true;
    return hrtimer_get_remaining(t) < ktime_t(within);
}

// Moves run time from the pool to the queue until it holds `target`: true when it then
// holds some.
bool bandwidth_assign(fair_bandwidth* b, fair_queue* fq, u64 target)
{
    u64 need = u64(s64(target) - fq->runtime_remaining);
    u64 amount = 0;
    if (b->quota == RUNTIME_INF) {
        amount = need;
    } else {
        start_period_timer(b);
        if (b->runtime > 0) {
            amount = b->runtime < need ? b->runtime : need;
            b->runtime -= amount;
            b->idle = 0;
        }
    }
    fq->runtime_remaining += s64(amount);
    return fq->runtime_remaining > 0;
}

// The queue and the group queues below it count one more throttled level above them.
bool fair_throttle(fair_queue* fq)
{
    run_queue* rq = fq->rq;
    fair_bandwidth* b = bandwidth_of(fq);
    {
        irq_save_guard irq;
        // Asked for 1 ns: bandwidth that arrived meanwhile is enough to go on, and later
        // checks agree with this one.
        if (bandwidth_assign(b, fq, 1))
            return false;
        list_push_back(&fq->throttled_list, &b->throttled_list);
    }
    walk_tg_tree_from(
        fq->tg,
        [rq](task_group* tg) {
            fair_queue* q = tg->cfs_rq[0];
            if (q->throttle_count++ == 0) {
                q->throttled_clock_task = rq->clock_task;
                fair_list_del_leaf(q);
            }
            return 0;
        },
        [](task_group*) { return 0; });

    u32 task_delta = fq->hier_nr_running;
    u32 idle_delta = fq->idle_hier_nr_running;
    bool dequeue = true;
    fair_entity* se = fq->tg->se[0];
    for (; se; se = se->parent) {
        fair_queue* q = se->queue;
        if (!se->on_rq)
            break;
        if (dequeue)
            fair_dequeue_entity(q, se, DEQUEUE_SLEEP);
        q->hier_nr_running -= task_delta;
        q->idle_hier_nr_running -= idle_delta;
        // A parent that still has load keeps its own entity queued.
        if (q->load.weight)
            dequeue = false;
    }
    if (!se)
        rq->nr_running -= task_delta;
    fq->throttled = 1;
    fq->throttled_clock = rq->clock;
    return true;
}

// Hands the pool's run time to the throttled queues, oldest first: the amount used.
u64 bandwidth_distribute(fair_bandwidth* b, u64 amount)
{
    u64 left = amount;
    for (fair_queue* fq : list_entries_safe(&b->throttled_list, &fair_queue::throttled_list)) {
        irq_save_guard irq;
        if (!fq->throttled)
            continue;
        u64 give = u64(1 - fq->runtime_remaining);
        if (give > left)
            give = left;
        left -= give;
        fq->runtime_remaining += s64(give);
        if (fq->runtime_remaining > 0)
            fair_unthrottle(fq);
        if (!left)
            break;
    }
    return amount - left;
}

ratelimit_state period_warning_limit = ratelimit_state_of(1250, 10);

// One refill of the pool for `overruns` periods; true when the timer may stop.
bool do_period_timer(fair_bandwidth* b, u64 overruns, unsigned long* flags)
{
    if (b->quota == RUNTIME_INF)
        return true;
    bool throttled = !list_empty(&b->throttled_list);
    b->nr_periods += s32(overruns);
    if (b->idle && !throttled)
        return true;
    b->runtime = b->quota;
    if (!throttled) {
        // A candidate for stopping: next time nobody may have asked.
        b->idle = 1;
        return false;
    }
    b->nr_throttled += s32(overruns);
    while (throttled && b->runtime > 0 && !b->distribute_running) {
        b->distribute_running = 1;
        local_irq_restore(*flags);
        u64 used = bandwidth_distribute(b, b->runtime);
        *flags = local_irq_save();
        b->distribute_running = 0;
        throttled = !list_empty(&b->throttled_list);
        b->runtime -= used < b->runtime ? used : b->runtime;
    }
    b->idle = 0;
    return false;
}

hrtimer_restart sched_cfs_period_timer(hrtimer* timer)
{
    fair_bandwidth* b = container_of(timer, &fair_bandwidth::period_timer);
    unsigned long flags = local_irq_save();
    bool idle = false;
    int count = 0;
    for (;;) {
        u64 overruns = hrtimer_forward(timer, hrtimer_cb_get_time(timer), ktime_t(b->period));
        if (!overruns)
            break;
        idle = do_period_timer(b, overruns, &flags);
        if (++count > 3) {
            // The handler fell behind: longer periods with the same ratio.
            u64 doubled = b->period * 2;
            if (doubled < CFS_MAX_PERIOD) {
                b->period = doubled;
                if (b->quota != RUNTIME_INF)
                    b->quota *= 2;
                if (__ratelimit(&period_warning_limit))
                    pr_warn("cfs_period_timer[cpu%d]: period too short, scaling up (new cfs_period_us = %lld, cfs_quota_us = %lld)\n",
                            0, (long long)div_u64(b->period, 1000),
                            (long long)(b->quota == RUNTIME_INF ? -1 : s64(div_u64(b->quota, 1000))));
            } else if (__ratelimit(&period_warning_limit)) {
                pr_warn("cfs_period_timer[cpu%d]: period too short, but cannot scale up without losing precision (cfs_period_us = %lld, cfs_quota_us = %lld)\n",
                        0, (long long)div_u64(b->period, 1000),
                        (long long)(b->quota == RUNTIME_INF ? -1 : s64(div_u64(b->quota, 1000))));
            }
            count = 0;
        }
    }
    if (idle)
        b->period_active = 0;
    local_irq_restore(flags);
    return idle ? HRTIMER_STOP : HRTIMER_REARM;
}

hrtimer_restart bandwidth_slack_timer(hrtimer* timer)
{
    fair_bandwidth* b = container_of(timer, &fair_bandwidth::slack_timer);
    unsigned long flags = local_irq_save();
    b->slack_started = 0;
    if (b->distribute_running || period_refresh_within(b, CFS_NO_DISTRIBUTE_WITHIN)) {
        local_irq_restore(flags);
        return HRTIMER_STOP;
    }
    u64 runtime = 0;
    if (b->quota != RUNTIME_INF && b->runtime > bandwidth_slice())
        runtime = b->runtime;
    if (runtime) {
        b->distribute_running = 1;
        local_irq_restore(flags);
        u64 used = bandwidth_distribute(b, runtime);
        flags = local_irq_save();
        b->runtime -= used < b->runtime ? used : b->runtime;
        b->distribute_running = 0;
    }
    local_irq_restore(flags);
    return HRTIMER_STOP;
}

void start_slack_timer(fair_bandwidth* b)
{
    if (period_refresh_within(b, CFS_NO_SLACK_WITHIN))
        return;
    if (b->slack_started)
        return;
    b->slack_started = 1;
    hrtimer_start(&b->slack_timer, ktime_t(CFS_SLACK_DELAY), HRTIMER_RELATIVE);
}

s64 quota_ratio(u64 period, u64 quota)
{
    if (quota == RUNTIME_INF)
        return s64(RUNTIME_INF);
    return s64(div_u64(div_u64(quota, 1000) << CFS_RATIO_SHIFT, u32(div_u64(period, 1000))));
}

// Checks the effective quota ratios of the subtree under tg with its new values.
int check_hierarchy(task_group* changed, u64 period, u64 quota)
{
    constexpr s64 INF = s64(RUNTIME_INF);
    return walk_tg_tree_from(
        changed,
        [&](task_group* tg) {
            fair_bandwidth* b = bandwidth_of(tg);
            s64 q;
            if (tg == &root_task_group) {
                q = INF;
            } else {
                q = tg == changed ? quota_ratio(period, quota) : quota_ratio(b->period, b->quota);
                s64 p = tg->parent ? bandwidth_of(tg->parent)->hierarchical_quota : INF;
                if (q == INF)
                    q = p;
                else if (p != INF && q > p) {
                    if (!fair_bandwidth_unified)
                        return -EINVAL;
                    q = p;
                }
            }
            b->hierarchical_quota = q;
            return 0;
        },
        [](task_group*) { return 0; });
}

}  // namespace

void init_bandwidth(fair_bandwidth* b)
{
    b->runtime = 0;
    b->quota = RUNTIME_INF;
    b->period = 100000000;
    b->hierarchical_quota = s64(RUNTIME_INF);
    b->idle = b->period_active = b->distribute_running = b->slack_started = 0;
    list_init(&b->throttled_list);
    hrtimer_init(&b->period_timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_ABSOLUTE | HRTIMER_PINNED);
    b->period_timer.callback = sched_cfs_period_timer;
    hrtimer_init(&b->slack_timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE);
    b->slack_timer.callback = bandwidth_slack_timer;
    b->nr_periods = b->nr_throttled = 0;
    b->throttled_time = 0;
}

void start_period_timer(fair_bandwidth* b)
{
    if (b->period_active)
        return;
    b->period_active = 1;
    hrtimer* t = &b->period_timer;
    hrtimer_forward(t, hrtimer_cb_get_time(t), ktime_t(b->period));
    hrtimer_start(t, hrtimer_get_expires(t), HRTIMER_ABSOLUTE | HRTIMER_PINNED);
}

void charge_bandwidth(fair_queue* fq, u64 delta)
{
    fq->runtime_remaining -= s64(delta);
    if (fq->runtime_remaining > 0 || fq->throttled)
        return;
    // Not refilled: the current entity is put back, and the put throttles the queue.
    if (!bandwidth_assign(bandwidth_of(fq), fq, bandwidth_slice()) && fq->curr)
        resched_curr(fq->rq);
}

bool check_bandwidth(fair_queue* fq)
{
    if (!fq->runtime_enabled || fq->runtime_remaining > 0)
        return false;
    if (fq->throttled)
        return true;
    return fair_throttle(fq);
}

void bandwidth_enqueue_check(fair_queue* fq)
{
    if (!fq->runtime_enabled || fq->curr || fq->throttled)
        return;
    charge_bandwidth(fq, 0);
    if (fq->runtime_remaining <= 0)
        fair_throttle(fq);
}

void return_slack(fair_queue* fq)
{
    fair_bandwidth* b = bandwidth_of(fq);
    s64 slack = fq->runtime_remaining - s64(CFS_MIN_KEEP);
    if (slack <= 0)
        return;
    irq_save_guard irq;
    if (b->quota != RUNTIME_INF) {
        b->runtime += u64(slack);
        if (b->runtime > bandwidth_slice() && !list_empty(&b->throttled_list))
            start_slack_timer(b);
    }
    fq->runtime_remaining -= slack;
}

void fair_unthrottle(fair_queue* fq)
{
    run_queue* rq = fq->rq;
    fq->throttled = 0;
    update_rq_clock_unless_skipped(rq);
    bandwidth_of(fq)->throttled_time += rq->clock - fq->throttled_clock;
    list_unlink_init(&fq->throttled_list);

    walk_tg_tree_from(
        fq->tg, [](task_group*) { return 0; },
        [rq](task_group* tg) {
            fair_queue* q = tg->cfs_rq[0];
            if (--q->throttle_count == 0) {
                q->throttled_clock_task_time += rq->clock_task - q->throttled_clock_task;
                if (q->load.weight || q->nr_running)
                    fair_list_add_leaf(q);
            }
            return 0;
        });

    if (!fq->load.weight)
        return;
    u32 task_delta = fq->hier_nr_running;
    u32 idle_delta = fq->idle_hier_nr_running;
    bool enqueue = true;
    fair_entity* se = fq->tg->se[0];
    for (; se; se = se->parent) {
        fair_queue* q = se->queue;
        if (se->on_rq)
            enqueue = false;
        if (enqueue)
            fair_enqueue_entity(q, se, ENQUEUE_WAKEUP);
        q->hier_nr_running += task_delta;
        q->idle_hier_nr_running += idle_delta;
        if (q->throttled)
            break;
    }
    if (!se)
        rq->nr_running += task_delta;
    // The levels above a throttled parent stay off the leaf list until it is unthrottled.
    for (; se; se = se->parent)
        if (se->queue->load.weight || se->queue->nr_running)
            fair_list_add_leaf(se->queue);
    if (rq->curr == rq->idle && rq->cfs.nr_running)
        resched_curr(rq);
}

int set_bandwidth(task_group* tg, u64 period, u64 quota)
{
    if (tg == &root_task_group)
        return -EINVAL;
    if ((quota != RUNTIME_INF && quota < CFS_MIN_PERIOD) || period < CFS_MIN_PERIOD)
        return -EINVAL;
    if (period > CFS_MAX_PERIOD)
        return -EINVAL;
    if (quota != RUNTIME_INF && quota > CFS_MAX_QUOTA)
        return -EINVAL;

    mutex_guard m(&cfs_constraints_mutex);
    fair_bandwidth* old = bandwidth_of(tg);
    if (check_hierarchy(tg, period, quota)) {
        // The walk stored ratios as it went: the current values, which passed before, put
        // them back.
        (void)check_hierarchy(tg, old->period, old->quota);
        return -EINVAL;
    }
    fair_bandwidth* b = bandwidth_of(tg);
    {
        irq_save_guard irq;
        b->period = period;
        b->quota = quota;
        if (quota != RUNTIME_INF) {
            b->runtime = quota;
            start_period_timer(b);
        }
    }
    fair_queue* fq = tg->cfs_rq[0];
    irq_save_guard irq;
    fq->runtime_enabled = quota != RUNTIME_INF;
    fq->runtime_remaining = 0;
    if (fq->throttled)
        fair_unthrottle(fq);
    return 0;
}

}  // namespace varnu
