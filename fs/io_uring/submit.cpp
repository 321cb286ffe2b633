// io_uring submission and completion: fetching entries from the shared SQ, turning them into
// requests (links, drain, the per-batch state), queueing them for their first non-blocking
// attempt, posting and publishing completion entries, finishing requests, and system call 426.
//
// Every fetched entry ends in exactly one CQ entry (or one overflow count): an entry refused
// before it became a request posts its error here, a request posts from wherever it completes,
// and the last reference of a request only frees it. That is the rule the failure paths below
// keep.
#include <uapi/varnu/resource.h>
#include <varnu/atomic.h>
#include <varnu/errno.h>
#include <varnu/eventfd.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs_struct.h>
#include <varnu/io_uring.h>
#include <varnu/lock_guard.h>
#include <varnu/mutex.h>
#include <varnu/percpu-refcount.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/wait.h>

#include "internal.h"
#include "ops.h"
#include "request.h"

namespace varnu {

// The file sits first in every member of the operation union, so teardown finds it the same
// way whatever the request is.
static_assert(offsetof(io_kiocb, rw.ki_filp) == 0);
static_assert(offsetof(io_kiocb, poll.file) == 0);
static_assert(offsetof(io_kiocb, timeout.file) == 0);

namespace {

// Requests allocated in one bulk call when a batch is large enough to be worth it.
constexpr unsigned SUBMIT_BULK = 8;
constexpr u8 SQE_VALID_FLAGS = URING_SQE_FIXED_FILE | URING_SQE_IO_DRAIN | URING_SQE_IO_LINK;

// Per-batch state of a batch of more than two entries: pre-allocated requests and one
// multi-reference file get serving a run of entries with the same descriptor.
struct submit_state {
    void* reqs[SUBMIT_BULK];
    unsigned free_reqs;  // unused requests left, at reqs[cur_req]
    unsigned cur_req;
    filp* file;          // cached file, or null
    int fd;
    unsigned has_refs;   // references taken on file
    unsigned used_refs;  // of those, handed to requests
    unsigned ios_left;   // entries still to come in this batch
};

struct submit_mode {
    bool has_user_mm;
    bool take_uring_lock;
    bool wants_fixed_file;
    bool faulting;
};

io_kiocb* alloc_req(uring_instance* ctx, submit_state* state)
{
    // Not while a registration or the teardown drains the instance.
    if (!percpu_ref_tryget_live(&ctx->refs))
        return nullptr;
    io_kiocb* req = nullptr;
    if (!state) {
        req = static_cast<io_kiocb*>(kmem_cache_alloc(uring_req_cachep, GFP_KERNEL | __GFP_NOWARN));
    } else if (state->free_reqs) {
        req = static_cast<io_kiocb*>(state->reqs[state->cur_req++]);
        state->free_reqs--;
    } else {
        unsigned want = state->ios_left < SUBMIT_BULK ? state->ios_left : SUBMIT_BULK;
        if (want < 1)
            want = 1;
        int got = kmem_cache_alloc_bulk(uring_req_cachep, GFP_KERNEL | __GFP_NOWARN, want,
                                        state->reqs);
        if (got > 0) {
            req = static_cast<io_kiocb*>(state->reqs[0]);
            state->free_reqs = unsigned(got) - 1;
            state->cur_req = 1;
        } else {
            req = static_cast<io_kiocb*>(
                kmem_cache_alloc(uring_req_cachep, GFP_KERNEL | __GFP_NOWARN));
        }
    }
    if (!req) {
        percpu_ref_put(&ctx->refs);
        return nullptr;
    }
    // Only what every path reads before writing it: the rest (the operation's record beyond
    // the file, the work item, the entry copy) is set by whoever uses it. The submission, the
    // tag, the sequence and the file-size limit are filled in by the caller.
    req->rw = kiocb{};
    req->ctx = ctx;
    list_init(&req->list);
    list_init(&req->linked_requests);
    req->flags = 0;
    refcount_set(&req->refs, 2);
    req->result = 0;
    req->files = nullptr;
    req->fs = nullptr;
    req->worker_task = nullptr;
    list_init(&req->worker_requests);
    req->submit.sqe = nullptr;
    return req;
}

void drop_req_fs(io_kiocb* req)
{
    task_fs_info* fs = req->fs;
    if (!fs)
        return;
    req->fs = nullptr;
    task_lock(current);
    int left = --fs->users;
    task_unlock(current);
    if (!left)
        free_fs_info(fs);
}

// Frees a request whose references are gone (or that never ran): its file, its share of the
// submitter's task_fs_info, its instance reference.
void free_req(io_kiocb* req)
{
    uring_instance* ctx = req->ctx;
    filp* file = req->rw.ki_filp;
    if (file && !(req->flags & URING_REQ_FIXED_FILE))
        fput(file);
    drop_req_fs(req);
    kmem_cache_free(uring_req_cachep, req);
    percpu_ref_put(&ctx->refs);
}

// A finished link head: cancel the chain behind it, or start its next request in a worker,
// which carries the rest of the chain.
void finish_link(io_kiocb* req)
{
    uring_instance* ctx = req->ctx;
    if (list_empty(&req->linked_requests))
        return;
    if (req->flags & URING_REQ_FAIL_LINK) {
        while (!list_empty(&req->linked_requests)) {
            io_kiocb* link = container_of(req->linked_requests.next, &io_kiocb::list);
            list_unlink_init(&link->list);
            uring_add_event(ctx, link->user_tag, -ECANCELED);
            free_req(link);
        }
        return;
    }
    io_kiocb* next = container_of(req->linked_requests.next, &io_kiocb::list);
    list_unlink_init(&next->list);
    list_init(&next->linked_requests);
    if (!list_empty(&req->linked_requests))
        list_join_front_init(&req->linked_requests, &next->linked_requests);
    next->flags |= URING_REQ_LINK | URING_REQ_LINK_NEXT;
    INIT_WORK(&next->work, uring_async_worker);
    uring_async_queue(ctx, next);
}

bool submission_state_file(submit_state* state, int fd, filp** out)
{
    if (!state) {
        *out = fget(unsigned(fd));
        return *out != nullptr;
    }
    if (state->file) {
        if (state->fd == fd) {
            state->used_refs++;
            state->ios_left--;
            *out = state->file;
            return true;
        }
        // A different descriptor: give back the references the run did not use.
        if (state->has_refs > state->used_refs)
            put_file_refs(state->file, state->has_refs - state->used_refs);
        state->file = nullptr;
    }
    // One reference for this entry and one for each entry still to come in the batch.
    filp* f = fget_refs(unsigned(fd), state->ios_left);
    if (!f) {
        state->ios_left--;
        *out = nullptr;
        return false;
    }
    state->file = f;
    state->fd = fd;
    state->has_refs = state->ios_left;
    state->used_refs = 1;
    state->ios_left--;
    *out = f;
    return true;
}

int req_set_file(uring_instance* ctx, io_kiocb* req, u8 sqe_flags, submit_state* state)
{
    u8 op = req->submit.opcode;
    // Unknown opcodes take no file either, so that they report what they are (-EINVAL).
    if (op == URING_OP_NOP || op == URING_OP_POLL_REMOVE || op == URING_OP_TIMEOUT ||
        op > URING_OP_LAST) {
        if (state)
            state->ios_left--;
        return 0;
    }
    s32 fd = READ_ONCE(req->submit.sqe->fd);
    if (sqe_flags & URING_SQE_FIXED_FILE) {
        if (state)
            state->ios_left--;
        if (!ctx->fixed_files || fd < 0 || u32(fd) >= ctx->fixed_file_count)
            return -EBADF;
        filp* f = ctx->fixed_files[fd];
        if (!f)
            return -EBADF;
        req->rw.ki_filp = f;
        req->flags |= URING_REQ_FIXED_FILE;
        return 0;
    }
    if (req->submit.wants_fixed_file || fd < 0) {
        if (state)
            state->ios_left--;
        return -EBADF;
    }
    filp* f;
    if (!submission_state_file(state, fd, &f))
        return -EBADF;
    req->rw.ki_filp = f;
    return 0;
}

// Send and receive keep the submitter's file-system context for a worker.
int req_grab_fs(io_kiocb* req)
{
    task_fs_info* fs = current->fs;
    if (!fs)
        return 0;
    task_lock(current);
    if (fs->in_exec) {
        task_unlock(current);
        return -EAGAIN;
    }
    fs->users++;
    task_unlock(current);
    req->fs = fs;
    return 0;
}

// Whether a request must wait behind earlier completions: a drain request until every entry
// before it has completed, anything else while drained requests are still waiting (order).
bool defer_needed(uring_instance* ctx, io_kiocb* req)
{
    return uring_req_needs_defer(ctx, req) || !list_empty(&ctx->drain_list);
}

// 0 when the request can run now; -EIOCBQUEUED when it went onto drain_list.
int uring_defer_request(uring_instance* ctx, io_kiocb* req)
{
    if (!defer_needed(ctx, req))
        return 0;
    uring_copy_sqe(req, &req->submit);
    spin_lock_irqsave_guard g(&ctx->post_lock);
    if (!defer_needed(ctx, req))
        return 0;
    INIT_WORK(&req->work, uring_async_worker);
    list_push_back(&req->list, &ctx->drain_list);
    return -EIOCBQUEUED;
}

void issue_request(uring_instance* ctx, io_kiocb* req)
{
    int ret = uring_issue(ctx, req, &req->submit, true);
    if (ret == -EAGAIN &&
        (req->flags & (URING_REQ_NOWAIT | URING_REQ_MUST_PUNT)) != URING_REQ_NOWAIT) {
        // The submission reference goes with the request to the worker.
        uring_punt(ctx, req, &req->submit);
        return;
    }
    if (ret) {
        if (req->flags & URING_REQ_LINK)
            req->flags |= URING_REQ_FAIL_LINK;
        uring_add_event(ctx, req->user_tag, ret);
        uring_put_req(req);
    }
    uring_put_req(req);
}

void uring_queue_request(uring_instance* ctx, io_kiocb* req)
{
    if (uring_defer_request(ctx, req))
        return;
    issue_request(ctx, req);
}

// A chain head, with the shadow drain request that holds back everything submitted after a
// chain containing a drain entry.
void queue_link_head(uring_instance* ctx, io_kiocb* req, io_kiocb* shadow)
{
    if (!shadow) {
        uring_queue_request(ctx, req);
        return;
    }
    req->flags |= URING_REQ_DRAIN;
    int ret = uring_defer_request(ctx, req);
    {
        spin_lock_irqsave_guard g(&ctx->post_lock);
        list_push_back(&shadow->list, &ctx->drain_list);
    }
    if (!ret)
        issue_request(ctx, req);
}

void uring_submit_one(uring_instance* ctx, uring_submission* s, u8 sqe_flags, submit_state* state,
                io_kiocb** link)
{
    u64 tag = READ_ONCE(s->sqe->user_tag);
    if (sqe_flags & ~SQE_VALID_FLAGS) {
        if (state)
            state->ios_left--;
        uring_add_event(ctx, tag, -EINVAL);
        return;
    }
    // A plain no-op outside any chain or drain, on a live instance, has nothing a request
    // record would carry: its one completion is posted straight away, as the operation
    // itself would post it.
    if (s->opcode == URING_OP_NOP && !*link &&
        !(sqe_flags & (URING_SQE_IO_LINK | URING_SQE_IO_DRAIN)) &&
        !(ctx->flags & URING_SETUP_IOPOLL) && list_empty(&ctx->drain_list) &&
        !percpu_ref_is_dying(&ctx->refs)) {
        if (state)
            state->ios_left--;
        uring_add_event(ctx, tag, 0);
        return;
    }
    io_kiocb* req = alloc_req(ctx, state);
    if (!req) {
        if (state)
            state->ios_left--;
        uring_add_event(ctx, tag, -EAGAIN);
        return;
    }
    req->submit = *s;
    if (sqe_flags & URING_SQE_IO_DRAIN)
        req->flags |= URING_REQ_DRAIN;
    req->sequence = s->sequence;
    req->user_tag = tag;
    // A write that ends up in a worker writes under the submitter's file-size limit.
    req->fsize_limit = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;

    int ret = req_set_file(ctx, req, sqe_flags, state);
    if (!ret && (s->opcode == URING_OP_SENDMSG || s->opcode == URING_OP_RECVMSG))
        ret = req_grab_fs(req);
    if (ret) {
        uring_add_event(ctx, tag, ret);
        uring_put_req(req);
        uring_put_req(req);
        return;
    }

    if (*link) {
        // Runs later from a worker: the shared slot may be reused by then.
        uring_copy_sqe(req, &req->submit);
        list_push_back(&req->list, &(*link)->linked_requests);
    } else if (sqe_flags & URING_SQE_IO_LINK) {
        req->flags |= URING_REQ_LINK;
        list_init(&req->linked_requests);
        *link = req;
    } else {
        uring_queue_request(ctx, req);
    }
}

void end_state(submit_state* state)
{
    if (state->file && state->has_refs > state->used_refs)
        put_file_refs(state->file, state->has_refs - state->used_refs);
    if (state->free_reqs)
        kmem_cache_free_bulk(uring_req_cachep, state->free_reqs, &state->reqs[state->cur_req]);
}

// Reads one entry; false when the SQ is empty or the slot's index is bad (then dropped).
bool uring_fetch_sqe(uring_instance* ctx, uring_submission* s)
{
    uring_rings* rings = ctx->rings;
    u32 head = ctx->sq_head_local;
    if (head == smp_load_acquire(&rings->sq_tail))
        return false;
    u32 index = READ_ONCE(ctx->sq_index_array[head & ctx->sq_size_mask]);
    ctx->sq_head_local = head + 1;
    if (index >= ctx->sq_size) {
        ctx->sq_dropped_local++;
        WRITE_ONCE(rings->sq_dropped, ctx->sq_dropped_local);
        return false;
    }
    s->sqe = &ctx->sqe_array[index];
    s->index = index;
    s->sequence = head;
    s->opcode = READ_ONCE(s->sqe->opcode);
    return true;
}

unsigned submit_sqes(uring_instance* ctx, unsigned count, submit_mode mode)
{
    submit_state state_store;
    submit_state* state = nullptr;
    if (count > 2) {
        state = &state_store;
        memset(state, 0, sizeof *state);
        state->ios_left = count;
    }
    io_kiocb* link = nullptr;
    io_kiocb* shadow = nullptr;
    bool prev_was_link = false;
    unsigned submitted = 0;
    for (unsigned i = 0; i < count; i++) {
        uring_submission s{};
        if (!uring_fetch_sqe(ctx, &s))
            break;
        u8 sqe_flags = READ_ONCE(s.sqe->flags);
        if (!prev_was_link && link) {
            queue_link_head(ctx, link, shadow);
            link = nullptr;
            shadow = nullptr;
        }
        prev_was_link = sqe_flags & URING_SQE_IO_LINK;
        if (link && (sqe_flags & URING_SQE_IO_DRAIN)) {
            if (!shadow) {
                shadow = alloc_req(ctx, nullptr);
                if (shadow) {
                    shadow->flags |= URING_REQ_DRAIN | URING_REQ_SHADOW_DRAIN;
                    refcount_dec(&shadow->refs);
                }
            }
            if (shadow)
                shadow->sequence = s.sequence;
        }
        submitted++;
        if (mode.faulting) {
            if (state)
                state->ios_left--;
            uring_add_event(ctx, READ_ONCE(s.sqe->user_tag), -EFAULT);
            continue;
        }
        s.has_user_mm = mode.has_user_mm;
        s.take_uring_lock = mode.take_uring_lock;
        s.wants_fixed_file = mode.wants_fixed_file;
        uring_submit_one(ctx, &s, sqe_flags, state, &link);
    }
    if (link)
        queue_link_head(ctx, link, shadow);
    if (state)
        end_state(state);
    uring_rings* rings = ctx->rings;
    if (READ_ONCE(rings->sq_head) != ctx->sq_head_local)
        smp_store_release(&rings->sq_head, ctx->sq_head_local);
    return submitted;
}

// The sleeper of system call 426: woken only when enough entries are there or a timeout fired.
struct cq_waiter {
    wait_queue_entry wq;
    uring_instance* ctx;
    u32 to_wait;
    int timeouts;
};

bool cq_ready(uring_instance* ctx, u32 to_wait)
{
    uring_rings* rings = ctx->rings;
    return u32(smp_load_acquire(&rings->cq_tail) - READ_ONCE(rings->cq_head)) >= to_wait;
}

bool cq_wait_done(const cq_waiter* w)
{
    return cq_ready(w->ctx, w->to_wait) || atomic_read(&w->ctx->timeouts_fired) != w->timeouts;
}

int cq_wake_function(wait_queue_entry* entry, unsigned mode, int flags, void* key)
{
    cq_waiter* w = container_of(entry, &cq_waiter::wq);
    if (!cq_wait_done(w))
        return 0;
    return autoremove_wake_function(entry, mode, flags, key);
}

int cq_wait(uring_instance* ctx, u32 to_wait, const void __user* sig, size_t sigsz)
{
    if (cq_ready(ctx, to_wait))
        return 0;
    task_struct* t = current;
    if (sig) {
        if (sigsz != sizeof(sigset_t))
            return -EINVAL;
        if (int err = user_sigmask_install(static_cast<const sigset_t __user*>(sig), sigsz))
            return err;
    }
    cq_waiter w;
    init_wait_entry(&w.wq, 0);
    w.wq.func = cq_wake_function;
    w.ctx = ctx;
    w.to_wait = to_wait;
    w.timeouts = atomic_read(&ctx->timeouts_fired);
    int ret = 0;
    for (;;) {
        prepare_to_wait_exclusive(&ctx->wait, &w.wq, TASK_INTERRUPTIBLE);
        if (cq_wait_done(&w))
            break;
        if (signal_pending(t)) {
            ret = -EINTR;
            break;
        }
        schedule();
    }
    finish_wait(&ctx->wait, &w.wq);
    uring_rings* rings = ctx->rings;
    if (ret == -EINTR && READ_ONCE(rings->cq_head) != smp_load_acquire(&rings->cq_tail))
        ret = 0;
    // An interrupted wait keeps the temporary mask until the signal has been delivered.
    if (ret != -EINTR && t->restore_blocked && sig) {
        t->restore_blocked = 0;
        current_sigmask_set(&t->saved_blocked);
    }
    return ret;
}

}  // namespace

void uring_copy_sqe(io_kiocb* req, uring_submission* s)
{
    if (s->sqe == reinterpret_cast<const uring_sqe*>(req->sqe_copy))
        return;
    memcpy(req->sqe_copy, s->sqe, sizeof req->sqe_copy);
    s->sqe = reinterpret_cast<const uring_sqe*>(req->sqe_copy);
}

bool uring_req_needs_defer(uring_instance* ctx, io_kiocb* req)
{
    if ((req->flags & (URING_REQ_DRAIN | URING_REQ_DRAINED)) != URING_REQ_DRAIN)
        return false;
    u32 done = ctx->cq_tail_local + ctx->sq_dropped_local + u32(atomic_read(&ctx->cq_overflow_local));
    // Still waiting while fewer entries have completed than were fetched before it. A commit
    // that posts several entries at once (expired count timeouts) may carry the count past the
    // sequence: that releases the request too, rather than holding it for ever.
    return s32(done - req->sequence) < 0;
}

void uring_put_req(io_kiocb* req)
{
    if (!refcount_dec_and_test(&req->refs))
        return;
    if (req->flags & URING_REQ_LINK)
        finish_link(req);
    free_req(req);
}

void uring_post_cqe(uring_instance* ctx, u64 user_tag, long res)
{
    uring_rings* rings = ctx->rings;
    u32 tail = ctx->cq_tail_local;
    // User space owns the head; a head that claims more than the ring holds counts as full.
    if (u32(tail - READ_ONCE(rings->cq_head)) >= ctx->cq_size) {
        int lost = atomic_inc_return(&ctx->cq_overflow_local);
        WRITE_ONCE(rings->cq_overflow, u32(lost));
        return;
    }
    ctx->cq_tail_local = tail + 1;
    uring_cqe* cqe = &uring_rings_cqes(rings)[tail & ctx->cq_size_mask];
    WRITE_ONCE(cqe->user_tag, user_tag);
    WRITE_ONCE(cqe->res, int(res));
    WRITE_ONCE(cqe->flags, 0u);
}

void uring_commit_cq(uring_instance* ctx)
{
    uring_flush_timeouts(ctx);
    uring_rings* rings = ctx->rings;
    if (ctx->cq_tail_local != READ_ONCE(rings->cq_tail)) {
        // The entries are in place before user space can see the new tail.
        smp_store_release(&rings->cq_tail, ctx->cq_tail_local);
        if (waitqueue_active(&ctx->cq_wait)) {
            wake_up_interruptible(&ctx->cq_wait);
            kill_fasync(&ctx->cq_async_owners, SIGIO, SIGIO_INPUT);
        }
    }
    while (!list_empty(&ctx->drain_list)) {
        io_kiocb* req = container_of(ctx->drain_list.next, &io_kiocb::list);
        if (uring_req_needs_defer(ctx, req))
            break;
        list_unlink_init(&req->list);
        if (req->flags & URING_REQ_SHADOW_DRAIN) {
            // Its single reference; a shadow has no file and no link.
            uring_put_req(req);
            continue;
        }
        req->flags |= URING_REQ_DRAINED;
        uring_async_queue(ctx, req);
    }
}

void uring_events_posted(uring_instance* ctx)
{
    // Sleepers queue themselves before they look at the ring again, so a queue seen empty
    // after this barrier has no one who missed the new entries; the common case of nobody
    // waiting then costs no queue lock.
    smp_mb();
    if (waitqueue_active(&ctx->wait))
        wake_up(&ctx->wait);
    if (waitqueue_active(&ctx->sqo_wait))
        wake_up(&ctx->sqo_wait);
    if (ctx->cq_eventfd)
        (void)eventfd_signal(ctx->cq_eventfd, 1);
}

void uring_add_event(uring_instance* ctx, u64 user_tag, long res)
{
    {
        spin_lock_irqsave_guard g(&ctx->post_lock);
        uring_post_cqe(ctx, user_tag, res);
        uring_commit_cq(ctx);
    }
    uring_events_posted(ctx);
}

unsigned uring_submit_batch(uring_instance* ctx, unsigned count)
{
    return submit_sqes(ctx, count, {true, false, false, false});
}

unsigned uring_submit_batch_sqthread(uring_instance* ctx, unsigned count, bool has_user_mm,
                                     bool faulting)
{
    return submit_sqes(ctx, count, {has_user_mm, true, true, faulting});
}

long uring_enter_call(unsigned fd, u32 submit_count, u32 wait_count, u32 flags,
                      const void __user* sig, size_t sigsz)
{
    if (flags & ~(URING_ENTER_GETEVENTS | URING_ENTER_SQ_WAKEUP))
        return -EINVAL;
    // A light lookup: no reference of its own while the table is not shared.
    fd_ref f = fd_ref_from_word(__fdget(fd));
    filp* file = f.file;
    if (!file)
        return -EBADF;
    long ret = 0;
    long submitted = 0;
    uring_instance* ctx = nullptr;
    if (!uring_is_instance_file(file)) {
        ret = -EOPNOTSUPP;
        goto out_file;
    }
    ctx = static_cast<uring_instance*>(file->private_data);
    if (!ctx || !percpu_ref_tryget_live(&ctx->refs)) {
        ret = -ENXIO;
        goto out_file;
    }
    if (ctx->flags & URING_SETUP_SQPOLL) {
        if (flags & URING_ENTER_SQ_WAKEUP)
            wake_up(&ctx->sqo_wait);
        submitted = submit_count;
    } else if (submit_count) {
        if (submit_count > ctx->sq_size)
            submit_count = ctx->sq_size;
        {
            mutex_guard m(&ctx->uring_lock);
            submitted = uring_submit_batch(ctx, submit_count);
        }
        if (u32(submitted) != submit_count)
            goto out_ctx;
    }
    if (flags & URING_ENTER_GETEVENTS) {
        if (wait_count > ctx->cq_size)
            wait_count = ctx->cq_size;
        if (ctx->flags & URING_SETUP_IOPOLL) {
            unsigned nr_events = 0;
            ret = uring_iopoll_check(ctx, &nr_events, long(wait_count));
        } else {
            ret = cq_wait(ctx, wait_count, sig, sigsz);
        }
    }
out_ctx:
    percpu_ref_put(&ctx->refs);
out_file:
    fdput(f);
    return submitted ? submitted : ret;
}

}  // namespace varnu
