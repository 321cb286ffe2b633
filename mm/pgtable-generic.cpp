// Page-table helpers common to the memory manager: bad directory entries, clearing entries
// with a flush, and installing a new user page table.
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <varnu/errno.h>
#include <varnu/mm_region.h>
#include <varnu/printk.h>
#include <varnu/spinlock.h>

namespace varnu {

void pgd_clear_bad(pgd_t* pgd)
{
    pr_err("%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic.cpp", 41, static_cast<unsigned long>(*pgd));
    WRITE_ONCE(*pgd, pgd_t(0));
}

bool ptep_clear_flush_young(vm_area_struct* vma, unsigned long address, pte_t* ptep)
{
    bool young = ptep_test_and_clear_young(vma, address, ptep);
    if (young)
        local_flush_tlb_page(vma, address);
    return young;
}

pte_t ptep_clear_flush(vm_area_struct* vma, unsigned long address, pte_t* ptep)
{
    pte_t old = ptep_get_and_clear(vma ? vma->vm_mm : nullptr, address, ptep);
    local_flush_tlb_page(vma, address);
    return old;
}

int __pte_alloc(mm_struct* mm, pmd_t* pmd)
{
    pte_t* table = pte_alloc_one(mm);
    if (!table)
        return -ENOMEM;
    {
        spin_lock_guard g(&mm->page_table_lock);
        if (pmd_none(READ_ONCE(*pmd))) {
            mm_inc_nr_ptes(mm);
            pmd_populate(mm, pmd, table);
            table = nullptr;
        }
    }
    if (table)  // another fault installed one first
        pte_free(mm, table);
    return 0;
}

}  // namespace varnu
