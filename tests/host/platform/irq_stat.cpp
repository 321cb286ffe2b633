// Host twin of the architecture's interrupt statistics (see asm/hardirq.h).
#include <asm/hardirq.h>
#include <varnu/seq_file.h>

namespace varnu {

namespace host {
u32 arch_irq_extra;
}  // namespace host

int arch_show_interrupt_counts(seq_file* p, int prec)
{
    seq_printf(p, "%*s: ", prec, "LOC");
    seq_printf(p, "%10u ", host::arch_irq_extra);
    seq_puts(p, "  Local timer interrupts\n");
    return 0;
}

u64 arch_irq_stat_total(unsigned cpu)
{
    return host::arch_irq_extra;
}

}  // namespace varnu
