// A clean softirq state per test: no count, nothing pending, empty tasklet lists, no thread,
// interrupts on, a run queue as at boot with a sleeping fair-class task that a test may make
// the softirq thread, and a log of printk output.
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
#include "host_sched.h"

namespace softirq_test {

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
        force_irqthreads = false;
        jiffies = 1000;
        host_current_task = &init_task;
        init_task.thread_flags = 0;  // no reschedule request left by an earlier wake
        runqueue = run_queue{};  // as the image's zeroed data has it at boot
        local_irq_disable();
        sched_setup_boot();
        local_irq_enable();
        // A forked task that has not run yet; the wake of the softirq thread queues it.
        refcount_set(&thread.usage, 1);
        thread.static_prio = thread.normal_prio = thread.prio = DEFAULT_PRIO;
        ASSERT_EQ(sched_fork_setup(0, &thread), 0);
        thread.state = TASK_INTERRUPTIBLE;
        softirq_boot_init();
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
        host_current_task = &init_task;
        // The run queue may still hold the fixture's thread, which goes with the fixture:
        // leave it as at boot for whatever runs next.
        runqueue = run_queue{};
        local_irq_disable();
        sched_setup_boot();
        local_irq_enable();
    }
};

}  // namespace softirq_test
