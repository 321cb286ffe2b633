// Worker pools and their kworker threads: idle and busy workers, concurrency management
// through the scheduler's hooks, the manager that creates workers on demand, idle-worker
// retirement, maydays and rescuers.
//
// A pool keeps just one counted worker running: nr_running counts workers that run items
// and carry none of the not-running flags; when the last of them blocks, the scheduler's
// sleeping hook wakes an idle worker for the rest of the list.
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/hardirq.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/kthread.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "sched/sched.h"
#include "workqueue_internal.h"

#include <asm/test_taps.h>

namespace varnu {

namespace {

// ---- predicates (pool locked) ----

bool none_running(worker_pool* pool) { return !atomic_read(&pool->nr_running); }
bool has_idle(worker_pool* pool) { return pool->nr_idle; }
// The caller is itself counted in a tied pool, so a count of 1 means nobody else is running and it
// should go on; at 2 another worker is awake and this one can stop. In an untied pool the count
// stays 0, and the worker goes on until the list is empty.
bool should_continue(worker_pool* pool)
{
    return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}
bool needs_new_worker(worker_pool* pool) { return needs_worker(pool) && !has_idle(pool); }
// Two idle workers are kept in reserve, and beyond those one is allowed for every four busy ones.
// With 10 workers, 3 idle and 7 busy give (3 - 2) * 4 = 4, less than 7, so there is no surplus; 4
// idle and 6 busy give 8, so there is.
bool has_surplus_idle(worker_pool* pool)
{
    bool managing = pool->flags & POOL_MANAGING;
    int nr_idle = pool->nr_idle + managing;  // the manager counts as idle
    int nr_busy = pool->nr_workers - nr_idle;
    return nr_idle > 2 && (nr_idle - 2) * BUSY_PER_SURPLUS_IDLE >= nr_busy;
}

// nr_running drops only on the step from no uncounted flag to at least one. A worker that already
// carries WORKER_UNTIED and gains WORKER_INTENSIVE is not subtracted a second time.
void worker_flags_set(worker* w, unsigned flags)
{
    worker_pool* pool = w->pool;
    WARN_ON_ONCE(w->task != current);
    if ((flags & WORKER_UNCOUNTED) && !(w->flags & WORKER_UNCOUNTED))
        atomic_dec(&pool->nr_running);
    w->flags |= flags;
}

// The old flags are kept to tell a real change from clearing a bit that was not set. When
// WORKER_INTENSIVE goes from a worker that still has WORKER_UNTIED, the count stays as it is.
void worker_flags_clear(worker* w, unsigned flags)
{
    worker_pool* pool = w->pool;
    unsigned oflags = w->flags;
    WARN_ON_ONCE(w->task != current);
    w->flags &= ~flags;
    // Counted again once the last not-running flag goes.
    if ((flags & WORKER_UNCOUNTED) && (oflags & WORKER_UNCOUNTED))
        if (!(w->flags & WORKER_UNCOUNTED))
            atomic_inc(&pool->nr_running);
}

void enter_idle(worker* w)
{
    worker_pool* pool = w->pool;
    // entry and hentry share storage. A new worker arrives with an empty list node, one that has
    // run items with a bucket link whose two pointers are null; either passes, and a node still
    // linked somewhere is refused.
    if (WARN_ON_ONCE(w->flags & WORKER_IS_IDLE) ||
        WARN_ON_ONCE(!list_empty(&w->entry) && (w->hentry.next || w->hentry.prev_link)))
        return;
    w->flags |= WORKER_IS_IDLE;
    pool->nr_idle++;
    w->last_active = jiffies;
    list_push_front(&w->entry, &pool->idle_list);
    // The retirement timer is armed here, when a surplus first appears; idle_timer_fn lets it
    // lapse once the surplus is gone.
    if (has_surplus_idle(pool) && !timer_pending(&pool->idle_timer))
        mod_timer(&pool->idle_timer, jiffies + IDLE_RETIRE_JIFFIES);
    // In a tied pool whose workers are all idle the running count must be back at 0, or
    // needs_worker would leave queued items waiting.
    WARN_ON_ONCE(!(pool->flags & POOL_UNTIED) && pool->nr_workers == pool->nr_idle &&
                 atomic_read(&pool->nr_running));
}

void leave_idle(worker* w)
{
    worker_pool* pool = w->pool;
    if (WARN_ON_ONCE(!(w->flags & WORKER_IS_IDLE)))
        return;
    w->flags &= ~WORKER_IS_IDLE;
    pool->nr_idle--;
    list_unlink_init(&w->entry);
}

// The record starts as WORKER_PREPARING, hence uncounted, until worker_main clears the flag just
// before its first item. Returns null when memory runs out.
worker* new_worker_record()
{
    auto* w = static_cast<worker*>(kzalloc(sizeof(worker), GFP_KERNEL));
    if (w) {
        list_init(&w->entry);
        list_init(&w->scheduled);
        list_init(&w->node);
        w->flags = WORKER_PREPARING;
    }
    return w;
}

// Used for a pool's own workers and for a rescuer that joins for a while. Membership of
// pool->workers keeps the pool record in place, since pool_stop_workers waits for that list to
// empty. The mutex may sleep, so call this with interrupts enabled.
void attach_worker(worker* w, worker_pool* pool)
{
    mutex_guard m(&wq_attach_mutex);
    if (pool->flags & POOL_UNTIED)
        w->flags |= WORKER_UNTIED;
    list_push_back(&w->node, &pool->workers);
    w->pool = pool;
}

// The completion pointer is copied under the mutex because the pool may be freed as soon as this
// worker is off its list; nothing after the block touches the pool. The last worker to leave
// signals pool_stop_workers, if it is waiting.
void detach_worker(worker* w)
{
    worker_pool* pool = w->pool;
    completion* detach_completion = nullptr;
    {
        mutex_guard m(&wq_attach_mutex);
        list_unlink_init(&w->node);
        w->pool = nullptr;
        if (list_empty(&pool->workers))
            detach_completion = pool->detach_completion;
    }
    // A rescuer goes on to other pools, and must not carry this pool's tie flags into them.
    w->flags &= ~(WORKER_UNTIED | WORKER_RETIED);
    if (detach_completion)
        complete(detach_completion);
}

// The thread was created asleep and off the run queue: its weight can change directly.
void set_new_thread_nice(task_struct* p, int nice)
{
    if (WARN_ON_ONCE(p->on_rq))
        return;
    p->static_prio = p->normal_prio = p->prio = DEFAULT_PRIO + nice;
    set_load_weight(p, false);
}

int worker_main(void* arg);

// Pool locked.
void retire_worker(worker* w)
{
    worker_pool* pool = w->pool;
    if (WARN_ON(w->current_work) || WARN_ON(!list_empty(&w->scheduled)) ||
        WARN_ON(!(w->flags & WORKER_IS_IDLE)))
        return;
    // The counts drop here, not when the thread exits, so that loops over idle workers see the new
    // numbers at once. The worker then wakes in worker_main, finds WORKER_DYING and frees its own
    // record; WORKER_IS_IDLE stays set because that path skips leave_idle.
    pool->nr_workers--;
    pool->nr_idle--;
    list_unlink_init(&w->entry);
    w->flags |= WORKER_DYING;
    wake_up_process(w->task);
}

void idle_timer_fn(wheel_timer* t)
{
    worker_pool* pool = from_timer(t, &worker_pool::idle_timer);
    irq_save_guard irq;
    // Each retirement changes the counts, so the surplus is worked out afresh: with 5 idle and
    // none busy, three workers can go, and 2 idle remain. If the oldest has not been idle long
    // enough, neither have the others, and the timer is set for the moment it will have been.
    while (has_surplus_idle(pool)) {
        // The last of the idle list has been idle the longest.
        worker* w = list_last_entry(&pool->idle_list, &worker::entry);
        unsigned long expires = w->last_active + IDLE_RETIRE_JIFFIES;
        if (time_before(jiffies, expires)) {
            mod_timer(&pool->idle_timer, expires);
            break;
        }
        retire_worker(w);
    }
}

void mayday_timer_fn(wheel_timer* t)
{
    worker_pool* pool = from_timer(t, &worker_pool::mayday_timer);
    {
        irq_save_guard irq;
        // Items of several workqueues can wait on one pool, so the whole list is walked;
        // mayday_for queues each pool workqueue once, however many items it has. The need is
        // tested again here, as a worker may have turned up since the timer was set.
        if (needs_new_worker(pool))
            for (work_item* work : list_entries(&pool->worklist, &work_item::entry))
                mayday_for(work);
    }
    // Rearmed even when no help was needed; the calls end when create_until_served deletes the
    // timer.
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_REPEAT_JIFFIES);
}

// Called with the pool lock held (interrupts masked); returns with it held, having dropped
// it around the creation attempts.
void create_until_served(worker_pool* pool)
{
restart:
    // Creating a thread allocates memory and takes a mutex, both of which can sleep. If that
    // stalls for lack of memory, the mayday timer calls in the rescuers after 2 jiffies (8 ms) and
    // then every 100 ms.
    local_irq_enable();
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_FIRST_JIFFIES);
    for (;;) {
        if (spawn_worker(pool) || !needs_new_worker(pool))
            break;
        // An interruptible timed sleep (schedule_timeout_interruptible spelled out).
        current->state = TASK_INTERRUPTIBLE;
        schedule_timeout(long(CREATE_RETRY_JIFFIES));
        if (!needs_new_worker(pool))
            break;
    }
    // Done with interrupts still enabled, because it waits for a handler that may be running.
    del_timer_sync(&pool->mayday_timer);
    local_irq_disable();
    // While the lock was dropped the new idle worker may have been taken and blocked, so the need
    // is checked once more under the lock.
    if (needs_new_worker(pool))
        goto restart;
}

