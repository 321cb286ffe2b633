// Simulated interrupt lines (sim_irq.h). A raised, unmasked line queues its irq_work; the
// work runs in hard-interrupt context from the architecture's raise (the decrementer) and
// hands the line's interrupt to its flow handler, the level flow: mask and ack, the handlers,
// then unmask, which queues the work again if the model still holds the level high.
#include <varnu/irq.h>
#include <varnu/irq_work.h>
#include <varnu/irqdesc.h>
#include <varnu/irqdomain.h>
#include <varnu/irqflags.h>
#include <varnu/printk.h>

#include "sim_irq.h"

namespace varnu::ktest {

namespace {

struct sim_line {
    irq_work work;
    unsigned virq;
    bool level;
    bool masked;
    unsigned long delivered;
};

irq_domain* domain;
sim_line lines[SIM_IRQ_LINES];

sim_line* line_of(irq_data* d) { return &lines[d->hwirq]; }

void deliver(irq_work* w)
{
    sim_line* l = container_of(w, &sim_line::work);
    if (!l->level || l->masked || !l->virq)
        return;
    l->delivered++;
    generic_handle_irq(l->virq);
}

void kick(sim_line* l)
{
    if (l->level && !l->masked)
        irq_work_queue(&l->work);
}

void sim_mask(irq_data* d) { line_of(d)->masked = true; }

void sim_unmask(irq_data* d)
{
    sim_line* l = line_of(d);
    l->masked = false;
    kick(l);
}

irq_chip sim_chip = {
    .name = "sim-irq",
    .irq_mask = sim_mask,
    .irq_unmask = sim_unmask,
};

int sim_map(irq_domain*, unsigned virq, unsigned long hw)
{
    if (hw >= SIM_IRQ_LINES)
        return -EINVAL;
    irq_set_chip_and_handler(virq, &sim_chip, handle_level_irq);
    lines[hw].virq = virq;
    return 0;
}

const domain_ops sim_ops = {nullptr, nullptr, sim_map, nullptr, irq_domain_xlate_onecell};

}  // namespace

irq_domain* sim_irq_domain(of_node* node)
{
    if (!domain) {
        for (sim_line& l : lines) {
            init_irq_work(&l.work, deliver);
            l.masked = true;
        }
        domain = irq_domain_add_linear(node, SIM_IRQ_LINES, &sim_ops, nullptr);
        if (!domain)
            printk(KERN_ERR "sim-irq: no domain\n");
    }
    return domain;
}

unsigned sim_irq_map(unsigned line)
{
    if (line >= SIM_IRQ_LINES || !sim_irq_domain())
        return 0;
    return irq_create_mapping(domain, line);
}

void sim_irq_set(unsigned line, bool level)
{
    if (line >= SIM_IRQ_LINES)
        return;
    irq_save_guard g;
    lines[line].level = level;
    kick(&lines[line]);
}

unsigned long sim_irq_delivered(unsigned line) { return line < SIM_IRQ_LINES ? lines[line].delivered : 0; }

}  // namespace varnu::ktest
