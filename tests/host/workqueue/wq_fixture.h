// The workqueue system as the boot brings it up, over the kernel-thread fixture: kthreadd is
// forked from the boot task, the pools and system workqueues are made early, and going
// online creates the first kworkers through kthreadd. The test body stands for interrupt
// handlers (it queues and ticks the wheel); anything that sleeps (flush, cancel, creation)
// runs in a spawned task. Each case ends by taking the whole system down again.
#pragma once

#include "../kthread/kthread_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include <host_hooks.h>
#include <varnu/hardirq.h>
#include <varnu/preempt.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include "../../../kernel/workqueue_internal.h"
#include "host_waits.h"

namespace wqtest {

using namespace varnu;
using namespace kthreadtest;

// A work item that records each run: the task it ran on and whether it was a worker.
struct probe_work {
    work_item work;
    int runs = 0;
    int running = 0;      // instances running now
    int max_running = 0;  // the most that ever ran at once
    task_struct* ran_on = nullptr;
    work_item* seen_current = nullptr;
    completion* block = nullptr;  // when set, each run waits for it
    std::vector<std::string>* order = nullptr;
    const char* tag = "";
};

inline void probe_fn(work_item* w)
{
    probe_work* p = container_of(w, &probe_work::work);
    p->runs++;
    p->running++;
    if (p->running > p->max_running)
        p->max_running = p->running;
    p->ran_on = current;
    p->seen_current = current_work();
    if (p->order)
        p->order->push_back(p->tag);
    if (p->block)
        wait_for_completion(p->block);
    p->running--;
}

inline void init_probe(probe_work* p) { INIT_WORK(&p->work, probe_fn); }

class WorkqueueTest : public KthreadTest {
protected:
    void SetUp() override
    {
        KthreadTest::SetUp();
        saved_thread_count = thread_count;
        jiffies = 100000;
        timer_wheel_boot_init();
        start_kthreadd();
        run();
        local_irq_disable();
        workqueue_setup_early();
        local_irq_enable();
        service = spawn("service", [this] {
            for (;;) {
                while (!job) {
                    current->state = TASK_INTERRUPTIBLE;
                    if (!job)
                        schedule();
                    current->state = TASK_RUNNING;
                }
                job();
                job = nullptr;
            }
        });
        run();
        // Going online forks the first kworkers: from a task that may sleep.
        in_service([] { workqueue_boot_init(); });
    }

    // One task for the fixture's own sleeping steps (and a case's), so that the cases keep
    // the rest of the fixture's task slots.
    test_task* service = nullptr;
    std::function<void()> job;

    void in_service(std::function<void()> fn)
    {
        job = std::move(fn);
        wake_up_process(&service->task);
        run();
        EXPECT_FALSE(job) << "the service task finished its job";
    }

    void TearDown() override
    {
        starts.fail_with = 0;
        in_service([] { workqueue_host_reset(); });
        if (!warnings_expected)
            EXPECT_FALSE(logged("WARNING")) << log;
        EXPECT_EQ(nr_live_workers(), 0) << "every kworker ended";
        KthreadTest::TearDown();
        // kthreadd never exits: its slot is given back with the fixture, so that repeated
        // rounds do not run into the thread limit.
        thread_count = saved_thread_count;
    }

    int saved_thread_count = 0;

    // A case that provokes warnings says so; any other warning fails it.
    bool warnings_expected = false;

    // Forked kworkers that have not exited.
    static int nr_live_workers()
    {
        int n = 0;
        for (int i = 0; i < nr_forked; i++)
            if (std::strncmp(forked[i]->task->comm, "kworker/", 8) == 0 && !exited(forked[i]->task))
                n++;
        return n;
    }

    // The forked tasks' names, in creation order.
    static std::vector<std::string> thread_names()
    {
        std::vector<std::string> names;
        for (int i = 0; i < nr_forked; i++)
            names.push_back(forked[i]->task->comm);
        return names;
    }

    // Runs `body` in a new task and lets everything run until all sleep.
    test_task* run_in_task(std::function<void()> body)
    {
        test_task* t = spawn("tester", std::move(body));
        run();
        return t;
    }

    // One jiffy passes and the TIMER softirq runs, as in an interrupt's exit; then the woken
    // tasks run.
    static void tick(unsigned n = 1)
    {
        for (unsigned i = 0; i < n; i++) {
            jiffies++;
            local_irq_disable();
            preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
            local_irq_enable();
            timer_wheel_softirq(nullptr);
            local_irq_disable();
            preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
            local_irq_enable();
            host_timeouts_expire();
            run();
        }
    }

    static unsigned long data_of(work_item* w) { return u32(atomic_read(&w->data)); }
};

}  // namespace wqtest
