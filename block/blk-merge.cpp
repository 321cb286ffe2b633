// Splitting bios to a queue's limits, counting physical segments, merging bios into waiting
// requests and requests with each other, and mapping a request for DMA.
//
// A physical segment is what one DMA descriptor describes: physically contiguous, not longer
// than max_segment_size, not crossing a seg_boundary_mask window. Bio merges that fail on
// size or segment count mark the request unmergeable, so that later bios stop trying.
#include <varnu/bio.h>

#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/elevator.h>
#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/printk.h>
#include <varnu/scatterlist.h>
#include <varnu/sched.h>
#include <varnu/string.h>

#include "blk-rq-qos.h"
#include "blk.h"

namespace varnu {

namespace {

// Widened before the shift, so frames above 4 GiB keep their high bits.
u64 phys_of(const bvec& v) { return (u64(page_to_pfn(v.page)) << PAGE_SHIFT) + v.offset; }

// Contiguous and inside one boundary window.
bool biovec_phys_mergeable(request_queue* q, const bvec& a, const bvec& b)
{
    u64 a_start = phys_of(a), b_start = phys_of(b);
    if (a_start + a.len != b_start)
        return false;
    u64 mask = q->limits.seg_boundary_mask;
    // Setting the mask bits turns an address into the end of its window. With mask 0xffff, a at
    // 0xf000 and b at 0x10000, both 0x1000 long, give 0xffff and 0x1ffff: adjacent, yet in two
    // windows.
    return (a_start | mask) == ((b_start + b.len - 1) | mask);
}

// A segment starting at `offset` after `prev` leaves a gap under the virtual boundary.
bool bvec_gap_to_prev(request_queue* q, const bvec& prev, unsigned offset)
{
    u32 virt = q->limits.virt_boundary_mask;
    if (!virt)
        return false;
    // With mask 0xfff, a previous segment must end, and the new one start, on a 4096-byte
    // boundary; an end at 2048 counts as a gap.
    return (offset & virt) || ((prev.offset + prev.len) & virt);
}

// The bytes of a segment from `offset` on that one descriptor can take.
unsigned max_segment_size_at(request_queue* q, const bvec& v, unsigned offset)
{
    u64 mask = q->limits.seg_boundary_mask;
    u64 in_window = ((u64(page_to_pfn(v.page)) << PAGE_SHIFT) + offset) & mask;
    // With mask 0xffff and a position of 0xf000 in the window, 0x1000 bytes remain. An all-ones
    // 64-bit mask at position 0 wraps to 0, which the next test takes as no boundary.
    u64 distance = mask - in_window + 1;
    if (distance > 0xffffffffu || !distance)
        return q->limits.max_segment_size;
    return unsigned(min(distance, u64(q->limits.max_segment_size)));
}

// Counts the descriptors of one (multi-page) segment within `max_sectors`; true when the
// segment does not fit whole (bytes left over, or longer than allowed).
bool bvec_split_segs(request_queue* q, const bvec& bv, unsigned* nsegs, unsigned* sectors,
                     u32 max_sectors, unsigned max_segs)
{
    // *sectors must not exceed the smaller of the two limits, or this subtraction wraps.
    u32 allowed_sectors = min(max_sectors, SECTORS_32BIT_MAX) - *sectors;
    // For 12288 bytes, 16 sectors allowed and segments of up to 8192 bytes, max_len is 8192: one
    // descriptor is counted, 16 sectors are added and the result is true, as 4096 bytes remain.
    unsigned max_len = unsigned(min(u64(bv.len), u64(allowed_sectors) << 9));
    unsigned len = max_len;
    unsigned total = 0;
    unsigned segs = 0;
    while (*nsegs + segs < max_segs && len) {
        unsigned seg_size = min(max_segment_size_at(q, bv, bv.offset + total), len);
        segs++;
        total += seg_size;
        len -= seg_size;
        // A descriptor that ends off the virtual boundary has to be the last one, since anything
        // after it would leave a gap.
        if ((bv.offset + total) & q->limits.virt_boundary_mask)
            break;
    }
    *nsegs += segs;
    *sectors += total >> 9;
    return len > 0 || bv.len > max_len;
}

// Picks how many sectors a bio may carry so that, where possible, the remainder starts on a
// physical block.
u32 get_max_io_size(request_queue* q, bio* b)
{
    u32 m = q->limits.max_sectors;
    // Keeps the bio inside its chunk: with chunks of 256 sectors, sector 250 leaves 6. The mask
    // needs a power-of-two chunk size.
    if (u32 chunk = q->limits.chunk_sectors)
        m = min(m, chunk - u32(b->iter.sector & (chunk - 1)));
    u32 pbs = q->limits.physical_block_size >> 9;
    u32 lbs = q->limits.logical_block_size >> 9;
    // Block sizes are powers of two in practice: masks then spare the 64-bit division.
    u32 start_offset, rounded;
    if (pbs && !(pbs & (pbs - 1))) {
        start_offset = u32(b->iter.sector) & (pbs - 1);
        // From sector 3 with m = 255 and 8-sector physical blocks, 258 rounds down to 256 and the
        // result is 253, so the next bio starts at sector 256.
        rounded = (m + start_offset) & ~(pbs - 1);
    } else {
        start_offset = pbs ? u32(b->iter.sector % pbs) : 0;
        rounded = pbs ? (m + start_offset) / pbs * pbs : m;
    }
    if (rounded > start_offset)
        return rounded - start_offset;
    // Too little room to reach a physical block boundary: settle for whole logical blocks.
    return lbs ? m / lbs * lbs : m;
}

// Keeps a range's byte count within 32 bits and a multiple of the logical block; 512-byte blocks
// give 8388607 sectors.
u32 max_range_sectors(request_queue* q)
{
    u32 lbs = q->limits.logical_block_size;
    return lbs ? (0xffffffffu / lbs * lbs) >> 9 : SECTORS_32BIT_MAX;
}

// Returns the front part when the discard is too long, or null when it may go whole; the remainder
// should start on a granularity boundary.
bio* split_discard(request_queue* q, bio* b, unsigned* nsegs)
{
    *nsegs = 1;
    u32 granularity = max(q->limits.discard_granularity >> 9, 1u);
    u32 max_sectors = min(q->limits.max_discard_sectors, max_range_sectors(q));
    max_sectors -= max_sectors % granularity;
    if (!max_sectors || bio_sector_count(b) <= max_sectors)
        return nullptr;
    u32 split = max_sectors;
    u32 alignment = (q->limits.discard_alignment >> 9) % granularity;
    // For granularity 8, alignment 0, start 5 and a limit of 64, tmp is 69 % 8 = 5. The split
    // shrinks to 59 and the remainder starts at sector 64.
    u32 tmp = u32((b->iter.sector + split - alignment) % granularity);
    if (split > tmp)
        split -= tmp;
    return bio_split(b, split, GFP_NOIO, &q->bio_split);
}

bio* split_at(request_queue* q, bio* b, u32 max_sectors)
{
    // A zero limit means no split here, not a split into nothing.
    if (!max_sectors || bio_sector_count(b) <= max_sectors)
        return nullptr;
    return bio_split(b, max_sectors, GFP_NOIO, &q->bio_split);
}

// Walks the bio until a limit is hit, with n descriptors and s sectors accepted so far; these
// become the front part's segment count and length.
bio* split_segments(request_queue* q, bio* b, unsigned* nsegs)
{
    const u32 max_io = get_max_io_size(q, b);
    const unsigned max_segs = q->limits.max_segments;
    // What is left of the bio is one vector inside one page: one segment, with no walk.
    if (b->iter.size && max_segs) {
        bvec bv = bio_iter_segment(b, b->iter);
        if (bv.len == b->iter.size && bv.offset + bv.len <= PAGE_SIZE && (bv.len >> 9) <= max_io) {
            *nsegs = 1;
            return nullptr;
        }
    }
    unsigned n = 0, s = 0;
    bvec prev{};
    bool have_prev = false;
    for (bvec_iter it = b->iter; it.size;) {
        bvec bv = bio_iter_segment(b, it);
        // Splits before bv: s does not include it yet, so the front part ends with prev.
        if (have_prev && bvec_gap_to_prev(q, prev, bv.offset))
            goto split;
        // A vector inside one page is counted as one descriptor without consulting
        // max_segment_size or the boundary mask, so the queue's limits must allow any run inside a
        // page.
        if (n < max_segs && s + (bv.len >> 9) <= max_io && bv.offset + bv.len <= PAGE_SIZE) {
            n++;
            // With max_io of 16 sectors, two 4096-byte vectors bring s to 16. A third goes to
            // bvec_split_segs, gets no room, and the bio is split at 16.
            s += bv.len >> 9;
        } else if (bvec_split_segs(q, bv, &n, &s, max_io, max_segs)) {
            goto split;
        }
        prev = bv;
        have_prev = true;
        bio_iter_forward(b, &it, bv.len);
    }
    *nsegs = n;
    return nullptr;
split:
    *nsegs = n;
    return bio_split(b, s, GFP_NOIO, &q->bio_split);
}

// The last segment a bio actually uses.
bvec bio_last_segment(const bio* b)
{
    // A bio without data gives an all-zero vector.
    bvec last{};
    for (bvec_iter it = b->iter; it.size;) {
        last = bio_iter_segment(b, it);
        bio_iter_forward(b, &it, last.len);
    }
    return last;
}

// Tells whether joining prev and next would break the virtual boundary rule. prev_rq is null for a
// front merge, where prev is the new bio and so also the first one.
bool bio_gap_between(request_queue* q, request* prev_rq, bio* prev, bio* next)
{
    if (!bio_carries_data(prev) || !q->limits.virt_boundary_mask)
        return false;
    bio* first = prev_rq ? prev_rq->bio_head : prev;
    // A request that starts off the boundary is refused outright, even if the two neighbours would
    // meet cleanly.
    if (bio_iter_segment(first, first->iter).offset & q->limits.virt_boundary_mask)
        return true;
    bvec pb = bio_last_segment(prev);
    bvec nb = bio_iter_segment(next, next->iter);
    // Physically contiguous pieces can share a descriptor, so a junction off the boundary leaves
    // no gap.
    if (biovec_phys_mergeable(q, pb, nb))
        return false;
    return bvec_gap_to_prev(q, pb, nb.offset);
}

bool bio_mergeable(const bio* b)
{
    u32 op = bio_op_number(b);
    if (op == BIO_OP_FLUSH || op == BIO_OP_WRITE_ZEROES || op_passthrough(op))
        return false;
    return !(b->op_flags & (BIO_OPF_NOMERGE | BIO_OPF_PREFLUSH | BIO_OPF_FUA));
}

bool same_write_same_payload(request* rq, bio* b)
{
    bvec a = bio_iter_segment(rq->bio_head, rq->bio_head->iter);
    bvec c = bio_iter_segment(b, b->iter);
    // Compares the location of the block, not its bytes: equal data in two different pages does
    // not match.
    return a.page == c.page && a.offset == c.offset;
}

void rq_mark_unmergeable(request* rq)
{
    rq->op_flags |= BIO_OPF_NOMERGE;
    // The queue's cached merge candidate must go too, or later bios would keep being tried against
    // this request.
    if (rq->queue->last_merge == rq)
        rq->queue->last_merge = nullptr;
}

u32 op_max_sectors(request_queue* q, u32 op)
{
    if (op_passthrough(op))
        return q->limits.max_hw_sectors;
    if (op_discards(op))
        return min(q->limits.max_discard_sectors, SECTORS_32BIT_MAX);
    if (op == BIO_OP_WRITE_SAME)
        return q->limits.max_write_same_sectors;
    if (op == BIO_OP_WRITE_ZEROES)
        return q->limits.max_write_zeroes_sectors;
    return q->limits.max_sectors;
}

// On success this also adds nr_segs to the request, so it has to be the last check before a merge
// that then really happens. With a limit of 128, 120 + 10 fails and marks the request.
bool new_segments_ok(request* rq, unsigned nr_segs)
{
    // Discards have no data segments to count; rq_attempt_discard_merge does its own counting.
    if (rq_op_number(rq) == BIO_OP_DISCARD)
        return true;
    if (rq->phys_segments + nr_segs > rq->queue->limits.max_segments) {
        rq_mark_unmergeable(rq);
        return false;
    }
    rq->phys_segments = u16(rq->phys_segments + nr_segs);
    return true;
}

// Needs a request that already has a bio. phys_segments is left to the caller.
void rq_add_bio_at_tail(request* rq, bio* b)
{
    rq->bio_tail->next = b;
    rq->bio_tail = b;
    b->next = nullptr;
    rq->data_len += b->iter.size;
}

// The merge permission of two requests: the attributes rq_merge_ok compares.
bool requests_compatible(request* rq, request* next)
{
    if (!rq_mergeable(rq) || !rq_mergeable(next))
        return false;
    if (rq_op_number(rq) != rq_op_number(next) || op_writes(rq->op_flags) != op_writes(next->op_flags))
        return false;
    if (rq->disk != next->disk)
        return false;
    if (rq_op_number(rq) == BIO_OP_WRITE_SAME && !same_write_same_payload(rq, next->bio_head))
        return false;
    return rq->write_hint == next->write_hint && rq->io_priority == next->io_priority;
}

}  // namespace

// ---- splitting ----

void blk_queue_split_count(request_queue* q, bio** bp, unsigned* nr_segs)
{
    bio* b = *bp;
    bio* front;
    // The segment count follows the operation: a write-same carries one block, a write-zeroes
    // nothing, and a discard counts as one range.
    switch (bio_op_number(b)) {
    case BIO_OP_DISCARD:
    case BIO_OP_SECURE_ERASE:
        front = split_discard(q, b, nr_segs);
        break;
    case BIO_OP_WRITE_SAME:
        *nr_segs = 1;
        front = split_at(q, b, q->limits.max_write_same_sectors);
        break;
    case BIO_OP_WRITE_ZEROES:
        *nr_segs = 0;
        front = split_at(q, b, q->limits.max_write_zeroes_sectors);
        break;
    default:
        front = split_segments(q, b, nr_segs);
        break;
    }
    if (!front)
        return;
    // The front part was cut at a limit, so trying to grow it again would be wasted work.
    front->op_flags |= BIO_OPF_NOMERGE;
    bio_state_set(b, BIO_STATE_QUEUE_ENTERED);
    // Must precede the resubmission: b keeps the original completion and may finish first, but
    // must not report before the front part is done.
    bio_chain(front, b);
    // Inside a submission this only queues the remainder on the task's pending list.
    (void)generic_make_request(b);
    *bp = front;
}

void blk_queue_split(request_queue* q, bio** bp)
{
    unsigned nr_segs = 0;
    blk_queue_split_count(q, bp, &nr_segs);
}

// Counts afresh from the bios, for a request whose stored count may not match the queue's limits.
unsigned rq_recalc_segments(request* rq)
{
    if (!rq->bio_head)
        return 0;
    request_queue* q = rq->queue;
    switch (rq_op_number(rq)) {
    case BIO_OP_DISCARD:
    case BIO_OP_SECURE_ERASE: {
        // With multi-range discards each bio is one range; otherwise the whole request is a single
        // one.
        if (q->limits.max_discard_segments <= 1)
            return 1;
        unsigned n = 0;
        for (bio* b = rq->bio_head; b; b = b->next)
            n++;
        return n;
    }
    case BIO_OP_WRITE_SAME:
        return 1;
    case BIO_OP_WRITE_ZEROES:
        return 0;
    default:
        break;
    }
    unsigned n = 0;
    for (bio* b = rq->bio_head; b; b = b->next)
        for (bvec_iter it = b->iter; it.size;) {
            bvec bv = bio_iter_segment(b, it);
            // Starts at zero for each vector, so the sector cap inside bvec_split_segs never
            // builds up over the request and only the descriptor rules cut.
            unsigned sectors = 0;
            (void)bvec_split_segs(q, bv, &n, &sectors, 0xffffffffu, 0xffffffffu);
            bio_iter_forward(b, &it, bv.len);
        }
    return n;
}

// ---- merge rules ----

bool rq_mergeable(const request* rq)
{
    u32 op = rq_op_number(rq);
    if (op == BIO_OP_FLUSH || op == BIO_OP_WRITE_ZEROES || op_passthrough(op))
        return false;
    if (rq->op_flags & (BIO_OPF_NOMERGE | BIO_OPF_PREFLUSH | BIO_OPF_FUA))
        return false;
    return !(rq->internal_flags & RQ_NOMERGE_FLAGS);
}

bool rq_merge_ok(request* rq, bio* b)
{
    if (!rq_mergeable(rq) || !bio_mergeable(b))
        return false;
    if (rq_op_number(rq) != bio_op_number(b) || op_writes(rq->op_flags) != op_writes(b->op_flags))
        return false;
    if (rq->disk != b->disk)
        return false;
    if (rq_op_number(rq) == BIO_OP_WRITE_SAME && !same_write_same_payload(rq, b))
        return false;
    return rq->write_hint == b->write_hint && rq->io_priority == b->io_priority;
}

// For a request at sector 100 with 8 sectors, a bio at 108 goes to the back and a 4-sector bio at
// 96 to the front. Multi-range discards match whatever their position.
elv_merge_kind rq_merge_kind(request* rq, bio* b)
{
    if (rq_op_number(rq) == BIO_OP_DISCARD && rq->queue->limits.max_discard_segments > 1)
        return elv_merge_kind::discard;
    if (rq->sector + rq_sector_count(rq) == b->iter.sector)
        return elv_merge_kind::back;
    if (rq->sector - bio_sector_count(b) == b->iter.sector)
        return elv_merge_kind::front;
    return elv_merge_kind::none;
}

// `at` is where the merged request would start, since the room left in a chunk depends on it: with
// chunks of 256, a start at 250 leaves 6 sectors.
u32 rq_max_sectors(request* rq, u64 at)
{
    request_queue* q = rq->queue;
    u32 op = rq_op_number(rq);
    u32 max = op_max_sectors(q, op);
    u32 chunk = q->limits.chunk_sectors;
    if (!chunk || op_passthrough(op) || op_discards(op))
        return max;
    return min(max, chunk - u32(at & (chunk - 1)));
}

bool rq_back_merge_ok(request* rq, bio* b, unsigned nr_segs)
{
    // A gap refuses just this bio and leaves the request mergeable, because another bio may still
    // fit.
    if (bio_gap_between(rq->queue, rq, rq->bio_tail, b))
        return false;
    // Summed in 64 bits, as two 32-bit sector counts could wrap.
    if (u64(rq_sector_count(rq)) + bio_sector_count(b) > rq_max_sectors(rq, rq->sector)) {
        rq_mark_unmergeable(rq);
        return false;
    }
    return new_segments_ok(rq, nr_segs);
}

bool rq_front_merge_ok(request* rq, bio* b, unsigned nr_segs)
{
    // The new bio comes first, so it takes the place of prev and the request's head that of next.
    if (bio_gap_between(rq->queue, nullptr, b, rq->bio_head))
        return false;
    // Measured from the bio's sector, which becomes the start of the request.
    if (u64(rq_sector_count(rq)) + bio_sector_count(b) > rq_max_sectors(rq, b->iter.sector)) {
        rq_mark_unmergeable(rq);
        return false;
    }
    return new_segments_ok(rq, nr_segs);
}

// Copies the request's failfast bits to its bios, so that each bio carries its own once bios with
// other bits join. blk_rq_err_bytes depends on this.
void rq_set_mixed_merge(request* rq)
{
    // A second pass would OR the request's bits into bios that joined with different ones and
    // erase the distinction.
    if (rq->internal_flags & RQ_MIXED_MERGE)
        return;
    u32 ff = rq->op_flags & BIO_OPF_FAILFAST_MASK;
    for (bio* b = rq->bio_head; b; b = b->next) {
        WARN_ON_ONCE((b->op_flags & BIO_OPF_FAILFAST_MASK) && (b->op_flags & BIO_OPF_FAILFAST_MASK) != ff);
        b->op_flags |= ff;
    }
    rq->internal_flags |= RQ_MIXED_MERGE;
}

bool rq_attempt_back_merge(request* rq, bio* b, unsigned nr_segs)
{
    if (!rq_back_merge_ok(rq, b, nr_segs))
        return false;
    rq_qos_merge(rq->queue, rq, b);
    // Done before the new bio is linked, or it would be given the request's failfast bits as well.
    if ((rq->op_flags & BIO_OPF_FAILFAST_MASK) != (b->op_flags & BIO_OPF_FAILFAST_MASK))
        rq_set_mixed_merge(rq);
    rq_add_bio_at_tail(rq, b);
    rq_account_start(rq, false);
    return true;
}

bool rq_attempt_front_merge(request* rq, bio* b, unsigned nr_segs)
{
    if (!rq_front_merge_ok(rq, b, nr_segs))
        return false;
    rq_qos_merge(rq->queue, rq, b);
    if ((rq->op_flags & BIO_OPF_FAILFAST_MASK) != (b->op_flags & BIO_OPF_FAILFAST_MASK))
        rq_set_mixed_merge(rq);
    b->next = rq->bio_head;
    rq->bio_head = b;
    // The start moves back with the new head; bio_tail stays as it was.
    rq->sector = b->iter.sector;
    rq->data_len += b->iter.size;
    rq_account_start(rq, false);
    return true;
}

bool rq_attempt_discard_merge(request_queue* q, request* rq, bio* b)
{
    // A count of zero still stands for one range. With a limit of 4, a request of 3 ranges takes
    // one more, and one of 4 is refused and marked.
    unsigned segments = max<unsigned>(rq->phys_segments, 1);
    if (segments >= q->limits.max_discard_segments ||
        u64(rq_sector_count(rq)) + bio_sector_count(b) > rq_max_sectors(rq, rq->sector)) {
        rq_mark_unmergeable(rq);
        return false;
    }
    rq_qos_merge(q, rq, b);
    rq_add_bio_at_tail(rq, b);
    rq->phys_segments = u16(segments + 1);
    rq_account_start(rq, false);
    return true;
}

// Tries the current task's plugged requests, newest first, and moves on to the next one when a
// merge is refused.
bool rq_attempt_plug_merge(request_queue* q, bio* b, unsigned nr_segs, request** same_queue_rq)
{
    blk_plug* plug = current->plug;
    if (!plug || (op_writes(b->op_flags) && queue_zoned(q)))
        return false;
    for (request* rq : list_entries_reverse(&plug->mq_list, &request::queue_link)) {
        // Overwritten at each match, so it ends as the last request visited for this queue, the
        // oldest one reached; it is left unchanged if there is none.
        if (same_queue_rq && rq->queue == q)
            *same_queue_rq = rq;
        if (rq->queue != q || !rq_merge_ok(rq, b))
            continue;
        bool merged = false;
        switch (rq_merge_kind(rq, b)) {
        case elv_merge_kind::back:
            merged = rq_attempt_back_merge(rq, b, nr_segs);
            break;
        case elv_merge_kind::front:
            merged = rq_attempt_front_merge(rq, b, nr_segs);
            break;
        case elv_merge_kind::discard:
            merged = rq_attempt_discard_merge(q, rq, b);
            break;
        default:
            break;
        }
        if (merged)
            return true;
    }
    return false;
}

// Moves next's bios onto the tail of rq and returns next, now empty, for the caller to free. Null
// means nothing was moved.
request* rq_merge_requests(request_queue* q, request* rq, request* next)
{
    if (!requests_compatible(rq, next))
        return nullptr;
    const bool multi_discard = rq_op_number(rq) == BIO_OP_DISCARD && q->limits.max_discard_segments > 1;
    if (multi_discard) {
        unsigned segments = max<unsigned>(rq->phys_segments, 1);
        if (segments >= q->limits.max_discard_segments ||
            u64(rq_sector_count(rq)) + rq_sector_count(next) > rq_max_sectors(rq, rq->sector)) {
            rq_mark_unmergeable(rq);
            return nullptr;
        }
        // The count changes only after the checks of its branch have passed, as nothing below can
        // refuse the merge any more.
        rq->phys_segments = u16(segments + max<unsigned>(next->phys_segments, 1));
    } else {
        if (rq->sector + rq_sector_count(rq) != next->sector)
            return nullptr;
        if (bio_gap_between(q, rq, rq->bio_tail, next->bio_head))
            return nullptr;
        if (u64(rq_sector_count(rq)) + rq_sector_count(next) > rq_max_sectors(rq, rq->sector))
            return nullptr;
        // Added in unsigned, so the sum is compared with the limit before it is narrowed to 16
        // bits.
        unsigned total = unsigned(rq->phys_segments) + next->phys_segments;
        unsigned limit = op_discards(rq_op_number(rq)) ? q->limits.max_discard_segments : q->limits.max_segments;
        if (total > limit)
            return nullptr;
        rq->phys_segments = u16(total);
    }
    if (((rq->internal_flags | next->internal_flags) & RQ_MIXED_MERGE) ||
        (rq->op_flags & BIO_OPF_FAILFAST_MASK) != (next->op_flags & BIO_OPF_FAILFAST_MASK)) {
        // Both requests need their bits written to their bios now, since afterwards a single
        // op_flags stands for the joined list.
        rq_set_mixed_merge(rq);
        rq_set_mixed_merge(next);
    }
    // The merged request keeps the earlier start time, so its latency covers the older of the two.
    if (next->start_ns && (!rq->start_ns || next->start_ns < rq->start_ns))
        rq->start_ns = next->start_ns;
    rq->bio_tail->next = next->bio_head;
    rq->bio_tail = next->bio_tail;
    rq->data_len += next->data_len;
    if (!multi_discard)
        elv_merge_requests(q, rq, next);
    rq_account_merged_away(next);
    // The bios belong to rq now; freeing next must not reach them.
    next->bio_head = next->bio_tail = nullptr;
    return next;
}

request* rq_try_merge_next(request_queue* q, request* rq)
{
    request* next = elv_latter_request(q, rq);
    return next ? rq_merge_requests(q, rq, next) : nullptr;
}

// The earlier request survives: on success the return value is rq itself, which the caller must
// free and no longer use as a live request.
request* rq_try_merge_prev(request_queue* q, request* rq)
{
    request* prev = elv_former_request(q, rq);
    return prev ? rq_merge_requests(q, prev, rq) : nullptr;
}

int rq_merge_requests_and_free(request_queue* q, request* rq, request* next)
{
    request* freed = rq_merge_requests(q, rq, next);
    if (!freed)
        return 0;
    blk_put_request(freed);
    return 1;
}

// Gives the length of the leading run of bios that have at least the request's failfast bits, so
// an error need not fail the rest. If a 4096-byte bio has them and the next one does not, the
// result is 4096.
unsigned blk_rq_err_bytes(request* rq)
{
    if (!(rq->internal_flags & RQ_MIXED_MERGE))
        return rq->data_len;
    u32 ff = rq->op_flags & BIO_OPF_FAILFAST_MASK;
    unsigned bytes = 0;
    for (bio* b = rq->bio_head; b; b = b->next) {
        if ((b->op_flags & ff) != ff)
            break;
        bytes += b->iter.size;
    }
    // The first bio must carry the request's bits; a zero result would let the caller make no
    // progress.
    BUG_ON(rq->data_len && !bytes);
    return bytes;
}

// ---- cloned requests of stacked drivers ----

int blk_cloned_rq_check_limits(request_queue* q, request* rq)
{
    u32 max = op_max_sectors(q, rq_op_number(rq));
    if (rq_sector_count(rq) > max) {
        printk(KERN_ERR "%s: over max size limit. (%u > %u)\n", "blk_cloned_rq_check_limits",
               rq_sector_count(rq), max);
        return -EIO;
    }
    // The count copied with a clone may come from other limits, so it is rebuilt before the
    // comparison.
    rq->phys_segments = u16(rq_recalc_segments(rq));
    if (rq->phys_segments > q->limits.max_segments) {
        printk(KERN_ERR "%s: over max segments limit. (%hu > %hu)\n", "blk_cloned_rq_check_limits",
               rq->phys_segments, q->limits.max_segments);
        return -EIO;
    }
    return 0;
}

// Checks the clone and accounts it as new I/O, not as a merge, before handing it over for direct
// issue.
blk_status_t blk_insert_cloned_request(request_queue* q, request* rq)
{
    if (blk_cloned_rq_check_limits(q, rq))
        return BLK_STATUS_IO;
    if (queue_flag_test(QF_IO_STAT, q))
        rq_account_start(rq, true);
    return blk_mq_issue_one(rq, true);
}

// ---- scatter-gather mapping ----

namespace {

// Steps to the next entry, or to the first when *sg is null. The table must have room for it.
scatterlist* next_sg_entry(scatterlist** sg, scatterlist* sglist)
{
    if (!*sg)
        return *sg = sglist;
    // A reused table may still carry an end mark from a shorter mapping, and sg_next would stop
    // there.
    sg_unmark_end(*sg);
    return *sg = sg_next(*sg);
}

// A segment crossing pages, cut into descriptors whose page is advanced below 4096.
unsigned map_split_segment(request_queue* q, const bvec& bv, scatterlist* sglist, scatterlist** sg)
{
    unsigned nbytes = bv.len, total = 0, nsegs = 0;
    while (nbytes) {
        // For offset 2048, 10000 bytes and segments of up to 4096, the second entry is at 6144,
        // which becomes the next page at offset 2048.
        unsigned offset = bv.offset + total;
        unsigned len = min(max_segment_size_at(q, bv, offset), nbytes);
        scatterlist* entry = next_sg_entry(sg, sglist);
        sg_set_page(entry, bv.page + offset / PAGE_SIZE, len, offset % PAGE_SIZE);
        total += len;
        nbytes -= len;
        nsegs++;
    }
    return nsegs;
}

// Fills entries for a list of bios and joins the first vector of a bio to the previous entry when
// both are contiguous. The result can thus be lower than phys_segments, which counts without
// joining across bios.
unsigned map_bio_list(request_queue* q, bio* first, scatterlist* sglist, scatterlist** sg)
{
    unsigned nsegs = 0;
    bvec prev{};
    bool have_prev = false;
    for (bio* b = first; b; b = b->next) {
        bool new_bio = true;
        for (bvec_iter it = b->iter; it.size;) {
            bvec bv = bio_iter_segment(b, it);
            bio_iter_forward(b, &it, bv.len);
            // With max_segment_size 65536, an entry of 61440 bytes can take 4096 more; the vector
            // after that opens a new entry.
            if (new_bio && have_prev && *sg && (*sg)->length + bv.len <= q->limits.max_segment_size &&
                biovec_phys_mergeable(q, prev, bv)) {
                (*sg)->length += bv.len;
            } else if (bv.offset + bv.len <= PAGE_SIZE) {
                scatterlist* entry = next_sg_entry(sg, sglist);
                sg_set_page(entry, bv.page, bv.len, bv.offset);
                nsegs++;
            } else {
                nsegs += map_split_segment(q, bv, sglist, sg);
            }
            new_bio = false;
            prev = bv;
            have_prev = true;
        }
    }
    return nsegs;
}

}  // namespace

// Returns the number of entries filled, 0 for a request without data. sglist must have room for
// phys_segments entries, or one for a special payload.
int blk_rq_map_sg(request_queue* q, request* rq, scatterlist* sglist)
{
    scatterlist* sg = nullptr;
    unsigned nsegs = 0;
    if (rq->internal_flags & RQ_SPECIAL_PAYLOAD) {
        sg = sglist;
        sg_set_page(sg, rq->special_vec.page, rq->special_vec.len, rq->special_vec.offset);
        nsegs = 1;
    } else if (rq_op_number(rq) == BIO_OP_WRITE_SAME && rq->bio_head) {
        // One logical block is mapped, although the request's length covers the whole range.
        bvec piece = bio_iter_piece(rq->bio_head, rq->bio_head->iter);
        sg = sglist;
        sg_set_page(sg, piece.page, piece.len, piece.offset);
        nsegs = 1;
    } else if (rq->bio_head) {
        nsegs = map_bio_list(q, rq->bio_head, sglist, &sg);
    }
    if ((rq->internal_flags & RQ_COPY_USER) && (rq->data_len & q->dma_pad_mask) && sg) {
        // With pad mask 3 and 510 bytes, (3 & ~510) + 1 = 2 brings the entry to 512. The padding
        // goes into extra_len and data_len keeps the real length.
        unsigned pad = (q->dma_pad_mask & ~rq->data_len) + 1;
        sg->length += pad;
        rq->extra_len += pad;
    }
    if (q->dma_drain_size && q->dma_drain_needed && q->dma_drain_needed(rq)) {
        // Cleared before a write so that old contents of the drain buffer do not go out to the
        // device.
        if (op_writes(rq->op_flags))
            memset(q->dma_drain_buffer, 0, q->dma_drain_size);
        scatterlist* entry = next_sg_entry(&sg, sglist);
        auto addr = reinterpret_cast<unsigned long>(q->dma_drain_buffer);
        sg_set_page(entry, virt_to_page(q->dma_drain_buffer), q->dma_drain_size, unsigned(addr % PAGE_SIZE));
        // The drain takes an entry of its own, which phys_segments must have room for, or the
        // check at the end warns.
        nsegs++;
        rq->extra_len += q->dma_drain_size;
    }
    if (sg)
        sg_mark_end(sg);
    unsigned expected = (rq->internal_flags & RQ_SPECIAL_PAYLOAD) ? 1 : rq->phys_segments;
    WARN_ON(nsegs > expected);
    return int(nsegs);
}

}  // namespace varnu