// Pool locked; true when this worker managed (the caller rechecks the pool).
bool try_manage(worker* w)
{
    worker_pool* pool = w->pool;
    // With another worker already managing, the caller does not wait for it but goes on to run
    // items. The flag stays set while create_until_served drops the lock, which keeps a pool to
    // one manager at a time.
    if (pool->flags & POOL_MANAGING)
        return false;
    pool->flags |= POOL_MANAGING;
    pool->manager = w;
    create_until_served(pool);
    pool->manager = nullptr;
    pool->flags &= ~POOL_MANAGING;
    // pool_stop_workers may be sleeping until the manager flag clears.
    __wake_up(&wq_manager_waitq, TASK_NORMAL, 1, nullptr);
    return true;
}

// PF_WQ_WORKER says that the thread's kthread data is a worker record. It changes under
// wq_attach_mutex so that wq_worker_comm_format, holding the mutex and seeing the flag, can use
// the record before the dying worker goes on to free it.
void mark_worker_task(bool val)
{
    mutex_guard m(&wq_attach_mutex);
    if (val)
        current->flags |= PF_WQ_WORKER;
    else
        current->flags &= ~PF_WQ_WORKER;
}

int worker_main(void* arg)
{
    auto* w = static_cast<worker*>(arg);
    worker_pool* pool = w->pool;
    mark_worker_task(true);
woke_up:
    local_irq_disable();
    if (unlikely(w->flags & WORKER_DYING)) {
        local_irq_enable();
        WARN_ON_ONCE(!list_empty(&w->entry));
        mark_worker_task(false);
        (void)strscpy(w->task->comm, "kworker/dying", sizeof(w->task->comm));
        // The id goes back before the detach, since the pool may be freed once its last worker has
        // detached.
        ida_free(&pool->worker_ida, unsigned(w->id));
        detach_worker(w);
        kfree(w);
        return 0;
    }
    leave_idle(w);
recheck:
    if (!needs_worker(pool))
        goto sleep;
    // A worker makes sure of an idle successor before it runs anything: if its item blocks, the
    // sleeping hook needs someone to wake. Managing drops the lock, so the pool's need is judged
    // again afterwards.
    if (unlikely(!has_idle(pool)) && try_manage(w))
        goto recheck;

    WARN_ON_ONCE(!list_empty(&w->scheduled));
    // From here the worker is counted, unless it is untied, and further wake-ups for a tied pool
    // find needs_worker false.
    worker_flags_clear(w, WORKER_PREPARING | WORKER_RETIED);
    do {
        pool->watchdog_ts = jiffies;
        work_item* work = list_first_entry(&pool->worklist, &work_item::entry);
        // A linked item must run together with those chained behind it, so the whole chain moves
        // to this worker's own list. A single item runs straight from the pool's list, but others
        // may land on w->scheduled meanwhile, such as a second instance found by run_item in
        // another worker.
        if (likely(!(atomic_read(&work->data) & WORK_LINKED))) {
            run_item(w, work);
            if (unlikely(!list_empty(&w->scheduled)))
                run_scheduled(w);
        } else {
            move_with_linked(work, &w->scheduled, nullptr);
            run_scheduled(w);
        }
    } while (should_continue(pool));
    worker_flags_set(w, WORKER_PREPARING);
sleep:
    enter_idle(w);
    // The state is set before interrupts are enabled, so a wake-up that arrives between here and
    // schedule() makes the thread runnable again and is not lost.
    current->state = TASK_IDLE;
    local_irq_enable();
    schedule();
    goto woke_up;
}

