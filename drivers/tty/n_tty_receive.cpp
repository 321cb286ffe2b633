// N_TTY's receive side: the characters the flip-buffer work hands over become read_buf's
// contents (raw, or lines edited with erase, kill and word-erase), with input translations,
// signals from keys, software flow control, break and parity marking, and the echo of it all.
//
// It runs with termios_rwsem held for reading and is the only writer of read_head,
// commit_head and canon_head, which it publishes with release stores after the bytes they
// cover are in place.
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

// A canonical reader takes complete lines only: while none is buffered it cannot drain the
// ring. With EXTPROC it reads whatever is committed, as a raw reader does.
bool canon_line_stuck(const tty_struct* tty, u32 tail)
{
    const n_tty_data* ld = ldata_of(tty);
    return ld->icanon && !lflag(tty, EXTPROC) && ld->canon_head == tail;
}

void check_throttle(tty_struct* tty)
{
    n_tty_data* ld = ldata_of(tty);
    // Throttling a reader that cannot drain would deadlock.
    if (canon_line_stuck(tty, ld->read_tail))
        return;
    for (;;) {
        set_flow_change(tty, TTY_THROTTLE_SAFE);
        if (BUF_SIZE - read_cnt(ld) >= THRESHOLD_THROTTLE)
            break;
        if (!tty_throttle_safe(tty))
            break;
    }
    set_flow_change(tty, TTY_FLOW_NO_CHANGE);
}

// ---- receive ----

// Sends a key's signal. Unless NOFLSH, the terminal's queued input and output go too, with
// termios held for writing so that no reader or receive pass sees the half-flushed state.
void isig(int sig, tty_struct* tty)
{
    n_tty_data* ld = ldata_of(tty);
    auto signal_group = [&] {
        pid* pgrp = tty_get_pgrp(tty);
        if (pgrp) {
            (void)kill_pgrp(pgrp, sig, 1);
            put_pid(pgrp);
        }
    };
    if (lflag(tty, NOFLSH)) {
        signal_group();
        return;
    }
    up_read(&tty->termios_rwsem);
    down_write(&tty->termios_rwsem);
    signal_group();
    {
        mutex_guard g(&ld->output_lock);
        ld->echo_head = ld->echo_tail = 0;
        ld->echo_mark = ld->echo_commit = 0;
    }
    tty_driver_flush_buffer(tty);
    reset_buffer_flags(ld);
    n_tty_packet_mode_flush(tty);
    up_write(&tty->termios_rwsem);
    down_read(&tty->termios_rwsem);
}

void receive_break(tty_struct* tty)
{
    n_tty_data* ld = ldata_of(tty);
    if (iflag(tty, IGNBRK))
        return;
    if (iflag(tty, BRKINT)) {
        isig(SIGINT, tty);
        return;
    }
    if (iflag(tty, PARMRK)) {
        put_tty_queue(0xFF, ld);
        put_tty_queue(0x00, ld);
    }
    put_tty_queue(0x00, ld);
}

void receive_overrun(tty_struct* tty)
{
    n_tty_data* ld = ldata_of(tty);
    ld->num_overrun++;
    if (time_after(jiffies, ld->overrun_time + HZ) || time_after(ld->overrun_time, jiffies)) {
        printk(KERN_WARNING "%s %s: %d input overrun(s)\n", tty->driver->driver_name, tty_name(tty),
               ld->num_overrun);
        ld->overrun_time = jiffies;
        ld->num_overrun = 0;
    }
}

void receive_parity_error(tty_struct* tty, u8 c)
{
    n_tty_data* ld = ldata_of(tty);
    if (iflag(tty, INPCK)) {
        if (iflag(tty, IGNPAR))
            return;
        if (iflag(tty, PARMRK)) {
            put_tty_queue(0xFF, ld);
            put_tty_queue(0x00, ld);
            put_tty_queue(c, ld);
        } else {
            put_tty_queue(0x00, ld);
        }
    } else {
        put_tty_queue(c, ld);
    }
}

void n_tty_receive_char_flagged(tty_struct* tty, u8 c, char flag)
{
    switch (flag) {
    case TTY_BREAK:
        receive_break(tty);
        break;
    case TTY_PARITY:
    case TTY_FRAME:
        receive_parity_error(tty, c);
        break;
    case TTY_OVERRUN:
        receive_overrun(tty);
        break;
    default:
        printk(KERN_ERR "%s %s: unknown flag %d\n", tty->driver->driver_name, tty_name(tty), flag);
        break;
    }
}

