// Disabling and enabling bottom halves (softirqs) on this CPU.
#pragma once

#include <varnu/compiler.h>
#include <varnu/preempt.h>

namespace varnu {

// Drops cnt from the preemption counter and, when that leaves task context with softirqs
// pending, runs them first. Warns once when called in hard interrupt.
void __local_bh_enable_ip(unsigned long ip, u32 cnt);
// The same for a caller that knows it is not in hard interrupt: no check for it.
void local_bh_enable_count(u32 cnt);
// Drops one bottom-half disable without running anything.
void _local_bh_enable();

inline void local_bh_disable() { preempt_count_add(SOFTIRQ_DISABLE_OFFSET); }

// In line, the enable of a nested disable outside hard interrupts: a softirq runs or another
// disable stays, so nothing can run here and only the count drops. Hard interrupts take the
// path that warns; the last disable the one that runs what is pending.
inline void local_bh_enable_ip(unsigned long ip)
{
    u32 count = u32(preemption_counter);
    if (count & HARDIRQ_MASK)
        __local_bh_enable_ip(ip, SOFTIRQ_DISABLE_OFFSET);
    else if ((count - SOFTIRQ_DISABLE_OFFSET) & SOFTIRQ_MASK)
        preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
    else
        local_bh_enable_count(SOFTIRQ_DISABLE_OFFSET);
}
__always_inline void local_bh_enable()
{
    local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)));
}

}  // namespace varnu
