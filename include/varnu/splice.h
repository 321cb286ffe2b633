// Moving file data through a pipe without a user buffer: the request record of a transfer
// from a pipe, the ready-made splice_read of read_iter files, and the direct splice that
// sendfile and copy_file_range use between two files (fs/splice.cpp).
#pragma once

#include <stddef.h>

#include <varnu/types.h>

namespace varnu {

struct filp;
struct pipe;
struct pipe_buffer;

// Splice flags (user values); other bits are refused by the system calls.
constexpr unsigned SPLICE_F_MOVE = 0x1;      // accepted, no effect here
constexpr unsigned SPLICE_F_NONBLOCK = 0x2;  // do not wait on the pipe
constexpr unsigned SPLICE_F_MORE = 0x4;      // more data follows
constexpr unsigned SPLICE_F_GIFT = 0x8;      // user pages are given away

// One transfer out of a pipe, on the caller's stack.
struct splice_request {
    u32 total_len;     // bytes still wanted
    u32 len;           // bytes of the current buffer offered to the actor
    u32 flags;         // SPLICE_F_*
    s64 pos;           // file position of the next byte
    filp* file;        // the destination
    s64* opos;         // the output position of a direct splice
    u32 num_spliced;   // bytes moved so far
    bool need_wakeup;  // a buffer left a pipe that has open files
};

// Consumes up to sd->len bytes of one buffer: the bytes taken (> 0), 0 to stop, or an error.
using splice_actor = int (*)(pipe* p, pipe_buffer* buf, splice_request* sd);
// Drains the pipe into the request's destination: bytes taken, or an error.
using splice_direct_actor = ssize_t (*)(pipe* p, splice_request* sd);

// The splice_read of files that read through read_iter: fills the pipe's free slots at *ppos.
[[nodiscard]] ssize_t generic_file_splice_read(filp* in, s64* ppos, pipe* p, size_t len,
                                               unsigned flags);
// Moves sd->total_len bytes from `in` at sd->pos through an internal pipe to the actor.
[[nodiscard]] ssize_t splice_direct_to_actor(filp* in, splice_request* sd,
                                             splice_direct_actor actor);
// Copies len bytes from `in` at *ppos to `out` at *opos; both positions advance by the
// bytes moved. The output must be writable (-EBADF) and not in append mode (-EINVAL).
[[nodiscard]] ssize_t do_splice_direct(filp* in, s64* ppos, filp* out, s64* opos, size_t len,
                                       unsigned flags);

}  // namespace varnu
