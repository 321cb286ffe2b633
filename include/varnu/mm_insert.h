// Placing kernel pages and raw physical frames into user regions (drivers' mmap and fault
// operations), walking a range of page tables with a callback, finding the frame behind one
// user entry, and naming the region that holds an address in fault reports.
// mm/memory_insert.cpp.
#pragma once

#include <asm/pgtable.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_region.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct page;

// A frame for the mixed inserts: the frame number in the low word, flags in the high word.
struct pfn_t {
    u64 val;
};
constexpr u64 PFN_DEV = u64(0x20000000) << 32;      // device memory
constexpr u64 PFN_SPECIAL = u64(0x08000000) << 32;  // no page descriptor to be used
inline pfn_t pfn_to_pfn_t(unsigned long pfn, u64 flags) { return pfn_t{u64(pfn) | flags}; }
inline unsigned long pfn_t_to_pfn(pfn_t p) { return static_cast<unsigned long>(p.val & 0xffffffffull); }
inline bool pfn_t_special(pfn_t p) { return p.val & PFN_SPECIAL; }

// The caller holds the mmap lock for writing. The entries carry the special bit; a private
// writable region must be mapped whole, and its page offset becomes the first frame.
[[nodiscard]] int remap_pfn_range(vm_area_struct* vma, unsigned long addr, unsigned long pfn,
                                  unsigned long size, u32 prot);
// Maps the physical range [start, start + len) over the whole region, beginning the region's
// page offset into it.
[[nodiscard]] int vm_iomap_memory(vm_area_struct* vma, unsigned long start, unsigned long len);

// The callback gets each entry of the range in address order; a non-zero result ends the
// walk and is returned. Missing tables are allocated (-ENOMEM when that fails). For
// &init_mm the kernel's own tables are walked.
using pte_fn_t = int (*)(pte_t* pte, unsigned long addr, void* data);
[[nodiscard]] int apply_to_page_range(mm_struct* mm, unsigned long addr, unsigned long size, pte_fn_t fn,
                                      void* data);

// The entry of addr with its table mapped and the entry lock held (the caller unlocks with
// pte_unmap_unlock), or none when a table cannot be allocated.
pte_t* get_locked_pte(mm_struct* mm, unsigned long addr, spinlock** ptl);

// 0, -EFAULT (address outside the region), -EINVAL (unusable page), -ENOMEM, -EBUSY (the
// entry is taken). The region becomes mixed-map.
[[nodiscard]] int vm_insert_page(vm_area_struct* vma, unsigned long addr, page* pg);
// Consecutive pages over the whole region, from array index = region page offset (or 0).
[[nodiscard]] int vm_map_pages(vm_area_struct* vma, page** pages, unsigned long num);
[[nodiscard]] int vm_map_pages_zero(vm_area_struct* vma, page** pages, unsigned long num);

// For fault operations: VM_FAULT_NOPAGE, VM_FAULT_OOM or VM_FAULT_SIGBUS.
vm_fault_t vmf_insert_pfn_prot(vm_area_struct* vma, unsigned long addr, unsigned long pfn, u32 prot);
vm_fault_t vmf_insert_pfn(vm_area_struct* vma, unsigned long addr, unsigned long pfn);
vm_fault_t vmf_insert_mixed(vm_area_struct* vma, unsigned long addr, pfn_t pfn);
vm_fault_t vmf_insert_mixed_mkwrite(vm_area_struct* vma, unsigned long addr, pfn_t pfn);

// 0 with *ptepp mapped and *ptlp held (the caller unmaps and unlocks), or -EINVAL when no
// present entry maps addr.
[[nodiscard]] int follow_pte(mm_struct* mm, unsigned long addr, pte_t** ptepp, spinlock** ptlp);
// Only for raw-frame and I/O regions: 0 or -EINVAL.
[[nodiscard]] int follow_pfn(vm_area_struct* vma, unsigned long addr, unsigned long* pfn);
[[nodiscard]] int follow_phys(vm_area_struct* vma, unsigned long addr, unsigned flags, unsigned long* prot,
                              unsigned long* phys);
// The access operation of regions that map device memory: len, -EINVAL or -ENOMEM.
int generic_access_phys(vm_area_struct* vma, unsigned long addr, void* buf, int len, int write);

// Prints prefix, the file name of the current process's region holding addr and the region's
// start and length; nothing when the lock or a page cannot be had at once. Never sleeps.
void print_vma_addr(const char* prefix, unsigned long addr);

}  // namespace varnu
