// The scheduler core: class order of the pick, sleeping and the signal rule, switch counting,
// the address-space hand-over at a switch, the release of a dead task, and scheduling while
// atomic.
#include "sched_fixture.h"

#include <varnu/errno.h>
#include <varnu/mm_region.h>

namespace schedtest {
namespace {

TEST_F(SchedTest, BootMakesTheBootTaskTheIdleTask)
{
    run_queue* rq = this_rq();
    EXPECT_EQ(rq->curr, &init_task);
    EXPECT_EQ(rq->idle, &init_task);
    EXPECT_EQ(init_task.sched_class, &idle_sched_class);
    EXPECT_TRUE(init_task.flags & PF_IDLE);
    EXPECT_EQ(init_task.on_rq, TASK_ON_RQ_QUEUED);
    EXPECT_EQ(init_task.se.load.weight, 1024u);
    EXPECT_EQ(init_task.se.load.inv_weight, 4194304u);
    EXPECT_EQ(rq->nr_running, 0u);
    EXPECT_EQ(rq->cfs.min_vruntime, 0xFFFFFFFFFFF00000ull);
    EXPECT_EQ(rq->rt.highest_prio, 100);
    EXPECT_EQ(rq->rt.rt_runtime, 950000ull * 1000);
    EXPECT_EQ(root_task_group.shares, 1024u);
    EXPECT_EQ(init_task.se.queue, &rq->cfs);
    EXPECT_EQ(init_task.rt.queue, &rq->rt);
}

TEST_F(SchedTest, PickGoesDownTheClassChainAndEndsWithIdle)
{
    task_struct low1, low2, high;
    make_task(&low1, "low1", &lower_class, 11);
    make_task(&low2, "low2", &lower_class, 12);
    make_task(&high, "high", &upper_class, 13);
    start_task(&low1);
    start_task(&low2);
    start_task(&high);
    EXPECT_EQ(this_rq()->nr_running, 3u);
    // New tasks preempt idle.
    EXPECT_TRUE(test_tsk_need_resched(&init_task));

    schedule();
    EXPECT_EQ(current, &high);
    EXPECT_EQ(host_sched.last_prev, &init_task);
    EXPECT_FALSE(test_tsk_need_resched(&init_task));

    struct step {
        task_struct* sleeper;
        task_struct* next;
    };
    const step steps[] = {{&high, &low1}, {&low1, &low2}, {&low2, &init_task}};
    for (const step& s : steps) {
        ASSERT_EQ(current, s.sleeper);
        sleep_current(TASK_UNINTERRUPTIBLE);
        EXPECT_EQ(current, s.next) << s.sleeper->comm;
        EXPECT_EQ(s.sleeper->on_rq, 0u);
        EXPECT_EQ(s.sleeper->voluntary_switches, 1u);
    }
    EXPECT_EQ(this_rq()->nr_switches, 4u);
    EXPECT_EQ(host_sched.switches, 4);
    EXPECT_EQ(this_rq()->nr_running, 0u);
    // Uninterruptible sleepers count until they are woken.
    EXPECT_EQ(this_rq()->nr_uninterruptible, 3u);
    EXPECT_EQ(wake_up_process(&low1), 1);
    EXPECT_EQ(this_rq()->nr_uninterruptible, 2u);
}

TEST_F(SchedTest, LoneTaskReschedulesWithoutASwitch)
{
    set_tsk_need_resched(current);
    schedule();
    EXPECT_EQ(current, &init_task);
    EXPECT_EQ(this_rq()->nr_switches, 0u);
    EXPECT_EQ(host_sched.switches, 0);
    EXPECT_FALSE(need_resched());
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(this_rq()->clock_update_flags, 0u);
}

// A pending signal cancels an interruptible sleep (and a killable one only for SIGKILL); the
// switch that follows still counts as voluntary.
TEST_F(SchedTest, PendingSignalKeepsAnInterruptibleSleeperQueued)
{
    struct row {
        long state;
        bool stays_queued;
    };
    const row rows[] = {
        {TASK_INTERRUPTIBLE, true},
        {TASK_UNINTERRUPTIBLE, false},
        {TASK_KILLABLE, false},  // no SIGKILL pending: another signal does not wake it
    };
    for (const row& r : rows) {
        task_struct a, b;
        make_task(&a, "a", &lower_class, 21);
        make_task(&b, "b", &lower_class, 22);
        start_task(&a);
        start_task(&b);
        schedule();
        ASSERT_EQ(current, &a);
        set_tsk_thread_flag(&a, _TIF_SIGPENDING);
        set_tsk_need_resched(&a);  // so that a switch to b happens either way
        sleep_current(r.state);
        EXPECT_EQ(current, &b) << r.state;
        EXPECT_EQ(a.on_rq == TASK_ON_RQ_QUEUED, r.stays_queued) << r.state;
        EXPECT_EQ(a.state == TASK_RUNNING, r.stays_queued) << r.state;
        EXPECT_EQ(a.voluntary_switches, 1u) << r.state;
        EXPECT_EQ(a.involuntary_switches, 0u) << r.state;
        // Back to the idle task for the next row.
        sleep_current(TASK_UNINTERRUPTIBLE);
        if (r.stays_queued) {
            ASSERT_EQ(current, &a);
            sleep_current(TASK_UNINTERRUPTIBLE);
        }
        ASSERT_EQ(current, &init_task);
        SetUp();
    }
}

// A preemption point reschedules without sleeping, whatever state the task has set.
TEST_F(SchedTest, PreemptionIgnoresTheSleepStateAndCountsInvoluntary)
{
    task_struct a, b;
    make_task(&a, "a", &lower_class, 31);
    make_task(&b, "b", &lower_class, 32);
    start_task(&a);
    start_task(&b);
    schedule();
    ASSERT_EQ(current, &a);
    a.state = TASK_UNINTERRUPTIBLE;
    set_tsk_need_resched(&a);
    EXPECT_EQ(_cond_resched(), 1);
    EXPECT_EQ(current, &b);
    EXPECT_EQ(a.on_rq, TASK_ON_RQ_QUEUED);
    EXPECT_EQ(a.involuntary_switches, 1u);
    EXPECT_EQ(a.voluntary_switches, 0u);
}

TEST_F(SchedTest, CondReschedHonoursThePreemptCount)
{
    task_struct a;
    make_task(&a, "a", &lower_class, 41);
    start_task(&a);
    ASSERT_TRUE(need_resched());
    preempt_disable();
    EXPECT_EQ(_cond_resched(), 0);
    EXPECT_EQ(current, &init_task);
    preempt_enable();
    EXPECT_EQ(_cond_resched(), 1);
    EXPECT_EQ(current, &a);
    EXPECT_EQ(_cond_resched(), 0);  // need_resched is clear now
}

// A task that flushes the log under the console lock gives way between records, with
// interrupts on, to a task that is waiting to run.
TEST_F(SchedTest, ConsoleFlushYieldsBetweenRecords)
{
    task_struct a;
    make_task(&a, "a", &lower_class, 42);
    start_task(&a);
    ASSERT_TRUE(need_resched());
    console_lock();
    printk(KERN_ERR "one record\n");
    console_unlock();
    EXPECT_EQ(current, &a) << "the waiting task ran";
    EXPECT_EQ(host_sched.switches, 1);
    EXPECT_FALSE(logged("BUG: scheduling while atomic")) << log;
}

TEST_F(SchedTest, SchedulingWhileAtomicIsReportedAndTheCountReset)
{
    preempt_disable();
    schedule();
    EXPECT_TRUE(logged("BUG: scheduling while atomic: swapper/0/0x00000001\n")) << log;
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_TRUE(test_taint(TAINT_WARN));
}

// The complaint does not take the schedule's place: a task waiting to run still gets the
// processor, and the one that came in is not reported again.
TEST_F(SchedTest, SchedulingWhileAtomicStillSwitches)
{
    task_struct a;
    make_task(&a, "a", &lower_class, 42);
    start_task(&a);
    preempt_disable();
    schedule();
    EXPECT_EQ(current, &a) << "the waiting task did not run";
    EXPECT_EQ(host_sched.switches, 1);
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_TRUE(logged("BUG: scheduling while atomic: swapper/0/0x00000001\n")) << log;
    EXPECT_FALSE(logged("BUG: scheduling while atomic: a/")) << log;
}

// Kernel threads borrow the address space of whoever ran before them: one reference in
// flight between kernel threads, dropped after the switch to a user task.
TEST_F(SchedTest, KernelThreadsBorrowTheAddressSpace)
{
    mm_struct mm_user = {}, mm_other = {};
    atomic_set(&mm_user.mm_count, 1);
    atomic_set(&mm_other.mm_count, 1);
    task_struct user, k1, k2, user2;
    make_task(&user, "user", &lower_class, 51);
    make_task(&k1, "k1", &lower_class, 52);
    make_task(&k2, "k2", &lower_class, 53);
    make_task(&user2, "user2", &lower_class, 54);
    user.mm = user.active_mm = &mm_user;
    user2.mm = user2.active_mm = &mm_other;
    for (task_struct* p : {&user, &k1, &k2, &user2})
        start_task(p);

    schedule();  // idle (no mm of its own, none borrowed) -> user
    ASSERT_EQ(current, &user);
    EXPECT_EQ(host_sched.mmu_switches, 1);
    EXPECT_EQ(host_sched.last_mmu_next, &mm_user);

    sleep_current(TASK_INTERRUPTIBLE);  // user -> k1: borrow, one more reference
    ASSERT_EQ(current, &k1);
    EXPECT_EQ(k1.active_mm, &mm_user);
    EXPECT_EQ(atomic_read(&mm_user.mm_count), 2);
    EXPECT_EQ(host_sched.mmu_switches, 1);

    sleep_current(TASK_INTERRUPTIBLE);  // k1 -> k2: the reference passes on
    ASSERT_EQ(current, &k2);
    EXPECT_EQ(k2.active_mm, &mm_user);
    EXPECT_EQ(k1.active_mm, nullptr);
    EXPECT_EQ(atomic_read(&mm_user.mm_count), 2);

    sleep_current(TASK_INTERRUPTIBLE);  // k2 -> user2: MMU switch, borrowed one dropped
    ASSERT_EQ(current, &user2);
    EXPECT_EQ(host_sched.mmu_switches, 2);
    EXPECT_EQ(host_sched.last_mmu_next, &mm_other);
    EXPECT_EQ(k2.active_mm, nullptr);
    EXPECT_EQ(atomic_read(&mm_user.mm_count), 1);
    EXPECT_EQ(this_rq()->prev_mm, nullptr);
}

TEST_F(SchedTest, DeadTaskIsReleasedByTheNextTask)
{
    mm_struct mm = {};
    atomic_set(&mm.mm_count, 1);
    task_struct dying, next;
    make_task(&dying, "dying", &lower_class, 61);
    make_task(&next, "next", &lower_class, 62);
    dying.mm = dying.active_mm = &mm;
    // Held by the task itself and by one more user each: the final switch drops the task's.
    refcount_set(&dying.stack_refcount, 2);
    refcount_set(&dying.rcu_users, 2);
    start_task(&dying);
    start_task(&next);
    schedule();
    ASSERT_EQ(current, &dying);

    // The final switch as exit makes it (sched_task_dead does not return, so its steps are
    // taken here by hand).
    local_irq_disable();
    dying.state = TASK_DEAD;
    dying.flags |= PF_NOFREEZE;
    schedule_core(false);
    EXPECT_EQ(current, &next);
    EXPECT_EQ(lower_state.dead_calls, 1);
    EXPECT_EQ(refcount_read(&dying.stack_refcount), 1u) << "the kernel stack was not released";
    EXPECT_EQ(refcount_read(&dying.rcu_users), 1u) << "the RCU user was not dropped";
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(dying.on_rq, 0u);
}

TEST_F(SchedTest, TickCallsTheRunningTasksClass)
{
    static int ticks;
    ticks = 0;
    sched_class ticking = idle_sched_class;
    ticking.tick = [](run_queue*, task_struct* p, int queued) {
        EXPECT_EQ(queued, 0);
        EXPECT_EQ(p, &init_task);
        ticks++;
    };
    init_task.sched_class = &ticking;
    sched_tick();
    init_task.sched_class = &idle_sched_class;
    EXPECT_EQ(ticks, 1);
}

TEST_F(SchedTest, YieldToNeedsAnotherRunnableTaskOfTheSameClass)
{
    task_struct a, b, high;
    make_task(&a, "a", &lower_class, 71);
    make_task(&b, "b", &lower_class, 72);
    make_task(&high, "high", &upper_class, 73);
    start_task(&a);
    schedule();
    ASSERT_EQ(current, &a);
    EXPECT_EQ(yield_to(&b, false), -ESRCH);  // the caller is the only runnable task
    start_task(&b);
    EXPECT_EQ(yield_to(&a, false), 0);  // itself
    b.state = TASK_INTERRUPTIBLE;
    EXPECT_EQ(yield_to(&b, false), 0);  // not running
    b.state = TASK_RUNNING;
    start_task(&high);
    clear_tsk_need_resched(&a);
    EXPECT_EQ(yield_to(&high, false), 0);  // another class
    EXPECT_EQ(yield_to(&b, false), 1);
    EXPECT_EQ(current, &high);  // the schedule after the yield picks by class order
}

}  // namespace
}  // namespace schedtest
