// User and kernel page tables as the memory manager sees them: two levels of 1024 32-bit
// entries (the upper and middle levels folded into the directory entry), entry accessors,
// swap entries, and the setters that keep the TLB refill's view consistent.
//
// A directory entry is 0 (no table), the kernel address of a 4 KB table, or bad (any of its
// low 12 bits set). A table entry holds the frame in bits 31-12 and the PTE_* bits of
// asm/mmu.h; a non-zero entry without PTE_PRESENT is a swap or migration entry.
//
// Everything here is inline and free of processor instructions, so that the host test build
// compiles the same accessors over tables in its page arena.
#pragma once

#include <asm/mmu.h>
#include <varnu/compiler.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>
#include <varnu/spinlock.h>

namespace varnu {

struct vm_area_struct;

// The folded middle and upper levels: a pointer to the directory entry serves as both.
using pmd_t = pgd_t;
using pud_t = pgd_t;

constexpr unsigned long PGDIR_SIZE = 1ul << PGDIR_SHIFT;  // 4 MB per directory entry
constexpr unsigned long PGDIR_MASK = ~(PGDIR_SIZE - 1);
constexpr unsigned long PMD_SIZE = PGDIR_SIZE;
constexpr unsigned long PMD_MASK = PGDIR_MASK;
constexpr unsigned long USER_PTRS_PER_PGD = 0xc0000000ul >> PGDIR_SHIFT;  // 768
constexpr unsigned long TASK_SIZE_USER = 0xc0000000ul;
constexpr unsigned long PTE_TABLE_BYTES = PTRS_PER_PTE * sizeof(pte_t);

// Bits a protection change keeps: the frame and the state the hardware view depends on.
constexpr pte_t PTE_CHANGE_MASK = 0xfffff000u | PTE_SPECIAL | PTE_ACCESSED | PTE_DIRTY;

// Protections of user mappings (the region code's protection table is built from these).
constexpr pte_t PAGE_NONE = PTE_PRESENT | PTE_ACCESSED;
constexpr pte_t PAGE_READONLY = PTE_PRESENT | PTE_ACCESSED | PTE_USER;
constexpr pte_t PAGE_SHARED = PTE_PRESENT | PTE_ACCESSED | PTE_USER | PTE_RW;
constexpr pte_t PAGE_READONLY_X = PAGE_READONLY | PTE_EXEC;
constexpr pte_t PAGE_SHARED_X = PAGE_SHARED | PTE_EXEC;
// Device mappings for user space: uncached and guarded (no speculative or merged access), or
// uncached alone where the driver asks for write-combining.
constexpr pte_t pgprot_noncached(pte_t prot) { return prot | PTE_NO_CACHE | PTE_GUARDED; }
constexpr pte_t pgprot_writecombine(pte_t prot) { return (prot | PTE_NO_CACHE) & ~pte_t(PTE_GUARDED); }

// ---- entries ---------------------------------------------------------------------------

inline bool pte_none(pte_t pte) { return pte == 0; }
inline bool pte_present(pte_t pte) { return pte & PTE_PRESENT; }
inline bool pte_write(pte_t pte) { return pte & PTE_RW; }
inline bool pte_dirty(pte_t pte) { return pte & PTE_DIRTY; }
inline bool pte_young(pte_t pte) { return pte & PTE_ACCESSED; }
inline bool pte_exec(pte_t pte) { return pte & PTE_EXEC; }
inline bool pte_user(pte_t pte) { return pte & PTE_USER; }
inline bool pte_special(pte_t pte) { return pte & PTE_SPECIAL; }

inline pte_t pte_mkwrite(pte_t pte) { return pte | PTE_RW; }
inline pte_t pte_wrprotect(pte_t pte) { return pte & ~pte_t(PTE_RW); }
inline pte_t pte_mkdirty(pte_t pte) { return pte | PTE_DIRTY; }
inline pte_t pte_mkclean(pte_t pte) { return pte & ~pte_t(PTE_DIRTY); }
inline pte_t pte_mkyoung(pte_t pte) { return pte | PTE_ACCESSED; }
inline pte_t pte_mkold(pte_t pte) { return pte & ~pte_t(PTE_ACCESSED); }
inline pte_t pte_mkexec(pte_t pte) { return pte | PTE_EXEC; }
inline pte_t pte_exprotect(pte_t pte) { return pte & ~pte_t(PTE_EXEC); }
inline pte_t pte_mkspecial(pte_t pte) { return pte | PTE_SPECIAL; }
// New protection bits for an existing entry: frame, accessed, dirty and special stay.
inline pte_t pte_modify(pte_t pte, pte_t prot) { return (pte & PTE_CHANGE_MASK) | (prot & ~PTE_CHANGE_MASK); }

inline pte_t pfn_pte(unsigned long pfn, pte_t prot) { return pte_t(pfn << PAGE_SHIFT) | (prot & 0xfff); }
inline unsigned long pte_pfn(pte_t pte) { return pte >> PAGE_SHIFT; }
inline pte_t mk_pte(const page* p, pte_t prot) { return pfn_pte(page_to_pfn(p), prot); }
inline page* pte_page(pte_t pte) { return pfn_to_page(pte_pfn(pte)); }

// Swap entries: type in bits 7-3, offset in bits 31-8, PTE_PRESENT clear. Types 30 and 31
// are the migration entries.
constexpr unsigned SWP_TYPE_BITS = 5;
constexpr unsigned SWP_MIGRATION_READ = 30;
constexpr unsigned SWP_MIGRATION_WRITE = 31;
inline bool is_swap_pte(pte_t pte) { return !pte_none(pte) && !pte_present(pte); }
inline unsigned pte_swp_type(pte_t pte) { return (pte >> 3) & 0x1f; }
inline unsigned long pte_swp_offset(pte_t pte) { return pte >> 8; }
inline pte_t swp_entry_pte(unsigned type, unsigned long offset)
{
    return pte_t((type & 0x1f) << 3) | pte_t(offset << 8);
}
inline bool is_migration_pte(pte_t pte)
{
    return is_swap_pte(pte) && pte_swp_type(pte) >= SWP_MIGRATION_READ;
}

// ---- directory entries ------------------------------------------------------------------

inline pgd_t* pgd_offset(const mm_struct* mm, unsigned long addr) { return mm->pgd + (addr >> PGDIR_SHIFT); }
inline bool pgd_none(pgd_t e) { return e == 0; }
inline bool pgd_bad(pgd_t e) { return (e & 0xfff) != 0; }
inline bool pgd_present(pgd_t e) { return (e & ~pgd_t(0xfff)) != 0; }

// The folded levels: each "offset" is the directory entry itself.
inline pud_t* pud_offset(pgd_t* pgd, unsigned long addr) { return pgd; }
inline pmd_t* pmd_offset(pud_t* pud, unsigned long addr) { return pud; }
inline bool pmd_none(pmd_t e) { return e == 0; }
inline bool pmd_bad(pmd_t e) { return (e & 0xfff) != 0; }
inline bool pmd_present(pmd_t e) { return (e & ~pmd_t(0xfff)) != 0; }
inline void pmd_clear(pmd_t* pmd) { WRITE_ONCE(*pmd, pmd_t(0)); }
inline pte_t* pmd_page_vaddr(pmd_t e) { return reinterpret_cast<pte_t*>(static_cast<unsigned long>(e & ~pmd_t(0xfff))); }
inline page* pmd_page(pmd_t e) { return virt_to_page(pmd_page_vaddr(e)); }
// Installs a table in an empty directory entry. The table's zeroed contents must be visible
// before the entry that names it: the refill and lock-free walkers read without locks.
inline void pmd_populate(mm_struct* mm, pmd_t* pmd, pte_t* table)
{
    barrier();
    WRITE_ONCE(*pmd, static_cast<pmd_t>(reinterpret_cast<unsigned long>(table)));
}

// End of the directory slot holding addr, or end when that comes first (end 0 means the top
// of the address space).
inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long boundary = (addr + PGDIR_SIZE) & PGDIR_MASK;
    return boundary - 1 < end - 1 ? boundary : end;
}
inline unsigned long pmd_addr_end(unsigned long addr, unsigned long end) { return pgd_addr_end(addr, end); }

