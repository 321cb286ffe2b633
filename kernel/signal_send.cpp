// Signal generation and sending: the permission check, the side effects of stop and continue
// signals, the ignore rules, queueing with information, the choice of the thread to wake and
// the fatal short cut; the kernel's internal senders (forced faults, parent notification,
// timer signals) and the sending system calls.
//
// Every send runs with the target's signal lock (interrupts masked on this build). The
// signal-pending flag is set before the wake-up, so that a task about to sleep sees it.
#include <varnu/pid.h>
#include <varnu/proc_fs.h>
#include <varnu/signal.h>

#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/exit.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/math64.h>
#include <varnu/rcupdate.h>
#include <varnu/user_namespace.h>
#include <varnu/wait.h>

#include "signal_internal.h"

namespace varnu {

using namespace signal_detail;

namespace {

constexpr int CAP_KILL = 5;
constexpr u32 NSEC_PER_CLOCK_TICK = 10000000;  // user-visible clock ticks: 100 per second

const cred* task_objective_cred(const task_struct* t) { return rcu_dereference(t->real_cred); }

user_namespace* task_user_ns(const task_struct* t)
{
    const cred* c = task_objective_cred(t);
    return c ? c->user_ns : &init_user_ns;
}

// The sender has no number in the target's active pid namespace: it sits in an ancestor.
// A running sender always has one in its own active namespace.
bool sender_outside_ns_of(task_struct* t)
{
    if (t == current)
        return false;
    pid_namespace* ns = task_active_pid_ns(t);
    if (ns && ns == task_active_pid_ns(current))
        return false;
    return task_pid_nr_ns(current, ns) == 0;
}

bool sig_task_ignored(task_struct* t, int sig, bool force)
{
    __sighandler_t handler = sig_handler(t, sig);
    // A user handler: every rule below asks for one of the marker values, or for SIGKILL or
    // SIGSTOP, which never have one.
    if (handler != SIG_DFL && handler != SIG_IGN && handler != SIG_KTHREAD_KERNEL && !sig_kernel_only(sig))
        return false;
    if (is_global_init(t) && sig_kernel_only(sig))
        return true;
    if ((t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !(force && sig_kernel_only(sig)))
        return true;
    if ((t->flags & PF_KTHREAD) && handler == SIG_KTHREAD_KERNEL && !force)
        return true;
    return sig_handler_ignored(handler, sig);
}

bool sig_ignored(task_struct* t, int sig, bool force)
{
    // A blocked signal is kept: the handler may change before it is unblocked, and a
    // wait-for-signal call wants to see it.
    if (sigismember(&t->blocked, sig) || sigismember(&t->wait_blocked, sig))
        return false;
    // A tracer sees every signal but SIGKILL.
    if (t->ptrace && sig != SIGKILL)
        return false;
    return sig_task_ignored(t, sig, force);
}

// Whether the default action ends the process: a real-time signal, or a classic one that is
// neither ignored nor stopping by default.
bool sig_fatal(task_struct* t, int sig)
{
    bool terminates = sig >= SIGRT_FIRST || (!sig_kernel_ignore(sig) && !sig_kernel_stop(sig));
    return terminates && sig_handler(t, sig) == SIG_DFL;
}

bool wants_signal(int sig, task_struct* t)
{
    if (sigismember(&t->blocked, sig))
        return false;
    if (t->flags & PF_EXITING)
        return false;
    if (sig == SIGKILL)
        return true;
    if (task_is_stopped_or_traced(t))
        return false;
    return t == current || !signal_pending(t);
}

void signalfd_notify(task_struct* t)
{
    wait_queue_head* wqh = &t->sighand->signalfd_wqh;
    if (waitqueue_active(wqh))
        __wake_up(wqh, TASK_NORMAL, 1, nullptr);
}

// The group-wide signals a fork in progress must also give the new process.
void collect_for_forks(signal_record* signal, int sig)
{
    for (hlist_link* l : hlist_links(&signal->multiprocess)) {
        multiprocess_signals* delayed = container_of(l, &multiprocess_signals::node);
        if (sig == SIGCONT)
            sigdelsetmask(&delayed->signal, SIG_KERNEL_STOP_MASK);
        else if (sig_kernel_stop(sig))
            sigdelset(&delayed->signal, SIGCONT);
        sigaddset(&delayed->signal, sig);
    }
}

void fill_kill_info(siginfo* info, int sig, int code)
{
    *info = {};
    info->si_signo = sig;
    info->si_code = code;
    info->fields.kill.pid = current_id_vnr(PIDTYPE_TGID);
    const cred* c = current_cred();
    info->fields.kill.uid = from_kuid_munged(c->user_ns, c->uid);
}

bool has_si_pid_and_uid(const siginfo* info)
{
    // The codes of user senders (kill's, tkill's, sigqueue's) are zero or negative: their
    // layout needs no table, and all but the timer's and SIGIO's carry a pid and uid.
    if (info->si_code <= 0)
        return info->si_code != SI_TIMER && info->si_code != SI_SIGIO;
    switch (siginfo_layout_of(unsigned(info->si_signo), info->si_code)) {
    case SIL_KILL:
    case SIL_CHLD:
    case SIL_RT:
        return true;
    default:
        return false;
    }
}

int ns_to_clock_ticks(u64 ns) { return int(div_u64(ns, NSEC_PER_CLOCK_TICK)); }

// The thread that tid names in the caller's namespace. A thread signalling itself (raise,
// abort) is the common case, and its own number is at hand without the table lookup.
task_struct* thread_of_vnr(int tid)
{
    if (tid > 0 && tid == current_id_vnr(PIDTYPE_PID))
        return current;
    return pid_find_task_vnr(tid);
}

// tkill, tgkill and rt_tgsigqueueinfo: one thread, found by its id in the caller's namespace.
int signal_send_specific(int tgid, int tid, int sig, siginfo* info)
{
    rcu_read_lock();
    task_struct* p = thread_of_vnr(tid);
    int error = -ESRCH;
    if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
        // To itself a thread may send any valid signal: the permission check's answer for
        // its own thread group, without its call.
        if (p == current)
            error = valid_signal(unsigned(sig)) ? 0 : -EINVAL;
        else
            error = signal_kill_permitted(sig, info, p);
        if (!error && sig) {
            error = signal_send_to_task(sig, info, p, SIG_TARGET_THREAD);
            // The thread died between the lookup and the lock: as if it got the signal.
            if (error == -ESRCH)
                error = 0;
        }
    }
    rcu_read_unlock();
    return error;
}

int kill_proc_info(int sig, siginfo* info, int nr)
{
    rcu_read_lock();
    int error = signal_send_to_pid(sig, info, find_vpid(nr));
    rcu_read_unlock();
    return error;
}

// kill(-1, sig): every process the caller can see but pid 1 and its own.
int kill_every_process(int sig, siginfo* info)
{
    int count = 0;
    int retval = 0;
    for_each_process([&](task_struct* p) {
        if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
            int err = signal_send_checked(sig, info, p, SIG_TARGET_ALL);
            count++;
            if (err != -EPERM)
                retval = err;
        }
    });
    return count ? retval : -ESRCH;
}

int kill_something_info(int sig, siginfo* info, int nr)
{
    if (nr > 0)
        return kill_proc_info(sig, info, nr);
    // -INT_MIN is not a group.
    if (nr == -2147483647 - 1)
        return -ESRCH;
    process_list_guard lock;
    if (nr == -1)
        return kill_every_process(sig, info);
    pid* pgrp = nr ? find_vpid(-nr) : current->signal->pids[PIDTYPE_PGID];
    return signal_send_to_pgrp(sig, info, pgrp);
}

// Whether `ns` is the caller's active pid namespace or one below it.
bool ns_visible_to_current(pid_namespace* ns)
{
    pid_namespace* active = task_active_pid_ns(current);
    for (; ns; ns = ns->parent)
        if (ns == active)
            return true;
    return false;
}

// A forged code (kill's or tkill's) may be given only for oneself.
bool code_reserved_for_kernel(int code) { return code >= 0 || code == SI_TKILL; }

}  // namespace

