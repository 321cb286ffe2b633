// What the page-cache files (filemap.cpp, filemap_lookup.cpp, truncate.cpp) share.
#pragma once

#include <varnu/pagemap.h>
#include <varnu/shmem_fs.h>

#include <varnu/workingset.h>

namespace varnu {


// The walk callback that keeps the working-set code's list of shadow-only tree nodes, for
// every mapping whose value entries are shadows (all but tmpfs's).
inline void mapping_set_update(xa_cursor* xas, const address_space* mapping)
{
    if (!shmem_mapping(mapping))
        xas_set_update(xas, workingset_update_node);
}

// Takes a reference on a page found by a lock-free lookup; false when the page is on its way
// to being freed (its count already reached 0), and the lookup must look again.
inline bool page_cache_get_speculative(page* p)
{
    return atomic_inc_not_zero(&compound_head(p)->_refcount);
}

// The statistics side of removing a page (the caller holds the tree lock).
void page_cache_unaccount(address_space* mapping, page* p);

}  // namespace varnu
