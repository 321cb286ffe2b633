// Alarm timers (kernel/time/alarmtimer.cpp): high-resolution timers on the real-time or the
// boot-time clock that a wake-capable real-time clock would carry across suspend. No such
// clock is ever adopted here, so alarms run as ordinary timers on their clock and the POSIX
// alarm clock ids refuse what needs the wake-up device.
#pragma once

#include <varnu/hrtimer.h>
#include <varnu/ktime.h>
#include <varnu/timerqueue.h>
#include <varnu/types.h>

namespace varnu {

struct device;

enum alarmtimer_type {
    ALARM_REALTIME = 0,
    ALARM_BOOTTIME = 1,
    ALARM_NUMTYPE = 2,
};

enum alarmtimer_restart {
    ALARMTIMER_NORESTART = 0,
    ALARMTIMER_RESTART = 1,
};

// alarm::state
constexpr u32 ALARMTIMER_STATE_ENQUEUED = 0x01;

struct alarm {
    timerqueue_node node;  // node.expires: absolute, on the base's clock
    hrtimer timer;
    alarmtimer_restart (*function)(alarm* a, ktime_t now);
    u32 type;
    u32 state;
};

void alarm_init(alarm* a, alarmtimer_type type, alarmtimer_restart (*function)(alarm*, ktime_t));
void alarm_start(alarm* a, ktime_t start);
void alarm_start_relative(alarm* a, ktime_t start);
void alarm_restart(alarm* a);
// 0 or 1 as hrtimer_try_to_cancel, -1 while the alarm's callback runs.
[[nodiscard]] int alarm_try_to_cancel(alarm* a);
int alarm_cancel(alarm* a);
u64 alarm_forward(alarm* a, ktime_t now, ktime_t interval);
u64 alarm_forward_now(alarm* a, ktime_t interval);
ktime_t alarm_expires_remaining(const alarm* a);
// The adopted wake-up real-time clock: always none.
device* alarmtimer_get_rtcdev();

// The POSIX clock record of CLOCK_REALTIME_ALARM and CLOCK_BOOTTIME_ALARM is alarm_clock
// (declared with the clock table in <varnu/posix-timers.h>).

}  // namespace varnu
