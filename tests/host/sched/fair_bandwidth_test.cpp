// Fair-class bandwidth control on a group under the root: the limits a quota must meet and
// the hierarchy rule, a busy group throttled when its quota is used and unthrottled by the
// next period, slack given back by a queue that empties, and a removed quota releasing a
// throttled queue at once.
#include "fair_fixture.h"

#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/jiffies.h>
#include <varnu/timekeeping.h>

namespace fairtest {
namespace {

constexpr u64 MS = 1000000;

// One group: its entity on the root queue, its own queue, and the tasks queued there.
struct group {
    task_group tg{};
    fair_entity se{};
    fair_queue fq{};
    fair_entity* ses[1] = {};
    fair_queue* fqs[1] = {};

    void init(run_queue* rq, task_group* parent, fair_queue* parent_fq, fair_entity* parent_se)
    {
        init_fair_queue(&fq);
        fq.rq = rq;
        fq.tg = &tg;
        se = fair_entity{};
        se.load = {NICE_0_LOAD, 0};
        se.runnable_weight = NICE_0_LOAD;
        rb_clear_node(&se.run_node);
        list_init(&se.group_node);
        se.own_queue = &fq;
        se.queue = parent_fq;
        se.parent = parent_se;
        se.depth = parent_se ? parent_se->depth + 1 : 0;
        ses[0] = &se;
        fqs[0] = &fq;
        tg.se = ses;
        tg.cfs_rq = fqs;
        tg.shares = NICE_0_LOAD;
        tg.parent = parent;
        list_init(&tg.children);
        list_push_back(&tg.siblings, &parent->children);
        init_bandwidth(&tg.cfs_bandwidth);
    }
};

struct BandwidthTest : FairFixture {
    task_group saved_root;
    const sched_class* saved_fair = nullptr;
    fair_entity* root_ses[1] = {nullptr};
    fair_queue* root_fqs[1] = {};
    group g;
    bool saved_highres = false;
    int saved_slice = 0;

    void SetUp() override
    {
        FairFixture::SetUp();
        saved_root = root_task_group;
        saved_fair = sched_class_fair;
        sched_class_fair = &fair_sched_class;
        saved_highres = hrtimer_highres_enabled;
        hrtimer_highres_enabled = false;  // timers run from the tick
        saved_slice = sysctl_sched_cfs_bandwidth_slice_us;
        timekeeping_boot_init();
        hrtimer_boot_init();

        root_fqs[0] = fq;
        root_task_group.se = root_ses;
        root_task_group.cfs_rq = root_fqs;
        root_task_group.parent = nullptr;
        list_init(&root_task_group.children);
        init_bandwidth(&root_task_group.cfs_bandwidth);
        g.init(rq, &root_task_group, fq, nullptr);
        fair_bandwidth_unified = false;
    }

    void TearDown() override
    {
        hrtimer_cancel(&g.tg.cfs_bandwidth.period_timer);
        hrtimer_cancel(&g.tg.cfs_bandwidth.slack_timer);
        root_task_group = saved_root;
        sched_class_fair = saved_fair;
        hrtimer_highres_enabled = saved_highres;
        sysctl_sched_cfs_bandwidth_slice_us = saved_slice;
        fair_bandwidth_unified = false;
        FairFixture::TearDown();
    }

    task_struct* group_task(group& grp)
    {
        task_struct* p = task();
        p->se.queue = &grp.fq;
        p->se.parent = &grp.se;
        p->se.depth = grp.se.depth + 1;
        return p;
    }

