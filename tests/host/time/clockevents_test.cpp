// Clock event devices and the tick over a fake device and a counter the tests drive: the
// conversion factors and limits, registration choosing the best device, state switches,
// expiry programming with its clamps and minimum retries, unbinding by name, the periodic
// tick advancing jiffies and charging the process update, and jiffies from a late time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <asm/ptrace.h>
#include <varnu/clockevents.h>
#include <varnu/cpumask.h>
#include <varnu/clocksource.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/hrtimer.h>
#include <varnu/irq_regs.h>
#include <varnu/jiffies.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>

#include <host_console.h>

#include "clockevent_registry.h"
#include "../../../kernel/sched/sched.h"

using namespace varnu;

namespace {

// The per-tick process update ends in the scheduler tick of the running task's class: a
// class that counts its ticks shows how many process ticks the tick handler ran.
int process_ticks;
sched_class counting_class;

}  // namespace

namespace {

u64 cycles;
u64 read_cycles(clocksource*)
{
    return cycles;
}

// A fake device: one tick is one nanosecond; it records what it is asked to do.
struct fake_device {
    clock_event_device dev;
    std::vector<u32> programmed;
    std::vector<ktime_t> expiries;
    int refuse_next = 0;  // this many programming calls fail
    int shutdowns = 0, oneshots = 0, periodics = 0, stops = 0, resumes = 0;
    int fail_state_ops = 0;
};

fake_device* fake_of(clock_event_device* dev)
{
    return reinterpret_cast<fake_device*>(dev);
}

int fake_next_event(u32 delta, clock_event_device* dev)
{
    fake_device* f = fake_of(dev);
    if (f->refuse_next > 0) {
        f->refuse_next--;
        return -ETIME;
    }
    f->programmed.push_back(delta);
    return 0;
}
int fake_next_expiry(ktime_t expires, clock_event_device* dev)
{
    fake_of(dev)->expiries.push_back(expires);
    return 0;
}
int fake_shutdown(clock_event_device* dev)
{
    fake_of(dev)->shutdowns++;
    return fake_of(dev)->fail_state_ops ? -EIO : 0;
}
int fake_oneshot(clock_event_device* dev)
{
    fake_of(dev)->oneshots++;
    return fake_of(dev)->fail_state_ops ? -EIO : 0;
}
int fake_periodic(clock_event_device* dev)
{
    fake_of(dev)->periodics++;
    return fake_of(dev)->fail_state_ops ? -EIO : 0;
}
int fake_stopped(clock_event_device* dev)
{
    fake_of(dev)->stops++;
    return 0;
}
int fake_resume(clock_event_device* dev)
{
    fake_of(dev)->resumes++;
    return 0;
}

std::vector<std::string> suspend_order;
void record_suspend(clock_event_device* dev)
{
    suspend_order.push_back(std::string("s:") + dev->name);
}
void record_resume(clock_event_device* dev)
{
    suspend_order.push_back(std::string("r:") + dev->name);
}

void init_fake(fake_device* f, const char* name, int rating, u32 features)
{
    *f = fake_device{};  // the static devices start each case (and round) unused
    clock_event_device& d = f->dev;
    d.set_next_event = fake_next_event;
    d.set_next_expiry = fake_next_expiry;
    d.shutdown = fake_shutdown;
    d.oneshot = fake_oneshot;
    d.periodic = fake_periodic;
    d.oneshot_stopped = fake_stopped;
    d.resume = fake_resume;
    d.name = name;
    d.rating = rating;
    d.features = features;
    d.mult = 1;
    d.shift = 0;
    d.min_delta_ns = 1000;
    d.max_delta_ns = 10000000;
    d.min_ticks = 1000;
    d.max_ticks = 10000000;
}

constexpr ktime_t PERIOD = 4000000;

// A 1 MHz counter behind timekeeping: one cycle is exactly 1000 ns.
struct ClockEvents : ::testing::Test {
    clocksource cs = {};
    timetest::clockevent_registry devices;
    void SetUp() override
    {
        cs.read = read_cycles;
        cs.mask = CLOCKSOURCE_MASK(64);
        cs.name = "fake";
        cs.rating = 100;
        cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES;
        __clocksource_update_freq_scale(&cs, 1, 1000000);
        timekeeping_boot_init();
        cycles = 1000000;
        ASSERT_EQ(timekeeping_switch_source(&cs), 0);
        static bool scheduler = (sched_setup_boot(), true);
        (void)scheduler;
        counting_class = idle_sched_class;
        counting_class.tick = [](run_queue*, task_struct*, int) { process_ticks++; };
        init_task.sched_class = &counting_class;
        process_ticks = 0;
        // These tests drive the periodic tick; the switch to high resolution that a one-shot
        // device would allow on its first tick is tested with the high-resolution timers.
        hrtimer_highres_enabled = false;
    }
    void TearDown() override
    {
        devices.forget_all();
        hrtimer_highres_enabled = true;
        init_task.sched_class = &idle_sched_class;
        set_irq_regs(nullptr);
        ASSERT_EQ(timekeeping_switch_source(default_clocksource()), 0);
    }
    static void advance_ns(s64 ns) { cycles += u64(ns / 1000); }
};

TEST(ClockEventConversions, FactorsAndLimitsFromTheFrequency)
{
    // The decrementer at the emulator's 400 MHz: 2 ticks is below a microsecond, and the
    // largest delta never converts back to more ticks than the device can count.
    const struct {
        u32 freq;
        unsigned long min_ticks, max_ticks;
        u32 mult, shift;
    } cases[] = {
        {400000000, 2, 0x7fffffff, 0x66666666, 32},
        {125000000, 2, 0x7fffffff, 0x20000000, 32},
        // A frequency above max_ticks: a one-second range.
        {1000000000, 2, 1000, 0x80000000, 31},
    };
    for (const auto& c : cases) {
        clock_event_device dev = {};
        dev.features = CE_FEAT_ONESHOT;
        dev.min_ticks = c.min_ticks;
        dev.max_ticks = c.max_ticks;
        clockevents_configure_freq(&dev, c.freq);
        EXPECT_EQ(dev.mult, c.mult) << c.freq;
        EXPECT_EQ(dev.shift, c.shift) << c.freq;
        EXPECT_EQ(dev.min_delta_ns, 1000u) << c.freq;
        u64 max_back = (dev.max_delta_ns * dev.mult) >> dev.shift;
        EXPECT_LE(max_back, c.max_ticks) << c.freq;
        EXPECT_GE(max_back + 2, c.max_ticks) << c.freq;
    }
}

TEST(ClockEventConversions, DeltaToNanosecondsRoundsUpAndNeverBelowOneMicrosecond)
{
    clock_event_device ns = {};
    ns.mult = 1;
    clock_event_device dec = {};  // 0.4 ticks per nanosecond
    dec.mult = 0x66666666;
    dec.shift = 32;
    const struct {
        clock_event_device* dev;
        unsigned long latch;
        u64 ns;
    } cases[] = {
        {&ns, 0, 1000},   {&ns, 999, 1000},   {&ns, 1000, 1000},  {&ns, 1001, 1001},
        // Rounded up: the multiplier is 0.4 ticks per ns truncated, a tick is a bit over 2.5 ns.
        {&dec, 2, 1000},  {&dec, 400, 1001},  {&dec, 401, 1003},  {&dec, 4000000, 10000001},
#if __SIZEOF_LONG__ == 8
        // latch << shift overflows: saturates instead of wrapping to a tiny value (a 32-bit
        // latch cannot overflow it).
        {&dec, ~0ul, ~0ull / 0x66666666},
#endif
    };
    for (const auto& c : cases)
        EXPECT_EQ(clockevent_delta2ns(c.latch, c.dev), c.ns) << c.latch;
}

TEST_F(ClockEvents, RegistrationInstallsTheBestDeviceAndReleasesTheOld)
{
    static fake_device a, b, c, d;
    init_fake(&a, "a", 100, CE_FEAT_ONESHOT);
    init_fake(&b, "b", 100, CE_FEAT_ONESHOT);  // equal rating: keeps the current one
    init_fake(&c, "c", 300, CE_FEAT_ONESHOT);
    init_fake(&d, "d", 500, CE_FEAT_PERIODIC);  // no one-shot: never beats a one-shot device

    devices.add(&a.dev);
    tick_device* td = tick_device_of_cpu(0);
    EXPECT_EQ(td->evtdev, &a.dev);
    EXPECT_EQ(td->mode, TICKDEV_MODE_PERIODIC);
    EXPECT_EQ(a.dev.cpumask, cpu0_mask);
    EXPECT_EQ(a.dev.state, CE_STATE_ONESHOT);  // periodic mode emulated one-shot
    EXPECT_EQ(a.dev.event_handler, tick_periodic_handler);
    EXPECT_EQ(tick_timekeeping_cpu, 0);
    EXPECT_EQ(tick_period_ns, PERIOD);
    // The first due tick was now: refused as past, then programmed one period later.
    ASSERT_EQ(a.programmed.size(), 1u);
    EXPECT_EQ(a.programmed[0], u32(PERIOD));

    devices.add(&b.dev);
    devices.add(&d.dev);
    EXPECT_EQ(td->evtdev, &a.dev);
    EXPECT_EQ(b.dev.state, CE_STATE_DETACHED);
    EXPECT_EQ(d.dev.state, CE_STATE_DETACHED);

    a.dev.next_event = ktime_get() + 1234000;
    devices.add(&c.dev);
    EXPECT_EQ(td->evtdev, &c.dev);
    EXPECT_EQ(c.dev.event_handler, tick_periodic_handler);
    EXPECT_EQ(a.dev.event_handler, clockevents_noop_handler);
    EXPECT_EQ(a.dev.state, CE_STATE_DETACHED);  // released, and refused when offered again
    EXPECT_GE(a.shutdowns, 1);
    EXPECT_EQ(td->mode, TICKDEV_MODE_PERIODIC);

    char buf[PAGE_SIZE];
    EXPECT_EQ(current_device_show(buf), 2);
    EXPECT_STREQ(buf, "c\n");
}

TEST_F(ClockEvents, DeviceSelectionRules)
{
    static fake_device per, other_cpu, all, one;
    static const unsigned long cpu1_only[1] = {2};
    init_fake(&per, "per", 50, CE_FEAT_PERIODIC);
    init_fake(&other_cpu, "other", 900, CE_FEAT_ONESHOT);
    other_cpu.dev.cpumask = cpu1_only;
    init_fake(&all, "all", 60, CE_FEAT_PERIODIC);
    all.dev.cpumask = cpu_all_mask;
    init_fake(&one, "one", 40, CE_FEAT_ONESHOT);
    static fake_device better;
    init_fake(&better, "better", 70, CE_FEAT_ONESHOT);

    // A periodic device runs in its own periodic state.
    devices.add(&per.dev);
    EXPECT_EQ(tick_device_of_cpu(0)->evtdev, &per.dev);
    EXPECT_EQ(per.dev.state, CE_STATE_PERIODIC);
    EXPECT_EQ(per.periodics, 1);
    EXPECT_TRUE(per.programmed.empty());

    // Not for this CPU: refused whatever its rating.
    devices.add(&other_cpu.dev);
    EXPECT_EQ(tick_device_of_cpu(0)->evtdev, &per.dev);

    {
        varnu::host::console_capture log;
        devices.add(&all.dev);
        EXPECT_TRUE(log.has("all cpumask == cpu_all_mask, using cpu_possible_mask instead"));
    }
    EXPECT_EQ(all.dev.cpumask, &__cpu_possible_mask);
    EXPECT_EQ(tick_device_of_cpu(0)->evtdev, &all.dev);

    // Same CPUs: only a strictly higher rating replaces the current device.
    devices.add(&one.dev);
    EXPECT_EQ(tick_device_of_cpu(0)->evtdev, &all.dev);
    EXPECT_FALSE(tick_oneshot_capable());
    devices.add(&better.dev);
    EXPECT_EQ(tick_device_of_cpu(0)->evtdev, &better.dev);
    EXPECT_TRUE(tick_oneshot_capable());
    EXPECT_EQ(tick_oneshot_check(0), 1);  // requested at the install, cleared by the test
    EXPECT_EQ(tick_oneshot_check(0), 0);
}

TEST_F(ClockEvents, NonOneShotDeviceRefusedInOneShotMode)
{
    static fake_device one, per;
    init_fake(&one, "one", 10, CE_FEAT_ONESHOT | CE_FEAT_STOPS_IN_IDLE);
    init_fake(&per, "per", 1000, CE_FEAT_PERIODIC);
    devices.add(&one.dev);
    EXPECT_EQ(tick_broadcast_oneshot_control(1), -EBUSY);
    ASSERT_EQ(tick_enter_oneshot(clockevents_noop_handler), 0);
    EXPECT_TRUE(tick_in_oneshot_mode());
    EXPECT_EQ(one.dev.event_handler, clockevents_noop_handler);

    devices.add(&per.dev);
    EXPECT_EQ(tick_device_of_cpu(0)->evtdev, &one.dev);

    // Programming for the high-resolution timers: stopped on KTIME_MAX, back on a time.
    EXPECT_EQ(tick_program_next(KTIME_MAX, false), 0);
    EXPECT_EQ(one.dev.state, CE_STATE_ONESHOT_STOPPED);
    EXPECT_EQ(one.dev.next_event, KTIME_MAX);
    EXPECT_EQ(one.stops, 1);
    one.programmed.clear();
    EXPECT_EQ(tick_program_next(ktime_get() + 50000, false), 0);
    EXPECT_EQ(one.dev.state, CE_STATE_ONESHOT);
    EXPECT_EQ(one.programmed, std::vector<u32>{50000});
}

TEST_F(ClockEvents, EnterOneShotRefusals)
{
    varnu::host::console_capture log;
    EXPECT_EQ(tick_enter_oneshot(clockevents_noop_handler), -EINVAL);
    EXPECT_TRUE(log.has("Clockevents: could not switch to one-shot mode: no tick device\n"));

    static fake_device dummy;
    init_fake(&dummy, "dummy", 1, CE_FEAT_ONESHOT | CE_FEAT_DUMMY);
    devices.add(&dummy.dev);
    EXPECT_EQ(tick_enter_oneshot(clockevents_noop_handler), -EINVAL);
    EXPECT_TRUE(log.has(" dummy is not functional.\n"));
    // The dummy device takes its states without any operation call.
    EXPECT_EQ(dummy.shutdowns + dummy.oneshots + dummy.periodics, 0);
    EXPECT_TRUE(dummy.programmed.empty());
    EXPECT_FALSE(tick_in_oneshot_mode());
}

TEST_F(ClockEvents, StateSwitches)
{
    static fake_device f;
    init_fake(&f, "f", 1, CE_FEAT_ONESHOT);
    f.dev.state = CE_STATE_SHUTDOWN;

    clockevents_set_device_state(&f.dev, CE_STATE_PERIODIC);  // no periodic feature
    EXPECT_EQ(f.dev.state, CE_STATE_SHUTDOWN);
    EXPECT_EQ(f.periodics, 0);

    f.fail_state_ops = 1;  // a failing operation leaves the state
    clockevents_set_device_state(&f.dev, CE_STATE_ONESHOT);
    EXPECT_EQ(f.dev.state, CE_STATE_SHUTDOWN);
    f.fail_state_ops = 0;
    clockevents_set_device_state(&f.dev, CE_STATE_ONESHOT);
    EXPECT_EQ(f.dev.state, CE_STATE_ONESHOT);
    EXPECT_EQ(f.oneshots, 2);
    clockevents_set_device_state(&f.dev, CE_STATE_ONESHOT);  // same state: no call
    EXPECT_EQ(f.oneshots, 2);

    clockevents_set_device_state(&f.dev, CE_STATE_ONESHOT_STOPPED);
    EXPECT_EQ(f.dev.state, CE_STATE_ONESHOT_STOPPED);
    clockevents_stop_device(&f.dev);
    EXPECT_EQ(f.dev.state, CE_STATE_SHUTDOWN);
    EXPECT_EQ(f.dev.next_event, KTIME_MAX);

    // The stopped state only from one-shot, warned about once.
    f.dev.features |= CE_FEAT_PERIODIC;
    clockevents_set_device_state(&f.dev, CE_STATE_PERIODIC);
    varnu::host::console_capture log;
    clockevents_set_device_state(&f.dev, CE_STATE_ONESHOT_STOPPED);
    clockevents_set_device_state(&f.dev, CE_STATE_ONESHOT_STOPPED);
    EXPECT_EQ(f.dev.state, CE_STATE_PERIODIC);
    size_t first = log.text().find("Current state: 2");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.text().find("Current state: 2", first + 1), std::string::npos);

