// The test RAM disk (test_ramdisk.h): one tag set and queue per disk, requests served from
// the buffer inside queue_rq, completed at once or through the block softirq.
#include "test_ramdisk.h"

#include <asm/cacheflush.h>

#include <varnu/bio.h>
#include <varnu/blk-mq.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/filemap.h>
#include <varnu/kernel.h>
#include <varnu/mm_types.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu::test_ramdisk {

namespace {

// The driver's part of every request.
struct rd_cmd {
    // Carries the result from finish() to rd_complete(), since blk_mq_complete_request() takes no
    // status.
    blk_status_t status;
};

ramdisk* of_hctx(blk_mq_hctx* hctx) { return static_cast<ramdisk*>(hctx->driver_data); }
// The time-out operation gets no hctx, so the disk is reached through the tag set's driver_data,
// set in ramdisk_create().
ramdisk* of_queue(request_queue* q) { return static_cast<ramdisk*>(q->tag_set->driver_data); }

// The first fault covering the request's start sector that has uses left; it is used up.
// A write-error fault is passed over by requests that do not write.
fault* take_fault(ramdisk* rd, u64 sector, bool write)
{
    // Faults are tried in the order they were added, so of two that overlap the later one waits
    // until the earlier is used up.
    for (unsigned i = 0; i < rd->nr_faults; i++) {
        fault& f = rd->faults[i];
        // The request's length plays no part: one of 8 sectors from sector 6 misses a fault on [8,
        // 8].
        if (!f.count || sector < f.first || sector > f.last)
            continue;
        // Tested before the count drops, so a read does not use up a write-error fault.
        if (f.kind == fault_kind::write_error && !write)
            continue;
        // A count of 2 goes to 1, then 0, and is skipped from then on; a negative count is left as
        // it is and does not run out.
        if (f.count > 0)
            f.count--;
        return &f;
    }
    return nullptr;
}

// Copies up to `limit` bytes of the request's data between the buffer and its pages.
void transfer(ramdisk* rd, request* rq, unsigned limit)
{
    const bool write = op_writes(rq->op_flags);
    // What one bio leaves of the limit passes to the next: with a limit of 1024, a 512-byte bio
    // leaves 512 for the bio after it.
    for (bio* b = rq->bio_head; b && limit; b = b->next)
        limit = ramdisk_copy_bio(rd, b, write, limit);
}

void zero_range(ramdisk* rd, request* rq)
{
    u64 pos = rq->sector << 9;
    // Guards the subtraction below from wrapping. On a 4096-byte disk, 2048 bytes from sector 6
    // (byte 3072) clear just the last 1024.
    if (pos < rd->bytes)
        memset(rd->mem + pos, 0, size_t(min(u64(rq->data_len), rd->bytes - pos)));
}

void finish(ramdisk* rd, request* rq, blk_status_t status)
{
    if (rd->cfg.defer_completion) {
        // Stored before the completion call, because rd_complete() may run as soon as that is
        // made.
        static_cast<rd_cmd*>(blk_mq_rq_cmd(rq))->status = status;
        blk_mq_complete_request(rq);
    } else {
        blk_mq_end_request(rq, status);
    }
}

blk_status_t rd_queue_rq(blk_mq_hctx* hctx, const blk_mq_issue_args* args)
{
    ramdisk* rd = of_hctx(hctx);
    request* rq = args->rq;
    if (rd->log_len < LOG_SIZE)
        rd->log[rd->log_len] = {rq->op_flags, rq->sector, rq->data_len};
    // Counts on past LOG_SIZE, so a test can tell how many requests came even when the log is
    // full. A busy request that is issued again counts again.
    rd->log_len++;
    fault* f = take_fault(rd, rq->sector, op_writes(rq->op_flags));
    // A busy answer must come before blk_mq_start_request(): the block layer keeps the request and
    // issues it later, which takes another use of the fault.
    if (f && f->kind == fault_kind::busy)
        return f->status;
    blk_mq_start_request(rq);
    if (f && f->kind == fault_kind::stall) {
        // Started but not ended, the request stays on this list until rd_timeout() or
        // ramdisk_finish_stalled() takes it off.
        list_push_back(&rq->queue_link, &rd->stalled);
        return BLK_STATUS_OK;
    }
    switch (rq_op_number(rq)) {
    case BIO_OP_READ:
    case BIO_OP_WRITE:
        // A fault whose bytes reach the request's length has no effect here beyond its used count;
        // the request is served whole.
        if (f && f->kind == fault_kind::short_completion && f->bytes < rq->data_len) {
            transfer(rd, rq, f->bytes);
            // True while data is left: of 4096 bytes with a fault of 1024, the first 1024 end here
            // and 3072 are requeued.
            if (blk_update_request(rq, BLK_STATUS_OK, f->bytes)) {
                blk_mq_requeue_request(rq, true);
                return BLK_STATUS_OK;
            }
            __blk_mq_end_request(rq, BLK_STATUS_OK);
            return BLK_STATUS_OK;
        }
        // Runs under an error fault too, so the data has moved even though the request then ends
        // with the fault's status.
        transfer(rd, rq, rq->data_len);
        break;
    case BIO_OP_DISCARD:
    case BIO_OP_SECURE_ERASE:
    case BIO_OP_WRITE_ZEROES:
        zero_range(rd, rq);
        break;
    default:
        break;
    }
    finish(rd, rq, f && (f->kind == fault_kind::error || f->kind == fault_kind::write_error) ? f->status : BLK_STATUS_OK);
    return BLK_STATUS_OK;
}

void rd_complete(request* rq) { blk_mq_end_request(rq, static_cast<rd_cmd*>(blk_mq_rq_cmd(rq))->status); }

int rd_timeout(request* rq, bool)
{
    ramdisk* rd = of_queue(rq->queue);
    rd->timeouts++;
    // The request stays on the stalled list, so ramdisk_finish_stalled() can still end it.
    if (rd->cfg.timeout_resets)
        return MQ_TIMEOUT_RESET_TIMER;
    // Off the list before it ends, since an ended request's memory may be reused and the list must
    // not still point to it.
    list_unlink_init(&rq->queue_link);
    blk_mq_end_request(rq, BLK_STATUS_TIMEOUT);
    return MQ_TIMEOUT_DONE;
}

int rd_init_hctx(blk_mq_hctx* hctx, void* data, unsigned)
{
    hctx->driver_data = data;
    return 0;
}

const blk_mq_ops rd_mq_ops = {
    .queue_rq = rd_queue_rq,
    .timeout = rd_timeout,
    .complete = rd_complete,
    .init_hctx = rd_init_hctx,
};

// Serves a page without a request, so neither the log nor the faults see it.
int rd_rw_page(block_device* bdev, u64 sector, struct page* pg, unsigned op)
{
    ramdisk* rd = static_cast<ramdisk*>(bdev->bd_gendisk->private_data);
    u64 pos = sector << 9;
    // The whole page must fit: with 4 KiB pages, a 64 KiB disk takes start sectors up to 120.
    if (pos + PAGE_SIZE > rd->bytes)
        return -EIO;
    const bool write = op_writes(op);
    if (write)
        memcpy(rd->mem + pos, page_address(pg), PAGE_SIZE);
    else
        memcpy(page_address(pg), rd->mem + pos, PAGE_SIZE);
    page_endio(pg, write, 0);
    return 0;
}

const block_device_operations rd_fops = {};
const block_device_operations rd_fops_pages = {.rw_page = rd_rw_page};

}  // namespace

