// PLACEHOLDERS for the parts of the time subsystem that timekeeping, the clocksources and the
// tick call but that are not built yet: NTP steering and the sleep-time statistics.
// Their owners (the NTP and sleep-statistics code under kernel/time) take these names over;
// until then there is no NTP adjustment and no sleep time is recorded.
#pragma once

#include <varnu/clockchips.h>
#include <varnu/ktime.h>
#include <varnu/tick.h>
#include <varnu/types.h>

namespace varnu {

// NTP: the tick length in nanoseconds with a 32-bit fraction, never steered.
constexpr u32 NTP_SCALE_SHIFT = 32;
u64 ntp_tick_length();
void ntp_clear();
// Leap second to apply at this wall second: none.
int ntp_second_step(s64 wall_sec);
// Real time of the next leap second: none (KTIME_MAX).
ktime_t ntp_next_leap_real();
// The clock adjustment (declared in <varnu/timex.h>): reads only.

// The sleep-time statistics.
void sleep_time_record(const timespec64& t);

}  // namespace varnu
