// Host stand-in for the memory pools in the test binaries that use the kmalloc stand-in:
// no reserve, every call goes to the pool's functions, so that the allocation-failure knob
// reaches the pool's users that may not sleep directly. The slab tests link the real pools
// (mm/mempool.cpp).
#include <stdlib.h>

#include <varnu/mempool.h>
#include <varnu/slab.h>

namespace varnu {

mempool* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                          void* pool_data)
{
    auto* pool = static_cast<mempool*>(kmalloc(sizeof(mempool), GFP_KERNEL));
    if (pool) {
        *pool = {};
        pool->alloc = alloc_fn;
        pool->free = free_fn;
        pool->pool_arg = pool_data;
    }
    return pool;
}

int mempool_init(mempool* pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                 void* pool_data)
{
    *pool = {};
    pool->reserve_min = min_nr;
    pool->alloc = alloc_fn;
    pool->free = free_fn;
    pool->pool_arg = pool_data;
    return 0;
}

void mempool_exit(mempool* pool) {}

void mempool_destroy(mempool* pool)
{
    kfree(pool);
}

// A caller that may sleep is never failed (a real pool waits for an element to come back),
// so only the others meet the allocation-failure knob.
void* mempool_alloc(mempool* pool, gfp_t gfp)
{
    if (gfp & __GFP_DIRECT_RECLAIM)
        gfp |= __GFP_NOFAIL;
    return pool->alloc(gfp, pool->pool_arg);
}

void mempool_free(void* element, mempool* pool)
{
    if (element)
        pool->free(element, pool->pool_arg);
}

void* mempool_alloc_slab(gfp_t gfp, void* pool_data)
{
    return kmem_cache_alloc(static_cast<kmem_cache*>(pool_data), gfp);
}

void mempool_free_slab(void* element, void* pool_data)
{
    kmem_cache_free(static_cast<kmem_cache*>(pool_data), element);
}

}  // namespace varnu
