// The kernel's page tables: two levels of 1024 32-bit entries, walked by the TLB refill for
// every kernel address outside the TLB1 linear map (early ioremap, fixmap, later vmalloc).
// The page-descriptor helpers first: asm/page.h's macros would rename their constants.
#include <varnu/mm_types.h>
#include <varnu/vmalloc.h>

#include <asm/cacheflush.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/tlbflush.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/irqflags.h>
#include <varnu/sched.h>
#include <varnu/errno.h>
#include <varnu/memblock.h>
#include <varnu/panic.h>

namespace varnu {

// From the object allocator and the kernel page-table services (pgtable_kernel.cpp), whose
// headers do not mix with asm/page.h.
bool slab_ready();
int __pte_alloc_kernel(u32* pgd);

// Zero-initialised: the boot clears .bss (early_boot_init) before the first refill can walk it.
__attribute__((aligned(4096))) u32 kernel_page_dir[PTRS_PER_PGD];

namespace {

// The table of the top 4 MB (early ioremap and fixmap). Static, so that the first device
// mappings work before boot memory knows any RAM.
__attribute__((aligned(4096))) u32 top_page_table[PTRS_PER_PTE];
constexpr unsigned TOP_PGD_INDEX = PTRS_PER_PGD - 1;

// Start-up allocation for kernel_map_page before the slab allocator is up: it calls into the
// start-up area, so it lives with its caller in the text that may do so.
__calls_init u32* early_alloc_pgtable()
{
    void* p = memblock_alloc_try_nid(PAGE_SIZE, PAGE_SIZE, 0, MEMBLOCK_ALLOC_ANYWHERE, NUMA_NO_NODE);
    if (!p)
        panic("%s: Failed to allocate %lu bytes align=0x%lx\n", "early_alloc_pgtable",
              static_cast<unsigned long>(PAGE_SIZE), static_cast<unsigned long>(PAGE_SIZE));
    return static_cast<u32*>(p);
}

}  // namespace

pte_t* __find_varnu_pte(u32* pgdir, unsigned long address, bool* huge, unsigned* huge_shift)
{
    if (huge)
        *huge = false;
    if (huge_shift)
        *huge_shift = 0;
    u32 pde = pgdir[address >> PGDIR_SHIFT];
    if (!pde || (pde & 0xfff))
        return nullptr;
    return reinterpret_cast<pte_t*>(pde + ((address >> 10) & 0xffc));
}

// ---- keeping instruction fetch coherent with data written through the data cache ----------
//
// A user page becomes executable in the TLB only once its data cache has been written back
// and its instruction cache invalidated; the page's PG_arch_1 flag records that it is clean.
// Until then its entry is stored without PTE_EXEC, so the first fetch faults and the fault
// path (pte_update_access_flags) cleans the page and adds the bit.

namespace {

constexpr unsigned PAGE_ICACHE_CLEAN_BIT = 11;  // PG_arch_1
static_assert(1ul << PAGE_ICACHE_CLEAN_BIT == PG_arch_1);

// The fault being handled is an instruction fetch (trap 0x400-0x40f).
bool handling_fetch_fault()
{
    const exception_regs* regs = current->thread.user_regs;
    return regs && trap_code(regs) == 0x400;
}

// The page descriptor of a frame that can be cleaned, or null.
page* cleanable_page(pte_t pte)
{
    unsigned long pfn = pte >> PAGE_SHIFT;
    if (!pfn_valid(pfn))
        return nullptr;
    page* pg = pfn_to_page(pfn);
    if (PageReserved(pg) || test_bit(PAGE_ICACHE_CLEAN_BIT, &pg->flags))
        return nullptr;
    return pg;
}

void clean_page(page* pg)
{
    flush_dcache_icache_page(pg);
    set_bit(PAGE_ICACHE_CLEAN_BIT, &pg->flags);
}

}  // namespace

// The inline filter (asm/pgtable.h) found an executable user entry of a page not yet clean.
pte_t exec_filter_unclean(page* pg, pte_t pte)
{
    if (handling_fetch_fault()) {
        clean_page(pg);
        return pte;
    }
    return pte & ~pte_t(PTE_EXEC);
}

int pte_update_access_flags(vm_area_struct* vma, unsigned long address, pte_t* ptep, pte_t entry, int dirty)
{
    if (!dirty && !(entry & PTE_EXEC) && handling_fetch_fault()) {
        if (page* pg = cleanable_page(entry))
            clean_page(pg);
        entry |= PTE_EXEC;
    }
    pte_t old = READ_ONCE(*ptep);
    if (entry == old)
        return 0;
    // Only ever widen: write, dirty, execute, accessed.
    WRITE_ONCE(*ptep, old | (entry & (PTE_RW | PTE_DIRTY | PTE_EXEC | PTE_ACCESSED)));
    local_flush_tlb_page(vma, address);
    return 1;
}

__calls_init int kernel_map_page(unsigned long va, unsigned long pa, u32 prot)
{
    unsigned idx = va >> PGDIR_SHIFT;
    u32 pde = kernel_page_dir[idx];
    if (pde & 0xfff)
        return -ENOMEM;
    if (!pde) {
        // Boot memory serves until the page allocator has taken it over.
        if (idx == TOP_PGD_INDEX) {
            WRITE_ONCE(kernel_page_dir[idx], reinterpret_cast<u32>(top_page_table));
        } else if (slab_ready()) {
            if (__pte_alloc_kernel(&kernel_page_dir[idx]))
                return -ENOMEM;
        } else {
            WRITE_ONCE(kernel_page_dir[idx], reinterpret_cast<u32>(early_alloc_pgtable()));
        }
        pde = kernel_page_dir[idx];
    }
    pte_t* ptep = reinterpret_cast<pte_t*>(pde + ((va >> 10) & 0xffc));
    BUG_ON((*ptep & PTE_PRESENT) && prot);
    set_pte_with_exec_filter(nullptr, va, ptep, (pa & ~0xffful) | prot);
    return 0;
}

unsigned long vmalloc_to_phys(const void* address)
{
    page* pg = vmalloc_to_page(address);
    BUG_ON(!pg);
    return (page_to_pfn(pg) << PAGE_SHIFT) | (reinterpret_cast<unsigned long>(address) & 0xfff);
}

int kernel_pages_set_prot(unsigned long first, unsigned long count, u32 prot)
{
    int err = 0;
    unsigned long done = 0;
    {
        irq_save_guard irq;
        for (unsigned long addr = first & ~0xffful; done < count; done++, addr += PAGE_SIZE) {
            if (cam_block_virt_to_phys(addr))
                continue;  // the TLB1 blocks carry their own permissions
            u32 pde = kernel_page_dir[addr >> PGDIR_SHIFT];
            pte_t* ptep = (pde & 0xfffff000) ? reinterpret_cast<pte_t*>((pde & 0xfffff000) + ((addr >> 10) & 0xffc))
                                             : nullptr;
            // No table, or no mapping to change: giving an empty entry a protection would map
            // physical page 0 there.
            if (!ptep || !(*ptep & PTE_PRESENT)) {
                err = -EINVAL;
                break;
            }
            WRITE_ONCE(*ptep, (*ptep & 0xfffff000) | prot);
        }
        sync();
    }
    flush_tlb_kernel_range(first, first + done * PAGE_SIZE);
    return err;
}

}  // namespace varnu
