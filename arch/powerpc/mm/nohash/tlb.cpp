// TLB invalidation for the memory manager, on top of the core's primitives in tlb_fsl.cpp
// (flush_tlb_pid, flush_tlb_va). The e500v2 has no invalidate-by-PID: a user address space's
// flush takes its id away instead (asm/mmu_context.h), which leaves the other spaces' entries
// in the TLB; the kernel's (id 0) empties the whole TLB except the protected linear map. Only
// single-page flushes are precise.
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/mmu_context.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>
#include <varnu/mm_region.h>

namespace varnu {

namespace {

// The flush of everything an address space (or the kernel, id 0) has in the TLB.
void flush_context(mm_struct* mm, int id)
{
    if (id == NO_CONTEXT)
        return;  // never ran since it last lost its id: nothing of it is in the TLB
    if (id == 0)
        flush_tlb_pid(0);
    else
        mmu_context_renew(mm);
}

}  // namespace

void local_flush_tlb_mm(mm_struct* mm)
{
    flush_context(mm, mm->context_id);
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
    mm_struct* mm = vma ? vma->vm_mm : nullptr;
    flush_context(mm, mm ? mm->context_id : 0);
}

void tlb_gather_flush(mmu_gather* tlb)
{
    flush_context(tlb->mm, tlb->mm->context_id);
}

}  // namespace varnu
