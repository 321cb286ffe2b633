// Block-based page I/O: reading and writing whole page-cache pages through their buffers,
// the steps of a buffered write (preparing the blocks of the range, zeroing what the copy did
// not reach, committing), write faults on mapped pages, zeroing the tail of the last block on
// truncate, and two queries. The file system maps its blocks with its get_block callback;
// every routine works on one locked page of 4096 bytes whose buffers all have the inode's
// block size.
#include <varnu/buffer_head.h>

#include <varnu/address_space.h>
#include <varnu/bio.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_region.h>
#include <varnu/pagemap.h>
#include <varnu/string.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

constexpr unsigned MAX_BUF_PER_PAGE = PAGE_SIZE / 512;

void zero_page_range(page* p, unsigned from, unsigned to)
{
    if (to > from)
        memset(static_cast<char*>(page_address(p)) + from, 0, to - from);
}

inode* page_inode(page* p) { return page_mapping(p)->host; }

void record_wb_error(address_space* mapping, int err)
{
    __filemap_set_wb_err(mapping, err);
    set_bit(err == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
}

}  // namespace

u32 wbc_write_flags(const writeback_control* wbc)
{
    u32 flags = 0;
    if (wbc->punt_to_cgroup)
        flags |= BIO_OPF_CGROUP_PUNT;
    if (wbc->sync_mode == WB_SYNC_ALL)
        flags |= BIO_OPF_SYNC;
    else if (wbc->for_kupdate || wbc->for_background)
        flags |= BH_REQ_BACKGROUND;
    return flags;
}

// ---- reading ----

int block_read_full_page(page* p, get_block_t get_block)
{
    inode* ino = page_inode(p);
    buffer_head* head = page_buffers_ensure(p, ino, 0);
    unsigned blocksize = unsigned(head->b_size);
    unsigned bbits = ino->i_blkbits;
    u64 iblock = u64(p->index) << (PAGE_SHIFT - bbits);
    u64 lblock = (u64(i_size_read(ino)) + blocksize - 1) >> bbits;
    buffer_head* arr[MAX_BUF_PER_PAGE];
    unsigned nr = 0;
    bool fully_mapped = true;
    buffer_head* bh = head;
    unsigned i = 0;
    do {
        if (buffer_uptodate(bh))
            goto next;
        if (!buffer_mapped(bh)) {
            int err = 0;
            fully_mapped = false;
            if (iblock + i < lblock) {
                WARN_ON(bh->b_size != blocksize);
                err = get_block(ino, iblock + i, bh, 0);
                if (err)
                    SetPageError(p);
            }
            if (!buffer_mapped(bh)) {
                zero_page_range(p, i * blocksize, (i + 1) * blocksize);
                if (!err)
                    set_buffer_uptodate(bh);
                goto next;
            }
            if (buffer_uptodate(bh))
                goto next;  // the file system filled it itself
        }
        arr[nr++] = bh;
    next:
        i++;
        bh = bh->b_next_in_page;
    } while (bh != head);

    if (fully_mapped)
        page_flag_set(p, PG_mappedtodisk);
    if (!nr) {
        if (!PageError(p))
            SetPageUptodate(p);
        unlock_page(p);
        return 0;
    }
    // Every buffer carries its async bit before the first read is started, so that the first
    // completion does not find the page finished.
    for (unsigned k = 0; k < nr; k++) {
        lock_buffer(arr[k]);
        arr[k]->b_io_done = end_buffer_async_read;
        set_buffer_state(arr[k], BH_ASYNC_READ_BIT);
    }
    for (unsigned k = 0; k < nr; k++) {
        if (buffer_uptodate(arr[k]))
            end_buffer_async_read(arr[k], 1);
        else
            submit_bh(BIO_OP_READ, 0, arr[k]);
    }
    return 0;
}

