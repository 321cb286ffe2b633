// Workqueues: queueing, flush colours, flushing, cancelling and draining.
//
// Creation, attributes and start-up are in workqueue_create.cpp; pools and worker threads in
// workqueue_pool.cpp. The lock order is stated in workqueue_internal.h.
#include <varnu/bug.h>
#include <varnu/hardirq.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>

#include "workqueue_internal.h"

#include <asm/test_taps.h>

namespace varnu {

bool wq_debug_force_rr_cpu;
bool wq_online;

namespace {

// Whether flushing can wait for workers. The host tests of other subsystems run no worker
// threads: there a flush first runs everything queued in the caller's context.
bool wq_flush_ready()
{
    if (tap_work_flush())
        return true;
    return READ_ONCE(wq_online);
}

// Cancellers of an item that is already being cancelled sleep here, woken by the item's key.
constinit wait_queue_head cancel_wait = wait_queue_head_init(cancel_wait);

int next_colour(int color) { return (color + 1) % WORK_COLOURS; }
unsigned long colour_bits(int color) { return static_cast<unsigned long>(color) << WORK_COLOUR_SHIFT; }

void store_data(work_item* work, unsigned long data, unsigned long flags)
{
    WARN_ON_ONCE(!work_pending(work));
    atomic_set(&work->data, long(data | flags));
}

void store_pwq(work_item* work, pool_workqueue* pwq, unsigned long extra_flags)
{
    store_data(work, reinterpret_cast<unsigned long>(pwq),
                  WORK_PENDING | WORK_HOLDS_PWQ | extra_flags);
}

void store_pool_pending(work_item* work, int pool_id)
{
    store_data(work, static_cast<unsigned long>(pool_id) << WORK_POOL_ID_SHIFT, WORK_PENDING);
}

void mark_cancelling(work_item* work)
{
    unsigned long pool_id = unsigned(data_pool_id(work));
    atomic_set(&work->data, long((pool_id << WORK_POOL_ID_SHIFT) | WORK_CANCELLING |
                                 WORK_PENDING));
}

bool is_cancelling(work_item* work)
{
    unsigned long data = atomic_read(&work->data);
    return !(data & WORK_HOLDS_PWQ) && (data & WORK_CANCELLING);
}

bool test_and_set_pending(work_item* work)
{
    return atomic_fetch_or(long(WORK_PENDING), &work->data) & WORK_PENDING;
}

// Whether the caller is a worker of `wq` running one of its items (a chained queueing).
bool queued_by_own_item(workqueue* wq)
{
    worker* w = current_worker();
    return w && w->current_pwq && w->current_pwq->wq == wq;
}

int pick_unbound_cpu(int cpu)
{
    static bool printed_dbg_warning;
    if (wq_debug_force_rr_cpu && !printed_dbg_warning) {
        pr_warn("workqueue: round-robin CPU selection forced, expect performance impact\n");
        printed_dbg_warning = true;
    }
    return 0;
}

void activate_item(work_item* work)
{
    pool_workqueue* pwq = data_pwq(work);
    if (list_empty(&pwq->pool->worklist))
        pwq->pool->watchdog_ts = jiffies;
    move_with_linked(work, &pwq->pool->worklist, nullptr);
    atomic_fetch_and(~long(WORK_INACTIVE), &work->data);
    pwq->nr_active++;
}

void activate_first_inactive(pool_workqueue* pwq)
{
    work_item* work = list_first_entry(&pwq->inactive, &work_item::entry);
    activate_item(work);
}

}  // namespace

worker_pool* data_pool(work_item* work)
{
    unsigned long data = atomic_read(&work->data);
    if (data & WORK_HOLDS_PWQ)
        return reinterpret_cast<pool_workqueue*>(data & ~WORK_FLAG_MASK)->pool;
    unsigned long pool_id = u32(data) >> WORK_POOL_ID_SHIFT;
    if (pool_id == WORK_POOL_ID_NONE)
        return nullptr;
    return static_cast<worker_pool*>(idr_find(&wq_pool_ids, pool_id));
}

void store_pool_idle(work_item* work, int pool_id)
{
    // The item may be queued again (and run elsewhere) as soon as pending is clear: order
    // every store of the finished run before it.
    smp_wmb();
    store_data(work, static_cast<unsigned long>(unsigned(pool_id)) << WORK_POOL_ID_SHIFT, 0);
    smp_mb();
}

void pwq_get(pool_workqueue* pwq)
{
    WARN_ON_ONCE(pwq->refcnt <= 0);
    pwq->refcnt++;
}

void pwq_put(pool_workqueue* pwq)
{
    if (--pwq->refcnt)
        return;
    // A bound pool workqueue keeps its base reference for the workqueue's life.
    if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND)))
        return;
    // The release sleeps on mutexes: bounce it to process context.
    schedule_work(&pwq->release_work);
}

