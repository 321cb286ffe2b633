// N_TTY, the default line discipline of every terminal: its operations, mode changes, reads,
// poll and ioctls. The receive side (editing, signals from keys, input flags, echo) is in
// n_tty_receive.cpp, output translation, the echo queue and writes in n_tty_output.cpp.
//
// Producer and consumer. The receive side runs in the flip-buffer work with termios_rwsem
// held for reading and is the only writer of read_head, commit_head and canon_head; a reader
// holds atomic_read_lock and is the only writer of read_tail. Each side publishes its index
// with a release store after the bytes it covers are in place, and the other side loads it
// with acquire, so the read buffer itself needs no lock. Mode changes and flushes take
// termios_rwsem for writing and so exclude both.
//
// Echo bytes are queued by the receive side and written out under output_lock, which also
// serialises ordinary output, so that the column bookkeeping sees every byte in order.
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

// Restarts the flip work when the receive side stopped for lack of room.
void kick_worker(tty_struct* tty)
{
    n_tty_data* ld = ldata_of(tty);
    if (ld->no_room) {
        ld->no_room = false;
        if (tty->port)
            (void)tty_buffer_restart_work(tty->port);
    }
}

void check_unthrottle(tty_struct* tty)
{
    n_tty_data* ld = ldata_of(tty);
    if (tty->driver->type == TTY_DRV_TYPE_PTY) {
        if (read_cnt(ld) <= THRESHOLD_UNTHROTTLE) {
            kick_worker(tty);
            if (tty->link)
                tty_wakeup(tty->link);
        }
        return;
    }
    for (;;) {
        set_flow_change(tty, TTY_UNTHROTTLE_SAFE);
        if (read_cnt(ld) > THRESHOLD_UNTHROTTLE)
            break;
        kick_worker(tty);
        if (!tty_unthrottle_safe(tty))
            break;
    }
    set_flow_change(tty, TTY_FLOW_NO_CHANGE);
}

// ---- read ----

// Whether a read would return data: a complete line in canonical mode; otherwise one byte,
// or for poll VMIN bytes when VTIME is 0.
bool input_available(tty_struct* tty, bool poll)
{
    n_tty_data* ld = ldata_of(tty);
    u32 amt = (poll && !cc(tty, VTIME) && cc(tty, VMIN)) ? cc(tty, VMIN) : 1;
    if (ld->icanon && !lflag(tty, EXTPROC))
        return smp_load_acquire(&ld->canon_head) != ld->read_tail;
    return smp_load_acquire(&ld->commit_head) - ld->read_tail >= amt;
}

// Canonical mode without echo holds secrets (passwords): nothing stays behind in the buffer.
inline void zero_after_copy(tty_struct* tty, u8* from, size_t n)
{
    if (lflag(tty, ICANON) && !lflag(tty, ECHO))
        memset(from, 0, n);
}

// Copies one contiguous piece of committed bytes; the bytes not copied (a fault).
size_t copy_from_read_buf(tty_struct* tty, u8 __user** b, size_t* nr)
{
    n_tty_data* ld = ldata_of(tty);
    u32 head = smp_load_acquire(&ld->commit_head);
    u32 tail = ld->read_tail & BUF_MASK;
    size_t n = head - ld->read_tail;
    if (n > BUF_SIZE - tail)
        n = BUF_SIZE - tail;
    if (n > *nr)
        n = *nr;
    if (!n)
        return 0;
    u8* from = read_buf_addr(ld, tail);
    size_t left = user_copy_out(*b, from, n);
    n -= left;
    bool is_eof = n == 1 && *from == cc(tty, VEOF);
    zero_after_copy(tty, from, n);
    smp_store_release(&ld->read_tail, ld->read_tail + u32(n));
    // An EOF character alone that empties the buffer reads as the end of file.
    if (lflag(tty, EXTPROC) && ld->icanon && is_eof && head == ld->read_tail)
        n = 0;
    *b += n;
    *nr -= n;
    return left;
}

