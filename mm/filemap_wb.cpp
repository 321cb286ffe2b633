// Writing back a byte range of a mapping, waiting for its writeback, and reporting the errors
// writeback met: the legacy AS_EIO / AS_ENOSPC bits that the first reporter consumes, and the
// error sequence that each open file samples so that every opener learns of each error once.
#include <varnu/filemap.h>

#include <varnu/address_space.h>
#include <varnu/backing-dev.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/errseq.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/pagevec.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/super.h>
#include <varnu/swap.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

constexpr unsigned WB_PAGE_SHIFT = 12;
// The bit number of PG_writeback: its sleepers wait on it.
constexpr int PG_WRITEBACK_BIT = 15;
static_assert(PG_writeback == 1ul << PG_WRITEBACK_BIT);

// Waits for every page that carries the writeback tag in [start, end] (bytes) when looked
// up, consuming the pages' error flags; the mapping-level error is reported by the caller.
void filemap_wait_writeback_range(address_space* mapping, s64 start, s64 end)
{
    if (end < start)
        return;
    unsigned long index = u32(start >> WB_PAGE_SHIFT);
    unsigned long end_index = u32(end >> WB_PAGE_SHIFT);
    if (start >> WB_PAGE_SHIFT > 0xffffffffll)
        return;
    if (end >> WB_PAGE_SHIFT > 0xffffffffll)
        end_index = 0xffffffffUL;

    pagevec pvec;
    pagevec_init(&pvec);
    while (index <= end_index) {
        unsigned nr = pagevec_lookup_range_tag(&pvec, mapping, &index, end_index, PAGECACHE_TAG_WRITEBACK);
        if (!nr)
            break;
        for (unsigned i = 0; i < nr; i++) {
            page* p = pvec.pages[i];
            wait_on_page_writeback(p);
            page_flag_clear(p, PG_error);
        }
        pagevec_release(&pvec);
        cond_resched();
        // A short batch means the range is exhausted (and a range that ends at the last index
        // leaves the cursor there).
        if (nr < PAGEVEC_SIZE)
            break;
    }
}

int keep_errors(address_space* mapping)
{
    if (test_bit(AS_EIO, &mapping->flags))
        return -EIO;
    if (test_bit(AS_ENOSPC, &mapping->flags))
        return -ENOSPC;
    return 0;
}

}  // namespace

int __filemap_fdatawrite_range(address_space* mapping, s64 start, s64 end, int sync_mode)
{
    writeback_control wbc{};
    wbc.nr_to_write = 0x7fffffff;
    wbc.range_start = start;
    wbc.range_end = end;
    wbc.sync_mode = sync_mode;

    if (!mapping_cap_writeback_dirty(mapping))
        return 0;
    if (!xa_marked(&mapping->i_pages, PAGECACHE_TAG_DIRTY))
        return 0;
    // Attaching the request to the inode's writeback context comes with per-inode writeback
    // (every inode is on its device's root context meanwhile): the mapping's own writer does
    // the whole job.
    return do_writepages(mapping, &wbc);
}

int filemap_fdatawrite(address_space* mapping)
{
    return __filemap_fdatawrite_range(mapping, 0, WB_RANGE_WHOLE_END, WB_SYNC_ALL);
}

