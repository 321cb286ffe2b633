// High-resolution timers over a 1 MHz fake counter behind timekeeping and, for high-resolution
// mode, a fake one-shot tick device: the base a timer lands on, the expiry range a start
// sets, cancel and forward results, expiry in order as the clock advances, restarts from the
// callback, soft timers handed to the softirq, real-time timers across a clock step, the
// switch to high-resolution mode and the interrupt's retries and hang handling.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <varnu/clockevents.h>
#include <varnu/clocksource.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/sched.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>
#include <varnu/workqueue.h>

#include <host_console.h>
#include <host_hooks.h>

#include "clockevent_registry.h"
#include "../../../kernel/sched/sched.h"

using namespace varnu;

namespace {

constexpr ktime_t MS = 1000000;
constexpr ktime_t US = 1000;

u64 cycles;
u64 read_cycles(clocksource*) { return cycles; }

// A timer that records its runs; `then` decides what the callback does afterwards.
struct probe {
    hrtimer t;
    int id;
    int runs;
    ktime_t ran_at;
    hrtimer_restart (*then)(probe* p);
};
std::vector<int> order;

hrtimer_restart probe_fn(hrtimer* t)
{
    probe* p = container_of(t, &probe::t);
    p->runs++;
    p->ran_at = ktime_get();
    order.push_back(p->id);
    return p->then ? p->then(p) : HRTIMER_STOP;
}

void init_probe(probe* p, int id, int clock = HRTIMER_CLOCK_MONOTONIC, int mode = HRTIMER_ABSOLUTE)
{
    *p = probe{};
    hrtimer_init(&p->t, clock, mode);
    p->t.callback = probe_fn;
    p->id = id;
}

// The timers of a base in queue order.
std::vector<hrtimer*> queue_of(hrtimer_base* base)
{
    std::vector<hrtimer*> v;
    for (timerqueue_node* n = timerqueue_getnext(&base->queue); n; n = timerqueue_iterate_next(n))
        v.push_back(container_of(n, &hrtimer::node));
    return v;
}

// A one-shot tick device counting in nanoseconds; it refuses `refuse_next` programmings.
struct fake_device {
    clock_event_device dev;
    int refuse_next;
};
int fake_next_event(u32, clock_event_device* dev)
{
    fake_device* f = reinterpret_cast<fake_device*>(dev);
    if (f->refuse_next > 0) {
        f->refuse_next--;
        return -ETIME;
    }
    return 0;
}
int fake_state(clock_event_device*) { return 0; }

void init_fake(fake_device* f, const char* name, u32 features)
{
    *f = fake_device{};
    clock_event_device& d = f->dev;
    d.set_next_event = fake_next_event;
    d.shutdown = fake_state;
    d.oneshot = fake_state;
    d.oneshot_stopped = fake_state;
    d.name = name;
    d.rating = 100;
    d.features = features;
    d.mult = 1;
    d.shift = 0;
    d.min_delta_ns = 1000;
    d.max_delta_ns = 10000000;
    d.min_ticks = 1000;
    d.max_ticks = 10000000;
}

struct Hrtimer : ::testing::Test {
    clocksource cs = {};
    timetest::clockevent_registry devices;
    hrtimer_cpu_record* cpu = hrtimer_cpu_record_of(0);

