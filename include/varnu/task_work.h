// Task work: callbacks a task runs on its way back to user space or at exit. The list is
// pushed at the head without a lock; once the exiting task has run it for the last time a
// sentinel seals it against further pushes.
#pragma once

#include <varnu/sched.h>
#include <varnu/task_work_item.h>

namespace varnu {

// Queues `work` on `task`: 0, or -ESRCH once the list is sealed. With `notify`, marks the task
// to run its list on the next return to user space.
[[nodiscard]] int task_work_push(task_struct* task, task_work_item* work, bool notify);
// Takes back the most recently queued pending item with `func`, or none.
task_work_item* task_work_remove_func(task_struct* task, void (*func)(task_work_item*));
// Runs the current task's pending work, newest first, including work the callbacks queue.
void task_work_run_all();

inline bool task_work_pending(const task_struct* task)
{
    return __atomic_load_n(&task->task_works, __ATOMIC_RELAXED) != nullptr;
}

}  // namespace varnu
