// Entering and leaving hard-interrupt context: the architecture's interrupt path wraps these
// around generic_handle_irq.
#pragma once

#include <varnu/preempt.h>

namespace varnu {

// Adds a hard-interrupt level (after the idle task's tick entry hook).
void hardirq_enter();
// Drops the level and, back outside any interrupt, runs the pending softirqs.
void hardirq_exit();

inline void irq_enter() { hardirq_enter(); }
inline void irq_exit() { hardirq_exit(); }

}  // namespace varnu
