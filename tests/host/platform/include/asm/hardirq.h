// Host twin of the architecture's interrupt statistics: the summary rows of /proc/interrupts
// and the architecture's part of the interrupt total, driven by host::arch_irq_extra.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct seq_file;

int arch_show_interrupt_counts(seq_file* p, int prec);
u64 arch_irq_stat_total(unsigned cpu);

namespace host {
// Counted by the host's one summary row ("LOC").
extern u32 arch_irq_extra;
}  // namespace host

}  // namespace varnu
