// Page-cache lookups. They take no lock: each runs under the read side of RCU, pins a page
// it found with a speculative reference and then checks that the slot still holds that page
// (a removal may have run between the load and the reference), looking again when not.
// Value entries are handed out without a reference; retry entries restart the walk.
#include <varnu/backing-dev.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/rcupdate.h>
#include <varnu/super.h>
#include <varnu/swap.h>

#include "filemap_internal.h"

namespace varnu {

namespace {

// A page entry loaded at xas, pinned and checked against its slot again; null when the
// walk must look again (the cursor is reset).
page* pin_found_page(xa_cursor* xas, void* entry)
{
    page* p = static_cast<page*>(entry);
    if (!page_cache_get_speculative(p)) {
        xas_reset(xas);
        return nullptr;
    }
    if (xa_load(xas->array, xas->index) != entry) {
        put_page(p);
        xas_reset(xas);
        return nullptr;
    }
    return p;
}

}  // namespace

void* find_get_entry(address_space* mapping, u32 index)
{
    xa_cursor xas = xa_cursor_at(&mapping->i_pages, index);
    rcu_read_lock();
    void* entry;
    for (;;) {
        xas_reset(&xas);
        entry = xas_load(&xas);
        if (xa_is_zero(entry)) {
            entry = nullptr;
            break;
        }
        if (xas_retry(&xas, entry))
            continue;
        if (!entry || xa_is_value(entry))
            break;
        if (pin_found_page(&xas, entry))
            break;
    }
    rcu_read_unlock();
    return entry;
}

void* find_lock_entry(address_space* mapping, u32 index)
{
    for (;;) {
        void* entry = find_get_entry(mapping, index);
        if (!entry || xa_is_value(entry))
            return entry;
        page* p = static_cast<page*>(entry);
        lock_page(p);
        // Truncated while this task slept for the lock.
        if (unlikely(compound_head(p)->mapping != mapping)) {
            unlock_page(p);
            put_page(p);
            continue;
        }
        return p;
    }
}

page* pagecache_get_page(address_space* mapping, u32 index, unsigned fgp_flags, gfp_t gfp)
{
    for (;;) {
        void* entry = find_get_entry(mapping, index);
        page* p = xa_is_value(entry) ? nullptr : static_cast<page*>(entry);
        if (p) {
            if (fgp_flags & FGP_LOCK) {
                if (fgp_flags & FGP_NOWAIT) {
                    if (!trylock_page(p)) {
                        put_page(p);
                        return nullptr;
                    }
                } else {
                    lock_page(p);
                }
                if (unlikely(compound_head(p)->mapping != mapping)) {
                    unlock_page(p);
                    put_page(p);
                    continue;
                }
            }
            if (fgp_flags & FGP_ACCESSED)
                mark_page_accessed(p);
            return p;
        }
        if (!(fgp_flags & FGP_CREAT))
            return nullptr;

        if ((fgp_flags & FGP_WRITE) && mapping_cap_account_dirty(mapping))
            gfp |= __GFP_WRITE;  // spread the pages a writer dirties over the zones
        if (fgp_flags & FGP_NOFS)
            gfp &= ~__GFP_FS;
        p = __page_cache_alloc(gfp);
        if (!p)
            return nullptr;
        // A new page enters the cache locked; without either flag the caller cannot have
        // meant an unlocked one.
        if (WARN_ON_ONCE(!(fgp_flags & (FGP_LOCK | FGP_FOR_MMAP))))
            fgp_flags |= FGP_LOCK;
        if (fgp_flags & FGP_ACCESSED)
            __SetPageReferenced(p);
        int err = add_to_page_cache_lru(p, mapping, index, gfp);
        if (unlikely(err)) {
            put_page(p);
            if (err == -EEXIST)
                continue;  // another task inserted one meanwhile: take that
            return nullptr;
        }
        if (fgp_flags & FGP_FOR_MMAP)
            unlock_page(p);
        return p;
    }
}

unsigned find_get_entries(address_space* mapping, u32 start, unsigned nr, void** entries, u32* indices)
{
    if (!nr)
        return 0;
    xa_cursor xas = xa_cursor_at(&mapping->i_pages, start);
    unsigned ret = 0;
    void* entry;
    rcu_read_lock();
    xas_for_each(&xas, entry, XA_INDEX_MAX) {
        if (xas_retry(&xas, entry))
            continue;
        if (!xa_is_value(entry) && !pin_found_page(&xas, entry))
            continue;
        indices[ret] = xas.index;
        entries[ret] = entry;
        if (++ret == nr)
            break;
    }
    rcu_read_unlock();
    return ret;
}

namespace {

// The pages in [*start, end], or only the tagged ones: the body of both range lookups.
unsigned find_pages_in_range(address_space* mapping, unsigned long* start, unsigned long end, const xa_mark_t* tag,
                             unsigned nr_pages, page** pages)
{
    if (!nr_pages)
        return 0;
    u32 last = end > XA_INDEX_MAX ? XA_INDEX_MAX : u32(end);
    xa_cursor xas = xa_cursor_at(&mapping->i_pages, u32(*start));
    unsigned ret = 0;
    void* entry;
    rcu_read_lock();
    for (;;) {
        entry = tag ? xas_find_marked(&xas, last, *tag) : xas_find(&xas, last);
        if (!entry)
            break;
        if (xas_retry(&xas, entry) || xa_is_value(entry))
            continue;
        page* p = pin_found_page(&xas, entry);
        if (!p)
            continue;
        pages[ret] = p;
        if (++ret == nr_pages) {
            *start = xas.index + 1ul;
            rcu_read_unlock();
            return ret;
        }
    }
    rcu_read_unlock();
    // Fewer than asked: the whole range was seen. An end of all ones has no index beyond
    // it, and the cursor must not wrap to 0.
    *start = end == ~0ul ? end : end + 1;
    return ret;
}

}  // namespace

unsigned find_get_pages_range(address_space* mapping, unsigned long* start, unsigned long end, unsigned nr_pages,
                              page** pages)
{
    return find_pages_in_range(mapping, start, end, nullptr, nr_pages, pages);
}

unsigned find_get_pages_range_tag(address_space* mapping, unsigned long* index, unsigned long end, unsigned tag,
                                  unsigned nr_pages, page** pages)
{
    xa_mark_t mark = tag;
    return find_pages_in_range(mapping, index, end, &mark, nr_pages, pages);
}

unsigned find_get_pages_contig(address_space* mapping, u32 index, unsigned nr_pages, page** pages)
{
    unsigned ret = 0;
    while (ret < nr_pages) {
        void* entry = find_get_entry(mapping, index);
        if (!entry || xa_is_value(entry))
            break;
        pages[ret++] = static_cast<page*>(entry);
        if (++index == 0)
            break;
    }
    return ret;
}

namespace {

bool holds_page(address_space* mapping, u32 index)
{
    void* entry = xa_load(&mapping->i_pages, index);
    return entry && !xa_is_value(entry);
}

}  // namespace

// Both scans return the last index examined. A scan that wraps examines the index it wrapped
// to (0 going up, all ones going down) and stops there, whatever it holds.
u32 page_cache_next_miss(address_space* mapping, u32 index, unsigned long max_scan)
{
    while (max_scan--) {
        if (!holds_page(mapping, index) || max_scan == 0)
            break;
        if (++index == 0)
            break;
    }
    return index;
}

u32 page_cache_prev_miss(address_space* mapping, u32 index, unsigned long max_scan)
{
    while (max_scan--) {
        if (!holds_page(mapping, index) || max_scan == 0)
            break;
        if (--index == XA_INDEX_MAX)
            break;
    }
    return index;
}

bool filemap_range_has_page(address_space* mapping, s64 start_byte, s64 end_byte)
{
    if (end_byte < start_byte)
        return false;
    xa_cursor xas = xa_cursor_at(&mapping->i_pages, u32(start_byte >> PAGE_SHIFT));
    u32 max = u32(end_byte >> PAGE_SHIFT);
    void* entry;
    bool found = false;
    rcu_read_lock();
    for (;;) {
        entry = xas_find(&xas, max);
        if (!entry)
            break;
        if (xas_retry(&xas, entry) || xa_is_value(entry))
            continue;
        found = true;
        break;
    }
    rcu_read_unlock();
    return found;
}

}  // namespace varnu
