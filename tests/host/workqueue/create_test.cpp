// Creation and attributes: max_active limits, ordered workqueues, names, shared unbound
// pools, refused attribute changes, the system workqueues, and destruction with work left.
#include "wq_fixture.h"

namespace wqtest {
namespace {

TEST_F(WorkqueueTest, MaxActiveIsDefaultedAndClamped)
{
    warnings_expected = true;
    struct {
        int requested;
        int kept;
        bool warned;
    } cases[] = {
        {0, 256, false},
        {1, 1, false},
        {512, 512, false},
        {600, 512, true},
        {-1, 1, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.requested);
        log.clear();
        workqueue* wq = nullptr;
        in_service([&] { wq = alloc_workqueue("clamp%d", 0, c.requested, c.requested); });
        ASSERT_NE(wq, nullptr);
        EXPECT_EQ(wq->saved_max_active, c.kept);
        EXPECT_EQ(wq->cpu_pwqs->max_active, c.kept);
        std::string line = "workqueue: max_active " + std::to_string(c.requested) + " requested for clamp" +
                           std::to_string(c.requested) + " is out of range, clamping between 1 and 512";
        EXPECT_EQ(logged(line.c_str()), c.warned) << log;
    }
}

TEST_F(WorkqueueTest, UnboundWithOneActiveIsOrderedUntilChanged)
{
    warnings_expected = true;
    workqueue *implicit = nullptr, *explicit_ = nullptr;
    in_service([&] {
        implicit = alloc_workqueue("implicit", WQ_UNBOUND, 1);
        explicit_ = alloc_workqueue_ordered("explicit", 0);
    });
    ASSERT_NE(implicit, nullptr);
    ASSERT_NE(explicit_, nullptr);
    EXPECT_TRUE(implicit->flags & WQ_ORDERED);
    EXPECT_TRUE(list_is_singular(&implicit->pwqs)) << "one pool workqueue keeps the order";
    EXPECT_EQ(implicit->dfl_pwq, implicit->numa_pwq_tbl[0]);

    in_service([&] {
        workqueue_set_max_active(implicit, 4);
        workqueue_set_max_active(explicit_, 4);
    });
    EXPECT_FALSE(implicit->flags & WQ_ORDERED);
    EXPECT_EQ(implicit->saved_max_active, 4);
    EXPECT_TRUE(explicit_->flags & WQ_ORDERED) << "explicitly ordered: refused";
    EXPECT_EQ(explicit_->saved_max_active, 1);
    EXPECT_TRUE(logged("WARNING"));

    // The ordered attributes differ only in the no-NUMA flag, which pool matching ignores.
    EXPECT_EQ(explicit_->dfl_pwq->pool, system_unbound_wq->dfl_pwq->pool);
}

TEST_F(WorkqueueTest, NamesAreCutTo23Characters)
{
    workqueue* wq = nullptr;
    in_service([&] { wq = alloc_workqueue("%s-%d", WQ_MEM_RECLAIM, 0, "a-rather-long-workqueue-name", 7); });
    ASSERT_NE(wq, nullptr);
    EXPECT_STREQ(wq->name, "a-rather-long-workqueue");
    ASSERT_NE(wq->rescuer, nullptr);
    EXPECT_STREQ(wq->rescuer->task->comm, "a-rather-long-w") << "the rescuer is named like it";
    EXPECT_STREQ(system_freezable_power_efficient_wq->name, "events_freezable_power_");
}

TEST_F(WorkqueueTest, UnboundWorkqueuesShareThePoolOfEqualAttributes)
{
    workqueue *a = nullptr, *b = nullptr;
    int applied = 1, refused_bound = 0;
    in_service([&] {
        a = alloc_workqueue("unbound_a", WQ_UNBOUND, 0);
        b = alloc_workqueue("unbound_b", WQ_UNBOUND, 0);
    });
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    worker_pool* shared = a->dfl_pwq->pool;
    EXPECT_EQ(shared, b->dfl_pwq->pool);
    EXPECT_EQ(shared, system_unbound_wq->dfl_pwq->pool) << "events_unbound has the same attributes";
    EXPECT_EQ(shared->cpu, -1);
    EXPECT_TRUE(shared->flags & POOL_UNTIED);

    // A change of nice moves b to a new pool (with a worker of its own, named after it).
    workqueue_attrs attrs = *b->unbound_attrs;
    attrs.nice = -5;
    in_service([&] {
        applied = wq_apply_attrs(b, &attrs);
        refused_bound = wq_apply_attrs(system_wq, &attrs);
    });
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(b->unbound_attrs->nice, -5);
    worker_pool* own = b->dfl_pwq->pool;
    EXPECT_NE(own, shared);
    EXPECT_EQ(own->attrs->nice, -5);
    std::string name = "kworker/u" + std::to_string(own->id) + ":0";
    bool found = false;
    for (const std::string& n : thread_names())
        found |= n == name;
    EXPECT_TRUE(found) << name;
    EXPECT_EQ(refused_bound, -EINVAL);
    warnings_expected = true;

    // Items queued on b now run on the new pool's worker.
    probe_work p;
    init_probe(&p);
    ASSERT_TRUE(queue_work(b, &p.work));
    run();
    ASSERT_NE(p.ran_on, nullptr);
    EXPECT_STREQ(p.ran_on->comm, name.c_str());
}

TEST_F(WorkqueueTest, UnboundCpumaskRefusesAnEmptyMask)
{
    int empty = 0, same = 1;
    in_service([&] {
        empty = wq_set_unbound_cpumask(0);
        same = wq_set_unbound_cpumask(1);
    });
    EXPECT_EQ(empty, -EINVAL);
    EXPECT_EQ(same, 0);
}

TEST_F(WorkqueueTest, SystemWorkqueuesAsStartUpMadeThem)
{
    struct {
        workqueue* wq;
        const char* name;
        unsigned flags;
        int max_active;
    } cases[] = {
        {system_wq, "events", 0, 256},
        {system_highpri_wq, "events_highpri", WQ_HIGHPRI, 256},
        {system_long_wq, "events_long", 0, 256},
        {system_unbound_wq, "events_unbound", WQ_UNBOUND, 512},
        {system_freezable_wq, "events_freezable", WQ_FREEZABLE, 256},
        {system_power_efficient_wq, "events_power_efficient", WQ_POWER_EFFICIENT, 256},
        {system_freezable_power_efficient_wq, "events_freezable_power_", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 256},
    };
    for (auto& c : cases) {
        ASSERT_NE(c.wq, nullptr) << c.name;
        EXPECT_STREQ(c.wq->name, c.name);
        EXPECT_EQ(c.wq->flags, c.flags) << c.name;
        EXPECT_EQ(c.wq->saved_max_active, c.max_active) << c.name;
    }
    EXPECT_EQ(system_wq->cpu_pwqs->pool, &wq_standard_pools[0]);
    EXPECT_EQ(system_highpri_wq->cpu_pwqs->pool, &wq_standard_pools[1]);
    EXPECT_EQ(wq_standard_pools[1].attrs->nice, -20);
}

// The busy-state dump names the busy workqueue, its pool workqueue with its counts and the
// worker running its item.
TEST_F(WorkqueueTest, BusyStateDumpShowsTheRunningItem)
{
    workqueue* wq = nullptr;
    in_service([&] { wq = alloc_workqueue("busy_wq", 0, 0); });
    ASSERT_NE(wq, nullptr);
    probe_work p;
    init_probe(&p);
    completion gate;
    init_completion(&gate);
    p.block = &gate;
    ASSERT_TRUE(queue_work(wq, &p.work));
    run();
    ASSERT_EQ(p.running, 1);
    {
        irq_save_guard irq;
        EXPECT_EQ(wq->cpu_pwqs->nr_active, 1);
    }
    in_service([] { wq_show_busy_state(); });
    EXPECT_TRUE(logged("Showing busy workqueues and worker pools:"));
    EXPECT_TRUE(logged("workqueue busy_wq: flags=0x0"));
    EXPECT_TRUE(logged("  pwq 0: cpus=0 flags=0x0 nice=0 active=1/256 refcnt=2"));
    EXPECT_TRUE(logged("    in-flight:")) << log;
    complete_all(&gate);
    run();
}

}  // namespace
}  // namespace wqtest
