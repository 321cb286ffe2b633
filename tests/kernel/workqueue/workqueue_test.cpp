// Workqueues on the e500 after start-up: the boot made the kworkers through kthreadd, work
// queued from an interrupt runs in a worker's process context, a delayed item waits for its
// timer, and flush and cancel wait for and take back items as their callers expect. Every
// wait is on a completion: nothing depends on how fast the emulator runs.
// ktest.h first: it has a variable of its own named like the running-task macro.
#include "../ktest.h"

#include <varnu/completion.h>
#include <varnu/hardirq.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/kthread.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

namespace varnu::ktest {

namespace {

// The kworker of that name among kthreadd's children, or none.
task_struct* kthreadd_child(const char* name)
{
    process_list_guard g;
    for (task_struct* p : list_entries(&kthreadd_task->children, &task_struct::sibling))
        if (strcmp(p->comm, name) == 0 && (p->flags & PF_WQ_WORKER) && p->real_parent == kthreadd_task)
            return p;
    return nullptr;
}

// Both standard pools and the unbound pool of events_unbound got their first worker.
void boot_created_the_kworkers()
{
    KTEST_EXPECT(workqueue_online());
    task_struct* normal = kthreadd_child("kworker/0:0");
    task_struct* highpri = kthreadd_child("kworker/0:0H");
    KTEST_EXPECT(normal != nullptr);
    KTEST_EXPECT(highpri != nullptr);
    KTEST_EXPECT(kthreadd_child("kworker/u2:0") != nullptr);
    // The pools' nice values: 0 and -20.
    KTEST_EXPECT(normal && normal->static_prio == DEFAULT_PRIO);
    KTEST_EXPECT(highpri && highpri->static_prio == DEFAULT_PRIO - 20);
    KTEST_EXPECT(system_wq && system_highpri_wq && system_long_wq && system_unbound_wq &&
                 system_freezable_wq && system_power_efficient_wq &&
                 system_freezable_power_efficient_wq);
}

struct irq_probe {
    work_item work;
    wheel_timer timer;
    bool queued_in_irq;
    bool ran_in_task;
    bool ran_on_worker;
    unsigned long queued_at;
    unsigned long ran_at;
    completion done;
};

void irq_probe_fn(work_item* w)
{
    irq_probe* p = container_of(w, &irq_probe::work);
    p->ran_in_task = in_task() && !irqs_disabled();
    p->ran_on_worker = (current->flags & PF_WQ_WORKER) && current_work() == w &&
                       strncmp(current->comm, "kworker/", 8) == 0;
    p->ran_at = jiffies;
    complete(&p->done);
}

void irq_probe_timer(wheel_timer* t)
{
    irq_probe* p = from_timer(t, &irq_probe::timer);
    p->queued_in_irq = in_interrupt() && schedule_work(&p->work);
}

// A timer callback (the TIMER softirq, on the decrementer's interrupt exit) queues an item;
// a kworker runs it in process context with interrupts enabled.
void work_queued_from_interrupt_runs_on_a_worker()
{
    irq_probe p = {};
    INIT_WORK(&p.work, irq_probe_fn);
    init_completion(&p.done);
    timer_setup(&p.timer, irq_probe_timer, 0);
    p.timer.expires = u32(jiffies + 1);
    add_timer(&p.timer);
    wait_for_completion(&p.done);
    KTEST_EXPECT(p.queued_in_irq);
    KTEST_EXPECT(p.ran_in_task);
    KTEST_EXPECT(p.ran_on_worker);
    KTEST_EXPECT(!work_pending(&p.work));
    del_timer_sync(&p.timer);
}

void delayed_work_waits_for_its_timer()
{
    struct delayed_probe {
        delayed_work_item dwork;
        unsigned long ran_at;
        completion done;
    };
    static delayed_probe p;
    INIT_DELAYED_WORK(&p.dwork, [](work_item* w) {
        p.ran_at = jiffies;
        complete(&p.done);
    });
    init_completion(&p.done);
    unsigned long start = jiffies;
    KTEST_EXPECT(schedule_delayed_work(&p.dwork, 5));
    KTEST_EXPECT(!schedule_delayed_work(&p.dwork, 1));  // pending through its timer
    wait_for_completion(&p.done);
    KTEST_EXPECT(time_after_eq(p.ran_at, start + 5));
    KTEST_EXPECT(!delayed_work_pending(&p.dwork));
}

struct gate_probe {
    work_item work;
    completion* started;
    completion* gate;
    int runs;
};

void gate_fn(work_item* w)
{
    gate_probe* g = container_of(w, &gate_probe::work);
    g->runs++;
    if (g->started)
        complete(g->started);
    if (g->gate)
        wait_for_completion(g->gate);
}

// On a workqueue of max_active 1 the second item waits inactive behind a blocked one:
// cancel takes it back unrun; flush waits for the blocked one; destruction finds it empty.
void flush_and_cancel_on_a_private_workqueue()
{
    workqueue* wq = alloc_workqueue("ktest_wq", 0, 1);
    KTEST_EXPECT(wq != nullptr);
    if (!wq)
        return;
    completion started, gate;
    init_completion(&started);
    init_completion(&gate);
    gate_probe a = {{}, &started, &gate, 0}, b = {{}, nullptr, nullptr, 0};
    INIT_WORK(&a.work, gate_fn);
    INIT_WORK(&b.work, gate_fn);
    KTEST_EXPECT(queue_work(wq, &a.work));
    wait_for_completion(&started);  // a now blocks in its function
    KTEST_EXPECT(work_busy(&a.work) == 2);
    KTEST_EXPECT(queue_work(wq, &b.work));
    KTEST_EXPECT(workqueue_congested(WORK_ANY_CPU, wq));
    KTEST_EXPECT(cancel_work_sync(&b.work));
    KTEST_EXPECT(!workqueue_congested(WORK_ANY_CPU, wq));
    KTEST_EXPECT(u32(atomic_read(&b.work.data)) == 0xFFFFFFE0u);
    complete(&gate);
    KTEST_EXPECT(flush_work(&a.work));  // still inside its function until we sleep
    flush_workqueue(wq);
    KTEST_EXPECT(a.runs == 1);
    KTEST_EXPECT(b.runs == 0);
    KTEST_EXPECT(!flush_work(&a.work));
    destroy_workqueue(wq);
}

}  // namespace

extern const test_case workqueue_cases[] = {
    {"boot created the kworkers", boot_created_the_kworkers},
    {"work queued from an interrupt runs on a worker", work_queued_from_interrupt_runs_on_a_worker},
    {"delayed work waits for its timer", delayed_work_waits_for_its_timer},
    {"flush and cancel on a private workqueue", flush_and_cancel_on_a_private_workqueue},
};
extern const unsigned workqueue_case_count = ARRAY_SIZE(workqueue_cases);

}  // namespace varnu::ktest
