// Kthread workers: items run one at a time in the worker's thread, in queue order; queuing a
// queued item is refused; flush waits only for what is queued or running; delayed items wait
// for their timer; cancel takes an item back and waits for a running one.
#include "kwork_fixture.h"

namespace kworktest {
namespace {

// Drives a kthread worker with items that record their tag and the task they ran in, and that may
// block on a gate. The calls that can sleep are made from spawned tasks, while the test body moves
// everything forward with run() or tick() and then inspects flags and the trace string. An item
// held at its gate keeps the worker busy, which makes the running, queued and cancelling states
// visible. The items live on the test's stack, so a test must see them finished or cancelled
// before it returns, and it ends by destroying the worker it created.
struct traced_work {
    kthread_delayed_work dwork;
    std::string* trace;
    const char* tag;
    task_struct* ran_in;
    completion* gate;  // when set, the item waits for it before returning
};

void traced_fn(kthread_work* work)
{
    // Two steps lead from the inner work to the delayed work and on to the enclosing item. Plain
    // queuing also passes dwork.work, so the same function serves both kinds.
    auto* t = container_of(container_of(work, &kthread_delayed_work::work), &traced_work::dwork);
    t->ran_in = current;
    *t->trace += t->tag;
    // The tag is already in the trace at this point, so a tag there means that the item started,
    // not that it finished.
    if (t->gate)
        wait_for_completion(t->gate);
}

// Wipes the whole item, gate included, so a test has to set the gate after this call. The trace
// string and the tag are kept as pointers and must outlive the item.
void init_traced(traced_work* t, std::string* trace, const char* tag)
{
    *t = {};
    kthread_init_delayed_work(&t->dwork, traced_fn);
    t->trace = trace;
    t->tag = tag;
}

class WorkerTest : public KworkTest {
protected:
    kthread_worker* worker = nullptr;

    // The worker, made by a creator task.
    void create_worker()
    {
        // Creating a worker sleeps until kthreadd has made the thread, so it is done in a task. 7
        // becomes the worker's flags and 3 fills the %d, giving "kworker/test-3".
        spawn("creator", [&] { worker = kthread_create_worker(7, "kworker/test-%d", 3); });
        run();
        ASSERT_FALSE(IS_ERR_OR_NULL(worker));
    }

