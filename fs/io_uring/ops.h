// The operations of io_uring requests, private to submission and the operations' files:
// each prepares and runs one opcode from its submission entry (ops.cpp, rw.cpp, poll.cpp,
// timeout.cpp). Each returns 0 when the request has completed or will complete by itself,
// -EAGAIN when it should go to a worker, or an error for the caller to post.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct io_kiocb;
struct uring_instance;
struct uring_submission;

[[nodiscard]] int uring_op_rw(uring_instance* ctx, io_kiocb* req, uring_submission* s,
                              bool nonblocking_issue);
[[nodiscard]] int uring_op_poll_add(uring_instance* ctx, io_kiocb* req, uring_submission* s);
[[nodiscard]] int uring_op_poll_remove(uring_instance* ctx, io_kiocb* req, uring_submission* s);
[[nodiscard]] int uring_op_timeout(uring_instance* ctx, io_kiocb* req, uring_submission* s);

// Under post_lock, from the CQ commit: completes count timeouts whose target has been reached.
void uring_flush_timeouts(uring_instance* ctx);

}  // namespace varnu
