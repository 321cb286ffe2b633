// The real scheduling classes on the boot run queue: the deadline class heads the chain, the
// real-time class below it. Tasks are made by the fork step and given their policy through the
// policy calls; the test's clock is the run queue's (the host scheduler clock stays behind it)
// and the timers run from the tick as time passes.
#pragma once

#include <gtest/gtest.h>

#include <host_machine.h>

#include <uapi/varnu/sched.h>
#include <varnu/hrtimer.h>
#include <varnu/irq_work.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/sched_policy.h>
#include <varnu/timekeeping.h>

#include "../../../kernel/sched/rt.h"
#include "../sched/sched_fixture.h"

namespace rttest {

using namespace varnu;

constexpr u64 MS = 1000000;

struct RtClassTest : schedtest::SchedTest {
    task_struct tasks[8]{};
    int used = 0;
    int saved_period = 0;
    int saved_runtime = 0;
    bool saved_highres = false;
    run_queue* rq = this_rq();

    void SetUp() override
    {
        saved_period = sysctl_sched_rt_period;
        saved_runtime = sysctl_sched_rt_runtime;
        sysctl_sched_rt_period = 1000000;
        sysctl_sched_rt_runtime = 950000;
        saved_highres = hrtimer_highres_enabled;
        hrtimer_highres_enabled = false;  // timers run from the tick
        timekeeping_boot_init();
        hrtimer_boot_init();
        SchedTest::SetUp();
        log_buf_setup(0);  // printk is ready: deferred messages are queued for the tick
        flush_messages();
        log.clear();
        sched_class_highest = &dl_sched_class;
        rt_reset_throttle_report();
        dl_reset_lag_report();
        rq->clock = rq->clock_task = 1000 * MS;
    }

    void TearDown() override
    {
        for (int i = 0; i < used; i++) {
            hrtimer_cancel(&tasks[i].dl.dl_timer);
            hrtimer_cancel(&tasks[i].dl.inactive_timer);
        }
        hrtimer_cancel(&def_rt_bandwidth.rt_period_timer);
        hrtimer_cancel(&root_task_group.rt_bandwidth.rt_period_timer);
        hrtimer_boot_init();
        hrtimer_highres_enabled = saved_highres;
        sysctl_sched_rt_period = saved_period;
        sysctl_sched_rt_runtime = saved_runtime;
        SchedTest::TearDown();
    }

    // A new task, not yet woken, with a real-time policy.
    task_struct* rt_task(const char* name, int policy, int prio)
    {
        task_struct* p = &tasks[used++];
        make_task(p, name, &schedtest::lower_class, 200 + used);
        varnu::sched_param sp = {prio};
        EXPECT_EQ(sched_setscheduler_nocheck(p, policy, &sp), 0);
        return p;
    }

    // Messages printed from the scheduler reach the console from the tick's interrupt work.
    static void flush_messages()
    {
        irq_save_guard irq;
        irq_work_run();
    }

    // Time passes by whole ticks: the clock, the jiffies, the timers, the tick, and a
    // reschedule wherever the tick asked for one.
    void pass(u64 ns)
    {
        for (u64 t = 0; t < ns; t += 4 * MS) {
            rq->clock += 4 * MS;
            rq->clock_task += 4 * MS;
            jiffies_advance(1);
            hrtimer_run_queues_tick();
            sched_tick();
            flush_messages();
            if (test_tsk_need_resched(current))
                schedule();
        }
    }
};

}  // namespace rttest