void signal_detail::flush_from_all_queues(task_struct* p, const sigset_t* mask)
{
    sigqueue_flush_mask(mask, &p->signal->shared_pending);
    for_each_thread_of(p, [&](task_struct* t) { sigqueue_flush_mask(mask, &t->pending); });
}

namespace {

// What a stop signal or SIGCONT does to the process as soon as it is sent.
__noinline void prepare_job_control(int sig, task_struct* p)
{
    signal_record* signal = p->signal;
    if (sig_kernel_stop(sig)) {
        sigset_t cont = sigset_of(SIGCONT);
        flush_from_all_queues(p, &cont);
    } else {
        sigset_t stops = sigset_of_mask(SIG_KERNEL_STOP_MASK);
        flush_from_all_queues(p, &stops);
        for_each_thread_of(p, [](task_struct* t) {
            job_control_clear_pending(t, JOBCTL_STOP_PENDING);
            if (!(t->ptrace & PT_SEIZED))
                wake_up_state(t, __TASK_STOPPED);
            else
                ptrace_seized_trap_notify(t);
        });
        // The first thread of the process through delivery tells the parent: of the continue
        // when the stop had completed, of the stop when it had not.
        u32 why = 0;
        if (signal->flags & SIGNAL_STOP_STOPPED)
            why = SIGNAL_STOP_CONTINUED | SIGNAL_CLD_CONTINUED;
        else if (signal->group_stop_count)
            why = SIGNAL_STOP_CONTINUED | SIGNAL_CLD_STOPPED;
        if (why) {
            signal_set_stop_flags(signal, why);
            signal->group_stop_count = 0;
            signal->group_exit_code = 0;
        }
    }
}

}  // namespace