int block_is_partially_uptodate(page* p, unsigned long from, unsigned long count)
{
    if (!page_has_buffers(p))
        return 0;
    buffer_head* head = page_buffers(p);
    unsigned long blocksize = head->b_size;
    unsigned long to = from + (count < PAGE_SIZE - from ? count : PAGE_SIZE - from);
    if (from < blocksize && to > PAGE_SIZE - blocksize)
        return 0;
    buffer_head* bh = head;
    unsigned long block_start = 0;
    do {
        unsigned long block_end = block_start + blocksize;
        if (block_end > from && block_start < to) {
            if (!buffer_uptodate(bh))
                return 0;
            if (block_end >= to)
                break;
        }
        block_start = block_end;
        bh = bh->b_next_in_page;
    } while (bh != head);
    return 1;
}

// ---- writing a page ----

namespace {

// Puts the locked page under writeback, submits its buffers marked for an asynchronous write
// and unlocks it; with none submitted the writeback ends at once.
void submit_marked_buffers(page* p, buffer_head* head, u32 write_flags, inode* ino, writeback_control* wbc)
{
    BUG_ON(PageWriteback(p));
    (void)__test_set_page_writeback(p, false);
    int nr_underway = 0;
    buffer_head* bh = head;
    do {
        buffer_head* next = bh->b_next_in_page;
        if (buffer_async_write(bh)) {
            bh_submit_bio(BIO_OP_WRITE, write_flags, bh, ino->i_write_hint, wbc);
            nr_underway++;
        }
        bh = next;
    } while (bh != head);
    unlock_page(p);
    if (!nr_underway)
        end_page_writeback(p);
}

}  // namespace

int __block_write_full_page(inode* ino, page* p, get_block_t get_block, writeback_control* wbc,
                            bh_end_io_t handler)
{
    u32 write_flags = wbc_write_flags(wbc);
    buffer_head* head = page_buffers_ensure(p, ino, BH_DIRTY | BH_UPTODATE);
    unsigned blocksize = unsigned(head->b_size);
    unsigned bbits = ino->i_blkbits;
    u64 block = u64(p->index) << (PAGE_SHIFT - bbits);
    // A size of 0 makes this all ones: then no block lies past the end.
    u64 last_block = u64((i_size_read(ino) - 1) >> bbits);
    int err = 0;

    buffer_head* bh = head;
    do {
        if (block > last_block) {
            // Past the end of file: a concurrent truncate; nothing of it is written.
            clear_buffer_dirty(bh);
            set_buffer_uptodate(bh);
        } else if ((!buffer_mapped(bh) || buffer_delayed(bh)) && buffer_dirty(bh)) {
            WARN_ON(bh->b_size != blocksize);
            err = get_block(ino, block, bh, 1);
            if (err)
                goto recover;
            clear_buffer_state(bh, BH_DELAYED_BIT);
            if (buffer_new(bh)) {
                clear_buffer_new(bh);
                clean_bdev_aliases(bh->b_device, bh->b_blocknr, 1);
            }
        }
        bh = bh->b_next_in_page;
        block++;
    } while (bh != head);

    do {
        if (!buffer_mapped(bh))
            continue;
        // Background writeback never sleeps on a buffer someone else holds: the page is
        // written again on a later pass.
        if (wbc->sync_mode != WB_SYNC_NONE) {
            lock_buffer(bh);
        } else if (!trylock_buffer(bh)) {
            (void)redirty_page_for_writepage(wbc, p);
            continue;
        }
        if (test_clear_buffer_dirty(bh)) {
            bh->b_io_done = handler;
            set_buffer_state(bh, BH_ASYNC_WRITE_BIT);
        } else {
            unlock_buffer(bh);
        }
    } while ((bh = bh->b_next_in_page) != head);

    submit_marked_buffers(p, head, write_flags, ino, wbc);
    return 0;

recover:
    // The mapping failed part way: what is already mapped and dirty is still written, the
    // rest is dropped, and the error goes to the mapping for fsync to report.
    bh = head;
    do {
        if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delayed(bh)) {
            lock_buffer(bh);
            bh->b_io_done = handler;
            set_buffer_state(bh, BH_ASYNC_WRITE_BIT);
        }
        clear_buffer_dirty(bh);
    } while ((bh = bh->b_next_in_page) != head);
    SetPageError(p);
    record_wb_error(page_mapping(p), err);
    submit_marked_buffers(p, head, write_flags, ino, wbc);
    return err;
}

