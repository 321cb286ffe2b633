// The scheduler's hooks for workqueue workers and the worker line of task dumps, kept apart
// from the pools' code so that the scheduler and the stack dumps link only them.
#include <varnu/irqflags.h>
#include <varnu/kthread.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/string.h>

#include "workqueue_internal.h"

namespace varnu {

namespace {
// The worker record is the thread's kthread data (read inline: no call into the thread code).
worker* worker_of(task_struct* task)
{
    kthread_record* r = __to_kthread(task);
    return r ? static_cast<worker*>(r->data) : nullptr;
}
}  // namespace

void wq_worker_sleeping_hook(task_struct* task)
{
    worker* w = worker_of(task);
    if (w->flags & WORKER_UNCOUNTED || w->sleeping)
        return;
    w->sleeping = true;
    worker_pool* pool = w->pool;
    irq_save_guard irq;
    // The last counted worker blocks: another one takes the rest of the list.
    if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
        wake_idle_worker(pool);
}

void wq_worker_running_hook(task_struct* task)
{
    worker* w = worker_of(task);
    if (!w->sleeping)
        return;
    if (!(w->flags & WORKER_UNCOUNTED))
        atomic_inc(&w->pool->nr_running);
    w->sleeping = false;
}

void wq_print_worker_info(const char* log_lvl, task_struct* task)
{
    if (!(task->flags & PF_WQ_WORKER))
        return;
    // The other task may be changing these as we read; on one processor with interrupts
    // masked it cannot, and the copies are bounded.
    irq_save_guard irq;
    auto* w = worker_of(task);
    if (!w)
        return;
    work_func_t fn = w->current_func;
    pool_workqueue* pwq = w->current_pwq;
    char name[WQ_NAME_LEN] = {};
    char desc[WQ_NAME_LEN] = {};
    if (pwq)
        (void)strscpy(name, pwq->wq->name, sizeof(name));
    (void)strscpy(desc, w->desc, sizeof(desc));
    if (fn || name[0] || desc[0]) {
        printk("%sWorkqueue: %s %ps", log_lvl, name, reinterpret_cast<void*>(fn));
        if (strcmp(name, desc))
            pr_cont(" (%s)", desc);
        pr_cont("\n");
    }
}

}  // namespace varnu
