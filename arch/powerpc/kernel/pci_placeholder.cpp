// PLACEHOLDER for the PCI host-bridge glue (the bridges, their windows and the scan) until it
// is built: no host bridge exists, so no CPU address lies in a bridge's I/O window.
#include <asm/io.h>

namespace varnu {

void pci_iounmap(pci_dev* dev, void __iomem* addr)
{
    iounmap(addr);
}

unsigned long pci_address_to_pio(u64 address)
{
    return ~0ul;
}

}  // namespace varnu
