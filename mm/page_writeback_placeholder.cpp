// PLACEHOLDER of page writeback (see page_writeback_placeholder.h and
// include/varnu/writeback.h); the page-writeback code replaces this file and its header.
// Dirty accounting, the writeback contexts, stable-page requirements and throttling come
// with it: here dirtying counts nothing, a writeback request goes to the mapping's
// writepages, else page by page to its writepage, and no backing device asks for stable
// pages.
#include <varnu/address_space.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/pagevec.h>
#include <varnu/writeback.h>
#include <varnu/xarray.h>

#include "page_writeback_placeholder.h"

namespace varnu {

// Nothing counted the page as dirty: clearing the flag is all there is to undo.
void __cancel_dirty_page(page* p)
{
    page_flag_clear(compound_head(p), PG_dirty);
}

void account_page_cleaned(page* p, address_space* mapping, bdi_writeback* wb) {}

namespace {

// Writes every dirty page of the request's range through writepage: the first error.
int write_dirty_pages(address_space* mapping, writeback_control* wbc)
{
    int ret = 0;
    unsigned long index = u32(wbc->range_start >> 12);
    unsigned long end = wbc->range_end >> 12 > 0xffffffffll ? 0xffffffffUL : u32(wbc->range_end >> 12);
    pagevec pvec;
    pagevec_init(&pvec);
    while (index <= end && wbc->nr_to_write > 0) {
        unsigned nr = pagevec_lookup_range_tag(&pvec, mapping, &index, end, PAGECACHE_TAG_DIRTY);
        if (!nr)
            break;
        for (unsigned i = 0; i < nr; i++) {
            page* p = pvec.pages[i];
            lock_page(p);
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
            // The writer sees the page clean from now on; a write meanwhile dirties it again.
            if (!page_flag_test_clear(p, PG_dirty)) {
                unlock_page(p);
                continue;
            }
            // writepage unlocks the page.
            int err = mapping->a_ops->writepage(p, wbc);
            if (err && !ret)
                ret = err;
            wbc->nr_to_write--;
        }
        pagevec_release(&pvec);
        if (nr < PAGEVEC_SIZE)
            break;
    }
    return ret;
}

}  // namespace

int do_writepages(address_space* mapping, writeback_control* wbc)
{
    if (wbc->nr_to_write <= 0)
        return 0;
    if (mapping->a_ops->writepages)
        return mapping->a_ops->writepages(mapping, wbc);
    if (!mapping->a_ops->writepage)
        return 0;
    return write_dirty_pages(mapping, wbc);
}

void wait_for_stable_page(page* p)
{
    // No backing device here requires the data of a page under writeback to stay unchanged.
}

bool __test_set_page_writeback(page* p, bool keep_write)
{
    address_space* mapping = page_mapping(p);
    bool was = page_flag_test_set(p, PG_writeback);
    if (mapping && !was) {
        i_pages_guard lock(mapping);
        __xa_set_mark(&mapping->i_pages, u32(p->index), PAGECACHE_TAG_WRITEBACK);
        if (!PageDirty(p))
            __xa_clear_mark(&mapping->i_pages, u32(p->index), PAGECACHE_TAG_DIRTY);
    }
    return was;
}

bool test_clear_page_writeback(page* p)
{
    address_space* mapping = page_mapping(p);
    bool was = page_flag_test_clear(p, PG_writeback);
    if (mapping && was) {
        i_pages_guard lock(mapping);
        __xa_clear_mark(&mapping->i_pages, u32(p->index), PAGECACHE_TAG_WRITEBACK);
    }
    return was;
}

}  // namespace varnu
