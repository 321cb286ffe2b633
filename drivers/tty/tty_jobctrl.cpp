// Job control and the controlling terminal.
//
// A terminal remembers the session that owns it and its foreground process group
// (tty_struct::session and ::pgrp, pid references, under ctrl_lock). A process remembers its
// controlling terminal (signal_record::tty, a terminal reference) and the foreground group it
// last saw hung up (signal_record::tty_old_pgrp); both change with interrupts off, which is
// the signal lock of this uniprocessor build. The process list lock is held while a session's
// tasks are walked.
#include <varnu/tty_jobctrl.h>

#include <uapi/varnu/ioctls.h>
#include <uapi/varnu/signal.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/file.h>
#include <varnu/irqflags.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/spinlock.h>
#include <varnu/tty.h>
#include <varnu/tty_ldisc.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

pid* task_pgrp_of(task_struct* p) { return p->signal->pids[PIDTYPE_PGID]; }
pid* task_session_of(task_struct* p) { return p->signal->pids[PIDTYPE_SID]; }

// Calls fn(task) for every process of the session (process list held).
template <typename Fn>
void for_each_session_task(pid* session, Fn&& fn)
{
    for (hlist_link* l : hlist_links(&session->tasks[PIDTYPE_SID])) {
        auto* p = reinterpret_cast<task_struct*>(reinterpret_cast<char*>(l - PIDTYPE_SID) -
                                                 offsetof(task_struct, pid_links));
        fn(p);
    }
}

bool is_pty(const tty_struct* tty) { return tty->driver->type == TTY_DRV_TYPE_PTY; }

// A file opened on a pty master answers for its slave; every other file for its own terminal.
bool is_master_file(const tty_struct* tty, const tty_struct* real_tty) { return tty != real_tty; }

bool signal_ignored_or_blocked(int sig)
{
    return sigismember(&current->blocked, sig) ||
           current->sighand->action[sig - 1].handler == SIG_IGN;
}

// The session of a process group: that of its leader, else of the task with its number.
pid* session_of_pgrp(pid* pgrp)
{
    task_struct* p = pid_task(pgrp, PIDTYPE_PGID);
    if (!p)
        p = pid_task(pgrp, PIDTYPE_PID);
    return p ? task_session_of(p) : nullptr;
}

// Drops the terminal's owner and foreground group.
void tty_clear_owner(tty_struct* tty)
{
    spin_lock_irqsave_guard g(&tty->ctrl_lock);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = nullptr;
    tty->pgrp = nullptr;
}

int tiocsctty(tty_struct* tty, filp* file, unsigned long arg)
{
    int ret = 0;
    tty_lock(tty);
    signal_record* sig = current->signal;
    if (sig->leader && task_session_of(current) == tty->session)
        goto unlock;  // already ours
    // Only a session leader without a terminal may take one.
    if (!sig->leader || sig->tty) {
        ret = -EPERM;
        goto unlock;
    }
    if (tty->session) {
        // Stealing another session's terminal is for the administrator, and only on request.
        if (arg == 1 && capable(CAP_SYS_ADMIN)) {
            tty_session_clear(tty->session);
        } else {
            ret = -EPERM;
            goto unlock;
        }
    }
    if (!(file->f_mode & FM_READ) && !capable(CAP_SYS_ADMIN)) {
        ret = -EPERM;
        goto unlock;
    }
    {
        irq_save_guard irq;
        tty_set_controlling(tty);
    }
unlock:
    tty_unlock(tty);
    return ret;
}

int tiocgpgrp(tty_struct* tty, tty_struct* real_tty, int __user* p)
{
    if (!is_master_file(tty, real_tty) && current->signal->tty != real_tty)
        return -ENOTTY;
    pid* pgrp = tty_get_pgrp(real_tty);
    int nr = pid_vnr(pgrp);
    put_pid(pgrp);
    return put_user(nr, p);
}

