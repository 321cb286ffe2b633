// PLACEHOLDERS for the reverse map and the write-protect fault code, which are not built.
#include <varnu/errno.h>
#include <varnu/mm_fault.h>
#include <varnu/rwsem.h>

#include "fault_placeholders.h"

namespace varnu {

// PLACEHOLDER (provided by the reverse map, which replaces these weak definitions): there is
// no anon_vma record yet, so a region keeps none; an anonymous page is marked anonymous with
// an empty root and its one mapping counted, so that the page queries and the LRU treat it
// as anonymous memory.
__attribute__((weak)) int __anon_vma_prepare(vm_area_struct* vma)
{
    return 0;
}

__attribute__((weak)) void page_add_new_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address,
                                                  bool compound)
{
    SetPageSwapBacked(pg);
    atomic_set(&pg->_mapcount, 0);
    pg->mapping = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(vma->anon_vma) | PAGE_MAPPING_ANON);
    pg->index = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

__attribute__((weak)) void page_add_file_rmap(page* pg, bool compound)
{
    atomic_inc(&pg->_mapcount);
}

// PLACEHOLDER (provided by the stack-growth code, which replaces this weak definition): no
// region can grow yet.
__attribute__((weak)) int expand_stack(vm_area_struct* vma, unsigned long address)
{
    return -ENOMEM;
}

// PLACEHOLDER (provided by the semaphores, which replace this weak definition): the semaphore
// is free for a reader unless a writer holds it.
__attribute__((weak)) int down_read_trylock(rw_semaphore* sem)
{
    if (__atomic_load_n(&sem->count.counter, __ATOMIC_RELAXED) < 0)
        return 0;
    down_read(sem);
    return 1;
}

// PLACEHOLDER (provided by the write-protect fault code, not built): copy-on-write and
// swap-in are not possible yet, so such a fault cannot be resolved and ends as a bus error.
// Each releases what the entry-level handling left it: do_wp_page the mapped, locked table,
// do_swap_page the mapped table.
vm_fault_t do_wp_page(vm_fault* vmf)
{
    pte_unmap_unlock(vmf->pte, vmf->ptl);
    vmf->pte = nullptr;
    return VM_FAULT_SIGBUS;
}

vm_fault_t do_swap_page(vm_fault* vmf)
{
    pte_unmap(vmf->pte);
    vmf->pte = nullptr;
    return VM_FAULT_SIGBUS;
}

}  // namespace varnu
