// The fixed time conversions, the calendar conversion, the time-record copies and the oldest
// clock calls: their rounding, saturation, range checks and the time zone's first setting.
#include <gtest/gtest.h>

#include <host_cred.h>
#include <host_hooks.h>
#include <host_time.h>
#include <host_vdso.h>
#include <host_uaccess.h>
#include <asm/syscall.h>
#include <varnu/clocksource.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/workqueue.h>

using namespace varnu;

namespace {

// A jiffy is 4 ms here and a started one counts in full, so that a timeout is not cut short: 5 ms
// gives (5 + 3) / 4 = 2. A millisecond count with its top bit set is negative as an int and gives
// the cap 0x3ffffffe instead of a quotient.
TEST(TimeConversions, JiffiesFromMillisecondsAndMicrosecondsRoundUpAndSaturate)
{
    struct {
        unsigned ms;
        unsigned long j;
    } ms_cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {0x7fffffff, 0x20000000}, {0x80000000u, 0x3ffffffe}};
    for (auto& c : ms_cases)
        EXPECT_EQ(__msecs_to_jiffies(c.ms), c.j) << c.ms;
    // The cut-off equals 0x3ffffffe jiffies times 4000 us, kept to 32 bits: 0xffffe0c0. That value
    // itself is still divided, 4294959296 / 4000 rounding up to 1073740, while one microsecond
    // more gives the cap.
    struct {
        unsigned us;
        unsigned long j;
    } us_cases[] = {{1, 1}, {4000, 1}, {4001, 2}, {0xffffe0c0u, 1073740}, {0xffffe0c1u, 0x3ffffffe}};
    for (auto& c : us_cases)
        EXPECT_EQ(__usecs_to_jiffies(c.us), c.j) << c.us;
    EXPECT_EQ(jiffies_to_usecs(3), 12000u);
}

TEST(TimeConversions, TimespecToJiffiesRoundsNanosecondsUpAndCapsSeconds)
{
    // Each second adds 250 jiffies and the nanoseconds are rounded up on their own, so {1, 1} is
    // 250 + 1. The cap 0x3fffffb6 is 4294967 * 250, which the row before the capped ones also
    // reaches, since 999999999 ns round up to 250. The result therefore does not drop where the
    // cap takes over.
    struct {
        s64 sec;
        s32 nsec;
        unsigned long j;
    } cases[] = {
        {0, 0, 0},
        {1, 1, 251},
        {0, 4000000, 1},
        {0, 4000001, 2},
        {4294966, 999999999, 4294966ul * 250 + 250},
        {4294967, 0, 0x3fffffb6},
        {s64(1) << 32, 0, 0x3fffffb6},  // a high word alone is too large
    };
    for (auto& c : cases) {
        timespec64 ts = {c.sec, c.nsec};
        EXPECT_EQ(timespec64_to_jiffies(&ts), c.j) << c.sec << "." << c.nsec;
    }
    // The microsecond part rounds up in the same way: 2 * 250 jiffies, plus one for the single
    // microsecond.
    kernel_old_timeval tv = {2, 1};
    EXPECT_EQ(timeval_to_jiffies(&tv), 501u);
}

