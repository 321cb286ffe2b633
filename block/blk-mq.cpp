// The multi-queue request core: taking a request for a bio or a caller, the bio entry of
// every queue, plug lists, starting, completing and freeing requests, and the queue-wide
// controls (freeze, quiesce, stop and start).
//
// No allocation on the I/O path: every request and its driver command area is preallocated
// per tag. A request holds a queue usage reference from allocation to release, which is what
// a freeze waits for; its `refs` lets the time-out walk keep it alive while examining it.
#include <varnu/blk-mq.h>

#include <varnu/backing-dev.h>
#include <varnu/bio.h>
#include <varnu/bug.h>
#include <varnu/dirty_limits.h>
#include <varnu/elevator.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/iocontext.h>
#include <varnu/list_sort.h>
#include <varnu/lock_guard.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/timekeeping.h>
#include <varnu/wait.h>

#include "blk-rq-qos.h"
#include "blk.h"

namespace varnu {

namespace {

// Fills in the request that belongs to the tag. An internal allocation gets only a scheduler tag:
// rq->tag is -1 and inflight is not written here.
request* rq_ctx_init(blk_mq_alloc_args* a, int tag)
{
    blk_mq_hctx* hctx = a->hctx;
    const bool internal = a->flags & MQ_ALLOC_INTERNAL;
    blk_mq_tag_map* tags = internal ? hctx->sched_tags : hctx->tags;
    request* rq = tags->preallocated[tag];
    u32 rq_flags = 0;
    if (internal) {
        rq->tag = -1;
        rq->sched_tag = tag;
    } else {
        if (hctx->flags & MQ_SET_TAG_SHARED) {
            // Records that active_count was raised, so that blk_mq_free_request lowers it for just
            // these requests.
            rq_flags = RQ_SHARED_INFLIGHT;
            atomic_inc(&hctx->active_count);
        }
        rq->tag = tag;
        rq->sched_tag = -1;
        tags->inflight[tag] = rq;
    }
    request_queue* q = a->q;
    rq->queue = q;
    rq->sw_ctx = a->sw_ctx;
    rq->hctx = hctx;
    rq->op_flags = a->op_flags;
    if (a->flags & MQ_ALLOC_PREEMPT)
        rq_flags |= RQ_PREEMPT;
    if (queue_flag_test(QF_IO_STAT, q))
        rq_flags |= RQ_IO_STAT;
    rq->internal_flags = rq_flags;
    rq->data_len = 0;
    rq->sector = ~u64(0);
    rq->bio_head = rq->bio_tail = nullptr;
    list_init(&rq->queue_link);
    hlist_link_init(&rq->hash_link);
    rb_clear_node(&rq->sort_link);
    rq->disk = nullptr;
    rq->part = nullptr;
    rq->start_ns = ((rq_flags & (RQ_IO_STAT | RQ_STATS)) || q->elevator) ? ktime_get_ns() : 0;
    rq->issue_ns = 0;
    rq->stat_sectors = 0;
    rq->phys_segments = 0;
    rq->write_hint = 0;
    rq->io_priority = 0;
    rq->extra_len = 0;
    rq->timeout = 0;
    rq->deadline = 0;
    rq->fifo_time = 0;
    rq->end_io = nullptr;
    rq->end_io_data = nullptr;
    a->sw_ctx->dispatched[op_wants_sync(a->op_flags)]++;
    // Set last: a reused request has refs at zero until here, so blk_mq_rq_tryget fails on one
    // still being filled in.
    refcount_set(&rq->refs, 1);
    return rq;
}

// Hardware queue 2 with driver tag 5 gives 0x20005; scheduler tag 5 gives 0x80020005, the top bit
// telling the two tag spaces apart.
blk_cookie_t request_to_cookie(const request* rq)
{
    if (rq->tag != -1)
        return blk_cookie_t(rq->tag) | (blk_cookie_t(rq->hctx->queue_num) << 16);
    return blk_cookie_t(rq->sched_tag) | (blk_cookie_t(rq->hctx->queue_num) << 16) | (1u << 31);
}

void bio_to_request(request* rq, bio* b, unsigned nr_segs)
{
    if (b->op_flags & BIO_OPF_READAHEAD)
        rq->op_flags |= BIO_OPF_FAILFAST_MASK;
    rq->sector = b->iter.sector;
    rq->write_hint = b->write_hint;
    rq->phys_segments = u16(nr_segs);
    rq->data_len = b->iter.size;
    b->next = nullptr;
    rq->bio_head = rq->bio_tail = b;
    rq->io_priority = b->io_priority;
    if (b->disk)
        rq->disk = b->disk;
    rq_account_start(rq, true);
}

void blk_mq_plug_add(blk_plug* plug, request* rq)
{
    list_push_back(&rq->queue_link, &plug->mq_list);
    plug->rq_count++;
    // Comparing with the first entry is enough: while the flag is clear, the requests already held
    // are all for that entry's queue.
    if (!plug->multiple_queues && !list_is_singular(&plug->mq_list)) {
        request* first = list_first_entry(&plug->mq_list, &request::queue_link);
        if (first->queue != rq->queue)
            plug->multiple_queues = true;
    }
}

// Runs once refs has reached zero. As soon as a tag is returned another task may take it and
// refill this request, so the fields are read out first.
void blk_mq_release_request(request* rq)
{
    blk_mq_hctx* hctx = rq->hctx;
    blk_mq_sw_ctx* ctx = rq->sw_ctx;
    request_queue* q = rq->queue;
    // Makes blk_mq_queue_busy_iter pass over the request, and must precede the return of the tags
    // so as not to hit the next user's value.
    rq->hctx = nullptr;
    if (rq->tag != -1)
        blk_mq_tag_put(hctx, hctx->tags, ctx, unsigned(rq->tag));
    if (rq->sched_tag != -1)
        blk_mq_tag_put(hctx, hctx->sched_tags, ctx, unsigned(rq->sched_tag));
    blk_mq_sched_restart_hctx(hctx);
    // Last, since a waiting freeze may complete as soon as this reference is gone.
    blk_queue_exit_usage(q);
}

}  // namespace

// ---- taking requests ----

request* blk_mq_take_request(request_queue* q, bio* b, blk_mq_alloc_args* a)
{
    elevator_queue* e = q->elevator;
    bool clear_ctx = false;
    // Taken without asking whether a freeze has begun, so the caller must already be inside the
    // queue, as blk_mq_alloc_request is. On success the request keeps this reference until it is
    // released.
    percpu_ref_get(&q->usage_counter);
    a->q = q;
    if (!a->sw_ctx) {
        a->sw_ctx = q->sw_ctxs;
        clear_ctx = true;
    }
    if (!a->hctx)
        a->hctx = a->sw_ctx->hctxs[blk_mq_type_of(a->op_flags)];
    if (a->op_flags & BIO_OPF_NOWAIT)
        a->flags |= MQ_ALLOC_NOWAIT;
    if (e) {
        // The request will get a scheduler tag, so this context is not marked here as a user of a
        // shared driver map.
        a->flags |= MQ_ALLOC_INTERNAL;
        if (!op_flush_or_fua(a->op_flags) && e->type->ops.limit_depth && !(a->flags & MQ_ALLOC_RESERVED))
            e->type->ops.limit_depth(a->op_flags, a);
    } else if (a->hctx->flags & MQ_SET_TAG_SHARED) {
        blk_mq_tag_mark_active(a->hctx);
    }
    int tag = blk_mq_tag_get(a);
    if (tag == -1) {
        if (clear_ctx)
            a->sw_ctx = nullptr;
        blk_queue_exit_usage(q);
        return nullptr;
    }
    request* rq = rq_ctx_init(a, tag);
    // Flushes skip the elevator's prepare hook. Without RQ_ELV_PRIVATE, blk_mq_free_request skips
    // finish_request for them too, which keeps the hooks paired.
    if (!op_flush_or_fua(a->op_flags)) {
        rq->elv_private.icq = nullptr;
        if (e && e->type->ops.prepare_request) {
            if (e->type->icq_cache)
                blk_mq_sched_attach_ioc(rq);
            e->type->ops.prepare_request(rq, b);
            rq->internal_flags |= RQ_ELV_PRIVATE;
        }
    }
    a->hctx->queued++;
    return rq;
}

// The outer usage reference covers the allocation; the request has its own by the time this one is
// dropped. Failures come back as ERR_PTR values, so callers must not test for null.
request* blk_mq_alloc_request(request_queue* q, u32 op, unsigned flags)
{
    int ret = blk_queue_enter_usage(q, flags);
    if (ret)
        return ERR_PTR<request>(ret);
    blk_mq_alloc_args a = {q, flags, 0, op, nullptr, nullptr};
    request* rq = blk_mq_take_request(q, nullptr, &a);
    blk_queue_exit_usage(q);
    if (!rq)
        return ERR_PTR<request>(-EWOULDBLOCK);
    return rq;
}

request* blk_mq_alloc_request_hctx(request_queue* q, u32 op, unsigned flags, unsigned hctx_index)
{
    // The flag is demanded because blk_mq_tag_get would otherwise sleep until a tag came free.
    if (WARN_ON_ONCE(!(flags & MQ_ALLOC_NOWAIT)))
        return ERR_PTR<request>(-EINVAL);
    if (hctx_index >= q->nr_hw_queues)
        return ERR_PTR<request>(-EIO);
    int ret = blk_queue_enter_usage(q, flags);
    if (ret)
        return ERR_PTR<request>(ret);
    blk_mq_hctx* hctx = q->hctxs[hctx_index];
    if (!hctx || !hctx->nr_sw_ctx || !hctx->tags) {
        blk_queue_exit_usage(q);
        return ERR_PTR<request>(-EXDEV);
    }
    blk_mq_alloc_args a = {q, flags, 0, op, hctx->sw_ctxs[0], hctx};
    request* rq = blk_mq_take_request(q, nullptr, &a);
    blk_queue_exit_usage(q);
    if (!rq)
        return ERR_PTR<request>(-EWOULDBLOCK);
    return rq;
}

// ---- the bio entry ----

u32 blk_mq_queue_bio(request_queue* q, bio* b)
{
    // Saved before the split, which may make b point to another bio.
    const u32 op = b->op_flags;
    const bool sync = op_wants_sync(op);
    const bool flush_fua = op_flush_or_fua(op);
    unsigned nr_segs = 0;
    blk_queue_split_count(q, &b, &nr_segs);

    request* same_queue_rq = nullptr;
    // A merged bio rides on an existing request, so there is no cookie to return. On a miss,
    // same_queue_rq may name a plugged request of this queue.
    if (!flush_fua && !queue_nomerges(q) && rq_attempt_plug_merge(q, b, nr_segs, &same_queue_rq))
        return MQ_COOKIE_NONE;
    if (!queue_nomerges(q) && !(b->op_flags & (BIO_OPF_NOMERGE | BIO_OPF_PREFLUSH | BIO_OPF_FUA)) &&
        blk_mq_sched_bio_merge_ctx(q, b, nr_segs))
        return MQ_COOKIE_NONE;

    bio_state_set(b, BIO_STATE_TRACKED);
    // Comes before a tag is taken, so a throttled submitter holds none while it waits; a failed
    // allocation is undone with rq_qos_cleanup.
    rq_qos_throttle(q, b);
    blk_mq_alloc_args a = {q, 0, 0, b->op_flags, nullptr, nullptr};
    request* rq = blk_mq_take_request(q, b, &a);
    if (!rq) {
        rq_qos_cleanup(q, b);
        if (b->op_flags & BIO_OPF_NOWAIT)
            bio_end_with(b, BLK_STATUS_TRY_AGAIN);
        return MQ_COOKIE_NONE;
    }
    rq_qos_track(q, rq, b);
    // Computed now because, once issued, the request may complete and be reused before this
    // function returns.
    blk_cookie_t cookie = request_to_cookie(rq);
    bio_to_request(rq, b, nr_segs);

    blk_plug* plug = (op_writes(op) && queue_zoned(q)) ? nullptr : current->plug;
    if (flush_fua) {
        // Saved first, as the request may be finished once inserted, and its release clears
        // rq->hctx.
        blk_mq_hctx* hctx = rq->hctx;
        flush_insert(rq);
        (void)blk_mq_run_hw_queue(hctx, true);
    } else if (plug && (q->nr_hw_queues == 1 || q->mq_ops->commit_rqs || !queue_nonrot(q))) {
        // Batching case: one hardware queue, a driver with commit_rqs, or a rotational disk. When
        // 16 requests are held, or the last one has reached 128 KiB, the plug is flushed before rq
        // goes in, so rq starts the next batch.
        if (plug->rq_count) {
            request* last = list_last_entry(&plug->mq_list, &request::queue_link);
            if (plug->rq_count >= 16 || last->data_len >= 131072)
                blk_flush_plug_list(plug, false);
        }
        blk_mq_plug_add(plug, rq);
    } else if (q->elevator) {
        blk_mq_sched_insert(rq, false, true, true);
    } else if (plug && !queue_nomerges(q)) {
        // The plug may have been flushed since the merge attempt, for instance during a sleep for
        // a tag; same_queue_rq is then stale.
        if (list_empty(&plug->mq_list))
            same_queue_rq = nullptr;
        // The older request leaves the plug and is issued below, while the new one takes its place
        // and can still gather merges.
        if (same_queue_rq) {
            list_unlink_init(&same_queue_rq->queue_link);
            plug->rq_count--;
        }
        blk_mq_plug_add(plug, rq);
        if (same_queue_rq)
            blk_mq_try_issue(same_queue_rq->hctx, same_queue_rq, &cookie);
    } else if ((q->nr_hw_queues > 1 && sync) || !rq->hctx->dispatch_busy) {
        // Goes straight to the driver's dispatch attempt instead of through the scheduler's
        // insertion: for synchronous I/O on several hardware queues, or while dispatch_busy is
        // zero.
        blk_mq_try_issue(rq->hctx, rq, &cookie);
    } else {
        blk_mq_sched_insert(rq, false, true, true);
    }
    return cookie;
}

// ---- plug lists ----

namespace {

// The order a plug's requests go out in: by software queue, hardware context, then sector.
int blk_mq_plug_order(const request* a, const request* b)
{
    // Returns 1 when a belongs after b, else 0. Contexts are compared by address, which only
    // serves to bring equal ones together.
    if (a->sw_ctx != b->sw_ctx)
        return a->sw_ctx > b->sw_ctx;
    if (a->hctx != b->hctx)
        return a->hctx > b->hctx;
    return a->sector > b->sector;
}

}  // namespace

// Moves the whole plug to a local list before inserting, so requests plugged meanwhile start a
// fresh list and count.
void blk_mq_flush_plug(blk_plug* plug, bool from_schedule)
{
    list_head local;
    list_init(&local);
    list_join_back_init(&plug->mq_list, &local);
    // Sorting saves insertions: contexts A, B, A take three calls as they stand, but two when
    // ordered A, A, B.
    if (plug->rq_count > 2 && plug->multiple_queues)
        list_sort(&local, &request::queue_link, blk_mq_plug_order);
    plug->rq_count = 0;
    while (!list_empty(&local)) {
        request* first = list_first_entry(&local, &request::queue_link);
        blk_mq_hctx* hctx = first->hctx;
        blk_mq_sw_ctx* ctx = first->sw_ctx;
        list_head run;
        list_init(&run);
        // Cuts off the leading run with the same contexts, to be inserted in one call. The first
        // entry matches itself, so each outer round makes progress.
        while (!list_empty(&local)) {
            request* rq = list_first_entry(&local, &request::queue_link);
            BUG_ON(!rq->queue);
            if (rq->hctx != hctx || rq->sw_ctx != ctx)
                break;
            list_move_back(&rq->queue_link, &run);
        }
        blk_mq_sched_insert_list(hctx, ctx, &run, from_schedule);
    }
}

// ---- start, completion, freeing ----

void blk_mq_start_request(request* rq)
{
    request_queue* q = rq->queue;
    if (queue_flag_test(QF_STATS, q)) {
        rq->issue_ns = ktime_get_ns();
        // Bytes to 512-byte sectors, capped to fit the u16: 4096 bytes give 8, and 32 MiB or more
        // give 65535.
        rq->stat_sectors = u16(min<u32>(rq->data_len >> 9, 0xffff));
        rq->internal_flags |= RQ_STATS;
        rq_qos_issue(q, rq);
    }
    WARN_ON_ONCE(READ_ONCE(rq->state) != RQ_IDLE);
    // The timer is armed before the state says in flight, so that a request seen as started
    // already has its deadline.
    rq_add_timer(rq);
    WRITE_ONCE(rq->state, RQ_IN_FLIGHT);
    if (q->dma_drain_size && rq->data_len)
        rq->phys_segments++;
}

bool blk_mq_complete_request(request* rq)
{
    // Written before the hand-over, since the completion may end and free the request at once.
    // blk_mq_tagset_wait_completed_request looks for this state.
    WRITE_ONCE(rq->state, RQ_COMPLETE);
    if (rq->queue->nr_hw_queues == 1)
        rq_complete_deferred(rq);
    else
        rq->queue->mq_ops->complete(rq);
    return true;
}

// Ends the whole request in one go: blk_update_request is given the full data_len, so anything
// reported as left over is a bug.
void blk_mq_end_request(request* rq, blk_status_t status)
{
    if (blk_update_request(rq, status, rq->data_len))
        BUG();
    __blk_mq_end_request(rq, status);
}

// The statistics, scheduler and accounting steps come before end_io or the free, because after
// either the request may be reused.
void __blk_mq_end_request(request* rq, blk_status_t status)
{
    request_queue* q = rq->queue;
    u64 now = 0;
    if ((rq->internal_flags & (RQ_IO_STAT | RQ_STATS)) || q->elevator)
        now = ktime_get_ns();
    if (rq->internal_flags & RQ_STATS) {
        blk_mq_poll_stats_start(q);
        blk_stat_record(rq, now);
    }
    if (rq->sched_tag != -1 && q->elevator && q->elevator->type->ops.completed_request)
        q->elevator->type->ops.completed_request(rq, now);
    rq_account_done(rq, now);
    // The owner of end_io takes over the request and its release; the free below is not reached.
    if (rq->end_io) {
        rq_qos_done(q, rq);
        rq->end_io(rq, status);
    } else {
        blk_mq_free_request(rq);
    }
}

// Undoes what allocation set up, then drops the initial reference. If blk_mq_rq_tryget holds
// another, the tags stay taken until blk_mq_rq_put.
void blk_mq_free_request(request* rq)
{
    request_queue* q = rq->queue;
    elevator_queue* e = q->elevator;
    blk_mq_sw_ctx* ctx = rq->sw_ctx;
    blk_mq_hctx* hctx = rq->hctx;
    if (rq->internal_flags & RQ_ELV_PRIVATE) {
        if (e && e->type->ops.finish_request)
            e->type->ops.finish_request(rq);
        if (icq* ic = rq->elv_private.icq) {
            io_context_put(ic->ioc);
            rq->elv_private.icq = nullptr;
        }
    }
    ctx->completed[op_wants_sync(rq->op_flags)]++;
    if (rq->internal_flags & RQ_SHARED_INFLIGHT)
        atomic_dec(&hctx->active_count);
    if (laptop_mode && !rq_is_passthrough(rq))
        laptop_io_completion(q->backing_dev_info);
    rq_qos_done(q, rq);
    // Must precede the reference drop: the tag's next user gets this same request, and
    // blk_mq_start_request expects RQ_IDLE.
    WRITE_ONCE(rq->state, RQ_IDLE);
    if (refcount_dec_and_test(&rq->refs))
        blk_mq_release_request(rq);
}

// The time-out walk's second reference: the last holder releases the request.
bool blk_mq_rq_tryget(request* rq) { return refcount_inc_not_zero(&rq->refs); }
void blk_mq_rq_put(request* rq)
{
    if (refcount_dec_and_test(&rq->refs))
        blk_mq_release_request(rq);
}

unsigned blk_mq_rq_cpu(request* rq) { return rq->sw_ctx->cpu; }

// ---- queue-wide controls ----

void blk_freeze_queue_start(request_queue* q)
{
    // Freezes nest, and only the first kills the counter. Running the queues afterwards, outside
    // the mutex, pushes out queued requests whose references the freeze waits for.
    mutex_lock(&q->mq_freeze_lock);
    if (++q->mq_freeze_depth == 1) {
        percpu_ref_kill(&q->usage_counter);
        mutex_unlock(&q->mq_freeze_lock);
        if (q->mq_ops)
            blk_mq_run_hw_queues(q, false);
    } else {
        mutex_unlock(&q->mq_freeze_lock);
    }
}

// Only waits; blk_freeze_queue_start must come first, or the counter has no reason to reach zero.
void blk_mq_freeze_queue_wait(request_queue* q)
{
    wait_event(&q->mq_freeze_wq, [q] { return percpu_ref_is_zero(&q->usage_counter); });
}

long blk_mq_freeze_queue_wait_timeout(request_queue* q, unsigned long timeout)
{
    return wait_event_timeout(&q->mq_freeze_wq, [q] { return percpu_ref_is_zero(&q->usage_counter); },
                              long(timeout));
}

void blk_mq_freeze_queue(request_queue* q)
{
    blk_freeze_queue_start(q);
    blk_mq_freeze_queue_wait(q);
}

void blk_mq_unfreeze_queue(request_queue* q)
{
    mutex_guard g(&q->mq_freeze_lock);
    q->mq_freeze_depth--;
    if (WARN_ON_ONCE(q->mq_freeze_depth < 0)) {
        // An unfreeze without a freeze: the counter stays live.
        q->mq_freeze_depth = 0;
        return;
    }
    // After two freezes the first unfreeze takes the depth from 2 to 1 and the queue stays frozen;
    // the second revives the counter and wakes the waiters.
    if (!q->mq_freeze_depth) {
        percpu_ref_resurrect(&q->usage_counter);
        wake_up_all(&q->mq_freeze_wq);
    }
}

void blk_mq_quiesce_queue_nowait(request_queue* q) { blk_queue_flag_set(QF_QUIESCED, q); }

// Sets the flag first, then waits out dispatches that may have missed it. Blocking contexts are
// waited for one by one through their own srcu; a single synchronize_rcu covers all the others.
// Requests already in flight are not waited for.
void blk_mq_quiesce_queue(request_queue* q)
{
    blk_mq_quiesce_queue_nowait(q);
    bool rcu = false;
    queue_for_each_hctx(q, [&](blk_mq_hctx* hctx, unsigned) {
        if (hctx->flags & MQ_SET_BLOCKING)
            synchronize_srcu(hctx->srcu);
        else
            rcu = true;
    });
    if (rcu)
        synchronize_rcu();
}

// Runs the queues because requests may have been inserted while dispatch was held off.
void blk_mq_unquiesce_queue(request_queue* q)
{
    blk_queue_flag_clear(QF_QUIESCED, q);
    blk_mq_run_hw_queues(q, true);
}

// Does not wait for a run already in progress, unlike blk_mq_quiesce_queue.
void blk_mq_stop_hw_queue(blk_mq_hctx* hctx)
{
    (void)cancel_delayed_work(&hctx->run_work);
    set_bit(HCTX_STOPPED, &hctx->state);
}

void blk_mq_stop_hw_queues(request_queue* q)
{
    queue_for_each_hctx(q, [](blk_mq_hctx* hctx, unsigned) { blk_mq_stop_hw_queue(hctx); });
}

void blk_mq_start_hw_queue(blk_mq_hctx* hctx)
{
    clear_bit(HCTX_STOPPED, &hctx->state);
    (void)blk_mq_run_hw_queue(hctx, false);
}

void blk_mq_start_hw_queues(request_queue* q)
{
    queue_for_each_hctx(q, [](blk_mq_hctx* hctx, unsigned) { blk_mq_start_hw_queue(hctx); });
}

// Unlike blk_mq_start_hw_queue, this leaves a context that was not stopped alone, without an extra
// run.
void blk_mq_start_stopped_hw_queue(blk_mq_hctx* hctx, bool async)
{
    if (!test_bit(HCTX_STOPPED, &hctx->state))
        return;
    clear_bit(HCTX_STOPPED, &hctx->state);
    (void)blk_mq_run_hw_queue(hctx, async);
}

void blk_mq_start_stopped_hw_queues(request_queue* q, bool async)
{
    queue_for_each_hctx(q, [async](blk_mq_hctx* hctx, unsigned) { blk_mq_start_stopped_hw_queue(hctx, async); });
}

bool blk_mq_queue_stopped(request_queue* q)
{
    bool stopped = false;
    queue_for_each_hctx(q, [&](blk_mq_hctx* hctx, unsigned) {
        if (test_bit(HCTX_STOPPED, &hctx->state))
            stopped = true;
    });
    return stopped;
}

bool blk_mq_queue_inflight(request_queue* q)
{
    bool busy = false;
    blk_mq_queue_busy_iter(
        q,
        [](blk_mq_hctx*, request* rq, void* data, bool) {
            if (rq->tag != -1 && blk_mq_request_started(rq)) {
                *static_cast<bool*>(data) = true;
                // One hit is enough, so this bitmap's walk ends. Later visits never set the result
                // back to false.
                return false;
            }
            return true;
        },
        &busy);
    return busy;
}

bool blk_mq_can_queue(blk_mq_hctx* hctx) { return blk_mq_tags_have_free(hctx->tags); }

namespace {

struct inflight_count {
    disk_part* part;
    unsigned counts[2];
};

}  // namespace

// Index 1 counts writes, index 0 the rest. Only requests in the driver tag maps are seen, so those
// still waiting in an elevator without a driver tag are left out.
void blk_mq_count_in_flight_rw(request_queue* q, disk_part* part, unsigned counts[2])
{
    inflight_count c = {part, {0, 0}};
    blk_mq_queue_busy_iter(
        q,
        [](blk_mq_hctx*, request* rq, void* data, bool) {
            auto* c = static_cast<inflight_count*>(data);
            if (rq->part == c->part)
                c->counts[op_writes(rq->op_flags)]++;
            return true;
        },
        &c);
    counts[0] = c.counts[0];
    counts[1] = c.counts[1];
}

unsigned blk_mq_count_in_flight(request_queue* q, disk_part* part)
{
    unsigned counts[2];
    blk_mq_count_in_flight_rw(q, part, counts);
    return counts[0] + counts[1];
}

// Wakes sleepers on the driver maps, reserved ones included; elevator maps are not touched.
void blk_mq_wake_tag_waiters(request_queue* q)
{
    queue_for_each_hctx(q, [](blk_mq_hctx* hctx, unsigned) {
        if (hctx->nr_sw_ctx && hctx->tags)
            blk_mq_tags_wake_all(hctx->tags, true);
    });
}

}  // namespace varnu
