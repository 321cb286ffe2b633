// N_TTY's private record, its echo-queue encoding and what its three files share:
// n_tty.cpp (the operations, modes and reads), n_tty_receive.cpp (the receive side: editing,
// signals, flags) and n_tty_output.cpp (output translation, the echo queue and writes).
#pragma once

#include <uapi/varnu/fcntl.h>
#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/file.h>
#include <varnu/mutex.h>
#include <varnu/string.h>
#include <varnu/tty.h>
#include <varnu/types.h>

namespace varnu {

struct tty_struct;
struct ktermios;

constexpr u32 N_TTY_BUF_SIZE = 4096;

// Echo queue operations: 0xFF introduces one; any other byte stands for itself.
constexpr u8 ECHO_OP_START = 0xFF;
constexpr u8 ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr u8 ECHO_OP_SET_CANON_COL = 0x81;
constexpr u8 ECHO_OP_ERASE_TAB = 0x82;

// Allocated zeroed as one block at open. Positions are free-running; the low 12 bits index
// the buffers.
struct n_tty_data {
    // Written by the receive side only.
    u32 read_head;
    u32 commit_head;  // published to non-canonical readers (release)
    u32 canon_head;   // end of the last complete line (release)
    u32 echo_head;
    u32 echo_commit;  // under output_lock
    u32 echo_mark;
    u32 char_map[256 / 32];  // characters that need special handling

    unsigned long overrun_time;
    int num_overrun;

    bool no_room;  // the receive side stopped for lack of room; the reader restarts it

    bool lnext;
    bool erasing;  // an ECHOPRT erase sequence is open
    bool raw;
    bool real_raw;
    bool icanon;
    bool push;  // the current line was ended by a switch to canonical mode

    u8 read_buf[N_TTY_BUF_SIZE];
    u32 read_flags[N_TTY_BUF_SIZE / 32];  // line ends; at a 0 byte: an EOF mark
    u8 echo_buf[N_TTY_BUF_SIZE];

    // Written by the reader only.
    u32 read_tail;  // published to the receive side (release)
    u32 line_start;

    // Under output_lock.
    unsigned int column;
    unsigned int canon_column;
    u32 echo_tail;

    mutex atomic_read_lock;  // one reader at a time
    mutex output_lock;       // output and echo processing
};

// What the three files share; nothing outside N_TTY uses it.
namespace ntty {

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

inline void reset_buffer_flags(n_tty_data* ld)
{
    ld->read_head = ld->canon_head = ld->read_tail = 0;
    ld->commit_head = 0;
    ld->line_start = 0;
    ld->erasing = false;
    memset(ld->read_flags, 0, sizeof(ld->read_flags));
    ld->push = false;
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

// n_tty_output.cpp
void n_tty_process_echoes(tty_struct* tty);
void n_tty_commit_echoes(tty_struct* tty);
void n_tty_flush_echoes(tty_struct* tty);
ssize_t n_tty_write(tty_struct* tty, filp* file, const unsigned char* buf, size_t nr);

// n_tty_receive.cpp
int n_tty_receive_buf_common(tty_struct* tty, const u8* cp, const char* fp, int count, bool flow);
void n_tty_packet_mode_flush(tty_struct* tty);

}  // namespace ntty

void n_tty_set_termios(tty_struct* tty, const ktermios* old);

}  // namespace varnu
