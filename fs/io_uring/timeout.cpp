// io_uring timeouts: a request that completes after a time (-ETIME) or, with a count, once
// that many further completions have been posted (0), whichever comes first.
//
// pending_timeouts (post_lock) is kept in firing order of the count targets; a count target
// is a value of the completion counter (cq_tail_local + sq_dropped_local + cq_overflow_local).
// Every timeout posts an entry of its own, which moves the counter too: inserting or firing
// one shifts the targets of the others, as the insert walk and the expiry below account for.
#include <varnu/atomic.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/lock_guard.h>
#include <varnu/spinlock.h>
#include <varnu/time.h>
#include <varnu/uaccess.h>

#include "internal.h"
#include "ops.h"
#include "request.h"

namespace varnu {

static_assert(offsetof(io_kiocb, timeout) == 0);

namespace {

// At or above this many seconds a timeout never fires (the nanoseconds would not fit).
constexpr s64 TIMEOUT_NEVER_SEC = 9223372036ll;

io_kiocb* timeout_req_of(hrtimer* timer)
{
    uring_timeout_req* t = container_of(timer, &uring_timeout_req::timer);
    return reinterpret_cast<io_kiocb*>(t);
}

u32 completion_count(const uring_instance* ctx)
{
    return ctx->cq_tail_local + ctx->sq_dropped_local + u32(atomic_read(&ctx->cq_overflow_local));
}

hrtimer_restart uring_timeout_fire(hrtimer* timer)
{
    io_kiocb* req = timeout_req_of(timer);
    uring_instance* ctx = req->ctx;
    atomic_inc(&ctx->timeouts_fired);
    {
        spin_lock_irqsave_guard g(&ctx->post_lock);
        // This entry counts as a completion for the count timeouts queued before it.
        for (list_head* pos = req->list.prev; pos != &ctx->pending_timeouts; pos = pos->prev) {
            io_kiocb* e = container_of(pos, &io_kiocb::list);
            e->sequence++;
        }
        list_unlink_init(&req->list);
        uring_post_cqe(ctx, req->user_tag, -ETIME);
        uring_commit_cq(ctx);
    }
    uring_events_posted(ctx);
    uring_put_req(req);
    return HRTIMER_STOP;
}

}  // namespace

int uring_op_timeout(uring_instance* ctx, io_kiocb* req, uring_submission* s)
{
    const uring_sqe* sqe = s->sqe;
    if (ctx->flags & URING_SETUP_IOPOLL)
        return -EINVAL;
    if (READ_ONCE(sqe->flags) || READ_ONCE(sqe->ioprio) || READ_ONCE(sqe->fixed_buf_index) ||
        READ_ONCE(sqe->timeout_flags) || READ_ONCE(sqe->len) != 1)
        return -EINVAL;
    uring_timespec ts;
    auto* uts = reinterpret_cast<const uring_timespec __user*>(uintptr_t(READ_ONCE(sqe->addr)));
    if (user_copy_in(&ts, uts, sizeof ts))
        return -EFAULT;
    // A time that is no time at all is refused rather than guessed at.
    if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000ll)
        return -EINVAL;
    req->flags |= URING_REQ_TIMEOUT;
    uring_timeout_req* t = &req->timeout;
    u32 count = u32(READ_ONCE(sqe->off));
    hrtimer_init(&t->timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE);
    t->timer.callback = uring_timeout_fire;
    t->count = count;

    spin_lock_irqsave_guard g(&ctx->post_lock);
    if (!count) {
        req->flags |= URING_REQ_TIMEOUT_NOSEQ;
        list_push_back(&req->list, &ctx->pending_timeouts);
    } else {
        // sq_head_local is already past this entry.
        u32 target = ctx->sq_head_local + count - 1;
        u32 span = 0;
        list_head* pos;
        for (pos = ctx->pending_timeouts.prev; pos != &ctx->pending_timeouts; pos = pos->prev) {
            io_kiocb* e = container_of(pos, &io_kiocb::list);
            if (e->flags & URING_REQ_TIMEOUT_NOSEQ)
                continue;
            u32 e_count = e->timeout.count;
            u32 e_start = e->sequence - e_count + 1;
            u64 e_target = u64(e_start) + e_count - 1;
            u64 mine = target;
            // The SQ counter wrapped since e was queued.
            if (ctx->sq_head_local < e_start)
                mine += 0xffffffffull;
            if (mine > e_target)
                break;
            e->sequence++;
            span++;
        }
        req->sequence = target - span;
        list_push_front(&req->list, pos);
    }
    if (ts.tv_sec < TIMEOUT_NEVER_SEC)
        hrtimer_start(&t->timer, ts.tv_sec * 1000000000ll + ts.tv_nsec, HRTIMER_RELATIVE);
    return 0;
}

void uring_flush_timeouts(uring_instance* ctx)
{
    while (!list_empty(&ctx->pending_timeouts)) {
        io_kiocb* req = container_of(ctx->pending_timeouts.next, &io_kiocb::list);
        // A pure timeout at the front holds back the count checks behind it.
        if (req->flags & URING_REQ_TIMEOUT_NOSEQ)
            return;
        if (req->sequence != completion_count(ctx))
            return;
        // Its expiry is running: that path posts it.
        if (hrtimer_try_to_cancel(&req->timeout.timer) == -1)
            return;
        atomic_inc(&ctx->timeouts_fired);
        list_unlink_init(&req->list);
        uring_post_cqe(ctx, req->user_tag, 0);
        // No file and no link: the last reference only frees it, which is safe here.
        uring_put_req(req);
    }
}

void uring_kill_timeouts(uring_instance* ctx)
{
    {
        spin_lock_irqsave_guard g(&ctx->post_lock);
        for (io_kiocb* req : list_entries_safe(&ctx->pending_timeouts, &io_kiocb::list)) {
            if (hrtimer_try_to_cancel(&req->timeout.timer) == -1)
                continue;
            atomic_inc(&ctx->timeouts_fired);
            list_unlink_init(&req->list);
            uring_post_cqe(ctx, req->user_tag, 0);
            uring_put_req(req);
        }
        uring_commit_cq(ctx);
    }
    uring_events_posted(ctx);
}

}  // namespace varnu
