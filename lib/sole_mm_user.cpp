// Whether the current task is the only one using its address space.
#include <varnu/atomic.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/signal.h>

namespace varnu {

bool task_is_sole_mm_user()
{
    task_struct* task = current;
    mm_struct* mm = task->mm;
    // Nothing to share without an address space.
    if (!mm)
        return true;
    // Threads of the process that have not yet left its live count on their way out.
    if (atomic_read(&task->signal->live) > 1)
        return false;
    if (atomic_read(&mm->mm_users) == 1)
        return true;

    // More users than threads: a borrower, or another process made with CLONE_VM.
    bool sole = true;
    rcu_read_lock();
    for (task_struct* p = next_process(&init_task); p != &init_task && sole; p = next_process(p)) {
        if ((p->flags & PF_KTHREAD) || p == task->group_leader)
            continue;
        task_struct* t = p;
        do {
            if (t->mm == mm) {
                sole = false;
                break;
            }
            // A thread with an address space tells what the whole process uses; threads
            // without one are exiting and are passed over.
            if (t->mm)
                break;
            t = next_thread(t);
        } while (t != p);
    }
    rcu_read_unlock();
    return sole;
}

}  // namespace varnu