// Moves `work` and every item linked behind it to `head`; *nextp is where a walk of the old
// list goes on.
void move_with_linked(work_item* work, list_head* head, work_item** nextp)
{
    list_head* pos = &work->entry;
    list_head* next;
    for (;;) {
        next = pos->next;
        unsigned long data = atomic_read(&list_entry(pos, &work_item::entry)->data);
        list_move_back(pos, head);
        if (!(data & WORK_LINKED))
            break;
        pos = next;
    }
    if (nextp)
        *nextp = list_entry(next, &work_item::entry);
}

void pwq_item_done(pool_workqueue* pwq, int color)
{
    if (color != WORK_NO_COLOUR) {
        pwq->nr_in_flight[color]--;
        pwq->nr_active--;
        if (!list_empty(&pwq->inactive) && pwq->nr_active < pwq->max_active)
            activate_first_inactive(pwq);
        if (color == pwq->flush_color && !pwq->nr_in_flight[color]) {
            pwq->flush_color = -1;
            if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
                complete(&pwq->wq->first_flusher->done);
        }
    }
    pwq_put(pwq);
}

void insert_item(pool_workqueue* pwq, work_item* work, list_head* head, unsigned long extra_flags)
{
    worker_pool* pool = pwq->pool;
    store_pwq(work, pwq, extra_flags);
    list_push_back(&work->entry, head);
    pwq_get(pwq);
    // A worker that is about to sleep must see the item, or an idle one must be woken.
    smp_mb();
    if (!atomic_read(&pool->nr_running))
        wake_idle_worker(pool);
}

namespace {

// The queueing core; interrupts are masked.
void queue_core(int cpu, workqueue* wq, work_item* work)
{
    int req_cpu = cpu;
    if (unlikely(wq->flags & WQ_DRAINING) && WARN_ON(!queued_by_own_item(wq)))
        return;
    pool_workqueue* pwq;
    for (;;) {
        if (wq->flags & WQ_UNBOUND) {
            if (req_cpu == WORK_ANY_CPU)
                cpu = pick_unbound_cpu(0);
            pwq = READ_ONCE(wq->numa_pwq_tbl[0]);
        } else {
            if (req_cpu == WORK_ANY_CPU)
                cpu = 0;
            pwq = wq->cpu_pwqs;
        }
        // Non-reentrance: an item still running on its last pool goes back there.
        worker_pool* last_pool = data_pool(work);
        if (last_pool && last_pool != pwq->pool) {
            worker* w = worker_running(last_pool, work);
            if (w && w->current_pwq->wq == wq)
                pwq = w->current_pwq;
        }
        if (likely(pwq->refcnt))
            break;
        if (wq->flags & WQ_UNBOUND)
            continue;  // the release raced with us: the table has a new one
        WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
        break;
    }

    if (WARN_ON(!list_empty(&work->entry)))
        return;

    pwq->nr_in_flight[pwq->work_color]++;
    unsigned long work_flags = colour_bits(pwq->work_color);
    list_head* worklist;
    if (likely(pwq->nr_active < pwq->max_active)) {
        pwq->nr_active++;
        worklist = &pwq->pool->worklist;
        if (list_empty(worklist))
            pwq->pool->watchdog_ts = jiffies;
    } else {
        work_flags |= WORK_INACTIVE;
        worklist = &pwq->inactive;
    }
    insert_item(pwq, work, worklist, work_flags);
}

void arm_delayed(int cpu, workqueue* wq, delayed_work_item* dwork, unsigned long delay)
{
    wheel_timer* timer = &dwork->timer;
    work_item* work = &dwork->work;
    WARN_ON_ONCE(!wq);
    WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
    WARN_ON_ONCE(timer_pending(timer));
    WARN_ON_ONCE(!list_empty(&work->entry));

    if (!delay) {
        queue_core(cpu, wq, work);
        return;
    }
    dwork->wq = wq;
    dwork->cpu = cpu;
    timer->expires = u32(jiffies + delay);
    if (cpu == WORK_ANY_CPU)
        add_timer(timer);
    else
        add_timer_on(timer, cpu);
}

void rcu_item_ready(rcu_head* rcu)
{
    rcu_work_item* rwork = container_of(rcu, &rcu_work_item::rcu);
    irq_save_guard irq;
    queue_core(WORK_ANY_CPU, rwork->wq, &rwork->work);
}

}  // namespace

