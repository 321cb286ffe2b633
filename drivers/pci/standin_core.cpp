// Stand-ins for what the PCI core calls in the other layers of the PCI code, deleted when
// those land.
#include <varnu/pci.h>
#include <varnu/errno.h>
#include <varnu/pci_regs.h>

namespace varnu {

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

u16 pci_find_ext_capability(const pci_dev* dev, int cap)
{
    if (dev->config_size <= 256)
        return 0;
    int pos = pcicfg::ext_cap_start;
    for (int ttl = (4096 - 256) / 8; ttl > 0 && pos >= pcicfg::ext_cap_start; ttl--) {
        u32 header;
        if (pci_read_config_dword(dev, pos, &header) || !header)
            return 0;
        if (int(pcicfg::ext_cap_id(header)) == cap)
            return u16(pos);
        pos = int(pcicfg::ext_cap_next(header));
    }
    return 0;
}

// The window of the device's bus that holds the resource, a prefetchable one first for a
// prefetchable resource.
resource* pci_find_parent_resource(const pci_dev* dev, resource* res)
{
    resource* best = nullptr;
    for (int i = 0;; i++) {
        resource* w = pci_bus_resource_n(dev->bus, i);
        if (!w) {
            if (i < PCI_BUS_NUM_RESOURCES)
                continue;
            break;
        }
        if (resource_type(w) != resource_type(res) || res->start < w->start || res->end > w->end)
            continue;
        if ((w->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
            continue;
        if (!best || (w->flags & IORESOURCE_PREFETCH))
            best = w;
    }
    return best;
}

u32 pci_rebar_get_possible_sizes(pci_dev* dev, int bar) { return 0; }
int pci_rebar_get_current_size(pci_dev* dev, int bar) { return -ENOTSUPP; }
int pci_rebar_set_size(pci_dev* dev, int bar, int size) { return -ENOTSUPP; }

}  // namespace varnu
