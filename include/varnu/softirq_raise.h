// softirq_raise_irqoff in line, for the paths that raise a softirq on every packet.
#pragma once

#include <varnu/compiler.h>
#include <varnu/interrupt.h>
#include <varnu/preempt.h>

namespace varnu {

// Wakes ksoftirqd unless it is running already: a raise from task context leaves the work to it.
void softirq_wake_thread();

// softirq_raise_irqoff (interrupts off): the mark and the test of the context cost less in line
// than the call, whose stack frame only the wake-up needs.
template <unsigned NR>
__always_inline void softirq_raise_irqoff_inline()
{
    static_assert(NR < NR_SOFTIRQS);
    WRITE_ONCE(softirq_pending_mask, local_softirq_pending() | (1u << NR));
    if (!in_interrupt())
        softirq_wake_thread();
}

}  // namespace varnu
