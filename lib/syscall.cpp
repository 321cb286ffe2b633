// Snapshots of a task's system call from its saved user registers.
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/syscall_info.h>

#include <asm/syscall.h>

namespace varnu {

int syscall_info_collect(task_struct* task, syscall_snapshot* info)
{
    if (!try_get_task_stack(task)) {
        // Exiting: no stack, no registers; report "not in a call".
        memset(info, 0, sizeof(*info));
        info->nr = -1;
        return 0;
    }
    const exception_regs* regs = task_user_regs(task);
    if (!regs) {
        put_task_stack(task);
        return -EAGAIN;
    }
    info->sp = user_stack_pointer(regs);
    info->instruction_pointer = instruction_pointer(regs);
    info->nr = s32(syscall_get_nr(regs));
    unsigned long args[6] = {};
    if (info->nr != -1)
        syscall_get_arguments(regs, args);
    for (int i = 0; i < 6; i++)
        info->args[i] = args[i];
    put_task_stack(task);
    return 0;
}

int task_syscall_info(task_struct* task, syscall_snapshot* info)
{
    if (task == current)
        return syscall_info_collect(task, info);
    // Another task's registers are only stable while it is off the processor; on one
    // processor a task that is not running needs no further wait.
    if (task->state == 0)
        return -EAGAIN;
    return syscall_info_collect(task, info) ? -EAGAIN : 0;
}

}  // namespace varnu
