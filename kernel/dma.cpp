// The ISA DMA channel registry.
//
// A channel is claimed by swapping 1 into its busy word, so that two claimants racing for
// it (an interrupt among them) cannot both win; the owner's name is stored by the winner.
#include <varnu/errno.h>
#include <varnu/isa_dma.h>
#include <varnu/printk.h>
#include <varnu/seq_file.h>

namespace varnu {

u32 DMA_MODE_READ;
u32 DMA_MODE_WRITE;
int isa_dma_bridge_buggy;

namespace {

struct dma_chan {
    u32 lock;  // busy word: 0 free
    const char* device_id;
};

// Channel 4 links the two controllers and is never free.
dma_chan dma_chan_busy[MAX_DMA_CHANNELS] = {
    {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr},
    {1, "cascade"}, {0, nullptr}, {0, nullptr}, {0, nullptr},
};

}  // namespace

int request_dma(unsigned dmanr, const char* device_id)
{
    if (dmanr >= MAX_DMA_CHANNELS)
        return -EINVAL;
    if (xchg(&dma_chan_busy[dmanr].lock, 1u) != 0)
        return -EBUSY;
    dma_chan_busy[dmanr].device_id = device_id;
    return 0;
}

void free_dma(unsigned dmanr)
{
    if (dmanr >= MAX_DMA_CHANNELS) {
        printk(KERN_WARNING "Trying to free DMA%d\n", int(dmanr));
        return;
    }
    if (xchg(&dma_chan_busy[dmanr].lock, 0u) == 0)
        printk(KERN_WARNING "Trying to free free DMA%d\n", int(dmanr));
}

int proc_dma_show(seq_file* m, void* v)
{
    for (unsigned i = 0; i < MAX_DMA_CHANNELS; i++)
        if (smp_load_acquire(&dma_chan_busy[i].lock))
            seq_printf(m, "%2d: %s\n", int(i), dma_chan_busy[i].device_id);
    return 0;
}

}  // namespace varnu
