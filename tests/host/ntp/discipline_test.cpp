// The NTP discipline over the real timekeeper and a 1 MHz fake counter: adjtimex's checks
// and what each mode stores and reports, the phase and frequency loops, the single-shot slew,
// the error growth that unsynchronises the clock, leap seconds inserted and deleted at
// midnight, the hardware-clock write, and the tick-length boot option.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <varnu/capability.h>
#include <varnu/clocksource.h>
#include <varnu/errno.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/timex.h>
#include <varnu/workqueue.h>

#include <host_console.h>
#include <host_cred.h>
#include <host_hooks.h>
#include <host_uaccess.h>
#include <host_machine.h>
#include <host_ntp.h>

using namespace varnu;

namespace {

constexpr s64 DAY = 86400;
// 2026-12-28 00:00:00 UTC, a midnight.
constexpr s64 MIDNIGHT = 20815 * DAY;
constexpr u64 NOMINAL_TICK = u64(4000000) << 32;
constexpr s64 PPM = 65536;  // adjtimex's frequency unit: ppm with 16 fraction bits

u64 cycles;
u64 read_cycles(clocksource*) { return cycles; }

struct Ntp : ::testing::Test {
    clocksource cs = {};

    void SetUp() override
    {
        workqueue_host_setup();
        host::ntp_state_reset();
        cs.read = read_cycles;
        cs.mask = CLOCKSOURCE_MASK(64);
        cs.name = "fake";
        cs.rating = 100;
        cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES;
        __clocksource_update_freq_scale(&cs, 1, 1000000);
        // The hardware-clock write of an earlier case must not move this boot's time.
        host::persistent_clock_now = {};
        timekeeping_boot_init();
        cycles = 1000000;
        ASSERT_EQ(timekeeping_switch_source(&cs), 0);
    }
    void TearDown() override
    {
        workqueue_host_run_pending();
        host::ntp_state_reset();
        ASSERT_EQ(timekeeping_switch_source(default_clocksource()), 0);
    }

