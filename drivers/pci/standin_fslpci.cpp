// Stand-in for what the start-up options and the configuration system calls use of the
// binding layer, the scan and the link layer, until those land: no function exists yet.
#include <varnu/device.h>
#include <varnu/pci.h>

namespace varnu {

// the "resource_alignment" attribute (drivers/pci/pcie_link.cpp)
bus_attribute pci_bus_attr_resource_alignment = {{"resource_alignment", 0644}, nullptr, nullptr};

// the bus "pci" (drivers/pci/pci-driver.cpp)
bus_type pci_bus_type = {.name = "pci"};
bus_type pcie_port_bus = {.name = "pci_express"};
device_class pcibus_class = {.name = "pci_bus"};
void pci_dev_put(pci_dev* dev) {}
pci_dev* pci_dev_get(pci_dev* dev) { return dev; }
pci_dev* pci_get_device(u32 vendor, u32 device, pci_dev* from) { return nullptr; }

// the root buses (drivers/pci/probe.cpp)
constinit list_head pci_root_buses = list_head_init(pci_root_buses);
DECLARE_RWSEM(pci_bus_list_sem);

}  // namespace varnu