    // Without the operation: refused.
    clockevents_set_device_state(&f.dev, CE_STATE_ONESHOT);
    f.dev.oneshot_stopped = nullptr;
    clockevents_set_device_state(&f.dev, CE_STATE_ONESHOT_STOPPED);
    EXPECT_EQ(f.dev.state, CE_STATE_ONESHOT);
}

TEST_F(ClockEvents, ProgrammingClampsConvertsAndRetriesTheMinimum)
{
    static fake_device f;
    init_fake(&f, "f", 1, CE_FEAT_ONESHOT);
    f.dev.state = CE_STATE_ONESHOT;
    f.dev.mult = 0x40000000;  // 0.25 ticks per ns, exactly
    f.dev.shift = 32;
    ktime_t now = ktime_get();

    const struct {
        s64 delta;
        u32 ticks;
    } cases[] = {
        {1000000, 250000},      // in range
        {100, 250},             // below min_delta_ns (1000): clamped up
        {50000000, 2500000},    // above max_delta_ns (10 ms): clamped down
    };
    for (const auto& c : cases) {
        f.programmed.clear();
        EXPECT_EQ(clockevents_program_expiry(&f.dev, now + c.delta, false), 0);
        EXPECT_EQ(f.dev.next_event, now + c.delta);
        EXPECT_EQ(f.programmed, std::vector<u32>{c.ticks}) << c.delta;
    }

    // Due now: refused without force; with force the minimum from now.
    f.programmed.clear();
    EXPECT_EQ(clockevents_program_expiry(&f.dev, now, false), -ETIME);
    EXPECT_TRUE(f.programmed.empty());
    EXPECT_EQ(clockevents_program_expiry(&f.dev, now, true), 0);
    EXPECT_EQ(f.dev.next_event, now + 1000);
    EXPECT_EQ(f.programmed, std::vector<u32>{250});

    // A device that refuses: ten growing attempts, then -ETIME; min_delta_ns stays.
    unsigned long retries = f.dev.retries;
    f.refuse_next = 100;
    EXPECT_EQ(clockevents_program_expiry(&f.dev, now + 5000, true), -ETIME);
    EXPECT_EQ(f.dev.retries, retries + 10);
    EXPECT_EQ(f.dev.next_event, now + 10 * 1000);
    EXPECT_EQ(f.dev.min_delta_ns, 1000u);
    // The plain attempt and two minimum attempts refused: the third minimum is taken.
    f.refuse_next = 3;
    f.programmed.clear();
    EXPECT_EQ(clockevents_program_expiry(&f.dev, now + 5000, true), 0);
    EXPECT_EQ(f.programmed, std::vector<u32>{750});

    // Negative: refused and nothing changed.
    ktime_t before = f.dev.next_event;
    EXPECT_EQ(clockevents_program_expiry(&f.dev, -1, true), -ETIME);
    EXPECT_EQ(f.dev.next_event, before);

    // Shut down: the expiry is stored, the hardware untouched.
    f.dev.state = CE_STATE_SHUTDOWN;
    f.programmed.clear();
    EXPECT_EQ(clockevents_program_expiry(&f.dev, now + 7000, true), 0);
    EXPECT_EQ(f.dev.next_event, now + 7000);
    EXPECT_TRUE(f.programmed.empty());

    // A device that takes absolute expiries gets the time itself.
    f.dev.state = CE_STATE_ONESHOT;
    f.dev.features |= CE_FEAT_KTIME;
    EXPECT_EQ(clockevents_program_expiry(&f.dev, now + 7000, false), 0);
    EXPECT_EQ(f.expiries, std::vector<ktime_t>{now + 7000});
}