    void SetUp() override
    {

        ::varnu::workqueue_host_setup();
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
        // A one-shot check left pending by an earlier device would switch modes at once.
        (void)tick_oneshot_check(1);
        hrtimer_boot_init();
        hrtimer_resolution = 4000000;
        hrtimer_highres_enabled = true;
        set_softirq_pending(0);
        local_irq_enable();
        order.clear();
    }
    void TearDown() override
    {
        devices.forget_all();
        hrtimer_boot_init();  // out of high resolution, timers of the case dropped
        hrtimer_highres_enabled = true;
        ASSERT_EQ(timekeeping_switch_source(default_clocksource()), 0);
    }
    static void advance(ktime_t ns) { cycles += u64(ns / 1000); }
    // One tick of the low-resolution run.
    static void tick() { hrtimer_run_queues_tick(); }
};

TEST_F(Hrtimer, InitChoosesTheBase)
{
    const struct {
        int clock, mode;
        unsigned index;
        bool warns;
    } cases[] = {
        {HRTIMER_CLOCK_MONOTONIC, HRTIMER_ABSOLUTE, 0, false},
        {HRTIMER_CLOCK_REALTIME, HRTIMER_ABSOLUTE, 1, false},
        // A relative real-time timer measures an interval: monotonic.
        {HRTIMER_CLOCK_REALTIME, HRTIMER_RELATIVE, 0, false},
        {HRTIMER_CLOCK_REALTIME, HRTIMER_RELATIVE | HRTIMER_SOFT, 4, false},
        {HRTIMER_CLOCK_BOOTTIME, HRTIMER_ABSOLUTE, 2, false},
        {HRTIMER_CLOCK_TAI, HRTIMER_ABSOLUTE, 3, false},
        {HRTIMER_CLOCK_TAI, HRTIMER_SOFT, 7, false},
        {HRTIMER_CLOCK_REALTIME, HRTIMER_SOFT, 5, false},
        {2, HRTIMER_ABSOLUTE, 0, true},
        {-1, HRTIMER_SOFT, 4, true},
    };
    for (const auto& c : cases) {
        varnu::host::console_capture log;
        hrtimer t;
        std::memset(&t, 0xa5, sizeof(t));
        hrtimer_init(&t, c.clock, c.mode);
        EXPECT_EQ(t.clock_base, &cpu->clock_bases[c.index]) << c.clock << " " << c.mode;
        EXPECT_EQ(t.clock_base->index, c.index);
        EXPECT_EQ(t.state, HRTIMER_INACTIVE);
        EXPECT_EQ(t.callback, nullptr);
        EXPECT_FALSE(timerqueue_node_queued(&t.node));
        EXPECT_EQ(t.soft_flag, (c.mode & HRTIMER_SOFT) ? 1 : 0);
        EXPECT_EQ(t.hard_flag, (c.mode & HRTIMER_SOFT) ? 0 : 1);
        std::string msg = "Invalid clockid " + std::to_string(c.clock) + ". Using MONOTONIC";
        EXPECT_EQ(log.has(msg), c.warns) << log.text();
    }
    // The bases carry their clock ids, hard and soft alike.
    const int ids[] = {1, 0, 7, 11};
    for (unsigned i = 0; i < 8; i++)
        EXPECT_EQ(cpu->clock_bases[i].clock_id, ids[i % 4]) << i;
}

TEST_F(Hrtimer, StartSetsTheExpiryRange)
{
    advance(20 * MS);  // away from zero, where a relative sum cannot overflow
    const ktime_t now = ktime_get();
    const struct {
        int mode;
        ktime_t tim;
        u64 delta;
        ktime_t soft, hard;
    } cases[] = {
        {HRTIMER_ABSOLUTE, now + 5 * MS, 0, now + 5 * MS, now + 5 * MS},
        {HRTIMER_ABSOLUTE, now + 5 * MS, 700, now + 5 * MS, now + 5 * MS + 700},
        {HRTIMER_RELATIVE, 5 * MS, 300, now + 5 * MS, now + 5 * MS + 300},
        // The sum with the current time overflows: never.
        {HRTIMER_RELATIVE, KTIME_MAX - 10, 0, KTIME_MAX, KTIME_MAX},
        // Only the slack overflows: the soft expiry stays.
        {HRTIMER_ABSOLUTE, KTIME_MAX - 10, 100, KTIME_MAX - 10, KTIME_MAX},
        {HRTIMER_ABSOLUTE, now + MS, ~0ull, now + MS, KTIME_MAX},
    };
    for (const auto& c : cases) {
        probe p;
        init_probe(&p, 0);
        hrtimer_start_range_ns(&p.t, c.tim, c.delta, c.mode);
        EXPECT_EQ(hrtimer_get_softexpires(&p.t), c.soft) << c.tim;
        EXPECT_EQ(hrtimer_get_expires(&p.t), c.hard) << c.tim;
        EXPECT_TRUE(hrtimer_is_queued(&p.t));
        EXPECT_TRUE(hrtimer_active(&p.t));
        EXPECT_EQ(cpu->queued_bases, 1u);
        EXPECT_EQ(hrtimer_cancel(&p.t), 1);
        EXPECT_EQ(cpu->queued_bases, 0u);
    }

    // A restart of a queued timer moves it: still one node, now behind the other timer.
    probe a, b;
    init_probe(&a, 1);
    init_probe(&b, 2);
    hrtimer_start(&a.t, now + MS, HRTIMER_ABSOLUTE);
    hrtimer_start(&b.t, now + 2 * MS, HRTIMER_ABSOLUTE);
    hrtimer_start(&a.t, now + 3 * MS, HRTIMER_ABSOLUTE);
    EXPECT_EQ(queue_of(&cpu->clock_bases[0]), (std::vector<hrtimer*>{&b.t, &a.t}));
    EXPECT_EQ(hrtimer_get_remaining(&a.t), 3 * MS);
    EXPECT_EQ(hrtimer_cancel(&a.t), 1);
    EXPECT_EQ(hrtimer_cancel(&b.t), 1);
}

TEST_F(Hrtimer, ExpiryInOrderAsTheClockAdvances)
{
    const ktime_t t0 = ktime_get();
    const ktime_t at[] = {5 * MS, 1 * MS, 3 * MS, 3 * MS, 9 * MS};
    probe p[5];
    for (int i = 0; i < 5; i++) {
        init_probe(&p[i], i);
        hrtimer_start(&p[i].t, t0 + at[i], HRTIMER_ABSOLUTE);
    }
    // The queue orders by expiry; equal expiries in the order they were started.
    EXPECT_EQ(queue_of(&cpu->clock_bases[0]),
              (std::vector<hrtimer*>{&p[1].t, &p[2].t, &p[3].t, &p[0].t, &p[4].t}));

    for (int step = 0; step < 10; step++) {
        tick();
        advance(MS);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0, 4}));
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(p[i].runs, 1) << i;
        // Never early, and at the first run at or after the expiry.
        EXPECT_EQ(p[i].ran_at, t0 + at[i]) << i;
        EXPECT_FALSE(hrtimer_active(&p[i].t));
    }
    EXPECT_EQ(cpu->queued_bases, 0u);
}

