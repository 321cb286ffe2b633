// The dispatch engine: moving requests from the dispatch list, the software queues or an
// elevator to the driver's queue_rq, coping with a busy driver (budgets, driver tags, the
// busy statuses), requeueing, expiring requests, and polling.
//
// Dispatch of a hardware context runs inside its read section (RCU, or SRCU for a driver
// that blocks), which quiescing waits for. Busy statuses (9 and 13) are not errors: the
// request is kept and the context re-run, at once or after MQ_RESOURCE_DELAY_MS.
#include <varnu/blk-mq.h>

#include <varnu/bug.h>
#include <varnu/elevator.h>
#include <varnu/hrtimer.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/smp.h>
#include <varnu/srcu.h>
#include <varnu/timekeeping.h>

#include "blk-rq-qos.h"
#include "blk.h"

namespace varnu {

// Delay in milliseconds before a context is run again when HCTX_SCHED_RESTART is set and the stop
// came from BLK_STATUS_RESOURCE or a missing budget. With the bit clear, blk_mq_dispatch_list
// re-runs the context at once instead.
constexpr unsigned MQ_RESOURCE_DELAY_MS = 3;

namespace {

// Opens the read section and returns the token hctx_unlock needs. For a blocking driver that is
// the SRCU index, which must be handed back unchanged; for the others it is a dummy 0. Plain RCU
// forbids sleeping inside the section, hence the second flavour.
int hctx_lock(blk_mq_hctx* hctx)
{
    if (!(hctx->flags & MQ_SET_BLOCKING)) {
        rcu_read_lock();
        return 0;
    }
    return srcu_read_lock(hctx->srcu);
}

void hctx_unlock(blk_mq_hctx* hctx, int idx)
{
    if (!(hctx->flags & MQ_SET_BLOCKING))
        rcu_read_unlock();
    else
        srcu_read_unlock(hctx->srcu, idx);
}

// Looks at the elevator, the dispatch list and the pending map without taking their locks, so the
// answer is only a hint. A dispatch started on a stale true simply finds nothing to send.
bool hctx_has_work(blk_mq_hctx* hctx)
{
    elevator_queue* e = hctx->queue->elevator;
    if (e && e->type->ops.has_work)
        if (e->type->ops.has_work(hctx))
            return true;
    return !list_empty(&hctx->dispatch) || sbitmap_any_bit_set(&hctx->pending_map);
}

// A driver without this hook has no limit, so the answer is true. A budget won here belongs to one
// request: a path that gives up before queue_rq has to return it through put_budget.
bool get_budget(blk_mq_hctx* hctx)
{
    const blk_mq_ops* ops = hctx->queue->mq_ops;
    return ops->get_budget ? ops->get_budget(hctx) : true;
}

void put_budget(blk_mq_hctx* hctx)
{
    const blk_mq_ops* ops = hctx->queue->mq_ops;
    if (ops->put_budget)
        ops->put_budget(hctx);
}

bool is_busy_status(blk_status_t s) { return s == BLK_STATUS_RESOURCE || s == BLK_STATUS_DEVICE_RESOURCE; }

// Bucket of the dispatched[] histogram, growing in powers of two: 0 stays 0, 1 gives 1, 2 and 3
// give 2, and 5 gives fls(5) = 3, like 4 to 7. Large counts share the last bucket, so the index
// stays inside the array.
unsigned queued_to_index(unsigned queued)
{
    if (!queued)
        return 0;
    return min<unsigned>(MQ_DISPATCH_BUCKETS - 1, unsigned(fls(queued)));
}

void blk_mq_run_queue_now(blk_mq_hctx* hctx)
{
    unsigned cpu = unsigned(smp_processor_id());
    if (!(hctx->cpu_mask & (1ul << cpu)) && cpu_online(unsigned(hctx->next_cpu))) {
        printk(KERN_WARNING "run queue from wrong CPU %d, hctx %s\n", int(cpu), hctx->cpu_mask ? "active" : "inactive");
        dump_stack();
    }
    WARN_ON_ONCE(in_interrupt());
    // The section has to cover the whole dispatch, since a quiescer waits for it to end before it
    // may assume that queue_rq is no longer being called.
    int idx = hctx_lock(hctx);
    blk_mq_sched_dispatch(hctx);
    hctx_unlock(hctx, idx);
}

void blk_mq_run_queue_delayed(blk_mq_hctx* hctx, bool async, unsigned long msecs)
{
    if (test_bit(HCTX_STOPPED, &hctx->state))
        return;
    // Running inline needs a caller that allows it, a driver that does not block and a current CPU
    // that belongs to the context. In the other cases kblockd does the run, and msecs applies only
    // there.
    if (!async && !(hctx->flags & MQ_SET_BLOCKING) && (hctx->cpu_mask & (1ul << smp_processor_id()))) {
        blk_mq_run_queue_now(hctx);
        return;
    }
    (void)kblockd_mod_delayed_work_on(WORK_ANY_CPU, &hctx->run_work, __msecs_to_jiffies(unsigned(msecs)));
}

// Moving average of how often dispatch ends busy, with weight 7/8 on the past. Integer division
// shapes it: from 0, busy rounds give 2, 3, 4 and so on up to 9, where (63 + 16) / 8 is 9 again;
// idle rounds bring 9 down through 7, 6, 5 to 0. Without an elevator, a non-zero value makes
// blk_mq_sched_dispatch take requests one at a time.
void blk_mq_busy_ewma(blk_mq_hctx* hctx, bool busy)
{
    if (hctx->queue->elevator)
        return;
    unsigned ewma = hctx->dispatch_busy;
    if (!ewma && !busy)
        return;
    ewma = (ewma * 7 + (busy ? 16 : 0)) / 8;
    hctx->dispatch_busy = ewma;
}

// A request of a context that shares tags waits for one on a tag wait queue (with the
// context's own entry, woken by blk_mq_tag_wakeup); true when a tag came meanwhile.
bool blk_mq_wait_for_tag(blk_mq_hctx* hctx, request* rq)
{
    wait_queue_entry* wait = &hctx->dispatch_wait;
    // The context has a single wait entry, which can sit on one queue at a time. If it is already
    // queued, a wake-up is still to come and the request just stays where it is.
    if (!wait_entry_unqueued(wait))
        return false;
    sbitmap_queue* sbq = &hctx->tags->normal_bits;
    sbq_wait_state* ws = sbq_wait_ptr(sbq, &hctx->wait_index);
    {
        irq_save_guard irq;
        spin_lock_guard g(&hctx->wait_lock);
        // Tested again under wait_lock, because another CPU may have queued the entry since the
        // first look, and adding it twice would corrupt the list.
        if (!wait_entry_unqueued(wait))
            return false;
        // ws_active accounts for the queued entry; blk_mq_tag_wakeup lowers it when it takes the
        // entry off.
        atomic_inc(&sbq->ws_active);
        wait->flags &= ~WQ_FLAG_EXCLUSIVE;
        list_push_back(&wait->entry, &ws->wait.head);
    }
    // The retry comes after queueing on purpose. A tag freed before the entry was on the queue
    // would wake nobody, so only a second attempt can notice it. On failure the entry stays queued
    // for the wake-up.
    if (!blk_mq_take_driver_tag(rq))
        return false;
    irq_save_guard irq;
    spin_lock_guard g(&hctx->wait_lock);
    list_unlink_init(&wait->entry);
    atomic_dec(&sbq->ws_active);
    return true;
}

// Second chance after a failed tag. With unshared tags the restart mark is set first and the tag
// tried again, so a tag freed between the first failure and the mark is still picked up. With
// shared tags the freeing may happen on another context, so the wait queue is used.
bool mark_tag_wait(blk_mq_hctx* hctx, request* rq)
{
    if (!(hctx->flags & MQ_SET_TAG_SHARED)) {
        blk_mq_sched_mark_restart_hctx(hctx);
        return blk_mq_take_driver_tag(rq);
    }
    return blk_mq_wait_for_tag(hctx, rq);
}

// Gives the driver tag back only if the request also has a scheduler tag to be known by. Without
// one the driver tag is its sole identity and is kept across a retry.
void put_driver_tag_if_sched(request* rq)
{
    if (rq->tag == -1 || rq->sched_tag == -1)
        return;
    blk_mq_release_driver_tag(rq);
}

// Takes the first request of the next non-empty software queue from `start` on.
request* blk_mq_take_from_ctx(blk_mq_hctx* hctx, blk_mq_sw_ctx* start)
{
    unsigned nr = hctx->nr_sw_ctx;
    if (!nr)
        return nullptr;
    // Starting at the caller's queue and wrapping round keeps the scan fair: with nr = 4 and first
    // = 2 the order is 2, 3, 0, 1. A null start begins at 0.
    unsigned first = start ? start->index_hw[hctx->type] : 0;
    for (unsigned n = 0; n < nr; n++) {
        unsigned bit = (first + n) % nr;
        if (!sbitmap_test_bit(&hctx->pending_map, bit))
            continue;
        blk_mq_sw_ctx* ctx = hctx->sw_ctxs[bit];
        spin_lock_guard g(&ctx->lock);
        list_head* pending = &ctx->pending[hctx->type];
        // The bit was read without the lock, so another CPU may have emptied the queue meanwhile.
        // The stale bit is cleared under ctx->lock and the scan moves on.
        if (list_empty(pending)) {
            sbitmap_clear_bit(&hctx->pending_map, bit);
            continue;
        }
        request* rq = list_first_entry(pending, &request::queue_link);
        list_unlink_init(&rq->queue_link);
        if (list_empty(pending))
            sbitmap_clear_bit(&hctx->pending_map, bit);
        return rq;
    }
    return nullptr;
}

blk_mq_sw_ctx* next_ctx(blk_mq_hctx* hctx, blk_mq_sw_ctx* ctx)
{
    unsigned idx = ctx->index_hw[hctx->type] + 1;
    return hctx->sw_ctxs[idx >= hctx->nr_sw_ctx ? 0 : idx];
}

// Pulls one request at a time, so that the elevator keeps the choice of what comes next until the
// driver can really take it. The budget is won before the request is removed, which avoids pulling
// one that cannot be sent; the loop ends when blk_mq_dispatch_list reports no progress.
void blk_mq_dispatch_from_sched(blk_mq_hctx* hctx)
{
    request_queue* q = hctx->queue;
    elevator_queue* e = q->elevator;
    list_head list;
    list_init(&list);
    do {
        if (e->type->ops.has_work && !e->type->ops.has_work(hctx))
            break;
        if (!get_budget(hctx))
            break;
        request* rq = e->type->ops.dispatch_request(hctx);
        if (!rq) {
            put_budget(hctx);
            break;
        }
        list_push_back(&rq->queue_link, &list);
    } while (blk_mq_dispatch_list(q, &list, true));
}

// Takes one request from each software queue in turn rather than draining them, so a busy driver
// leaves the rest where they can still be merged or reordered. The position is kept in
// dispatch_from, so the next run carries on after the last queue served.
void blk_mq_dispatch_round_robin(blk_mq_hctx* hctx)
{
    request_queue* q = hctx->queue;
    list_head list;
    list_init(&list);
    blk_mq_sw_ctx* ctx = READ_ONCE(hctx->dispatch_from);
    do {
        if (!sbitmap_any_bit_set(&hctx->pending_map))
            break;
        if (!get_budget(hctx))
            break;
        request* rq = blk_mq_take_from_ctx(hctx, ctx);
        if (!rq) {
            put_budget(hctx);
            break;
        }
        list_push_back(&rq->queue_link, &list);
        // Advances from the queue the request really came from, which may lie beyond the one asked
        // for if that was empty. It is read before dispatch, after which the request may already
        // be completed and reused.
        ctx = next_ctx(hctx, rq->sw_ctx);
    } while (blk_mq_dispatch_list(q, &list, true));
    WRITE_ONCE(hctx->dispatch_from, ctx);
}

blk_status_t issue_directly(request* rq, blk_cookie_t* cookie, bool last)
{
    blk_mq_hctx* hctx = rq->hctx;
    // The cookie packs the tag in the low 16 bits and the hardware queue number above: tag 5 on
    // queue 2 gives 0x20005, which blk_poll takes apart again. It is built before queue_rq because
    // the request may complete, and lose its tag, before that call returns.
    blk_cookie_t new_cookie = blk_cookie_t(rq->tag) | (blk_cookie_t(hctx->queue_num) << 16);
    blk_mq_issue_args args = {rq, last};
    blk_status_t ret = hctx->queue->mq_ops->queue_rq(hctx, &args);
    if (ret == BLK_STATUS_OK) {
        blk_mq_busy_ewma(hctx, false);
        *cookie = new_cookie;
    } else if (is_busy_status(ret)) {
        blk_mq_busy_ewma(hctx, true);
        // Undoes the start of the request, but does not put it on a list; the caller that sees the
        // busy status has to do that.
        blk_mq_requeue_one(rq);
    } else {
        blk_mq_busy_ewma(hctx, false);
        *cookie = MQ_COOKIE_NONE;
    }
    return ret;
}

}  // namespace

// ---- running ----

bool blk_mq_run_hw_queue(blk_mq_hctx* hctx, bool async)
{
    // The section covers only the check. It is closed before running because blk_mq_run_queue_now
    // opens its own, and blk_mq_sched_dispatch tests for quiescing again inside it.
    int idx = hctx_lock(hctx);
    bool need = !queue_quiesced(hctx->queue) && hctx_has_work(hctx);
    hctx_unlock(hctx, idx);
    if (need)
        blk_mq_run_queue_delayed(hctx, async, 0);
    return need;
}

void blk_mq_run_hw_queues(request_queue* q, bool async)
{
    queue_for_each_hctx(q, [async](blk_mq_hctx* hctx, unsigned) {
        if (!test_bit(HCTX_STOPPED, &hctx->state))
            (void)blk_mq_run_hw_queue(hctx, async);
    });
}

void blk_mq_delay_run_hw_queue(blk_mq_hctx* hctx, unsigned long msecs) { blk_mq_run_queue_delayed(hctx, true, msecs); }

void blk_mq_run_work(work_item* work)
{
    blk_mq_hctx* hctx = container_of(to_delayed_work(work), &blk_mq_hctx::run_work);
    if (test_bit(HCTX_STOPPED, &hctx->state))
        return;
    blk_mq_run_queue_now(hctx);
}

// Empties the marked software queues into the list. The bit is cleared while ctx->lock is still
// held: cleared later, it could wipe out the mark of a request inserted in between, which would
// then go unnoticed.
void blk_mq_flush_busy_ctxs(blk_mq_hctx* hctx, list_head* list)
{
    for (unsigned bit = 0; bit < hctx->pending_map.depth; bit++) {
        if (!sbitmap_test_bit(&hctx->pending_map, bit))
            continue;
        blk_mq_sw_ctx* ctx = hctx->sw_ctxs[bit];
        spin_lock_guard g(&ctx->lock);
        list_join_back_init(&ctx->pending[hctx->type], list);
        sbitmap_clear_bit(&hctx->pending_map, bit);
    }
}

// Picks the source of requests for one run. Leftovers on the dispatch list go first, and new work
// is taken only if they all got through, which prevents newer requests from overtaking them and
// starving them. Otherwise the elevator is asked, or the software queues: one by one if the driver
// was recently busy, in one sweep if not.
void blk_mq_sched_dispatch(blk_mq_hctx* hctx)
{
    request_queue* q = hctx->queue;
    if (test_bit(HCTX_STOPPED, &hctx->state) || queue_quiesced(q))
        return;
    hctx->run++;
    list_head list;
    list_init(&list);
    {
        spin_lock_guard g(&hctx->dispatch_lock);
        list_join_back_init(&hctx->dispatch, &list);
    }
    elevator_queue* e = q->elevator;
    const bool sched_dispatch = e && e->type->ops.dispatch_request;
    if (!list_empty(&list)) {
        // Set before the leftovers are tried, so that a failure finds the restart already asked
        // for.
        blk_mq_sched_mark_restart_hctx(hctx);
        if (blk_mq_dispatch_list(q, &list, false)) {
            if (sched_dispatch)
                blk_mq_dispatch_from_sched(hctx);
            else
                blk_mq_dispatch_round_robin(hctx);
        }
    } else if (sched_dispatch) {
        blk_mq_dispatch_from_sched(hctx);
    } else if (hctx->dispatch_busy) {
        blk_mq_dispatch_round_robin(hctx);
    } else {
        blk_mq_flush_busy_ctxs(hctx, &list);
        (void)blk_mq_dispatch_list(q, &list, false);
    }
}

// Sends the list in order until it is empty or something runs out; what is left goes to
// hctx->dispatch and the context is re-run. True means progress with nothing held back, so the
// caller may fetch more. The got_budget argument covers one request only, hence the warning for
// longer lists.
bool blk_mq_dispatch_list(request_queue* q, list_head* list, bool got_budget)
{
    if (list_empty(list))
        return false;
    WARN_ON(!list_is_singular(list) && got_budget);
    unsigned queued = 0, errors = 0;
    blk_status_t ret = BLK_STATUS_OK;
    bool no_tag = false, no_budget = false;
    blk_mq_hctx* hctx = nullptr;
    do {
        request* rq = list_first_entry(list, &request::queue_link);
        hctx = rq->hctx;
        if (!got_budget && !get_budget(hctx)) {
            // This request may already hold a driver tag, taken in the previous round to work out
            // args.last. It is released so that others can use it while this one waits.
            put_driver_tag_if_sched(rq);
            no_budget = true;
            break;
        }
        // The caller's budget is spent on the first request; later ones must win their own.
        got_budget = false;
        if (!blk_mq_take_driver_tag(rq) && !mark_tag_wait(hctx, rq)) {
            put_budget(hctx);
            if (hctx->flags & MQ_SET_TAG_SHARED)
                no_tag = true;
            break;
        }
        list_unlink_init(&rq->queue_link);
        blk_mq_issue_args args = {rq, true};
        if (!list_empty(list)) {
            request* nxt = list_first_entry(list, &request::queue_link);
            // The driver may delay its doorbell until it sees last, so last must be true if the
            // next request cannot follow. Taking the next tag in advance tells: with no tag for
            // it, this one is the end of the batch.
            args.last = !blk_mq_take_driver_tag(nxt);
        }
        ret = q->mq_ops->queue_rq(hctx, &args);
        if (is_busy_status(ret)) {
            // The next request got its tag early and will not be sent now, so the tag goes back
            // before the loop stops.
            if (!list_empty(list))
                put_driver_tag_if_sched(list_first_entry(list, &request::queue_link));
            list_push_front(&rq->queue_link, list);
            blk_mq_requeue_one(rq);
            break;
        }
        if (ret != BLK_STATUS_OK) {
            errors++;
            // An error other than busy ends this request alone, with BLK_STATUS_IO whatever the
            // driver returned, and the loop goes on.
            blk_mq_end_request(rq, BLK_STATUS_IO);
            continue;
        }
        queued++;
    } while (!list_empty(list));

    hctx->dispatched[queued_to_index(queued)]++;
    if (!list_empty(list)) {
        // The driver may have been told that more would follow, and the loop stopped short.
        // commit_rqs lets it start what it has accepted so far.
        if (q->mq_ops->commit_rqs)
            q->mq_ops->commit_rqs(hctx);
        {
            spin_lock_guard g(&hctx->dispatch_lock);
            list_join_back_init(list, &hctx->dispatch);
        }
        bool needs_restart = test_bit(HCTX_SCHED_RESTART, &hctx->state);
        // With the restart bit clear nobody has promised another run, so it is started here. The
        // same holds if a tag was missing but the wait entry is off its queue, as its wake-up may
        // have fired before the requests reached the dispatch list.
        if (!needs_restart || (no_tag && wait_entry_unqueued(&hctx->dispatch_wait)))
            (void)blk_mq_run_hw_queue(hctx, true);
        else if (ret == BLK_STATUS_RESOURCE || no_budget)
            blk_mq_delay_run_hw_queue(hctx, MQ_RESOURCE_DELAY_MS);
        blk_mq_busy_ewma(hctx, true);
        return false;
    }
    blk_mq_busy_ewma(hctx, false);
    // The list can be empty with a busy status only in theory, since the busy request was put
    // back; the test keeps false as the answer for busy.
    if (is_busy_status(ret))
        return false;
    return queued + errors != 0;
}

// ---- driver tags ----

bool blk_mq_take_driver_tag_slow(request* rq)
{
    blk_mq_hctx* hctx = rq->hctx;
    blk_mq_alloc_args a = {rq->queue, MQ_ALLOC_NOWAIT, 0, rq->op_flags, rq->sw_ctx, hctx};
    // Scheduler tags below nr_reserved_tags are the reserved ones. A reserved request must draw
    // its driver tag from the reserved pool too, or ordinary requests could use up the tags and
    // block it.
    if (rq->sched_tag != -1 && unsigned(rq->sched_tag) < hctx->sched_tags->nr_reserved_tags)
        a.flags |= MQ_ALLOC_RESERVED;
    const bool shared = hctx->flags & MQ_SET_TAG_SHARED;
    if (shared)
        blk_mq_tag_mark_active(hctx);
    rq->tag = blk_mq_tag_get(&a);
    if (rq->tag >= 0) {
        // The flag records that this request was counted in active_count, so
        // blk_mq_release_driver_tag lowers the count exactly when it was raised.
        if (shared) {
            rq->internal_flags |= RQ_SHARED_INFLIGHT;
            atomic_inc(&hctx->active_count);
        }
        // Lets a tag be turned back into its request, which completion and polling by tag rely on.
        hctx->tags->inflight[rq->tag] = rq;
    }
    return rq->tag != -1;
}

void blk_mq_release_driver_tag(request* rq)
{
    blk_mq_hctx* hctx = rq->hctx;
    blk_mq_tag_put(hctx, hctx->tags, rq->sw_ctx, unsigned(rq->tag));
    rq->tag = -1;
    if (rq->internal_flags & RQ_SHARED_INFLIGHT) {
        rq->internal_flags &= ~RQ_SHARED_INFLIGHT;
        atomic_dec(&hctx->active_count);
    }
}

// Runs when a tag is freed. The entry is taken off under wait_lock before the context is run, so a
// dispatch that fails again finds it free and can queue it anew. The run is asynchronous, as a
// wake-up may come from a context that cannot dispatch.
int blk_mq_tag_wakeup(wait_queue_entry* wait, unsigned, int, void*)
{
    blk_mq_hctx* hctx = container_of(wait, &blk_mq_hctx::dispatch_wait);
    {
        spin_lock_guard g(&hctx->wait_lock);
        if (!wait_entry_unqueued(wait)) {
            list_unlink_init(&wait->entry);
            atomic_dec(&hctx->tags->normal_bits.ws_active);
        }
    }
    (void)blk_mq_run_hw_queue(hctx, true);
    return 1;
}

// ---- direct issue ----

blk_status_t blk_mq_direct_issue(blk_mq_hctx* hctx, request* rq, blk_cookie_t* cookie, bool bypass, bool last)
{
    request_queue* q = rq->queue;
    bool run_queue = true;
    if (test_bit(HCTX_STOPPED, &hctx->state) || queue_quiesced(q)) {
        run_queue = false;
        // A stopped or quiesced queue must not hand the request back, since a caller in bypass
        // mode would put it on the dispatch list and might retry. It is inserted without a run
        // instead, and BLK_STATUS_OK is returned.
        bypass = false;
        goto insert;
    }
    if (q->elevator && !bypass)
        goto insert;
    if (!get_budget(hctx))
        goto insert;
    if (!blk_mq_take_driver_tag(rq)) {
        put_budget(hctx);
        goto insert;
    }
    return issue_directly(rq, cookie, last);
insert:
    if (bypass)
        return BLK_STATUS_RESOURCE;
    blk_mq_sched_insert(rq, false, run_queue, false);
    return BLK_STATUS_OK;
}

// Issues one request for a caller that expects no status back. A busy one goes to the dispatch
// list and not through the elevator again, and the context is run; a real error ends the request
// here.
void blk_mq_try_issue(blk_mq_hctx* hctx, request* rq, blk_cookie_t* cookie)
{
    int idx = hctx_lock(hctx);
    blk_status_t ret = blk_mq_direct_issue(hctx, rq, cookie, false, true);
    if (is_busy_status(ret))
        blk_mq_bypass_insert(rq, false, true);
    else if (ret != BLK_STATUS_OK)
        blk_mq_end_request(rq, ret);
    hctx_unlock(hctx, idx);
}

blk_status_t blk_mq_issue_one(request* rq, bool last)
{
    blk_cookie_t unused = MQ_COOKIE_NONE;
    blk_mq_hctx* hctx = rq->hctx;
    int idx = hctx_lock(hctx);
    blk_status_t ret = blk_mq_direct_issue(hctx, rq, &unused, true, last);
    hctx_unlock(hctx, idx);
    return ret;
}

// Issues a prepared list in order and stops at the first busy status. The busy request goes to the
// dispatch list, and the unsent rest stays on the caller's list for it to insert. The context is
// run here only when nothing remains, as otherwise that later insertion has still to come.
void blk_mq_issue_list(blk_mq_hctx* hctx, list_head* list)
{
    while (!list_empty(list)) {
        request* rq = list_first_entry(list, &request::queue_link);
        list_unlink_init(&rq->queue_link);
        blk_status_t ret = blk_mq_issue_one(rq, list_empty(list));
        if (ret == BLK_STATUS_OK)
            continue;
        if (is_busy_status(ret)) {
            blk_mq_bypass_insert(rq, false, list_empty(list));
            break;
        }
        blk_mq_end_request(rq, ret);
    }
    // Requests left over mean that the last one issued was not marked last, so the driver is told
    // to start what it holds.
    if (!list_empty(list) && hctx->queue->mq_ops->commit_rqs)
        hctx->queue->mq_ops->commit_rqs(hctx);
}

// ---- software queues and the dispatch list ----

namespace {

// Marks the software queue as holding requests for the context; the bit is only written
// when it is clear.
void blk_mq_mark_ctx_pending(blk_mq_hctx* hctx, blk_mq_sw_ctx* ctx)
{
    unsigned bit = ctx->index_hw[hctx->type];
    if (!sbitmap_test_bit(&hctx->pending_map, bit))
        sbitmap_set_bit(&hctx->pending_map, bit);
}

}  // namespace

// Takes no lock itself: the caller must hold ctx->lock, unlike with blk_mq_insert_list_into_ctx.
// The list is changed before the bit is set, so a set bit has a request behind it.
void blk_mq_insert_into_ctx(blk_mq_hctx* hctx, request* rq, bool at_head)
{
    blk_mq_sw_ctx* ctx = rq->sw_ctx;
    list_head* pending = &ctx->pending[hctx->type];
    if (at_head)
        list_push_front(&rq->queue_link, pending);
    else
        list_push_back(&rq->queue_link, pending);
    blk_mq_mark_ctx_pending(hctx, ctx);
}

void blk_mq_insert_list_into_ctx(blk_mq_hctx* hctx, blk_mq_sw_ctx* ctx, list_head* list)
{
    // A request of another software queue would end up under the wrong lock and the wrong bit, so
    // the whole list is checked first.
    for (request* rq : list_entries(list, &request::queue_link))
        BUG_ON(rq->sw_ctx != ctx);
    spin_lock_guard g(&ctx->lock);
    list_join_back_init(list, &ctx->pending[hctx->type]);
    blk_mq_mark_ctx_pending(hctx, ctx);
}

// Goes past the elevator and the software queues. Dispatch empties this list first, which suits
// requests that were already chosen once. The lock is dropped before the run, which takes it
// again.
void blk_mq_bypass_insert(request* rq, bool at_head, bool run)
{
    blk_mq_hctx* hctx = rq->hctx;
    {
        spin_lock_guard g(&hctx->dispatch_lock);
        if (at_head)
            list_push_front(&rq->queue_link, &hctx->dispatch);
        else
            list_push_back(&rq->queue_link, &hctx->dispatch);
    }
    if (run)
        (void)blk_mq_run_hw_queue(hctx, false);
}

// ---- requeue ----

void blk_mq_requeue_one(request* rq)
{
    request_queue* q = rq->queue;
    put_driver_tag_if_sched(rq);
    rq_qos_requeue(q, rq);
    if (blk_mq_request_started(rq)) {
        WRITE_ONCE(rq->state, RQ_IDLE);
        rq->internal_flags &= ~RQ_TIMED_OUT;
        // Starting the request added a segment for the drain buffer; it is taken off here, or each
        // retry would count one more.
        if (q->dma_drain_size && rq->data_len)
            rq->phys_segments--;
    }
}

void blk_mq_add_requeue(request* rq, bool at_head, bool kick)
{
    request_queue* q = rq->queue;
    // The flag marks a request already waiting at the head of the requeue list, so meeting it here
    // means a second requeue.
    BUG_ON(rq->internal_flags & RQ_SOFTBARRIER);
    {
        spin_lock_irqsave_guard g(&q->requeue_lock);
        if (at_head) {
            rq->internal_flags |= RQ_SOFTBARRIER;
            list_push_front(&rq->queue_link, &q->requeue_list);
        } else {
            list_push_back(&rq->queue_link, &q->requeue_list);
        }
    }
    if (kick)
        blk_mq_kick_requeue_list(q);
}

void blk_mq_requeue_request(request* rq, bool kick_requeue_list)
{
    blk_mq_requeue_one(rq);
    elevator_queue* e = rq->queue->elevator;
    if ((rq->internal_flags & RQ_ELV_PRIVATE) && e && e->type->ops.requeue_request)
        e->type->ops.requeue_request(rq);
    blk_mq_add_requeue(rq, true, kick_requeue_list);
}

void blk_mq_kick_requeue_list(request_queue* q) { (void)kblockd_mod_delayed_work_on(WORK_ANY_CPU, &q->requeue_work, 0); }

void blk_mq_delay_kick_requeue_list(request_queue* q, unsigned long msecs)
{
    (void)kblockd_mod_delayed_work_on(WORK_ANY_CPU, &q->requeue_work, __msecs_to_jiffies(unsigned(msecs)));
}

// Empties the requeue list under its lock, then inserts without it, in two passes: first the
// marked requests, then the plain ones at the tail. The contexts are run once at the end and not
// per request.
void blk_mq_requeue_worker(work_item* work)
{
    request_queue* q = container_of(to_delayed_work(work), &request_queue::requeue_work);
    list_head list;
    list_init(&list);
    {
        spin_lock_irqsave_guard g(&q->requeue_lock);
        list_join_back_init(&q->requeue_list, &list);
    }
    for (request* rq : list_entries_safe(&list, &request::queue_link)) {
        if (!(rq->internal_flags & (RQ_SOFTBARRIER | RQ_DONTPREP)))
            continue;
        rq->internal_flags &= ~RQ_SOFTBARRIER;
        list_unlink_init(&rq->queue_link);
        // RQ_DONTPREP means the driver has already prepared the request, so it goes straight to
        // the dispatch list, where it cannot be merged with another and invalidate that work.
        if (rq->internal_flags & RQ_DONTPREP)
            blk_mq_bypass_insert(rq, false, false);
        else
            blk_mq_sched_insert(rq, true, false, false);
    }
    while (!list_empty(&list)) {
        request* rq = list_first_entry(&list, &request::queue_link);
        list_unlink_init(&rq->queue_link);
        blk_mq_sched_insert(rq, false, false, false);
    }
    blk_mq_run_hw_queues(q, false);
}

// ---- time-outs ----

namespace {

// Besides answering for one request, it collects in *next the earliest deadline still to come,
// with 0 meaning none yet. The comparisons go through time_after so that they survive a wrap of
// jiffies.
bool rq_expired(request* rq, unsigned long* next)
{
    if (READ_ONCE(rq->state) != RQ_IN_FLIGHT || (rq->internal_flags & RQ_TIMED_OUT))
        return false;
    unsigned long deadline = READ_ONCE(rq->deadline);
    if (time_after_eq(jiffies, deadline))
        return true;
    if (!*next || time_after(*next, deadline))
        *next = deadline;
    return false;
}

void blk_mq_handle_timeout(request* rq, bool reserved)
{
    // Set before the driver is called, so that a later scan does not report the same request
    // again. A driver that answers MQ_TIMEOUT_RESET_TIMER, or has no handler, gets the timer armed
    // afresh.
    rq->internal_flags |= RQ_TIMED_OUT;
    if (const auto timeout = rq->queue->mq_ops->timeout) {
        int ret = timeout(rq, reserved);
        if (ret == MQ_TIMEOUT_DONE)
            return;
        WARN_ON_ONCE(ret != MQ_TIMEOUT_RESET_TIMER);
    }
    rq_add_timer(rq);
}

bool blk_mq_check_expiry(blk_mq_hctx* hctx, request* rq, void* data, bool reserved)
{
    auto* next = static_cast<unsigned long*>(data);
    if (!rq_expired(rq, next))
        return true;
    // The request may be completing on another CPU. Taking a reference keeps it from being freed,
    // and fails if it is already on its way out.
    if (!blk_mq_rq_tryget(rq))
        return true;
    // Checked again under the reference: before it was taken, the request could have finished and
    // been started anew with a later deadline.
    if (rq_expired(rq, next))
        blk_mq_handle_timeout(rq, reserved);
    if (hctx->flush_q && rq == hctx->flush_q->flush_rq)
        rq->end_io(rq, BLK_STATUS_OK);
    else
        blk_mq_rq_put(rq);
    return true;
}

}  // namespace

void blk_mq_timeout_worker(work_item* work)
{
    request_queue* q = container_of(work, &request_queue::timeout_work);
    // Fails once the usage counter is dead, as when the queue is being frozen or torn down; the
    // scan is then skipped.
    if (!percpu_ref_tryget(&q->usage_counter))
        return;
    unsigned long next = 0;
    blk_mq_queue_busy_iter(q, blk_mq_check_expiry, &next);
    // Some request is still running, so the timer is set for the earliest deadline. With none left
    // the queue counts as idle, and contexts with shared tags give up their active share to the
    // other users.
    if (next) {
        (void)mod_timer(&q->timeout, next);
    } else {
        queue_for_each_hctx(q, [](blk_mq_hctx* hctx, unsigned) {
            if (hctx->nr_sw_ctx && (hctx->flags & MQ_SET_TAG_SHARED))
                blk_mq_tag_mark_idle(hctx);
        });
    }
    blk_queue_exit_usage(q);
}

// ---- polling ----

namespace {

// Sleep time guessed from past requests of the same kind: half the mean, rounded up, so a mean of
// 9 ns gives 5. The first call only switches the statistics on and returns 0, as does a bucket
// without samples, and 0 means no sleep.
u64 poll_nsecs(request_queue* q, request* rq)
{
    if (!queue_flag_test(QF_POLL_STATS, q)) {
        blk_mq_poll_stats_enable(q);
        return 0;
    }
    int bucket = blk_mq_poll_stats_bucket(rq);
    if (bucket < 0)
        return 0;
    const blk_lat_stat& s = q->poll_stat[bucket];
    return s.nr_samples ? (s.mean + 1) / 2 : 0;
}

// Sleeps for part of the expected latency before the spinning starts, to save CPU time. A positive
// poll_nsec fixes the length and 0 uses the statistics. The flag allows one sleep per request,
// since blk_poll returns 1 after it and is called again.
bool poll_hybrid_sleep(request_queue* q, request* rq)
{
    if (rq->internal_flags & RQ_POLL_SLEPT)
        return false;
    u64 nsecs = q->poll_nsec > 0 ? u64(q->poll_nsec) : poll_nsecs(q, rq);
    if (!nsecs)
        return false;
    rq->internal_flags |= RQ_POLL_SLEPT;
    // An absolute expiry keeps the total bounded: an early wake-up goes back to sleep for the
    // remainder only.
    ktime_t expires = ktime_add_ns(ktime_get(), nsecs);
    for (;;) {
        if (blk_mq_request_completed(rq))
            break;
        WRITE_ONCE(current->state, TASK_UNINTERRUPTIBLE);
        if (!schedule_hrtimeout(&expires, HRTIMER_ABSOLUTE))
            break;
        if (signal_pending(current))
            break;
    }
    WRITE_ONCE(current->state, TASK_RUNNING);
    return true;
}

bool poll_hybrid(request_queue* q, blk_mq_hctx* hctx, blk_cookie_t cookie)
{
    if (q->poll_nsec == -1)
        return false;
    unsigned tag = cookie & 0xffff;
    // Bit 31 tells which tag map the low 16 bits refer to, the scheduler's or the driver's.
    blk_mq_tag_map* tags = (cookie & (1u << 31)) ? hctx->sched_tags : hctx->tags;
    request* rq = tags ? blk_mq_tag_to_rq(tags, tag) : nullptr;
    if (!rq)
        return false;
    return poll_hybrid_sleep(q, rq);
}

}  // namespace

// Returns the driver's positive count of completions, 1 if the caller should look at its request
// again, or 0 if nothing was found. The caller sets its task state before the call, and a return
// to TASK_RUNNING during the loop is the sign that its completion has come.
int blk_poll(request_queue* q, blk_cookie_t cookie, bool spin)
{
    if (cookie == MQ_COOKIE_NONE || cookie == MQ_COOKIE_INVALID || !queue_flag_test(QF_POLL, q))
        return 0;
    // The polled request may still sit in the task's own plug, where the driver has never seen it
    // and could not complete it.
    if (current->plug)
        blk_flush_plug_list(current->plug, false);
    unsigned index = (cookie & ~(1u << 31)) >> 16;
    if (index >= q->nr_hw_queues || !q->hctxs[index])
        return 0;
    blk_mq_hctx* hctx = q->hctxs[index];
    if (poll_hybrid(q, hctx, cookie))
        return 1;
    hctx->poll_considered++;
    long state = READ_ONCE(current->state);
    do {
        hctx->poll_invoked++;
        int ret = q->mq_ops->poll(hctx);
        if (ret > 0) {
            hctx->poll_success++;
            WRITE_ONCE(current->state, TASK_RUNNING);
            return ret;
        }
        // Uses the state the caller had set, so a signal ends the polling only if that kind of
        // sleep could be interrupted.
        if (signal_pending_state(state, current))
            WRITE_ONCE(current->state, TASK_RUNNING);
        if (READ_ONCE(current->state) == TASK_RUNNING)
            return 1;
        if (ret < 0 || !spin)
            break;
        cpu_relax();
    } while (!need_resched());
    WRITE_ONCE(current->state, TASK_RUNNING);
    return 0;
}

}  // namespace varnu
