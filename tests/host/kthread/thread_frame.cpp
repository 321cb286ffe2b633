// The architecture's frame set-up for the kernel-thread tests: instead of a register frame,
// the new task gets a host context that runs the thread function on a stack of its own.
#include "kthread_fixture.h"

namespace kthreadtest {

int copy_forked_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg,
                       task_struct* child, unsigned long tls)
{
    starts.calls++;
    starts.last_flags = clone_flags;
    if (starts.fail_with)
        return starts.fail_with;
    if (nr_forked == MAX_FORKED)
        return -ENOMEM;
    auto* f = new forked_thread{};
    f->task = child;
    f->fn = reinterpret_cast<int (*)(void*)>(usp);
    f->arg = reinterpret_cast<void*>(arg);
    f->stack = std::malloc(TEST_STACK_SIZE);
    getcontext(&f->ctx);
    f->ctx.uc_stack.ss_sp = f->stack;
    f->ctx.uc_stack.ss_size = TEST_STACK_SIZE;
    f->ctx.uc_link = nullptr;
    forked[nr_forked] = f;
    makecontext(&f->ctx, reinterpret_cast<void (*)()>(forked_entry), 1, nr_forked);
    nr_forked++;
    starts.last = child;
    return 0;
}

}  // namespace kthreadtest