// What the callback does in the cancel test.
int cancel_result_inside;
bool active_inside;
unsigned seq_inside;
hrtimer_restart try_cancel_self(probe* p)
{
    cancel_result_inside = hrtimer_try_to_cancel(&p->t);
    active_inside = hrtimer_active(&p->t);
    seq_inside = p->t.clock_base->seq;
    return HRTIMER_STOP;
}

TEST_F(Hrtimer, CancelResults)
{
    probe p;
    init_probe(&p, 0);
    EXPECT_EQ(hrtimer_try_to_cancel(&p.t), 0);
    EXPECT_EQ(hrtimer_cancel(&p.t), 0);

    const ktime_t now = ktime_get();
    hrtimer_start(&p.t, now + MS, HRTIMER_ABSOLUTE);
    EXPECT_EQ(hrtimer_try_to_cancel(&p.t), 1);
    EXPECT_FALSE(hrtimer_active(&p.t));
    EXPECT_EQ(hrtimer_try_to_cancel(&p.t), 0);
    advance(2 * MS);
    tick();
    EXPECT_EQ(p.runs, 0);  // cancelled timers do not run

    // From its own callback: -1, and the timer counts as active while it runs.
    p.then = try_cancel_self;
    hrtimer_start(&p.t, ktime_get(), HRTIMER_ABSOLUTE);
    const unsigned seq0 = cpu->clock_bases[0].seq;
    tick();
    EXPECT_EQ(p.runs, 1);
    EXPECT_EQ(cancel_result_inside, -1);
    EXPECT_TRUE(active_inside);
    EXPECT_EQ(cpu->clock_bases[0].running_timer, nullptr);
    // Bumped by two around the run: even while it runs, so readers never wait.
    EXPECT_EQ(seq_inside, seq0 + 2);
    EXPECT_EQ(cpu->clock_bases[0].seq, seq0 + 4);
    EXPECT_EQ(hrtimer_cancel(&p.t), 0);
}

