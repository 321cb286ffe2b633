// Flush and FUA sequencing: a request with BIO_OPF_PREFLUSH or BIO_OPF_FUA becomes up to three
// steps (pre-flush, data, post-flush); one flush command serves every request waiting when it
// is issued, and the request ends when its last step is done.
//
// A hardware context has one flush request and two lists: pending_idx collects requests for
// the next flush while running_idx is served by the one in flight (equal when none is). All
// sequencer state is under the flush queue's lock with interrupts disabled, because
// completions run in interrupt or softirq context. An error of any step ends the request at
// once with that error; the remaining steps are skipped.
#include <varnu/blk-mq.h>

#include <varnu/bio.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/slab.h>

#include "blk.h"

namespace varnu {

namespace {

constexpr unsigned FLUSH_SEQ_ACTIONS = FLUSH_SEQ_PREFLUSH | FLUSH_SEQ_DATA | FLUSH_SEQ_POSTFLUSH;
// How long a pending flush may wait for data writes in flight (an elevator present).
constexpr unsigned long FLUSH_PENDING_TIMEOUT = 1250;

request* flush_rq_of(list_head* link)
{
    return container_of(container_of(link, &rq_flush_state::list), &request::flush_state);
}

unsigned flush_policy(unsigned long fflags, const request* rq)
{
    unsigned policy = 0;
    if (rq->data_len)
        policy |= FLUSH_SEQ_DATA;
    if (fflags & (1ul << QF_WC)) {
        if (rq->op_flags & BIO_OPF_PREFLUSH)
            policy |= FLUSH_SEQ_PREFLUSH;
        if (!(fflags & (1ul << QF_FUA)) && (rq->op_flags & BIO_OPF_FUA))
            policy |= FLUSH_SEQ_POSTFLUSH;
    }
    return policy;
}

// The lowest step not yet done.
unsigned flush_cur_seq(const request* rq) { return 1u << __builtin_ctz(~rq->flush_state.seq); }

void flush_restore_request(request* rq)
{
    // The chain was emptied by the data completion; the single bio comes back.
    rq->bio_head = rq->bio_tail;
    rq->internal_flags &= ~RQ_FLUSH_SEQ;
    rq->end_io = rq->flush_state.saved_end_io;
}

void flush_kick(request_queue* q, flush_queue* fq, u32 flags);
void flush_end_io(request* flush_rq, blk_status_t status);

// Advances a request by the steps just done; the caller holds fq->lock.
void flush_complete_seq(request* rq, flush_queue* fq, unsigned seq, blk_status_t status)
{
    request_queue* q = rq->queue;
    list_head* pending = &fq->queues[fq->pending_idx];
    u32 cmd_flags = rq->op_flags;
    BUG_ON(rq->flush_state.seq & seq);
    rq->flush_state.seq |= seq;
    seq = status ? FLUSH_SEQ_DONE : flush_cur_seq(rq);
    switch (seq) {
    case FLUSH_SEQ_PREFLUSH:
    case FLUSH_SEQ_POSTFLUSH:
        if (list_empty(pending))
            fq->pending_since = jiffies;
        list_move_back(&rq->flush_state.list, pending);
        break;
    case FLUSH_SEQ_DATA:
        list_move_back(&rq->flush_state.list, &fq->data_in_flight);
        blk_mq_add_requeue(rq, true, true);
        break;
    case FLUSH_SEQ_DONE:
        BUG_ON(!list_empty(&rq->queue_link));
        list_unlink_init(&rq->flush_state.list);
        flush_restore_request(rq);
        blk_mq_end_request(rq, status);
        break;
    default:
        BUG();
    }
    flush_kick(q, fq, cmd_flags);
}

void flush_end_io(request* flush_rq, blk_status_t status)
{
    request_queue* q = flush_rq->queue;
    blk_mq_hctx* hctx = flush_rq->hctx;
    flush_queue* fq = hctx->flush_q;
    spin_lock_irqsave_guard g(&fq->lock);
    if (!refcount_dec_and_test(&flush_rq->refs)) {
        fq->rq_status = status;
        return;
    }
    if (fq->rq_status) {
        status = fq->rq_status;
        fq->rq_status = BLK_STATUS_OK;
    }
    if (!q->elevator) {
        fq->orig_rq->hctx->tags->inflight[flush_rq->tag] = fq->orig_rq;
        flush_rq->tag = -1;
    } else {
        if (flush_rq->tag != -1)
            blk_mq_release_driver_tag(flush_rq);
        flush_rq->sched_tag = -1;
    }
    BUG_ON(fq->pending_idx == fq->running_idx);
    list_head* running = &fq->queues[fq->running_idx];
    fq->running_idx ^= 1;
    while (!list_empty(running)) {
        request* rq = flush_rq_of(running->next);
        unsigned seq = flush_cur_seq(rq);
        BUG_ON(seq != FLUSH_SEQ_PREFLUSH && seq != FLUSH_SEQ_POSTFLUSH);
        flush_complete_seq(rq, fq, seq, status);
    }
    fq->delayed = 0;
}

void flush_kick(request_queue* q, flush_queue* fq, u32 flags)
{
    list_head* pending = &fq->queues[fq->pending_idx];
    if (fq->pending_idx != fq->running_idx || list_empty(pending))
        return;
    // Let the flush also cover the data writes in flight, for a while.
    if (!list_empty(&fq->data_in_flight) && q->elevator &&
        time_before(jiffies, fq->pending_since + FLUSH_PENDING_TIMEOUT))
        return;
    fq->pending_idx ^= 1;
    request* flush_rq = fq->flush_rq;
    request* first = flush_rq_of(pending->next);
    blk_rq_init(q, flush_rq);
    flush_rq->sw_ctx = first->sw_ctx;
    flush_rq->hctx = first->hctx;
    if (!q->elevator) {
        // The flush borrows the first request's driver tag until it completes.
        fq->orig_rq = first;
        flush_rq->tag = first->tag;
        first->hctx->tags->inflight[first->tag] = flush_rq;
    } else {
        flush_rq->sched_tag = first->sched_tag;
    }
    flush_rq->op_flags = BIO_OP_FLUSH | BIO_OPF_PREFLUSH | (flags & (BIO_OPF_DRV | BIO_OPF_FAILFAST_MASK));
    flush_rq->internal_flags |= RQ_FLUSH_SEQ;
    flush_rq->disk = first->disk;
    flush_rq->end_io = flush_end_io;
    blk_mq_add_requeue(flush_rq, false, true);
}

void flush_data_end_io(request* rq, blk_status_t status)
{
    request_queue* q = rq->queue;
    blk_mq_hctx* hctx = rq->hctx;
    flush_queue* fq = hctx->flush_q;
    if (q->elevator) {
        WARN_ON(rq->tag < 0);
        if (rq->tag >= 0)
            blk_mq_release_driver_tag(rq);
    }
    {
        spin_lock_irqsave_guard g(&fq->lock);
        // The data step's own status decides: a failed write must not be flushed and
        // reported as done.
        flush_complete_seq(rq, fq, FLUSH_SEQ_DATA, status);
    }
    blk_mq_sched_restart_hctx(hctx);
}

}  // namespace

flush_queue* flush_queue_alloc(request_queue* q, int node, unsigned cmd_size, gfp_t gfp)
{
    auto* fq = static_cast<flush_queue*>(kzalloc(sizeof(flush_queue), gfp));
    if (!fq)
        return nullptr;
    spin_lock_init(&fq->lock);
    size_t rq_size = (sizeof(request) + cmd_size + 31) & ~size_t(31);
    fq->flush_rq = static_cast<request*>(kzalloc(rq_size, gfp));
    if (!fq->flush_rq) {
        kfree(fq);
        return nullptr;
    }
    list_init(&fq->queues[0]);
    list_init(&fq->queues[1]);
    list_init(&fq->data_in_flight);
    return fq;
}

void flush_queue_free(flush_queue* fq)
{
    if (!fq)
        return;
    kfree(fq->flush_rq);
    kfree(fq);
}

void flush_insert(request* rq)
{
    request_queue* q = rq->queue;
    unsigned long fflags = READ_ONCE(q->queue_flags);
    unsigned policy = flush_policy(fflags, rq);
    flush_queue* fq = rq->hctx->flush_q;

    rq->op_flags &= ~BIO_OPF_PREFLUSH;
    if (!(fflags & (1ul << QF_FUA)))
        rq->op_flags &= ~BIO_OPF_FUA;
    rq->op_flags |= BIO_OPF_SYNC;

    if (!policy) {
        blk_mq_end_request(rq, BLK_STATUS_OK);
        return;
    }
    BUG_ON(rq->bio_head != rq->bio_tail);
    if (policy == FLUSH_SEQ_DATA) {
        blk_mq_bypass_insert(rq, false, false);
        return;
    }
    rq->flush_state.seq = 0;
    list_init(&rq->flush_state.list);
    rq->internal_flags |= RQ_FLUSH_SEQ;
    rq->flush_state.saved_end_io = rq->end_io;
    rq->end_io = flush_data_end_io;
    spin_lock_irqsave_guard g(&fq->lock);
    flush_complete_seq(rq, fq, FLUSH_SEQ_ACTIONS & ~policy, BLK_STATUS_OK);
}

bool blk_is_flush_rq(const blk_mq_hctx* hctx, const request* rq) { return hctx->flush_q && hctx->flush_q->flush_rq == rq; }

int blkdev_issue_flush(block_device* bdev, gfp_t gfp, u64* error_sector)
{
    gendisk* disk = bdev ? bdev->bd_gendisk : nullptr;
    request_queue* q = disk ? disk->queue : nullptr;
    if (!q || !q->make_request)
        return -ENXIO;
    bio* b = bio_alloc_bioset(gfp, 0, &fs_bio_set);
    if (!b)
        return -ENOMEM;
    bio_point_at(b, bdev);
    b->op_flags = BIO_OP_WRITE | BIO_OPF_PREFLUSH;
    int ret = submit_bio_wait(b);
    if (error_sector)
        *error_sector = b->iter.sector;
    bio_put(b);
    return ret;
}

}  // namespace varnu
