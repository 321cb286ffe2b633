// Disabling and enabling bottom halves (softirqs) on this CPU.
#pragma once

#include <varnu/compiler.h>
#include <varnu/preempt.h>

namespace varnu {

// What a spin lock taken with bottom halves off adds to the preemption counter: the
// bottom-half disable and the lock's own preemption disable, so that such a section may end
// either way (spin_unlock_bh, or spin_unlock then local_bh_enable).
constexpr u32 SOFTIRQ_LOCK_OFFSET = SOFTIRQ_DISABLE_OFFSET + PREEMPT_OFFSET;

// Drops cnt from the preemption counter and, when that leaves task context with softirqs
// pending, runs them first. Warns once when called in hard interrupt. With interrupts off
// nothing runs (the handlers would turn them on inside the caller's section): the softirqs
// stay pending for the next enable or interrupt exit, and it warns once.
void __local_bh_enable_cnt(u32 cnt);
// Drops one bottom-half disable without running anything.
void _local_bh_enable();

inline void local_bh_disable() { preempt_count_add(SOFTIRQ_DISABLE_OFFSET); }

// In line, the enable of a nested disable outside hard interrupts: a softirq runs or another
// disable stays, so nothing can run here and only the count drops. That is when the count
// left has softirq bits and no hard-interrupt bits, one unsigned compare; hard interrupts
// take the path that warns, the last disable the one that runs what is pending.
inline void local_bh_enable_cnt(u32 cnt)
{
    u32 left = u32(preemption_counter) - cnt;
    if ((left & (HARDIRQ_MASK | SOFTIRQ_MASK)) - 1 < SOFTIRQ_MASK) {
        // The section's accesses stay before the count drops; an interrupt in between gives
        // the count back as it found it.
        __asm__ __volatile__("" ::: "memory");
        preemption_counter = int(left);
    } else
        __local_bh_enable_cnt(cnt);
}
__always_inline void local_bh_enable() { local_bh_enable_cnt(SOFTIRQ_DISABLE_OFFSET); }

}  // namespace varnu