TEST_F(Hrtimer, ForwardResults)
{
    const struct {
        ktime_t expires, now, interval;
        u64 overruns;
        ktime_t moved;  // the new expiry
    } cases[] = {
        {10 * MS, 5 * MS, 10 * MS, 0, 10 * MS},  // not yet expired: unchanged
        {10 * MS, 10 * MS, 10 * MS, 1, 20 * MS},
        {10 * MS, 10 * MS, 1, 1, 14 * MS},  // raised to the 4 ms resolution
        {10 * MS, 39 * MS, 10 * MS, 3, 40 * MS},
        {10 * MS, 40 * MS, 10 * MS, 4, 50 * MS},  // lands on now: one more
        {10 * MS, 45 * MS, 10 * MS, 4, 50 * MS},
        {KTIME_MAX - 5, KTIME_MAX, 10 * MS, 1, KTIME_MAX},  // saturates
        // An interval beyond 32 bits of nanoseconds (about 4.3 s).
        {0, 31 * 1000 * MS, 5000 * MS, 7, 35000 * MS},
    };
    for (const auto& c : cases) {
        probe p;
        init_probe(&p, 0);
        hrtimer_set_expires_range_ns(&p.t, c.expires, 0);
        p.t.soft_expires = c.expires == KTIME_MAX - 5 ? c.expires : c.expires - 1000;
        ktime_t slack = c.expires - p.t.soft_expires;
        EXPECT_EQ(hrtimer_forward(&p.t, c.now, c.interval), c.overruns) << c.now;
        EXPECT_EQ(hrtimer_get_expires(&p.t), c.moved) << c.now;
        if (c.moved != KTIME_MAX)
            EXPECT_EQ(hrtimer_get_softexpires(&p.t), c.moved - slack) << c.now;
    }

    // A queued timer is not forwarded.
    varnu::host::console_capture log;
    probe q;
    init_probe(&q, 0);
    hrtimer_start(&q.t, 10 * MS, HRTIMER_ABSOLUTE);
    EXPECT_EQ(hrtimer_forward(&q.t, 50 * MS, 10 * MS), 0u);
    EXPECT_EQ(hrtimer_get_expires(&q.t), 10 * MS);
    EXPECT_TRUE(log.has("WARNING")) << log.text();
    EXPECT_EQ(hrtimer_cancel(&q.t), 1);
}

TEST(HrtimerTime, SaturatingSumAndDivision)
{
    const struct {
        ktime_t a, b, sum;
    } sums[] = {
        {1, 2, 3},
        {KTIME_MAX - 1, 1, KTIME_MAX},
        {KTIME_MAX, 1, KTIME_MAX},
        {KTIME_MAX / 2 + 1, KTIME_MAX / 2 + 1, KTIME_MAX},
        {-5, 3, KTIME_MAX},   // a negative sum
        {100, -10, KTIME_MAX},  // smaller than an operand
    };
    for (const auto& c : sums)
        EXPECT_EQ(ktime_add_safe(c.a, c.b), c.sum) << c.a << "+" << c.b;

    const struct {
        ktime_t t;
        s64 div, q;
    } divs[] = {
        {10, 3, 3},
        {-10, 3, -3},
        {4000000000ll, 4000000000ll, 1},
        // A divisor beyond 32 bits: both shifted until it fits.
        {15000000001ll, 5000000000ll, 3},
        {(1ll << 62) + 5, 1ll << 40, 1 << 22},
    };
    for (const auto& c : divs)
        EXPECT_EQ(__ktime_divns(c.t, c.div), c.q) << c.t << "/" << c.div;
}

hrtimer_restart every_4ms(probe* p)
{
    hrtimer_forward(&p->t, hrtimer_cb_get_time(&p->t), 4 * MS);
    return HRTIMER_REARM;
}
hrtimer_restart restart_in_3ms(probe* p)
{
    if (p->runs == 3)
        return HRTIMER_STOP;
    hrtimer_start(&p->t, 3 * MS, HRTIMER_RELATIVE);
    // Already queued again: REARM must not queue it a second time.
    return HRTIMER_REARM;
}

TEST_F(Hrtimer, RestartFromTheCallback)
{
    const ktime_t t0 = ktime_get();
    probe a, b;
    init_probe(&a, 1);
    init_probe(&b, 2);
    a.then = every_4ms;
    b.then = restart_in_3ms;
    hrtimer_start(&a.t, t0 + 2 * MS, HRTIMER_ABSOLUTE);
    hrtimer_start(&b.t, t0 + 3 * MS, HRTIMER_ABSOLUTE);
    for (int ms = 0; ms <= 12; ms++) {
        tick();
        EXPECT_LE(queue_of(&cpu->clock_bases[0]).size(), 2u);
        advance(MS);
    }
    EXPECT_EQ(a.runs, 3);  // 2, 6, 10 ms
    EXPECT_EQ(hrtimer_get_expires(&a.t), t0 + 14 * MS);
    EXPECT_EQ(b.runs, 3);  // 3, 6, 9 ms
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2, 2, 1}));
    EXPECT_EQ(hrtimer_cancel(&a.t), 1);
    EXPECT_FALSE(hrtimer_active(&b.t));
    EXPECT_EQ(hrtimer_cancel(&b.t), 0);
    EXPECT_EQ(cpu->queued_bases, 0u);
}