// Interrupts masked. Items of `pwq` on the pool's list go to the rescuer; true if any did.
bool take_for_rescue(pool_workqueue* pwq, worker* rescuer)
{
    worker_pool* pool = pwq->pool;
    bool first = true, moved = false;
    work_item* n = nullptr;
    for (list_head* pos = pool->worklist.next; pos != &pool->worklist;) {
        work_item* work = list_entry(pos, &work_item::entry);
        if (data_pwq(work) == pwq) {
            // The watchdog stamp is renewed only if the item at the head of the list is taken;
            // rescuing later ones does not show that the head is moving.
            if (first)
                pool->watchdog_ts = jiffies;
            move_with_linked(work, &rescuer->scheduled, &n);
            moved = true;
            // work->entry now sits on the rescuer's list, so the walk goes on from the item that
            // move_with_linked left in n.
            pos = &n->entry;
        } else {
            pos = pos->next;
        }
        first = false;
    }
    return moved;
}

int rescuer_main(void* arg)
{
    auto* rescuer = static_cast<worker*>(arg);
    workqueue* wq = rescuer->rescue_wq;
    mark_worker_task(true);
    // Never counted as running: a rescuer must not hold the pool's other workers back.
    rescuer->flags = WORKER_PREPARING;
    for (;;) {
        // Set before the stop flag and the mayday list are looked at, so a wake-up after either
        // check is not lost. The stop flag is read before the list is drained, so maydays already
        // queued are still served before the thread exits.
        current->state = TASK_IDLE;
        bool should_stop = kthread_should_stop();
        local_irq_disable();
        while (!list_empty(&wq->maydays)) {
            pool_workqueue* pwq = list_first_entry(&wq->maydays, &pool_workqueue::mayday_node);
            worker_pool* pool = pwq->pool;
            current->state = TASK_RUNNING;
            // Unlinked before the work starts, so that a new mayday for the same pool workqueue
            // can be queued in the meantime. The reference taken when it was queued is now the
            // rescuer's to drop.
            list_unlink_init(&pwq->mayday_node);
            local_irq_enable();

            attach_worker(rescuer, pool);
            local_irq_disable();
            WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
            if (take_for_rescue(pwq, rescuer)) {
                run_scheduled(rescuer);
                // Still no worker: ask again, so that the rest is rescued too.
                if (needs_new_worker(pool) && wq->rescuer &&
                    list_empty(&pwq->mayday_node)) {
                    // The list holds its own reference, apart from the one dropped just below. The
                    // test for an unlinked node matters because the mayday timer may have queued
                    // it again while the items ran.
                    pwq_get(pwq);
                    list_push_back(&pwq->mayday_node, &wq->maydays);
                }
            }
            pwq_put(pwq);
            // The rescuer is about to leave and was not counted, so its going to sleep wakes
            // nobody; items still on the list need a regular worker.
            if (needs_worker(pool))
                wake_idle_worker(pool);
            local_irq_enable();
            detach_worker(rescuer);
            local_irq_disable();
        }
        local_irq_enable();
        if (should_stop) {
            current->state = TASK_RUNNING;
            mark_worker_task(false);
            return 0;
        }
        WARN_ON_ONCE(!(rescuer->flags & WORKER_UNCOUNTED));
        schedule();
    }
}

}  // namespace

