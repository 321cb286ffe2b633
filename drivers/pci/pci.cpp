// The claims of a PCI function's BAR regions in the resource trees. The rest of the
// function's life (enabling, bus mastering, the managed state of pcim_enable_device) comes
// with the PCI core; until then no function has a managed record to note its claims in.
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/pci.h>

namespace varnu {

int pci_request_region(pci_dev* pdev, int bar, const char* name)
{
    resource_size_t len = pci_resource_len(pdev, bar);
    if (!len)
        return 0;
    resource* parent = nullptr;
    unsigned long flags = pci_resource_flags(pdev, bar);
    if (flags & IORESOURCE_IO)
        parent = &ioport_resource;
    else if (flags & IORESOURCE_MEM)
        parent = &iomem_resource;
    if (parent && !__request_region(parent, pci_resource_start(pdev, bar), len, name, 0)) {
        dev_warn(&pdev->dev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
        return -EBUSY;
    }
    return 0;
}

void pci_release_region(pci_dev* pdev, int bar)
{
    resource_size_t len = pci_resource_len(pdev, bar);
    if (!len)
        return;
    unsigned long flags = pci_resource_flags(pdev, bar);
    if (flags & IORESOURCE_IO)
        release_region(pci_resource_start(pdev, bar), len);
    else if (flags & IORESOURCE_MEM)
        release_mem_region(pci_resource_start(pdev, bar), len);
}

int pci_request_selected_regions(pci_dev* pdev, int bars, const char* name)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        if (!(bars & (1 << i)))
            continue;
        if (pci_request_region(pdev, i, name)) {
            while (--i >= 0)
                if (bars & (1 << i))
                    pci_release_region(pdev, i);
            return -EBUSY;
        }
    }
    return 0;
}

void pci_release_selected_regions(pci_dev* pdev, int bars)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++)
        if (bars & (1 << i))
            pci_release_region(pdev, i);
}

int pci_register_io_range(fwnode* node, u64 addr, u64 size)
{
    return 0;
}

}  // namespace varnu
