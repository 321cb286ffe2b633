// Stand-in for the PCI core's and the binding layer's definitions that the start-up options
// and the configuration system calls use, until those layers land: no function exists yet.
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/pci.h>

namespace varnu {

// configuration access (drivers/pci/access.cpp)
u32 pci_policy_flags;
int pcie_mps_policy = PCIE_MPS_DEFAULT;
int pci_user_read_config_byte(pci_dev* dev, int where, u8* val) { return -ENODEV; }
int pci_user_read_config_word(pci_dev* dev, int where, u16* val) { return -ENODEV; }
int pci_user_read_config_dword(pci_dev* dev, int where, u32* val) { return -ENODEV; }
int pci_user_write_config_byte(pci_dev* dev, int where, u8 val) { return -ENODEV; }
int pci_user_write_config_word(pci_dev* dev, int where, u16 val) { return -ENODEV; }
int pci_user_write_config_dword(pci_dev* dev, int where, u32 val) { return -ENODEV; }

// the bus "pci" (drivers/pci/pci-driver.cpp)
bus_type pci_bus_type = {.name = "pci"};
bus_type pcie_port_bus = {.name = "pci_express"};
device_class pcibus_class = {.name = "pci_bus"};
void pci_dev_put(pci_dev* dev) {}
pci_dev* pci_get_device(u32 vendor, u32 device, pci_dev* from) { return nullptr; }
pci_dev* pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn) { return nullptr; }

}  // namespace varnu