TEST_F(Hrtimer, SoftTimersRunInTheSoftirq)
{
    const ktime_t t0 = ktime_get();
    probe hard, soft, later;
    init_probe(&hard, 1);
    init_probe(&soft, 2, HRTIMER_CLOCK_MONOTONIC, HRTIMER_SOFT);
    init_probe(&later, 3, HRTIMER_CLOCK_MONOTONIC, HRTIMER_SOFT);
    hrtimer_start(&hard.t, t0 + 2 * MS, HRTIMER_ABSOLUTE);
    hrtimer_start(&soft.t, t0 + 2 * MS, HRTIMER_ABSOLUTE | HRTIMER_SOFT);
    hrtimer_start(&later.t, t0 + 5 * MS, HRTIMER_ABSOLUTE | HRTIMER_SOFT);
    EXPECT_EQ(cpu->queued_bases, 0x11u);
    EXPECT_EQ(cpu->soft_expires_next, t0 + 2 * MS);

    tick();
    EXPECT_EQ(local_softirq_pending(), 0u);  // nothing due yet
    advance(2 * MS);
    tick();
    EXPECT_EQ(order, std::vector<int>{1});  // the hard one ran in the tick
    EXPECT_TRUE(cpu->soft_run_raised);
    EXPECT_EQ(local_softirq_pending(), 1u << HRTIMER_SOFTIRQ);

    // While the softirq is pending a new soft timer does not touch the soft expiry.
    probe extra;
    init_probe(&extra, 4, HRTIMER_CLOCK_MONOTONIC, HRTIMER_SOFT);
    hrtimer_start(&extra.t, t0 + 4 * MS, HRTIMER_ABSOLUTE | HRTIMER_SOFT);
    EXPECT_EQ(cpu->soft_expires_next, KTIME_MAX);

    hrtimer_softirq();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(cpu->soft_run_raised);
    EXPECT_EQ(cpu->soft_expires_next, t0 + 4 * MS);
    EXPECT_EQ(cpu->first_soft_timer, &extra.t);

    // A hard-initialised timer started as soft: warned about, started on its own base.
    varnu::host::console_capture log;
    hrtimer_start(&hard.t, t0 + 8 * MS, HRTIMER_ABSOLUTE | HRTIMER_SOFT);
    EXPECT_TRUE(log.has("WARNING")) << log.text();
    EXPECT_EQ(hard.t.clock_base, &cpu->clock_bases[0]);
    EXPECT_TRUE(hrtimer_is_queued(&hard.t));
    for (probe* p : {&hard, &later, &extra})
        EXPECT_EQ(hrtimer_cancel(&p->t), 1);
}

TEST_F(Hrtimer, RealTimeTimersFollowAClockStep)
{
    timespec64 ts = {1000, 0};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    probe real, mono;
    init_probe(&real, 1, HRTIMER_CLOCK_REALTIME);
    init_probe(&mono, 2);
    const ktime_t r0 = ktime_get_real();
    EXPECT_EQ(hrtimer_cb_get_time(&real.t), r0);
    EXPECT_EQ(r0, 1000 * NSEC_PER_SEC);
    hrtimer_start(&real.t, r0 + 3 * MS, HRTIMER_ABSOLUTE);
    hrtimer_start(&mono.t, ktime_get() + 3 * MS, HRTIMER_ABSOLUTE);
    tick();
    advance(MS);
    tick();
    EXPECT_TRUE(order.empty());
    // The offset the bases use is the timekeeper's.
    EXPECT_EQ(cpu->clock_bases[1].offset, r0 - (ktime_get() - MS));
    EXPECT_EQ(cpu->clock_bases[5].offset, cpu->clock_bases[1].offset);

    // The clock steps a second forward: the real-time timer is due, the monotonic one not.
    ts = {1001, 0};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    tick();
    EXPECT_EQ(order, std::vector<int>{1});
    advance(2 * MS);
    tick();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // Boot time runs on its own offset from monotonic time.
    probe boot;
    init_probe(&boot, 3, HRTIMER_CLOCK_BOOTTIME);
    EXPECT_EQ(hrtimer_cb_get_time(&boot.t), ktime_get_boottime());
}