TEST_F(ClockEvents, PeriodicTickAdvancesJiffiesAndRunsTheProcessTick)
{
    static fake_device f;
    init_fake(&f, "f", 100, CE_FEAT_ONESHOT);
    devices.add(&f.dev);
    ktime_t t0 = tick_next_due;
    u64 j0 = get_jiffies_64();

    exception_regs regs = {};
    regs.msr = 0x4000;  // the tick interrupted user mode
    set_irq_regs(&regs);
    advance_ns(PERIOD);
    f.programmed.clear();
    f.dev.event_handler(&f.dev);
    EXPECT_EQ(get_jiffies_64(), j0 + 1);
    EXPECT_EQ(tick_next_due, t0 + PERIOD);
    EXPECT_EQ(process_ticks, 1);
    EXPECT_EQ(f.dev.next_event, t0 + 2 * PERIOD);
    EXPECT_EQ(f.programmed, std::vector<u32>{u32(PERIOD)});
    // Wall time follows the tick.
    EXPECT_EQ(timekeeping_published()->mono.last_cycles, cycles);

    // An interrupt 1.5 periods late (at t0 + 3.5 periods): the tick due at t0 + 3 periods is
    // caught up and the next one programmed ahead, half a period from now.
    regs.msr = 0;
    advance_ns(PERIOD * 5 / 2);
    f.programmed.clear();
    f.dev.event_handler(&f.dev);
    EXPECT_EQ(get_jiffies_64(), j0 + 3);
    EXPECT_EQ(process_ticks, 3);
    EXPECT_EQ(f.dev.next_event, t0 + 4 * PERIOD);
    EXPECT_EQ(f.programmed, std::vector<u32>{u32(PERIOD / 2)});
}

