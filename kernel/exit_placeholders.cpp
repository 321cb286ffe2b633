// PLACEHOLDER for the services of signal generation and delivery that the exit path calls.
// Owned by signal generation (parent_notify_exit, signal_zap_other_threads, kill_pgrp,
// send_sig) and by signal delivery (signal_exit_prepare); each owner's definition replaces
// its function here. Until then nothing is queued: the parent is woken and the reaping
// decision is the real one, and the killed threads get SIGKILL marked in their private set.
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <varnu/signal.h>

#include "exit_internal.h"
#include "../fs/exec_internal.h"

namespace varnu {

bool parent_notify_exit(task_struct* tsk, int sig)
{
    if (tsk->thread_pid)
        wake_up_all(&tsk->thread_pid->wait_pidfd);
    // A parent that has run a new program expects SIGCHLD.
    if (sig != SIGCHLD && tsk->parent_exec_serial != tsk->parent->own_exec_serial)
        sig = SIGCHLD;
    bool autoreap = false;
    sighand_record* psig = tsk->parent->sighand;
    if (!tsk->ptrace && sig == SIGCHLD && psig) {
        const k_sigaction& act = psig->action[SIGCHLD - 1];
        if (act.handler == SIG_IGN || (act.flags & SA_NOCLDWAIT))
            autoreap = true;
    }
    // The signal itself is queued once signal sending exists.
    wake_up_parent(tsk, tsk->parent);
    return autoreap;
}

int signal_zap_other_threads(task_struct* tsk)
{
    int count = 0;
    tsk->signal->group_stop_count = 0;
    for (task_struct* t = next_thread(tsk); t != tsk; t = next_thread(t)) {
        t->job_control &= ~JOBCTL_PENDING_MASK;
        count++;
        if (t->exit_state)
            continue;
        sigaddset(&t->pending.signal, SIGKILL);
        set_tsk_sigpending(t);
        wake_up_state(t, TASK_WAKEKILL | TASK_INTERRUPTIBLE);
    }
    return count;
}

void signal_exit_prepare(task_struct* tsk)
{
    irq_save_guard irq;
    tsk->flags |= PF_EXITING;
}

int kill_pgrp(pid* pgrp, int sig, int priv) { return 0; }

int send_sig(int sig, task_struct* p, int priv) { return 0; }

// Exec's two calls, until signal generation and delivery are built: a forced signal marks
// SIGKILL-like death by queueing nothing and setting the signal in the private set, and the
// handler reset is the real rule.
void force_sig(int sig)
{
    irq_save_guard irq;
    sigaddset(&current->pending.signal, sig);
    sigdelset(&current->blocked, sig);
    current->sighand->action[sig - 1].handler = SIG_DFL;
    set_tsk_sigpending(current);
}

void signal_handlers_reset(task_struct* t, bool force)
{
    for (unsigned i = 0; i < SIG_COUNT; i++) {
        k_sigaction* ka = &t->sighand->action[i];
        if (force || ka->handler != SIG_IGN)
            ka->handler = SIG_DFL;
        ka->flags = 0;
        ka->restorer = nullptr;
        sigemptyset(&ka->mask);
    }
}

}  // namespace varnu
