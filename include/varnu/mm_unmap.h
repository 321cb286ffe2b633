// Bulk page-table work on user regions and the ways a range leaves an address space.
//
// mm/pgtable_copy.cpp copies a region's entries into a child at fork, zaps the entries of a
// range (releasing the pages through the TLB gather), unmaps a file range from every address
// space that maps it and frees page tables no region needs. mm/unmap.cpp builds munmap, brk,
// stack growth, special mappings and the teardown of an address space on top of it.
#pragma once

#include <asm/pgtable.h>
#include <varnu/atomic.h>
#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>
#include <varnu/types.h>

namespace varnu {

struct mmu_gather;
struct list_head;

// ---- resident-page counters of an address space ----
inline unsigned long get_mm_counter(const mm_struct* mm, int member)
{
    long v = atomic_read(&mm->rss_stat[member]);
    return v < 0 ? 0 : static_cast<unsigned long>(v);
}
inline void add_mm_counter(mm_struct* mm, int member, long value) { atomic_add(value, &mm->rss_stat[member]); }
inline void inc_mm_counter(mm_struct* mm, int member) { add_mm_counter(mm, member, 1); }
inline void dec_mm_counter(mm_struct* mm, int member) { add_mm_counter(mm, member, -1); }
inline unsigned long get_mm_rss(const mm_struct* mm)
{
    return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
           get_mm_counter(mm, MM_SHMEMPAGES);
}
// Which counter a mapped page is kept in: anonymous, swap-backed (shared memory) or file.
inline int mm_counter_file(const page* p)
{
    return (compound_head(p)->flags & PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES;
}
// The same for the page whose head the caller holds: one look-up of the head serves all.
inline int mm_counter_of_head(const page* head)
{
    if (reinterpret_cast<unsigned long>(head->mapping) & PAGE_MAPPING_ANON)
        return MM_ANONPAGES;
    return (head->flags & PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES;
}
inline int mm_counter(const page* p) { return mm_counter_of_head(compound_head(p)); }
inline void update_hiwater_rss(mm_struct* mm)
{
    unsigned long rss = get_mm_rss(mm);
    if (mm->hiwater_rss < rss)
        mm->hiwater_rss = rss;
}
inline void update_hiwater_vm(mm_struct* mm)
{
    if (mm->hiwater_vm < mm->total_vm)
        mm->hiwater_vm = mm->total_vm;
}

// Highest frame number that has a page descriptor (the zone set-up keeps it).
extern unsigned long highest_memmap_pfn;
// Frame of the shared zero page: provided by page-fault handling.
extern unsigned long zero_pfn;

// ---- page-table copy, zap and free (mm/pgtable_copy.cpp) ----

// Narrows a zap to the pages of one file range; swap and migration entries stay.
struct zap_details {
    address_space* check_mapping;  // when set, only pages of this mapping go (private copies stay)
    unsigned long first_index;     // first file page of the range
    unsigned long last_index;      // last file page of the range, inclusive
};

// The page an entry stands for, or none (raw frames, the zero page, impossible entries).
page* vm_normal_page(vm_area_struct* vma, unsigned long addr, pte_t pte);
// Reports an entry that cannot be right (rate-limited; taints the kernel).
void print_bad_pte(vm_area_struct* vma, unsigned long addr, pte_t pte, page* p);

// Copies the region's entries into the child at fork: 0 or -ENOMEM (what was copied stays
// for the caller's teardown). Regions whose pages all come from their file are faulted in
// again by the child and copy nothing: that test is made in line, before the copy's frame
// (copy_page_tables, which walks the tables).
[[nodiscard]] int copy_page_tables(mm_struct* dst_mm, mm_struct* src_mm, vm_area_struct* vma);
[[nodiscard]] inline int copy_page_range(mm_struct* dst_mm, mm_struct* src_mm, vm_area_struct* vma)
{
    if (!(vma->vm_flags & (VM_HUGETLB | VM_PFNMAP | VM_MIXEDMAP)) && !vma->anon_vma)
        return 0;
    return copy_page_tables(dst_mm, src_mm, vma);
}

void unmap_page_range(mmu_gather* tlb, vm_area_struct* vma, unsigned long addr, unsigned long end,
                      zap_details* details);
// Zaps [start, end) of every region of the list that starts below end.
void unmap_vmas(mmu_gather* tlb, vm_area_struct* vma, unsigned long start_addr, unsigned long end_addr);
// [start, start + size) in the region and the ones after it, with a gather of its own.
void zap_page_range(vm_area_struct* vma, unsigned long start, unsigned long size);
// [address, address + size) in this region only.
void zap_page_range_single(vm_area_struct* vma, unsigned long address, unsigned long size,
                           zap_details* details);
// Only in a raw-frame region and only for a range inside it; otherwise nothing.
void zap_vma_ptes(vm_area_struct* vma, unsigned long address, unsigned long size);

// Removes the mappings of file pages from every region that maps the file.
void unmap_mapping_page(page* p);
void unmap_mapping_pages(address_space* mapping, unsigned long start, unsigned long nr, bool even_cows);
void unmap_mapping_range(address_space* mapping, s64 holebegin, s64 holelen, int even_cows);
// The page range unmap_mapping_range covers for a byte range: first index and count.
void mapping_range_pages(s64 holebegin, s64 holelen, unsigned long* first, unsigned long* nr);

// Frees the tables of [addr, end) that the neighbours (floor: the previous region's end,
// ceiling: the next one's start; 0 = no limit) do not need.
void free_pgd_range(mmu_gather* tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);
// Unlinks each region of the list from the reverse-map searches and frees its tables.
void free_pgtables(mmu_gather* tlb, vm_area_struct* vma, unsigned long floor, unsigned long ceiling);

// ---- unmapping, brk, stack growth, special mappings (mm/unmap.cpp) ----

// The caller holds mmap_sem for writing. 0, 1 (done, and the lock is now held for reading)
// or a negative error.
[[nodiscard]] int __do_munmap(mm_struct* mm, unsigned long start, size_t len, list_head* uf, bool downgrade);
[[nodiscard]] int do_munmap(mm_struct* mm, unsigned long start, size_t len, list_head* uf);
int __vm_munmap(unsigned long start, size_t len, bool downgrade);
int vm_munmap(unsigned long start, size_t len);
// Zaps the pages of a detached chain of regions and frees their page tables.
void unmap_region(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, unsigned long start,
                  unsigned long end);

[[nodiscard]] int do_brk_flags(unsigned long addr, unsigned long len, unsigned long flags, list_head* uf);
int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags);
int vm_brk(unsigned long addr, unsigned long len);

// The caller holds mmap_sem for reading at least.
[[nodiscard]] int expand_downwards(vm_area_struct* vma, unsigned long address);
[[nodiscard]] int expand_stack(vm_area_struct* vma, unsigned long address);
vm_area_struct* find_extend_vma(mm_struct* mm, unsigned long addr);

// A region backed by a fixed page array (ended by an empty entry) that the installer owns.
[[nodiscard]] int install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                          unsigned long vm_flags, page** pages);
vm_area_struct* _install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, void* priv, const vm_operations* ops);
vm_area_struct* __install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                          unsigned long vm_flags, void* priv, const vm_operations* ops);
extern const vm_operations special_mapping_vmops;

// Tears the address space down when its last user has gone.
void exit_mmap(mm_struct* mm);

// System-call bodies: munmap (91), brk (45), remap_file_pages (239).
long sys_munmap(unsigned long addr, size_t len);
unsigned long sys_brk(unsigned long brk);
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                          unsigned long flags);


}  // namespace varnu