bool queue_work_on(int cpu, workqueue* wq, work_item* work)
{
    irq_save_guard irq;
    if (test_and_set_pending(work))
        return false;
    queue_core(cpu, wq, work);
    return true;
}

bool queue_work_node(int node, workqueue* wq, work_item* work)
{
    WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));
    irq_save_guard irq;
    if (test_and_set_pending(work))
        return false;
    queue_core(WORK_ANY_CPU, wq, work);
    return true;
}

void delayed_work_timer_fn(wheel_timer* timer)
{
    delayed_work_item* dwork = from_timer(timer, &delayed_work_item::timer);
    // The timer is irq-safe: interrupts are masked here.
    queue_core(dwork->cpu, dwork->wq, &dwork->work);
}

bool queue_delayed_work_on(int cpu, workqueue* wq, delayed_work_item* dwork, unsigned long delay)
{
    irq_save_guard irq;
    if (test_and_set_pending(&dwork->work))
        return false;
    arm_delayed(cpu, wq, dwork, delay);
    return true;
}

bool queue_rcu_work(workqueue* wq, rcu_work_item* rwork)
{
    if (test_and_set_pending(&rwork->work))
        return false;
    rwork->wq = wq;
    call_rcu(&rwork->rcu, rcu_item_ready);
    return true;
}

int execute_in_process_context(work_func_t fn, work_item* ew)
{
    if (!(u32(preempt_count()) & 0x1fff00)) {
        fn(ew);
        return 0;
    }
    INIT_WORK(ew, fn);
    schedule_work(ew);
    return 1;
}

unsigned work_busy(work_item* work)
{
    unsigned ret = work_pending(work) ? 1 : 0;
    irq_save_guard irq;
    rcu_read_lock();
    worker_pool* pool = data_pool(work);
    if (pool && worker_running(pool, work))
        ret |= 2;
    rcu_read_unlock();
    return ret;
}

bool workqueue_congested(int cpu, workqueue* wq)
{
    rcu_read_lock();
    pool_workqueue* pwq = (wq->flags & WQ_UNBOUND) ? READ_ONCE(wq->numa_pwq_tbl[0]) : wq->cpu_pwqs;
    bool ret = !list_empty(&pwq->inactive);
    rcu_read_unlock();
    return ret;
}

// ---- grabbing an item back ----

namespace {

constexpr int GRAB_CANCELING = -2;  // off-queue with the cancelling bit
constexpr int GRAB_BUSY = -11;      // in a state that cannot be stolen now: try again

// Interrupts are masked on return when the result is >= 0 (*flags holds the old state).
int grab_work(work_item* work, bool is_dwork, unsigned long* flags)
{
    *flags = local_irq_save();
    if (is_dwork) {
        delayed_work_item* dwork = to_delayed_work(work);
        if (likely(del_timer(&dwork->timer)))
            return 1;
    }
    if (!test_and_set_pending(work))
        return 0;

    rcu_read_lock();
    worker_pool* pool = data_pool(work);
    if (pool) {
        pool_workqueue* pwq = data_pwq(work);
        if (pwq && pwq->pool == pool) {
            // Queued here: an inactive item is activated first so that the accounting
            // below, which counts it as active, stays right.
            if (atomic_read(&work->data) & WORK_INACTIVE)
                activate_item(work);
            list_unlink_init(&work->entry);
            pwq_item_done(pwq, data_colour(work));
            store_pool_pending(work, pool->id);
            rcu_read_unlock();
            return 1;
        }
    }
    rcu_read_unlock();
    local_irq_restore(*flags);
    if (is_cancelling(work))
        return GRAB_CANCELING;
    cpu_relax();
    return GRAB_BUSY;
}

}  // namespace

