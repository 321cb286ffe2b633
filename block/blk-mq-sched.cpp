// The glue between requests and an optional elevator: merging bios before a request is taken,
// inserting requests, attaching and detaching an elevator with its scheduler tags; and the
// default CPU-to-hardware-queue map.
//
// No elevator is built in, so insertion goes to the software queue, the dispatch list or the
// flush sequencer, and bios merge into the software queue's pending requests.
#include <varnu/blk-mq.h>

#include <varnu/bug.h>
#include <varnu/elevator.h>
#include <varnu/errno.h>
#include <varnu/iocontext.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/sched.h>
#include <varnu/slab.h>

#include "blk.h"

namespace varnu {

namespace {

// Asks the elevator whether the bio may join the request. With no elevator, or one without an
// allow_merge hook, the answer is yes.
bool elv_allows(request_queue* q, request* rq, bio* b)
{
    elevator_queue* e = q->elevator;
    return !(e && e->type->ops.allow_merge) || e->type->ops.allow_merge(q, rq, b);
}

}  // namespace

// ---- merging ----

bool blk_mq_bio_list_merge(request_queue* q, list_head* list, bio* b, unsigned nr_segs)
{
    // The walk starts at the newest request and looks at eight at most. Requests that fail
    // rq_merge_ok use up this budget too, so a long list costs bounded time under the lock that
    // blk_mq_sched_bio_merge_ctx holds.
    int checked = 8;
    for (request* rq : list_entries_reverse(list, &request::queue_link)) {
        if (!checked--)
            break;
        if (!rq_merge_ok(rq, b))
            continue;
        switch (rq_merge_kind(rq, b)) {
        // The first request that can take the bio at either end settles the result: if the
        // elevator or the attempt refuses, false is returned without trying older requests.
        case elv_merge_kind::back:
            return elv_allows(q, rq, b) && rq_attempt_back_merge(rq, b, nr_segs);
        case elv_merge_kind::front:
            return elv_allows(q, rq, b) && rq_attempt_front_merge(rq, b, nr_segs);
        case elv_merge_kind::discard:
            return rq_attempt_discard_merge(q, rq, b);
        default:
            continue;
        }
    }
    return false;
}

bool blk_mq_sched_bio_merge_ctx(request_queue* q, bio* b, unsigned nr_segs)
{
    blk_mq_sw_ctx* ctx = q->sw_ctxs;
    blk_mq_hctx* hctx = ctx->hctxs[blk_mq_type_of(b->op_flags)];
    elevator_queue* e = q->elevator;
    if (e && e->type->ops.bio_merge)
        return e->type->ops.bio_merge(hctx, b, nr_segs);
    unsigned type = hctx->type;
    // The emptiness test runs without the lock, which spares bios that have nothing to merge with
    // from taking it. The list itself is walked only under ctx->lock, so a request taken off in
    // between is simply not found.
    if (!(hctx->flags & MQ_SET_SHOULD_MERGE) || list_empty(&ctx->pending[type]))
        return false;
    spin_lock_guard g(&ctx->lock);
    bool merged = blk_mq_bio_list_merge(q, &ctx->pending[type], b, nr_segs);
    if (merged)
        ctx->merged++;
    return merged;
}

// Lets elv_merge pick a candidate, grows it by the bio, then tries to join the grown request with
// its neighbour. *merged is written only after a successful back or front merge, so a caller that
// reads it in other cases must have set it beforehand.
bool blk_mq_sched_try_merge(request_queue* q, bio* b, unsigned nr_segs, request** merged)
{
    request* rq = nullptr;
    switch (elv_merge(q, &rq, b)) {
    case elv_merge_kind::back:
        if (!elv_allows(q, rq, b) || !rq_attempt_back_merge(rq, b, nr_segs))
            return false;
        *merged = rq_try_merge_next(q, rq);
        // The elevator is told of the grown request only when no neighbour was joined; otherwise
        // the pointer in *merged is left for the caller to deal with.
        if (!*merged)
            elv_merged_request(q, rq, elv_merge_kind::back);
        return true;
    case elv_merge_kind::front:
        if (!elv_allows(q, rq, b) || !rq_attempt_front_merge(rq, b, nr_segs))
            return false;
        *merged = rq_try_merge_prev(q, rq);
        if (!*merged)
            elv_merged_request(q, rq, elv_merge_kind::front);
        return true;
    case elv_merge_kind::discard:
        return rq_attempt_discard_merge(q, rq, b);
    default:
        return false;
    }
}

bool blk_mq_sched_try_insert_merge(request_queue* q, request* rq)
{
    return rq_mergeable(rq) && elv_attempt_insert_merge(q, rq);
}

void blk_mq_sched_request_inserted(request*) {}

// ---- restarts ----

void blk_mq_sched_mark_restart_hctx(blk_mq_hctx* hctx)
{
    if (!test_bit(HCTX_SCHED_RESTART, &hctx->state))
        set_bit(HCTX_SCHED_RESTART, &hctx->state);
}

void blk_mq_sched_restart_hctx(blk_mq_hctx* hctx)
{
    if (!test_bit(HCTX_SCHED_RESTART, &hctx->state))
        return;
    // Clearing comes before the run, so a mark set again during that run survives and leads to
    // another restart.
    clear_bit(HCTX_SCHED_RESTART, &hctx->state);
    (void)blk_mq_run_hw_queue(hctx, true);
}

void blk_mq_sched_free_hctx_data(request_queue* q, void (*exit)(blk_mq_hctx*))
{
    queue_for_each_hctx(q, [exit](blk_mq_hctx* hctx, unsigned) {
        if (exit && hctx->elv_data)
            exit(hctx);
        // elv_data may be null here, which kfree accepts. Resetting it makes a later
        // blk_mq_sched_teardown skip hctx_exit for this context.
        kfree(hctx->elv_data);
        hctx->elv_data = nullptr;
    });
}

// ---- insertion ----

void blk_mq_sched_insert(request* rq, bool at_head, bool run, bool async)
{
    request_queue* q = rq->queue;
    elevator_queue* e = q->elevator;
    blk_mq_sw_ctx* ctx = rq->sw_ctx;
    blk_mq_hctx* hctx = rq->hctx;
    // Tested before op_flags, so a request already in the flush sequence cannot enter flush_insert
    // again. It goes in at the head whatever at_head says.
    if (rq->internal_flags & RQ_FLUSH_SEQ) {
        WARN_ON(e && rq->tag != -1);
        blk_mq_bypass_insert(rq, true, false);
    } else if (op_flush_or_fua(rq->op_flags)) {
        flush_insert(rq);
    } else if (rq_is_passthrough(rq)) {
        WARN_ON(e && rq->tag != -1);
        blk_mq_bypass_insert(rq, at_head, false);
    } else if (e) {
        WARN_ON(rq->tag != -1);
        rq->internal_flags |= RQ_SORTED;
        if (e->type->ops.insert_requests) {
            list_head one;
            list_init(&one);
            // The hook takes a list, so the single request is wrapped in one. The list head lives
            // on this stack, so the hook must have moved the request off it before returning.
            list_push_back(&rq->queue_link, &one);
            e->type->ops.insert_requests(hctx, &one, at_head);
        } else {
            spin_lock_guard g(&ctx->lock);
            blk_mq_insert_into_ctx(hctx, rq, at_head);
        }
    } else {
        spin_lock_guard g(&ctx->lock);
        blk_mq_insert_into_ctx(hctx, rq, at_head);
    }
    if (run)
        (void)blk_mq_run_hw_queue(hctx, async);
}

void blk_mq_sched_insert_list(blk_mq_hctx* hctx, blk_mq_sw_ctx* ctx, list_head* list, bool async)
{
    request_queue* q = hctx->queue;
    // This reference keeps the queue in use until after the run below, even if the listed requests
    // complete earlier.
    percpu_ref_get(&q->usage_counter);
    elevator_queue* e = q->elevator;
    bool run = true;
    if (e && e->type->ops.insert_requests) {
        e->type->ops.insert_requests(hctx, list, false);
    } else {
        // Direct issue is tried only without an elevator, on a context that is not busy, for a
        // synchronous caller. If three of five requests are issued, two stay on the list, run
        // stays true and they go to the software queue; if all five are, both the insertion and
        // the run are skipped.
        if (!e && !hctx->dispatch_busy && !async) {
            blk_mq_issue_list(hctx, list);
            run = !list_empty(list);
        }
        if (run)
            blk_mq_insert_list_into_ctx(hctx, ctx, list);
    }
    if (run)
        (void)blk_mq_run_hw_queue(hctx, async);
    percpu_ref_put(&q->usage_counter);
}

void blk_mq_sched_attach_ioc(request* rq)
{
    io_context* ioc = current->io_context;
    if (!ioc)
        return;
    request_queue* q = rq->queue;
    icq* ic;
    {
        spin_lock_irqsave_guard g(&q->queue_lock);
        ic = ioc_lookup_icq(ioc, q);
    }
    if (!ic)
        ic = icq_create(ioc, q, GFP_ATOMIC);
    if (!ic)
        return;
    // The reference is taken before the request starts pointing at the icq. The early returns
    // above leave elv_private.icq untouched.
    io_context_get(ic->ioc);
    rq->elv_private.icq = ic;
}

// ---- attaching and detaching ----

void blk_mq_sched_free_pools(request_queue* q)
{
    // Frees the requests but keeps the tag maps. The pools are left empty, so
    // blk_mq_sched_free_tags can go over them again afterwards.
    queue_for_each_hctx(q, [q](blk_mq_hctx* hctx, unsigned i) {
        if (hctx->sched_tags)
            blk_mq_free_request_pool(q->tag_set, hctx->sched_tags, i);
    });
}

void blk_mq_sched_free_tags(blk_mq_tag_set* set, blk_mq_hctx* hctx, unsigned index)
{
    if (!hctx->sched_tags)
        return;
    // The pool goes first, because its page list and request pointers are reached through the tag
    // map.
    blk_mq_free_request_pool(set, hctx->sched_tags, index);
    blk_mq_free_tag_map(hctx->sched_tags);
    hctx->sched_tags = nullptr;
}

// Ends the per-context data before the elevator-wide data, then frees the scheduler tags. It does
// not drop the reference on e; blk_mq_sched_setup does that itself after calling this.
void blk_mq_sched_teardown(request_queue* q, elevator_queue* e)
{
    queue_for_each_hctx(q, [e](blk_mq_hctx* hctx, unsigned i) {
        if (hctx->elv_data) {
            if (e->type->ops.hctx_exit)
                e->type->ops.hctx_exit(hctx, i);
            hctx->elv_data = nullptr;
        }
    });
    if (e->type->ops.sched_exit)
        e->type->ops.sched_exit(e);
    queue_for_each_hctx(q, [q](blk_mq_hctx* hctx, unsigned i) { blk_mq_sched_free_tags(q->tag_set, hctx, i); });
    q->elevator = nullptr;
}

int blk_mq_sched_setup(request_queue* q, elevator_type* e)
{
    blk_mq_tag_set* set = q->tag_set;
    if (!e) {
        q->elevator = nullptr;
        q->nr_requests = set->queue_depth;
        return 0;
    }
    // Twice the driver depth, with that depth capped at 128: a depth of 32 gives 64 scheduler
    // requests, a depth of 1024 gives 256.
    q->nr_requests = 2 * min(set->queue_depth, 128u);
    int ret = 0;
    auto free_all = [&] {
        blk_mq_sched_free_pools(q);
        queue_for_each_hctx(q, [set](blk_mq_hctx* hctx, unsigned i) { blk_mq_sched_free_tags(set, hctx, i); });
        q->elevator = nullptr;
    };
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hctx* hctx = q->hctxs[i];
        if (!hctx)
            continue;
        hctx->sched_tags = blk_mq_alloc_tag_map(set, i, q->nr_requests, set->reserved_tags);
        if (!hctx->sched_tags || blk_mq_alloc_request_pool(set, hctx->sched_tags, i, q->nr_requests)) {
            free_all();
            return -ENOMEM;
        }
    }
    if (e->ops.sched_init) {
        ret = e->ops.sched_init(q, e);
        if (ret) {
            free_all();
            return ret;
        }
    }
    // sched_init may have installed its own elevator_queue; a plain one is allocated only if it
    // did not, or if there is no such hook.
    if (!q->elevator) {
        q->elevator = elevator_alloc(q, e);
        if (!q->elevator) {
            free_all();
            return -ENOMEM;
        }
    }
    if (e->ops.hctx_init) {
        for (unsigned i = 0; i < q->nr_hw_queues; i++) {
            blk_mq_hctx* hctx = q->hctxs[i];
            if (!hctx)
                continue;
            ret = e->ops.hctx_init(hctx, i);
            if (ret) {
                // Teardown clears q->elevator, so the pointer is saved here. The put comes last
                // because teardown still reads the type through it.
                elevator_queue* eq = q->elevator;
                blk_mq_sched_free_pools(q);
                blk_mq_sched_teardown(q, eq);
                kobject_put(&eq->kobj);
                return ret;
            }
        }
    }
    return 0;
}

// ---- CPU maps ----

int blk_mq_map_queues(blk_mq_cpu_map* map)
{
    // One processor: it takes the map's first queue.
    map->mq_map[0] = map->queue_offset;
    return 0;
}

// Reverse lookup: node 0 if the processor's entry names this hardware queue, otherwise -1, which
// hctx_node replaces with the set's own node.
int blk_mq_hw_queue_to_node(const blk_mq_cpu_map* map, unsigned index)
{
    return map->mq_map && map->mq_map[0] == index ? 0 : -1;
}

}  // namespace varnu
