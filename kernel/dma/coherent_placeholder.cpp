// PLACEHOLDER until the coherent DMA pools exist: the set-up of a "shared-dma-pool"
// reserved region. The region stays reserved (its memory is never handed to the allocators)
// but gets no operations, so a device asking to attach to it is refused with -EINVAL.
// Deleted, with this comment, when the coherent pool code lands.
#include <varnu/of_reserved_mem.h>

namespace varnu {

int rmem_dma_setup(reserved_mem* rmem)
{
    rmem->ops = nullptr;
    return 0;
}

}  // namespace varnu
