// Memory pools: allocations with a reserve, for paths that must make progress under memory
// pressure.
//
// PLACEHOLDER until the memory pools exist: the calls with the names they keep. Nothing in
// the image defines them yet; the host stand-in (tests/host/platform/mempool.cpp) passes
// every call straight to the pool's allocate and free functions, without a reserve.
#pragma once

#include <varnu/gfp.h>

namespace varnu {

struct mempool_t;
using mempool_alloc_t = void* (*)(gfp_t gfp, void* pool_data);
using mempool_free_t = void (*)(void* element, void* pool_data);

[[nodiscard]] mempool_t* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                                        void* pool_data);
void mempool_destroy(mempool_t* pool);
[[nodiscard]] void* mempool_alloc(mempool_t* pool, gfp_t gfp);
void mempool_free(void* element, mempool_t* pool);

// Pool functions over an object cache (pool_data is the kmem_cache).
void* mempool_alloc_slab(gfp_t gfp, void* pool_data);
void mempool_free_slab(void* element, void* pool_data);

}  // namespace varnu
