// Deferred work.
//
// PLACEHOLDER until workqueues and kernel threads exist: queued items wait on one list until
// flush_scheduled_work() runs them in the caller's context (tests and start-up call it at
// points where nothing is held). The record and the queueing calls are those the
// workqueue code keeps.
#pragma once

#include <varnu/atomic.h>
#include <varnu/list.h>

namespace varnu {

struct work_struct;
using work_func_t = void (*)(work_struct* work);

struct work_struct {
    atomic_long_t data;  // bit 0: pending
    list_head entry;
    work_func_t func;
};

inline void INIT_WORK(work_struct* w, work_func_t func)
{
    atomic_set(&w->data, 0L);
    list_init(&w->entry);
    w->func = func;
}

// Queues the item unless it is already pending; true when it was queued.
bool schedule_work(work_struct* work);
// Removes a pending item; true when it was pending.
bool cancel_work_sync(work_struct* work);
bool work_pending(const work_struct* work);
// Runs every queued item, including those queued by the items themselves.
void flush_scheduled_work();
// Runs `work` now if it is pending (and leaves the others queued).
bool flush_work(work_struct* work);

}  // namespace varnu
