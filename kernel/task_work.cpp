// Task work. Pushers only compare-and-exchange the list head; the removal and the run mask
// interrupts so that they serialise with each other on this one processor.
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/task_work.h>

namespace varnu {

namespace {

// Seals the list of an exited task; never run.
task_work_item work_exited = {nullptr, nullptr};

task_work_item* load_head(task_struct* task)
{
    return smp_load_acquire(&task->task_works);
}

bool swap_link(task_work_item** link, task_work_item** expected, task_work_item* desired)
{
    return try_cmpxchg(link, expected, desired);
}

}  // namespace

int task_work_push(task_struct* task, task_work_item* work, bool notify)
{
    task_work_item* head = load_head(task);
    do {
        if (head == &work_exited)
            return -ESRCH;
        work->next = head;
    } while (!swap_link(&task->task_works, &head, work));
    if (notify)
        word_fetch_or(&task->thread_flags, _TIF_NOTIFY_RESUME);
    return 0;
}

task_work_item* task_work_remove_func(task_struct* task, void (*func)(task_work_item*))
{
    if (!load_head(task))
        return nullptr;
    irq_save_guard guard;
    task_work_item** link = &task->task_works;
    task_work_item* work = load_head(task);
    while (work && work != &work_exited) {
        if (work->func != func) {
            link = &work->next;
            work = smp_load_acquire(link);
            continue;
        }
        // Only the head can change under us (a push); on that, look again from the head.
        task_work_item* expected = work;
        if (swap_link(link, &expected, work->next))
            return work;
        link = &task->task_works;
        work = load_head(task);
    }
    return nullptr;
}

void task_work_run_all()
{
    task_struct* task = current;
    for (;;) {
        task_work_item* work;
        {
            irq_save_guard guard;
            work = load_head(task);
            task_work_item* seal;
            do {
                seal = nullptr;
                if (!work) {
                    if (!(task->flags & PF_EXITING))
                        break;
                    seal = &work_exited;
                } else if (work == &work_exited) {
                    return;
                }
            } while (!swap_link(&task->task_works, &work, seal));
        }
        if (!work)
            return;
        // A callback may free its item or push new work: read the link first.
        while (work) {
            task_work_item* next = work->next;
            work->func(work);
            work = next;
        }
    }
}

}  // namespace varnu
