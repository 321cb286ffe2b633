// The block layer's per-task plugging and cache flushes.
//
// PLACEHOLDER until the block layer is built: no request is ever queued, so a plug collects
// nothing and flushing it has nothing to hand on, and no device has a cache to flush.
#include <varnu/blkdev.h>

#include <varnu/errno.h>

namespace varnu {

void blk_start_plug(blk_plug* plug)
{
    list_init(&plug->mq_list);
    list_init(&plug->cb_list);
    plug->rq_count = 0;
    plug->multiple_queues = false;
}

void blk_finish_plug(blk_plug* plug) {}

void blk_flush_plug_requests(blk_plug* plug, bool from_schedule) {}

void blk_schedule_flush_plug(task_struct* tsk) {}

int blkdev_issue_flush(block_device* bdev, gfp_t gfp, u64* error_sector)
{
    return bdev && bdev->bd_gendisk ? 0 : -ENXIO;
}

}  // namespace varnu
