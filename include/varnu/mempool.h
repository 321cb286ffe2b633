// Memory pools: allocations with a reserve of pre-allocated elements, for paths that must
// make progress under memory pressure (mm/mempool.cpp). An element leaves the reserve only
// when the pool's allocate function fails, and every free refills the reserve first.
#pragma once

#include <varnu/gfp.h>
#include <varnu/spinlock.h>
#include <varnu/wait.h>

namespace varnu {

using mempool_alloc_t = void* (*)(gfp_t gfp, void* pool_data);
using mempool_free_t = void (*)(void* element, void* pool_data);

struct mempool {
    spinlock lock;    // taken with interrupts off: frees may come from interrupts
    int reserve_min;
    int reserve_count;
    void** reserve;  // reserve_min element pointers, used as a stack
    void* pool_arg;
    mempool_alloc_t alloc;
    mempool_free_t free;
    wait_queue_head wait;  // tasks waiting for a returned element
};

[[nodiscard]] mempool* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                                        void* pool_data);
[[nodiscard]] mempool* mempool_create_node(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                                             void* pool_data, gfp_t gfp, int node);
// For a pool embedded in a zeroed record: 0 or -ENOMEM.
[[nodiscard]] int mempool_init(mempool* pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                               void* pool_data);
[[nodiscard]] int mempool_init_node(mempool* pool, int min_nr, mempool_alloc_t alloc_fn,
                                    mempool_free_t free_fn, void* pool_data, gfp_t gfp, int node);
// Empties and frees the reserve of an embedded pool; safe after a failed init.
void mempool_exit(mempool* pool);
void mempool_destroy(mempool* pool);
// Null only when gfp does not allow direct reclaim.
[[nodiscard]] void* mempool_alloc(mempool* pool, gfp_t gfp);
void mempool_free(void* element, mempool* pool);
[[nodiscard]] int mempool_resize(mempool* pool, int new_min_nr);

// Pool functions over an object cache (pool_data is the kmem_cache).
void* mempool_alloc_slab(gfp_t gfp, void* pool_data);
void mempool_free_slab(void* element, void* pool_data);
// Over kmalloc (pool_data is the size).
void* mempool_kmalloc(gfp_t gfp, void* pool_data);
void mempool_kfree(void* element, void* pool_data);
// Over the page allocator (pool_data is the order; elements are page descriptors).
void* mempool_alloc_pages(gfp_t gfp, void* pool_data);
void mempool_free_pages(void* element, void* pool_data);

// The scheduler's sleep in I/O wait for at most `timeout` ticks.
long io_schedule_timeout(long timeout);

}  // namespace varnu
