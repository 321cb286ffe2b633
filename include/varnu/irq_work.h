// IRQ work: functions queued from contexts that may neither sleep nor lock, run shortly after in
// hard-interrupt context (the raised list) or from the tick (the lazy list).
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/llist.h>
#include <varnu/types.h>

namespace varnu {

constexpr u32 IRQ_WORK_PENDING = 0x1;
constexpr u32 IRQ_WORK_BUSY = 0x2;
constexpr u32 IRQ_WORK_LAZY = 0x4;
constexpr u32 IRQ_WORK_CLAIMED = IRQ_WORK_PENDING | IRQ_WORK_BUSY;

struct irq_work {
    atomic_t flags;
    llist_link link;
    void (*func)(irq_work* work);
};

IMAGE_LAYOUT_ASSERT(sizeof(irq_work) == 12);

inline void init_irq_work(irq_work* work, void (*func)(irq_work*))
{
    atomic_set(&work->flags, 0);
    work->link.next = nullptr;
    work->func = func;
}

// True when queued, false when it was already pending.
bool irq_work_queue(irq_work* work);
// Runs the raised list, then the lazy list. Interrupts must be off.
void irq_work_run();
// The tick's step: the lazy list (the raised list has the architecture's raise step).
void irq_work_tick();
// Waits while the work's function is running.
void irq_work_sync(irq_work* work);
// Whether anything waits on either list.
bool irq_work_needs_cpu();

}  // namespace varnu
