// Request-level services around the multi-queue engine: initialising a request, executing a
// pass-through request, completing byte ranges (ending finished bios, reporting errors),
// deferring completions to the block softirq, arming time-outs, cloning for stacked drivers.
//
// Completion never fails: errors travel in each bio's status. A bio is ended only when all
// of its bytes are done, and keeps the first error any part of it saw.
#include <varnu/blk-mq.h>

#include <asm/cacheflush.h>

#include <varnu/bio.h>
#include <varnu/bug.h>
#include <varnu/completion.h>
#include <varnu/cpuhotplug.h>
#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/hardirq.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/ratelimit.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>

#include "blk.h"

namespace varnu {

namespace {

// The block softirq's completion list (one processor).
list_head blk_cpu_done = list_head_init(blk_cpu_done);

// One limiter is shared by all callers of print_req_error, so a burst of errors on one disk can
// also suppress the messages of another.
ratelimit_state req_error_ratelimit = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// Runs before blk_update_request moves rq->sector on, so the printed sector is where the failed
// range starts.
void print_req_error(request* rq, blk_status_t status)
{
    if (WARN_ON_ONCE(status > BLK_STATUS_LAST))
        return;
    if (!__ratelimit(&req_error_ratelimit))
        return;
    // The operation number and the flags share op_flags, so the mask keeps the number out of the
    // flags column. The priority class sits above bit 12: an io_priority of 0x4000 prints as class
    // 2.
    printk(KERN_ERR "%s: %s error, dev %s, sector %llu op 0x%x:(%s) flags 0x%x phys_seg %u prio class %u\n",
           "blk_update_request", blk_status_text(status), rq->disk ? rq->disk->disk_name : "?",
           (unsigned long long)rq->sector, rq_op_number(rq), blk_op_str(rq_op_number(rq)),
           rq->op_flags & ~BIO_OP_MASK, unsigned(rq->phys_segments), unsigned(rq->io_priority >> 13));
}

// Accounts nbytes of one bio. The caller passes at most b->iter.size, and may not touch the bio
// afterwards once its size has reached zero, since bio_endio hands it back to its owner.
void req_bio_endio(request* rq, bio* b, unsigned nbytes, blk_status_t status)
{
    bio_state_clear(b, BIO_STATE_TRACE_COMPLETION);
    if (status)
        b->status = status;
    if (rq->internal_flags & RQ_QUIET)
        bio_state_set(b, BIO_STATE_QUIET);
    bio_advance(b, nbytes);
    // A request inside a flush sequence keeps its finished bios un-ended, because the sequencer
    // still needs the chain.
    if (!b->iter.size && !(rq->internal_flags & RQ_FLUSH_SEQ))
        bio_endio(b);
}

void rq_end_sync(request* rq, blk_status_t)
{
    // The completion lives on the stack of blk_execute_rq, which may return as soon as complete()
    // runs. The pointer is therefore fetched and cleared from the request first, and nothing is
    // touched after the wake-up.
    auto* waiting = static_cast<completion*>(rq->end_io_data);
    rq->end_io_data = nullptr;
    complete(waiting);
}

void blk_done_softirq(softirq_action*)
{
    // The whole shared list moves to a local one in a single step with interrupts off; the driver
    // callbacks then run outside that section. Leaving the shared list empty also makes the next
    // rq_complete_deferred raise the softirq again.
    list_head local;
    list_init(&local);
    {
        irq_save_guard irq;
        list_join_back_init(&blk_cpu_done, &local);
    }
    while (!list_empty(&local)) {
        request* rq = list_first_entry(&local, &request::completion_link);
        // Unlink before the callback: complete() may finish the request and let it be reused, so
        // its link cannot be read afterwards.
        list_unlink(&rq->completion_link);
        rq->queue->mq_ops->complete(rq);
    }
}

int blk_softirq_cpu_dead(unsigned)
{
    // The dead processor's list is this one's: only hand it to the softirq again.
    irq_save_guard irq;
    if (!list_empty(&blk_cpu_done))
        raise_softirq_irqoff(BLOCK_SOFTIRQ);
    return 0;
}

}  // namespace

// Bytes the request can handle next without crossing into another piece. With no bio this is 0; a
// bio without data pages, which has no pieces to walk, counts with its whole remaining size.
u32 rq_cur_piece_bytes(const request* rq)
{
    bio* b = rq->bio_head;
    if (!b)
        return 0;
    if (!bio_carries_data(b))
        return b->iter.size;
    return bio_iter_piece(b, b->iter).len;
}

void blk_rq_init(request_queue* q, request* rq)
{
    // Zero is the right start for most fields; the assignments below cover those whose idle value
    // is not zero. Tag 0 is a real tag, so "no tag" has to be -1, and an all-ones sector likewise
    // stands for "no position".
    memset(static_cast<void*>(rq), 0, sizeof(*rq));
    rq->queue = q;
    rq->sector = ~u64(0);
    list_init(&rq->queue_link);
    hlist_link_init(&rq->hash_link);
    rb_clear_node(&rq->sort_link);
    rq->tag = -1;
    rq->sched_tag = -1;
    rq->start_ns = ktime_get_ns();
    rq->part = nullptr;
    refcount_set(&rq->refs, 1);
}

// Returns without waiting; `done` runs at completion. The disk and callback are stored before the
// insert, because from then on the request may complete at any moment.
void blk_execute_rq_nowait(request_queue* q, gendisk* disk, request* rq, bool at_head, rq_end_io_fn done)
{
    WARN_ON(irqs_disabled());
    WARN_ON(!rq_is_passthrough(rq));
    rq->disk = disk;
    rq->end_io = done;
    blk_mq_sched_insert(rq, at_head, true, false);
}

// Sleeps until rq_end_sync signals, so it needs a context that may sleep. The wait is on this
// stack frame, which is valid only because the function cannot return before the completion fires.
void blk_execute_rq(request_queue* q, gendisk* disk, request* rq, bool at_head)
{
    completion wait;
    init_completion(&wait);
    rq->end_io_data = &wait;
    blk_execute_rq_nowait(q, disk, rq, at_head, rq_end_sync);
    wait_for_completion_io(&wait);
}

// Returns true while the request still has bytes to finish, false once no bio is left. Example:
// bios of 4096 and 8192 bytes, completing 6144. The first bio ends; the second takes 2048 and
// stays at the head with 6144 left; data_len falls from 12288 to 6144, the sector advances by 12,
// and the result is true.
bool blk_update_request(request* rq, blk_status_t status, unsigned bytes)
{
    // When a device finishes is hard to predict: a queue that allows it times each
    // completion into the entropy pool.
    if (rq->disk && queue_flag_test(QF_ADD_RANDOM, rq->queue))
        add_disk_randomness(rq->disk);
    if (!rq->bio_head)
        return false;
    // Pass-through and RQ_QUIET requests fail without a log line; the status still reaches their
    // bios.
    if (status && !rq_is_passthrough(rq) && !(rq->internal_flags & RQ_QUIET))
        print_req_error(rq, status);
    rq_account_bytes(rq, bytes);

    unsigned done = 0;
    while (rq->bio_head) {
        bio* b = rq->bio_head;
        unsigned part = min(b->iter.size, bytes);
        // The head moves on before the bio is ended, since b->next may not be read after
        // bio_endio.
        if (part == b->iter.size)
            rq->bio_head = b->next;
        req_bio_endio(rq, b, part, status);
        done += part;
        bytes -= part;
        if (!bytes)
            break;
    }
    if (!rq->bio_head) {
        // bio_tail stays: the flush sequencer restores the chain from it.
        rq->data_len = 0;
        return false;
    }
    rq->data_len -= done;
    // Only file-system style requests have a position on the disk to advance.
    if (!rq_is_passthrough(rq))
        rq->sector += done >> 9;
    // The merged bios may differ in their fail-fast bits, so the remainder takes those of the bio
    // now at its head.
    if (rq->internal_flags & RQ_MIXED_MERGE) {
        rq->op_flags &= ~BIO_OPF_FAILFAST_MASK;
        rq->op_flags |= rq->bio_head->op_flags & BIO_OPF_FAILFAST_MASK;
    }
    // A special payload is described by special_vec rather than by the bios' pages, so its
    // segments cannot be recounted from the bios.
    if (!(rq->internal_flags & RQ_SPECIAL_PAYLOAD)) {
        u32 cur = rq_cur_piece_bytes(rq);
        // The remaining length may not be smaller than the current piece; if it is, the state is
        // dumped and the length raised to the piece.
        if (rq->data_len < cur) {
            blk_dump_rq_flags(rq, "request botched");
            rq->data_len = cur;
        }
        rq->phys_segments = u16(rq_recalc_segments(rq));
    }
    return true;
}

// Appends the request's whole chain to the list, keeping its order, and leaves the request without
// bios, so a later blk_update_request on it returns false at once.
void blk_steal_bios(bio_list* list, request* rq)
{
    if (rq->bio_head) {
        if (list->tail)
            list->tail->next = rq->bio_head;
        else
            list->head = rq->bio_head;
        list->tail = rq->bio_tail;
        rq->bio_head = rq->bio_tail = nullptr;
    }
    rq->data_len = 0;
}

// Start with an empty bio chain in rq: clones are appended to what is there, and a failure drops
// the entire chain. Any failure, including a nonzero result from bio_ctr, is reported as -ENOMEM.
int blk_rq_prep_clone(request* rq, request* src, bio_set* bs, gfp_t gfp, int (*bio_ctr)(bio*, bio*, void*),
                      void* data)
{
    if (!bs)
        bs = &fs_bio_set;
    for (bio* sb = src->bio_head; sb; sb = sb->next) {
        bio* clone = bio_clone_fast(sb, gfp, bs);
        if (!clone || (bio_ctr && bio_ctr(clone, sb, data))) {
            // This clone is not linked to rq yet, so the unwinding below would miss it.
            if (clone)
                bio_put(clone);
            blk_rq_unprep_clone(rq);
            return -ENOMEM;
        }
        if (rq->bio_head) {
            rq->bio_tail->next = clone;
            rq->bio_tail = clone;
        } else {
            rq->bio_head = rq->bio_tail = clone;
        }
    }
    rq->sector = src->sector;
    rq->data_len = src->data_len;
    if (src->internal_flags & RQ_SPECIAL_PAYLOAD) {
        rq->internal_flags |= RQ_SPECIAL_PAYLOAD;
        rq->special_vec = src->special_vec;
    }
    rq->phys_segments = src->phys_segments;
    rq->io_priority = src->io_priority;
    rq->extra_len = src->extra_len;
    return 0;
}

void blk_rq_unprep_clone(request* rq)
{
    while (bio* b = rq->bio_head) {
        rq->bio_head = b->next;
        bio_put(b);
    }
    rq->bio_tail = nullptr;
}

void rq_flush_dcache_pages(request* rq)
{
    // Walks with a copy of each bio's iterator, so the request's own progress is unchanged.
    for (bio* b = rq->bio_head; b; b = b->next)
        for (bvec_iter it = b->iter; it.size;) {
            bvec piece = bio_iter_piece(b, it);
            flush_dcache_page(piece.page);
            bio_iter_forward(b, &it, piece.len);
        }
}

void blk_dump_rq_flags(request* rq, const char* msg)
{
    printk(KERN_INFO "%s: dev %s: flags=%llx\n", msg, rq->disk ? rq->disk->disk_name : "?",
           (unsigned long long)rq->op_flags);
    printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", (unsigned long long)rq->sector, rq_sector_count(rq),
           rq_cur_piece_bytes(rq) >> 9);
    printk(KERN_INFO "  bio %p, biotail %p, len %u\n", static_cast<void*>(rq->bio_head),
           static_cast<void*>(rq->bio_tail), rq->data_len);
}

