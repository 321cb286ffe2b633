// Entering and leaving hard-interrupt context: the architecture's interrupt path wraps these
// around generic_handle_irq.
#pragma once

#include <varnu/compiler.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>

namespace varnu {

// The idle task's part of the entry: the tick's catch-up (softirq.cpp).
void hardirq_enter_from_idle();

// Adds a hard-interrupt level (after the idle task's tick entry hook; init_task is the idle
// task). Inline: every interrupt's entry takes it, nearly always from a busy task.
inline void hardirq_enter()
{
    if (unlikely(current == &init_task && !in_interrupt()))
        hardirq_enter_from_idle();
    preempt_count_add(HARDIRQ_OFFSET);
}

// Drops the level and, back outside any interrupt, runs the pending softirqs.
void hardirq_exit();

inline void irq_enter() { hardirq_enter(); }
inline void irq_exit() { hardirq_exit(); }

}  // namespace varnu
