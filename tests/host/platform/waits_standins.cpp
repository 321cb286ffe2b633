// Stand-in for the timer wheel's timed sleep (kernel/time/sleep_timeout.cpp, which the
// binaries using this file do not link); see host_waits.h.
#include <varnu/jiffies.h>
#include <varnu/timer.h>
#include <varnu/sched.h>
#include <varnu/wait.h>

#include "host_waits.h"

namespace varnu {

int host_timed_sleeps;
long (*host_schedule_timeout)(long timeout);

namespace {

// A task in a finite timed sleep and the jiffy at which it is due. A null task marks the entry as
// free.
struct timed_sleeper {
    task_struct* task;
    unsigned long expires;
};
timed_sleeper sleepers[32];

}  // namespace

void host_timeouts_reset()
{
    for (timed_sleeper& s : sleepers)
        s = {};
    host_timed_sleeps = 0;
}

int host_timeouts_expire()
{
    int woken = 0;
    for (timed_sleeper& s : sleepers) {
        if (s.task && time_after_eq(jiffies, s.expires)) {
            task_struct* t = s.task;
            // The entry is freed before the wake, so the sleeper no longer finds itself in it when
            // schedule_timeout resumes.
            s.task = nullptr;
            woken += wake_up_process(t);
        }
    }
    return woken;
}

long schedule_timeout(long timeout)
{
    // An installed hook replaces the whole call, so host_timed_sleeps does not count it.
    if (host_schedule_timeout)
        return host_schedule_timeout(timeout);
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        current->state = TASK_RUNNING;
        return 0;
    }
    host_timed_sleeps++;
    unsigned long expires = jiffies + static_cast<unsigned long>(timeout);
    timed_sleeper* slot = nullptr;
    for (timed_sleeper& s : sleepers) {
        if (!s.task) {
            slot = &s;
            break;
        }
    }
    if (slot)
        *slot = {current, expires};
    schedule();
    // Something other than the expiry may have woken the task. Its entry must then go, or a later
    // host_timeouts_expire would wake it again. The comparison spares an entry that another task
    // has taken since.
    if (slot && slot->task == current)
        slot->task = nullptr;
    // The unsigned difference read as signed survives a wrap of jiffies: with expires at 110, a
    // wake at 104 leaves 6, and one at 112 gives -2, reported as 0.
    long left = long(expires - jiffies);
    return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout)
{
    current->state = TASK_INTERRUPTIBLE;
    return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
    current->state = TASK_KILLABLE;
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
    current->state = TASK_UNINTERRUPTIBLE;
    return schedule_timeout(timeout);
}

long schedule_timeout_idle(long timeout)
{
    current->state = TASK_IDLE;
    return schedule_timeout(timeout);
}

void msleep(unsigned int msecs)
{
    // The extra jiffy makes up for the current one being partly over. The loop sleeps again for
    // whatever an early wake left.
    long t = static_cast<long>(__msecs_to_jiffies(msecs)) + 1;
    while (t)
        t = schedule_timeout_uninterruptible(t);
}

// The host has no high-resolution sleep: a range sleep takes at least its lower bound in
// whole milliseconds.
void usleep_range(u32 min, u32 max)
{
    (void)max;
    msleep((min + 999) / 1000);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
    long t = static_cast<long>(__msecs_to_jiffies(msecs)) + 1;
    while (t && !(READ_ONCE(current->thread_flags) & _TIF_SIGPENDING))
        t = schedule_timeout_interruptible(t);
    return jiffies_to_msecs(static_cast<unsigned long>(t));
}

}  // namespace varnu