TEST_F(ClockEvents, LateTickWithoutAHighResolutionClockMovesOnByOne)
{
    cs.flags = CLOCK_SOURCE_IS_CONTINUOUS;
    static fake_device f;
    init_fake(&f, "f", 100, CE_FEAT_ONESHOT);
    devices.add(&f.dev);
    ktime_t t0 = tick_next_due;
    u64 j0 = get_jiffies_64();
    advance_ns(PERIOD * 5 / 2 + PERIOD);
    f.dev.event_handler(&f.dev);
    EXPECT_EQ(get_jiffies_64(), j0 + 1);
    EXPECT_EQ(f.dev.next_event, t0 + 4 * PERIOD);
    EXPECT_EQ(process_ticks, 1);
}

TEST_F(ClockEvents, TrulyPeriodicDeviceIsNotReprogrammed)
{
    static fake_device f;
    init_fake(&f, "f", 100, CE_FEAT_PERIODIC);
    devices.add(&f.dev);
    u64 j0 = get_jiffies_64();
    for (int i = 0; i < 3; i++) {
        advance_ns(PERIOD);
        f.dev.event_handler(&f.dev);
    }
    EXPECT_EQ(get_jiffies_64(), j0 + 3);
    EXPECT_EQ(process_ticks, 3);
    EXPECT_TRUE(f.programmed.empty());
}

