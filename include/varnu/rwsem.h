// Read-write semaphores.
//
// Any number of readers or one writer. Everything that decides admission is in the count
// word, so uncontended acquisitions are one atomic operation. Waiters queue in arrival order;
// a wake-up at a reader phase admits every queued reader at once (at most 256 per wake-up),
// and a first waiter that has waited longer than a jiffy may demand a hand-off, after which
// newcomers queue instead of taking the lock. The wait list is guarded by masking interrupts
// (one processor); none of these may be called from interrupt context.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/lock_guard.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

constexpr int RWSEM_WRITER_LOCKED = 0x1;
constexpr int RWSEM_FLAG_WAITERS = 0x2;
constexpr int RWSEM_FLAG_HANDOFF = 0x4;
constexpr int RWSEM_READER_SHIFT = 8;
constexpr int RWSEM_READER_BIAS = 1 << RWSEM_READER_SHIFT;
// The read fast path fails on any of these: writer, waiters, hand-off, reader overflow.
constexpr int RWSEM_READ_FAILED_MASK = int(0x80000007u);
// A writer or any reader holds the lock.
constexpr int RWSEM_LOCK_MASK = ~0xFE;

// The owner word's reader-owned mark (a reader's task address with this bit).
constexpr unsigned long RWSEM_READER_OWNED = 0x1;

struct rw_semaphore {
    atomic_t count;
    atomic_long_t owner;  // informational: the writer, or the last reader | RWSEM_READER_OWNED
    list_head wait_list;  // waiters, oldest first
};

IMAGE_LAYOUT_ASSERT(sizeof(rw_semaphore) == 16);

enum rwsem_waiter_type : int { RWSEM_WAITING_FOR_WRITE = 0, RWSEM_WAITING_FOR_READ = 1 };

// A sleeper's entry on the wait list; lives on the sleeper's stack.
struct rwsem_waiter {
    list_head list;
    task_struct* task;  // set to null by the waker when a reader is granted the lock
    rwsem_waiter_type type;
    unsigned long timeout;  // jiffies after which the waiter may demand a hand-off
};

void __init_rwsem(rw_semaphore* sem, const char* name, void* key);
inline void init_rwsem(rw_semaphore* sem) { __init_rwsem(sem, "&sem->rwsem", nullptr); }

void down_read(rw_semaphore* sem);
// 0, or -EINTR when a signal ends the wait.
[[nodiscard]] int down_read_interruptible(rw_semaphore* sem);
// 0, or -EINTR on a fatal signal.
[[nodiscard]] int down_read_killable(rw_semaphore* sem);
// 1 when taken for reading, else 0; never sleeps.
int down_read_trylock(rw_semaphore* sem);
void up_read(rw_semaphore* sem);

// The wake-up an up_read owes when it leaves the lock free to waiters (kernel/locking/rwsem.cpp).
void rwsem_up_read_wake(rw_semaphore* sem);

// down_read_trylock and up_read in line, for a path that takes the lock on every call (the
// page fault): one atomic each way where nobody waits. `me` is the running task.
inline int __down_read_trylock(rw_semaphore* sem, task_struct* me)
{
    int count = 0;  // the common case: free
    do {
        if (count & RWSEM_READ_FAILED_MASK)
            return 0;
    } while (!atomic_try_cmpxchg(&sem->count, &count, count + RWSEM_READER_BIAS));
    atomic_set(&sem->owner, long(reinterpret_cast<unsigned long>(me) | RWSEM_READER_OWNED));
    return 1;
}

inline void __up_read(rw_semaphore* sem)
{
    int count = atomic_sub_return(RWSEM_READER_BIAS, &sem->count);
    if (unlikely((count & (RWSEM_LOCK_MASK | RWSEM_FLAG_WAITERS)) == RWSEM_FLAG_WAITERS))
        rwsem_up_read_wake(sem);
}

void down_write(rw_semaphore* sem);
// 0, or -EINTR on a fatal signal.
[[nodiscard]] int down_write_killable(rw_semaphore* sem);
// 1 when taken for writing, 0 when anyone holds it.
int down_write_trylock(rw_semaphore* sem);
void up_write(rw_semaphore* sem);
// The writer becomes a reader; queued readers are admitted with it.
void downgrade_write(rw_semaphore* sem);

inline bool rwsem_is_locked(const rw_semaphore* sem)
{
    return (atomic_read(&sem->count) & RWSEM_LOCK_MASK) != 0;
}

#define __RWSEM_INITIALIZER(name) {{0}, {0}, {&(name).wait_list, &(name).wait_list}}
#define DECLARE_RWSEM(name) ::varnu::rw_semaphore name = __RWSEM_INITIALIZER(name)

using rwsem_read_guard = lock_guard<down_read, up_read>;
using rwsem_write_guard = lock_guard<down_write, up_write>;

}  // namespace varnu
