// /proc/interrupts: positions 0 to nr_irqs inclusive; the rows are the interrupt core's.
#include <varnu/init.h>
#include <varnu/irq.h>
#include <varnu/irqdesc.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>

#include "sysfiles.h"

namespace varnu {

namespace {

// The element handed back is the position pointer itself, so there is nothing to allocate or look
// up and interrupts_stop has nothing to undo. With nr_irqs at 16, positions 0 to 16 each give an
// element and 17 ends the walk.
void* interrupts_start(seq_file* m, s64* pos)
{
    return *pos <= s64(nr_irqs) ? pos : nullptr;
}

void* interrupts_next(seq_file* m, void* v, s64* pos)
{
    (*pos)++;
    return *pos <= s64(nr_irqs) ? pos : nullptr;
}

void interrupts_stop(seq_file* m, void* v) {}

__init_text int proc_interrupts_init()
{
    (void)proc_create_seq("interrupts", 0, nullptr, &interrupts_seq_ops);
    return 0;
}

}  // namespace

const seq_operations interrupts_seq_ops = {
    .start = interrupts_start,
    .stop = interrupts_stop,
    .next = interrupts_next,
    .show = irq_proc_show,
};

fs_initcall(proc_interrupts_init);

}  // namespace varnu
