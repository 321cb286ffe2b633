// Direct I/O over extents: bios straight between the caller's iterator and the extents'
// blocks, bypassing the page cache, completed before returning or through the control block.
//
// A request holds one reference for the submitter and one per bio in flight. Bio completion
// runs in interrupt context and touches only the references, the first error and the waiting
// task; whoever drops the last reference finishes the request (the submitter, the last bio of
// a read, or the superblock's direct-I/O workqueue for an asynchronous write). An asynchronous
// submitter never touches the request after dropping its reference.
#include "iomap_internal.h"

#include <varnu/bio.h>
#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/genhd.h>
#include <varnu/bug.h>
#include <varnu/direct-io.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/iov_iter.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>
#include <varnu/writeback.h>

namespace varnu {

using namespace iomap_detail;

namespace {

// These private bits share one word with the IOMAP_DIO_* bits that iomap_dio_bio_extent sets and
// end_io receives, so a new bit must not collide with either group.
constexpr u32 DIO_FUA = 0x10000000;
constexpr u32 DIO_NEED_SYNC = 0x20000000;
constexpr u32 DIO_WRITE = 0x40000000;
constexpr u32 DIO_DIRTY_PAGES = 0x80000000;

// Allocated by iomap_dio_rw and freed by iomap_dio_finish, or directly by iomap_dio_rw when it
// gives up before i_dio_count is raised.
struct iomap_direct_req {
    kiocb* iocb;
    const iomap_dio_hooks* hooks;
    // Size of the file when the request began; reads are cut to it even if the file grows
    // meanwhile.
    s64 file_size;
    s64 size;
    atomic_t references;
    u32 flags;
    int error;
    bool wait_for_completion;
    // The two views overlap. Queueing the work overwrites the submit fields, so it may happen only
    // once the submitter has copied the cookie and queue into the control block and dropped its
    // reference.
    union {
        struct {
            iov_iter* iter;
            task_struct* waiter;  // cleared by the last completion
            request_queue* last_queue;
            blk_cookie_t cookie;
        } submit;
        work_item work;
    };
};

inode* inode_of(const iomap_direct_req* dio) { return dio->iocb->ki_filp->f_mapping->host; }

// The exchange succeeds only while the field is still 0, so the first error stays and later ones
// are dropped, even when bios fail at the same time on several processors.
void set_error(iomap_direct_req* dio, int err)
{
    int zero = 0;
    try_cmpxchg(&dio->error, &zero, err);
}

// Runs once, after the last reference is gone. The result is a byte count or a negative error, and
// the file position moves only when neither a bio nor the hook reported an error.
ssize_t iomap_dio_finish(iomap_direct_req* dio)
{
    kiocb* iocb = dio->iocb;
    inode* ino = inode_of(dio);
    s64 offset = iocb->ki_pos;
    ssize_t ret = dio->error;
    if (dio->hooks && dio->hooks->end_io)
        ret = dio->hooks->end_io(iocb, s32(dio->size), int(ret), dio->flags);
    if (!ret) {
        ret = ssize_t(dio->size);
        // Device reads cover whole blocks and may pass the end of the file. With file_size 5000, a
        // 4096-byte read at 4096 reports 904 bytes and leaves the position at 5000.
        if (!(dio->flags & DIO_WRITE) && offset + ret > dio->file_size)
            ret = ssize_t(max<s64>(0, dio->file_size - offset));
        iocb->ki_pos += ret;
    }
    // After the hook: the file system may have converted unwritten extents there, and reads
    // or faults may have brought pages of the range in meanwhile.
    if (!dio->error && (dio->flags & DIO_WRITE) && ino->i_mapping->nr_pages) {
        int err = invalidate_inode_pages2_range(ino->i_mapping, (unsigned long)(offset >> PAGE_SHIFT),
                                                (unsigned long)((offset + dio->size - 1) >> PAGE_SHIFT));
        if (err)
            dio_warn_stale_pagecache(iocb->ki_filp);
    }
    // The position has already moved by ret, so the written range is ki_pos - ret to ki_pos - 1.
    // Without KI_SYNC the last argument is true and asks for a data-only sync.
    if (ret > 0 && (dio->flags & DIO_NEED_SYNC) && (iocb->ki_flags & KI_DSYNC)) {
        int err = vfs_fsync_range(iocb->ki_filp, iocb->ki_pos - ret, iocb->ki_pos - 1,
                                  !(iocb->ki_flags & KI_SYNC));
        if (err)
            ret = err;
    }
    // Pairs with the increment of i_dio_count in iomap_dio_rw. It comes after the hook and the
    // sync, so whoever waits for the count to fall sees their effects too.
    inode_dio_end(ino);
    kfree(dio);
    return ret;
}

void iomap_dio_finish_work(work_item* work)
{
    auto* dio = container_of(work, &iomap_direct_req::work);
    // Saved first, because iomap_dio_finish frees the request that holds the pointer.
    kiocb* iocb = dio->iocb;
    ssize_t ret = iomap_dio_finish(dio);
    iocb->ki_complete(iocb, long(ret), 0);
}

void iomap_dio_bio_done(bio* b)
{
    auto* dio = static_cast<iomap_direct_req*>(b->private_data);
    // Read before the reference is dropped; afterwards another context may already have freed the
    // request.
    const bool dirty = dio->flags & DIO_DIRTY_PAGES;
    if (b->status)
        set_error(dio, blk_status_to_errno(b->status));
    if (atomic_dec_and_test(&dio->references)) {
        if (dio->wait_for_completion) {
            // Clearing the field lets the waiter leave its loop and free the request, so the task
            // pointer is taken beforehand and nothing in the request is touched afterwards. The
            // waiter can be the current task when it reaps its own bio by polling.
            task_struct* waiter = dio->submit.waiter;
            WRITE_ONCE(dio->submit.waiter, nullptr);
            if (waiter == current)
                current->state = TASK_RUNNING;
            else
                (void)wake_up_process(waiter);
        } else if (dio->flags & DIO_WRITE) {
            superblock* sb = inode_of(dio)->i_sb;
            INIT_WORK(&dio->work, iomap_dio_finish_work);
            (void)queue_work(sb->s_dio_done_wq, &dio->work);
        } else {
            INIT_WORK(&dio->work, iomap_dio_finish_work);
            iomap_dio_finish_work(&dio->work);
        }
    }
    if (dirty) {
        bio_verify_pages_dirty(b);
    } else {
        bio_release_page_refs(b, false);
        bio_put(b);
    }
}

// Null when the extent has no device or disk. Callers then assume 512-byte device blocks, skip
// forced unit access and wait by sleeping instead of polling.
request_queue* queue_of(const iomap* map)
{
    return map->bdev && map->bdev->bd_gendisk ? map->bdev->bd_gendisk->queue : nullptr;
}

void iomap_dio_submit(iomap_direct_req* dio, const iomap* map, bio* b)
{
    // Taken before submission, since the bio may complete before submit_bio returns and would
    // otherwise drop the submitter's own reference.
    atomic_inc(&dio->references);
    if (dio->iocb->ki_flags & KI_HIPRI) {
        b->op_flags |= BIO_OPF_HIPRI;
        if (dio->iocb->ki_complete)
            b->op_flags |= BIO_OPF_NOWAIT;
    }
    // Overwritten by each bio, so polling follows the queue and cookie of the last one submitted.
    dio->submit.last_queue = queue_of(map);
    dio->submit.cookie = submit_bio(b);
}

// Writes len zero bytes at pos to fill out a file system block. The padding is not added to
// dio->size, so the caller never sees it counted as written data.
void iomap_dio_zero_pad(iomap_direct_req* dio, const iomap* map, s64 pos, unsigned len)
{
    bio* b = bio_alloc_bioset(GFP_KERNEL, 1, &fs_bio_set);
    bio_at_extent(b, map);
    b->iter.sector = iomap_sector(map, pos);
    b->private_data = dio;
    b->end_io = iomap_dio_bio_done;
    page* zero = pfn_to_page(zero_pfn);
    // Completion of a write releases the bio's pages, so the shared zero page needs a reference of
    // its own for each pad.
    get_page(zero);
    __bio_add_page(b, zero, len, 0);
    b->op_flags = BIO_OP_WRITE | BIO_OPF_SYNC | BIO_OPF_IDLE;
    iomap_dio_submit(dio, map, b);
}

s64 iomap_dio_bio_extent(inode* ino, s64 pos, s64 length, iomap_direct_req* dio, iomap* map)
{
    request_queue* q = queue_of(map);
    const unsigned dev_block = q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
    const unsigned fs_block = 1u << ino->i_blkbits;
    // The device block size is a power of two, so one mask over the combined bits tests position,
    // length and buffer alignment together. With 512-byte blocks, a buffer address ending in 0x104
    // fails although position and length are aligned.
    if ((u64(pos) | u64(length) | iov_iter_alignment(dio->submit.iter)) & (dev_block - 1))
        return -EINVAL;

    bool need_zeroout = false, use_fua = false;
    if (map->kind == IOMAP_KIND_UNWRITTEN) {
        dio->flags |= IOMAP_DIO_UNWRITTEN;
        need_zeroout = true;
    }
    if (map->flags & IOMAP_EXT_SHARED)
        dio->flags |= IOMAP_DIO_COW;
    // Blocks fresh from allocation or still unwritten hold old device contents, so the unwritten
    // edges must be zeroed. Forced unit access is left to plain overwrites: an extent that is
    // shared or has dirty metadata needs more than its data made durable.
    if (map->flags & IOMAP_EXT_NEW)
        need_zeroout = true;
    else if (map->kind == IOMAP_KIND_MAPPED && (dio->flags & DIO_FUA) &&
             !(map->flags & (IOMAP_EXT_SHARED | IOMAP_EXT_DIRTY)) && q && queue_flag_test(QF_FUA, q))
        use_fua = true;

    // The extent's share of the caller's iterator.
    iov_iter iter = *dio->submit.iter;
    // Only the local copy is cut to this extent. The caller's iterator advances by the same
    // amounts below, so the next extent starts where this one stopped.
    iov_iter_truncate(&iter, size_t(length));
    int nr_pages = iov_iter_npages(&iter, BIO_SET_MAX_VECS);
    if (nr_pages <= 0)
        return nr_pages;

    const bool writing = dio->flags & DIO_WRITE;
    // Head padding: with 4096-byte blocks and a write at 4608, bytes 4096 to 4607 are zeroed.
    if (need_zeroout && (pos & (fs_block - 1)))
        iomap_dio_zero_pad(dio, map, pos & ~s64(fs_block - 1), unsigned(pos & (fs_block - 1)));

    s64 copied = 0;
    int ret = 0;
    do {
        // An earlier bio has failed, so no more are sent. The iterator goes back by what this call
        // consumed, and the 0 returned ends the loop in iomap_dio_rw.
        if (dio->error) {
            iov_iter_revert(dio->submit.iter, size_t(copied));
            return 0;
        }
        bio* b = bio_alloc_bioset(GFP_KERNEL, unsigned(nr_pages), &fs_bio_set);
        bio_at_extent(b, map);
        b->iter.sector = iomap_sector(map, pos);
        b->write_hint = dio->iocb->ki_hint;
        b->io_priority = dio->iocb->ki_ioprio;
        b->private_data = dio;
        b->end_io = iomap_dio_bio_done;
        ret = bio_add_iter_pages(b, &iter);
        // This bio was never submitted and holds no request reference, so a plain put is enough.
        // Leaving by break still lets the tail be padded for bios already sent.
        if (ret) {
            bio_put(b);
            break;
        }
        // Taken before submission, after which the bio may complete and be freed at any moment.
        const unsigned n = b->iter.size;
        if (writing) {
            b->op_flags = BIO_OP_WRITE | BIO_OPF_SYNC | BIO_OPF_IDLE;
            // A single write bio without forced unit access clears DIO_FUA for the whole request,
            // which keeps the sync at completion.
            if (use_fua)
                b->op_flags |= BIO_OPF_FUA;
            else
                dio->flags &= ~DIO_FUA;
        } else {
            b->op_flags = BIO_OP_READ;
            if (dio->flags & DIO_DIRTY_PAGES)
                bio_mark_pages_dirty(b);
        }
        iov_iter_advance(dio->submit.iter, n);
        dio->size += n;
        pos += n;
        copied += n;
        nr_pages = iov_iter_npages(&iter, BIO_SET_MAX_VECS);
        iomap_dio_submit(dio, map, b);
    } while (nr_pages);

    // Tail padding: a write ending at 6144 with 4096-byte blocks zeroes 6144 to 8191. It is also
    // needed at or past the end of the file, where the rest of the block would otherwise expose
    // old contents once the file grows.
    if ((need_zeroout || (writing && pos >= i_size_read(ino))) && (pos & (fs_block - 1)))
        iomap_dio_zero_pad(dio, map, pos, fs_block - unsigned(pos & (fs_block - 1)));
    return copied ? copied : ret;
}

ratelimit_state dio_collision_rs = ratelimit_state_of(5 * int(HZ), 10);

// Handles one extent's share of the request and returns the bytes taken, which may be fewer than
// length, or a negative error. Only mapped extents and writes to unwritten ones need bios; the
// rest is done in memory or refused.
s64 iomap_dio_actor(inode* ino, s64 pos, s64 length, void* data, iomap* map)
{
    auto* dio = static_cast<iomap_direct_req*>(data);
    switch (map->kind) {
    case IOMAP_KIND_HOLE:
        if (WARN_ON_ONCE(dio->flags & DIO_WRITE))
            return -EIO;
        length = s64(iov_iter_zero(size_t(length), dio->submit.iter));
        dio->size += length;
        return length;
    case IOMAP_KIND_UNWRITTEN:
        // The blocks are allocated but hold no file data yet, so a read gets zeros without
        // touching the device.
        if (!(dio->flags & DIO_WRITE)) {
            length = s64(iov_iter_zero(size_t(length), dio->submit.iter));
            dio->size += length;
            return length;
        }
        return iomap_dio_bio_extent(ino, pos, length, dio, map);
    case IOMAP_KIND_MAPPED:
        return iomap_dio_bio_extent(ino, pos, length, dio, map);
    case IOMAP_KIND_INLINE: {
        int err = check_inline(ino, map, pos, length);
        if (err)
            return err;
        char* base = static_cast<char*>(map->inline_data);
        size_t copied;
        if (dio->flags & DIO_WRITE) {
            s64 size = i_size_read(ino);
            // A write past the end leaves a gap that must read as zeros: with size 100 and pos
            // 160, bytes 100 to 159 are cleared.
            if (pos > size)
                memset(base + size, 0, size_t(pos - size));
            copied = copy_from_iter(base + pos, size_t(length), dio->submit.iter);
            if (copied) {
                if (pos + s64(copied) > size)
                    i_size_write(ino, pos + s64(copied));
                __mark_inode_dirty(ino, int(I_DIRTY));
            }
        } else {
            copied = copy_to_iter(base + pos, size_t(length), dio->submit.iter);
        }
        dio->size += copied;
        return s64(copied);
    }
    // Such data has no blocks yet and lives in the page cache. The range was written back before
    // the walk, so finding it here means a buffered write came in since.
    case IOMAP_KIND_DELALLOC:
        if (___ratelimit(&dio_collision_rs, "iomap_dio_actor")) {
            char buf[128];
            char* path = file_path(dio->iocb->ki_filp, buf, sizeof(buf));
            printk(KERN_WARNING "Direct I/O collision with buffered writes! File: %s Comm: %.20s\n",
                   IS_ERR(path) ? "(unknown)" : path, current->comm);
        }
        return -EIO;
    default:
        WARN_ON_ONCE(1);
        return -EIO;
    }
}

}  // namespace

// Returns the bytes transferred, a negative error, or -EIOCBQUEUED when ki_complete will deliver
// the result later. A control block without ki_complete makes the call synchronous.
ssize_t iomap_dio_rw(kiocb* iocb, iov_iter* iter, const iomap_extent_ops* ops, const iomap_dio_hooks* hooks)
{
    address_space* mapping = iocb->ki_filp->f_mapping;
    inode* ino = mapping->host;
    size_t count = iov_iter_count(iter);
    s64 pos = iocb->ki_pos;
    const s64 end = pos + s64(count) - 1;
    if (!count)
        return 0;
    const bool wait_for_completion = !iocb->ki_complete;

    auto* dio = static_cast<iomap_direct_req*>(kmalloc(sizeof(iomap_direct_req), GFP_KERNEL));
    if (!dio)
        return -ENOMEM;
    memset(dio, 0, sizeof(*dio));
    dio->iocb = iocb;
    atomic_set(&dio->references, 1);
    dio->file_size = i_size_read(ino);
    dio->hooks = hooks;
    dio->submit.iter = iter;
    dio->submit.waiter = current;
    dio->submit.cookie = ~0u;

    unsigned flags = IOMAP_REQ_DIRECT;
    if (iov_iter_rw(iter) == ITER_DIR_IN) {  // a read: the iterator receives
        if (pos >= dio->file_size) {
            kfree(dio);
            return 0;
        }
        // The device fills these user pages without the processor noticing, so they must be marked
        // dirty explicitly or the data could be lost on reclaim.
        if (iter_is_iovec(iter))
            dio->flags |= DIO_DIRTY_PAGES;
    } else {
        flags |= IOMAP_REQ_WRITE;
        dio->flags |= DIO_WRITE;
        // DIO_FUA starts as a hope for data-only sync and is withdrawn by the first bio that
        // cannot use it. A full sync also needs metadata, so it never tries.
        if (iocb->ki_flags & KI_DSYNC) {
            dio->flags |= DIO_NEED_SYNC;
            if (!(iocb->ki_flags & KI_SYNC))
                dio->flags |= DIO_FUA;
        }
    }

    int ret;
    // Cached pages could require writeback and waiting, so a non-blocking caller is turned away
    // before either starts.
    if (iocb->ki_flags & KI_NOWAIT) {
        if (filemap_range_has_page(mapping, pos, end)) {
            kfree(dio);
            return -EAGAIN;
        }
        flags |= IOMAP_REQ_NOWAIT;
    }
    // Dirty pages go out first, so a read finds current data on the device and old cached data is
    // not written over a direct write later.
    ret = filemap_write_and_wait_range(mapping, pos, end);
    if (ret) {
        kfree(dio);
        return ret;
    }
    if (invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_SHIFT),
                                      (unsigned long)(end >> PAGE_SHIFT)))
        dio_warn_stale_pagecache(iocb->ki_filp);

    // Created before any bio is sent, because the completion handler cannot allocate a queue or
    // report such a failure.
    if (!wait_for_completion && (dio->flags & DIO_WRITE) && !ino->i_sb->s_dio_done_wq) {
        ret = sb_dio_workqueue_init(ino->i_sb);
        if (ret) {
            kfree(dio);
            return ret;
        }
    }

    // From here on each exit must lead to iomap_dio_finish, which lowers the count; the early
    // returns above free the request directly instead.
    atomic_inc(&ino->i_dio_count);
    bool force_wait = false;
    s64 result = 0;
    blk_plug plug;
    blk_start_plug(&plug);
    do {
        result = iomap_walk_extent(ino, pos, s64(count), flags, ops, dio, iomap_dio_actor);
        if (result <= 0) {
            if (result == -ENOTBLK) {
                // The file system asks for buffered I/O for the rest: nothing more goes out
                // and the request completes here with what was done.
                force_wait = true;
                result = 0;
            }
            break;
        }
        pos += result;
        count -= size_t(result);
        // The last extent may carry the read past the end of the file. With file_size 5000 and pos
        // now 8192, the iterator gives back 3192 bytes, matching the count iomap_dio_finish
        // reports.
        if (iov_iter_rw(iter) == ITER_DIR_IN && pos >= dio->file_size) {
            iov_iter_revert(iter, size_t(pos - dio->file_size));
            break;
        }
    } while ((count = iov_iter_count(iter)) > 0);
    blk_finish_plug(&plug);
    if (result < 0)
        set_error(dio, int(result));

    // Every data write went out with forced unit access: no cache flush is needed.
    if (dio->flags & DIO_FUA)
        dio->flags &= ~DIO_NEED_SYNC;

    // These copies and wait_for_completion must be in place before the reference is dropped:
    // completion chooses its path by the flag, and the request may be gone right after.
    iocb->ki_cookie = dio->submit.cookie;
    iocb->private_ = dio->submit.last_queue;
    const bool waits = wait_for_completion || force_wait;
    dio->wait_for_completion = waits;

    // If this was the last reference, the bios have finished or none were sent, and the request
    // completes here even for an asynchronous caller.
    if (!atomic_dec_and_test(&dio->references)) {
        if (!waits)
            return -EIOCBQUEUED;
        for (;;) {
            current->state = TASK_UNINTERRUPTIBLE;
            barrier();
            if (!READ_ONCE(dio->submit.waiter))
                break;
            // A polled request reaps completions itself and checks again while blk_poll finds
            // some; otherwise the task sleeps until the last bio wakes it.
            if (!(iocb->ki_flags & KI_HIPRI) || !dio->submit.last_queue ||
                !blk_poll(dio->submit.last_queue, dio->submit.cookie, true))
                io_schedule();
        }
        current->state = TASK_RUNNING;
    }
    return iomap_dio_finish(dio);
}
EXPORT_SYMBOL(iomap_dio_rw);

// Works only from the control block, since the request may already be freed. With no queue
// recorded there is nothing to poll and it returns 0.
int iomap_dio_iopoll(kiocb* iocb, bool spin)
{
    auto* q = static_cast<request_queue*>(READ_ONCE(iocb->private_));
    if (!q)
        return 0;
    return blk_poll(q, iocb->ki_cookie, spin);
}
EXPORT_SYMBOL(iomap_dio_iopoll);

}  // namespace varnu
