// The raise step of irq work. The e500 has no self-interrupt: the decrementer is loaded with 1,
// and its interrupt, taken as soon as interrupts are enabled, runs the raised list
// (arch/powerpc/kernel/time.cpp).
#pragma once

namespace varnu {

void irq_work_raise_via_decrementer();

inline void arch_irq_work_raise() { irq_work_raise_via_decrementer(); }

}  // namespace varnu
