// Host stand-in for the architecture's DMA hooks (dma_arch.cpp).
#pragma once

#include <varnu/types.h>

namespace varnu {
struct device;
}

namespace varnu::host {

// Called where the board's DMA-mask hook would be, before a new streaming mask is stored.
extern void (*dma_mask_hook)(device* dev, u64 mask);

}  // namespace varnu::host
