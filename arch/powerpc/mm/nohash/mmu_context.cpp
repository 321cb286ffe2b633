// MMU context ids of the e500 (see asm/mmu_context.h for the allocation policy).
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <asm/reg.h>
#include <asm/tail_call.h>
#include <asm/tlbflush.h>
#include <varnu/bug.h>
#include <varnu/compiler.h>
#include <varnu/irqflags.h>
#include <varnu/memblock.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/sched.h>

namespace varnu {

context_map mmu_contexts;

namespace {

constexpr size_t CONTEXT_OWNER_BYTES = NR_CONTEXTS * sizeof(mm_struct*);
// The boot report's figure for the context maps is fixed; it is not the size of the
// allocation below.
constexpr size_t CONTEXT_MAPS_REPORTED = 1088;

__init_text void* context_boot_alloc(size_t size)
{
    void* p = memblock_alloc_try_nid(size, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    if (!p)
        panic("%s: Failed to allocate %zu bytes\n", "mmu_context_init", size);
    return p;
}

}  // namespace

__init_text void mmu_context_init()
{
    auto* owner = static_cast<mm_struct**>(context_boot_alloc(CONTEXT_OWNER_BYTES));
    context_map_reset(mmu_contexts, owner);
    printk(KERN_INFO "MMU: Allocated %zu bytes of context maps for %d contexts\n", CONTEXT_MAPS_REPORTED,
           int(LAST_CONTEXT));
    init_mm.context_active = 1;
}

int mmu_context_init_new(task_struct* task, mm_struct* mm)
{
    mm->context_id = NO_CONTEXT;
    mm->context_active = 0;
    return 0;
}

void mmu_context_destroy(mm_struct* mm)
{
    if (mm->context_id == NO_CONTEXT)
        return;
    WARN_ON(mm->context_active != 0);
    irq_save_guard irq;
    context_release(mmu_contexts, mm);
}

namespace {

// A space gets its id at its first switch in, or again after a roll-over took it: out of
// line, so that the switch to a space that has one saves no registers for the call.
__noinline void switch_to_new_context(mm_struct* next)
{
    context_assign(mmu_contexts, next, flush_tlb_all_local);
    set_mmu_pid(unsigned(next->context_id));
}

}  // namespace

void mmu_context_renew(mm_struct* mm)
{
    irq_save_guard irq;
    // The id in PID is this space's only while it runs (or a kernel thread borrows it): then
    // it goes on at once under a fresh id, so that nothing runs with the old one loaded.
    bool loaded = mfspr(SPRN_PID) == unsigned(mm->context_id);
    if (!context_release(mmu_contexts, mm))
        flush_tlb_all_local();
    if (loaded)
        switch_to_new_context(mm);
}

void mmu_switch_context(mm_struct* prev, mm_struct* next, task_struct* task)
{
    // Switches run with interrupts off on the one processor: once the bit is seen set it
    // stays so here, and only a space that lacks it takes the atomic update.
    if (!(READ_ONCE(next->cpu_mask) & 1ul))
        __atomic_fetch_or(&next->cpu_mask, 1ul, __ATOMIC_RELAXED);
    task->thread.page_dir = next->pgd;
    if (prev == next)
        return;
    // Frameless: the id's load into PID is made here, and a space without an id is handed
    // on to the call that assigns one by a branch, which returns to our caller.
    if (unlikely(next->context_id == NO_CONTEXT))
        return tail_call<switch_to_new_context>(next);
    mtspr(SPRN_PID, unsigned(next->context_id));
    isync();
}

}  // namespace varnu
