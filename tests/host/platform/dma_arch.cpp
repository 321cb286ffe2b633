// Host stand-in for the architecture's part of DMA mapping (arch/powerpc/kernel/dma.cpp):
// the bus offset of system memory and the board's mask hook, which a test may set.
#include <asm/dma-direct.h>
#include <host_dma.h>

namespace varnu {

unsigned long pci_dram_offset;
bool swiotlb_in_use;

void (*host::dma_mask_hook)(device* dev, u64 mask);

void arch_dma_set_mask(device* dev, u64 mask)
{
    if (host::dma_mask_hook)
        host::dma_mask_hook(dev, mask);
}

}  // namespace varnu
