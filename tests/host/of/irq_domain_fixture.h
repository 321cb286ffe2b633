// Interrupt domains for device-tree tests: a tree domain with the standard one-or-two-cell
// translation on a controller node, and the removal of every domain a test made together
// with its mappings, so that the next test starts without them.
#pragma once

#include <vector>

#include <varnu/irqdesc.h>
#include <varnu/irqdomain.h>
#include <varnu/radix-tree.h>

namespace dt_test {

inline std::vector<varnu::irq_domain*>& test_domains()
{
    static std::vector<varnu::irq_domain*> domains;
    return domains;
}

inline varnu::irq_domain* add_irq_domain(varnu::of_node* np, varnu::irq_domain_bus_token token)
{
    varnu::radix_tree_cache_init();  // descriptors and reverse maps live in radix trees
    varnu::irq_domain* d = varnu::irq_domain_add_tree(np, &varnu::irq_domain_simple_ops, nullptr);
    if (d) {
        d->bus_kind = token;
        test_domains().push_back(d);
    }
    return d;
}

inline void remove_irq_domains()
{
    for (varnu::irq_domain* d : test_domains()) {
        for (unsigned irq = varnu::irq_get_next_irq(0); irq < varnu::nr_irqs; irq = varnu::irq_get_next_irq(irq + 1))
            if (varnu::irq_domain_get_irq_data(d, irq))
                varnu::irq_dispose_mapping(irq);
        varnu::irq_domain_remove(d);
    }
    test_domains().clear();
}

}  // namespace dt_test
