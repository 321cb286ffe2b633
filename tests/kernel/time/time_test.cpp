// The time base on the e500 itself: the frequency from the board tree, 64-bit reads that
// never go backwards, the clocks advancing, the big-endian jiffies words and busy waits.
#include <asm/hardirq.h>
#include <asm/time.h>
#include <varnu/irqflags.h>
#include <varnu/clocksource.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/of.h>
#include <varnu/sched_clock.h>
#include <varnu/string.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/hrtimer.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

void timebase_frequency_from_tree()
{
    of_node* cpu = of_find_node_by_type(nullptr, "cpu");
    u32 freq = 0;
    KTEST_EXPECT(cpu && of_property_read_u32(cpu, "timebase-frequency", &freq) == 0);
    KTEST_EXPECT(freq != 0 && ppc_tb_freq == freq);
    KTEST_EXPECT(tb_ticks_per_sec == freq);
    KTEST_EXPECT(tb_ticks_per_usec == freq / 1000000);
    KTEST_EXPECT(tb_jiffy_ticks == freq / 250);
    KTEST_EXPECT(loops_per_jiffy == tb_jiffy_ticks);
    // One second of ticks converts to one second, to within the conversion's last step.
    u64 ns = tb_to_ns(freq);
    KTEST_EXPECT(ns <= 1000000000ull && 1000000000ull - ns < (2ull << sched_clock_shift));
}

void timebase_reads_are_monotonic()
{
    u64 last = get_tb();
    bool ok = true;
    for (int i = 0; i < 20000 && ok; i++) {
        u64 now = get_tb();
        ok = now >= last;
        last = now;
    }
    KTEST_EXPECT(ok);
    KTEST_EXPECT(timebase_clocksource.read(&timebase_clocksource) >= last);
}

void clocks_advance()
{
    KTEST_EXPECT(strcmp(clocksource_current()->name, "timebase") == 0);
    KTEST_EXPECT(timekeeping_valid_for_highres());
    u64 s0 = sched_clock();
    ktime_t m0 = ktime_get();
    ktime_t r0 = ktime_get_raw();
    udelay(200);
    u64 s1 = sched_clock();
    ktime_t m1 = ktime_get();
    ktime_t r1 = ktime_get_raw();
    // A busy wait of 200 us lets each clock move on by at least that much.
    KTEST_EXPECT(s1 - s0 >= 200000);
    KTEST_EXPECT(m1 - m0 >= 200000);
    KTEST_EXPECT(r1 - r0 >= 200000);
    KTEST_EXPECT(sched_clock_cpu(0) >= s1);
    KTEST_EXPECT(ktime_get_mono_fast_ns() >= u64(m1));
}

void jiffies_is_the_low_word()
{
    KTEST_EXPECT(reinterpret_cast<char*>(&jiffies) == reinterpret_cast<char*>(&jiffies_64) + 4);
    u64 j;
    unsigned long low;
    {
        // No tick between the two reads: a late one may catch up several jiffies at once.
        irq_save_guard irq;
        j = get_jiffies_64();
        low = jiffies;
    }
    KTEST_EXPECT(u32(low) == u32(j));
    // The tick has run since boot; the count started 300 s before the low word wraps.
    KTEST_EXPECT(j > INITIAL_JIFFIES && j < INITIAL_JIFFIES + 300 * HZ);
}

// Spins until done() holds or a guard of ten seconds of time base has passed: the emulator
// delivers a due timer interrupt after some host-side latency, which a loaded host stretches.
// The guard only stops a hang; no case expects anything to happen within a given time.
template <typename F>
bool wait_for(F done)
{
    u64 start = get_tb();
    while (!done())
        if (get_tb() - start > 10 * tb_ticks_per_sec)
            return done();
    return true;
}

// The decrementer's interrupt path on the real core: a raised irq work makes it fire at
// once; a programmed event fires when due and is then marked as none pending.
void decrementer_interrupts()
{
    if (!KTEST_EXPECT(!irqs_disabled()))
        return;
    // The tick interrupts too, so the counts only ever grow by at least the one raised.
    u32 events = irq_stat.timer_irqs_event, others = irq_stat.timer_irqs_others;
    irq_work_raise_via_decrementer();
    KTEST_EXPECT(wait_for([] { return READ_ONCE(decr_irq_work_pending) == 0; }));
    KTEST_EXPECT(irq_stat.timer_irqs_event + irq_stat.timer_irqs_others >= events + others + 1);

    // A stop, then the tick's own expiry programmed again: the tick goes on.
    {
        irq_save_guard irq;
        KTEST_EXPECT(decr_stop(&decr_event_device) == 0);
        KTEST_EXPECT(decr_next_event_tb - get_tb() <= decr_max_ticks);
        KTEST_EXPECT(decr_next_event_tb - get_tb() > tb_ticks_per_sec);
        KTEST_EXPECT(clockevents_program_expiry(&decr_event_device,
                                                decr_event_device.next_event, true) == 0);
        // At most a jiffy ahead; an expiry that passed while interrupts were masked is
        // behind the time base already (a signed difference).
        KTEST_EXPECT(s64(decr_next_event_tb - get_tb()) <= s64(tb_jiffy_ticks));
    }
    events = irq_stat.timer_irqs_event;
    KTEST_EXPECT(wait_for([events] { return READ_ONCE(irq_stat.timer_irqs_event) > events; }));
}

