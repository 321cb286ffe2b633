// Kernel threads on the running e500: kthreadd's children include the per-CPU softirq thread,
// which runs softirqs raised from task context; a kthread worker runs queued and delayed
// items in its own thread, in order, and may be moved between control groups where kthreadd
// may not.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"

#include <varnu/completion.h>
#include <varnu/interrupt.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/kthread.h>
#include <varnu/sched.h>
#include <varnu/string.h>

namespace varnu::ktest {

namespace {

// A generous guard: the thing waited for happens at the next scheduling point.
constexpr unsigned long GUARD = 5 * HZ;

task_struct* kthreadd_child(const char* comm)
{
    process_list_guard g;
    for (task_struct* p : list_entries(&kthreadd_task->children, &task_struct::sibling))
        if (strcmp(p->comm, comm) == 0)
            return p;
    return nullptr;
}

void kthreadd_made_the_softirq_thread()
{
    task_struct* t = kthreadd_child("ksoftirqd/0");
    KTEST_EXPECT(t != nullptr);
    if (!t)
        return;
    KTEST_EXPECT(t == ksoftirqd);
    KTEST_EXPECT(kthread_is_per_cpu(t));
    KTEST_EXPECT(t->flags & PF_NO_SETAFFINITY);
    KTEST_EXPECT(!kthread_park_requested(t));
}

completion softirq_ran;
task_struct* softirq_ran_in;

void on_block(softirq_action*)
{
    softirq_ran_in = current;
    complete(&softirq_ran);
}

void task_context_raise_runs_in_the_thread()
{
    init_completion(&softirq_ran);
    softirq_ran_in = nullptr;
    // The block layer's completions run in this slot: it is given back as it was.
    softirq_fn saved = softirq_register_action(BLOCK_SOFTIRQ, on_block);
    // Raised from task context nobody is on the way out of an interrupt: the thread is woken.
    softirq_raise(BLOCK_SOFTIRQ);
    KTEST_EXPECT(wait_for_completion_timeout(&softirq_ran, GUARD) != 0);
    KTEST_EXPECT(softirq_ran_in == ksoftirqd);
    (void)softirq_register_action(BLOCK_SOFTIRQ, saved);
}

struct recorded_work {
    kthread_delayed_work dwork;
    task_struct* ran_in;
    int order;
    completion done;
};
int next_order;

void record(kthread_work* work)
{
    auto* r = container_of(container_of(work, &kthread_delayed_work::work), &recorded_work::dwork);
    r->ran_in = current;
    r->order = ++next_order;
    complete(&r->done);
}

void worker_runs_items_in_its_thread()
{
    kthread_worker* w = kthread_create_worker(0, "ktest-worker");
    KTEST_EXPECT(!IS_ERR(w));
    if (IS_ERR(w))
        return;
    static recorded_work later, now;
    later.ran_in = now.ran_in = nullptr;
    later.order = now.order = 0;
    next_order = 0;
    kthread_init_delayed_work(&later.dwork, record);
    kthread_init_delayed_work(&now.dwork, record);
    init_completion(&later.done);
    init_completion(&now.done);

    KTEST_EXPECT(kthread_queue_delayed_work(w, &later.dwork, 2));
    KTEST_EXPECT(kthread_queue_work(w, &now.dwork.work));
    KTEST_EXPECT(!kthread_queue_delayed_work(w, &later.dwork, 2));  // already waiting
    kthread_flush_work(&now.dwork.work);
    KTEST_EXPECT(now.ran_in == w->task && now.order == 1);
    // kthreadd stays where it is; a thread it made may be moved once it runs.
    KTEST_EXPECT(kthreadd_task->no_cgroup_migration);
    KTEST_EXPECT(!w->task->no_cgroup_migration);
    KTEST_EXPECT(strcmp(w->task->comm, "ktest-worker") == 0);

    // The timer moves the delayed item to the work list.
    KTEST_EXPECT(wait_for_completion_timeout(&later.done, GUARD) != 0);
    KTEST_EXPECT(later.ran_in == w->task && later.order == 2);
    KTEST_EXPECT(!kthread_cancel_delayed_work_sync(&later.dwork));
    kthread_destroy_worker(w);
}

}  // namespace

extern const test_case kthread_cases[] = {
    {"kthread: kthreadd made the softirq thread", kthreadd_made_the_softirq_thread},
    {"kthread: a raise from task context runs in the softirq thread", task_context_raise_runs_in_the_thread},
    {"kthread: a worker runs queued and delayed items in its thread", worker_runs_items_in_its_thread},
};
extern const unsigned kthread_case_count = ARRAY_SIZE(kthread_cases);

}  // namespace varnu::ktest
