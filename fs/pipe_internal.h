// What the pipe files share among themselves: the per-user accounting of pipe ring pages
// (allocation in fs/pipe.cpp, the size command in fs/pipe_files.cpp), and the steps of splice
// that its system calls (fs/splice_calls.cpp) take from fs/splice.cpp.
#pragma once

#include <stddef.h>

#include <varnu/mm_types.h>
#include <varnu/pipe.h>
#include <varnu/types.h>

namespace varnu {

struct filp;
struct pipe;
struct splice_request;
struct user_record;

// The release of the pipe-written data's tables, in line for the read, which empties such a
// slot with nearly every call: a page the pipe alone holds serves the next write, unless one
// is kept already.
inline void anon_pipe_buf_release(pipe* p, pipe_buffer* buf)
{
    page* pg = buf->page;
    if (page_count(pg) == 1 && !p->spare_page)
        p->spare_page = pg;
    else
        put_page(pg);
}

// Moves the user's charge from `old` to `now` pages; returns the user's new total.
unsigned long account_pipe_buffers(user_record* user, unsigned long old, unsigned long now);
bool too_many_pipe_buffers_soft(unsigned long user_bufs);
bool too_many_pipe_buffers_hard(unsigned long user_bufs);
// Neither the resource override nor system administration.
bool pipe_is_unprivileged_user();

// Plain wake-ups of the pipe's queue, with signal 29 to the async readers (band POLL_IN) or
// writers (band POLL_OUT).
void wakeup_pipe_readers(pipe* p);
void wakeup_pipe_writers(pipe* p);
// Waits, under the pipe's lock, for data as a reader would: 1 when there is some, 0 at the end
// of the data (no writers, or no writer about to add more after something was moved), or an
// error. Buffers lent out by a splice count as data still to come.
[[nodiscard]] int splice_from_pipe_next(pipe* p, splice_request* sd);
// Consumes the pipe's first `taken` bytes, whose lock the caller holds: whole buffers are
// released, a partly taken one moves on. True when a slot came free.
bool pipe_consume_front(pipe* p, size_t taken);
// Reads up to len bytes of `in` at *ppos into the pipe, whose lock the caller holds.
[[nodiscard]] ssize_t splice_file_to_pipe(filp* in, s64* ppos, pipe* p, size_t len, unsigned flags);
// Drains up to len bytes of the pipe into `out` at *ppos (the output's splice_write or the
// plain-write fallback).
[[nodiscard]] ssize_t do_splice_from(pipe* p, filp* out, s64* ppos, size_t len, unsigned flags);

}  // namespace varnu
