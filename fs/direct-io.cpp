// Direct I/O for file systems that map their files through a get_block callback, and the
// two pieces the extent service's direct I/O shares with it.
//
// A request moves data between the caller's pages and the device without the page cache. Its
// submitter asks the file system for runs of mapped blocks, zeroes holes on reads, zeroes the
// unwritten part of a freshly allocated block when the request is aligned more finely than
// the file system's block, and gathers contiguous pieces into bios. `inflight_refs` holds one
// reference for the submitter and one per bio in flight; whoever drops the last one finishes
// the request. completion_lock (interrupts off) guards the fields from page_error to waiter
// against bio completion, which runs in interrupt context. The waiter publishes itself and its
// sleeping state under the lock, so a completion that drops the count to 1 always wakes it.
#include <varnu/direct-io.h>

#include <asm/cacheflush.h>

#include <varnu/bio.h>
#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/buffer_head.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/errseq.h>
#include <varnu/export.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/genhd.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/iov_iter.h>
#include <varnu/jiffies.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>
#include <varnu/writeback.h>

#include "../block/blk.h"

namespace varnu {

namespace {

// At most this many user pages are held at a time; do_direct_io fetches the next batch once the
// current one is used up.
constexpr unsigned DIO_PAGES = 64;
constexpr unsigned PAGE_BYTES = 4096;
// The block mapper asks for asynchronous completion in the workqueue.
constexpr unsigned long BH_DEFER_COMPLETION = 1ul << 16;
// dio_finish_request flags.
constexpr unsigned DIO_COMPLETE_ASYNC = 0x1;
// Invalidation can sleep, so only the submitter and the workqueue pass this flag, never the direct
// path in bio completion.
constexpr unsigned DIO_COMPLETE_INVALIDATE = 0x2;

// One request, shared by the submitter and its bio completions. Only the fields before the union
// are zeroed at allocation, so a field that relies on starting at zero must stand above it.
struct dio {
    int dio_flags;
    int req_op;
    int req_flags;
    u32 last_cookie;
    gendisk* last_disk;
    struct inode* file_inode;  // the file
    s64 size_at_start;
    dio_iodone_t end_io;
    void* fs_private;
    spinlock completion_lock;
    int page_error;          // completion_lock from here ...
    int is_async;
    bool defer_completion;
    bool dirty_user_pages;
    int io_error;
    u32 inflight_refs;
    bio* done_bios;
    task_struct* waiter;     // ... to here
    kiocb* iocb;
    // Bytes zeroed or handed on for I/O, not bytes known to have arrived. Errors are kept apart in
    // page_error and io_error and take precedence in the result.
    int bytes_mapped;
    // The two can share memory because the work item is set up only after the last reference is
    // gone, and the submitter puts all its pages before it drops its own.
    union {
        page* pages[DIO_PAGES];
        work_item complete_work;
    };
};

// Private to the submitter: it lives on the stack of __blockdev_direct_IO and bio completion never
// sees it. The block numbers and counts are in units of 1 << io_blkbits, not of the file system's
// block.
struct dio_submit_state {
    bio* cur_bio;
    unsigned io_blkbits;
    // The file system's block bits minus io_blkbits: 0 when the request is aligned to whole
    // blocks, 3 for 512-byte units in 4096-byte blocks.
    unsigned blk_shift;
    unsigned head_zeroed;
    int pages_left;
    u64 cursor_block;
    unsigned mapped_left;
    int reap_count;
    u64 end_block;
    int at_boundary;
    get_block_t get_block;
    dio_submit_t submit_io;
    s64 bio_file_offset;
    u64 bio_next_block;
    u64 next_io_block;
    // The pending section holds its own page reference. It is kept back from the bio so that the
    // next piece of the same page can still be joined to it.
    page* pend_page;
    unsigned pend_offset;
    unsigned pend_len;
    u64 pend_block;
    s64 pend_file_offset;
    iov_iter* iter;
    // Entries of pages from page_head up to, but not including, page_tail still hold references
    // that must be put.
    unsigned page_head;
    unsigned page_tail;
    unsigned first_offset;
    unsigned last_end;
};

kmem_cache* dio_cache;

page* zero_page() { return pfn_to_page(zero_pfn); }

struct completion_guard {
    dio* d;
    unsigned long flags;
    explicit completion_guard(dio* dd) : d(dd), flags(spin_lock_irqsave(&dd->completion_lock)) {}
    ~completion_guard() { spin_unlock_irqrestore(&d->completion_lock, flags); }
    completion_guard(const completion_guard&) = delete;
    completion_guard& operator=(const completion_guard&) = delete;
};

bool is_write(const dio* d) { return d->req_op == int(BIO_OP_WRITE); }

// The result is the first of these that applies: ret, page_error, io_error, the byte count. The
// request is freed at the end, so the caller must hold the last reference and not touch d
// afterwards.
ssize_t dio_finish_request(dio* d, ssize_t ret, unsigned flags)
{
    kiocb* iocb = d->iocb;
    const s64 offset = iocb->ki_pos;
    ssize_t transferred = 0;
    // The submitter passes this when every bio finished before it dropped its own reference; the
    // request then returns its result directly.
    if (ret == -EIOCBQUEUED)
        ret = 0;
    if (d->bytes_mapped) {
        // For a file of 5000 bytes, a read of 4096 bytes at offset 4096 is reported as 904.
        transferred = d->bytes_mapped;
        // A read is never reported past the size it started with.
        if (!is_write(d) && offset + transferred > d->size_at_start)
            transferred = ssize_t(max<s64>(0, d->size_at_start - offset));
        // A fault after some bytes were mapped becomes a short count, unless page_error was
        // recorded and is picked up next.
        if (ret == -EFAULT)
            ret = 0;
    }
    if (!ret)
        ret = d->page_error;
    if (!ret)
        ret = d->io_error;
    if (!ret)
        ret = transferred;
    // The callback runs while i_dio_count still covers the request. An error from it replaces the
    // result and so also skips the invalidation below.
    if (d->end_io) {
        int err = d->end_io(iocb, offset, ret, d->fs_private);
        if (err)
            ret = err;
    }
    address_space* mapping = d->file_inode->i_mapping;
    // Buffered reads may have cached old data while the write was running. A write of 8192 bytes
    // at offset 4096 drops pages 1 and 2.
    if ((flags & DIO_COMPLETE_INVALIDATE) && ret > 0 && is_write(d) && mapping->nr_pages) {
        int err = invalidate_inode_pages2_range(mapping, (unsigned long)(offset >> PAGE_SHIFT),
                                                (unsigned long)((offset + ret - 1) >> PAGE_SHIFT));
        if (err)
            dio_warn_stale_pagecache(iocb->ki_filp);
    }
    inode_dio_end(d->file_inode);
    // Only an asynchronous completion moves ki_pos and calls ki_complete; otherwise the result
    // goes back as the return value and the position is left as it was.
    if (flags & DIO_COMPLETE_ASYNC) {
        iocb->ki_pos += transferred;
        if (ret > 0 && is_write(d) && (iocb->ki_flags & KI_DSYNC)) {
            // ki_pos has already moved on, so the written range is counted back from it.
            int err = vfs_fsync_range(iocb->ki_filp, iocb->ki_pos - ret, iocb->ki_pos - 1,
                                      !(iocb->ki_flags & KI_SYNC));
            if (err)
                ret = err;
        }
        iocb->ki_complete(iocb, long(ret), 0);
    }
    kmem_cache_free(dio_cache, d);
    return ret;
}

void dio_deferred_complete_work(work_item* work)
{
    dio* d = container_of(work, &dio::complete_work);
    (void)dio_finish_request(d, 0, DIO_COMPLETE_ASYNC | DIO_COMPLETE_INVALIDATE);
}

int dio_bio_finish(dio* d, bio* b)
{
    // Copied first, because either branch below may free the bio.
    const blk_status_t status = b->status;
    const bool user_read = d->dirty_user_pages && !is_write(d);
    if (status) {
        if (status == BLK_STATUS_TRY_AGAIN && (b->op_flags & BIO_OPF_NOWAIT))
            d->io_error = -EAGAIN;
        else
            d->io_error = -EIO;
    }
    // These pages were marked dirty before submission. bio_verify_pages_dirty takes over both the
    // pages and the bio, hence no bio_put on this branch.
    if (d->is_async && user_read) {
        bio_verify_pages_dirty(b);
    } else {
        bio_release_page_refs(b, user_read);
        bio_put(b);
    }
    return blk_status_to_errno(status);
}

void dio_bio_end_async(bio* b)
{
    dio* d = static_cast<dio*>(b->private_data);
    (void)dio_bio_finish(d, b);
    u32 left;
    task_struct* waiter;
    {
        completion_guard g(d);
        left = --d->inflight_refs;
        waiter = d->waiter;
    }
    if (left == 1 && waiter)
        (void)wake_up_process(waiter);
    // While references remain, another holder may finish and free the request, so d must not be
    // used beyond this point.
    if (left)
        return;
    // Invalidation and syncing can sleep, which interrupt context forbids, so requests that may
    // need them go to the workqueue. With nothing mapped there is nothing to invalidate or sync.
    const bool defer = d->bytes_mapped &&
                       (d->defer_completion || (is_write(d) && d->file_inode->i_mapping->nr_pages));
    if (defer) {
        INIT_WORK(&d->complete_work, dio_deferred_complete_work);
        (void)queue_work(d->file_inode->i_sb->s_dio_done_wq, &d->complete_work);
    } else {
        (void)dio_finish_request(d, 0, DIO_COMPLETE_ASYNC);
    }
}

void dio_bio_end_sync(bio* b)
{
    dio* d = static_cast<dio*>(b->private_data);
    task_struct* waiter = nullptr;
    {
        completion_guard g(d);
        // The word that pointed to the request now links the done list. The rest of the work is
        // left to the submitter, which runs in process context.
        b->private_data = d->done_bios;
        d->done_bios = b;
        if (--d->inflight_refs == 1)
            waiter = d->waiter;
    }
    if (waiter)
        (void)wake_up_process(waiter);
}

// The next finished bio of a synchronous request, waiting for one while bios are in flight;
// null when none is left.
bio* dio_await_one(dio* d)
{
    bio* b = nullptr;
    for (;;) {
        unsigned long flags = spin_lock_irqsave(&d->completion_lock);
        // A count of 1 is the submitter's own reference, so no bio is in flight. An empty list
        // then returns null and ends the caller's loop.
        if (d->inflight_refs <= 1 || d->done_bios) {
            b = d->done_bios;
            if (b)
                d->done_bios = static_cast<bio*>(b->private_data);
            spin_unlock_irqrestore(&d->completion_lock, flags);
            return b;
        }
        current->state = TASK_UNINTERRUPTIBLE;
        d->waiter = current;
        spin_unlock_irqrestore(&d->completion_lock, flags);
        // For a high-priority request the queue is polled first, and sleep is skipped if that
        // found a completion. Either way the loop checks the list and the count again.
        if (!(d->iocb->ki_flags & KI_HIPRI) || !d->last_disk ||
            !blk_poll(d->last_disk->queue, d->last_cookie, true))
            io_schedule();
        current->state = TASK_RUNNING;
        flags = spin_lock_irqsave(&d->completion_lock);
        d->waiter = nullptr;
        spin_unlock_irqrestore(&d->completion_lock, flags);
    }
}

void dio_await_completion(dio* d)
{
    while (bio* b = dio_await_one(d)) {
        // Finished bios of a synchronous request carry the done list in their private word.
        b->private_data = d;
        (void)dio_bio_finish(d, b);
    }
}

// Finishes the completed bios every 64 new ones, so that pinned pages do not pile up.
int dio_bio_reap(dio* d, dio_submit_state* sdio)
{
    int ret = 0;
    if (sdio->reap_count >= 64) {
        for (;;) {
            bio* b;
            {
                completion_guard g(d);
                b = d->done_bios;
                if (b)
                    d->done_bios = static_cast<bio*>(b->private_data);
            }
            // Asynchronous bios never enter this list, so for them the loop ends at once. All
            // finished bios are processed even after a failure, and the first error is the one
            // returned.
            if (!b)
                break;
            b->private_data = d;
            int err = dio_bio_finish(d, b);
            if (!ret)
                ret = err;
        }
        sdio->reap_count = 0;
    }
    return ret;
}

void dio_bio_submit(dio* d, dio_submit_state* sdio)
{
    bio* b = sdio->cur_bio;
    b->private_data = d;
    {
        completion_guard g(d);
        // Counted before submission, because the bio may complete before the submit call returns
        // and would otherwise drop the submitter's own reference.
        d->inflight_refs++;
    }
    // Done here in process context, since dirtying a page may have to sleep and completion runs in
    // an interrupt.
    if (d->is_async && d->dirty_user_pages && !is_write(d))
        bio_mark_pages_dirty(b);
    // Read before submission, because the bio may already be freed afterwards.
    d->last_disk = b->disk;
    if (sdio->submit_io) {
        sdio->submit_io(b, d->file_inode, sdio->bio_file_offset);
        d->last_cookie = ~0u;
    } else {
        d->last_cookie = submit_bio(b);
    }
    sdio->cur_bio = nullptr;
    sdio->at_boundary = 0;
    sdio->bio_file_offset = 0;
}

void dio_bio_alloc(dio* d, dio_submit_state* sdio, block_device* bdev, u64 first_sector, int nr_vecs)
{
    bio* b = bio_alloc_bioset(GFP_KERNEL, unsigned(nr_vecs), &fs_bio_set);
    BUG_ON(!b);
    bio_point_at(b, bdev);
    b->iter.sector = first_sector;
    b->op_flags = u32(d->req_op) | u32(d->req_flags);
    b->end_io = d->is_async ? dio_bio_end_async : dio_bio_end_sync;
    b->write_hint = d->iocb->ki_hint;
    sdio->cur_bio = b;
    sdio->bio_file_offset = sdio->pend_file_offset;
}

int dio_new_bio(dio* d, dio_submit_state* sdio, block_device* bdev)
{
    // Reaping is tied to making bios, so the failure of an earlier bio stops a long synchronous
    // request here.
    int ret = dio_bio_reap(d, sdio);
    sdio->reap_count++;
    if (ret)
        return ret;
    int nr = min(sdio->pages_left, int(BIO_SET_MAX_VECS));
    BUG_ON(nr <= 0);
    // Converts to 512-byte sectors: with 4096-byte units the shift is 3 and block 10 becomes
    // sector 80.
    dio_bio_alloc(d, sdio, bdev, sdio->pend_block << (sdio->io_blkbits - 9), nr);
    sdio->at_boundary = 0;
    return 0;
}

// Adds the pending section to the current bio: true when it went in whole.
bool dio_bio_add_page(dio_submit_state* sdio)
{
    if (bio_add_page(sdio->cur_bio, sdio->pend_page, sdio->pend_len, sdio->pend_offset) != sdio->pend_len)
        return false;
    // A page is counted off only when a section reaches its end, so a page split into several
    // sections is not counted twice.
    if (sdio->pend_offset + sdio->pend_len == PAGE_BYTES)
        sdio->pages_left--;
    // The bio's own reference, given back when dio_bio_finish releases its pages.
    get_page(sdio->pend_page);
    sdio->bio_next_block = sdio->pend_block + (sdio->pend_len >> sdio->io_blkbits);
    return true;
}

int dio_send_pending(dio* d, dio_submit_state* sdio, block_device* bdev)
{
    // A section joins the bio only if it follows on both the device and in the file, because
    // submit_io is told just one file offset for the whole bio.
    if (sdio->cur_bio) {
        const s64 cur_end = sdio->bio_file_offset + s64(sdio->cur_bio->iter.size);
        if (sdio->bio_next_block != sdio->pend_block || cur_end != sdio->pend_file_offset)
            dio_bio_submit(d, sdio);
    }
    if (!sdio->cur_bio) {
        int ret = dio_new_bio(d, sdio, bdev);
        if (ret)
            return ret;
    }
    // The bio is full, so it is sent off. The section must fit into the empty one that replaces
    // it.
    if (!dio_bio_add_page(sdio)) {
        dio_bio_submit(d, sdio);
        int ret = dio_new_bio(d, sdio, bdev);
        if (!ret)
            BUG_ON(!dio_bio_add_page(sdio));
        return ret;
    }
    return 0;
}

int dio_submit_section(dio* d, dio_submit_state* sdio, block_device* bdev, page* p, unsigned offset,
                       unsigned len, u64 block)
{
    // Saved now, because sending the old section may submit a bio, and that clears at_boundary.
    const int boundary = sdio->at_boundary;
    int ret = 0;
    // With 512-byte units, a pending section at offset 0 of 1024 bytes and block 200 grows only by
    // a piece at offset 1024 and block 202 of the same page.
    if (sdio->pend_page == p && sdio->pend_offset + sdio->pend_len == offset &&
        sdio->pend_block + (sdio->pend_len >> sdio->io_blkbits) == block) {
        sdio->pend_len += len;
    } else {
        if (sdio->pend_page) {
            ret = dio_send_pending(d, sdio, bdev);
            put_page(sdio->pend_page);
            sdio->pend_page = nullptr;
            if (ret)
                return ret;
        }
        // The section needs its own reference, since do_direct_io puts the page when it moves to
        // the next one.
        get_page(p);
        sdio->pend_page = p;
        sdio->pend_offset = offset;
        sdio->pend_len = len;
        sdio->pend_block = block;
        sdio->pend_file_offset = s64(sdio->cursor_block) << sdio->io_blkbits;
    }
    // The mapper said that its next lookup may have to read metadata, so the data before it is
    // sent first.
    if (boundary) {
        ret = dio_send_pending(d, sdio, bdev);
        if (sdio->cur_bio)
            dio_bio_submit(d, sdio);
        put_page(sdio->pend_page);
        sdio->pend_page = nullptr;
    }
    return ret;
}

// Zeroes the part of a new file-system block before (at the start) or after (at the end) the
// request, so that it never shows stale device data.
void dio_zero_block(dio* d, dio_submit_state* sdio, block_device* bdev, const buffer_head* map_bh,
                    bool at_end)
{
    sdio->head_zeroed = 1;
    if (!sdio->blk_shift || !buffer_new(map_bh))
        return;
    const unsigned per_block = 1u << sdio->blk_shift;
    // With 8 units to a block and the cursor at 13, n is 5. At the start 5 units (2560 bytes) are
    // zeroed; at the end the remaining 3 (1536 bytes). A cursor on a block boundary needs nothing.
    unsigned n = unsigned(sdio->cursor_block & (per_block - 1));
    if (!n)
        return;
    if (at_end)
        n = per_block - n;
    const unsigned len = n << sdio->io_blkbits;
    if (!dio_submit_section(d, sdio, bdev, zero_page(), 0, len, sdio->next_io_block))
        sdio->next_io_block += n;
}

int dio_get_more_pages(dio* d, dio_submit_state* sdio)
{
    size_t start = 0;
    ssize_t bytes = iov_iter_get_pages(sdio->iter, d->pages, ~size_t(0), DIO_PAGES, &start);
    if (bytes <= 0) {
        if (bytes == 0)
            return -EFAULT;
        if (is_write(d) && sdio->mapped_left) {
            // The mapped blocks are filled with zeroes rather than left with stale data.
            if (!d->page_error)
                d->page_error = int(bytes);
            // The reference lets the zero page be put like any user page. The recorded page_error
            // makes dio_get_block stop the request once the mapped run is filled.
            get_page(zero_page());
            d->pages[0] = zero_page();
            sdio->page_head = 0;
            sdio->page_tail = 1;
            sdio->first_offset = 0;
            sdio->last_end = PAGE_BYTES;
            return 0;
        }
        return int(bytes);
    }
    iov_iter_advance(sdio->iter, size_t(bytes));
    sdio->page_head = 0;
    // For start 512 and 8192 bytes, page_tail is 3 and last_end is 512: the data touches three
    // pages and ends 512 bytes into the third.
    sdio->page_tail = unsigned((start + size_t(bytes) + PAGE_BYTES - 1) / PAGE_BYTES);
    sdio->first_offset = unsigned(start);
    sdio->last_end = unsigned((start + size_t(bytes) - 1) % PAGE_BYTES) + 1;
    return 0;
}

// Moves page_head as it goes, so a second call finds nothing left and does no harm.
void dio_drop_pages(dio* d, dio_submit_state* sdio)
{
    while (sdio->page_head < sdio->page_tail)
        put_page(d->pages[sdio->page_head++]);
}

int dio_get_block(dio* d, dio_submit_state* sdio, buffer_head* map_bh)
{
    if (d->page_error)
        return d->page_error;
    inode* ino = d->file_inode;
    const unsigned fs_bits = ino->i_blkbits;
    // With 512-byte units in 4096-byte blocks, cursor 13 and end 20 give blocks 1 to 2, so the
    // mapper is asked for 8192 bytes.
    const u64 first = sdio->cursor_block >> sdio->blk_shift;
    const u64 last = (sdio->end_block - 1) >> sdio->blk_shift;
    map_bh->b_state = 0;
    map_bh->b_size = u32((last - first + 1) << fs_bits);
    int create = is_write(d);
    // Blocks inside the file are not allocated here, so a write into a hole comes back unmapped
    // and ends with -ENOTBLK. With size 10000 and 4096-byte blocks, blocks 0 to 2 are only looked
    // up, and block 3 may be created.
    if (d->dio_flags & DIO_SKIP_HOLES) {
        const s64 size = i_size_read(ino);
        if (size && first <= u64((size - 1) >> fs_bits))
            create = 0;
    }
    int ret = sdio->get_block(ino, first, map_bh, create);
    d->fs_private = map_bh->b_owner_data;
    if (!ret && (map_bh->b_state & BH_DEFER_COMPLETION) && d->is_async && !d->defer_completion) {
        d->defer_completion = true;
        if (!ino->i_sb->s_dio_done_wq)
            ret = sb_dio_workqueue_init(ino->i_sb);
    }
    return ret;
}

// Steps through user pages and mapped runs at once, since neither has to end where the other does.
// It also returns 0 when a read meets the end of the file, possibly with pages left over for the
// caller to drop.
int do_direct_io(dio* d, dio_submit_state* sdio, buffer_head* map_bh, block_device* bdev)
{
    const unsigned io_bytes = 1u << sdio->io_blkbits;
    const unsigned fs_bits = d->file_inode->i_blkbits;
    while (sdio->cursor_block < sdio->end_block) {
        if (sdio->page_head == sdio->page_tail) {
            int ret = dio_get_more_pages(d, sdio);
            if (ret)
                return ret;
        }
        const bool first_page = sdio->page_head == 0;
        const bool last_page = sdio->page_head + 1 == sdio->page_tail;
        page* p = d->pages[sdio->page_head++];
        unsigned from = first_page ? sdio->first_offset : 0;
        const unsigned to = last_page ? sdio->last_end : PAGE_BYTES;
        int ret = 0;
        while (from < to) {
            if (!sdio->mapped_left) {
                ret = dio_get_block(d, sdio, map_bh);
                if (ret)
                    break;
                if (buffer_mapped(map_bh)) {
                    block_device* dev = map_bh->b_device ? map_bh->b_device : bdev;
                    sdio->mapped_left = unsigned(map_bh->b_size >> sdio->io_blkbits);
                    sdio->next_io_block = map_bh->b_blocknr << sdio->blk_shift;
                    // The block device's cache may still hold old buffers for these blocks, and
                    // writing them back later would overwrite the new data.
                    if (buffer_new(map_bh))
                        clean_bdev_aliases(dev, map_bh->b_blocknr, map_bh->b_size >> fs_bits);
                    if (sdio->blk_shift) {
                        // With 8 units to a block and cursor 13, the run starts 5 units too early,
                        // so they come off mapped_left. For a new block next_io_block stays at the
                        // block's start, because dio_zero_block writes those 5 units and moves it
                        // on.
                        const unsigned in_block = unsigned(sdio->cursor_block & ((1u << sdio->blk_shift) - 1));
                        sdio->mapped_left -= in_block;
                        if (!buffer_new(map_bh))
                            sdio->next_io_block += in_block;
                    }
                    sdio->head_zeroed = 0;
                }
            }
            if (!buffer_mapped(map_bh)) {
                if (is_write(d)) {
                    ret = -ENOTBLK;  // the caller writes the rest through the page cache
                    break;
                }
                // Rounded up, so a partial last unit still counts: for size 1000 and 512-byte
                // units, units 0 and 1 are zeroed and a cursor of 2 ends the read.
                const s64 size_blocks = (i_size_read(d->file_inode) + io_bytes - 1) >> sdio->io_blkbits;
                if (s64(sdio->cursor_block) >= size_blocks) {
                    put_page(p);
                    return 0;
                }
                memset(static_cast<char*>(kmap(p)) + from, 0, io_bytes);
                flush_dcache_page(p);
                // mapped_left stays 0 over a hole, so the mapper is asked again for each unit, and
                // data after the hole is found.
                sdio->cursor_block++;
                from += io_bytes;
                d->bytes_mapped += int(io_bytes);
                continue;
            }
            block_device* dev = map_bh->b_device ? map_bh->b_device : bdev;
            if (sdio->blk_shift && !sdio->head_zeroed)
                dio_zero_block(d, sdio, dev, map_bh, false);
            // The piece ends at whichever comes first: the mapped run, the page or the request.
            u64 chunk = min<u64>(sdio->mapped_left, (to - from) >> sdio->io_blkbits);
            chunk = min<u64>(chunk, sdio->end_block - sdio->cursor_block);
            BUG_ON(!chunk);
            if (chunk == sdio->mapped_left)
                sdio->at_boundary = buffer_boundary(map_bh);
            const unsigned len = unsigned(chunk << sdio->io_blkbits);
            ret = dio_submit_section(d, sdio, dev, p, from, len, sdio->next_io_block);
            if (ret)
                break;
            sdio->next_io_block += chunk;
            sdio->cursor_block += chunk;
            from += len;
            d->bytes_mapped += int(len);
            sdio->mapped_left -= unsigned(chunk);
            BUG_ON(sdio->cursor_block > sdio->end_block);
            if (sdio->cursor_block == sdio->end_block)
                break;
        }
        // Drops the reference from iov_iter_get_pages; the pending section and the bio hold their
        // own.
        put_page(p);
        if (ret)
            return ret;
    }
    return 0;
}

}  // namespace

void dio_cache_init()
{
    dio_cache = kmem_cache_create("dio", sizeof(dio), alignof(u64), SLAB_PANIC, nullptr);
    if (!dio_cache)
        panic("dio: no request cache\n");
}

static int dio_cache_initcall()
{
    dio_cache_init();
    return 0;
}
fs_initcall(dio_cache_initcall);

// For a submit_io user that completes bios itself. The bio's private_data must point to the
// request again when this is called.
void dio_end_io(bio* b)
{
    dio* d = static_cast<dio*>(b->private_data);
    if (d->is_async)
        dio_bio_end_async(b);
    else
        dio_bio_end_sync(b);
}
EXPORT_SYMBOL_GPL(dio_end_io);

ssize_t __blockdev_direct_IO(kiocb* iocb, inode* ino, block_device* bdev, iov_iter* iter,
                             get_block_t get_block, dio_iodone_t end_io, dio_submit_t submit_io, int flags)
{
    dio_submit_state sdio;
    buffer_head map_bh;
    memset(&sdio, 0, sizeof(sdio));
    memset(&map_bh, 0, sizeof(map_bh));
    const s64 offset = iocb->ki_pos;
    const size_t count = iov_iter_count(iter);
    const s64 end = offset + s64(count);
    const bool writing = iov_iter_rw(iter) == ITER_DIR_OUT;

    unsigned blkbits = ino->i_blkbits;
    // Offset, addresses and lengths are tested together. A request at offset 512 in a file with
    // 4096-byte blocks falls back to the device's logical block size, and without a device it
    // fails.
    if ((u64(offset) | iov_iter_alignment(iter)) & ((1u << blkbits) - 1)) {
        if (!bdev)
            return -EINVAL;
        request_queue* q = bdev->bd_gendisk ? bdev->bd_gendisk->queue : nullptr;
        const unsigned lbs = q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
        blkbits = unsigned(__builtin_ctz(lbs));
        if ((u64(offset) | iov_iter_alignment(iter)) & (lbs - 1))
            return -EINVAL;
    }
    if (!writing && !count)
        return 0;

    dio* d = static_cast<dio*>(kmem_cache_alloc(dio_cache, GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    // The page array is left unset, which is fine because only entries from page_head to page_tail
    // are read.
    memset(d, 0, offsetof(dio, pages));
    spin_lock_init(&d->completion_lock);
    d->dio_flags = flags;
    d->file_inode = ino;
    if (!writing && (flags & DIO_LOCKING)) {
        inode_lock(ino);
        // The read bypasses the page cache, so newer data there must reach the device first. The
        // inode lock is then kept until all blocks have been looked up.
        int err = filemap_write_and_wait_range(ino->i_mapping, offset, end - 1);
        if (err) {
            inode_unlock(ino);
            kmem_cache_free(dio_cache, d);
            return err;
        }
    }
    d->size_at_start = i_size_read(ino);
    if (!writing && offset >= d->size_at_start) {
        if (flags & DIO_LOCKING)
            inode_unlock(ino);
        kmem_cache_free(dio_cache, d);
        return 0;
    }
    // An extending write stays synchronous: the size must not grow before the data is on disk.
    d->is_async = iocb->ki_complete && !(writing && end > d->size_at_start);
    d->req_op = writing ? int(BIO_OP_WRITE) : int(BIO_OP_READ);
    if (writing) {
        d->req_flags = int(BIO_OPF_SYNC | BIO_OPF_IDLE);
        if (iocb->ki_flags & KI_NOWAIT)
            d->req_flags |= int(BIO_OPF_NOWAIT);
    }
    if (iocb->ki_flags & KI_HIPRI)
        d->req_flags |= int(BIO_OPF_HIPRI);
    if (d->is_async && writing) {
        if (iocb->ki_flags & KI_DSYNC)
            d->defer_completion = true;
        // Any asynchronous write may need the workqueue, because pages can enter the cache before
        // it completes. Creating the queue here lets failure be reported while nothing is in
        // flight.
        int err = ino->i_sb->s_dio_done_wq ? 0 : sb_dio_workqueue_init(ino->i_sb);
        if (err) {
            kmem_cache_free(dio_cache, d);
            return err;
        }
    }
    // Matched by inode_dio_end in dio_finish_request, so from here on the request must end there
    // and not by a plain free.
    atomic_inc(&ino->i_dio_count);

    sdio.io_blkbits = blkbits;
    sdio.blk_shift = ino->i_blkbits - blkbits;
    sdio.cursor_block = u64(offset) >> blkbits;
    sdio.end_block = u64(end) >> blkbits;
    sdio.bio_next_block = ~u64(0);
    sdio.next_io_block = ~u64(0);
    sdio.get_block = get_block;
    sdio.submit_io = submit_io;
    sdio.iter = iter;
    d->end_io = end_io;
    d->iocb = iocb;
    d->inflight_refs = 1;
    d->dirty_user_pages = !writing && iter_is_iovec(iter);
    // The two extra places are for the zeroed pieces before and after a request that is not
    // aligned to whole blocks.
    sdio.pages_left = (sdio.blk_shift ? 2 : 0) + iov_iter_npages(iter, INT32_MAX);

    blk_plug plug;
    blk_start_plug(&plug);
    ssize_t retval = do_direct_io(d, &sdio, &map_bh, bdev);
    if (retval)
        dio_drop_pages(d, &sdio);
    // A hole met by a write is no error: the short byte count shows the caller where to go on.
    if (retval == -ENOTBLK)
        retval = 0;
    {
        block_device* dev = map_bh.b_device ? map_bh.b_device : bdev;
        // Runs even after a failure, since a new block may already be partly written and its tail
        // must not show old data.
        dio_zero_block(d, &sdio, dev, &map_bh, true);
        if (sdio.pend_page) {
            int err = dio_send_pending(d, &sdio, dev);
            if (!retval)
                retval = err;
            put_page(sdio.pend_page);
            sdio.pend_page = nullptr;
        }
        if (sdio.cur_bio)
            dio_bio_submit(d, &sdio);
    }
    blk_finish_plug(&plug);
    // Pages are still held here when a read stopped at the end of the file.
    dio_drop_pages(d, &sdio);
    if (!writing && (flags & DIO_LOCKING))
        inode_unlock(ino);

    // A short write waits even when asynchronous, so its data is settled before the caller handles
    // the rest. A short read may stay in flight.
    if (d->is_async && retval == 0 && d->bytes_mapped &&
        (!writing || size_t(d->bytes_mapped) == count))
        retval = -EIOCBQUEUED;
    else
        dio_await_completion(d);

    u32 left;
    {
        completion_guard g(d);
        left = --d->inflight_refs;
    }
    // The last holder finishes the request. If bios still hold references, completion may free it
    // at any moment, so only the local retval is used after this.
    if (!left)
        return dio_finish_request(d, retval, DIO_COMPLETE_INVALIDATE);
    BUG_ON(retval != -EIOCBQUEUED);
    return retval;
}
EXPORT_SYMBOL(__blockdev_direct_IO);


int sb_dio_workqueue_init(superblock* sb)
{
    workqueue* wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);
    if (!wq)
        return -ENOMEM;
    // Two first requests may race here: exactly one workqueue stays.
    workqueue* none = nullptr;
    if (!try_cmpxchg(&sb->s_dio_done_wq, &none, wq))
        destroy_workqueue(wq);
    return 0;
}
EXPORT_SYMBOL_GPL(sb_dio_workqueue_init);

void dio_warn_stale_pagecache(filp* file)
{
    static ratelimit_state rs = ratelimit_state_of(86400 * int(HZ), 10);
    (void)errseq_set(&file->f_mapping->wb_err, -EIO);
    // The error is recorded on the mapping before this test, so a later sync can report it even
    // when the message is suppressed. At most ten reports are let through in 86400 seconds.
    if (!__ratelimit(&rs))
        return;
    char buf[128];
    char* path = file_path(file, buf, sizeof(buf));
    if (IS_ERR_OR_NULL(path))
        path = const_cast<char*>("(unknown)");
    printk(KERN_CRIT "Page cache invalidation failure on direct I/O.  Possible data corruption due to collision with buffered I/O!\n");
    printk(KERN_CRIT "File: %s PID: %d Comm: %.20s\n", path, current->pid, current->comm);
}
EXPORT_SYMBOL(dio_warn_stale_pagecache);

}  // namespace varnu
