// PLACEHOLDER for the LRU scanning and page-freeing side of reclaim (mm/vmscan.cpp replaces
// this file): the two pieces of it that the LRU lists, invalidation and pipe stealing use.
#include <varnu/bug.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/swap.h>

namespace varnu {

// No mapping record can be marked unevictable yet (the page cache's address_space does not
// exist): only mlocking keeps a page from reclaim.
bool page_evictable(page* p)
{
    return !PageMlocked(p);
}

// Reclaim's removal of a clean page from its mapping, as invalidation and pipe stealing use
// it: the count is frozen from the cache's and the caller's references to 0 under the tree
// lock, so no lookup can take a new one meanwhile. No shadow entry is left behind.
int remove_mapping(address_space* mapping, page* p)
{
    BUG_ON(!PageLocked(p));
    BUG_ON(mapping != page_mapping(p));
    void (*freepage)(page*) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
    {
        i_pages_guard lock(mapping);
        if (atomic_cmpxchg(&p->_refcount, 2, 0) != 2)
            return 0;
        if (PageDirty(p)) {
            set_page_count(p, 2);
            return 0;
        }
        __delete_from_page_cache(p, nullptr);
    }
    if (freepage)
        freepage(p);
    // The caller's reference is all that is left.
    set_page_count(p, 1);
    return 1;
}

}  // namespace varnu