bool mod_delayed_work_on(int cpu, workqueue* wq, delayed_work_item* dwork, unsigned long delay)
{
    unsigned long flags;
    int ret;
    do {
        ret = grab_work(&dwork->work, true, &flags);
    } while (unlikely(ret == GRAB_BUSY));
    if (likely(ret >= 0)) {
        arm_delayed(cpu, wq, dwork, delay);
        local_irq_restore(flags);
    }
    // A cancel in progress: the item counts as pending and is left to the canceller.
    return ret != 0;
}

// ---- flushing ----

namespace {

struct flush_barrier {
    work_item work;
    completion done;
    task_struct* task;  // the waiter, shown by the busy-state dump
};

void barrier_fn(work_item* work)
{
    flush_barrier* barr = container_of(work, &flush_barrier::work);
    complete(&barr->done);
}

}  // namespace

bool work_is_barrier(work_item* work) { return work->func == barrier_fn; }
task_struct* barrier_waiter(work_item* work) { return container_of(work, &flush_barrier::work)->task; }

namespace {

// Pool locked. The barrier goes right behind `target` (queued) or at the head of the
// worker's scheduled list (running).
void queue_barrier(pool_workqueue* pwq, flush_barrier* barr, work_item* target, worker* w)
{
    INIT_WORK(&barr->work, barrier_fn);
    atomic_set(&barr->work.data, long(WORK_DATA_INIT | WORK_PENDING));
    init_completion(&barr->done);
    barr->task = current;

    list_head* head;
    unsigned long linked = 0;
    if (w) {
        head = w->scheduled.next;
    } else {
        head = target->entry.next;
        linked = atomic_read(&target->data) & WORK_LINKED;
        atomic_fetch_or(long(WORK_LINKED), &target->data);
    }
    insert_item(pwq, &barr->work, head, colour_bits(WORK_NO_COLOUR) | linked);
}

void warn_flush_dependency(workqueue* target_wq, work_item* target_work)
{
    work_func_t target_func = target_work ? target_work->func : nullptr;
    if (target_wq->flags & WQ_MEM_RECLAIM)
        return;
    static bool warned_memalloc, warned_reclaim;
    if ((current->flags & PF_MEMALLOC) && !warned_memalloc) {
        warned_memalloc = true;
        WARN(true, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps",
             current->pid, current->comm, target_wq->name, reinterpret_cast<void*>(target_func));
    }
    worker* w = current_worker();
    if (w && w->current_pwq && !warned_reclaim &&
        (w->current_pwq->wq->flags & (WQ_MEM_RECLAIM | WQ_LEGACY)) == WQ_MEM_RECLAIM) {
        warned_reclaim = true;
        WARN(true, "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
             w->current_pwq->wq->name, reinterpret_cast<void*>(w->current_func),
             target_wq->name, reinterpret_cast<void*>(target_func));
    }
}

// wq->mutex held.
bool prepare_flush(workqueue* wq, int flush_color, int work_color)
{
    bool wait = false;
    if (flush_color >= 0) {
        WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
        atomic_set(&wq->nr_pwqs_to_flush, 1);
    }
    for (pool_workqueue* pwq : list_entries(&wq->pwqs, &pool_workqueue::pwqs_node)) {
        irq_save_guard irq;
        if (flush_color >= 0) {
            WARN_ON_ONCE(pwq->flush_color != -1);
            if (pwq->nr_in_flight[flush_color]) {
                pwq->flush_color = flush_color;
                atomic_inc(&wq->nr_pwqs_to_flush);
                wait = true;
            }
        }
        if (work_color >= 0) {
            WARN_ON_ONCE(work_color != next_colour(pwq->work_color));
            pwq->work_color = work_color;
        }
    }
    if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
        complete(&wq->first_flusher->done);
    return wait;
}

// Pool lock taken and released inside; true when a barrier was queued.
bool place_flush_barrier(work_item* work, flush_barrier* barr)
{
    local_irq_disable();
    rcu_read_lock();
    worker_pool* pool = data_pool(work);
    if (!pool)
        goto fail;
    {
        pool_workqueue* pwq = data_pwq(work);
        worker* w = nullptr;
        if (pwq) {
            if (unlikely(pwq->pool != pool))
                goto fail;
        } else {
            w = worker_running(pool, work);
            if (!w)
                goto fail;
            pwq = w->current_pwq;
        }
        warn_flush_dependency(pwq->wq, work);
        queue_barrier(pwq, barr, work, w);
        rcu_read_unlock();
        local_irq_enable();
        return true;
    }
fail:
    rcu_read_unlock();
    local_irq_enable();
    return false;
}

bool flush_one(work_item* work)
{
    if (WARN_ON(!wq_flush_ready()))
        return false;
    if (WARN_ON(!work->func))
        return false;
    flush_barrier barr;
    if (place_flush_barrier(work, &barr)) {
        wait_for_completion(&barr.done);
        return true;
    }
    return false;
}

}  // namespace

