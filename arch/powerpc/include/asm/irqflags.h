// Interrupt enable state of this processor: MSR[EE], the e500's external-interrupt enable
// (it also gates the decrementer and the fixed-interval timer). No tracing.
#pragma once

#include <asm/reg.h>

namespace varnu {

inline bool irqs_disabled()
{
    unsigned long msr;
    __asm__ __volatile__("mfmsr %0" : "=r"(msr));
    return !(msr & MSR_EE);
}
inline void local_irq_disable() { __asm__ __volatile__("wrteei 0" ::: "memory"); }
inline void local_irq_enable() { __asm__ __volatile__("wrteei 1" ::: "memory"); }
// Returns the MSR as it was; restoring re-enables only when it had the enable bit.
inline unsigned long local_irq_save()
{
    unsigned long msr;
    __asm__ __volatile__("mfmsr %0; wrteei 0" : "=r"(msr)::"memory");
    return msr;
}
inline void local_irq_restore(unsigned long flags)
{
    if (flags & MSR_EE)
        __asm__ __volatile__("wrteei 1" ::: "memory");
}

}  // namespace varnu
