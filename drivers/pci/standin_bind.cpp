// STAND-IN (deleted at merge) for what the binding, removal, ROM and interrupt code calls in
// the other PCI layers before they land here: the resource primitives (bus.cpp, setup-res.cpp),
// the bus lists and bus numbers (probe.cpp), the power and saved-state steps (pm.cpp,
// reset.cpp) and the architecture's domain and node hooks (pci-common.cpp).
#include <varnu/errno.h>
#include <varnu/pci.h>

namespace varnu {

constinit list_head pci_root_buses = list_head_init(pci_root_buses);
DECLARE_RWSEM(pci_bus_list_sem);
DEFINE_MUTEX(pci_rescan_mutex);
void pci_lock_rescan_remove() { mutex_lock(&pci_rescan_mutex); }
void pci_unlock_rescan_remove() { mutex_unlock(&pci_rescan_mutex); }
void pci_bus_drop_bus_numbers(pci_bus*) {}

pci_host_bridge* pci_find_host_bridge_of(pci_bus* bus)
{
    while (bus->parent)
        bus = bus->parent;
    return bus->bridge ? to_pci_host_bridge(bus->bridge) : nullptr;
}
void pcibios_resource_to_bus(pci_bus*, pci_bus_addr_range* region, const struct resource* res)
{
    region->start = res->start;
    region->end = res->end;
}
int pci_assign_resource(pci_dev*, int) { return -EBUSY; }

void pci_pme_active(pci_dev*, bool) {}
void pci_bridge_d3_refresh(pci_dev*) {}
void pci_cap_save_buffers_free(pci_dev*) {}

int pci_domain_nr(const pci_bus*) { return 0; }
of_node* pcibios_host_bridge_of_node(const pci_bus*) { return nullptr; }

}  // namespace varnu