void n_tty_receive_signal_char(tty_struct* tty, int sig, u8 c)
{
    isig(sig, tty);
    if (iflag(tty, IXON))
        start_tty(tty);
    if (lflag(tty, ECHO)) {
        echo_char(c, tty);
        n_tty_commit_echoes(tty);
    } else {
        n_tty_process_echoes(tty);
    }
}

// Erases the last character (ERASE), word (WERASE) or the whole line (KILL) of the current
// line, echoing what the terminal needs to show it.
void n_tty_eraser(u8 c, tty_struct* tty)
{
    enum { ERASE, WERASE, KILL } kill_type;
    n_tty_data* ld = ldata_of(tty);

    if (ld->read_head == ld->canon_head)
        return;  // nothing of the current line is left
    if (c == cc(tty, VERASE)) {
        kill_type = ERASE;
    } else if (c == cc(tty, VWERASE)) {
        kill_type = WERASE;
    } else {
        if (!lflag(tty, ECHO)) {
            ld->read_head = ld->canon_head;
            return;
        }
        if (!lflag(tty, ECHOK) || !lflag(tty, ECHOKE) || !lflag(tty, ECHOE)) {
            ld->read_head = ld->canon_head;
            finish_erasing(ld);
            echo_char(cc(tty, VKILL), tty);
            if (lflag(tty, ECHOK))
                echo_char_raw('\n', ld);
            return;
        }
        kill_type = KILL;
    }

    int seen_alnums = 0;
    while ((ld->read_head & BUF_MASK) != (ld->canon_head & BUF_MASK)) {
        u32 head = ld->read_head;
        // Step back over one character, continuation bytes included.
        do {
            head--;
            c = read_buf(ld, head);
        } while (is_continuation(c, tty) && (head & BUF_MASK) != (ld->canon_head & BUF_MASK));
        // The line starts in the middle of a character: leave it.
        if (is_continuation(c, tty))
            break;
        if (kill_type == WERASE) {
            if (isalnum(c) || c == '_')
                seen_alnums++;
            else if (seen_alnums)
                break;
        }
        u32 cnt = ld->read_head - head;
        ld->read_head = head;
        if (lflag(tty, ECHO)) {
            if (lflag(tty, ECHOPRT)) {
                if (!ld->erasing) {
                    echo_char_raw('\\', ld);
                    ld->erasing = true;
                }
                echo_char(c, tty);
                while (--cnt > 0) {
                    head++;
                    echo_char_raw(read_buf(ld, head), ld);
                    echo_move_back_col(ld);
                    n_tty_commit_echoes(tty);
                }
            } else if (kill_type == ERASE && !lflag(tty, ECHOE)) {
                echo_char(cc(tty, VERASE), tty);
            } else if (c == '\t') {
                // The columns of the characters back to the previous tab or the line start.
                unsigned num_chars = 0;
                bool after_tab = false;
                u32 tail = ld->read_head;
                while ((tail & BUF_MASK) != (ld->canon_head & BUF_MASK)) {
                    tail--;
                    u8 p = read_buf(ld, tail);
                    if (p == '\t') {
                        after_tab = true;
                        break;
                    }
                    if (iscntrl(p)) {
                        if (lflag(tty, ECHOCTL))
                            num_chars += 2;
                    } else if (!is_continuation(p, tty)) {
                        num_chars++;
                    }
                }
                echo_erase_tab(num_chars, after_tab, ld);
            } else {
                // A control character took two columns ("^X") with ECHOCTL, none without.
                if (iscntrl(c) && lflag(tty, ECHOCTL)) {
                    echo_char_raw('\b', ld);
                    echo_char_raw(' ', ld);
                    echo_char_raw('\b', ld);
                }
                if (!iscntrl(c) || lflag(tty, ECHOCTL)) {
                    echo_char_raw('\b', ld);
                    echo_char_raw(' ', ld);
                    echo_char_raw('\b', ld);
                }
            }
        }
        // A whole line rubbed out is several times the echo ring: each character's echo is
        // committed as it is queued, so that it goes out (or the oldest is dropped) in time.
        n_tty_commit_echoes(tty);
        if (kill_type == ERASE)
            break;
    }
    if (ld->read_head == ld->canon_head && lflag(tty, ECHO))
        finish_erasing(ld);
}