void flush_workqueue(workqueue* wq)
{
    flusher this_flusher = {list_head_init(this_flusher.list), -1, {}};
    init_completion(&this_flusher.done);

    if (WARN_ON(!wq_flush_ready()))
        return;

    mutex_lock(&wq->mutex);
    int next_color = next_colour(wq->work_color);
    if (next_color != wq->flush_color) {
        // A colour is free: take the current one and advance.
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
        this_flusher.flush_color = wq->work_color;
        wq->work_color = next_color;
        if (!wq->first_flusher) {
            WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
            wq->first_flusher = &this_flusher;
            if (!prepare_flush(wq, wq->flush_color, wq->work_color)) {
                // Nothing in flight.
                wq->flush_color = next_color;
                wq->first_flusher = nullptr;
                mutex_unlock(&wq->mutex);
                return;
            }
        } else {
            WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
            list_push_back(&this_flusher.list, &wq->flusher_queue);
            prepare_flush(wq, -1, wq->work_color);
        }
    } else {
        // Every colour is in use: the colour is given when one frees up.
        list_push_back(&this_flusher.list, &wq->flusher_overflow);
    }
    warn_flush_dependency(wq, nullptr);
    mutex_unlock(&wq->mutex);

    wait_for_completion(&this_flusher.done);

    // Only the first flusher cascades; the others were completed by it.
    if (READ_ONCE(wq->first_flusher) != &this_flusher)
        return;

    mutex_lock(&wq->mutex);
    if (wq->first_flusher != &this_flusher)
        goto out_unlock;
    wq->first_flusher = nullptr;
    WARN_ON_ONCE(!list_empty(&this_flusher.list));
    WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

    for (;;) {
        for (flusher* f : list_entries_safe(&wq->flusher_queue, &flusher::list)) {
            if (f->flush_color != wq->flush_color)
                break;
            list_unlink_init(&f->list);
            complete(&f->done);
        }
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) &&
                     wq->flush_color != next_colour(wq->work_color));
        wq->flush_color = next_colour(wq->flush_color);

        if (!list_empty(&wq->flusher_overflow)) {
            for (flusher* f : list_entries(&wq->flusher_overflow, &flusher::list))
                f->flush_color = wq->work_color;
            wq->work_color = next_colour(wq->work_color);
            list_join_back_init(&wq->flusher_overflow, &wq->flusher_queue);
            prepare_flush(wq, -1, wq->work_color);
        }

        if (list_empty(&wq->flusher_queue)) {
            WARN_ON_ONCE(wq->flush_color != wq->work_color);
            break;
        }
        WARN_ON_ONCE(wq->flush_color == wq->work_color);
        flusher* next = list_first_entry(&wq->flusher_queue, &flusher::list);
        WARN_ON_ONCE(wq->flush_color != next->flush_color);
        list_unlink_init(&next->list);
        wq->first_flusher = next;
        if (prepare_flush(wq, wq->flush_color, -1))
            break;
        wq->first_flusher = nullptr;
    }
