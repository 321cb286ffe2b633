// The scheduler's hooks for workqueue workers, kept apart from the pools' code so that the
// scheduler links only them.
#include <varnu/irqflags.h>
#include <varnu/kthread.h>
#include <varnu/sched.h>

#include "workqueue_internal.h"

namespace varnu {

void wq_worker_sleeping_hook(task_struct* task)
{
    auto* w = static_cast<worker*>(kthread_data(task));
    if (w->flags & WORKER_NOT_RUNNING || w->sleeping)
        return;
    w->sleeping = true;
    worker_pool* pool = w->pool;
    irq_save_guard irq;
    // The last counted worker blocks: another one takes the rest of the list.
    if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
        wake_up_worker(pool);
}

void wq_worker_running_hook(task_struct* task)
{
    auto* w = static_cast<worker*>(kthread_data(task));
    if (!w->sleeping)
        return;
    if (!(w->flags & WORKER_NOT_RUNNING))
        atomic_inc(&w->pool->nr_running);
    w->sleeping = false;
}

}  // namespace varnu
