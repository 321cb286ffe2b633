// What the signal files share among themselves: small tests on a task's handlers and on the
// information argument.
#pragma once

#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/irqflags.h>
#include <varnu/pid.h>
#include <varnu/ptrace.h>
#include <varnu/signal.h>
#include <varnu/user_record.h>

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

// signal_next_pending's choice in place, for delivery's short way.
__always_inline int next_pending(const sigpending* pending, const sigset_t* mask)
{
    u32 word = pending->signal.sig[0] & ~mask->sig[0];
    if (word) {
        // Faults first, then the lowest number.
        if (word & SIG_FAULT_MASK)
            word &= SIG_FAULT_MASK;
        return __builtin_ctz(word) + 1;
    }
    word = pending->signal.sig[1] & ~mask->sig[1];
    if (word)
        return __builtin_ctz(word) + SIG_WORD_BITS + 1;
    return 0;
}

// sigqueue_alloc_entry for a sender that holds the target's signal lock (interrupts masked,
// one processor: no other charge or take can come between the test and the update): the
// process's own entry, charged in place, when it is free and the user under its limit; any
// other case goes the whole way, which charges, refuses and reports as before.
__always_inline sigqueue* sigqueue_alloc_locked(int sig, task_struct* t, bool override_rlimit)
{
    signal_record* signal = t->signal;
    const cred* c = rcu_dereference(t->real_cred);
    user_record* user = c ? c->user : nullptr;
    if (signal->entry_slot_busy || !user)
        return sigqueue_alloc_entry(sig, t, GFP_ATOMIC, override_rlimit);
    unsigned long next = static_cast<unsigned>(atomic_read(&user->sigpending) + 1);
    if (!override_rlimit && next > __atomic_load_n(&signal->rlim[RLIMIT_SIGPENDING].rlim_cur, __ATOMIC_RELAXED))
        return sigqueue_alloc_entry(sig, t, GFP_ATOMIC, override_rlimit);
    // The user stays referenced exactly while it has pending signals (the root user's record
    // lives for good).
    if (atomic_inc_return(&user->sigpending) == 1 && user != &root_user_record)
        atomic_inc(&user->count);
    signal->entry_slot_busy = true;
    sigqueue* q = &signal->entry_slot;
    list_init(&q->list);
    q->flags = SIGQUEUE_SLOT;
    q->user = user;
    return q;
}

// sigqueue_free_entry for a taker that holds the signal lock, the process's own entry given
// back in place.
__always_inline void sigqueue_free_locked(sigqueue* q)
{
    if (q->flags != SIGQUEUE_SLOT) {
        sigqueue_free_entry(q);
        return;
    }
    user_record* user = q->user;
    if (atomic_dec_and_test(&user->sigpending) && user != &root_user_record)
        user_record_put(user);
    container_of(q, &signal_record::entry_slot)->entry_slot_busy = false;
}

// This system has no task freezer (for suspend or hibernation): no task is ever asked to freeze.
inline bool freezing(const task_struct* t) { return false; }

// signal_pending_recalc_task's test and flag, in place.
__always_inline bool pending_recalc_task(task_struct* t)
{
    // t->frozen is what cgroup_task_frozen reports, read in place: this runs at every
    // dequeue and every mask change, and the call would make it a non-leaf function.
    // The two queues' bits are joined before the mask is applied: one test for both.
    u32 pending0 = t->pending.signal.sig[0], pending1 = t->pending.signal.sig[1];
    if (const signal_record* sig = t->signal) {
        pending0 |= sig->shared_pending.signal.sig[0];
        pending1 |= sig->shared_pending.signal.sig[1];
    }
    if ((t->job_control & (JOBCTL_PENDING_MASK | JOBCTL_TRAP_FREEZE)) ||
        ((pending0 & ~t->blocked.sig[0]) | (pending1 & ~t->blocked.sig[1])) || t->frozen) {
        set_tsk_sigpending(t);
        return true;
    }
    return false;
}

// recalc_sigpending's work in place, for the callers on the delivery and mask paths, where
// the call would cost more than the test: the flag is set when anything is due, and cleared
// (when set) otherwise. The signal lock is held.
__always_inline bool recalc_sigpending_current()
{
    task_struct* t = current;
    if (pending_recalc_task(t))
        return true;
    // A flag that is clear already needs no locked update.
    if (!freezing(t) && signal_pending(t))
        clear_tsk_sigpending(t);
    return false;
}

constexpr u32 SIG_KILL_STOP = (1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1));

// blocked_replace for a thread with others and its flag set: out of line, so that the common
// case keeps no values across a call, and given the set's words, so that the caller's set
// need not be in memory for it.
void blocked_replace_retarget(task_struct* tsk, u32 set0, u32 set1);

// task_blocked_replace's work in place: the blocked set of tsk (the current task) becomes
// `set`, with the signal lock held.
__always_inline void blocked_replace(task_struct* tsk, const sigset_t* set)
{
    // Shared signals this thread stops accepting may have chosen it to wake: another thread
    // that accepts them must see them.
    if (signal_pending(tsk) && !thread_group_empty(tsk)) {
        blocked_replace_retarget(tsk, set->sig[0], set->sig[1]);
        return;
    }
    tsk->blocked = *set;
    recalc_sigpending_current();
}

// current_sigmask_install's work in place: the blocked set becomes `set` (without SIGKILL
// and SIGSTOP already) under the lock; an unchanged set changes nothing.
__always_inline void blocked_install_current(const sigset_t* set)
{
    if (sigequalsets(&current->blocked, set))
        return;
    irq_save_guard lock;
    blocked_replace(current, set);
}

// Removes the signals of `mask` from the process's shared queue and every thread's private one.
void flush_from_all_queues(task_struct* p, const sigset_t* mask);

}  // namespace signal_detail
}  // namespace varnu
