// Timed sleeps on the timer wheel: schedule_timeout and its state-setting forms, msleep and
// msleep_interruptible; usleep_range on a high-resolution sleep.
#include <varnu/timer.h>

#include <varnu/bug.h>
#include <varnu/hrtimer.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>


namespace varnu {

namespace {

// Lives on the sleeper's stack: it must be idle again before schedule_timeout returns.
struct timeout_sleeper {
    wheel_timer timer;
    task_struct* task;
};

void process_timeout(wheel_timer* t)
{
    timeout_sleeper* s = from_timer(t, &timeout_sleeper::timer);
    wake_up_process(s->task);
}

inline void set_current_state_plain(long state) { current->state = state; }

}  // namespace

long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(u32(timeout)));
        dump_stack();
        set_current_state_plain(TASK_RUNNING);
        return 0;
    }

    // A tick held off (interrupts masked, a busy hard-interrupt run) leaves jiffies more than
    // the current tick behind the clock, and an expiry counted from them would come early.
    tick_jiffies_catch_up();
    unsigned long expire = jiffies + static_cast<unsigned long>(timeout);
    timeout_sleeper sleeper;
    sleeper.task = current;
    timer_setup(&sleeper.timer, process_timeout, 0);
    // A fresh timer: the add, without mod_timer's tests of a pending one.
    sleeper.timer.expires = expire;
    add_timer(&sleeper.timer);
    schedule();
    del_timer_sync(&sleeper.timer);

    long left = static_cast<long>(expire - jiffies);
    return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout)
{
    set_current_state_plain(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
    set_current_state_plain(TASK_KILLABLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
    set_current_state_plain(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_idle(long timeout)
{
    set_current_state_plain(TASK_IDLE);
    return schedule_timeout(timeout);
}

// One more jiffy than the time asks for: the tick that is partly over when the sleep starts
// does not count.
void msleep(unsigned int msecs)
{
    long t = static_cast<long>(__msecs_to_jiffies(msecs)) + 1;
    while (t)
        t = schedule_timeout_uninterruptible(t);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
    long t = static_cast<long>(__msecs_to_jiffies(msecs)) + 1;
    while (t && !(READ_ONCE(current->thread_flags) & _TIF_SIGPENDING))
        t = schedule_timeout_interruptible(t);
    return jiffies_to_msecs(static_cast<unsigned long>(t));
}

// A wake-up before the expiry sleeps again until the same absolute time.
void usleep_range(u32 min, u32 max)
{
    ktime_t expires = ktime_add_ns(ktime_get(), u64(min) * 1000);
    u64 delta = u64(max - min) * 1000;
    for (;;) {
        set_current_state_plain(TASK_UNINTERRUPTIBLE);
        if (!schedule_hrtimeout_range(&expires, delta, HRTIMER_ABSOLUTE))
            break;
    }
}

}  // namespace varnu