inline void restart_on_any_key(tty_struct* tty)
{
    if (stopped_by_user(tty) && iflag(tty, IXON) && iflag(tty, IXANY)) {
        start_tty(tty);
        n_tty_process_echoes(tty);
    }
}

void receive_char(tty_struct* tty, u8 c)
{
    n_tty_data* ld = ldata_of(tty);
    restart_on_any_key(tty);
    if (lflag(tty, ECHO)) {
        finish_erasing(ld);
        if (ld->canon_head == ld->read_head)
            echo_set_canon_col(ld);
        echo_char(c, tty);
        n_tty_commit_echoes(tty);
    }
    if (c == 0xFF && iflag(tty, PARMRK))
        put_tty_queue(c, ld);
    put_tty_queue(c, ld);
}

// Marks the end of a line and tells readers. The byte is the line end itself (0 for EOF).
void end_line(tty_struct* tty, u8 c)
{
    n_tty_data* ld = ldata_of(tty);
    set_bit(ld->read_head & BUF_MASK, ld->read_flags);
    put_tty_queue(c, ld);
    smp_store_release(&ld->canon_head, ld->read_head);
    kill_fasync(&tty->fasync, SIGIO, SIGIO_INPUT);
    wake_up_interruptible_poll(&tty->read_wait, EPOLLIN);
}

// A character of char_map. Returns true when the next character is to be taken literally.
bool n_tty_receive_char_special(tty_struct* tty, u8 c)
{
    n_tty_data* ld = ldata_of(tty);

    if (iflag(tty, IXON)) {
        if (c == cc(tty, VSTART)) {
            start_tty(tty);
            n_tty_process_echoes(tty);
            return false;
        }
        if (c == cc(tty, VSTOP)) {
            stop_tty(tty);
            return false;
        }
    }
    if (lflag(tty, ISIG)) {
        if (c == cc(tty, VINTR)) {
            n_tty_receive_signal_char(tty, SIGINT, c);
            return false;
        }
        if (c == cc(tty, VQUIT)) {
            n_tty_receive_signal_char(tty, SIGQUIT, c);
            return false;
        }
        if (c == cc(tty, VSUSP)) {
            n_tty_receive_signal_char(tty, SIGTSTP, c);
            return false;
        }
    }
    restart_on_any_key(tty);

    if (c == '\r') {
        if (iflag(tty, IGNCR))
            return false;
        if (iflag(tty, ICRNL))
            c = '\n';
    } else if (c == '\n' && iflag(tty, INLCR)) {
        c = '\r';
    }

    if (ld->icanon) {
        if (c == cc(tty, VERASE) || c == cc(tty, VKILL) || (c == cc(tty, VWERASE) && lflag(tty, IEXTEN))) {
            n_tty_eraser(c, tty);
            n_tty_commit_echoes(tty);
            return false;
        }
        if (c == cc(tty, VLNEXT) && lflag(tty, IEXTEN)) {
            ld->lnext = true;
            if (lflag(tty, ECHO)) {
                finish_erasing(ld);
                if (lflag(tty, ECHOCTL)) {
                    // A "^" that the literal character's echo overwrites.
                    echo_char_raw('^', ld);
                    echo_char_raw('\b', ld);
                }
                // Uncommitted, these bytes would leave echo_mark behind echo_tail once the
                // end of the pass writes them, and the next write would replay the ring.
                n_tty_commit_echoes(tty);
            }
            return true;
        }
        if (c == cc(tty, VREPRINT) && lflag(tty, ECHO) && lflag(tty, IEXTEN)) {
            u32 tail = ld->canon_head;
            finish_erasing(ld);
            echo_char(c, tty);
            echo_char_raw('\n', ld);
            while ((tail & BUF_MASK) != (ld->read_head & BUF_MASK)) {
                echo_char(read_buf(ld, tail), tty);
                n_tty_commit_echoes(tty);  // a long line is more than the echo ring holds
                tail++;
            }
            n_tty_commit_echoes(tty);
            return false;
        }
        if (c == '\n') {
            if (lflag(tty, ECHO) || lflag(tty, ECHONL)) {
                echo_char_raw('\n', ld);
                n_tty_commit_echoes(tty);
            }
            end_line(tty, c);
            return false;
        }
        if (c == cc(tty, VEOF)) {
            end_line(tty, DISABLED_CHAR);
            return false;
        }
        if (c == cc(tty, VEOL) || (c == cc(tty, VEOL2) && lflag(tty, IEXTEN))) {
            if (lflag(tty, ECHO)) {
                if (ld->canon_head == ld->read_head)
                    echo_set_canon_col(ld);
                echo_char(c, tty);
                n_tty_commit_echoes(tty);
            }
            if (c == 0xFF && iflag(tty, PARMRK))
                put_tty_queue(c, ld);
            end_line(tty, c);
            return false;
        }
    }

    if (lflag(tty, ECHO)) {
        finish_erasing(ld);
        if (c == '\n') {
            echo_char_raw('\n', ld);
        } else {
            if (ld->canon_head == ld->read_head)
                echo_set_canon_col(ld);
            echo_char(c, tty);
        }
        n_tty_commit_echoes(tty);
    }
    if (c == 0xFF && iflag(tty, PARMRK))
        put_tty_queue(c, ld);
    put_tty_queue(c, ld);
    return false;
}

