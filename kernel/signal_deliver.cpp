// Signal delivery, group stop and job control: the loop the return-to-user path runs while
// the signal-pending flag is set (stops, traps, the dequeue order, the default actions), the
// per-task job-control bits and the group-stop protocol, the exit-time hand-off of pending
// work and the handler resets of exec and kernel threads.
//
// signal_get_to_deliver takes the signal lock by masking interrupts (the lock of this build)
// and releases it, enabling them, around every notification, the orphan check and every
// sleep, reading the state again afterwards; it returns with the interrupt state it found.
#include <varnu/cgroup.h>
#include <varnu/signal.h>

#include <varnu/bug.h>
#include <varnu/coredump.h>
#include <varnu/exit.h>
#include <varnu/posix-timers.h>
#include <varnu/printk.h>
#include <varnu/ptrace.h>
#include <varnu/task_work.h>
#include <varnu/wait_bit.h>

#include <asm/syscall.h>
#include <asm/word_block.h>

#include "signal_internal.h"

namespace varnu {

using namespace signal_detail;

namespace {

constexpr int JOBCTL_TRAPPING_BIT = 21;

void signal_lock() { local_irq_disable(); }
void signal_unlock() { local_irq_enable(); }

bool has_pending_signals(const sigset_t* signal, const sigset_t* blocked)
{
    return (signal->sig[0] & ~blocked->sig[0]) | (signal->sig[1] & ~blocked->sig[1]);
}

bool group_exiting(const signal_record* sig)
{
    return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task;
}

// A fault of the task's own making comes before anything else queued for it.
int dequeue_synchronous_signal(siginfo* info)
{
    task_struct* tsk = current;
    sigpending* pending = &tsk->pending;
    if (!((pending->signal.sig[0] & ~tsk->blocked.sig[0]) & SIG_FAULT_MASK))
        return 0;
    sigqueue* sync = nullptr;
    for (sigqueue* q : list_entries(&pending->list, &sigqueue::list)) {
        if (q->info.si_code > SI_USER && sig_fault(q->info.si_signo)) {
            sync = q;
            break;
        }
    }
    if (!sync)
        return 0;
    int sig = sync->info.si_signo;
    bool another = false;
    for (list_head* l = sync->list.next; l != &pending->list; l = l->next)
        if (list_entry(l, &sigqueue::list)->info.si_signo == sig)
            another = true;
    if (!another) {
        sigdelset(&pending->signal, sig);
        recalc_sigpending();
    }
    list_unlink_init(&sync->list);
    *info = sync->info;
    sigqueue_free_entry(sync);
    return sig;
}

// The trap of a traced task that has to stop for job control (signal lock held, released).
void do_jobctl_trap()
{
    task_struct* tsk = current;
    signal_record* signal = tsk->signal;
    int signr = int(tsk->job_control & JOBCTL_STOP_SIGMASK);
    if (tsk->ptrace & PT_SEIZED) {
        // A trap outside any group stop (an interrupt) reports SIGTRAP.
        if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED))
            signr = SIGTRAP;
        WARN_ON_ONCE(!signr);
        ptrace_notify_locked(signr, signr | int(PTRACE_EVENT_STOP << 8), CLD_STOPPED);
    } else {
        WARN_ON_ONCE(!signr);
        ptrace_enter_stop(signr, CLD_STOPPED, false, nullptr);
        tsk->exit_code = 0;
    }
    signal_unlock();
}

// The control group freezes this task (signal lock held, released).
void do_freezer_trap()
{
    task_struct* tsk = current;
    if ((tsk->job_control & (JOBCTL_PENDING_MASK | JOBCTL_TRAP_FREEZE)) != JOBCTL_TRAP_FREEZE) {
        signal_unlock();
        return;
    }
    // The flag is cleared so that the sleep is not cut short; a real signal sets it again.
    tsk->state = TASK_INTERRUPTIBLE;
    clear_tsk_sigpending(tsk);
    signal_unlock();
    cgroup_enter_frozen();
    schedule();
}

