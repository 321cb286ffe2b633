// The registry of the eight legacy ISA DMA channels: drivers claim and release channels by
// number, and /proc/dma lists the owners.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct seq_file;

constexpr unsigned MAX_DMA_CHANNELS = 8;

// Left 0: nothing in this system programs an ISA DMA controller.
extern u32 DMA_MODE_READ;
extern u32 DMA_MODE_WRITE;
// Set by the PCI quirks for bridges that hang on ISA DMA.
extern int isa_dma_bridge_buggy;

// 0, -EINVAL for a channel above 7, -EBUSY when the channel is taken (its owner unchanged).
[[nodiscard]] int request_dma(unsigned dmanr, const char* device_id);
void free_dma(unsigned dmanr);
// The text of /proc/dma: "%2d: %s\n" for each busy channel in channel order.
int proc_dma_show(seq_file* m, void* v);

}  // namespace varnu
