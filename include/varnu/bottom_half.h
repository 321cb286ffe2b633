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
inline void local_bh_enable_ip(unsigned long ip) { __local_bh_enable_ip(ip, SOFTIRQ_DISABLE_OFFSET); }
inline void local_bh_enable()
{
    __local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_DISABLE_OFFSET);
}

}  // namespace varnu