int filemap_fdatawrite_range(address_space* mapping, s64 start, s64 end)
{
    return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_flush(address_space* mapping)
{
    return __filemap_fdatawrite_range(mapping, 0, WB_RANGE_WHOLE_END, WB_SYNC_NONE);
}

int filemap_check_errors(address_space* mapping)
{
    int ret = 0;
    // Both tests clear their bit, so that -EIO (taken last) wins when both were set.
    if (test_bit(AS_ENOSPC, &mapping->flags) && test_and_clear_bit(AS_ENOSPC, &mapping->flags))
        ret = -ENOSPC;
    if (test_bit(AS_EIO, &mapping->flags) && test_and_clear_bit(AS_EIO, &mapping->flags))
        ret = -EIO;
    return ret;
}

int filemap_fdatawait_range(address_space* mapping, s64 start, s64 end)
{
    filemap_wait_writeback_range(mapping, start, end);
    return filemap_check_errors(mapping);
}

int filemap_fdatawait_range_keep_errors(address_space* mapping, s64 start, s64 end)
{
    filemap_wait_writeback_range(mapping, start, end);
    return keep_errors(mapping);
}

int filemap_fdatawait_keep_errors(address_space* mapping)
{
    return filemap_fdatawait_range_keep_errors(mapping, 0, WB_RANGE_WHOLE_END);
}

int filemap_write_and_wait_range(address_space* mapping, s64 start, s64 end)
{
    if (!mapping->nr_pages)
        return filemap_check_errors(mapping);
    int err = __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
    if (err == -EIO) {
        // The I/O could not even start: waiting would find nothing, but the bits are stale.
        (void)filemap_check_errors(mapping);
        return err;
    }
    filemap_wait_writeback_range(mapping, start, end);
    int err2 = filemap_check_errors(mapping);
    return err ? err : err2;
}

int filemap_write_and_wait(address_space* mapping)
{
    return filemap_write_and_wait_range(mapping, 0, WB_RANGE_WHOLE_END);
}

void __filemap_set_wb_err(address_space* mapping, int err)
{
    (void)errseq_set(&mapping->wb_err, err);
}

void mapping_set_error(address_space* mapping, int err)
{
    if (!err)
        return;
    __filemap_set_wb_err(mapping, err);
    if (err == -ENOSPC)
        set_bit(AS_ENOSPC, &mapping->flags);
    else
        set_bit(AS_EIO, &mapping->flags);
}

int file_check_and_advance_wb_err(filp* file)
{
    address_space* mapping = file->f_mapping;
    int err = 0;
    errseq_word old = READ_ONCE(file->f_wb_err);
    if (errseq_check(&mapping->wb_err, old)) {
        spin_lock(&file->f_lock);
        old = file->f_wb_err;
        err = errseq_check_and_advance(&mapping->wb_err, &file->f_wb_err);
        spin_unlock(&file->f_lock);
    }
    // The legacy bits would otherwise report the same error again to their next checker.
    clear_bit(AS_EIO, &mapping->flags);
    clear_bit(AS_ENOSPC, &mapping->flags);
    return err;
}

int file_fdatawait_range(filp* file, s64 start, s64 end)
{
    filemap_wait_writeback_range(file->f_mapping, start, end);
    return file_check_and_advance_wb_err(file);
}

int file_write_and_wait_range(filp* file, s64 start, s64 end)
{
    address_space* mapping = file->f_mapping;
    int err = 0;
    if (mapping->nr_pages) {
        err = __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
        if (err != -EIO)
            filemap_wait_writeback_range(mapping, start, end);
    }
    int err2 = file_check_and_advance_wb_err(file);
    return err ? err : err2;
}

void end_page_writeback(page* pg)
{
    if (PageReclaim(pg)) {
        // Reclaim wanted this page once clean: it goes to the tail of its list now.
        page_flag_clear(pg, PG_reclaim);
        rotate_reclaimable_page(pg);
    }
    if (!test_clear_page_writeback(pg))
        BUG();
    if (PageWaiters(pg))
        wake_up_page_bit(pg, PG_WRITEBACK_BIT);
}

void page_endio(page* pg, bool is_write, int err)
{
    if (!is_write) {
        if (!err) {
            page_flag_set(compound_head(pg), PG_uptodate);
        } else {
            page_flag_clear(compound_head(pg), PG_uptodate);
            page_flag_set(pg, PG_error);
        }
        unlock_page(pg);
        return;
    }
    if (err) {
        page_flag_set(pg, PG_error);
        if (address_space* mapping = page_mapping(pg))
            mapping_set_error(mapping, err);
    }
    end_page_writeback(pg);
}

}  // namespace varnu
