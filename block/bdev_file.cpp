// Block devices as files: the file operations of block-device nodes, the page-cache
// operations of each record's mapping, the direct I/O of block devices (one bio on the stack
// for small synchronous requests, a chain of bios for the rest and for asynchronous ones) and
// the shortcut page read and write through a driver's page read-write operation.
#include <varnu/blkdev.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/address_space.h>
#include <varnu/bio.h>
#include <varnu/blk-mq.h>
#include <varnu/buffer_head.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/errseq.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/genhd.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/iov_iter.h>
#include <varnu/pagemap.h>
#include <varnu/panic.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/splice.h>
#include <varnu/stat.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>
#include <varnu/writeback.h>

#include "bdev_internal.h"
#include "blk.h"

namespace varnu {

namespace {

// Open-mode bits of a block-device file besides those of an open.
constexpr u32 BLK_OPEN_WRITE_IOCTL = 0x100;
// A request that lets the device idle afterwards: nothing follows it at once.
constexpr u32 BIO_OPF_IDLE_AFTER = 1u << 15;

// fallocate: a discard may leave the old data readable.
constexpr int FALLOC_NO_HIDE_STALE = 0x4;

// Up to this many pages, a synchronous request keeps its vectors on the stack and needs no
// allocation for them.
constexpr int DIO_INLINE_VECS = 4;
// The most pages asked for in one bio: 1 MiB with 4 KiB pages. Longer requests become a chain.
constexpr int DIO_MAX_PAGES = 256;

// Goes through f_mapping, which open points at the device's mapping. The file's own inode is the
// device node, on which I_BDEV would not work.
block_device* file_bdev(filp* file) { return I_BDEV(file->f_mapping->host); }

}  // namespace

// Ignores create and does not compare the block with the device's end.
int bdev_map_block(inode* ino, u64 block, buffer_head* bh, int create)
{
    // A device has no holes: every block maps to itself.
    (void)I_BDEV(ino);
    bh->b_blocknr = block;
    bh->b_state |= BH_MAPPED;
    return 0;
}

namespace {

// ---- page-cache operations ----
//
// Until the record's pages carry buffer heads, a page is read and written whole with one
// bio; the part of a page past the device's end reads as zeroes and is not written.

u32 page_bytes_on_device(inode* ino, page* pg)
{
    // For a device of 10240 bytes and 4 KiB pages, page 2 starts at 8192 and has 2048 bytes on the
    // device, while page 3 has 0.
    s64 pos = s64(pg->index) << PAGE_SHIFT;
    s64 size = i_size_read(ino);
    if (pos >= size)
        return 0;
    return size - pos < s64(PAGE_SIZE) ? u32(size - pos) : u32(PAGE_SIZE);
}

// The flags are set before the unlock, because whoever waits for the page lock tests PageUptodate
// next.
void bdev_page_read_end_io(bio* b)
{
    auto* pg = static_cast<page*>(b->private_data);
    if (b->status) {
        ClearPageUptodate(pg);
        SetPageError(pg);
    } else {
        SetPageUptodate(pg);
    }
    unlock_page(pg);
    bio_put(b);
}

// Entered with the page locked. The lock is released here on the early returns, otherwise by
// bdev_page_read_end_io, so a return of 0 does not mean that the data has arrived.
int bdev_aops_readpage(filp*, page* pg)
{
    inode* ino = page_mapping(pg)->host;
    block_device* bdev = I_BDEV(ino);
    // Only whole sectors are read: with 1808 bytes left, 1536 are read and the rest of the page is
    // zeroed.
    u32 len = page_bytes_on_device(ino, pg) & ~511u;
    if (len < PAGE_SIZE)
        memset(static_cast<u8*>(page_address(pg)) + len, 0, PAGE_SIZE - len);
    // Nothing to read from the device, so the zeroed page is already complete.
    if (!len || !bdev->bd_gendisk) {
        SetPageUptodate(pg);
        unlock_page(pg);
        return 0;
    }
    // GFP_NOIO keeps the allocation from starting I/O, which could wait on the page locked here.
    bio* b = bio_alloc_bioset(GFP_NOIO, 1, &fs_bio_set);
    if (!b) {
        unlock_page(pg);
        return -ENOMEM;
    }
    bio_point_at(b, bdev);
    b->op_flags = BIO_OP_READ;
    // Bio sectors are 512 bytes: with 4 KiB pages, page 3 starts at sector 24.
    b->iter.sector = u64(pg->index) << (PAGE_SHIFT - 9);
    b->end_io = bdev_page_read_end_io;
    b->private_data = pg;
    (void)bio_add_page(b, pg, len, 0);
    (void)submit_bio(b);
    return 0;
}

// The error is also stored in the mapping, because usually nobody waits on this page; a later
// fsync reports it from there.
void bdev_page_write_end_io(bio* b)
{
    auto* pg = static_cast<page*>(b->private_data);
    if (b->status) {
        SetPageError(pg);
        mapping_set_error(page_mapping(pg), blk_status_to_errno(b->status));
    }
    end_page_writeback(pg);
    bio_put(b);
}

// Entered with the page locked and its dirty flag already cleared by the write-back code; every
// return leaves it unlocked.
int bdev_aops_writepage(page* pg, writeback_control* wbc)
{
    inode* ino = page_mapping(pg)->host;
    block_device* bdev = I_BDEV(ino);
    u32 len = (page_bytes_on_device(ino, pg) + 511) & ~511u;
    if (!len || !bdev->bd_gendisk) {
        // Past the end (the device shrank): nothing to write.
        unlock_page(pg);
        return 0;
    }
    bio* b = bio_alloc_bioset(GFP_NOIO, 1, &fs_bio_set);
    if (!b) {
        // Without this the page would count as clean and its data would never be written.
        redirty_page_for_writepage(wbc, pg);
        unlock_page(pg);
        return -ENOMEM;
    }
    bio_point_at(b, bdev);
    b->op_flags = BIO_OP_WRITE | (wbc->sync_mode == WB_SYNC_ALL ? BIO_OPF_SYNC : 0);
    b->iter.sector = u64(pg->index) << (PAGE_SHIFT - 9);
    b->end_io = bdev_page_write_end_io;
    b->private_data = pg;
    (void)bio_add_page(b, pg, len, 0);
    (void)test_set_page_writeback(pg);
    // Write-back is marked before the unlock, so the next holder of the lock can see that the page
    // is in flight. The completion needs only the write-back flag, not the lock.
    unlock_page(pg);
    (void)submit_bio(b);
    return 0;
}

int bdev_aops_writepages(address_space* mapping, writeback_control* wbc)
{
    return generic_writepages(mapping, wbc);
}

// On success the page comes back locked and referenced, and bdev_aops_write_end releases both. On
// failure they are released here and *pagep stays unset.
int bdev_aops_write_begin(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned flags,
                          page** pagep, void** fsdata)
{
    page* pg = grab_cache_page_write_begin(mapping, u32(pos >> PAGE_SHIFT), flags);
    if (!pg)
        return -ENOMEM;
    // A whole-page write replaces every byte, so it skips the read; write_end deals with a copy
    // that falls short.
    if (!PageUptodate(pg) && len != PAGE_SIZE) {
        // A partial write keeps the rest of the page: read it first.
        ClearPageError(pg);
        // readpage gives up the page lock on success and on failure alike, so both branches take
        // it again. After a started read, getting the lock also means the read has ended, and
        // PageUptodate tells how.
        int err = bdev_aops_readpage(file, pg);
        if (!err) {
            // The write waits for this read now: it leaves the caller's plug at once.
            blk_flush_plug_requests(current, false);
            lock_page(pg);
            if (!PageUptodate(pg))
                err = -EIO;
        } else {
            lock_page(pg);
        }
        if (err) {
            unlock_page(pg);
            put_page(pg);
            return err;
        }
    }
    *pagep = pg;
    return 0;
}

// Returns the bytes accepted. If 1000 of 4096 bytes reach a page that was never read, the result
// is 0: the page is neither dirtied nor marked up to date, and the caller copies again.
int bdev_aops_write_end(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned copied,
                        page* pg, void* fsdata)
{
    if (!PageUptodate(pg)) {
        // A whole-page write that copied less leaves a page that was never read: retry it.
        if (copied < len)
            copied = 0;
        else
            SetPageUptodate(pg);
    }
    if (copied)
        (void)set_page_dirty(pg);
    unlock_page(pg);
    put_page(pg);
    return int(copied);
}

// A mounted file system with its own hook decides instead of try_to_free_buffers, since the
// buffers on these pages may be its own.
int bdev_aops_releasepage(page* pg, gfp_t gfp)
{
    superblock* sb = I_BDEV(page_mapping(pg)->host)->bd_mounted_sb;
    if (sb && sb->s_op->bdev_try_to_free_page)
        return sb->s_op->bdev_try_to_free_page(sb, pg, gfp);
    return try_to_free_buffers(pg);
}

// ---- direct I/O ----

// In front of the first bio of a chain (the bio set's front space).
struct bdev_dio_request {
    void* control_or_waiter;  // asynchronous: the kiocb; synchronous: the waiter, null once woken
    u32 size;                 // bytes submitted
    atomic_t refs;            // bios outstanding once more than one was used
    // Set before the first bio of a longer chain is submitted. While it is false, a completion
    // takes itself for the last and does not look at refs.
    bool multi_bio : 1;
    bool dirty_pages : 1;     // a read into user memory: dirty the pages at completion
    bool is_sync : 1;
};

// Rounded up to 8 so that the bio behind it stays aligned: 20 bytes would become 24. The bio set
// is created with this same value, and both conversions below depend on it.
constexpr unsigned DIO_FRONT_PAD = (sizeof(bdev_dio_request) + 7) & ~7u;

bio_set bdev_dio_bioset;

// Only for a bio from bdev_dio_bioset. Later bios of a chain come from fs_bio_set and have no
// request in front, so they find it through private_data, which names the first.
bdev_dio_request* dio_of(bio* first) { return reinterpret_cast<bdev_dio_request*>(reinterpret_cast<char*>(first) - DIO_FRONT_PAD); }
bio* first_bio_of(bdev_dio_request* dio) { return reinterpret_cast<bio*>(reinterpret_cast<char*>(dio) + DIO_FRONT_PAD); }

// The slot lies in memory the waiter may release as soon as it reads null, so the task is fetched
// first and the slot is not touched after the store. When the completion runs in the waiter's own
// context, resetting the state is enough.
void wake_waiter(void** slot)
{
    auto* waiter = static_cast<task_struct*>(*slot);
    WRITE_ONCE(*slot, nullptr);
    if (waiter == current)
        waiter->state = TASK_RUNNING;
    else
        (void)wake_up_process(waiter);
}

// Sleeps (or polls) until the completion cleared `*slot`.
void wait_for_completion_of(void** slot, kiocb* iocb, request_queue* q, blk_cookie_t cookie)
{
    // What the caller's plug holds goes to the driver before the wait, not at the sleep.
    blk_flush_plug_requests(current, false);
    for (;;) {
        // The state is set before the slot is tested. A completion between the test and
        // io_schedule makes the task runnable again, so the wake-up is not lost.
        current->state = TASK_UNINTERRUPTIBLE;
        if (!READ_ONCE(*slot))
            break;
        // Polls only for KI_HIPRI with a known queue. When blk_poll finds something, the slot is
        // tested again at once instead of sleeping.
        if (!(iocb->ki_flags & KI_HIPRI) || !q || !blk_poll(q, cookie, true))
            io_schedule();
    }
    current->state = TASK_RUNNING;
}

// Nothing may touch the bio after this: it is on the waiter's stack, which is also why there is no
// bio_put.
void bdev_dio_simple_end_io(bio* b)
{
    wake_waiter(&b->private_data);
}

u32 dio_write_flags(kiocb* iocb)
{
    u32 op = BIO_OP_WRITE | BIO_OPF_SYNC | BIO_OPF_IDLE_AFTER;
    // With FUA the write completes only once its data is on stable media.
    if (iocb->ki_flags & KI_DSYNC)
        op |= BIO_OPF_FUA;
    return op;
}

// Returns the bytes transferred or an error. It leaves ki_pos alone, as does the synchronous path
// of bdev_dio_multi; only the asynchronous completion advances it.
ssize_t bdev_dio_simple(kiocb* iocb, iov_iter* iter, int nr_pages)
{
    block_device* bdev = file_bdev(iocb->ki_filp);
    // The alignment value combines the addresses and lengths of the segments, so one test covers
    // them and the position. With 4096-byte blocks, position 8192 and a 512-byte buffer leave 512,
    // giving -EINVAL.
    if ((u64(iocb->ki_pos) | iov_iter_alignment(iter)) & (bdev_logical_block_size(bdev) - 1))
        return -EINVAL;
    bvec inline_vecs[DIO_INLINE_VECS];
    bvec* vecs = inline_vecs;
    if (nr_pages > DIO_INLINE_VECS) {
        vecs = static_cast<bvec*>(kmalloc_array(size_t(nr_pages), sizeof(bvec), GFP_KERNEL));
        if (!vecs)
            return -ENOMEM;
    }
    // The bio lives on this stack, so once it is submitted the function must not return before its
    // completion.
    bio b;
    bio_init(&b, vecs, u16(nr_pages));
    bio_point_at(&b, bdev);
    b.iter.sector = u64(iocb->ki_pos) >> 9;
    b.write_hint = iocb->ki_hint;
    b.io_priority = iocb->ki_ioprio;
    b.private_data = current;
    b.end_io = bdev_dio_simple_end_io;

    ssize_t ret = bio_add_iter_pages(&b, iter);
    if (!ret) {
        // Taken before submission, because the iterator is used up as the request completes.
        ret = ssize_t(b.iter.size);
        bool should_dirty = false;
        if (iov_iter_rw(iter) == ITER_DIR_IN) {
            b.op_flags = BIO_OP_READ;
            // Only pages of user memory need dirtying after a read.
            should_dirty = iter_is_iovec(iter);
        } else {
            b.op_flags = dio_write_flags(iocb);
        }
        if (iocb->ki_flags & KI_NOWAIT)
            b.op_flags |= BIO_OPF_NOWAIT;
        if (iocb->ki_flags & KI_HIPRI)
            b.op_flags |= BIO_OPF_HIPRI;
        blk_cookie_t cookie = submit_bio(&b);
        wait_for_completion_of(&b.private_data, iocb, bdev->bd_req_queue, cookie);
        bio_release_page_refs(&b, should_dirty);
        if (b.status)
            ret = blk_status_to_errno(b.status);
    }
    if (vecs != inline_vecs)
        kfree(vecs);
    bio_uninit(&b);
    return ret;
}

// Runs once for each bio of a request. The first error is kept in the first bio, and the last
// completion reports the result to the kiocb or wakes the waiter.
void bdev_dio_end_io(bio* b)
{
    bdev_dio_request* dio = dio_of(static_cast<bio*>(b->private_data));
    bio* first = first_bio_of(dio);
    // Copied now, because the request lies in front of the first bio and may be freed before the
    // flag is needed below.
    const bool should_dirty = dio->dirty_pages;
    if (b->status && !first->status)
        first->status = b->status;
    if (!dio->multi_bio || atomic_dec_and_test(&dio->refs)) {
        if (!dio->is_sync) {
            auto* iocb = static_cast<kiocb*>(dio->control_or_waiter);
            long res;
            if (!first->status) {
                res = long(dio->size);
                // The position is advanced before ki_complete, after which the kiocb may be gone
                // and is not touched.
                iocb->ki_pos += res;
            } else {
                res = blk_status_to_errno(first->status);
            }
            iocb->ki_complete(iocb, res, 0);
            if (dio->multi_bio)
                bio_put(first);
        } else {
            wake_waiter(&dio->control_or_waiter);
        }
    }
    // bio_verify_pages_dirty takes over the page references and the bio's own, so only the other
    // branch puts them.
    if (should_dirty) {
        bio_verify_pages_dirty(b);
    } else {
        bio_release_page_refs(b, false);
        bio_put(b);
    }
}

// Builds and submits bios until the iterator is empty. An asynchronous caller gets -EIOCBQUEUED
// and hears errors through ki_complete, except for misalignment or a failed first allocation,
// which are returned directly.
ssize_t bdev_dio_multi(kiocb* iocb, iov_iter* iter, int nr_pages)
{
    block_device* bdev = file_bdev(iocb->ki_filp);
    const bool is_sync = !iocb->ki_complete;
    const bool is_read = iov_iter_rw(iter) == ITER_DIR_IN;
    if ((u64(iocb->ki_pos) | iov_iter_alignment(iter)) & (bdev_logical_block_size(bdev) - 1))
        return -EINVAL;
    // The first bio must come from this set, as only it has room for the request in front.
    bio* first = bio_alloc_bioset(GFP_KERNEL, unsigned(nr_pages), &bdev_dio_bioset);
    if (!first)
        return -ENOMEM;
    bdev_dio_request* dio = dio_of(first);
    dio->is_sync = is_sync;
    if (is_sync) {
        dio->control_or_waiter = current;
        // The waiter's own reference: it reads the status and size after the completion has put
        // the bio.
        bio_take_ref(first);
    } else {
        dio->control_or_waiter = iocb;
    }
    dio->size = 0;
    dio->multi_bio = false;
    dio->dirty_pages = is_read && iter_is_iovec(iter);
    atomic_set(&dio->refs, 0);

    blk_plug plug;
    // The plug gathers the bios of a chain for the driver; polled requests go without it.
    if (!(iocb->ki_flags & KI_HIPRI))
        blk_start_plug(&plug);
    s64 pos = iocb->ki_pos;
    int ret = 0;
    blk_cookie_t cookie = MQ_COOKIE_NONE;
    for (bio* b = first;;) {
        bio_point_at(b, bdev);
        b->iter.sector = u64(pos) >> 9;
        b->write_hint = iocb->ki_hint;
        b->private_data = first;
        b->end_io = bdev_dio_end_io;
        b->io_priority = iocb->ki_ioprio;
        ret = bio_add_iter_pages(b, iter);
        if (ret) {
            // Ending the bio by hand runs bdev_dio_end_io, so the count stays right. If it is the
            // only bio of a synchronous request, the slot is cleared here and the wait below ends
            // at once.
            b->status = BLK_STATUS_IO;
            bio_endio(b);
            break;
        }
        if (is_read) {
            b->op_flags = BIO_OP_READ;
            // Dirtied before submission; the completion checks the pages again, as they may have
            // been cleaned meanwhile.
            if (dio->dirty_pages)
                bio_mark_pages_dirty(b);
        } else {
            b->op_flags = dio_write_flags(iocb);
        }
        if (iocb->ki_flags & KI_NOWAIT)
            b->op_flags |= BIO_OPF_NOWAIT;
        // Added before submission, since a completion may read the total and submission uses up
        // the bio's iterator.
        dio->size += b->iter.size;
        pos += b->iter.size;
        int left = iov_iter_npages(iter, DIO_MAX_PAGES);
        if (!left) {
            // Only the last bio is polled, and its cookie is the one kept for that.
            if (iocb->ki_flags & KI_HIPRI) {
                b->op_flags |= BIO_OPF_HIPRI;
                if (!is_sync)
                    b->op_flags |= BIO_OPF_NOWAIT;
            }
            cookie = submit_bio(b);
            iocb->ki_cookie = cookie;
            break;
        }
        if (!dio->multi_bio) {
            // The first bio holds the request: it stays until the last completion.
            if (!is_sync)
                bio_take_ref(first);
            dio->multi_bio = true;
            // Counts this bio and the one that must follow. With three bios the count is set to 2,
            // the second raises it to 3, and the last adds nothing; three completions bring it to
            // 0. It has to be set before the submission, or an early completion would see a wrong
            // count.
            atomic_set(&dio->refs, 2);
        } else {
            atomic_inc(&dio->refs);
        }
        (void)submit_bio(b);
        b = bio_alloc_bioset(GFP_KERNEL, unsigned(left), &fs_bio_set);
    }
    if (!(iocb->ki_flags & KI_HIPRI))
        blk_finish_plug(&plug);
    // The completion owns the request from here and may already have freed it.
    if (!is_sync)
        return -EIOCBQUEUED;

    wait_for_completion_of(&dio->control_or_waiter, iocb, bdev->bd_req_queue, cookie);
    // Any error replaces the byte count, even when some bios of the chain succeeded.
    ssize_t res = ret ? ret : first->status ? blk_status_to_errno(first->status) : ssize_t(dio->size);
    bio_put(first);
    return res;
}

ssize_t bdev_aops_direct_io(kiocb* iocb, iov_iter* iter)
{
    // Asking for one page more than a bio may take shows whether the request is too long: a
    // synchronous one of 256 pages goes to bdev_dio_simple, while 257 pages go to bdev_dio_multi
    // with 256 for the first bio.
    int nr_pages = iov_iter_npages(iter, DIO_MAX_PAGES + 1);
    if (!nr_pages)
        return 0;
    if (!iocb->ki_complete && nr_pages <= DIO_MAX_PAGES)
        return bdev_dio_simple(iocb, iter, nr_pages);
    return bdev_dio_multi(iocb, iter, nr_pages < DIO_MAX_PAGES ? nr_pages : DIO_MAX_PAGES);
}

}  // namespace

const address_space_operations bdev_aops = {
    .writepage = bdev_aops_writepage,
    .readpage = bdev_aops_readpage,
    .writepages = bdev_aops_writepages,
    .write_begin = bdev_aops_write_begin,
    .write_end = bdev_aops_write_end,
    .releasepage = bdev_aops_releasepage,
    .direct_IO = bdev_aops_direct_io,
};

void bdev_dio_bioset_init()
{
    // The front padding makes the room that dio_of steps back into, so this must have run before
    // the first request reaches bdev_dio_multi.
    if (bioset_init(&bdev_dio_bioset, 4, DIO_FRONT_PAD, BIOSET_VEC_POOL))
        panic("Cannot create the block devices' direct-I/O bio set");
}

namespace {

int bdev_dio_bioset_initcall()
{
    bdev_dio_bioset_init();
    return 0;
}

// After the bio slabs (subsys level).
fs_initcall(bdev_dio_bioset_initcall);

}  // namespace

// ---- page read and write through the driver ----

int bdev_read_page(block_device* bdev, u64 sector, page* pg)
{
    const block_device_operations* ops = bdev->bd_gendisk->fops;
    if (!ops->rw_page)
        return -EOPNOTSUPP;
    // Holding the queue's usage count keeps it from being frozen while the driver works on the
    // page.
    int ret = blk_queue_enter_usage(bdev->bd_req_queue, 0);
    if (ret)
        return ret;
    // The driver counts from the start of the disk: sector 8 of a partition starting at 2048 is
    // sector 2056.
    ret = ops->rw_page(bdev, sector + bdev->bd_part_rec->start, pg, BIO_OP_READ);
    blk_queue_exit_usage(bdev->bd_req_queue);
    return ret;
}

// Entered with the page locked. Success unlocks it with write-back marked, and failure ends the
// write-back. A failure before the driver call leaves the page as it was.
int bdev_write_page(block_device* bdev, u64 sector, page* pg, writeback_control* wbc)
{
    const block_device_operations* ops = bdev->bd_gendisk->fops;
    if (!ops->rw_page)
        return -EOPNOTSUPP;
    int ret = blk_queue_enter_usage(bdev->bd_req_queue, 0);
    if (ret)
        return ret;
    (void)__test_set_page_writeback(pg, false);
    ret = ops->rw_page(bdev, sector + bdev->bd_part_rec->start, pg, BIO_OP_WRITE);
    if (ret) {
        // The page stays locked for the caller.
        end_page_writeback(pg);
    } else {
        unlock_page(pg);
    }
    blk_queue_exit_usage(bdev->bd_req_queue);
    return ret;
}

int ioctl_by_bdev(block_device* bdev, unsigned cmd, unsigned long arg)
{
    unsigned long old = get_addr_limit();
    // arg may point to kernel memory, which the ioctl's user copies would otherwise refuse. The
    // old limit has to come back before returning, since it applies to the whole task.
    set_addr_limit(KERNEL_ADDR_LIMIT);
    int res = blkdev_ioctl(bdev, 0, cmd, arg);
    set_addr_limit(old);
    return res;
}

namespace {

// ---- file operations ----

int bdev_fops_open(inode* ino, filp* file)
{
    file->f_flags |= OF_LARGEFILE;
    file->f_mode |= FM_NOWAIT;
    // The open flags become mode bits in f_mode, where blkdev_get and later blkdev_put find the
    // same values.
    if (file->f_flags & O_NONBLOCK)
        file->f_mode |= BLK_OPEN_NDELAY;
    if (file->f_flags & O_EXCL)
        file->f_mode |= BLK_OPEN_EXCL;
    if ((file->f_flags & O_ACCMODE) == 3)
        file->f_mode |= BLK_OPEN_WRITE_IOCTL;
    block_device* bdev = bdev_acquire_for_inode(ino);
    if (!bdev)
        return -ENOMEM;
    file->f_mapping = bdev->bd_cache_inode->i_mapping;
    // Marks the present point in the mapping's error record, so that a later fsync on this file
    // can tell which errors are new to it. f_mapping must be set first.
    file->f_wb_err = errseq_sample(&file->f_mapping->wb_err);
    return blkdev_get(bdev, file->f_mode, file);
}

int bdev_fops_release(inode* ino, filp* file)
{
    blkdev_put(file_bdev(file), file->f_mode);
    return 0;
}

// Seeks against the size of the device's inode, since the size of the node's own inode says
// nothing about the device.
s64 bdev_fops_llseek(filp* file, s64 offset, int whence)
{
    inode* bd_inode = file->f_mapping->host;
    inode_lock(bd_inode);
    s64 ret = fixed_size_llseek(file, offset, whence, i_size_read(bd_inode));
    inode_unlock(bd_inode);
    return ret;
}

ssize_t blkdev_read_iter(kiocb* iocb, iov_iter* to)
{
    inode* bd_inode = iocb->ki_filp->f_mapping->host;
    s64 size = i_size_read(bd_inode);
    s64 pos = iocb->ki_pos;
    if (pos >= size)
        return 0;
    size_t shorted = 0;
    // Cuts the request at the device's end: with a size of 10240, position 8192 and 4096 bytes
    // asked, 2048 are read and shorted is 2048. The iterator is widened again afterwards, so the
    // caller sees the true remainder.
    if (s64(iov_iter_count(to)) > size - pos) {
        shorted = iov_iter_count(to) - size_t(size - pos);
        iov_iter_truncate(to, size_t(size - pos));
    }
    ssize_t ret = generic_file_read_iter(iocb, to);
    iov_iter_reexpand(to, iov_iter_count(to) + shorted);
    return ret;
}

ssize_t blkdev_write_iter(kiocb* iocb, iov_iter* from)
{
    filp* file = iocb->ki_filp;
    inode* bd_inode = file->f_mapping->host;
    s64 size = i_size_read(bd_inode);
    if (bdev_read_only(I_BDEV(bd_inode)))
        return -EPERM;
    if (file->f_inode->i_flags & S_SWAPFILE)  // in use as a swap area
        return -ETXTBSY;
    if (!iov_iter_count(from))
        return 0;
    // Unlike a read, which returns 0 at the end of the device, a write there is an error. An empty
    // write has already returned 0.
    if (iocb->ki_pos >= size)
        return -ENOSPC;
    // A buffered write may block on pages or memory, so no-wait is accepted only with direct I/O.
    if ((iocb->ki_flags & (KI_NOWAIT | KI_DIRECT)) == KI_NOWAIT)
        return -EOPNOTSUPP;
    size_t shorted = 0;
    if (s64(iov_iter_count(from)) > size - iocb->ki_pos) {
        shorted = iov_iter_count(from) - size_t(size - iocb->ki_pos);
        iov_iter_truncate(from, size_t(size - iocb->ki_pos));
    }
    blk_plug plug;
    blk_start_plug(&plug);
    ssize_t ret = __generic_file_write_iter(iocb, from);
    if (ret > 0 && (iocb->ki_flags & KI_DSYNC)) {
        // ki_pos is already past the data: after 4096 bytes written at 8192 it is 12288, and the
        // range synced is 8192 to 12287. KI_SYNC asks for a full sync, KI_DSYNC alone for a data
        // sync.
        int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1, (iocb->ki_flags & KI_SYNC) ? 0 : 1);
        if (err < 0)
            ret = err;
    }
    iov_iter_reexpand(from, iov_iter_count(from) + shorted);
    blk_finish_plug(&plug);
    return ret;
}

// Polls with the cookie that bdev_dio_multi stored in the kiocb.
int blkdev_file_iopoll(kiocb* iocb, bool spin)
{
    block_device* bdev = file_bdev(iocb->ki_filp);
    return blk_poll(bdev->bd_req_queue, iocb->ki_cookie, spin);
}

long bdev_fops_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    // The no-delay bit follows the open flag, which may change after the open.
    u32 mode = file->f_mode & ~BLK_OPEN_NDELAY;
    if (file->f_flags & O_NONBLOCK)
        mode |= BLK_OPEN_NDELAY;
    return blkdev_ioctl(file_bdev(file), mode, cmd, arg);
}

