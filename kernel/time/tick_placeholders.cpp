// PLACEHOLDERS: see tick_placeholders.h.
#include "tick_placeholders.h"

#include <varnu/irq_work.h>
#include <varnu/jiffies.h>
#include <varnu/preempt.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/timex.h>

namespace varnu {

u64 ntp_tick_length()
{
    return TICK_NSEC << NTP_SCALE_SHIFT;
}
void ntp_clear() {}
int ntp_second_step(s64 wall_sec)
{
    return 0;
}
ktime_t ntp_next_leap_real()
{
    return KTIME_MAX;
}

// No steering: the adjustment reports an unsynchronised clock with its fixed tick, and
// refuses every change (after the permission check a real one would make first).
int ntp_adjtimex(kernel_timex* tx)
{
    constexpr unsigned ADJ_OFFSET_SS_READ = 0xa001;
    if (tx->modes && tx->modes != ADJ_OFFSET_SS_READ) {
        if (!capable(CAP_SYS_TIME))
            return -EPERM;
        return -EOPNOTSUPP;
    }
    timespec64 now;
    ktime_get_real_ts64(&now);
    memset(tx, 0, sizeof(*tx));
    tx->maxerror = 16000000;  // the phase limit, in microseconds
    tx->esterror = 16000000;
    tx->status = STA_UNSYNC;
    tx->constant = 2;
    tx->precision = 1;
    tx->tolerance = 500ll << 16;  // 500 ppm
    tx->time.tv_sec = now.tv_sec;
    tx->time.tv_usec = now.tv_nsec / 1000;
    tx->tick = 1000000 / HZ;
    return TIME_ERROR;
}


void sleep_time_record(const timespec64& t) {}


}  // namespace varnu
