// PLACEHOLDERS: see tick_placeholders.h.
#include "tick_placeholders.h"

#include <varnu/irq_work.h>
#include <varnu/jiffies.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>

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


void sleep_time_record(const timespec64& t) {}


}  // namespace varnu
