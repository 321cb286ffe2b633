// Mappings of PCI BARs by their kind: a port cookie for an I/O BAR, an ioremap for a memory
// BAR, from an offset into the BAR and at most a given length.
#include <asm/io.h>
#include <varnu/io.h>
#include <varnu/pci.h>

namespace varnu {

namespace {

enum class bar_mapping { plain, write_combining };

void __iomem* bar_map(pci_dev* pdev, int bar, unsigned long offset, unsigned long maxlen, bar_mapping kind)
{
    resource_size_t start = pci_resource_start(pdev, bar);
    resource_size_t len = pci_resource_len(pdev, bar);
    unsigned long flags = pci_resource_flags(pdev, bar);
    if (kind == bar_mapping::write_combining && (flags & IORESOURCE_IO))
        return nullptr;  // ports have no write-combining form
    if (!start || len <= offset)
        return nullptr;
    start += offset;
    len -= offset;
    if (maxlen && len > maxlen)
        len = resource_size_t(maxlen);
    if (flags & IORESOURCE_IO)
        return ioport_map(start, len);
    if (flags & IORESOURCE_MEM)
        return kind == bar_mapping::write_combining ? ioremap_wc(start, len) : ioremap(start, len);
    return nullptr;
}

}  // namespace

void __iomem* pci_iomap_range(pci_dev* pdev, int bar, unsigned long offset, unsigned long maxlen)
{
    return bar_map(pdev, bar, offset, maxlen, bar_mapping::plain);
}

void __iomem* pci_iomap(pci_dev* pdev, int bar, unsigned long maxlen)
{
    return pci_iomap_range(pdev, bar, 0, maxlen);
}

void __iomem* pci_iomap_wc_range(pci_dev* pdev, int bar, unsigned long offset, unsigned long maxlen)
{
    return bar_map(pdev, bar, offset, maxlen, bar_mapping::write_combining);
}

void __iomem* pci_iomap_wc(pci_dev* pdev, int bar, unsigned long maxlen)
{
    return pci_iomap_wc_range(pdev, bar, 0, maxlen);
}

}  // namespace varnu
