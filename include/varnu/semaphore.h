// Counting semaphores.
//
// A semaphore holds a number of free units; it has no owner, so any task or an interrupt
// handler may return a unit. Units returned while tasks wait go straight to the longest
// waiter: a late arrival cannot take a unit from a woken waiter. Masking interrupts is the
// whole of the lock (one processor), so up() and down_trylock() are safe in interrupt context.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

struct semaphore {
    u32 count;            // free units; non-zero only while nobody waits
    list_head wait_list;  // waiters, oldest first
};

IMAGE_LAYOUT_ASSERT(sizeof(semaphore) == 12);

// A sleeper's entry on the wait list; lives on the sleeper's stack.
struct semaphore_waiter {
    list_head list;
    task_struct* task;
    bool up;  // a unit was handed to this waiter
};

#define __SEMAPHORE_INITIALIZER(name, n) {(n), {&(name).wait_list, &(name).wait_list}}
#define DEFINE_SEMAPHORE(name) ::varnu::semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

inline void sema_init(semaphore* sem, u32 val)
{
    sem->count = val;
    list_init(&sem->wait_list);
}

void down(semaphore* sem);
// 0, or -EINTR when a signal ends the wait.
[[nodiscard]] int down_interruptible(semaphore* sem);
// 0, or -EINTR on a fatal signal.
[[nodiscard]] int down_killable(semaphore* sem);
// 0, or -ETIME when no unit came within `timeout` jiffies.
[[nodiscard]] int down_timeout(semaphore* sem, long timeout);
// 0 when a unit was taken, 1 when none was free (the inverted sense is the interface's).
[[nodiscard]] int down_trylock(semaphore* sem);
void up(semaphore* sem);

}  // namespace varnu
