// Writing a mapping's dirty pages: the generic loop over a range or cyclically, and the
// entry every writeback of a mapping goes through.
#include <varnu/address_space.h>
#include <varnu/backing-dev.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/filemap.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/pagevec.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/writeback.h>
#include <varnu/xarray.h>

#include "page_writeback_internal.h"

namespace varnu {

namespace {

constexpr unsigned WB_PAGE_SHIFT = 12;
// Tagging drops the page-tree lock after this many pages, so that interrupts and other
// users of the tree get in.
constexpr unsigned WRITEBACK_TAG_BATCH = 4096;
// Page indexes are 32 bits wide: a byte range beyond the last one ends at the last one.
constexpr unsigned long LAST_INDEX = 0xffffffffUL;
// Ticks of a congestion wait before integrity writeback retries after running out of memory
// (a fiftieth of a second).
constexpr long WB_NOMEM_WAIT = 5;

unsigned long byte_to_index(s64 pos)
{
    u64 index = u64(pos) >> WB_PAGE_SHIFT;
    return index > LAST_INDEX ? LAST_INDEX : static_cast<unsigned long>(index);
}

// The mapping's writepage, with any error recorded for the file's later fsync callers.
int __writepage(page* p, writeback_control* wbc, void* data)
{
    auto* mapping = static_cast<address_space*>(data);
    int ret = mapping->a_ops->writepage(p, wbc);
    // A writer that left the page locked and unwritten reported no error.
    if (ret < 0)
        mapping_set_error(mapping, ret);
    return ret;
}

}  // namespace

void tag_pages_for_writeback(address_space* mapping, unsigned long start, unsigned long end)
{
    if (start > end)
        return;
    xa_cursor xas = xa_cursor_at(&mapping->i_pages, u32(start));
    u32 max = u32(end > LAST_INDEX ? LAST_INDEX : end);
    unsigned tagged = 0;
    unsigned long flags = i_pages_lock_irqsave(mapping);
    void* entry;
    xas_for_each_marked(&xas, entry, max, PAGECACHE_TAG_DIRTY)
    {
        xas_set_mark(&xas, PAGECACHE_TAG_TOWRITE);
        if (++tagged % WRITEBACK_TAG_BATCH)
            continue;
        xas_pause(&xas);
        i_pages_unlock_irqrestore(mapping, flags);
        cond_resched();
        flags = i_pages_lock_irqsave(mapping);
    }
    i_pages_unlock_irqrestore(mapping, flags);
}

int write_cache_pages(address_space* mapping, writeback_control* wbc, writepage_t writepage, void* data)
{
    int ret = 0;
    bool done = false;
    bool range_whole = false;
    unsigned long index, end;
    if (wbc->range_cyclic) {
        index = mapping->writeback_index;
        end = LAST_INDEX;
    } else {
        index = byte_to_index(wbc->range_start);
        end = byte_to_index(wbc->range_end);
        range_whole = wbc->range_start == 0 && wbc->range_end == WB_RANGE_WHOLE_END;
    }
    xa_mark_t tag = PAGECACHE_TAG_DIRTY;
    if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) {
        // Only what is dirty now: pages dirtied during the pass wait for the next one, so
        // that a steady writer cannot keep an integrity pass going for ever.
        tag_pages_for_writeback(mapping, index, end);
        tag = PAGECACHE_TAG_TOWRITE;
    }
    unsigned long done_index = index;
    pagevec pvec;
    pagevec_init(&pvec);
    while (!done && index <= end) {
        unsigned nr = pagevec_lookup_range_tag(&pvec, mapping, &index, end, tag);
        if (!nr)
            break;
        for (unsigned i = 0; i < nr; i++) {
            page* p = pvec.pages[i];
            done_index = p->index;
            lock_page(p);
            // Truncated, invalidated or cleaned since the lookup: nothing to write.
            if (p->mapping != mapping || !PageDirty(p)) {
                unlock_page(p);
                continue;
            }
            if (PageWriteback(p)) {
                if (wbc->sync_mode == WB_SYNC_NONE) {
                    unlock_page(p);
                    continue;
                }
                wait_on_page_writeback(p);
            }
            BUG_ON(PageWriteback(p));
            if (!clear_page_dirty_for_io(p)) {
                unlock_page(p);
                continue;
            }
            int err = writepage(p, wbc, data);
            if (err == AOP_WRITEPAGE_ACTIVATE) {
                unlock_page(p);
                err = 0;
            } else if (err) {
                if (!ret)
                    ret = err;
                // Best effort stops at the first failure and resumes after it; integrity
                // writes the rest and reports the first.
                if (wbc->sync_mode != WB_SYNC_ALL) {
                    done_index = p->index + 1;
                    done = true;
                    break;
                }
            }
            if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
                done = true;
                break;
            }
        }
        pagevec_release(&pvec);
        cond_resched();
    }
    // A cyclic pass that ran off the end starts the next one at the beginning of the file.
    if (wbc->range_cyclic && !done)
        done_index = 0;
    if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
        mapping->writeback_index = u32(done_index);
    return ret;
}

int generic_writepages(address_space* mapping, writeback_control* wbc)
{
    // Character devices and other special files have no page writer.
    if (!mapping->a_ops->writepage)
        return 0;
    // One plug over the whole pass, so that the writer's bios merge.
    blk_plug plug;
    blk_start_plug(&plug);
    int ret = write_cache_pages(mapping, wbc, __writepage, mapping);
    blk_finish_plug(&plug);
    return ret;
}

int do_writepages(address_space* mapping, writeback_control* wbc)
{
    if (wbc->nr_to_write <= 0)
        return 0;
    for (;;) {
        int ret = mapping->a_ops->writepages ? mapping->a_ops->writepages(mapping, wbc)
                                             : generic_writepages(mapping, wbc);
        if (ret != -ENOMEM || wbc->sync_mode != WB_SYNC_ALL)
            return ret;
        cond_resched();
        (void)congestion_wait(BLK_RW_ASYNC, WB_NOMEM_WAIT);
    }
}

int write_one_page(page* p)
{
    address_space* mapping = page_mapping(p);
    BUG_ON(!PageLocked(p));
    writeback_control wbc{};
    wbc.nr_to_write = 1;
    wbc.sync_mode = WB_SYNC_ALL;
    wait_on_page_writeback(p);
    int ret = 0;
    if (clear_page_dirty_for_io(p)) {
        get_page(p);
        ret = mapping->a_ops->writepage(p, &wbc);
        if (ret == 0)
            wait_on_page_writeback(p);
        put_page(p);
    } else {
        unlock_page(p);
    }
    if (!ret)
        ret = filemap_check_errors(mapping);
    return ret;
}

}  // namespace varnu
