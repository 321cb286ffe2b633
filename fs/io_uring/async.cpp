// The instance's workers, the SQ-poll thread and polled completion.
//
// A request that would block at submission is run by a work item in a work-queue thread.
// Such threads have no address space, credentials or file-system context of their own that
// fit the request, so a worker borrows the creator's (the address space only while it still
// has users). Punted reads and writes that continue the stream a worker is already running
// on the same file join that worker's queue instead of starting another work item.
//
// worker_requests lists every request queued for or running in a worker, so that a dying
// process's close can cancel them; it is changed with interrupts off under worker_lock.
#include <asm/current.h>
#include <uapi/varnu/signal.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/mmu_context.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/task_fs_info.h>
#include <varnu/uaccess.h>
#include <varnu/workqueue.h>

#include "internal.h"
#include "request.h"

namespace varnu {

namespace {

constexpr int URING_DIR_READ = 0;
constexpr int URING_DIR_WRITE = 1;
// The longest sequential stream one worker takes over when the file has no read-ahead window.
constexpr size_t URING_SEQ_DEFAULT_MAX = 0x100000;
// Polled requests freed with one drop of the instance's reference count.
constexpr unsigned URING_BULK_FREE = 8;

bool uring_op_is_rw(u8 op)
{
    return op == URING_OP_READV || op == URING_OP_WRITEV || op == URING_OP_READ_FIXED ||
           op == URING_OP_WRITE_FIXED;
}

uring_async_list* uring_async_list_of(uring_instance* ctx, u8 op)
{
    if (op == URING_OP_READV || op == URING_OP_READ_FIXED)
        return &ctx->async_seq_lists[URING_DIR_READ];
    if (op == URING_OP_WRITEV || op == URING_OP_WRITE_FIXED)
        return &ctx->async_seq_lists[URING_DIR_WRITE];
    return nullptr;
}

bool uring_has_private_sqe(const io_kiocb* req)
{
    return req->submit.sqe == reinterpret_cast<const uring_sqe*>(req->sqe_copy);
}

// Links a request on worker_requests, with the file table it was queued for.
void uring_track_worker_request(uring_instance* ctx, io_kiocb* req)
{
    req->files = current->files;
    irq_save_guard irq;
    spin_lock_guard g(&ctx->worker_lock);
    req->worker_task = nullptr;
    list_push_back(&req->worker_requests, &ctx->worker_requests);
}

void uring_untrack_worker_request(uring_instance* ctx, io_kiocb* req)
{
    irq_save_guard irq;
    spin_lock_guard g(&ctx->worker_lock);
    list_unlink_init(&req->worker_requests);
    req->worker_task = nullptr;
}

// Lets SIGINT sent by the kernel reach the current kernel thread (cancellation uses it to
// interrupt a blocking operation); the old handler comes back, with any SIGINT still pending
// discarded, when the worker is done.
__sighandler_t uring_allow_kernel_sigint()
{
    irq_save_guard irq;
    __sighandler_t old = current->sighand->action[SIGINT - 1].handler;
    current->sighand->action[SIGINT - 1].handler = SIG_KTHREAD_KERNEL;
    return old;
}

void uring_restore_sigint(__sighandler_t old)
{
    irq_save_guard irq;
    current->sighand->action[SIGINT - 1].handler = old;
    sigdelset(&current->pending.signal, SIGINT);
    recalc_sigpending();
}

// One worker's borrowed context.
struct worker_context {
    uring_instance* ctx;
    mm_struct* mm = nullptr;      // borrowed (user reference held), or none
    task_fs_info* own_fs;
    const cred* old_cred;
    unsigned long old_limit;
    __sighandler_t old_sigint;
};

void uring_switch_fs(task_fs_info* fs)
{
    task_struct* tsk = current;
    if (tsk->fs == fs)
        return;
    task_lock(tsk);
    tsk->fs = fs;
    task_unlock(tsk);
}

// Runs one request in the worker and completes it if the operation did not.
void uring_run_in_worker(worker_context& w, io_kiocb* req)
{
    uring_instance* ctx = w.ctx;
    u8 op = req->submit.opcode;
    if (uring_op_is_rw(op))
        req->rw.ki_flags &= ~KI_NOWAIT;
    uring_switch_fs(req->fs ? req->fs : w.own_fs);

    int ret = 0;
    bool fault = false;
    if (op != URING_OP_READ_FIXED && op != URING_OP_WRITE_FIXED && !w.mm) {
        // The creator may have exited: its address space has no users then, and its memory
        // is gone.
        if (ctx->poll_mm && mmget_not_zero(ctx->poll_mm)) {
            w.mm = ctx->poll_mm;
            use_mm(w.mm);
            set_addr_limit(ctx->user_addr_limit);
        } else {
            fault = true;
            ret = -EFAULT;
        }
    }
    {
        irq_save_guard irq;
        spin_lock_guard g(&ctx->worker_lock);
        req->worker_task = current;
    }
    if (!fault) {
        if (req->flags & URING_REQ_CANCELLED) {
            ret = -ECANCELED;
        } else {
            req->submit.has_user_mm = w.mm != nullptr;
            req->submit.take_uring_lock = true;
            for (;;) {
                ret = uring_issue(ctx, req, &req->submit, false);
                // Polled block devices refuse for lack of request slots: try again. A request
                // that asked not to wait gets its -EAGAIN, and a cancelled one stops.
                if (ret != -EAGAIN || (req->flags & (URING_REQ_NOWAIT | URING_REQ_CANCELLED)))
                    break;
                yield();
            }
        }
    }
    uring_untrack_worker_request(ctx, req);
    u64 tag = req->user_tag;
    uring_put_req(req);  // the submission reference
    if (ret) {
        uring_add_event(ctx, tag, ret);
        uring_put_req(req);  // the completion reference
    }
}

// Takes the next request of the direction's stream: the local queue first, then what punting
// submitters appended to the list. Null ends the worker, with its count dropped under the
// list lock, so that a submitter that sees the count nonzero under that lock knows that this
// worker will still take its request.
io_kiocb* uring_next_sequential(uring_async_list* l, list_head* local)
{
    if (list_empty(local)) {
        irq_save_guard irq;
        spin_lock_guard g(&l->lock);
        if (list_empty(&l->list)) {
            atomic_dec(&l->cnt);
            return nullptr;
        }
        list_join_front_init(&l->list, local);
    }
    io_kiocb* next = container_of(local->next, &io_kiocb::list);
    list_unlink_init(&next->list);
    return next;
}

// Polled completion: posts every request of done, then frees them, the common case (a
// registered file, no link) in batches with one drop of the instance's references.
void uring_iopoll_complete(uring_instance* ctx, list_head* done, unsigned* nr_events)
{
    {
        irq_save_guard irq;
        spin_lock_guard g(&ctx->post_lock);
        for (io_kiocb* req : list_entries(done, &io_kiocb::list)) {
            uring_post_cqe(ctx, req->user_tag, long(s32(req->result)));
            (*nr_events)++;
        }
        uring_commit_cq(ctx);
    }
    uring_events_posted(ctx);

    io_kiocb* batch[URING_BULK_FREE];
    unsigned n = 0;
    while (!list_empty(done)) {
        io_kiocb* req = container_of(done->next, &io_kiocb::list);
        list_unlink_init(&req->list);
        if ((req->flags & URING_REQ_FIXED_FILE) && !(req->flags & URING_REQ_LINK)) {
            if (refcount_dec_and_test(&req->refs)) {
                batch[n++] = req;
                if (n == URING_BULK_FREE) {
                    for (io_kiocb* r : batch)
                        kmem_cache_free(uring_req_cachep, r);
                    percpu_ref_put_many(&ctx->refs, n);
                    n = 0;
                }
            }
        } else {
            uring_put_req(req);
        }
    }
    for (unsigned i = 0; i < n; i++)
        kmem_cache_free(uring_req_cachep, batch[i]);
    if (n)
        percpu_ref_put_many(&ctx->refs, n);
}

// One walk of polled_list: completed requests are gathered, the first uncompleted one is
// polled (spinning only when all requests are on one file and more are wanted).
[[nodiscard]] int uring_iopoll_once(uring_instance* ctx, unsigned* nr_events, long min)
{
    bool spin = !ctx->polled_many_files && long(*nr_events) < min;
    list_head done;
    list_init(&done);
    int ret = 0;
    list_head* pos = ctx->polled_list.next;
    while (pos != &ctx->polled_list) {
        list_head* next = pos->next;
        io_kiocb* req = container_of(pos, &io_kiocb::list);
        if (READ_ONCE(req->flags) & URING_REQ_IOPOLL_COMPLETED) {
            list_move_back(&req->list, &done);
        } else {
            if (!list_empty(&done))
                break;
            filp* file = req->rw.ki_filp;
            ret = file->f_op->iopoll(&req->rw, spin);
            if (ret < 0)
                break;
            if (ret)
                spin = false;
            ret = 0;
            // The poll may have completed this very request: it is posted now, ahead of
            // those behind it, rather than left for the next walk.
            if (READ_ONCE(req->flags) & URING_REQ_IOPOLL_COMPLETED)
                list_move_back(&req->list, &done);
        }
        pos = next;
    }
    if (!list_empty(&done))
        uring_iopoll_complete(ctx, &done, nr_events);
    return ret;
}

}  // namespace

void uring_async_queue(uring_instance* ctx, io_kiocb* req)
{
    workqueue* wq = ctx->work_queues[0];
    u8 op = req->submit.opcode;
    // Buffered writes serialise on the inode lock: they go to the queue that runs two at most.
    if (uring_has_private_sqe(req) && (op == URING_OP_WRITEV || op == URING_OP_WRITE_FIXED) &&
        !(req->rw.ki_flags & KI_DIRECT))
        wq = ctx->work_queues[1];
    if (req->work.func == uring_async_worker)
        uring_track_worker_request(ctx, req);
    queue_work(wq, &req->work);
}

void uring_async_note(int direction, io_kiocb* req, size_t length)
{
    uring_async_list* l = &req->ctx->async_seq_lists[direction];
    filp* file = req->rw.ki_filp;
    u64 pos = u64(req->rw.ki_pos);
    if (l->file == file) {
        u64 start = l->range_start & ~u64(4095);
        u64 end = (u64(l->range_start) + l->range_length + 4095) & ~u64(4095);
        size_t max = file->f_ra.ra_pages ? size_t(file->f_ra.ra_pages) * 32768 : URING_SEQ_DEFAULT_MAX;
        if (pos >= start && pos <= end && l->range_length + length <= max) {
            req->flags |= URING_REQ_SEQUENTIAL;
            l->range_length += length;
        } else {
            l->file = nullptr;
        }
    }
    if (l->file != file) {
        l->range_start = u32(pos);
        l->range_length = length;
        l->file = file;
    }
}

void uring_punt(uring_instance* ctx, io_kiocb* req, uring_submission* s)
{
    if (s != &req->submit)
        req->submit = *s;
    if (!uring_has_private_sqe(req))
        uring_copy_sqe(req, &req->submit);
    INIT_WORK(&req->work, uring_async_worker);
    uring_async_list* l = uring_async_list_of(ctx, req->submit.opcode);
    if (l && (req->flags & URING_REQ_SEQUENTIAL)) {
        // A worker whose count is seen under the list lock is still before its final check
        // of the list, so it will run what is appended here.
        uring_track_worker_request(ctx, req);
        {
            irq_save_guard irq;
            spin_lock_guard g(&l->lock);
            if (atomic_read(&l->cnt)) {
                list_push_back(&req->list, &l->list);
                return;
            }
        }
        uring_untrack_worker_request(ctx, req);
    }
    if (l)
        atomic_inc(&l->cnt);
    uring_async_queue(ctx, req);
}

void uring_async_worker(work_item* work)
{
    io_kiocb* req = container_of(work, &io_kiocb::work);
    worker_context w{};
    w.ctx = req->ctx;
    w.own_fs = current->fs;
    w.old_cred = override_creds(w.ctx->creds);
    w.old_limit = get_addr_limit();
    w.old_sigint = uring_allow_kernel_sigint();

    // Requests released from the defer list or started by a link did not count in the
    // direction's workers.
    uring_async_list* l = uring_async_list_of(w.ctx, req->submit.opcode);
    if (req->flags & (URING_REQ_DRAINED | URING_REQ_LINK_NEXT))
        l = nullptr;
    list_head local;
    list_init(&local);
    while (req) {
        uring_run_in_worker(w, req);
        req = l ? uring_next_sequential(l, &local) : nullptr;
    }

    uring_restore_sigint(w.old_sigint);
    if (w.mm) {
        unuse_mm(w.mm);
        mmput(w.mm);
    }
    set_addr_limit(w.old_limit);
    revert_creds(w.old_cred);
    uring_switch_fs(w.own_fs);
}

void uring_cancel_async(uring_instance* ctx, files_table* files)
{
    if (list_empty(&ctx->worker_requests))
        return;
    irq_save_guard irq;
    spin_lock_guard g(&ctx->worker_lock);
    for (io_kiocb* req : list_entries(&ctx->worker_requests, &io_kiocb::worker_requests)) {
        if (files && req->files != files)
            continue;
        req->flags |= URING_REQ_CANCELLED;
        if (req->worker_task)
            send_sig(SIGINT, req->worker_task, 1);
    }
}

int uring_sq_thread(void* data)
{
    auto* ctx = static_cast<uring_instance*>(data);
    complete(&ctx->poll_thread_started);
    unsigned long old_limit = get_addr_limit();
    set_addr_limit(ctx->user_addr_limit);
    const cred* old_cred = override_creds(ctx->creds);
    unsigned inflight = 0;
    unsigned long timeout = 0;
    mm_struct* mm = nullptr;
    uring_rings* rings = ctx->rings;

    while (!kthread_should_park()) {
        if (inflight) {
            unsigned done = 0;
            if (ctx->flags & URING_SETUP_IOPOLL) {
                mutex_guard m(&ctx->uring_lock);
                if (!list_empty(&ctx->polled_list))
                    (void)uring_iopoll_getevents(ctx, &done, 0);
                else
                    inflight = 0;
            } else {
                done = inflight;
            }
            inflight -= done < inflight ? done : inflight;
            if (!inflight)
                timeout = jiffies + ctx->poll_idle_ticks;
        }

        u32 to_submit = READ_ONCE(rings->sq_tail) - ctx->sq_head_local;
        if (!to_submit) {
            if (mm) {
                unuse_mm(mm);
                mmput(mm);
                mm = nullptr;
            }
            // Busy polling through the idle period keeps a steady stream free of system calls.
            if (inflight || !time_after(jiffies, timeout)) {
                yield();
                continue;
            }
            wait_queue_entry wait;
            init_wait_entry(&wait, 0);
            prepare_to_wait(&ctx->sqo_wait, &wait, TASK_INTERRUPTIBLE);
            // Set before the tail is read again: a submitter either is seen here or sees the
            // flag and wakes us.
            word_fetch_or(&rings->sq_flags, URING_SQ_NEED_WAKEUP);
            to_submit = READ_ONCE(rings->sq_tail) - ctx->sq_head_local;
            if (!to_submit) {
                if (kthread_should_park()) {
                    finish_wait(&ctx->sqo_wait, &wait);
                    break;
                }
                if (signal_pending(current))
                    flush_signals(current);
                schedule();
                finish_wait(&ctx->sqo_wait, &wait);
                word_fetch_and(&rings->sq_flags, ~URING_SQ_NEED_WAKEUP);
                continue;
            }
            finish_wait(&ctx->sqo_wait, &wait);
            word_fetch_and(&rings->sq_flags, ~URING_SQ_NEED_WAKEUP);
        }

        bool faulting = false;
        if (!mm) {
            if (ctx->poll_mm && mmget_not_zero(ctx->poll_mm)) {
                mm = ctx->poll_mm;
                use_mm(mm);
            } else {
                faulting = true;
            }
        }
        if (to_submit > ctx->sq_size)
            to_submit = ctx->sq_size;
        inflight += uring_submit_batch_sqthread(ctx, to_submit, mm != nullptr, faulting);
        if (READ_ONCE(rings->sq_head) != ctx->sq_head_local)
            smp_store_release(&rings->sq_head, ctx->sq_head_local);
    }

    set_addr_limit(old_limit);
    if (mm) {
        unuse_mm(mm);
        mmput(mm);
    }
    revert_creds(old_cred);
    kthread_parkme();
    return 0;
}

int uring_iopoll_getevents(uring_instance* ctx, unsigned* nr_events, long min)
{
    while (!list_empty(&ctx->polled_list) && !need_resched()) {
        int ret = uring_iopoll_once(ctx, nr_events, min);
        if (ret < 0)
            return ret;
        if (!min || long(*nr_events) >= min)
            return 0;
    }
    return 1;
}

int uring_iopoll_check(uring_instance* ctx, unsigned* nr_events, long min)
{
    mutex_guard m(&ctx->uring_lock);
    unsigned iterations = 0;
    int ret = 0;
    do {
        uring_rings* r = ctx->rings;
        if (READ_ONCE(r->cq_tail) != READ_ONCE(r->cq_head))
            break;
        // A worker issuing a punted polled request needs the lock to put it on polled_list.
        if (!(++iterations & 7)) {
            mutex_unlock(&ctx->uring_lock);
            mutex_lock(&ctx->uring_lock);
        }
        // Nothing polled and nothing on its way to the list: waiting could never end.
        if (list_empty(&ctx->polled_list) && list_empty(&ctx->worker_requests))
            break;
        long tmin = min > long(*nr_events) ? min - long(*nr_events) : 0;
        ret = uring_iopoll_getevents(ctx, nr_events, tmin);
        if (ret <= 0)
            break;
        ret = 0;
    } while (min && !*nr_events && !need_resched());
    return ret;
}

void uring_iopoll_reap(uring_instance* ctx)
{
    if (!(ctx->flags & URING_SETUP_IOPOLL))
        return;
    mutex_guard m(&ctx->uring_lock);
    while (!list_empty(&ctx->polled_list)) {
        unsigned nr = 0;
        if (uring_iopoll_getevents(ctx, &nr, 1) < 0)
            break;  // the file's poll failed: what it left cannot be reaped
        cond_resched();
    }
}

}  // namespace varnu
