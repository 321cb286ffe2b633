// PLACEHOLDER of the page cache's page lock, writeback wait, page removal and lookups (see
// include/varnu/pagemap.h); the page-cache subsystem replaces this file.
#include <varnu/address_space.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/inode.h>
#include <varnu/pagemap.h>

namespace varnu {

bool trylock_page(page* p)
{
    page* head = compound_head(p);
    if (head->flags & PG_locked)
        return false;
    head->flags |= PG_locked;
    return true;
}

void lock_page(page* p)
{
    // Nobody else runs who could ever unlock it.
    if (!trylock_page(p))
        __warn_printk("lock_page: page %p is locked and no other thread can unlock it\n", p);
}

void unlock_page(page* p)
{
    page* head = compound_head(p);
    WARN_ON(!(head->flags & PG_locked));
    head->flags &= ~PG_locked;
}

void wait_on_page_writeback(page* p)
{
    // Without I/O, a page marked for writeback would never see it end.
    WARN_ON_ONCE(PageWriteback(p));
}

bool try_to_release_page(page* p, gfp_t gfp)
{
    // Private data belongs to a file system, and only its release operation can drop it.
    return !PagePrivate(p);
}

int remove_mapping(address_space* mapping, page* p)
{
    WARN_ON(!PageLocked(p));
    page* head = compound_head(p);
    if (head->mapping != mapping)
        return 0;
    // The cache's reference and the caller's: any other holder keeps the page in the cache.
    if (atomic_cmpxchg(&head->_refcount, 2, 1) != 2)
        return 0;
    head->mapping = nullptr;
    return 1;
}

// With no page ever added to a file's mapping, the final truncation only marks the mapping
// as going away.
void truncate_inode_pages_final(address_space* mapping)
{
    set_bit(AS_EXITING, &mapping->flags);
}

namespace {

// No page cache indexes pages yet: a lookup finds none and only moves the cursor past `end`.
unsigned lookup_none(unsigned long* start, unsigned long end, unsigned nr_pages)
{
    if (nr_pages && end != ~0UL)
        *start = end + 1;
    else if (nr_pages)
        *start = end;
    return 0;
}

}  // namespace

unsigned find_get_pages_range(address_space* mapping, unsigned long* start, unsigned long end, unsigned nr_pages,
                              page** pages)
{
    return lookup_none(start, end, nr_pages);
}

unsigned find_get_pages_range_tag(address_space* mapping, unsigned long* index, unsigned long end, unsigned tag,
                                  unsigned nr_pages, page** pages)
{
    return lookup_none(index, end, nr_pages);
}

unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end)
{
    return 0;
}

#ifndef VARNU_HOST
// No file has pages in the cache: a new size has nothing to cut off. (The host tests have
// their own stand-in.)
void truncate_setsize(inode* inode, s64 newsize)
{
    i_size_write(inode, newsize);
}

// The page cache's start-up: no tables to size yet.
void pagecache_init() {}
#endif

}  // namespace varnu
