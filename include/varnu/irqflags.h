// Interrupt enable state of this processor.
//
// The architecture's header holds the enable bit's operations; the saved flags returned by
// local_irq_save are opaque to everyone else.
#pragma once

// irqs_disabled, local_irq_disable/enable, local_irq_save/restore.
#include <asm/irqflags.h>

namespace varnu {
// Interrupts off for the life of the guard, then back as they were.
struct irq_save_guard {
    unsigned long flags;
    irq_save_guard() : flags(local_irq_save()) {}
    ~irq_save_guard() { local_irq_restore(flags); }
    irq_save_guard(const irq_save_guard&) = delete;
    irq_save_guard& operator=(const irq_save_guard&) = delete;
};
}  // namespace varnu
