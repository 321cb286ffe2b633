// RT mutexes: sleeping locks with priority inheritance.
//
// While a task waits for an RT mutex, the lock's owner runs with at least the waiter's
// priority, and the boost travels along a chain of owners that are themselves blocked on
// further RT mutexes. Waiters are served by priority (earliest deadline among deadline
// waiters), equal ones in arrival order.
//
// The owner word holds the owning task's address with bit 0 "has waiters". The value 1 alone
// (no owner, has waiters) is the state between an unlock and the woken top waiter taking the
// lock: it forces every newcomer into the slow path. The lock's own spin lock and each task's
// pi lock have no storage on this one-processor kernel: masking interrupts takes their place.
#pragma once

#include <varnu/compiler.h>
#include <varnu/rbtree.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct hrtimer_sleeper;
struct wake_q_head;

constexpr unsigned long RT_MUTEX_HAS_WAITERS = 0x1;

struct rt_mutex {
    rb_root_cached waiters;  // waiter records by waiter order; leftmost is the top waiter
    unsigned long owner;     // task address | RT_MUTEX_HAS_WAITERS
};

// A blocked task's entry, on the waiting task's stack.
struct rt_mutex_waiter {
    rb_node lock_node;   // in the lock's waiters; unqueued when it points to itself
    rb_node owner_node;  // in the lock owner's pi_donors
    task_struct* task;
    rt_mutex* lock;
    int prio;            // the task's effective priority when queued
    u64 deadline;        // the task's absolute deadline when queued (deadline tasks)
};

// How far a chain walk goes: the minimal walk stops at the first step that changes no boost;
// the full walk goes on to find deadlocks.
enum class rtmutex_chainwalk { minimal, full };

// The tunable bound on a chain walk (/proc/sys/kernel/max_lock_depth).
extern int max_lock_depth;

inline task_struct* rt_mutex_owner(const rt_mutex* lock)
{
    return reinterpret_cast<task_struct*>(READ_ONCE(lock->owner) & ~RT_MUTEX_HAS_WAITERS);
}
inline bool rt_mutex_is_locked(const rt_mutex* lock) { return READ_ONCE(lock->owner) != 0; }
inline bool rt_mutex_has_waiters(const rt_mutex* lock)
{
    return rb_first_cached(&lock->waiters) != nullptr;
}

// ---- the lock itself ----

// Owner 0 and an empty tree; name and key are accepted for the callers' sake and ignored.
void __rt_mutex_init(rt_mutex* lock, const char* name, void* key);
inline void rt_mutex_init(rt_mutex* lock) { __rt_mutex_init(lock, nullptr, nullptr); }
// Warns when the lock is still owned.
void rt_mutex_destroy(rt_mutex* lock);

void rt_mutex_lock(rt_mutex* lock);
// 0, or -EINTR.
[[nodiscard]] int rt_mutex_lock_interruptible(rt_mutex* lock);
// With an absolute timeout (a started-or-not sleeper, or none): 0, -EINTR or -ETIMEDOUT.
[[nodiscard]] int rt_mutex_timed_lock(rt_mutex* lock, hrtimer_sleeper* timeout);
// 1 when taken; 0 when it is not free or when called from interrupt or softirq context.
[[nodiscard]] int rt_mutex_trylock(rt_mutex* lock);
void rt_mutex_unlock(rt_mutex* lock);

// ---- the operations of priority-inheritance futexes ----

// Both nodes unqueued, task none.
void rt_mutex_waiter_init(rt_mutex_waiter* waiter);
// Initialises the lock and makes `owner` its owner.
void rt_mutex_proxy_init_owned(rt_mutex* lock, task_struct* owner);
// The owner becomes none; has-waiters is kept.
void rt_mutex_proxy_release(rt_mutex* lock);
// Takes the lock for `task` or blocks it with the full chain walk: 1 taken, 0 queued, or a
// negative error (the waiter is not left queued). Interrupts must be masked by the caller.
[[nodiscard]] int rt_mutex_proxy_start_masked(rt_mutex* lock, rt_mutex_waiter* waiter,
                                              task_struct* task);
// As above, masking interrupts itself.
[[nodiscard]] int rt_mutex_proxy_start(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task);
// Sleeps interruptibly until the current task owns the lock: 0, -EINTR or -ETIMEDOUT. The
// waiter stays queued on an error; rt_mutex_proxy_cleanup takes it out.
[[nodiscard]] int rt_mutex_proxy_wait(rt_mutex* lock, hrtimer_sleeper* timeout,
                                      rt_mutex_waiter* waiter);
// After a failed wait: tries once more to take the lock; true when the current task does not
// own it and the waiter had to be removed.
bool rt_mutex_proxy_cleanup(rt_mutex* lock, rt_mutex_waiter* waiter);
// The task of the top waiter, or none.
task_struct* rt_mutex_top_waiter_task(rt_mutex* lock);
// For a lock without an owner: try to take it for the current task (1 taken, 0 not).
[[nodiscard]] int rt_mutex_pi_trylock(rt_mutex* lock);
[[nodiscard]] int rt_mutex_pi_trylock_masked(rt_mutex* lock);
// Gives the lock up: owner 0 when nobody waits, else the top waiter is woken to take it.
void rt_mutex_pi_unlock(rt_mutex* lock);
// As rt_mutex_pi_unlock with interrupts already masked, without the wake-up: returns true
// when a task was put on `wake` (wake it with rt_mutex_wake_marked once unmasked).
bool rt_mutex_pi_unlock_mark(rt_mutex* lock, wake_q_head* wake);
void rt_mutex_wake_marked(wake_q_head* wake);

// The scheduler's hook: a blocked task's priority changed; re-walk its chain when its waiter
// record no longer matches its priority and deadline.
void rt_mutex_reboost_task(task_struct* task);

// ---- shared with the scheduler and the host tests ----

// Whether waiter a goes before waiter b.
bool rt_mutex_waiter_before(const rt_mutex_waiter* a, const rt_mutex_waiter* b);
// The task's top pi donor (the top waiter of the locks it owns), or none.
rt_mutex_waiter* task_top_pi_waiter(const task_struct* task);

}  // namespace varnu
