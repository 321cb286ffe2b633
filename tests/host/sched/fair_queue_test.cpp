// The fair queue: timeline order, min_vruntime, placement of new and woken tasks, the pick
// with its hints, and the counts kept through enqueue and dequeue.
#include <vector>

#include "fair_fixture.h"

namespace fairtest {
namespace {

using FairQueue = FairFixture;

std::vector<task_struct*> timeline(fair_queue* fq)
{
    std::vector<task_struct*> out;
    for (rb_node* n = rb_first(&fq->tasks_timeline); n; n = rb_next(n))
        out.push_back(container_of(rb_entry(n, &fair_entity::run_node), &task_struct::se));
    return out;
}

TEST_F(FairQueue, TimelineIsOrderedByVruntimeWithEqualKeysInArrivalOrder)
{
    task_struct* a = task();
    task_struct* b = task();
    task_struct* c = task();
    task_struct* d = task();
    task_struct* e = task();
    enqueue_relative(a, 3000);
    enqueue_relative(b, -2000);
    enqueue_relative(c, 3000);  // ties with a, came later
    enqueue_relative(d, 0);
    enqueue_relative(e, 7000);
    std::vector<task_struct*> want = {b, d, a, c, e};
    EXPECT_EQ(timeline(fq), want);
    EXPECT_EQ(fq->rb_leftmost, &b->se.run_node);
    EXPECT_EQ(fq->nr_running, 5u);
    EXPECT_EQ(fq->load.weight, 5 * 1024u);
    EXPECT_EQ(fq->min_vruntime, FAIR_MIN_VRUNTIME_START);
    EXPECT_EQ(b->se.vruntime, FAIR_MIN_VRUNTIME_START - 2000);

    // The pick takes the leftmost and takes it out of the tree.
    EXPECT_EQ(fair_sched_class.pick_next(rq, nullptr, nullptr), b);
    EXPECT_EQ(fq->curr, &b->se);
    want = {d, a, c, e};
    EXPECT_EQ(timeline(fq), want);
    EXPECT_EQ(fq->rb_leftmost, &d->se.run_node);
}

TEST_F(FairQueue, OrderHoldsAcrossTheWrapOfVruntime)
{
    // min_vruntime starts 2^20 below the wrap: entities on both sides of it sort by their
    // signed distance, not by the raw unsigned value.
    task_struct* before_wrap = task();
    task_struct* after_wrap = task();
    enqueue_relative(after_wrap, (1 << 20) + 5000);  // past 2^64: a small raw value
    enqueue_relative(before_wrap, 1000);
    EXPECT_LT(after_wrap->se.vruntime, before_wrap->se.vruntime);
    std::vector<task_struct*> want = {before_wrap, after_wrap};
    EXPECT_EQ(timeline(fq), want);
    run(before_wrap);
    // Running before_wrap past the wrap moves min_vruntime past it too.
    advance(2 << 20);
    update_curr(fq);
    EXPECT_EQ(fq->min_vruntime, after_wrap->se.vruntime);
}

TEST_F(FairQueue, MinVruntimeNeverMovesBack)
{
    task_struct* a = task();
    task_struct* b = task();
    task_struct* c = task();
    enqueue_relative(a, 0);
    enqueue_relative(b, 500000);
    run(a);
    u64 seen = fq->min_vruntime;
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        EXPECT_GE(s64(fq->min_vruntime - seen), 0);
        EXPECT_EQ(fq->min_vruntime_copy, fq->min_vruntime);
        seen = fq->min_vruntime;
    };
    advance(2000000);
    update_curr(fq);
    check("current ran past the tree's leftmost");
    EXPECT_EQ(fq->min_vruntime, b->se.vruntime);
    // An entity placed far behind the minimum does not drag it back.
    enqueue_relative(c, -4000000);
    advance(1000);
    update_curr(fq);
    check("enqueue far behind");
    EXPECT_EQ(fq->min_vruntime, b->se.vruntime);
    sleep(c);
    sleep(b);
    check("leftmost entities leave");
    // The current entity's own run moves it forward while it is alone.
    advance(1000000);
    update_curr(fq);
    check("alone");
    EXPECT_EQ(fq->min_vruntime, a->se.vruntime);
    // A current entity that left the queue is ignored.
    sleep(a);
    check("current dequeued");
}

TEST_F(FairQueue, UpdateCurrChargesWallTimeAndWeightedVirtualTime)
{
    task_struct* light = task(5);
    enqueue_relative(light, 0);
    run(light);
    u64 v0 = light->se.vruntime;
    advance(1000000);
    update_curr(fq);
    EXPECT_EQ(light->se.sum_exec_runtime, 1000000u);
    EXPECT_EQ(light->se.vruntime - v0, ref_scaled(1000000, 1024, 335, 12820798));
    EXPECT_EQ(light->se.exec_start, rq->clock_task);
    // A clock that stood still or went back charges nothing.
    rq->clock_task -= 10;
    update_curr(fq);
    EXPECT_EQ(light->se.sum_exec_runtime, 1000000u);
}

TEST_F(FairQueue, WokenTaskIsPlacedHalfALatencyBehindTheMinimumAtMost)
{
    task_struct* runner = task();
    task_struct* long_sleeper = task();
    task_struct* short_sleeper = task();
    enqueue_relative(long_sleeper, 0);
    enqueue_relative(short_sleeper, 0);
    enqueue_relative(runner, 100);
    sleep(long_sleeper);
    run(short_sleeper);
    advance(2000000);
    update_curr(fq);
    sleep(short_sleeper);  // keeps its absolute vruntime, near the minimum
    u64 short_v = short_sleeper->se.vruntime;
    run(runner);  // from a prev that is no longer queued
    advance(100000000);  // the runner alone for 100 ms
    update_curr(fq);
    u64 min = fq->min_vruntime;
    EXPECT_EQ(min, runner->se.vruntime);

    // Slept long: its old vruntime is far behind; it gets min - 3 ms, no more.
    wake(long_sleeper);
    EXPECT_EQ(long_sleeper->se.vruntime, min - 3000000);

    // Slept briefly (its vruntime is above min - 3 ms): it keeps its own.
    reset();
    runner = task();
    short_sleeper = task();
    enqueue_relative(short_sleeper, 0);
    enqueue_relative(runner, 100);
    run(short_sleeper);
    advance(4000000);
    update_curr(fq);
    sleep(short_sleeper);
    short_v = short_sleeper->se.vruntime;
    run(runner);
    advance(2000000);
    update_curr(fq);
    wake(short_sleeper);
    EXPECT_EQ(short_sleeper->se.vruntime, short_v);
    EXPECT_GT(s64(short_v - (fq->min_vruntime - 3000000)), 0);
}

TEST_F(FairQueue, DequeueWithoutSleepKeepsThePlaceRelativeToTheMinimum)
{
    task_struct* a = task();
    task_struct* b = task();
    enqueue_relative(a, 0);
    enqueue_relative(b, 3000000);
    run(a);
    advance(1000000);
    // The dequeue charges a first, which moves the minimum to 1 ms: b is 2 ms above it.
    fair_sched_class.dequeue(rq, b, DEQUEUE_SAVE | DEQUEUE_MOVE);
    EXPECT_EQ(fq->min_vruntime, FAIR_MIN_VRUNTIME_START + 1000000);
    EXPECT_EQ(b->se.vruntime, 2000000u);
    advance(5000000);
    update_curr(fq);
    fair_sched_class.enqueue(rq, b, ENQUEUE_RESTORE | ENQUEUE_MOVE);
    // Back at the same distance above the (moved) minimum.
    EXPECT_EQ(b->se.vruntime - fq->min_vruntime, 2000000u);
    EXPECT_EQ(fq->min_vruntime, a->se.vruntime);
}

TEST_F(FairQueue, EnqueueAndDequeueKeepTheCounts)
{
    task_struct* a = task();
    task_struct* idle = task(0, SCHED_IDLE);
    wake(a);
    wake(idle);
    EXPECT_EQ(rq->nr_running, 2u);
    EXPECT_EQ(fq->nr_running, 2u);
    EXPECT_EQ(fq->hier_nr_running, 2u);
    EXPECT_EQ(fq->idle_hier_nr_running, 1u);
    EXPECT_EQ(fq->load.weight, 1024u + WEIGHT_IDLEPRIO);
    EXPECT_TRUE(fq->on_list);
    EXPECT_EQ(rq->leaf_cfs_rq_list.next, &fq->leaf_list);
    sleep(idle);
    EXPECT_EQ(rq->nr_running, 1u);
    EXPECT_EQ(fq->idle_hier_nr_running, 0u);
    EXPECT_EQ(fq->load.weight, 1024u);
    sleep(a);
    EXPECT_EQ(rq->nr_running, 0u);
    EXPECT_EQ(fq->hier_nr_running, 0u);
    EXPECT_EQ(fq->load.weight, 0u);
    EXPECT_TRUE(rb_empty_root(&fq->tasks_timeline));
    EXPECT_EQ(fair_sched_class.pick_next(rq, nullptr, nullptr), nullptr);
}

TEST_F(FairQueue, ForkedChildStartsOneVirtualSliceAfterTheMinimum)
{
    task_struct* parent = &init_task;  // the host's current task
    make_fair(parent, fq, 0, SCHED_NORMAL);
    task_struct* other = task();
    enqueue_relative(parent, 0);
    enqueue_relative(other, 10000000);
    run(parent);
    advance(1000000);
    task_struct* child = task();
    fair_sched_class.forked(child);
    // Two queued nice-0 entities plus the child: its slice of a 6 ms period is a third.
    u64 vslice = ref_scaled(6000000, 1024, 3 * 1024);
    EXPECT_EQ(child->se.vruntime, vslice);  // relative until its first enqueue
    EXPECT_FALSE(need_resched(parent));
    fair_sched_class.enqueue(rq, child, 0);
    EXPECT_EQ(child->se.vruntime, fq->min_vruntime + vslice);
}

TEST_F(FairQueue, ChildRunsFirstSwapsWithAParentThatIsAhead)
{
    task_struct* parent = &init_task;
    make_fair(parent, fq, 0, SCHED_NORMAL);
    enqueue_relative(parent, 0);
    run(parent);
    advance(500000);
    task_struct* child = task();
    sched_child_runs_first = 1;
    fair_sched_class.forked(child);
    u64 vslice = ref_scaled(6000000, 1024, 2 * 1024);
    // The child would have started at min + vslice; the parent takes that place instead.
    EXPECT_EQ(parent->se.vruntime, fq->min_vruntime + vslice);
    EXPECT_EQ(child->se.vruntime + fq->min_vruntime, FAIR_MIN_VRUNTIME_START + 500000);
    EXPECT_TRUE(need_resched(parent));
    fair_sched_class.enqueue(rq, child, 0);
    fair_sched_class.put_prev(rq, parent);
    EXPECT_EQ(fair_sched_class.pick_next(rq, nullptr, nullptr), child);
}

TEST_F(FairQueue, PickHandsOverFromPrevAndReturnsNoneWhenEmpty)
{
    task_struct* a = task();
    task_struct* b = task();
    enqueue_relative(a, 0);
    enqueue_relative(b, 1000);
    run(a);
    advance(3000000);
    // a has run past b: the fast path puts a back in the tree and makes b current.
    run(b);
    EXPECT_EQ(fq->curr, &b->se);
    std::vector<task_struct*> want = {a};
    EXPECT_EQ(timeline(fq), want);
    EXPECT_EQ(b->se.prev_sum_exec_runtime, b->se.sum_exec_runtime);
    EXPECT_EQ(b->se.exec_start, rq->clock_task);
    // prev stays when it is still the best choice.
    EXPECT_EQ(fair_sched_class.pick_next(rq, b, nullptr), b);
    EXPECT_EQ(fq->curr, &b->se);
    sleep(b);
    sleep(a);
    EXPECT_EQ(fair_sched_class.pick_next(rq, b, nullptr), nullptr);
}

TEST_F(FairQueue, YieldSkipsTheYielderUnlessTheSecondBestIsFarBehindIt)
{
    struct Case {
        s64 second_lead;  // second's vruntime above the yielder's
        bool yielder_again;
    };
    // The second best runs if it is at most one wake-up granularity (1 ms at nice 0) worse.
    const Case cases[] = {{500000, false}, {1000000, false}, {1500000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second_lead);
        reset();
        task_struct* y = task();
        task_struct* s = task();
        enqueue_relative(y, 0);
        enqueue_relative(s, c.second_lead);
        run(y);
        fair_sched_class.yield_turn(rq);
        EXPECT_EQ(fq->skip, &y->se);
        task_struct* next = fair_sched_class.pick_next(rq, y, nullptr);
        EXPECT_EQ(next, c.yielder_again ? y : s);
        // The hint lasts until the yielder is picked again.
        EXPECT_EQ(fq->skip, c.yielder_again ? nullptr : &y->se);
    }
}

TEST_F(FairQueue, YieldByABatchTaskLeavesTheClockAlone)
{
    struct Case {
        u32 policy;
        bool charged;
    };
    const Case cases[] = {{SCHED_NORMAL, true}, {SCHED_BATCH, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        reset();
        task_struct* y = task(0, c.policy);
        task_struct* other = task();
        enqueue_relative(y, 0);
        enqueue_relative(other, 0);
        run(y);
        advance(1000000);
        fair_sched_class.yield_turn(rq);
        EXPECT_EQ(y->se.sum_exec_runtime, c.charged ? 1000000u : 0u);
        EXPECT_EQ((rq->clock_update_flags & RQCF_REQ_SKIP) != 0, c.charged);
        EXPECT_EQ(fq->skip, &y->se);
    }
    // Alone on the run queue there is nothing to yield to.
    reset();
    task_struct* alone = task();
    enqueue_relative(alone, 0);
    run(alone);
    fair_sched_class.yield_turn(rq);
    EXPECT_EQ(fq->skip, nullptr);
}

TEST_F(FairQueue, YieldToMakesTheTargetTheNextPick)
{
    task_struct* y = task();
    task_struct* far = task();
    task_struct* near = task();
    enqueue_relative(y, 0);
    enqueue_relative(near, 200000);
    enqueue_relative(far, 900000);
    run(y);
    EXPECT_TRUE(fair_sched_class.yield_turn_to(rq, far, false));
    EXPECT_EQ(fq->next, &far->se);
    EXPECT_EQ(fair_sched_class.pick_next(rq, y, nullptr), far);
    // A task that is not queued cannot be yielded to.
    task_struct* asleep = task();
    EXPECT_FALSE(fair_sched_class.yield_turn_to(rq, asleep, false));
}

TEST_F(FairQueue, SwitchingClassesKeepsAPlaceRelativeToTheMinimum)
{
    task_struct* a = task();
    task_struct* s = task();
    enqueue_relative(s, 0);
    enqueue_relative(a, 0);
    run(s);
    advance(1000000);
    update_curr(fq);
    sleep(s);
    run(a);
    advance(50000000);
    update_curr(fq);
    // s slept long ago and leaves the class while asleep: it is placed as a wake-up would
    // place it and kept relative, so coming back later does not give it a huge credit.
    fair_sched_class.switched_from(rq, s);
    EXPECT_EQ(s64(s->se.vruntime), -3000000);
    advance(80000000);
    update_curr(fq);
    fair_sched_class.switched_to(rq, s);
    EXPECT_EQ(s->se.vruntime, fq->min_vruntime - 3000000);
}

namespace fairtest {
namespace {

// One group under the root: its entity sits on the root queue, two tasks on its own queue,
// and one task directly on the root queue.
struct FairGroup : FairFixture {
    fair_queue gq{};
    fair_entity gse{};
    fair_entity* gse_slot[1] = {&gse};
    fair_queue* gq_slot[1] = {&gq};
    task_group tg{};

    void SetUp() override
    {
        FairFixture::SetUp();
        init_fair_queue(&gq);
        gq.rq = rq;
        gq.tg = &tg;
        tg.se = gse_slot;
        tg.cfs_rq = gq_slot;
        tg.shares = 1024;
        tg.parent = &root_task_group;
        gse.load = {1024, 0};
        gse.runnable_weight = 1024;
        rb_clear_node(&gse.run_node);
        gse.queue = fq;
        gse.own_queue = &gq;
        gse.vruntime = fq->min_vruntime;  // as after a sleep
    }

    task_struct* member()
    {
        task_struct* p = task();
        p->se.queue = &gq;
        p->se.parent = &gse;
        p->se.depth = 1;
        return p;
    }
};

TEST_F(FairGroup, WalksKeepEveryLevelCountedAndPickDescendsIntoTheGroup)
{
    task_struct* t1 = member();
    task_struct* t2 = member();
    task_struct* t3 = task();
    enqueue_relative(t1, 0);
    // The group's queue is listed before the root's, children before parents.
    EXPECT_EQ(rq->leaf_cfs_rq_list.next, &gq.leaf_list);
    EXPECT_EQ(gq.leaf_list.next, &fq->leaf_list);
    enqueue_relative(t2, 500);
    enqueue_relative(t3, 1000);
    EXPECT_EQ(rq->nr_running, 3u);
    EXPECT_EQ(fq->nr_running, 2u);  // the group entity and t3
    EXPECT_EQ(fq->hier_nr_running, 3u);
    EXPECT_EQ(gq.nr_running, 2u);
    EXPECT_EQ(gq.hier_nr_running, 2u);
    EXPECT_EQ(gse.on_rq, 1u);

    run(t1);
    EXPECT_EQ(fq->curr, &gse);
    EXPECT_EQ(gq.curr, &t1->se);

    // t1 sleeps; the group still has t2, so its entity stays queued and is hinted next.
    sleep(t1);
    EXPECT_EQ(gse.on_rq, 1u);
    EXPECT_EQ(fq->next, &gse);
    EXPECT_EQ(rq->nr_running, 2u);
    EXPECT_EQ(fq->hier_nr_running, 2u);
    EXPECT_EQ(fq->nr_running, 2u);
    run(t2);
    EXPECT_EQ(fq->curr, &gse);
    EXPECT_EQ(gq.curr, &t2->se);

    // The group empties: its entity leaves the root queue, and the pick climbs out of it.
    sleep(t2);
    EXPECT_EQ(gse.on_rq, 0u);
    EXPECT_EQ(fq->nr_running, 1u);
    EXPECT_EQ(fq->hier_nr_running, 1u);
    EXPECT_EQ(rq->nr_running, 1u);
    run(t3);
    EXPECT_EQ(fq->curr, &t3->se);
    EXPECT_EQ(gq.curr, nullptr);
    EXPECT_TRUE(rb_empty_root(&fq->tasks_timeline));
}

TEST_F(FairGroup, GroupEntityTakesTheGroupsSharesWithAFreshInverse)
{
    task_struct* t1 = member();
    task_struct* t3 = task();
    enqueue_relative(t3, 0);
    enqueue_relative(t1, 0);
    run(t3);
    advance(1000000);
    update_curr(fq);
    // Its inverse is cached for weight 1024 ...
    EXPECT_EQ(scaled_delta(1000, NICE_0_LOAD, &gse.load), 999u);
    sleep(t1);
    tg.shares = 4096;
    enqueue_relative(t1, 0);
    EXPECT_EQ(gse.load.weight, 4096u);
    EXPECT_EQ(fq->load.weight, 1024u + 4096u);
    // ... and the new weight gets its own: a quarter of the virtual time, not the old rate.
    EXPECT_EQ(scaled_delta(1000000, NICE_0_LOAD, &gse.load), ref_scaled(1000000, 1024, 4096));
    EXPECT_NEAR(double(scaled_delta(1000000, NICE_0_LOAD, &gse.load)), 250000.0, 2.0);
}

// A new nice level on a queued task moves its weight in the queue's load as well; on a task
// not queued only the task's own weight changes.
TEST_F(FairQueue, LoadWeightUpdateOfAQueuedTaskMovesTheQueueLoad)
{
    task_struct* queued = task();
    task_struct* idle = task();
    enqueue_relative(queued, 0);
    ASSERT_EQ(fq->load.weight, 1024u);
    queued->static_prio = 120 + 5;
    set_load_weight(queued, true);
    EXPECT_EQ(queued->se.load.weight, 335u);
    EXPECT_EQ(queued->se.load.inv_weight, sched_prio_to_wmult[25]);
    EXPECT_EQ(fq->load.weight, 335u);
    idle->static_prio = 120 - 5;
    set_load_weight(idle, true);
    EXPECT_EQ(idle->se.load.weight, 3121u);
    EXPECT_EQ(fq->load.weight, 335u) << "a task not queued adds nothing";
}

}  // namespace
}  // namespace fairtest

// The running task's sleep sets the minimum once, after its last charge; a dequeue that also
// saves and moves takes the general path (charge with its own minimum update, then the update
// after the entity left). Both must leave the queue in the same state, whatever else is queued.
TEST_F(FairQueue, SleepOfTheRunningTaskMovesTheMinimumAsTheGeneralDequeueDoes)
{
    struct Case {
        const char* name;
        bool other;      // a second task queued
        s64 other_rel;   // its place relative to the minimum
        u64 ran;         // the sleeper's run since its last charge
    };
    const Case cases[] = {
        {"alone, charged", false, 0, 700000},
        {"alone, nothing to charge", false, 0, 0},
        {"other behind the sleeper", true, -300000, 900000},
        {"other ahead of the sleeper", true, 3000000, 400000},
        {"other ahead, nothing to charge", true, 3000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct State {
            u64 min, copy, vruntime, sum;
        };
        auto scenario = [&](int flags) {
            reset();
            task_struct* a = task();
            enqueue_relative(a, 0);
            run(a);
            advance(1500000);  // a's first run puts it ahead of the minimum it came in at
            update_curr(fq);
            if (c.other)
                enqueue_relative(task(), c.other_rel);
            advance(c.ran);
            fair_sched_class.dequeue(rq, a, flags);
            return State{fq->min_vruntime, fq->min_vruntime_copy, a->se.vruntime,
                         a->se.sum_exec_runtime};
        };
        State fast = scenario(DEQUEUE_SLEEP);
        State general = scenario(DEQUEUE_SLEEP | DEQUEUE_SAVE | DEQUEUE_MOVE);
        EXPECT_EQ(fast.min, general.min);
        EXPECT_EQ(fast.copy, fast.min);
        EXPECT_EQ(fast.vruntime, general.vruntime);
        EXPECT_EQ(fast.sum, general.sum);
        EXPECT_EQ(fast.sum, 1500000 + c.ran);
    }
}

}  // namespace
}  // namespace fairtest
