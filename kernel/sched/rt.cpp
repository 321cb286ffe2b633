// The real-time class: FIFO and round-robin tasks strictly by priority, and the bandwidth
// limit that keeps runaway real-time tasks from starving everything else.
//
// Each queue level keeps one list per priority and a bitmap of the non-empty ones; the pick
// takes the first set bit at each level. Every level's used time is charged against its
// group's runtime; a queue over its runtime is throttled (taken out of the pick) until the
// group's period timer pays the time back.
#include "rt.h"

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/resource.h>
#include <varnu/signal.h>

namespace varnu {

namespace {

// Schedules real-time tasks over a tree of queues, where an entity is either a task or a group
// with a queue of its own. Enqueue and dequeue rebuild the whole chain from an entity up to the
// top, because a group's priority and counts come from what its queue holds. Run time flows from
// rt_update_curr into rt_time at each level; runtime_exceeded takes an overdrawn queue out, and
// rt_period_timer lowers the debt and puts it back. The root queue's tasks enter the run queue's
// total through root_count and leave it through root_uncount, which must bracket a change of the
// counts. Bandwidth changes are checked against the whole group tree before they are stored.
constexpr unsigned BITS = sizeof(unsigned long) * 8;

// Owning no queue is what marks an entity as a task. Test this before rt_task_of, since
// container_of on a group's entity would give a pointer to something that is no task.
inline bool entity_is_task(const rt_entity* e) { return !e->own_queue; }
inline task_struct* rt_task_of(rt_entity* e) { return container_of(e, &task_struct::rt); }
inline rt_queue* queue_of(const rt_entity* e) { return e->queue; }

inline task_group* group_of(const rt_queue* q) { return q->tg ? q->tg : &root_task_group; }
inline bool is_root_queue(const rt_queue* q) { return q == &q->rq->rt; }
inline rt_entity* group_entity_of(const rt_queue* q)
{
    task_group* tg = group_of(q);
    return tg->rt_se ? tg->rt_se[0] : nullptr;
}

// Lower numbers are more urgent. A group takes the priority of its most urgent member, so the
// value changes with its queue, and an empty group reports MAX_RT_PRIO.
int entity_prio(rt_entity* e)
{
    if (!entity_is_task(e))
        return e->own_queue->highest_prio;
    return rt_task_of(e)->prio;
}

u32 entity_nr_running(rt_entity* e)
{
    return entity_is_task(e) ? 1 : e->own_queue->rt_nr_running;
}

u32 entity_rr_running(rt_entity* e)
{
    if (!entity_is_task(e))
        return e->own_queue->rr_nr_running;
    return rt_task_of(e)->policy == SCHED_RR ? 1 : 0;
}

bool entity_boosted(rt_entity* e)
{
    if (!entity_is_task(e))
        return e->own_queue->rt_nr_boosted != 0;
    task_struct* p = rt_task_of(e);
    return p->prio != p->normal_prio;
}

// A boosted entity inside keeps a throttled queue eligible. Without this exception a task whose
// priority was raised could be held back together with whatever waits for it.
inline bool queue_throttled(const rt_queue* q) { return q->rt_throttled && !q->rt_nr_boosted; }

// With 64-bit words, priority 70 is bit 6 of word 1.
inline void set_bit_of(rt_priority_array* a, int prio) { a->bitmap[prio / BITS] |= 1ul << (prio % BITS); }
inline void clear_bit_of(rt_priority_array* a, int prio)
{
    a->bitmap[prio / BITS] &= ~(1ul << (prio % BITS));
}

// The lowest set bit is the most urgent priority. If word 0 is empty and word 1 has bit 6 as its
// lowest, the result is 64 + 6 = 70. An empty bitmap gives MAX_RT_PRIO, which is no valid list
// index.
int first_set(const rt_priority_array* a)
{
    for (unsigned w = 0; w < sizeof(a->bitmap) / sizeof(a->bitmap[0]); w++)
        if (a->bitmap[w])
            return int(w * BITS) + __builtin_ctzl(a->bitmap[w]);
    return MAX_RT_PRIO;
}

bool throttle_message_printed;

// ---- the period timer ----

void start_period_timer(rt_bandwidth* b)
{
    if (!sched_rt_bandwidth_enabled() || b->rt_runtime == RUNTIME_INF)
        return;
    // The flag stays set until rt_period_timer decides to stop, so repeated enqueues do not
    // restart a running timer and shift its period boundaries.
    if (b->rt_period_active)
        return;
    b->rt_period_active = 1;
    hrtimer* t = &b->rt_period_timer;
    // The expiry is the present time, so the first callback is due at once, and its
    // hrtimer_forward call then sets the next boundary.
    hrtimer_start(t, t->clock_base->get_time(), HRTIMER_ABSOLUTE | HRTIMER_PINNED | HRTIMER_HARD);
}

// Every queue, the root one included, is its group's: the timer fixes the period boundaries
// from the first real-time enqueue on, so that a busy task gets the runtime of every period.
void start_group_timer(rt_queue* q)
{
    start_period_timer(&group_of(q)->rt_bandwidth);
}

// ---- counting the root queue in the run queue ----

void root_uncount(rt_queue* root)
{
    // Subtracts the present rt_nr_running, so it must run before the count changes; otherwise
    // nr_running would lose a different number than root_count added. rt_queued makes a second
    // call harmless.
    if (!root->rt_queued)
        return;
    root->rq->nr_running -= root->rt_nr_running;
    root->rt_queued = 0;
}

// The counterpart of root_uncount, called once the counts are final. An empty or throttled root
// stays uncounted with rt_queued clear, which makes rt_pick_next return null.
void root_count(rt_queue* root)
{
    if (root->rt_queued || queue_throttled(root))
        return;
    if (root->rt_nr_running) {
        root->rq->nr_running += root->rt_nr_running;
        root->rt_queued = 1;
    }
}

// ---- entity queue entry and exit ----

void inc_counts(rt_queue* q, rt_entity* e)
{
    int prio = entity_prio(e);
    q->rt_nr_running += entity_nr_running(e);
    q->rr_nr_running += entity_rr_running(e);
    if (prio < q->highest_prio)
        q->highest_prio = prio;
    // A group entity adds one here however many boosted entities its own queue holds; dec_counts
    // takes off the same one.
    if (entity_boosted(e))
        q->rt_nr_boosted++;
    start_group_timer(q);
}

// The caller passes the priority and unlinks the entity first, so that first_set finds the next
// most urgent list. If the only entity at 10 leaves and another waits at 30, highest_prio goes
// from 10 to 30.
void dec_counts(rt_queue* q, rt_entity* e, int prio)
{
    WARN_ON(q->rt_nr_running < entity_nr_running(e));
    q->rt_nr_running -= entity_nr_running(e);
    q->rr_nr_running -= entity_rr_running(e);
    if (!q->rt_nr_running)
        q->highest_prio = MAX_RT_PRIO;
    else if (prio == q->highest_prio)
        q->highest_prio = first_set(&q->active);
    if (entity_boosted(e)) {
        WARN_ON(!q->rt_nr_boosted);
        q->rt_nr_boosted--;
    }
    WARN_ON(!q->rt_nr_running && q->rt_nr_boosted);
}

// True for a save without a move: the entity keeps its place in the list while only the counts are
// taken down and built up again. Enqueue flags go through the same test, so their bits must match
// the dequeue ones.
inline bool save_without_move(int flags)
{
    return (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) == DEQUEUE_SAVE;
}

void unlink_entity(rt_entity* e, int prio)
{
    rt_priority_array* a = &queue_of(e)->active;
    list_unlink_init(&e->run_list);
    if (list_empty(&a->queue[prio]))
        clear_bit_of(a, prio);
    e->on_list = 0;
}

void entity_enqueue_one(rt_entity* e, int flags)
{
    rt_queue* q = queue_of(e);
    rt_queue* own = e->own_queue;
    // A group with nothing eligible to run stays out of its parent's list; otherwise the pick
    // would descend into a queue it must not use or find no set bit there. An entity left on the
    // list by a save is unlinked now.
    if (own && (queue_throttled(own) || !own->rt_nr_running)) {
        if (e->on_list)
            unlink_entity(e, entity_prio(e));
        return;
    }
    int prio = entity_prio(e);
    WARN_ON(prio < 0 || prio >= MAX_RT_PRIO);
    if (!save_without_move(flags)) {
        if (flags & ENQUEUE_HEAD)
            list_push_front(&e->run_list, &q->active.queue[prio]);
        else
            list_push_back(&e->run_list, &q->active.queue[prio]);
        set_bit_of(&q->active, prio);
        e->on_list = 1;
    }
    e->on_rq = 1;
    inc_counts(q, e);
}

void entity_dequeue_one(rt_entity* e, int flags)
{
    rt_queue* q = queue_of(e);
    int prio = entity_prio(e);
    if (!save_without_move(flags))
        unlink_entity(e, prio);
    e->on_rq = 0;
    dec_counts(q, e, prio);
}

// Takes the chain from the top entity down to `e` off the queues.
void dequeue_stack(rt_entity* e, int flags, rt_queue* root)
{
    // The parent links lead only upwards, so the way back down is recorded in the back pointers
    // first. Removal has to start at the top: a group must be unlinked from the list of its
    // present priority before a change below it alters that priority.
    rt_entity* back = nullptr;
    for (rt_entity* x = e; x; x = x->parent) {
        x->back = back;
        back = x;
    }
    root_uncount(root);
    for (rt_entity* x = back; x; x = x->back)
        if (x->on_rq)
            entity_dequeue_one(x, flags);
}

// Ancestors come off and go back on because the new entity may change their priority. If a group
// queued at 50 receives a task at 10, its entity leaves list 50, the task lowers highest_prio to
// 10, and the entity enters list 10. Going bottom-up means each parent reads finished counts.
void enqueue_entity(rt_entity* e, int flags)
{
    rt_queue* root = &queue_of(e)->rq->rt;
    dequeue_stack(e, flags, root);
    for (rt_entity* x = e; x; x = x->parent)
        entity_enqueue_one(x, flags);
    root_count(root);
}

void dequeue_entity(rt_entity* e, int flags)
{
    rt_queue* root = &queue_of(e)->rq->rt;
    dequeue_stack(e, flags, root);
    // The entity itself stays off. Ancestors return only while their queue still has something
    // runnable, at the priority that is left.
    for (rt_entity* x = e->parent; x; x = x->parent)
        if (x->own_queue->rt_nr_running)
            entity_enqueue_one(x, flags);
    root_count(root);
}

// Moves within one list, so the bitmap and the counts stay as they are.
void requeue_entity(rt_entity* e, bool head)
{
    if (!e->on_rq)
        return;
    list_head* l = &queue_of(e)->active.queue[entity_prio(e)];
    list_unlink_init(&e->run_list);
    if (head)
        list_push_front(&e->run_list, l);
    else
        list_push_back(&e->run_list, l);
}

void requeue_task(task_struct* p, bool head)
{
    for (rt_entity* e = &p->rt; e; e = e->parent)
        requeue_entity(e, head);
}

// ---- accounting and throttling ----

// Whether the queue is now over its runtime (and has been taken out of the pick).
bool runtime_exceeded(rt_queue* q)
{
    u64 runtime = q->rt_runtime;
    // Already throttled: the answer still depends on boosting, as a boosted queue may go on
    // running.
    if (q->rt_throttled)
        return queue_throttled(q);
    // A runtime as long as the period allows the whole processor, so there is nothing to limit.
    if (runtime >= group_of(q)->rt_bandwidth.rt_period)
        return false;
    if (q->rt_time > runtime) {
        if (group_of(q)->rt_bandwidth.rt_runtime) {
            q->rt_throttled = 1;
            if (!throttle_message_printed) {
                throttle_message_printed = true;
                printk_deferred_output("sched: RT throttling activated\n");
            }
        } else {
            // A group without run time that ran through a boost is never throttled.
            q->rt_time = 0;
        }
        // A boosted queue carries the mark but stays in the pick. Once its last boosted entity
        // leaves, root_count and entity_enqueue_one see the mark and keep the queue out.
        if (queue_throttled(q)) {
            if (is_root_queue(q))
                root_uncount(q);
            else if (rt_entity* ge = group_entity_of(q))
                dequeue_entity(ge, 0);
            return true;
        }
    }
    return false;
}

// ---- the class operations ----

void rt_update_curr(run_queue* rq)
{
    task_struct* curr = rq->curr;
    if (curr->sched_class != &rt_sched_class)
        return;
    s64 delta = s64(rq->clock_task - curr->se.exec_start);
    if (delta <= 0)
        return;
    curr->se.sum_exec_runtime += u64(delta);
    account_task_runtime(curr, u64(delta));
    // Moving the start forward keeps the same stretch from being charged again by the next call.
    curr->se.exec_start = rq->clock_task;

    if (!sched_rt_bandwidth_enabled())
        return;
    // The same delta is charged to the task's queue and to each queue above it, so a parent's
    // limit covers all its descendants together.
    for (rt_entity* e = &curr->rt; e; e = e->parent) {
        rt_queue* q = queue_of(e);
        if (q->rt_runtime == RUNTIME_INF)
            continue;
        q->rt_time += u64(delta);
        if (runtime_exceeded(q)) {
            resched_curr(rq);
            // The timer must be running now, since it is what brings a throttled queue back.
            start_period_timer(&group_of(q)->rt_bandwidth);
        }
    }
}

void rt_enqueue(run_queue* rq, task_struct* p, int flags)
{
    // The RLIMIT_RTTIME count covers running without sleep, so a wake-up starts it afresh.
    if (flags & ENQUEUE_WAKEUP)
        p->rt.timeout = 0;
    enqueue_entity(&p->rt, flags);
}

void rt_dequeue(run_queue* rq, task_struct* p, int flags)
{
    // Charges the running task up to now before the chain changes. This may itself throttle a
    // group and remove its entity, which dequeue_stack copes with by checking on_rq.
    rt_update_curr(rq);
    dequeue_entity(&p->rt, flags);
}

void rt_yield(run_queue* rq) { requeue_task(rq->curr, false); }

void rt_check_preempt(run_queue* rq, task_struct* p, int flags)
{
    // Strictly more urgent: a task of equal priority waits its turn in the list.
    if (p->prio < rq->curr->prio)
        resched_curr(rq);
}

task_struct* rt_pick_next(run_queue* rq, task_struct* prev, rq_pin* pin)
{
    WARN_ON_ONCE(prev || pin);
    rt_queue* q = &rq->rt;
    // Clear when the root queue is empty or throttled, so the search below starts with at least
    // one set bit.
    if (!q->rt_queued)
        return nullptr;
    rt_entity* e;
    for (;;) {
        int idx = first_set(&q->active);
        BUG_ON(idx >= MAX_RT_PRIO);
        // Takes the front of the list and leaves it linked; a running task stays queued, which is
        // why yielding and slice expiry only have to move it to the tail.
        e = container_of(q->active.queue[idx].next, &rt_entity::run_list);
        if (entity_is_task(e))
            break;
        q = e->own_queue;
    }
    task_struct* p = rt_task_of(e);
    p->se.exec_start = rq->clock_task;
    return p;
}

void rt_put_prev(run_queue* rq, task_struct* p) { rt_update_curr(rq); }

void rt_set_next(run_queue* rq, task_struct* p) { p->se.exec_start = rq->clock_task; }

void watchdog(task_struct* p)
{
    signal_record* sig = p->signal;
    if (!sig)
        return;
    unsigned long soft = READ_ONCE(sig->rlim[RLIMIT_RTTIME].rlim_cur);
    if (soft == RLIM_INFINITY)
        return;
    // Counts at most once per jiffy, even if called more often within it.
    if (p->rt.watchdog_stamp != jiffies) {
        p->rt.timeout++;
        p->rt.watchdog_stamp = jiffies;
    }
    unsigned long hard = READ_ONCE(sig->rlim[RLIMIT_RTTIME].rlim_max);
    unsigned long lim = soft < hard ? soft : hard;
    constexpr unsigned long usec_per_tick = 1000000 / HZ;
    // Rounds up to whole ticks. With HZ at 250 a tick is 4000 us, so a limit of 10000 us gives
    // (10000 + 3999) / 4000 = 3, and the fourth counted tick exceeds it.
    unsigned long ticks = (lim + usec_per_tick - 1) / usec_per_tick;
    if (p->rt.timeout > ticks)
        sig->posix_cputimers.bases[2].nextevt = p->se.sum_exec_runtime;
}

void rt_tick(run_queue* rq, task_struct* p, int queued)
{
    rt_update_curr(rq);
    watchdog(p);
    if (p->policy != SCHED_RR)
        return;
    // A slice of 1 drops to 0 and expires; a slice already at 0 counts as expired too, which
    // avoids wrapping the unsigned value.
    if (p->rt.time_slice && --p->rt.time_slice)
        return;
    p->rt.time_slice = unsigned(sched_rr_timeslice);
    for (rt_entity* e = &p->rt; e; e = e->parent) {
        // On a list with a single entry both neighbours are the list head and thus equal. The task
        // gives way only if some level holds a competitor of the same priority; otherwise it runs
        // on with the new slice.
        if (e->run_list.prev != e->run_list.next) {
            requeue_task(p, false);
            resched_curr(rq);
            return;
        }
    }
}

void rt_switched_to(run_queue* rq, task_struct* p)
{
    if (task_on_rq_queued(p) && rq->curr != p && p->prio < rq->curr->prio)
        resched_curr(rq);
}

void rt_prio_changed(run_queue* rq, task_struct* p, int oldprio)
{
    if (!task_on_rq_queued(p))
        return;
    if (rq->curr == p) {
        // A larger number means the running task became less urgent, for example 10 to 20, so
        // another may now come first. A raised running task simply continues.
        if (oldprio < p->prio)
            resched_curr(rq);
    } else if (p->prio < rq->curr->prio) {
        resched_curr(rq);
    }
}

unsigned rt_rr_interval(run_queue* rq, task_struct* p)
{
    return p->policy == SCHED_RR ? unsigned(sched_rr_timeslice) : 0;
}

// ---- group bandwidth checks ----

DEFINE_MUTEX(rt_constraints_mutex);

// Share of the processor in 20 fractional bits, where 1 << 20 is all of it: 950 ms in 1 s gives
// 996147. A finite runtime set through rt_set_bandwidth is at most 2^44 - 1, so the shift fits in
// 64 bits.
u64 to_ratio(u64 period, u64 runtime)
{
    if (runtime == RUNTIME_INF)
        return 1ull << 20;
    if (!period)
        return 0;
    return (runtime << 20) / period;
}

bool group_has_rt_tasks(task_group* tg)
{
    rt_queue* q = tg->rt_rq ? tg->rt_rq[0] : nullptr;
    return q && q->rt_nr_running;
}

struct bw_change {
    task_group* tg;
    u64 period;
    u64 runtime;
};

// Shows the tree as if the proposed change were in place, so a refused change needs no undoing.
void values_of(task_group* tg, const bw_change* c, u64* period, u64* runtime)
{
    if (c && tg == c->tg) {
        *period = c->period;
        *runtime = c->runtime;
    } else {
        *period = tg->rt_bandwidth.rt_period;
        *runtime = tg->rt_bandwidth.rt_runtime;
    }
}

int check_group(task_group* tg, const bw_change* c)
{
    u64 period, runtime;
    values_of(tg, c, &period, &runtime);
    if (runtime != RUNTIME_INF && runtime > period)
        return -EINVAL;
    if (sched_rt_bandwidth_enabled() && !runtime && group_has_rt_tasks(tg))
        return -EBUSY;
    u64 total = to_ratio(period, runtime);
    u64 global = to_ratio(u64(sysctl_sched_rt_period) * 1000,
                          sysctl_sched_rt_runtime < 0 ? RUNTIME_INF
                                                      : u64(sysctl_sched_rt_runtime) * 1000);
    if (total > global)
        return -EINVAL;
    if (!tg->children.next)
        return 0;  // a group whose lists were never set up has no children
    u64 sum = 0;
    for (task_group* child : list_entries(&tg->children, &task_group::siblings)) {
        u64 cp, cr;
        values_of(child, c, &cp, &cr);
        sum += to_ratio(cp, cr);
    }
    // Children may not be promised more than their parent has. Under a parent with 50% (524288),
    // shares of 30% and 25% add up to 314572 + 262144 = 576716 and are refused.
    if (sum > total)
        return -EINVAL;
    for (task_group* child : list_entries(&tg->children, &task_group::siblings)) {
        int err = check_group(child, c);
        if (err)
            return err;
    }
    return 0;
}

}  // namespace

rt_bandwidth* rt_period_timer_bandwidth(hrtimer* timer)
{
    return container_of(timer, &rt_bandwidth::rt_period_timer);
}

// One pass of the period timer over the group's queue: whether the queue is idle.
bool rt_period_pay_back(rt_bandwidth* b, u64 overruns)
{
    // def_rt_bandwidth is matched to the root group by address, as container_of is right only for
    // a record embedded in a group.
    task_group* tg = b == &def_rt_bandwidth ? &root_task_group
                                            : container_of(b, &task_group::rt_bandwidth);
    rt_queue* q = tg->rt_rq ? tg->rt_rq[0] : nullptr;
    if (!q)
        return true;
    bool idle = true;
    bool enqueue = false;
    if (!q->rt_time && !q->rt_nr_running)
        return true;
    run_queue* rq = q->rq;
    update_rq_clock(rq);
    if (q->rt_time) {
        // Each elapsed period forgives one runtime: after two periods at 950 ms, up to 1900 ms of
        // used time goes. Dividing the product back reveals a wrapped multiplication.
        u64 pay = overruns * q->rt_runtime;
        if (q->rt_runtime == RUNTIME_INF || pay / (overruns ? overruns : 1) != q->rt_runtime)
            pay = q->rt_time;  // unlimited or wrapped: everything
        q->rt_time -= q->rt_time < pay ? q->rt_time : pay;
        // Release needs the debt to be below the runtime, not merely reduced. With a runtime of
        // 950 ms, a used time of 2000 ms is still 1050 ms after one period and stays throttled;
        // the second leaves 100 ms and releases it.
        if (q->rt_throttled && q->rt_time < q->rt_runtime) {
            q->rt_throttled = 0;
            enqueue = true;
            // When leaving idle the clock must be updated, or the picked task would start from an
            // old exec_start and be charged for time spent idle.
            if (q->rt_nr_running && rq->curr == rq->idle)
                rq->clock_update_flags &= ~RQCF_REQ_SKIP;
        }
        if (q->rt_time || q->rt_nr_running)
            idle = false;
    } else if (q->rt_nr_running) {
        idle = false;
        // Covers a queue that has runnable tasks but no used time. Entering it again is harmless
        // if it is already in, because root_count checks rt_queued and enqueue_entity dequeues
        // first.
        if (!queue_throttled(q))
            enqueue = true;
    }
    if (enqueue) {
        if (is_root_queue(q))
            root_count(q);
        else if (rt_entity* ge = group_entity_of(q))
            enqueue_entity(ge, 0);
        if (q->highest_prio < rq->curr->prio)
            resched_curr(rq);
    }
    return idle;
}

hrtimer_restart rt_period_timer(hrtimer* timer)
{
    rt_bandwidth* b = rt_period_timer_bandwidth(timer);
    irq_save_guard irq;
    bool idle = false;
    for (;;) {
        // Moves the expiry past the present in whole periods and returns how many. The loop asks
        // again because a further period may end during the pay-back; zero means the expiry lies
        // ahead.
        u64 overruns = hrtimer_forward(timer, timer->clock_base->get_time(), ktime_t(b->rt_period));
        if (!overruns)
            break;
        idle = rt_period_pay_back(b, overruns);
    }
    task_group* tg = b == &def_rt_bandwidth ? &root_task_group
                                            : container_of(b, &task_group::rt_bandwidth);
    rt_queue* q = tg->rt_rq ? tg->rt_rq[0] : nullptr;
    bool throttled = q && q->rt_throttled;
    // A throttled queue with work keeps the timer alive even after limiting is switched off, since
    // nothing else would release it. Clearing the active flag lets the next start_period_timer
    // call arm the timer again.
    if (idle || (!throttled && (!sched_rt_bandwidth_enabled() || b->rt_runtime == RUNTIME_INF))) {
        b->rt_period_active = 0;
        return HRTIMER_STOP;
    }
    return HRTIMER_REARM;
}

void init_rt_bandwidth(rt_bandwidth* b, u64 period, u64 runtime)
{
    b->rt_period = period;
    b->rt_runtime = runtime;
    b->rt_period_active = 0;
    hrtimer_init(&b->rt_period_timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE | HRTIMER_HARD);
    b->rt_period_timer.callback = rt_period_timer;
}

bool rt_bandwidth_account(rt_queue* q)
{
    rt_bandwidth* b = &group_of(q)->rt_bandwidth;
    return b->rt_period_active || q->rt_time < b->rt_runtime;
}

// Only adds the time; the limit is applied when rt_update_curr next charges this queue.
void rt_queue_charge(rt_queue* q, u64 delta)
{
    if (q->rt_runtime != RUNTIME_INF)
        q->rt_time += delta;
}

int rt_tree_check(task_group* tg, u64 period, u64 runtime)
{
    bw_change c = {tg, period, runtime};
    return check_group(&root_task_group, tg ? &c : nullptr);
}

int rt_set_bandwidth(task_group* tg, u64 period, u64 runtime)
{
    if (tg == &root_task_group && runtime == 0)
        return -EINVAL;
    if (period == 0)
        return -EINVAL;
    if (runtime != RUNTIME_INF && runtime > MAX_RT_BW_NS)
        return -EINVAL;
    // Held across both check and store, so that two changes cannot each pass against the old
    // values and together exceed a parent's share.
    mutex_guard m(&rt_constraints_mutex);
    int err = rt_tree_check(tg, period, runtime);
    if (err)
        return err;
    irq_save_guard irq;
    tg->rt_bandwidth.rt_period = period;
    tg->rt_bandwidth.rt_runtime = runtime;
    // The queue has its own copy of the runtime, which is what runtime_exceeded and the pay-back
    // compare with, so both must change together.
    if (tg->rt_rq && tg->rt_rq[0])
        tg->rt_rq[0]->rt_runtime = runtime;
    return 0;
}

long rt_group_runtime_us(task_group* tg)
{
    if (tg->rt_bandwidth.rt_runtime == RUNTIME_INF)
        return -1;
    return long(tg->rt_bandwidth.rt_runtime / 1000);
}

long rt_group_period_us(task_group* tg) { return long(tg->rt_bandwidth.rt_period / 1000); }

// A real-time task in a group without runtime would have no time to run on, so it is refused;
// tasks of other classes may enter.
bool rt_can_attach(task_group* tg, task_struct* p)
{
    return !(p->sched_class == &rt_sched_class && tg->rt_bandwidth.rt_runtime == 0);
}

int rt_global_tree_check()
{
    mutex_guard m(&rt_constraints_mutex);
    // A null group means no proposed change: the stored values are checked against the present
    // sysctl limits, and the two zeros are ignored.
    return rt_tree_check(nullptr, 0, 0);
}

void rt_reset_throttle_report() { throttle_message_printed = false; }

const sched_class rt_sched_class = {
    .next = &fair_sched_class,
    .enqueue = rt_enqueue,
    .dequeue = rt_dequeue,
    .yield_turn = rt_yield,
    .yield_turn_to = nullptr,
    .check_preempt = rt_check_preempt,
    .pick_next = rt_pick_next,
    .put_prev = rt_put_prev,
    .set_next = rt_set_next,
    .tick = rt_tick,
    .forked = nullptr,
    .dead = nullptr,
    .switched_from = nullptr,
    .switched_to = rt_switched_to,
    .prio_changed = rt_prio_changed,
    .rr_interval = rt_rr_interval,
    .update_curr = rt_update_curr,
    .change_group = nullptr,
};

}  // namespace varnu
