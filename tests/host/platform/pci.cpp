// Host stand-in for the PCI host bridges' I/O windows: the host has none, so every mapping a
// test's BARs were given is an ordinary one and no CPU address has a port number.
#include <asm/io.h>
#include <varnu/io.h>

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
