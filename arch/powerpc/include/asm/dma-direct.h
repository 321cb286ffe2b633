// The architecture's part of the DMA mapping layer: the bus offset of system memory, the
// board's DMA-mask hook, and whether the platform keeps the bounce-buffer area.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct device;

// The bus offset of system memory given to PCI devices (and used when there is no device).
extern unsigned long pci_dram_offset;
// Set by the PCI host bridge set-up when its inbound window cannot reach all of memory:
// the platform then keeps the bounce-buffer area after boot.
extern bool swiotlb_in_use;

// Runs before a new streaming mask is stored: the board's hook when it has one.
void arch_dma_set_mask(device* dev, u64 mask);

}  // namespace varnu
