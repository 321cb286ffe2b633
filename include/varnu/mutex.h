// Mutexes and wound-wait mutexes.
//
// The whole state of a mutex is its owner word: the owning task's address with three flag bits
// below it (task records are 8-byte aligned). The uncontended lock and unlock are one
// compare-and-swap each; everything else is the slow path in kernel/locking/mutex.cpp.
// The wait list needs no spin lock of its own: one processor, no involuntary preemption, and
// mutexes are never taken from interrupt context.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/lock_guard.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

constexpr unsigned long MUTEX_FLAG_WAITERS = 0x01;  // the wait list is not empty
constexpr unsigned long MUTEX_FLAG_HANDOFF = 0x02;  // the first waiter wants the lock handed over
constexpr unsigned long MUTEX_FLAG_PICKUP = 0x04;   // handed over: the named task completes it
constexpr unsigned long MUTEX_FLAGS = 0x07;

struct mutex {
    atomic_long_t owner;   // task address | flag bits; 0 when free and nobody waits
    list_head wait_list;   // waiters, oldest first
};

IMAGE_LAYOUT_ASSERT(sizeof(mutex) == 12);

struct ww_acquire_ctx;

// A sleeper's entry on a mutex's wait list; lives on the sleeper's stack.
struct mutex_waiter {
    list_head list;
    task_struct* task;
    ww_acquire_ctx* ww_ctx;  // the acquisition context of a ww waiter, null otherwise
};

void __mutex_init(mutex* lock, const char* name, void* key);
inline void mutex_init(mutex* lock) { __mutex_init(lock, "mutex", nullptr); }

inline task_struct* __mutex_owner(const mutex* lock)
{
    return reinterpret_cast<task_struct*>(static_cast<unsigned long>(atomic_read(&lock->owner)) &
                                          ~MUTEX_FLAGS);
}
inline bool mutex_is_locked(const mutex* lock) { return __mutex_owner(lock) != nullptr; }

void mutex_lock(mutex* lock);
[[nodiscard]] int mutex_lock_interruptible(mutex* lock);
[[nodiscard]] int mutex_lock_killable(mutex* lock);
void mutex_lock_io(mutex* lock);
// 1 when taken, 0 otherwise; never sleeps.
int mutex_trylock(mutex* lock);
// 2 when the caller already owns the lock (nothing changes), else as mutex_trylock.
int mutex_trylock_recursive(mutex* lock);
void mutex_unlock(mutex* lock);
// Decrements *cnt; when it reaches 0, returns 1 with the lock held. Else 0, lock not held.
int atomic_dec_and_mutex_lock(atomic_t* cnt, mutex* lock);

// The uncontended steps by themselves, inline for a path that takes and drops one lock on
// every call (a pipe's reads and writes): one compare-and-swap each, `self` being the calling
// task, ordered as every compare-and-swap is (atomic.h). Taking fails when the lock is not
// free; dropping fails when a flag is set (waiters, a hand-off). On failure nothing changed,
// and the caller goes on with the full call above.
__always_inline bool mutex_take_uncontended(mutex* lock, task_struct* self)
{
    long free = 0;
    return atomic_try_cmpxchg(&lock->owner, &free, reinterpret_cast<long>(self));
}

__always_inline bool mutex_drop_uncontended(mutex* lock, task_struct* self)
{
    long mine = reinterpret_cast<long>(self);
    return atomic_try_cmpxchg(&lock->owner, &mine, 0L);
}

#define __MUTEX_INITIALIZER(name) {{0}, {&(name).wait_list, &(name).wait_list}}
#define DEFINE_MUTEX(name) ::varnu::mutex name = __MUTEX_INITIALIZER(name)

using mutex_guard = lock_guard<mutex_lock, mutex_unlock>;

// ---- wound-wait mutexes ----
//
// Code that takes several locks of one class in any order runs each sequence under an
// acquisition context with a ticket; on a conflict the younger context backs off with
// -EDEADLK, drops what it holds and starts again.

struct ww_acquire_ctx {
    task_struct* task;
    u32 stamp;        // smaller is older; compared through the signed difference
    u32 acquired;     // ww mutexes held through this context
    u16 wounded;      // an older context wants this one to back off
    u16 is_wait_die;  // 1: wait-die, 0: wound-wait
};

struct ww_mutex {
    mutex base;
    ww_acquire_ctx* ctx;  // the context holding it; null when free or held without one
};

// Whether ticket a is younger than ticket b.
inline bool ww_stamp_after(u32 a, u32 b) { return s32(a - b) > 0; }

inline void ww_mutex_init(ww_mutex* lock)
{
    __mutex_init(&lock->base, "ww_mutex", nullptr);
    lock->ctx = nullptr;
}
inline bool ww_mutex_is_locked(const ww_mutex* lock) { return mutex_is_locked(&lock->base); }

// 0, -EALREADY (this context holds it already) or -EDEADLK (back off).
[[nodiscard]] int ww_mutex_lock(ww_mutex* lock, ww_acquire_ctx* ctx);
// The same, or -EINTR on a signal.
[[nodiscard]] int ww_mutex_lock_interruptible(ww_mutex* lock, ww_acquire_ctx* ctx);
void ww_mutex_unlock(ww_mutex* lock);

}  // namespace varnu
