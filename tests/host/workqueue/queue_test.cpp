// Queueing: the data word through an item's life, pending as the only claim, max_active and
// the inactive list, non-reentrance, delayed items on the wheel, and queueing from interrupts.
#include "wq_fixture.h"

namespace wqtest {
namespace {

// Queueing from the test body starts nothing by itself: workers get the processor only inside
// run(). That gap lets the case read the data word first as pending, then as idle again.
TEST_F(WorkqueueTest, ItemRunsOnceOnAKworkerAndKeepsItsPool)
{
    probe_work p;
    init_probe(&p);
    EXPECT_EQ(data_of(&p.work), 0xFFFFFFE0u) << "no pool, nothing pending";
    EXPECT_EQ(work_busy(&p.work), 0u);

    EXPECT_TRUE(schedule_work(&p.work));
    EXPECT_FALSE(schedule_work(&p.work)) << "already pending";
    unsigned long data = atomic_read(&p.work.data);
    // Comparing the whole low byte also proves that neither a colour bit nor WORK_INACTIVE is set.
    // The bits above it hold the pool_workqueue's address, which works only while that address is
    // a multiple of 256.
    EXPECT_EQ(data & 0xff, WORK_HOLDS_PWQ | WORK_PENDING) << "colour 0, active";
    EXPECT_EQ(reinterpret_cast<pool_workqueue*>(data & ~0xffUL), system_wq->cpu_pwqs);
    EXPECT_EQ(work_busy(&p.work), 1u);

    run();
    EXPECT_EQ(p.runs, 1);
    ASSERT_NE(p.ran_on, nullptr);
    EXPECT_EQ(std::strncmp(p.ran_on->comm, "kworker/0:", 10), 0) << p.ran_on->comm;
    EXPECT_TRUE(p.ran_on->flags & PF_WQ_WORKER);
    EXPECT_EQ(p.seen_current, &p.work) << "current_work inside the function";
    // An idle item keeps its pool's id from bit 5 up, so id 1 would read as 32. The starting value
    // 0xFFFFFFE0 is the same layout with all 27 id bits set, meaning no pool.
    EXPECT_EQ(data_of(&p.work), u32(wq_standard_pools[0].id) * 32) << "idle, last pool kept";
    EXPECT_EQ(current_work(), nullptr) << "the test body is no worker";
}

TEST_F(WorkqueueTest, MaxActiveParksTheRestOnTheInactiveList)
{
    workqueue* wq = nullptr;
    run_in_task([&] { wq = alloc_workqueue("one_at_a_time", 0, 1); });
    ASSERT_NE(wq, nullptr);
    std::vector<std::string> order;
    probe_work a, b;
    init_probe(&a);
    init_probe(&b);
    a.order = b.order = &order;
    a.tag = "a";
    b.tag = "b";

    EXPECT_FALSE(workqueue_congested(WORK_ANY_CPU, wq));
    EXPECT_TRUE(queue_work(wq, &a.work));
    // The limit refuses nothing: b is claimed and the call returns true, but b stays out of
    // nr_active, which reads 1 with two items queued.
    EXPECT_TRUE(queue_work(wq, &b.work));
    EXPECT_FALSE(atomic_read(&a.work.data) & WORK_INACTIVE);
    EXPECT_TRUE(atomic_read(&b.work.data) & WORK_INACTIVE);
    EXPECT_TRUE(workqueue_congested(WORK_ANY_CPU, wq));
    EXPECT_EQ(wq->cpu_pwqs->nr_active, 1);

    run();
    // Nothing queues b again, so its run shows that finishing a frees the one active slot and
    // moves b up.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(workqueue_congested(WORK_ANY_CPU, wq));
    EXPECT_EQ(wq->cpu_pwqs->nr_active, 0);
}

// Queued again while it runs, the item waits behind the running instance on the same pool:
// work_busy shows both states, and the two runs never overlap.
TEST_F(WorkqueueTest, ItemQueuedWhileRunningRunsAgainAfterNeverAlongside)
{
    completion gate;
    init_completion(&gate);
    probe_work p;
    init_probe(&p);
    p.block = &gate;

    ASSERT_TRUE(schedule_work(&p.work));
    run();
    ASSERT_EQ(p.running, 1) << "blocked inside its function";
    EXPECT_EQ(work_busy(&p.work), 2u) << "running, not pending";
    EXPECT_TRUE(schedule_work(&p.work)) << "pending was cleared before the call";
    // The two states are separate bits: 1 for pending plus 2 for running gives 3.
    EXPECT_EQ(work_busy(&p.work), 3u);
    run();
    EXPECT_EQ(p.runs, 1) << "the idle worker may not start the second instance";

    // The second run waits on the same gate, so it has to stay open for both; a single complete()
    // would release only the first run.
    complete_all(&gate);
    run();
    EXPECT_EQ(p.runs, 2);
    EXPECT_EQ(p.max_running, 1);
    EXPECT_EQ(work_busy(&p.work), 0u);
}

TEST_F(WorkqueueTest, QueueingFromInterruptContext)
{
    probe_work p;
    init_probe(&p);
    local_irq_disable();
    // The raised count makes the code under test see a hard interrupt. The result is saved in a
    // local and checked only after the count and interrupts are restored.
    preempt_count_set(HARDIRQ_OFFSET);
    EXPECT_TRUE(schedule_work(&p.work));
    int before = p.runs;
    preempt_count_set(0);
    local_irq_enable();
    EXPECT_EQ(before, 0) << "never run in the queueing context";
    run();
    EXPECT_EQ(p.runs, 1);

    // execute_in_process_context: at once from a task, queued from an interrupt.
    static int calls;
    // A work function is a plain pointer, so its lambda can't capture and the counter has to be
    // static. It is reset because a static keeps its value when the case is repeated in one
    // process.
    calls = 0;
    work_item ew;
    auto fn = [](work_item*) { calls++; };
    run_in_task([&] { EXPECT_EQ(execute_in_process_context(fn, &ew), 0); });
    EXPECT_EQ(calls, 1);
    preempt_count_set(HARDIRQ_OFFSET);
    EXPECT_EQ(execute_in_process_context(fn, &ew), 1);
    preempt_count_set(0);
    EXPECT_EQ(calls, 1);
    run();
    EXPECT_EQ(calls, 2);
}

TEST_F(WorkqueueTest, DelayedItemWaitsForItsTimer)
{
    static int runs;
    runs = 0;
    delayed_work_item d;
    INIT_DELAYED_WORK(&d, [](work_item*) { runs++; });
    EXPECT_EQ(d.timer.flags & TIMER_IRQSAFE, TIMER_IRQSAFE);

    // Delay 0 queues at once, without the timer.
    ASSERT_TRUE(queue_delayed_work(system_wq, &d, 0));
    EXPECT_FALSE(timer_pending(&d.timer));
    EXPECT_FALSE(list_empty(&d.work.entry));
    run();
    EXPECT_EQ(runs, 1);
    runs = 0;
    ASSERT_TRUE(schedule_delayed_work(&d, 10));
    EXPECT_TRUE(timer_pending(&d.timer));
    EXPECT_FALSE(schedule_delayed_work(&d, 1)) << "pending through its timer";
    // Nine jiffies stop one short of the delay of 10. The next eight reach 17, which leaves the
    // wheel up to 7 jiffies of lateness.
    tick(9);
    EXPECT_EQ(runs, 0) << "never early";
    tick(8);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(delayed_work_pending(&d));
}

TEST_F(WorkqueueTest, ModDelayedWorkReplacesThePendingDelay)
{
    static int runs;
    runs = 0;
    delayed_work_item d;
    INIT_DELAYED_WORK(&d, [](work_item*) { runs++; });

    // The result tells whether the item was already pending, so false here still means that the
    // timer was armed.
    EXPECT_FALSE(mod_delayed_work(system_wq, &d, 20)) << "idle: now queued";
    EXPECT_TRUE(timer_pending(&d.timer));
    EXPECT_TRUE(mod_delayed_work(system_wq, &d, 40)) << "pending: its delay replaced";
    // Jiffy 30 is past the first deadline of 20 and before the new one of 40. The later ticks
    // reach 50 and then 90, where a leftover timer would show up as a second run.
    tick(30);
    EXPECT_EQ(runs, 0) << "the old delay is gone";
    tick(20);
    EXPECT_EQ(runs, 1) << "once, after the new delay";
    tick(40);
    EXPECT_EQ(runs, 1);

    // A queued (not armed) item is stolen back from the list and re-armed.
    ASSERT_TRUE(queue_delayed_work(system_wq, &d, 0));
    // With no run() since the queueing, no worker has taken the item yet, so it can still be
    // pulled off the list.
    EXPECT_TRUE(mod_delayed_work(system_wq, &d, 5));
    EXPECT_TRUE(timer_pending(&d.timer));
    EXPECT_EQ(system_wq->cpu_pwqs->nr_active, 0) << "taken off the list with its accounting";
    // run() lets tasks go on but passes no jiffies, so the re-armed timer can't fire here.
    run();
    EXPECT_EQ(runs, 1);
    tick(16);
    EXPECT_EQ(runs, 2);
}

TEST_F(WorkqueueTest, RcuItemIsQueuedAfterAGracePeriod)
{
    static int runs;
    runs = 0;
    rcu_work_item r;
    INIT_RCU_WORK(&r, [](work_item*) { runs++; });
    ASSERT_TRUE(queue_rcu_work(system_wq, &r));
    EXPECT_FALSE(queue_rcu_work(system_wq, &r));
    // The flush sleeps through both the grace period and the run, so it needs a task. It also has
    // to end before the case returns, because r lives on this stack.
    run_in_task([&] { EXPECT_TRUE(flush_rcu_work(&r)); });
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace wqtest
