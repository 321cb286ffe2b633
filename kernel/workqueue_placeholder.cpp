// Deferred work while there are no worker threads (see include/varnu/workqueue.h).
#include <varnu/irqflags.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {
list_head pending = list_head_init(pending);

bool take_pending(work_struct* w)
{
    irq_save_guard irq;
    if (!(atomic_read(&w->data) & 1))
        return false;
    atomic_set(&w->data, 0L);
    list_unlink_init(&w->entry);
    return true;
}
}  // namespace

bool schedule_work(work_struct* work)
{
    irq_save_guard irq;
    if (atomic_fetch_or(1L, &work->data) & 1)
        return false;
    list_push_back(&work->entry, &pending);
    return true;
}

bool work_pending(const work_struct* work)
{
    return atomic_read(&work->data) & 1;
}

bool cancel_work_sync(work_struct* work)
{
    return take_pending(work);
}

bool flush_work(work_struct* work)
{
    if (!take_pending(work))
        return false;
    work->func(work);
    return true;
}

void flush_scheduled_work()
{
    for (;;) {
        work_struct* w;
        {
            irq_save_guard irq;
            if (list_empty(&pending))
                return;
            w = list_first_entry(&pending, &work_struct::entry);
        }
        flush_work(w);
    }
}

#ifndef VARNU_HOST
// The start-up of the worker pools and of the system workqueues: there are no workers yet.
void workqueue_setup_early() {}
void workqueue_boot_init() {}
#endif

}  // namespace varnu
