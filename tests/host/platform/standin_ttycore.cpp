// Host-only stand-ins that let the tty core link before its peers' code is on this branch.
// Each definition names its owner. They do the least a caller relies on: the line-discipline
// registry keeps the operations a test registers and attaches them, job control knows only
// the caller's controlling terminal. Deleted when the owners' code is merged.
#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/tty.h>
#include <varnu/tty_jobctrl.h>
#include <varnu/tty_ldisc.h>

#include <asm/current.h>

namespace varnu {

namespace {
tty_ldisc_ops* standin_ldiscs[NR_LDISCS];  // ntty

tty_ldisc* standin_ldisc_new(tty_struct* tty, int disc)
{
    if (disc < 0 || disc >= NR_LDISCS || !standin_ldiscs[disc])
        return nullptr;
    auto* ld = static_cast<tty_ldisc*>(kzalloc(sizeof(tty_ldisc), GFP_KERNEL));
    ld->ops = standin_ldiscs[disc];
    ld->tty = tty;
    ld->ops->refcount++;
    return ld;
}

void standin_ldisc_kill(tty_struct* tty)
{
    tty_ldisc* ld = tty->ldisc;
    if (!ld)
        return;
    if (tty_flag(tty, TTYF_LDISC_OPEN) && ld->ops->close)
        ld->ops->close(tty);
    tty_clear_flag(tty, TTYF_LDISC_OPEN);
    ld->ops->refcount--;
    kfree(ld);
    tty->ldisc = nullptr;
}

int standin_ldisc_open(tty_struct* tty)
{
    if (!tty->ldisc)
        return 0;
    tty_set_flag(tty, TTYF_LDISC_OPEN);
    return tty->ldisc->ops->open ? tty->ldisc->ops->open(tty) : 0;
}
}  // namespace

// ntty
void __init_ldsem(ld_semaphore* sem, const char* name) { sem->name = name; }
// ntty
int tty_register_ldisc(int disc, tty_ldisc_ops* ops)
{
    if (disc < 0 || disc >= NR_LDISCS)
        return -EINVAL;
    ops->num = disc;
    ops->refcount = 0;
    standin_ldiscs[disc] = ops;
    return 0;
}
// ntty
int tty_unregister_ldisc(int disc)
{
    if (disc < 0 || disc >= NR_LDISCS)
        return -EINVAL;
    standin_ldiscs[disc] = nullptr;
    return 0;
}
// ntty
int tty_ldisc_init(tty_struct* tty)
{
    tty->ldisc = standin_ldisc_new(tty, N_TTY);
    return tty->ldisc ? 0 : -EINVAL;
}
// ntty
void tty_ldisc_deinit(tty_struct* tty)
{
    if (tty->ldisc) {
        tty->ldisc->ops->refcount--;
        kfree(tty->ldisc);
    }
    tty->ldisc = nullptr;
}
// ntty
tty_ldisc* tty_ldisc_ref_wait(tty_struct* tty) { return tty->ldisc; }
// ntty
tty_ldisc* tty_ldisc_ref(tty_struct* tty) { return tty->ldisc; }
// ntty
void tty_ldisc_deref(tty_ldisc* ld) {}
// ntty
void tty_ldisc_flush(tty_struct* tty)
{
    if (tty->ldisc && tty->ldisc->ops->flush_buffer)
        tty->ldisc->ops->flush_buffer(tty);
}
// ntty
int tty_ldisc_lock(tty_struct* tty, unsigned long timeout) { return 0; }
// ntty
void tty_ldisc_unlock(tty_struct* tty) {}
// ntty
int tty_ldisc_setup(tty_struct* tty, tty_struct* o_tty)
{
    int err = standin_ldisc_open(tty);
    if (!err && o_tty)
        err = standin_ldisc_open(o_tty);
    return err;
}
// ntty
void tty_ldisc_release(tty_struct* tty)
{
    standin_ldisc_kill(tty);
    if (tty->link)
        standin_ldisc_kill(tty->link);
}
// ntty
int tty_ldisc_reinit(tty_struct* tty, int disc)
{
    standin_ldisc_kill(tty);
    tty->ldisc = standin_ldisc_new(tty, disc);
    if (!tty->ldisc)
        return -EINVAL;
    return standin_ldisc_open(tty);
}
// ntty
void tty_ldisc_hangup(tty_struct* tty, bool reinit)
{
    if (tty->ldisc && tty->ldisc->ops->hangup)
        tty->ldisc->ops->hangup(tty);
    standin_ldisc_kill(tty);
    if (reinit)
        (void)tty_ldisc_reinit(tty, N_TTY);
}
// ntty
int tty_set_ldisc(tty_struct* tty, int disc)
{
    if (disc < 0 || disc >= NR_LDISCS)
        return -EINVAL;
    return tty_ldisc_reinit(tty, disc);
}
// ntty
void tty_lock(tty_struct* tty)
{
    tty_kref_get(tty);
    mutex_lock(&tty->legacy_mutex);
}
// ntty
int tty_lock_interruptible(tty_struct* tty)
{
    tty_lock(tty);
    return 0;
}
// ntty
void tty_unlock(tty_struct* tty)
{
    mutex_unlock(&tty->legacy_mutex);
    tty_kref_put(tty);
}
// ntty
void tty_lock_peer(tty_struct* tty)
{
    if (tty && tty != tty->link)
        tty_lock(tty);
}
// ntty
void tty_unlock_peer(tty_struct* tty)
{
    if (tty && tty != tty->link)
        tty_unlock(tty);
}

// pty
tty_struct* get_current_tty() { return tty_kref_get(current->signal ? current->signal->tty : nullptr); }
// pty
int tty_check_change(tty_struct* tty) { return 0; }
// pty
pid* tty_get_pgrp(tty_struct* tty) { return tty->pgrp ? get_pid(tty->pgrp) : nullptr; }
// pty
long tty_job_control_ioctl(tty_struct* tty, tty_struct* real_tty, filp* file, unsigned cmd,
                           unsigned long arg)
{
    return -ENOIOCTLCMD;
}
// pty
void tty_open_set_controlling(filp* file, tty_struct* tty) {}
// pty
void tty_session_clear(pid* session) {}
// pty
int tty_signal_session(tty_struct* tty, bool exit_session) { return 0; }
// pty
int ptm_open_peer(filp* master, tty_struct* tty, int flags) { return -EIO; }

}  // namespace varnu
