// Queue limits: the defaults, the setters drivers call, and stacking one device's limits
// into another's. Setters correct out-of-range values to the documented minimum with a
// message instead of failing.
#include <varnu/blkdev.h>

#include <varnu/backing-dev.h>
#include <varnu/bug.h>
#include <varnu/dma-mapping.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/genhd.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/math.h>
#include <varnu/mm_types.h>
#include <varnu/printk.h>

#include "blk.h"

namespace varnu {

// Highest page frame numbers, inclusive; both get the same value at init.
unsigned long blk_max_low_pfn;
unsigned long blk_max_pfn;

namespace {

// Combines two limits where 0 means "not set": 0 and 255 give 255, 128 and 255 give 128, and only
// two zeros give 0.
template <typename T>
T min_nonzero(T a, T b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return a < b ? a : b;
}

// Clearing the lowest set bit leaves nothing only for a power of two: 8 & 7 is 0, 12 & 11 is 8.
// Zero needs its own test, as it would pass.
constexpr bool power_of_two(u32 n) { return n && !(n & (n - 1)); }

}  // namespace

int block_bounce_limits_init()
{
    blk_max_low_pfn = max_mapnr - 1;
    blk_max_pfn = max_mapnr - 1;
    return 0;
}
subsys_initcall(block_bounce_limits_init);

// Conservative start for a real device: optional operations such as discard, write-same and
// write-zeroes begin at 0, which means unsupported until a driver sets them.
void blk_set_default_limits(queue_limits* lim)
{
    lim->max_segments = LIM_MAX_SEGMENTS;
    lim->max_discard_segments = 1;
    lim->max_integrity_segments = 0;
    lim->seg_boundary_mask = 0xffffffffu;
    lim->virt_boundary_mask = 0;
    lim->max_segment_size = LIM_MAX_SEGMENT_SIZE;
    lim->max_sectors = lim->max_hw_sectors = LIM_SAFE_MAX_SECTORS;
    lim->max_dev_sectors = 0;
    lim->chunk_sectors = 0;
    lim->max_write_same_sectors = 0;
    lim->max_write_zeroes_sectors = 0;
    lim->max_discard_sectors = 0;
    lim->max_hw_discard_sectors = 0;
    lim->discard_granularity = 0;
    lim->discard_alignment = 0;
    lim->discard_misaligned = 0;
    lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
    lim->io_opt = 0;
    lim->bounce_pfn = 0xffffffffu;
    lim->alignment_offset = 0;
    lim->misaligned = 0;
    lim->zoned = ZONED_NONE;
}

// Start for a device built on others: limits begin as wide as possible so that blk_stack_limits
// can only narrow them to what the lower devices allow.
void blk_set_stacking_limits(queue_limits* lim)
{
    blk_set_default_limits(lim);
    lim->max_segments = 0xffff;
    lim->max_discard_segments = 0xffff;
    lim->max_hw_sectors = 0xffffffffu;
    lim->max_segment_size = 0xffffffffu;
    lim->max_sectors = 0xffffffffu;
    lim->max_dev_sectors = 0xffffffffu;
    // These two are stacked with a plain minimum, so the default 0 would stay 0 whatever the lower
    // devices support.
    lim->max_write_same_sectors = 0xffffffffu;
    lim->max_write_zeroes_sectors = 0xffffffffu;
}

void blk_queue_bounce_limit(request_queue* q, u64 max_addr)
{
    // Turns the highest reachable address into a page frame number; with 4096-byte pages,
    // 0xffffffff becomes 0xfffff. Bounce pages come from the DMA zone only when that lies below
    // the last page of memory.
    q->limits.bounce_pfn = u32(max_addr >> PAGE_SHIFT);
    q->bounce_gfp = GFP_NOIO;
    if (q->limits.bounce_pfn < blk_max_low_pfn)
        q->bounce_gfp |= GFP_DMA;
}

void blk_queue_max_hw_sectors(request_queue* q, u32 sectors)
{
    // Widened to 64 bits first, because shifting a large sector count left by 9 would overflow 32
    // bits and look too small.
    if ((u64(sectors) << 9) < PAGE_SIZE) {
        sectors = PAGE_SIZE >> 9;
        printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_hw_sectors", int(sectors));
    }
    queue_limits* lim = &q->limits;
    lim->max_hw_sectors = sectors;
    // The soft limit is the smallest of the hardware limit, the device's own limit if it has one,
    // and the general cap. io_pages restates it in pages, so both must change together.
    u32 soft = min_nonzero(sectors, lim->max_dev_sectors);
    lim->max_sectors = min(soft, LIM_MAX_SECTORS_CAP);
    if (q->backing_dev_info)
        q->backing_dev_info->io_pages = lim->max_sectors >> (PAGE_SHIFT - 9);
}

void blk_queue_chunk_sectors(request_queue* q, u32 sectors)
{
    // Zero is refused too, so a queue without chunks must leave the default rather than call this.
    BUG_ON(!power_of_two(sectors));
    q->limits.chunk_sectors = sectors;
}

// Sets both the hardware ceiling and the value in use; 0 turns discards off.
void blk_queue_max_discard_sectors(request_queue* q, u32 sectors)
{
    q->limits.max_hw_discard_sectors = sectors;
    q->limits.max_discard_sectors = sectors;
}

void blk_queue_max_write_same_sectors(request_queue* q, u32 sectors) { q->limits.max_write_same_sectors = sectors; }
void blk_queue_max_write_zeroes_sectors(request_queue* q, u32 sectors) { q->limits.max_write_zeroes_sectors = sectors; }
void blk_queue_max_discard_segments(request_queue* q, u16 segments) { q->limits.max_discard_segments = segments; }

void blk_queue_max_segments(request_queue* q, u16 segments)
{
    if (!segments) {
        segments = 1;
        printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segments", 1);
    }
    q->limits.max_segments = segments;
}

// Raises sizes below a page to one page. Called after blk_queue_virt_boundary set a mask, it warns
// but still stores the size.
void blk_queue_max_segment_size(request_queue* q, u32 size)
{
    if (size < PAGE_SIZE) {
        size = PAGE_SIZE;
        printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segment_size", int(size));
    }
    // A virtual boundary already makes segments as large as they can be.
    WARN_ON_ONCE(q->limits.virt_boundary_mask);
    q->limits.max_segment_size = size;
}

void blk_queue_segment_boundary(request_queue* q, u32 mask)
{
    // The mask is the boundary minus one, so the smallest value accepted is one page minus one,
    // 0xfff with 4096-byte pages.
    if (mask < PAGE_SIZE - 1) {
        mask = PAGE_SIZE - 1;
        printk(KERN_INFO "%s: set to minimum %lx\n", "blk_queue_segment_boundary", (unsigned long)mask);
    }
    q->limits.seg_boundary_mask = mask;
}

// A nonzero mask also lifts the segment size limit to its maximum. Clearing the mask later does
// not bring the earlier size back.
void blk_queue_virt_boundary(request_queue* q, u32 mask)
{
    q->limits.virt_boundary_mask = mask;
    if (mask)
        q->limits.max_segment_size = 0xffffffffu;
}

// Keeps logical <= physical <= io_min by raising the larger ones as needed: from the defaults,
// 4096 makes all three 4096. Nothing is lowered, so going back to 512 leaves the other two at
// 4096.
void blk_queue_logical_block_size(request_queue* q, u32 size)
{
    queue_limits* lim = &q->limits;
    lim->logical_block_size = size;
    if (lim->physical_block_size < size)
        lim->physical_block_size = size;
    if (lim->io_min < lim->physical_block_size)
        lim->io_min = lim->physical_block_size;
}

void blk_queue_physical_block_size(request_queue* q, u32 size)
{
    queue_limits* lim = &q->limits;
    // A physical block cannot be smaller than a logical one: asking for 512 with 4096-byte logical
    // blocks stores 4096.
    lim->physical_block_size = max(size, lim->logical_block_size);
    if (lim->io_min < lim->physical_block_size)
        lim->io_min = lim->physical_block_size;
}

void blk_queue_alignment_offset(request_queue* q, u32 offset)
{
    // Reduces the offset modulo the physical block size, so that size must be set first and be a
    // power of two: 7168 with 4096-byte blocks becomes 3072.
    q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
    q->limits.misaligned = 0;
}

// The hint is raised to cover both block sizes, so a request for 0 ends up as the larger of them.
void blk_limits_io_min(queue_limits* lim, u32 min_size)
{
    lim->io_min = min_size;
    if (lim->io_min < lim->logical_block_size)
        lim->io_min = lim->logical_block_size;
    if (lim->io_min < lim->physical_block_size)
        lim->io_min = lim->physical_block_size;
}

void blk_queue_io_min(request_queue* q, u32 min_size) { blk_limits_io_min(&q->limits, min_size); }
void blk_limits_io_opt(queue_limits* lim, u32 opt) { lim->io_opt = opt; }
void blk_queue_io_opt(request_queue* q, u32 opt) { blk_limits_io_opt(&q->limits, opt); }

// The mask only grows, so several layers can each state their need without undoing another's.
void blk_queue_update_dma_pad(request_queue* q, u32 mask)
{
    if (mask > q->dma_pad_mask)
        q->dma_pad_mask = mask;
}

// Also grows only; a mask larger than a page is treated as a programming error.
void blk_queue_update_dma_alignment(request_queue* q, u32 mask)
{
    BUG_ON(mask > PAGE_SIZE);
    if (mask > q->dma_alignment)
        q->dma_alignment = mask;
}

// Gives up one segment to hold the drain buffer, so at least two are needed to leave one for data.
// Set the segment limit before this call, since blk_queue_max_segments would overwrite the reduced
// count. The buffer is kept by pointer and must outlive its use by the queue.
int blk_queue_dma_drain(request_queue* q, drain_needed_fn fn, void* buf, u32 size)
{
    if (q->limits.max_segments < 2)
        return -EINVAL;
    q->limits.max_segments--;
    q->dma_drain_needed = fn;
    q->dma_drain_buffer = buf;
    q->dma_drain_size = size;
    return 0;
}

// Returns false and changes nothing when the device reports no merge boundary; otherwise it
// installs that boundary, with the effect on segment size that brings.
bool blk_queue_can_use_dma_map_merging(request_queue* q, device* dev)
{
    unsigned long boundary = dma_get_merge_boundary(dev);
    if (!boundary)
        return false;
    blk_queue_virt_boundary(q, u32(boundary));
    return true;
}

// ---- stacking ----

namespace {

// The misalignment of a device at `start` (sectors) within its preferred granularity (bytes).
u32 queue_limit_alignment_offset(const queue_limits* lim, u64 start)
{
    u32 granularity = max(lim->physical_block_size, lim->io_min);
    u32 misalignment = u32((start % (granularity >> 9)) << 9);
    // Example: granularity 4096, alignment_offset 0, start 63. 63 % 8 is 7 sectors, or 3584 bytes,
    // and the result is 512: the next aligned byte lies one sector on, at sector 64. Adding the
    // granularity first keeps the unsigned subtraction from wrapping.
    return (granularity + lim->alignment_offset - misalignment) % granularity;
}

u32 queue_limit_discard_alignment(const queue_limits* lim, u64 start)
{
    // A granularity under one sector would become 0 after the shift and then be used as a divisor.
    if (!lim->max_discard_sectors || lim->discard_granularity < 512)
        return 0;
    u32 granularity = lim->discard_granularity >> 9;
    u32 offset = u32(start % granularity);
    // Worked in sectors and returned in bytes: a granularity of 2048 sectors, no alignment and
    // start 63 give 1985 sectors, or 1016320 bytes.
    return u32(((granularity + (lim->discard_alignment >> 9) - offset) % granularity) << 9);
}

}  // namespace

// Narrows t so that it also suits b, whose data begins at sector `start`. Returns -1 if the two do
// not line up, but t is still updated in full and remains usable.
int blk_stack_limits(queue_limits* t, const queue_limits* b, u64 start)
{
    int ret = 0;
    t->max_sectors = min_nonzero(t->max_sectors, b->max_sectors);
    t->max_hw_sectors = min_nonzero(t->max_hw_sectors, b->max_hw_sectors);
    t->max_dev_sectors = min_nonzero(t->max_dev_sectors, b->max_dev_sectors);
    // Here 0 means "unsupported" rather than "no limit", so one lower device without the operation
    // disables it for the whole stack.
    t->max_write_same_sectors = min(t->max_write_same_sectors, b->max_write_same_sectors);
    t->max_write_zeroes_sectors = min(t->max_write_zeroes_sectors, b->max_write_zeroes_sectors);
    t->bounce_pfn = min_nonzero(t->bounce_pfn, b->bounce_pfn);
    t->seg_boundary_mask = min_nonzero(t->seg_boundary_mask, b->seg_boundary_mask);
    t->virt_boundary_mask = min_nonzero(t->virt_boundary_mask, b->virt_boundary_mask);
    t->max_segments = min_nonzero(t->max_segments, b->max_segments);
    t->max_discard_segments = min_nonzero(t->max_discard_segments, b->max_discard_segments);
    t->max_integrity_segments = min_nonzero(t->max_integrity_segments, b->max_integrity_segments);
    t->max_segment_size = min_nonzero(t->max_segment_size, b->max_segment_size);
    t->misaligned |= b->misaligned;

    u32 alignment = queue_limit_alignment_offset(b, start);
    // Must run before the block sizes below are merged, as it compares t's old granularity with
    // b's. With 4096 bytes on both sides and offsets 0 and 512, 4608 % 4096 is 512, so they are
    // misaligned; with 512 on top, 4608 % 512 is 0 and they fit.
    if (t->alignment_offset != alignment) {
        u32 top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
        u32 bottom = max(b->physical_block_size, b->io_min) + alignment;
        if (max(top, bottom) % min(top, bottom)) {
            t->misaligned = 1;
            ret = -1;
        }
    }

    t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
    t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
    t->io_min = max(t->io_min, b->io_min);
    // The least common multiple suits both devices: 65536 and 98304 give 196608. A side without a
    // preference is ignored.
    t->io_opt = lcm_not_zero(t->io_opt, b->io_opt);

    // The next three checks build on each other: physical must be a multiple of logical, then
    // io_min and io_opt of the physical size just settled. A value that fails falls back to the
    // size below it, or to 0 for io_opt.
    if (t->physical_block_size & (t->logical_block_size - 1)) {
        t->physical_block_size = t->logical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_min & (t->physical_block_size - 1)) {
        t->io_min = t->physical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_opt & (t->physical_block_size - 1)) {
        t->io_opt = 0;
        t->misaligned = 1;
        ret = -1;
    }

    t->raid_partial_stripes_expensive = max(t->raid_partial_stripes_expensive, b->raid_partial_stripes_expensive);

    t->alignment_offset = lcm_not_zero(t->alignment_offset, alignment) % max(t->physical_block_size, t->io_min);
    // The combined offset must still fall on a logical block: 512 is fine with 512-byte blocks but
    // misaligned with 4096-byte ones.
    if (t->alignment_offset & (t->logical_block_size - 1)) {
        t->misaligned = 1;
        ret = -1;
    }

    u32 lbs_sectors = t->logical_block_size >> 9;
    u32* rounded_limits[] = {&t->max_sectors, &t->max_hw_sectors, &t->max_dev_sectors};
    for (u32* limit : rounded_limits) {
        // Rounds down to whole logical blocks, so the largest request never ends inside one: 255
        // sectors with 4096-byte blocks become 248. One page is the floor.
        u32 rounded = *limit / lbs_sectors * lbs_sectors;
        *limit = max(rounded, u32(PAGE_SIZE >> 9));
    }

    // A lower device without discard leaves the stack's discard limits alone, so support on one
    // device is enough to keep them.
    if (b->discard_granularity) {
        u32 bottom_alignment = queue_limit_discard_alignment(b, start);
        // The first discard-capable device is taken as it is, because t has no granularity to
        // compare with yet.
        if (t->discard_granularity != 0 && t->discard_alignment != bottom_alignment) {
            u32 top = t->discard_granularity + t->discard_alignment;
            u32 bottom = b->discard_granularity + bottom_alignment;
            if ((max(top, bottom) % min(top, bottom)) != 0)
                t->discard_misaligned = 1;
        }
        t->max_discard_sectors = min_nonzero(t->max_discard_sectors, b->max_discard_sectors);
        t->max_hw_discard_sectors = min_nonzero(t->max_hw_discard_sectors, b->max_hw_discard_sectors);
        t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
        // The granularity is merged just above so that this divisor cannot be 0.
        t->discard_alignment = lcm_not_zero(t->discard_alignment, bottom_alignment) % t->discard_granularity;
    }

    if (b->chunk_sectors)
        t->chunk_sectors = min_nonzero(t->chunk_sectors, b->chunk_sectors);
    return ret;
}

// The result is dropped, but a mismatch can still be read from t's misaligned flag.
void blk_queue_stack_limits(request_queue* t, request_queue* b) { (void)blk_stack_limits(&t->limits, &b->limits, 0); }

int bdev_stack_limits(queue_limits* t, block_device* bdev, u64 start)
{
    request_queue* bq = bdev->bd_gendisk->queue;
    // `start` is relative to the partition, while alignment is counted from the beginning of the
    // disk, so the partition's first sector is added.
    start += bdev->bd_part_rec ? bdev->bd_part_rec->start : 0;
    return blk_stack_limits(t, &bq->limits, start);
}

void disk_stack_limits(gendisk* disk, block_device* bdev, u64 offset)
{
    request_queue* t = disk->queue;
    // `offset` is in bytes, unlike the sector counts taken by the functions above. Misalignment
    // costs only a warning; the limits are already stacked.
    if (bdev_stack_limits(&t->limits, bdev, offset >> 9) < 0) {
        char top[DISK_NAME_LEN], bottom[DISK_NAME_LEN];
        disk_part_name(disk, 0, top);
        disk_part_name(bdev->bd_gendisk, bdev->bd_part_index, bottom);
        printk(KERN_NOTICE "%s: Warning: Device %s is misaligned\n", top, bottom);
    }
    // Stacking may have lowered max_sectors, so the page count derived from it is refreshed: 1024
    // sectors are 128 pages of 4096 bytes.
    t->backing_dev_info->io_pages = t->limits.max_sectors >> (PAGE_SHIFT - 9);
}

}  // namespace varnu
