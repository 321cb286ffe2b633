// Hang-up, the secure attention key, output stop and start, and the small services the core
// gives drivers and disciplines (put_char, write room, wake-ups, breaks, window size).
//
// Hang-up and SAK run from the system workqueue (or synchronously for vhangup); both take the
// tty lock. stopped and flow_stopped change under flow_lock with interrupts off, since drivers
// and N_TTY's receive path stop and start output from interrupt context.
#include <varnu/tty.h>

#include <uapi/varnu/signal.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/timer.h>
#include <varnu/tty_jobctrl.h>
#include <varnu/tty_port.h>

#include "tty_internal.h"

namespace varnu {

// ---- driver services ----

int tty_put_char(tty_struct* tty, u8 ch)
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, ch);
    return tty->ops->write(tty, &ch, 1);
}

unsigned tty_write_room(tty_struct* tty)
{
    if (tty->ops->write_room)
        return tty->ops->write_room(tty);
    return TTY_DEFAULT_WRITE_ROOM;
}

unsigned tty_chars_in_buffer(tty_struct* tty)
{
    if (tty->ops->chars_in_buffer)
        return tty->ops->chars_in_buffer(tty);
    return 0;
}

void tty_driver_flush_buffer(tty_struct* tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

void tty_wakeup(tty_struct* tty)
{
    if (tty_flag(tty, TTYF_DO_WRITE_WAKEUP)) {
        tty_ldisc* ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->write_wakeup)
                ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    }
    wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
}

void __stop_tty(tty_struct* tty)
{
    if (tty->stopped)
        return;
    tty->stopped = true;
    if (tty->ops->stop)
        tty->ops->stop(tty);
}

void stop_tty(tty_struct* tty)
{
    spin_lock_irqsave_guard g(&tty->flow_lock);
    __stop_tty(tty);
}

void __start_tty(tty_struct* tty)
{
    if (!tty->stopped || tty->flow_stopped)
        return;
    tty->stopped = false;
    if (tty->ops->start)
        tty->ops->start(tty);
    tty_wakeup(tty);
}

void start_tty(tty_struct* tty)
{
    spin_lock_irqsave_guard g(&tty->flow_lock);
    __start_tty(tty);
}

int tty_send_xchar(tty_struct* tty, char ch)
{
    if (tty->ops->send_xchar) {
        tty->ops->send_xchar(tty, ch);
        return 0;
    }
    // Without a priority path the character goes through the ordinary write, past a stop
    // that would otherwise hold it back.
    if (tty_write_lock(tty, false) < 0)
        return -ERESTARTSYS;
    bool was_stopped = tty->stopped;
    if (was_stopped)
        start_tty(tty);
    u8 c = u8(ch);
    tty->ops->write(tty, &c, 1);
    if (was_stopped)
        stop_tty(tty);
    tty_write_unlock(tty);
    return 0;
}

int tty_send_break(tty_struct* tty, unsigned duration_ms)
{
    if (!tty->ops->break_ctl)
        return 0;
    if (tty->driver->flags & TTY_DRV_HARDWARE_BREAK)
        return tty->ops->break_ctl(tty, int(duration_ms));
    if (tty_write_lock(tty, false) < 0)
        return -EINTR;
    int retval = tty->ops->break_ctl(tty, -1);
    if (!retval) {
        if (!signal_pending(current))
            msleep_interruptible(duration_ms);
        retval = tty->ops->break_ctl(tty, 0);
    }
    tty_write_unlock(tty);
    if (signal_pending(current))
        retval = -EINTR;
    return retval;
}

int tty_do_resize(tty_struct* tty, const winsize_record* ws)
{
    mutex_guard g(&tty->winsize_mutex);
    if (!__builtin_memcmp(ws, &tty->winsize, sizeof(*ws)))
        return 0;
    pid* pgrp = tty_get_pgrp(tty);
    if (pgrp)
        kill_pgrp(pgrp, SIGWINCH, 1);
    put_pid(pgrp);
    tty->winsize = *ws;
    return 0;
}

// ---- hang-up ----

