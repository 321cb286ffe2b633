// Secure computing: strict mode and filter chains that decide for every system call of a
// thread whether it runs (kernel/seccomp.cpp).
#pragma once

#include <uapi/varnu/seccomp.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/refcount.h>
#include <varnu/semaphore.h>
#include <varnu/completion.h>
#include <varnu/wait.h>
#include <asm/syscall.h>
#include <varnu/sched.h>

namespace varnu {

struct bpf_prog;
struct task_struct;

// A waiting thread's notification; lives on its stack.
struct seccomp_pending {
    task_struct* task;
    u64 id;
    const seccomp_call_data* data;
    int state;  // SECCOMP_NOTIFY_*
    int error;
    long val;
    completion ready;
    list_head list;
};
constexpr int SECCOMP_NOTIFY_INIT = 0;
constexpr int SECCOMP_NOTIFY_SENT = 1;
constexpr int SECCOMP_NOTIFY_REPLIED = 2;

// The notification state of a filter attached with a listener.
struct seccomp_notif_state {
    semaphore request;  // unread notifications
    u64 next_id;
    list_head notifications;  // newest first
    wait_queue_head wqh;      // pollers
};

// One attached program, shared by every task whose chain holds it and by its notification
// file.
struct seccomp_chain_entry {
    refcount_t usage;
    bool log;
    seccomp_chain_entry* prev;  // the next older filter
    bpf_prog* prog;
    unsigned insn_count;  // classic instructions as attached (the chain's size limit)
    seccomp_notif_state* notif;
    mutex notify_lock;
};

// The system-call entry, for a thread with WF_SECCOMP set: 0 to run the call, -1 to skip it
// (its result is already in the registers). Without `sd` the call data comes from the saved
// registers.
[[nodiscard]] int seccomp_check_syscall(const seccomp_call_data* sd);

// The entry path's test: the check only for threads in a seccomp mode.
inline int secure_computing()
{
    if (!(__atomic_load_n(&current->work_flags, __ATOMIC_RELAXED) & WF_SECCOMP))
        return 0;
    return seccomp_check_syscall(nullptr);
}

// Fork: the child takes a reference on the parent's newest filter (the mode and chain
// pointer were copied with the task record). Release drops the task's reference.
void seccomp_fork_reset(task_struct* child);  // before the child can fail: it holds nothing yet
void seccomp_chain_get(task_struct* child);     // when the child becomes visible
void seccomp_chain_put(task_struct* tsk);

// prctl PR_GET_SECCOMP / PR_SET_SECCOMP.
[[nodiscard]] long prctl_get_seccomp();
[[nodiscard]] long prctl_set_seccomp(unsigned long mode, void __user* filter);

long sys_seccomp(unsigned op, unsigned flags, void __user* uargs);

// The task's mode for /proc status.
inline int seccomp_mode_of(const task_struct* t) { return t->seccomp_mode; }

// Settings: the logged-actions mask (kernel.seccomp.actions_logged).
constexpr u32 SECCOMP_LOG_KILL_PROCESS = 0x01;
constexpr u32 SECCOMP_LOG_KILL_THREAD = 0x02;
constexpr u32 SECCOMP_LOG_TRAP = 0x04;
constexpr u32 SECCOMP_LOG_ERRNO = 0x08;
constexpr u32 SECCOMP_LOG_TRACE = 0x10;
constexpr u32 SECCOMP_LOG_LOG = 0x20;
constexpr u32 SECCOMP_LOG_ALLOW = 0x40;
constexpr u32 SECCOMP_LOG_USER_NOTIF = 0x80;

extern u32 seccomp_actions_logged;
// The names of the bits of `mask` in table order, separated by spaces (at most size - 1
// characters).
void seccomp_actions_format(u32 mask, char* out, size_t size);
// Space-separated action names (the first empty word ends them) into a mask: 0, or -EINVAL
// for an unknown name or a set with allow.
[[nodiscard]] int seccomp_actions_parse(const char* text, u32* mask);

// Most instructions a chain may hold, each filter counted with 4 more.
constexpr unsigned SECCOMP_CHAIN_MAX_INSNS = 32768;

}  // namespace varnu
