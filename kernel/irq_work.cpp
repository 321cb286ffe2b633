// IRQ work: lock-free queues of functions to run in hard-interrupt context.
#include <asm/irq_work.h>
#include <varnu/bug.h>
#include <varnu/irq_work.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/preempt.h>

namespace varnu {

namespace {

llist_anchor raised_list;
llist_anchor lazy_list;

// Claims the work for queueing: false when it is already pending (queued, not yet run).
bool irq_work_claim(irq_work* work)
{
    int oflags = atomic_read(&work->flags) & ~int(IRQ_WORK_PENDING);
    for (;;) {
        int nflags = oflags | int(IRQ_WORK_CLAIMED);
        if (atomic_try_cmpxchg(&work->flags, &oflags, nflags))
            return true;
        if (oflags & int(IRQ_WORK_PENDING))
            return false;
    }
}

void irq_work_run_list(llist_anchor* list)
{
    BUG_ON(!irqs_disabled());
    if (llist_is_empty(list))
        return;
    llist_link* node = llist_take_all(list);
    while (node) {
        llist_link* next = node->next;
        irq_work* work = container_of(node, &irq_work::link);
        // Drop pending first, so that the function may queue the work again.
        int flags = atomic_read(&work->flags) & ~int(IRQ_WORK_PENDING);
        atomic_xchg(&work->flags, flags);
        work->func(work);
        // Clear busy unless the work was queued again meanwhile.
        atomic_cmpxchg(&work->flags, flags, flags & ~int(IRQ_WORK_BUSY));
        node = next;
    }
}

}  // namespace

bool irq_work_queue(irq_work* work)
{
    if (!irq_work_claim(work))
        return false;
    preempt_disable();
    if (atomic_read(&work->flags) & int(IRQ_WORK_LAZY)) {
        llist_push(&work->link, &lazy_list);
    } else if (llist_push(&work->link, &raised_list)) {
        arch_irq_work_raise();
    }
    preempt_enable();
    return true;
}

bool irq_work_needs_cpu() { return !llist_is_empty(&raised_list) || !llist_is_empty(&lazy_list); }

void irq_work_run()
{
    irq_work_run_list(&raised_list);
    irq_work_run_list(&lazy_list);
}

void irq_work_tick()
{
    irq_work_run_list(&lazy_list);
}

void irq_work_sync(irq_work* work)
{
    while (atomic_read(&work->flags) & int(IRQ_WORK_BUSY))
        cpu_relax();
}

}  // namespace varnu