unsigned ramdisk_copy_bio(ramdisk* rd, bio* b, bool write, unsigned limit)
{
    u64 pos = b->iter.sector << 9;
    // Walks a copy of the iterator, leaving the bio's own position for the block layer to advance
    // on completion.
    for (bvec_iter it = b->iter; it.size && limit;) {
        bvec piece = bio_iter_piece(b, it);
        unsigned len = min(piece.len, limit);
        char* data = static_cast<char*>(kmap(piece.page)) + piece.offset;
        // A piece that would cross the end of the buffer is not copied at all, yet it still counts
        // against the limit.
        if (pos + len <= rd->bytes) {
            if (write)
                memcpy(rd->mem + pos, data, len);
            else
                memcpy(data, rd->mem + pos, len);
            // A read has just written the page through its kernel mapping, and the flush keeps
            // other mappings of it coherent.
            if (!write)
                flush_dcache_page(piece.page);
        }
        pos += len;
        limit -= len;
        bio_iter_forward(b, &it, len);
    }
    return limit;
}

ramdisk* ramdisk_create(void* mem, u64 bytes, const config& cfg, const char* name)
{
    auto* rd = static_cast<ramdisk*>(kzalloc(sizeof(ramdisk), GFP_KERNEL));
    if (!rd)
        return ERR_PTR<ramdisk>(-ENOMEM);
    rd->mem = static_cast<char*>(mem);
    rd->bytes = bytes;
    rd->cfg = cfg;
    list_init(&rd->stalled);
    blk_mq_tag_set* set = &rd->set;
    set->ops = &rd_mq_ops;
    set->nr_hw_queues = cfg.nr_hw_queues;
    set->nr_maps = 1;
    set->queue_depth = cfg.queue_depth;
    set->reserved_tags = cfg.reserved_tags;
    set->cmd_size = sizeof(rd_cmd);
    set->numa_node = -1;
    set->flags = MQ_SET_SHOULD_MERGE;
    // Must be set before the queue is made, as rd_init_hctx() hands it to each hardware context.
    set->driver_data = rd;
    int err = blk_mq_alloc_tag_set(set);
    if (err) {
        kfree(rd);
        return ERR_PTR<ramdisk>(err);
    }
    rd->queue = blk_mq_init_queue(set);
    if (IS_ERR(rd->queue)) {
        err = int(PTR_ERR(rd->queue));
        blk_mq_free_tag_set(set);
        kfree(rd);
        return ERR_PTR<ramdisk>(err);
    }
    request_queue* q = rd->queue;
    blk_queue_write_cache(q, cfg.write_cache, cfg.fua);
    if (cfg.discard) {
        blk_queue_flag_set(QF_DISCARD, q);
        blk_queue_max_discard_sectors(q, 0x400000);
        blk_queue_max_write_zeroes_sectors(q, 0x400000);
        q->limits.discard_granularity = 512;
    }
    blk_queue_flag_set(QF_NONROT, q);

    // The disk record from disk allocation; the disk is not announced.
    gendisk* disk = alloc_disk(int(cfg.minors));
    // Each failure undoes the earlier steps in reverse order; the buffer stays the caller's.
    if (!disk) {
        blk_cleanup_queue(q);
        blk_mq_free_tag_set(set);
        kfree(rd);
        return ERR_PTR<ramdisk>(-ENOMEM);
    }
    snprintf(disk->disk_name, DISK_NAME_LEN, "%s", name);
    disk->minors = int(cfg.minors);
    disk->fops = cfg.direct_pages ? &rd_fops_pages : &rd_fops;
    disk->queue = q;
    disk->private_data = rd;
    // Capacity is in 512-byte sectors, so a tail shorter than that is not reachable.
    disk_set_capacity(disk, bytes >> 9);
    rd->disk = disk;
    return rd;
}

// Stalled requests end first, because queue cleanup waits for requests in flight. The buffer is
// not freed here; its owner may release it afterwards.
void ramdisk_destroy(ramdisk* rd)
{
    (void)ramdisk_finish_stalled(rd, BLK_STATUS_IO);
    blk_cleanup_queue(rd->queue);
    blk_mq_free_tag_set(&rd->set);
    // Never announced: the record holds no reference on the queue for its release to drop.
    rd->disk->queue = nullptr;
    put_disk(rd->disk);
    kfree(rd);
}

void ramdisk_add_fault(ramdisk* rd, const fault& f)
{
    // Spent faults keep their slots, so a disk takes MAX_FAULTS in its lifetime and further ones
    // are dropped silently.
    if (rd->nr_faults < MAX_FAULTS)
        rd->faults[rd->nr_faults++] = f;
}

unsigned ramdisk_finish_stalled(ramdisk* rd, blk_status_t status)
{
    unsigned n = 0;
    while (!list_empty(&rd->stalled)) {
        request* rq = list_first_entry(&rd->stalled, &request::queue_link);
        list_unlink_init(&rq->queue_link);
        blk_mq_end_request(rq, status);
        n++;
    }
    return n;
}

}  // namespace varnu::test_ramdisk
