// The architecture's part of DMA mapping: the bus offset of system memory, the board's hook
// on new streaming masks, and the decision after boot whether the bounce-buffer area stays.
#include <asm/dma-direct.h>
#include <asm/machdep.h>
#include <varnu/export.h>
#include <varnu/init.h>
#include <varnu/swiotlb.h>

namespace varnu {

// System memory is at bus address 0 on this SoC's PCI Express controllers.
unsigned long pci_dram_offset;
EXPORT_SYMBOL(pci_dram_offset);

bool swiotlb_in_use;

void arch_dma_set_mask(device* dev, u64 mask)
{
    if (ppc_md.dma_set_mask)
        ppc_md.dma_set_mask(dev, mask);
}

// The controllers' inbound windows cover all of low memory unless the PCI set-up said
// otherwise: then no device ever needs a bounce buffer and the area goes back to the page
// allocator.
__init_text int bounce_buffer_check()
{
    if (swiotlb_in_use)
        swiotlb_report_area();
    else
        swiotlb_release_area();
    return 0;
}
subsys_initcall(bounce_buffer_check);

}  // namespace varnu
