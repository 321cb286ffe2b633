// Readahead: each open file's window (file_ra_state), the on-demand sizing that the read and
// fault paths trigger on a miss (synchronous) or on reaching the marker page (asynchronous),
// forced readahead of a range, and the batching of new pages into the file system's
// readpages or readpage.
//
// The window state is updated without a lock by whoever reads the file: concurrent readers
// of one open file may disturb the heuristics, never the cache, since every page goes in
// through add_to_page_cache_lru, which settles races with -EEXIST.
//
// Readahead is skipped while the caller's block group is congested. Each batch of new pages
// goes to the file system under one block plug, so that its reads merge.
#include <varnu/readahead.h>

#include <varnu/address_space.h>
#include <varnu/backing-dev.h>
#include <varnu/blk-cgroup.h>
#include <varnu/blkdev.h>
#include <varnu/buffer_head.h>
#include <varnu/bug.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/inode.h>
#include <varnu/list.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/swap.h>
#include <varnu/xarray.h>

namespace varnu {

namespace {

constexpr unsigned RA_PAGE_SHIFT = 12;

// Readahead gives up under memory pressure instead of reclaiming hard.
gfp_t readahead_gfp_mask(const address_space* mapping)
{
    return mapping->gfp_mask | __GFP_NORETRY | __GFP_NOWARN;
}

bool mapping_can_read(const address_space* mapping)
{
    return mapping->a_ops && (mapping->a_ops->readpage || mapping->a_ops->readpages);
}

u32 roundup_pow_of_two(u32 n)
{
    u32 r = 1;
    while (r < n && r < 0x80000000u)
        r <<= 1;
    return r;
}

// The first window for a request of req pages: four or two times the request while it is
// small against max, max otherwise.
u32 get_init_ra_size(u32 req, u32 max)
{
    u32 r = roundup_pow_of_two(req);
    if (r <= max / 32)
        return 4 * r;
    if (r <= max / 4)
        return 2 * r;
    return max;
}

// The window after one of `size` pages: grows fast while small, then doubles up to max.
u32 get_next_ra_size(u32 size, u32 max)
{
    if (size < max / 16)
        return 4 * size;
    if (size <= max / 2)
        return 2 * size;
    return max;
}

// A page (not a value entry) sits at index.
bool cache_holds_page(address_space* mapping, u32 index)
{
    rcu_read_lock();
    void* entry = xa_load(&mapping->i_pages, index);
    rcu_read_unlock();
    return entry && !xa_is_value(entry);
}

// Submits the pages of `pages` (highest index at the head) for reading.
int read_pages(address_space* mapping, filp* file, list_head* pages, unsigned nr_pages, gfp_t gfp)
{
    const address_space_operations* a_ops = mapping->a_ops;
    blk_plug plug;
    blk_start_plug(&plug);
    int ret = 0;
    if (a_ops->readpages) {
        // readpages puts what it reads into the cache itself; the rest is ours to drop.
        ret = a_ops->readpages(file, mapping, pages, nr_pages);
        put_pages_list(pages);
    } else {
        while (!list_empty(pages)) {
            page* p = list_last_entry(pages, &page::lru);
            list_unlink(&p->lru);
            // readpage unlocks the page when done; its errors show as a page that is not
            // uptodate, which whoever needs it reads again.
            if (!add_to_page_cache_lru(p, mapping, p->index, gfp))
                (void)a_ops->readpage(file, p);
            put_page(p);
        }
    }
    blk_finish_plug(&plug);
    return ret;
}

void ondemand_readahead(address_space* mapping, file_ra_state* ra, filp* file, bool hit_readahead_marker,
                        u32 index, u32 req)
{
    const backing_dev_info* bdi = inode_to_bdi(mapping->host);
    u32 max = ra->ra_pages;
    if (!req)
        req = 1;
    // A request above the file's window may still be served in one I/O of the device's size.
    if (req > max && bdi->io_pages > max)
        max = req < bdi->io_pages ? req : bdi->io_pages;

    if (!index)
        goto initial;

    // The marker of the current window, or the page just past it: sequential.
    if (index == ra->start + ra->size - ra->async_size || index == ra->start + ra->size) {
        ra->start += ra->size;
        ra->size = get_next_ra_size(ra->size, max);
        ra->async_size = ra->size;
        goto readit;
    }

    // A marker that belongs to no window of ours: another reader of the same file (or an
    // earlier open of it) read here. Continue behind the cached run.
    if (hit_readahead_marker) {
        u32 start = page_cache_next_miss(mapping, index + 1, max);
        if (!start || start - index > max)
            return;
        ra->start = start;
        ra->size = start - index + req;
        ra->size = get_next_ra_size(ra->size, max);
        ra->async_size = ra->size;
        goto readit;
    }

    if (req > max)
        goto initial;

    // The previous read ended in this page or the one before: a sequential reader whose
    // window we lost track of.
    if (index - u32(u64(ra->prev_pos) >> RA_PAGE_SHIFT) <= 1)
        goto initial;

    {
        // Context readahead: the pages cached right before this one tell how sequential the
        // access has been.
        u32 history = index - 1 - page_cache_prev_miss(mapping, index - 1, max);
        if (history <= req) {
            // A small random read: just what was asked, no marker, the state untouched.
            (void)do_page_cache_readahead(mapping, file, index, req, 0);
            return;
        }
        // The history reaches the start of the file: a sequential reader from the start.
        if (history >= index)
            history *= 2;
        ra->start = index;
        u64 size = u64(history) + req;
        ra->size = size < max ? u32(size) : max;
        ra->async_size = 1;
        goto readit;
    }

initial:
    ra->start = index;
    ra->size = get_init_ra_size(req, max);
    ra->async_size = ra->size > req ? ra->size - req : ra->size;

readit:
    // A marker on the very page being read would be hit at once: merge the next window now.
    if (index == ra->start && ra->size == ra->async_size) {
        u32 add = get_next_ra_size(ra->size, max);
        if (u64(ra->size) + add <= max) {
            ra->async_size = add;
            ra->size += add;
        } else {
            ra->size = max;
            ra->async_size = max / 2;
        }
    }
    (void)do_page_cache_readahead(mapping, file, ra->start, ra->size, ra->async_size);
}

// Drops a page that did not make it into the cache, releasing file-system data first (the
// mapping's invalidatepage, else the buffer heads').
void read_cache_pages_invalidate_page(address_space* mapping, page* p)
{
    if (page_has_private(p)) {
        if (!trylock_page(p))
            BUG();
        p->mapping = mapping;
        if (mapping->a_ops && mapping->a_ops->invalidatepage)
            mapping->a_ops->invalidatepage(p, 0, PAGE_SIZE);
        else
            block_invalidatepage(p, 0, PAGE_SIZE);
        p->mapping = nullptr;
        unlock_page(p);
    }
    put_page(p);
}

}  // namespace

void file_ra_state_init(file_ra_state* ra, address_space* mapping)
{
    ra->ra_pages = inode_to_bdi(mapping ? mapping->host : nullptr)->ra_pages;
    ra->prev_pos = -1;
}

unsigned long do_page_cache_readahead(address_space* mapping, filp* file, u32 index, unsigned long nr_to_read,
                                      unsigned long lookahead_size)
{
    if (!mapping_can_read(mapping))
        return 0;
    s64 isize = i_size_read(mapping->host);
    if (isize <= 0)
        return 0;
    u64 end_index = u64(isize - 1) >> RA_PAGE_SHIFT;
    gfp_t gfp = readahead_gfp_mask(mapping);

    list_head page_pool;
    list_init(&page_pool);
    unsigned nr_pages = 0;
    unsigned long allocated = 0;
    for (unsigned long i = 0; i < nr_to_read; i++) {
        u64 offset = u64(index) + i;
        if (offset > end_index)
            break;
        // A cached page splits the batch: contiguous runs go to the file system together.
        if (cache_holds_page(mapping, u32(offset))) {
            if (nr_pages)
                (void)read_pages(mapping, file, &page_pool, nr_pages, gfp);
            nr_pages = 0;
            continue;
        }
        page* p = __page_cache_alloc(gfp);
        if (!p)
            break;
        p->index = u32(offset);
        list_push_front(&p->lru, &page_pool);
        if (i == nr_to_read - lookahead_size)
            SetPageReclaim(p);
        nr_pages++;
        allocated++;
    }
    if (nr_pages)
        (void)read_pages(mapping, file, &page_pool, nr_pages, gfp);
    BUG_ON(!list_empty(&page_pool));
    return allocated;
}

int force_page_cache_readahead(address_space* mapping, filp* file, u32 index, unsigned long nr_to_read)
{
    if (!mapping_can_read(mapping))
        return -EINVAL;
    const backing_dev_info* bdi = inode_to_bdi(mapping->host);
    unsigned long ra_pages = file ? file->f_ra.ra_pages : bdi->ra_pages;
    unsigned long max_pages = bdi->io_pages > ra_pages ? bdi->io_pages : ra_pages;
    if (nr_to_read > max_pages)
        nr_to_read = max_pages;
    u64 next = index;
    while (nr_to_read && next <= 0xffffffffull) {
        unsigned long chunk = nr_to_read < RA_FORCE_CHUNK_PAGES ? nr_to_read : RA_FORCE_CHUNK_PAGES;
        (void)do_page_cache_readahead(mapping, file, u32(next), chunk, 0);
        next += chunk;
        nr_to_read -= chunk;
    }
    return 0;
}

void page_cache_sync_readahead(address_space* mapping, file_ra_state* ra, filp* file, u32 index,
                               unsigned long req_count)
{
    if (!ra->ra_pages)
        return;
    if (blkcg_current_congested())
        return;
    if (file && (file->f_mode & FM_RANDOM)) {
        (void)force_page_cache_readahead(mapping, file, index, req_count);
        return;
    }
    u32 req = req_count > 0xffffffffull ? 0xffffffffu : u32(req_count);
    ondemand_readahead(mapping, ra, file, false, index, req);
}

void page_cache_async_readahead(address_space* mapping, file_ra_state* ra, filp* file, page* pg, u32 index,
                                unsigned long req_count)
{
    if (!ra->ra_pages)
        return;
    // Under writeback the bit means reclaim wants the page: not our marker.
    if (PageWriteback(pg))
        return;
    page_flag_clear(pg, PG_reclaim);
    if (inode_congested(mapping->host, int(WB_SYNC_CONGESTED)) || blkcg_current_congested())
        return;
    u32 req = req_count > 0xffffffffull ? 0xffffffffu : u32(req_count);
    ondemand_readahead(mapping, ra, file, true, index, req);
}

int read_cache_pages(address_space* mapping, list_head* pages, filler_t filler, void* data)
{
    while (!list_empty(pages)) {
        page* p = list_last_entry(pages, &page::lru);
        list_unlink(&p->lru);
        if (add_to_page_cache_lru(p, mapping, p->index, readahead_gfp_mask(mapping))) {
            read_cache_pages_invalidate_page(mapping, p);
            continue;
        }
        put_page(p);
        int ret = filler(data, p);
        if (ret) {
            while (!list_empty(pages)) {
                page* rest = list_last_entry(pages, &page::lru);
                list_unlink(&rest->lru);
                read_cache_pages_invalidate_page(mapping, rest);
            }
            return ret;
        }
    }
    return 0;
}

}  // namespace varnu