// High-resolution mode over the fake device.
struct HrtimerHighRes : Hrtimer {
    fake_device f;
    void SetUp() override
    {
        ::varnu::workqueue_host_setup();
        Hrtimer::SetUp();
        init_fake(&f, "hr", CE_FEAT_ONESHOT);
        devices.add(&f.dev);
        ASSERT_EQ(tick_device_of_cpu(0)->evtdev, &f.dev);
    }
    void switch_to_highres()
    {
        tick();
        ASSERT_TRUE(cpu->hres_active);
    }
};

TEST_F(HrtimerHighRes, TheTickSwitchesAndTheTickTimerTakesOver)
{
    probe p;
    init_probe(&p, 1);
    hrtimer_start(&p.t, ktime_get() + 10 * MS, HRTIMER_ABSOLUTE);

    switch_to_highres();
    EXPECT_EQ(hrtimer_resolution, 1u);
    EXPECT_EQ(tick_device_of_cpu(0)->mode, TICKDEV_MODE_ONESHOT);
    EXPECT_EQ(f.dev.event_handler, hrtimer_interrupt_handler);
    hrtimer* st = &tick_sched_state_of_cpu(0)->sched_timer;
    EXPECT_TRUE(hrtimer_is_queued(st));
    const ktime_t now = ktime_get();
    EXPECT_GT(hrtimer_get_expires(st), now);
    EXPECT_LE(hrtimer_get_expires(st), now + tick_period_ns);
    EXPECT_EQ((hrtimer_get_expires(st) - jiffies_last_update) % tick_period_ns, 0);
    // The device waits for the earliest of the two.
    EXPECT_EQ(cpu->expires_next, hrtimer_get_expires(st));
    EXPECT_EQ(cpu->first_hard_timer, st);
    EXPECT_EQ(f.dev.next_event, hrtimer_get_expires(st));

    // A timer between ticks reprograms the device for itself and runs from the interrupt.
    probe q;
    init_probe(&q, 2);
    hrtimer_start(&q.t, 100 * US, HRTIMER_RELATIVE);
    EXPECT_EQ(f.dev.next_event, now + 100 * US);
    advance(100 * US);
    u32 events = cpu->nr_events;
    f.dev.event_handler(&f.dev);
    EXPECT_EQ(order, std::vector<int>{2});
    EXPECT_EQ(cpu->nr_events, events + 1);
    EXPECT_EQ(f.dev.next_event, hrtimer_get_expires(st));
    EXPECT_FALSE(cpu->in_interrupt_run);

    // The tick timer keeps jiffies and comes back one period later.
    u64 j0 = get_jiffies_64();
    ktime_t due = hrtimer_get_expires(st);
    advance(due - ktime_get());
    f.dev.event_handler(&f.dev);
    EXPECT_EQ(get_jiffies_64(), j0 + 1);
    EXPECT_EQ(hrtimer_get_expires(st), due + tick_period_ns);
    EXPECT_EQ(f.dev.next_event, due + tick_period_ns);

    // Cancelling the first timer reprograms for the next; none left stops the device.
    EXPECT_EQ(hrtimer_cancel(st), 1);
    EXPECT_EQ(f.dev.next_event, hrtimer_get_expires(&p.t));
    EXPECT_EQ(hrtimer_cancel(&p.t), 1);
    EXPECT_EQ(f.dev.next_event, KTIME_MAX);
    EXPECT_EQ(f.dev.state, CE_STATE_ONESHOT_STOPPED);
}