// In an untied pool nr_running stays 0, so each waiting item justifies another worker; in a tied
// pool a single running worker is enough.
bool needs_worker(worker_pool* pool) { return !list_empty(&pool->worklist) && none_running(pool); }

// The function is compared as well as the address: a work item may be freed by its own function,
// and a different item placed at the same address must not be taken for the running one.
worker* worker_running(worker_pool* pool, work_item* work)
{
    hlist_head* b = &pool->busy_hash[wq_hash_ptr(work, BUSY_HASH_BITS)];
    for (worker* w : hlist_entries(b, &worker::hentry))
        if (w->current_work == work && w->current_func == work->func)
            return w;
    return nullptr;
}

int pool_init(worker_pool* pool)
{
    pool->cpu = -1;
    pool->node = -1;
    pool->id = -1;
    pool->flags = POOL_UNTIED;
    pool->watchdog_ts = jiffies;
    list_init(&pool->worklist);
    list_init(&pool->idle_list);
    pool->nr_workers = pool->nr_idle = 0;
    // Retiring idle workers can wait until the processor wakes for something else, so this timer
    // is deferrable; the mayday timer is not, as stalled work depends on it.
    timer_setup(&pool->idle_timer, idle_timer_fn, TIMER_DEFERRABLE);
    timer_setup(&pool->mayday_timer, mayday_timer_fn, 0);
    for (hlist_head& b : pool->busy_hash)
        hlist_init(&b);
    pool->manager = nullptr;
    list_init(&pool->workers);
    pool->detach_completion = nullptr;
    ida_init(&pool->worker_ida);
    hlist_link_init(&pool->hash_node);
    pool->refcnt = 1;
    atomic_set(&pool->nr_running, 0);
    // Allocated last, so on failure the other fields set here are already valid; the id of -1 and
    // the unlinked hash node tell unbound_pool_put that there is nothing to remove.
    pool->attrs = static_cast<workqueue_attrs*>(kzalloc(sizeof(workqueue_attrs), GFP_KERNEL));
    if (!pool->attrs)
        return -ENOMEM;
    pool->attrs->cpumask = __cpu_possible_mask;
    return 0;
}