void receive_char_lnext(tty_struct* tty, u8 c, char flag)
{
    n_tty_data* ld = ldata_of(tty);
    ld->lnext = false;
    if (flag != TTY_NORMAL) {
        n_tty_receive_char_flagged(tty, c, flag);
        return;
    }
    if (iflag(tty, ISTRIP))
        c &= 0x7F;
    if (iflag(tty, IUCLC) && lflag(tty, IEXTEN))
        c = tolower(c);
    receive_char(tty, c);
}

void receive_buf_real_raw(tty_struct* tty, const u8* cp, int count)
{
    n_tty_data* ld = ldata_of(tty);
    for (int piece = 0; piece < 2 && count > 0; piece++) {
        u32 head = ld->read_head & BUF_MASK;
        int n = int(BUF_SIZE - head) < count ? int(BUF_SIZE - head) : count;
        memcpy(read_buf_addr(ld, head), cp, size_t(n));
        ld->read_head += u32(n);
        cp += n;
        count -= n;
    }
}

void receive_buf_raw(tty_struct* tty, const u8* cp, const char* fp, int count)
{
    n_tty_data* ld = ldata_of(tty);
    while (count--) {
        char flag = fp ? *fp++ : TTY_NORMAL;
        if (flag == TTY_NORMAL)
            put_tty_queue(*cp++, ld);
        else
            n_tty_receive_char_flagged(tty, *cp++, flag);
    }
}

// While the last close drains output, input only steers the flow.
void receive_buf_closing(tty_struct* tty, const u8* cp, const char* fp, int count)
{
    while (count--) {
        char flag = fp ? *fp++ : TTY_NORMAL;
        u8 c = *cp++;
        if (flag != TTY_NORMAL || !iflag(tty, IXON))
            continue;
        if (iflag(tty, ISTRIP))
            c &= 0x7F;
        if (iflag(tty, IUCLC) && lflag(tty, IEXTEN))
            c = tolower(c);
        if (c == cc(tty, VSTOP)) {
            stop_tty(tty);
        } else if (c == cc(tty, VSTART) ||
                   (stopped_by_user(tty) && iflag(tty, IXANY) && c != cc(tty, VINTR) &&
                    c != cc(tty, VQUIT) && c != cc(tty, VSUSP))) {
            start_tty(tty);
            n_tty_process_echoes(tty);
        }
    }
}

// The common path: ordinary characters cost a bitmap test; translations only when set.
void receive_buf_standard(tty_struct* tty, const u8* cp, const char* fp, int count, bool preops)
{
    n_tty_data* ld = ldata_of(tty);
    const bool strip = iflag(tty, ISTRIP);
    const bool lower = iflag(tty, IUCLC) && lflag(tty, IEXTEN);
    const bool extproc = lflag(tty, EXTPROC);
    while (count--) {
        u8 c = *cp++;
        char flag = fp ? *fp++ : TTY_NORMAL;
        if (flag != TTY_NORMAL) {
            n_tty_receive_char_flagged(tty, c, flag);
            continue;
        }
        if (preops) {
            if (strip)
                c &= 0x7F;
            if (lower)
                c = tolower(c);
            if (extproc) {
                put_tty_queue(c, ld);
                continue;
            }
        }
        if (!char_mapped(ld, c)) {
            receive_char(tty, c);
            continue;
        }
        if (n_tty_receive_char_special(tty, c) && count) {
            char next_flag = fp ? *fp++ : TTY_NORMAL;
            receive_char_lnext(tty, *cp++, next_flag);
            count--;
        }
    }
}

