// The registers saved by the interrupt being handled.
//
// PLACEHOLDER until the interrupt core exists: it owns the pointer and sets it around each
// handler. Until then nothing is handled and get_irq_regs() gives null.
#pragma once

namespace varnu {

struct exception_regs;

inline exception_regs* irq_regs_placeholder = nullptr;

inline exception_regs* get_irq_regs() { return irq_regs_placeholder; }

inline exception_regs* set_irq_regs(exception_regs* regs)
{
    exception_regs* old = irq_regs_placeholder;
    irq_regs_placeholder = regs;
    return old;
}

}  // namespace varnu
