// Page pools (net/core/page_pool.cpp): a per-receive-queue allocator of whole pages for
// network drivers, one packet per page. Pages stay mapped for DMA while they circulate
// between the driver and the pool: taken in the NAPI poll, given back directly (same NAPI
// context, into the fast cache), through the recycle ring (any context), or, when the ring is
// full or the page is shared, leaving the pool for good. Destroying a pool waits, retrying
// every second, until every page handed out has come back.
#pragma once

#include <varnu/atomic.h>
#include <varnu/gfp.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct device;
struct page;

constexpr u32 POOL_DMA_MAP = 1u << 0;  // the pool maps its pages for DMA
constexpr u32 POOL_FLAGS_ALL = POOL_DMA_MAP;
constexpr u32 POOL_RING_DEFAULT = 1024;
constexpr u32 POOL_RING_MAX = 32768;
constexpr u32 POOL_CACHE_SIZE = 128;
constexpr u32 POOL_CACHE_REFILL = 64;

struct page_pool_params {
    u32 pool_flags;
    u32 order;
    u32 pool_size;  // recycle ring slots; 0 means 1024
    s32 nid;        // -1: any (node 0)
    device* dma_device;
    u32 dma_dir;    // 0 bidirectional (XDP transmit) or 2 from the device
};

struct pool_fast_cache {
    u32 count;
    page* cache[POOL_CACHE_SIZE];
};

// A slot is free when it holds null; consumed slots are cleared in batches.
struct pp_ring {
    u32 producer;
    u32 consumer_head;
    u32 consumer_tail;
    u32 size;
    u32 batch;
    page** slots;
};

struct page_pool {
    page_pool_params p;
    delayed_work_item release_work;
    void (*disconnect)(void* pool);
    unsigned long defer_start;
    unsigned long defer_warn;
    u32 hold_count;  // pages ever handed out by the slow path
    pool_fast_cache alloc;
    pp_ring ring;
    atomic_t release_count;  // pages that left the pool
    atomic_t user_refs;
};

[[nodiscard]] page_pool* page_pool_create(const page_pool_params* params);
// From the pool's NAPI context.
[[nodiscard]] page* page_pool_alloc_pages(page_pool* pool, gfp_t gfp);
inline page* page_pool_dev_alloc_pages(page_pool* pool) { return page_pool_alloc_pages(pool, GFP_ATOMIC | __GFP_NOWARN); }
// `allow_direct`: the caller runs in the pool's NAPI context.
void __page_pool_put_page(page_pool* pool, page* pg, bool allow_direct);
inline void page_pool_recycle_direct(page_pool* pool, page* pg) { __page_pool_put_page(pool, pg, true); }
// The page leaves the pool (unmapped, counted as released) but stays with the caller.
void page_pool_unmap_page(page_pool* pool, page* pg);
void page_pool_destroy(page_pool* pool);
// The XDP memory-model registry's hold on a pool: one more user reference and the function
// called when the pool is finally freed.
void page_pool_attach_disconnect(page_pool* pool, void (*disconnect)(void* pool));
// Pages handed out and not yet back (signed: a negative count is a driver's double return).
[[nodiscard]] s32 page_pool_inflight(const page_pool* pool);
// The DMA address a pool page keeps while it is mapped.
[[nodiscard]] u32 page_pool_get_dma_addr(const page* pg);

}  // namespace varnu
