// Timed sleeps: schedule_timeout's wake-up by its timer or by an earlier wake-up and its
// result, the state each form sleeps in, the no-timeout and bad-timeout cases, and msleep's
// and msleep_interruptible's conversion and loops.
//
// The scheduler is the real one over the scheduler tests' two FIFO classes. This binary's
// switch stand-in plays the rest of the system while the sleeper is switched out: jiffies
// advance one tick at a time with the TIMER softirq after each, until the sleeper is woken;
// then the idle task schedules it back in, and the sleeper's schedule() returns as it would
// on the machine.
#include "../sched/sched_fixture.h"
#include "../sched/sched_fixture.cpp"

#include <varnu/clocksource.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/jiffies.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>

namespace varnu {

namespace {

struct sleep_world {
    task_struct* sleeper;          // whose switches out are sleeps
    int wake_after[4];             // per sleep: wake_up_process after this many ticks; -1 none
    int sigpending_at_wake;        // the early wake-up is a signal's
    int sleeps;                    // sleeps seen
    long state_at_sleep[4];        // the sleeper's state as it went to sleep
    unsigned long start;           // jiffies at the first sleep
    unsigned long woke_at[4];      // jiffies when the sleeper was woken
    void (*each_tick)();           // more of the tick's work, after the wheel's
    void (*advance)();             // the tick's step of time in place of jiffies + 1
};
sleep_world world;

constexpr int TICK_LIMIT = 100000;

// The switch (host_switch_stacks), called with `next` already current.
task_struct* sleep_switch(task_struct* prev, task_struct* next)
{
    if (!world.sleeper || prev != world.sleeper)
        return prev;

    int n = world.sleeps++;
    if (n == 0)
        world.start = jiffies;
    if (n < 4)
        world.state_at_sleep[n] = prev->state;
    int early = n < 4 ? world.wake_after[n] : -1;
    for (int i = 0; i < TICK_LIMIT && prev->state != TASK_RUNNING; i++) {
        if (i == early) {
            if (world.sigpending_at_wake)
                __atomic_or_fetch(&prev->thread_flags, _TIF_SIGPENDING, __ATOMIC_SEQ_CST);
            wake_up_process(prev);
            break;
        }
        if (world.advance)
            world.advance();
        else
            jiffies++;
        preempt_count_set(SOFTIRQ_OFFSET);
        timer_wheel_softirq(nullptr);
        preempt_count_set(0);
        if (world.each_tick)
            world.each_tick();
    }
    if (n < 4)
        world.woke_at[n] = jiffies;
    // The idle task (now current) runs the woken sleeper, whose switch returns here.
    schedule();
    return next;
}

}  // namespace

}  // namespace varnu

namespace timertest {
namespace {

using namespace varnu;

struct SleepTest : schedtest::SchedTest {
    task_struct a;

    void SetUp() override
    {
        SchedTest::SetUp();
        host_switch_stacks = sleep_switch;
        jiffies = 5000;
        timer_wheel_boot_init();
        world = {};
        for (int& w : world.wake_after)
            w = -1;
        make_task(&a, "sleeper", &schedtest::lower_class, 300);
        start_task(&a);
        schedule();
        ASSERT_EQ(current, &a);
        world.sleeper = &a;
    }