void print_fatal_signal(int signr)
{
    printk(KERN_INFO "potentially unexpected fatal signal %d.\n", signr);
    if (exception_regs* regs = task_user_regs(current))
        arch_dump_registers(regs);
}

// The default action ends the process (signal lock released).
[[noreturn]] void signal_fatal(signal_delivery* ksig)
{
    task_struct* tsk = current;
    if (cgroup_task_frozen(tsk))
        cgroup_leave_frozen(true);
    tsk->flags |= PF_SIGNALED;
    int signr = ksig->info.si_signo;
    if (sig_kernel_coredump(signr)) {
        if (print_fatal_signals)
            print_fatal_signal(signr);
        do_coredump(&ksig->info);
    }
    group_exit(signr);
}

}  // namespace

int signal_next_pending(const sigpending* pending, const sigset_t* mask)
{
    return next_pending(pending, mask);
}

namespace {

// signal_collect's work, in place on delivery's short way.
__always_inline void collect(int sig, sigpending* list, siginfo* info, bool* rearm)
{
    sigqueue* first = nullptr;
    bool another = false;
    for (sigqueue* q : list_entries(&list->list, &sigqueue::list)) {
        if (q->info.si_signo != sig)
            continue;
        if (first) {
            another = true;
            break;
        }
        first = q;
    }
    // Another instance keeps the signal pending.
    if (!another)
        sigdelset(&list->signal, sig);
    if (first) {
        list_unlink_init(&first->list);
        word_block_copy<sizeof(*info)>(info, &first->info);
        *rearm = (first->flags & SIGQUEUE_PREALLOC) && info->si_code == SI_TIMER && info->fields.timer.sys_private;
        sigqueue_free_locked(first);
    } else {
        // Pending without an entry: no entry could be had, or the signal needs none.
        *info = {};
        info->si_signo = sig;
        info->si_code = SI_USER;
    }
}

}  // namespace

void signal_collect(int sig, sigpending* list, siginfo* info, bool* rearm)
{
    collect(sig, list, info, rearm);
}

namespace {

// Takes signal signr, which the caller found pending and unmasked in the thread's own queue
// (shared false) or in the process's.
__always_inline int dequeue_found(task_struct* tsk, int signr, bool shared, siginfo* info)
{
    bool rearm = false;
    if (!shared) {
        collect(signr, &tsk->pending, info, &rearm);
    } else {
        collect(signr, &tsk->signal->shared_pending, info, &rearm);
        // The real interval timer re-arms only when its signal is taken, so a process that
        // never takes SIGALRM is not woken for nothing.
        if (signr == SIGALRM)
            itimer_real_rearm_on_dequeue(tsk->signal);
    }
    recalc_sigpending_current();
    // A SIGCONT arriving after this clears the bit, so a stale stop is not carried out.
    if (sig_kernel_stop(signr))
        current->job_control |= JOBCTL_STOP_DEQUEUED;
    if (rearm) {
        posix_timer_rearm_signal(info);
        info->fields.timer.sys_private = 0;
    }
    return signr;
}

}  // namespace

int dequeue_signal(task_struct* tsk, const sigset_t* mask, siginfo* info)
{
    int signr = signal_next_pending(&tsk->pending, mask);
    if (signr)
        return dequeue_found(tsk, signr, false, info);
    signr = signal_next_pending(&tsk->signal->shared_pending, mask);
    if (!signr) {
        recalc_sigpending();
        return 0;
    }
    return dequeue_found(tsk, signr, true, info);
}

bool job_control_set_pending(task_struct* t, unsigned long mask)
{
    constexpr unsigned long allowed = JOBCTL_STOP_SIGMASK | JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME |
                                      JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY | JOBCTL_TRAPPING;
    WARN_ON_ONCE(mask & ~allowed);
    WARN_ON_ONCE((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK));
    if (fatal_signal_pending(t) || (t->flags & PF_EXITING))
        return false;
    if (mask & JOBCTL_STOP_SIGMASK)
        t->job_control &= ~JOBCTL_STOP_SIGMASK;
    t->job_control |= mask;
    return true;
}

