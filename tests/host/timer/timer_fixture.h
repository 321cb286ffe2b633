// The wheel set up as at boot at a chosen jiffy, with a tick that advances `jiffies` by one
// and runs the TIMER softirq handler the way the softirq code would, and a record of which
// timer ran at which jiffy.
#pragma once

#include <gtest/gtest.h>

#include <host_console.h>

#include <optional>
#include <string>
#include <vector>

#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/timer.h>

namespace timertest {

using namespace varnu;

struct run_record {
    const wheel_timer* timer;
    u32 at;            // jiffies when the callback ran
    bool irqs_off;     // interrupts were masked in the callback
};

inline std::vector<run_record> runs;

inline void record_run(wheel_timer* t) { runs.push_back({t, u32(jiffies), irqs_disabled()}); }

// A timer that is stopped when it goes out of scope, so that no test leaves the wheel holding
// a dead stack slot.
struct guarded_timer : wheel_timer {
    ~guarded_timer() { del_timer(this); }
};

struct TimerTest : ::testing::Test {
    std::string log;
    std::optional<varnu::host::console_capture> capture;

    // Starts the wheel's clock at `start`.
    void boot_at(unsigned long start)
    {
        jiffies = start;
        timer_wheel_boot_init();
    }

    void SetUp() override
    {
        runs.clear();
        capture.emplace(&log);
        preempt_count_set(0);
        local_irq_enable();
        set_softirq_pending(0);
        boot_at(100000);
    }

    void TearDown() override
    {
        capture.reset();
        set_softirq_pending(0);
        preempt_count_set(0);
        local_irq_enable();
    }

    void make(wheel_timer* t, u32 flags = 0, wheel_timer_fn fn = record_run)
    {
        *t = {};
        timer_setup(t, fn, flags);
    }

    // One jiffy passes and the TIMER softirq runs.
    static void tick(unsigned n = 1)
    {
        for (unsigned i = 0; i < n; i++) {
            jiffies++;
            preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
            timer_wheel_softirq(nullptr);
            preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
        }
    }

    // Ticks until the timer has run, at most `limit` jiffies; the jiffy it ran at, or -1.
    static long long tick_until_run(const wheel_timer* t, unsigned limit)
    {
        for (unsigned i = 0; i < limit; i++) {
            tick();
            for (const run_record& r : runs)
                if (r.timer == t)
                    return r.at;
        }
        return -1;
    }

    bool logged(const char* s) const { return log.find(s) != std::string::npos; }
};

}  // namespace timertest
