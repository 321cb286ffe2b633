// What the clock class's files share among themselves: the registration's calls into the
// user interfaces and the interface's entries that only registration uses.
#pragma once

#include <varnu/rtc.h>

namespace varnu {

// dev.cpp: gives the device its number and file operations when the region exists and the
// id has a minor.
void rtc_cdev_prepare(rtc_device* rtc);
// proc.cpp: /proc/driver/rtc for the device named "rtc0" only.
void rtc_proc_add(rtc_device* rtc);
void rtc_proc_remove(rtc_device* rtc);
bool rtc_is_hctosys_device(const rtc_device* rtc);

// Start-up: the class and the region (subsystem level), the system clock from "rtc0" (late).
int rtc_core_init();
int rtc_hctosys_at_boot();

// interface.cpp
[[nodiscard]] int rtc_read_hw_alarm(rtc_device* rtc, rtc_wake_alarm* alarm);
void rtc_timer_work(work_item* work);
void rtc_alarm_timer_fired(rtc_device* rtc);
void rtc_update_timer_fired(rtc_device* rtc);
hrtimer_restart rtc_periodic_timer_fired(hrtimer* timer);

}  // namespace varnu