bool signal_prepare(int sig, task_struct* p, bool force)
{
    signal_record* signal = p->signal;
    if (signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
        // While the core is written only SIGKILL matters; during a group exit the ignore
        // rules still apply.
        if (!(signal->flags & SIGNAL_GROUP_EXIT))
            return sig == SIGKILL;
    } else if (sig_kernel_stop(sig) || sig == SIGCONT) {
        prepare_job_control(sig, p);
    }
    return !sig_ignored(p, sig, force);
}

namespace {

// The queueing itself, for senders that fill the entry's information in place. kill_code: a
// classic signal from the kernel or kill, which may go over the pending limit (it takes at
// most one entry per queue anyway); keep_info: a real-time signal whose entry cannot be had
// must fail with -EAGAIN rather than be pending without its information.
template <typename Fill>
__always_inline int queue_filled(int sig, task_struct* t, unsigned kind, bool force, bool kill_code, bool keep_info,
                                 Fill fill)
{
    // A signal with a user handler, no group exit or dump under way and no job-control
    // effect is never ignored (sig_task_ignored's first test): signal_prepare's answer
    // without its call.
    __sighandler_t handler = sig_handler(t, sig);
    bool user_handler = handler != SIG_DFL && handler != SIG_IGN && handler != SIG_KTHREAD_KERNEL;
    bool plain = user_handler && !sig_kernel_only(sig) && !sig_kernel_stop(sig) && sig != SIGCONT &&
                 !(t->signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP));
    if (!plain && !signal_prepare(sig, t, force))
        return 0;
    sigpending* pending = kind != SIG_TARGET_THREAD ? &t->signal->shared_pending : &t->pending;
    // At most one instance of each classic signal is pending per queue.
    if (sig < SIGRT_FIRST && sigismember(&pending->signal, sig))
        return 0;

    // SIGKILL and kernel threads need no information.
    if (sig != SIGKILL && !(t->flags & PF_KTHREAD)) {
        sigqueue* q = sigqueue_alloc_locked(sig, t, sig < SIGRT_FIRST && kill_code);
        if (q) {
            list_push_back(&q->list, &pending->list);
            fill(&q->info);
        } else if (sig >= SIGRT_FIRST && keep_info) {
            return -EAGAIN;
        }
        // Otherwise the signal is pending without information.
    }

    signalfd_notify(t);
    sigaddset(&pending->signal, sig);
    if (kind == SIG_TARGET_PGRP || kind == SIG_TARGET_SESSION || kind == SIG_TARGET_ALL)
        collect_for_forks(t->signal, sig);
    // A target that takes the signal itself, with a handler (so it is not fatal): what
    // signal_complete would do, without its call.
    if (plain && wants_signal(sig, t))
        signal_wake_task_state(t, sig == SIGKILL ? TASK_WAKEKILL : 0);
    else
        signal_complete(sig, t, kind);
    return 0;
}

}  // namespace

int signal_queue_locked(int sig, siginfo* info, task_struct* t, unsigned kind, bool force)
{
    bool special = is_si_special(info);
    return queue_filled(sig, t, kind, force, special || info->si_code >= 0, !special && info->si_code != SI_USER,
                        [&](siginfo* to) {
                            if (info == SEND_SIG_NOINFO) {
                                *to = {};
                                to->si_signo = sig;
                                to->si_code = SI_USER;
                                rcu_read_lock();
                                to->fields.kill.pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
                                to->fields.kill.uid = from_kuid_munged(task_user_ns(t), current_uid());
                                rcu_read_unlock();
                            } else if (info == SEND_SIG_PRIV) {
                                *to = {};
                                to->si_signo = sig;
                                to->si_code = SI_KERNEL;
                            } else {
                                *to = *info;
                            }
                        });
}

