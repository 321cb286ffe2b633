// N_TTY, the default line discipline: canonical line editing, echo, signals from keys, input
// and output translations, software flow control, and the read, write and poll faces of
// every terminal.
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

namespace {

constexpr u32 BUF_SIZE = N_TTY_BUF_SIZE;
constexpr u32 BUF_MASK = N_TTY_BUF_SIZE - 1;

// Throttle when fewer bytes than this are free; unthrottle once no more than this are unread.
constexpr u32 THRESHOLD_THROTTLE = 128;
constexpr u32 THRESHOLD_UNTHROTTLE = 128;

// Echoes are written in blocks once this many are pending; beyond the discard mark the oldest
// are dropped (a terminal that does not drain must not make the keyboard stall).
constexpr u32 ECHO_COMMIT_WATERMARK = 256;
constexpr u32 ECHO_BLOCK = 256;
constexpr u32 ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);

// Poll reports the terminal writable while the driver holds fewer bytes than this.
constexpr unsigned WAKEUP_CHARS = 256;

constexpr u8 DISABLED_CHAR = 0;

inline n_tty_data* ldata_of(const tty_struct* tty) { return static_cast<n_tty_data*>(tty->disc_data); }

inline bool iflag(const tty_struct* tty, tcflag_word f) { return tty->termios.c_iflag & f; }
inline bool oflag(const tty_struct* tty, tcflag_word f) { return tty->termios.c_oflag & f; }
inline bool lflag(const tty_struct* tty, tcflag_word f) { return tty->termios.c_lflag & f; }
inline u8 cc(const tty_struct* tty, int index) { return tty->termios.c_cc[index]; }
inline bool xtabs(const tty_struct* tty) { return (tty->termios.c_oflag & TABDLY) == XTABS; }
// Input translations that the fast receive path does not do.
inline bool input_preops(const tty_struct* tty) { return iflag(tty, ISTRIP) || (iflag(tty, IUCLC) && lflag(tty, IEXTEN)); }

inline u32 read_cnt(const n_tty_data* ld) { return ld->read_head - ld->read_tail; }
inline u8 read_buf(const n_tty_data* ld, u32 i) { return ld->read_buf[i & BUF_MASK]; }
inline u8* read_buf_addr(n_tty_data* ld, u32 i) { return &ld->read_buf[i & BUF_MASK]; }
inline u8 echo_buf(const n_tty_data* ld, u32 i) { return ld->echo_buf[i & BUF_MASK]; }

inline void put_tty_queue(u8 c, n_tty_data* ld)
{
    *read_buf_addr(ld, ld->read_head) = c;
    ld->read_head++;
}

inline bool is_continuation(u8 c, const tty_struct* tty) { return iflag(tty, IUTF8) && (c & 0xC0) == 0x80; }

inline bool char_mapped(const n_tty_data* ld, u8 c) { return test_bit(c, ld->char_map); }

inline bool is_console_file(const filp* file) { return file && file->f_op == &console_fops; }

inline bool io_nonblock(const tty_struct* tty, const filp* file)
{
    return (file->f_flags & O_NONBLOCK) || tty_flag(tty, TTYF_LDISC_CHANGING);
}

inline void set_flow_change(tty_struct* tty, int value)
{
    tty->flow_change = value;
    smp_mb();
}

inline unsigned driver_write_room(tty_struct* tty)
{
    return tty->ops->write_room ? tty->ops->write_room(tty) : TTY_DEFAULT_WRITE_ROOM;
}

