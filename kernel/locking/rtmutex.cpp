// RT mutexes: priority-ordered waiters, the owner's boost and the chain walk that carries a
// boost along owners blocked on further RT mutexes (include/varnu/rtmutex.h).
//
// Masking interrupts is the lock of every tree and owner word on this one processor. The
// chain walk unmasks between its steps, so each step checks again that what it found still
// holds: the task it walks may have been woken, the lock released or the waiter moved. It
// holds a reference on the task it walks, so that the record cannot go away meanwhile.
#include <varnu/rtmutex.h>

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/irqflags.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sched_policy.h>

namespace varnu {

// Takes and frees a lock with one compare-and-exchange on the owner word, which joins the owner's
// task pointer with a has-waiters flag; other cases go through slowlock and slowunlock. Waiters
// sit in the lock's tree, and its top waiter also sits in the owner's pi_donors, from which the
// owner's priority is set. When that top waiter changes, rt_mutex_chain_walk carries the change to
// further owners. Unlocking with waiters leaves the lock ownerless and wakes the top one, which
// then takes it in sleep_loop. The proxy functions split these steps into start, wait and cleanup.
int max_lock_depth = 1024;

namespace {

// Negative priorities are the deadline tasks; only between two of them does the deadline value
// count.
inline bool deadline_prio(int prio) { return prio < 0; }

// The order of two (prio, deadline) pairs: a before b.
bool prio_before(int aprio, u64 adl, int bprio, u64 bdl)
{
    if (aprio < bprio)
        return true;
    // The signed difference keeps the order right when the clock wraps: a deadline of 2^64 - 10
    // against one of 5 gives -15, so the first is still the earlier.
    return deadline_prio(aprio) && aprio == bprio && s64(adl - bdl) < 0;
}

bool waiter_equals(const rt_mutex_waiter* w, int prio, u64 deadline)
{
    if (w->prio != prio)
        return false;
    return !deadline_prio(prio) || w->deadline == deadline;
}

bool waiter_equals_task(const rt_mutex_waiter* w, const task_struct* t)
{
    return waiter_equals(w, t->prio, t->dl.deadline);
}

// ---- the two trees: a lock's waiters (lock_node) and an owner's donors (owner_node) ----

// Inserts after every node it is not strictly before, so equal waiters keep arrival order.
void tree_insert(rb_root_cached* root, rt_mutex_waiter* w, rb_node rt_mutex_waiter::* member)
{
    rb_node** link = &root->rb_root.node;
    rb_node* parent = nullptr;
    // Stays true only if every step went left, so the cached leftmost node is replaced only by a
    // waiter that is before all others.
    bool leftmost = true;
    rb_node* node = &(w->*member);
    while (*link) {
        parent = *link;
        rt_mutex_waiter* other = rb_entry(parent, member);
        if (rt_mutex_waiter_before(w, other)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(node, parent, link);
    rb_insert_color(node, &root->rb_root);
    if (leftmost)
        root->rb_leftmost = node;
}

void tree_erase(rb_root_cached* root, rt_mutex_waiter* w, rb_node rt_mutex_waiter::* member)
{
    rb_node* node = &(w->*member);
    // A node in no tree is skipped, which lets callers dequeue a waiter without knowing whether it
    // was queued. It works only because rt_mutex_waiter_init and the clear below mark such nodes
    // as empty.
    if (rb_empty_node(node))
        return;
    // The successor has to be read while the node is still linked; after rb_erase its links no
    // longer lead there.
    if (root->rb_leftmost == node)
        root->rb_leftmost = rb_next(node);
    rb_erase(node, &root->rb_root);
    rb_clear_node(node);
}

rt_mutex_waiter* top_waiter(const rt_mutex* lock)
{
    rb_node* n = rb_first_cached(&lock->waiters);
    if (!n)
        return nullptr;
    rt_mutex_waiter* w = rb_entry(n, &rt_mutex_waiter::lock_node);
    BUG_ON(w->lock != lock);
    return w;
}

void enqueue_waiter(rt_mutex* lock, rt_mutex_waiter* w)
{
    tree_insert(&lock->waiters, w, &rt_mutex_waiter::lock_node);
}
void dequeue_waiter(rt_mutex* lock, rt_mutex_waiter* w)
{
    tree_erase(&lock->waiters, w, &rt_mutex_waiter::lock_node);
}
void enqueue_pi(task_struct* t, rt_mutex_waiter* w)
{
    tree_insert(&t->pi_donors, w, &rt_mutex_waiter::owner_node);
}
void dequeue_pi(task_struct* t, rt_mutex_waiter* w)
{
    tree_erase(&t->pi_donors, w, &rt_mutex_waiter::owner_node);
}

// The owner's priority follows its new top donor (the scheduler's setter, Part of policies).
void adjust_prio(task_struct* t)
{
    // Without donors the setter gets null, which ends the boost.
    rt_mutex_waiter* top = task_top_pi_waiter(t);
    pi_boost_setprio(t, top ? top->task : nullptr);
}

rt_mutex* blocked_on_lock(const task_struct* t)
{
    return t->pi_blocked_waiter ? t->pi_blocked_waiter->lock : nullptr;
}

inline void set_owner(rt_mutex* lock, task_struct* owner)
{
    unsigned long v = reinterpret_cast<unsigned long>(owner);
    // The flag is worked out from the tree at each change of owner, so a waiter has to be queued
    // or dequeued before this runs.
    if (rt_mutex_has_waiters(lock))
        v |= RT_MUTEX_HAS_WAITERS;
    WRITE_ONCE(lock->owner, v);
}

// After a slow path: with the tree empty, has-waiters (set by every take attempt) goes.
inline void fixup_has_waiters(rt_mutex* lock)
{
    if (!rt_mutex_has_waiters(lock))
        WRITE_ONCE(lock->owner, lock->owner & ~RT_MUTEX_HAS_WAITERS);
}

inline bool fast_cmpxchg(rt_mutex* lock, unsigned long old, unsigned long val)
{
    // With the has-waiters flag set, the word differs from the bare task pointer, so an exchange
    // that expects the pointer alone fails and the caller goes to its slow path.
    return try_cmpxchg(&lock->owner, &old, val);
}

// Interrupts masked.
bool rt_mutex_try_take(rt_mutex* lock, task_struct* task, rt_mutex_waiter* waiter)
{
    // From now on the owner's fast-path unlock fails and comes to the slow path.
    word_fetch_or(&lock->owner, RT_MUTEX_HAS_WAITERS);
    // A failed attempt leaves the has-waiters flag set; fixup_has_waiters takes it off later if
    // nobody is queued.
    if (rt_mutex_owner(lock))
        return false;
    if (waiter) {
        // A queued task may take the lock only as its top waiter, even when it was woken for other
        // reasons.
        if (waiter != top_waiter(lock))
            return false;
        dequeue_waiter(lock, waiter);
    } else if (rt_mutex_has_waiters(lock)) {
        // Only a task more important than every queued waiter may take it ahead of them.
        rt_mutex_waiter* top = top_waiter(lock);
        // The comparison is strict, and smaller numbers matter more: with a top waiter at 100, a
        // newcomer at 90 takes the lock, while one at 100 has to queue behind it.
        if (!prio_before(task->prio, task->dl.deadline, top->prio, top->deadline))
            return false;
    } else {
        set_owner(lock, task);
        return true;
    }
    task->pi_blocked_waiter = nullptr;
    // The waiters left behind now wait for the new owner, so the top one becomes its donor. No
    // call to adjust_prio is needed: the taker was either the top waiter or strictly before it.
    if (rt_mutex_has_waiters(lock))
        enqueue_pi(task, top_waiter(lock));
    set_owner(lock, task);
    return true;
}

// The limit for which the warning was last printed; it is printed again only after max_lock_depth
// has changed.
int last_reported_depth;

// The chain walk; owns one reference on `task`.
int rt_mutex_chain_walk(task_struct* task, rtmutex_chainwalk mode, rt_mutex* orig_lock,
               rt_mutex* next_lock, rt_mutex_waiter* orig_waiter, task_struct* top_task)
{
    // A full walk follows the chain to its end to find a deadlock, even where no priority changes;
    // a minimal walk stops as soon as there is no boost to carry.
    bool detect = mode == rtmutex_chainwalk::full;
    // Once false it stays false: from there on the walk only looks for a cycle and moves no
    // waiter.
    bool requeue = true;
    int depth = 0;
    rt_mutex_waiter* prev_top = orig_waiter;
    unsigned long flags;

    for (;;) {
        // Bounds the walk: with a limit of 1024, the 1025th round gives up and reports a deadlock.
        if (++depth > max_lock_depth) {
            if (last_reported_depth != max_lock_depth) {
                last_reported_depth = max_lock_depth;
                printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n",
                       max_lock_depth, top_task->comm, top_task->pid);
            }
            put_task_struct(task);
            return -EDEADLK;
        }
        flags = local_irq_save();
        rt_mutex_waiter* waiter = task->pi_blocked_waiter;
        // The task was woken with its lock, or gave up waiting, while interrupts were on.
        if (!waiter)
            goto out_unmask;
        // The lock that started the walk has lost its owner, so the original waiter can compete
        // for it and the chain behind the old owner no longer concerns it.
        if (orig_waiter && !rt_mutex_owner(orig_lock))
            goto out_unmask;
        // The task now blocks on another lock than the one seen in the last step, so this chain is
        // out of date.
        if (waiter->lock != next_lock)
            goto out_unmask;
        if (prev_top) {
            if (!task_top_pi_waiter(task))
                goto out_unmask;
            // The waiter that brought the walk here is no longer the task's top donor, so the
            // task's priority now comes from another waiter and this walk has no boost to pass on.
            if (prev_top != task_top_pi_waiter(task)) {
                if (!detect)
                    goto out_unmask;
                requeue = false;
            }
        }
        // The waiter is already queued at the task's present priority, so requeueing it would
        // change nothing.
        if (waiter_equals_task(waiter, task)) {
            if (!detect)
                goto out_unmask;
            requeue = false;
        }
        {
            rt_mutex* lock = waiter->lock;
            // The chain has come back to its start: either to the first lock, or to a lock held by
            // the task for which the walk was begun. For example, A holds L1 and wants L2 while B
            // holds L2 and wants L1. A null orig_lock leaves just the owner test.
            if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
                local_irq_restore(flags);
                put_task_struct(task);
                return -EDEADLK;
            }
            if (!requeue) {
                // Deadlock detection only: follow the chain without changing it.
                put_task_struct(task);
                task = rt_mutex_owner(lock);
                if (!task) {
                    local_irq_restore(flags);
                    return 0;
                }
                // The walk's one reference moves on with it: the old task's is dropped and the new
                // owner's is taken before interrupts come back on.
                get_task_struct(task);
                next_lock = blocked_on_lock(task);
                prev_top = top_waiter(lock);
                local_irq_restore(flags);
                if (!next_lock)
                    goto out_put;
                continue;
            }
            // Kept from before the requeue, because comparing it with the new top tells whether
            // the owner's donor has to change.
            rt_mutex_waiter* pre = top_waiter(lock);
            // The key may change only while the waiter is out of the lock's tree; changing it in
            // place would break the order that later inserts rely on.
            dequeue_waiter(lock, waiter);
            waiter->prio = task->prio;
            waiter->deadline = task->dl.deadline;
            enqueue_waiter(lock, waiter);
            put_task_struct(task);

            rt_mutex_waiter* now_top = top_waiter(lock);
            task = rt_mutex_owner(lock);
            if (!task) {
                // Released to the top waiter: if that changed, the new one must take it.
                if (pre != now_top)
                    wake_up_process(now_top->task);
                local_irq_restore(flags);
                return 0;
            }
            get_task_struct(task);
            // The waiter is now the top one, so it replaces the former top as donor. If it was the
            // top already, it is still taken out and put back, since its key in the donor tree has
            // changed too. Example: A, raised from 120 to 50, waits for a lock of B; its waiter is
            // requeued at 50, becomes B's donor, and B is the next task to look at.
            if (waiter == now_top) {
                dequeue_pi(task, pre);
                enqueue_pi(task, waiter);
                adjust_prio(task);
            } else if (pre == waiter) {
                // The waiter lost the top place, as after a boost has ended, so the owner's donor
                // becomes the waiter that is now first.
                dequeue_pi(task, waiter);
                enqueue_pi(task, now_top);
                adjust_prio(task);
            }
            // Read while interrupts are still masked; the next round compares it with the lock the
            // owner is then blocked on.
            next_lock = blocked_on_lock(task);
            prev_top = now_top;
            local_irq_restore(flags);
            if (!next_lock)
                goto out_put;
            if (!detect && waiter != now_top)
                goto out_put;  // the boost ends here
        }
    }

out_unmask:
    local_irq_restore(flags);
out_put:
    put_task_struct(task);
    return 0;
}

// Interrupts masked; returns with them masked (the walk unmasks in between).
int rt_mutex_block_task(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task,
               rtmutex_chainwalk mode)
{
    task_struct* owner = rt_mutex_owner(lock);
    // Taking a lock twice is caught before the waiter is filled in or queued, so its nodes stay
    // empty and rt_mutex_remove_waiter has nothing to undo.
    if (owner == task)
        return -EDEADLK;
    waiter->task = task;
    waiter->lock = lock;
    waiter->prio = task->prio;
    waiter->deadline = task->dl.deadline;
    // With nobody queued, the waiter stands in for the old top; the dequeue_pi below then finds an
    // empty node and does nothing.
    rt_mutex_waiter* old_top = rt_mutex_has_waiters(lock) ? top_waiter(lock) : waiter;
    enqueue_waiter(lock, waiter);
    task->pi_blocked_waiter = waiter;
    // An ownerless lock has nobody to boost; the waiter competes for it when it next tries to take
    // it.
    if (!owner)
        return 0;

    bool walk = false;
    if (waiter == top_waiter(lock)) {
        dequeue_pi(owner, old_top);
        enqueue_pi(owner, waiter);
        adjust_prio(owner);
        // A new donor matters further along only if the owner is itself blocked.
        walk = owner->pi_blocked_waiter != nullptr;
    } else {
        walk = mode == rtmutex_chainwalk::full;
    }
    rt_mutex* next_lock = blocked_on_lock(owner);
    if (!walk || !next_lock)
        return 0;
    // The reference is for the walk, which drops it; it has to be taken before interrupts come on,
    // as the owner could otherwise go away.
    get_task_struct(owner);
    local_irq_enable();
    int ret = rt_mutex_chain_walk(owner, mode, lock, next_lock, waiter, task);
    local_irq_disable();
    return ret;
}

// Interrupts masked; a waiter that was never queued is left as it is.
void rt_mutex_remove_waiter(rt_mutex* lock, rt_mutex_waiter* waiter)
{
    // Covers a waiter that was refused as a self-deadlock as well as one that has already taken
    // the lock.
    if (rb_empty_node(&waiter->lock_node))
        return;
    // Has to be found out before the dequeue, after which another waiter is first.
    bool was_top = waiter == top_waiter(lock);
    task_struct* owner = rt_mutex_owner(lock);
    dequeue_waiter(lock, waiter);
    waiter->task->pi_blocked_waiter = nullptr;
    // Only the top waiter is among the owner's donors, so the departure of any other leaves the
    // owner's priority as it is.
    if (!owner || !was_top)
        return;
    dequeue_pi(owner, waiter);
    if (rt_mutex_has_waiters(lock))
        enqueue_pi(owner, top_waiter(lock));
    adjust_prio(owner);
    // The owner may have lost its boost; if it is blocked too, its own waiter and the owners
    // beyond have to follow.
    rt_mutex* next_lock = blocked_on_lock(owner);
    if (!next_lock)
        return;
    get_task_struct(owner);
    local_irq_enable();
    (void)rt_mutex_chain_walk(owner, rtmutex_chainwalk::minimal, lock, next_lock, nullptr, current);
    local_irq_disable();
}

// The sleep loop, interrupts masked, state already set: 0 once the lock is the caller's.
int sleep_loop(rt_mutex* lock, long state, hrtimer_sleeper* timeout, rt_mutex_waiter* waiter)
{
    for (;;) {
        // Trying first means that a lock which has become available wins over a timeout or signal
        // that came with the wake-up.
        if (rt_mutex_try_take(lock, current, waiter))
            return 0;
        // In an uninterruptible wait neither error can occur, so the loop ends only with the lock
        // taken.
        if (state == TASK_INTERRUPTIBLE) {
            // An expired timeout wins over a signal that is also pending.
            if (timeout && !READ_ONCE(timeout->task))
                return -ETIMEDOUT;
            if (signal_pending_state(state, current))
                return -EINTR;
        }
        local_irq_enable();
        schedule();
        local_irq_disable();
        // The state is set before the next attempt, so a wake-up that arrives between that attempt
        // and schedule() is not lost: it makes the task runnable again.
        ordered_store(&current->state, state);
    }
}

// A deadlock that the caller did not ask to detect: the lock can never become the task's.
[[noreturn]] void deadlock_forever()
{
    pr_warn("rtmutex deadlock detected\n");
    for (;;) {
        ordered_store(&current->state, TASK_UNINTERRUPTIBLE);
        schedule();
    }
}

int slowlock(rt_mutex* lock, long state, hrtimer_sleeper* timeout, rtmutex_chainwalk mode)
{
    rt_mutex_waiter waiter;
    // Leaves both tree nodes marked empty, which the removal after a failed block depends on.
    rt_mutex_waiter_init(&waiter);
    unsigned long flags = local_irq_save();
    // The lock may have been freed since the fast path failed, and then no waiter or timer is
    // needed.
    if (rt_mutex_try_take(lock, current, nullptr)) {
        local_irq_restore(flags);
        return 0;
    }
    // Set before the waiter is queued, because from then on an unlock can find it and wake it, and
    // rt_mutex_block_task may turn interrupts on.
    ordered_store(&current->state, state);
    if (timeout)
        hrtimer_sleeper_start_expires(timeout, HRTIMER_ABSOLUTE);
    int ret = rt_mutex_block_task(lock, &waiter, current, mode);
    if (!ret)
        ret = sleep_loop(lock, state, timeout, &waiter);
    ordered_store(&current->state, TASK_RUNNING);
    // On any error the waiter has to leave the trees before this function returns, since it lives
    // on this stack.
    if (ret)
        rt_mutex_remove_waiter(lock, &waiter);
    fixup_has_waiters(lock);
    local_irq_restore(flags);
    if (timeout)
        hrtimer_cancel(&timeout->timer);
    // The uninterruptible caller gets no error code to act on, so it must not return as if it held
    // the lock; it sleeps for good instead.
    if (ret == -EDEADLK && state == TASK_UNINTERRUPTIBLE)
        deadlock_forever();
    if (ret == -EDEADLK)
        pr_warn("rtmutex deadlock detected\n");
    return ret;
}

inline bool fast_lock(rt_mutex* lock)
{
    return fast_cmpxchg(lock, 0, reinterpret_cast<unsigned long>(current));
}

// Interrupts masked: marks the top waiter for the wake-up, after the owner's boost ends.
bool unlock_mark(rt_mutex* lock, wake_q_head* wake)
{
    rt_mutex_waiter* top = top_waiter(lock);
    if (!top) {
        // Nobody is queued, so the whole word is cleared, flag included, and there is no one to
        // wake.
        WRITE_ONCE(lock->owner, 0ul);
        return false;
    }
    task_struct* owner = rt_mutex_owner(lock);
    if (owner) {
        // The boost ends here, while the waiter stays in the lock's tree; it takes itself out in
        // rt_mutex_try_take once it runs.
        dequeue_pi(owner, top);
        adjust_prio(owner);
    }
    // No owner, has waiters: the woken waiter takes it, or a more important newcomer.
    WRITE_ONCE(lock->owner, RT_MUTEX_HAS_WAITERS);
    wake_q_add_task(wake, top->task);
    return true;
}

void slowunlock(rt_mutex* lock)
{
    unsigned long flags = local_irq_save();
    // With no waiters, the flag is dropped and the lock is released by compare-and-exchange with
    // interrupts on. A task that queues in between sets the flag again, so the exchange fails and
    // the next round finds the waiter in the tree.
    while (!rt_mutex_has_waiters(lock)) {
        unsigned long me = reinterpret_cast<unsigned long>(current);
        WRITE_ONCE(lock->owner, me);
        local_irq_restore(flags);
        if (fast_cmpxchg(lock, me, 0))
            return;
        flags = local_irq_save();
    }
    wake_q_head wake;
    wake_q_init(&wake);
    (void)unlock_mark(lock, &wake);
    local_irq_restore(flags);
    // Done after the restore, so that wake-ups do not run under this function's masking of
    // interrupts.
    wake_q_wake_all(&wake);
}

}  // namespace

bool rt_mutex_waiter_before(const rt_mutex_waiter* a, const rt_mutex_waiter* b)
{
    return prio_before(a->prio, a->deadline, b->prio, b->deadline);
}

rt_mutex_waiter* task_top_pi_waiter(const task_struct* task)
{
    rb_node* n = rb_first_cached(&task->pi_donors);
    return n ? rb_entry(n, &rt_mutex_waiter::owner_node) : nullptr;
}

void __rt_mutex_init(rt_mutex* lock, const char* name, void* key)
{
    lock->waiters = RB_ROOT_CACHED;
    lock->owner = 0;
}

void rt_mutex_destroy(rt_mutex* lock) { WARN_ON(rt_mutex_is_locked(lock)); }

void rt_mutex_lock(rt_mutex* lock)
{
    // The result can be dropped: an uninterruptible wait returns only with the lock held, and a
    // deadlock does not return.
    if (!fast_lock(lock))
        (void)slowlock(lock, TASK_UNINTERRUPTIBLE, nullptr, rtmutex_chainwalk::minimal);
}

int rt_mutex_lock_interruptible(rt_mutex* lock)
{
    if (fast_lock(lock))
        return 0;
    return slowlock(lock, TASK_INTERRUPTIBLE, nullptr, rtmutex_chainwalk::minimal);
}

int rt_mutex_timed_lock(rt_mutex* lock, hrtimer_sleeper* timeout)
{
    if (fast_lock(lock))
        return 0;
    return slowlock(lock, TASK_INTERRUPTIBLE, timeout, rtmutex_chainwalk::minimal);
}

int rt_mutex_trylock(rt_mutex* lock)
{
    if (WARN_ON_ONCE(!in_task()))
        return 0;
    if (fast_lock(lock))
        return 1;
    // A quick refusal without masking interrupts; an ownerless word that still has waiters goes on
    // to the full attempt.
    if (rt_mutex_owner(lock))
        return 0;
    unsigned long flags = local_irq_save();
    bool taken = rt_mutex_try_take(lock, current, nullptr);
    fixup_has_waiters(lock);
    local_irq_restore(flags);
    return taken;
}

void rt_mutex_unlock(rt_mutex* lock)
{
    if (fast_cmpxchg(lock, reinterpret_cast<unsigned long>(current), 0))
        return;
    slowunlock(lock);
}

// ---- priority-inheritance futexes ----

void rt_mutex_waiter_init(rt_mutex_waiter* waiter)
{
    *waiter = {};
    // A zeroed node does not count as empty to the red-black tree, so both are marked explicitly.
    rb_clear_node(&waiter->lock_node);
    rb_clear_node(&waiter->owner_node);
}

// Sets up a lock as already held by a given task, which need not be the caller. No donor is
// registered, as the lock starts without waiters.
void rt_mutex_proxy_init_owned(rt_mutex* lock, task_struct* owner)
{
    __rt_mutex_init(lock, nullptr, nullptr);
    WRITE_ONCE(lock->owner, reinterpret_cast<unsigned long>(owner));
}

void rt_mutex_proxy_release(rt_mutex* lock)
{
    // Drops the owner but keeps the flag, so that with waiters queued the fast path still fails
    // and cannot pass them by.
    WRITE_ONCE(lock->owner, lock->owner & RT_MUTEX_HAS_WAITERS);
}

// Returns 1 if the task got the lock at once, 0 if the waiter is queued, or a negative error with
// the waiter removed again. Interrupts may come on for a while during the chain walk, so what the
// caller read before the call may have changed.
int rt_mutex_proxy_start_masked(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task)
{
    if (rt_mutex_try_take(lock, task, nullptr))
        return 1;
    int ret = rt_mutex_block_task(lock, waiter, task, rtmutex_chainwalk::full);
    // Without an owner the lock is being handed over: the waiter stays queued for it.
    if (ret && !rt_mutex_owner(lock))
        ret = 0;
    if (ret)
        rt_mutex_remove_waiter(lock, waiter);
    return ret;
}

int rt_mutex_proxy_start(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task)
{
    unsigned long flags = local_irq_save();
    int ret = rt_mutex_proxy_start_masked(lock, waiter, task);
    local_irq_restore(flags);
    return ret;
}

// Waits on a waiter that was queued earlier. After an error the waiter is still queued, and the
// caller has to call rt_mutex_proxy_cleanup before its record goes away.
int rt_mutex_proxy_wait(rt_mutex* lock, hrtimer_sleeper* timeout, rt_mutex_waiter* waiter)
{
    unsigned long flags = local_irq_save();
    ordered_store(&current->state, TASK_INTERRUPTIBLE);
    int ret = sleep_loop(lock, TASK_INTERRUPTIBLE, timeout, waiter);
    ordered_store(&current->state, TASK_RUNNING);
    fixup_has_waiters(lock);
    local_irq_restore(flags);
    return ret;
}

bool rt_mutex_proxy_cleanup(rt_mutex* lock, rt_mutex_waiter* waiter)
{
    unsigned long flags = local_irq_save();
    (void)rt_mutex_try_take(lock, current, waiter);
    bool removed = false;
    // The lock may have become available after the wait failed, so one last attempt is made above.
    // If the caller owns it now, false is returned and the failure has to be treated as a success;
    // otherwise the waiter is dequeued and true is returned.
    if (rt_mutex_owner(lock) != current) {
        rt_mutex_remove_waiter(lock, waiter);
        removed = true;
    }
    fixup_has_waiters(lock);
    local_irq_restore(flags);
    return removed;
}

task_struct* rt_mutex_top_waiter_task(rt_mutex* lock)
{
    rt_mutex_waiter* w = top_waiter(lock);
    return w ? w->task : nullptr;
}

int rt_mutex_pi_trylock_masked(rt_mutex* lock)
{
    bool taken = rt_mutex_try_take(lock, current, nullptr);
    fixup_has_waiters(lock);
    return taken;
}

int rt_mutex_pi_trylock(rt_mutex* lock)
{
    unsigned long flags = local_irq_save();
    int ret = rt_mutex_pi_trylock_masked(lock);
    local_irq_restore(flags);
    return ret;
}

// True means that a waiter was marked and the lock left ownerless for it; the caller then has to
// issue the wake-up through rt_mutex_wake_marked.
bool rt_mutex_pi_unlock_mark(rt_mutex* lock, wake_q_head* wake) { return unlock_mark(lock, wake); }

void rt_mutex_wake_marked(wake_q_head* wake) { wake_q_wake_all(wake); }

// Has no fast path: it goes straight to unlock_mark, which clears the word if nobody waits.
void rt_mutex_pi_unlock(rt_mutex* lock)
{
    wake_q_head wake;
    wake_q_init(&wake);
    unsigned long flags = local_irq_save();
    (void)unlock_mark(lock, &wake);
    local_irq_restore(flags);
    wake_q_wake_all(&wake);
}

void rt_mutex_reboost_task(task_struct* task)
{
    unsigned long flags = local_irq_save();
    rt_mutex_waiter* waiter = task->pi_blocked_waiter;
    // Nothing to carry on if the task is not blocked, or if its waiter is already queued at its
    // present priority.
    if (!waiter || waiter_equals_task(waiter, task)) {
        local_irq_restore(flags);
        return;
    }
    rt_mutex* next_lock = waiter->lock;
    // The chain walk takes over this reference, and it is taken before the restore so that the
    // task record outlasts the gap.
    get_task_struct(task);
    local_irq_restore(flags);
    (void)rt_mutex_chain_walk(task, rtmutex_chainwalk::minimal, nullptr, next_lock, nullptr, task);
}

}  // namespace varnu
