// Counting semaphores (see include/varnu/semaphore.h).
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/semaphore.h>
#include <varnu/sched.h>
#include <varnu/timer.h>

#include "locking.h"

namespace varnu {

namespace {

// Entered with interrupts masked and no unit free; returns with them masked.
int semaphore_down_common(semaphore* sem, long state, long timeout)
{
    // The waiter lives on this stack, so it must be off the list before any return: the signal and
    // timeout paths unlink it here, and up() does so before success.
    semaphore_waiter waiter = {{nullptr, nullptr}, current, false};
    list_push_back(&waiter.list, &sem->wait_list);
    for (;;) {
        if (signal_pending_state(state, current)) {
            list_unlink(&waiter.list);
            return -EINTR;
        }
        // A zero timeout fails at once. After a sleep the flag is tested first, so a unit handed
        // over as time ran out still counts.
        if (timeout <= 0) {
            list_unlink(&waiter.list);
            return -ETIME;
        }
        // Set while interrupts are masked: an up() that arrives before schedule_timeout() then
        // makes the task runnable again, and the wake-up is not lost.
        lock_set_current_state(state);
        local_irq_enable();
        timeout = schedule_timeout(timeout);
        local_irq_disable();
        // up() unlinked the waiter before setting the flag.
        if (waiter.up)
            return 0;
    }
}

int down_common(semaphore* sem, long state, long timeout)
{
    irq_save_guard irq;
    if (likely(sem->count > 0)) {
        sem->count--;
        return 0;
    }
    return semaphore_down_common(sem, state, timeout);
}

}  // namespace

void down(semaphore* sem)
{
    (void)down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_interruptible(semaphore* sem)
{
    return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_killable(semaphore* sem)
{
    return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

int down_timeout(semaphore* sem, long timeout)
{
    return down_common(sem, TASK_UNINTERRUPTIBLE, timeout);
}

int down_trylock(semaphore* sem)
{
    irq_save_guard irq;
    s32 left = s32(sem->count - 1);
    // Count 0 gives -1 and returns 1, so nonzero means failure here.
    if (left < 0)
        return 1;
    sem->count = u32(left);
    return 0;
}

void up(semaphore* sem)
{
    irq_save_guard irq;
    if (list_empty(&sem->wait_list)) {
        sem->count++;
        return;
    }
    // The unit goes straight to the oldest waiter and the count stays as it is; raising it too
    // would let a second task in.
    semaphore_waiter* waiter = container_of(sem->wait_list.next, &semaphore_waiter::list);
    list_unlink(&waiter->list);
    waiter->up = true;
    wake_up_process(waiter->task);
}

}  // namespace varnu
