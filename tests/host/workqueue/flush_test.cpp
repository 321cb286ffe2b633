// Flushing, cancelling and draining: flush colours, barriers behind queued and running
// items, cancels that take an item back or wait for it, and drains of self-requeueing work.
#include "wq_fixture.h"

namespace wqtest {
namespace {

TEST_F(WorkqueueTest, FlushOfAnIdleWorkqueueAdvancesBothColours)
{
    workqueue* wq = nullptr;
    test_task* t = run_in_task([&] {
        wq = alloc_workqueue("idle_wq", 0, 0);
        if (wq)
            flush_workqueue(wq);
    });
    ASSERT_NE(wq, nullptr);
    EXPECT_TRUE(t->finished) << "returned without sleeping for anything";
    EXPECT_EQ(wq->work_color, 1);
    EXPECT_EQ(wq->flush_color, 1);
    EXPECT_EQ(wq->cpu_pwqs->work_color, 1);
}

// A flush returns only after every item queued before it, not the ones queued after; with
// all colours in use the extra flusher waits on the overflow list and still returns.
TEST_F(WorkqueueTest, FlushWaitsForEarlierItemsAcrossColours)
{
    workqueue* wq = nullptr;
    in_service([&] { wq = alloc_workqueue("colours", 0, 0); });
    ASSERT_NE(wq, nullptr);

    completion gate;
    init_completion(&gate);
    probe_work first;
    init_probe(&first);
    first.block = &gate;
    ASSERT_TRUE(queue_work(wq, &first.work));
    run();
    ASSERT_EQ(first.running, 1);

    // Fifteen flushers: fourteen take the free colours, the last one overflows.
    constexpr int N = 15;
    test_task* flushers[N];
    for (int i = 0; i < N; i++)
        flushers[i] = spawn("flusher", [&] { flush_workqueue(wq); });
    run();
    for (int i = 0; i < N; i++)
        EXPECT_FALSE(flushers[i]->finished) << i;
    EXPECT_FALSE(list_empty(&wq->flusher_overflow)) << "all colours in use";

    complete_all(&gate);
    run();
    for (int i = 0; i < N; i++)
        EXPECT_TRUE(flushers[i]->finished) << i;
    EXPECT_EQ(wq->work_color, wq->flush_color) << "no flush in progress";
    EXPECT_EQ(wq->first_flusher, nullptr);
}

TEST_F(WorkqueueTest, FlushWorkWaitsForTheInstanceQueuedOrRunning)
{
    probe_work p;
    init_probe(&p);
    bool result = true;
    run_in_task([&] { result = flush_work(&p.work); });
    EXPECT_FALSE(result) << "idle: nothing to wait for";

    // Queued: the barrier goes right behind it.
    ASSERT_TRUE(schedule_work(&p.work));
    test_task* t = spawn("flusher", [&] {
        result = flush_work(&p.work);
        EXPECT_EQ(p.runs, 1) << "returns after the run";
    });
    run();
    EXPECT_TRUE(t->finished);
    EXPECT_TRUE(result);

    // Running: the barrier goes first on the worker's scheduled list.
    completion gate;
    init_completion(&gate);
    p.block = &gate;
    ASSERT_TRUE(schedule_work(&p.work));
    run();
    ASSERT_EQ(p.running, 1);
    t = spawn("flusher", [&] { result = flush_work(&p.work); });
    run();
    EXPECT_FALSE(t->finished) << "waits for the running instance";
    complete_all(&gate);
    run();
    EXPECT_TRUE(t->finished);
    EXPECT_TRUE(result);
    EXPECT_EQ(p.runs, 2);
}

TEST_F(WorkqueueTest, CancelTakesAQueuedItemBackBeforeItRuns)
{
    workqueue* wq = nullptr;
    run_in_task([&] { wq = alloc_workqueue("cancel_wq", 0, 1); });
    ASSERT_NE(wq, nullptr);
    probe_work active, inactive;
    init_probe(&active);
    init_probe(&inactive);
    ASSERT_TRUE(queue_work(wq, &active.work));
    ASSERT_TRUE(queue_work(wq, &inactive.work));  // parked: max_active 1

    bool r1 = false, r2 = false, r3 = true;
    run_in_task([&] {
        r2 = cancel_work_sync(&inactive.work);
        r1 = cancel_work_sync(&active.work);
        r3 = cancel_work_sync(&active.work);
    });
    EXPECT_TRUE(r1);
    EXPECT_TRUE(r2);
    EXPECT_FALSE(r3) << "idle now";
    run();
    EXPECT_EQ(active.runs + inactive.runs, 0) << "never ran";
    EXPECT_EQ(data_of(&active.work), 0xFFFFFFE0u);
    EXPECT_EQ(data_of(&inactive.work), 0xFFFFFFE0u);
    EXPECT_EQ(wq->cpu_pwqs->nr_active, 0);
    EXPECT_TRUE(list_empty(&wq->cpu_pwqs->inactive));
    for (int c = 0; c < WORK_COLOURS; c++)
        EXPECT_EQ(wq->cpu_pwqs->nr_in_flight[c], 0);
}

// A cancel of a running item waits for the run; a second canceller sleeps until the first
// is done and then finds the item idle.
TEST_F(WorkqueueTest, SecondCancellerWaitsForTheFirst)
{
    completion gate;
    init_completion(&gate);
    probe_work p;
    init_probe(&p);
    p.block = &gate;
    ASSERT_TRUE(schedule_work(&p.work));
    run();
    ASSERT_EQ(p.running, 1);
    ASSERT_TRUE(schedule_work(&p.work));  // queued behind the running instance

    bool first = false, second = true;
    test_task* a = spawn("cancel1", [&] { first = cancel_work_sync(&p.work); });
    run();
    test_task* b = spawn("cancel2", [&] { second = cancel_work_sync(&p.work); });
    run();
    EXPECT_FALSE(a->finished) << "waits for the running instance";
    EXPECT_FALSE(b->finished) << "waits for the first canceller";
    EXPECT_TRUE(atomic_read(&p.work.data) & WORK_CANCELLING);
    EXPECT_FALSE(schedule_work(&p.work)) << "queueing fails during a cancel";

    complete_all(&gate);
    run();
    EXPECT_TRUE(a->finished);
    EXPECT_TRUE(b->finished);
    EXPECT_TRUE(first) << "it was pending";
    EXPECT_FALSE(second);
    EXPECT_EQ(p.runs, 1) << "the queued instance was taken back";
    EXPECT_EQ(data_of(&p.work), 0xFFFFFFE0u);
}

TEST_F(WorkqueueTest, CancelDelayedWorkStopsTheTimer)
{
    static int runs;
    runs = 0;
    delayed_work_item d;
    INIT_DELAYED_WORK(&d, [](work_item*) { runs++; });
    ASSERT_TRUE(schedule_delayed_work(&d, 5));
    EXPECT_TRUE(cancel_delayed_work(&d));
    EXPECT_FALSE(timer_pending(&d.timer));
    EXPECT_FALSE(cancel_delayed_work(&d));
    tick(20);
    EXPECT_EQ(runs, 0);

    // flush_delayed_work fires a pending timer at once and waits for the run.
    ASSERT_TRUE(schedule_delayed_work(&d, 1000));
    bool flushed = false;
    run_in_task([&] { flushed = flush_delayed_work(&d); });
    EXPECT_TRUE(flushed);
    EXPECT_EQ(runs, 1);

    ASSERT_TRUE(schedule_delayed_work(&d, 1000));
    bool cancelled = false;
    run_in_task([&] { cancelled = cancel_delayed_work_sync(&d); });
    EXPECT_TRUE(cancelled);
    tick(1100);
    EXPECT_EQ(runs, 1);
}

// An item that requeues itself keeps the drain going until it stops; a queueing from
// outside during the drain is refused with a warning.
struct requeue_work {
    work_item work;
    workqueue* wq;
    int left;
    int runs;
    completion* gate;  // each run waits for one completion of it
};

void requeue_fn(work_item* w)
{
    requeue_work* r = container_of(w, &requeue_work::work);
    r->runs++;
    wait_for_completion(r->gate);
    if (--r->left > 0)
        queue_work(r->wq, &r->work);
}

TEST_F(WorkqueueTest, DrainWaitsForChainedWorkAndRefusesOutsiders)
{
    warnings_expected = true;
    workqueue* wq = nullptr;
    run_in_task([&] { wq = alloc_workqueue("drained", 0, 0); });
    ASSERT_NE(wq, nullptr);
    requeue_work r = {};
    INIT_WORK(&r.work, requeue_fn);
    r.wq = wq;
    r.left = 15;
    completion gate;
    init_completion(&gate);
    r.gate = &gate;
    ASSERT_TRUE(queue_work(wq, &r.work));
    run();
    ASSERT_EQ(r.runs, 1);

    test_task* t = spawn("drainer", [&] { drain_workqueue(wq); });
    run();
    ASSERT_TRUE(wq->flags & WQ_DRAINING);
    EXPECT_FALSE(t->finished);
    probe_work outsider;
    init_probe(&outsider);
    EXPECT_FALSE(logged("WARNING"));
    EXPECT_TRUE(queue_work(wq, &outsider.work)) << "pending is claimed";
    EXPECT_TRUE(logged("WARNING")) << "refused with a warning";
    EXPECT_TRUE(list_empty(&outsider.work.entry)) << "dropped";

    // Each run ends one drain round unsuccessfully: the next instance is already running.
    for (int i = 0; i < 15; i++) {
        EXPECT_FALSE(t->finished) << i;
        complete(&gate);
        run();
    }
    EXPECT_TRUE(t->finished);
    EXPECT_EQ(r.runs, 15) << "the drain lasted until the item stopped requeueing";
    // The 10th unsuccessful round is reported; the next report would come at 100.
    EXPECT_TRUE(logged("workqueue drained: drain_workqueue() isn't complete after 10 tries\n")) << log;
    EXPECT_FALSE(logged("after 11 tries")) << log;
    EXPECT_FALSE(wq->flags & WQ_DRAINING);
    EXPECT_EQ(outsider.runs, 0);
    // The refused item stays pending; its owner takes it back by clearing it.
    INIT_WORK(&outsider.work, probe_fn);
}

}  // namespace
}  // namespace wqtest