inline unsigned long pte_index(unsigned long addr) { return (addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }
inline pte_t* pte_offset_kernel(const pmd_t* pmd, unsigned long addr) { return pmd_page_vaddr(*pmd) + pte_index(addr); }
// Tables are always in the linear map; mapping one only keeps the walker on this processor
// (no sleeping, no fault) until the matching unmap.
inline pte_t* pte_offset_map(const pmd_t* pmd, unsigned long addr)
{
    preempt_disable();
    return pte_offset_kernel(pmd, addr);
}
inline void pte_unmap(pte_t* pte) { preempt_enable(); }

// One page-table lock per address space.
inline spinlock* pte_lockptr(mm_struct* mm, pmd_t* pmd) { return &mm->page_table_lock; }
inline pte_t* pte_offset_map_lock(mm_struct* mm, pmd_t* pmd, unsigned long addr, spinlock** ptlp)
{
    spinlock* ptl = pte_lockptr(mm, pmd);
    pte_t* pte = pte_offset_map(pmd, addr);
    *ptlp = ptl;
    spin_lock(ptl);
    return pte;
}
inline void pte_unmap_unlock(pte_t* pte, spinlock* ptl)
{
    spin_unlock(ptl);
    pte_unmap(pte);
}

// Page-table bytes of the address space (one 4 KB table per populated directory entry).
inline void mm_inc_nr_ptes(mm_struct* mm)
{
    __atomic_fetch_add(&mm->pgtables_bytes.counter, long(PTE_TABLE_BYTES), __ATOMIC_RELAXED);
}
inline void mm_dec_nr_ptes(mm_struct* mm)
{
    __atomic_fetch_sub(&mm->pgtables_bytes.counter, long(PTE_TABLE_BYTES), __ATOMIC_RELAXED);
}

// ---- setting and clearing entries -------------------------------------------------------

// Entries are single words written with one store; the refill reads each once.
//
// A user entry of an executable page passes the execute filter (arch/powerpc/mm/pgtable.cpp):
// a page whose instruction cache is not known clean is cleaned, or mapped without PTE_EXEC
// until its first fetch. The filter's common answers (an entry it leaves alone, a reserved
// page, a page already clean: PG_arch_1) are tested here, in line: fault-around stores one
// entry for each page it maps, and only a page still to be cleaned takes the call.
constexpr pte_t EXEC_FILTER_NEEDS = PTE_EXEC | PTE_PRESENT | PTE_USER;
constexpr pte_t EXEC_FILTER_SKIPS = PTE_SPECIAL | PTE_NO_CACHE;
// The entry to store for `pg`, a page of an executable user entry not yet clean.
pte_t exec_filter_unclean(page* pg, pte_t pte);
inline void set_pte_with_exec_filter(mm_struct* mm, unsigned long address, pte_t* ptep, pte_t pte)
{
    if ((pte & EXEC_FILTER_NEEDS) == EXEC_FILTER_NEEDS && !(pte & EXEC_FILTER_SKIPS)) {
        unsigned long pfn = pte >> PAGE_SHIFT;
        if (pfn_valid(pfn)) {
            page* pg = pfn_to_page(pfn);
            if (!(READ_ONCE(pg->flags) & (PG_reserved | PG_arch_1)))
                pte = exec_filter_unclean(pg, pte);
        }
    }
    WRITE_ONCE(*ptep, pte);
}
// The same for an entry the caller made from `pg` itself (a fault's page-cache page): the
// page is known, so the filter looks at it without finding it again from the frame number.
inline void set_pte_of_page_with_exec_filter(pte_t* ptep, pte_t pte, page* pg)
{
    if ((pte & EXEC_FILTER_NEEDS) == EXEC_FILTER_NEEDS && !(pte & EXEC_FILTER_SKIPS) &&
        !(READ_ONCE(pg->flags) & (PG_reserved | PG_arch_1)))
        pte = exec_filter_unclean(pg, pte);
    WRITE_ONCE(*ptep, pte);
}
inline void set_pte_at(mm_struct* mm, unsigned long addr, pte_t* ptep, pte_t pte)
{
    set_pte_with_exec_filter(mm, addr, ptep, pte);
}
inline void pte_clear(mm_struct* mm, unsigned long addr, pte_t* ptep) { WRITE_ONCE(*ptep, pte_t(0)); }
inline pte_t ptep_get_and_clear(mm_struct* mm, unsigned long addr, pte_t* ptep)
{
    pte_t old = READ_ONCE(*ptep);
    WRITE_ONCE(*ptep, pte_t(0));
    return old;
}
// Clears write permission; the TLB may still hold the writable entry until the caller flushes.
inline void ptep_set_wrprotect(mm_struct* mm, unsigned long addr, pte_t* ptep)
{
    WRITE_ONCE(*ptep, pte_wrprotect(READ_ONCE(*ptep)));
}
inline bool ptep_test_and_clear_young(vm_area_struct* vma, unsigned long addr, pte_t* ptep)
{
    pte_t old = READ_ONCE(*ptep);
    if (!pte_young(old))
        return false;
    WRITE_ONCE(*ptep, pte_mkold(old));
    return true;
}
// The refill loads entries on demand: nothing to preload after a new entry.
inline void update_mmu_cache(vm_area_struct* vma, unsigned long addr, pte_t* ptep) {}
// Except where a fault has just installed the entry for the access it was taken for: that
// access's retry would miss and the refill load this very entry, so it is loaded at once
// (tlb_preload_user, which leaves other address spaces and entries the refill would not
// take alone). Under the table lock, so that the entry is the one in the table.
inline void fault_preload_tlb(mm_struct* mm, unsigned long addr, pte_t* ptep)
{
    tlb_preload_user(addr, READ_ONCE(*ptep), unsigned(mm->context_id));
}

// Widens an entry after a fault (accessed, dirty, write, execute; never narrows); 1 when it
// changed, after flushing the address's TLB entry.
int pte_update_access_flags(vm_area_struct* vma, unsigned long address, pte_t* ptep, pte_t entry, int dirty);

// Generic helpers over the accessors (mm/pgtable-generic.cpp).
void pgd_clear_bad(pgd_t* pgd);
bool ptep_clear_flush_young(vm_area_struct* vma, unsigned long address, pte_t* ptep);
pte_t ptep_clear_flush(vm_area_struct* vma, unsigned long address, pte_t* ptep);

}  // namespace varnu
