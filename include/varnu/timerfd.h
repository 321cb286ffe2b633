// Timer files: a one-shot or periodic timer on one of five clocks whose expirations a read
// returns as a count, and that poll reports readable after an expiry (fs/timerfd.cpp).
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

#include <uapi/varnu/time.h>

namespace varnu {

// Creation flags are O_CLOEXEC and O_NONBLOCK; arming flags:
constexpr int TFD_TIMER_ABSTIME = 0x1;        // the value is an absolute expiry
constexpr int TFD_TIMER_CANCEL_ON_SET = 0x2;  // with 0x1, cancel when the real-time clock is set
constexpr int TFD_SETTIME_FLAGS = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;

// Clocks a timer file may run on.
constexpr int TFD_CLOCK_REALTIME = 0;
constexpr int TFD_CLOCK_MONOTONIC = 1;
constexpr int TFD_CLOCK_BOOTTIME = 7;
constexpr int TFD_CLOCK_REALTIME_ALARM = 8;
constexpr int TFD_CLOCK_BOOTTIME_ALARM = 9;

// Called by timekeeping whenever the real-time clock is set or its offset changes: cancels
// the timer files armed with both arming flags on a real-time clock.
void timerfd_notify_clock_set();

long sys_timerfd_create(int clockid, int flags);
long sys_timerfd_settime64(int ufd, int flags, const itimerspec64_record __user* utmr,
                           itimerspec64_record __user* otmr);
long sys_timerfd_gettime64(int ufd, itimerspec64_record __user* otmr);
long sys_timerfd_settime(int ufd, int flags, const itimerspec32_record __user* utmr,
                         itimerspec32_record __user* otmr);
long sys_timerfd_gettime(int ufd, itimerspec32_record __user* otmr);

}  // namespace varnu
