// Completions. Masking interrupts stands for the completion's lock: complete() may run in an
// interrupt handler between any two steps of a waiter that has them enabled.
#include "sched.h"

#include <varnu/completion.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/sched.h>

namespace varnu {

void complete(completion* x)
{
    irq_save_guard irq;
    if (x->done != COMPLETION_ALL)
        x->done++;
    __wake_up_locked(&x->wait, TASK_NORMAL, 1);
}

void complete_all(completion* x)
{
    irq_save_guard irq;
    x->done = COMPLETION_ALL;
    __wake_up_locked(&x->wait, TASK_NORMAL, 0);
}

bool try_wait_for_completion(completion* x)
{
    if (!READ_ONCE(x->done))
        return false;
    irq_save_guard irq;
    if (!x->done)
        return false;
    if (x->done != COMPLETION_ALL)
        x->done--;
    return true;
}

bool completion_done(const completion* x)
{
    if (!READ_ONCE(x->done))
        return false;
    // complete() may still be inside its wake-up scan; let it finish before the caller
    // frees the completion.
    unsigned long flags = local_irq_save();
    local_irq_restore(flags);
    return true;
}

namespace {

// Sleeps in `state` until a signal is there, the time runs out or a signal (of the kind
// `state` admits) is pending. Returns the timeout left (at least 1) with one signal taken,
// 0 on time-out, -ERESTARTSYS on a signal.
long completion_wait_common(completion* x, long timeout, long state, long (*action)(long))
{
    unsigned long flags = local_irq_save();
    if (!x->done) {
        wait_queue_entry wait;
        wait.flags = WQ_FLAG_EXCLUSIVE;
        wait.private_ = current;
        wait.func = default_wake_function;
        list_init(&wait.entry);
        list_push_back(&wait.entry, &x->wait.head);
        do {
            if (signal_pending_state(state, current)) {
                timeout = -ERESTARTSYS;
                break;
            }
            current->state = state;
            local_irq_restore(flags);
            timeout = action(timeout);
            flags = local_irq_save();
        } while (!x->done && timeout);
        current->state = TASK_RUNNING;
        list_unlink_init(&wait.entry);
        if (!x->done) {
            local_irq_restore(flags);
            return timeout;
        }
    }
    if (x->done != COMPLETION_ALL)
        x->done--;
    local_irq_restore(flags);
    return timeout ? timeout : 1;
}

long wait_common(completion* x, unsigned long timeout, long state)
{
    return completion_wait_common(x, long(timeout), state, schedule_timeout);
}

long wait_common_io(completion* x, unsigned long timeout, long state)
{
    return completion_wait_common(x, long(timeout), state, io_schedule_timeout);
}

}  // namespace

void wait_for_completion(completion* x)
{
    wait_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

void wait_for_completion_io(completion* x)
{
    wait_common_io(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

long wait_for_completion_timeout(completion* x, unsigned long timeout)
{
    return wait_common(x, timeout, TASK_UNINTERRUPTIBLE);
}

long wait_for_completion_io_timeout(completion* x, unsigned long timeout)
{
    return wait_common_io(x, timeout, TASK_UNINTERRUPTIBLE);
}

int wait_for_completion_interruptible(completion* x)
{
    long t = wait_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
    return t == -ERESTARTSYS ? int(t) : 0;
}

long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout)
{
    return wait_common(x, timeout, TASK_INTERRUPTIBLE);
}

int wait_for_completion_killable(completion* x)
{
    long t = wait_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
    return t == -ERESTARTSYS ? int(t) : 0;
}

long wait_for_completion_killable_timeout(completion* x, unsigned long timeout)
{
    return wait_common(x, timeout, TASK_KILLABLE);
}

}  // namespace varnu
