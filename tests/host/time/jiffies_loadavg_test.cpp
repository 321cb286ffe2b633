// The tick counter and its clocksource, and the load average's decay and sampling.
#include <gtest/gtest.h>

#include <varnu/clocksource.h>
#include <varnu/jiffies.h>
#include <varnu/sched_clock.h>
#include <varnu/timekeeping.h>

using namespace varnu;

namespace {

TEST(Jiffies, CounterNamesAndClocksource)
{
    u64 saved = jiffies_64;
    jiffies_64 = 0x1fffffff0ull;
    EXPECT_EQ(get_jiffies_64(), 0x1fffffff0ull);
    EXPECT_EQ(u32(jiffies), 0xfffffff0u);  // the low word
    // The clocksource reads the 32-bit count; its mask covers the wrap.
    clocksource* cs = default_clocksource();
    EXPECT_EQ(cs, &clocksource_jiffies);
    u64 a = cs->read(cs);
    jiffies_64 += 0x20;
    u64 b = cs->read(cs);
    EXPECT_EQ((b - a) & cs->mask, 0x20u);
    EXPECT_EQ(clocksource_cyc2ns((b - a) & cs->mask, cs->mult, cs->shift), 0x20 * 4000000ll);
    jiffies_64 = saved;
}

TEST(Jiffies, AdvanceMovesTheCountAndTheTimeUnderJiffies)
{
    timekeeping_boot_init();
    ktime_t t0 = ktime_get();
    u64 j0 = get_jiffies_64();
    jiffies_advance(250);
    EXPECT_EQ(get_jiffies_64(), j0 + 250);
    EXPECT_EQ(ktime_get() - t0, NSEC_PER_SEC);
    wall_time_update();
    EXPECT_EQ(ktime_get() - t0, NSEC_PER_SEC);
}

TEST(LoadAverage, DecayStepsTable)
{
    const struct {
        unsigned long load, exp, active, want;
    } cases[] = {
        {0, EXP_1, FIXED_1, 164},             // one runnable task, first sample
        {0, EXP_5, FIXED_1, 34},              // rounded up on the way up
        {0, EXP_15, FIXED_1, 11},
        {FIXED_1, EXP_1, FIXED_1, FIXED_1},   // steady
        {FIXED_1, EXP_1, 0, 1884},            // decays, rounded down on the way down
        {0, EXP_1, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calc_load(c.load, c.exp, c.active), c.want)
            << c.load << " " << c.exp << " " << c.active;
}

TEST(LoadAverage, SamplesEveryFiveSecondsAfterTheDelay)
{
    unsigned long saved = jiffies;
    avenrun[0] = avenrun[1] = avenrun[2] = 0;
    jiffies = 1000;
    loadavg_boot_init();
    calc_load_tasks = 1;

    jiffies = 1000 + LOAD_FREQ + 9;
    loadavg_update(1);
    EXPECT_EQ(avenrun[0], 0u);  // the global fold waits 10 ticks past the sample time
    jiffies++;
    loadavg_update(1);
    EXPECT_EQ(avenrun[0], 164u);
    EXPECT_EQ(avenrun[1], 34u);
    EXPECT_EQ(avenrun[2], 11u);
    loadavg_update(1);
    EXPECT_EQ(avenrun[0], 164u);  // next sample only LOAD_FREQ later

    // Many samples converge on 1.00.
    for (int i = 0; i < 200; i++) {
        jiffies += LOAD_FREQ;
        loadavg_update(1);
    }
    EXPECT_EQ(avenrun[0], FIXED_1);

    unsigned long loads[3];
    loadavg_get(loads, 0, 5);
    EXPECT_EQ(loads[0], FIXED_1 << 5);

    calc_load_tasks = -3;  // a transiently negative sum counts as none
    jiffies += LOAD_FREQ;
    loadavg_update(1);
    EXPECT_LT(avenrun[0], FIXED_1);
    jiffies = saved;
}

}  // namespace