void tty_hangup_common(tty_struct* tty, bool exit_session)
{
    if (!tty)
        return;

    // Console output redirected to this terminal stops with the hang-up.
    filp* redirect = nullptr;
    {
        spin_lock_guard g(&redirect_lock);
        if (tty_redirect && file_tty(tty_redirect) == tty) {
            redirect = tty_redirect;
            tty_redirect = nullptr;
        }
    }

    tty_lock(tty);
    if (tty_flag(tty, TTYF_HUPPED)) {
        tty_unlock(tty);
        if (redirect)
            fput(redirect);
        return;
    }
    tty_set_flag(tty, TTYF_HUPPING);
    tty_check_count(tty, "tty_hangup");

    filp* cons_filp = nullptr;
    int closecount = 0;
    {
        spin_lock_guard g(&tty->files_lock);
        for (tty_file_private* priv : list_entries(&tty->tty_files, &tty_file_private::list)) {
            filp* file = priv->file;
            if (file->f_op->write == tty_redirected_write)
                cons_filp = file;
            if (file->f_op->write != tty_write)
                continue;
            closecount++;
            __tty_fasync(-1, file, 0);
            file->f_op = &hung_up_tty_fops;
        }
    }

    int refs = tty_signal_session(tty, exit_session);
    while (refs-- > 0)
        tty_kref_put(tty);

    tty_ldisc_hangup(tty, cons_filp != nullptr);

    pid* session;
    pid* pgrp;
    {
        spin_lock_irqsave_guard g(&tty->ctrl_lock);
        tty_clear_flag(tty, TTYF_THROTTLED);
        tty_clear_flag(tty, TTYF_DO_WRITE_WAKEUP);
        session = tty->session;
        pgrp = tty->pgrp;
        tty->session = nullptr;
        tty->pgrp = nullptr;
        tty->ctrl_status = 0;
    }
    put_pid(session);
    put_pid(pgrp);

    // A console file keeps the line's hardware in use: the driver sees one close per file
    // that went away instead of a hang-up.
    if (cons_filp) {
        if (tty->ops->close)
            for (int n = 0; n < closecount; n++)
                tty->ops->close(tty, cons_filp);
    } else if (tty->ops->hangup) {
        tty->ops->hangup(tty);
    }
    tty_set_flag(tty, TTYF_HUPPED);
    tty_clear_flag(tty, TTYF_HUPPING);
    tty_unlock(tty);
    if (redirect)
        fput(redirect);
}

void do_tty_hangup(work_item* work)
{
    tty_hangup_common(container_of(work, &tty_struct::hangup_work), false);
}

void tty_hangup(tty_struct* tty)
{
    schedule_work(&tty->hangup_work);
}

void tty_vhangup(tty_struct* tty)
{
    tty_hangup_common(tty, false);
}

void tty_vhangup_session(tty_struct* tty)
{
    tty_hangup_common(tty, true);
}

void tty_hangup_current()
{
    tty_struct* tty = get_current_tty();
    if (!tty)
        return;
    tty_vhangup(tty);
    tty_kref_put(tty);
}

// ---- the secure attention key ----

namespace {

// The lowest descriptor (plus one) of a terminal file of this tty, or 0.
int this_tty(const void* arg, filp* file, unsigned fd)
{
    if (file->f_op->read != tty_read)
        return 0;
    return file_tty(file) == arg ? int(fd) + 1 : 0;
}

void __do_SAK(tty_struct* tty)
{
    pid* session;
    {
        spin_lock_irqsave_guard g(&tty->ctrl_lock);
        session = get_pid(tty->session);
    }
    tty_ldisc_flush(tty);
    tty_driver_flush_buffer(tty);

    if (session) {
        for (hlist_link* l : hlist_links(&session->tasks[PIDTYPE_SID])) {
            // The link is slot PIDTYPE_SID of the task's pid_links.
            auto* p = reinterpret_cast<task_struct*>(reinterpret_cast<char*>(l - PIDTYPE_SID) -
                                                     offsetof(task_struct, pid_links));
            pr_notice("%s %s: SAK: killed process %d (%s): by session\n", tty_driver_name(tty),
                      tty_name(tty), p->pid, p->comm);
            send_sig(SIGKILL, p, 1);
        }
    }
    for_each_process([&](task_struct* g) {
        for_each_thread_of(g, [&](task_struct* p) {
            if (p->signal && p->signal->tty == tty) {
                pr_notice("%s %s: SAK: killed process %d (%s): by controlling tty\n",
                          tty_driver_name(tty), tty_name(tty), p->pid, p->comm);
                send_sig(SIGKILL, p, 1);
                return;
            }
            task_lock(p);
            int i = iterate_fd(p->files, 0, this_tty, tty);
            task_unlock(p);
            if (i) {
                pr_notice("%s %s: SAK: killed process %d (%s): by fd#%d\n", tty_driver_name(tty),
                          tty_name(tty), p->pid, p->comm, i - 1);
                send_sig(SIGKILL, p, 1);
            }
        });
    });
    put_pid(session);
}

}  // namespace

void tty_sak_work(work_item* work)
{
    __do_SAK(container_of(work, &tty_struct::SAK_work));
}

void do_SAK(tty_struct* tty)
{
    if (!tty)
        return;
    schedule_work(&tty->SAK_work);
}

}  // namespace varnu
