// The kernel page-table services of the kernel virtual areas (mm/vmalloc.cpp): directory
// slots of kernel_page_dir, tables from the page allocator, entries through the architecture's
// setter. TLB flushes are tlb_fsl.cpp's.
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/mm_types.h>
#include <varnu/printk.h>
#include <varnu/vmalloc.h>

namespace varnu {

kpgd_t* kernel_pgd_entry(unsigned long addr)
{
    return &kernel_page_dir[addr >> PGDIR_SHIFT];
}

int __pte_alloc_kernel(kpgd_t* pgd)
{
    // Tables live in the linear map: the refill reads them with translation on.
    page* p = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!p)
        return -ENOMEM;
    __asm__ __volatile__("sync" ::: "memory");  // the zeroed table before the slot that names it
    WRITE_ONCE(*pgd, reinterpret_cast<u32>(page_address(p)));
    return 0;
}

void kernel_pte_set(unsigned long addr, kpte_t* ptep, kpte_t pte)
{
    set_pte_with_exec_filter(nullptr, addr, ptep, pte);
}

}  // namespace varnu
