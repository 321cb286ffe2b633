// Page pools: whole pages for one receive queue, recycled between the driver's NAPI poll and
// whoever frees the packets.
//
// The fast cache belongs to the NAPI context (softirq) and is touched without locks or atomic
// operations; returns from any other context go through the recycle ring with bottom halves
// off (one processor: that is all the ring's producer and consumer need). A page's reference
// count decides ownership: only a page whose count is 1 is the pool's to recycle. In-flight
// pages are hold_count - release_count as a signed 32-bit difference, so the counters may
// wrap.
#include <net/page_pool.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/dma-mapping.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/mm_types.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

constexpr u32 RING_BATCH = 16;
constexpr u32 RING_SMALL = 32;  // below this many slots the batch is 1
constexpr unsigned long RETRY_DELAY = HZ;
constexpr unsigned long WARN_INTERVAL = 60 * HZ;

dma_data_direction pool_dir(const page_pool* pool) { return dma_data_direction(pool->p.dma_dir); }
size_t pool_bytes(const page_pool* pool) { return size_t(PAGE_SIZE) << pool->p.order; }

// The DMA word of a pool page: the descriptor's private word, free while a page is allocated.
void set_dma_addr(page* pg, dma_addr_t addr) { pg->private_data = addr; }

bool ring_produce(pp_ring* r, page* pg)
{
    if (!r->size || r->slots[r->producer])
        return false;
    r->slots[r->producer] = pg;
    if (++r->producer >= r->size)
        r->producer = 0;
    return true;
}

// The page at consumer_head, or null when the ring is empty. Consumed slots stay set until
// their batch is cleared, from the highest index down, so that the producer (which tests its
// slot for null) never overtakes the consumer.
page* ring_consume(pp_ring* r)
{
    if (!r->size)
        return nullptr;
    page* pg = r->slots[r->consumer_head];
    if (!pg)
        return nullptr;
    const u32 head = r->consumer_head + 1;
    if (head - r->consumer_tail >= r->batch || head >= r->size) {
        for (u32 i = head; i-- > r->consumer_tail;)
            r->slots[i] = nullptr;
        r->consumer_tail = head;
    }
    if (head >= r->size) {
        r->consumer_head = 0;
        r->consumer_tail = 0;
    } else {
        r->consumer_head = head;
    }
    return pg;
}

void page_pool_release_page_dma(page_pool* pool, page* pg)
{
    if (pool->p.pool_flags & POOL_DMA_MAP) {
        BUG_ON(pool->p.dma_dir > DMA_DIR_FROM_DEVICE);
        dma_unmap_page_attrs(pool->p.dma_device, dma_addr_t(pg->private_data), pool_bytes(pool), pool_dir(pool),
                             DMA_ATTR_NO_CPU_SYNC);
        set_dma_addr(pg, 0);
    }
    atomic_inc(&pool->release_count);
}

void return_page(page_pool* pool, page* pg)
{
    page_pool_release_page_dma(pool, pg);
    put_page(pg);
}

page* alloc_pages_slow(page_pool* pool, gfp_t gfp)
{
    if (pool->p.order)
        gfp |= __GFP_COMP;
    page* pg = alloc_pages(gfp, pool->p.order);
    if (!pg)
        return nullptr;
    if (pool->p.pool_flags & POOL_DMA_MAP) {
        dma_addr_t addr = dma_map_page_attrs(pool->p.dma_device, pg, 0, pool_bytes(pool), pool_dir(pool),
                                             DMA_ATTR_NO_CPU_SYNC);
        if (dma_mapping_error(pool->p.dma_device, addr)) {
            put_page(pg);
            return nullptr;
        }
        set_dma_addr(pg, addr);
    }
    pool->hold_count++;
    return pg;
}

void empty_ring(page_pool* pool)
{
    while (page* pg = ring_consume(&pool->ring)) {
        if (page_ref_count(pg) != 1)
            pr_crit("%s() page_pool refcnt %d violation\n", "__page_pool_empty_ring", page_ref_count(pg));
        return_page(pool, pg);
    }
}

void empty_cache(page_pool* pool)
{
    while (pool->alloc.count)
        return_page(pool, pool->alloc.cache[--pool->alloc.count]);
}

void pool_free(page_pool* pool)
{
    if (pool->disconnect)
        pool->disconnect(pool);
    kvfree(pool->ring.slots);
    if (pool->p.pool_flags & POOL_DMA_MAP)
        put_device(pool->p.dma_device);
    kfree(pool);
}

// Drains what came back and frees the pool when nothing is out: true when it was freed.
bool pool_release(page_pool* pool)
{
    empty_cache(pool);
    {
        local_bh_disable();
        empty_ring(pool);
        local_bh_enable();
    }
    const s32 inflight = page_pool_inflight(pool);
    WARN(inflight < 0, "Negative(%d) inflight packet-pages", inflight);
    if (inflight <= 0) {
        pool_free(pool);
        return true;
    }
    return false;
}