TEST(TimeConversions, ClockTicksTruncateBetweenTheTwoRates)
{
    EXPECT_EQ(jiffies_to_clock_t(5), 2u);  // 20 ms is two 10-ms ticks
    EXPECT_EQ(jiffies_64_to_clock_t(250), 100u);
    EXPECT_EQ(clock_t_to_jiffies(3), 7u);  // 7.5 jiffies truncated
    // 1717986899 * 5 / 2 is 4294967247.5, truncated. One tick more would be 4294967250 and still
    // fit 32 bits, yet it saturates: the limit matches 0xffffffff / 250 * 100 worked out in
    // integer steps.
    EXPECT_EQ(clock_t_to_jiffies(1717986899), 4294967247u);
    EXPECT_EQ(clock_t_to_jiffies(1717986900), 0xffffffffu);
    EXPECT_EQ(nsec_to_clock_t(29999999), 2u);
    EXPECT_EQ(nsecs_to_jiffies64(7999999), 1u);
    // Either side of the one-word span.
    EXPECT_EQ(nsecs_to_jiffies64(0xffffffffu), 1073u);
    EXPECT_EQ(nsecs_to_jiffies64(u64(1) << 32), 1073u);
    // What the high word leaves over has to join the low word. 1 << 32 is 1073 jiffies and 2967296
    // ns; with 3999999 ns more the remainder is 6967295, which holds one further jiffy.
    EXPECT_EQ(nsecs_to_jiffies64(u64(1) << 32 | 3999999), 1074u);
    EXPECT_EQ(nsecs_to_jiffies64(u64(3) << 40), 824633u);
    // The argument is worth 2^32 + 1 jiffies, and an unsigned long of 32 bits keeps just the 1.
    EXPECT_EQ(nsecs_to_jiffies((u64(1) << 32) * TICK_NSEC + TICK_NSEC), 1u);  // low word only
    EXPECT_EQ(jiffies64_to_nsecs(3), 12000000u);
}

// Rounding goes towards minus infinity, which keeps the fraction within 0 to 999999999 for
// negative times too: -1 ns is second -1 plus 999999999 ns.
TEST(TimeConversions, NanosecondsFloorIntoSecondsAndFractions)
{
    struct {
        s64 ns;
        s64 sec;
        s32 nsec;
    } cases[] = {{0, 0, 0}, {-1, -1, 999999999}, {1999999999, 1, 999999999}, {-1000000000, -1, 0}};
    for (auto& c : cases) {
        timespec64 ts = ns_to_timespec64(c.ns);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
    }
    // -1500 ns is -1 s plus 999998500 ns, and those 999998.5 us are truncated after the floor, not
    // before it.
    kernel_old_timeval tv = ns_to_timeval(-1500);
    EXPECT_EQ(tv.tv_sec, -1);
    EXPECT_EQ(tv.tv_usec, 999998);
    timespec64 j;
    jiffies_to_timespec64(251, &j);
    EXPECT_EQ(j.tv_sec, 1);
    EXPECT_EQ(j.tv_nsec, 4000000);
}

TEST(TimeConversions, SaturatingAddStopsAtTheLargestTime)
{
    // One second more than KTIME_MAX would overflow the signed seconds. The sum stays at the
    // maximum with a zero fraction instead of turning negative.
    timespec64 a = {KTIME_MAX, 0}, b = {1, 0};
    timespec64 sum = timespec64_add_saturate(a, b);
    EXPECT_EQ(sum.tv_sec, KTIME_MAX);
    EXPECT_EQ(sum.tv_nsec, 0);
    // Below the limit the fractions carry as usual: 600000000 + 700000000 ns is one second and
    // 300000000 ns.
    sum = timespec64_add_saturate({1, 600000000}, {2, 700000000});
    EXPECT_EQ(sum.tv_sec, 4);
    EXPECT_EQ(sum.tv_nsec, 300000000);
}

TEST(TimeConversions, CalendarToSeconds)
{
    // The last row is one second beyond the signed 32-bit range, so the sum has to be formed in 64
    // bits.
    struct {
        unsigned y, mon, d, h, min, s;
        s64 expect;
    } cases[] = {
        {1970, 1, 1, 0, 0, 0, 0},
        {2000, 3, 1, 0, 0, 0, 951868800},
        {2000, 2, 29, 23, 59, 59, 951868799},  // the leap day is the last of its year
        {1999, 12, 31, 24, 0, 0, 946684800},   // hour 24 is the next midnight
        {2038, 1, 19, 3, 14, 8, 0x80000000ll},
    };
    for (auto& c : cases)
        EXPECT_EQ(mktime64(c.y, c.mon, c.d, c.h, c.min, c.s), c.expect) << c.y << "-" << c.mon << "-" << c.d;
}

