// The per-CPU interrupt statistics of the architecture, in their fixed order.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct exception_regs;

struct irq_cpustat {
    u32 softirq_pending;
    u32 timer_irqs_event;  // "Local timer interrupts for timer event device"
    u32 broadcast_irqs_event;
    u32 timer_irqs_others;  // "Local timer interrupts for others"
    u32 pmu_irqs;
    u32 mce_exceptions;
    u32 spurious_irqs;
    u32 unused;
    u32 sreset_irqs;
    u32 doorbell_irqs;
};
extern irq_cpustat irq_stat;

struct seq_file;

// The external-input vector's handler: moves onto the hard-interrupt stack unless already on
// an interrupt stack, then irq_dispatch.
extern "C" void irq_entry(exception_regs* regs);
// One interrupt on the current stack: the controller's pending number, its handlers.
void irq_dispatch(exception_regs* regs);
// Runs fn(arg) on the 8 KB stack at `stack`, with the task's stack limit following it.
extern "C" void irq_stack_call(unsigned long arg, void (*fn)(unsigned long), void* stack);

unsigned long virq_to_hw(unsigned virq);
// The architecture rows of /proc/interrupts.
int arch_show_interrupt_counts(seq_file* p, int prec);
u64 arch_irq_stat_total(unsigned cpu);
// Where the board's controller routes interrupts: the boot CPU, the only one.
int irq_pick_target_cpu();

}  // namespace varnu
