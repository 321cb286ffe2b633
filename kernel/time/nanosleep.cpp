// Sleeping until a high-resolution timer expires: the nanosleep system call and the sleep
// engine clock_nanosleep shares. A relative sleep interrupted by a signal keeps its absolute
// expiry in the task's restart record, so the restarted call ends at the first call's
// deadline instead of starting over; an absolute sleep is simply started again.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/nanosleep.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/time.h>

namespace varnu {

namespace {

// The seconds beyond which a time in nanoseconds no longer fits: treated as never.
constexpr s64 KTIME_SEC_MAX = 9223372036ll;

ktime_t timespec_to_ktime(const timespec64& ts)
{
    if (ts.tv_sec >= KTIME_SEC_MAX)
        return KTIME_MAX;
    return timespec64_to_ns(ts);
}

// Real-time and deadline tasks sleep exactly; others may wake up to their slack late.
u64 current_slack()
{
    return current->prio < 100 ? 0 : current->timer_slack_ns;
}

long nanosleep_wait(hrtimer_sleeper* sl, int mode)
{
    do {
        current->state = TASK_INTERRUPTIBLE;
        hrtimer_sleeper_start_expires(sl, mode);
        if (sl->task)
            schedule();
        hrtimer_cancel(&sl->timer);
        mode = HRTIMER_ABSOLUTE;
    } while (sl->task && !signal_pending(current));
    current->state = TASK_RUNNING;
    if (!sl->task)
        return 0;

    syscall_restart* restart = &current->restart;
    if (restart->sleep_type == SLEEP_REPORT_NONE)
        return -ERESTART_RESTARTBLOCK;
    ktime_t rem = hrtimer_get_expires(&sl->timer) - hrtimer_cb_get_time(&sl->timer);
    if (rem <= 0)
        return 0;
    timespec64 left = ns_to_timespec64(rem);
    return nanosleep_report(restart, &left);
}

long hrtimer_sleep_restart(syscall_restart* restart)
{
    hrtimer_sleeper sl;
    hrtimer_init_sleeper(&sl, restart->sleep_clock, HRTIMER_ABSOLUTE);
    hrtimer_set_expires(&sl.timer, restart->sleep_expires);
    return nanosleep_wait(&sl, HRTIMER_ABSOLUTE);
}

}  // namespace

long nanosleep_report(syscall_restart* restart, const timespec64* remaining)
{
    switch (restart->sleep_type) {
    case SLEEP_REPORT_TIMESPEC64:
        if (put_timespec64(remaining, static_cast<timespec64_record __user*>(restart->sleep_rmtp)))
            return -EFAULT;
        break;
    case SLEEP_REPORT_OLD_TIMESPEC32:
        if (put_old_timespec32(remaining, static_cast<timespec32_record __user*>(restart->sleep_rmtp)))
            return -EFAULT;
        break;
    default:
        BUG();
    }
    return -ERESTART_RESTARTBLOCK;
}

long hrtimer_sleep_for(const timespec64* ts, int mode, int clock)
{
    hrtimer_sleeper sl;
    hrtimer_init_sleeper(&sl, clock, mode);
    hrtimer_set_expires_range_ns(&sl.timer, timespec_to_ktime(*ts), current_slack());
    long ret = nanosleep_wait(&sl, mode);
    if (ret != -ERESTART_RESTARTBLOCK)
        return ret;
    if (mode == HRTIMER_ABSOLUTE)
        return -ERESTARTNOHAND;

    syscall_restart* restart = &current->restart;
    restart->restart_fn = hrtimer_sleep_restart;
    restart->sleep_clock = sl.timer.clock_base->clock_id;
    restart->sleep_expires = hrtimer_get_expires(&sl.timer);
    return ret;
}

long sys_nanosleep(const timespec32_record __user* rqtp, timespec32_record __user* rmtp)
{
    timespec64 tu;
    if (get_old_timespec32(&tu, rqtp))
        return -EFAULT;
    if (tu.tv_sec < 0 || static_cast<u64>(tu.tv_nsec) > 999999999u)
        return -EINVAL;
    syscall_restart* restart = &current->restart;
    restart->sleep_rmtp = rmtp;
    restart->sleep_type = rmtp ? SLEEP_REPORT_OLD_TIMESPEC32 : SLEEP_REPORT_NONE;
    return hrtimer_sleep_for(&tu, HRTIMER_RELATIVE, HRTIMER_CLOCK_MONOTONIC);
}

}  // namespace varnu
