// Interrupts of device-tree nodes: specifiers found through "interrupts", "interrupts-extended",
// the interrupt parents and "interrupt-map" nexus nodes, mapped to interrupt numbers, and the
// interrupt resources of platform devices.
#pragma once

#include <varnu/ioport.h>
#include <varnu/irqdomain.h>
#include <varnu/of.h>

namespace varnu {

struct device;

of_node* of_irq_find_parent(of_node* child);
[[nodiscard]] int of_irq_parse_one(of_node* device, int index, of_phandle_args* out_irq);
// `addr` is the unit address of the node the specifier came from (its "reg"), or null;
// at least as many cells as the map's unit-address size are read from it.
[[nodiscard]] int of_irq_parse_raw(const u32* addr, of_phandle_args* out_irq);
unsigned irq_of_parse_and_map(of_node* dev, int index);
int of_irq_get(of_node* dev, int index);
int of_irq_get_byname(of_node* dev, const char* name);
int of_irq_count(of_node* dev);
int of_irq_to_resource(of_node* dev, int index, resource* r);
int of_irq_to_resource_table(of_node* dev, resource* res, int nr_irqs);
irq_domain* of_msi_parent_domain(device* dev, of_node* np, irq_domain_bus_token token);
void of_msi_configure(device* dev, of_node* np);

}  // namespace varnu
