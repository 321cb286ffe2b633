// Stand-ins for what the PCI core calls in the other layers of the PCI code, deleted when
// those land.
#include <varnu/pci.h>
#include <varnu/errno.h>
#include <varnu/pci_regs.h>

namespace varnu {

resource_size_t pci_cardbus_io_window = 256;
resource_size_t pci_cardbus_mem_window = 64 << 20;

void pci_bridge_read_windows(pci_bus* child) {}

bool pci_wait_retry_status(pci_bus* bus, int devfn, u32* l, int timeout_ms)
{
    if (pci_bus_read_config_dword(bus, unsigned(devfn), pcicfg::vendor_id, l))
        return false;
    return *l != 0xffffffff && *l != 0 && *l != 0x0000ffff && *l != 0xffff0000;
}

int pci_regrow_bridge_windows(pci_dev* bridge, unsigned long type)
{
    return 0;
}

u32 pci_rebar_get_possible_sizes(pci_dev* dev, int bar) { return 0; }
int pci_rebar_get_current_size(pci_dev* dev, int bar) { return -ENOTSUPP; }
int pci_rebar_set_size(pci_dev* dev, int bar, int size) { return -ENOTSUPP; }

}  // namespace varnu
