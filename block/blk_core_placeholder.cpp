// The block layer's submission, queue references and freezing, per-task plugging and cache
// flushes.
//
// PLACEHOLDER until the block layer is built: no queue or disk exists, so no bio is ever
// submitted and no request is ever queued or in flight; a plug collects nothing and flushing
// it has nothing to hand on, freezing a queue has nothing to drain, and no device has a cache
// to flush.
#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>

#include <varnu/bitops.h>
#include <varnu/errno.h>

namespace varnu {

blk_cookie_t submit_bio(bio* b)
{
    return MQ_COOKIE_NONE;
}

blk_cookie_t generic_make_request(bio* b)
{
    return MQ_COOKIE_NONE;
}

bool blk_get_queue(request_queue* q)
{
    return !test_bit(QF_DYING, &q->queue_flags);
}

void blk_put_queue(request_queue* q) {}

void blk_mq_freeze_queue(request_queue* q) {}

void blk_mq_unfreeze_queue(request_queue* q) {}

void blk_stat_enable_accounting(request_queue* q)
{
    set_bit(QF_STATS, &q->queue_flags);
}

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