void signal_complete(int sig, task_struct* p, unsigned kind)
{
    signal_record* signal = p->signal;
    task_struct* t;
    if (wants_signal(sig, p)) {
        t = p;
    } else if (kind == SIG_TARGET_THREAD || thread_group_empty(p)) {
        return;  // it waits in the queue until a thread takes it
    } else {
        t = signal->curr_target;
        while (!wants_signal(sig, t)) {
            t = next_thread(t);
            if (t == signal->curr_target)
                return;
        }
        signal->curr_target = t;
    }

    // A fatal signal kills the whole process at once, before any thread runs: every thread
    // gets SIGKILL. A core dump needs the thread that dequeues it, so it goes the long way.
    if (sig_fatal(p, sig) && !(signal->flags & SIGNAL_GROUP_EXIT) && !sigismember(&t->wait_blocked, sig) &&
        (sig == SIGKILL || !p->ptrace) && !sig_kernel_coredump(sig)) {
        signal->flags = SIGNAL_GROUP_EXIT;
        signal->group_exit_code = sig;
        signal->group_stop_count = 0;
        for_each_thread_of(p, [](task_struct* th) {
            job_control_clear_pending(th, JOBCTL_PENDING_MASK);
            sigaddset(&th->pending.signal, SIGKILL);
            signal_wake_task_state(th, TASK_WAKEKILL);
        });
        return;
    }
    signal_wake_task_state(t, sig == SIGKILL ? TASK_WAKEKILL : 0);
}

int signal_send_locked(int sig, siginfo* info, task_struct* t, unsigned kind)
{
    bool force = false;
    if (info == SEND_SIG_NOINFO) {
        // Sent from an ancestor namespace: the target's own rules (unkillable init) yield.
        force = sender_outside_ns_of(t);
    } else if (info == SEND_SIG_PRIV) {
        force = true;
    } else if (has_si_pid_and_uid(info)) {
        rcu_read_lock();
        user_namespace* t_user_ns = task_user_ns(t);
        if (current_user_ns() != t_user_ns) {
            kuid_t uid = make_kuid(current_user_ns(), info->fields.kill.uid);
            info->fields.kill.uid = from_kuid_munged(t_user_ns, uid);
        }
        rcu_read_unlock();
        force = info->si_code == SI_KERNEL;
        if (sender_outside_ns_of(t)) {
            info->fields.kill.pid = 0;
            force = true;
        }
    }
    return signal_queue_locked(sig, info, t, kind, force);
}

int group_send_signal_locked(int sig, siginfo* info, task_struct* p)
{
    return signal_send_locked(sig, info, p, SIG_TARGET_PROCESS);
}

int signal_send_to_task(int sig, siginfo* info, task_struct* p, unsigned kind)
{
    unsigned long flags;
    if (!task_sighand_lock(p, &flags))
        return -ESRCH;
    int ret = signal_send_locked(sig, info, p, kind);
    task_sighand_unlock(p, &flags);
    return ret;
}

int signal_kill_permitted(int sig, siginfo* info, task_struct* t)
{
    if (!valid_signal(unsigned(sig)))
        return -EINVAL;
    if (!si_fromuser(info))
        return 0;
    if (same_thread_group(current, t))
        return 0;

    rcu_read_lock();
    const cred* c = current_cred();
    const cred* tc = task_objective_cred(t);
    bool allowed = uid_eq(c->euid, tc->suid) || uid_eq(c->euid, tc->uid) || uid_eq(c->uid, tc->suid) ||
                   uid_eq(c->uid, tc->uid) || ns_capable(tc->user_ns, CAP_KILL);
    rcu_read_unlock();
    if (allowed)
        return 0;
    // Job control within a session: SIGCONT needs no credentials.
    if (sig == SIGCONT) {
        pid* sess = t->signal->pids[PIDTYPE_SID];
        if (!sess || sess == current->signal->pids[PIDTYPE_SID])
            return 0;
    }
    return -EPERM;
}

int signal_send_checked(int sig, siginfo* info, task_struct* p, unsigned kind)
{
    rcu_read_lock();
    int ret = signal_kill_permitted(sig, info, p);
    if (!ret && sig)
        ret = signal_send_to_task(sig, info, p, kind);
    rcu_read_unlock();
    return ret;
}

int signal_send_to_pid(int sig, siginfo* info, pid* nr)
{
    task_struct* prev = nullptr;
    for (;;) {
        rcu_read_lock();
        task_struct* p = pid_task(nr, PIDTYPE_PID);
        int error = -ESRCH;
        if (p)
            error = signal_send_checked(sig, info, p, SIG_TARGET_PROCESS);
        rcu_read_unlock();
        // The task released its handlers between lookup and lock: the pid may name its
        // successor by now (an exec by another thread). The same task again means nothing
        // changed, and asking again could not end.
        if (!p || error != -ESRCH || p == prev)
            return error;
        prev = p;
    }
}