void job_control_clear_trapping(task_struct* t)
{
    if (t->job_control & JOBCTL_TRAPPING) {
        t->job_control &= ~JOBCTL_TRAPPING;
        wake_up_bit(&t->job_control, JOBCTL_TRAPPING_BIT);
    }
}

void job_control_clear_pending(task_struct* t, unsigned long mask)
{
    WARN_ON_ONCE(mask & ~JOBCTL_PENDING_MASK);
    if (mask & JOBCTL_STOP_PENDING)
        mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
    t->job_control &= ~mask;
    if (!(t->job_control & JOBCTL_PENDING_MASK))
        job_control_clear_trapping(t);
}

bool group_stop_participate(task_struct* t)
{
    signal_record* sig = t->signal;
    bool consume = t->job_control & JOBCTL_STOP_CONSUME;
    WARN_ON_ONCE(!(t->job_control & JOBCTL_STOP_PENDING));
    job_control_clear_pending(t, JOBCTL_STOP_PENDING);
    if (!consume)
        return false;
    if (!WARN_ON_ONCE(sig->group_stop_count == 0))
        sig->group_stop_count--;
    // The last thread to stop completes the stop and tells the parent.
    if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
        signal_set_stop_flags(sig, SIGNAL_STOP_STOPPED);
        return true;
    }
    return false;
}

void task_join_group_stop(task_struct* t)
{
    unsigned long mask = current->job_control & JOBCTL_STOP_SIGMASK;
    signal_record* sig = current->signal;
    irq_save_guard lock;
    if (sig->group_stop_count) {
        sig->group_stop_count++;
        mask |= JOBCTL_STOP_CONSUME;
    } else if (!(sig->flags & SIGNAL_STOP_STOPPED)) {
        return;
    }
    // A new thread of a stopped process stops too, without counting in a finished stop.
    (void)job_control_set_pending(t, mask | JOBCTL_STOP_PENDING);
}

bool signal_do_stop(int signr)
{
    task_struct* tsk = current;
    signal_record* sig = tsk->signal;
    if (!(tsk->job_control & JOBCTL_STOP_PENDING)) {
        constexpr unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
        WARN_ON_ONCE(unsigned(signr) & ~JOBCTL_STOP_SIGMASK);
        if (!(tsk->job_control & JOBCTL_STOP_DEQUEUED) || group_exiting(sig))
            return false;
        // A stop while already stopped keeps the signal the parent was told of.
        if (!(sig->flags & SIGNAL_STOP_STOPPED))
            sig->group_exit_code = signr;
        sig->group_stop_count = 0;
        if (job_control_set_pending(tsk, unsigned(signr) | gstop))
            sig->group_stop_count++;
        for (task_struct* t = next_thread(tsk); t != tsk; t = next_thread(t)) {
            if ((t->state & __TASK_STOPPED) || !job_control_set_pending(t, unsigned(signr) | gstop))
                continue;
            sig->group_stop_count++;
            if (t->ptrace & PT_SEIZED)
                ptrace_seized_trap_notify(t);
            else
                signal_wake_task_state(t, 0);
        }
    }

    if (tsk->ptrace) {
        // A traced task stops as traced, through the trap on the next pass.
        (void)job_control_set_pending(tsk, JOBCTL_TRAP_STOP);
        return false;
    }
    bool notify = group_stop_participate(tsk);
    tsk->state = __TASK_STOPPED | TASK_WAKEKILL;
    signal_unlock();
    if (notify)
        parent_notify_stop(tsk, false, CLD_STOPPED);
    cgroup_enter_frozen();
    schedule();
    return true;
}