TEST(TimeRecords, CopiesUseTheUserLayoutsAndStopAtTheFirstFault)
{
    timespec64_record rec64 = {-5, (s64(0x12345678) << 32) | 999};  // only the low word counts
    timespec64 ts;
    ASSERT_EQ(get_timespec64(&ts, &rec64), 0);
    EXPECT_EQ(ts.tv_sec, -5);
    EXPECT_EQ(ts.tv_nsec, 999);

    timespec32_record rec32 = {-2, 7};
    ASSERT_EQ(get_old_timespec32(&ts, &rec32), 0);
    EXPECT_EQ(ts.tv_sec, -2);  // sign-extended
    // 0x100000005 is 2^32 + 5. The old layout has no room for the high word, and the copy still
    // reports success.
    ts.tv_sec = 0x100000005ll;
    ASSERT_EQ(put_old_timespec32(&ts, &rec32), 0);
    EXPECT_EQ(rec32.sec, 5);  // truncated to the low word

    itimerspec32_record it = {{1, 2}, {3, 4}};
    itimerspec64 k;
    ASSERT_EQ(get_old_itimerspec32(&k, &it), 0);
    EXPECT_EQ(k.it_interval.tv_sec, 1);
    EXPECT_EQ(k.it_value.tv_nsec, 4);

    // The value half is unwritable: the interval is copied, then the copy fails.
    itimerspec64_record out = {};
    // Copies that touch this range fail. Covering just the second half of the record shows that
    // the two halves are written in order and that the first is not undone.
    host::user_unmapped = reinterpret_cast<const char*>(&out.it_value);
    host::user_unmapped_len = sizeof(out.it_value);
    EXPECT_EQ(put_itimerspec64(&k, &out), -EFAULT);
    // The range is global to the host, so it must be cleared or later tests would fault on a stale
    // address. The check above is an EXPECT, which lets control reach this line even when it
    // fails.
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    EXPECT_EQ(out.it_interval.sec, 1);
    EXPECT_EQ(out.it_value.sec, 0);
}

// The clock calls over the jiffies clocksource, from a fresh timekeeping state and time zone.
struct ClockCalls : ::testing::Test {
    void SetUp() override
    {
        workqueue_host_setup();
        timekeeping_boot_init();
        ASSERT_EQ(timekeeping_switch_source(default_clocksource()), 0);
        // The zone and the mark that one has been set outlive a test, so both ends of the fixture
        // reset them; otherwise the warp test would depend on which test ran first.
        host::time_zone_reset();
    }
    void TearDown() override
    {
        workqueue_host_run_pending();
        host::time_zone_reset();
    }
};

TEST_F(ClockCalls, SettimeofdayRejectsOutOfRangeValuesBeforeChangingAnything)
{
    timespec64 before;
    ktime_get_real_ts64(&before);
    timeval32_record bad_usec = {100, 1000000};
    EXPECT_EQ(sys_settimeofday(&bad_usec, nullptr), -EINVAL);
    timeval32_record negative = {-1, 0};
    EXPECT_EQ(sys_settimeofday(&negative, nullptr), -EINVAL);
    // These seconds do not fit a signed 32-bit field, so the value goes straight to the 64-bit
    // call.
    timespec64 too_late = {8277292036ll, 0};
    EXPECT_EQ(do_sys_settimeofday64(&too_late, nullptr), -EINVAL);
    timeval32_record ok = {1000, 0};
    // The time in this pair is valid and the zone alone is bad, 901 minutes being one more than 15
    // hours. The call is refused as a whole.
    timezone_record far_west = {901, 0};
    EXPECT_EQ(sys_settimeofday(&ok, &far_west), -EINVAL);
    EXPECT_EQ(sys_settimeofday(nullptr, nullptr), 0);
    timespec64 after;
    ktime_get_real_ts64(&after);
    EXPECT_LT(after.tv_sec - before.tv_sec, 2);
    EXPECT_EQ(sys_tz.tz_minuteswest, 0);
}

TEST_F(ClockCalls, SettingTheClockNeedsThePrivilege)
{
    host::cred_scope as;
    as.unprivileged();
    // Both values are well formed, so the refusals below come from the missing privilege and not
    // from a range check.
    timeval32_record tv = {5000, 0};
    EXPECT_EQ(sys_settimeofday(&tv, nullptr), -EPERM);
    s32 t = 5000;
    EXPECT_EQ(sys_stime(&t), -EPERM);
}

