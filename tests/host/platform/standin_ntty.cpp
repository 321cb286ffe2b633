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

// ---- ttycore ----

int tty_ldisc_autoload = 1;  // ttycore
const file_operations console_fops = {};  // ttycore

const char* tty_name(const tty_struct* tty) { return tty ? tty->name : "NULL tty"; }  // ttycore

bool tty_hung_up_p(const filp* file) { return false; }  // ttycore

tty_struct* tty_kref_get(tty_struct* tty) { return tty; }  // ttycore
void tty_kref_put(tty_struct* tty) {}                     // ttycore

int tty_put_char(tty_struct* tty, u8 ch)  // ttycore
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, ch);
    return tty->ops->write(tty, &ch, 1);
}

unsigned tty_chars_in_buffer(tty_struct* tty)  // ttycore
{
    return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

void tty_driver_flush_buffer(tty_struct* tty)  // ttycore
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

void stop_tty(tty_struct* tty)  // ttycore
{
    if (tty->stopped)
        return;
    tty->stopped = true;
    if (tty->ops->stop)
        tty->ops->stop(tty);
}

void start_tty(tty_struct* tty)  // ttycore
{
    if (!tty->stopped || tty->flow_stopped)
        return;
    tty->stopped = false;
    if (tty->ops->start)
        tty->ops->start(tty);
    wake_up_interruptible(&tty->write_wait);
}

void tty_wakeup(tty_struct* tty)  // ttycore
{
    wake_up_interruptible_poll(&tty->write_wait, 0x4);
}

// ---- termios ----

void tty_unthrottle(tty_struct* tty)  // termios
{
    if (tty_throttled(tty)) {
        tty_clear_flag(tty, TTYF_THROTTLED);
        if (tty->ops->unthrottle)
            tty->ops->unthrottle(tty);
    }
    tty->flow_change = 0;
}

int tty_throttle_safe(tty_struct* tty)  // termios
{
    if (!tty_throttled(tty)) {
        if (tty->flow_change != TTY_THROTTLE_SAFE)
            return 1;
        tty_set_flag(tty, TTYF_THROTTLED);
        if (tty->ops->throttle)
            tty->ops->throttle(tty);
    }
    return 0;
}

int tty_unthrottle_safe(tty_struct* tty)  // termios
{
    if (tty_throttled(tty)) {
        if (tty->flow_change != TTY_UNTHROTTLE_SAFE)
            return 1;
        tty_clear_flag(tty, TTYF_THROTTLED);
        if (tty->ops->unthrottle)
            tty->ops->unthrottle(tty);
    }
    return 0;
}

int n_tty_ioctl_helper(tty_struct* tty, filp* file, unsigned int cmd, unsigned long arg)  // termios
{
    return -ENOIOCTLCMD;
}

// ---- pty (job control) ----

pid* tty_get_pgrp(tty_struct* tty) { return tty->pgrp ? get_pid(tty->pgrp) : nullptr; }  // pty
int tty_check_change(tty_struct* tty) { return 0; }                                        // pty
int tty_check_change_for(tty_struct* tty, int sig) { return 0; }                           // pty

}  // namespace varnu
