// The idle class and loop: the idle task runs when nothing else can, the loop sleeps in the
// architecture routine with interrupts masked and schedules once an interrupt woke a task,
// forced polling skips the routine, and dequeuing the idle task is reported, not fatal.
#include "sched_fixture.h"

namespace schedtest {
namespace {

task_struct* woken_by_interrupt;

TEST_F(SchedTest, IdleLoopSleepsUntilAnInterruptWakesATask)
{
    task_struct a;
    make_task(&a, "a", &lower_class, 141);
    start_task(&a);
    schedule();
    sleep_current(TASK_INTERRUPTIBLE);
    ASSERT_EQ(current, &init_task);
    host_sched_reset();

    // The interrupt arrives in the second sleep: the first one returns with nothing to do.
    static int calls;
    calls = 0;
    woken_by_interrupt = &a;
    host_idle_interrupt = [] {
        EXPECT_FALSE(test_tsk_thread_flag(&init_task, _TIF_POLLING_NRFLAG));
        if (++calls == 2)
            wake_up_process(woken_by_interrupt);
    };
    idle_loop_once();
    EXPECT_EQ(host_sched.idle_calls, 2);
    EXPECT_TRUE(host_sched.irqs_off_at_idle);
    EXPECT_EQ(current, &a);
    EXPECT_FALSE(test_tsk_thread_flag(&init_task, _TIF_POLLING_NRFLAG));
    EXPECT_FALSE(test_tsk_need_resched(&init_task));
}

TEST_F(SchedTest, IdleLoopSchedulesAtOnceWhenAlreadyAsked)
{
    task_struct a;
    make_task(&a, "a", &lower_class, 151);
    start_task(&a);
    ASSERT_TRUE(need_resched());
    idle_loop_once();
    EXPECT_EQ(host_sched.idle_calls, 0);
    EXPECT_EQ(current, &a);
    EXPECT_FALSE(test_tsk_thread_flag(&init_task, _TIF_POLLING_NRFLAG));
}

TEST_F(SchedTest, ForcedPollingSpinsInsteadOfSleeping)
{
    task_struct a;
    make_task(&a, "a", &lower_class, 161);
    start_task(&a);
    idle_poll_control(1);
    idle_loop_once();  // need_resched is set: nothing to spin for, but no sleep either
    idle_poll_control(0);
    EXPECT_EQ(host_sched.idle_calls, 0);
    EXPECT_EQ(current, &a);
}

TEST_F(SchedTest, IdleTaskRunsWhenNothingElseCan)
{
    // With the only other task asleep, every pick is the idle task.
    task_struct a;
    make_task(&a, "a", &lower_class, 171);
    start_task(&a);
    schedule();
    ASSERT_EQ(current, &a);
    sleep_current(TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(current, &init_task);
    EXPECT_EQ(idle_sched_class.pick_next(this_rq(), nullptr, nullptr), &init_task);
    EXPECT_EQ(idle_sched_class.rr_interval(this_rq(), &init_task), 0u);
}

TEST_F(SchedTest, DequeuingTheIdleTaskIsReportedAndSurvived)
{
    local_irq_disable();
    idle_sched_class.dequeue(this_rq(), &init_task, DEQUEUE_SLEEP);
    EXPECT_TRUE(irqs_disabled());  // masked again afterwards
    local_irq_enable();
    EXPECT_TRUE(logged("bad: scheduling from the idle thread!\n")) << log;

    // Anything that wakes preempts the idle task.
    task_struct a;
    make_task(&a, "a", &lower_class, 181);
    idle_sched_class.check_preempt(this_rq(), &a, 0);
    EXPECT_TRUE(test_tsk_need_resched(&init_task));
}

}  // namespace
}  // namespace schedtest