int signal_send_to_pgrp(int sig, siginfo* info, pid* pgrp)
{
    if (!pgrp)
        return -ESRCH;
    bool success = false;
    int retval = -ESRCH;
    for_each_pgrp_member(pgrp, [&](task_struct* p) {
        int err = signal_send_checked(sig, info, p, SIG_TARGET_PGRP);
        success |= !err;
        retval = err;
    });
    return success ? 0 : retval;
}

int kill_pgrp(pid* pgrp, int sig, int priv)
{
    process_list_guard lock;
    return signal_send_to_pgrp(sig, si_marker(priv), pgrp);
}

int kill_pid(pid* p, int sig, int priv)
{
    return signal_send_to_pid(sig, si_marker(priv), p);
}

int send_sig_info(int sig, siginfo* info, task_struct* p)
{
    if (!valid_signal(unsigned(sig)))
        return -EINVAL;
    return signal_send_to_task(sig, info, p, SIG_TARGET_THREAD);
}

int send_sig(int sig, task_struct* p, int priv)
{
    return send_sig_info(sig, si_marker(priv), p);
}

int send_sig_mceerr(int code, void __user* addr, short lsb, task_struct* t)
{
    WARN_ON(code != BUS_MCEERR_AO && code != BUS_MCEERR_AR);
    siginfo info = {};
    info.si_signo = SIGBUS;
    info.si_code = code;
    info.fields.sigfault.addr = unsigned(reinterpret_cast<unsigned long>(addr));
    info.fields.sigfault.addr_lsb = lsb;
    return send_sig_info(info.si_signo, &info, t);
}

int kill_pid_usb_asyncio(int sig, int errno_value, unsigned long addr, pid* nr, const cred* c)
{
    if (!valid_signal(unsigned(sig)))
        return -EINVAL;
    siginfo info = {};
    info.si_signo = sig;
    info.si_errno = errno_value;
    info.si_code = SI_ASYNCIO;
    info.fields.sigfault.addr = unsigned(addr);

    rcu_read_lock();
    int ret = -ESRCH;
    task_struct* p = pid_task(nr, PIDTYPE_PID);
    if (p) {
        const cred* tc = task_objective_cred(p);
        // The credentials of the opener of the device, not the current task's, and no
        // capability override: the completion may arrive long after they changed.
        if (!uid_eq(c->euid, tc->suid) && !uid_eq(c->euid, tc->uid) && !uid_eq(c->uid, tc->suid) &&
            !uid_eq(c->uid, tc->uid)) {
            ret = -EPERM;
        } else if (!sig) {
            ret = 0;
        } else {
            unsigned long flags;
            if (task_sighand_lock(p, &flags)) {
                ret = signal_queue_locked(sig, &info, p, SIG_TARGET_PROCESS, false);
                task_sighand_unlock(p, &flags);
            }
        }
    }
    rcu_read_unlock();
    return ret;
}

int signal_force_on_task(siginfo* info, task_struct* t)
{
    int sig = info->si_signo;
    irq_save_guard lock;
    signal_action* action = &t->sighand->action[sig - 1];
    bool ignored = action->handler == SIG_IGN;
    bool blocked = sigismember(&t->blocked, sig);
    // A fault the task blocks or ignores would come back at once: it gets the default.
    if (blocked || ignored) {
        action->handler = SIG_DFL;
        if (blocked) {
            sigdelset(&t->blocked, sig);
            signal_wake_if_pending(t);
        }
    }
    if (action->handler == SIG_DFL && !t->ptrace)
        t->signal->flags &= ~SIGNAL_UNKILLABLE;
    return signal_send_locked(sig, info, t, SIG_TARGET_THREAD);
}

int signal_force_info(siginfo* info)
{
    return signal_force_on_task(info, current);
}

void force_sig(int sig)
{
    siginfo info = {};
    info.si_signo = sig;
    info.si_code = SI_KERNEL;
    (void)signal_force_info(&info);
}

void signal_force_segv(int sig)
{
    // A bad frame for a SIGSEGV handler: that handler cannot be run again.
    if (sig == SIGSEGV) {
        irq_save_guard lock;
        current->sighand->action[sig - 1].handler = SIG_DFL;
    }
    force_sig(SIGSEGV);
}