// The decrementer drives the tick: it is the tick device, switched by an early tick to
// one-shot mode under the high-resolution timers, whose scheduling tick timer advances
// jiffies at HZ across a busy wait with interrupts on.
void tick_runs_from_the_decrementer()
{
    if (!KTEST_EXPECT(!irqs_disabled()))
        return;
    tick_device* td = tick_device_of_cpu(0);
    KTEST_EXPECT(td->evtdev == &decr_event_device);
    KTEST_EXPECT(td->mode == TICKDEV_MODE_ONESHOT);
    KTEST_EXPECT(decr_event_device.state == CE_STATE_ONESHOT);
    KTEST_EXPECT(decr_event_device.event_handler == hrtimer_interrupt_handler);
    KTEST_EXPECT(hrtimer_cpu_record_of(0)->hres_active && hrtimer_resolution == 1);
    KTEST_EXPECT(hrtimer_is_queued(&tick_sched_state_of_cpu(0)->sched_timer));
    KTEST_EXPECT(decr_event_device.min_delta_ns == 1000);
    KTEST_EXPECT(tick_timekeeping_cpu == 0 && tick_period_ns == ktime_t(TICK_NSEC));
    char buf[PAGE_SIZE];
    KTEST_EXPECT(current_device_show(buf) == 12 && strcmp(buf, "decrementer\n") == 0);
    KTEST_EXPECT(unbind_device_store("decrementer\n", 12) == -EBUSY);

    // Jiffies against the time base, each pair read with no tick between: a loaded host may
    // hold the emulator back for any time, so the ticks expected are counted from the time
    // base that really passed, not from the 20 ms asked for. The wait has interrupts on, so
    // the tick runs during it.
    u64 j0, tb0, tb1;
    u64 events = irq_stat.timer_irqs_event;
    {
        irq_save_guard irq;
        j0 = get_jiffies_64();
        tb0 = get_tb();
    }
    udelay(20000);
    tb1 = get_tb();
    const u64 periods = (tb1 - tb0) / tb_jiffy_ticks;
    // Late ticks are caught up: jiffies come to count every period that passed.
    KTEST_EXPECT(wait_for([j0, periods] { return get_jiffies_64() >= j0 + periods; }));
    KTEST_EXPECT(wait_for([events] { return READ_ONCE(irq_stat.timer_irqs_event) > events; }));
    // The next due tick is never more than a period away, and the tick keeps up with the
    // monotonic clock: once it has run, the clock is within a period of its next due time.
    auto lag = [] {
        irq_save_guard irq;
        return ktime_get() - tick_next_due;
    };
    KTEST_EXPECT(lag() >= -tick_period_ns);
    KTEST_EXPECT(wait_for([&lag] { return lag() <= tick_period_ns; }));
}

int hr_fired;
ktime_t hr_fired_at;
hrtimer_restart note_expiry(hrtimer*)
{
    hr_fired_at = ktime_get();
    WRITE_ONCE(hr_fired, hr_fired + 1);
    return HRTIMER_STOP;
}

// Timers due between ticks run from the decrementer once due, never early, exactly once; a
// cancelled one never runs.
void hrtimer_fires_between_ticks()
{
    if (!KTEST_EXPECT(!irqs_disabled()))
        return;
    for (int i = 0; i < 3; i++) {
        hrtimer t;
        hrtimer_init(&t, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE);
        t.callback = note_expiry;
        hr_fired = 0;
        ktime_t start = ktime_get();
        hrtimer_start(&t, 300000 + i * 500000, HRTIMER_RELATIVE);
        ktime_t due = hrtimer_get_expires(&t);
        KTEST_EXPECT(due >= start + 300000 + i * 500000);
        bool ran = wait_for([] { return READ_ONCE(hr_fired) != 0; });
        KTEST_EXPECT(ran && hr_fired == 1);
        KTEST_EXPECT(hr_fired_at >= due);
        KTEST_EXPECT(!hrtimer_active(&t));
        KTEST_EXPECT(hrtimer_cancel(&t) == 0);
    }
    // A cancelled timer never runs.
    hrtimer t;
    hrtimer_init(&t, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE);
    t.callback = note_expiry;
    hr_fired = 0;
    {
        // Masked: a held-back emulator could otherwise let the 200 us pass before the cancel.
        irq_save_guard irq;
        hrtimer_start(&t, 200000, HRTIMER_RELATIVE);
        KTEST_EXPECT(hrtimer_cancel(&t) == 1);
    }
    udelay(1000);
    KTEST_EXPECT(hr_fired == 0);
}

}  // namespace

extern const test_case time_cases[] = {
    {"timebase frequency from the tree", timebase_frequency_from_tree},
    {"timebase reads are monotonic", timebase_reads_are_monotonic},
    {"clocks advance", clocks_advance},
    {"jiffies is the low word", jiffies_is_the_low_word},
    {"decrementer interrupts", decrementer_interrupts},
    {"tick runs from the decrementer", tick_runs_from_the_decrementer},
    {"hrtimer fires between ticks", hrtimer_fires_between_ticks},
};
extern const unsigned time_case_count = ARRAY_SIZE(time_cases);

}  // namespace varnu::ktest
