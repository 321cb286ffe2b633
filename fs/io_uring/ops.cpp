// io_uring's dispatch of one request (uring_issue) and the operations without a file
// position of their own: no-op, fsync, sync-file-range, and the socket messages.
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/lock_guard.h>
#include <varnu/mutex.h>
#include <varnu/net.h>
#include <varnu/writeback.h>

#include "internal.h"
#include "ops.h"
#include "request.h"

namespace varnu {

namespace {

// Runs one submission entry by its opcode and reports through one convention: 0 means the
// completion has been posted or will follow by itself, anything else means nothing was posted and
// the caller must punt the request or post the error. Operations that finish here post their
// result, even a negative one, and drop the completion reference. On an IOPOLL instance a request
// issued with 0 goes on polled_list instead, so the operations defined here refuse such instances.
constexpr s64 POS_MAX = 0x7fffffffffffffffll;

bool is_iopoll(const uring_instance* ctx) { return ctx->flags & URING_SETUP_IOPOLL; }

void complete_req(uring_instance* ctx, io_kiocb* req, long res)
{
    // Must be set before the put below: dropping the last reference decides whether linked
    // requests start or are cancelled.
    if (res < 0 && (req->flags & URING_REQ_LINK))
        req->flags |= URING_REQ_FAIL_LINK;
    // The tag is read before the put, which may free req.
    uring_add_event(ctx, req->user_tag, res);
    uring_put_req(req);
}

int op_nop(uring_instance* ctx, io_kiocb* req)
{
    // Returning 0 on an IOPOLL instance would make uring_issue list a request that has already
    // been completed here.
    if (is_iopoll(ctx))
        return -EINVAL;
    uring_add_event(ctx, req->user_tag, 0);
    uring_put_req(req);
    return 0;
}

int op_fsync(uring_instance* ctx, io_kiocb* req, const uring_sqe* sqe, bool nonblocking_issue)
{
    // Read once into a local, so the value checked is the value used even if user space rewrites
    // the entry.
    u32 fsync_flags = READ_ONCE(sqe->fsync_flags);
    if (fsync_flags & ~URING_FSYNC_DATASYNC)
        return -EINVAL;
    filp* file = req->rw.ki_filp;
    if (!file)
        return -EBADF;
    if (is_iopoll(ctx) || READ_ONCE(sqe->addr) || READ_ONCE(sqe->ioprio) ||
        READ_ONCE(sqe->fixed_buf_index))
        return -EINVAL;
    // Syncing blocks: always a worker's job.
    if (nonblocking_issue)
        return -EAGAIN;
    s64 off = s64(READ_ONCE(sqe->off));
    s64 end = off + s64(READ_ONCE(sqe->len));
    // With off 0 and len 0, end is 0 and the sync runs to POS_MAX; with off 4096 and len 4096, end
    // is 8192.
    int ret = vfs_fsync_range(file, off, end > 0 ? end : POS_MAX, int(fsync_flags & 1));
    // A failed sync is posted, not returned, or the caller would post a second entry.
    complete_req(ctx, req, ret);
    return 0;
}

int op_sync_range(uring_instance* ctx, io_kiocb* req, const uring_sqe* sqe, bool nonblocking_issue)
{
    filp* file = req->rw.ki_filp;
    if (!file)
        return -EBADF;
    if (is_iopoll(ctx) || READ_ONCE(sqe->addr) || READ_ONCE(sqe->ioprio) ||
        READ_ONCE(sqe->fixed_buf_index))
        return -EINVAL;
    // Malformed entries have failed by now, without a trip to a worker.
    if (nonblocking_issue)
        return -EAGAIN;
    s64 off = s64(READ_ONCE(sqe->off));
    u32 len = READ_ONCE(sqe->len);
    // Takes a length, where op_fsync passes an end position.
    int ret = file_sync_range(file, off, s64(len), READ_ONCE(sqe->sync_range_flags));
    complete_req(ctx, req, ret);
    return 0;
}

// Send and receive: the message header at addr, on the socket the file is. A first attempt
// in the submitter does not wait; one that would wait goes to a worker, unless the caller
// asked not to wait at all.
int op_msg(uring_instance* ctx, io_kiocb* req, const uring_sqe* sqe, bool send, bool nonblocking_issue)
{
    if (is_iopoll(ctx))
        return -EINVAL;
    filp* file = req->rw.ki_filp;
    if (!file)
        return -EBADF;
    int err = 0;
    socket* so = sock_from_file(file, &err);
    if (!so) {
        complete_req(ctx, req, err);
        return 0;
    }
    unsigned flags = READ_ONCE(sqe->msg_flags);
    if (flags & MSG_DONTWAIT)
        req->flags |= URING_REQ_NOWAIT;
    else if (nonblocking_issue)
        flags |= MSG_DONTWAIT;
    // The added MSG_DONTWAIT lives only in the local flags, so a worker rereads the entry without
    // it and may wait.
    auto* msg = reinterpret_cast<user_msg_header __user*>(uintptr_t(READ_ONCE(sqe->addr)));
    int ret = send ? sendmsg_on_socket(so, msg, flags) : recvmsg_on_socket(so, msg, flags);
    if (nonblocking_issue && ret == -EAGAIN)
        return -EAGAIN;
    complete_req(ctx, req, uring_user_result(ret));
    return 0;
}

void polled_list_add(uring_instance* ctx, io_kiocb* req, bool take_lock)
{
    if (take_lock)
        mutex_lock(&ctx->uring_lock);
    if (list_empty(&ctx->polled_list)) {
        ctx->polled_many_files = false;
    } else if (!ctx->polled_many_files) {
        // While the flag is false all listed requests share one file, so comparing with the first
        // is enough. Files A, A, B set it at B, and it stays set until an add finds the list
        // empty.
        io_kiocb* first = container_of(ctx->polled_list.next, &io_kiocb::list);
        if (first->rw.ki_filp != req->rw.ki_filp)
            ctx->polled_many_files = true;
    }
    // Completed ones first, so that the reaper finds them without polling.
    if (req->flags & URING_REQ_IOPOLL_COMPLETED)
        list_push_front(&req->list, &ctx->polled_list);
    else
        list_push_back(&req->list, &ctx->polled_list);
    if (take_lock)
        mutex_unlock(&ctx->uring_lock);
}

}  // namespace

int uring_issue(uring_instance* ctx, io_kiocb* req, uring_submission* s, bool nonblocking_issue)
{
    const uring_sqe* sqe = s->sqe;
    // Stored before any check, so that an error can be posted under the right tag.
    req->user_tag = READ_ONCE(sqe->user_tag);
    if (s->index >= ctx->sq_size)
        return -EINVAL;
    int ret;
    switch (s->opcode) {
    case URING_OP_NOP:
        ret = op_nop(ctx, req);
        break;
    case URING_OP_READV:
    case URING_OP_WRITEV:
    case URING_OP_READ_FIXED:
    case URING_OP_WRITE_FIXED:
        ret = uring_op_rw(ctx, req, s, nonblocking_issue);
        break;
    case URING_OP_FSYNC:
        ret = op_fsync(ctx, req, sqe, nonblocking_issue);
        break;
    case URING_OP_POLL_ADD:
        ret = uring_op_poll_add(ctx, req, s);
        break;
    case URING_OP_POLL_REMOVE:
        ret = uring_op_poll_remove(ctx, req, s);
        break;
    case URING_OP_SYNC_FILE_RANGE:
        ret = op_sync_range(ctx, req, sqe, nonblocking_issue);
        break;
    case URING_OP_SENDMSG:
    case URING_OP_RECVMSG:
        ret = op_msg(ctx, req, sqe, s->opcode == URING_OP_SENDMSG, nonblocking_issue);
        break;
    case URING_OP_TIMEOUT:
        ret = uring_op_timeout(ctx, req, s);
        break;
    default:
        ret = -EINVAL;
        break;
    }
    if (ret)
        return ret;
    if (is_iopoll(ctx)) {
        // Checked before listing, because a request about to be retried must not also sit on
        // polled_list.
        if (int(req->result) == -EAGAIN)
            return -EAGAIN;
        polled_list_add(ctx, req, s->take_uring_lock);
    }
    return 0;
}

}  // namespace varnu
