// The kernel's page tables: two levels of 1024 32-bit entries, walked by the TLB refill for
// every kernel address outside the TLB1 linear map (early ioremap, fixmap, later vmalloc).
#include <asm/mmu.h>
#include <asm/page.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/memblock.h>
#include <varnu/panic.h>

namespace varnu {

// From the object allocator and the kernel page-table services (pgtable_kernel.cpp), whose
// headers do not mix with asm/page.h.
bool slab_is_available();
int __pte_alloc_kernel(u32* pgd);

// Initialised data, not .bss: it must hold its contents from the first refill on.
__attribute__((section(".data.kernel_page_dir"), aligned(4096))) u32 kernel_page_dir[PTRS_PER_PGD];

namespace {

// The table of the top 4 MB (early ioremap and fixmap). Static, so that the first device
// mappings work before boot memory knows any RAM.
__attribute__((aligned(4096))) u32 top_page_table[PTRS_PER_PTE];
constexpr unsigned TOP_PGD_INDEX = PTRS_PER_PGD - 1;

u32* early_alloc_pgtable()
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

void set_pte_with_exec_filter(void* mm, unsigned long address, pte_t* ptep, pte_t pte)
{
    // The execute filter concerns user pages backed by page descriptors; neither exists
    // yet, so every entry is stored as given. A single word store: the refill reads it once.
    WRITE_ONCE(*ptep, pte);
}

int kernel_map_page(unsigned long va, unsigned long pa, u32 prot)
{
    unsigned idx = va >> PGDIR_SHIFT;
    u32 pde = kernel_page_dir[idx];
    if (pde & 0xfff)
        return -ENOMEM;
    if (!pde) {
        // Boot memory serves until the page allocator has taken it over.
        if (idx == TOP_PGD_INDEX) {
            WRITE_ONCE(kernel_page_dir[idx], reinterpret_cast<u32>(top_page_table));
        } else if (slab_is_available()) {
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

}  // namespace varnu