// Must be called with interrupts enabled, as it can sleep. Each failure undoes the earlier steps
// and returns null.
worker* spawn_worker(worker_pool* pool)
{
    int id = ida_alloc(&pool->worker_ida, GFP_KERNEL);
    if (id < 0)
        return nullptr;
    worker* w = new_worker_record();
    if (!w) {
        ida_free(&pool->worker_ida, unsigned(id));
        return nullptr;
    }
    w->id = id;
    // Worker 3 of the pool on processor 0 is named "kworker/0:3", with an "H" added when the
    // pool's nice value is negative; worker 1 of unbound pool 8 is "kworker/u8:1".
    char id_buf[16];
    if (pool->cpu >= 0)
        snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
    else
        snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);
    w->task = kthread_create_on_node(worker_main, w, pool->node, "kworker/%s", id_buf);
    if (IS_ERR(w->task)) {
        ida_free(&pool->worker_ida, unsigned(id));
        kfree(w);
        return nullptr;
    }
    set_new_thread_nice(w->task, pool->attrs->nice);
    kthread_bind_mask(w->task, &pool->attrs->cpumask);
    // Attached before the first wake-up, because worker_main reads w->pool at its start. The
    // worker is also put on the idle list first, as leave_idle expects to find it there.
    attach_worker(w, pool);

    irq_save_guard irq;
    w->pool->nr_workers++;
    enter_idle(w);
    wake_up_process(w->task);
    return w;
}

