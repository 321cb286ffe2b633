// The preemption counter and the context tests built on it.
//
// The counter is a u32 split by bit range: bits 0-7 the preemption-disable depth, bits 8-15
// the softirq count (SOFTIRQ_OFFSET while a softirq runs, SOFTIRQ_DISABLE_OFFSET per bottom-half
// disable), bits 16-19 the hard-interrupt nesting, bit 20 NMI.
//
// The counter is one variable of the scheduler core (kernel/sched/core.cpp) rather than a word
// of each task's record: on one processor with switches only at a zero count the two agree.
// The kernel is not preemptible, so dropping the preemption depth to zero reschedules
// nothing by itself.
#pragma once

#include <asm/need_resched.h>
#include <varnu/types.h>

namespace varnu {

extern int preemption_counter;

constexpr u32 PREEMPT_OFFSET = 0x1;
constexpr u32 PREEMPT_MASK = 0xff;
constexpr u32 SOFTIRQ_OFFSET = 0x100;
constexpr u32 SOFTIRQ_DISABLE_OFFSET = 0x200;
constexpr u32 SOFTIRQ_MASK = 0xff00;
constexpr u32 HARDIRQ_OFFSET = 0x10000;
constexpr u32 HARDIRQ_MASK = 0xf0000;
constexpr u32 NMI_OFFSET = 0x100000;
constexpr u32 NMI_MASK = 0x100000;

inline int preempt_count() { return preemption_counter; }
// Puts back a count that a callee left unbalanced.
inline void preempt_count_set(int count) { preemption_counter = count; }
inline void preempt_count_add(u32 val)
{
    preemption_counter = int(u32(preemption_counter) + val);
    __asm__ __volatile__("" ::: "memory");
}
inline void preempt_count_sub(u32 val)
{
    __asm__ __volatile__("" ::: "memory");
    preemption_counter = int(u32(preemption_counter) - val);
}

inline void preempt_disable() { preempt_count_add(PREEMPT_OFFSET); }
inline void preempt_enable() { preempt_count_sub(PREEMPT_OFFSET); }

inline u32 hardirq_count() { return u32(preemption_counter) & HARDIRQ_MASK; }
inline u32 softirq_count() { return u32(preemption_counter) & SOFTIRQ_MASK; }
inline u32 irq_count() { return u32(preemption_counter) & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK); }

// Hard interrupt, softirq (running or bottom halves disabled) or NMI.
inline bool in_interrupt() { return irq_count() != 0; }
inline bool in_irq() { return hardirq_count() != 0; }
// Running a softirq or with bottom halves disabled.
inline bool in_softirq() { return softirq_count() != 0; }
// Running a softirq handler.
inline bool in_serving_softirq() { return (softirq_count() & SOFTIRQ_OFFSET) != 0; }
inline bool in_nmi() { return (u32(preemption_counter) & NMI_MASK) != 0; }
inline bool in_task()
{
    return (u32(preemption_counter) & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)) == 0;
}
// need_resched(): whether the running task has been asked to give up the processor
// (asm/need_resched.h).
// The voluntary preemption point: reschedules when asked to and preemption is allowed;
// returns whether it did. The two checks stand in the caller, so that the common answer
// "nothing to do" costs no frame of a call (loops over pages and regions pass here often).
int _cond_resched();
inline int cond_resched() { return preempt_count() == 0 && need_resched() ? _cond_resched() : 0; }
inline void cpu_relax() { __asm__ __volatile__("" ::: "memory"); }

}  // namespace varnu
