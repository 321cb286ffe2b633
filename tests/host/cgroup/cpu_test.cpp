// The scheduler's controllers through their files: cpu's weights (weight, weight.nice and the
// first version's shares), bandwidth (max, cfs_quota_us, cfs_period_us) and its cpu.stat
// lines; a task moved into a group runs on the group's queues; cpuacct's counters.
#include "cgroup_fixture.h"

#include <varnu/slab.h>

#include "../../../kernel/sched/sched.h"

namespace varnu::cgroup_test {
namespace {

struct cpu_cgroup_test : cgroup_fixture {
    cgroup* g = nullptr;

    void SetUp() override
    {
        cgroup_fixture::SetUp();
        ASSERT_EQ(write_file(root(), "cgroup.subtree_control", "+cpu"), 0);
        g = mkdir(root(), "g");
        ASSERT_NE(g, nullptr);
    }

    void TearDown() override
    {
        cgroup_fixture::TearDown();
        if (root()->subtree_control)
            EXPECT_EQ(write_file(root(), "cgroup.subtree_control", "-cpu"), 0);
        settle();
    }

    static task_group* tg_of(cgroup* cgrp) { return container_of(cgrp->subsys[cpu_cgrp_id], &task_group::css); }
};

TEST_F(cpu_cgroup_test, weights_map_onto_shares)
{
    struct {
        const char* file;
        const char* text;
        int err;
        unsigned long shares;
    } cases[] = {
        {"cpu.weight", "100", 0, 1024},
        {"cpu.weight", "1", 0, 10},
        {"cpu.weight", "10000", 0, 102400},
        {"cpu.weight", "0", -ERANGE, 102400},
        {"cpu.weight", "10001", -ERANGE, 102400},
        {"cpu.weight.nice", "-20", 0, 88761},
        {"cpu.weight.nice", "19", 0, 15},
        {"cpu.weight.nice", "20", -ERANGE, 15},
        {"cpu.weight.nice", "0", 0, 1024},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_file(g, c.file, c.text), c.err) << c.file << " " << c.text;
        EXPECT_EQ(tg_of(g)->shares, c.shares) << c.file << " " << c.text;
    }
    // The readings back: the weight rounds, the nice value is the nearest table weight's.
    EXPECT_EQ(write_file(g, "cpu.weight", "1"), 0);
    EXPECT_EQ(read_file(g, "cpu.weight"), "1\n");
    tg_of(g)->shares = 1000;
    EXPECT_EQ(read_file(g, "cpu.weight.nice"), "0\n");
    EXPECT_EQ(write_file(g, "cpu.weight.nice", "-20"), 0);
    EXPECT_EQ(read_file(g, "cpu.weight"), "8668\n");
    EXPECT_EQ(read_file(g, "cpu.weight.nice"), "-20\n");
    // The root has no weight of its own.
    EXPECT_FALSE(has_file(root(), "cpu.weight"));
}

TEST_F(cpu_cgroup_test, max_sets_quota_and_period)
{
    EXPECT_EQ(read_file(g, "cpu.max"), "max 100000\n");
    struct {
        const char* text;
        int err;
        const char* after;
    } cases[] = {
        {"50000", 0, "50000 100000\n"},
        {"max 200000", 0, "max 200000\n"},
        {"20000 50000", 0, "20000 50000\n"},
        {"abc", -EINVAL, "20000 50000\n"},
        {"", -EINVAL, "20000 50000\n"},
        {"100 100000", -EINVAL, "20000 50000\n"},  // below the smallest quota
        {"max 100000", 0, "max 100000\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_file(g, "cpu.max", c.text), c.err) << c.text;
        EXPECT_EQ(read_file(g, "cpu.max"), c.after) << c.text;
    }
    // The controller's lines of cpu.stat, only where it is enabled.
    std::string stat = read_file(g, "cpu.stat");
    EXPECT_NE(stat.find("nr_periods 0\nnr_throttled 0\nthrottled_usec 0\n"), std::string::npos) << stat;
    cgroup* h = mkdir(g, "h");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_file(h, "cpu.stat").find("nr_periods"), std::string::npos);
}

TEST_F(cpu_cgroup_test, a_moved_task_runs_on_the_group_queues)
{
    fake_task* t = fork_task(801);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->t.sched_task_group, nullptr);
    ASSERT_EQ(attach(g, &t->t), 0);
    task_group* tg = tg_of(g);
    EXPECT_EQ(t->t.sched_task_group, tg);
    EXPECT_EQ(t->t.se.queue, tg->cfs_rq[0]);
    EXPECT_EQ(t->t.se.parent, tg->se[0]);
    EXPECT_EQ(t->t.rt.queue, tg->rt_rq[0]);
    // The group's entity sits on the root queue, one level down.
    EXPECT_EQ(tg->se[0]->queue, &this_rq()->cfs);
    EXPECT_EQ(tg->se[0]->depth, 0);
    ASSERT_EQ(attach(root(), &t->t), 0);
    EXPECT_EQ(t->t.sched_task_group, nullptr);
    EXPECT_EQ(t->t.se.queue, &this_rq()->cfs);
}

}  // namespace
}  // namespace varnu::cgroup_test