int block_write_full_page(page* p, get_block_t get_block, writeback_control* wbc)
{
    inode* ino = page_inode(p);
    s64 size = i_size_read(ino);
    u32 end_index = u32(size >> PAGE_SHIFT);
    if (p->index < end_index)
        return __block_write_full_page(ino, p, get_block, wbc, end_buffer_async_write);
    unsigned offset = unsigned(size & (PAGE_SIZE - 1));
    if (p->index >= end_index + 1 || !offset) {
        unlock_page(p);
        return 0;  // wholly past the end of file
    }
    // The page holding the end of file: what lies past it must reach the disk as zeroes.
    zero_page_range(p, offset, PAGE_SIZE);
    return __block_write_full_page(ino, p, get_block, wbc, end_buffer_async_write);
}

// ---- buffered write ----

namespace {

void iomap_to_bh(inode* ino, u64 block, buffer_head* bh, const bh_extent* map)
{
    u64 offset = block << ino->i_blkbits;
    bh->b_device = map->bdev;
    BUG_ON(offset >= map->offset + map->length);
    bool beyond = s64(offset) >= i_size_read(ino);
    switch (map->type) {
    case BH_EXTENT_HOLE:
        if (!buffer_uptodate(bh) || beyond)
            set_buffer_new(bh);
        break;
    case BH_EXTENT_DELALLOC:
        if (!buffer_uptodate(bh) || beyond)
            set_buffer_new(bh);
        set_buffer_uptodate(bh);
        set_buffer_mapped(bh);
        set_buffer_state(bh, BH_DELAYED_BIT);
        break;
    case BH_EXTENT_UNWRITTEN:
        set_buffer_new(bh);
        set_buffer_state(bh, BH_UNWRITTEN_BIT);
        [[fallthrough]];
    case BH_EXTENT_MAPPED:
        if ((map->flags & BH_EXTENT_F_NEW) || beyond)
            set_buffer_new(bh);
        bh->b_blocknr = (map->addr + offset - map->offset) >> ino->i_blkbits;
        set_buffer_mapped(bh);
        break;
    default:
        break;
    }
}

}  // namespace

int block_prepare_range(page* p, s64 pos, unsigned len, get_block_t get_block, const bh_extent* map)
{
    unsigned from = unsigned(pos & (PAGE_SIZE - 1));
    unsigned to = from + len;
    inode* ino = page_inode(p);
    BUG_ON(!PageLocked(p));
    BUG_ON(from > PAGE_SIZE || to > PAGE_SIZE || from > to);
    buffer_head* head = page_buffers_ensure(p, ino, 0);
    unsigned blocksize = unsigned(head->b_size);
    unsigned bbits = ino->i_blkbits;
    u64 block = u64(p->index) << (PAGE_SHIFT - bbits);
    buffer_head* wait[2];
    unsigned nr_wait = 0;
    int err = 0;
    unsigned block_start = 0;
    buffer_head* bh = head;
    do {
        unsigned block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            if (PageUptodate(p))
                set_buffer_uptodate(bh);
            goto next;
        }
        clear_buffer_new(bh);
        if (!buffer_mapped(bh)) {
            WARN_ON(bh->b_size != blocksize);
            if (get_block) {
                err = get_block(ino, block, bh, 1);
                if (err)
                    break;
            } else {
                iomap_to_bh(ino, block, bh, map);
            }
            if (buffer_new(bh)) {
                clean_bdev_aliases(bh->b_device, bh->b_blocknr, 1);
                if (PageUptodate(p)) {
                    clear_buffer_new(bh);
                    set_buffer_uptodate(bh);
                    mark_buffer_dirty(bh);
                } else {
                    zero_page_range(p, to, block_end);
                    zero_page_range(p, block_start, from);
                }
                goto next;
            }
        }
        if (PageUptodate(p)) {
            set_buffer_uptodate(bh);
            goto next;
        }
        if (!buffer_uptodate(bh) && !buffer_delayed(bh) && !buffer_unwritten(bh) &&
            (block_start < from || block_end > to)) {
            ll_rw_block(BIO_OP_READ, 0, 1, &bh);
            wait[nr_wait++] = bh;
        }
    next:
        block++;
        block_start = block_end;
        bh = bh->b_next_in_page;
    } while (bh != head);

    while (nr_wait--) {
        wait_on_buffer(wait[nr_wait]);
        if (!buffer_uptodate(wait[nr_wait]))
            err = -EIO;
    }
    if (err)
        page_zero_new_buffers(p, from, to);
    return err;
}

