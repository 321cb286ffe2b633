// Tasklets: scheduled once while pending, high before normal, disabled ones kept, and kill.
#include "softirq_fixture.h"

using namespace varnu;
using namespace softirq_test;

namespace {

void note(unsigned long data) { ran.push_back(unsigned(data)); }

tasklet* self_rescheduling;
void reschedule_self(unsigned long data)
{
    ran.push_back(unsigned(data));
    // Off the list and unscheduled while running, so it can queue itself again.
    EXPECT_FALSE(self_rescheduling->state & (1ul << TASKLET_STATE_SCHED));
    if (ran.size() < 3)
        tasklet_schedule(self_rescheduling);
}

struct TaskletTest : SoftirqTest {
    tasklet a{}, b{}, c{};
    void SetUp() override
    {
        SoftirqTest::SetUp();
        tasklet_init(&a, note, 1);
        tasklet_init(&b, note, 2);
        tasklet_init(&c, note, 3);
    }
    // An interrupt arrives and leaves, running what is pending.
    void interrupt()
    {
        local_irq_disable();
        hardirq_enter();
        hardirq_exit();
        local_irq_enable();
    }
};

TEST_F(TaskletTest, ScheduledTwiceRunsOnce)
{
    local_bh_disable();
    tasklet_schedule(&a);
    tasklet_schedule(&a);
    tasklet_schedule(&b);
    EXPECT_EQ(local_softirq_pending(), 1u << TASKLET_SOFTIRQ);
    local_bh_enable();
    EXPECT_EQ(ran, (std::vector<unsigned>{1, 2}));
    EXPECT_EQ(a.state, 0u);
    EXPECT_EQ(kstat_softirqs[TASKLET_SOFTIRQ], 1u);
    // Idle again: it may be scheduled and run anew.
    ran.clear();
    local_bh_disable();
    tasklet_schedule(&a);
    local_bh_enable();
    EXPECT_EQ(ran, (std::vector<unsigned>{1}));
}

TEST_F(TaskletTest, HighPriorityRunsBeforeNormal)
{
    local_bh_disable();
    tasklet_schedule(&a);
    tasklet_hi_schedule(&b);
    tasklet_schedule(&c);
    local_bh_enable();
    EXPECT_EQ(ran, (std::vector<unsigned>{2, 1, 3}));
    EXPECT_EQ(kstat_softirqs[HI_SOFTIRQ], 1u);
}

TEST_F(TaskletTest, RunningTaskletMayScheduleItself)
{
    tasklet_init(&a, reschedule_self, 1);
    self_rescheduling = &a;
    local_bh_disable();
    tasklet_schedule(&a);
    local_bh_enable();
    EXPECT_EQ(ran, (std::vector<unsigned>{1, 1, 1}));
    EXPECT_EQ(a.state, 0u);
}

TEST_F(TaskletTest, DisabledTaskletStaysQueuedUntilEnabled)
{
    tasklet_disable(&a);
    local_bh_disable();
    tasklet_schedule(&a);
    tasklet_schedule(&b);
    local_bh_enable();
    // b ran; a went back to the tail and its softirq is pending again.
    EXPECT_EQ(ran, (std::vector<unsigned>{2}));
    EXPECT_TRUE(a.state & (1ul << TASKLET_STATE_SCHED));
    EXPECT_EQ(local_softirq_pending(), 1u << TASKLET_SOFTIRQ);

    interrupt();
    EXPECT_EQ(ran, (std::vector<unsigned>{2}));
    tasklet_enable(&a);
    interrupt();
    EXPECT_EQ(ran, (std::vector<unsigned>{2, 1}));
    EXPECT_EQ(a.state, 0u);
    EXPECT_EQ(local_softirq_pending(), 0u);
    interrupt();
    EXPECT_EQ(ran.size(), 2u);
}

TEST_F(TaskletTest, KillWaitsForAQueuedTaskletToRun)
{
    local_bh_disable();
    tasklet_schedule(&a);
    _local_bh_enable();
    tasklet_kill(&a);
    EXPECT_EQ(ran, (std::vector<unsigned>{1}));
    EXPECT_EQ(a.state, 0u);
    // An idle tasklet is killed at once and stays unscheduled.
    tasklet_kill(&b);
    EXPECT_EQ(b.state, 0u);
    interrupt();
    EXPECT_EQ(ran, (std::vector<unsigned>{1}));
    EXPECT_EQ(log.find("Attempt to kill"), std::string::npos);
}

TEST_F(TaskletTest, KillFromInterruptIsReportedAndUnqueuesIt)
{
    local_bh_disable();
    tasklet_schedule(&a);
    tasklet_schedule(&b);
    tasklet_schedule(&c);
    tasklet_kill(&b);
    EXPECT_NE(log.find("softirq: Attempt to kill tasklet from interrupt\n"), std::string::npos) << log;
    EXPECT_EQ(b.state, 0u);
    local_bh_enable();
    // The list stays whole around the removed entry.
    EXPECT_EQ(ran, (std::vector<unsigned>{1, 3}));
}

TEST_F(TaskletTest, KillOfTheLastQueuedKeepsTheTailUsable)
{
    tasklet_disable(&c);
    local_bh_disable();
    tasklet_schedule(&a);
    tasklet_schedule(&c);
    tasklet_kill(&c);  // disabled and bottom halves off: taken off the list
    tasklet_schedule(&b);
    local_bh_enable();
    EXPECT_EQ(ran, (std::vector<unsigned>{1, 2}));
    EXPECT_EQ(c.state, 0u);
}

}  // namespace