namespace {

// The whole delivery loop: stops, traps, the freezer, tracers, ignored and default actions.
__noinline bool get_to_deliver_loop(signal_delivery* ksig)
{
    task_struct* tsk = current;
    signal_record* signal = tsk->signal;
    sighand_record* sighand = tsk->sighand;
    int signr = 0;
    // The caller gets its interrupt state back, whatever the sleeps in between did.
    bool irqs_were_off = irqs_disabled();

    if (task_work_pending(tsk))
        task_work_run_all();

relock:
    signal_lock();
    // The first thread through after a stop or continue tells the parent.
    if (signal->flags & (SIGNAL_CLD_CONTINUED | SIGNAL_CLD_STOPPED)) {
        int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
        signal->flags &= ~(SIGNAL_CLD_CONTINUED | SIGNAL_CLD_STOPPED);
        signal_unlock();
        parent_notify_stop(tsk, false, why);
        task_struct* leader = tsk->group_leader;
        if (leader->ptrace && !same_thread_group(leader->parent, leader->real_parent))
            parent_notify_stop(leader, true, why);
        goto relock;
    }

    if (group_exiting(signal)) {
        ksig->info = {};
        ksig->info.si_signo = signr = SIGKILL;
        sigdelset(&tsk->pending.signal, SIGKILL);
        recalc_sigpending();
        signal_unlock();
        signal_fatal(ksig);
    }

    for (;;) {
        if ((tsk->job_control & JOBCTL_STOP_PENDING) && signal_do_stop(0))
            goto relock;
        if (tsk->job_control & (JOBCTL_TRAP_MASK | JOBCTL_TRAP_FREEZE)) {
            if (tsk->job_control & JOBCTL_TRAP_MASK)
                do_jobctl_trap();
            else
                do_freezer_trap();
            goto relock;
        }
        if (tsk->frozen) {  // cgroup_task_frozen, read in place on every delivery
            signal_unlock();
            cgroup_leave_frozen(false);
            goto relock;
        }

        signr = dequeue_synchronous_signal(&ksig->info);
        if (!signr)
            signr = dequeue_signal(tsk, &tsk->blocked, &ksig->info);
        if (!signr)
            break;

        if (tsk->ptrace && signr != SIGKILL) {
            signr = ptrace_signal_report(signr, &ksig->info);
            if (!signr)
                continue;
        }

        signal_action* ka = &sighand->action[signr - 1];
        if (ka->handler == SIG_IGN)
            continue;
        if (ka->handler != SIG_DFL) {
            ksig->ka = *ka;
            // A one-shot handler: the next instance gets the default action.
            if (ka->flags & SA_RESETHAND)
                ka->handler = SIG_DFL;
            break;
        }

        if (sig_kernel_ignore(signr))
            continue;
        // The init of a pid namespace takes only what it cannot refuse.
        if ((signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
            continue;
        if (sig_kernel_stop(signr)) {
            // A terminal stop in an orphaned group would stop it with nobody to continue it:
            // it is discarded. SIGSTOP cannot be refused.
            if (signr != SIGSTOP) {
                signal_unlock();
                if (current_pgrp_is_orphaned())
                    goto relock;
                signal_lock();
            }
            if (signal_do_stop(ksig->info.si_signo))
                goto relock;
            continue;
        }
        signal_unlock();
        signal_fatal(ksig);
    }
    signal_unlock();
    if (irqs_were_off)
        local_irq_disable();
    ksig->sig = signr;
    return signr > 0;
}

}  // namespace

bool signal_get_to_deliver(signal_delivery* ksig)
{
    task_struct* tsk = current;
    // The common case is a signal for a handler, taken by a task with interrupts on, no task
    // work and no tracer, with nothing else due under the lock: no parent to tell, no group
    // exit, stop, trap or freeze, and no fault of its own pending (those go first). The signal
    // the loop would take is found first and dequeued here only when it has a handler;
    // otherwise the loop runs from the start, with nothing changed but the lock taken and
    // released.
    if (!irqs_disabled() && !task_work_pending(tsk) && !tsk->ptrace) {
        signal_record* signal = tsk->signal;
        signal_lock();
        if (!(signal->flags & (SIGNAL_CLD_CONTINUED | SIGNAL_CLD_STOPPED)) && !group_exiting(signal) &&
            !(tsk->job_control & (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK | JOBCTL_TRAP_FREEZE)) &&
            !tsk->frozen && !(tsk->pending.signal.sig[0] & ~tsk->blocked.sig[0] & SIG_FAULT_MASK)) {
            int next = next_pending(&tsk->pending, &tsk->blocked);
            bool shared = !next;
            if (shared)
                next = next_pending(&signal->shared_pending, &tsk->blocked);
            signal_action* ka = next ? &tsk->sighand->action[next - 1] : nullptr;
            if (ka && ka->handler != SIG_IGN && ka->handler != SIG_DFL) {
                // dequeue_signal's choice, already made above under the same lock.
                int signr = dequeue_found(tsk, next, shared, &ksig->info);
                word_block_copy<sizeof(*ka)>(&ksig->ka, ka);
                // A one-shot handler: the next instance gets the default action.
                if (ka->flags & SA_RESETHAND)
                    ka->handler = SIG_DFL;
                signal_unlock();
                ksig->sig = signr;
                return true;
            }
        }
        signal_unlock();
    }
    return get_to_deliver_loop(ksig);
}

__noinline void signal_retarget_shared(task_struct* tsk, const sigset_t* which)
{
    sigset_t retarget;
    sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
    if (sigisemptyset(&retarget))
        return;
    for (task_struct* t = next_thread(tsk); t != tsk; t = next_thread(t)) {
        if (t->flags & PF_EXITING)
            continue;
        if (!has_pending_signals(&retarget, &t->blocked))
            continue;
        // This thread can take the ones it does not block.
        sigandsets(&retarget, &retarget, &t->blocked);
        if (!signal_pending(t))
            signal_wake_task_state(t, 0);
        if (sigisemptyset(&retarget))
            break;
    }
}

void signal_exit_prepare(task_struct* tsk)
{
    // A move of the thread group through cgroup.procs sees the thread either before its exit
    // began or with its exiting flag set.
    cgroup_threadgroup_change_begin(tsk);
    if (thread_group_empty(tsk) || group_exiting(tsk->signal)) {
        {
            irq_save_guard lock;
            tsk->flags |= PF_EXITING;
        }
        cgroup_threadgroup_change_end(tsk);
        return;
    }
    bool notify = false;
    {
        irq_save_guard lock;
        tsk->flags |= PF_EXITING;
        cgroup_threadgroup_change_end(tsk);
        // What only this thread would have taken goes to the others, and it no longer holds
        // up a group stop.
        if (signal_pending(tsk)) {
            sigset_t unblocked;
            unblocked.sig[0] = ~tsk->blocked.sig[0];
            unblocked.sig[1] = ~tsk->blocked.sig[1];
            signal_retarget_shared(tsk, &unblocked);
            if ((tsk->job_control & JOBCTL_STOP_PENDING) && group_stop_participate(tsk))
                notify = true;
        }
    }
    if (notify)
        parent_notify_stop(tsk, false, CLD_STOPPED);
}

void signals_ignore_all(task_struct* t)
{
    for (signal_action& ka : t->sighand->action)
        ka.handler = SIG_IGN;
    flush_signals(t);
}

void signal_handlers_reset(task_struct* t, bool force_default)
{
    sighand_record* sh = t->sighand;
    if (force_default) {
        // Ignored signals too, whoever made them ignored.
        for (signal_action& ka : sh->action) {
            ka.handler = SIG_DFL;
            ka.flags = 0;
            ka.restorer = nullptr;
            sigemptyset(&ka.mask);
        }
        sigemptyset(&sh->actions_set);
        return;
    }
    // Only the actions changed since the table was last reset can differ from their reset state.
    for (unsigned w = 0; w < SIG_COUNT / SIG_WORD_BITS; w++) {
        for (u32 bits = sh->actions_set.sig[w]; bits; bits &= bits - 1) {
            signal_action& ka = sh->action[w * SIG_WORD_BITS + unsigned(__builtin_ctz(bits))];
            if (ka.handler != SIG_IGN)
                ka.handler = SIG_DFL;
            ka.flags = 0;
            ka.restorer = nullptr;
            sigemptyset(&ka.mask);
        }
        sh->actions_set.sig[w] = 0;
    }
}

bool signal_is_unhandled(task_struct* tsk, int sig)
{
    __sighandler_t handler = sig_handler(tsk, sig);
    if (is_global_init(tsk))
        return true;
    if (handler != SIG_IGN && handler != SIG_DFL)
        return false;
    // A tracer may handle it.
    return !tsk->ptrace;
}

}  // namespace varnu
