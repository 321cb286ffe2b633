// PLACEHOLDER definitions of the shared memory-manager services (see service_placeholders.h).
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_unmap.h>
#include <varnu/rmap.h>
#include <varnu/pagemap.h>

#include "service_placeholders.h"

namespace varnu {

// No unevictable list handling yet: only the flag, which tells reclaim and munlock.
void mlock_vma_page(page* p)
{
    TestSetPageMlocked(compound_head(p));
}

// A migrating page stays locked while its mappings are migration entries: wait for its lock
// when the entry is still one, with a reference so that the page cannot go meanwhile.
void migration_entry_wait(mm_struct* mm, pmd_t* pmd, unsigned long address)
{
    spinlock_t* ptl;
    pte_t* ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
    pte_t pte = READ_ONCE(*ptep);
    unsigned long pfn = pte_swp_offset(pte);
    if (!is_migration_pte(pte) || !pfn_valid(pfn) || !atomic_inc_not_zero(&pfn_to_page(pfn)->_refcount)) {
        pte_unmap_unlock(ptep, ptl);
        return;
    }
    page* p = pfn_to_page(pfn);
    pte_unmap_unlock(ptep, ptl);
    lock_page(p);
    unlock_page(p);
    put_page(p);
}


}  // namespace varnu
