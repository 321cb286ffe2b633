// Time conversions, the copies of time records between user and kernel layouts, the
// calendar conversion, the kernel's time zone and the oldest clock system calls.
//
// HZ is 250 and USER_HZ 100, so a jiffy is 4 ms and a clock tick 10 ms: conversions between
// the two are not whole multiples and go through nanoseconds in 64-bit arithmetic.
#include <asm/syscall.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/math64.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/timex.h>
#include <varnu/uaccess.h>
#include <asm/vdso.h>

namespace varnu {

IMAGE_LAYOUT_ASSERT(sizeof(timezone_record) == 8);
IMAGE_LAYOUT_ASSERT(sizeof(itimerspec64_record) == 32);
IMAGE_LAYOUT_ASSERT(sizeof(itimerspec32_record) == 16);
IMAGE_LAYOUT_ASSERT(sizeof(timex32_record) == 128);
IMAGE_LAYOUT_ASSERT(offsetof(timex32_record, tick) == 44);
IMAGE_LAYOUT_ASSERT(offsetof(timex32_record, tai) == 80);

kernel_timezone sys_tz;

namespace {

// No time zone has been set since boot: the first one may warp a clock kept in local time.
bool tz_first_set = true;

// The largest second count that still converts to a jiffy count.
constexpr u64 MAX_SEC_IN_JIFFIES = 4294967;

u64 seconds_ns_to_jiffies(u64 sec, u64 nsec)
{
    if (sec >= MAX_SEC_IN_JIFFIES)
        return MAX_SEC_IN_JIFFIES * HZ;
    // s × 250 plus the nanoseconds rounded up to whole jiffies: 2^23 × 250 = 2097152000, and
    // 1125899907 / 2^52 is 1 / 4000000 with the error below one jiffy over a second.
    return (sec * 2097152000ull + (((nsec + TICK_NSEC - 1) * 1125899907ull) >> 29)) >> 23;
}

void timekeeping_warp_clock()
{
    // A clock kept in local time is minutes west of UTC behind.
    if (sys_tz.tz_minuteswest == 0)
        return;
    timespec64 adjust = {s64(sys_tz.tz_minuteswest) * 60, 0};
    (void)timekeeping_add_offset(&adjust);
}

}  // namespace

// ---- conversions ----

u64 nsecs_to_jiffies64(u64 n)
{
    // Spans below 4.3 s, the common ones, divide in one word: by a constant, a multiplication
    // rather than the 64-bit division routine.
    if (!(n >> 32))
        return u32(n) / u32(TICK_NSEC);
    return n / TICK_NSEC;
}
unsigned long nsecs_to_jiffies(u64 n) { return static_cast<unsigned long>(u32(nsecs_to_jiffies64(n))); }

unsigned long jiffies_to_clock_t(unsigned long j)
{
    return static_cast<unsigned long>(u32(u64(u32(j)) * TICK_NSEC / (NSEC_PER_SEC / USER_HZ)));
}

u64 jiffies_64_to_clock_t(u64 j) { return j * TICK_NSEC / (NSEC_PER_SEC / USER_HZ); }

unsigned long clock_t_to_jiffies(unsigned long x)
{
    if (u32(x) > 1717986899u)  // 0xffffffff / 250 × 100
        return 0xffffffffUL;
    return static_cast<unsigned long>(u64(u32(x)) * HZ / USER_HZ);
}

u64 nsec_to_clock_t(u64 n) { return n / (NSEC_PER_SEC / USER_HZ); }
u64 nsec_to_clock_ticks(u64 n) { return n / (NSEC_PER_SEC / USER_HZ); }

unsigned long timespec64_to_jiffies(const timespec64* ts)
{
    // Any seconds outside 0..2^32 - 1 saturate like the largest convertible count.
    u64 sec = u64(ts->tv_sec);
    if (sec >> 32)
        sec = MAX_SEC_IN_JIFFIES;
    return static_cast<unsigned long>(seconds_ns_to_jiffies(sec, u32(ts->tv_nsec)));
}

unsigned long timeval_to_jiffies(const kernel_old_timeval* tv)
{
    u64 sec = u64(u32(tv->tv_sec));
    return static_cast<unsigned long>(seconds_ns_to_jiffies(sec, u64(u32(tv->tv_usec)) * NSEC_PER_USEC));
}

void jiffies_to_timespec64(unsigned long j, timespec64* ts)
{
    u64 ns = u64(u32(j)) * TICK_NSEC;
    ts->tv_sec = s64(ns / u64(NSEC_PER_SEC));
    ts->tv_nsec = s32(ns % u64(NSEC_PER_SEC));
}

void jiffies_to_timeval(unsigned long j, kernel_old_timeval* tv)
{
    timespec64 ts;
    jiffies_to_timespec64(j, &ts);
    tv->tv_sec = long(ts.tv_sec);
    tv->tv_usec = ts.tv_nsec / NSEC_PER_USEC;
}

timespec32_value ns_to_timespec(s64 ns)
{
    timespec64 ts = ns_to_timespec64(ns);
    return {s32(ts.tv_sec), ts.tv_nsec};
}

kernel_old_timeval ns_to_timeval(s64 ns)
{
    timespec64 ts = ns_to_timespec64(ns);
    return {long(ts.tv_sec), long(ts.tv_nsec / NSEC_PER_USEC)};
}

kernel_old_timeval ns_to_kernel_old_timeval(s64 ns) { return ns_to_timeval(ns); }

timespec64 timespec64_add_saturate(timespec64 a, timespec64 b)
{
    timespec64 sum;
    // The seconds add with wrap-round, as the overflow test below expects.
    s64 sec = s64(u64(a.tv_sec) + u64(b.tv_sec));
    set_normalized_timespec64(&sum, sec, s64(a.tv_nsec) + b.tv_nsec);
    if (sum.tv_sec < a.tv_sec || sum.tv_sec < b.tv_sec)
        return {KTIME_MAX, 0};
    return sum;
}

s64 mktime64(unsigned year, unsigned mon, unsigned day, unsigned hour, unsigned min, unsigned sec)
{
    // March is month 1 and February month 12, so the leap day is the last of the year.
    if (int(mon -= 2) <= 0) {
        mon += 12;
        year -= 1;
    }
    s64 days = s64(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + s64(year) * 365 - 719499;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

// ---- user copies ----

int get_timespec64(timespec64* ts, const timespec64_record __user* uts)
{
    timespec64_record rec;
    if (user_copy_in(&rec, uts, sizeof(rec)))
        return -EFAULT;
    ts->tv_sec = rec.sec;
    // Only the low word of the nanoseconds counts, as a 32-bit program writes it.
    ts->tv_nsec = s32(u32(u64(rec.nsec)));
    return 0;
}

int put_timespec64(const timespec64* ts, timespec64_record __user* uts)
{
    timespec64_record rec = {ts->tv_sec, ts->tv_nsec};
    return user_copy_out(uts, &rec, sizeof(rec)) ? -EFAULT : 0;
}

int get_itimerspec64(itimerspec64* it, const itimerspec64_record __user* uit)
{
    int err = get_timespec64(&it->it_interval, &uit->it_interval);
    if (err)
        return err;
    return get_timespec64(&it->it_value, &uit->it_value);
}

int put_itimerspec64(const itimerspec64* it, itimerspec64_record __user* uit)
{
    int err = put_timespec64(&it->it_interval, &uit->it_interval);
    if (err)
        return err;
    return put_timespec64(&it->it_value, &uit->it_value);
}

int get_old_timespec32(timespec64* ts, const timespec32_record __user* uts)
{
    timespec32_record rec;
    if (user_copy_in(&rec, uts, sizeof(rec)))
        return -EFAULT;
    ts->tv_sec = rec.sec;  // sign-extended
    ts->tv_nsec = rec.nsec;
    return 0;
}

int put_old_timespec32(const timespec64* ts, timespec32_record __user* uts)
{
    timespec32_record rec = {s32(ts->tv_sec), ts->tv_nsec};
    return user_copy_out(uts, &rec, sizeof(rec)) ? -EFAULT : 0;
}

int get_old_itimerspec32(itimerspec64* it, const itimerspec32_record __user* uit)
{
    int err = get_old_timespec32(&it->it_interval, &uit->it_interval);
    if (err)
        return err;
    return get_old_timespec32(&it->it_value, &uit->it_value);
}

int put_old_itimerspec32(const itimerspec64* it, itimerspec32_record __user* uit)
{
    int err = put_old_timespec32(&it->it_interval, &uit->it_interval);
    if (err)
        return err;
    return put_old_timespec32(&it->it_value, &uit->it_value);
}

// ---- setting the clock and the time zone ----

int do_sys_settimeofday64(const timespec64* ts, const kernel_timezone* tz)
{
    if (ts && (ts->tv_sec < 0 || u32(ts->tv_nsec) >= u32(NSEC_PER_SEC) ||
               ts->tv_sec > TIME_SETTOD_SEC_MAX))
        return -EINVAL;
    int err = cap_check_settime(ts, tz);
    if (err)
        return err;
    if (tz) {
        if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
            return -EINVAL;
        sys_tz = *tz;
        // The vDSO's data page carries a copy for gettimeofday in user space.
        vdso_update_timezone();
        if (tz_first_set) {
            tz_first_set = false;
            if (!ts) {
                timekeeping_warp_clock();
                return 0;
            }
        }
    }
    if (ts)
        return do_settimeofday64(ts);
    return 0;
}

// ---- system calls ----

long sys_time(s32 __user* tloc)
{
    s64 now = ktime_get_real_seconds();
    if (tloc) {
        if (!user_range_ok(tloc, sizeof(*tloc)) || put_user(s32(now), tloc))
            return -EFAULT;
    }
    // A time with the top bit set is a count, not an error number.
    syscall_mark_success();
    return long(s32(now));
}

long sys_stime(const s32 __user* tptr)
{
    s32 sec;
    if (user_copy_in(&sec, tptr, sizeof(sec)))
        return -EFAULT;
    timespec64 ts = {sec, 0};
    int err = cap_check_settime(&ts, nullptr);
    if (err)
        return err;
    return do_settimeofday64(&ts);
}

long sys_gettimeofday(timeval32_record __user* tv, timezone_record __user* tz)
{
    if (tv) {
        timespec64 ts;
        ktime_get_real_ts64(&ts);
        timeval32_record rec = {s32(ts.tv_sec), s32(ts.tv_nsec / NSEC_PER_USEC)};
        if (user_copy_out(tv, &rec, sizeof(rec)))
            return -EFAULT;
    }
    if (tz) {
        timezone_record rec = {sys_tz.tz_minuteswest, sys_tz.tz_dsttime};
        if (user_copy_out(tz, &rec, sizeof(rec)))
            return -EFAULT;
    }
    return 0;
}

long sys_settimeofday(const timeval32_record __user* tv, const timezone_record __user* tz)
{
    timespec64 new_ts;
    kernel_timezone new_tz;
    if (tv) {
        timeval32_record rec;
        if (user_copy_in(&rec, tv, sizeof(rec)))
            return -EFAULT;
        if (rec.sec < 0 || u32(rec.usec) >= 1000000u)
            return -EINVAL;
        new_ts = {rec.sec, s32(rec.usec * NSEC_PER_USEC)};
    }
    if (tz) {
        timezone_record rec;
        if (user_copy_in(&rec, tz, sizeof(rec)))
            return -EFAULT;
        new_tz = {rec.tz_minuteswest, rec.tz_dsttime};
    }
    return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long sys_adjtimex(timex32_record __user* utp)
{
    kernel_timex tx;
    if (get_old_timex32(&tx, utp))
        return -EFAULT;
    int ret = ntp_adjtimex(&tx);
    if (put_old_timex32(utp, &tx))
        return -EFAULT;
    return ret;
}

}  // namespace varnu
