// Stand-ins, for the assignment passes and slots, of what other PCI layers provide: the scan's
// root-bus list, enabling, the bus type and the boot options' tunables. Each is the least that
// the passes need.
#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>

namespace varnu {

// ---- scan ----

list_head pci_root_buses = {&pci_root_buses, &pci_root_buses};
rw_semaphore pci_bus_list_sem = {{0}, {0}, {&pci_bus_list_sem.wait_list, &pci_bus_list_sem.wait_list}};

// ---- enabling ----

int pci_reenable_device(pci_dev* dev) { return 0; }

void pci_set_master(pci_dev* dev) { dev->bus_master_on = true; }

int pci_bus_tree_depth(const pci_bus* bus)
{
    int depth = 0;
    for (auto* child : list_entries(&bus->children, &pci_bus::node))
        depth = max(depth, 1 + pci_bus_tree_depth(child));
    return depth;
}

// ---- the bus type ----

bus_type pci_bus_type = {.name = "pci"};

// ---- boot options ----

int pci_realloc_mode = -1;
resource_size_t pci_cardbus_io_window = 256;
resource_size_t pci_cardbus_mem_window = 0x4000000;
resource_size_t pci_hotplug_io_extra = 256;
resource_size_t pci_hotplug_mem_extra = 0x200000;

}  // namespace varnu
