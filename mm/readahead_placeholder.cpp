// PLACEHOLDER of readahead: only what the read and fault paths call. The on-demand window
// sizing, the readpages batching and the readahead system calls come with the readahead code,
// which replaces this file. Here a window is read page by page through readpage, the marker
// page (the reclaim flag) sits async_size pages before its end, and reaching the marker reads
// the next window of ra_pages pages.
#include <varnu/filemap.h>

#include <varnu/address_space.h>
#include <varnu/backing-dev.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/super.h>

namespace varnu {

namespace {

constexpr unsigned RA_PAGE_SHIFT = 12;

// One past the last page index that holds file data.
u64 ra_end_index(const address_space* mapping)
{
    s64 isize = i_size_read(mapping->host);
    return isize <= 0 ? 0 : (u64(isize) + 4095) >> RA_PAGE_SHIFT;
}

}  // namespace

void file_ra_state_init(file_ra_state* ra, address_space* mapping)
{
    // Memory file systems have nothing to read ahead from: their backing device cannot write
    // back, and reading ahead would only fill holes with zeroed pages.
    const inode* host = mapping ? mapping->host : nullptr;
    const backing_dev_info* bdi = host && host->i_sb ? host->i_sb->s_bdi : nullptr;
    bool memory_backed = !bdi || (bdi->capabilities & BDI_CAP_NO_WRITEBACK);
    ra->ra_pages = memory_backed ? 0 : VM_READAHEAD_PAGES;
    ra->prev_pos = -1;
}

unsigned long do_page_cache_readahead(address_space* mapping, filp* file, u32 index, unsigned long nr_to_read,
                                      unsigned long lookahead_size)
{
    if (!mapping->a_ops || !mapping->a_ops->readpage || !nr_to_read)
        return 0;
    u64 end = ra_end_index(mapping);
    unsigned long submitted = 0;
    for (unsigned long i = 0; i < nr_to_read; i++) {
        u64 idx = u64(index) + i;
        if (idx >= end || idx > 0xffffffffull)
            break;
        page* p = find_get_page(mapping, u32(idx));
        if (p) {
            put_page(p);
            continue;
        }
        p = page_cache_alloc(mapping);
        if (!p)
            break;
        if (lookahead_size && i == nr_to_read - lookahead_size)
            SetPageReclaim(p);
        if (add_to_page_cache_lru(p, mapping, u32(idx), mapping->gfp_mask & GFP_KERNEL)) {
            put_page(p);
            continue;
        }
        // readpage unlocks the page when the read is done; its errors show as a page that
        // is not uptodate, which the reader retries.
        (void)mapping->a_ops->readpage(file, p);
        put_page(p);
        submitted++;
    }
    return submitted;
}

void page_cache_sync_readahead(address_space* mapping, file_ra_state* ra, filp* file, u32 index,
                               unsigned long req_count)
{
    if (!ra->ra_pages)
        return;
    unsigned long nr = req_count < ra->ra_pages ? req_count : ra->ra_pages;
    if (!nr)
        nr = 1;
    ra->start = index;
    ra->size = u32(nr);
    ra->async_size = u32(nr / 4);
    (void)do_page_cache_readahead(mapping, file, index, ra->size, ra->async_size);
}

void page_cache_async_readahead(address_space* mapping, file_ra_state* ra, filp* file, page* pg, u32 index,
                                unsigned long req_count)
{
    if (!ra->ra_pages)
        return;
    // The marker is consumed: one window per marker.
    page_flag_clear(pg, PG_reclaim);
    if (PageWriteback(pg))
        return;
    u64 next = u64(ra->start) + ra->size;
    if (index < ra->start || index >= next)
        next = u64(index) + 1;
    if (next > 0xffffffffull)
        return;
    ra->start = u32(next);
    ra->size = ra->ra_pages;
    ra->async_size = ra->ra_pages / 4;
    (void)do_page_cache_readahead(mapping, file, ra->start, ra->size, ra->async_size);
}

}  // namespace varnu
