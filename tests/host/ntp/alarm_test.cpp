// Alarm timers over the real high-resolution timers and timekeeping with a 1 MHz fake counter:
// forwarding and its overrun count, expiry on the alarm's own clock with the base queue kept
// in step, a periodic alarm, cancelling while the callback runs, and the POSIX alarm clock
// ids refusing what needs a wake-up device.
// Before any host header: the host's <time.h> defines the clock ids as macros.
#include <varnu/posix-timers.h>

#include <gtest/gtest.h>

#include <vector>

#include <varnu/alarmtimer.h>
#include <varnu/clocksource.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/irqflags.h>
#include <varnu/timekeeping.h>
#include <varnu/workqueue.h>

#include <host_hooks.h>
#include <host_machine.h>

using namespace varnu;

namespace {

constexpr ktime_t SEC = 1000000000;
constexpr ktime_t MS = 1000000;

u64 cycles;
u64 read_cycles(clocksource*) { return cycles; }

struct Alarm : ::testing::Test {
    clocksource cs = {};
    void SetUp() override
    {
        workqueue_host_setup();
        cs.read = read_cycles;
        cs.mask = CLOCKSOURCE_MASK(64);
        cs.name = "fake";
        cs.rating = 100;
        cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES;
        __clocksource_update_freq_scale(&cs, 1, 1000000);
        host::persistent_clock_now = {1000000, 0};
        timekeeping_boot_init();
        cycles = 1000000;
        ASSERT_EQ(timekeeping_switch_source(&cs), 0);
        hrtimer_boot_init();
        local_irq_enable();
    }
    void TearDown() override
    {
        hrtimer_boot_init();
        ASSERT_EQ(timekeeping_switch_source(default_clocksource()), 0);
        host::persistent_clock_now = {};
    }
    // Advances the counter and runs the timers as the tick would.
    static void advance(ktime_t ns)
    {
        cycles += u64(ns / 1000);
        hrtimer_run_queues_tick();
    }
};

TEST(AlarmForward, OverrunsAndNewExpiry)
{
    const struct {
        ktime_t now, expiry, interval;
        u64 overrun;
        ktime_t new_expiry;
    } cases[] = {
        {10 * SEC, 1 * SEC, 3 * SEC, 4, 13 * SEC},  // 9 s late: 3 intervals, still not past now
        {7 * SEC, 1 * SEC, 3 * SEC, 3, 10 * SEC},   // lands on now exactly: one more
        {2 * SEC, 1 * SEC, 3 * SEC, 1, 4 * SEC},    // late by less than an interval
        {1 * SEC, 1 * SEC, 3 * SEC, 1, 4 * SEC},    // due now
        {5 * SEC, 6 * SEC, 3 * SEC, 0, 6 * SEC},    // not due yet: unchanged
        {KTIME_MAX, 0, KTIME_MAX / 2, 3, KTIME_MAX},  // the expiry saturates
    };
    for (const auto& c : cases) {
        varnu::alarm a;
        alarm_init(&a, ALARM_BOOTTIME, nullptr);
        a.node.expires = c.expiry;
        EXPECT_EQ(alarm_forward(&a, c.now, c.interval), c.overrun) << c.now << " " << c.expiry;
        EXPECT_EQ(a.node.expires, c.new_expiry) << c.now << " " << c.expiry;
    }
}

struct probe {
    varnu::alarm a;
    std::vector<ktime_t> fired;  // the base's time at each run
    ktime_t period;
    int try_cancel_result = 99;
    u32 state_before = 0, state_after = 0;
};

alarmtimer_restart record(varnu::alarm* a, ktime_t now)
{
    probe* p = container_of(a, &probe::a);
    p->fired.push_back(now);
    if (!p->period)
        return ALARMTIMER_NORESTART;
    alarm_forward_now(a, p->period);
    return ALARMTIMER_RESTART;
}

alarmtimer_restart cancel_self(varnu::alarm* a, ktime_t)
{
    probe* p = container_of(a, &probe::a);
    p->state_before = a->state;
    p->try_cancel_result = alarm_try_to_cancel(a);
    p->state_after = a->state;
    return ALARMTIMER_NORESTART;
}

TEST_F(Alarm, FiresOnItsClockAndLeavesTheQueue)
{
    for (alarmtimer_type type : {ALARM_REALTIME, ALARM_BOOTTIME}) {
        probe p{};
        alarm_init(&p.a, type, record);
        alarm_start_relative(&p.a, 20 * MS);
        EXPECT_TRUE(p.a.state & ALARMTIMER_STATE_ENQUEUED);
        EXPECT_EQ(p.a.timer.clock_base->clock_id, type == ALARM_REALTIME ? CLOCK_REALTIME : CLOCK_BOOTTIME);
        EXPECT_EQ(alarm_expires_remaining(&p.a), 20 * MS);
        advance(16 * MS);
        EXPECT_TRUE(p.fired.empty());
        advance(4 * MS);
        ASSERT_EQ(p.fired.size(), 1u) << type;
        EXPECT_GE(p.fired[0], p.a.node.expires);
        EXPECT_FALSE(p.a.state & ALARMTIMER_STATE_ENQUEUED);
        EXPECT_FALSE(hrtimer_active(&p.a.timer));
    }
}

TEST_F(Alarm, PeriodicAlarmRestartsAtTheForwardedExpiry)
{
    probe p{};
    p.period = 8 * MS;
    alarm_init(&p.a, ALARM_BOOTTIME, record);
    ktime_t start = ktime_get_boottime();
    alarm_start(&p.a, start + 8 * MS);
    for (int i = 0; i < 5; i++)
        advance(8 * MS);
    ASSERT_EQ(p.fired.size(), 5u);
    EXPECT_EQ(p.a.node.expires, start + 48 * MS);
    EXPECT_TRUE(p.a.state & ALARMTIMER_STATE_ENQUEUED);
    EXPECT_EQ(alarm_cancel(&p.a), 1);
    EXPECT_FALSE(p.a.state & ALARMTIMER_STATE_ENQUEUED);
    advance(16 * MS);
    EXPECT_EQ(p.fired.size(), 5u);
}

TEST_F(Alarm, CancelWhileTheCallbackRunsChangesNothing)
{
    probe p{};
    alarm_init(&p.a, ALARM_REALTIME, cancel_self);
    alarm_start_relative(&p.a, 4 * MS);
    advance(4 * MS);
    EXPECT_EQ(p.try_cancel_result, -1);
    EXPECT_EQ(p.state_after, p.state_before);
}

TEST_F(Alarm, CancelOfAnIdleOrPendingAlarm)
{
    probe p{};
    alarm_init(&p.a, ALARM_REALTIME, record);
    EXPECT_EQ(alarm_try_to_cancel(&p.a), 0);
    alarm_start_relative(&p.a, 40 * MS);
    alarm_restart(&p.a);
    EXPECT_TRUE(p.a.state & ALARMTIMER_STATE_ENQUEUED);
    EXPECT_EQ(alarm_try_to_cancel(&p.a), 1);
    EXPECT_EQ(p.a.state, 0u);
    advance(80 * MS);
    EXPECT_TRUE(p.fired.empty());
}

// No RTC device is adopted: the alarm ids cannot be read, timed or slept on.
TEST_F(Alarm, PosixAlarmClocksRefuseWithoutAWakeUpDevice)
{
    EXPECT_EQ(alarmtimer_get_rtcdev(), nullptr);
    timespec64 ts = {};
    for (int id : {CLOCK_REALTIME_ALARM, CLOCK_BOOTTIME_ALARM}) {
        EXPECT_EQ(alarm_clock.clock_get(id, &ts), -EINVAL) << id;
        EXPECT_EQ(alarm_clock.clock_getres(id, &ts), -EINVAL) << id;
        EXPECT_EQ(alarm_clock.timer_create(nullptr), -EOPNOTSUPP) << id;
        EXPECT_EQ(alarm_clock.nsleep(id, 0, &ts), -EOPNOTSUPP) << id;
        EXPECT_EQ(alarm_clock.clock_set, nullptr);
        EXPECT_EQ(alarm_clock.clock_adj, nullptr);

        // The same answers through the clock table and the calls.
        EXPECT_EQ(posix_clock_kind_of(id), &alarm_clock) << id;
        timespec64_record rec = {0, 1000};
        EXPECT_EQ(sys_clock_gettime64(id, &rec), -EINVAL) << id;
        EXPECT_EQ(sys_clock_getres_time64(id, &rec), -EINVAL) << id;
        EXPECT_EQ(sys_clock_nanosleep_time64(id, 0, &rec, nullptr), -EOPNOTSUPP) << id;
    }
}

// The timer slots of the alarm record over a timer record's clock part.
TEST_F(Alarm, TimerSlotsForwardAndArmTheAlarm)
{
    posix_timer timr{};
    varnu::alarm* a = reinterpret_cast<varnu::alarm*>(timr.it.alarm);
    alarm_init(a, ALARM_BOOTTIME, nullptr);
    timr.it_interval = 10 * MS;

    ktime_t now = ktime_get_boottime();
    alarm_clock.timer_arm(&timr, 30 * MS, false, true);
    EXPECT_EQ(a->node.expires, now + 30 * MS) << "relative to the base's clock";
    EXPECT_FALSE(a->state & ALARMTIMER_STATE_ENQUEUED) << "no signal: not started";
    EXPECT_EQ(alarm_clock.timer_remaining(&timr, now), 30 * MS);
    EXPECT_EQ(alarm_clock.timer_forward(&timr, now + 55 * MS), 3);
    EXPECT_EQ(a->node.expires, now + 60 * MS);

    alarm_clock.timer_arm(&timr, now + 5 * MS, true, false);
    EXPECT_TRUE(a->state & ALARMTIMER_STATE_ENQUEUED);
    advance(25 * MS);
    timr.it_overrun = 0;
    alarm_clock.timer_rearm(&timr);
    EXPECT_EQ(timr.it_overrun, 3);
    EXPECT_EQ(a->node.expires, now + 35 * MS);
    EXPECT_EQ(alarm_clock.timer_try_to_cancel(&timr), 1);
}

}  // namespace
