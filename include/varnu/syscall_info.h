// What a task is doing in a system call, for /proc/<pid>/syscall.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;

struct syscall_snapshot {
    u64 sp;                   // user stack pointer
    s32 nr;                   // the call, -1 when the task is not in one
    u32 arch;                 // not written here
    u64 instruction_pointer;  // user program counter
    u64 args[6];              // zero when nr is -1
};

// 0, or -EAGAIN when the task has no saved user registers.
int syscall_info_collect(task_struct* task, syscall_snapshot* info);
// As syscall_info_collect, for the current task or a task that is not running.
int task_syscall_info(task_struct* task, syscall_snapshot* info);

}  // namespace varnu
