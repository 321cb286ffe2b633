// The raise step of irq work on the host: there is no decrementer to run the raised list, so
// the step is only counted; tests run the lists themselves.
#pragma once

namespace varnu {

inline int host_irq_work_raises;

inline void arch_irq_work_raise() { host_irq_work_raises++; }

}  // namespace varnu