// Copies from read_tail up to and including the next line end (an EOF mark is consumed but
// not copied). 0 or -EFAULT.
int canon_copy_from_read_buf(tty_struct* tty, u8 __user** b, size_t* nr)
{
    n_tty_data* ld = ldata_of(tty);
    if (!*nr)
        return 0;
    u32 canon_head = smp_load_acquire(&ld->canon_head);
    size_t n = canon_head - ld->read_tail;
    if (n > *nr)
        n = *nr;
    u32 tail = ld->read_tail & BUF_MASK;
    size_t size = tail + n < BUF_SIZE ? tail + n : BUF_SIZE;

    size_t eol = find_next_bit(ld->read_flags, size, tail);
    size_t more = n - (size - tail);
    bool found;
    if (eol == BUF_SIZE && more) {
        // The line wraps: look at the start of the buffer.
        eol = find_next_bit(ld->read_flags, more, 0);
        found = eol != more;
    } else {
        found = eol != size;
    }
    n = (eol - tail) & BUF_MASK;
    size_t c = n + (found ? 1 : 0);
    if (!found || read_buf(ld, u32(eol)) != DISABLED_CHAR)
        n = c;

    // Two pieces when the line wraps.
    size_t first = n < BUF_SIZE - tail ? n : BUF_SIZE - tail;
    u8* from = read_buf_addr(ld, tail);
    if (user_copy_out(*b, from, first))
        return -EFAULT;
    zero_after_copy(tty, from, first);
    if (n > first) {
        if (user_copy_out(*b + first, ld->read_buf, n - first))
            return -EFAULT;
        zero_after_copy(tty, ld->read_buf, n - first);
    }
    *b += n;
    *nr -= n;
    if (found)
        clear_bit(eol, ld->read_flags);
    smp_store_release(&ld->read_tail, ld->read_tail + u32(c));
    if (found) {
        if (!ld->push)
            ld->line_start = ld->read_tail;
        else
            ld->push = false;
    }
    return 0;
}

}  // namespace

// ---- the discipline's operations ----

// ---- the discipline's operations ----

void n_tty_set_termios(tty_struct* tty, const ktermios* old)
{
    n_tty_data* ld = ldata_of(tty);

    if (!old || ((old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROC))) {
        memset(ld->read_flags, 0, sizeof(ld->read_flags));
        ld->line_start = ld->read_tail;
        if (!lflag(tty, ICANON) || !read_cnt(ld)) {
            ld->canon_head = ld->read_tail;
            ld->push = false;
        } else {
            // What was typed before the switch reads as one line.
            set_bit((ld->read_head - 1) & BUF_MASK, ld->read_flags);
            ld->canon_head = ld->read_head;
            ld->push = true;
        }
        ld->commit_head = ld->read_head;
        ld->erasing = false;
        ld->lnext = false;
    }

    ld->icanon = lflag(tty, ICANON);

    if (iflag(tty, ISTRIP) || iflag(tty, IUCLC) || iflag(tty, IGNCR) || iflag(tty, ICRNL) ||
        iflag(tty, INLCR) || lflag(tty, ICANON) || iflag(tty, IXON) || lflag(tty, ISIG) ||
        lflag(tty, ECHO) || iflag(tty, PARMRK)) {
        memset(ld->char_map, 0, sizeof(ld->char_map));
        if (iflag(tty, IGNCR) || iflag(tty, ICRNL))
            set_bit('\r', ld->char_map);
        if (iflag(tty, INLCR))
            set_bit('\n', ld->char_map);
        if (lflag(tty, ICANON)) {
            set_bit(cc(tty, VERASE), ld->char_map);
            set_bit(cc(tty, VKILL), ld->char_map);
            set_bit(cc(tty, VEOF), ld->char_map);
            set_bit('\n', ld->char_map);
            set_bit(cc(tty, VEOL), ld->char_map);
            if (lflag(tty, IEXTEN)) {
                set_bit(cc(tty, VWERASE), ld->char_map);
                set_bit(cc(tty, VLNEXT), ld->char_map);
                set_bit(cc(tty, VEOL2), ld->char_map);
                if (lflag(tty, ECHO))
                    set_bit(cc(tty, VREPRINT), ld->char_map);
            }
        }
        if (iflag(tty, IXON)) {
            set_bit(cc(tty, VSTART), ld->char_map);
            set_bit(cc(tty, VSTOP), ld->char_map);
        }
        if (lflag(tty, ISIG)) {
            set_bit(cc(tty, VINTR), ld->char_map);
            set_bit(cc(tty, VQUIT), ld->char_map);
            set_bit(cc(tty, VSUSP), ld->char_map);
        }
        // A disabled control character is 0 and must never match.
        clear_bit(DISABLED_CHAR, ld->char_map);
        ld->raw = false;
        ld->real_raw = false;
    } else {
        ld->raw = true;
        ld->real_raw = (iflag(tty, IGNBRK) || (!iflag(tty, BRKINT) && !iflag(tty, PARMRK))) &&
                       (iflag(tty, IGNPAR) || !iflag(tty, INPCK)) &&
                       (tty->driver->flags & TTY_DRV_REAL_RAW);
    }

    // Turning IXON off must not leave output stopped by a STOP character for ever.
    if (!iflag(tty, IXON) && old && (old->c_iflag & IXON) && !tty->flow_stopped) {
        start_tty(tty);
        n_tty_process_echoes(tty);
    }

    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->read_wait);
}

