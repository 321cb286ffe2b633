// Allocation of user page directories and page tables.
//
// A directory is one 4 KB object of the "pgtable-2^10" slab cache; a table is one zeroed page
// from the page allocator, in low memory so that the TLB refill reaches it through the linear
// map. User tables are charged to the memory controller, carry the page-table page kind and
// count in NR_PAGETABLE; kernel tables are plain zeroed pages. Each table page holds one
// table, so its fragment count (the descriptor's private word) is 1 while it is in use.
#pragma once

#include <asm/pgtable.h>
#include <varnu/bug.h>
#include <varnu/gfp.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmstat.h>

namespace varnu {

// Slab caches of directory-sized tables by index size: cache n holds tables of 4 << n bytes.
constexpr unsigned PGTABLE_CACHE_COUNT = 16;
constexpr unsigned PGD_INDEX_SIZE = 10;
extern kmem_cache* pgtable_cache[PGTABLE_CACHE_COUNT];
void pgtable_cache_add(unsigned shift);
void page_table_caches_init();

// The page-table page kind in the map-count word (beside the buddy and kmemcg kinds).
constexpr u32 PG_table = 0x400;
inline bool PageTable(const page* p)
{
    return (p->page_kind_word & (PAGE_TYPE_BASE | PG_table)) == PAGE_TYPE_BASE;
}
inline void __SetPageTable(page* p) { p->page_kind_word &= ~PG_table; }
inline void __ClearPageTable(page* p) { p->page_kind_word |= PG_table; }

// A zeroed page-table page, or null.
inline pte_t* pte_table_alloc(mm_struct* mm, bool kernel)
{
    gfp_t gfp = GFP_KERNEL | __GFP_ZERO;
    if (!kernel)
        gfp |= __GFP_ACCOUNT;
    page* p = alloc_page(gfp);
    if (!p)
        return nullptr;
    if (!kernel) {
        __SetPageTable(p);
        mod_zone_page_state(page_zone(p), NR_PAGETABLE, 1);
    }
    p->private_data = 1;  // one table per page
    return static_cast<pte_t*>(page_address(p));
}

inline void pte_table_free(pte_t* table, bool kernel)
{
    page* p = virt_to_page(table);
    // A count at or below 0 means the table was freed twice: the page may already be reused.
    BUG_ON(long(p->private_data) <= 0);
    if (--p->private_data)
        return;
    if (!kernel) {
        __ClearPageTable(p);
        mod_zone_page_state(page_zone(p), NR_PAGETABLE, -1);
    }
    __free_page(p);
}

inline pte_t* pte_alloc_one(mm_struct* mm) { return pte_table_alloc(mm, false); }
inline void pte_free(mm_struct* mm, pte_t* table) { pte_table_free(table, false); }
inline pte_t* pte_alloc_one_kernel(mm_struct* mm) { return pte_table_alloc(mm, true); }
inline void pte_free_kernel(mm_struct* mm, pte_t* table) { pte_table_free(table, true); }

// A new user directory: all 1024 entries empty. Kernel addresses need no entries (the
// refill looks them up in kernel_page_dir). Returns null when no memory is left.
// The constructor zeroes new objects, and every directory goes back to the cache empty.
inline pgd_t* pgd_alloc(mm_struct* mm)
{
    kmem_cache* cache = pgtable_cache[PGD_INDEX_SIZE];
    if (!cache)
        return nullptr;
    return static_cast<pgd_t*>(kmem_cache_alloc(cache, GFP_KERNEL));
}
// Every table installed in the directory is counted in the address space's table bytes and
// uncounted when its entry is cleared: with none counted the directory is empty again. One
// given back with an entry left in it (the count says so) is cleared here, so that it cannot
// hand that table to the next address space.
inline void pgd_free(mm_struct* mm, pgd_t* pgd)
{
    if (atomic_read(&mm->pgtables_bytes))
        memset(pgd, 0, PTRS_PER_PGD * sizeof(pgd_t));
    kmem_cache_free(pgtable_cache[PGD_INDEX_SIZE], pgd);
}

// Installs a new table in an empty directory entry of a user address space (the entry is
// checked again under the page-table lock: a racing fault may have installed one first).
// 0 or -ENOMEM.
[[nodiscard]] int __pte_alloc(mm_struct* mm, pmd_t* pmd);
inline bool pte_alloc(mm_struct* mm, pmd_t* pmd) { return pmd_none(READ_ONCE(*pmd)) && __pte_alloc(mm, pmd); }

}  // namespace varnu
