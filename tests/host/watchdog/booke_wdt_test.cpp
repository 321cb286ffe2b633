// The Book-E watchdog: its period arithmetic at the emulator tree's 400 MHz time base, the
// start-up step's timeouts (limited to what the core's 32-bit fields accept), and the driver
// under the core on the TCR/TSR model: pinged it never expires, left alone it resets the chip
// at the third expiry, closed it stops with WRC kept.
#include "booke_timer_model.h"
#include "watchdog_fixture.h"

#include <varnu/errno.h>

namespace varnu::wdtest {
namespace {

class BookeWdt : public WatchdogTest {
protected:
    watchdog_device* wdd = nullptr;  // the driver's, once its start-up step ran

    void SetUp() override
    {
        WatchdogTest::SetUp();
        host_booke_tcr = 0;
        host_booke_tsr = 0;
        host_booke_tb_freq = 400000000;
        booke_wdt_period = BOOKE_WDT_DEFAULT_PERIOD;
        booke_wdt_enabled = false;
    }
    void TearDown() override
    {
        if (wdd)
            watchdog_unregister_device(wdd);
        WatchdogTest::TearDown();
    }
    // Runs the driver's start-up step; the device it registered (or queued).
    void start_driver()
    {
        ASSERT_EQ(booke_wdt_init(), 0);
        if (watchdog_deferred_done) {
            ASSERT_NE(watchdog_legacy_data, nullptr);
            wdd = watchdog_legacy_data->wdd;
        } else {
            ASSERT_FALSE(list_empty(&watchdog_deferred_list));
            wdd = list_first_entry(&watchdog_deferred_list, &watchdog_device::deferred);
        }
    }
};

TEST(BookePeriod, SecondsAndPeriodsAt400MHz)
{
    host_booke_tb_freq = 400000000;
    // seconds(P) = 2^(64 - P) / 160,000,000.
    struct seconds_row {
        unsigned period;
        u64 seconds;
    };
    const seconds_row seconds[] = {
        {1, 57646075230ull}, {3, 14411518807ull}, {14, 7036874}, {30, 107}, {36, 1}, {37, 0}, {63, 0},
    };
    for (const seconds_row& r : seconds)
        EXPECT_EQ(booke_period_to_sec(r.period), r.seconds) << "period " << r.period;

    // The largest period whose seconds are at least the timeout.
    struct period_row {
        u64 seconds;
        unsigned period;
    };
    const period_row periods[] = {
        {1, 36}, {2, 35}, {3, 35}, {4, 34}, {60, 30}, {107, 30}, {108, 29},
        {4294967, 14}, {57646075230ull, 1}, {57646075231ull, 0},
    };
    for (const period_row& r : periods)
        EXPECT_EQ(booke_sec_to_period(r.seconds), r.period) << r.seconds << " s";

    // TCR bits: the low two bits of P in WP, the high four in WPEXT.
    struct bits_row {
        unsigned period;
        u32 bits;
    };
    const bits_row bits[] = {
        {1, 0x40000000}, {3, 0xc0000000}, {14, 0x80060000}, {36, 0x00120000}, {63, 0xc01e0000},
    };
    for (const bits_row& r : bits)
        EXPECT_EQ(booke_period_bits(r.period), r.bits) << "period " << r.period;
}

// At 400 MHz seconds(3) is about 1.44e10 and seconds(1) about 5.8e10: as 32-bit fields they
// would be cut to their low bits (1,526,616,919 and 1,817,271,902 s). The start-up step
// offers 4294967 s instead, the most the core accepts, and programs the period for it.
TEST_F(BookeWdt, StartUpLimitsTheTimeoutsToTheCoreRange)
{
    struct row {
        const char* name;
        int period;
        bool enabled;
        u32 timeout;
        u32 tcr;
    };
    const row rows[] = {
        {"the default period", 3, false, 4294967, booke_period_bits(14)},
        {"a period that fits", 30, false, 107, booke_period_bits(30)},
        {"enabled at start-up", 30, true, 107,
         BOOKE_TCR_WIE | BOOKE_TCR_WRC_CHIP | booke_period_bits(30)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test_log.clear();
        watchdog_deferred_done = false;
        host_booke_tcr = 0;
        host_booke_tsr = BOOKE_TSR_ENW | BOOKE_TSR_WIS;
        booke_wdt_period = r.period;
        booke_wdt_enabled = r.enabled;
        start_driver();
        EXPECT_TRUE(logged("booke_wdt: powerpc book-e watchdog driver loaded"));
        EXPECT_EQ(wdd->timeout, r.timeout);
        EXPECT_EQ(wdd->max_timeout, 4294967u);
        EXPECT_EQ(wdd->min_timeout, 1u);
        EXPECT_EQ(wdd->info->options, u32(WATCHDOG_OPT_SETTIMEOUT | WATCHDOG_OPT_KEEPALIVEPING));
        EXPECT_EQ(wdd->info->firmware_version, host_pvr);
        EXPECT_STREQ(reinterpret_cast<const char*>(wdd->info->identity), "PowerPC Book-E Watchdog");
        EXPECT_EQ(host_booke_tcr, r.tcr);
        // Only the enable step clears the status; the core is not told the timer runs.
        EXPECT_EQ(host_booke_tsr, r.enabled ? 0u : BOOKE_TSR_ENW | BOOKE_TSR_WIS);
        EXPECT_FALSE(watchdog_hw_running(wdd));
        watchdog_unregister_device(wdd);
        wdd = nullptr;
        EXPECT_TRUE(list_empty(&watchdog_deferred_list));
    }
}

// Pinged once a second with a 1 s timeout (period 36, one expiry every 1.68 s) the timer
// never gets past its first expiry; left alone it raises its interrupt at the second and
// resets at the third.
TEST_F(BookeWdt, ExpiresOnlyWithoutKeepAlives)
{
    start_driver();
    wdt_file f;
    ASSERT_EQ(f.opened, 0);
    EXPECT_EQ(host_booke_tcr, BOOKE_TCR_WIE | BOOKE_TCR_WRC_CHIP | booke_period_bits(14));
    int arg = 1;
    ASSERT_EQ(f.ioctl(WATCHDOG_IOC_SETTIMEOUT, &arg), 0);
    EXPECT_EQ(arg, 1);
    EXPECT_EQ(booke_timer_model::period(host_booke_tcr), 36u);

    booke_timer_model m;
    const u64 period = booke_timer_model::period_ns();
    ASSERT_EQ(period, 1677721600u);
    for (int s = 0; s < 30; s++) {
        m.advance_ns(u64(SEC));
        ASSERT_EQ(f.write("x"), 1);
    }
    EXPECT_GT(m.expiries, 10);
    EXPECT_EQ(m.interrupts, 0);
    EXPECT_FALSE(m.reset);

    // The last keep-alive: two periods later the chip still runs, three periods later it
    // has reset, and on the way the interrupt came once.
    u64 quiet = 0;
    while (!m.reset && quiet < 10 * u64(SEC)) {
        m.advance_ns(10 * u64(MS));
        quiet += 10 * u64(MS);
    }
    EXPECT_TRUE(m.reset);
    EXPECT_GT(quiet, 2 * period);
    EXPECT_LE(quiet, 3 * period + 10 * u64(MS));
    EXPECT_EQ(m.interrupts, 1);
}

// The driver asks for no magic character: closing stops the timer. WRC stays (software
// cannot clear it), the period field goes to 0 and nothing expires any more.
TEST_F(BookeWdt, CloseStopsTheTimerKeepingTheResetControl)
{
    start_driver();
    {
        wdt_file f;
        ASSERT_EQ(f.opened, 0);
        ASSERT_EQ(f.write("x"), 1);
        int big = 4294968;
        EXPECT_EQ(f.ioctl(WATCHDOG_IOC_SETTIMEOUT, &big), -EINVAL);
        int t = 0;
        EXPECT_EQ(f.ioctl(WATCHDOG_IOC_GETTIMEOUT, &t), 0);
        EXPECT_EQ(t, 4294967);
        // A second opener is refused and changes nothing.
        u32 tcr = host_booke_tcr;
        wdt_file second(wdd);
        EXPECT_EQ(second.opened, -EBUSY);
        EXPECT_EQ(host_booke_tcr, tcr);
    }
    EXPECT_FALSE(watchdog_active(wdd));
    EXPECT_EQ(host_booke_tcr & BOOKE_TCR_WRC, BOOKE_TCR_WRC_CHIP);
    EXPECT_EQ(host_booke_tcr & (BOOKE_TCR_WP_MASK | BOOKE_TCR_WIE), 0u);
    booke_timer_model m;
    m.advance_ns(u64(1000000) * u64(SEC));
    EXPECT_EQ(m.expiries, 0);
    EXPECT_FALSE(m.reset);

    // Opened again, it starts again: the period of the timeout last set.
    wdt_file again;
    ASSERT_EQ(again.opened, 0);
    EXPECT_EQ(host_booke_tcr, BOOKE_TCR_WIE | BOOKE_TCR_WRC_CHIP | booke_period_bits(14));
}

}  // namespace
}  // namespace varnu::wdtest
