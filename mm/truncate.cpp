// Truncation and invalidation of the page cache. Truncation removes every page of a range,
// waiting for locks and writeback, and zeroes the parts of the boundary pages inside it;
// invalidation drops only what is easy to drop (invalidate_mapping_pages) or unmaps,
// launders and removes, reporting -EBUSY for a page that would not go
// (invalidate_inode_pages2_range). Pages are removed only while locked; work goes in
// batches of a page vector with a reschedule point between batches.
#include <asm/cacheflush.h>
#include <varnu/bitops.h>
#include <varnu/buffer_head.h>
#include <varnu/bug.h>
#include <varnu/inode.h>
#include <varnu/mm.h>
#include <varnu/mm_unmap.h>
#include <varnu/pagevec.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/swap.h>
#include <varnu/writeback.h>

#include "filemap_internal.h"

namespace varnu {

namespace {

// Removes one value entry if its slot still holds exactly that entry (the caller holds
// the tree lock).
void clear_value_entry(address_space* mapping, u32 index, void* entry)
{
    xa_cursor xas = xa_cursor_at(&mapping->i_pages, index);
    mapping_set_update(&xas, mapping);
    if (xas_load(&xas) != entry)
        return;
    xas_store(&xas, nullptr);
    mapping->nr_value_entries--;
}

void clear_shadow_entry(address_space* mapping, u32 index, void* entry)
{
    // tmpfs keeps its swap entries itself.
    if (shmem_mapping(mapping))
        return;
    i_pages_guard lock(mapping);
    clear_value_entry(mapping, index, entry);
}

// Compacts the vector to its pages and removes its value entries below `end` from the tree.
void truncate_exceptional_pvec_entries(address_space* mapping, pagevec* pvec, const u32* indices, u64 end)
{
    if (shmem_mapping(mapping))
        return;
    unsigned j = 0;
    for (; j < pagevec_count(pvec); j++)
        if (xa_is_value(pvec->pages[j]))
            break;
    if (j == pagevec_count(pvec))
        return;

    bool lock = indices[j] < end;
    unsigned long flags = lock ? i_pages_lock_irqsave(mapping) : 0;
    for (unsigned i = j; i < pagevec_count(pvec); i++) {
        page* p = pvec->pages[i];
        if (!xa_is_value(p)) {
            pvec->pages[j++] = p;
            continue;
        }
        if (indices[i] >= end)
            continue;
        clear_value_entry(mapping, indices[i], p);
    }
    if (lock)
        i_pages_unlock_irqrestore(mapping, flags);
    pvec->nr = u8(j);
}

void do_invalidatepage(page* p, unsigned offset, unsigned length)
{
    address_space* mapping = page_mapping(p);
    void (*invalidatepage)(page*, unsigned, unsigned) = mapping && mapping->a_ops ? mapping->a_ops->invalidatepage
                                                                                   : nullptr;
    if (!invalidatepage)
        invalidatepage = block_invalidatepage;
    invalidatepage(p, offset, length);
}

// Prepares a locked page for removal: out of every process, private data invalidated,
// dirty state dropped unwritten.
void truncate_cleanup_page(address_space* mapping, page* p)
{
    if (page_mapped(p))
        unmap_mapping_page(p);
    if (page_has_private(p))
        do_invalidatepage(p, 0, PAGE_SIZE);
    // Cancelling after the invalidation: a file system's invalidatepage may still look at
    // whether the page was dirty.
    if (PageDirty(p))
        __cancel_dirty_page(p);
    ClearPageMappedToDisk(p);
}

void zero_page_range(page* p, unsigned from, unsigned to)
{
    void* kaddr = kmap_atomic(p);
    memset(static_cast<char*>(kaddr) + from, 0, to - from);
    kunmap_atomic(kaddr);
    flush_dcache_page(p);
}

// Zeroes [from, to) of a cached boundary page and invalidates that part of its private data,
// after waiting for its writeback.
void truncate_partial_page(address_space* mapping, u32 index, unsigned from, unsigned to)
{
    page* p = find_lock_page(mapping, index);
    if (!p)
        return;
    wait_on_page_writeback(p);
    zero_page_range(p, from, to);
    if (page_has_private(p))
        do_invalidatepage(p, from, to - from);
    unlock_page(p);
    put_page(p);
}

}  // namespace

unsigned pagevec_lookup_entries(pagevec* pvec, address_space* mapping, u32 start, unsigned count, u32* indices)
{
    pvec->nr = u8(find_get_entries(mapping, start, count, reinterpret_cast<void**>(pvec->pages), indices));
    return pagevec_count(pvec);
}

void pagevec_remove_exceptionals(pagevec* pvec)
{
    unsigned j = 0;
    for (unsigned i = 0; i < pagevec_count(pvec); i++)
        if (!xa_is_value(pvec->pages[i]))
            pvec->pages[j++] = pvec->pages[i];
    pvec->nr = u8(j);
}

int truncate_inode_page(address_space* mapping, page* p)
{
    if (p->mapping != mapping)
        return -EIO;
    truncate_cleanup_page(mapping, p);
    delete_from_page_cache(p);
    return 0;
}

int generic_error_remove_page(address_space* mapping, page* p)
{
    if (!mapping)
        return -EINVAL;
    // Only regular files: removing a page of a directory or metadata would lose data that
    // nothing could read back.
    if (!mapping->host || !S_ISREG(mapping->host->i_mode))
        return -EIO;
    return truncate_inode_page(mapping, p);
}

int invalidate_inode_page(page* p)
{
    address_space* mapping = page_mapping(p);
    if (!mapping)
        return 0;
    if (PageDirty(p) || PageWriteback(p))
        return 0;
    if (page_mapped(p))
        return 0;
    if (p->mapping != mapping)
        return 0;
    if (page_has_private(p) && !try_to_release_page(p, 0))
        return 0;
    return remove_mapping(mapping, p);
}

void truncate_inode_pages_range(address_space* mapping, s64 lstart, s64 lend)
{
    if (mapping_empty(mapping))
        return;

    unsigned partial_start = unsigned(lstart & (PAGE_SIZE - 1));
    unsigned partial_end = unsigned((lend + 1) & (PAGE_SIZE - 1));
    // start: the first whole page; end: the first page not wholly inside (exclusive). Both
    // are 64-bit so that "to the end of the file" takes in the last index, all ones, too:
    // a page left there would outlive the final truncation of its inode.
    constexpr u64 INDEX_END = u64(XA_INDEX_MAX) + 1;
    u64 start = min<u64>((u64(lstart) + PAGE_SIZE - 1) >> PAGE_SHIFT, INDEX_END);
    u64 end = lend == -1 ? INDEX_END : min<u64>(u64(lend + 1) >> PAGE_SHIFT, INDEX_END);

    pagevec pvec;
    pagevec locked_pvec;
    u32 indices[PAGEVEC_SIZE];
    pagevec_init(&pvec);

    // First pass: what can go without sleeping on a page.
    u64 index = start;
    while (index < end &&
           pagevec_lookup_entries(&pvec, mapping, u32(index), unsigned(min<u64>(end - index, PAGEVEC_SIZE)), indices)) {
        pagevec_init(&locked_pvec);
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page* p = pvec.pages[i];
            index = indices[i];
            if (index >= end)
                break;
            if (xa_is_value(p))
                continue;
            if (!trylock_page(p))
                continue;
            WARN_ON(p->index != index);
            if (PageWriteback(p) || p->mapping != mapping) {
                unlock_page(p);
                continue;
            }
            pagevec_add(&locked_pvec, p);
        }
        for (unsigned i = 0; i < pagevec_count(&locked_pvec); i++)
            truncate_cleanup_page(mapping, locked_pvec.pages[i]);
        delete_from_page_cache_batch(mapping, &locked_pvec);
        for (unsigned i = 0; i < pagevec_count(&locked_pvec); i++)
            unlock_page(locked_pvec.pages[i]);
        truncate_exceptional_pvec_entries(mapping, &pvec, indices, end);
        pagevec_release(&pvec);
        _cond_resched();
        index++;
    }