TEST_F(HrtimerHighRes, ASoftTimerFirstProgramsTheDeviceAndRunsInTheSoftirq)
{
    switch_to_highres();
    hrtimer* st = &tick_sched_state_of_cpu(0)->sched_timer;
    probe soft;
    init_probe(&soft, 1, HRTIMER_CLOCK_MONOTONIC, HRTIMER_SOFT);
    hrtimer_start(&soft.t, 100 * US, HRTIMER_RELATIVE | HRTIMER_SOFT);
    const ktime_t due = hrtimer_get_expires(&soft.t);
    EXPECT_EQ(cpu->soft_expires_next, due);
    EXPECT_EQ(cpu->expires_next, due);
    EXPECT_EQ(f.dev.next_event, due);

    // The interrupt only hands it to the softirq and waits for the tick timer meanwhile.
    advance(100 * US);
    f.dev.event_handler(&f.dev);
    EXPECT_EQ(soft.runs, 0);
    EXPECT_TRUE(cpu->soft_run_raised);
    EXPECT_EQ(local_softirq_pending(), 1u << HRTIMER_SOFTIRQ);
    EXPECT_EQ(f.dev.next_event, hrtimer_get_expires(st));

    // Restarted from the softirq for 50 us on: the device is brought forward again, and the
    // next computation names the soft timer as the first for the device.
    soft.then = [](probe* p) {
        hrtimer_forward(&p->t, hrtimer_cb_get_time(&p->t), 50 * US);
        return HRTIMER_REARM;
    };
    hrtimer_softirq();
    EXPECT_EQ(soft.runs, 1);
    EXPECT_FALSE(cpu->soft_run_raised);
    EXPECT_EQ(cpu->soft_expires_next, due + 50 * US);
    EXPECT_EQ(f.dev.next_event, due + 50 * US);
    EXPECT_EQ(cpu->first_hard_timer, &soft.t);

    // Cancelling the tick timer recomputes: the soft timer stays first.
    EXPECT_EQ(hrtimer_cancel(st), 1);
    EXPECT_EQ(cpu->first_hard_timer, &soft.t);
    EXPECT_EQ(cpu->expires_next, due + 50 * US);
    EXPECT_EQ(hrtimer_cancel(&soft.t), 1);
}

TEST_F(HrtimerHighRes, RealTimeExpiryBeforeTheOffsetIsProgrammedAtOnce)
{
    timespec64 ts = {5000, 0};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    switch_to_highres();
    probe p;
    init_probe(&p, 1, HRTIMER_CLOCK_REALTIME);
    hrtimer_start(&p.t, 1000, HRTIMER_ABSOLUTE);  // long before the real-time offset
    EXPECT_EQ(cpu->expires_next, 0);
    EXPECT_EQ(cpu->first_hard_timer, &p.t);
    EXPECT_EQ(f.dev.next_event, ktime_get() + ktime_t(f.dev.min_delta_ns));
    f.dev.event_handler(&f.dev);
    EXPECT_EQ(p.runs, 1);
}

TEST_F(HrtimerHighRes, AClockStepReprogramsForRealTimeTimers)
{
    timespec64 ts = {2000, 0};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    switch_to_highres();
    probe p;
    init_probe(&p, 1, HRTIMER_CLOCK_REALTIME);
    hrtimer_start(&p.t, ktime_get_real() + 2 * NSEC_PER_SEC, HRTIMER_ABSOLUTE);
    hrtimer* st = &tick_sched_state_of_cpu(0)->sched_timer;
    EXPECT_EQ(hrtimer_cancel(st), 1);  // leave the real-time timer alone on the device
    const ktime_t mono_due = ktime_get() + 2 * NSEC_PER_SEC;
    EXPECT_EQ(f.dev.next_event, mono_due);

    // Set one second ahead in place: the timer is due a second earlier in monotonic time.
    ts = {2001, 0};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    EXPECT_EQ(f.dev.next_event, mono_due - NSEC_PER_SEC);

    // The deferred form waits for the work item.
    f.dev.next_event = 12345;
    hrtimer_clock_changed_later();
    EXPECT_EQ(f.dev.next_event, 12345);
    workqueue_host_run_pending();
    EXPECT_EQ(f.dev.next_event, mono_due - NSEC_PER_SEC);
    EXPECT_EQ(hrtimer_cancel(&p.t), 1);
}

// A callback that keeps the CPU busy for 150 ms of clock time.
hrtimer_restart busy_150ms(probe*)
{
    cycles += 150000;
    return HRTIMER_STOP;
}

