// The interrupt core's /proc views: the rows of /proc/interrupts (one position per interrupt
// number, the last for the architecture's summary lines) and the /proc/irq tree with each
// line's "spurious" counters and a directory per named action.
#include <asm/hardirq.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/mutex.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "internals.h"

namespace varnu {

namespace {

// Computed with the header line, used by every later row of the same read.
int irq_number_width = 3;

int decimal_digits(unsigned n)
{
    int d = 1;
    while (n >= 10) {
        n /= 10;
        d++;
    }
    return d;
}

proc_dir_entry* proc_irq_root;
DEFINE_MUTEX(irq_proc_mutex);

int irq_spurious_show(seq_file* m, void* v)
{
    auto* desc = static_cast<irq_desc*>(m->private_);
    seq_printf(m, "count %u\n" "unhandled %u\n" "last_unhandled %u ms\n", desc->irq_count,
               desc->irqs_unhandled, jiffies_to_msecs(desc->last_unhandled));
    return 0;
}

}  // namespace

int irq_proc_show(seq_file* p, void* v)
{
    int i = int(*static_cast<s64*>(v));
    if (i == 0) {
        irq_number_width = min(max(decimal_digits(nr_irqs), 3), 10);
        seq_printf(p, "%*s", irq_number_width + 8, "");
        seq_printf(p, "CPU%-8d", 0);
        seq_putc(p, '\n');
    }
    int prec = irq_number_width;
    if (unsigned(i) == nr_irqs)
        return arch_show_interrupt_counts(p, prec);
    if (unsigned(i) > nr_irqs)
        return 0;
    irq_desc* desc = irq_to_desc(unsigned(i));
    if (!desc)
        return 0;
    desc_lock_guard g;
    unsigned any_count = desc->kstat_irqs ? desc->kstat_irqs[0] : 0;
    irq_action* action = desc->action;
    if ((!action || action == &chained_action) && !any_count)
        return 0;
    seq_printf(p, "%*d: ", prec, i);
    seq_printf(p, "%10u ", any_count);
    irq_chip* chip = desc->irq_data.chip;
    if (chip && chip->irq_print_chip)
        chip->irq_print_chip(&desc->irq_data, p);
    else if (chip)
        seq_printf(p, " %8s", chip->name ? chip->name : "-");
    else
        seq_printf(p, " %8s", "None");
    if (desc->irq_data.domain)
        seq_printf(p, " %*d", prec, int(desc->irq_data.hwirq));
    else
        seq_printf(p, " %*s", prec, "");
    seq_printf(p, " %-8s", (desc->state_use_accessors & IRQST_LEVEL) ? "Level" : "Edge");
    if (desc->name)
        seq_printf(p, "-%-8s", desc->name);
    if (action) {
        seq_printf(p, "  %s", action->name ? action->name : "");
        while ((action = action->next) != nullptr)
            seq_printf(p, ", %s", action->name ? action->name : "");
    }
    seq_putc(p, '\n');
    return 0;
}

void register_irq_proc(unsigned irq, irq_desc* desc)
{
    if (!proc_irq_root || desc->dir || desc->irq_data.chip == &none_chip)
        return;
    mutex_guard g(&irq_proc_mutex);
    if (desc->dir)
        return;
    char name[12];
    (void)snprintf(name, sizeof(name), "%u", irq);
    desc->dir = proc_mkdir(name, proc_irq_root);
    if (desc->dir)
        (void)proc_create_single_data("spurious", 0444, desc->dir, irq_spurious_show, desc);
}

namespace {

// No other action of the line has the name: the first action of a name owns the directory.
bool action_name_unique(irq_desc* desc, irq_action* action)
{
    desc_lock_guard g;
    for (irq_action* a = desc->action; a; a = a->next)
        if (a != action && a->name && !strcmp(a->name, action->name))
            return false;
    return true;
}

}  // namespace

void register_handler_proc(unsigned irq, irq_action* action)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !desc->dir || action->dir || !action->name)
        return;
    mutex_guard g(&irq_proc_mutex);
    if (!action_name_unique(desc, action))
        return;
    char name[128];
    (void)snprintf(name, sizeof(name), "%s", action->name);
    action->dir = proc_mkdir(name, desc->dir);
}

void unregister_handler_proc(unsigned irq, irq_action* action)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !desc->dir || !action->dir)
        return;
    char name[128];
    (void)snprintf(name, sizeof(name), "%s", action->name);
    remove_proc_entry(name, desc->dir);
    action->dir = nullptr;
}

void unregister_irq_proc(unsigned irq, irq_desc* desc)
{
    if (!proc_irq_root || !desc->dir)
        return;
    remove_proc_entry("spurious", desc->dir);
    char name[12];
    (void)snprintf(name, sizeof(name), "%u", irq);
    remove_proc_entry(name, proc_irq_root);
    desc->dir = nullptr;
}

void irq_proc_init_all()
{
    proc_irq_root = proc_mkdir("irq", nullptr);
    if (!proc_irq_root)
        return;
    for (unsigned irq = irq_get_next_irq(0); irq < nr_irqs; irq = irq_get_next_irq(irq + 1)) {
        irq_desc* desc = irq_to_desc(irq);
        if (desc)
            register_irq_proc(irq, desc);
    }
}

}  // namespace varnu
