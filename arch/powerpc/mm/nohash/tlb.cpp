// TLB invalidation for the memory manager, on top of the core's primitives in tlb_fsl.cpp
// (flush_tlb_pid, flush_tlb_va). On the e500v2 a per-PID flush empties the whole TLB except
// the protected linear map, so only single-page flushes are precise.
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/mmu_context.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>
#include <varnu/mm_region.h>

namespace varnu {

void local_flush_tlb_mm(mm_struct* mm)
{
    if (mm->context_id == NO_CONTEXT)
        return;
    flush_tlb_pid(unsigned(mm->context_id));
}

void local_flush_tlb_page(vm_area_struct* vma, unsigned long address)
{
    unsigned pid = 0;
    if (vma && vma->vm_mm) {
        int id = vma->vm_mm->context_id;
        if (id == NO_CONTEXT)
            return;  // never ran since it last lost its id: nothing of it is in the TLB
        pid = unsigned(id);
    }
    flush_tlb_va(address, pid);
}

void flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end)
{
    if (end - start == PAGE_SIZE && !(start & (PAGE_SIZE - 1))) {
        local_flush_tlb_page(vma, start);
        return;
    }
    int id = vma && vma->vm_mm ? vma->vm_mm->context_id : 0;
    if (id == NO_CONTEXT)
        return;
    flush_tlb_pid(unsigned(id));
}

void tlb_gather_flush(mmu_gather* tlb)
{
    int id = tlb->mm->context_id;
    if (id == NO_CONTEXT)
        return;
    flush_tlb_pid(unsigned(id));
}

}  // namespace varnu
