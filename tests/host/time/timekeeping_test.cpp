// Timekeeping over a counter the test drives: reads across wraps of the counter's mask,
// accumulation after a long gap, setting the clock and offsets, switching clocksources,
// and the scheduler clock behind the boot offset.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <varnu/clocksource.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/notifier.h>
#include <varnu/sched_clock.h>
#include <varnu/timekeeping.h>
#include <varnu/workqueue.h>

#include <asm/clock_read.h>

#include <host_machine.h>
#include <host_console.h>
#include <host_hooks.h>

using namespace varnu;

namespace {

// The architecture's clocks, driven by the tests through the platform's stand-ins.
u64& fake_sched_ns = host::sched_clock_ns;
timespec64& fake_persistent = host::persistent_clock_now;

}  // namespace

namespace {

u64 cycles;
u64 read_cycles(clocksource*)
{
    return cycles;
}

int enables, disables;
int count_enable(clocksource*)
{
    enables++;
    return 0;
}
void count_disable(clocksource*)
{
    disables++;
}
int refuse_enable(clocksource*)
{
    return -EIO;
}

// 1 MHz: one cycle is exactly 1000 ns; a tick is 4000 cycles.
struct Timekeeping : ::testing::Test {
    clocksource cs = {};
    void SetUp() override
    {
        workqueue_host_setup();  // setting the clock queues the hrtimers' clock-set work
        cs.read = read_cycles;
        cs.mask = CLOCKSOURCE_MASK(32);
        cs.name = "fake";
        cs.rating = 100;
        cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES;
        __clocksource_update_freq_scale(&cs, 1, 1000000);
        timekeeping_boot_init();
        cycles = 0xffff0000;  // close to the wrap of the 32-bit mask
        ASSERT_EQ(timekeeping_switch_source(&cs), 0);
    }
    void TearDown() override
    {
        workqueue_host_run_pending();
        ASSERT_EQ(timekeeping_switch_source(default_clocksource()), 0);
    }
};

TEST_F(Timekeeping, ReadsFollowTheCounterAcrossItsWrap)
{
    ktime_t t0 = ktime_get();
    ktime_t r0 = ktime_get_raw();
    cycles += 0x20000;  // past 2^32: the masked delta is still 0x20000
    EXPECT_EQ(ktime_get() - t0, 0x20000ll * 1000);
    EXPECT_EQ(ktime_get_raw() - r0, 0x20000ll * 1000);
    EXPECT_EQ(ktime_get_resolution_ns(), 1000u);
    EXPECT_TRUE(timekeeping_valid_for_highres());
    EXPECT_EQ(s64(ktime_get_mono_fast_ns()), ktime_get());
    EXPECT_EQ(s64(ktime_get_raw_fast_ns()), ktime_get_raw());

    system_time_snapshot snap;
    ktime_get_snapshot(&snap);
    EXPECT_EQ(snap.cycles, cycles);
    EXPECT_EQ(snap.real, ktime_get_real());
    EXPECT_EQ(snap.raw, ktime_get_raw());
    EXPECT_EQ(snap.cs_was_changed_seq, timekeeping_published()->source_change_seq);
}

TEST_F(Timekeeping, LongGapAccumulatesWithoutLosingTime)
{
    const timekeeper_state* tk = timekeeping_published();
    ASSERT_EQ(tk->cycles_per_tick, 4000u);
    u64 start = tk->mono.last_cycles;
    ktime_t before = ktime_get();
    s64 wall_before = ktime_get_real_seconds();

    cycles += 1000 * 4000 + 1234;  // a thousand missed ticks and a bit, wrapping the mask
    ktime_t expect = before + (1000 * 4000 + 1234) * 1000ll;
    EXPECT_EQ(ktime_get(), expect);
    wall_time_update();
    // Reading the same counter gives the same time after the accumulation.
    EXPECT_EQ(ktime_get(), expect);
    EXPECT_EQ(ktime_get_raw() - ktime_get_raw(), 0);
    EXPECT_EQ((tk->mono.last_cycles - start) & cs.mask, 1000u * 4000);
    EXPECT_EQ(ktime_get_real_seconds() - wall_before, 4);
    EXPECT_EQ(ktime_get_coarse_with_offset(TK_OFFS_REAL) + 1234 * 1000,
              ktime_get_with_offset(TK_OFFS_REAL));

    // Less than one tick: the tick path leaves it for later.
    cycles += 3999 - 1234;
    wall_time_update();
    EXPECT_EQ((tk->mono.last_cycles - start) & cs.mask, 1000u * 4000);
    cycles += 1;
    wall_time_update();
    EXPECT_EQ((tk->mono.last_cycles - start) & cs.mask, 1001u * 4000);
}

TEST_F(Timekeeping, MonotonicAcrossManySmallSteps)
{
    ktime_t last = ktime_get();
    for (int i = 0; i < 3000; i++) {
        cycles += 1 + (i * 7919) % 9000;  // uneven steps, some below a tick
        if (i % 3)
            wall_time_update();
        ktime_t now = ktime_get();
        ASSERT_GE(now, last) << "step " << i;
        last = now;
    }
}

TEST_F(Timekeeping, InexactMultiplierAccumulatesTickByTickWithoutDrift)
{
    // At 3 MHz a cycle is 333.33... ns: the multiplier cannot be exact; tick after tick the
    // accumulated time stays within its rounding of the tick length and never goes back.
    clocksource odd = cs;
    odd.name = "odd";
    __clocksource_update_freq_scale(&odd, 1, 3000000);
    ASSERT_EQ(timekeeping_switch_source(&odd), 0);
    const timekeeper_state* tk = timekeeping_published();
    ASSERT_EQ(tk->cycles_per_tick, 12000u);
    ASSERT_NE(tk->tick_remainder, 0);

    ktime_t t0 = ktime_get(), last = t0;
    for (int i = 0; i < 20000; i++) {
        cycles += 12000;
        wall_time_update();
        ktime_t now = ktime_get();
        ASSERT_GT(now, last) << "tick " << i;
        last = now;
    }
    s64 drift = (last - t0) - 20000 * 4000000ll;
    EXPECT_LT(drift < 0 ? -drift : drift, 1000) << drift;
    // With the tick length unchanged there is nothing to steer towards.
    EXPECT_EQ(tk->mono.mult, odd.mult);
    EXPECT_EQ(tk->raw.mult, odd.mult);
    ASSERT_EQ(timekeeping_switch_source(&cs), 0);  // odd lives on this stack
}

// The coarse real clock (the file times' clock) reads the value the last publication left:
// it follows each tick, a carry into the next second, a clock set and an offset, agreeing
// with the coarse clock computed from the published base.
TEST_F(Timekeeping, CoarseRealClockFollowsEveryChangeOfTheWallTime)
{
    struct change {
        const char* name;
        void (*apply)();
    };
    const change changes[] = {
        {"ticks", [] {
             cycles += 3 * 4000 + 17;
             wall_time_update();
         }},
        {"clock set", [] {
             timespec64 ts = {1000000, 999999000};
             ASSERT_EQ(do_settimeofday64(&ts), 0);
         }},
        {"tick carrying a second", [] {
             cycles += 4000;
             wall_time_update();
         }},
        {"offset", [] {
             timespec64 back = {-5, 500};
             ASSERT_EQ(timekeeping_add_offset(&back), 0);
         }},
    };
    s64 last_sec = -1;
    for (const change& c : changes) {
        SCOPED_TRACE(c.name);
        c.apply();
        timespec64 coarse;
        ktime_get_coarse_real_ts64(&coarse);
        timespec64 expect = ns_to_timespec64(ktime_get_coarse_with_offset(TK_OFFS_REAL));
        EXPECT_EQ(coarse.tv_sec, expect.tv_sec);
        EXPECT_EQ(coarse.tv_nsec, expect.tv_nsec);
        EXPECT_NE(coarse.tv_sec, last_sec);  // each change moved the seconds
        last_sec = coarse.tv_sec;
    }
}

TEST_F(Timekeeping, SettingTheClock)
{
    const timekeeper_state* tk = timekeeping_published();
    cycles += 5000000;  // 5 s since boot
    ktime_t mono = ktime_get();
    u32 seq = tk->set_seq;

    const timespec64 bad[] = {{8277292036, 0}, {0, 1000000000}, {-1, 0}, {5, -1}};
    for (const timespec64& ts : bad) {
        EXPECT_EQ(do_settimeofday64(&ts), -EINVAL) << ts.tv_sec << "." << ts.tv_nsec;
        EXPECT_EQ(tk->set_seq, seq);  // refused before anything was published
    }

    timespec64 ts = {1000000, 5};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    EXPECT_EQ(tk->set_seq, seq + 1);
    timespec64 now;
    ktime_get_real_ts64(&now);
    EXPECT_EQ(now.tv_sec, 1000000);
    EXPECT_EQ(now.tv_nsec, 5);
    EXPECT_EQ(ktime_get(), mono);  // monotonic time does not move
    EXPECT_EQ(tk->real_offset, -timespec64_to_ns(tk->wall_to_mono));
    EXPECT_EQ(ktime_get_real(), 1000000 * NSEC_PER_SEC + 5);
    timespec64 boot;
    getboottime64(&boot);
    EXPECT_EQ(boot.tv_sec, 1000000 - 5);

    // A time before boot is refused, but only after the state was published.
    timespec64 early = {2, 0};
    EXPECT_EQ(do_settimeofday64(&early), -EINVAL);
    EXPECT_EQ(tk->set_seq, seq + 2);
    ktime_get_real_ts64(&now);
    EXPECT_EQ(now.tv_sec, 1000000);
}

namespace {

// A listener hears of every publication: at once on registration (as a clock set), with 1
// when the clock was set and 0 for a tick; two listeners are called highest priority first,
// and an unregistered one is not called again.
struct pvclock_listener {
    notifier_block nb;
    std::vector<std::pair<int, unsigned long>>* log;
    int id;
};
int pvclock_note(notifier_block* nb, unsigned long was_set, void* data)
{
    auto* l = reinterpret_cast<pvclock_listener*>(nb);
    EXPECT_NE(data, nullptr);  // the state being published
    l->log->push_back({l->id, was_set});
    return NOTIFY_DONE;
}

}  // namespace

TEST_F(Timekeeping, PvclockListenersHearEachPublication)
{
    std::vector<std::pair<int, unsigned long>> log;
    pvclock_listener low = {{pvclock_note, nullptr, 0}, &log, 1};
    pvclock_listener high = {{pvclock_note, nullptr, 5}, &log, 2};
    using v = std::vector<std::pair<int, unsigned long>>;

    EXPECT_EQ(pvclock_gtod_register_notifier(&low.nb), 0);
    EXPECT_EQ(log, (v{{1, 1}}));
    log.clear();
    EXPECT_EQ(pvclock_gtod_register_notifier(&high.nb), 0);
    EXPECT_EQ(log, (v{{2, 1}, {1, 1}}));

    log.clear();
    cycles += 4000;
    wall_time_update();
    EXPECT_EQ(log, (v{{2, 0}, {1, 0}}));
    log.clear();
    timespec64 ts = {5000, 0};
    EXPECT_EQ(do_settimeofday64(&ts), 0);
    EXPECT_EQ(log, (v{{2, 1}, {1, 1}}));

    EXPECT_EQ(pvclock_gtod_unregister_notifier(&high.nb), 0);
    EXPECT_EQ(pvclock_gtod_unregister_notifier(&high.nb), -ENOENT);
    log.clear();
    cycles += 4000;
    wall_time_update();
    EXPECT_EQ(log, (v{{1, 0}}));
    EXPECT_EQ(pvclock_gtod_unregister_notifier(&low.nb), 0);
    log.clear();
    cycles += 4000;
    wall_time_update();
    EXPECT_TRUE(log.empty());
}

TEST_F(Timekeeping, NegativeOffsetMovesRealTimeOnly)
{
    timespec64 ts = {1000, 0};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    ktime_t mono = ktime_get();
    ktime_t real = ktime_get_real();
    ktime_t off = timekeeping_published()->real_offset;

    timespec64 back = {-5, 0};
    ASSERT_EQ(timekeeping_add_offset(&back), 0);
    EXPECT_EQ(ktime_get(), mono);
    EXPECT_EQ(ktime_get_real(), real - 5 * NSEC_PER_SEC);
    EXPECT_EQ(timekeeping_published()->real_offset, off - 5 * NSEC_PER_SEC);

    timespec64 badns = {0, 1000000000};
    EXPECT_EQ(timekeeping_add_offset(&badns), -EINVAL);
    timespec64 too_far = {-2000, 0};  // before boot
    EXPECT_EQ(timekeeping_add_offset(&too_far), -EINVAL);
    EXPECT_EQ(ktime_get_real(), real - 5 * NSEC_PER_SEC);
}

TEST_F(Timekeeping, SwitchingKeepsTimeAndCallsEnableAndDisable)
{
    clocksource other = cs;
    other.name = "other";
    other.mask = CLOCKSOURCE_MASK(64);
    other.enable = count_enable;
    other.disable = count_disable;
    __clocksource_update_freq_scale(&other, 1, 4000000);  // 250 ns a cycle, other shift
    enables = disables = 0;

    cycles = 0x12345678;
    ktime_t t0 = ktime_get();
    u8 changes = timekeeping_published()->source_change_seq;
    ASSERT_EQ(timekeeping_switch_source(&other), 0);
    EXPECT_EQ(enables, 1);
    EXPECT_EQ(u8(timekeeping_published()->source_change_seq - changes), 1);
    EXPECT_EQ(ktime_get(), t0);
    cycles += 4000;
    EXPECT_EQ(ktime_get() - t0, 1000000);
    EXPECT_EQ(timekeeping_switch_source(&other), 0);  // already current: nothing happens
    EXPECT_EQ(enables, 1);

    clocksource refusing = cs;
    refusing.name = "refusing";
    refusing.enable = refuse_enable;
    EXPECT_EQ(timekeeping_switch_source(&refusing), -1);
    EXPECT_EQ(timekeeping_published()->mono.clock, &other);

    ASSERT_EQ(timekeeping_switch_source(&cs), 0);
    EXPECT_EQ(disables, 1);
    EXPECT_EQ(ktime_get() - t0, 1000000);
}

// The architecture's counter read in line (no clocksource call) stands for one clocksource:
// it must be read while that clocksource is current and give the same clocks as the call,
// and never once another clocksource took over.
unsigned inline_reads;
u64 read_inline_counter()
{
    inline_reads++;
    return cycles;
}

TEST_F(Timekeeping, InlineCounterServesOnlyItsOwnCurrentClocksource)
{
    struct restore {
        ~restore()
        {
            host_inline_clocksource = nullptr;
            host_inline_counter = nullptr;
            host_inline_counter_mask = ~0ull;
        }
    } restore_after;
    timespec64 ts = {1000, 0};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    cycles = 0x12345678;
    const ktime_t mono_called = ktime_get();
    const ktime_t real_called = ktime_get_real();
    const ktime_t boot_called = ktime_get_boottime();

    host_inline_clocksource = &cs;
    host_inline_counter = read_inline_counter;
    host_inline_counter_mask = cs.mask;  // the in-line counter is as wide as its clocksource
    inline_reads = 0;
    EXPECT_EQ(ktime_get(), mono_called);
    EXPECT_EQ(ktime_get_real(), real_called);
    EXPECT_EQ(ktime_get_boottime(), boot_called);
    EXPECT_EQ(ktime_get_ns(), u64(mono_called));
    EXPECT_EQ(inline_reads, 4u);
    cycles += 3;  // 1 MHz: 3000 ns on, through the in-line counter
    EXPECT_EQ(ktime_get() - mono_called, 3000);
    EXPECT_EQ(ktime_get_real() - real_called, 3000);
    EXPECT_EQ(inline_reads, 6u);

    clocksource other = cs;
    other.name = "other";
    other.mask = CLOCKSOURCE_MASK(64);
    __clocksource_update_freq_scale(&other, 1, 4000000);  // 250 ns a cycle
    ASSERT_EQ(timekeeping_switch_source(&other), 0);
    inline_reads = 0;
    const ktime_t t0 = ktime_get();
    cycles += 4;
    EXPECT_EQ(ktime_get() - t0, 1000);
    EXPECT_EQ(ktime_get_real() - real_called, 4000);
    EXPECT_EQ(inline_reads, 0u);

    ASSERT_EQ(timekeeping_switch_source(&cs), 0);
    inline_reads = 0;
    EXPECT_EQ(ktime_get() - t0, 1000);
    EXPECT_EQ(inline_reads, 1u);
}

// The in-line read multiplies one word of the counter's delta and shifts each word of the
// product once: it must give what the called read gives for every shift, fraction and real
// offset, and leave to the call the shifts outside 1 to 31 and the gaps of 2^32 counts or more.
unsigned called_reads;
u64 read_cycles_counted(clocksource*)
{
    called_reads++;
    return cycles;
}

TEST_F(Timekeeping, InlineReadGivesTheCalledReadsClocks)
{
    clocksource c = cs;
    // Back on the fixture's clocksource before c goes, whichever way the test ends.
    struct restore {
        clocksource* back;
        ~restore()
        {
            host_inline_clocksource = nullptr;
            host_inline_counter = nullptr;
            EXPECT_EQ(timekeeping_switch_source(back), 0);
        }
    } restore_after{&cs};
    const struct {
        u32 mult, shift;
        bool in_line;
    } shifts[] = {
        {0x2800025, 24, true},     // about 2.5 ns a count, steered off its exact value
        {5, 1, true},              // the least shift in line
        {0xb504f333, 31, true},    // the greatest, the product's upper word all in the result
        {1, 0, false},             // no shift: the called read
        {0xc0000000, 32, false},   // a whole word: the called read
    };
    const u64 gaps[] = {0, 1, 12345, 0xffffffffull, 0x100000000ull, 0x10000000000ull};
    for (const auto& sh : shifts) {
        c = cs;
        c.name = "scaled";
        c.mask = CLOCKSOURCE_MASK(64);
        c.read = read_cycles_counted;
        c.mult = sh.mult;
        c.shift = sh.shift;
        cycles = 0x123456789ull;
        ASSERT_EQ(timekeeping_switch_source(&cs), 0);
        ASSERT_EQ(timekeeping_switch_source(&c), 0);
        // A real offset, so that a real read from the monotonic base would show.
        timespec64 ts = {ktime_get_real_seconds() + 1000, 999};
        ASSERT_EQ(do_settimeofday64(&ts), 0);
        // A few ticks accumulated at a rate with a fraction leave a part nanosecond behind.
        cycles += timekeeping_published()->cycles_per_tick * 3 + 17;
        wall_time_update();
        const u64 last = timekeeping_published()->mono.last_cycles;
        for (u64 gap : gaps) {
            cycles = last + gap;
            host_inline_clocksource = nullptr;
            const ktime_t mono = ktime_get(), real = ktime_get_real(), boot = ktime_get_boottime();

            host_inline_clocksource = &c;
            host_inline_counter = read_inline_counter;
            called_reads = 0;
            EXPECT_EQ(ktime_get(), mono) << sh.shift << " " << gap;
            EXPECT_EQ(ktime_get_real(), real) << sh.shift << " " << gap;
            EXPECT_EQ(ktime_get_boottime(), boot) << sh.shift << " " << gap;
            EXPECT_EQ(called_reads, sh.in_line && gap < 0x100000000ull ? 0u : 3u)
                << sh.shift << " " << gap;
        }
        host_inline_clocksource = nullptr;
    }
}

TEST(TimekeepingBoot, WallTimeAndBootOffsetFromThePersistentAndSchedulerClocks)
{
    fake_sched_ns = 3 * NSEC_PER_SEC + 7;
    sched_clock_boot_init();
    EXPECT_EQ(sched_clock_cpu(0), fake_sched_ns);

    const struct {
        timespec64 persistent;
        s64 wall_sec, mono_ns;
        bool warns;
    } cases[] = {
        {{100, 0}, 100, 3 * NSEC_PER_SEC + 7, false},  // monotonic starts at the boot offset
        {{0, 0}, 0, 0, false},                         // no clock: both start at 0, silently
        {{2, 0}, 2, 0, false},                         // earlier than the boot offset: dropped
        {{-5, 0}, 0, 0, true},                         // before 1970
        {{8277292036, 0}, 0, 0, true},                 // too large to set
        {{7, 1000000000}, 0, 0, true},
    };
    for (const auto& c : cases) {
        varnu::host::console_capture log;
        fake_persistent = c.persistent;
        timekeeping_boot_init();
        EXPECT_EQ(ktime_get_real_seconds(), c.wall_sec) << c.persistent.tv_sec;
        EXPECT_EQ(ktime_get(), c.mono_ns) << c.persistent.tv_sec;
        EXPECT_EQ(log.has("Persistent clock returned invalid value"), c.warns)
            << c.persistent.tv_sec;
        EXPECT_STREQ(timekeeping_published()->mono.clock->name, "jiffies");
    }
    fake_persistent = {0, 0};
    fake_sched_ns = 0;
}

}  // namespace

