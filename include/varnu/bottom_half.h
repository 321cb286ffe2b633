// Disabling and enabling bottom halves (softirqs) on this CPU.
#pragma once

#include <varnu/preempt.h>

namespace varnu {

// Drops cnt from the preemption counter and, when that leaves task context with softirqs
// pending, runs them first. Warns once when called in hard interrupt.
void __local_bh_enable_ip(unsigned long ip, u32 cnt);
// Drops one bottom-half disable without running anything.
void _local_bh_enable();

inline void local_bh_disable() { preempt_count_add(SOFTIRQ_DISABLE_OFFSET); }

// The enable of a nested disable, in line: when a softirq runs or another disable stays (and
// no hard interrupt, where the full path warns), nothing can run here and only the count
// drops. False: the caller takes the full path.
inline bool local_bh_enable_nested()
{
    u32 count = u32(preemption_counter);
    if ((count & HARDIRQ_MASK) || !((count - SOFTIRQ_DISABLE_OFFSET) & SOFTIRQ_MASK))
        return false;
    preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
    return true;
}

inline void local_bh_enable_ip(unsigned long ip)
{
    if (!local_bh_enable_nested())
        __local_bh_enable_ip(ip, SOFTIRQ_DISABLE_OFFSET);
}
inline void local_bh_enable()
{
    if (!local_bh_enable_nested())
        __local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_DISABLE_OFFSET);
}

}  // namespace varnu
