// Host-only stand-ins for what the line disciplines call in their peers' files, until those
// are merged (the termios stand-ins give the rest). Each definition names its owner; the
// file goes at the final merge.
#include <varnu/file.h>
#include <varnu/pid.h>
#include <varnu/tty.h>
#include <varnu/tty_jobctrl.h>
#include <varnu/wait.h>

namespace varnu {

// ---- ttycore ----

int tty_ldisc_autoload = 1;               // ttycore
const file_operations console_fops = {};  // ttycore

int tty_put_char(tty_struct* tty, u8 ch)  // ttycore
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, ch);
    return tty->ops->write(tty, &ch, 1);
}

void stop_tty(tty_struct* tty) { __stop_tty(tty); }    // ttycore
void start_tty(tty_struct* tty) { __start_tty(tty); }  // ttycore

// ---- pty (job control) ----

pid* tty_get_pgrp(tty_struct* tty) { return tty->pgrp ? get_pid(tty->pgrp) : nullptr; }  // pty
int tty_check_change_for(tty_struct* tty, int sig) { return 0; }                           // pty

}  // namespace varnu