inline unsigned driver_chars_in_buffer(tty_struct* tty)
{
    return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

inline void driver_flush_chars(tty_struct* tty)
{
    if (tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

inline bool stopped_by_user(const tty_struct* tty) { return tty->stopped && !tty->flow_stopped; }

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

void check_throttle(tty_struct* tty)
{
    n_tty_data* ld = ldata_of(tty);
    // A canonical reader can only drain complete lines: throttling now would deadlock.
    if (ld->icanon && ld->canon_head == ld->read_tail)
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

void reset_buffer_flags(n_tty_data* ld)
{
    ld->read_head = ld->canon_head = ld->read_tail = 0;
    ld->commit_head = 0;
    ld->line_start = 0;
    ld->erasing = false;
    memset(ld->read_flags, 0, sizeof(ld->read_flags));
    ld->push = false;
}

// The peer of a packet-mode pty learns that our input was flushed.
void packet_mode_flush(tty_struct* tty)
{
    if (tty->link && tty->link->packet) {
        unsigned long flags = spin_lock_irqsave(&tty->ctrl_lock);
        tty->ctrl_status |= TIOCPKT_FLUSHREAD;
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        wake_up_interruptible(&tty->link->read_wait);
    }
}

// ---- the echo queue ----

inline void add_echo_byte(u8 c, n_tty_data* ld)
{
    ld->echo_buf[ld->echo_head & BUF_MASK] = c;
    smp_wmb();  // the byte is in place before the head covers it
    ld->echo_head++;
}

inline void echo_move_back_col(n_tty_data* ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_MOVE_BACK_COL, ld);
}

inline void echo_set_canon_col(n_tty_data* ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_SET_CANON_COL, ld);
}

inline void echo_erase_tab(unsigned num_chars, bool after_tab, n_tty_data* ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_ERASE_TAB, ld);
    num_chars &= 7;
    if (after_tab)
        num_chars |= 0x80;
    add_echo_byte(u8(num_chars), ld);
}

// A byte written as it is (a literal 0xFF is escaped).
inline void echo_char_raw(u8 c, n_tty_data* ld)
{
    if (c == ECHO_OP_START)
        add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(c, ld);
}

// A byte as the user typed it: control characters other than tab as "^X" with ECHOCTL.
inline void echo_char(u8 c, const tty_struct* tty)
{
    n_tty_data* ld = ldata_of(tty);
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ld);
        add_echo_byte(ECHO_OP_START, ld);
    } else {
        if (lflag(tty, ECHOCTL) && iscntrl(c) && c != '\t')
            add_echo_byte(ECHO_OP_START, ld);
        add_echo_byte(c, ld);
    }
}

// Closes an ECHOPRT erase sequence.
inline void finish_erasing(n_tty_data* ld)
{
    if (ld->erasing) {
        echo_char_raw('/', ld);
        ld->erasing = false;
    }
}

// ---- output ----

// One character with output translation, given the room the driver has: the bytes written
// (0 for a carriage return dropped at column 0), or -1 when it does not fit.
int do_output_char(u8 c, tty_struct* tty, int space)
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
    return do_output_char(c, tty, space) < 0 ? -1 : 0;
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
size_t process_echo_queue(tty_struct* tty)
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
                int written = do_output_char(c, tty, int(space));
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
    while (ld->echo_commit > tail && ld->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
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

void commit_echoes(tty_struct* tty)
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
        u32 nr = head - ld->echo_tail;
        if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK))
            return;
        ld->echo_commit = head;
        echoed = process_echo_queue(tty);
    }
    if (echoed)
        driver_flush_chars(tty);
}

void process_echoes(tty_struct* tty)
{
    n_tty_data* ld = ldata_of(tty);
    if (ld->echo_mark == ld->echo_tail)
        return;
    size_t echoed;
    {
        mutex_guard g(&ld->output_lock);
        ld->echo_commit = ld->echo_mark;
        echoed = process_echo_queue(tty);
    }
    if (echoed)
        driver_flush_chars(tty);
}

