// The clock class's calendar: conversions both ways across leap days and centuries, the
// validity test's limits, and the kernel-time conversions that must never wrap or fire early.
#include <gtest/gtest.h>

#include <varnu/errno.h>
#include <varnu/rtc.h>

using namespace varnu;

namespace {

struct date {
    int year, mon, mday, hour, min, sec, wday, yday;
};

TEST(RtcCalendar, SecondsToBrokenDownTime)
{
    const struct {
        s64 secs;
        date d;
    } cases[] = {
        {0, {1970, 0, 1, 0, 0, 0, 4, 1}},                  // the epoch, a Thursday
        {951782400, {2000, 1, 29, 0, 0, 0, 2, 60}},        // a leap day of a 400-year leap year
        {4107542399, {2100, 1, 28, 23, 59, 59, 0, 59}},    // 2100 is no leap year
        {4107542400, {2100, 2, 1, 0, 0, 0, 1, 60}},
        {68255999, {1972, 1, 29, 23, 59, 59, 2, 60}},      // the first leap day after the epoch
        {946684799, {1999, 11, 31, 23, 59, 59, 5, 365}},   // December takes the rest
        {978220800, {2000, 11, 31, 0, 0, 0, 0, 366}},      // day 366 of a leap year
        {2147483647, {2038, 0, 19, 3, 14, 7, 2, 19}},
        {253402300799, {9999, 11, 31, 23, 59, 59, 5, 365}},
    };
    for (const auto& c : cases) {
        rtc_time tm;
        memset(&tm, 0x5a, sizeof(tm));
        rtc_time64_to_tm(c.secs, &tm);
        EXPECT_EQ(tm.tm_year + 1900, c.d.year) << c.secs;
        EXPECT_EQ(tm.tm_mon, c.d.mon) << c.secs;
        EXPECT_EQ(tm.tm_mday, c.d.mday) << c.secs;
        EXPECT_EQ(tm.tm_hour, c.d.hour) << c.secs;
        EXPECT_EQ(tm.tm_min, c.d.min) << c.secs;
        EXPECT_EQ(tm.tm_sec, c.d.sec) << c.secs;
        EXPECT_EQ(tm.tm_wday, c.d.wday) << c.secs;
        EXPECT_EQ(tm.tm_yday, c.d.yday) << c.secs;
        EXPECT_EQ(tm.tm_isdst, 0) << c.secs;
        EXPECT_EQ(rtc_valid_tm(&tm), 0) << c.secs;
        EXPECT_EQ(rtc_tm_to_time64(&tm), c.secs) << "round trip of " << c.secs;
    }
}

TEST(RtcCalendar, EveryDayOfFourCenturiesRoundTrips)
{
    // 1970 to 2370 covers every leap rule; each day's noon comes back to the same second and
    // the day of year counts up without a gap.
    int last_yday = 0, last_year = 1969;
    for (s64 day = 0; day < 146097; day++) {
        s64 secs = day * 86400 + 43200;
        rtc_time tm;
        rtc_time64_to_tm(secs, &tm);
        ASSERT_EQ(rtc_tm_to_time64(&tm), secs) << day;
        ASSERT_EQ(tm.tm_yday, tm.tm_year + 1900 == last_year ? last_yday + 1 : 1) << day;
        ASSERT_EQ(tm.tm_yday, rtc_year_days(unsigned(tm.tm_mday), unsigned(tm.tm_mon), unsigned(tm.tm_year) + 1900) + 1);
        ASSERT_EQ(tm.tm_wday, int((day + 4) % 7));
        last_yday = tm.tm_yday;
        last_year = tm.tm_year + 1900;
    }
}

TEST(RtcCalendar, MonthAndYearDays)
{
    EXPECT_EQ(rtc_month_days(1, 2000), 29);
    EXPECT_EQ(rtc_month_days(1, 2100), 28);
    EXPECT_EQ(rtc_month_days(1, 2024), 29);
    EXPECT_EQ(rtc_month_days(1, 2023), 28);
    EXPECT_EQ(rtc_month_days(11, 2023), 31);
    EXPECT_EQ(rtc_month_days(3, 2024), 30);
    EXPECT_EQ(rtc_year_days(1, 0, 2023), 0);
    EXPECT_EQ(rtc_year_days(31, 11, 2023), 364);
    EXPECT_EQ(rtc_year_days(31, 11, 2024), 365);
    EXPECT_EQ(rtc_year_days(1, 2, 2024), 60);
}

TEST(RtcCalendar, ValidityLimits)
{
    const struct {
        const char* what;
        rtc_time tm;
        int expect;
    } cases[] = {
        {"29 Feb 2000", {0, 0, 0, 29, 1, 100}, 0},
        {"29 Feb 2100", {0, 0, 0, 29, 1, 200}, -EINVAL},
        {"year 69", {0, 0, 0, 1, 0, 69}, -EINVAL},
        {"year 70", {0, 0, 0, 1, 0, 70}, 0},
        {"the last year", {0, 0, 0, 1, 0, 2147481747}, 0},
        {"beyond the last year", {0, 0, 0, 1, 0, 2147481748}, -EINVAL},
        {"negative year", {0, 0, 0, 1, 0, -1}, -EINVAL},
        {"negative month", {0, 0, 0, 1, -1, 100}, -EINVAL},
        {"month 12", {0, 0, 0, 1, 12, 100}, -EINVAL},
        {"day 0", {0, 0, 0, 0, 0, 100}, -EINVAL},
        {"31 April", {0, 0, 0, 31, 3, 100}, -EINVAL},
        {"hour 24", {0, 0, 24, 1, 0, 100}, -EINVAL},
        {"minute 60", {0, 60, 0, 1, 0, 100}, -EINVAL},
        {"second 60", {60, 0, 0, 1, 0, 100}, -EINVAL},
        {"negative second", {-1, 0, 0, 1, 0, 100}, -EINVAL},
        {"23:59:59 31 Dec", {59, 59, 23, 31, 11, 100}, 0},
        // Day of week, day of year and the daylight flag are not looked at.
        {"odd week and year days", {0, 0, 0, 1, 0, 100, -7, 999, 5}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rtc_valid_tm(&c.tm), c.expect) << c.what;
}

TEST(RtcCalendar, KernelTimeSaturatesAndRoundsUp)
{
    rtc_time tm;
    rtc_time64_to_tm(9223372035, &tm);
    EXPECT_EQ(rtc_tm_to_ktime(tm), 9223372035ll * 1000000000ll);
    rtc_time64_to_tm(9223372036, &tm);
    EXPECT_EQ(rtc_tm_to_ktime(tm), KTIME_MAX);
    rtc_time64_to_tm(20000000000ll, &tm);
    EXPECT_EQ(rtc_tm_to_ktime(tm), KTIME_MAX);

    // An alarm must not ring early: any fraction of a second counts as the next second.
    const struct {
        ktime_t kt;
        s64 secs;
    } cases[] = {{0, 0}, {1, 1}, {999999999, 1}, {1000000000, 1}, {1000000001, 2}, {86400000000000ll, 86400}};
    for (const auto& c : cases) {
        rtc_time t = rtc_ktime_to_tm(c.kt);
        EXPECT_EQ(rtc_tm_to_time64(&t), c.secs) << c.kt;
    }
}

}  // namespace
