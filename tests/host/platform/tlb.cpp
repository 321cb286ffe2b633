// Host stand-in for the architecture's TLB flushes, entry setter and table caches (see
// host_tlb.h). The page-table formats and accessors are the architecture's own headers.
#include <host_tlb.h>

#include <asm/pgalloc.h>
#include <asm/tlb.h>
#include <varnu/bug.h>
#include <varnu/mm_region.h>
#include <varnu/slab.h>

namespace varnu {

namespace host {
tlb_log_t tlb_log;
}

namespace {

void log_event(host::tlb_op op, mm_struct* mm, unsigned long start, unsigned long end)
{
    if (host::tlb_log.count < host::TLB_LOG_SIZE)
        host::tlb_log.events[host::tlb_log.count] = {op, mm, start, end};
    host::tlb_log.count++;
}

void pgd_ctor(void* p)
{
    __builtin_memset(p, 0, PTRS_PER_PGD * sizeof(pgd_t));
}

}  // namespace

kmem_cache* pgtable_cache[PGTABLE_CACHE_COUNT];

// Directories here hold pointer-sized entries, so the cache's objects are larger than the
// image's 4 KB; otherwise as the architecture creates it.
void page_table_caches_init()
{
    if (pgtable_cache[PGD_INDEX_SIZE])
        return;
    unsigned size = PTRS_PER_PGD * sizeof(pgd_t);
    pgtable_cache[PGD_INDEX_SIZE] = kmem_cache_create("pgtable-2^10", size, size, 0, pgd_ctor);
    BUG_ON(!pgtable_cache[PGD_INDEX_SIZE]);
}

// The host has no instruction cache to keep coherent: every page counts as clean, and an
// entry is stored as it was asked for.
pte_t exec_filter_unclean(page* pg, pte_t pte)
{
    return pte;
}

// The host has no TLB to load ahead of an access.
extern "C" void tlb_preload_user(unsigned long address, u32 pte, unsigned pid) {}

// As the architecture's: only ever widens, and flushes the page when the entry changed.
int pte_update_access_flags(vm_area_struct* vma, unsigned long address, pte_t* ptep, pte_t entry, int dirty)
{
    pte_t old = READ_ONCE(*ptep);
    if (entry == old)
        return 0;
    WRITE_ONCE(*ptep, old | (entry & (PTE_RW | PTE_DIRTY | PTE_EXEC | PTE_ACCESSED)));
    local_flush_tlb_page(vma, address);
    return 1;
}

void local_flush_tlb_mm(mm_struct* mm)
{
    log_event(host::tlb_op::mm, mm, 0, 0);
}

void local_flush_tlb_page(vm_area_struct* vma, unsigned long address)
{
    log_event(host::tlb_op::page, vma ? vma->vm_mm : nullptr, address, address + 4096);
}

void flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end)
{
    log_event(host::tlb_op::range, vma ? vma->vm_mm : nullptr, start, end);
}

void tlb_gather_flush(mmu_gather* tlb)
{
    log_event(host::tlb_op::gather, tlb->mm, tlb->start, tlb->end);
}

}  // namespace varnu
