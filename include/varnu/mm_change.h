// Changes to existing regions of an address space: access rights (mprotect), size and place
// (mremap) and the write-back of shared file mappings (msync).
#pragma once

#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/types.h>

namespace varnu {

// ---- mm/mprotect.cpp ----

// Gives [start, end) of one region the flags newflags, splitting or merging as needed; *pprev
// is the region before the next one to look at. 0 or a negative error. mmap_sem held for writing.
[[nodiscard]] int mprotect_fixup(vm_area_struct* vma, vm_area_struct** pprev, unsigned long start,
                                 unsigned long end, unsigned long newflags);
// Rewrites the present entries of [start, end) with newprot; returns the entries changed.
unsigned long change_protection(vm_area_struct* vma, unsigned long start, unsigned long end, u32 newprot,
                                bool dirty_accountable);
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);

// ---- mm/mremap.cpp ----

// The region to resize at addr, or an error pointer; *charged receives the pages charged.
vm_area_struct* vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
                              unsigned long* charged);
unsigned long move_vma(vm_area_struct* vma, unsigned long old_addr, unsigned long old_len,
                       unsigned long new_len, unsigned long new_addr, bool* locked);
// Moves the entries of [old_addr, old_addr + len) to new_addr; returns the bytes covered.
unsigned long move_page_tables(vm_area_struct* vma, unsigned long old_addr, vm_area_struct* new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks);
// A region for [addr, addr + len) copied from *vmap (or merged with a neighbour), or none.
vm_area_struct* copy_vma(vm_area_struct** vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                         bool* need_rmap_locks);
unsigned long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
                         unsigned long flags, unsigned long new_addr);

// ---- mm/msync.cpp ----

long sys_msync(unsigned long start, size_t len, unsigned long flags);

}  // namespace varnu