int signal_force_fault(int sig, int code, unsigned long addr)
{
    siginfo info = {};
    info.si_signo = sig;
    info.si_code = code;
    info.fields.sigfault.addr = unsigned(addr);
    return signal_force_info(&info);
}

int signal_force_mceerr(int code, unsigned long addr, short lsb)
{
    WARN_ON(code != BUS_MCEERR_AO && code != BUS_MCEERR_AR);
    siginfo info = {};
    info.si_signo = SIGBUS;
    info.si_code = code;
    info.fields.sigfault.addr = unsigned(addr);
    info.fields.sigfault.addr_lsb = lsb;
    return signal_force_info(&info);
}

int signal_force_pkey_fault(unsigned long addr, u32 pkey)
{
    siginfo info = {};
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_PKUERR;
    info.fields.sigfault.addr = unsigned(addr);
    info.fields.sigfault.pkey = pkey;
    return signal_force_info(&info);
}

int signal_zap_other_threads(task_struct* p)
{
    int count = 0;
    p->signal->group_stop_count = 0;
    for (task_struct* t = next_thread(p); t != p; t = next_thread(t)) {
        job_control_clear_pending(t, JOBCTL_PENDING_MASK);
        count++;
        // Already dying: it needs no SIGKILL.
        if (t->exit_state)
            continue;
        sigaddset(&t->pending.signal, SIGKILL);
        signal_wake_task_state(t, TASK_WAKEKILL);
    }
    return count;
}

void signal_wake_task_state(task_struct* t, long extra_state)
{
    set_tsk_sigpending(t);
    // The wake-up changes nothing for a task in none of these states (a running one, such
    // as a thread signalling itself): the flag, set first, is what it sees before it sleeps.
    if (__atomic_load_n(&t->state, __ATOMIC_RELAXED) & (TASK_INTERRUPTIBLE | extra_state))
        wake_up_state(t, TASK_INTERRUPTIBLE | extra_state);
}

void signal_wake_if_pending(task_struct* t)
{
    if (signal_pending_recalc_task(t))
        signal_wake_task_state(t, 0);
}

sigqueue* sigqueue_alloc_prealloc()
{
    sigqueue* q = sigqueue_alloc_entry(-1, current, GFP_KERNEL, false);
    if (q)
        q->flags |= SIGQUEUE_PREALLOC;
    return q;
}

void sigqueue_release(sigqueue* q)
{
    if (WARN_ON(!(q->flags & SIGQUEUE_PREALLOC)))
        return;
    irq_save_guard lock;
    q->flags &= ~SIGQUEUE_PREALLOC;
    // A queued entry is freed by whoever takes it off its queue.
    if (list_empty(&q->list))
        sigqueue_free_entry(q);
}

int sigqueue_send_prealloc(sigqueue* q, pid* target, unsigned kind)
{
    WARN_ON(!(q->flags & SIGQUEUE_PREALLOC));
    int sig = q->info.si_signo;
    rcu_read_lock();
    task_struct* t = pid_task(target, kind == SIG_TARGET_THREAD ? PIDTYPE_PID : PIDTYPE_TGID);
    unsigned long flags;
    if (!t || !task_sighand_lock(t, &flags)) {
        rcu_read_unlock();
        return -1;
    }
    int ret = 1;
    if (signal_prepare(sig, t, false)) {
        ret = 0;
        if (!list_empty(&q->list)) {
            // Still queued from the last expiry: count the overrun instead of queueing again.
            WARN_ON(q->info.si_code != SI_TIMER);
            q->info.fields.timer.overrun++;
        } else {
            q->info.fields.timer.overrun = 0;
            signalfd_notify(t);
            sigpending* pending = kind == SIG_TARGET_THREAD ? &t->pending : &t->signal->shared_pending;
            list_push_back(&q->list, &pending->list);
            sigaddset(&pending->signal, sig);
            signal_complete(sig, t, kind);
        }
    }
    task_sighand_unlock(t, &flags);
    rcu_read_unlock();
    return ret;
}

