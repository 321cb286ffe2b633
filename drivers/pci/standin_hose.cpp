// Stand-ins for the PCI core's functions that the host-bridge glue calls, until the core's
// layers land: no bus is created, so nothing is scanned, claimed or assigned.
#include <varnu/errno.h>
#include <varnu/pci.h>

namespace varnu {

list_head pci_root_buses = list_head_init(pci_root_buses);
bus_type pci_bus_type;

pci_bus* pci_create_root_bus(device*, int, pci_config_ops*, void*, list_head*) { return nullptr; }
unsigned int pci_scan_child_bus(pci_bus* bus) { return bus->number; }
void pci_bus_add_devices(const pci_bus*) {}
pci_dev* pci_alloc_dev(pci_bus*) { return nullptr; }
pci_bus* pci_add_new_bus(pci_bus*, pci_dev*, int) { return nullptr; }
pci_bus* pci_find_bus(int, int) { return nullptr; }
void pci_walk_bus(pci_bus*, int (*)(pci_dev*, void*), void*) {}
void pci_apply_device_settings(pci_dev*, pci_bus*) {}
int pci_bus_claim_bus_numbers(pci_bus*, int, int) { return 0; }
int pci_bus_set_last_bus_number(pci_bus*, int) { return 0; }
void pci_lock_rescan_remove() {}
void pci_unlock_rescan_remove() {}
void pcie_bus_configure_settings(pci_bus*) {}
void pcie_detect_port_type(pci_dev*) {}
int pci_config_space_size(pci_dev*) { return 256; }
void pci_assign_all_root_buses() {}
void pci_assign_unassigned_bus_resources(pci_bus*) {}
void pci_assign_unassigned_bridge_resources(pci_dev*) {}
void pci_dev_attach_slot(pci_dev*) {}
int of_irq_parse_and_map_pci(const pci_dev*, u8, u8) { return 0; }
u8 pci_bus_find_capability(pci_bus*, unsigned int, int) { return 0; }

// System calls 198 and 199 (the start-up options' layer), whose slots the table now serves.
long sys_pciconfig_read(unsigned long, unsigned long, unsigned long, unsigned long, void __user*) { return -ENODEV; }
long sys_pciconfig_write(unsigned long, unsigned long, unsigned long, unsigned long, void __user*) { return -ENODEV; }

}  // namespace varnu