namespace {

// Suspend and resume over the persistent clock; the fake counter does not count in suspend.
struct TimekeepingSuspend : Timekeeping {
    void TearDown() override
    {
        fake_persistent = {0, 0};
        Timekeeping::TearDown();
    }
    // Sets the wall clock, with the persistent clock (whole seconds) reading `persistent`.
    void set_wall(s64 sec, s32 nsec, s64 persistent)
    {
        timespec64 ts = {sec, nsec};
        ASSERT_EQ(do_settimeofday64(&ts), 0);
        fake_persistent = {persistent, 0};
    }
};

TEST_F(TimekeepingSuspend, SleepIsInjectedFromThePersistentClock)
{
    set_wall(1000, 0, 1000);
    ktime_t mono = ktime_get();
    ktime_t boot = ktime_get_boottime();
    timespec64 boot_wall;
    getboottime64(&boot_wall);
    ASSERT_EQ(timekeeping_suspend(), 0);
    u64 fast = ktime_get_mono_fast_ns();
    cycles += 777;  // fast readers see time stand still
    EXPECT_EQ(ktime_get_mono_fast_ns(), fast);
    u32 seq = timekeeping_published()->set_seq;

    fake_persistent = {1030, 0};
    timekeeping_resume();
    EXPECT_EQ(ktime_get_real_seconds(), 1030);
    EXPECT_EQ(ktime_get(), mono);  // monotonic time does not count the sleep
    EXPECT_EQ(ktime_get_boottime(), boot + 30 * NSEC_PER_SEC);
    EXPECT_EQ(timekeeping_published()->mono_to_boot.tv_sec, 30);
    EXPECT_EQ(timekeeping_published()->set_seq, seq + 1);
    EXPECT_EQ(ktime_get_mono_fast_ns(), u64(ktime_get()));
    // The wall time of boot stays where it was: the sleep counts as time since boot.
    timespec64 bt;
    getboottime64(&bt);
    EXPECT_EQ(timespec64_compare(bt, boot_wall), 0);
}

// A read while suspended is a fault of its caller's and warns, on the clocksource the in-line
// counter serves too; after the resume the in-line read serves again.
TEST_F(TimekeepingSuspend, ReadWhileSuspendedWarnsWithTheInlineCounter)
{
    struct restore {
        ~restore()
        {
            host_inline_clocksource = nullptr;
            host_inline_counter = nullptr;
        }
    } restore_after;
    host_inline_clocksource = &cs;
    host_inline_counter = read_inline_counter;
    set_wall(1000, 0, 1000);
    ASSERT_EQ(timekeeping_suspend(), 0);
    for (ktime_t (*read)() : {ktime_get, ktime_get_real, ktime_get_boottime}) {
        varnu::host::console_capture log;
        (void)read();
        EXPECT_TRUE(log.has("WARNING")) << log.text();
    }
    timekeeping_resume();
    varnu::host::console_capture log;
    inline_reads = 0;
    (void)ktime_get();
    (void)ktime_get_real();
    EXPECT_EQ(inline_reads, 2u);
    EXPECT_FALSE(log.has("WARNING")) << log.text();
}

TEST_F(TimekeepingSuspend, RepeatedCyclesDoNotDriftWithACoarsePersistentClock)
{
    // Small differences between wall time and a whole-second persistent clock move the
    // stamp: after each resume the wall clock is the persistent clock plus the settled
    // offset, not a fraction of a second further off each cycle.
    const struct {
        s64 wall_sec;
        s32 wall_nsec;
        s64 persistent_at_suspend, persistent_at_resume, wall_after;
    } cycles_table[] = {
        {1000, 600000000, 1000, 1030, 1030},
        {1030, 900000000, 1030, 1060, 1060},
        {5000, 0, 1060, 1090, 5030},  // the clock was set far away: a new offset settles
        {5030, 500000000, 1090, 1120, 5060},
    };
    for (const auto& c : cycles_table) {
        set_wall(c.wall_sec, c.wall_nsec, c.persistent_at_suspend);
        ASSERT_EQ(timekeeping_suspend(), 0);
        fake_persistent = {c.persistent_at_resume, 0};
        timekeeping_resume();
        timespec64 now;
        ktime_get_real_ts64(&now);
        EXPECT_EQ(now.tv_sec, c.wall_after) << c.wall_sec;
        EXPECT_EQ(now.tv_nsec, 0) << c.wall_sec;
    }
}

TEST_F(TimekeepingSuspend, PersistentClockGoingBackInjectsNothing)
{
    set_wall(1000, 0, 1000);
    ktime_t boot = ktime_get_boottime();
    ASSERT_EQ(timekeeping_suspend(), 0);
    fake_persistent = {900, 0};
    timekeeping_resume();
    EXPECT_EQ(ktime_get_boottime(), boot);
    EXPECT_EQ(ktime_get_real_seconds(), 1000);

    // A sleep longer than the nanosecond clocks can hold is refused, with a warning.
    varnu::host::console_capture log;
    ASSERT_EQ(timekeeping_suspend(), 0);
    fake_persistent = {9300000000ll, 0};
    timekeeping_resume();
    EXPECT_TRUE(log.has("__timekeeping_inject_sleeptime: Invalid sleep delta value!\n"));
    EXPECT_EQ(ktime_get_boottime(), boot);
    EXPECT_EQ(ktime_get_real_seconds(), 1000);
}

}  // namespace

