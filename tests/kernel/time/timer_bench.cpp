// The timer wheel's figure of `make bench` (test image, "ktest.bench"): a wheel timer added and
// deleted again, with none of the case's timers pending and with 10,000 of them pending at
// random expiries from a second to a day ahead, spread over the wheel's levels. The wheel
// files a timer in the bucket its expiry names and unlinks it from there, so the second figure
// must stay within 1.2 times the first (scripts/bench.sh prints the ratio). Many rounds are
// timed as one so that the clock's own cost drops out; the two figures are cases of their own,
// so that filing the 10,000 is no part of a timed window (scripts/bench-marks.py).
#include "../ktest.h"

#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>
#include <varnu/vmalloc.h>

namespace varnu::ktest {

namespace {

constexpr u32 PENDING = 10000;
constexpr u32 ROUNDS = 4096;
constexpr u32 DELAYS = 64;

unsigned fired;

void count_fired(wheel_timer*) { fired++; }

u32 next_random(u32* state)
{
    *state = *state * 1664525u + 1013904223u;
    return *state;
}

// Instructions per add_timer and del_timer of one timer, its expiry taken in turn from
// `delays` (jiffies ahead).
u64 add_del_cost(wheel_timer* t, const u32* delays)
{
    u64 start = ktime_get_ns();
    for (u32 i = 0; i < ROUNDS; i++) {
        t->expires = jiffies + delays[i % DELAYS];
        add_timer(t);
        del_timer(t);
    }
    return (ktime_get_ns() - start) / ROUNDS;
}

// The timed timer's expiries: from a jiffy to a minute ahead, so that it lands on the first
// levels and on the higher ones alike.
void timed_delays(u32* delays)
{
    u32 seed = 0x7117;
    for (u32 i = 0; i < DELAYS; i++)
        delays[i] = 1 + next_random(&seed) % (60 * HZ);
}

void timer_alone_cost()
{
    u32 delays[DELAYS];
    timed_delays(delays);
    wheel_timer t;
    timer_setup(&t, count_fired, 0);
    fired = 0;
    add_del_cost(&t, delays);  // warm-up
    u64 none = add_del_cost(&t, delays);
    KTEST_EXPECT(fired == 0);
    KTEST_EXPECT(!timer_pending(&t));
    printk(KERN_INFO "bench: add_timer + del_timer with no other timer of the case pending: %llu instructions\n",
           (unsigned long long)none);
}

void timer_among_pending_cost()
{
    auto* pending = static_cast<wheel_timer*>(vmalloc(PENDING * sizeof(wheel_timer)));
    if (!KTEST_EXPECT(pending))
        return;
    u32 delays[DELAYS];
    timed_delays(delays);
    u32 seed = 0x9e37;
    wheel_timer t;
    timer_setup(&t, count_fired, 0);
    fired = 0;
    for (u32 i = 0; i < PENDING; i++) {
        timer_setup(&pending[i], count_fired, 0);
        pending[i].expires = jiffies + HZ + next_random(&seed) % (86400 * HZ);
        add_timer(&pending[i]);
    }
    add_del_cost(&t, delays);  // warm-up
    u64 busy = add_del_cost(&t, delays);
    unsigned still = 0;
    for (u32 i = 0; i < PENDING; i++)
        still += del_timer(&pending[i]);
    vfree(pending);
    // Every timer was pending until its deletion, and none of them, the timed one included,
    // fired.
    KTEST_EXPECT(still == PENDING);
    KTEST_EXPECT(fired == 0);
    KTEST_EXPECT(!timer_pending(&t));
    printk(KERN_INFO "bench: add_timer + del_timer with 10,000 timers pending: %llu instructions\n",
           (unsigned long long)busy);
}

}  // namespace

extern const test_case timer_bench_cases[] = {
    {"timer add and delete cost", timer_alone_cost},
    {"timer add and delete cost among 10,000", timer_among_pending_cost},
};
extern const unsigned timer_bench_case_count = ARRAY_SIZE(timer_bench_cases);

}  // namespace varnu::ktest
