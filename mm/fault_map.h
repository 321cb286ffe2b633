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

// Reverse maps and stores `entry` for `pg`, a page of the region's file (or of its shared
// memory), in the empty slot vmf->pte of the table the fault holds locked; the caller counts it.
__always_inline void map_file_page_uncounted(vm_fault* vmf, page* pg, pte_t entry)
{
    file_rmap_add(pg);
    set_pte_with_exec_filter(vmf->vma->vm_mm, vmf->address, vmf->pte, entry);
    update_mmu_cache(vmf->vma, vmf->address, vmf->pte);
}

// The same, counted.
__always_inline void map_file_page(vm_fault* vmf, page* pg, pte_t entry)
{
    add_mm_counter(vmf->vma->vm_mm, PageSwapBacked(pg) ? MM_SHMEMPAGES : MM_FILEPAGES, 1);
    map_file_page_uncounted(vmf, pg, entry);
}

// Fault-around's store of `pg` for a read fault, in the table it already holds (vmf->pte):
// false when the slot is taken. The page is counted in rss (file pages, then shared-memory
// ones), which the caller adds to the address space's counters once for all its pages.
__always_inline bool map_around_page(vm_fault* vmf, page* pg, long (&rss)[2])
{
    if (!pte_none(READ_ONCE(*vmf->pte)))
        return false;
    rss[PageSwapBacked(pg) ? 1 : 0]++;
    map_file_page_uncounted(vmf, pg, mk_pte(pg, vmf->vma->vm_page_prot));
    return true;
}

}  // namespace varnu
