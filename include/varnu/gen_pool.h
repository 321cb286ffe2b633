// General-purpose memory pools.
//
// A gen_pool hands out ranges of a special memory region (on-chip RAM, a device's buffer
// memory) that the normal allocators do not manage. The region is added as chunks, each with
// a bitmap of 2^order-byte units. Allocation and freeing change the bitmaps with
// compare-and-exchange loops and take no lock, so they may be called from any context; only
// adding chunks and destroying the pool change the chunk list.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct of_node;
struct gen_pool;

// Returns the first unit of a free run of `nr` units in a chunk of `size` units, looking
// from unit `start`; a value not below `size` when none fits.
using genpool_algo_t = unsigned long (*)(u32* map, unsigned long size, unsigned long start, unsigned nr,
                                         void* data, gen_pool* pool, unsigned long start_addr);

struct gen_pool {
    spinlock lock;
    list_head chunks;  // newest first, read under RCU
    int min_alloc_order;
    genpool_algo_t algo;
    void* data;
    const char* name;
};

struct gen_pool_chunk {
    list_head next_chunk;
    atomic_long_t avail;  // bytes still free
    phys_addr_t phys_addr;
    void* owner;
    unsigned long start_addr;
    unsigned long end_addr;  // last byte: start_addr + size - 1
    u32 bits[];              // bit n set: unit n allocated
};

IMAGE_LAYOUT_ASSERT(sizeof(gen_pool_chunk) == 28);

struct genpool_data_align {
    int align;  // bytes, a power of two
};

struct genpool_data_fixed {
    unsigned long offset;  // bytes from the chunk's start
};

[[nodiscard]] gen_pool* gen_pool_create(int min_alloc_order, int nid);
[[nodiscard]] int gen_pool_add_owner(gen_pool* pool, unsigned long addr, phys_addr_t phys, size_t size,
                                     int nid, void* owner);
inline int gen_pool_add_virt(gen_pool* pool, unsigned long addr, phys_addr_t phys, size_t size, int nid)
{
    return gen_pool_add_owner(pool, addr, phys, size, nid, nullptr);
}
// A chunk whose physical address is unknown.
inline int gen_pool_add(gen_pool* pool, unsigned long addr, size_t size, int nid)
{
    return gen_pool_add_virt(pool, addr, phys_addr_t(-1), size, nid);
}
void gen_pool_destroy(gen_pool* pool);

unsigned long gen_pool_alloc_algo_owner(gen_pool* pool, size_t size, genpool_algo_t algo, void* data,
                                        void** owner);
inline unsigned long gen_pool_alloc_algo(gen_pool* pool, size_t size, genpool_algo_t algo, void* data)
{
    return gen_pool_alloc_algo_owner(pool, size, algo, data, nullptr);
}
inline unsigned long gen_pool_alloc_owner(gen_pool* pool, size_t size, void** owner)
{
    return gen_pool_alloc_algo_owner(pool, size, pool->algo, pool->data, owner);
}
inline unsigned long gen_pool_alloc(gen_pool* pool, size_t size)
{
    return gen_pool_alloc_algo(pool, size, pool->algo, pool->data);
}

void gen_pool_free_owner(gen_pool* pool, unsigned long addr, size_t size, void** owner);
inline void gen_pool_free(gen_pool* pool, unsigned long addr, size_t size)
{
    gen_pool_free_owner(pool, addr, size, nullptr);
}

void gen_pool_set_algo(gen_pool* pool, genpool_algo_t algo, void* data);
phys_addr_t gen_pool_virt_to_phys(gen_pool* pool, unsigned long addr);
void gen_pool_for_each_chunk(gen_pool* pool, void (*func)(gen_pool* pool, gen_pool_chunk* chunk, void* data),
                             void* data);
size_t gen_pool_avail(gen_pool* pool);
size_t gen_pool_size(gen_pool* pool);

void* gen_pool_dma_alloc_algo(gen_pool* pool, size_t size, phys_addr_t* dma, genpool_algo_t algo, void* data);
void* gen_pool_dma_alloc(gen_pool* pool, size_t size, phys_addr_t* dma);
void* gen_pool_dma_alloc_align(gen_pool* pool, size_t size, phys_addr_t* dma, int align);
void* gen_pool_dma_zalloc_algo(gen_pool* pool, size_t size, phys_addr_t* dma, genpool_algo_t algo, void* data);
void* gen_pool_dma_zalloc(gen_pool* pool, size_t size, phys_addr_t* dma);
void* gen_pool_dma_zalloc_align(gen_pool* pool, size_t size, phys_addr_t* dma, int align);

// A pool destroyed when the device's managed resources are released. ERR_PTR(-EINVAL) when the
// device already has a pool of that name, ERR_PTR(-ENOMEM) without memory.
[[nodiscard]] gen_pool* devm_gen_pool_create(device* dev, int min_alloc_order, int nid, const char* name);
// The device's pool of that name; null names match each other. Null when there is none.
gen_pool* gen_pool_get(device* dev, const char* name);
// The pool named by the index-th phandle of a tree node's property: the pool node's own
// platform device's unnamed pool, else its parent's device's pool named by the node's "label"
// (or its name). Null when either is missing.
gen_pool* of_gen_pool_get(of_node* np, const char* propname, int index);

unsigned long gen_pool_first_fit(u32* map, unsigned long size, unsigned long start, unsigned nr, void* data,
                                 gen_pool* pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_align(u32* map, unsigned long size, unsigned long start, unsigned nr,
                                       void* data, gen_pool* pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_order_align(u32* map, unsigned long size, unsigned long start, unsigned nr,
                                             void* data, gen_pool* pool, unsigned long start_addr);
unsigned long gen_pool_best_fit(u32* map, unsigned long size, unsigned long start, unsigned nr, void* data,
                                gen_pool* pool, unsigned long start_addr);
unsigned long gen_pool_fixed_alloc(u32* map, unsigned long size, unsigned long start, unsigned nr, void* data,
                                   gen_pool* pool, unsigned long start_addr);

}  // namespace varnu