namespace {

// A device that timestamps its own clock together with the system counter.
struct fake_device {
    u64 sample;
    clocksource* cs;
    int error;
};

int fake_device_read(ktime_t* device_time, system_counterval_t* counter, void* ctx)
{
    fake_device* d = static_cast<fake_device*>(ctx);
    *device_time = 42;
    counter->cycles = d->sample;
    counter->cs = d->cs;
    return d->error;
}

TEST_F(Timekeeping, CrossTimestampsDirectAndInterpolated)
{
    timespec64 ts = {1000, 0};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    system_time_snapshot history;
    ktime_get_snapshot(&history);
    u64 h = history.cycles;

    cycles += 10 * 4000;
    wall_time_update();  // the interval now starts 10 ticks after the history
    cycles += 1000;
    system_device_crosststamp out;

    // Within the current interval: converted directly.
    fake_device recent = {cycles - 500, &cs, 0};
    ASSERT_EQ(get_device_system_crosststamp(fake_device_read, &recent, nullptr, &out), 0);
    EXPECT_EQ(out.device, 42);
    EXPECT_EQ(out.sys_realtime, history.real + s64(recent.sample - h) * 1000);
    EXPECT_EQ(out.sys_monoraw, history.raw + s64(recent.sample - h) * 1000);

    // Before the interval: interpolated from the history, from either end.
    for (u64 back : {u64(3000), u64(35000)}) {
        fake_device older = {h + 40000 - back, &cs, 0};
        ASSERT_EQ(get_device_system_crosststamp(fake_device_read, &older, &history, &out), 0)
            << back;
        EXPECT_EQ(out.sys_realtime, history.real + s64(older.sample - h) * 1000) << back;
        EXPECT_EQ(out.sys_monoraw, history.raw + s64(older.sample - h) * 1000) << back;
    }

    fake_device older = {h + 20000, &cs, 0};
    EXPECT_EQ(get_device_system_crosststamp(fake_device_read, &older, nullptr, &out), -EINVAL);
    fake_device before_history = {h - 10, &cs, 0};
    EXPECT_EQ(get_device_system_crosststamp(fake_device_read, &before_history, &history, &out),
              -EINVAL);
    clocksource other = cs;
    fake_device foreign = {cycles - 1, &other, 0};
    EXPECT_EQ(get_device_system_crosststamp(fake_device_read, &foreign, &history, &out), -ENODEV);
    fake_device failing = {cycles - 1, &cs, -EIO};
    EXPECT_EQ(get_device_system_crosststamp(fake_device_read, &failing, &history, &out), -EIO);
}

TEST_F(Timekeeping, CrossTimestampAcrossAClockSetUsesTheRawRate)
{
    system_time_snapshot history;
    ktime_get_snapshot(&history);
    u64 h = history.cycles;
    cycles += 40000;
    timespec64 ts = {2000, 0};
    ASSERT_EQ(do_settimeofday64(&ts), 0);  // the interval starts here, on the new clock
    cycles += 1000;

    fake_device older = {h + 37000, &cs, 0};
    system_device_crosststamp out;
    ASSERT_EQ(get_device_system_crosststamp(fake_device_read, &older, &history, &out), 0);
    EXPECT_EQ(out.sys_realtime, 2000 * NSEC_PER_SEC - 3000 * 1000);
    EXPECT_EQ(out.sys_monoraw, history.raw + 37000 * 1000);
}

}  // namespace
