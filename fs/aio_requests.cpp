// Asynchronous I/O requests: submission, the operations, completion, cancellation and the
// get-events calls.
//
// Each request holds two references: the submitter's, dropped at the end of submission, and
// the completion's, dropped by whichever path finishes the operation (the read/write
// callback, the sync work item, or one of the poll paths). Whoever drops the last one posts
// the event, so a request is completed exactly once however its two sides race.
#include "aio_internal.h"

#include <varnu/blkdev.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/eventfd.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/hrtimer.h>
#include <varnu/inode.h>
#include <varnu/iocontext.h>
#include <varnu/irqflags.h>
#include <varnu/ktime.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/ioprio.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>
#include <varnu/iov_iter.h>
#include <varnu/writeback.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>
#include <uapi/varnu/stat.h>

namespace varnu {

namespace {

// kiocb flags of this subsystem's own (the rest are file.h's KI_*).
constexpr u32 KI_EVENTFD = 0x1;
// Tells aio_rw_finish that the request was started as a write, so that it ends the superblock
// write section aio_rw opened for a regular file.
constexpr u32 KI_WRITE = 0x40;

constexpr u32 OF_DIRECT_IO_FLAG = 0x20000;
constexpr u32 OF_FULL_SYNC = 0x100000;

// The poll events a request may ask for and report.
constexpr u32 AIO_POLL_MASK = 0x27ff;

// Timeouts of this many seconds or more count as no timeout. It is the largest whole number of
// seconds whose nanoseconds fit in a signed 64-bit value, so shorter ones convert without
// overflow.
constexpr s64 AIO_TIMEOUT_NO_LIMIT_SEC = 9223372036;

// ---- request lifetime ----

void aio_request_release(aio_kiocb* req)
{
    // Read first because req is freed below. The reqs reference goes last, since dropping it may
    // start the freeing of the context.
    kioctx* ctx = req->ki_ctx;
    if (req->ki_eventfd)
        eventfd_ctx_put(req->ki_eventfd);
    if (req->ki_filp)
        fput(req->ki_filp);
    kmem_cache_free(aio_kiocb_cachep, req);
    percpu_ref_put(&ctx->reqs);
}

// ki_res must hold the result before a completion path calls this, because the last put copies it
// into the ring. The slot is not returned here: aio_post_event counts it in pending_credits until
// the event is consumed.
void aio_request_put(aio_kiocb* req)
{
    if (refcount_dec_and_test(&req->ki_refcnt)) {
        aio_post_event(req);
        aio_request_release(req);
    }
}

// ---- read and write ----

void aio_rw_finish(kiocb* iocb, long res, long res2)
{
    aio_kiocb* req = container_of(iocb, &aio_kiocb::rw);
    // A read or write is on live_requests only if its file registered a cancel function. It has to
    // leave the list before the put, or aio_cancel could find a request that is already freed.
    if (!list_empty(&req->ki_list)) {
        spin_lock_irqsave_guard g(&req->ki_ctx->request_lock);
        list_unlink_init(&req->ki_list);
    }
    // Comes before the put, while the request still holds its file and thereby the inode.
    if (iocb->ki_flags & KI_WRITE) {
        inode* in = iocb->ki_filp->f_inode;
        if (S_ISREG(in->i_mode))
            sb_end_write(in->i_sb);
    }
    req->ki_res.res = s64(res);
    req->ki_res.res2 = s64(res2);
    aio_request_put(req);
}

int aio_rw_prepare(kiocb* k, const aio_request* r)
{
    filp* f = k->ki_filp;
    inode* in = f->f_inode;
    k->ki_complete = aio_rw_finish;
    k->private_ = nullptr;
    k->ki_pos = r->offset;
    u32 flags = 0;
    if (f->f_flags & O_APPEND)
        flags |= KI_APPEND;
    if (f->f_flags & OF_DIRECT_IO_FLAG)
        flags |= KI_DIRECT;
    if ((f->f_flags & O_DSYNC) || (in->i_flags & S_SYNC) || (in->i_sb && (in->i_sb->s_flags & SB_SYNCHRONOUS)))
        flags |= KI_DSYNC;
    if (f->f_flags & OF_FULL_SYNC)
        flags |= KI_SYNC;
    if (r->flags & AIO_FLAG_RESFD)
        flags |= KI_EVENTFD;
    k->ki_flags = flags;
    // The file's own hint wins over the inode's. One that does not fit 16 bits becomes 0 instead
    // of being cut to a different hint.
    u32 hint = f->f_write_hint ? u32(f->f_write_hint) : u32(in->i_write_hint);
    k->ki_hint = hint > 0xffff ? 0 : u16(hint);
    if (r->flags & AIO_FLAG_IOPRIO) {
        int err = ioprio_validate(r->reqprio);
        if (err)
            return err;
        k->ki_ioprio = u16(r->reqprio);
    } else {
        // Without a priority of its own, the request takes that of the submitting task.
        k->ki_ioprio = io_context_prio(current->io_context);
    }
    int err = kiocb_set_call_flags(k, int(r->req_rw_flags));
    if (err)
        return err;
    // Nobody polls asynchronous requests for completion.
    k->ki_flags &= ~KI_HIPRI;
    return 0;
}

// Brings both outcomes to one path: a file that finished at once is completed here, through the
// same callback a queued operation calls later. After -EIOCBQUEUED the completion belongs to the
// file, so nothing is touched.
void aio_rw_done(kiocb* k, ssize_t ret)
{
    switch (ret) {
    case -EIOCBQUEUED:
        return;  // the file calls the completion later
    case -ERESTARTSYS:
    case -ERESTARTNOINTR:
    case -ERESTARTNOHAND:
    case -ERESTART_RESTARTBLOCK:
        // Other requests are running: the call cannot be restarted.
        ret = -EINTR;
        [[fallthrough]];
    default:
        k->ki_complete(k, long(ret), 0);
    }
}

// An error returned from here means the operation never started, and the caller frees the request.
// Once the file has been called, its result goes into the event, even if it is an error, and this
// returns 0.
int aio_rw(aio_kiocb* req, const aio_request* r, rw_dir dir, bool vectored)
{
    kiocb* k = &req->rw;
    int err = aio_rw_prepare(k, r);
    if (err)
        return err;
    filp* f = k->ki_filp;
    bool write = dir == rw_dir::write;
    if (!(f->f_mode & (write ? FM_WRITE : FM_READ)))
        return -EBADF;
    if (!(write ? f->f_op->write_iter : f->f_op->read_iter))
        return -EINVAL;

    iovec fast[FAST_IOV_SEGS];
    iovec* iov = fast;
    iov_iter iter;
    void __user* buf = reinterpret_cast<void __user*>(static_cast<uintptr_t>(r->buf));
    unsigned dirflag = write ? ITER_DIR_OUT : ITER_DIR_IN;
    ssize_t len;
    if (vectored) {
        len = import_iovec(int(dirflag), static_cast<const iovec __user*>(buf), static_cast<unsigned long>(r->nbytes),
                           FAST_IOV_SEGS, &iov, &iter);
    } else {
        // The single segment lives in fast. With iov null, the kfree calls below do nothing.
        iov = nullptr;
        len = import_single_range(int(dirflag), buf, size_t(r->nbytes), fast, &iter);
    }
    if (len < 0) {
        if (iov != fast)
            kfree(iov);
        return int(len);
    }
    err = verify_rw_area(dir, f, &k->ki_pos, iov_iter_count(&iter));
    if (!err) {
        if (write) {
            // Released by the completion, possibly in another context.
            if (S_ISREG(f->f_inode->i_mode))
                sb_start_write(f->f_inode->i_sb);
            // Set before write_iter, because the completion may run before that call returns.
            k->ki_flags |= KI_WRITE;
            aio_rw_done(k, f->f_op->write_iter(k, &iter));
        } else {
            aio_rw_done(k, f->f_op->read_iter(k, &iter));
        }
    }
    if (iov != fast)
        kfree(iov);
    return err;
}

// ---- sync ----

void aio_fsync_work(work_item* work)
{
    aio_fsync_op* op = container_of(work, &aio_fsync_op::work);
    aio_kiocb* req = container_of(op, &aio_kiocb::fsync);
    // The work runs in a kernel worker, so it takes on the credentials saved at submission for the
    // duration of the sync.
    const cred* old = override_creds(op->creds);
    req->ki_res.res = vfs_fsync(op->file, op->datasync);
    revert_creds(old);
    // Must come before the put, which may free the request and op with it.
    put_cred(op->creds);
    aio_request_put(req);
}

int aio_fsync(aio_kiocb* req, const aio_request* r, bool datasync)
{
    aio_fsync_op* op = &req->fsync;
    // These fields mean nothing to a sync and must be zero.
    if (r->buf || r->offset || r->nbytes || r->req_rw_flags)
        return -EINVAL;
    if (!op->file->f_op->fsync)
        return -EINVAL;
    op->creds = prepare_creds();
    if (!op->creds)
        return -ENOMEM;
    op->datasync = datasync;
    INIT_WORK(&op->work, aio_fsync_work);
    // From here the work item owns the completion reference, so no error may be returned any more.
    schedule_work(&op->work);
    return 0;
}

// ---- poll ----

struct aio_poll_table {
    // vfs_poll passes just this member on, and aio_poll_enqueue gets from it to the rest by
    // container_of.
    poll_table pt;
    aio_kiocb* iocb;
    bool queued;
    int error;
};

// A mask of 0, as after a cancellation, gives an event with result 0.
void aio_poll_complete_locked(aio_kiocb* iocb, u32 mask)
{
    iocb->ki_res.res = s64(mask & AIO_POLL_MASK);
}

// The request's wait entry is still on its queue. A queue that announced its freeing has
// cleared head: the entry is off it then, and head is not touched again.
bool aio_poll_still_queued(aio_poll_op* req)
{
    return smp_load_acquire(&req->head) && !wait_entry_unqueued(&req->wait);
}

// Looks at the file again from a worker, after a wake-up that named no events or after a
// cancellation. If nothing is ready and nobody cancelled, the request stays on its queue and keeps
// waiting; otherwise it completes here.
void aio_poll_retry_work(work_item* work)
{
    aio_poll_op* req = container_of(work, &aio_poll_op::work);
    aio_kiocb* iocb = container_of(req, &aio_kiocb::poll);
    kioctx* ctx = iocb->ki_ctx;
    u32 mask = 0;
    if (!READ_ONCE(req->cancelled)) {
        poll_table pt;
        // No queueing function: the wait entry was queued by aio_poll, and this call only asks for
        // the current state.
        pt._qproc = nullptr;
        pt._key = req->events;
        mask = vfs_poll(req->file, &pt) & req->events;
    }
    spin_lock_irqsave_guard g(&ctx->request_lock);
    // Interrupts are off: that is the queue's lock on this build.
    if (aio_poll_still_queued(req)) {
        if (!mask && !READ_ONCE(req->cancelled)) {
            // A wake-up that came while the work was pending or running did not schedule it again
            // but left this mark. Another round catches a change that the vfs_poll above was too
            // early to see.
            if (req->work_must_yield) {
                req->work_must_yield = false;
                schedule_work(&req->work);
            } else {
                // Lets the next wake-up schedule the work again.
                req->work_queued = false;
            }
            return;
        }
        list_unlink_init(&req->wait.entry);
    }
    // Also reached when the entry is off its queue, as after POLLFREE. No wake-up can come then,
    // so the request ends even with an empty mask.
    list_unlink_init(&iocb->ki_list);
    aio_poll_complete_locked(iocb, mask);
    g.unlock();
    aio_request_put(iocb);
}

// ki_res was filled in by aio_poll_waker; only the put was moved to a worker.
void aio_poll_release_work(work_item* work)
{
    aio_poll_op* req = container_of(work, &aio_poll_op::work);
    aio_request_put(container_of(req, &aio_kiocb::poll));
}

// With interrupts off and request_lock held.
int aio_poll_abort(kiocb* iocb)
{
    aio_kiocb* aiocb = container_of(iocb, &aio_kiocb::rw);
    aio_poll_op* req = &aiocb->poll;
    if (aio_poll_still_queued(req)) {
        WRITE_ONCE(req->cancelled, true);
        // Completion is left to aio_poll_retry_work, which needs the request_lock held here. Work
        // that is already queued or running reads cancelled again under that lock, so it need not
        // be scheduled twice.
        if (!req->work_queued) {
            schedule_work(&req->work);
            req->work_queued = true;
        }
    }
    return 0;
}

int aio_poll_waker(wait_queue_entry* wait, unsigned mode, int sync, void* key)
{
    aio_poll_op* req = container_of(wait, &aio_poll_op::wait);
    aio_kiocb* iocb = container_of(req, &aio_kiocb::poll);
    u32 mask = u32(reinterpret_cast<uintptr_t>(key));
    // A key of 0 does not say what happened, so it goes on to the work item, which asks the file.
    // A key with none of the wanted bits is ignored.
    if (mask && !(mask & req->events))
        return 0;
    // Completes on the spot if the key names a wanted event and no work is pending. Pending work
    // will complete the request itself, so this path must stay away from it.
    if (mask && !req->work_queued) {
        {
            spin_lock_irqsave_guard g(&iocb->ki_ctx->request_lock);
            // Off both lists before the put, so that neither another wake-up nor a cancellation
            // reaches a request that may be freed.
            list_unlink_init(&req->wait.entry);
            list_unlink_init(&iocb->ki_list);
            aio_poll_complete_locked(iocb, mask);
        }
        if (iocb->ki_eventfd && eventfd_wake_in_progress()) {
            // Posting would signal an eventfd from inside an eventfd wake-up.
            INIT_WORK(&req->work, aio_poll_release_work);
            schedule_work(&req->work);
        } else {
            aio_request_put(iocb);
        }
        return 1;
    }
    if (req->work_queued) {
        // The work may have polled the file already, so it is told to look once more.
        req->work_must_yield = true;
    } else {
        schedule_work(&req->work);
        req->work_queued = true;
    }
    if (mask & POLLFREE) {
        // The queue is going away, so the entry must leave it now. With cancelled set, the work
        // scheduled above completes the request instead of waiting on.
        WRITE_ONCE(req->cancelled, true);
        list_unlink_init(&req->wait.entry);
        // Last: from here on nothing of the request touches the queue.
        smp_store_release(&req->head, static_cast<wait_queue_head*>(nullptr));
    }
    return 1;
}

void aio_poll_enqueue(filp* file, wait_queue_head* head, poll_table* p)
{
    aio_poll_table* pt = container_of(p, &aio_poll_table::pt);
    // One queue per request: a file that offers more cannot be polled this way.
    if (pt->queued) {
        pt->error = -EINVAL;
        return;
    }
    pt->queued = true;
    pt->error = 0;
    // Stored before the entry is queued, because a wake-up may come as soon as it is there and may
    // clear head again.
    pt->iocb->poll.head = head;
    add_wait_queue(head, &pt->iocb->poll.wait);
}

int aio_poll(aio_kiocb* aiocb, const aio_request* r)
{
    aio_poll_op* req = &aiocb->poll;
    kioctx* ctx = aiocb->ki_ctx;
    // The wanted events travel in buf and must fit 16 bits; the other fields have no meaning for a
    // poll.
    if (r->buf != u16(r->buf) || r->offset || r->nbytes || r->req_rw_flags)
        return -EINVAL;
    // Errors and hang-ups are reported whether asked for or not.
    req->events = (u32(r->buf) & AIO_POLL_MASK) | EPOLLERR | EPOLLHUP;
    INIT_WORK(&req->work, aio_poll_retry_work);
    req->head = nullptr;
    req->cancelled = req->work_queued = req->work_must_yield = false;
    req->wait.flags = 0;
    req->wait.private_ = aiocb;
    req->wait.func = aio_poll_waker;
    list_init(&req->wait.entry);

    aio_poll_table apt;
    apt.pt._qproc = aio_poll_enqueue;
    apt.pt._key = req->events;
    apt.iocb = aiocb;
    apt.queued = false;
    apt.error = -EINVAL;  // cleared by the first queueing: a file with no queue cannot wait

    // Queues the wait entry through aio_poll_enqueue and returns the present state. From then on
    // aio_poll_waker may run, even before the lock below is taken.
    u32 mask = vfs_poll(req->file, &apt.pt) & req->events;
    {
        spin_lock_irqsave_guard g(&ctx->request_lock);
        if (req->head) {
            bool on_queue = !wait_entry_unqueued(&req->wait);
            bool cancel = false;
            if (!on_queue || req->work_queued) {
                // A wake-up came in between: the request completes elsewhere.
                if (apt.error)
                    cancel = true;
                apt.error = 0;
                mask = 0;
            }
            // Either an event is here already or the file cannot be polled this way. The entry
            // leaves the queue so that no later wake-up completes the request as well.
            if (mask || apt.error) {
                list_unlink_init(&req->wait.entry);
            } else if (cancel) {
                // A second queue was refused, but a wake-up from the first already has the request
                // in hand. It is too late to return an error, so pending work is told to end it.
                WRITE_ONCE(req->cancelled, true);
            } else if (on_queue) {
                // Only a request that is really waiting joins the list, and thereby becomes
                // visible to aio_cancel and to the end of the context.
                list_push_back(&aiocb->ki_list, &ctx->live_requests);
                aiocb->ki_cancel = aio_poll_abort;
            }
        }
        if (mask) {
            aio_poll_complete_locked(aiocb, mask);
            apt.error = 0;
        }
    }
    if (mask)
        aio_request_put(aiocb);
    return apt.error;
}

// ---- submission ----

int aio_dispatch(aio_kiocb* req, const aio_request* r)
{
    // From each branch, 0 means that the completion reference was used or handed on, and an error
    // means that the caller still holds it.
    switch (r->opcode) {
    case AIO_OP_READ:
        return aio_rw(req, r, rw_dir::read, false);
    case AIO_OP_WRITE:
        return aio_rw(req, r, rw_dir::write, false);
    case AIO_OP_READV:
        return aio_rw(req, r, rw_dir::read, true);
    case AIO_OP_WRITEV:
        return aio_rw(req, r, rw_dir::write, true);
    case AIO_OP_FSYNC:
        return aio_fsync(req, r, false);
    case AIO_OP_FDSYNC:
        return aio_fsync(req, r, true);
    case AIO_OP_POLL:
        return aio_poll(req, r);
    default:
        return -EINVAL;
    }
}

int aio_submit_one(kioctx* ctx, aio_request __user* user_iocb)
{
    aio_request r;
    if (user_copy_in(&r, user_iocb, sizeof(r)))
        return -EFAULT;
    if (r.reserved2)
        return -EINVAL;
    // Address and length must fit 32 bits, and the length also a signed 32-bit number: 0x7fffffff
    // passes, 0x80000000 is refused.
    if ((r.buf >> 32) || (r.nbytes >> 32) || s32(u32(r.nbytes)) < 0)
        return -EINVAL;

    auto* req = static_cast<aio_kiocb*>(kmem_cache_zalloc(aio_kiocb_cachep, GFP_KERNEL));
    if (!req)
        return -EAGAIN;
    // The slot is reserved before the operation starts, so its event is sure to find room. If none
    // is free, one refill collects the slots of consumed events and a second try decides.
    if (!aio_slots_get(ctx)) {
        aio_slots_refill_on_submit(ctx);
        if (!aio_slots_get(ctx)) {
            kmem_cache_free(aio_kiocb_cachep, req);
            return -EAGAIN;
        }
    }
    // From here on a failure must leave through fail, which gives back this reference and the
    // slot.
    percpu_ref_get(&ctx->reqs);
    req->ki_ctx = ctx;
    list_init(&req->ki_list);
    refcount_set(&req->ki_refcnt, 2);
    req->ki_eventfd = nullptr;

    int err;
    req->ki_filp = fget(r.fildes);
    if (!req->ki_filp) {
        err = -EBADF;
        goto fail;
    }
    if (r.flags & AIO_FLAG_RESFD) {
        eventfd_ctx* ev = eventfd_ctx_fdget(int(r.resfd));
        if (IS_ERR(ev)) {
            err = int(PTR_ERR(ev));
            goto fail;
        }
        req->ki_eventfd = ev;
    }
    // aio_cancel refuses a block whose key is not 0.
    if (put_user(0u, &user_iocb->key)) {
        err = -EFAULT;
        goto fail;
    }
    req->ki_res.data = r.data;
    // The user address of the block identifies the request, both in its event and to aio_cancel.
    req->ki_res.obj = u64(reinterpret_cast<uintptr_t>(user_iocb));
    req->ki_res.res = 0;
    req->ki_res.res2 = 0;

    err = aio_dispatch(req, &r);
    // Drops the submitter's reference whatever the result. After success the request may be gone
    // at once, so req is not touched again. After an error one of the two references is left, and
    // aio_request_free disposes of the request without an event.
    aio_request_put(req);
    if (!err)
        return 0;
fail:
    // Never posted: the completion reference is still held, nobody else sees the request.
    aio_request_free(req);
    return err;
}

// ---- waiting ----

long aio_reap_attempt(kioctx* ctx, long min_nr, long nr, aio_event __user* events, long* got)
{
    // Adds what the ring holds to *got and returns true when the wait is over: enough events, an
    // error or a dead context. An error reaches *got only if it is still 0, so 3 events already
    // copied out are reported as 3 even if the context then dies.
    long ret = aio_reap_ring(ctx, events + *got, nr - *got);
    if (ret > 0)
        *got += ret;
    if (atomic_read(&ctx->dead))
        ret = -EINVAL;
    if (!*got)
        *got = ret < 0 ? ret : 0;
    return ret < 0 || *got >= min_nr;
}

long aio_getevents_common(unsigned long ctx_id, long min_nr, long nr, aio_event __user* events,
                          const timespec64* ts)
{
    kioctx* ctx = aio_context_lookup(ctx_id);
    if (!ctx)
        return -EINVAL;
    long got = 0;
    if (min_nr < 0 || min_nr > nr) {
        aio_context_put(ctx);
        return -EINVAL;
    }
    // KTIME_MAX stands for an unlimited wait, and 0 for a single attempt without sleeping.
    ktime_t until = KTIME_MAX;
    if (ts && ts->tv_sec < AIO_TIMEOUT_NO_LIMIT_SEC)
        until = timespec64_to_ns(*ts);

    if (until == 0) {
        aio_reap_attempt(ctx, min_nr, nr, events, &got);
    } else {
        bool timed = until != KTIME_MAX;
        // An absolute deadline, so that wake-ups which bring too few events do not lengthen the
        // wait.
        ktime_t deadline = timed ? ktime_add_safe(ktime_get(), until) : 0;
        bool expired = false;
        wait_queue_entry wait;
        init_wait_entry(&wait, 0);
        for (;;) {
            // The task goes on the queue before it looks at the ring. An event posted between the
            // look and the sleep then wakes it instead of being missed.
            prepare_to_wait(&ctx->wait, &wait, TASK_INTERRUPTIBLE);
            if (aio_reap_attempt(ctx, min_nr, nr, events, &got) || expired || signal_pending(current))
                break;
            if (!schedule_hrtimeout_range(timed ? &deadline : nullptr, current->timer_slack_ns,
                                          HRTIMER_ABSOLUTE))
                expired = true;  // one last attempt, then the wait ends
        }
        finish_wait(&ctx->wait, &wait);
    }
    aio_context_put(ctx);
    return got;
}

struct aio_sigmask_arg {
    // Still a user pointer: aio_read_sigmask_arg copies the pointer and the size, not the mask.
    const sigset_t __user* sigmask;
    size_t sigsetsize;
};

[[nodiscard]] int aio_read_sigmask_arg(const void __user* usig, aio_sigmask_arg* out)
{
    out->sigmask = nullptr;
    out->sigsetsize = 0;
    if (!usig)
        return 0;
    aio_sigset ks;
    if (user_copy_in(&ks, usig, sizeof(ks)))
        return -EFAULT;
    out->sigmask = reinterpret_cast<const sigset_t __user*>(static_cast<uintptr_t>(ks.sigmask));
    out->sigsetsize = ks.sigsetsize;
    return 0;
}

long aio_pgetevents_masked(unsigned long ctx_id, long min_nr, long nr, aio_event __user* events,
                           const timespec64* ts, const void __user* usig)
{
    aio_sigmask_arg ksig;
    if (aio_read_sigmask_arg(usig, &ksig))
        return -EFAULT;
    if (ksig.sigmask) {
        if (ksig.sigsetsize != sizeof(sigset_t))
            return -EINVAL;
        int err = user_sigmask_install(ksig.sigmask, ksig.sigsetsize);
        if (err)
            return err;
    }
    long ret = aio_getevents_common(ctx_id, min_nr, nr, events, ts);
    task_struct* t = current;
    // Sampled once, so that both decisions below agree even if a signal arrives between them.
    bool interrupted = signal_pending(t);
    // Events already collected win over the signal; only an empty result becomes a restart code.
    if (interrupted && !ret)
        ret = -ERESTARTNOHAND;
    // With a signal pending the mask stays until it has been delivered; the frame restores
    // the old one.
    if (!interrupted && t->restore_blocked) {
        t->restore_blocked = 0;
        current_sigmask_set(&t->saved_blocked);
    }
    return ret;
}

}  // namespace

// For a request that will have no event. aio_post_event never counts its slot, so the slot goes
// straight back. ctx is read before req is freed, and the submitter's users reference keeps it
// alive for the last call.
void aio_request_free(aio_kiocb* req)
{
    kioctx* ctx = req->ki_ctx;
    aio_request_release(req);
    aio_slots_put(ctx, 1);
}

void kiocb_set_cancel_fn(kiocb* iocb, kiocb_cancel_fn cancel)
{
    aio_kiocb* req = container_of(iocb, &aio_kiocb::rw);
    kioctx* ctx = req->ki_ctx;
    // A request takes one cancel function; a second registration warns and leaves the first in
    // place.
    if (WARN_ON_ONCE(!list_empty(&req->ki_list)))
        return;
    spin_lock_irqsave_guard g(&ctx->request_lock);
    list_push_back(&req->ki_list, &ctx->live_requests);
    // Set before the lock is released, so whoever finds the request on the list also finds its
    // function.
    req->ki_cancel = cancel;
}

long aio_submit(unsigned long ctx_id, long nr, aio_request __user* __user* iocbpp)
{
    if (nr < 0)
        return -EINVAL;
    kioctx* ctx = aio_context_lookup(ctx_id);
    if (!ctx)
        return -EINVAL;
    // One call takes at most a ring's worth of requests; the returned count tells the caller where
    // it stopped.
    if (nr > long(ctx->nr_events))
        nr = long(ctx->nr_events);
    // A larger submission is issued under one plug, so that its requests merge.
    blk_plug plug;
    if (nr > 2)
        blk_start_plug(&plug);
    long i = 0;
    int ret = 0;
    for (; i < nr; i++) {
        aio_request __user* user_iocb;
        if (get_user(user_iocb, iocbpp + i)) {
            ret = -EFAULT;
            break;
        }
        ret = aio_submit_one(ctx, user_iocb);
        if (ret)
            break;
    }
    if (nr > 2)
        blk_finish_plug(&plug);
    aio_context_put(ctx);
    // Stops at the first failure, whose error is returned only if nothing was submitted before it.
    // If the third of five requests fails, the result is 2.
    return i ? i : ret;
}

long aio_cancel(unsigned long ctx_id, aio_request __user* iocb, aio_event __user* result)
{
    u32 key;
    if (get_user(key, &iocb->key))
        return -EFAULT;
    if (key)
        return -EINVAL;
    kioctx* ctx = aio_context_lookup(ctx_id);
    if (!ctx)
        return -EINVAL;
    // Remains the answer when the request is not on live_requests, because it has finished or
    // because nothing registered a cancel function for it.
    long ret = -EINVAL;
    u64 obj = u64(reinterpret_cast<uintptr_t>(iocb));
    {
        spin_lock_irqsave_guard g(&ctx->request_lock);
        for (aio_kiocb* req : list_entries(&ctx->live_requests, &aio_kiocb::ki_list)) {
            if (req->ki_res.obj == obj) {
                ret = req->ki_cancel(&req->rw);
                list_unlink_init(&req->ki_list);
                break;
            }
        }
    }
    aio_context_put(ctx);
    // The outcome always arrives as an event in the ring.
    return ret == 0 ? -EINPROGRESS : ret;
}

long aio_getevents(unsigned long ctx_id, long min_nr, long nr, aio_event __user* events,
                   void __user* timeout)
{
    timespec64 ts;
    if (timeout && get_old_timespec32(&ts, static_cast<const timespec32_record __user*>(timeout)))
        return -EFAULT;
    long ret = aio_getevents_common(ctx_id, min_nr, s32(nr), events, timeout ? &ts : nullptr);
    // A signal that ends the wait with no events gives -EINTR here, where the variants with a
    // signal mask give a restart code.
    if (!ret && signal_pending(current))
        ret = -EINTR;
    return ret;
}

long aio_pgetevents(unsigned long ctx_id, long min_nr, long nr, aio_event __user* events,
                    void __user* timeout, const void __user* usig)
{
    timespec64 ts;
    if (timeout && get_timespec64(&ts, static_cast<const timespec64_record __user*>(timeout)))
        return -EFAULT;
    return aio_pgetevents_masked(ctx_id, min_nr, nr, events, timeout ? &ts : nullptr, usig);
}

// Differs from aio_pgetevents only in the layout of the user's timeout; once that is converted,
// both take the same path.
long aio_pgetevents_time32(unsigned long ctx_id, long min_nr, long nr, aio_event __user* events,
                           void __user* timeout, const void __user* usig)
{
    timespec64 ts;
    if (timeout && get_old_timespec32(&ts, static_cast<const timespec32_record __user*>(timeout)))
        return -EFAULT;
    return aio_pgetevents_masked(ctx_id, min_nr, nr, events, timeout ? &ts : nullptr, usig);
}

}  // namespace varnu
