// The registers saved by the interrupt being handled.
//
// The interrupt entries (arch/powerpc/kernel/entry_irq.cpp, the decrementer in time.cpp) set
// the pointer around each handler and put the outer one back; outside an interrupt it is null.
#pragma once

namespace varnu {

struct exception_regs;

inline exception_regs* __irq_regs = nullptr;

inline exception_regs* get_irq_regs() { return __irq_regs; }

inline exception_regs* set_irq_regs(exception_regs* regs)
{
    exception_regs* old = __irq_regs;
    __irq_regs = regs;
    return old;
}

}  // namespace varnu
