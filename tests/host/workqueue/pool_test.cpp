// Worker pools: the kworkers' names, concurrency management through the scheduler's hooks,
// idle-worker retirement, the rescuer when no worker can be made, and items that leak a
// preemption-count level.
#include "wq_fixture.h"

#include <memory>

#include <varnu/sched_debug.h>

namespace wqtest {
namespace {

TEST_F(WorkqueueTest, GoingOnlineNamesTheFirstWorkers)
{
    std::vector<std::string> names = thread_names();
    auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_TRUE(has("kworker/0:0"));
    EXPECT_TRUE(has("kworker/0:0H")) << "the high-priority pool's worker";
    EXPECT_TRUE(has("kworker/u2:0")) << "the unbound pool of events_unbound";
    EXPECT_TRUE(workqueue_online());
    EXPECT_FALSE(wq_standard_pools[0].flags & POOL_UNTIED);
    for (int i = 0; i < nr_forked; i++) {
        task_struct* t = forked[i]->task;
        if (std::strncmp(t->comm, "kworker/", 8) == 0) {
            EXPECT_EQ(t->real_parent, kthreadd) << t->comm;
            EXPECT_TRUE(t->flags & PF_WQ_WORKER) << t->comm;
        }
    }
    EXPECT_EQ(wq_standard_pools[1].nr_workers, 1);
    EXPECT_EQ(wq_standard_pools[1].nr_idle, 1);
}

// While an item blocks, the pool's next item starts on another worker; an item that only
// computes keeps the next one behind it on the same worker.
TEST_F(WorkqueueTest, OnlyABlockingItemLetsASecondWorkerStart)
{
    completion gate;
    init_completion(&gate);
    std::vector<std::string> order;
    probe_work blocker, next;
    init_probe(&blocker);
    init_probe(&next);
    blocker.block = &gate;
    blocker.order = next.order = &order;
    blocker.tag = "blocker";
    next.tag = "next";
    ASSERT_TRUE(schedule_work(&blocker.work));
    ASSERT_TRUE(schedule_work(&next.work));
    run();
    EXPECT_EQ(order, (std::vector<std::string>{"blocker", "next"}));
    EXPECT_EQ(next.runs, 1) << "ran while the blocker slept";
    EXPECT_NE(next.ran_on, blocker.ran_on);
    EXPECT_EQ(atomic_read(&wq_standard_pools[0].nr_running), 0) << "the blocker does not count";
    complete_all(&gate);
    run();
    EXPECT_EQ(atomic_read(&wq_standard_pools[0].nr_running), 0);

    probe_work a, b;
    init_probe(&a);
    init_probe(&b);
    ASSERT_TRUE(schedule_work(&a.work));
    ASSERT_TRUE(schedule_work(&b.work));
    run();
    EXPECT_EQ(a.runs + b.runs, 2);
    EXPECT_EQ(a.ran_on, b.ran_on) << "computing items run back to back on one worker";
}

// A pool with 3 idle and 4 busy workers has too many: the worker idle the longest retires
// after 300 s. With 5 busy all 3 idle ones stay.
TEST_F(WorkqueueTest, SurplusIdleWorkerRetiresAfterFiveMinutes)
{
    struct {
        int blocked;
        int released;
        int retired;
    } cases[] = {{6, 2, 1}, {7, 2, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        worker_pool* pool = &wq_standard_pools[0];
        std::vector<std::unique_ptr<probe_work>> items;
        std::vector<std::unique_ptr<completion>> gates;
        for (int i = 0; i < c.blocked; i++) {
            gates.push_back(std::make_unique<completion>());
            init_completion(gates.back().get());
            items.push_back(std::make_unique<probe_work>());
            init_probe(items.back().get());
            items.back()->block = gates.back().get();
            ASSERT_TRUE(schedule_work(&items.back()->work));
        }
        run();
        for (auto& p : items)
            ASSERT_EQ(p->running, 1);
        for (int i = 0; i < c.released; i++)
            complete_all(gates[i].get());
        run();
        EXPECT_EQ(pool->nr_idle, 3);
        int workers = pool->nr_workers;
        int live = nr_live_workers();
        auto dying = [] {
            int n = 0;
            for (const std::string& name : thread_names())
                n += name == "kworker/dying";
            return n;
        };
        int dead = dying();
        EXPECT_EQ(workers - pool->nr_idle, c.blocked - c.released);

        if (c.retired)
            EXPECT_TRUE(timer_pending(&pool->idle_timer)) << "armed when the third went idle";
        tick(74990);
        EXPECT_EQ(pool->nr_workers, workers) << "not before 300 s";
        tick(4200);  // the wheel may run it up to one bucket (4096 jiffies here) late
        EXPECT_EQ(pool->nr_workers, workers - c.retired);
        EXPECT_EQ(pool->nr_idle, 3 - c.retired);
        EXPECT_EQ(nr_live_workers(), live - c.retired) << "the retired thread exited";
        EXPECT_EQ(dying(), dead + c.retired) << "renamed on its way out";

        for (auto& g : gates)
            complete_all(g.get());
        run();
    }
}

// No worker can be made while the only one is busy: the mayday timer hands the items of a
// WQ_MEM_RECLAIM workqueue to its rescuer.
TEST_F(WorkqueueTest, RescuerRunsItemsWhenNoWorkerCanBeMade)
{
    workqueue* reclaim = nullptr;
    in_service([&] { reclaim = alloc_workqueue("reclaim_wq", WQ_MEM_RECLAIM, 0); });
    ASSERT_NE(reclaim, nullptr);
    ASSERT_NE(reclaim->rescuer, nullptr);
    EXPECT_STREQ(reclaim->rescuer->task->comm, "reclaim_wq");

    starts.fail_with = -ENOMEM;
    static bool ran_on_rescuer;
    ran_on_rescuer = false;
    work_item rescued;
    INIT_WORK(&rescued, [](work_item*) { ran_on_rescuer = wq_current_is_rescuer(); });
    completion gate;
    init_completion(&gate);
    probe_work blocker;
    init_probe(&blocker);
    blocker.block = &gate;
    ASSERT_TRUE(schedule_work(&blocker.work));
    ASSERT_TRUE(queue_work(reclaim, &rescued));
    run();
    EXPECT_EQ(blocker.runs, 0) << "the only worker is stuck trying to make another";
    EXPECT_TRUE(work_pending(&rescued));

    tick(3);  // the mayday timer fires 2 jiffies after the first attempt
    EXPECT_FALSE(work_pending(&rescued));
    EXPECT_TRUE(ran_on_rescuer);
    EXPECT_EQ(blocker.runs, 0) << "no rescuer for system_wq";

    // Workers can be made again: the manager's next try (after 1 s) succeeds.
    starts.fail_with = 0;
    tick(260);
    EXPECT_EQ(blocker.runs, 1);
    complete_all(&gate);
    run();
}

TEST_F(WorkqueueTest, ItemLeakingAPreemptionLevelIsReportedAndTheWorkerGoesOn)
{
    warnings_expected = true;
    work_item leaky;
    INIT_WORK(&leaky, [](work_item*) { preempt_count_set(preempt_count() + 1); });
    ASSERT_TRUE(schedule_work(&leaky));
    run();
    EXPECT_TRUE(logged("BUG: workqueue leaked lock or atomic: kworker/0:")) << log;
    EXPECT_TRUE(logged("     last function: ")) << log;
    preempt_count_set(0);

    probe_work after;
    init_probe(&after);
    ASSERT_TRUE(schedule_work(&after.work));
    run();
    EXPECT_EQ(after.runs, 1);
}

TEST_F(WorkqueueTest, WorkerDescriptionsAndInformation)
{
    static char comm[64];
    static char during[64];
    static task_struct* ran_on;
    work_item w;
    INIT_WORK(&w, [](work_item*) {
        wq_print_worker_info(KERN_INFO, current);  // the description is the workqueue's name
        set_worker_desc("disk%d", 3);
        wq_worker_comm_format(during, sizeof(during), current);
        wq_print_worker_info(KERN_INFO, current);
        ran_on = current;
        pr_info("-- task dump --\n");
        sched_show_task(current);  // a worker's dump names its workqueue too
    });
    ASSERT_TRUE(schedule_work(&w));
    run();
    EXPECT_EQ(std::string(during).rfind("kworker/0:", 0), 0u) << during;
    EXPECT_NE(std::string(during).find("+disk3"), std::string::npos) << during;
    size_t first = log.find("Workqueue: events ");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("(events)"), std::string::npos) << "no description equal to the name";
    EXPECT_NE(log.find(" (disk3)\n", first), std::string::npos) << log;
    size_t dump = log.find("-- task dump --\n");
    ASSERT_NE(dump, std::string::npos) << log;
    EXPECT_NE(log.find("Workqueue: events ", dump), std::string::npos) << log;

    ASSERT_NE(ran_on, nullptr);
    wq_worker_comm_format(comm, sizeof(comm), ran_on);
    EXPECT_EQ(std::string(comm), std::string(ran_on->comm) + "-disk3") << "idle: the last description";
    wq_worker_comm_format(comm, sizeof(comm), kthreadd);
    EXPECT_STREQ(comm, "kthreadd") << "not a worker";
    set_worker_desc("ignored");  // not a worker: nothing happens
    EXPECT_FALSE(wq_current_is_rescuer());
}

}  // namespace
}  // namespace wqtest