void n_tty_receive_chars(tty_struct* tty, const u8* cp, const char* fp, int count)
{
    n_tty_data* ld = ldata_of(tty);
    const bool preops = input_preops(tty);

    if (ld->real_raw) {
        receive_buf_real_raw(tty, cp, count);
    } else if (ld->raw || (lflag(tty, EXTPROC) && !preops)) {
        receive_buf_raw(tty, cp, fp, count);
    } else if (tty->closing && !lflag(tty, EXTPROC)) {
        receive_buf_closing(tty, cp, fp, count);
    } else {
        if (ld->lnext && count > 0) {
            char flag = fp ? *fp++ : TTY_NORMAL;
            receive_char_lnext(tty, *cp++, flag);
            count--;
        }
        receive_buf_standard(tty, cp, fp, count, preops || iflag(tty, PARMRK));
        n_tty_flush_echoes(tty);
        driver_flush_chars(tty);
    }

    if (ld->icanon && !lflag(tty, EXTPROC))
        return;
    // Non-canonical readers see everything received so far.
    smp_store_release(&ld->commit_head, ld->read_head);
    if (read_cnt(ld)) {
        kill_fasync(&tty->fasync, SIGIO, SIGIO_INPUT);
        wake_up_interruptible_poll(&tty->read_wait, EPOLLIN);
    }
}

}  // namespace

// The peer of a packet-mode pty learns that our input was flushed.
void ntty::n_tty_packet_mode_flush(tty_struct* tty)
{
    if (tty->link && tty->link->packet) {
        unsigned long flags = spin_lock_irqsave(&tty->ctrl_lock);
        tty->ctrl_status |= TIOCPKT_FLUSHREAD;
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        wake_up_interruptible(&tty->link->read_wait);
    }
}

// flow: called through receive_buf2, which may leave characters in the flip buffer; the
// reader then restarts the flip work (no_room).
int ntty::n_tty_receive_buf_common(tty_struct* tty, const u8* cp, const char* fp, int count, bool flow)
{
    n_tty_data* ld = ldata_of(tty);
    int room = 0, rcvd = 0;
    bool overflow = false;

    rwsem_read_guard g(&tty->termios_rwsem);
    for (;;) {
        u32 tail = smp_load_acquire(&ld->read_tail);
        // One byte of the ring stays free: the ring holds at most BUF_SIZE - 1 unread bytes.
        const u32 per_char = iflag(tty, PARMRK) ? 3 : 1;  // a marked character takes three
        room = int(BUF_SIZE - (ld->read_head - tail));
        if (per_char > 1)
            room = (room + 2) / 3;
        room--;
        if (room <= 0) {
            // A full canonical buffer without a line end still takes one character at a
            // time in place of its last bytes, so that ERASE or a line end can finish it.
            // As many bytes go as the character may need, or the ring would grow past
            // its size by a byte per marked character.
            overflow = canon_line_stuck(tty, tail);
            if (overflow && ld->read_head - tail > BUF_SIZE - 1 - per_char)
                ld->read_head = tail + (BUF_SIZE - 1 - per_char);
            room = overflow ? 1 : 0;
            ld->no_room = flow && !room;
        } else {
            overflow = false;
        }
        int n = count < room ? count : room;
        if (!n)
            break;
        // A parity error cannot be marked in the single slot that overflow leaves.
        if (!overflow || !fp || *fp != TTY_PARITY)
            n_tty_receive_chars(tty, cp, fp, n);
        cp += n;
        if (fp)
            fp += n;
        count -= n;
        rcvd += n;
        if (tty_flag(tty, TTYF_LDISC_CHANGING))
            break;
    }
    tty->receive_room = room;

    if (tty->driver->type == TTY_DRV_TYPE_PTY) {
        if (overflow) {
            set_flow_change(tty, TTY_UNTHROTTLE_SAFE);
            (void)tty_unthrottle_safe(tty);
            set_flow_change(tty, TTY_FLOW_NO_CHANGE);
        }
    } else {
        check_throttle(tty);
    }
    return rcvd;
}

}  // namespace varnu