    void destroy_worker()
    {
        // The task pointer is read first because destroying the worker frees the structure that
        // holds it.
        task_struct* task = worker->task;
        bool done = false;
        spawn("destroyer", [&] {
            kthread_destroy_worker(worker);
            done = true;
        });
        run();
        EXPECT_TRUE(done);
        EXPECT_TRUE(exited(task)) << "the thread stopped";
    }
};

TEST_F(WorkerTest, ItemsRunInQueueOrderInTheWorkerThreadAndADoubleQueueIsRefused)
{
    create_worker();
    EXPECT_EQ(worker->flags, 7u);
    EXPECT_STREQ(worker->task->comm, "kworker/test-3");
    std::string trace;
    traced_work a, b;
    init_traced(&a, &trace, "a");
    init_traced(&b, &trace, "b");
    // Starts as the opposite of the expected result, so a queuer that never got this far would
    // fail the check.
    bool again = true;
    spawn("queuer", [&] {
        EXPECT_TRUE(kthread_queue_work(worker, &a.dwork.work));
        EXPECT_TRUE(kthread_queue_work(worker, &b.dwork.work));
        again = kthread_queue_work(worker, &a.dwork.work);
        // Returns once both items have run, so the trace is complete when the test body reads it.
        kthread_flush_worker(worker);
    });
    run();
    EXPECT_FALSE(again) << "a queued item is not queued twice";
    EXPECT_EQ(trace, "ab") << "and it keeps its place";
    EXPECT_EQ(a.ran_in, worker->task);
    EXPECT_EQ(a.dwork.work.worker, worker);
    // An unlinked entry shows that the item left the queue and could be queued again.
    EXPECT_TRUE(list_empty(&a.dwork.work.entry));
    destroy_worker();
}

TEST_F(WorkerTest, FlushWaitsForAQueuedOrRunningItemOnly)
{
    create_worker();
    std::string trace;
    traced_work idle, blocker, queued;
    init_traced(&idle, &trace, "i");
    init_traced(&blocker, &trace, "x");
    init_traced(&queued, &trace, "q");
    completion gate;
    init_completion(&gate);
    blocker.gate = &gate;

    bool never_queued_returned = false, idle_returned = false;
    bool running_flushed = false, queued_flushed = false;
    spawn("flusher", [&] {
        kthread_flush_work(&idle.dwork.work);  // never queued: no worker
        never_queued_returned = true;
        (void)kthread_queue_work(worker, &idle.dwork.work);
        kthread_flush_worker(worker);
        kthread_flush_work(&idle.dwork.work);  // has run: neither queued nor running
        idle_returned = true;
        (void)kthread_queue_work(worker, &blocker.dwork.work);
        (void)kthread_queue_work(worker, &queued.dwork.work);
    });
    // Afterwards the worker sits in the blocker at its gate with the other item behind it, and the
    // trace reads "ix".
    run();
    EXPECT_TRUE(never_queued_returned);
    EXPECT_TRUE(idle_returned);
    EXPECT_EQ(worker->running, &blocker.dwork.work);
    spawn("flush-running", [&] {
        kthread_flush_work(&blocker.dwork.work);
        running_flushed = true;
    });
    // This wait depends on the blocker too: the worker runs one item at a time, so the queued item
    // cannot start before the gate opens.
    spawn("flush-queued", [&] {
        kthread_flush_work(&queued.dwork.work);
        queued_flushed = true;
    });
    run();
    EXPECT_FALSE(running_flushed) << "the running item has not returned";
    EXPECT_FALSE(queued_flushed);
    complete(&gate);
    run();
    EXPECT_TRUE(running_flushed);
    EXPECT_TRUE(queued_flushed);
    EXPECT_EQ(trace, "ixq");
    destroy_worker();
}

TEST_F(WorkerTest, DelayedItemsWaitForTheirTimerAndCanBeMovedOrCancelled)
{
    create_worker();
    std::string trace;
    traced_work late, moved, cancelled, fresh, now;
    init_traced(&late, &trace, "l");
    init_traced(&moved, &trace, "m");
    init_traced(&cancelled, &trace, "c");
    init_traced(&fresh, &trace, "f");
    init_traced(&now, &trace, "n");
    bool mod_fresh = true, mod_moved = false, cancel_result = false, cancel_idle = true;
    spawn("queuer", [&] {
        EXPECT_TRUE(kthread_queue_delayed_work(worker, &late.dwork, 3));
        // The refused call leaves the first timer alone: the item keeps its delay of 3 and
        // therefore runs after the fresh one, whose delay is 1.
        EXPECT_FALSE(kthread_queue_delayed_work(worker, &late.dwork, 1)) << "already waiting";
        EXPECT_TRUE(kthread_queue_delayed_work(worker, &moved.dwork, 2));
        EXPECT_TRUE(kthread_queue_delayed_work(worker, &cancelled.dwork, 1));
        EXPECT_TRUE(kthread_queue_delayed_work(worker, &now.dwork, 0));
        // The result tells whether a pending timer was replaced, not whether the item was queued:
        // false here, though the item does run later.
        mod_fresh = kthread_mod_delayed_work(worker, &fresh.dwork, 1);
        mod_moved = kthread_mod_delayed_work(worker, &moved.dwork, 10);
        cancel_result = kthread_cancel_delayed_work_sync(&cancelled.dwork);
        // The first cancel already removed the timer, so this one finds nothing pending and
        // returns false.
        cancel_idle = kthread_cancel_delayed_work_sync(&cancelled.dwork);
    });
    run();
    EXPECT_FALSE(mod_fresh) << "an item never queued is simply queued";
    EXPECT_TRUE(mod_moved) << "a pending item was replaced";
    EXPECT_TRUE(cancel_result);
    EXPECT_FALSE(cancel_idle);
    EXPECT_FALSE(timer_pending(&cancelled.dwork.timer));
    EXPECT_EQ(trace, "n") << "a zero delay queues at once";

    bool flushed = false;
    spawn("flush-delayed", [&] {
        kthread_flush_work(&late.dwork.work);
        flushed = true;
    });
    run();
    EXPECT_TRUE(flushed) << "an item waiting for its timer is not queued: nothing to wait for";

    // Eight jiffies cover the delays of 1 and 3 but not the moved item's 10; the next eight bring
    // the total to 16 and cover that as well.
    tick(8);
    EXPECT_EQ(trace, "nfl") << "each runs once its timer expired";
    tick(8);
    EXPECT_EQ(trace, "nflm") << "the moved item keeps its new delay";
    EXPECT_EQ(late.ran_in, worker->task);
    destroy_worker();
}

TEST_F(WorkerTest, CancelWaitsForTheRunningItemAndRefusesRequeueMeanwhile)
{
    create_worker();
    std::string trace;
    traced_work item;
    init_traced(&item, &trace, "r");
    completion gate;
    init_completion(&gate);
    item.gate = &gate;
    spawn("queuer", [&] { (void)kthread_queue_work(worker, &item.dwork.work); });
    run();
    ASSERT_EQ(worker->running, &item.dwork.work);

    bool cancelled = false, was_pending = true, requeued = true;
    spawn("canceller", [&] {
        // Returns whether the item was still pending. Here it is already running, so the call
        // blocks until the gate opens and then returns false.
        was_pending = kthread_cancel_work_sync(&item.dwork.work);
        cancelled = true;
    });
    run();
    EXPECT_FALSE(cancelled) << "waits for the running item";
    // The count stays raised for as long as the canceller waits, and that is what makes the
    // requeue below fail. It drops back to 0 once the cancel ends.
    EXPECT_EQ(item.dwork.work.cancel_count, 1);
    spawn("requeuer", [&] { requeued = kthread_queue_work(worker, &item.dwork.work); });
    run();
    EXPECT_FALSE(requeued) << "queuing is refused while a cancel is in progress";
    complete(&gate);
    run();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(was_pending) << "it was running, not pending";
    EXPECT_EQ(item.dwork.work.cancel_count, 0);
    EXPECT_EQ(trace, "r");
    destroy_worker();
}

TEST_F(WorkerTest, CreationFailureFreesTheWorker)
{
    // Makes the thread start fail before a task exists. It has to be cleared after the run, or
    // later thread starts would fail as well.
    starts.fail_with = -EAGAIN;
    kthread_worker* w = nullptr;
    spawn("creator", [&] { w = kthread_create_worker(0, "never"); });
    run();
    starts.fail_with = 0;
    // The error comes back encoded in the pointer, so there is no worker to destroy here.
    EXPECT_EQ(w, ERR_PTR<kthread_worker>(-EAGAIN));  // ASan reports the worker if it leaked
}

}  // namespace
}  // namespace kworktest
