// PLACEHOLDER of the page cache's page lock, writeback wait and page removal (see
// include/varnu/pagemap.h); the page-cache subsystem replaces this file.
#include <varnu/bug.h>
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

}  // namespace varnu
