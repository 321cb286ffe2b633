// PLACEHOLDER for the high-resolution sleep until the high-resolution timers exist: the sleep
// runs on the timer wheel for the whole ticks that cover the time left, so it ends up to one
// tick late and never early; the slack is not used.
#include "hrtimer_sleep_placeholder.h"

#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/math64.h>
#include <varnu/sched.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>

namespace varnu {

int schedule_hrtimeout_range(ktime_t* expires, u64, int mode)
{
    ktime_t now = ktime_get();
    ktime_t target = mode & HRTIMER_RELATIVE ? now + *expires : *expires;
    if (target <= now) {
        current->state = TASK_RUNNING;
        return 0;
    }
    u64 ticks = div_u64(u64(target - now) + TICK_NSEC - 1, u32(TICK_NSEC));
    if (ticks >= u64(MAX_SCHEDULE_TIMEOUT))
        ticks = u64(MAX_SCHEDULE_TIMEOUT) - 1;
    schedule_timeout(long(ticks));
    current->state = TASK_RUNNING;
    return ktime_get() >= target ? 0 : -EINTR;
}

}  // namespace varnu
