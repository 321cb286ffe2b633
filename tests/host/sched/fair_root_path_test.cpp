// The root-level wake-up and sleep of the fair class (fair_wake_up_root,
// fair_dequeue_sleeper_root) against the class's general operations: from the same run queue
// each pair leaves the same state, entity by entity, down to the tree's links.
#include <vector>

#include "../../../kernel/sched/cpuacct.h"
#include "fair_fixture.h"

namespace fairtest {
namespace {

struct FairRootPath : FairFixture {
    // Everything either path may write: the run queue with its fair queue, and the tasks
    // (the tree's nodes live in them, so a copy back restores every link).
    struct snapshot {
        run_queue rq;
        task_struct tasks[16];
    };
    snapshot saved;

    void save()
    {
        saved.rq = *rq;
        for (int i = 0; i < 16; i++)
            saved.tasks[i] = tasks[i];
    }
    void restore()
    {
        *rq = saved.rq;
        for (int i = 0; i < 16; i++)
            tasks[i] = saved.tasks[i];
    }

    struct node_links {
        unsigned long parent_color;
        rb_node* left;
        rb_node* right;
    };
    // What a path can change, in a form two runs can be compared by.
    struct outcome {
        std::vector<u64> vruntime, sum_exec, exec_start;
        std::vector<u32> on_rq, weight;
        std::vector<unsigned long> flags;
        std::vector<node_links> links;
        std::vector<fair_entity*> order;
        rb_node* root;
        rb_node* leftmost;
        fair_entity *curr, *next, *last, *skip;
        u64 min_vruntime, min_vruntime_copy;
        u32 load, inv, runnable, nr, hier, idle_hier, rq_nr, on_list;
    };

    outcome observe()
    {
        outcome o{};
        for (int i = 0; i < used; i++) {
            fair_entity* se = &tasks[i].se;
            o.vruntime.push_back(se->vruntime);
            o.sum_exec.push_back(se->sum_exec_runtime);
            o.exec_start.push_back(se->exec_start);
            o.on_rq.push_back(se->on_rq);
            o.weight.push_back(se->load.weight);
            o.flags.push_back(tasks[i].thread_flags);
            o.links.push_back({se->run_node.parent_color, se->run_node.rb_left, se->run_node.rb_right});
        }
        for (rb_node* n = rb_first(&fq->tasks_timeline); n; n = rb_next(n))
            o.order.push_back(rb_entry(n, &fair_entity::run_node));
        o.root = fq->tasks_timeline.node;
        o.leftmost = fq->rb_leftmost;
        o.curr = fq->curr;
        o.next = fq->next;
        o.last = fq->last;
        o.skip = fq->skip;
        o.min_vruntime = fq->min_vruntime;
        o.min_vruntime_copy = fq->min_vruntime_copy;
        o.load = fq->load.weight;
        o.inv = fq->load.inv_weight;
        o.runnable = fq->runnable_weight;
        o.nr = fq->nr_running;
        o.hier = fq->hier_nr_running;
        o.idle_hier = fq->idle_hier_nr_running;
        o.rq_nr = rq->nr_running;
        o.on_list = fq->on_list;
        return o;
    }

