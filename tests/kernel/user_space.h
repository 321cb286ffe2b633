// An address space of an in-image case's own, switched in for the running task, with
// anonymous memory mapped at a fixed user address, so the case can call the system-call
// handlers with user pointers. leave() switches back (also on destruction); the last put of
// the case's address space runs its teardown.
#pragma once

#include <asm/mmu_context.h>
#include <uapi/varnu/mman.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/mmap_create.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>

namespace varnu::ktest {

struct user_space {
    mm_struct* mm = nullptr;
    mm_struct* saved_mm = nullptr;
    u32* saved_dir = nullptr;
    bool in = false;

    // Switches to a fresh address space with `bytes` of anonymous memory at `at`.
    bool enter(unsigned long at, unsigned long bytes)
    {
        mm = mm_alloc();
        if (!mm)
            return false;
        mm->mmap_base = TASK_UNMAPPED_BASE;
        mm->task_size = TASK_SIZE;
        mm->get_unmapped_area = arch_get_unmapped_area;
        task_struct* t = get_current();
        saved_mm = t->mm;
        saved_dir = t->thread.page_dir;
        t->mm = mm;
        {
            irq_save_guard irq;
            mmu_switch_context(&init_mm, mm, t);
        }
        in = true;
        return vm_mmap(nullptr, at, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == at;
    }

    void leave()
    {
        if (!mm)
            return;
        task_struct* t = get_current();
        if (in) {
            irq_save_guard irq;
            mmu_switch_context(mm, &init_mm, t);
            t->thread.page_dir = saved_dir;
            t->mm = saved_mm;
        }
        in = false;
        mmput(mm);
        mm = nullptr;
    }

    ~user_space() { leave(); }
};

}  // namespace varnu::ktest