namespace {

int n_tty_open(tty_struct* tty)
{
    auto* ld = static_cast<n_tty_data*>(kvzalloc(sizeof(n_tty_data), GFP_KERNEL));
    if (!ld)
        return -ENOMEM;
    ld->overrun_time = jiffies;
    __mutex_init(&ld->atomic_read_lock, "&ldata->atomic_read_lock", nullptr);
    __mutex_init(&ld->output_lock, "&ldata->output_lock", nullptr);
    tty->disc_data = ld;
    tty->closing = false;
    tty_clear_flag(tty, TTYF_LDISC_HALTED);
    n_tty_set_termios(tty, nullptr);
    tty_unthrottle(tty);
    return 0;
}

void n_tty_close(tty_struct* tty)
{
    if (tty->link)
        n_tty_packet_mode_flush(tty);
    kvfree(tty->disc_data);
    tty->disc_data = nullptr;
}

void n_tty_flush_buffer(tty_struct* tty)
{
    rwsem_write_guard g(&tty->termios_rwsem);
    n_tty_data* ld = ldata_of(tty);
    if (!ld)
        return;
    reset_buffer_flags(ld);
    kick_worker(tty);
    if (tty->link)
        n_tty_packet_mode_flush(tty);
}

ssize_t n_tty_read(tty_struct* tty, filp* file, unsigned char __user* buf, size_t nr)
{
    n_tty_data* ld = ldata_of(tty);
    u8 __user* b = buf;
    ssize_t retval = 0;

    if (!is_console_file(file)) {
        int c = tty_check_change_for(tty, SIGTTIN);
        if (c < 0)
            return c;
    }

    // One reader at a time: a canonical line goes to one reader whole.
    if (file->f_flags & O_NONBLOCK) {
        if (!mutex_trylock(&ld->atomic_read_lock))
            return -EAGAIN;
    } else if (mutex_lock_interruptible(&ld->atomic_read_lock)) {
        return -ERESTARTSYS;
    }
    down_read(&tty->termios_rwsem);

    size_t minimum = 0;
    long timeout = MAX_SCHEDULE_TIMEOUT;
    long inter_byte = 0;
    if (!ld->icanon) {
        minimum = cc(tty, VMIN);
        if (minimum) {
            inter_byte = long(HZ / 10) * cc(tty, VTIME);
        } else {
            timeout = long(HZ / 10) * cc(tty, VTIME);
            minimum = 1;
        }
    }

    const bool packet = tty->packet;
    const u32 tail = ld->read_tail;

    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    wait.func = woken_wake_function;
    add_wait_queue(&tty->read_wait, &wait);

    while (nr) {
        // A pending packet-mode status byte is the whole result.
        if (packet && tty->link && tty->link->ctrl_status) {
            if (b != buf)
                break;
            unsigned long flags = spin_lock_irqsave(&tty->link->ctrl_lock);
            u8 cs = tty->link->ctrl_status;
            tty->link->ctrl_status = 0;
            spin_unlock_irqrestore(&tty->link->ctrl_lock, flags);
            if (user_copy_out(b, &cs, 1)) {
                retval = -EFAULT;
                break;
            }
            b++;
            nr--;
            break;
        }

        if (!input_available(tty, false)) {
            up_read(&tty->termios_rwsem);
            if (tty->port)
                tty_buffer_flush_work(tty->port);
            down_read(&tty->termios_rwsem);
            if (!input_available(tty, false)) {
                if (tty_flag(tty, TTYF_OTHER_CLOSED)) {
                    retval = -EIO;
                    break;
                }
                if (tty_hung_up_p(file) || tty_flag(tty, TTYF_HUPPING))
                    break;
                if (!timeout)
                    break;
                if (io_nonblock(tty, file)) {
                    retval = -EAGAIN;
                    break;
                }
                if (signal_pending(current)) {
                    retval = -ERESTARTSYS;
                    break;
                }
                up_read(&tty->termios_rwsem);
                timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
                down_read(&tty->termios_rwsem);
                continue;
            }
        }

        if (ld->icanon && !lflag(tty, EXTPROC)) {
            retval = canon_copy_from_read_buf(tty, &b, &nr);
            if (retval)
                break;
        } else {
            if (packet && b == buf) {
                const u8 data = TIOCPKT_DATA;
                if (user_copy_out(b, &data, 1)) {
                    retval = -EFAULT;
                    break;
                }
                b++;
                nr--;
            }
            size_t uncopied = copy_from_read_buf(tty, &b, &nr);
            uncopied += copy_from_read_buf(tty, &b, &nr);
            if (uncopied) {
                retval = -EFAULT;
                break;
            }
        }

        check_unthrottle(tty);

        if (size_t(b - buf) >= minimum)
            break;
        if (inter_byte)
            timeout = inter_byte;
    }
    if (tail != ld->read_tail)
        kick_worker(tty);
    up_read(&tty->termios_rwsem);

    remove_wait_queue(&tty->read_wait, &wait);
    mutex_unlock(&ld->atomic_read_lock);

    if (b != buf)
        retval = b - buf;
    return retval;
}

u32 n_tty_poll(tty_struct* tty, filp* file, poll_table* wait)
{
    u32 mask = 0;
    poll_wait(file, &tty->read_wait, wait);
    poll_wait(file, &tty->write_wait, wait);
    if (input_available(tty, true)) {
        mask |= EPOLLIN | EPOLLRDNORM;
    } else {
        if (tty->port)
            tty_buffer_flush_work(tty->port);
        if (input_available(tty, true))
            mask |= EPOLLIN | EPOLLRDNORM;
    }
    if (tty->packet && tty->link && tty->link->ctrl_status)
        mask |= EPOLLPRI | EPOLLIN | EPOLLRDNORM;
    if (tty_flag(tty, TTYF_OTHER_CLOSED))
        mask |= EPOLLHUP;
    if (tty_hung_up_p(file))
        mask |= EPOLLHUP;
    if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) &&
        driver_chars_in_buffer(tty) < WAKEUP_CHARS && driver_write_room(tty) > 0)
        mask |= EPOLLOUT | EPOLLWRNORM;
    return mask;
}

