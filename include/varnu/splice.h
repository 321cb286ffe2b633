// Moving file data through a pipe without a user buffer: the request record of a transfer
// from a pipe, the ready-made splice_read of read_iter files, and the direct splice that
// sendfile and copy_file_range use between two files (fs/splice.cpp).
#pragma once

#include <stddef.h>

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct filp;
struct iov_iter;
struct page;
struct pipe;
struct pipe_buffer;
struct pipe_buf_operations;
struct iovec;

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
    filp* file;        // the destination file, or
    iov_iter* iter;    // the destination user memory (user-memory splice)
    s64* opos;         // the output position of a direct splice
    u32 num_spliced;   // bytes moved so far
    bool need_wakeup;  // a buffer left a pipe that has open files
};

// Consumes up to sd->len bytes of one buffer: the bytes taken (> 0), 0 to stop, or an error.
using splice_actor = int (*)(pipe* p, pipe_buffer* buf, splice_request* sd);
// Drains the pipe into the request's destination: bytes taken, or an error.
using splice_direct_actor = ssize_t (*)(pipe* p, splice_request* sd);

// Where the data of one offered page lies.
struct partial_page {
    u32 offset;
    u32 len;
    unsigned long private_data;
};

// Pages a producer offers to splice_to_pipe.
struct splice_page_set {
    page** pages;
    partial_page* partial;
    unsigned nr_pages;
    unsigned nr_pages_max;
    const pipe_buf_operations* ops;
    // Called for each page that did not fit.
    void (*spd_release)(splice_page_set* spd, unsigned i);
};

// Appends the set's pages while slots are free: bytes added, -EPIPE (with SIGPIPE) when the
// pipe has no readers, -EAGAIN when nothing fitted. The caller holds the pipe lock.
[[nodiscard]] ssize_t splice_to_pipe(pipe* p, splice_page_set* spd);
// Appends one buffer: its length, or -EPIPE / -EAGAIN after releasing it.
[[nodiscard]] ssize_t add_to_pipe(pipe* p, pipe_buffer* buf);

// Feeds the pipe's buffers to the actor, waiting for writers as a reader would; the caller
// holds the pipe lock. Bytes spliced, or the last result when none.
[[nodiscard]] ssize_t __splice_from_pipe(pipe* p, splice_request* sd, splice_actor actor);
// The same with a request built here, under the pipe lock.
[[nodiscard]] ssize_t splice_from_pipe_locked(pipe* p, filp* out, s64* ppos, size_t len,
                                              unsigned flags, splice_actor actor);
// Writes one buffer's current piece to sd->file at sd->pos (the file-writing actor).
int pipe_to_file(pipe* p, pipe_buffer* buf, splice_request* sd);

// Ready-made splice_write operations: a vectored write of the pipe's buffers, and the
// output file's sendpage for each buffer.
[[nodiscard]] ssize_t iter_file_splice_write(pipe* p, filp* out, s64* ppos, size_t len,
                                             unsigned flags);
[[nodiscard]] ssize_t generic_splice_sendpage(pipe* p, filp* out, s64* ppos, size_t len,
                                              unsigned flags);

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

// System calls 283 (splice), 284 (tee: duplicate pipe contents), 285 (vmsplice).
long sys_splice(int fd_in, s64 __user* off_in, int fd_out, s64 __user* off_out, size_t len,
                unsigned flags);
long sys_tee(int fdin, int fdout, size_t len, unsigned flags);
long sys_vmsplice(int fd, const iovec __user* uiov, unsigned long nr_segs, unsigned flags);

}  // namespace varnu
