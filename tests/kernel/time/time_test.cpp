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
    KTEST_EXPECT(u32(jiffies) == u32(get_jiffies_64()));
    // Nothing advances the tick yet: the count is where it started.
    KTEST_EXPECT(get_jiffies_64() == INITIAL_JIFFIES);
}

// Spins until done() holds or a generous guard of one second of time base has passed: the
// emulator delivers a due timer interrupt after some host-side latency.
template <typename F>
bool wait_for(F done)
{
    u64 start = get_tb();
    while (!done())
        if (get_tb() - start > tb_ticks_per_sec)
            return false;
    return true;
}

// The decrementer's interrupt path on the real core: a raised irq work makes it fire at
// once; a programmed event fires when due and is then marked as none pending.
void decrementer_interrupts()
{
    if (!KTEST_EXPECT(!irqs_disabled()))
        return;
    u32 events = irq_stat.timer_irqs_event, others = irq_stat.timer_irqs_others;
    irq_work_raise_via_decrementer();
    KTEST_EXPECT(wait_for([] { return READ_ONCE(decr_irq_work_pending) == 0; }));
    KTEST_EXPECT(irq_stat.timer_irqs_event + irq_stat.timer_irqs_others == events + others + 1);

    events = irq_stat.timer_irqs_event;
    {
        irq_save_guard irq;
        KTEST_EXPECT(decr_program_next_event(tb_ticks_per_usec * 20, &decr_event_device) == 0);
        KTEST_EXPECT(decr_next_event_tb != ~0ull);
    }
    KTEST_EXPECT(wait_for([] { return READ_ONCE(decr_next_event_tb) == ~0ull; }));
    KTEST_EXPECT(irq_stat.timer_irqs_event == events + 1);
    // Stopped: the next interrupt is as far away as the decrementer allows.
    KTEST_EXPECT(decr_stop(&decr_event_device) == 0);
    KTEST_EXPECT(decr_next_event_tb - get_tb() <= decr_max_ticks);
}

}  // namespace

extern const test_case time_cases[] = {
    {"timebase frequency from the tree", timebase_frequency_from_tree},
    {"timebase reads are monotonic", timebase_reads_are_monotonic},
    {"clocks advance", clocks_advance},
    {"jiffies is the low word", jiffies_is_the_low_word},
    {"decrementer interrupts", decrementer_interrupts},
};
extern const unsigned time_case_count = ARRAY_SIZE(time_cases);

}  // namespace varnu::ktest