    // Time passes for the timers as well as for the run queue.
    void pass(u64 ns)
    {
        advance(ns);
        jiffies_advance(ns / (4 * MS));
        hrtimer_run_queues_tick();
    }
};

TEST_F(BandwidthTest, QuotaAndPeriodLimits)
{
    struct {
        const char* what;
        task_group* tg;
        u64 period, quota;
        int want;
    } cases[] = {
        {"the root group", &root_task_group, 100 * MS, 50 * MS, -EINVAL},
        {"quota of 500 us", &g.tg, 100 * MS, 500000, -EINVAL},
        {"period of 2 s", &g.tg, 2000 * MS, 50 * MS, -EINVAL},
        {"period of 500 us", &g.tg, 500000, RUNTIME_INF, -EINVAL},
        {"quota beyond the largest", &g.tg, 1000 * MS, CFS_MAX_QUOTA + 1000, -EINVAL},
        {"unlimited", &g.tg, 100 * MS, RUNTIME_INF, 0},
        {"the largest quota", &g.tg, 1000 * MS, CFS_MAX_QUOTA, 0},
        {"half the processor", &g.tg, 100 * MS, 50 * MS, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fair_bandwidth before = c.tg->cfs_bandwidth;
        EXPECT_EQ(set_bandwidth(c.tg, c.period, c.quota), c.want);
        if (c.want) {
            EXPECT_EQ(c.tg->cfs_bandwidth.period, before.period);
            EXPECT_EQ(c.tg->cfs_bandwidth.quota, before.quota);
        } else {
            EXPECT_EQ(c.tg->cfs_bandwidth.period, c.period);
            EXPECT_EQ(c.tg->cfs_bandwidth.quota, c.quota);
            EXPECT_EQ(g.fq.runtime_enabled, c.quota != RUNTIME_INF);
        }
    }
    EXPECT_EQ(g.tg.cfs_bandwidth.runtime, 50 * MS);  // the pool starts full
    EXPECT_TRUE(g.tg.cfs_bandwidth.period_active);
}

TEST_F(BandwidthTest, AChildRatioAboveItsParents)
{
    group child;
    child.init(rq, &g.tg, &g.fq, &g.se);
    ASSERT_EQ(set_bandwidth(&g.tg, 100 * MS, 50 * MS), 0);
    EXPECT_EQ(g.tg.cfs_bandwidth.hierarchical_quota, s64(1) << 19);  // one half

    // Separate hierarchies refuse it, and the child keeps what it had.
    EXPECT_EQ(set_bandwidth(&child.tg, 100 * MS, 80 * MS), -EINVAL);
    EXPECT_EQ(child.tg.cfs_bandwidth.quota, RUNTIME_INF);
    EXPECT_EQ(child.tg.cfs_bandwidth.hierarchical_quota, s64(1) << 19);  // inherited
    EXPECT_EQ(set_bandwidth(&child.tg, 100 * MS, 20 * MS), 0);

    // A parent lowered below its child is refused too.
    EXPECT_EQ(set_bandwidth(&g.tg, 100 * MS, 10 * MS), -EINVAL);
    EXPECT_EQ(g.tg.cfs_bandwidth.quota, 50 * MS);
    EXPECT_EQ(g.tg.cfs_bandwidth.hierarchical_quota, s64(1) << 19);

    // The unified hierarchy caps it silently.
    fair_bandwidth_unified = true;
    EXPECT_EQ(set_bandwidth(&child.tg, 100 * MS, 80 * MS), 0);
    EXPECT_EQ(child.tg.cfs_bandwidth.hierarchical_quota, s64(1) << 19);
    list_unlink_init(&child.tg.siblings);
    hrtimer_cancel(&child.tg.cfs_bandwidth.period_timer);
}

TEST_F(BandwidthTest, ABusyGroupIsThrottledAndTheNextPeriodReleasesIt)
{
    ASSERT_EQ(set_bandwidth(&g.tg, 100 * MS, 50 * MS), 0);
    task_struct* p = group_task(g);
    wake(p);
    EXPECT_EQ(g.fq.runtime_remaining, s64(5 * MS));  // the first slice, borrowed on enqueue
    run(p);

    int ticks = 0;
    while (!need_resched(p) && ticks < 100) {
        advance(4 * MS);
        fair_sched_class.tick(rq, p, 0);
        ticks++;
    }
    // 50 ms of quota in 4 ms ticks: the 13th tick finds the pool empty.
    EXPECT_EQ(ticks, 13);
    EXPECT_EQ(g.tg.cfs_bandwidth.runtime, 0u);

    // The put-back throttles the queue: its entity leaves the root queue.
    EXPECT_EQ(fair_sched_class.pick_next(rq, p, nullptr), nullptr);
    fair_sched_class.put_prev(rq, p);  // as the core does before it runs the idle task
    rq->curr = rq->idle = &init_task;
    clear_tsk_need_resched(&init_task);
    EXPECT_TRUE(g.fq.throttled);
    EXPECT_EQ(g.fq.throttle_count, 1);
    EXPECT_FALSE(g.se.on_rq);
    EXPECT_EQ(fq->nr_running, 0u);
    EXPECT_EQ(fq->hier_nr_running, 0u);
    EXPECT_EQ(rq->nr_running, 0u);
    EXPECT_FALSE(list_empty(&g.tg.cfs_bandwidth.throttled_list));

    // The period timer refills the pool and hands it to the throttled queue.
    for (int i = 0; i < 25 && g.fq.throttled; i++)
        pass(4 * MS);
    EXPECT_FALSE(g.fq.throttled);
    EXPECT_EQ(g.fq.throttle_count, 0);
    EXPECT_TRUE(g.se.on_rq);
    EXPECT_EQ(rq->nr_running, 1u);
    EXPECT_EQ(fq->hier_nr_running, 1u);
    EXPECT_GE(g.tg.cfs_bandwidth.nr_throttled, 1);
    EXPECT_GE(g.tg.cfs_bandwidth.nr_periods, 1);
    EXPECT_GT(g.tg.cfs_bandwidth.throttled_time, 0u);
    EXPECT_TRUE(list_empty(&g.tg.cfs_bandwidth.throttled_list));
    EXPECT_GT(g.fq.runtime_remaining, 0);
    EXPECT_TRUE(need_resched(&init_task));  // the idle task makes way
}

TEST_F(BandwidthTest, RemovingTheQuotaReleasesAThrottledQueueAtOnce)
{
    ASSERT_EQ(set_bandwidth(&g.tg, 100 * MS, 1 * MS), 0);
    sysctl_sched_cfs_bandwidth_slice_us = 1000;
    task_struct* p = group_task(g);
    wake(p);
    run(p);
    advance(2 * MS);
    fair_sched_class.tick(rq, p, 0);
    ASSERT_TRUE(need_resched(p));
    EXPECT_EQ(fair_sched_class.pick_next(rq, p, nullptr), nullptr);
    fair_sched_class.put_prev(rq, p);
    rq->curr = rq->idle = &init_task;
    ASSERT_TRUE(g.fq.throttled);

    EXPECT_EQ(set_bandwidth(&g.tg, 100 * MS, RUNTIME_INF), 0);
    EXPECT_FALSE(g.fq.throttled);
    EXPECT_FALSE(g.fq.runtime_enabled);
    EXPECT_TRUE(g.se.on_rq);
    EXPECT_EQ(rq->nr_running, 1u);
}

TEST_F(BandwidthTest, AnEmptiedQueueKeepsOneMillisecond)
{
    ASSERT_EQ(set_bandwidth(&g.tg, 100 * MS, 50 * MS), 0);
    task_struct* p = group_task(g);
    wake(p);
    u64 pool = g.tg.cfs_bandwidth.runtime;
    g.fq.runtime_remaining = s64(3 * MS);
    sleep(p);  // the queue empties
    EXPECT_EQ(g.fq.runtime_remaining, s64(1 * MS));
    EXPECT_EQ(g.tg.cfs_bandwidth.runtime, pool + 2 * MS);

    // Nothing beyond the millisecond: nothing to give back.
    wake(p);
    g.fq.runtime_remaining = s64(MS / 2);
    pool = g.tg.cfs_bandwidth.runtime;
    sleep(p);
    EXPECT_EQ(g.fq.runtime_remaining, s64(MS / 2));
    EXPECT_EQ(g.tg.cfs_bandwidth.runtime, pool);
}

}  // namespace
}  // namespace fairtest
