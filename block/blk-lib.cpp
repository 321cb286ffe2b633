// Range helpers: discard, write-same and zeroing bios over a sector range of a block device.
//
// Each helper builds a chain: every bio is chained to the next one (so the last completes
// only after all) and submitted, and the caller waits on the last one, which reports the
// first error of the chain.
#include <varnu/blkdev.h>

#include <varnu/bio.h>
#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/kernel.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_types.h>
#include <varnu/sched.h>

#include "blk.h"

namespace varnu {

namespace {

// Gives null for a missing device or one without a disk. The issuing functions turn that into
// -ENXIO before any of them reads the queue's limits.
request_queue* bdev_queue(block_device* bdev) { return bdev && bdev->bd_gendisk ? bdev->bd_gendisk->queue : nullptr; }

// The largest sector count whose byte size is a multiple of the logical block size and fits
// 32 bits.
u32 bio_allowed_max_sectors(request_queue* q)
{
    u32 lbs = q->limits.logical_block_size;
    // With 4096-byte blocks 0xffffffff is cut to 4294963200 bytes, or 8388600 sectors, so a full
    // piece ends on a block boundary and its byte size fits iter.size.
    return lbs ? (0xffffffffu / lbs * lbs) >> 9 : SECTORS_32BIT_MAX;
}

// -ENXIO, -EPERM, -EINVAL (misaligned), or 0.
int range_checks(block_device* bdev, request_queue* q, u64 sector, u64 nr_sects)
{
    if (!q)
        return -ENXIO;
    if (bdev_read_only(bdev))
        return -EPERM;
    // The mask works for power-of-two block sizes. 4096-byte blocks give 7: sector 8 with 16
    // sectors passes, sector 8 with 12 fails because 8 | 12 has bit 2 set. A length of zero
    // passes.
    u64 bs_mask = (queue_lbs(q) >> 9) - 1;
    if ((sector | nr_sects) & bs_mask)
        return -EINVAL;
    return 0;
}

// Moves a chain on by one bio. The returned bio is not submitted yet, so the caller can fill it
// in; prev goes out here and must be complete by now. A null prev starts a new chain.
bio* next_bio(bio* prev, unsigned nr_vecs, gfp_t gfp)
{
    bio* b = bio_alloc_bioset(gfp, nr_vecs, &fs_bio_set);
    if (b && prev) {
        // Chained before it is submitted: prev may complete at once, and b must already be waiting
        // for it.
        bio_chain(prev, b);
        (void)submit_bio(prev);
    }
    return b;
}

// Appends payload-free bios to the chain in *biop and leaves the last one unsubmitted for the
// caller. The queue must have passed range_checks, as it is not tested for null here.
int blkdev_issue_write_zeroes_bios(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio** biop, unsigned flags)
{
    request_queue* q = bdev_queue(bdev);
    u32 max = q->limits.max_write_zeroes_sectors;
    // Returned before a bio is allocated, so *biop is untouched and the caller can fall back to
    // zero pages on the same chain.
    if (!max)
        return -EOPNOTSUPP;
    bio* b = *biop;
    while (nr_sects) {
        b = next_bio(b, 0, gfp);
        if (!b)
            return -ENOMEM;
        b->iter.sector = sector;
        bio_point_at(b, bdev);
        b->op_flags = BIO_OP_WRITE_ZEROES | ((flags & ZEROOUT_NOUNMAP) ? BIO_OPF_NOUNMAP : 0);
        // A limit of 64 sectors cuts a range of 100 into pieces of 64 and 36.
        u64 piece = min(nr_sects, u64(max));
        b->iter.size = u32(piece << 9);
        sector += piece;
        nr_sects -= piece;
        cond_resched();
    }
    *biop = b;
    return 0;
}

// Writes zeroes as ordinary data: every vector points at the one shared zero page, so no buffer is
// allocated however long the range is.
int blkdev_issue_zero_pages_bios(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio** biop)
{
    struct page* zero = pfn_to_page(zero_pfn);
    bio* b = *biop;
    while (nr_sects) {
        // Rounds up to pages of 8 sectors: 9 sectors need two vectors, one of 4096 bytes and one
        // of 512.
        u64 pages = (nr_sects + 7) / 8;
        b = next_bio(b, unsigned(min(pages, u64(BIO_SET_MAX_VECS))), gfp);
        if (!b)
            return -ENOMEM;
        b->iter.sector = sector;
        bio_point_at(b, bdev);
        b->op_flags = BIO_OP_WRITE;
        while (nr_sects) {
            unsigned size = unsigned(min(u64(PAGE_SIZE), nr_sects << 9));
            unsigned added = bio_add_page(b, zero, size, 0);
            nr_sects -= added >> 9;
            sector += added >> 9;
            // A short add means this bio takes no more. The outer loop opens the next one at the
            // sector already advanced by what was added.
            if (added < size)
                break;
        }
        cond_resched();
    }
    *biop = b;
    return 0;
}

// Submits the last bio of a chain, waits for the chain and drops the bio: the error of
// building the chain, else that of its I/O.
int wait_chain(bio* b, int ret)
{
    if (b) {
        int wait = submit_bio_wait(b);
        // An error from building the chain wins over the I/O result, but the wait still happens,
        // so no bio of the chain is in flight on return.
        if (!ret)
            ret = wait;
        bio_put(b);
    }
    return ret;
}

}  // namespace

// Builds the discard chain without waiting: on success *biop holds the last bio, which the caller
// must submit. A caller may pass in an earlier chain to extend it.
int __blkdev_issue_discard(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags, bio** biop)
{
    request_queue* q = bdev_queue(bdev);
    if (!q)
        return -ENXIO;
    if (bdev_read_only(bdev))
        return -EPERM;
    u32 op;
    if (flags & DISCARD_FLAG_SECURE) {
        if (!queue_flag_test(QF_SECERASE, q))
            return -EOPNOTSUPP;
        op = BIO_OP_SECURE_ERASE;
    } else {
        if (!queue_flag_test(QF_DISCARD, q))
            return -EOPNOTSUPP;
        op = BIO_OP_DISCARD;
    }
    if (int err = range_checks(bdev, q, sector, nr_sects))
        return err;
    // An empty range is an error here, unlike in the zeroing helpers, where it succeeds without
    // I/O.
    if (!nr_sects)
        return -EINVAL;
    bio* b = *biop;
    // Pieces are bounded just by the 32-bit byte count; split_discard later cuts them to the
    // device's discard limit and granularity.
    const u32 max = bio_allowed_max_sectors(q);
    while (nr_sects) {
        u64 piece = min(nr_sects, u64(max));
        b = next_bio(b, 0, gfp);
        if (!b)
            return -ENOMEM;
        b->iter.sector = sector;
        bio_point_at(b, bdev);
        b->op_flags = op;
        b->iter.size = u32(piece << 9);
        sector += piece;
        nr_sects -= piece;
        cond_resched();
    }
    *biop = b;
    return 0;
}

int blkdev_issue_discard(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags)
{
    bio* b = nullptr;
    blk_plug plug;
    blk_start_plug(&plug);
    int ret = __blkdev_issue_discard(bdev, sector, nr_sects, gfp, flags, &b);
    if (!ret && b) {
        ret = submit_bio_wait(b);
        // A device that rejects the discard at completion counts as success, while -EOPNOTSUPP
        // from the queue flag checks above still reaches the caller.
        if (ret == -EOPNOTSUPP)
            ret = 0;
        bio_put(b);
    }
    blk_finish_plug(&plug);
    return ret;
}

// Has the device repeat one logical block, taken from the start of pg, over the range, and waits
// for the result.
int blkdev_issue_write_same(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp, struct page* pg)
{
    request_queue* q = bdev_queue(bdev);
    if (int err = range_checks(bdev, q, sector, nr_sects))
        return err;
    if (!q->limits.max_write_same_sectors)
        return -EOPNOTSUPP;
    const u32 max = bio_allowed_max_sectors(q);
    bio* b = nullptr;
    int ret = 0;
    blk_plug plug;
    blk_start_plug(&plug);
    while (nr_sects) {
        b = next_bio(b, 1, gfp);
        if (!b) {
            ret = -ENOMEM;
            break;
        }
        b->iter.sector = sector;
        bio_point_at(b, bdev);
        b->vec_count = 1;
        // The vector covers a single logical block while iter.size below covers the whole piece,
        // so the size of this bio is not the amount of memory behind it.
        b->io_vec[0] = {pg, queue_lbs(q), 0};
        b->op_flags = BIO_OP_WRITE_SAME;
        u64 piece = min(nr_sects, u64(max));
        b->iter.size = u32(piece << 9);
        sector += piece;
        nr_sects -= piece;
        cond_resched();
    }
    ret = wait_chain(b, ret);
    blk_finish_plug(&plug);
    return ret;
}

// Asynchronous form: the last bio stays in *biop for the caller to submit, so the fallback can
// react to a missing limit but not to an error the device reports later.
int __blkdev_issue_zeroout(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio** biop, unsigned flags)
{
    request_queue* q = bdev_queue(bdev);
    if (int err = range_checks(bdev, q, sector, nr_sects))
        return err;
    int ret = blkdev_issue_write_zeroes_bios(bdev, sector, nr_sects, gfp, biop, flags);
    if (ret != -EOPNOTSUPP || (flags & ZEROOUT_NOFALLBACK))
        return ret;
    return blkdev_issue_zero_pages_bios(bdev, sector, nr_sects, gfp, biop);
}

// Waits for the result, so it can also fall back after a failed I/O. The loop runs at most twice,
// as the second pass has try_write_zeroes cleared and returns.
int blkdev_issue_zeroout(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags)
{
    request_queue* q = bdev_queue(bdev);
    if (int err = range_checks(bdev, q, sector, nr_sects))
        return err;
    bool try_write_zeroes = q->limits.max_write_zeroes_sectors;
    for (;;) {
        bio* b = nullptr;
        int ret;
        blk_plug plug;
        blk_start_plug(&plug);
        if (try_write_zeroes)
            ret = blkdev_issue_write_zeroes_bios(bdev, sector, nr_sects, gfp, &b, flags);
        else if (!(flags & ZEROOUT_NOFALLBACK))
            ret = blkdev_issue_zero_pages_bios(bdev, sector, nr_sects, gfp, &b);
        else
            ret = -EOPNOTSUPP;
        ret = wait_chain(b, ret);
        blk_finish_plug(&plug);
        if (!ret || !try_write_zeroes)
            return ret;
        // The limit is read again because it may have dropped to zero since the first read; the
        // failure is then reported as lack of support. Without the flag, any error leads to the
        // second pass, which rewrites the range from its first sector.
        if (flags & ZEROOUT_NOFALLBACK)
            return q->limits.max_write_zeroes_sectors ? ret : -EOPNOTSUPP;
        // The device refused write zeroes after all: write zero pages once.
        try_write_zeroes = false;
    }
}

}  // namespace varnu