bool parent_notify_exit(task_struct* tsk, int sig)
{
    WARN_ON(sig == -1);
    WARN_ON(task_is_stopped_or_traced(tsk));
    WARN_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

    if (tsk->thread_pid)
        wake_up_all(&tsk->thread_pid->wait_pidfd);

    task_struct* parent = tsk->parent;
    // A parent that has run a new program expects SIGCHLD, whatever the child asked for.
    if (sig != SIGCHLD && tsk->parent_exec_serial != parent->own_exec_serial)
        sig = SIGCHLD;

    siginfo info = {};
    info.si_signo = sig;
    rcu_read_lock();
    info.fields.sigchld.pid = task_pid_nr_ns(tsk, task_active_pid_ns(parent));
    const cred* tc = task_objective_cred(tsk);
    info.fields.sigchld.uid = tc ? from_kuid_munged(task_user_ns(parent), tc->uid) : 0;
    rcu_read_unlock();
    info.fields.sigchld.utime = ns_to_clock_ticks(tsk->utime + tsk->signal->utime);
    info.fields.sigchld.stime = ns_to_clock_ticks(tsk->stime + tsk->signal->stime);
    int code = tsk->exit_code;
    if (code & 0x80) {
        info.si_code = CLD_DUMPED;
        info.fields.sigchld.status = code & 0x7f;
    } else if (code & 0x7f) {
        info.si_code = CLD_KILLED;
        info.fields.sigchld.status = code & 0x7f;
    } else {
        info.si_code = CLD_EXITED;
        info.fields.sigchld.status = code >> 8;
    }

    bool autoreap = false;
    unsigned long flags;
    sighand_record* psig = task_sighand_lock(parent, &flags);
    if (!psig)
        return false;
    if (!tsk->ptrace && sig == SIGCHLD) {
        const signal_action& act = psig->action[SIGCHLD - 1];
        if (act.handler == SIG_IGN || (act.flags & SA_NOCLDWAIT)) {
            // The child reaps itself; a parent that ignores SIGCHLD is not even told.
            autoreap = true;
            if (act.handler == SIG_IGN)
                sig = 0;
        }
    }
    if (sig > 0 && valid_signal(unsigned(sig)))
        (void)signal_queue_locked(sig, &info, parent, SIG_TARGET_PROCESS, false);
    wake_up_parent(tsk, parent);
    task_sighand_unlock(parent, &flags);
    return autoreap;
}

void parent_notify_stop(task_struct* tsk, bool for_ptracer, int why)
{
    task_struct* parent;
    if (for_ptracer) {
        parent = tsk->parent;
    } else {
        tsk = tsk->group_leader;
        parent = tsk->real_parent;
    }

    siginfo info = {};
    info.si_signo = SIGCHLD;
    info.si_code = why;
    rcu_read_lock();
    info.fields.sigchld.pid = task_pid_nr_ns(tsk, task_active_pid_ns(parent));
    const cred* tc = task_objective_cred(tsk);
    info.fields.sigchld.uid = tc ? from_kuid_munged(task_user_ns(parent), tc->uid) : 0;
    rcu_read_unlock();
    info.fields.sigchld.utime = ns_to_clock_ticks(tsk->utime);
    info.fields.sigchld.stime = ns_to_clock_ticks(tsk->stime);
    switch (why) {
    case CLD_CONTINUED:
        info.fields.sigchld.status = SIGCONT;
        break;
    case CLD_STOPPED:
        info.fields.sigchld.status = tsk->signal->group_exit_code & 0x7f;
        break;
    case CLD_TRAPPED:
        info.fields.sigchld.status = tsk->exit_code & 0x7f;
        break;
    default:
        WARN_ON(1);
        return;
    }

    unsigned long flags;
    sighand_record* sighand = task_sighand_lock(parent, &flags);
    if (!sighand)
        return;
    const signal_action& act = sighand->action[SIGCHLD - 1];
    if (act.handler != SIG_IGN && !(act.flags & SA_NOCLDSTOP))
        (void)group_send_signal_locked(SIGCHLD, &info, parent);
    // A waiting parent is woken even when it asked for no signal.
    wake_up_parent(tsk, parent);
    task_sighand_unlock(parent, &flags);
}

// ---- system calls ----