int tiocspgrp(tty_struct* tty, tty_struct* real_tty, int __user* p)
{
    int ret = tty_check_change(real_tty);
    if (ret == -EIO)
        return -ENOTTY;
    if (ret)
        return ret;
    int pgrp_nr;
    if (get_user(pgrp_nr, p))
        return -EFAULT;
    if (pgrp_nr < 0)
        return -EINVAL;

    spin_lock_irqsave_guard g(&real_tty->ctrl_lock);
    if (current->signal->tty != real_tty || real_tty->session != task_session_of(current))
        return -ENOTTY;
    rcu_read_lock();
    pid* pgrp = find_vpid(pgrp_nr);
    if (!pgrp)
        ret = -ESRCH;
    else if (session_of_pgrp(pgrp) != task_session_of(current))
        ret = -EPERM;
    else {
        put_pid(real_tty->pgrp);
        real_tty->pgrp = get_pid(pgrp);
    }
    rcu_read_unlock();
    return ret;
}

int tiocgsid(tty_struct* tty, tty_struct* real_tty, int __user* p)
{
    if (!is_master_file(tty, real_tty) && current->signal->tty != real_tty)
        return -ENOTTY;
    int nr;
    {
        spin_lock_irqsave_guard g(&real_tty->ctrl_lock);
        if (!real_tty->session)
            return -ENOTTY;
        nr = pid_vnr(real_tty->session);
    }
    return put_user(nr, p);
}

}  // namespace

tty_struct* get_current_tty()
{
    irq_save_guard irq;
    return tty_kref_get(current->signal->tty);
}

pid* tty_get_pgrp(tty_struct* tty)
{
    spin_lock_irqsave_guard g(&tty->ctrl_lock);
    return get_pid(tty->pgrp);
}

int tty_check_change_sig(tty_struct* tty, int sig)
{
    if (current->signal->tty != tty)
        return 0;
    pid* pgrp = task_pgrp_of(current);
    pid* tty_pgrp = tty_get_pgrp(tty);
    int ret = 0;
    if (tty_pgrp && tty_pgrp != pgrp) {
        if (signal_ignored_or_blocked(sig)) {
            // A reader that cannot be stopped must not read either; a writer may go ahead.
            if (sig == SIGTTIN)
                ret = -EIO;
        } else if (current_pgrp_is_orphaned()) {
            // Nobody would ever continue a stopped orphan.
            ret = -EIO;
        } else {
            kill_pgrp(pgrp, sig, 1);
            set_tsk_sigpending(current);
            ret = -ERESTARTSYS;
        }
    }
    put_pid(tty_pgrp);
    if (!tty_pgrp)
        printk(KERN_WARNING "%s %s: sig=%d, tty->pgrp == NULL!\n", tty->driver->driver_name,
               tty_name(tty), sig);
    return ret;
}

int tty_check_change(tty_struct* tty) { return tty_check_change_sig(tty, SIGTTOU); }

int tty_check_change_for(tty_struct* tty, int sig) { return tty_check_change_sig(tty, sig); }

void tty_set_controlling(tty_struct* tty)
{
    {
        spin_lock_irqsave_guard g(&tty->ctrl_lock);
        put_pid(tty->session);
        put_pid(tty->pgrp);
        tty->pgrp = get_pid(task_pgrp_of(current));
        tty->session = get_pid(task_session_of(current));
    }
    signal_record* sig = current->signal;
    tty_struct* old = sig->tty;
    put_pid(sig->tty_old_pgrp);
    sig->tty_old_pgrp = nullptr;
    sig->tty = tty_kref_get(tty);
    if (old)
        tty_kref_put(old);
}

void tty_open_set_controlling(filp* file, tty_struct* tty)
{
    unsigned long flags;
    if (!task_sighand_lock(current, &flags))
        return;
    signal_record* sig = current->signal;
    if (sig->leader && !sig->tty && !tty->session && (file->f_mode & FM_READ))
        tty_set_controlling(tty);
    task_sighand_unlock(current, &flags);
}

void task_drop_controlling_tty(task_struct* task)
{
    if (!task->signal)
        return;
    tty_struct* tty;
    {
        irq_save_guard irq;
        tty = task->signal->tty;
        task->signal->tty = nullptr;
    }
    if (tty)
        tty_kref_put(tty);
}

