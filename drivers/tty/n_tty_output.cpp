// N_TTY's output side: translation of written bytes (newlines, tabs, case, columns), the echo
// queue that the receive side fills and that goes out under output_lock, and write(2).
//
// Output and echoes share output_lock, so that the column bookkeeping sees every byte in the
// order the driver gets it.
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/ioctls.h>
#include <uapi/varnu/signal.h>
#include <varnu/bitops.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/jiffies.h>
#include <varnu/mutex.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/termios.h>
#include <varnu/timer.h>
#include <varnu/tty.h>
#include <varnu/tty_flip.h>
#include <varnu/tty_jobctrl.h>
#include <varnu/tty_ldisc.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

#include "n_tty_internal.h"

namespace varnu {

using namespace ntty;

namespace {

// ---- output ----

// One character with output translation, given the room the driver has: the bytes written
// (0 for a carriage return dropped at column 0), or -1 when it does not fit.
int n_tty_output_char(u8 c, tty_struct* tty, int space)
{
    n_tty_data* ld = ldata_of(tty);
    if (!space)
        return -1;
    switch (c) {
    case '\n':
        if (oflag(tty, ONLRET))
            ld->column = 0;
        if (oflag(tty, ONLCR)) {
            if (space < 2)
                return -1;
            ld->canon_column = ld->column = 0;
            tty->ops->write(tty, reinterpret_cast<const u8*>("\r\n"), 2);
            return 2;
        }
        ld->canon_column = ld->column;
        break;
    case '\r':
        if (oflag(tty, ONOCR) && ld->column == 0)
            return 0;
        if (oflag(tty, OCRNL)) {
            c = '\n';
            if (oflag(tty, ONLRET))
                ld->canon_column = ld->column = 0;
            break;
        }
        ld->canon_column = ld->column = 0;
        break;
    case '\t': {
        int spaces = 8 - (ld->column & 7);
        if (xtabs(tty)) {
            if (space < spaces)
                return -1;
            ld->column += spaces;
            tty->ops->write(tty, reinterpret_cast<const u8*>("        "), spaces);
            return spaces;
        }
        ld->column += spaces;
        break;
    }
    case '\b':
        if (ld->column > 0)
            ld->column--;
        break;
    default:
        if (!iscntrl(c)) {
            if (oflag(tty, OLCUC))
                c = toupper(c);
            if (!is_continuation(c, tty))
                ld->column++;
        }
        break;
    }
    tty_put_char(tty, c);
    return 1;
}

// 0 when written, -1 when the driver has no room for it.
int process_output(u8 c, tty_struct* tty)
{
    n_tty_data* ld = ldata_of(tty);
    mutex_guard g(&ld->output_lock);
    int space = int(driver_write_room(tty));
    return n_tty_output_char(c, tty, space) < 0 ? -1 : 0;
}

// Writes the longest prefix that needs no translation, at most the driver's room, in one
// driver call: the bytes written or the driver's error.
ssize_t process_output_block(tty_struct* tty, const u8* buf, size_t nr)
{
    n_tty_data* ld = ldata_of(tty);
    mutex_guard g(&ld->output_lock);
    size_t space = driver_write_room(tty);
    if (!space)
        return 0;
    if (nr > space)
        nr = space;
    size_t i;
    for (i = 0; i < nr; i++) {
        u8 c = buf[i];
        switch (c) {
        case '\n':
            if (oflag(tty, ONLRET))
                ld->column = 0;
            if (oflag(tty, ONLCR))
                goto break_out;
            ld->canon_column = ld->column;
            break;
        case '\r':
            if (oflag(tty, ONOCR) && ld->column == 0)
                goto break_out;
            if (oflag(tty, OCRNL))
                goto break_out;
            ld->canon_column = ld->column = 0;
            break;
        case '\t':
            goto break_out;
        case '\b':
            if (ld->column > 0)
                ld->column--;
            break;
        default:
            if (!iscntrl(c)) {
                if (oflag(tty, OLCUC))
                    goto break_out;
                if (!is_continuation(c, tty))
                    ld->column++;
            }
            break;
        }
    }
break_out:
    if (!i)
        return 0;
    return tty->ops->write(tty, buf, int(i));
}

// Writes committed echoes while the driver has room. Under output_lock; returns the room used.
size_t n_tty_process_echo_queue(tty_struct* tty)
{
    n_tty_data* ld = ldata_of(tty);
    const size_t old_space = driver_write_room(tty);
    size_t space = old_space;
    u32 tail = ld->echo_tail;

    while ((ld->echo_commit & BUF_MASK) != (tail & BUF_MASK)) {
        u8 c = echo_buf(ld, tail);
        if (c == ECHO_OP_START) {
            if ((ld->echo_commit & BUF_MASK) == ((tail + 1) & BUF_MASK))
                goto not_yet_stored;
            u8 op = echo_buf(ld, tail + 1);
            bool no_space_left = false;
            switch (op) {
            case ECHO_OP_ERASE_TAB: {
                if ((ld->echo_commit & BUF_MASK) == ((tail + 2) & BUF_MASK))
                    goto not_yet_stored;
                unsigned num_chars = echo_buf(ld, tail + 2);
                // Counted from the line start: the prompt's columns come first.
                if (!(num_chars & 0x80))
                    num_chars += ld->canon_column;
                size_t num_bs = 8 - (num_chars & 7);
                if (num_bs > space) {
                    no_space_left = true;
                    break;
                }
                space -= num_bs;
                while (num_bs--) {
                    tty_put_char(tty, '\b');
                    if (ld->column > 0)
                        ld->column--;
                }
                tail += 3;
                break;
            }
            case ECHO_OP_SET_CANON_COL:
                ld->canon_column = ld->column;
                tail += 2;
                break;
            case ECHO_OP_MOVE_BACK_COL:
                if (ld->column > 0)
                    ld->column--;
                tail += 2;
                break;
            case ECHO_OP_START:
                if (!space) {
                    no_space_left = true;
                    break;
                }
                tty_put_char(tty, ECHO_OP_START);
                ld->column++;
                space--;
                tail += 2;
                break;
            default:
                // A control character shown as "^X".
                if (space < 2) {
                    no_space_left = true;
                    break;
                }
                tty_put_char(tty, '^');
                tty_put_char(tty, op ^ 0x40);
                ld->column += 2;
                space -= 2;
                tail += 2;
                break;
            }
            if (no_space_left)
                break;
        } else {
            if (oflag(tty, OPOST)) {
                int written = n_tty_output_char(c, tty, int(space));
                if (written < 0)
                    break;
                space -= size_t(written);
            } else {
                if (!space)
                    break;
                tty_put_char(tty, c);
                space -= 1;
            }
            tail += 1;
        }
    }

    // A terminal that does not drain loses its oldest echoes rather than the keyboard.
    while (ld->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
        if (echo_buf(ld, tail) == ECHO_OP_START) {
            if (echo_buf(ld, tail + 1) == ECHO_OP_ERASE_TAB)
                tail += 3;
            else
                tail += 2;
        } else {
            tail++;
        }
    }

not_yet_stored:
    ld->echo_tail = tail;
    return old_space - space;
}

}  // namespace

void ntty::n_tty_commit_echoes(tty_struct* tty)
{
    n_tty_data* ld = ldata_of(tty);
    // Typing one key at a time never reaches the block size: the end of the receive pass
    // writes those echoes, and the key costs no lock here. A stale echo_tail only moves
    // that decision to the end of the pass.
    if (ld->echo_head - ld->echo_tail < ECHO_COMMIT_WATERMARK) {
        ld->echo_mark = ld->echo_head;
        return;
    }
    size_t echoed;
    {
        mutex_guard g(&ld->output_lock);
        u32 head = ld->echo_head;
        ld->echo_mark = head;
        u32 old = ld->echo_commit - ld->echo_tail;
        // Echoes go out in blocks; a smaller batch waits for the end of the receive pass.
        // A block counts as started once the pending bytes reach it, not only when they
        // land on its first byte: entries of two or three bytes step over that byte.
        u32 nr = head - ld->echo_tail;
        if (nr < ECHO_COMMIT_WATERMARK || nr / ECHO_BLOCK <= old / ECHO_BLOCK)
            return;
        ld->echo_commit = head;
        echoed = n_tty_process_echo_queue(tty);
    }
    if (echoed)
        driver_flush_chars(tty);
}

void ntty::n_tty_process_echoes(tty_struct* tty)
{
    n_tty_data* ld = ldata_of(tty);
    if (ld->echo_mark == ld->echo_tail)
        return;
    size_t echoed;
    {
        mutex_guard g(&ld->output_lock);
        ld->echo_commit = ld->echo_mark;
        echoed = n_tty_process_echo_queue(tty);
    }
    if (echoed)
        driver_flush_chars(tty);
}

void ntty::n_tty_flush_echoes(tty_struct* tty)
{
    n_tty_data* ld = ldata_of(tty);
    if ((!lflag(tty, ECHO) && !lflag(tty, ECHONL)) || ld->echo_commit == ld->echo_head)
        return;
    mutex_guard g(&ld->output_lock);
    // The mark goes with the commit: a mark left behind would later move echo_commit back
    // below echo_tail, and the next write would replay the whole ring.
    ld->echo_commit = ld->echo_mark = ld->echo_head;
    (void)n_tty_process_echo_queue(tty);
}

ssize_t ntty::n_tty_write(tty_struct* tty, filp* file, const unsigned char* buf, size_t nr)
{
    const u8* b = buf;
    ssize_t retval = 0;

    if (lflag(tty, TOSTOP) && !is_console_file(file)) {
        int r = tty_check_change(tty);
        if (r)
            return r;
    }

    down_read(&tty->termios_rwsem);
    n_tty_data* ld = ldata_of(tty);
    n_tty_process_echoes(tty);

    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    wait.func = woken_wake_function;
    add_wait_queue(&tty->write_wait, &wait);
    for (;;) {
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
            retval = -EIO;
            break;
        }
        if (oflag(tty, OPOST)) {
            while (nr > 0) {
                ssize_t num = process_output_block(tty, b, nr);
                if (num < 0) {
                    if (num == -EAGAIN)
                        break;
                    retval = num;
                    goto break_out;
                }
                b += num;
                nr -= size_t(num);
                if (nr == 0)
                    break;
                if (process_output(*b, tty) < 0)
                    break;
                b++;
                nr--;
            }
            driver_flush_chars(tty);
        } else {
            while (nr > 0) {
                int c;
                {
                    mutex_guard g(&ld->output_lock);
                    c = tty->ops->write(tty, b, int(nr));
                }
                if (c < 0) {
                    retval = c;
                    goto break_out;
                }
                if (!c)
                    break;
                b += c;
                nr -= size_t(c);
            }
        }
        if (!nr)
            break;
        if (io_nonblock(tty, file)) {
            retval = -EAGAIN;
            break;
        }
        up_read(&tty->termios_rwsem);
        wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
        down_read(&tty->termios_rwsem);
    }
break_out:
    remove_wait_queue(&tty->write_wait, &wait);
    if (nr && tty->fasync)
        tty_set_flag(tty, TTYF_DO_WRITE_WAKEUP);
    up_read(&tty->termios_rwsem);
    return b != buf ? b - buf : retval;
}

}  // namespace varnu
