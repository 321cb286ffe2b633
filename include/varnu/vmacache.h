// The per-thread region cache: the last regions find_vma found, one slot per 4 MiB slot of
// the address, so that the stack, the heap and the code tend to land in different slots.
//
// A thread's slots are valid only while its sequence number equals its address space's;
// the region code raises the address space's number whenever a region leaves the tree or
// changes, which invalidates every thread's cache at once.
#pragma once

#include <varnu/mm_region.h>
#include <varnu/sched.h>

namespace varnu {

constexpr unsigned VMACACHE_BITS = 2;
constexpr unsigned VMACACHE_SIZE = 1U << VMACACHE_BITS;
constexpr unsigned VMACACHE_MASK = VMACACHE_SIZE - 1;
static_assert(sizeof(task_struct::vmacache) / sizeof(vm_area_struct*) == VMACACHE_SIZE);

inline unsigned vmacache_hash(unsigned long addr) { return (addr >> 22) & VMACACHE_MASK; }

inline void vmacache_flush(task_struct* tsk)
{
    for (auto& slot : tsk->vmacache)
        slot = nullptr;
}

inline void vmacache_invalidate(mm_struct* mm) { mm->vmacache_seqnum++; }

// The slots of a thread whose cache is valid for its address space, probed from addr's own
// slot on: the first region that contains addr, or none.
inline vm_area_struct* vmacache_probe(const task_struct* tsk, unsigned long addr)
{
    unsigned idx = vmacache_hash(addr);
    for (unsigned i = 0; i < VMACACHE_SIZE; i++) {
        vm_area_struct* vma = tsk->vmacache[idx];
        if (vma && vma->vm_start <= addr && vma->vm_end > addr)
            return vma;
        idx = (idx + 1) & VMACACHE_MASK;
    }
    return nullptr;
}

// The cached region of the current thread that contains addr, or none.
vm_area_struct* vmacache_find(mm_struct* mm, unsigned long addr);
// Remembers the region in addr's slot of the current thread.
void vmacache_update(unsigned long addr, vm_area_struct* newvma);

}  // namespace varnu
