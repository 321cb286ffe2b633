// Queries of a page descriptor that the memory-management code shares: the mapping behind
// the mapping word and the page-table mapping counts (include/varnu/mm.h). Kept apart from
// mm/util.cpp, whose allocation helpers the host tests replace, so that every test binary
// links the real ones.
#include <varnu/mm.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/swap.h>

namespace varnu {

address_space* page_mapping(page* p)
{
    page* head = compound_head(p);
    if (PageSlab(head))
        return nullptr;
    // A swap-cache page belongs to the swap cache's space of its slot.
    if ((head->flags & PG_swapbacked) && (head->flags & PG_owner_priv_1))
        return swap_address_space(head->private_data);
    auto word = reinterpret_cast<unsigned long>(head->mapping);
    if (word & PAGE_MAPPING_ANON)
        return nullptr;
    return reinterpret_cast<address_space*>(word & ~PAGE_MAPPING_FLAGS);
}

void* page_rmap_target(page* p)
{
    return reinterpret_cast<void*>(reinterpret_cast<unsigned long>(compound_head(p)->mapping) & ~PAGE_MAPPING_FLAGS);
}

void* page_anon_root(page* p)
{
    auto word = reinterpret_cast<unsigned long>(compound_head(p)->mapping);
    if ((word & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
        return nullptr;
    return reinterpret_cast<void*>(word & ~PAGE_MAPPING_FLAGS);
}

int __page_mapcount(page* p)
{
    int count = atomic_read(&p->_mapcount) + 1;
    // The whole-page count lives in the first tail page: an ordinary page has none, and
    // its neighbour's descriptor is not to be read.
    if (PageCompound(p) && PageAnon(p))
        count += atomic_read(&compound_head(p)[1].compound_mapcount) + 1;
    return count;
}

bool page_mapped(page* p)
{
    if (!PageCompound(p))
        return atomic_read(&p->_mapcount) >= 0;
    page* head = compound_head(p);
    if (atomic_read(&head[1].compound_mapcount) >= 0)
        return true;
    for (unsigned long i = 0; i < (1UL << compound_order(head)); i++)
        if (atomic_read(&head[i]._mapcount) >= 0)
            return true;
    return false;
}

}  // namespace varnu