// Entered and left with interrupts masked, but they are enabled while the item's function runs, so
// callers must look at the pool's lists again afterwards.
void run_item(worker* w, work_item* work)
{
    pool_workqueue* pwq = data_pwq(work);
    worker_pool* pool = w->pool;
    bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;

    // An item never runs twice at once: a second instance waits behind the running one.
    worker* collision = worker_running(pool, work);
    if (unlikely(collision)) {
        move_with_linked(work, &collision->scheduled, nullptr);
        return;
    }

    hlist_push_front(&w->hentry, &pool->busy_hash[wq_hash_ptr(work, BUSY_HASH_BITS)]);
    w->current_work = work;
    w->current_func = work->func;
    w->current_pwq = pwq;
    // The colour and the pool workqueue are kept in locals, because the item may no longer exist
    // once its function has returned.
    int work_color = data_colour(work);
    (void)strscpy(w->desc, pwq->wq->name, sizeof(w->desc));

    list_unlink_init(&work->entry);
    // An intensive item takes its worker out of the count before the check below, so another
    // worker is woken for the remaining items instead of waiting behind a long computation.
    if (unlikely(cpu_intensive))
        worker_flags_set(w, WORKER_INTENSIVE);
    if (needs_worker(pool))
        wake_idle_worker(pool);
    store_pool_idle(work, pool->id);

    local_irq_enable();
    w->current_func(work);
    // The function returned with preemption still disabled, for instance by a lock it did not
    // release. It is reported by name here, while the culprit is still known.
    if (unlikely(preempt_count() != 0)) {
        pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %ps\n",
               current->comm, preempt_count(), current->pid, reinterpret_cast<void*>(w->current_func));
        dump_stack();
    }
    local_irq_disable();

    if (unlikely(cpu_intensive))
        worker_flags_clear(w, WORKER_INTENSIVE);
    w->last_func = w->current_func;
    hlist_unlink_init(&w->hentry);
    w->current_work = nullptr;
    w->current_func = nullptr;
    w->current_pwq = nullptr;
    pwq_item_done(pwq, work_color);
    // Yield only once the item is accounted for: a task its function woke (the waiter of a
    // flush barrier) may run now, and must find the item done and its reference dropped.
    local_irq_enable();
    _cond_resched();
    local_irq_disable();
}

void run_scheduled(worker* w)
{
    // The head is read afresh each time, as items can be added while one runs. run_item takes the
    // item off this list even on a collision, so the loop moves on.
    while (!list_empty(&w->scheduled))
        run_item(w, list_first_entry(&w->scheduled, &work_item::entry));
}

void mayday_for(work_item* work)
{
    pool_workqueue* pwq = data_pwq(work);
    workqueue* wq = pwq->wq;
    if (!wq->rescuer)
        return;
    // A linked node means that a mayday is already waiting, so repeated calls add neither a second
    // entry nor a second reference. rescuer_main drops the reference when it has finished.
    if (list_empty(&pwq->mayday_node)) {
        pwq_get(pwq);
        list_push_back(&pwq->mayday_node, &wq->maydays);
        wake_up_process(wq->rescuer->task);
    }
}

// Without WQ_MEM_RECLAIM there is no rescuer and the result is still 0. On failure wq->rescuer is
// left alone and the record is freed.
int start_rescuer(workqueue* wq)
{
    if (!(wq->flags & WQ_MEM_RECLAIM))
        return 0;
    worker* rescuer = new_worker_record();
    if (!rescuer)
        return -ENOMEM;
    rescuer->rescue_wq = wq;
    rescuer->task = kthread_create(rescuer_main, rescuer, "%s", wq->name);
    if (IS_ERR(rescuer->task)) {
        int ret = int(PTR_ERR(rescuer->task));
        kfree(rescuer);
        return ret;
    }
    set_new_thread_nice(rescuer->task, -20);
    // Stored before the thread is first woken, since rescuer_main tests wq->rescuer when it
    // considers asking again.
    wq->rescuer = rescuer;
    kthread_bind_mask(rescuer->task, &__cpu_possible_mask);
    wake_up_process(rescuer->task);
    return 0;
}

// wq_pools_mutex held.
void unbound_pool_put(worker_pool* pool)
{
    if (--pool->refcnt)
        return;
    if (WARN_ON(!(pool->cpu < 0)) || WARN_ON(!list_empty(&pool->worklist)))
        return;
    // The pool leaves the id table and the hash before its workers are stopped, so that no new
    // lookup finds a pool being taken down.
    if (pool->id >= 0)
        idr_remove(&wq_pool_ids, unsigned(pool->id));
    if (!hlist_unlinked(&pool->hash_node))
        hlist_unlink_init(&pool->hash_node);
    pool_stop_workers(pool);
    // Freed after a grace period, so RCU readers that had already found the pool can finish with
    // it.
    call_rcu(&pool->rcu, [](rcu_head* rcu) {
        worker_pool* p = container_of(rcu, &worker_pool::rcu);
        ida_destroy(&p->worker_ida);
        kfree(p->attrs);
        kfree(p);
    });
}

