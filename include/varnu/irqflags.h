// Interrupt enable state of this processor.
//
// The architecture's header holds the enable bit's operations; the saved flags returned by
// local_irq_save are opaque to everyone else.
#pragma once

// irqs_disabled, local_irq_disable/enable, local_irq_save/restore.
#include <asm/irqflags.h>

#include <varnu/lock_guard.h>

namespace varnu {
// Interrupts off for the life of the guard, then back as they were.
using irq_save_guard = lock_guard<local_irq_save, local_irq_restore>;
}  // namespace varnu
