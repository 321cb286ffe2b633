// Mutexes and wound-wait mutexes (see include/varnu/mutex.h).
//
// Waiters queue in arrival order. A free mutex may be taken by anybody (lock stealing) until
// the first waiter, woken and still without the lock, sets the hand-off flag; the next unlock
// then passes the lock to that waiter directly (owner = waiter | pick-up), and only that
// waiter's trylock completes it. Wake-ups are collected while the list is worked on and
// issued afterwards.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>

#include "locking.h"

namespace varnu {

namespace {

inline unsigned long owner_word(const mutex* lock)
{
    return static_cast<unsigned long>(atomic_read(&lock->owner));
}

inline bool owner_cmpxchg(mutex* lock, unsigned long* old, unsigned long nv)
{
    long o = static_cast<long>(*old);
    bool done = atomic_try_cmpxchg(&lock->owner, &o, static_cast<long>(nv));
    *old = static_cast<unsigned long>(o);
    return done;
}

inline unsigned long task_word(const task_struct* t) { return reinterpret_cast<unsigned long>(t); }

inline task_struct* word_task(unsigned long w)
{
    return reinterpret_cast<task_struct*>(w & ~MUTEX_FLAGS);
}

inline void set_flag(mutex* lock, unsigned long flag) { atomic_fetch_or(long(flag), &lock->owner); }

inline void clear_flags(mutex* lock) { atomic_fetch_and(~long(MUTEX_FLAGS), &lock->owner); }

bool fast_lock(mutex* lock) { return mutex_take_uncontended(lock, current); }

// The one acquisition step every path uses: takes a free lock, or completes a hand-off
// addressed to the caller.
bool trylock_step(mutex* lock)
{
    unsigned long cur = task_word(current);
    unsigned long owner = owner_word(lock);
    for (;;) {
        unsigned long task = owner & ~MUTEX_FLAGS;
        unsigned long flags = owner & MUTEX_FLAGS;
        unsigned long nv;
        if (!task)
            nv = cur | (flags & MUTEX_FLAG_WAITERS);
        else if (task == cur && (flags & MUTEX_FLAG_PICKUP))
            nv = cur | (flags & MUTEX_FLAG_WAITERS);
        else
            return false;
        if (owner_cmpxchg(lock, &owner, nv))
            return true;
    }
}

inline ww_mutex* ww_of(mutex* lock) { return container_of(lock, &ww_mutex::base); }

inline mutex_waiter* waiter_of(list_head* l) { return container_of(l, &mutex_waiter::list); }

inline bool waiter_is_first(const mutex* lock, const mutex_waiter* w)
{
    return lock->wait_list.next == &w->list;
}

void ww_record_acquire(ww_mutex* lock, ww_acquire_ctx* ctx)
{
    ctx->acquired++;
    lock->ctx = ctx;
}

// Wound-wait: an older waiter W makes the younger holder H back off. True when delivered.
bool ww_wound(mutex* lock, ww_acquire_ctx* w, ww_acquire_ctx* h, wake_q_head* wq)
{
    task_struct* owner = __mutex_owner(lock);
    if (!h || !owner)
        return false;
    if (w->acquired > 0 && ww_stamp_after(h->stamp, w->stamp)) {
        h->wounded = 1;
        if (owner != current)
            wake_q_add_task(wq, owner);
        return true;
    }
    return false;
}

// After the holder context `h` took the lock: wake a younger wait-die waiter so that it dies,
// or wound the holder on behalf of an older wound-wait waiter.
void ww_check_waiters(mutex* lock, ww_acquire_ctx* h, wake_q_head* wq)
{
    for (list_head* l = lock->wait_list.next; l != &lock->wait_list; l = l->next) {
        mutex_waiter* cur = waiter_of(l);
        if (!cur->ww_ctx)
            continue;
        if (h->is_wait_die) {
            if (cur->ww_ctx->acquired > 0 && ww_stamp_after(cur->ww_ctx->stamp, h->stamp))
                wake_q_add_task(wq, cur->task);
            return;
        }
        if (ww_wound(lock, cur->ww_ctx, h, wq))
            return;
    }
}

// Queues a ww waiter by ticket, oldest first; waiters without a context keep their places.
// -EDEADLK (nothing queued) when a wait-die context that holds locks would wait behind an
// older one.
int ww_add_waiter(mutex* lock, mutex_waiter* waiter, ww_acquire_ctx* w, wake_q_head* wq)
{
    list_head* pos = &lock->wait_list;
    for (list_head* l = lock->wait_list.prev; l != &lock->wait_list; l = l->prev) {
        mutex_waiter* cur = waiter_of(l);
        if (!cur->ww_ctx)
            continue;
        if (ww_stamp_after(w->stamp, cur->ww_ctx->stamp)) {
            if (w->is_wait_die && w->acquired > 0)
                return -EDEADLK;
            break;
        }
        pos = l;
        if (w->is_wait_die && cur->ww_ctx->acquired > 0 &&
            ww_stamp_after(cur->ww_ctx->stamp, w->stamp))
            wake_q_add_task(wq, cur->task);
    }
    list_push_back(&waiter->list, pos);
    if (waiter_is_first(lock, waiter))
        set_flag(lock, MUTEX_FLAG_WAITERS);
    if (!w->is_wait_die)
        ww_wound(lock, w, ww_of(lock)->ctx, wq);
    return 0;
}

// Whether a queued ww waiter must back off instead of sleeping.
int ww_should_die(mutex* lock, mutex_waiter* waiter, ww_acquire_ctx* ctx)
{
    if (ctx->acquired == 0)
        return 0;
    if (ctx->is_wait_die) {
        ww_acquire_ctx* holder = ww_of(lock)->ctx;
        if (holder && ww_stamp_after(ctx->stamp, holder->stamp))
            return -EDEADLK;
        for (list_head* l = waiter->list.prev; l != &lock->wait_list; l = l->prev)
            if (waiter_of(l)->ww_ctx)
                return -EDEADLK;
        return 0;
    }
    return ctx->wounded ? -EDEADLK : 0;
}

void remove_waiter(mutex* lock, mutex_waiter* waiter)
{
    list_unlink(&waiter->list);
    if (list_empty(&lock->wait_list))
        clear_flags(lock);
}

int mutex_lock_common(mutex* lock, long state, ww_acquire_ctx* ww_ctx)
{
    ww_mutex* ww = ww_ctx ? ww_of(lock) : nullptr;
    wake_q_head wq;
    wake_q_init(&wq);

    if (ww_ctx) {
        if (ww->ctx == ww_ctx)
            return -EALREADY;
        if (ww_ctx->acquired == 0)
            ww_ctx->wounded = 0;
    }

    if (trylock_step(lock) || trylock_step(lock)) {
        if (ww_ctx) {
            ww_record_acquire(ww, ww_ctx);
            if (owner_word(lock) & MUTEX_FLAG_WAITERS)
                ww_check_waiters(lock, ww_ctx, &wq);
            wake_q_wake_all(&wq);
        }
        return 0;
    }

    mutex_waiter waiter = {{nullptr, nullptr}, current, ww_ctx};
    if (!ww_ctx) {
        list_push_back(&waiter.list, &lock->wait_list);
        if (waiter_is_first(lock, &waiter))
            set_flag(lock, MUTEX_FLAG_WAITERS);
    } else {
        int ret = ww_add_waiter(lock, &waiter, ww_ctx, &wq);
        if (ret) {
            wake_q_wake_all(&wq);
            return ret;
        }
    }
    // Wake-ups collected while queueing go out before this task sleeps.
    wake_q_wake_all(&wq);
    wake_q_init(&wq);

    int ret = 0;
    lock_set_current_state(state);
    for (;;) {
        if (trylock_step(lock))
            break;
        if (signal_pending_state(state, current)) {
            ret = -EINTR;
            break;
        }
        if (ww_ctx) {
            ret = ww_should_die(lock, &waiter, ww_ctx);
            if (ret)
                break;
        }
        schedule_preempt_off();
        // Being first after any wake-up: the next unlock hands the lock over to us.
        if (waiter_is_first(lock, &waiter))
            set_flag(lock, MUTEX_FLAG_HANDOFF);
        lock_set_current_state(state);
    }

    lock_set_current_state(TASK_RUNNING);
    bool was_first = waiter_is_first(lock, &waiter);
    remove_waiter(lock, &waiter);
    if (ret == 0 && ww_ctx) {
        if (!ww_ctx->is_wait_die && !was_first)
            ww_check_waiters(lock, ww_ctx, &wq);
        ww_record_acquire(ww, ww_ctx);
    }
    wake_q_wake_all(&wq);
    return ret;
}

// Out of line, so that the uncontended unlock saves no registers for it.
__noinline void mutex_unlock_slowpath(mutex* lock)
{
    unsigned long owner = owner_word(lock);
    WARN_ONCE(word_task(owner) != current, "mutex_unlock: %p is not held by %s/%d\n", lock,
              current->comm, current->pid);
    while (!(owner & MUTEX_FLAG_HANDOFF)) {
        if (owner_cmpxchg(lock, &owner, owner & MUTEX_FLAGS)) {
            if (!(owner & MUTEX_FLAG_WAITERS))
                return;
            break;
        }
    }

    wake_q_head wq;
    wake_q_init(&wq);
    task_struct* next = nullptr;
    if (!list_empty(&lock->wait_list)) {
        next = waiter_of(lock->wait_list.next)->task;
        wake_q_add_task(&wq, next);
    }
    if (owner & MUTEX_FLAG_HANDOFF) {
        for (;;) {
            unsigned long nv = (owner & MUTEX_FLAG_WAITERS);
            if (next)
                nv |= task_word(next) | MUTEX_FLAG_PICKUP;
            if (owner_cmpxchg(lock, &owner, nv))
                break;
        }
    }
    wake_q_wake_all(&wq);
}

}  // namespace

void __mutex_init(mutex* lock, const char* name, void* key)
{
    atomic_set(&lock->owner, 0L);
    list_init(&lock->wait_list);
}

void mutex_lock(mutex* lock)
{
    if (!fast_lock(lock))
        mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr);
}

