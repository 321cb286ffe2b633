// High-resolution sleeps of the current task (kernel/time/nanosleep.cpp).
#pragma once

#include <uapi/varnu/stat.h>
#include <varnu/compiler.h>
#include <varnu/time64.h>

namespace varnu {

struct syscall_restart;

// How an interrupted sleep reports the time left (syscall_restart::sleep_type).
constexpr int SLEEP_REPORT_NONE = 0;
constexpr int SLEEP_REPORT_TIMESPEC64 = 1;
constexpr int SLEEP_REPORT_OLD_TIMESPEC32 = 2;

// Sleeps for (relative) or until (absolute) ts on the clock: 0 when the time came, or
// -ERESTART_RESTARTBLOCK / -ERESTARTNOHAND when a signal came first, or -EFAULT when the
// time left could not be reported. The caller fills the restart record's report fields.
long hrtimer_sleep_for(const timespec64* ts, int mode, int clock);
// Writes the time left where the restart record says: -ERESTART_RESTARTBLOCK or -EFAULT.
long nanosleep_report(syscall_restart* restart, const timespec64* remaining);

long sys_nanosleep(const timespec32_record __user* rqtp, timespec32_record __user* rmtp);  // 162

}  // namespace varnu