void tty_session_clear(pid* session)
{
    if (!session)
        return;
    process_list_guard g;
    for_each_session_task(session, [](task_struct* p) { task_drop_controlling_tty(p); });
}

void tty_disassociate(bool on_exit)
{
    signal_record* sig = current->signal;
    if (!sig->leader)
        return;
    int priv = on_exit ? 1 : 0;

    tty_struct* tty = get_current_tty();
    if (tty) {
        if (on_exit && !is_pty(tty)) {
            // The session is over: the line is hung up for every process still on it.
            tty_vhangup_session(tty);
        } else {
            pid* pgrp = tty_get_pgrp(tty);
            if (pgrp) {
                kill_pgrp(pgrp, SIGHUP, priv);
                if (!on_exit)
                    kill_pgrp(pgrp, SIGCONT, priv);
                put_pid(pgrp);
            }
        }
        tty_kref_put(tty);
    } else if (on_exit) {
        // The terminal was hung up before: its last foreground group still hears of the end.
        pid* old;
        {
            irq_save_guard irq;
            old = sig->tty_old_pgrp;
            sig->tty_old_pgrp = nullptr;
        }
        if (old) {
            kill_pgrp(old, SIGHUP, priv);
            kill_pgrp(old, SIGCONT, priv);
            put_pid(old);
        }
        return;
    }

    {
        irq_save_guard irq;
        put_pid(sig->tty_old_pgrp);
        sig->tty_old_pgrp = nullptr;
        tty = tty_kref_get(sig->tty);
    }
    if (tty) {
        tty_lock(tty);
        tty_clear_owner(tty);
        tty_unlock(tty);
        tty_kref_put(tty);
    }
    tty_session_clear(task_session_of(current));
}

void tty_session_leader_detach(bool on_exit)
{
    if (current->signal && current->signal->leader)
        tty_disassociate(on_exit);
}

void tty_no_controlling()
{
    if (current->signal->leader)
        tty_disassociate(false);
    task_drop_controlling_tty(current);
}

int tty_signal_session(tty_struct* tty, bool exit_session)
{
    int refs = 0;
    pid* tty_pgrp = nullptr;
    {
        process_list_guard g;
        if (tty->session) {
            for_each_session_task(tty->session, [&](task_struct* p) {
                signal_record* sig = p->signal;
                if (sig->tty == tty) {
                    sig->tty = nullptr;
                    refs++;
                }
                if (!sig->leader)
                    return;
                (void)group_send_signal_locked(SIGHUP, SEND_SIG_PRIV, p);
                (void)group_send_signal_locked(SIGCONT, SEND_SIG_PRIV, p);
                put_pid(sig->tty_old_pgrp);
                spin_lock_irqsave_guard c(&tty->ctrl_lock);
                sig->tty_old_pgrp = get_pid(tty->pgrp);
                if (!tty_pgrp)
                    tty_pgrp = get_pid(tty->pgrp);
            });
        }
    }
    if (tty_pgrp) {
        if (exit_session)
            kill_pgrp(tty_pgrp, SIGHUP, exit_session ? 1 : 0);
        put_pid(tty_pgrp);
    }
    return refs;
}

long tty_job_control_ioctl(tty_struct* tty, tty_struct* real_tty, filp* file, unsigned cmd,
                           unsigned long arg)
{
    auto* p = reinterpret_cast<int __user*>(arg);
    switch (cmd) {
    case TIOCNOTTY:
        if (current->signal->tty != tty)
            return -ENOTTY;
        tty_no_controlling();
        return 0;
    case TIOCSCTTY:
        return tiocsctty(real_tty, file, arg);
    case TIOCGPGRP:
        return tiocgpgrp(tty, real_tty, p);
    case TIOCSPGRP:
        return tiocspgrp(tty, real_tty, p);
    case TIOCGSID:
        return tiocgsid(tty, real_tty, p);
    }
    return -ENOIOCTLCMD;
}

}  // namespace varnu
