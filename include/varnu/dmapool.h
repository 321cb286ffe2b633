// DMA pools: small, equally sized blocks of coherent DMA memory (descriptors, small buffers)
// for one device, carved out of whole coherent allocations. A pool can keep its blocks from
// crossing a power-of-two boundary, and every device with pools shows a summary of them in
// its sysfs file "pools".
//
// Allocation and free may run in interrupt context; creation and destruction sleep.
#pragma once

#include <varnu/dma-mapping.h>
#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct dma_pool;

// A pool of blocks of `size` bytes aligned to `align` (0 means 1; a power of two), none
// crossing a multiple of `boundary` (0 means no boundary within one allocation; a power of
// two not below the block size). `dev` may be null for a pool of no device. Null when an
// argument is wrong or memory or the "pools" file cannot be had.
[[nodiscard]] dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align,
                                        size_t boundary);
// Gives back the pool's memory; a page with a block still handed out is reported and leaked.
// Null does nothing.
void dma_pool_destroy(dma_pool* pool);

// A block's kernel address with its bus address in *handle, or null.
[[nodiscard]] void* dma_pool_alloc(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle);
// Takes a block back; the page is found by the bus address, which must be the one
// dma_pool_alloc gave for `vaddr`.
void dma_pool_free(dma_pool* pool, void* vaddr, dma_addr_t handle);

// As dma_pool_create, destroyed when the driver detaches from `dev`.
[[nodiscard]] dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align,
                                         size_t boundary);
// Destroys a managed pool now and forgets its record.
void dmam_pool_destroy(dma_pool* pool);

}  // namespace varnu
