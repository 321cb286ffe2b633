// Time conversions between jiffies, clock ticks, the time units and the time records, the
// copies of time records between user and kernel layouts, the calendar conversion, the
// kernel's time zone and the oldest clock system calls (kernel/time/time.cpp). The
// conversions of jiffies and milliseconds that most callers need are in <varnu/jiffies.h>.
#pragma once

#include <uapi/varnu/time.h>
#include <varnu/compiler.h>
#include <varnu/jiffies.h>
#include <varnu/time64.h>
#include <varnu/types.h>

namespace varnu {

// USER_HZ: the clock tick that user space sees (times, clock_t).
constexpr unsigned long USER_HZ = 100;

// The kernel's old time records (the user layouts' values widened to machine words).
struct kernel_old_timeval {
    long tv_sec;
    long tv_usec;
};
struct timespec32_value {
    s32 tv_sec;
    s32 tv_nsec;
};
struct itimerspec64 {
    timespec64 it_interval;
    timespec64 it_value;
};

// The kernel's time zone: set only by settimeofday, reported by gettimeofday.
struct kernel_timezone {
    int tz_minuteswest;
    int tz_dsttime;
};
extern kernel_timezone sys_tz;

// ---- conversions (HZ 250, USER_HZ 100) ----
unsigned long jiffies_to_clock_t(unsigned long j);
u64 jiffies_64_to_clock_t(u64 j);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 nsec_to_clock_t(u64 n);
u64 nsec_to_clock_ticks(u64 n);
unsigned long timespec64_to_jiffies(const timespec64* ts);
unsigned long timeval_to_jiffies(const kernel_old_timeval* tv);
void jiffies_to_timespec64(unsigned long j, timespec64* ts);
void jiffies_to_timeval(unsigned long j, kernel_old_timeval* tv);
timespec32_value ns_to_timespec(s64 ns);
kernel_old_timeval ns_to_timeval(s64 ns);
kernel_old_timeval ns_to_kernel_old_timeval(s64 ns);
// The sum, normalised; an overflow of the seconds gives the largest time.
timespec64 timespec64_add_saturate(timespec64 a, timespec64 b);
// Seconds since 1970-01-01 00:00:00 (month 1..12; hour 24 is midnight of the next day).
s64 mktime64(unsigned year, unsigned mon, unsigned day, unsigned hour, unsigned min,
             unsigned sec);

// ---- user copies: 0 or -EFAULT ----
[[nodiscard]] int get_timespec64(timespec64* ts, const timespec64_record __user* uts);
[[nodiscard]] int put_timespec64(const timespec64* ts, timespec64_record __user* uts);
[[nodiscard]] int get_itimerspec64(itimerspec64* it, const itimerspec64_record __user* uit);
[[nodiscard]] int put_itimerspec64(const itimerspec64* it, itimerspec64_record __user* uit);
[[nodiscard]] int get_old_timespec32(timespec64* ts, const timespec32_record __user* uts);
[[nodiscard]] int put_old_timespec32(const timespec64* ts, timespec32_record __user* uts);
[[nodiscard]] int get_old_itimerspec32(itimerspec64* it, const itimerspec32_record __user* uit);
[[nodiscard]] int put_old_itimerspec32(const itimerspec64* it, itimerspec32_record __user* uit);

// Sets the clock and the time zone, each when given: -EINVAL for a value out of range, the
// permission check's error, or the clock's. The first time zone set without a time warps
// the clock from local time to UTC.
[[nodiscard]] int do_sys_settimeofday64(const timespec64* ts, const kernel_timezone* tz);

// ---- system calls ----
long sys_time(s32 __user* tloc);
long sys_stime(const s32 __user* tptr);
long sys_gettimeofday(timeval32_record __user* tv, timezone_record __user* tz);
long sys_settimeofday(const timeval32_record __user* tv, const timezone_record __user* tz);
long sys_adjtimex(timex32_record __user* utp);

}  // namespace varnu
