// The per-thread region cache.
#include <varnu/sched.h>
#include <varnu/vmacache.h>

namespace varnu {

namespace {

// The cache belongs to a user thread and caches only its own address space: a kernel thread
// that adopted a user address space never uses or fills it.
bool cache_serves(const task_struct* tsk, const mm_struct* mm)
{
    return tsk->mm == mm && !(tsk->flags & PF_KTHREAD);
}

}  // namespace

void vmacache_update(unsigned long addr, vm_area_struct* newvma)
{
    task_struct* tsk = current;
    if (cache_serves(tsk, newvma->vm_mm))
        tsk->vmacache[vmacache_hash(addr)] = newvma;
}

vm_area_struct* vmacache_find(mm_struct* mm, unsigned long addr)
{
    task_struct* tsk = current;
    if (!cache_serves(tsk, mm))
        return nullptr;

    if (tsk->vmacache_seqnum != mm->vmacache_seqnum) {
        // Regions changed since this thread last looked: every slot may be stale.
        tsk->vmacache_seqnum = mm->vmacache_seqnum;
        vmacache_flush(tsk);
        return nullptr;
    }

    return vmacache_probe(tsk, addr);
}

}  // namespace varnu
