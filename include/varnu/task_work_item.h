// The task-work callback record alone, for records that embed one without needing the task.
#pragma once

namespace varnu {

struct task_work_item {
    task_work_item* next;
    void (*func)(task_work_item* work);
};

inline void init_task_work(task_work_item* work, void (*func)(task_work_item*))
{
    work->func = func;
}

}  // namespace varnu
