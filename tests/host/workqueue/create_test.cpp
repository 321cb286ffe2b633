// Creation and attributes: max_active limits, ordered workqueues, names, shared unbound
// pools, refused attribute changes, the system workqueues, destruction with work left, and
// the files of a visible workqueue.
#include "wq_fixture.h"

#include <host_sysfs.h>
#include <varnu/device.h>

namespace wqtest {
namespace {

// Zero asks for the default and is no error: it becomes 256 without a message. Values outside 1 to
// 512 are pulled to the nearer bound and logged, so 600 ends as 512 and -1 as 1.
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
        // The requested value is passed twice, once as the limit and once for the %d in the name,
        // so the rows make names such as clamp600 and clamp-1.
        in_service([&] { wq = alloc_workqueue("clamp%d", 0, c.requested, c.requested); });
        ASSERT_NE(wq, nullptr);
        EXPECT_EQ(wq->saved_max_active, c.kept);
        EXPECT_EQ(wq->cpu_pwqs->max_active, c.kept);
        std::string line = "workqueue: max_active " + std::to_string(c.requested) + " requested for clamp" +
                           std::to_string(c.requested) + " is out of range, clamping between 1 and 512";
        EXPECT_EQ(logged(line.c_str()), c.warned) << log;
    }
}

// A limit of 1 on an unbound workqueue implies ordering, but only until the limit is changed.
// Ordering asked for through alloc_workqueue_ordered is kept: the same change is refused there
// with a warning and the limit stays 1.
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
    // max_active is counted per pool workqueue, so two of them with a limit of 1 could still run
    // two items at once.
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
    // The format gives 30 characters, of which the name keeps the first 23. WQ_MEM_RECLAIM is what
    // gives the workqueue a rescuer, whose task name is cut again, to 15 characters.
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
    // Both start at values the calls should not leave behind, so a lambda that never ran would
    // fail the checks below.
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
    // Working on a copy leaves b's own attributes as they are until the change is applied.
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
    // The u marks an unbound pool; the pool's id and the worker's number within it follow, so a
    // pool with id 9 has kworker/u9:0 as its first worker.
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
        // A mask of 1 is CPU 0 alone, the mask already in force, and setting it again counts as
        // success.
        same = wq_set_unbound_cpumask(1);
    });
    EXPECT_EQ(empty, -EINVAL);
    EXPECT_EQ(same, 0);
}

TEST_F(WorkqueueTest, SystemWorkqueuesAsStartUpMadeThem)
{
    // The flags are compared as a whole, so an extra bit fails too: the power-efficient workqueues
    // must not have picked up WQ_UNBOUND here. The unbound one has a limit of 512 where the others
    // have 256.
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
    // The item waits on the gate, which keeps it in flight while the dump is taken; without it
    // run() would finish the item and leave nothing busy to show.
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
    // active=1/256 is the one running item against the default limit. The refcnt of 2 is the pool
    // workqueue's base reference and the one its item holds until it finishes.
    EXPECT_TRUE(logged("  pwq 0: cpus=0 flags=0x0 nice=0 active=1/256 refcnt=2"));
    EXPECT_TRUE(logged("    in-flight:")) << log;
    // The item must finish before the case returns, because p and the gate are both on the stack.
    complete_all(&gate);
    run();
}

// A WQ_SYSFS workqueue shows its limit and, being unbound, its pool and attributes under the
// "workqueue" subsystem; bad values are refused and change nothing; destroying it removes
// its directory.
TEST_F(WorkqueueTest, VisibleWorkqueueFilesShowAndChangeItsSettings)
{
    // Static, so that the setup runs once per process however often the case is repeated. The flag
    // is set last, so a failed wq_sysfs_init is not recorded as done.
    static bool subsystem;
    if (!subsystem) {
        host_sysfs_setup();
        device_model_init();
        ASSERT_EQ(wq_sysfs_init(), 0);
        subsystem = true;
    }
    workqueue *wq = nullptr, *twin = nullptr;
    in_service([&] {
        wq = alloc_workqueue("visible", WQ_UNBOUND | WQ_SYSFS, 0);
        twin = alloc_workqueue("twin", WQ_UNBOUND | WQ_SYSFS, 0);
    });
    ASSERT_NE(wq, nullptr);
    ASSERT_NE(twin, nullptr);

    auto path = [](const char* file) { return std::string("devices/virtual/workqueue/") + file; };
    // Returns the file's text, or a marker in brackets for a missing file or a failed read, so a
    // failure shows up in the comparison. The last check of the case relies on the (none) marker.
    auto read = [&](const char* file) {
        std::string text;
        in_service([&] {
            kernfs_node* kn = sysfs_lookup(nullptr, path(file).c_str());
            if (!kn) {
                text = "(none)";
                return;
            }
            static char buf[PAGE_SIZE_SYSFS];
            varnu::ssize_t n = sysfs_read(kn, buf);
            text = n < 0 ? "(error " + std::to_string(n) + ")" : std::string(buf, size_t(n));
        });
        return text;
    };
    auto write = [&](const char* file, const char* text) {
        varnu::ssize_t n = -1;
        in_service([&] {
            kernfs_node* kn = sysfs_lookup(nullptr, path(file).c_str());
            n = kn ? sysfs_write(kn, text, strlen(text)) : -ENOENT;
        });
        return n;
    };

    EXPECT_EQ(read("visible/per_cpu"), "0\n");
    EXPECT_EQ(read("visible/max_active"), "256\n");
    EXPECT_EQ(read("visible/nice"), "0\n");
    EXPECT_EQ(read("visible/cpumask"), "1\n");
    EXPECT_EQ(read("visible/numa"), "1\n");
    EXPECT_EQ(read("visible/pool_ids"), read("twin/pool_ids")) << "equal attributes share a pool";
    // The entry is a node and its pool's id, so pool 9 on node 0 would read 0:9.
    EXPECT_EQ(read("visible/pool_ids"), "0:" + std::to_string(wq->dfl_pwq->pool->id) + "\n");
    EXPECT_EQ(read("cpumask"), "1\n");

    EXPECT_EQ(write("visible/nice", "30"), -EINVAL);
    EXPECT_EQ(wq->unbound_attrs->nice, 0);
    // A write returns the bytes it took, newline included: 3 for a minus sign, a 5 and the
    // newline.
    EXPECT_EQ(write("visible/nice", "-5\n"), 3);
    EXPECT_EQ(wq->unbound_attrs->nice, -5);
    EXPECT_NE(read("visible/pool_ids"), read("twin/pool_ids")) << "a pool of its own now";
    // Zero means the default when a workqueue is created but is refused here.
    EXPECT_EQ(write("visible/max_active", "0"), -EINVAL);
    EXPECT_EQ(write("visible/max_active", "7"), 1);
    EXPECT_EQ(wq->saved_max_active, 7);
    // The file has the opposite sense of the field: writing 0 turns no_numa on.
    EXPECT_EQ(write("visible/numa", "0"), 1);
    EXPECT_TRUE(wq->unbound_attrs->no_numa);
    EXPECT_EQ(write("cpumask", "0\n"), -EINVAL) << "an empty unbound mask";
    EXPECT_EQ(write("cpumask", "1\n"), 2);

    in_service([&] {
        destroy_workqueue(wq);
        destroy_workqueue(twin);
    });
    EXPECT_EQ(read("visible/per_cpu"), "(none)");
}

}  // namespace
}  // namespace wqtest
