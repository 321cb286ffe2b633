// Ending tasks: the exit system calls, the kernel's exit path, and the release of a dead
// task from every table (kernel/exit.cpp).
#pragma once

#include <uapi/varnu/resource.h>
#include <varnu/sched.h>

namespace varnu {

struct completion;
struct pid;

// exit(status): ends the calling thread with (status & 0xff) << 8.
[[noreturn]] long sys_exit(int status);
// exit_group(status): ends every thread of the calling process with (status & 0xff) << 8.
[[noreturn]] long sys_exit_group(int status);

// Ends the current task with the wait status word `code`; never returns.
[[noreturn]] void do_exit(long code);
// Ends every thread of the current process with one code (the group's, when it is already
// exiting as a group).
[[noreturn]] void group_exit(int code);
// Completes `done` (when given), then do_exit(code).
[[noreturn]] void complete_and_exit(completion* done, long code);

// Unlinks a dead task from every table and drops the release's reference; a zombie leader
// whose last thread this was is announced to its parent and released too when it reaps itself.
void task_release_dead(task_struct* p);

// A synchronous wake of the parent's child-exit waiters, with the child as the key.
void wake_up_parent(task_struct* child, task_struct* parent);
// A single-waiter slot: wakes the task recorded in it, if any. The waiter clears the slot
// before it goes; the task cannot be freed while a waker holds the RCU read side.
void rcu_wait_wake_up(task_struct* const* slot);

// Whether the calling process's group is orphaned (terminal job control).
bool current_pgrp_is_orphaned();

// ---- waiting for children (kernel/wait.cpp) ----

// The body of wait4 and waitpid (also the user-mode helper's and the pid namespace's wait):
// the pid of the child reported, 0 (WNOHANG and nothing ready), -ECHILD, -EINVAL, -ESRCH,
// -EFAULT or -ERESTARTSYS. The status word goes to `stat_addr` when given (checked against
// the current address limit); the usage of the child to `ru` (a kernel record) when given.
[[nodiscard]] long wait4_common(int pid, int __user* stat_addr, int options, rusage_record* ru);

long sys_wait4(int pid, int __user* stat_addr, int options, rusage_record __user* ru);
long sys_waitpid(int pid, int __user* stat_addr, int options);
long sys_waitid(int which, int id, siginfo_t __user* infop, int options, rusage_record __user* ru);

}  // namespace varnu
