// Fork's and exit's services for kernel threads, as the fixture plays them (weak, so that
// the real ones take over once a binary links them).
#include "kthread_fixture.h"

namespace varnu {

__attribute__((weak)) int kernel_thread_start(int (*fn)(void*), void* arg, unsigned long flags)
{
    using namespace kthreadtest;
    starts.calls++;
    starts.last_flags = flags;
    if (starts.fail_with)
        return starts.fail_with;
    starts.last = fixture->spawn_kernel_thread(fn, arg);
    return starts.last->task.pid;
}

__attribute__((weak)) void do_exit(long code)
{
    using namespace kthreadtest;
    task_struct* tsk = current;
    tsk->exit_code = int(code);
    tsk->flags |= PF_EXITING;
    if (tsk->vfork_completion)
        complete(tsk->vfork_completion);
    KthreadTest::task_of(tsk)->finished = true;
    for (;;) {
        tsk->state = __TASK_STOPPED;
        schedule();
    }
}

}  // namespace varnu
