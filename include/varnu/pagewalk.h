// Walking an address space's page tables with caller-supplied callbacks. The walker takes
// no page-table lock: callbacks that need a stable entry take it themselves. The caller
// holds the address-space lock.
#pragma once

#include <varnu/mm_region.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct mm_walk;
struct page;
using walk_pte_t = u32;  // a page-table entry (asm/pgtable.h's pte_t)
using walk_page_t = page;

// Each slot is optional. A non-zero result stops the walk and becomes its result.
struct mm_walk_ops {
    // Not called on this build: the level is folded into the directory entry.
    int (*pud_entry)(pgd_t* pud, unsigned long addr, unsigned long next, mm_walk* walk);
    // Each present directory slot of a region.
    int (*pmd_entry)(pgd_t* pmd, unsigned long addr, unsigned long next, mm_walk* walk);
    // Every entry of a present slot, empty ones included, in address order.
    int (*pte_entry)(walk_pte_t* pte, unsigned long addr, unsigned long next, mm_walk* walk);
    // Ranges without a region or without a table.
    int (*pte_hole)(unsigned long addr, unsigned long next, mm_walk* walk);
    // Huge-page regions only (none on this build).
    int (*hugetlb_entry)(walk_pte_t* pte, unsigned long hmask, unsigned long addr, unsigned long next,
                         mm_walk* walk);
    // 0: walk the region; positive: skip it silently; negative: stop with that error.
    int (*test_walk)(unsigned long start, unsigned long end, mm_walk* walk);
};

struct mm_walk {
    const mm_walk_ops* ops;
    mm_struct* mm;
    vm_area_struct* vma;  // the region being walked, or none in a hole
    void* private_data;   // the caller's
};

// 0, the first non-zero callback result, or -EINVAL (empty range, no address space).
int walk_page_range(mm_struct* mm, unsigned long start, unsigned long end, const mm_walk_ops* ops,
                    void* private_data);
// The whole of one region (test_walk decides first).
int walk_page_vma(vm_area_struct* vma, const mm_walk_ops* ops, void* private_data);

// Finding the entries that map one page inside one region.
constexpr unsigned PVMW_SYNC = 0x1;       // take the lock before testing entries
constexpr unsigned PVMW_MIGRATION = 0x2;  // look for the page's migration entries instead

struct page_vma_mapped_walk {
    walk_page_t* page;
    vm_area_struct* vma;
    unsigned long address;  // the current entry's address
    pgd_t* pmd;
    walk_pte_t* pte;        // mapped entry, or none
    spinlock* ptl;          // page-table lock held, or none
    unsigned flags;
};

// True with `pte` mapped and `ptl` held at the next entry mapping the page; false (all
// released) when there is none left.
bool page_vma_mapped_walk(struct page_vma_mapped_walk* pvmw);
void page_vma_mapped_walk_done(struct page_vma_mapped_walk* pvmw);

}  // namespace varnu
