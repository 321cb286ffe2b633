// Preemption decisions of the fair class: at the tick and when a task wakes.
#include "fair_fixture.h"

namespace fairtest {
namespace {

using FairPreempt = FairFixture;

TEST_F(FairPreempt, TickReschedulesOnceTheIdealSliceIsUsed)
{
    struct Case {
        unsigned tasks;  // nice-0 tasks queued, the current one included
        u64 ran;
        bool resched;
    };
    // Two tasks: 3 ms each. Ten tasks: 750 us each (7.5 ms period); the vruntime test
    // cannot fire for them as the leftmost is ahead of the current one.
    const Case cases[] = {
        {2, 2900000, false}, {2, 3000001, true}, {10, 700000, false}, {10, 760000, true},
        {1, 50000000, false},  // alone: never preempted by the tick
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tasks << " tasks, ran " << c.ran);
        reset();
        task_struct* cur = task();
        enqueue_relative(cur, 0);
        for (unsigned i = 1; i < c.tasks; i++)
            enqueue_relative(task(), s64(c.ran) + 10000000);
        run(cur);
        advance(c.ran);
        fair_sched_class.tick(rq, cur, 0);
        EXPECT_EQ(need_resched(cur), c.resched);
    }
}

TEST_F(FairPreempt, TickComparesVruntimeOnlyAfterTheMinimumGranularity)
{
    struct Case {
        u64 ran;
        s64 left_behind;  // how far the leftmost's vruntime is below the current one's start
        bool resched;
    };
    const Case cases[] = {
        {700000, 10000000, false},  // under 750 us: no vruntime test
        {800000, 10000000, true},   // lead of 10.8 ms over the leftmost > 3 ms slice
        {800000, 2000000, false},   // lead of 2.8 ms: within the slice
        {800000, -5000000, false},  // leftmost is ahead: no preemption
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ran << " " << c.left_behind);
        reset();
        task_struct* cur = task();
        task_struct* other = task();
        enqueue_relative(cur, 0);
        run(cur);
        enqueue_relative(other, -c.left_behind);
        advance(c.ran);
        fair_sched_class.tick(rq, cur, 0);
        EXPECT_EQ(need_resched(cur), c.resched);
    }
}

TEST_F(FairPreempt, QueuedTickAlwaysReschedules)
{
    task_struct* cur = task();
    enqueue_relative(cur, 0);
    run(cur);
    advance(1000);
    fair_sched_class.tick(rq, cur, 1);
    EXPECT_TRUE(need_resched(cur));
    EXPECT_EQ(cur->se.sum_exec_runtime, 1000u);
}

TEST_F(FairPreempt, WakeUpPreemptsOnlyWithALeadAboveTheWakeupGranularity)
{
    struct Case {
        const char* name;
        u32 curr_policy;
        u32 woken_policy;
        int woken_nice;
        s64 lead;  // current's vruntime minus the woken task's
        bool preempt;
    };
    const Case cases[] = {
        {"normal, 1.5 ms behind", SCHED_NORMAL, SCHED_NORMAL, 0, 1500000, true},
        {"normal, exactly 1 ms", SCHED_NORMAL, SCHED_NORMAL, 0, 1000000, false},
        {"normal, 0.9 ms", SCHED_NORMAL, SCHED_NORMAL, 0, 900000, false},
        {"normal, ahead", SCHED_NORMAL, SCHED_NORMAL, 0, -2000000, false},
        // nice 5: the granularity scales to 1 ms x 1024 / 335, about 3.06 ms
        {"nice 5, 2 ms", SCHED_NORMAL, SCHED_NORMAL, 5, 2000000, false},
        {"nice 5, 3.2 ms", SCHED_NORMAL, SCHED_NORMAL, 5, 3200000, true},
        {"batch never", SCHED_NORMAL, SCHED_BATCH, 0, 20000000, false},
        {"idle-policy woken never", SCHED_NORMAL, SCHED_IDLE, 0, 20000000, false},
        {"over idle policy, ahead", SCHED_IDLE, SCHED_NORMAL, 0, -20000000, true},
        {"batch over idle policy", SCHED_IDLE, SCHED_BATCH, 0, -20000000, true},
        {"idle over idle", SCHED_IDLE, SCHED_IDLE, 0, 20000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        task_struct* cur = task(0, c.curr_policy);
        task_struct* woken = task(c.woken_nice, c.woken_policy);
        enqueue_relative(cur, 0);
        run(cur);
        u64 cur_v = cur->se.vruntime;
        enqueue_relative(woken, -c.lead);
        ASSERT_EQ(cur_v - woken->se.vruntime, u64(c.lead));
        fair_sched_class.check_preempt(rq, woken, 0);
        EXPECT_EQ(need_resched(cur), c.preempt);
        // A normal task that won the comparison is the next pick.
        bool hinted = c.preempt && c.curr_policy != SCHED_IDLE;
        EXPECT_EQ(fq->next == &woken->se, hinted);
    }
}

TEST_F(FairPreempt, WakeUpChecksAreSkippedForTheCurrentTaskAndAPendingReschedule)
{
    task_struct* cur = task();
    task_struct* woken = task();
    enqueue_relative(cur, 0);
    run(cur);
    enqueue_relative(woken, -10000000);
    fair_sched_class.check_preempt(rq, cur, 0);
    EXPECT_FALSE(need_resched(cur));
    set_tsk_need_resched(cur);
    fair_sched_class.check_preempt(rq, woken, 0);
    EXPECT_EQ(fq->next, nullptr);  // nothing decided: the reschedule was already due
}

TEST_F(FairPreempt, PreemptedTaskBecomesTheLastHintOnABusyQueue)
{
    struct Case {
        unsigned others;
        bool last_hint;
    };
    // With at least 8 entities on the queue the preempted one is kept as the last hint.
    const Case cases[] = {{6, false}, {7, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.others);
        reset();
        task_struct* cur = task();
        enqueue_relative(cur, 0);
        run(cur);
        for (unsigned i = 0; i < c.others - 1; i++)
            enqueue_relative(task(), 50000000);
        task_struct* woken = task();
        enqueue_relative(woken, -5000000);
        fair_sched_class.check_preempt(rq, woken, 0);
        ASSERT_TRUE(need_resched(cur));
        EXPECT_EQ(fq->last == &cur->se, c.last_hint);
        // The next hint (the woken task) wins over the last hint.
        EXPECT_EQ(fair_sched_class.pick_next(rq, cur, nullptr), woken);
    }
}

TEST_F(FairPreempt, PriorityChangeOfTheRunningTaskReschedulesOnlyWhenItDrops)
{
    task_struct* cur = task();
    task_struct* other = task();
    enqueue_relative(cur, 0);
    enqueue_relative(other, 1000000);
    run(cur);
    cur->prio = 118;
    fair_sched_class.prio_changed(rq, cur, 120);
    EXPECT_FALSE(need_resched(cur));
    cur->prio = 125;
    fair_sched_class.prio_changed(rq, cur, 118);
    EXPECT_TRUE(need_resched(cur));
}

}  // namespace
}  // namespace fairtest
