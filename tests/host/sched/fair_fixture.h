// A run queue with hand-made fair tasks on it, and an independent computation of the
// fixed-point arithmetic the fair class is expected to do.
#pragma once

#include <gtest/gtest.h>

#include <varnu/sched.h>

#include "../../../kernel/sched/fair.h"

namespace fairtest {

using namespace varnu;

// delta x weight / load by the documented fixed-point recipe, with the exact product.
inline u64 ref_scaled(u64 delta, u32 weight, u32 load, u32 inv = 0)
{
    if (!inv)
        inv = load ? 0xFFFFFFFFu / load : 0xFFFFFFFFu;
    u64 fact = static_cast<u64>(weight) * inv;
    int shift = 32;
    while (fact >> 32) {
        fact >>= 1;
        shift--;
    }
    // The 96-bit product in two halves (32-bit hosts have no 128-bit type); shift <= 32, so
    // the high half's part is whole.
    u64 hi = (delta >> 32) * fact;
    u64 lo = (delta & 0xFFFFFFFFu) * fact;
    return (hi << (32 - shift)) + (lo >> shift);
}

inline u64 ref_period(unsigned n) { return n > 8 ? n * 750000ull : 6000000ull; }

inline u32 weight_of_nice(int nice) { return sched_prio_to_weight[nice + 20]; }

// Far above anything the host's scheduler clock reads, so that a clock update the class asks
// for leaves the test's own clock alone.
constexpr u64 CLOCK_START = 1ull << 62;

struct FairFixture : ::testing::Test {
    run_queue* rq = this_rq();
    fair_queue* fq = &rq->cfs;
    run_queue saved_rq;
    task_struct saved_init;
    task_struct tasks[16]{};
    int used = 0;

    void SetUp() override
    {
        saved_rq = *rq;
        saved_init = init_task;
        reset();
    }

    // An empty run queue with its clock running.
    void reset()
    {
        used = 0;
        *rq = run_queue{};
        init_fair_queue(fq);
        fq->rq = rq;
        fq->tg = &root_task_group;
        list_init(&rq->leaf_cfs_rq_list);
        rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
        rq->clock = rq->clock_task = CLOCK_START;
        sched_child_runs_first = 0;
    }

    void TearDown() override
    {
        *rq = saved_rq;
        init_task = saved_init;
        sched_child_runs_first = 0;
    }

    static void make_fair(task_struct* p, fair_queue* q, int nice, u32 policy)
    {
        p->policy = policy;
        p->static_prio = p->normal_prio = p->prio = 120 + nice;
        p->sched_class = &fair_sched_class;
        p->on_rq = 0;
        p->thread_flags = 0;
        fair_entity* se = &p->se;
        *se = fair_entity{};
        if (policy == SCHED_IDLE) {
            se->load = {WEIGHT_IDLEPRIO, WMULT_IDLEPRIO};
        } else {
            se->load = {sched_prio_to_weight[nice + 20], sched_prio_to_wmult[nice + 20]};
        }
        se->runnable_weight = se->load.weight;
        rb_clear_node(&se->run_node);
        list_init(&se->group_node);
        se->queue = q;
    }

    task_struct* task(int nice = 0, u32 policy = SCHED_NORMAL)
    {
        task_struct* p = &tasks[used++];
        make_fair(p, fq, nice, policy);
        return p;
    }

    // A task that was never queued, or dequeued without sleeping, holds a vruntime relative
    // to its queue's minimum; this enqueue makes it absolute.
    void enqueue_relative(task_struct* p, s64 rel)
    {
        p->se.vruntime = static_cast<u64>(rel);
        fair_sched_class.enqueue(rq, p, ENQUEUE_RESTORE);
        p->on_rq = 1;
    }

    void wake(task_struct* p)
    {
        fair_sched_class.enqueue(rq, p, ENQUEUE_WAKEUP);
        p->on_rq = 1;
    }

    void sleep(task_struct* p)
    {
        fair_sched_class.dequeue(rq, p, DEQUEUE_SLEEP);
        p->on_rq = 0;
    }

    // Makes p the running task, as a pick by the core would.
    void run(task_struct* p)
    {
        task_struct* prev = rq->curr;
        task_struct* next = fair_sched_class.pick_next(rq, prev, nullptr);
        ASSERT_EQ(next, p);
        rq->curr = p;
    }

    void advance(u64 ns)
    {
        rq->clock += ns;
        rq->clock_task += ns;
    }

    bool need_resched(task_struct* p) { return test_tsk_need_resched(p); }
};

}  // namespace fairtest
