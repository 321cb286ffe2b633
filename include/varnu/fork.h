// Making new tasks: the clone request, the one copy path behind fork, vfork, clone, clone3 and
// the kernel's own threads, and the address-space release a task does at exit and exec.
#pragma once

#include <uapi/varnu/ptrace.h>

#include <uapi/varnu/clone.h>
#include <varnu/sched.h>
#include <varnu/types.h>
#include <varnu/uaccess.h>

namespace varnu {

struct mm_struct;

// The word at the lowest address of every task's kernel stack; a stack that grew into it shows
// as a changed word (the fault handler checks it).
constexpr unsigned long STACK_END_MAGIC = 0x57AC6E9D;
// Writes that word into the task's stack.
void task_stack_set_end_magic(task_struct* tsk);

// The in-kernel clone request.
struct clone_request {
    u64 flags;
    int __user* pidfd;       // where the pid descriptor number goes (CLONE_PIDFD)
    int __user* child_tid;   // CLONE_CHILD_SETTID / CLONE_CHILD_CLEARTID
    int __user* parent_tid;  // CLONE_PARENT_SETTID
    int exit_signal;
    unsigned long stack;       // a kernel thread's function
    unsigned long stack_size;  // a kernel thread's argument
    unsigned long tls;
};

// The trace events a fork may report to a tracer are those of <uapi/varnu/ptrace.h>.

// The child's pid in the caller's pid namespace, or a negative error.
[[nodiscard]] long fork_task_with_args(clone_request* req);
// A new task, not yet runnable, or an ERR_PTR.
[[nodiscard]] task_struct* copy_task_for_fork(clone_request* req, int trace);
// A kernel thread running fn(arg); flags' low byte is its exit signal. The child's pid.
int kernel_thread_start(int (*fn)(void*), void* arg, unsigned long flags);

// The system-call bodies.
[[nodiscard]] long sys_fork();
[[nodiscard]] long sys_vfork();
[[nodiscard]] long sys_clone(unsigned long clone_flags, unsigned long newsp, int __user* parent_tidptr,
                             unsigned long tls, int __user* child_tidptr);
[[nodiscard]] long sys_clone3(clone_args __user* uargs, size_t size);
[[nodiscard]] long sys_set_tid_address(int __user* tidptr);

// clone3's record check: 0 with *req filled, or the error.
[[nodiscard]] int clone3_args_copy(clone_request* req, const clone_args __user* uargs, size_t size);

// At exit and exec: the child-tid clear and wake, then the vfork parent's wake-up.
void mm_release_for_task(task_struct* tsk, mm_struct* mm);
// Exec's release of the old address space: the futex state's, then the above.
void exec_mm_release(task_struct* tsk, mm_struct* mm);

struct files_table;
// unshare's descriptor step: with CLONE_FILES and a table shared with another task, a
// private copy in *new_table (none otherwise); 0 or the copy's error.
[[nodiscard]] int unshare_fd(unsigned long unshare_flags, files_table** new_table);
// Exec's: the caller gets a private copy of a shared table, and the one it had comes back
// in *displaced (none when it was not shared) for the caller to drop, or to put back should
// the exec fail. 0 or the copy's error.
[[nodiscard]] int unshare_files_for_exec(files_table** displaced);

// The "threads-max" setting: 1..0x3fffffff, else -EINVAL; and its sysctl handler.
[[nodiscard]] int threads_max_set(long value);
struct sysctl_table;
int threads_max_sysctl(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos);

// The signal-handler, signal-record and region caches.
void proc_caches_setup();

}  // namespace varnu
