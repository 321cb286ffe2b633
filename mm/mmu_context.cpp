// A kernel thread adopting a user address space: with it as the thread's mm, user-copy
// routines and page faults work on that process's memory. The holder count taken here keeps
// the page tables alive while they are loaded.
#include <asm/mmu_context.h>
#include <varnu/irqflags.h>
#include <varnu/mmu_context.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/vmacache.h>

namespace varnu {

void use_mm(mm_struct* mm)
{
    task_struct* tsk = current;
    mm_struct* active;
    {
        task_lock(tsk);
        irq_save_guard irq;
        active = tsk->active_mm;
        if (active != mm) {
            mmgrab(mm);
            tsk->active_mm = mm;
        }
        tsk->mm = mm;
        mmu_switch_context(active, mm, tsk);
        // Lookups cached for the thread's previous address space must not be reused.
        vmacache_flush(tsk);
        task_unlock(tsk);
    }
    if (active && active != mm)
        mmdrop(active);
}

void unuse_mm(mm_struct* mm)
{
    task_struct* tsk = current;
    task_lock(tsk);
    {
        irq_save_guard irq;
        tsk->mm = nullptr;
    }
    vmacache_flush(tsk);
    task_unlock(tsk);
}

}  // namespace varnu
