// Host tests run as the boot task until a test switches: the scheduler's switch stand-in
// (sched.cpp) moves `host_current_task`. The entry code's initial stack is an ordinary array.
#include <asm/switch_to.h>
#include <varnu/sched.h>
#include <varnu/string.h>

#include "host_sched.h"

extern "C" char init_stack[varnu::THREAD_SIZE];
char init_stack[varnu::THREAD_SIZE];

namespace varnu {

task_struct* host_current_task = &init_task;

task_struct* get_current()
{
    return host_current_task;
}

unsigned long task_wait_channel(task_struct* task) { return task->thread.wait_channel; }

}  // namespace varnu

namespace varnu {

host_copy_thread_record host_copy_thread;

int host_copy_thread_fail;
int (*host_copy_thread_hook)(unsigned long clone_flags, unsigned long usp, unsigned long arg,
                             task_struct* child, unsigned long tls);

// The architecture's frame set-up: the host records what it was given.
int copy_thread_tls(unsigned long clone_flags, unsigned long usp, unsigned long arg,
                    task_struct* child, unsigned long tls)
{
    host_copy_thread = {clone_flags, usp, arg, child, tls};
    if (host_copy_thread_hook)
        return host_copy_thread_hook(clone_flags, usp, arg, child, tls);
    return host_copy_thread_fail;
}

// The host has no live register state to flush: the record is copied as it is.
int arch_copy_task_record(task_struct* dst, task_struct* src)
{
    memcpy(static_cast<void*>(dst), static_cast<const void*>(src), sizeof(*dst));
    return 0;
}

}  // namespace varnu
