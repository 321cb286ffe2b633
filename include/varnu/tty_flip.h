// Flip buffers: how drivers hand received characters to the tty core (drivers/tty/tty_buffer.cpp).
//
// A driver appends at the tail of its port's chain from interrupt or worker context without a
// lock (one writer per port at a time); a work item on system_unbound_wq feeds committed bytes
// to the line discipline in process context under buf.lock. A chunk's commit is published
// before its next link, and the reader loads next before commit.
#pragma once

#include <varnu/compiler.h>
#include <varnu/tty_port.h>
#include <varnu/types.h>

namespace varnu {

struct tty_struct;
struct tty_ldisc;

// The flag byte stored with each received character.
constexpr char TTY_NORMAL = 0;
constexpr char TTY_BREAK = 1;
constexpr char TTY_FRAME = 2;
constexpr char TTY_PARITY = 3;
constexpr char TTY_OVERRUN = 4;

// ---- writer side (driver context, interrupts allowed, never sleeps) ----

// Room for size characters with flag bytes; the characters that can be appended (may be less).
int tty_buffer_request_room(tty_port* port, size_t size);
int tty_insert_flip_string_fixed_flag(tty_port* port, const unsigned char* chars, char flag,
                                      size_t size);
int tty_insert_flip_string_flags(tty_port* port, const unsigned char* chars, const char* flags,
                                 size_t size);
int __tty_insert_flip_char(tty_port* port, unsigned char ch, char flag);
// Reserves room for up to size normal characters; *chars is where the driver writes them.
int tty_prepare_flip_string(tty_port* port, unsigned char** chars, size_t size);
// Publishes the tail chunk and queues the feeding work.
void tty_flip_buffer_push(tty_port* port);
void tty_schedule_flip(tty_port* port);

inline int tty_insert_flip_string(tty_port* port, const unsigned char* chars, size_t size)
{
    return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}

// ---- reader and control side ----

void tty_buffer_init(tty_port* port);
// -EINVAL below TTY_BUFFER_MIN_SIZE.
[[nodiscard]] int tty_buffer_set_limit(tty_port* port, int limit);
[[nodiscard]] unsigned int tty_buffer_space_avail(tty_port* port);
void tty_buffer_lock_exclusive(tty_port* port);
void tty_buffer_unlock_exclusive(tty_port* port);
// Drops committed input except the newest chunk; ld (may be null) gets flush_buffer.
void tty_buffer_flush(tty_struct* tty, tty_ldisc* ld);
void tty_buffer_free_all(tty_port* port);
bool tty_buffer_restart_work(tty_port* port);
bool tty_buffer_cancel_work(tty_port* port);
void tty_buffer_flush_work(tty_port* port);
// The work function.
void tty_flush_to_ldisc(work_item* work);
// Hands count characters to a discipline: receive_buf2, or receive_buf cut to receive_room.
int tty_ldisc_receive_buf(tty_ldisc* ld, const unsigned char* chars, const char* flags,
                          int count);

// The fast path of one character: room in a tail chunk of the right kind, else the full path.
inline int tty_insert_flip_char(tty_port* port, unsigned char ch, char flag)
{
    tty_buffer* tb = port->buf.tail;
    int change = (tb->flags & TTYB_NORMAL) && flag != TTY_NORMAL;
    if (!change && tb->used < tb->size) {
        if (~tb->flags & TTYB_NORMAL)
            *tb->flag_buf_ptr(tb->used) = flag;
        *tb->char_buf_ptr(tb->used++) = ch;
        return 1;
    }
    return __tty_insert_flip_char(port, ch, flag);
}

}  // namespace varnu