int blkdev_fsync(filp* file, s64 start, s64 end, int datasync)
{
    // The pages must reach the device first, as the flush below covers only data the device has
    // already received.
    int err = file_write_and_wait_range(file, start, end);
    if (err)
        return err;
    // The device's volatile cache too; a device without one has nothing to flush.
    err = blkdev_issue_flush(file_bdev(file), GFP_KERNEL, nullptr);
    return err == -EOPNOTSUPP ? 0 : err;
}

long bdev_fops_fallocate(filp* file, int mode, s64 start, s64 len)
{
    constexpr int VALID = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_NO_HIDE_STALE |
                          FALLOC_FL_ZERO_RANGE;
    if (mode & ~VALID)
        return -EOPNOTSUPP;
    block_device* bdev = file_bdev(file);
    address_space* mapping = bdev->bd_cache_inode->i_mapping;
    s64 isize = i_size_read(bdev->bd_cache_inode);
    if (start < 0 || len <= 0)
        return -EINVAL;
    s64 end = start + len - 1;
    if (start >= isize)
        return -EINVAL;
    // With KEEP_SIZE a range past the end is cut instead of refused: on a 1 MiB device, start
    // 1044480 and length 8192 become length 4096 and end 1048575. The end is inclusive.
    if (end >= isize) {
        if (!(mode & FALLOC_FL_KEEP_SIZE))
            return -EINVAL;
        len = isize - start;
        end = start + len - 1;
    }
    s64 lbs_mask = s64(bdev_logical_block_size(bdev)) - 1;
    if ((start | len) & lbs_mask)
        return -EINVAL;
    // Cached pages of the range go, dirty ones included: the device's data wins.
    truncate_inode_pages_range(mapping, start, end);
    int err;
    switch (mode) {
    // Zeroes the range but keeps its blocks allocated.
    case FALLOC_FL_ZERO_RANGE:
    case FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE:
        err = blkdev_issue_zeroout(bdev, u64(start) >> 9, u64(len) >> 9, GFP_KERNEL, ZEROOUT_NOUNMAP);
        break;
    // Fails rather than writing zeroes out one by one when the device has no zeroing operation of
    // its own.
    case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE:
        err = blkdev_issue_zeroout(bdev, u64(start) >> 9, u64(len) >> 9, GFP_KERNEL, ZEROOUT_NOFALLBACK);
        break;
    case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE | FALLOC_NO_HIDE_STALE:
        err = blkdev_issue_discard(bdev, u64(start) >> 9, u64(len) >> 9, GFP_KERNEL, 0);
        break;
    default:
        return -EOPNOTSUPP;
    }
    if (err)
        return err;
    // Pages read in meanwhile go too; one dirtied meanwhile makes it -EBUSY.
    return invalidate_inode_pages2_range(mapping, static_cast<unsigned long>(start >> PAGE_SHIFT),
                                         static_cast<unsigned long>(end >> PAGE_SHIFT));
}

}  // namespace

const file_operations def_blk_fops = {
    .llseek = bdev_fops_llseek,
    .read_iter = blkdev_read_iter,
    .write_iter = blkdev_write_iter,
    .iopoll = blkdev_file_iopoll,
    .unlocked_ioctl = bdev_fops_ioctl,
    .mmap = generic_file_mmap,
    .open = bdev_fops_open,
    .release = bdev_fops_release,
    .fsync = blkdev_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
    .fallocate = bdev_fops_fallocate,
};

}  // namespace varnu