    if (partial_start) {
        unsigned top = PAGE_SIZE;
        // The whole range inside one page: only its middle is zeroed.
        if (start > end) {
            top = partial_end;
            partial_end = 0;
        }
        truncate_partial_page(mapping, u32(start - 1), partial_start, top);
    }
    if (partial_end)
        truncate_partial_page(mapping, u32(end), 0, partial_end);

    if (start >= end)
        return;

    // Second pass: everything, waiting for locks and writeback, sweeping from start until a
    // lookup finds nothing below end.
    index = start;
    for (;;) {
        _cond_resched();
        if (!pagevec_lookup_entries(&pvec, mapping, u32(index), unsigned(min<u64>(end - index, PAGEVEC_SIZE)),
                                    indices)) {
            if (index == start)
                break;
            index = start;
            continue;
        }
        if (index == start && indices[0] >= end) {
            pagevec_remove_exceptionals(&pvec);
            pagevec_release(&pvec);
            break;
        }
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page* p = pvec.pages[i];
            index = indices[i];
            if (index >= end) {
                // Restart from start after this batch.
                index = start - 1;
                break;
            }
            if (xa_is_value(p))
                continue;
            lock_page(p);
            WARN_ON(p->index != index);
            wait_on_page_writeback(p);
            truncate_inode_page(mapping, p);
            unlock_page(p);
        }
        truncate_exceptional_pvec_entries(mapping, &pvec, indices, end);
        pagevec_release(&pvec);
        index++;
    }
}