out_unlock:
    mutex_unlock(&wq->mutex);
}

namespace {
bool pwq_is_drained(pool_workqueue* pwq)
{
    irq_save_guard irq;
    return !pwq->nr_active && list_empty(&pwq->inactive);
}
}  // namespace

void drain_workqueue(workqueue* wq)
{
    unsigned flush_cnt = 0;
    mutex_lock(&wq->mutex);
    if (!wq->nr_drainers++)
        wq->flags |= WQ_DRAINING;
    mutex_unlock(&wq->mutex);
reflush:
    flush_workqueue(wq);
    mutex_lock(&wq->mutex);
    for (pool_workqueue* pwq : list_entries(&wq->pwqs, &pool_workqueue::pwqs_node)) {
        if (pwq_is_drained(pwq))
            continue;
        ++flush_cnt;
        if (flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
            pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name,
                    flush_cnt);
        mutex_unlock(&wq->mutex);
        goto reflush;
    }
    if (!--wq->nr_drainers)
        wq->flags &= ~WQ_DRAINING;
    mutex_unlock(&wq->mutex);
}

bool flush_work(work_item* work) { return flush_one(work); }

bool flush_delayed_work(delayed_work_item* dwork)
{
    {
        irq_save_guard irq;
        if (del_timer(&dwork->timer))
            queue_core(dwork->cpu, dwork->wq, &dwork->work);
    }
    return flush_work(&dwork->work);
}

bool flush_rcu_work(rcu_work_item* rwork)
{
    if (work_pending(&rwork->work)) {
        rcu_barrier();
        flush_work(&rwork->work);
        return true;
    }
    return flush_work(&rwork->work);
}

// ---- cancelling ----

namespace {

struct cancel_waiter {
    wait_queue_entry wait;
    work_item* work;
};

int cancel_wake_fn(wait_queue_entry* wait, unsigned mode, int sync, void* key)
{
    cancel_waiter* cwait = container_of(wait, &cancel_waiter::wait);
    if (cwait->work != key)
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

bool cancel_sync_core(work_item* work, bool is_dwork)
{
    unsigned long flags;
    int ret;
    do {
        ret = grab_work(work, is_dwork, &flags);
        if (unlikely(ret == GRAB_CANCELING)) {
            // Somebody else is cancelling: wait until they are done, then grab again.
            cancel_waiter cwait;
            init_wait_entry(&cwait.wait, 0);
            cwait.wait.func = cancel_wake_fn;
            cwait.work = work;
            prepare_to_wait_exclusive(&cancel_wait, &cwait.wait, TASK_UNINTERRUPTIBLE);
            if (is_cancelling(work))
                schedule();
            finish_wait(&cancel_wait, &cwait.wait);
        }
    } while (unlikely(ret < 0));

    // Pending and marked: queueing fails and other cancellers wait.
    mark_cancelling(work);
    local_irq_restore(flags);

    // Only this item's running instance is waited for: nothing else runs for a cancel (the
    // host tests' run-everything flush is for flushes, and a cancel under a lock that queued
    // items take would deadlock on it).
    if (READ_ONCE(wq_online))
        flush_one(work);

    atomic_set(&work->data, long(WORK_DATA_INIT));
    // Pairs with the check of the waiter's wait-queue entry in prepare_to_wait_exclusive.
    smp_mb();
    if (waitqueue_active(&cancel_wait))
        __wake_up(&cancel_wait, TASK_NORMAL, 1, work);
    return ret;
}

}  // namespace

bool cancel_work_sync(work_item* work) { return cancel_sync_core(work, false); }

bool cancel_delayed_work_sync(delayed_work_item* dwork) { return cancel_sync_core(&dwork->work, true); }

bool cancel_delayed_work(delayed_work_item* dwork)
{
    unsigned long flags;
    int ret;
    do {
        ret = grab_work(&dwork->work, true, &flags);
    } while (unlikely(ret == GRAB_BUSY));
    if (unlikely(ret < 0))
        return false;
    store_pool_idle(&dwork->work, data_pool_id(&dwork->work));
    local_irq_restore(flags);
    return ret;
}

bool workqueue_online() { return READ_ONCE(wq_online); }

}  // namespace varnu
