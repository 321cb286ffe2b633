// Swap I/O: page contents between memory and swap slots. A block-device area (and a swap
// file whose blocks were mapped at swapon) is read and written a page at a time, first
// through the disk's own page read-write operation when it has one, else with a one-page
// bio at the slot's sector. An area whose file system does its own I/O (SWP_FS) goes
// through the file's direct-I/O and page-read operations.
//
// Completions run in interrupt context and touch only page flags, writeback state and the
// waiting task.
#include <varnu/swap.h>

#include <varnu/address_space.h>
#include <varnu/bio.h>
#include <varnu/blkdev.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/genhd.h>
#include <varnu/inode.h>
#include <varnu/iov_iter.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/vmstat.h>
#include <varnu/writeback.h>

#include "swap_internal.h"

namespace varnu {

u32 __page_file_index(page* p) { return u32(swp_offset(p->private_data)); }

address_space* __page_file_mapping(page* p) { return page_swap_info(p)->swap_file->f_mapping; }

namespace {

// The disk's direct page read-write at the device-relative `sector`, when it has one:
// 0 when the driver took the page, else an error (and the caller builds a bio). The driver
// ends a read by unlocking the page and a write by ending its writeback; a write that it
// refused leaves the page locked and not under writeback.
int swap_rw_page(block_device* bdev, u64 sector, page* p, u32 op)
{
    gendisk* disk = bdev->bd_gendisk;
    if (!disk || !disk->fops->rw_page)
        return -EOPNOTSUPP;
    u64 start = bdev->bd_part_rec ? bdev->bd_part_rec->start : 0;
    if (!op_writes(op))
        return disk->fops->rw_page(bdev, sector + start, p, op);
    set_page_writeback(p);
    int err = disk->fops->rw_page(bdev, sector + start, p, op);
    if (err)
        end_page_writeback(p);
    else
        unlock_page(p);
    return err;
}

bio* get_swap_bio(gfp_t gfp, page* p, bio_end_io_t end_io)
{
    bio* b = bio_alloc_bioset(gfp, 1, &fs_bio_set);
    if (!b)
        return nullptr;
    block_device* bdev;
    b->iter.sector = map_swap_page(p, &bdev) << (PAGE_SHIFT - 9);
    b->disk = bdev->bd_gendisk;
    b->partno = bdev->bd_part_index;
    bio_associate_blkg(b);
    b->end_io = end_io;
    __bio_add_page(b, p, PAGE_SIZE, 0);
    return b;
}

page* bio_first_page(bio* b) { return b->io_vec[0].page; }

// A memory-backed disk may drop its copy of a slot whose only user is reading it back:
// the page is dirtied so that it is written again should it be reclaimed.
void swap_slot_free_notify(page* p)
{
    if (!PageSwapCache(p))
        return;
    swap_info* sis = page_swap_info(p);
    if (!(sis->flags & SWP_BLKDEV))
        return;
    gendisk* disk = sis->bdev->bd_gendisk;
    if (!disk || !disk->fops->swap_slot_free_notify)
        return;
    swap_entry entry = p->private_data;
    if (__swap_count(entry) == 1) {
        page_flag_set(p, PG_dirty);
        disk->fops->swap_slot_free_notify(sis->bdev, swp_offset(entry));
    }
}

void end_swap_bio_read(bio* b)
{
    page* p = bio_first_page(b);
    auto* waiter = static_cast<task_struct*>(b->private_data);
    if (b->status) {
        SetPageError(p);
        ClearPageUptodate(p);
        pr_alert("Read-error on swap-device (%u:%u:%llu)\n", unsigned(b->disk->major), unsigned(b->disk->first_minor + b->partno),
                 (unsigned long long)b->iter.sector);
    } else {
        SetPageUptodate(p);
        swap_slot_free_notify(p);
    }
    unlock_page(p);
    WRITE_ONCE(b->private_data, nullptr);
    bio_put(b);
    if (waiter) {
        wake_up_process(waiter);
        put_task_struct(waiter);
    }
}

}  // namespace

void end_swap_bio_write(bio* b)
{
    page* p = bio_first_page(b);
    if (b->status) {
        SetPageError(p);
        // Still the only copy: reclaim must not free it.
        (void)set_page_dirty(p);
        pr_alert("Write-error on swap-device (%u:%u:%llu)\n", unsigned(b->disk->major), unsigned(b->disk->first_minor + b->partno),
                 (unsigned long long)b->iter.sector);
        page_flag_clear(p, PG_reclaim);
    }
    end_page_writeback(p);
    bio_put(b);
}

int swap_writepage(page* p, writeback_control* wbc)
{
    if (try_to_free_swap(p)) {
        unlock_page(p);
        return 0;
    }
    return __swap_writepage(p, wbc, end_swap_bio_write);
}

int __swap_writepage(page* p, writeback_control* wbc, void (*end_write)(bio*))
{
    swap_info* sis = page_swap_info(p);
    if (sis->flags & SWP_FS) {
        filp* swap_file = sis->swap_file;
        address_space* mapping = swap_file->f_mapping;
        s64 pos = s64(__page_file_index(p)) << PAGE_SHIFT;
        bvec bv = {p, PAGE_SIZE, 0};
        iov_iter from;
        iov_iter_bvec(&from, ITER_DIR_OUT, &bv, 1, PAGE_SIZE);
        kiocb kiocb;
        init_sync_kiocb(&kiocb, swap_file);
        kiocb.ki_pos = pos;
        set_page_writeback(p);
        unlock_page(p);
        ssize_t ret = mapping->a_ops->direct_IO(&kiocb, &from);
        if (ret == ssize_t(PAGE_SIZE)) {
            count_vm_event(PSWPOUT);
            ret = 0;
        } else {
            (void)set_page_dirty(p);
            page_flag_clear(p, PG_reclaim);
            static ratelimit_state rs = ratelimit_state_of(1250, 10);
            if (___ratelimit(&rs, "__swap_writepage"))
                pr_err("Write error on dio swapfile (%llu)\n", (unsigned long long)pos);
        }
        end_page_writeback(p);
        return int(ret);
    }

    if (!swap_rw_page(sis->bdev, swap_page_sector(p), p, BIO_OP_WRITE)) {
        // The driver took the page: it ends the writeback itself.
        count_vm_event(PSWPOUT);
        return 0;
    }
    bio* b = get_swap_bio(GFP_NOIO, p, end_write);
    if (!b) {
        (void)set_page_dirty(p);
        unlock_page(p);
        return -ENOMEM;
    }
    u32 op = BIO_OP_WRITE | BIO_OPF_SWAP;
    if (wbc->punt_to_cgroup)
        op |= BIO_OPF_CGROUP_PUNT;
    if (wbc->sync_mode == WB_SYNC_ALL)
        op |= BIO_OPF_SYNC;
    else if (wbc->for_kupdate || wbc->for_background)
        op |= BIO_OPF_BACKGROUND;
    b->op_flags = op;
    bio_associate_blkg_from_page(b, p);
    count_vm_event(PSWPOUT);
    set_page_writeback(p);
    unlock_page(p);
    (void)submit_bio(b);
    return 0;
}

int swap_readpage(page* p, bool synchronous)
{
    swap_info* sis = page_swap_info(p);
    if (sis->flags & SWP_FS) {
        filp* swap_file = sis->swap_file;
        int ret = swap_file->f_mapping->a_ops->readpage(swap_file, p);
        if (!ret)
            count_vm_event(PSWPIN);
        return ret;
    }

    if (!swap_rw_page(sis->bdev, swap_page_sector(p), p, BIO_OP_READ)) {
        // The driver has usually unlocked the page already.
        if (trylock_page(p)) {
            swap_slot_free_notify(p);
            unlock_page(p);
        }
        count_vm_event(PSWPIN);
        return 0;
    }

    bio* b = get_swap_bio(GFP_KERNEL, p, end_swap_bio_read);
    if (!b) {
        unlock_page(p);
        return -ENOMEM;
    }
    b->op_flags = BIO_OP_READ;
    if (synchronous) {
        b->op_flags |= BIO_OPF_HIPRI;
        get_task_struct(current);
        b->private_data = current;
    }
    count_vm_event(PSWPIN);
    bio_take_ref(b);
    (void)submit_bio(b);
    if (synchronous) {
        for (;;) {
            WRITE_ONCE(current->state, TASK_UNINTERRUPTIBLE);
            smp_mb();
            // The completion clears the pointer before it drops the bio.
            if (!READ_ONCE(b->private_data))
                break;
            io_schedule();
        }
        current->state = TASK_RUNNING;
    }
    bio_put(b);
    return 0;
}

int swap_set_page_dirty(page* p)
{
    swap_info* sis = page_swap_info(p);
    if (sis->flags & SWP_FS) {
        address_space* mapping = sis->swap_file->f_mapping;
        return mapping->a_ops->set_page_dirty(p);
    }
    return __set_page_dirty_no_writeback(p);
}

int generic_swapfile_activate(swap_info* sis, filp* swap_file, s64* span)
{
    address_space* mapping = swap_file->f_mapping;
    inode* in = mapping->host;
    unsigned blkbits = in->i_blkbits;
    unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    u64 probe_block = 0;
    u64 last_block = u64(i_size_read(in)) >> blkbits;
    unsigned long page_no = 0;
    u64 lowest_block = ~0ULL;
    u64 highest_block = 0;
    int nr_extents = 0;

    while (probe_block + blocks_per_page <= last_block && page_no < sis->max) {
        cond_resched();
        u64 first_block = bmap(in, u32(probe_block));
        if (!first_block)
            goto bad_bmap;
        // Only page-aligned runs on the device can hold a slot.
        if (first_block & (blocks_per_page - 1)) {
            probe_block++;
            continue;
        }
        {
            bool discontiguous = false;
            for (unsigned i = 1; i < blocks_per_page; i++) {
                u64 block = bmap(in, u32(probe_block + i));
                if (!block)
                    goto bad_bmap;
                if (block != first_block + i) {
                    discontiguous = true;
                    break;
                }
            }
            if (discontiguous) {
                probe_block++;
                continue;
            }
        }
        first_block >>= PAGE_SHIFT - blkbits;
        if (page_no) {
            if (first_block < lowest_block)
                lowest_block = first_block;
            if (first_block > highest_block)
                highest_block = first_block;
        }
        {
            int ret = add_swap_extent(sis, page_no, 1, first_block);
            if (ret < 0)
                return ret;
            nr_extents += ret;
        }
        page_no++;
        probe_block += blocks_per_page;
    }
    *span = s64(1 + highest_block - lowest_block);
    if (page_no == 0)
        page_no = 1;  // so that swapon reports an empty swap file
    sis->max = u32(page_no);
    sis->pages = u32(page_no - 1);
    sis->highest_bit = u32(page_no - 1);
    return nr_extents;

bad_bmap:
    pr_err("swapon: swapfile has holes\n");
    return -EINVAL;
}

}  // namespace varnu
