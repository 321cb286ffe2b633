// The calendar breakdown against the host C library's over a sweep of times far before and
// after 1970, the documented edge rows, and the timecounter's fraction carry and stamps from
// before its last read.
#include <gtest/gtest.h>

#include <ctime>

#include <varnu/calendar.h>
#include <varnu/timecounter.h>

using namespace varnu;

namespace {

struct civil {
    int year, mon, mday, hour, min, sec, wday, yday;
};

civil of(s64 t, int offset)
{
    varnu::tm r;
    time64_to_tm(t, offset, &r);
    return {int(r.tm_year) + 1900, r.tm_mon, r.tm_mday, r.tm_hour, r.tm_min, r.tm_sec, r.tm_wday, r.tm_yday};
}

TEST(Time64ToTm, EdgeRows)
{
    const struct {
        s64 t;
        int offset;
        civil want;
    } cases[] = {
        {0, 0, {1970, 0, 1, 0, 0, 0, 4, 0}},
        {-1, 0, {1969, 11, 31, 23, 59, 59, 3, 364}},
        {951782400, 0, {2000, 1, 29, 0, 0, 0, 2, 59}},      // leap day of a year divisible by 400
        {4107542400, 0, {2100, 2, 1, 0, 0, 0, 1, 59}},      // 2100 is no leap year
        {84600, 3600, {1970, 0, 2, 0, 30, 0, 5, 1}},        // 23:30 plus an hour
        {3600, -7200, {1969, 11, 31, 23, 0, 0, 3, 364}},    // a negative offset goes back a day
        {-2208988800, 0, {1900, 0, 1, 0, 0, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        civil got = of(c.t, c.offset);
        EXPECT_EQ(got.year, c.want.year) << c.t;
        EXPECT_EQ(got.mon, c.want.mon) << c.t;
        EXPECT_EQ(got.mday, c.want.mday) << c.t;
        EXPECT_EQ(got.hour, c.want.hour) << c.t;
        EXPECT_EQ(got.min, c.want.min) << c.t;
        EXPECT_EQ(got.sec, c.want.sec) << c.t;
        EXPECT_EQ(got.wday, c.want.wday) << c.t;
        EXPECT_EQ(got.yday, c.want.yday) << c.t;
    }
}

TEST(Time64ToTm, MatchesTheHostCalendar)
{
    // Steps of a prime number of seconds cover every time of day and month boundary in turn.
    for (s64 t = -5000000000ll; t < 12000000000ll; t += 7777777) {
        std::time_t ht = std::time_t(t);
        if (s64(ht) != t)
            continue;  // beyond a 32-bit host's own calendar: nothing to compare with
        std::tm h;
        ASSERT_NE(gmtime_r(&ht, &h), nullptr);
        civil got = of(t, 0);
        ASSERT_EQ(got.year, h.tm_year + 1900) << t;
        ASSERT_EQ(got.mon, h.tm_mon) << t;
        ASSERT_EQ(got.mday, h.tm_mday) << t;
        ASSERT_EQ(got.hour, h.tm_hour) << t;
        ASSERT_EQ(got.min, h.tm_min) << t;
        ASSERT_EQ(got.sec, h.tm_sec) << t;
        ASSERT_EQ(got.wday, h.tm_wday) << t;
        ASSERT_EQ(got.yday, h.tm_yday) << t;
    }
}

u64 counter;
u64 read_counter(const cyclecounter*) { return counter; }

// 1.5 ns per cycle (mult 3, shift 1) on a 16-bit counter.
constexpr cyclecounter CC = {read_counter, 0xffff, 3, 1};

TEST(Timecounter, CarriesTheFractionAndWraps)
{
    counter = 0xfff0;
    timecounter tc;
    timecounter_init(&tc, &CC, 1000);
    EXPECT_EQ(tc.mask, 1u);
    counter += 1;
    EXPECT_EQ(timecounter_read(&tc), 1001u);  // 1.5 ns: the half is carried
    counter += 1;
    EXPECT_EQ(timecounter_read(&tc), 1003u);  // 3 ns for two cycles
    counter = (counter + 0x20) & 0xffff;       // across the counter's wrap
    EXPECT_EQ(timecounter_read(&tc), 1003u + 48);
}

TEST(Timecounter, StampsBeforeAndAfterTheLastRead)
{
    counter = 100;
    timecounter tc;
    timecounter_init(&tc, &CC, 1000000);
    counter = 200;
    u64 now = timecounter_read(&tc);
    EXPECT_EQ(now, 1000150u);
    EXPECT_EQ(timecounter_cyc2time(&tc, 210), now + 15);
    EXPECT_EQ(timecounter_cyc2time(&tc, 190), now - 15) << "a stamp slightly older than the read";
    EXPECT_EQ(timecounter_cyc2time(&tc, (200 - 1000) & 0xffff), now - 1500) << "older across the wrap";
    EXPECT_EQ(timecounter_read(&tc), now) << "stamps change nothing";
}

}  // namespace