void flush_echoes(tty_struct* tty)
{
    n_tty_data* ld = ldata_of(tty);
    if ((!lflag(tty, ECHO) && !lflag(tty, ECHONL)) || ld->echo_commit == ld->echo_head)
        return;
    mutex_guard g(&ld->output_lock);
    ld->echo_commit = ld->echo_head;
    (void)process_echo_queue(tty);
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
    packet_mode_flush(tty);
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

void receive_char_flagged(tty_struct* tty, u8 c, char flag)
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

void receive_signal_char(tty_struct* tty, int sig, u8 c)
{
    isig(sig, tty);
    if (iflag(tty, IXON))
        start_tty(tty);
    if (lflag(tty, ECHO)) {
        echo_char(c, tty);
        commit_echoes(tty);
    } else {
        process_echoes(tty);
    }
}

// Erases the last character (ERASE), word (WERASE) or the whole line (KILL) of the current
// line, echoing what the terminal needs to show it.
void eraser(u8 c, tty_struct* tty)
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
        process_echoes(tty);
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
        commit_echoes(tty);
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
bool receive_char_special(tty_struct* tty, u8 c)
{
    n_tty_data* ld = ldata_of(tty);

    if (iflag(tty, IXON)) {
        if (c == cc(tty, VSTART)) {
            start_tty(tty);
            process_echoes(tty);
            return false;
        }
        if (c == cc(tty, VSTOP)) {
            stop_tty(tty);
            return false;
        }
    }
    if (lflag(tty, ISIG)) {
        if (c == cc(tty, VINTR)) {
            receive_signal_char(tty, SIGINT, c);
            return false;
        }
        if (c == cc(tty, VQUIT)) {
            receive_signal_char(tty, SIGQUIT, c);
            return false;
        }
        if (c == cc(tty, VSUSP)) {
            receive_signal_char(tty, SIGTSTP, c);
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
            eraser(c, tty);
            commit_echoes(tty);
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
                tail++;
            }
            commit_echoes(tty);
            return false;
        }
        if (c == '\n') {
            if (lflag(tty, ECHO) || lflag(tty, ECHONL)) {
                echo_char_raw('\n', ld);
                commit_echoes(tty);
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
                commit_echoes(tty);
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
        commit_echoes(tty);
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
        receive_char_flagged(tty, c, flag);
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
            receive_char_flagged(tty, *cp++, flag);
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
            process_echoes(tty);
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
            receive_char_flagged(tty, c, flag);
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
        if (receive_char_special(tty, c) && count) {
            char next_flag = fp ? *fp++ : TTY_NORMAL;
            receive_char_lnext(tty, *cp++, next_flag);
            count--;
        }
    }
}

void receive_buf(tty_struct* tty, const u8* cp, const char* fp, int count)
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
        flush_echoes(tty);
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

// flow: called through receive_buf2, which may leave characters in the flip buffer; the
// reader then restarts the flip work (no_room).
int receive_buf_common(tty_struct* tty, const u8* cp, const char* fp, int count, bool flow)
{
    n_tty_data* ld = ldata_of(tty);
    int room = 0, rcvd = 0;
    bool overflow = false;

    rwsem_read_guard g(&tty->termios_rwsem);
    for (;;) {
        u32 tail = smp_load_acquire(&ld->read_tail);
        room = int(BUF_SIZE - (ld->read_head - tail));
        if (iflag(tty, PARMRK))
            room = (room + 2) / 3;  // a character may take three bytes
        room--;
        if (room <= 0) {
            // A full canonical buffer without a line end still takes one character at a
            // time in place of its last byte, so that ERASE or a line end can finish it.
            overflow = ld->icanon && ld->canon_head == tail;
            if (overflow && room < 0)
                ld->read_head--;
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
            receive_buf(tty, cp, fp, n);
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
        process_echoes(tty);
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
        packet_mode_flush(tty);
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
        packet_mode_flush(tty);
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

ssize_t n_tty_write(tty_struct* tty, filp* file, const unsigned char* buf, size_t nr)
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
    process_echoes(tty);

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
    (void)receive_buf_common(tty, cp, fp, count, false);
}

int n_tty_receive_buf2(tty_struct* tty, const unsigned char* cp, const char* fp, int count)
{
    return receive_buf_common(tty, cp, fp, count, true);
}

void n_tty_write_wakeup(tty_struct* tty)
{
    tty_clear_flag(tty, TTYF_DO_WRITE_WAKEUP);
    kill_fasync(&tty->fasync, SIGIO, SIGIO_OUTPUT);
}

tty_ldisc_ops n_tty_ops = {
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

void n_tty_inherit_ops(tty_ldisc_ops* ops)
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