TEST_F(HrtimerHighRes, ProgrammingFailuresEndInAHang)
{
    switch_to_highres();
    probe slow;
    init_probe(&slow, 1);
    slow.then = busy_150ms;
    hrtimer_start(&slow.t, 50 * US, HRTIMER_RELATIVE);
    advance(50 * US);
    const ktime_t entry = ktime_get();
    const u16 hangs = cpu->nr_hangs, retries = cpu->nr_retries;
    // The tick timer's expiry passed during the callback; the next two programmings fail.
    f.refuse_next = 2;
    varnu::host::console_capture log;
    f.dev.event_handler(&f.dev);
    EXPECT_EQ(slow.runs, 1);
    EXPECT_EQ(cpu->nr_hangs, hangs + 1);
    EXPECT_EQ(cpu->nr_retries, retries + 3);
    EXPECT_TRUE(cpu->hang_seen);
    EXPECT_EQ(cpu->max_hang_time, u32(150 * MS));
    EXPECT_TRUE(log.has("hrtimer: interrupt took 150000000 ns\n")) << log.text();
    // The delay is capped at 100 ms.
    EXPECT_EQ(f.dev.next_event, entry + 150 * MS + 100 * MS);

    // Starting a timer while the hang is noted leaves the device alone.
    probe q;
    init_probe(&q, 2);
    hrtimer_start(&q.t, 10 * US, HRTIMER_RELATIVE);
    EXPECT_EQ(f.dev.next_event, entry + 250 * MS);

    // The next interrupt clears the hang and programs normally again.
    advance(100 * MS);
    f.dev.event_handler(&f.dev);
    EXPECT_FALSE(cpu->hang_seen);
    EXPECT_EQ(q.runs, 1);
    EXPECT_EQ(f.dev.next_event, hrtimer_get_expires(&tick_sched_state_of_cpu(0)->sched_timer));
}

TEST_F(Hrtimer, NoSwitchWhenDisabledOrRefused)
{
    // Disabled by the boot option: the one-shot check never asks for the switch.
    static fake_device one;
    init_fake(&one, "one", CE_FEAT_ONESHOT);
    char off[] = "off";
    EXPECT_EQ(highres_option(off), 1);
    devices.add(&one.dev);
    tick();
    EXPECT_FALSE(cpu->hres_active);
    EXPECT_EQ(one.dev.event_handler, tick_periodic_handler);

    // A device that cannot do one-shot work: refused with the message, timers go on.
    hrtimer_highres_enabled = true;
    static fake_device dummy;
    init_fake(&dummy, "dummy", CE_FEAT_ONESHOT | CE_FEAT_DUMMY);
    dummy.dev.rating = 200;
    devices.add(&dummy.dev);
    ASSERT_EQ(tick_device_of_cpu(0)->evtdev, &dummy.dev);
    varnu::host::console_capture log;
    tick();
    EXPECT_TRUE(log.has("Could not switch to high resolution mode on CPU 0\n")) << log.text();
    EXPECT_FALSE(cpu->hres_active);
    EXPECT_EQ(hrtimer_resolution, 4000000u);
    probe p;
    init_probe(&p, 1);
    hrtimer_start(&p.t, MS, HRTIMER_RELATIVE);
    advance(MS);
    tick();
    EXPECT_EQ(p.runs, 1);
}

TEST(HrtimerOption, HighresParsesABoolean)
{
    const struct {
        const char* text;
        int ret;
        bool enabled;
    } cases[] = {
        {"0", 1, false}, {"n", 1, false}, {"off", 1, false},
        {"1", 1, true},  {"y", 1, true},  {"on", 1, true},
        {"maybe", 0, true}, {"", 0, true},
    };
    for (const auto& c : cases) {
        hrtimer_highres_enabled = true;
        std::string s = c.text;
        EXPECT_EQ(highres_option(s.data()), c.ret) << c.text;
        EXPECT_EQ(hrtimer_highres_enabled, c.enabled) << c.text;
    }
    hrtimer_highres_enabled = true;
}

TEST_F(Hrtimer, SleeperClearsItsTaskOnExpiry)
{
    hrtimer_sleeper sl;
    hrtimer_init_sleeper(&sl, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE);
    EXPECT_EQ(sl.task, current);
    EXPECT_EQ(sl.timer.callback, hrtimer_wakeup_sleeper);
    hrtimer_start_range_ns(&sl.timer, MS, 500, HRTIMER_RELATIVE);
    ktime_t soft = hrtimer_get_softexpires(&sl.timer);
    EXPECT_EQ(hrtimer_cancel(&sl.timer), 1);
    // A restart from the stored expiry keeps the range.
    hrtimer_sleeper_start_expires(&sl, HRTIMER_ABSOLUTE);
    EXPECT_EQ(hrtimer_get_softexpires(&sl.timer), soft);
    EXPECT_EQ(hrtimer_get_expires(&sl.timer), soft + 500);
    advance(2 * MS);
    tick();
    EXPECT_FALSE(hrtimer_active(&sl.timer));
    EXPECT_EQ(sl.task, nullptr);
}

}  // namespace
