// PLACEHOLDERS for the parts of the time subsystem that timekeeping and the clocksources call
// but that are not built yet: NTP steering, the tick layer, the clock-event layer's suspend steps, the high-resolution
// timers and the sleep-time statistics.
// Their owners (the NTP, tick and hrtimer code under kernel/time) take these names over;
// until then there is no NTP adjustment, the tick never runs in one-shot mode and no timer
// waits on a clock change.
#pragma once

#include <varnu/ktime.h>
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

// Tick layer.
bool tick_in_oneshot_mode();
void tick_request_oneshot_check();
void tick_suspend_device();
void tick_resume_device();

// Clock-event layer.
void clockevents_suspend_all();
void clockevents_resume_all();

// High-resolution timers.
void hrtimer_clock_changed();
void hrtimer_clock_changed_later();
void hrtimers_resume_hook();

// The sleep-time statistics.
void sleep_time_record(const timespec64& t);

}  // namespace varnu
