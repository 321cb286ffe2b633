// Idle injection: the caller runs the idle loop until its timer fires, marked idle meanwhile;
// a caller that is not a pinned real-time kernel thread is warned about once per rule.
#include "sched_fixture.h"

#include <varnu/hrtimer.h>
#include <varnu/timekeeping.h>

namespace schedtest {
namespace {

unsigned injected_flags;

TEST_F(SchedTest, PlayIdleRunsTheLoopUntilItsTimerFires)
{
    timekeeping_boot_init();
    hrtimer_boot_init();
    bug_entries_clear_once();
    task_struct k;
    make_task(&k, "inject", &lower_class, 150);
    start_task(&k);
    schedule();
    ASSERT_EQ(current, &k);
    host_sched_reset();
    // The idle routine's interrupt is the tick that runs the expired timer.
    host_idle_interrupt = [] {
        injected_flags = current->flags;
        hrtimer_run_queues_tick();
    };

    play_idle(0);
    EXPECT_EQ(host_sched.idle_calls, 1);
    EXPECT_NE(injected_flags & PF_IDLE, 0u);  // idle while the loop ran
    EXPECT_EQ(k.flags & PF_IDLE, 0u);
    EXPECT_EQ(current, &k);
    EXPECT_FALSE(test_tsk_need_resched(&k));
    // Not FIFO, not pinned, not a kernel thread, affinity not fixed, no duration.
    auto count = [this] {
        int n = 0;
        for (size_t at = log.find("WARNING"); at != std::string::npos; at = log.find("WARNING", at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count(), 5);
    play_idle(0);
    EXPECT_EQ(host_sched.idle_calls, 2);
    EXPECT_EQ(count(), 5);  // each rule warns once
}

}  // namespace
}  // namespace schedtest
