// Interrupt enable state of this processor.
//
// PLACEHOLDER until the interrupt core exists: the processor's enable bit with saved flags
// for nesting, and no tracing. The names are those the interrupt core keeps.
#pragma once

#ifdef VARNU_HOST
namespace varnu {
// The host has no interrupt enable; tests set this to stand for it.
inline bool host_irqs_off = false;
inline bool irqs_disabled() { return host_irqs_off; }
inline void local_irq_disable() { host_irqs_off = true; }
inline void local_irq_enable() { host_irqs_off = false; }
inline unsigned long local_irq_save()
{
    unsigned long was_off = host_irqs_off;
    host_irqs_off = true;
    return was_off;
}
inline void local_irq_restore(unsigned long flags) { host_irqs_off = flags != 0; }
}  // namespace varnu
#else
namespace varnu {
// MSR[EE], the e500's external-interrupt enable (it also gates the decrementer and the
// fixed-interval timer).
inline bool irqs_disabled()
{
    unsigned long msr;
    __asm__ __volatile__("mfmsr %0" : "=r"(msr));
    return !(msr & 0x8000);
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
    if (flags & 0x8000)
        __asm__ __volatile__("wrteei 1" ::: "memory");
}
}  // namespace varnu
#endif

#include <varnu/lock_guard.h>

namespace varnu {
// Interrupts off for the life of the guard, then back as they were.
using irq_save_guard = lock_guard<local_irq_save, local_irq_restore>;
}  // namespace varnu