// ---- deferred completion ----

void rq_complete_deferred(request* rq)
{
    BUG_ON(!rq->queue->mq_ops->complete);
    irq_save_guard irq;
    // Test, insert and raise form one step with interrupts off. Only the change from empty to
    // non-empty raises the softirq; later entries are picked up by the run already pending.
    bool was_empty = list_empty(&blk_cpu_done);
    list_push_back(&rq->completion_link, &blk_cpu_done);
    if (was_empty)
        raise_softirq_irqoff(BLOCK_SOFTIRQ);
}

int block_softirq_init()
{
    // The list must be valid before the handler that walks it is registered.
    list_init(&blk_cpu_done);
    open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
    (void)__cpuhp_setup_state(CPUHP_BLOCK_SOFTIRQ_DEAD, "block/softirq:dead", false, nullptr,
                              reinterpret_cast<void*>(blk_softirq_cpu_dead), false);
    return 0;
}
subsys_initcall(block_softirq_init);

// ---- time-outs ----

void rq_add_timer(request* rq)
{
    request_queue* q = rq->queue;
    if (!rq->timeout)
        rq->timeout = q->rq_timeout;
    // A request that is issued again must be able to time out again.
    rq->internal_flags &= ~RQ_TIMED_OUT;
    unsigned long deadline = jiffies + rq->timeout;
    WRITE_ONCE(rq->deadline, deadline);

    // The earlier of the deadline and the cap, 1250 ticks from now, each rounded up to a
    // second: rounding up keeps the order, so the earlier one alone is rounded.
    unsigned long candidate = deadline;
    if (rq->timeout > 1250) {
        unsigned long cap = jiffies + 1250;
        if (time_after(candidate, cap))
            candidate = cap;
    }
    unsigned long expiry = round_jiffies_up(candidate);
    if (!timer_pending(&q->timeout)) {
        (void)mod_timer(&q->timeout, expiry);
        return;
    }
    unsigned long current_expiry = q->timeout.expires;
    // All requests of a queue share one timer, so a pending one is moved only for a gain of at
    // least 125 ticks. With expiry 5000 pending, 4800 re-arms it but 4900 does not.
    if (time_before(expiry, current_expiry) && current_expiry - expiry >= 125)
        (void)mod_timer(&q->timeout, expiry);
}

// Makes the request look expired now and queues the time-out work instead of waiting for the
// timer; it does not complete the request itself.
void blk_abort_request(request* rq)
{
    WRITE_ONCE(rq->deadline, jiffies);
    kblockd_schedule_work(&rq->queue->timeout_work);
}

}  // namespace varnu
