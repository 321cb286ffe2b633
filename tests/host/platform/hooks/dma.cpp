// ISA DMA channels with the host tests' reset (host_hooks.h).
#include "kernel/dma.cpp"

#include <host_hooks.h>

namespace varnu {

void isa_dma_test_reset()
{
    for (unsigned i = 0; i < MAX_DMA_CHANNELS; i++)
        dma_chan_busy[i] = {0, nullptr};
    dma_chan_busy[4] = {1, "cascade"};
}

}  // namespace varnu
