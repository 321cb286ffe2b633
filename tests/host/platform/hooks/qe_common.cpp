// The multi-user RAM allocator with the host tests' hooks (host_hooks.h): back to the state
// before set-up, and the communication processors' initcall.
#include "drivers/soc/fsl/qe/qe_common.cpp"

#include <host_hooks.h>

namespace varnu {

void cpm_muram_host_reset()
{
    for (muram_block* block : list_entries_safe(&muram_allocations, &muram_block::head)) {
        if (muram_range_pool)
            gen_pool_free(muram_range_pool, block->start + MURAM_POOL_OFFSET, block->size);
        list_unlink(&block->head);
        kfree(block);
    }
    if (muram_range_pool)
        gen_pool_destroy(muram_range_pool);
    muram_range_pool = nullptr;
    muram_virt_base = nullptr;
    muram_phys_base = 0;
}

int cpm_muram_host_start() { return cpm_muram_start(); }

unsigned cpm_muram_host_blocks()
{
    unsigned n = 0;
    for (muram_block* block : list_entries(&muram_allocations, &muram_block::head)) {
        (void)block;
        n++;
    }
    return n;
}

}  // namespace varnu
