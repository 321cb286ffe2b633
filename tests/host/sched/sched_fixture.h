// A run queue set up as at boot, with two small FIFO classes chained above the idle class:
// "upper" stands for a higher class and "lower" for the fair class (the pick's fast path asks
// it first). The switch stand-in makes the picked task current, so a test plays each task in
// turn as the scheduler chose it.
#pragma once

#include <gtest/gtest.h>

#include <host_console.h>

#include <optional>
#include <string>

#include <varnu/bug.h>
#include <varnu/console.h>
#include <varnu/irqflags.h>
#include <varnu/panic.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched.h>

#include "../../../kernel/sched/sched.h"
#include "host_sched.h"

namespace schedtest {

using namespace varnu;

// Per-class bookkeeping: queued tasks in FIFO order (linked through the task's real-time
// list link, which these classes do not otherwise use) and call counts.
struct fifo_state {
    list_head queue;
    int enqueues;
    int dequeues;
    int check_preempts;
    int dead_calls;
    bool counts_as_fair;  // keeps the fair queue's task count, as the fast path expects
};

inline fifo_state upper_state, lower_state;

extern const sched_class upper_class;
extern const sched_class lower_class;

inline fifo_state* state_of(const sched_class* c)
{
    return c == &upper_class ? &upper_state : &lower_state;
}

inline task_struct* task_of(list_head* l)
{
    return container_of(container_of(l, &rt_entity::run_list), &task_struct::rt);
}

inline void fifo_enqueue(run_queue* rq, task_struct* p, int flags)
{
    fifo_state* s = state_of(p->sched_class);
    s->enqueues++;
    list_push_back(&p->rt.run_list, &s->queue);
    rq->nr_running++;
    if (s->counts_as_fair)
        rq->cfs.hier_nr_running++;
}

inline void fifo_dequeue(run_queue* rq, task_struct* p, int flags)
{
    fifo_state* s = state_of(p->sched_class);
    s->dequeues++;
    list_unlink_init(&p->rt.run_list);
    rq->nr_running--;
    if (s->counts_as_fair)
        rq->cfs.hier_nr_running--;
}

// A task that gives up the processor while still queued goes to the back of its queue; one
// just dequeued for a change of its parameters stays off it until the change enqueues it.
inline void fifo_put_prev(run_queue* rq, task_struct* p)
{
    if (p->on_rq == TASK_ON_RQ_QUEUED && !list_empty(&p->rt.run_list))
        list_move_back(&p->rt.run_list, &state_of(p->sched_class)->queue);
}

inline task_struct* fifo_pick(const sched_class* c, run_queue* rq, task_struct* prev)
{
    fifo_state* s = state_of(c);
    if (prev && prev->sched_class->put_prev)
        prev->sched_class->put_prev(rq, prev);
    if (list_empty(&s->queue))
        return nullptr;
    return task_of(s->queue.next);
}

inline void fifo_check_preempt(run_queue* rq, task_struct* p, int flags)
{
    state_of(p->sched_class)->check_preempts++;
}

inline void fifo_dead(task_struct* p) { state_of(p->sched_class)->dead_calls++; }

inline bool fifo_yield_to(run_queue* rq, task_struct* p, bool preempt) { return true; }

class SchedTest : public ::testing::Test {
protected:
    const sched_class* saved_highest = nullptr;
    const sched_class* saved_fair = nullptr;
    bool classes_saved = false;
    unsigned boot_flags = 0;  // the boot task's, given back at the end for the next case
    std::string log;
    std::optional<varnu::host::console_capture> capture;

    void SetUp() override
    {
        // A case may call SetUp again to start over: the classes to restore are the ones
        // found before the first call, not the fixture's own.
        if (!classes_saved) {
            saved_highest = sched_class_highest;
            saved_fair = sched_class_fair;
            boot_flags = init_task.flags;
            classes_saved = true;
        }
        upper_state = {};
        lower_state = {};
        list_init(&upper_state.queue);
        list_init(&lower_state.queue);
        lower_state.counts_as_fair = true;
        sched_class_highest = &upper_class;
        sched_class_fair = &lower_class;

        host_current_task = &init_task;
        init_task.thread_flags = 0;
        init_task.flags = 0;
        init_task.voluntary_switches = init_task.involuntary_switches = 0;
        runqueue = run_queue{};  // as the image's zeroed data has it at boot
        local_irq_disable();
        sched_setup_boot();
        local_irq_enable();
        preempt_count_set(0);
        host_sched_reset();
        host_idle_interrupt = nullptr;

        capture.emplace(&log);
    }

    void TearDown() override
    {
        capture.reset();
        sched_class_highest = saved_highest;
        sched_class_fair = saved_fair;
        host_current_task = &init_task;
        init_task.flags = boot_flags;
        host_idle_interrupt = nullptr;
        preempt_count_set(0);
        local_irq_enable();
    }

    // A task as fork leaves it, not yet woken, in the given class.
    static void make_task(task_struct* p, const char* name, const sched_class* c, int pid)
    {
        *p = {};
        for (unsigned i = 0; name[i] && i + 1 < TASK_COMM_LEN; i++)
            p->comm[i] = name[i];
        p->pid = pid;
        refcount_set(&p->usage, 1);
        p->static_prio = p->normal_prio = p->prio = DEFAULT_PRIO;
        ASSERT_EQ(sched_fork_setup(0, p), 0);
        p->sched_class = c;
        list_init(&p->rt.run_list);
    }

    // Makes a new task runnable.
    static void start_task(task_struct* p) { sched_wake_up_new(p); }

    // The running task goes to sleep in `state` and the scheduler picks the next.
    static void sleep_current(long state)
    {
        current->state = state;
        schedule();
    }

    bool logged(const char* s) const { return log.find(s) != std::string::npos; }
};

}  // namespace schedtest
