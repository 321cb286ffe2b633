// Stand-in for the host-bridge records and early configuration access that the "fsl-pci"
// driver builds on, until pci-common.cpp lands: no hose can be made, so the driver's probe
// stops at its allocation.
#include <asm/pci-bridge.h>
#include <varnu/errno.h>

namespace varnu {

constinit list_head pci_hose_list = list_head_init(pci_hose_list);
pci_hose* pcibios_alloc_controller(of_node* node) { return nullptr; }
void pcibios_free_controller(pci_hose* hose) {}
pci_hose* pci_bus_to_hose(const pci_bus* bus) { return nullptr; }
void pci_hose_parse_ranges(pci_hose* hose, of_node* node, bool primary) {}
int pci_early_read8(pci_hose* hose, int bus, int devfn, int offset, u8* val) { return PCI_STATUS_DEVICE_NOT_FOUND; }
int pci_early_read16(pci_hose* hose, int bus, int devfn, int offset, u16* val) { return PCI_STATUS_DEVICE_NOT_FOUND; }
int pci_early_read32(pci_hose* hose, int bus, int devfn, int offset, u32* val) { return PCI_STATUS_DEVICE_NOT_FOUND; }
int pci_early_write8(pci_hose* hose, int bus, int devfn, int offset, u8 val) { return PCI_STATUS_DEVICE_NOT_FOUND; }
int pci_early_write16(pci_hose* hose, int bus, int devfn, int offset, u16 val) { return PCI_STATUS_DEVICE_NOT_FOUND; }
int pci_early_write32(pci_hose* hose, int bus, int devfn, int offset, u32 val) { return PCI_STATUS_DEVICE_NOT_FOUND; }
int pci_early_find_cap(pci_hose* hose, int bus, int devfn, int cap) { return 0; }
long pci_iobase_query(long which, unsigned long bus, unsigned long devfn) { return -ENODEV; }

}  // namespace varnu
