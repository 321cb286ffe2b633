// The block layer's per-task plugging and cache flushes.
//
// PLACEHOLDER until the block layer is built: no request is ever queued, so a plug collects
// nothing and flushing it has nothing to hand on, and no device has a cache to flush.
#include <varnu/blkdev.h>

#include <varnu/errno.h>

namespace varnu {

void blk_start_plug(blk_plug* plug)
{
    plug->pending = 0;
}

void blk_finish_plug(blk_plug* plug) {}

void blk_flush_plug_requests(task_struct* task, bool from_schedule) {}

int blkdev_issue_flush(block_device* bdev, gfp_t gfp, u64* error_sector)
{
    return bdev && bdev->bd_disk ? 0 : -ENXIO;
}

}  // namespace varnu
