// The store of a page-cache page's entry by a fault, shared by alloc_set_pte (mm/memory.cpp)
// and fault-around (mm/filemap_fault.cpp), which stores one for each page it maps: in line
// there, without a call and its frame per page.
#pragma once

#include <asm/pgtable.h>
#include <varnu/compiler.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_unmap.h>
#include <varnu/rmap.h>

namespace varnu {

// Reverse maps and stores `entry` for `pg` (an entry of the page), a page of the region's file
// (or of its shared memory), in the empty slot vmf->pte of the table the fault holds locked;
// the caller counts it.
__always_inline void map_file_page_uncounted(vm_fault* vmf, page* pg, pte_t entry)
{
    file_rmap_add(pg);
    set_pte_of_page_with_exec_filter(vmf->pte, entry, pg);
    update_mmu_cache(vmf->vma, vmf->address, vmf->pte);
}

// The same, counted.
__always_inline void map_file_page(vm_fault* vmf, page* pg, pte_t entry)
{
    add_mm_counter(vmf->vma->vm_mm, PageSwapBacked(pg) ? MM_SHMEMPAGES : MM_FILEPAGES, 1);
    map_file_page_uncounted(vmf, pg, entry);
}

// Fault-around's store of `pg` for a read fault of `vma` at `address`, whose entry `pte` lies
// in the table it already holds: false when the slot is taken. The page is counted in rss
// (file pages, then shared-memory ones), which the caller adds to the address space's counters
// once for all its pages.
__always_inline bool map_around_page(vm_area_struct* vma, unsigned long address, pte_t* pte, page* pg,
                                     long (&rss)[2])
{
    if (!pte_none(READ_ONCE(*pte)))
        return false;
    rss[PageSwapBacked(pg) ? 1 : 0]++;
    file_rmap_add(pg);
    set_pte_of_page_with_exec_filter(pte, mk_pte(pg, vma->vm_page_prot), pg);
    update_mmu_cache(vma, address, pte);
    return true;
}

}  // namespace varnu