void truncate_inode_pages(address_space* mapping, s64 lstart)
{
    truncate_inode_pages_range(mapping, lstart, -1);
}

void truncate_inode_pages_final(address_space* mapping)
{
    set_bit(AS_EXITING, &mapping->flags);
    // Read in this order: a removal that leaves a shadow raises nr_value_entries before it
    // lowers nr_pages, so a mapping that looks empty here really is.
    u32 nrpages = READ_ONCE(mapping->nr_pages);
    u32 nrvalue = READ_ONCE(mapping->nr_value_entries);
    if (nrpages || nrvalue) {
        // Waits out a removal that is still under the tree lock.
        i_pages_guard lock(mapping);
    }
    truncate_inode_pages(mapping, 0);
}

unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end)
{
    u32 last = end > XA_INDEX_MAX ? XA_INDEX_MAX : u32(end);
    u32 indices[PAGEVEC_SIZE];
    pagevec pvec;
    unsigned long count = 0;
    u64 index = start;
    pagevec_init(&pvec);
    while (index <= last &&
           pagevec_lookup_entries(&pvec, mapping, u32(index), unsigned(min<u64>(last - index, PAGEVEC_SIZE - 1) + 1),
                                  indices)) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page* p = pvec.pages[i];
            index = indices[i];
            if (index > last)
                break;
            if (xa_is_value(p)) {
                clear_shadow_entry(mapping, u32(index), p);
                continue;
            }
            if (!trylock_page(p))
                continue;
            WARN_ON(p->index != index);
            int ret = invalidate_inode_page(p);
            unlock_page(p);
            // Still wanted by someone: at least let reclaim find it sooner.
            if (!ret)
                deactivate_file_page(p);
            count += ret;
        }
        pagevec_remove_exceptionals(&pvec);
        pagevec_release(&pvec);
        _cond_resched();
        index++;
    }
    return count;
}

namespace {

// Removes a clean locked page that invalidation unmapped; 1 when it went.
int invalidate_complete_page2(address_space* mapping, page* p)
{
    if (p->mapping != mapping)
        return 0;
    if (page_has_private(p) && !try_to_release_page(p, GFP_KERNEL))
        return 0;
    {
        i_pages_guard lock(mapping);
        if (PageDirty(p))
            return 0;
        BUG_ON(page_has_private(p));
        __delete_from_page_cache(p, nullptr);
    }
    if (mapping->a_ops && mapping->a_ops->freepage)
        mapping->a_ops->freepage(p);
    put_page(p);  // the cache's reference
    return 1;
}

int do_launder_page(address_space* mapping, page* p)
{
    if (!PageDirty(p))
        return 0;
    if (p->mapping != mapping || !mapping->a_ops || !mapping->a_ops->launder_page)
        return 0;
    return mapping->a_ops->launder_page(p);
}

}  // namespace