TEST_F(ClockEvents, JiffiesFromALateTimeStayOnPeriodBoundaries)
{
    static fake_device f;
    init_fake(&f, "f", 100, CE_FEAT_ONESHOT);
    devices.add(&f.dev);
    ktime_t base = ktime_get();
    jiffies_last_update = base;
    u64 j0 = get_jiffies_64();

    tick_jiffies_advance_to(base + PERIOD - 1);  // less than a period: nothing
    EXPECT_EQ(get_jiffies_64(), j0);
    EXPECT_EQ(jiffies_last_update, base);

    tick_jiffies_advance_to(base + PERIOD * 5 / 2);
    EXPECT_EQ(get_jiffies_64(), j0 + 2);
    EXPECT_EQ(jiffies_last_update, base + 2 * PERIOD);
    EXPECT_EQ(tick_next_due, base + 3 * PERIOD);

    tick_jiffies_advance_to(base + 7 * PERIOD);
    EXPECT_EQ(get_jiffies_64(), j0 + 7);
    EXPECT_EQ(jiffies_last_update, base + 7 * PERIOD);
}

TEST_F(ClockEvents, UnbindByName)
{
    static fake_device dec, spare, idle;
    init_fake(&dec, "decrementer", 200, CE_FEAT_ONESHOT);
    devices.add(&dec.dev);

    const struct {
        const char* text;
        long result;
    } cases[] = {
        {"decrementer", -EBUSY},        // the only device: nothing to replace it
        {"decrementer\n", -EBUSY},
        {"nosuch", -ENODEV},
        {"", -EINVAL},
        {"0123456789012345678901234567890", -ENODEV},  // 31 bytes: a valid length
        {"01234567890123456789012345678901", -EINVAL},  // 32 bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(unbind_device_store(c.text, strlen(c.text)), c.result) << c.text;
    EXPECT_EQ(tick_device_of_cpu(0)->evtdev, &dec.dev);

    // A detached device is simply removed.
    init_fake(&idle, "idle", 10, CE_FEAT_PERIODIC);
    devices.add(&idle.dev);
    EXPECT_EQ(unbind_device_store("idle\n", 5), 5);
    EXPECT_EQ(unbind_device_store("idle", 4), -ENODEV);

    // With a detached replacement the tick moves over and the device leaves the list.
    init_fake(&spare, "spare", 100, CE_FEAT_ONESHOT);
    devices.add(&spare.dev);
    ASSERT_EQ(spare.dev.state, CE_STATE_DETACHED);
    EXPECT_EQ(unbind_device_store("decrementer", 11), 11);
    EXPECT_EQ(tick_device_of_cpu(0)->evtdev, &spare.dev);
    EXPECT_EQ(spare.dev.event_handler, tick_periodic_handler);
    EXPECT_EQ(spare.dev.state, CE_STATE_ONESHOT);
    EXPECT_EQ(unbind_device_store("decrementer", 11), -ENODEV);
    EXPECT_EQ(clockevents_unbind_device(&spare.dev, 0), -EBUSY);
    EXPECT_EQ(clockevents_unbind_device(&spare.dev, 1), -ENODEV);
}

TEST_F(ClockEvents, SuspendAndResume)
{
    static fake_device a, b;
    init_fake(&a, "a", 100, CE_FEAT_ONESHOT);
    init_fake(&b, "b", 200, CE_FEAT_ONESHOT);
    for (fake_device* f : {&a, &b}) {
        f->dev.device_suspend = record_suspend;
        f->dev.device_resume = record_resume;
    }
    devices.add(&a.dev);
    devices.add(&b.dev);  // b is in use, a detached
    static fake_device c;
    init_fake(&c, "c", 50, CE_FEAT_ONESHOT);
    c.dev.device_suspend = record_suspend;
    c.dev.device_resume = record_resume;
    devices.add(&c.dev);
    c.dev.state = CE_STATE_SHUTDOWN;  // stands for a second device in use
    suspend_order.clear();
    clockevents_suspend_all();
    clockevents_resume_all();
    // Detached devices are skipped; suspend runs tail to head, resume head to tail.
    EXPECT_EQ(suspend_order, (std::vector<std::string>{"s:b", "s:c", "r:c", "r:b"}));

    tick_suspend_device();
    EXPECT_EQ(b.dev.state, CE_STATE_SHUTDOWN);
    EXPECT_EQ(b.dev.next_event, KTIME_MAX);
    b.programmed.clear();
    advance_ns(10 * PERIOD);
    tick_resume_device();
    EXPECT_EQ(b.resumes, 1);
    EXPECT_EQ(b.dev.state, CE_STATE_ONESHOT);
    EXPECT_EQ(b.programmed.size(), 1u);
    EXPECT_GT(b.dev.next_event, ktime_get());
}

TEST(TickOptions, SkewTickTakesAnyIntegerAndChangesNothing)
{
    char one[] = "1", neg[] = "-5", junk[] = "x";
    EXPECT_EQ(skew_tick_option(one), 0);
    EXPECT_EQ(skew_tick_value, 1);
    EXPECT_EQ(skew_tick_option(neg), 0);
    EXPECT_EQ(skew_tick_value, -5);
    EXPECT_EQ(skew_tick_option(junk), 0);
    EXPECT_EQ(skew_tick_value, -5);
}

}  // namespace