int mutex_lock_interruptible(mutex* lock)
{
    if (fast_lock(lock))
        return 0;
    return mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}

int mutex_lock_killable(mutex* lock)
{
    if (fast_lock(lock))
        return 0;
    return mutex_lock_common(lock, TASK_KILLABLE, nullptr);
}

void mutex_lock_io(mutex* lock)
{
    int token = io_schedule_prepare_wait();
    mutex_lock(lock);
    io_schedule_finish_wait(token);
}

int mutex_trylock(mutex* lock) { return trylock_step(lock) ? 1 : 0; }

int mutex_trylock_recursive(mutex* lock)
{
    if (__mutex_owner(lock) == current)
        return 2;
    return mutex_trylock(lock);
}

void mutex_unlock(mutex* lock)
{
    if (!mutex_drop_uncontended(lock, current))
        mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t* cnt, mutex* lock)
{
    if (atomic_fetch_add_unless(cnt, -1, 1) != 1)
        return 0;
    mutex_lock(lock);
    if (!atomic_dec_and_test(cnt)) {
        mutex_unlock(lock);
        return 0;
    }
    return 1;
}

namespace {

int ww_lock(ww_mutex* lock, ww_acquire_ctx* ctx, long state)
{
    if (fast_lock(&lock->base)) {
        if (ctx) {
            ww_record_acquire(lock, ctx);
            if (owner_word(&lock->base) & MUTEX_FLAG_WAITERS) {
                wake_q_head wq;
                wake_q_init(&wq);
                ww_check_waiters(&lock->base, ctx, &wq);
                wake_q_wake_all(&wq);
            }
        }
        return 0;
    }
    return mutex_lock_common(&lock->base, state, ctx);
}

}  // namespace

int ww_mutex_lock(ww_mutex* lock, ww_acquire_ctx* ctx)
{
    return ww_lock(lock, ctx, TASK_UNINTERRUPTIBLE);
}

int ww_mutex_lock_interruptible(ww_mutex* lock, ww_acquire_ctx* ctx)
{
    return ww_lock(lock, ctx, TASK_INTERRUPTIBLE);
}

void ww_mutex_unlock(ww_mutex* lock)
{
    if (lock->ctx) {
        if (lock->ctx->acquired > 0)
            lock->ctx->acquired--;
        lock->ctx = nullptr;
    }
    mutex_unlock(&lock->base);
}

}  // namespace varnu
