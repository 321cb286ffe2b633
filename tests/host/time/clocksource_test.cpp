// Clocksources: the mult/shift choice and its limits, the registration message, ordering
// and selection by rating, overrides and unbinding through the sysfs handlers, and the
// suspend clocksource's timing.
#include <gtest/gtest.h>

#include <string>

#include <varnu/clocksource.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/timekeeping.h>

#include <host_console.h>

using namespace varnu;

namespace {

u64 counter;
u64 read_counter(clocksource*)
{
    return counter;
}

clocksource make_cs(const char* name, int rating, u32 flags = CLOCK_SOURCE_IS_CONTINUOUS)
{
    clocksource cs = {};
    cs.read = read_counter;
    cs.mask = CLOCKSOURCE_MASK(64);
    cs.name = name;
    cs.rating = rating;
    cs.flags = flags;
    return cs;
}

TEST(ClocksMultShift, Table)
{
    const struct {
        u32 from, to, maxsec, mult, shift;
    } cases[] = {
        {1000000000, 1000000000, 600, 8388608, 23},
        {400000000, 1000000000, 600, 0x2800000, 24},  // the e500 time base in the emulator
        {1000000000, 400000000, 5, 0x66666666, 32},   // the decrementer: ns to ticks
        {32768, 1000000000, 600, 0xee6b2800, 17},     // a 32 kHz crystal
    };
    for (const auto& c : cases) {
        u32 mult, shift;
        clocks_calc_mult_shift(&mult, &shift, c.from, c.to, c.maxsec);
        EXPECT_EQ(mult, c.mult) << c.from << "->" << c.to;
        EXPECT_EQ(shift, c.shift) << c.from << "->" << c.to;
        // maxsec seconds of input convert without overflowing 64 bits.
        EXPECT_LE(u64(c.maxsec) * c.from, ~0ull / mult);
    }
}

TEST(ClocksourceFactors, JiffiesLimitsAndMessage)
{
    varnu::host::console_capture log;
    clocksource cs = clocksource_jiffies;
    __clocksource_update_freq_scale(&cs, 1, 0);
    EXPECT_EQ(cs.mult, 0x3D090000u);  // frequency 0: the factors stay as given
    EXPECT_EQ(cs.shift, 8u);
    EXPECT_EQ(cs.maxadj, 112640000u);
    EXPECT_EQ(cs.max_cycles, 0xffffffffull);
    EXPECT_EQ(cs.max_idle_ns, 7645041785100000ull);
    EXPECT_TRUE(log.has("clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, "
                        "max_idle_ns: 7645041785100000 ns\n"))
        << log.text();
}

TEST(ClocksourceFactors, WideCounterRangeIsCappedAt600Seconds)
{
    clocksource cs = make_cs("wide", 10);
    __clocksource_update_freq_scale(&cs, 1, 400000000);
    u32 mult, shift;
    clocks_calc_mult_shift(&mult, &shift, 400000000, 1000000000, 600);
    EXPECT_EQ(cs.mult, mult);
    EXPECT_EQ(cs.shift, shift);
    // Adjusted by maxadj either way the multiplier stays within 32 bits, and max_cycles
    // converts with the largest adjustment without overflow.
    EXPECT_LE(u64(cs.mult) + cs.maxadj, 0xffffffffull);
    EXPECT_LE(cs.max_cycles, ~0ull / (u64(cs.mult) + cs.maxadj));
    EXPECT_GT(cs.max_cycles, ~0ull / (u64(cs.mult) + cs.maxadj) - 1);
    EXPECT_EQ(cs.max_idle_ns, ((cs.max_cycles * (cs.mult - cs.maxadj)) >> cs.shift) >> 1);
}

TEST(ClocksourceFactors, NarrowCounterIsLimitedByItsMask)
{
    clocksource cs = make_cs("narrow", 10);
    cs.mask = CLOCKSOURCE_MASK(24);
    __clocksource_update_freq_scale(&cs, 1, 1000000);  // wraps after 16 s
    EXPECT_EQ(cs.max_cycles, cs.mask);
    EXPECT_EQ(cs.mult >> cs.shift, 1000u);  // 1 us per cycle
}

TEST(ClocksourceFactors, ZeroMultiplierDoesNotDivideByZero)
{
    clocksource cs = make_cs("broken", 10);
    cs.mask = CLOCKSOURCE_MASK(32);
    __clocksource_update_freq_scale(&cs, 1, 0);
    EXPECT_EQ(cs.max_cycles, cs.mask);
    EXPECT_EQ(cs.max_idle_ns, 0u);
}

// Selection runs once boot has finished; the fixture starts from the jiffies clocksource
// alone and removes what each test registered.
struct ClocksourceList : ::testing::Test {
    clocksource a = make_cs("alpha", 300);
    clocksource b = make_cs("beta", 300);
    clocksource c = make_cs("gamma", 350);
    clocksource n = make_cs("nonhres", 320, 0);
    void SetUp() override
    {
        timekeeping_boot_init();
        if (clocksource_current() == nullptr) {
            ASSERT_EQ(init_jiffies_clocksource(), 0);
            ASSERT_EQ(clocksource_done_booting(), 0);
        }
        ASSERT_EQ(current_clocksource_store("\n", 1), 1);
        ASSERT_STREQ(clocksource_current()->name, "jiffies");
    }
    void TearDown() override
    {
        (void)current_clocksource_store("\n", 1);
        for (clocksource* cs : {&a, &b, &c, &n})
            EXPECT_EQ(clocksource_unregister(cs), 0);
    }
    std::string available()
    {
        char buf[4096];
        long len = available_clocksource_show(buf);
        return std::string(buf, size_t(len));
    }
    std::string current()
    {
        char buf[4096];
        long len = current_clocksource_show(buf);
        return std::string(buf, size_t(len));
    }
};

TEST_F(ClocksourceList, HighestRatingWinsAndEqualRatingsKeepOrder)
{
    varnu::host::console_capture log;
    ASSERT_EQ(clocksource_register_hz(&a, 1000000), 0);
    EXPECT_EQ(current(), "alpha\n");
    EXPECT_TRUE(log.has("clocksource: Switched to clocksource alpha\n")) << log.text();
    ASSERT_EQ(clocksource_register_hz(&b, 1000000), 0);
    EXPECT_EQ(current(), "alpha\n");  // same rating, registered later
    EXPECT_EQ(available(), "alpha beta jiffies \n");
    ASSERT_EQ(clocksource_register_hz(&c, 1000000), 0);
    EXPECT_EQ(current(), "gamma\n");
    EXPECT_EQ(available(), "gamma alpha beta jiffies \n");
    EXPECT_TRUE(c.flags & CLOCK_SOURCE_VALID_FOR_HRES);

    clocksource_change_rating(&c, 100);
    EXPECT_EQ(current(), "alpha\n");
    EXPECT_EQ(available(), "alpha beta gamma jiffies \n");
}

TEST_F(ClocksourceList, RegisteringTwiceIsRefused)
{
    ASSERT_EQ(clocksource_register_hz(&a, 1000000), 0);
    EXPECT_EQ(clocksource_register_hz(&a, 1000000), -EBUSY);
    EXPECT_EQ(available(), "alpha jiffies \n");
}

TEST_F(ClocksourceList, OverrideByNameThroughSysfs)
{
    ASSERT_EQ(clocksource_register_hz(&a, 1000000), 0);
    ASSERT_EQ(clocksource_register_hz(&c, 1000000), 0);
    EXPECT_EQ(current_clocksource_store("alpha\n", 6), 6);
    EXPECT_EQ(current(), "alpha\n");
    // The jiffies clocksource is not valid for high resolution; with the tick periodic
    // the override still applies.
    EXPECT_EQ(current_clocksource_store("jiffies", 7), 7);
    EXPECT_EQ(current(), "jiffies\n");

    const std::string name32(32, 'x'), name31(31, 'x');
    EXPECT_EQ(current_clocksource_store(name32.c_str(), 32), -EINVAL);
    EXPECT_EQ(current_clocksource_store((name31 + "\n").c_str(), 32), -EINVAL);
    EXPECT_EQ(current_clocksource_store("", 0), -EINVAL);
    EXPECT_EQ(current(), "jiffies\n");

    // A lone line break clears the override: the best by rating again.
    EXPECT_EQ(current_clocksource_store("\n", 1), 1);
    EXPECT_EQ(current(), "gamma\n");
}

TEST_F(ClocksourceList, BootOptionNamesTheOverride)
{
    varnu::host::console_capture log;
    char opt[] = "alpha";
    EXPECT_EQ(clocksource_option(opt), 1);
    ASSERT_EQ(clocksource_register_hz(&c, 1000000), 0);
    EXPECT_EQ(current(), "gamma\n");
    ASSERT_EQ(clocksource_register_hz(&a, 1000000), 0);
    EXPECT_EQ(current(), "alpha\n");

    char old[] = "pmtmr";
    EXPECT_EQ(clock_option(old), 1);
    EXPECT_TRUE(log.has("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n"));
    char other[] = "beta";
    EXPECT_EQ(clock_option(other), 1);
    EXPECT_TRUE(log.has("clocksource: clock= boot option is deprecated - use clocksource=xyz\n"));
}

TEST_F(ClocksourceList, UnbindMovesToTheNextOrFails)
{
    // The only clocksource in use cannot go.
    EXPECT_EQ(unbind_clocksource_store("jiffies\n", 8), -EBUSY);
    EXPECT_EQ(unbind_clocksource_store("nosuch\n", 7), -ENODEV);
    EXPECT_EQ(unbind_clocksource_store("", 0), -EINVAL);

    ASSERT_EQ(clocksource_register_hz(&a, 1000000), 0);
    ASSERT_EQ(clocksource_register_hz(&b, 1000000), 0);
    EXPECT_EQ(unbind_clocksource_store("alpha\n", 6), 6);
    EXPECT_EQ(current(), "beta\n");
    EXPECT_EQ(available(), "beta jiffies \n");
    EXPECT_EQ(clocksource_unregister(&a), 0);  // no longer listed
    EXPECT_EQ(clocksource_unregister(&b), 0);
    EXPECT_EQ(current(), "jiffies\n");
}

TEST_F(ClocksourceList, SuspendClocksourceAndItsTiming)
{
    varnu::host::console_capture log;
    ASSERT_EQ(clocksource_register_hz(&a, 1000000), 0);
    EXPECT_EQ(clocksource_suspend_source(), nullptr);
    b.flags |= CLOCK_SOURCE_SUSPEND_NONSTOP;
    b.rating = 10;
    ASSERT_EQ(clocksource_register_hz(&b, 1000000), 0);
    EXPECT_EQ(clocksource_suspend_source(), &b);
    EXPECT_FALSE(log.has("should not supply suspend/resume"));

    // alpha is current, beta counts through suspend: beta is read at both ends.
    counter = 1000;
    clocksource_suspend_timing_start(&a, 0);
    counter = 3500;
    EXPECT_EQ(clocksource_suspend_timing_stop(&a, 0), 2500u * 1000);
    // A counter that went backwards reports nothing.
    clocksource_suspend_timing_start(&a, 0);
    counter = 100;
    EXPECT_EQ(clocksource_suspend_timing_stop(&a, 0), 0u);

    EXPECT_EQ(clocksource_unregister(&b), 0);
    EXPECT_EQ(clocksource_suspend_source(), nullptr);
}

}  // namespace
