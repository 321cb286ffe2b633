// A clean softirq state per test: no count, nothing pending, empty tasklet lists, no thread,
// interrupts on, and a log of printk output.
#pragma once

#include <gtest/gtest.h>

#include <host_console.h>

#include <optional>
#include <string>
#include <vector>

#include <varnu/bottom_half.h>
#include <varnu/hardirq.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/string.h>

#include "../../../kernel/sched/sched.h"

namespace softirq_test {

// The stand-in thread's class: no queue behind it, so a wake-up only marks the task running.
inline const varnu::sched_class standin_thread_class{};

// What the recording handlers saw, in call order.
inline std::vector<unsigned> ran;

struct SoftirqTest : ::testing::Test {
    std::string log;
    std::optional<varnu::host::console_capture> capture;
    varnu::task_struct thread{};  // stands for ksoftirqd where a test needs one

    void SetUp() override
    {
        using namespace varnu;
        capture.emplace(&log);
        preempt_count_set(0);
        set_softirq_pending(0);
        memset(kstat_softirqs, 0, sizeof(kstat_softirqs));
        ksoftirqd = nullptr;
        // Waking the stand-in thread goes through the scheduler: its run queue as at boot.
        local_irq_disable();
        sched_setup_boot();
        local_irq_enable();
        thread.sched_class = &standin_thread_class;
        force_irqthreads = false;
        jiffies = 1000;
        local_irq_enable();
        softirq_init();
        ran.clear();
    }
    void TearDown() override
    {
        using namespace varnu;
        capture.reset();
        ksoftirqd = nullptr;
        force_irqthreads = false;
        set_softirq_pending(0);
        preempt_count_set(0);
        local_irq_enable();
    }
};

}  // namespace softirq_test