int __block_write_begin(page* p, s64 pos, unsigned len, get_block_t get_block)
{
    return block_prepare_range(p, pos, len, get_block, nullptr);
}

int block_write_begin(address_space* mapping, s64 pos, unsigned len, unsigned flags, page** pagep,
                      get_block_t get_block)
{
    page* p = grab_cache_page_write_begin(mapping, u32(pos >> PAGE_SHIFT), flags);
    if (!p)
        return -ENOMEM;
    int status = block_prepare_range(p, pos, len, get_block, nullptr);
    if (status) {
        unlock_page(p);
        put_page(p);
        p = nullptr;
    }
    *pagep = p;
    return status;
}

void page_zero_new_buffers(page* p, unsigned from, unsigned to)
{
    if (!page_has_buffers(p))
        return;
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    unsigned block_start = 0;
    do {
        unsigned block_end = block_start + unsigned(bh->b_size);
        if (buffer_new(bh) && block_end > from && block_start < to) {
            if (!PageUptodate(p)) {
                zero_page_range(p, from > block_start ? from : block_start,
                                to < block_end ? to : block_end);
                set_buffer_uptodate(bh);
            }
            clear_buffer_new(bh);
            mark_buffer_dirty(bh);
        }
        block_start = block_end;
        bh = bh->b_next_in_page;
    } while (bh != head);
}

namespace {

// Marks the buffers of [from, to) valid and dirty, and the page valid once no buffer outside
// the range still waits to be read.
void block_commit_range(page* p, unsigned from, unsigned to)
{
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    unsigned block_start = 0;
    bool partial = false;
    do {
        unsigned block_end = block_start + unsigned(bh->b_size);
        if (block_end <= from || block_start >= to) {
            if (!buffer_uptodate(bh))
                partial = true;
        } else {
            set_buffer_uptodate(bh);
            mark_buffer_dirty(bh);
        }
        clear_buffer_new(bh);
        block_start = block_end;
        bh = bh->b_next_in_page;
    } while (bh != head);
    // Only when every buffer is valid may the page say so: a read of a partly written page
    // must still fetch the blocks the write did not cover.
    if (!partial)
        SetPageUptodate(p);
}

}  // namespace

int block_commit_write(page* p, unsigned from, unsigned to)
{
    block_commit_range(p, from, to);
    return 0;
}

int block_write_end(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned copied,
                    page* p, void* fsdata)
{
    (void)file;
    (void)mapping;
    (void)fsdata;
    unsigned start = unsigned(pos & (PAGE_SIZE - 1));
    if (copied < len) {
        // A short copy from user memory. Into a page that is not up to date the bytes copied
        // may sit in a block whose other bytes were never read: commit none of them, and the
        // caller retries.
        if (!PageUptodate(p))
            copied = 0;
        page_zero_new_buffers(p, start + copied, start + len);
    }
    // The data cache of this processor snoops: nothing to flush for other mappings of the page.
    block_commit_range(p, start, start + copied);
    return int(copied);
}

