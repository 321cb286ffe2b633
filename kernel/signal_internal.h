// What the signal files share among themselves: small tests on a task's handlers and on the
// information argument.
#pragma once

#include <varnu/bug.h>
#include <varnu/pid.h>
#include <varnu/ptrace.h>
#include <varnu/signal.h>

namespace varnu {

namespace signal_detail {

inline __sighandler_t sig_handler(const task_struct* t, int sig) { return t->sighand->action[sig - 1].handler; }

// SIG_IGN, or SIG_DFL for a signal ignored by default.
inline bool sig_handler_ignored(__sighandler_t handler, int sig)
{
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// One of the two markers rather than a record.
inline bool is_si_special(const siginfo* info) { return info == SEND_SIG_NOINFO || info == SEND_SIG_PRIV; }

// Sent from user space: needs the kill permission.
inline bool si_fromuser(const siginfo* info)
{
    return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

inline siginfo* si_marker(int priv) { return priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO; }

inline bool same_thread_group(const task_struct* a, const task_struct* b) { return a->signal == b->signal; }
inline bool thread_group_empty(const task_struct* p) { return list_empty(&p->thread_group); }
inline bool is_global_init(const task_struct* p) { return p->tgid == 1; }
inline bool task_is_stopped_or_traced(const task_struct* t) { return (t->state & (__TASK_STOPPED | __TASK_TRACED)) != 0; }

inline sigset_t sigset_of(int sig)
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    return s;
}

inline sigset_t sigset_of_mask(u32 word0)
{
    sigset_t s = {{word0, 0}};
    return s;
}

// The stop-related flags (stopped, continued and the two tell-parent bits) become `why`.
inline void signal_set_stop_flags(signal_record* sig, u32 why)
{
    constexpr u32 STOP_MASK = SIGNAL_STOP_STOPPED | SIGNAL_STOP_CONTINUED | SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED;
    WARN_ON(sig->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP));
    sig->flags = (sig->flags & ~STOP_MASK) | why;
}

// Removes the signals of `mask` from the process's shared queue and every thread's private one.
void flush_from_all_queues(task_struct* p, const sigset_t* mask);

}  // namespace signal_detail
}  // namespace varnu
