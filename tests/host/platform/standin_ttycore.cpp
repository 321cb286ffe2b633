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