int generic_write_end(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned copied,
                      page* p, void* fsdata)
{
    inode* ino = mapping->host;
    s64 old_size = i_size_read(ino);
    bool size_changed = false;
    copied = unsigned(block_write_end(file, mapping, pos, len, copied, p, fsdata));
    // The size moves while the page is still locked, so that writeback of the page sees the
    // bytes as inside the file.
    if (pos + copied > i_size_read(ino)) {
        i_size_write(ino, pos + copied);
        size_changed = true;
    }
    unlock_page(p);
    put_page(p);
    if (old_size < pos)
        pagecache_isize_extended(ino, old_size, pos);
    if (size_changed)
        __mark_inode_dirty(ino, int(I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES));
    return int(copied);
}

// ---- other ----

int block_page_mkwrite(vm_area_struct* vma, vm_fault* vmf, get_block_t get_block)
{
    page* p = vmf->page;
    inode* ino = vma->vm_file->f_mapping->host;
    lock_page(p);
    s64 size = i_size_read(ino);
    if (page_mapping(p) != ino->i_mapping || page_offset(p) > size) {
        unlock_page(p);
        return -EFAULT;
    }
    unsigned end = (s64(p->index) + 1) * s64(PAGE_SIZE) > size ? unsigned(size & (PAGE_SIZE - 1))
                                                                : unsigned(PAGE_SIZE);
    int ret = block_prepare_range(p, 0, end, get_block, nullptr);
    if (!ret)
        ret = block_commit_write(p, 0, end);
    if (ret < 0) {
        unlock_page(p);
        return ret;
    }
    (void)set_page_dirty(p);
    wait_for_stable_page(p);
    return 0;
}

int block_truncate_page(address_space* mapping, s64 from, get_block_t get_block)
{
    inode* ino = mapping->host;
    unsigned blocksize = 1u << ino->i_blkbits;
    unsigned offset = unsigned(from & (PAGE_SIZE - 1));
    unsigned length = offset & (blocksize - 1);
    if (!length)
        return 0;  // the new end is on a block boundary
    length = blocksize - length;
    u32 index = u32(from >> PAGE_SHIFT);
    u64 iblock = u64(index) << (PAGE_SHIFT - ino->i_blkbits);
    page* p = pagecache_get_page(mapping, index, FGP_LOCK | FGP_ACCESSED | FGP_CREAT,
                                 mapping_gfp_mask(mapping));
    if (!p)
        return -ENOMEM;
    int err = 0;
    if (!page_has_buffers(p))
        create_empty_buffers(p, blocksize, 0);
    buffer_head* bh = page_buffers(p);
    for (unsigned pos = blocksize; offset >= pos; pos += blocksize) {
        bh = bh->b_next_in_page;
        iblock++;
    }
    if (!buffer_mapped(bh)) {
        WARN_ON(bh->b_size != blocksize);
        err = get_block(ino, iblock, bh, 0);
        if (err || !buffer_mapped(bh))
            goto unlock;  // an error, or a hole: nothing on disk to zero
    }
    if (PageUptodate(p))
        set_buffer_uptodate(bh);
    if (!buffer_uptodate(bh) && !buffer_delayed(bh) && !buffer_unwritten(bh)) {
        ll_rw_block(BIO_OP_READ, 0, 1, &bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
            err = -EIO;
            goto unlock;
        }
    }
    zero_page_range(p, offset, offset + length);
    mark_buffer_dirty(bh);
unlock:
    unlock_page(p);
    put_page(p);
    return err;
}

u64 generic_block_bmap(address_space* mapping, u64 block, get_block_t get_block)
{
    inode* ino = mapping->host;
    buffer_head tmp = {};
    tmp.b_size = 1u << ino->i_blkbits;
    (void)get_block(ino, block, &tmp, 0);
    return tmp.b_blocknr;
}

}  // namespace varnu
