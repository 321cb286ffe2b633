// A parent interrupt controller for the SoC drivers' host tests: the tree's "pic" node gets a
// domain that maps two-cell specifiers onto a chip counting the ends of interrupts, with the
// fasteoi flow the MPIC's sources use.
#pragma once

#include <varnu/interrupt.h>
#include <varnu/irq.h>
#include <varnu/irqdesc.h>
#include <varnu/irqdomain.h>
#include <varnu/of.h>
#include <varnu/radix-tree.h>

namespace varnu::test {

struct test_pic {
    static inline int eois;
    static irq_chip make_chip()
    {
        irq_chip c{};
        c.name = "PIC";
        c.irq_mask = [](irq_data*) {};
        c.irq_unmask = [](irq_data*) {};
        c.irq_eoi = [](irq_data*) { eois++; };
        return c;
    }
    static inline irq_chip chip = make_chip();
    static inline const domain_ops ops = {
        .map = [](irq_domain*, unsigned virq, unsigned long) {
            irq_set_chip_and_handler(virq, &chip, handle_fasteoi_irq);
            return 0;
        },
        .xlate = irq_domain_xlate_twocell,
    };

    irq_domain* domain = nullptr;

    // The domain of the node at `path` (the tree is the caller's).
    void attach(const char* path)
    {
        radix_tree_cache_init();
        eois = 0;
        of_node* np = of_find_node_by_path(path);
        domain = irq_domain_add_tree(np, &ops, nullptr);
        of_node_put(np);
    }
    // Every line of `d` freed of its requests and unmapped, then the domain.
    static void remove(irq_domain* d)
    {
        for (unsigned i = irq_get_next_irq(0); i < nr_irqs; i = irq_get_next_irq(i + 1)) {
            if (!irq_domain_get_irq_data(d, i))
                continue;
            while (irq_to_desc(i)->action)
                (void)free_irq(i, irq_to_desc(i)->action->dev_id);
            irq_dispose_mapping(i);
        }
        irq_domain_remove(d);
    }
    void detach()
    {
        if (domain)
            remove(domain);
        domain = nullptr;
    }
    unsigned line(unsigned source) const { return irq_find_mapping(domain, source); }
};

}  // namespace varnu::test
