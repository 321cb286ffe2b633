// N_TTY's private record and echo-queue encoding (drivers/tty/n_tty.cpp).
#pragma once

#include <varnu/mutex.h>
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

void n_tty_set_termios(tty_struct* tty, const ktermios* old);

}  // namespace varnu