    void TearDown() override
    {
        world.sleeper = nullptr;
        while (current != &init_task)
            sleep_current(TASK_INTERRUPTIBLE);
        host_switch_stacks = nullptr;
        SchedTest::TearDown();
    }
};

// A timeout of t jiffies is woken by its timer at jiffy start + t + 1 (the wheel runs a timer
// at the tick after its expiry) and returns 0; an earlier wake-up returns the jiffies left.
TEST_F(SleepTest, ScheduleTimeoutEndsByTimerOrWakeUp)
{
    struct row {
        long timeout;
        int wake_after;
        long want;
        unsigned long woken_after;
    };
    const row rows[] = {
        {0, -1, 0, 1}, {1, -1, 0, 2}, {10, -1, 0, 11}, {62, -1, 0, 63},
        {10, 3, 7, 3}, {10, 0, 10, 0},
    };
    for (const row& r : rows) {
        world = {};
        world.sleeper = &a;
        world.wake_after[0] = r.wake_after;
        for (int i = 1; i < 4; i++)
            world.wake_after[i] = -1;
        unsigned long start = jiffies;
        current->state = TASK_UNINTERRUPTIBLE;
        EXPECT_EQ(schedule_timeout(r.timeout), r.want) << r.timeout << " " << r.wake_after;
        ASSERT_EQ(current, &a);
        EXPECT_EQ(world.sleeps, 1);
        EXPECT_EQ(world.woke_at[0] - start, r.woken_after) << r.timeout << " " << r.wake_after;
        EXPECT_EQ(a.state, TASK_RUNNING);

        // The on-stack timer is gone: ticks past its expiry wake nothing.
        a.state = TASK_INTERRUPTIBLE;
        world.sleeper = nullptr;
        for (int i = 0; i < 2 * r.timeout + 2; i++) {
            jiffies++;
            timer_wheel_softirq(nullptr);
        }
        EXPECT_EQ(a.state, TASK_INTERRUPTIBLE);
        a.state = TASK_RUNNING;
    }
}

// The high-resolution tick keeps jiffies from the clock. Held off (interrupts masked, a busy
// interrupt run), it comes late and leaves them more than the tick under way behind the
// clock: a timeout counted from them would end early. Here the clock counts microseconds,
// the last tick came two and a half periods before the call, and from then on each tick
// comes one period after the last.
u64 clock_cycles;
u64 read_clock(clocksource*) { return clock_cycles; }
constexpr u64 PERIOD_CYCLES = 4000;  // 4 ms at 1 MHz

void late_tick()
{
    clock_cycles += PERIOD_CYCLES;
    tick_jiffies_advance_to(ktime_get());
}

u64 read_inline_counter() { return clock_cycles; }

// Both ways of reading the clock: through the clocksource's call, and in line, where the
// catch-up keeps the counter's reading that jiffies are current below and skips the clock's
// read while the counter is under it. A bound kept too long would end a wait early again.
TEST_F(SleepTest, ATimeoutIsCountedFromJiffiesBroughtUpToTheClock)
{
    clocksource cs = {};
    cs.read = read_clock;
    cs.mask = CLOCKSOURCE_MASK(64);
    cs.name = "late-tick";
    cs.rating = 100;
    cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES;
    __clocksource_update_freq_scale(&cs, 1, 1000000);
    timekeeping_boot_init();
    clock_cycles = 1000000;
    const int saved_cpu = tick_timekeeping_cpu;
    const ktime_t saved_period = tick_period_ns, saved_update = jiffies_last_update;
    struct restore {
        int cpu;
        ktime_t period, update;
        ~restore()
        {
            host_inline_clocksource = nullptr;
            host_inline_counter = nullptr;
            tick_timekeeping_cpu = cpu;
            tick_period_ns = period;
            jiffies_last_update = update;
            (void)timekeeping_switch_source(default_clocksource());
        }
    } restore_after{saved_cpu, saved_period, saved_update};
    tick_timekeeping_cpu = 0;
    tick_period_ns = ktime_t(NSEC_PER_SEC / HZ);

    struct row {
        bool tick;        // a tick has just come (else the clock goes on from the last row)
        int quarters;     // quarter periods the clock moves before the call
        long timeout;
        int wake_after;   // an early wake-up after this many ticks, or -1
        long left;        // what the call returns
        int periods;      // whole periods from the call to the wake-up
    };
    // The timer runs at the tick after the expiry: t jiffies sleep t + 1 periods of the
    // clock from jiffies that are current (less than a period behind it). The last three
    // rows: a catch-up two and a half periods late, a call a quarter later that needs none,
    // and one three quarters after that, when jiffies are a period and a half behind.
    const row rows[] = {{true, 10, 2, -1, 0, 3}, {true, 10, 6, -1, 0, 7}, {true, 10, 2, 1, 1, 1},
                        {true, 10, 6, 3, 3, 3},  {true, 10, 2, 0, 2, 0},  {false, 1, 2, 0, 2, 0},
                        {false, 3, 2, -1, 0, 3}};
    for (bool in_line : {false, true}) {
        host_inline_clocksource = in_line ? &cs : nullptr;
        host_inline_counter = in_line ? read_inline_counter : nullptr;
        ASSERT_EQ(timekeeping_switch_source(&cs), 0);
        clock_cycles += 100 * PERIOD_CYCLES;  // time 0 would be read as a tick not yet started
        for (const row& r : rows) {
            world = {};
            world.sleeper = &a;
            world.wake_after[0] = r.wake_after;
            for (int i = 1; i < 4; i++)
                world.wake_after[i] = -1;
            world.advance = late_tick;
            if (r.tick)
                jiffies_last_update = ktime_get();
            timer_wheel_boot_init();
            clock_cycles += PERIOD_CYCLES * unsigned(r.quarters) / 4;
            ktime_t called = ktime_get();
            current->state = TASK_UNINTERRUPTIBLE;
            const int n = int(&r - rows);
            EXPECT_EQ(schedule_timeout(r.timeout), r.left) << in_line << " row " << n;
            ASSERT_EQ(current, &a);
            EXPECT_EQ(ktime_get() - called, r.periods * tick_period_ns) << in_line << " row " << n;
        }
        ASSERT_EQ(timekeeping_switch_source(default_clocksource()), 0);
    }
}

TEST_F(SleepTest, EachFormSleepsInItsState)
{
    struct row {
        long (*fn)(long);
        long state;
    };
    const row rows[] = {
        {schedule_timeout_interruptible, TASK_INTERRUPTIBLE},
        {schedule_timeout_killable, TASK_KILLABLE},
        {schedule_timeout_uninterruptible, TASK_UNINTERRUPTIBLE},
        {schedule_timeout_idle, TASK_IDLE},
    };
    for (const row& r : rows) {
        world.sleeps = 0;
        EXPECT_EQ(r.fn(5), 0);
        EXPECT_EQ(world.sleeps, 1);
        EXPECT_EQ(world.state_at_sleep[0], r.state);
    }
}

TEST_F(SleepTest, NoTimeoutWaitsForAWakeUpAndRunningCallerDoesNotSleep)
{
    world.wake_after[0] = 2000;
    current->state = TASK_INTERRUPTIBLE;
    EXPECT_EQ(schedule_timeout(MAX_SCHEDULE_TIMEOUT), MAX_SCHEDULE_TIMEOUT);
    EXPECT_EQ(world.sleeps, 1);
    EXPECT_EQ(world.woke_at[0] - world.start, 2000u);

    // Left running, the caller only pays for arming the timer and gets the whole time back.
    world.sleeps = 0;
    EXPECT_EQ(schedule_timeout(40), 40);
    EXPECT_EQ(world.sleeps, 0);
}

TEST_F(SleepTest, NegativeTimeoutIsReportedAndLeavesTheTaskRunning)
{
    current->state = TASK_INTERRUPTIBLE;
    EXPECT_EQ(schedule_timeout(-1), 0);
    EXPECT_TRUE(logged("schedule_timeout: wrong timeout value ffffffff\n")) << log;
    EXPECT_EQ(a.state, TASK_RUNNING);
    EXPECT_EQ(world.sleeps, 0);
}

// msleep sleeps one jiffy more than the milliseconds round up to, and a spurious wake-up
// sleeps again for the rest.
TEST_F(SleepTest, MsleepWakesAtTheTickAfterItsRoundedTime)
{
    struct row {
        unsigned ms;
        int spurious;             // an early wake-up after this many ticks, or -1
        unsigned long woken_at;   // ticks after the call
    };
    const row rows[] = {{0, -1, 2}, {1, -1, 3}, {4, -1, 3}, {5, -1, 4}, {100, -1, 27}, {100, 10, 27}};
    for (const row& r : rows) {
        world = {};
        world.sleeper = &a;
        world.wake_after[0] = r.spurious;
        for (int i = 1; i < 4; i++)
            world.wake_after[i] = -1;
        unsigned long start = jiffies;
        msleep(r.ms);
        ASSERT_EQ(current, &a);
        EXPECT_EQ(jiffies - start, r.woken_at) << r.ms;
        EXPECT_EQ(world.sleeps, r.spurious < 0 ? 1 : 2) << r.ms;
        EXPECT_EQ(world.state_at_sleep[world.sleeps - 1], TASK_UNINTERRUPTIBLE);
    }
}

TEST_F(SleepTest, MsleepInterruptibleEndsOnASignalWithTheTimeLeft)
{
    // A full sleep: nothing left.
    EXPECT_EQ(msleep_interruptible(20), 0u);
    EXPECT_EQ(world.sleeps, 1);
    EXPECT_EQ(world.state_at_sleep[0], TASK_INTERRUPTIBLE);

    // A signal after 10 of 26 jiffies: 16 jiffies, 64 ms, are left.
    world = {};
    world.sleeper = &a;
    world.wake_after[0] = 10;
    world.sigpending_at_wake = 1;
    EXPECT_EQ(msleep_interruptible(100), 64u);
    EXPECT_EQ(world.sleeps, 1);

    // Already pending: no sleep at all, the whole time plus a jiffy comes back.
    world.sleeps = 0;
    EXPECT_EQ(msleep_interruptible(10), 16u);
    EXPECT_EQ(world.sleeps, 0);
    __atomic_and_fetch(&a.thread_flags, ~_TIF_SIGPENDING, __ATOMIC_SEQ_CST);
}

TEST(MsecsToJiffies, RoundsUpAndCapsNegativeValues)
{
    const struct {
        unsigned ms;
        unsigned long j;
    } rows[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {1000, 250}, {0x7fffffff, 0x20000000}, {0x80000000u, 0x3ffffffe}};
    for (const auto& r : rows)
        EXPECT_EQ(__msecs_to_jiffies(r.ms), r.j) << r.ms;
    EXPECT_EQ(jiffies_to_msecs(26), 104u);
}

// High-resolution timeouts on the jiffies clock, the timers run by the tick's low-resolution
// run: woken by the sleeper's timer at the first tick at or after the expiry (0), or earlier
// by a wake-up (-EINTR); the on-stack timer never outlives the call.
TEST_F(SleepTest, HrtimeoutEndsByItsTimerOrAWakeUp)
{
    timekeeping_boot_init();  // the jiffies clock: one tick is 4 ms
    hrtimer_boot_init();
    struct row {
        bool no_expiry;
        ktime_t expires;
        int mode;
        int wake_after;
        int want;
        int sleeps;
        unsigned long woken_after;
    };
    const ktime_t ms = 1000000;
    const row rows[] = {
        {false, 10 * ms, HRTIMER_RELATIVE, -1, 0, 1, 3},
        {false, 8 * ms, HRTIMER_RELATIVE, -1, 0, 1, 2},
        {false, 40 * ms, HRTIMER_RELATIVE, 3, -EINTR, 1, 3},
        {false, 0, HRTIMER_RELATIVE, -1, 0, 0, 0},
        {false, 0, HRTIMER_ABSOLUTE, -1, 0, 0, 0},
        {false, -1, HRTIMER_ABSOLUTE, -1, 0, 1, 1},  // already past: at the next tick
        {true, 0, HRTIMER_RELATIVE, 5, -EINTR, 1, 5},
    };
    for (const row& r : rows) {
        world = {};
        world.sleeper = &a;
        world.wake_after[0] = r.wake_after;
        for (int i = 1; i < 4; i++)
            world.wake_after[i] = -1;
        world.each_tick = [] { hrtimer_run_queues_tick(); };
        unsigned long start = jiffies;
        ktime_t expires = r.expires == -1 ? ktime_get() - 1 : r.expires;
        current->state = TASK_UNINTERRUPTIBLE;
        EXPECT_EQ(schedule_hrtimeout(r.no_expiry ? nullptr : &expires, r.mode), r.want)
            << r.expires << " " << r.wake_after;
        ASSERT_EQ(current, &a);
        EXPECT_EQ(world.sleeps, r.sleeps) << r.expires;
        if (r.sleeps)
            EXPECT_EQ(world.woke_at[0] - start, r.woken_after) << r.expires << " " << r.wake_after;
        EXPECT_EQ(a.state, TASK_RUNNING);
        EXPECT_EQ(hrtimer_cpu_record_of(0)->queued_bases, 0u) << r.expires;
    }

    // usleep_range sleeps through a spurious wake-up to its time.
    world = {};
    world.sleeper = &a;
    world.wake_after[0] = 1;
    for (int i = 1; i < 4; i++)
        world.wake_after[i] = -1;
    world.each_tick = [] { hrtimer_run_queues_tick(); };
    ktime_t t0 = ktime_get();
    usleep_range(15000, 16000);
    EXPECT_EQ(world.sleeps, 2);
    EXPECT_GE(ktime_get() - t0, 15 * ms);
    EXPECT_LT(ktime_get() - t0, 20 * ms);
}

}  // namespace
}  // namespace timertest