void page_pool_release_retry(work_item* work)
{
    auto* dwork = container_of(work, &delayed_work_item::work);
    page_pool* pool = container_of(dwork, &page_pool::release_work);
    const s32 inflight = page_pool_inflight(pool);
    if (pool_release(pool))
        return;
    if (time_after_eq(jiffies, pool->defer_warn)) {
        pr_warn("%s() stalled pool shutdown %d inflight %d sec\n", "page_pool_release_retry", inflight,
                int((jiffies - pool->defer_start) / HZ));
        pool->defer_warn = jiffies + WARN_INTERVAL;
    }
    schedule_delayed_work(&pool->release_work, RETRY_DELAY);
}

}  // namespace

s32 page_pool_inflight(const page_pool* pool) { return s32(pool->hold_count - u32(atomic_read(&pool->release_count))); }

u32 page_pool_get_dma_addr(const page* pg) { return u32(pg->private_data); }

page_pool* page_pool_create(const page_pool_params* params)
{
    auto* pool = static_cast<page_pool*>(kzalloc(sizeof(page_pool), GFP_KERNEL));
    if (!pool)
        return static_cast<page_pool*>(ERR_PTR(-ENOMEM));
    pool->p = *params;
    int err = 0;
    const u32 ring = pool->p.pool_size ? pool->p.pool_size : POOL_RING_DEFAULT;
    if (pool->p.pool_flags & ~POOL_FLAGS_ALL)
        err = -EINVAL;
    else if (ring > POOL_RING_MAX)
        err = -E2BIG;
    else if (pool->p.dma_dir != DMA_DIR_BOTH && pool->p.dma_dir != DMA_DIR_FROM_DEVICE)
        err = -EINVAL;
    if (!err) {
        pool->ring.slots = static_cast<page**>(kvzalloc(sizeof(page*) * ring, GFP_KERNEL));
        if (!pool->ring.slots)
            err = -ENOMEM;
    }
    if (err) {
        pr_warn("%s() gave up with errno %d\n", "page_pool_create", err);
        kfree(pool);
        return static_cast<page_pool*>(ERR_PTR(err));
    }
    pool->ring.size = ring;
    pool->ring.batch = ring < RING_SMALL ? 1 : RING_BATCH;
    atomic_set(&pool->release_count, 0);
    atomic_set(&pool->user_refs, 1);
    INIT_DELAYED_WORK(&pool->release_work, page_pool_release_retry);
    if (pool->p.pool_flags & POOL_DMA_MAP)
        get_device(pool->p.dma_device);
    return pool;
}

page* page_pool_alloc_pages(page_pool* pool, gfp_t gfp)
{
    bool refill = false;
    if (in_serving_softirq()) {
        if (pool->alloc.count)
            return pool->alloc.cache[--pool->alloc.count];
        refill = true;
    }
    page* pg = ring_consume(&pool->ring);
    if (!pg)
        return alloc_pages_slow(pool, gfp);
    if (refill) {
        u32 n = 0;
        while (n < POOL_CACHE_REFILL) {
            page* more = ring_consume(&pool->ring);
            if (!more)
                break;
            pool->alloc.cache[n++] = more;
        }
        pool->alloc.count = n;
    }
    return pg;
}

void __page_pool_put_page(page_pool* pool, page* pg, bool allow_direct)
{
    if (page_ref_count(pg) != 1) {
        // Someone else still holds it (a driver splitting pages): it leaves the pool.
        page_pool_release_page_dma(pool, pg);
        put_page(pg);
        return;
    }
    if (allow_direct && in_serving_softirq() && pool->alloc.count < POOL_CACHE_SIZE) {
        pool->alloc.cache[pool->alloc.count++] = pg;
        return;
    }
    bool stored;
    if (in_serving_softirq()) {
        stored = ring_produce(&pool->ring, pg);
    } else {
        local_bh_disable();
        stored = ring_produce(&pool->ring, pg);
        local_bh_enable();
    }
    if (!stored)
        return_page(pool, pg);
}

void page_pool_unmap_page(page_pool* pool, page* pg) { page_pool_release_page_dma(pool, pg); }

void page_pool_attach_disconnect(page_pool* pool, void (*disconnect)(void* pool))
{
    atomic_inc(&pool->user_refs);
    pool->disconnect = disconnect;
}

void page_pool_destroy(page_pool* pool)
{
    if (!pool)
        return;
    if (!atomic_dec_and_test(&pool->user_refs))
        return;
    if (pool_release(pool))
        return;
    pool->defer_start = jiffies;
    pool->defer_warn = jiffies + WARN_INTERVAL;
    schedule_delayed_work(&pool->release_work, RETRY_DELAY);
}

}  // namespace varnu