    static void expect_same(const outcome& a, const outcome& b)
    {
        EXPECT_EQ(a.vruntime, b.vruntime);
        EXPECT_EQ(a.sum_exec, b.sum_exec);
        EXPECT_EQ(a.exec_start, b.exec_start);
        EXPECT_EQ(a.on_rq, b.on_rq);
        EXPECT_EQ(a.weight, b.weight);
        EXPECT_EQ(a.flags, b.flags);  // the running task's reschedule request among them
        ASSERT_EQ(a.links.size(), b.links.size());
        for (size_t i = 0; i < a.links.size(); i++) {
            EXPECT_EQ(a.links[i].parent_color, b.links[i].parent_color) << "task " << i;
            EXPECT_EQ(a.links[i].left, b.links[i].left) << "task " << i;
            EXPECT_EQ(a.links[i].right, b.links[i].right) << "task " << i;
        }
        EXPECT_EQ(a.order, b.order);
        EXPECT_EQ(a.root, b.root);
        EXPECT_EQ(a.leftmost, b.leftmost);
        EXPECT_EQ(a.curr, b.curr);
        EXPECT_EQ(a.next, b.next);
        EXPECT_EQ(a.last, b.last);
        EXPECT_EQ(a.skip, b.skip);
        EXPECT_EQ(a.min_vruntime, b.min_vruntime);
        EXPECT_EQ(a.min_vruntime_copy, b.min_vruntime_copy);
        EXPECT_EQ(a.load, b.load);
        EXPECT_EQ(a.inv, b.inv);
        EXPECT_EQ(a.runnable, b.runnable);
        EXPECT_EQ(a.nr, b.nr);
        EXPECT_EQ(a.hier, b.hier);
        EXPECT_EQ(a.idle_hier, b.idle_hier);
        EXPECT_EQ(a.rq_nr, b.rq_nr);
        EXPECT_EQ(a.on_list, b.on_list);
    }
};

// Each row: a running task with others queued, and a sleeper woken some way behind the
// running one's vruntime after the running one has run `ran` ns uncharged.
struct wake_row {
    const char* name;
    u32 curr_policy;
    u32 woken_policy;
    int woken_nice;
    unsigned others;       // queued besides the running task
    s64 lead;              // running task's vruntime minus the sleeper's, before the run
    u64 ran;
    bool resched_pending;  // the running task already has a request
    bool preempts;         // what the general path decides (a check of the row itself)
};
const wake_row wake_rows[] = {
    {"well behind", SCHED_NORMAL, SCHED_NORMAL, 0, 1, 1500000, 0, false, true},
    {"within the granularity", SCHED_NORMAL, SCHED_NORMAL, 0, 1, 400000, 0, false, false},
    {"behind once the run is charged", SCHED_NORMAL, SCHED_NORMAL, 0, 1, 400000, 800000, false, true},
    {"ahead", SCHED_NORMAL, SCHED_NORMAL, 0, 2, -2000000, 100000, false, false},
    {"credited no more than half the latency", SCHED_NORMAL, SCHED_NORMAL, 0, 0, 90000000, 0, false, true},
    {"nice 5 needs a larger lead", SCHED_NORMAL, SCHED_NORMAL, 5, 1, 2000000, 0, false, false},
    {"batch never preempts", SCHED_NORMAL, SCHED_BATCH, 0, 1, 20000000, 0, false, false},
    {"idle policy never preempts", SCHED_NORMAL, SCHED_IDLE, 0, 1, 20000000, 0, false, false},
    {"over an idle-policy task", SCHED_IDLE, SCHED_NORMAL, 0, 1, -20000000, 0, false, true},
    {"request already pending", SCHED_NORMAL, SCHED_NORMAL, 0, 1, 20000000, 300000, true, true},
    // Eight entities with the woken one: the preempted task becomes the last hint; seven: not.
    {"busy queue keeps the last hint", SCHED_NORMAL, SCHED_NORMAL, 0, 6, 5000000, 0, false, true},
    {"one fewer keeps none", SCHED_NORMAL, SCHED_NORMAL, 0, 5, 5000000, 0, false, true},
    {"busy queue over an idle-policy task", SCHED_IDLE, SCHED_NORMAL, 0, 6, 5000000, 0, false, true},
};

TEST_F(FairRootPath, WakeUpLeavesTheStateOfTheClassOperations)
{
    for (const wake_row& r : wake_rows) {
        SCOPED_TRACE(r.name);
        reset();
        task_struct* cur = task(0, r.curr_policy);
        enqueue_relative(cur, 0);
        for (unsigned i = 0; i < r.others; i++)
            enqueue_relative(task(), 3000000 + 100000 * i);
        run(cur);
        task_struct* woken = task(r.woken_nice, r.woken_policy);
        woken->se.vruntime = cur->se.vruntime - u64(r.lead);
        if (r.resched_pending)
            set_tsk_need_resched(cur);
        advance(r.ran);
        ASSERT_TRUE(fair_wakeup_at_root(rq, woken));
        save();

        fair_sched_class.enqueue(rq, woken, ENQUEUE_WAKEUP);
        fair_sched_class.check_preempt(rq, woken, 0);
        EXPECT_EQ(need_resched(cur), r.preempts);
        if (r.others == 6)
            EXPECT_EQ(fq->last == &cur->se, r.curr_policy != SCHED_IDLE);
        outcome general = observe();
        restore();

        fair_wake_up_root(rq, woken, 0);
        expect_same(general, observe());
    }
}

// Each row: the running task goes to sleep with others queued or not, after a run or not,
// and with hints on it or not.
struct sleep_row {
    const char* name;
    u32 policy;
    unsigned others;
    u64 ran;
    bool hinted;
};
const sleep_row sleep_rows[] = {
    {"others queued", SCHED_NORMAL, 3, 500000, false},
    {"alone after a run", SCHED_NORMAL, 0, 500000, false},
    {"alone without a run", SCHED_NORMAL, 0, 0, false},
    {"with every hint on it", SCHED_NORMAL, 2, 200000, true},
    {"idle policy", SCHED_IDLE, 1, 700000, false},
};

TEST_F(FairRootPath, SleeperDequeueLeavesTheStateOfTheClassOperation)
{
    for (const sleep_row& r : sleep_rows) {
        SCOPED_TRACE(r.name);
        reset();
        task_struct* cur = task(0, r.policy);
        enqueue_relative(cur, 0);
        for (unsigned i = 0; i < r.others; i++)
            enqueue_relative(task(), 200000 + 300000 * i);
        run(cur);
        if (r.hinted)
            fq->next = fq->last = fq->skip = &cur->se;
        advance(r.ran);
        ASSERT_TRUE(fair_sleep_at_root(cur));
        save();

        fair_sched_class.dequeue(rq, cur, DEQUEUE_SLEEP);
        outcome general = observe();
        restore();

        fair_dequeue_sleeper_root(rq, cur);
        expect_same(general, observe());
    }
}

// The root-level paths charge a nice-0 task of the root groups with no process CPU timer
// running the short way, and every other task the general way. Each row: the running task's
// last run charged by the root-level sleep against the class's dequeue, and by the root-level
// wake-up of another task against the class's enqueue and preemption check, with the
// CPU-accounting group's usage and the process timers' total, which the comparison of the
// class's state does not see.
struct charge_row {
    const char* name;
    int nice;
    bool in_groups;  // a groups record of the root groups, else none
    bool timers;     // a process CPU timer runs
};
const charge_row charge_rows[] = {
    {"nice 0 in the root groups", 0, true, false},
    {"nice 5", 5, true, false},
    {"a process CPU timer running", 0, true, true},
    {"no groups record", 0, false, false},
};

TEST_F(FairRootPath, ChargesLeaveTheTotalsOfTheClassOperations)
{
    static cgroup root_group;
    static cpuacct group;
    static css_set cset;
    static signal_record sig;
    constexpr u64 ran = 500000;
    // No saved user registers: the run is system time.
    u64* usage = &group.cpuusage[0].usages[CPUACCT_STAT_SYSTEM];
    atomic64* total = &sig.cputimer_totals.sum_exec_runtime;
    for (bool sleep : {true, false}) {
        for (const charge_row& r : charge_rows) {
            SCOPED_TRACE(r.name);
            SCOPED_TRACE(sleep ? "sleep" : "wake-up");
            reset();
            root_group = cgroup{};
            group = cpuacct{};
            cset = css_set{};
            cset.dfl_cgrp = &root_group;
            cset.subsys[cpuacct_cgrp_id] = &group.css;
            sig.posix_cputimers.timers_active = r.timers;
            atomic64_set(total, 0);
            task_struct* cur = task(r.nice);
            cur->cgroups = r.in_groups ? &cset : nullptr;
            cur->signal = &sig;
            enqueue_relative(cur, 0);
            enqueue_relative(task(), 200000);
            run(cur);
            task_struct* woken = task();
            woken->se.vruntime = cur->se.vruntime;
            advance(ran);
            save();

            if (sleep) {
                fair_sched_class.dequeue(rq, cur, DEQUEUE_SLEEP);
            } else {
                fair_sched_class.enqueue(rq, woken, ENQUEUE_WAKEUP);
                fair_sched_class.check_preempt(rq, woken, 0);
            }
            outcome general = observe();
            u64 general_usage = *usage;
            s64 general_total = atomic64_read(total);
            EXPECT_EQ(general_usage, r.in_groups ? ran : 0);
            EXPECT_EQ(general_total, r.timers ? s64(ran) : 0);
            restore();
            *usage = 0;
            atomic64_set(total, 0);

            if (sleep)
                fair_dequeue_sleeper_root(rq, cur);
            else
                fair_wake_up_root(rq, woken, 0);
            expect_same(general, observe());
            EXPECT_EQ(*usage, general_usage);
            EXPECT_EQ(atomic64_read(total), general_total);
        }
    }
}

// After a sleep the pick hands the queue to the leftmost task: it leaves the tree and starts
// its run at the clock, and the sleeper is not put back.
TEST_F(FairRootPath, PickAfterASleepHandsTheQueueToTheLeftmost)
{
    task_struct* cur = task();
    enqueue_relative(cur, 0);
    task_struct* a = task();
    task_struct* b = task();
    enqueue_relative(a, 400000);
    enqueue_relative(b, 900000);
    run(cur);
    advance(300000);
    a->se.sum_exec_runtime = 5000;
    fair_dequeue_sleeper_root(rq, cur);
    cur->on_rq = 0;

    EXPECT_EQ(fair_sched_class.pick_next(rq, cur, nullptr), a);
    EXPECT_EQ(fq->curr, &a->se);
    EXPECT_EQ(fq->rb_leftmost, &b->se.run_node);
    EXPECT_TRUE(rb_empty_node(&a->se.run_node));
    EXPECT_TRUE(rb_empty_node(&cur->se.run_node));
    EXPECT_EQ(a->se.exec_start, rq->clock_task);
    EXPECT_EQ(a->se.prev_sum_exec_runtime, 5000u);
    EXPECT_EQ(fq->nr_running, 2u);
}

// The paths take only what they were written for: anything else goes the general way.
TEST_F(FairRootPath, OnlyRootLevelFairTasksTakeThePaths)
{
    task_struct* cur = task();
    enqueue_relative(cur, 0);
    run(cur);
    task_struct* woken = task();
    EXPECT_TRUE(fair_wakeup_at_root(rq, woken));
    EXPECT_TRUE(fair_sleep_at_root(cur));

    EXPECT_FALSE(fair_wakeup_at_root(rq, cur));  // the running task itself

    fair_entity parent{};
    woken->se.parent = &parent;  // in a group
    EXPECT_FALSE(fair_wakeup_at_root(rq, woken));
    woken->se.parent = nullptr;

    fair_queue other{};
    woken->se.queue = &other;  // not on the running task's queue
    EXPECT_FALSE(fair_wakeup_at_root(rq, woken));
    woken->se.queue = fq;

    woken->se.on_rq = 1;  // still queued
    EXPECT_FALSE(fair_wakeup_at_root(rq, woken));
    woken->se.on_rq = 0;

    const sched_class* fair = cur->sched_class;
    cur->sched_class = &idle_sched_class;  // the running task of another class
    EXPECT_FALSE(fair_wakeup_at_root(rq, woken));
    EXPECT_FALSE(fair_sleep_at_root(cur));
    cur->sched_class = fair;

    cur->se.parent = &parent;
    EXPECT_FALSE(fair_sleep_at_root(cur));
    cur->se.parent = nullptr;

    fq->curr = nullptr;  // no longer its queue's current entity
    EXPECT_FALSE(fair_sleep_at_root(cur));
}

}  // namespace
}  // namespace fairtest
