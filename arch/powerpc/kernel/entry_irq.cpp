// The external-input vector's handler.
//
// PLACEHOLDER until the interrupt core and the board's interrupt controller exist: external
// interrupts are never enabled at boot, so one arriving is counted as spurious and reported.
// The stack switch onto the hard-interrupt stack comes with the stacks' allocation.
#include <asm/hardirq.h>
#include <asm/ptrace.h>
#include <varnu/printk.h>

namespace varnu {

irq_cpustat irq_stat;

exception_regs* irq_regs;

void irq_dispatch(exception_regs* regs)
{
    // No controller to ask: every interrupt is one nobody claims.
    irq_stat.spurious_irqs++;
    printk(KERN_WARNING "Spurious external interrupt at %08lx (no interrupt controller yet)\n",
           regs->nip);
}

extern "C" void irq_entry(exception_regs* regs)
{
    exception_regs* old = irq_regs;
    irq_regs = regs;
    irq_dispatch(regs);
    irq_regs = old;
}

}  // namespace varnu
