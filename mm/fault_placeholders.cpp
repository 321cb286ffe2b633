// PLACEHOLDERS for the write-protect fault code, which is not built.
#include <varnu/errno.h>
#include <varnu/mm_fault.h>

#include "fault_placeholders.h"

namespace varnu {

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