int invalidate_inode_pages2_range(address_space* mapping, unsigned long start, unsigned long end)
{
    if (mapping_empty(mapping))
        return 0;
    u32 last = end > XA_INDEX_MAX ? XA_INDEX_MAX : u32(end);
    u32 indices[PAGEVEC_SIZE];
    pagevec pvec;
    int ret = 0;
    bool did_range_unmap = false;
    u64 index = start;
    pagevec_init(&pvec);
    while (index <= last &&
           pagevec_lookup_entries(&pvec, mapping, u32(index), unsigned(min<u64>(last - index, PAGEVEC_SIZE - 1) + 1),
                                  indices)) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page* p = pvec.pages[i];
            index = indices[i];
            if (index > last)
                break;
            if (xa_is_value(p)) {
                clear_shadow_entry(mapping, u32(index), p);
                continue;
            }
            // One unmap of the whole rest of the range instead of one per page.
            if (!did_range_unmap && page_mapped(p)) {
                unmap_mapping_pages(mapping, static_cast<unsigned long>(index),
                                    static_cast<unsigned long>(last - index + 1), false);
                did_range_unmap = true;
            }
            lock_page(p);
            WARN_ON(p->index != index);
            if (p->mapping != mapping) {
                unlock_page(p);
                continue;
            }
            wait_on_page_writeback(p);
            if (page_mapped(p))
                unmap_mapping_page(p);
            BUG_ON(page_mapped(p));

            int ret2 = do_launder_page(mapping, p);
            if (ret2 == 0) {
                if (!invalidate_complete_page2(mapping, p))
                    ret2 = -EBUSY;
            }
            if (ret2 < 0)
                ret = ret2;
            unlock_page(p);
        }
        pagevec_remove_exceptionals(&pvec);
        pagevec_release(&pvec);
        _cond_resched();
        index++;
    }
    return ret;
}

int invalidate_inode_pages2(address_space* mapping)
{
    return invalidate_inode_pages2_range(mapping, 0, ~0ul);
}

void truncate_pagecache(inode* in, s64 newsize)
{
    address_space* mapping = in->i_mapping;
    s64 holebegin = s64((u64(newsize) + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1));
    // Unmapped before and after: a private copy-on-write copy made from a page while it
    // was being truncated is removed by the second pass.
    unmap_mapping_range(mapping, holebegin, 0, 1);
    truncate_inode_pages(mapping, newsize);
    unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(inode* in, s64 newsize)
{
    s64 oldsize = in->i_size;
    i_size_write(in, newsize);
    if (newsize > oldsize)
        pagecache_isize_extended(in, oldsize, newsize);
    truncate_pagecache(in, newsize);
}

void pagecache_isize_extended(inode* in, s64 from, s64 to)
{
    WARN_ON(to > i_size_read(in));
    unsigned bsize = 1u << in->i_blkbits;
    if (from >= to || bsize == PAGE_SIZE)
        return;
    s64 rounded_from = s64((u64(from) + bsize - 1) & ~u64(bsize - 1));
    // No new block inside the page that straddles `from`.
    if (to <= rounded_from || !(rounded_from & (PAGE_SIZE - 1)))
        return;
    page* p = find_lock_page(in->i_mapping, u32(from >> PAGE_SHIFT));
    if (!p)
        return;
    // A writable user mapping of the page must fault again on its next write, so that the
    // new blocks past the old end get allocated.
    if (page_mkclean(p))
        set_page_dirty(p);
    unlock_page(p);
    put_page(p);
}

void truncate_pagecache_range(inode* in, s64 lstart, s64 lend)
{
    address_space* mapping = in->i_mapping;
    u64 unmap_start = (u64(lstart) + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
    u64 unmap_end = (u64(lend + 1) & ~u64(PAGE_SIZE - 1)) - 1;
    if (unmap_end > unmap_start)
        unmap_mapping_range(mapping, s64(unmap_start), s64(1 + unmap_end - unmap_start), 0);
    truncate_inode_pages_range(mapping, lstart, lend);
}

}  // namespace varnu