// The bytes a read could return now: an EOF mark is a line end, not data.
u32 inq_canon(const n_tty_data* ld)
{
    if (ld->canon_head == ld->read_tail)
        return 0;
    u32 head = ld->canon_head;
    u32 tail = ld->read_tail;
    u32 nr = head - tail;
    while ((head & BUF_MASK) != (tail & BUF_MASK)) {
        if (test_bit(tail & BUF_MASK, ld->read_flags) && read_buf(ld, tail) == DISABLED_CHAR)
            nr--;
        tail++;
    }
    return nr;
}

int n_tty_ioctl(tty_struct* tty, filp* file, unsigned cmd, unsigned long arg)
{
    n_tty_data* ld = ldata_of(tty);
    switch (cmd) {
    case TIOCOUTQ:
        return put_user(int(tty_chars_in_buffer(tty)), reinterpret_cast<int __user*>(arg)) ? -EFAULT : 0;
    case TIOCINQ: {
        u32 num;
        {
            rwsem_read_guard g(&tty->termios_rwsem);
            if (lflag(tty, ICANON) && !lflag(tty, EXTPROC))
                num = inq_canon(ld);
            else
                num = read_cnt(ld);
        }
        return put_user(int(num), reinterpret_cast<int __user*>(arg)) ? -EFAULT : 0;
    }
    default:
        return n_tty_ioctl_helper(tty, file, cmd, arg);
    }
}

void n_tty_receive_buf(tty_struct* tty, const unsigned char* cp, const char* fp, int count)
{
    (void)n_tty_receive_buf_common(tty, cp, fp, count, false);
}

int n_tty_receive_buf2(tty_struct* tty, const unsigned char* cp, const char* fp, int count)
{
    return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

void n_tty_write_wakeup(tty_struct* tty)
{
    tty_clear_flag(tty, TTYF_DO_WRITE_WAKEUP);
    kill_fasync(&tty->fasync, SIGIO, SIGIO_OUTPUT);
}

ldisc_ops n_tty_ops = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .num = N_TTY,
    .flags = 0,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .hangup = nullptr,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .dcd_change = nullptr,
    .receive_buf2 = n_tty_receive_buf2,
    .owner = nullptr,
    .refcount = 0,
};

}  // namespace

void n_tty_inherit_ops(ldisc_ops* ops)
{
    *ops = n_tty_ops;
    ops->owner = nullptr;
    ops->refcount = 0;
    ops->flags = 0;
}

void n_tty_ldisc_init()
{
    (void)tty_register_ldisc(N_TTY, &n_tty_ops);
}

}  // namespace varnu