void pool_stop_workers(worker_pool* pool)
{
    // Wait out a manager, then keep the flag for good so that none starts.
    local_irq_disable();
    while (pool->flags & POOL_MANAGING) {
        wait_queue_entry wait;
        init_wait_entry(&wait, 0);
        prepare_to_wait(&wq_manager_waitq, &wait, TASK_UNINTERRUPTIBLE);
        // Tested again after prepare_to_wait has set the task state; a manager that finished in
        // between would otherwise have sent its wake-up too early, and this task would sleep on.
        if (pool->flags & POOL_MANAGING) {
            local_irq_enable();
            schedule();
            local_irq_disable();
        }
        finish_wait(&wq_manager_waitq, &wait);
    }
    pool->flags |= POOL_MANAGING;
    while (worker* w = idle_head(pool))
        retire_worker(w);
    WARN_ON(pool->nr_workers || pool->nr_idle);
    local_irq_enable();

    completion detach;
    bool wait_detach = false;
    {
        mutex_guard m(&wq_attach_mutex);
        // With no worker left on the list nobody would signal the completion, so it is set up only
        // when there is someone to wait for. The mutex keeps the last detach from slipping in
        // between the test and the store.
        if (!list_empty(&pool->workers)) {
            init_completion(&detach);
            pool->detach_completion = &detach;
            wait_detach = true;
        }
    }
    if (wait_detach)
        wait_for_completion(&detach);
    del_timer_sync(&pool->idle_timer);
    del_timer_sync(&pool->mayday_timer);
    // The completion lives on this function's stack, so the pointer must not outlive the call.
    pool->detach_completion = nullptr;
}

void pr_cont_pool(worker_pool* pool)
{
    pr_cont(" cpus=%*pbl", 1, &pool->attrs->cpumask);
    if (pool->node != -1)
        pr_cont(" node=%d", pool->node);
    pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

// ---- the current worker ----

worker* current_worker()
{
    // In an interrupt, current is merely the task that was interrupted, and its worker record says
    // nothing about the running code.
    if (!in_task())
        return nullptr;
    if (worker* w = tap_standin_worker(current))
        return w;
    if (!(current->flags & PF_WQ_WORKER))
        return nullptr;
    return static_cast<worker*>(kthread_data(current));
}

work_item* current_work()
{
    worker* w = current_worker();
    return w ? w->current_work : nullptr;
}

// The text is cut to fit desc and lasts until this worker's next item, when run_item writes the
// workqueue's name over it. Does nothing outside a worker.
void set_worker_desc(const char* fmt, ...)
{
    worker* w = current_worker();
    if (!w)
        return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(w->desc, sizeof(w->desc), fmt, args);
    va_end(args);
}

bool wq_current_is_rescuer()
{
    worker* w = current_worker();
    // start_rescuer alone sets rescue_wq; in a pool's own workers it stays null from the zeroed
    // allocation.
    return w && w->rescue_wq;
}

void wq_worker_comm_format(char* buf, size_t size, task_struct* task)
{
    // strscpy returns a negative value when the name was cut, in which case there is no room to
    // append anything.
    size_t off = size_t(strscpy(buf, task->comm, size));
    if (ssize_t(off) < 0)
        return;
    mutex_guard m(&wq_attach_mutex);
    if (!(task->flags & PF_WQ_WORKER))
        return;
    auto* w = static_cast<worker*>(kthread_data(task));
    if (!w || !w->pool || !w->desc[0])
        return;
    irq_save_guard irq;
    // "+" marks a worker with an item in hand, "-" one without; desc outlives the item, so an idle
    // worker shows what it last ran, as in "kworker/0:1-events".
    if (off < size)
        snprintf(buf + off, size - off, "%s%s", w->current_work ? "+" : "-", w->desc);
}

}  // namespace varnu