    static void set_wall(s64 sec, s32 nsec = 0)
    {
        timespec64 ts = {sec, nsec};
        ASSERT_EQ(do_settimeofday64(&ts), 0);
    }
    // Whole seconds of counter, each followed by the tick's accumulation.
    static void run_seconds(int n)
    {
        for (int i = 0; i < n; i++) {
            cycles += 1000000;
            wall_time_update();
        }
    }
    static kernel_timex adj(unsigned modes)
    {
        kernel_timex tx;
        memset(&tx, 0, sizeof(tx));
        tx.modes = modes;
        return tx;
    }
    static kernel_timex read_back()
    {
        kernel_timex tx = adj(0);
        EXPECT_GE(ntp_adjtimex(&tx), 0);
        return tx;
    }
    // A synchronised phase-locked loop, in nanoseconds or microseconds. The error estimate
    // starts at 0, as a daemon sets it: at its 16 s limit the next second unsynchronises.
    static void start_pll(int extra_status = 0, bool nano = true)
    {
        kernel_timex tx = adj(ADJ_STATUS | ADJ_MAXERROR | (nano ? ADJ_NANO : ADJ_MICRO));
        tx.status = STA_PLL | extra_status;
        ASSERT_GE(ntp_adjtimex(&tx), 0);
    }
};

TEST_F(Ntp, StartsUnsynchronisedWithTheNominalTick)
{
    kernel_timex tx = read_back();
    EXPECT_EQ(ntp_adjtimex(&tx), TIME_ERROR);
    EXPECT_EQ(tx.status, STA_UNSYNC);
    EXPECT_EQ(tx.maxerror, 16000000);
    EXPECT_EQ(tx.esterror, 16000000);
    EXPECT_EQ(tx.constant, 2);
    EXPECT_EQ(tx.precision, 1);
    EXPECT_EQ(tx.tolerance, 32768000);
    EXPECT_EQ(tx.tick, 10000);
    EXPECT_EQ(tx.freq, 0);
    EXPECT_EQ(ntp_current_tick_length(), NOMINAL_TICK);
    EXPECT_EQ(ntp_next_leap(), KTIME_MAX);
}

// Refusals come before anything changes: the frequency set first stays.
TEST_F(Ntp, RefusalsChangeNothing)
{
    kernel_timex f = adj(ADJ_FREQUENCY);
    f.freq = 10 * PPM;
    ASSERT_GE(ntp_adjtimex(&f), 0);

    const struct {
        const char* what;
        unsigned modes;
        long long tick;
        long long usec;
        bool unprivileged;
        int want;
    } cases[] = {
        {"adjtime form without an offset", 0x8000, 0, 0, false, -EINVAL},
        {"tick below 9000", ADJ_TICK | ADJ_FREQUENCY, 8999, 0, false, -EINVAL},
        {"tick above 11000", ADJ_TICK | ADJ_FREQUENCY, 11001, 0, false, -EINVAL},
        {"any change unprivileged", ADJ_FREQUENCY, 0, 0, true, -EPERM},
        {"adjtime slew unprivileged", ADJ_OFFSET_SINGLESHOT, 0, 0, true, -EPERM},
        {"offset step, microseconds out of range", ADJ_SETOFFSET | ADJ_FREQUENCY, 0, 1000000, false, -EINVAL},
        {"offset step, nanoseconds out of range", ADJ_SETOFFSET | ADJ_NANO, 0, 1000000000, false, -EINVAL},
        {"offset step, negative fraction", ADJ_SETOFFSET, 0, -1, false, -EINVAL},
    };
    for (const auto& c : cases) {
        host::cred_scope creds;
        if (c.unprivileged)
            creds.unprivileged();
        kernel_timex tx = adj(c.modes);
        tx.tick = c.tick;
        tx.time.tv_usec = c.usec;
        tx.freq = 400 * PPM;
        EXPECT_EQ(ntp_adjtimex(&tx), c.want) << c.what;
    }
    kernel_timex now = read_back();
    EXPECT_EQ(now.freq, 10 * PPM);
    EXPECT_EQ(now.tick, 10000);

    // Reading needs no privilege, the read-only adjtime form neither.
    host::cred_scope creds;
    creds.unprivileged();
    kernel_timex r = adj(0);
    EXPECT_EQ(ntp_adjtimex(&r), TIME_ERROR);
    kernel_timex ro = adj(ADJ_OFFSET_READONLY);
    EXPECT_EQ(ntp_adjtimex(&ro), TIME_ERROR);
}

TEST_F(Ntp, TickBoundsAreInclusive)
{
    for (long long tick : {9000ll, 11000ll}) {
        kernel_timex tx = adj(ADJ_TICK);
        tx.tick = tick;
        ASSERT_GE(ntp_adjtimex(&tx), 0) << tick;
        EXPECT_EQ(tx.tick, tick);
        // The USER_HZ tick scales the whole second: 100 ticks of `tick` µs.
        EXPECT_EQ(ntp_current_tick_length(), (u64(tick) * 100 * 1000 / 250) << 32) << tick;
    }
}

TEST_F(Ntp, FrequencyIsClampedAndReportedInPpm)
{
    const struct {
        long long in, reported;
        s64 tick_ns_delta;  // per 4 ms tick
    } cases[] = {
        {100 * PPM, 100 * PPM, 400},
        {-100 * PPM, -100 * PPM, -400},
        {1000 * PPM, 500 * PPM, 2000},    // beyond 500 ppm: clamped, not refused
        {-1000 * PPM, -500 * PPM, -2000},
        {0x7fffffffffffffffll, 500 * PPM, 2000},  // a 64-bit record cannot overflow the scaling
    };
    for (const auto& c : cases) {
        kernel_timex tx = adj(ADJ_FREQUENCY);
        tx.freq = c.in;
        ASSERT_GE(ntp_adjtimex(&tx), 0);
        EXPECT_EQ(tx.freq, c.reported) << c.in;
        EXPECT_EQ(ntp_current_tick_length(), u64(s64(NOMINAL_TICK) + (c.tick_ns_delta << 32))) << c.in;
    }
}

TEST_F(Ntp, TimeConstantIsOffsetInMicrosecondModeAndClamped)
{
    const struct {
        bool nano;
        long long in, stored;
    } cases[] = {
        {false, 3, 7}, {false, 20, 10}, {false, -10, 0}, {true, 3, 3}, {true, -1, 0}, {true, 11, 10},
    };
    for (const auto& c : cases) {
        kernel_timex tx = adj(ADJ_TIMECONST | (c.nano ? ADJ_NANO : ADJ_MICRO));
        tx.constant = c.in;
        ASSERT_GE(ntp_adjtimex(&tx), 0);
        EXPECT_EQ(tx.constant, c.stored) << c.in << (c.nano ? " ns" : " us");
    }
}

TEST_F(Ntp, TaiOffsetOutsideItsRangeIsIgnored)
{
    const struct {
        long long in;
        int tai;
    } cases[] = {{37, 37}, {100001, 37}, {-1, 37}, {100000, 100000}, {0, 0}};
    for (const auto& c : cases) {
        kernel_timex tx = adj(ADJ_TAI);
        tx.constant = c.in;
        ASSERT_GE(ntp_adjtimex(&tx), 0);
        EXPECT_EQ(tx.tai, c.tai) << c.in;
        EXPECT_EQ(ktime_get_with_offset(TK_OFFS_TAI) - ktime_get_real(), s64(c.tai) * NSEC_PER_SEC) << c.in;
    }
}

TEST_F(Ntp, OffsetIsClampedAndReportedWithItsSign)
{
    const struct {
        bool nano;
        long long in, reported;
    } cases[] = {
        {false, 300000, 300000},
        {false, 2000000, 500000},    // 1,000,000 µs at most, then the 500 ms phase limit
        {false, -2000000, -500000},
        {false, -300, -300},
        {true, -2000, -2000},
        {true, 900000000, 500000000},
    };
    for (const auto& c : cases) {
        host::ntp_state_reset();
        start_pll(0, c.nano);
        kernel_timex tx = adj(ADJ_OFFSET);
        tx.offset = c.in;
        ASSERT_GE(ntp_adjtimex(&tx), 0);
        EXPECT_EQ(tx.offset, c.reported) << c.in << (c.nano ? " ns" : " us");
        EXPECT_EQ(read_back().offset, c.reported) << c.in;
    }
}

TEST_F(Ntp, OffsetNeedsThePll)
{
    kernel_timex tx = adj(ADJ_OFFSET | ADJ_NANO);
    tx.offset = 1000000;
    ASSERT_GE(ntp_adjtimex(&tx), 0);
    EXPECT_EQ(tx.offset, 0);
    EXPECT_EQ(ntp_current_tick_length(), NOMINAL_TICK);
}

// Each second takes offset >> (2 + time constant) of the remaining phase into the tick.
TEST_F(Ntp, PhaseIsAppliedOverTheFollowingSeconds)
{
    set_wall(MIDNIGHT + 1000);
    start_pll();
    kernel_timex tx = adj(ADJ_OFFSET);
    tx.offset = 1000000;  // 1 ms: 4000 ns per tick over one second
    ASSERT_GE(ntp_adjtimex(&tx), 0);
    s64 remaining = s64(4000) << 32;
    for (int s = 0; s < 3; s++) {
        s64 chunk = remaining >> 4;
        remaining -= chunk;
        ntp_second_step(MIDNIGHT + 1001 + s);
        EXPECT_EQ(ntp_current_tick_length(), NOMINAL_TICK + u64(chunk)) << "second " << s;
    }
    EXPECT_EQ(read_back().offset, (remaining * 250) >> 32);
}

// The frequency step: the phase-locked loop for short intervals, plus the frequency-locked
// loop for long ones with STA_FLL; nothing while the frequency is held.
TEST_F(Ntp, FrequencyFollowsTheOffsetOverTheInterval)
{
    const struct {
        const char* what;
        int status;
        int secs;
        long long offset;
        long long freq;  // reported, ppm << 16
        bool mode;       // STA_MODE: the FLL was used
    } cases[] = {
        // 1000 ns x 16 s << 20: 3.90625 ns/s = 256 units.
        {"pll", 0, 16, 1000, 256, false},
        // 16 s is clamped at 2^(3+2) = 32 s only beyond it: 64 s counts as 32.
        {"pll clamped interval", 0, 64, 1000, 512, false},
        // FLL: 512000 << 30 / 512 = 250 ns/s; PLL: 512000 x 32 << 20 = 4000 ns/s.
        {"fll", STA_FLL, 512, 512000, 278528, true},
        // Without STA_FLL the FLL waits for intervals above 2048 s.
        {"fll not asked", 0, 512, 512000, 262144, false},
        {"frequency held", STA_FREQHOLD, 16, 1000, 0, false},
    };
    for (const auto& c : cases) {
        host::ntp_state_reset();
        set_wall(MIDNIGHT + 5000);
        start_pll(c.status);
        run_seconds(c.secs);
        kernel_timex tx = adj(ADJ_OFFSET);
        tx.offset = c.offset;
        ASSERT_GE(ntp_adjtimex(&tx), 0) << c.what;
        EXPECT_EQ(tx.freq, c.freq) << c.what;
        EXPECT_EQ(bool(tx.status & STA_MODE), c.mode) << c.what;
    }
}

TEST_F(Ntp, SingleShotSlewsAtMost500MicrosecondsASecond)
{
    const struct {
        long long offset;
        int full_seconds;  // seconds slewing the full 500 µs (2000 ns per tick)
        s64 last_ns;       // per tick in the one second after them, 0 for none
    } cases[] = {
        {10000, 20, 0},
        {-10000, 20, 0},
        {300, 0, 1200},
        {-1250, 2, -1000},
    };
    for (const auto& c : cases) {
        host::ntp_state_reset();
        kernel_timex tx = adj(ADJ_OFFSET_SINGLESHOT);
        tx.offset = c.offset;
        ASSERT_GE(ntp_adjtimex(&tx), 0);
        EXPECT_EQ(tx.offset, 0) << "the previous slew";
        s64 sign = c.offset < 0 ? -1 : 1;
        s64 sec = MIDNIGHT;
        for (int s = 0; s < c.full_seconds; s++) {
            ntp_second_step(sec++);
            EXPECT_EQ(ntp_current_tick_length(), u64(s64(NOMINAL_TICK) + sign * (s64(2000) << 32)))
                << c.offset << " second " << s;
        }
        if (c.last_ns) {
            ntp_second_step(sec++);
            EXPECT_EQ(ntp_current_tick_length(), u64(s64(NOMINAL_TICK) + (c.last_ns << 32))) << c.offset;
        }
        ntp_second_step(sec++);
        EXPECT_EQ(ntp_current_tick_length(), NOMINAL_TICK) << c.offset << ": slew over";
        kernel_timex ro = adj(ADJ_OFFSET_READONLY);
        ASSERT_GE(ntp_adjtimex(&ro), 0);
        EXPECT_EQ(ro.offset, 0);
    }
}

TEST_F(Ntp, ReadOnlyAdjtimeReportsTheRemainingSlewAndKeepsIt)
{
    kernel_timex tx = adj(ADJ_OFFSET_SINGLESHOT);
    tx.offset = 1600;
    ASSERT_GE(ntp_adjtimex(&tx), 0);
    ntp_second_step(MIDNIGHT);
    for (int i = 0; i < 2; i++) {
        kernel_timex ro = adj(ADJ_OFFSET_READONLY);
        ro.offset = 99999;
        ASSERT_GE(ntp_adjtimex(&ro), 0);
        EXPECT_EQ(ro.offset, 1100);
    }
}

TEST_F(Ntp, LargestErrorUnsynchronisesAtTheNextSecond)
{
    start_pll();
    kernel_timex tx = adj(ADJ_MAXERROR);
    tx.maxerror = 0x7fffffff;
    EXPECT_EQ(ntp_adjtimex(&tx), TIME_OK);
    ntp_second_step(MIDNIGHT + 1);
    kernel_timex r = adj(0);
    EXPECT_EQ(ntp_adjtimex(&r), TIME_ERROR);
    EXPECT_EQ(r.maxerror, 16000000);
}

// The clock set back after the loop's last update: the interval is negative and moves no
// frequency.
TEST_F(Ntp, BackwardsIntervalChangesNoFrequency)
{
    set_wall(MIDNIGHT + 100000);
    start_pll(STA_FLL);
    set_wall(MIDNIGHT);
    start_pll(STA_FLL);  // the clock set unsynchronised it; the loop stays on
    kernel_timex tx = adj(ADJ_OFFSET);
    tx.offset = 400000000;
    ASSERT_GE(ntp_adjtimex(&tx), 0);
    EXPECT_EQ(tx.freq, 0);
}

TEST_F(Ntp, GrowingErrorUnsynchronisesTheClock)
{
    start_pll();
    kernel_timex tx = adj(ADJ_MAXERROR);
    tx.maxerror = 15999000;
    EXPECT_EQ(ntp_adjtimex(&tx), TIME_OK);
    ntp_second_step(MIDNIGHT + 1);
    ntp_second_step(MIDNIGHT + 2);
    EXPECT_EQ(read_back().maxerror, 16000000);
    EXPECT_FALSE(read_back().status & STA_UNSYNC);
    ntp_second_step(MIDNIGHT + 3);
    kernel_timex r = adj(0);
    EXPECT_EQ(ntp_adjtimex(&r), TIME_ERROR);
    EXPECT_EQ(r.maxerror, 16000000);
    EXPECT_TRUE(r.status & STA_UNSYNC);
}

TEST_F(Ntp, ClearingThePllResetsTheStatus)
{
    start_pll(STA_INS | STA_FLL);
    ntp_second_step(MIDNIGHT + 10);
    ASSERT_NE(ntp_next_leap(), KTIME_MAX);
    kernel_timex tx = adj(ADJ_STATUS);
    tx.status = STA_FLL;
    EXPECT_EQ(ntp_adjtimex(&tx), TIME_OK);
    // The reset leaves STA_UNSYNC alone, which the caller's bits then replace; the read-only
    // STA_NANO went with the reset.
    EXPECT_EQ(tx.status, STA_FLL);
    EXPECT_EQ(ntp_next_leap(), KTIME_MAX);
}

TEST_F(Ntp, ReadOnlyStatusBitsStay)
{
    start_pll();
    kernel_timex tx = adj(ADJ_STATUS);
    tx.status = STA_PLL | STA_CLOCKERR | STA_CLK | STA_PPSSIGNAL;
    EXPECT_EQ(ntp_adjtimex(&tx), TIME_OK);
    EXPECT_EQ(tx.status, STA_PLL | STA_NANO);
}

// STA_INS set at noon arms the leap for the next midnight.
TEST_F(Ntp, LeapInsertArmsForTheNextMidnight)
{
    set_wall(MIDNIGHT - DAY / 2);
    start_pll(STA_INS);
    EXPECT_EQ(ntp_second_step(MIDNIGHT - DAY / 2), 0);
    EXPECT_EQ(ntp_next_leap(), MIDNIGHT * NSEC_PER_SEC);
    kernel_timex tx = adj(0);
    EXPECT_EQ(ntp_adjtimex(&tx), TIME_INS);
}

// The day's last second is repeated as 23:59:60, and adjtimex shows it so even before the
// tick has carried the leap out.
TEST_F(Ntp, LeapSecondInsertedAtMidnight)
{
    set_wall(MIDNIGHT - 3, 500000000);
    start_pll(STA_INS);
    run_seconds(1);  // 23:59:58.5
    ASSERT_EQ(ktime_get_real_seconds(), MIDNIGHT - 2);
    EXPECT_EQ(ntp_next_leap(), MIDNIGHT * NSEC_PER_SEC);

    cycles += 1600000;  // 00:00:00.1, and the tick has not run yet
    kernel_timex early = adj(0);
    EXPECT_EQ(ntp_adjtimex(&early), TIME_OOP);
    EXPECT_EQ(early.time.tv_sec, MIDNIGHT - 1);
    EXPECT_EQ(early.tai, 1);

    {
        host::console_capture log;
        wall_time_update();
        EXPECT_TRUE(log.has("Clock: inserting leap second 23:59:60 UTC"));
    }
    EXPECT_EQ(ktime_get_real_seconds(), MIDNIGHT - 1) << "the clock went back a second";
    kernel_timex during = adj(0);
    EXPECT_EQ(ntp_adjtimex(&during), TIME_OOP);
    EXPECT_EQ(during.time.tv_sec, MIDNIGHT - 1);
    EXPECT_EQ(during.tai, 1);

    run_seconds(1);
    EXPECT_EQ(ktime_get_real_seconds(), MIDNIGHT);
    kernel_timex after = adj(0);
    EXPECT_EQ(ntp_adjtimex(&after), TIME_WAIT);
    EXPECT_EQ(after.tai, 1);
    EXPECT_EQ(ntp_next_leap(), KTIME_MAX);

    // Done once STA_INS is cleared.
    kernel_timex clear = adj(ADJ_STATUS);
    clear.status = STA_PLL;
    ASSERT_GE(ntp_adjtimex(&clear), 0);
    run_seconds(1);
    kernel_timex ok = adj(0);
    EXPECT_EQ(ntp_adjtimex(&ok), TIME_OK);
}

// Setting the clock drops an armed leap: the leap is not carried out at the old midnight.
TEST_F(Ntp, ClockSetDropsTheArmedLeap)
{
    start_pll(STA_INS);
    ntp_second_step(MIDNIGHT - 100);
    ASSERT_NE(ntp_next_leap(), KTIME_MAX);
    set_wall(MIDNIGHT - 2, 500000000);
    EXPECT_EQ(ntp_next_leap(), KTIME_MAX);
    run_seconds(3);
    EXPECT_EQ(ktime_get_real_seconds(), MIDNIGHT + 1);
}

// STA_DEL: 23:59:59 never shows; the wall clock steps from 23:59:58 to 00:00:00.
TEST_F(Ntp, LeapSecondDeletedAtMidnight)
{
    set_wall(MIDNIGHT - 4, 500000000);
    start_pll(STA_DEL);
    std::vector<s64> seen;
    host::console_capture log;
    for (int i = 0; i < 4; i++) {
        run_seconds(1);
        seen.push_back(ktime_get_real_seconds());
    }
    EXPECT_TRUE(log.has("Clock: deleting leap second 23:59:59 UTC"));
    EXPECT_EQ(seen, (std::vector<s64>{MIDNIGHT - 3, MIDNIGHT - 2, MIDNIGHT, MIDNIGHT + 1}));
    kernel_timex tx = adj(0);
    EXPECT_EQ(ntp_adjtimex(&tx), TIME_WAIT);
    EXPECT_EQ(tx.tai, -1);
}

TEST_F(Ntp, LeapArmingFollowsTheStatus)
{
    start_pll(STA_DEL);
    EXPECT_EQ(ntp_second_step(MIDNIGHT + 100), 0);
    // Armed for the day's last second; clearing STA_DEL disarms it before it comes.
    kernel_timex tx = adj(ADJ_STATUS);
    tx.status = STA_PLL;
    ASSERT_GE(ntp_adjtimex(&tx), 0);
    EXPECT_EQ(ntp_second_step(MIDNIGHT + DAY - 1), 0);
    kernel_timex r = adj(0);
    EXPECT_EQ(ntp_adjtimex(&r), TIME_OK);
    // Armed anew and carried out at the last second of that day.
    tx.status = STA_PLL | STA_DEL;
    ASSERT_GE(ntp_adjtimex(&tx), 0);
    EXPECT_EQ(ntp_second_step(MIDNIGHT + DAY + 5), 0);
    EXPECT_EQ(ntp_second_step(MIDNIGHT + 2 * DAY - 2), 0);
    EXPECT_EQ(ntp_second_step(MIDNIGHT + 2 * DAY - 1), 1);
}

TEST_F(Ntp, SetOffsetStepsTheClock)
{
    set_wall(MIDNIGHT + 100);
    const struct {
        unsigned modes;
        long long sec, sub;
        s64 want_ns;
    } cases[] = {
        {ADJ_SETOFFSET, 5, 250000, 5250000000},
        {ADJ_SETOFFSET | ADJ_NANO, -2, 999999999, -1000000001},
        {ADJ_SETOFFSET | ADJ_NANO, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ktime_t before = ktime_get_real();
        kernel_timex tx = adj(c.modes);
        tx.time.tv_sec = c.sec;
        tx.time.tv_usec = c.sub;
        ASSERT_GE(ntp_adjtimex(&tx), 0) << c.sec;
        EXPECT_EQ(ktime_get_real() - before, c.want_ns) << c.sec;
    }
    // Steps beyond the settable range are the injection's refusals.
    kernel_timex far = adj(ADJ_SETOFFSET);
    far.time.tv_sec = 0x7fffffffffffffffll;
    EXPECT_EQ(ntp_adjtimex(&far), -EINVAL);
    kernel_timex before_boot = adj(ADJ_SETOFFSET);
    before_boot.time.tv_sec = -(MIDNIGHT + 200);
    EXPECT_EQ(ntp_adjtimex(&before_boot), -EINVAL);
}

TEST_F(Ntp, TimeIsReportedInTheStatusUnit)
{
    set_wall(MIDNIGHT + 7, 123456789);
    kernel_timex us = adj(0);
    ASSERT_GE(ntp_adjtimex(&us), 0);
    EXPECT_EQ(us.time.tv_sec, MIDNIGHT + 7);
    EXPECT_EQ(us.time.tv_usec, 123456);
    start_pll();
    kernel_timex ns = adj(0);
    ASSERT_GE(ntp_adjtimex(&ns), 0);
    EXPECT_EQ(ns.time.tv_usec, 123456789);
}

// While synchronised the system time is written to the persistent clock at half a second.
TEST_F(Ntp, SynchronisedClockIsWrittenToTheHardwareClock)
{
    const struct {
        s32 nsec;
        bool written;
        timespec64 value;
    } cases[] = {
        {500000000, true, {MIDNIGHT + 50, 0}},
        {510000000, true, {MIDNIGHT + 50, 0}},  // within five ticks after the half second
        {495000000, true, {MIDNIGHT + 50, 0}},  // within five ticks before: rounded up
        {800000000, false, {}},                 // missed: tried again at the next half second
    };
    for (const auto& c : cases) {
        host::ntp_state_reset();
        host::persistent_clock_now = {1, 1};
        set_wall(MIDNIGHT + 50, c.nsec);
        kernel_timex tx = adj(ADJ_STATUS);
        tx.status = 0;
        ASSERT_GE(ntp_adjtimex(&tx), 0);
        workqueue_host_run_pending();
        if (c.written) {
            EXPECT_EQ(host::persistent_clock_now.tv_sec, c.value.tv_sec) << c.nsec;
            EXPECT_EQ(host::persistent_clock_now.tv_nsec, 0) << c.nsec;
        } else {
            EXPECT_EQ(host::persistent_clock_now.tv_sec, 1) << c.nsec;
        }
    }
}

TEST_F(Ntp, UnsynchronisedClockIsNotWritten)
{
    host::persistent_clock_now = {1, 1};
    set_wall(MIDNIGHT + 50, 500000000);
    kernel_timex tx = adj(ADJ_STATUS);
    tx.status = STA_UNSYNC;
    ASSERT_GE(ntp_adjtimex(&tx), 0);
    ntp_schedule_rtc_sync();
    workqueue_host_run_pending();
    EXPECT_EQ(host::persistent_clock_now.tv_sec, 1);
}

TEST_F(Ntp, TickAdjustmentOption)
{
    const struct {
        const char* text;
        int ret;
        s64 per_tick_scaled;  // added to each tick after the next reset
    } cases[] = {
        {"1000", 1, (s64(1000) << 32) / 250},
        {"0x3e8", 1, (s64(1000) << 32) / 250},
        {"-500", 1, -(s64(500) << 32) / 250},
        {"ten", -EINVAL, 0},
        {"", -EINVAL, 0},
    };
    for (const auto& c : cases) {
        host::ntp_state_reset();
        std::string text = c.text;
        EXPECT_EQ(ntp_tick_adj_option(text.data()), c.ret) << c.text;
        ntp_reset_state();
        EXPECT_EQ(ntp_current_tick_length(), u64(s64(NOMINAL_TICK) + c.per_tick_scaled)) << c.text;
    }
}

// adjtimex's 32-bit record: fields widened with their sign, the result narrowed back with
// tai filled, a fault in either direction is -EFAULT.
TEST_F(Ntp, OldRecordIsWidenedAndNarrowed)
{
    timex32_record rec;
    memset(&rec, 0, sizeof(rec));
    rec.modes = ADJ_FREQUENCY | ADJ_TAI;
    rec.freq = -25 * PPM;
    rec.constant = 36;
    rec.tai = 12345;  // output only
    EXPECT_EQ(sys_adjtimex(&rec), TIME_ERROR);
    EXPECT_EQ(rec.freq, -25 * PPM);
    EXPECT_EQ(rec.tai, 36);
    EXPECT_EQ(rec.tick, 10000);
    EXPECT_EQ(rec.tolerance, 32768000);
    for (int r : rec.reserved)
        EXPECT_EQ(r, 0);

    {
        host::fault_window w(&rec, sizeof(rec));
        EXPECT_EQ(sys_adjtimex(&rec), -EFAULT);
    }
    // A record that cannot be written back: the change is made, the caller learns of the fault.
    rec.modes = ADJ_FREQUENCY;
    rec.freq = 3 * PPM;
    host::user_unwritable = reinterpret_cast<const char*>(&rec);
    host::user_unwritable_len = sizeof(rec);
    EXPECT_EQ(sys_adjtimex(&rec), -EFAULT);
    host::user_unwritable = nullptr;
    host::user_unwritable_len = 0;
    EXPECT_EQ(read_back().freq, 3 * PPM);
}

// clock_adjtime: the real-time clock adjusts through the discipline in either record; other
// clocks refuse by the clock table before the record is read.
TEST_F(Ntp, ClockAdjtimeThroughTheClockTable)
{
    timex64_record r64;
    memset(&r64, 0, sizeof(r64));
    r64.modes = ADJ_FREQUENCY;
    r64.freq = 0x7fffffffffll;  // beyond what a 32-bit record carries: clamped
    EXPECT_EQ(sys_clock_adjtime64(0, &r64), TIME_ERROR);
    EXPECT_EQ(r64.freq, 500 * PPM);
    EXPECT_EQ(r64.tolerance, 32768000);

    timex32_record r32;
    memset(&r32, 0, sizeof(r32));
    r32.modes = ADJ_FREQUENCY;
    r32.freq = -7 * PPM;
    EXPECT_EQ(sys_clock_adjtime(0, &r32), TIME_ERROR);
    EXPECT_EQ(read_back().freq, -7 * PPM);

    const struct {
        int clock;
        long want;
    } refusals[] = {
        {1, -EOPNOTSUPP},   // monotonic: no adjustment
        {8, -EOPNOTSUPP},   // the real-time alarm clock
        {10, -EINVAL},      // no such clock
        {12, -EINVAL},
    };
    for (const auto& c : refusals) {
        // The record is never read: its fault does not show.
        {
            host::fault_window w(&r64, sizeof(r64));
            EXPECT_EQ(sys_clock_adjtime64(c.clock, &r64), c.want) << c.clock;
        }
        host::fault_window w(&r32, sizeof(r32));
        EXPECT_EQ(sys_clock_adjtime(c.clock, &r32), c.want) << c.clock;
    }
    host::fault_window w(&r64, sizeof(r64));
    EXPECT_EQ(sys_clock_adjtime64(0, &r64), -EFAULT);
}

}  // namespace
