// The clock class's calendar: seconds since 1970-01-01 00:00:00 UTC to broken-down time and
// back, by the proleptic Gregorian calendar, and the validity test every time from a driver
// or from user space passes.
#include <varnu/errno.h>
#include <varnu/rtc.h>
#include <varnu/time.h>

namespace varnu {

namespace {

constexpr u8 rtc_days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr u16 rtc_ydays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr bool is_leap_year(unsigned year) { return (!(year % 4) && (year % 100)) || !(year % 400); }

// Leap years from year 1 up to and including y.
constexpr s64 leaps_thru_end_of(s64 y) { return y / 4 - y / 100 + y / 400; }

}  // namespace

int rtc_month_days(unsigned month, unsigned year)
{
    return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned day, unsigned month, unsigned year)
{
    return rtc_ydays[is_leap_year(year)][month] + int(day) - 1;
}

int rtc_valid_tm(const rtc_time* tm)
{
    // Comparisons are unsigned so that a negative field is out of range too.
    if (unsigned(tm->tm_year) - 70u > unsigned(0x7fffffff - 1900 - 70) || unsigned(tm->tm_mon) >= 12 ||
        tm->tm_mday < 1 ||
        tm->tm_mday > rtc_month_days(unsigned(tm->tm_mon), unsigned(tm->tm_year) + 1900) ||
        unsigned(tm->tm_hour) >= 24 || unsigned(tm->tm_min) >= 60 || unsigned(tm->tm_sec) >= 60)
        return -EINVAL;
    return 0;
}

void rtc_time64_to_tm(s64 t, rtc_time* tm)
{
    s64 days = t / 86400;
    s64 rest = t % 86400;
    tm->tm_wday = int((days + 4) % 7);  // 1970-01-01 was a Thursday
    s64 year = 1970 + days / 365;
    days -= (year - 1970) * 365 + leaps_thru_end_of(year - 1) - leaps_thru_end_of(1969);
    while (days < 0) {
        year--;
        days += is_leap_year(unsigned(year)) ? 366 : 365;
    }
    tm->tm_year = int(year - 1900);
    tm->tm_yday = int(days + 1);
    int month = 0;
    for (; month < 11; month++) {
        int left = int(days) - rtc_month_days(unsigned(month), unsigned(year));
        if (left < 0)
            break;
        days = left;
    }
    tm->tm_mon = month;
    tm->tm_mday = int(days + 1);
    tm->tm_hour = int(rest / 3600);
    rest -= s64(tm->tm_hour) * 3600;
    tm->tm_min = int(rest / 60);
    tm->tm_sec = int(rest - s64(tm->tm_min) * 60);
    tm->tm_isdst = 0;
}

s64 rtc_tm_to_time64(const rtc_time* tm)
{
    return mktime64(unsigned(tm->tm_year) + 1900, unsigned(tm->tm_mon) + 1, unsigned(tm->tm_mday),
                    unsigned(tm->tm_hour), unsigned(tm->tm_min), unsigned(tm->tm_sec));
}

ktime_t rtc_tm_to_ktime(rtc_time tm)
{
    s64 secs = rtc_tm_to_time64(&tm);
    // Beyond what 64-bit nanoseconds hold: the largest time, never a wrapped one.
    if (secs >= KTIME_MAX / s64(NSEC_PER_SEC))
        return KTIME_MAX;
    return secs * s64(NSEC_PER_SEC);
}

rtc_time rtc_ktime_to_tm(ktime_t kt)
{
    timespec64 ts = ns_to_timespec64(kt);
    // An alarm must not fire early: a fraction of a second rounds up.
    if (ts.tv_nsec)
        ts.tv_sec++;
    rtc_time ret;
    rtc_time64_to_tm(ts.tv_sec, &ret);
    return ret;
}

}  // namespace varnu
