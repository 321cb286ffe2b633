// Interrupt domains: how an interrupt controller's specifiers become interrupt numbers.
//
// PLACEHOLDER until the interrupt core is built; it owns these records and calls and replaces
// kernel/irq/irqdomain_placeholder.cpp. The stand-in keeps a small fixed table: a controller
// registers a domain for its node (irq_domain_add_placeholder) and each distinct specifier
// it is handed gets the next free interrupt number, with the generic two-cell trigger rule
// (the second cell's low four bits are the trigger type). Nothing is programmed.
#pragma once

#include <varnu/of.h>
#include <varnu/types.h>

namespace varnu {

enum irq_domain_bus_token {
    DOMAIN_BUS_ANY = 0,
    DOMAIN_BUS_WIRED = 1,
    DOMAIN_BUS_GENERIC_MSI = 2,
    DOMAIN_BUS_PCI_MSI = 3,
    DOMAIN_BUS_PLATFORM_MSI = 4,
};

// Trigger types in an interrupt's state word.
constexpr u32 IRQ_TYPE_NONE = 0x0;
constexpr u32 IRQ_TYPE_EDGE_RISING = 0x1;
constexpr u32 IRQ_TYPE_EDGE_FALLING = 0x2;
constexpr u32 IRQ_TYPE_LEVEL_HIGH = 0x4;
constexpr u32 IRQ_TYPE_LEVEL_LOW = 0x8;
constexpr u32 IRQ_TYPE_SENSE_MASK = 0xf;

struct irq_domain {
    fwnode_handle* fwnode;
    irq_domain_bus_token bus_token;
};

struct irq_fwspec {
    fwnode_handle* fwnode;
    int param_count;
    u32 param[MAX_PHANDLE_ARGS];
};

struct irq_data {
    unsigned irq;
    u32 state_use_accessors;  // the trigger type in its low four bits
};

irq_domain* irq_find_matching_fwspec(irq_fwspec* fwspec, irq_domain_bus_token bus_token);
inline irq_domain* irq_find_matching_fwnode(fwnode_handle* fwnode, irq_domain_bus_token bus_token)
{
    irq_fwspec fwspec = {};
    fwspec.fwnode = fwnode;
    return irq_find_matching_fwspec(&fwspec, bus_token);
}
// The wired domain of a controller node, else any domain of it.
inline irq_domain* irq_find_host(of_node* node)
{
    irq_domain* d = irq_find_matching_fwnode(of_fwnode_handle(node), DOMAIN_BUS_WIRED);
    if (!d)
        d = irq_find_matching_fwnode(of_fwnode_handle(node), DOMAIN_BUS_ANY);
    return d;
}
// The interrupt number of a resolved specifier, made on first use; 0 on failure.
unsigned irq_create_of_mapping(of_phandle_args* irq_data);
irq_data* irq_get_irq_data(unsigned irq);
inline u32 irqd_get_trigger_type(const irq_data* d) { return d->state_use_accessors & IRQ_TYPE_SENSE_MASK; }

// Stand-in registration: a domain of `token` for the controller `fwnode` (null when the
// table is full), and a reset that forgets every domain and mapping (tests).
irq_domain* irq_domain_add_placeholder(fwnode_handle* fwnode, irq_domain_bus_token token);
void irq_domain_placeholder_reset();

}  // namespace varnu
