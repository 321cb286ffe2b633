// Host-only stand-ins for what the line disciplines call in their peers' files, until those
// are merged. Each definition names its owner; the file goes at the final merge.
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/pid.h>
#include <varnu/termios.h>
#include <varnu/tty.h>
#include <varnu/tty_ldisc.h>
#include <varnu/wait.h>

namespace varnu {

// ---- pty (job control) ----

pid* tty_get_pgrp(tty_struct* tty) { return tty->pgrp ? get_pid(tty->pgrp) : nullptr; }  // pty
int tty_check_change(tty_struct* tty) { return 0; }                                        // pty
int tty_check_change_for(tty_struct* tty, int sig) { return 0; }                           // pty

}  // namespace varnu
