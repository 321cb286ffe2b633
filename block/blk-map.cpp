// Mapping user and kernel buffers into pass-through requests: the buffer becomes one or more
// bios appended to the request, either over the caller's pages or through bounce pages, and
// the mapping is undone after completion. Every error leaves the request without bios.
#include <varnu/blk-mq.h>

#include <varnu/bio.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/iov_iter.h>
#include <varnu/sched.h>

#include "blk.h"

namespace varnu {

namespace {

// Counts the pieces the iterator yields, walking a copy so that the bio's own position stays put.
// Neighbouring pieces are not joined, and the queue's segment limits are not applied.
unsigned count_segments(bio* b)
{
    unsigned n = 0;
    for (bvec_iter it = b->iter; it.size;) {
        if (it.idx >= b->vec_count) {
            WARN_ONCE(1, "Attempted to advance past end of bvec iter\n");
            break;
        }
        bvec seg = bio_iter_segment(b, it);
        n++;
        bio_iter_forward(b, &it, seg.len);
    }
    return n;
}

// Undoes a mapping whose bio never joined the request; blk_rq_unmap_user handles those that did.
void release_mapped_bio(bio* b)
{
    if (bio_state_test(b, BIO_STATE_USER_MAPPED))
        bio_unmap_user(b);
    else
        (void)bio_uncopy_user(b);
}

int map_one_user_bio(request_queue* q, request* rq, blk_map_pages* map_data, iov_iter* iter, gfp_t gfp, bool copy)
{
    bio* b = copy ? bio_copy_user_iter(q, map_data, iter, gfp) : bio_map_user_iter(q, iter, gfp);
    if (IS_ERR(b))
        return int(PTR_ERR(b));
    // Swaps in the request's operation and keeps the other flag bits; rq_back_merge_ok compares
    // operation limits later.
    b->op_flags = (b->op_flags & ~BIO_OP_MASK) | rq_op_number(rq);
    bio* appended = b;
    int ret = blk_rq_append_bio(rq, &appended);
    if (ret) {
        release_mapped_bio(b);
        return ret;
    }
    // Held past completion, which ends the request's bios, for the unmap.
    bio_take_ref(b);
    return 0;
}

// The buffer lies on the current task's kernel stack.
bool on_current_stack(const void* p)
{
    auto base = reinterpret_cast<unsigned long>(current->stack);
    auto addr = reinterpret_cast<unsigned long>(p);
    return base && addr >= base && addr < base + THREAD_SIZE;
}

}  // namespace

// Adds a bio at the tail, or starts the request with it. On -EINVAL the bio is not linked and
// still belongs to the caller.
int blk_rq_append_bio(request* rq, bio** bp)
{
    bio* b = *bp;
    unsigned nr_segs = count_segments(b);
    if (!rq->bio_head) {
        rq->bio_head = rq->bio_tail = b;
        b->next = nullptr;
        rq->phys_segments = u16(nr_segs);
        rq->data_len = b->iter.size;
        rq->io_priority = b->io_priority;
        if (b->disk)
            rq->disk = b->disk;
        return 0;
    }
    // A successful check has already added nr_segs to phys_segments, so the lines below must not
    // add it again.
    if (!rq_back_merge_ok(rq, b, nr_segs))
        return -EINVAL;
    rq->bio_tail->next = b;
    rq->bio_tail = b;
    b->next = nullptr;
    rq->data_len += b->iter.size;
    return 0;
}

// Maps the whole iterator, one bio per round. Passing map_data forces bounce pages; otherwise they
// are used just when the buffer breaks the queue's alignment or virtual boundary.
int blk_rq_map_user_iov(request_queue* q, request* rq, blk_map_pages* map_data, const iov_iter* iter, gfp_t gfp)
{
    if (!iter_is_iovec(iter))
        return -EINVAL;
    bool copy = map_data != nullptr;
    // A mask of 511 sends a buffer at address 4352 through bounce pages, since 4352 & 511 is 256.
    // The same value is the default without a queue.
    unsigned long align = q ? (q->dma_pad_mask | q->dma_alignment) : 511;
    if (!copy) {
        if (iov_iter_alignment(iter) & align)
            copy = true;
        else if (q && q->limits.virt_boundary_mask && (iov_iter_gap_alignment(iter) & q->limits.virt_boundary_mask))
            copy = true;
    }
    // Works on a copy, so the caller's iterator does not move.
    iov_iter it = *iter;
    bio* first = nullptr;
    do {
        int ret = map_one_user_bio(q, rq, map_data, &it, gfp, copy);
        if (ret) {
            // The bios appended so far are still linked from first, so one walk releases them
            // before the request's pointers are cleared.
            if (first)
                (void)blk_rq_unmap_user(first);
            rq->bio_head = rq->bio_tail = nullptr;
            rq->data_len = 0;
            return ret;
        }
        if (!first)
            first = rq->bio_head;
    } while (it.count);
    // Tells blk_rq_map_sg that the data sits in bounce pages, where it may pad the last entry.
    if (!bio_state_test(first, BIO_STATE_USER_MAPPED))
        rq->internal_flags |= RQ_COPY_USER;
    return 0;
}

int blk_rq_map_user(request_queue* q, request* rq, blk_map_pages* map_data, void __user* ubuf, unsigned long len,
                    gfp_t gfp)
{
    iovec iov = {ubuf, len};
    iov_iter it;
    iov_iter_init(&it, op_writes(rq->op_flags) ? ITER_DIR_OUT : ITER_DIR_IN, &iov, 1, len);
    return blk_rq_map_user_iov(q, rq, map_data, &it, gfp);
}

// Takes the first bio as it was when mapped, because completion ends the request's own list. The
// walk goes on after a failed copy to user space, so each bio is released, and the first error is
// returned.
int blk_rq_unmap_user(bio* first)
{
    int ret = 0;
    for (bio* b = first; b;) {
        // Read before bio_put, which may free b.
        bio* next = b->next;
        // A bounced bio stands in for the mapped one, which it keeps in private_data.
        bio* mapped = bio_state_test(b, BIO_STATE_BOUNCED) ? static_cast<bio*>(b->private_data) : b;
        if (bio_state_test(mapped, BIO_STATE_USER_MAPPED)) {
            bio_unmap_user(mapped);
        } else {
            int err = bio_uncopy_user(mapped);
            if (err && !ret)
                ret = err;
        }
        bio_put(b);
        b = next;
    }
    return ret;
}

int blk_rq_map_kern(request_queue* q, request* rq, void* kbuf, unsigned len, gfp_t gfp)
{
    // Widened to 64 bits so that the shift cannot overflow. A limit of 1024 sectors allows 524288
    // bytes.
    if (u64(len) > u64(q->limits.max_hw_sectors) << 9)
        return -EINVAL;
    if (!len || !kbuf)
        return -EINVAL;
    auto addr = reinterpret_cast<unsigned long>(kbuf);
    unsigned long align = q->dma_pad_mask | q->dma_alignment;
    const bool reading = !op_writes(rq->op_flags);
    // Address and length must both be aligned. Stack buffers are copied whatever their alignment,
    // as kernel stack memory may not be usable for DMA.
    bool copy = ((addr | len) & align) || on_current_stack(kbuf);
    bio* b = copy ? bio_copy_kernel_buffer(q, kbuf, len, gfp, reading) : bio_map_kernel_buffer(q, kbuf, len, gfp);
    if (IS_ERR(b))
        return int(PTR_ERR(b));
    if (copy)
        rq->internal_flags |= RQ_COPY_USER;
    b->op_flags = (b->op_flags & ~BIO_OP_MASK) | rq_op_number(rq);
    bio* appended = b;
    int ret = blk_rq_append_bio(rq, &appended);
    if (ret) {
        bio_put(b);
        return ret;
    }
    return 0;
}

}  // namespace varnu
