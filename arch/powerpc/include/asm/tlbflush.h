// TLB invalidation after page-table changes, local to the one core.
//
// On the e500v2 there is no invalidate-by-PID: every per-address-space or kernel-range flush
// flash-invalidates TLB0 and the unprotected TLB1 entries (the linear map survives). Only a
// single-page flush is precise.
#pragma once

#include <asm/mmu.h>

namespace varnu {

struct mm_struct;
struct vm_area_struct;
struct mmu_gather;

// Nothing when the address space has no context id.
void local_flush_tlb_mm(mm_struct* mm);
// The entry of one user page; pid 0 when the region (or its address space) is null.
void local_flush_tlb_page(vm_area_struct* vma, unsigned long address);
// Exactly one aligned page: as local_flush_tlb_page; any other range: the whole address space.
void flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end);
// The TLB entries of the gather's address space.
void tlb_gather_flush(mmu_gather* tlb);

inline void flush_tlb_mm(mm_struct* mm) { local_flush_tlb_mm(mm); }
inline void flush_tlb_page(vm_area_struct* vma, unsigned long address) { local_flush_tlb_page(vma, address); }

}  // namespace varnu
