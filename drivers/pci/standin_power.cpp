// STAND-IN of the power layer for what other PCI layers own and have not built in this tree
// yet (deleted at merge, each piece as its owner's code lands):
//   scan: pci_bus_read_dev_vendor_id, pci_walk_bus;
//   fslpci (start-up options): pci_cls_units, pci_bridge_d3_off, pci_bridge_d3_force_on,
//     pci_vga_state_hook_fn;
//   hose (architecture hooks): pcibios_enable_device_resources, pcibios_disable_device_hook,
//     pcibios_set_master_noop.
#include <varnu/pci.h>
#include <varnu/pci_regs.h>

namespace varnu {

u8 pci_cls_units;
bool pci_bridge_d3_off;
bool pci_bridge_d3_force_on;
pci_vga_state_hook pci_vga_state_hook_fn;

bool pci_bus_read_dev_vendor_id(pci_bus* bus, int devfn, u32* l, int timeout_ms)
{
    if (pci_bus_read_config_dword(bus, unsigned(devfn), pcicfg::vendor_id, l) != PCI_STATUS_SUCCESS)
        return false;
    return *l != 0xffffffff && *l != 0 && *l != 0x0000ffff && *l != 0xffff0000;
}

namespace {

bool walk(pci_bus* top, int (*cb)(pci_dev*, void*), void* data)
{
    for (pci_dev* dev : list_entries(&top->devices, &pci_dev::bus_link)) {
        if (cb(dev, data))
            return true;
        if (dev->subordinate && walk(dev->subordinate, cb, data))
            return true;
    }
    return false;
}

}  // namespace

void pci_walk_bus(pci_bus* top, int (*cb)(pci_dev*, void*), void* data) { (void)walk(top, cb, data); }

int pcibios_enable_device_resources(pci_dev* dev, int mask) { return pci_enable_bar_decoding(dev, mask); }

void pcibios_disable_device_hook(pci_dev* dev) {}

void pcibios_set_master_noop(pci_dev* dev) {}

}  // namespace varnu
