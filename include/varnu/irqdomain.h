// Interrupt domains: how one controller's hardware numbers become interrupt numbers and back,
// and how device-tree interrupt specifiers are mapped through the controller's domain.
#pragma once

#include <varnu/fwnode.h>
#include <varnu/irq.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/of.h>
#include <varnu/radix-tree.h>
#include <varnu/types.h>

namespace varnu {

enum irq_domain_bus_token {
    DOMAIN_BUS_ANY = 0,
    DOMAIN_BUS_WIRED = 1,
    DOMAIN_BUS_GENERIC_MSI = 2,
    DOMAIN_BUS_PCI_MSI = 3,
    DOMAIN_BUS_PLATFORM_MSI = 4,
};

// An interrupt specifier: the controller's handle and its cells.
constexpr int IRQ_DOMAIN_IRQ_SPEC_PARAMS = 16;
struct irq_spec {
    struct fwnode* fwnode;
    u32 cell_count;
    u32 cells[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

struct irq_domain;

struct domain_ops {
    int (*match)(irq_domain* d, of_node* node, irq_domain_bus_token bus_token);
    int (*select)(irq_domain* d, irq_spec* fwspec, irq_domain_bus_token bus_token);
    int (*map)(irq_domain* d, unsigned virq, unsigned long hw);
    void (*unmap)(irq_domain* d, unsigned virq);
    int (*xlate)(irq_domain* d, of_node* node, const u32* intspec, unsigned intsize, unsigned long* out_hwirq,
                 u32* out_type);
};

// The domain's name was allocated here and goes with it.
constexpr u32 IRQ_DOMAIN_NAME_ALLOCATED = 2;

struct irq_domain {
    list_head link;
    const char* name;
    const domain_ops* ops;
    void* controller_data;
    u32 flags;
    u32 mapcount;
    struct fwnode* fwnode;
    u32 bus_kind;
    unsigned long hw_limit;
    u32 direct_limit;
    u32 linear_size;
    radix_tree_root revmap_tree;
    mutex revmap_tree_mutex;
    u32 linear_map[];
};

extern const domain_ops irq_domain_simple_ops;

irq_domain* __irq_domain_add(fwnode* node, unsigned size, unsigned long hw_limit, unsigned direct_max,
                             const domain_ops* ops, void* controller_data);
inline irq_domain* irq_domain_add_linear(of_node* of_node, unsigned size, const domain_ops* ops, void* controller_data)
{
    return __irq_domain_add(of_fwnode_handle(of_node), size, size, 0, ops, controller_data);
}
inline irq_domain* irq_domain_add_tree(of_node* of_node, const domain_ops* ops, void* controller_data)
{
    return __irq_domain_add(of_fwnode_handle(of_node), 0, ~0UL, 0, ops, controller_data);
}
inline irq_domain* irq_domain_add_nomap(of_node* of_node, unsigned max_irq, const domain_ops* ops, void* controller_data)
{
    return __irq_domain_add(of_fwnode_handle(of_node), 0, max_irq, max_irq, ops, controller_data);
}
irq_domain* irq_domain_add_simple(of_node* of_node, unsigned size, unsigned first_irq, const domain_ops* ops,
                                  void* controller_data);
irq_domain* irq_domain_add_legacy(of_node* of_node, unsigned size, unsigned first_irq, unsigned long first_hwirq,
                                  const domain_ops* ops, void* controller_data);
void irq_domain_remove(irq_domain* domain);
void irq_set_default_host(irq_domain* domain);
irq_domain* irq_get_default_host();

irq_domain* irq_find_matching_fwspec(irq_spec* fwspec, irq_domain_bus_token bus_token);
inline irq_domain* irq_find_matching_fwnode(fwnode* node, irq_domain_bus_token bus_token)
{
    irq_spec fwspec = {};
    fwspec.fwnode = node;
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

int irq_domain_associate(irq_domain* domain, unsigned virq, unsigned long hwirq);
void irq_domain_associate_many(irq_domain* domain, unsigned irq_base, unsigned long hwirq_base, int count);
// The interrupt number of a hardware number, made on first use; 0 on failure.
unsigned irq_create_mapping_affinity(irq_domain* domain, unsigned long hwirq, const void* affinity);
inline unsigned irq_create_mapping(irq_domain* domain, unsigned long hwirq)
{
    return irq_create_mapping_affinity(domain, hwirq, nullptr);
}
unsigned irq_create_direct_mapping(irq_domain* domain);
int irq_create_strict_mappings(irq_domain* domain, unsigned irq_base, unsigned long hwirq_base, int count);
unsigned irq_create_fwspec_mapping(irq_spec* fwspec);
// The interrupt number of a resolved tree specifier, made on first use; 0 on failure.
unsigned irq_create_of_mapping(of_phandle_args* irq_data);
// The interrupt number of a hardware number (0 when it has none); a null domain means the
// default one. The linear map's numbers are answered here, without a call: an interrupt's
// acknowledge asks this for every event.
unsigned irq_find_mapping_slow(irq_domain* domain, unsigned long hwirq);
inline unsigned irq_find_mapping(irq_domain* domain, unsigned long hwirq)
{
    if (domain && hwirq >= domain->direct_limit && hwirq < domain->linear_size)
        return domain->linear_map[hwirq];
    return irq_find_mapping_slow(domain, hwirq);
}
void irq_dispose_mapping(unsigned virq);
irq_data* irq_domain_get_irq_data(irq_domain* domain, unsigned virq);

int irq_domain_xlate_onecell(irq_domain* d, of_node* ctrlr, const u32* intspec, unsigned intsize,
                             unsigned long* out_hwirq, u32* out_type);
int irq_domain_xlate_twocell(irq_domain* d, of_node* ctrlr, const u32* intspec, unsigned intsize,
                             unsigned long* out_hwirq, u32* out_type);
int irq_domain_xlate_onetwocell(irq_domain* d, of_node* ctrlr, const u32* intspec, unsigned intsize,
                                unsigned long* out_hwirq, u32* out_type);
int irq_domain_translate_twocell(irq_domain* d, irq_spec* fwspec, unsigned long* out_hwirq, u32* out_type);

// Firmware identifiers of controllers without a tree node.
constexpr int IRQCHIP_FWNODE_REAL = 0;
constexpr int IRQCHIP_FWNODE_NAMED = 1;
constexpr int IRQCHIP_FWNODE_NAMED_ID = 2;
struct irqchip_fwid {
    struct fwnode fwnode;
    u32 type;
    char* name;
    phys_addr_t pa;
};
extern const fwnode_ops irqchip_fwnode_ops;
inline bool is_fwnode_irqchip(const fwnode* node) { return node && node->ops == &irqchip_fwnode_ops; }
fwnode* __irq_domain_alloc_fwnode(unsigned type, int id, const char* name, phys_addr_t pa);
inline fwnode* irq_domain_alloc_named_fwnode(const char* name)
{
    return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED, 0, name, 0);
}
void irq_domain_free_fwnode(fwnode* node);

}  // namespace varnu
