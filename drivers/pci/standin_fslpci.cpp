// Stand-in for the binding layer's, the fixup table's and the link layer's definitions that the start-up options and the
// configuration system calls use, until that layer lands: no function exists yet.
#include <varnu/device.h>
#include <varnu/pci.h>

namespace varnu {

// the fixup table (drivers/pci/quirks.cpp)
bool pci_final_fixups_enabled;
void pci_fixup_device(pci_fixup_pass pass, pci_dev* dev) {}

// the "resource_alignment" attribute (drivers/pci/pcie_link.cpp)
bus_attribute pci_bus_attr_resource_alignment = {{"resource_alignment", 0644}, nullptr, nullptr};

// the bus "pci" (drivers/pci/pci-driver.cpp)
bus_type pci_bus_type = {.name = "pci"};
bus_type pcie_port_bus = {.name = "pci_express"};
device_class pcibus_class = {.name = "pci_bus"};
void pci_dev_put(pci_dev* dev) {}
pci_dev* pci_get_device(u32 vendor, u32 device, pci_dev* from) { return nullptr; }
pci_dev* pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn) { return nullptr; }

}  // namespace varnu