namespace {

// tkill and tgkill of the caller's own thread (raise, abort): the permission check's answer
// for its own thread group is "valid signal", the lookup is the caller, and its information
// (the fields fill_kill_info gives, in the caller's own namespaces) is written straight into
// the queue entry rather than built on the stack and copied in. tgid_nr: the caller's
// current_id_vnr(PIDTYPE_TGID), which the system calls have at hand. The code is tkill's.
int signal_send_self(int sig, int tgid_nr)
{
    constexpr int code = SI_TKILL;
    if (!valid_signal(unsigned(sig)))
        return -EINVAL;
    if (!sig)
        return 0;
    task_struct* t = current;
    // The signal lock of the caller's own handler record: with interrupts masked on this
    // one-processor build nothing can replace the record under us, so task_sighand_lock's
    // read-and-recheck loop (for another task's record) comes down to one test. Handlers
    // already released: as if the signal had been taken.
    unsigned long flags = local_irq_save();
    if (!t->sighand) {
        local_irq_restore(flags);
        return 0;
    }
    int ret = queue_filled(sig, t, SIG_TARGET_THREAD, code == SI_KERNEL, code >= 0, code != SI_USER, [&](siginfo* to) {
        // fill_kill_info's fields, with the caller's subjective credentials read in place.
        const cred* c = t->cred;
        *to = {};
        to->si_signo = sig;
        to->si_code = code;
        to->fields.kill.pid = tgid_nr;
        to->fields.kill.uid = from_kuid_munged(c->user_ns, c->uid);
        // Seen from its own objective credentials' namespace, which is the subjective ones'
        // unless an override is in force.
        if (c != t->real_cred) {
            rcu_read_lock();
            user_namespace* own = task_user_ns(t);
            if (c->user_ns != own)
                to->fields.kill.uid = from_kuid_munged(own, make_kuid(c->user_ns, to->fields.kill.uid));
            rcu_read_unlock();
        }
    });
    task_sighand_unlock(t, &flags);
    return ret;
}

}  // namespace


long sys_kill(int nr, int sig)
{
    siginfo info;
    fill_kill_info(&info, sig, SI_USER);
    return kill_something_info(sig, &info, nr);
}

long sys_tkill(int tid, int sig)
{
    if (tid <= 0)
        return -EINVAL;
    if (tid == current_id_vnr(PIDTYPE_PID)) {
        // A thread whose record is also its group's (a single-threaded process, a group
        // leader) has its group's number in tid already.
        const task_struct* t = current;
        bool leader = t->thread_pid == t->signal->pids[PIDTYPE_TGID];
        return signal_send_self(sig, leader ? tid : current_id_vnr(PIDTYPE_TGID));
    }
    siginfo info;
    fill_kill_info(&info, sig, SI_TKILL);
    return signal_send_specific(0, tid, sig, &info);
}

long sys_tgkill(int tgid, int tid, int sig)
{
    if (tid <= 0 || tgid <= 0)
        return -EINVAL;
    if (tid == current_id_vnr(PIDTYPE_PID) && tgid == current_id_vnr(PIDTYPE_TGID))
        return signal_send_self(sig, tgid);
    siginfo info;
    fill_kill_info(&info, sig, SI_TKILL);
    return signal_send_specific(tgid, tid, sig, &info);
}

long sys_rt_sigqueueinfo(int nr, int sig, siginfo_t __user* uinfo)
{
    siginfo info;
    int ret = siginfo_copy_from_user_signo(sig, &info, uinfo);
    if (ret)
        return ret;
    // Another process must not be sent what looks like kill or tkill from the kernel.
    if (code_reserved_for_kernel(info.si_code) && task_pid_vnr(current) != nr)
        return -EPERM;
    return kill_proc_info(sig, &info, nr);
}

long sys_rt_tgsigqueueinfo(int tgid, int tid, int sig, siginfo_t __user* uinfo)
{
    siginfo info;
    int ret = siginfo_copy_from_user_signo(sig, &info, uinfo);
    if (ret)
        return ret;
    if (tid <= 0 || tgid <= 0)
        return -EINVAL;
    if (code_reserved_for_kernel(info.si_code) && task_pid_vnr(current) != tid)
        return -EPERM;
    return signal_send_specific(tgid, tid, sig, &info);
}

long sys_pidfd_send_signal(int pidfd, int sig, siginfo_t __user* uinfo, unsigned flags)
{
    if (flags)
        return -EINVAL;
    filp* file = fget(unsigned(pidfd));
    if (!file)
        return -EBADF;
    int ret;
    pid* target = pidfd_file_pid(file);
    if (IS_ERR(target))
        target = proc_process_dir_file_pid(file);
    siginfo info;
    if (IS_ERR(target)) {
        ret = int(PTR_ERR(target));
    } else if (!ns_visible_to_current(ns_of_pid(target))) {
        ret = -EINVAL;
    } else if (uinfo) {
        ret = siginfo_copy_from_user(&info, uinfo);
        if (!ret && info.si_signo != sig)
            ret = -EINVAL;
        else if (!ret && target != current->thread_pid && code_reserved_for_kernel(info.si_code))
            ret = -EPERM;
        if (!ret)
            ret = signal_send_to_pid(sig, &info, target);
    } else {
        fill_kill_info(&info, sig, SI_USER);
        ret = signal_send_to_pid(sig, &info, target);
    }
    fput(file);
    return ret;
}

}  // namespace varnu
