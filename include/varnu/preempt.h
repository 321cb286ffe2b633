// Preemption control.
//
// PLACEHOLDER until the scheduler exists: the kernel is not preemptible and there is no
// scheduler to defer to, so a count is kept (for assertions and for the idle checks) and
// nothing else happens.
#pragma once

namespace varnu {

extern int preempt_count_placeholder;

inline void preempt_disable() { preempt_count_placeholder++; __asm__ __volatile__("" ::: "memory"); }
inline void preempt_enable() { __asm__ __volatile__("" ::: "memory"); preempt_count_placeholder--; }
inline int preempt_count() { return preempt_count_placeholder; }
// Puts back a count that a callee left unbalanced.
inline void preempt_count_set(int count) { preempt_count_placeholder = count; }
inline bool in_interrupt() { return false; }
inline bool in_task() { return true; }
// No scheduler: there is never anyone else to run.
inline bool need_resched() { return false; }
inline int cond_resched() { return 0; }
inline void cpu_relax() { __asm__ __volatile__("" ::: "memory"); }

}  // namespace varnu
