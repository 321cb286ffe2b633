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

// The registers of the interrupt being handled.
extern exception_regs* irq_regs;

}  // namespace varnu
