// io_uring one-shot poll requests: arming on the file's one wait queue, the wake function,
// the worker that re-polls after a wake-up without events, removal by user_tag, and the
// cancellation of every armed poll at teardown.
//
// Who completes a poll is decided by taking its wait entry off the queue: the arming path,
// the wake function, the removal and teardown each do that under post_lock (the wake function
// under the queue's own exclusion, with interrupts off), and only the one that found the
// entry still queued goes on to complete the request or hand it to the worker. The worker
// completes it (or queues it again) under post_lock too, so a poll posts exactly one entry.
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/lock_guard.h>
#include <varnu/poll.h>
#include <varnu/spinlock.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

#include "internal.h"
#include "ops.h"
#include "request.h"

namespace varnu {

namespace {

constexpr u32 POLL_REPORTED = 0x27ff;  // the events a completion may report
constexpr u32 POLL_ALWAYS = EPOLLERR | EPOLLHUP;

struct poll_arm_table {
    poll_table pt;
    io_kiocb* req;
    int error;
};

io_kiocb* poll_req_of(wait_queue_entry* wait) { return static_cast<io_kiocb*>(wait->private_); }

// Under post_lock: the poll has ended; post its entry and publish it. The caller then wakes
// and drops the completion reference, outside the lock.
void poll_finish_locked(uring_instance* ctx, io_kiocb* req, u32 mask)
{
    list_unlink_init(&req->list);
    req->poll.done = true;
    uring_post_cqe(ctx, req->user_tag, long(mask & POLL_REPORTED));
    uring_commit_cq(ctx);
}

// The worker: poll again after a wake-up without a key, or complete a cancelled poll.
void poll_work(work_item* work)
{
    io_kiocb* req = container_of(work, &io_kiocb::work);
    uring_instance* ctx = req->ctx;
    uring_poll_req* poll = &req->poll;
    u32 mask = 0;
    if (!READ_ONCE(poll->canceled))
        mask = vfs_poll(poll->file, nullptr) & poll->events;
    {
        spin_lock_irqsave_guard g(&ctx->post_lock);
        if (!mask && !poll->canceled) {
            // Nothing yet: wait again on the same queue. A wake-up that came while the poll
            // was being armed left it off armed_polls; it must be there to be removable.
            add_wait_queue(poll->head, &poll->wait);
            if (list_empty(&req->list))
                list_push_back(&req->list, &ctx->armed_polls);
            g.unlock();
            // An event between the poll above and the re-queueing woke nobody: look again,
            // and complete here if the entry is still ours to take off.
            mask = vfs_poll(poll->file, nullptr) & poll->events;
            if (!mask)
                return;
            spin_lock_irqsave_guard again(&ctx->post_lock);
            if (wait_entry_unqueued(&poll->wait))
                return;
            list_unlink_init(&poll->wait.entry);
            poll_finish_locked(ctx, req, mask);
        } else {
            poll_finish_locked(ctx, req, poll->canceled ? 0 : mask);
        }
    }
    uring_events_posted(ctx);
    uring_put_req(req);
}

// Under post_lock: takes a poll off its queue for cancellation; the worker posts res 0. An
// entry already off its queue belongs to a wake-up in progress, which sees the flag.
void poll_cancel_locked(uring_instance* ctx, io_kiocb* req)
{
    uring_poll_req* poll = &req->poll;
    WRITE_ONCE(poll->canceled, true);
    list_unlink_init(&req->list);
    if (!wait_entry_unqueued(&poll->wait)) {
        list_unlink_init(&poll->wait.entry);
        uring_async_queue(ctx, req);
    }
}

int uring_poll_waker(wait_queue_entry* wait, unsigned mode, int sync, void* key)
{
    io_kiocb* req = poll_req_of(wait);
    uring_poll_req* poll = &req->poll;
    uring_instance* ctx = req->ctx;
    u32 mask = u32(reinterpret_cast<unsigned long>(key));
    bool freeing = mask & POLLFREE;
    if (mask && !freeing && !(mask & poll->events))
        return 0;
    list_unlink_init(&poll->wait.entry);
    if (!mask) {
        // No events in the wake-up: a worker polls to find out.
        uring_async_queue(ctx, req);
        return 1;
    }
    {
        spin_lock_irqsave_guard g(&ctx->post_lock);
        // The queue goes away with its file: the poll ends as a cancelled one.
        // A keyed wake-up reports the whole key, as a poll with its events already pending
        // reports what the file said within the events asked for.
        poll_finish_locked(ctx, req, freeing ? 0 : mask);
    }
    uring_events_posted(ctx);
    uring_put_req(req);
    return 1;
}

void poll_queue(filp* file, wait_queue_head* head, poll_table* p)
{
    poll_arm_table* pt = container_of(p, &poll_arm_table::pt);
    uring_poll_req* poll = &pt->req->poll;
    // One queue only: a file with two cannot be waited on by one entry.
    if (poll->head) {
        pt->error = -EINVAL;
        return;
    }
    pt->error = 0;
    poll->head = head;
    add_wait_queue(head, &poll->wait);
}

}  // namespace

int uring_op_poll_add(uring_instance* ctx, io_kiocb* req, uring_submission* s)
{
    const uring_sqe* sqe = s->sqe;
    if (ctx->flags & URING_SETUP_IOPOLL)
        return -EINVAL;
    if (READ_ONCE(sqe->addr) || READ_ONCE(sqe->ioprio) || READ_ONCE(sqe->off) ||
        READ_ONCE(sqe->len) || READ_ONCE(sqe->fixed_buf_index))
        return -EINVAL;
    uring_poll_req* poll = &req->poll;
    if (!poll->file)
        return -EBADF;
    poll->events = (u32(READ_ONCE(sqe->poll_events)) & POLL_REPORTED) | POLL_ALWAYS;
    poll->head = nullptr;
    poll->done = false;
    poll->canceled = false;
    INIT_WORK(&req->work, poll_work);
    init_wait_entry(&poll->wait, 0);
    poll->wait.func = uring_poll_waker;
    poll->wait.private_ = req;
    list_init(&poll->wait.entry);

    poll_arm_table pt;
    pt.pt._qproc = poll_queue;
    pt.pt._key = poll->events;
    pt.req = req;
    pt.error = -EINVAL;  // a file that registers no queue cannot be waited on
    u32 mask = vfs_poll(poll->file, &pt.pt) & poll->events;

    bool completed = false;
    {
        spin_lock_irqsave_guard g(&ctx->post_lock);
        if (poll->head) {
            if (wait_entry_unqueued(&poll->wait)) {
                // A wake-up already took it: that path completes it.
                if (pt.error)
                    WRITE_ONCE(poll->canceled, true);
                mask = 0;
                pt.error = 0;
            } else if (mask || pt.error) {
                list_unlink_init(&poll->wait.entry);
            } else {
                list_push_back(&req->list, &ctx->armed_polls);
            }
        }
        if (mask) {
            poll_finish_locked(ctx, req, mask);
            pt.error = 0;
            completed = true;
        }
    }
    if (completed) {
        uring_events_posted(ctx);
        uring_put_req(req);
    }
    return pt.error;
}

int uring_op_poll_remove(uring_instance* ctx, io_kiocb* req, uring_submission* s)
{
    const uring_sqe* sqe = s->sqe;
    if (ctx->flags & URING_SETUP_IOPOLL)
        return -EINVAL;
    if (READ_ONCE(sqe->ioprio) || READ_ONCE(sqe->off) || READ_ONCE(sqe->len) ||
        READ_ONCE(sqe->fixed_buf_index) || READ_ONCE(sqe->poll_events))
        return -EINVAL;
    u64 target = READ_ONCE(sqe->addr);
    int ret = -ENOENT;
    {
        spin_lock_irqsave_guard g(&ctx->post_lock);
        for (io_kiocb* armed : list_entries(&ctx->armed_polls, &io_kiocb::list)) {
            if (armed->user_tag == target) {
                poll_cancel_locked(ctx, armed);
                ret = 0;
                break;
            }
        }
    }
    uring_add_event(ctx, req->user_tag, ret);
    uring_put_req(req);
    return 0;
}

void uring_cancel_polls(uring_instance* ctx)
{
    spin_lock_irqsave_guard g(&ctx->post_lock);
    while (!list_empty(&ctx->armed_polls))
        poll_cancel_locked(ctx, container_of(ctx->armed_polls.next, &io_kiocb::list));
}

}  // namespace varnu