TEST_F(ClockCalls, TimeAndGettimeofdayReportWhatWasSet)
{
    timeval32_record tv = {1700000000, 250000};
    timezone_record tz = {-120, 1};
    // The counter runs on across tests, so the difference is checked and not its value.
    int published = host::vdso_timezone_updates;
    // This is the first zone since the reset, but it comes together with a time, so no warp is
    // applied: the seconds read back as 1700000000, not shifted by 120 minutes.
    ASSERT_EQ(sys_settimeofday(&tv, &tz), 0);
    EXPECT_EQ(host::vdso_timezone_updates, published + 1) << "the vDSO's copy follows";
    timeval32_record got;
    timezone_record got_tz;
    ASSERT_EQ(sys_gettimeofday(&got, &got_tz), 0);
    // Equality holds while the reads follow within 750 ms of the set, because the clock started at
    // 250000 us. The microseconds can only be bounded from below.
    EXPECT_EQ(got.sec, 1700000000);
    EXPECT_GE(got.usec, 250000);
    EXPECT_EQ(got_tz.tz_minuteswest, -120);
    EXPECT_EQ(got_tz.tz_dsttime, 1);

    s32 stored = 0;
    // Cleared first, so that finding the flag afterwards proves that sys_time raised it.
    get_current()->work_flags &= ~static_cast<unsigned long>(WF_NO_ERROR);
    EXPECT_EQ(sys_time(&stored), 1700000000);
    EXPECT_EQ(stored, 1700000000);
    EXPECT_TRUE(get_current()->work_flags & WF_NO_ERROR);
    get_current()->work_flags &= ~static_cast<unsigned long>(WF_NO_ERROR);

    // The pointer names the last four bytes of the address space, too few for a record of seconds
    // and microseconds.
    EXPECT_EQ(sys_gettimeofday(reinterpret_cast<timeval32_record*>(~0ul - 3), nullptr), -EFAULT);
}

TEST_F(ClockCalls, TimeWithTheTopBitSetIsACountNotAnError)
{
    s32 t = s32(0x90000000u);
    ASSERT_EQ(sys_stime(&t), -EINVAL);  // negative as a 32-bit time: refused by the clock
    timespec64 late = {0x90000000ll, 0};
    ASSERT_EQ(do_settimeofday64(&late), 0);
    get_current()->work_flags &= ~static_cast<unsigned long>(WF_NO_ERROR);
    // As a 32-bit long this count is negative and looks like an error return. The flag is what
    // marks it as a value, and the cast compares it without its sign.
    long r = sys_time(nullptr);
    EXPECT_EQ(u32(r), 0x90000000u);
    EXPECT_TRUE(get_current()->work_flags & WF_NO_ERROR);
    get_current()->work_flags &= ~static_cast<unsigned long>(WF_NO_ERROR);
}

TEST_F(ClockCalls, OnlyTheFirstTimeZoneAloneWarpsTheClock)
{
    // The fixture starts from the boot state, in which no time zone has been set yet.
    timespec64 t0;
    ktime_get_real_ts64(&t0);
    timezone_record tz = {60, 0};
    ASSERT_EQ(sys_settimeofday(nullptr, &tz), 0);
    timespec64 t1;
    ktime_get_real_ts64(&t1);
    // 60 minutes west moves the clock forward by 60 * 60 = 3600 s. The upper bound leaves room for
    // the time that passes between the two reads.
    EXPECT_GE(t1.tv_sec - t0.tv_sec, 3600);
    EXPECT_LT(t1.tv_sec - t0.tv_sec, 3602);
    // The same zone again must not shift the clock a second time, or each repeated call would add
    // another hour.
    ASSERT_EQ(sys_settimeofday(nullptr, &tz), 0);
    timespec64 t2;
    ktime_get_real_ts64(&t2);
    EXPECT_LT(t2.tv_sec - t1.tv_sec, 2);
}

}  // namespace
