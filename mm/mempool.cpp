// Memory pools: a reserve of reserve_min pre-allocated elements handed out only when the
// pool's allocate function fails; every free refills the reserve before anything goes back.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/mempool.h>
#include <varnu/mm_types.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr long MEMPOOL_WAIT_TICKS = 1250;  // 5 seconds

// Callers hold pool->lock, except mempool_init_node, which fills a pool nobody else uses yet.
// Elements occupy slots 0 to reserve_count - 1, and the check keeps the write inside an array of
// reserve_min slots.
void reserve_push(mempool* pool, void* element)
{
    BUG_ON(pool->reserve_count >= pool->reserve_min);
    pool->reserve[pool->reserve_count++] = element;
}

void* reserve_pop(mempool* pool)
{
    BUG_ON(pool->reserve_count <= 0);
    return pool->reserve[--pool->reserve_count];
}

// A negative count turns into a huge size_t, overflows the multiplication and yields nullptr. With
// 8-byte pointers the largest count accepted is 536870911, which needs 4294967288 bytes.
void** reserve_array_alloc(int count, gfp_t gfp)
{
    size_t bytes;
    // The byte size of the array must fit 32 bits, on every build.
    if (__builtin_mul_overflow(size_t(count), sizeof(void*), &bytes) || bytes > 0xffffffffu)
        return nullptr;
    return static_cast<void**>(kmalloc(bytes, gfp));
}

}  // namespace

// Takes no lock, so nobody may still be allocating from the pool or freeing to it. A partly filled
// reserve is fine, which is how mempool_init_node unwinds.
void mempool_exit(mempool* pool)
{
    while (pool->reserve_count > 0)
        pool->free(reserve_pop(pool), pool->pool_arg);
    kfree(pool->reserve);
    pool->reserve = nullptr;
}

// Sets up a pool object the caller provides. reserve_count is read but not set here, so the pool
// must arrive zeroed, as kzalloc ensures in mempool_create_node. On failure the elements and the
// array are released, while the pool object stays with the caller.
int mempool_init_node(mempool* pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                      void* pool_data, gfp_t gfp, int node)
{
    spin_lock_init(&pool->lock);
    pool->reserve_min = min_nr;
    pool->pool_arg = pool_data;
    pool->alloc = alloc_fn;
    pool->free = free_fn;
    init_waitqueue_head(&pool->wait);
    pool->reserve = reserve_array_alloc(min_nr, gfp);
    if (!pool->reserve)
        return -ENOMEM;
    while (pool->reserve_count < pool->reserve_min) {
        void* element = pool->alloc(gfp, pool->pool_arg);
        if (!element) {
            mempool_exit(pool);
            return -ENOMEM;
        }
        reserve_push(pool, element);
    }
    return 0;
}

int mempool_init(mempool* pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data)
{
    return mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, -1);
}

mempool* mempool_create_node(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data,
                               gfp_t gfp, int node)
{
    auto pool = static_cast<mempool*>(kzalloc(sizeof(mempool), gfp));
    if (!pool)
        return nullptr;
    if (mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, gfp, node)) {
        kfree(pool);
        return nullptr;
    }
    return pool;
}

mempool* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data)
{
    return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, -1);
}

void mempool_destroy(mempool* pool)
{
    if (!pool)
        return;
    mempool_exit(pool);
    kfree(pool);
}

int mempool_resize(mempool* pool, int new_min_nr)
{
    BUG_ON(new_min_nr <= 0);
    unsigned long flags = spin_lock_irqsave(&pool->lock);
    // Shrinking keeps the array and frees only the surplus: going from 8 to 3 with 8 elements held
    // frees five. The lock is dropped around pool->free, so the count is tested again on each
    // round.
    if (new_min_nr <= pool->reserve_min) {
        while (pool->reserve_count > new_min_nr) {
            void* element = reserve_pop(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_arg);
            flags = spin_lock_irqsave(&pool->lock);
        }
        pool->reserve_min = new_min_nr;
        spin_unlock_irqrestore(&pool->lock, flags);
        return 0;
    }
    // A GFP_KERNEL allocation may sleep, so the lock is released first and reserve_min has to be
    // compared again afterwards.
    spin_unlock_irqrestore(&pool->lock, flags);

    void** fresh = reserve_array_alloc(new_min_nr, GFP_KERNEL);
    if (!fresh)
        return -ENOMEM;
    flags = spin_lock_irqsave(&pool->lock);
    if (new_min_nr <= pool->reserve_min) {
        // Another resize got there first.
        spin_unlock_irqrestore(&pool->lock, flags);
        kfree(fresh);
        return 0;
    }
    // reserve_count is at most the old reserve_min, which is below new_min_nr, so the copy fits.
    // Replacing the array and raising reserve_min under one hold of the lock keeps reserve_push
    // within bounds.
    memcpy(fresh, pool->reserve, size_t(pool->reserve_count) * sizeof(void*));
    kfree(pool->reserve);
    pool->reserve = fresh;
    pool->reserve_min = new_min_nr;

    while (pool->reserve_count < pool->reserve_min) {
        spin_unlock_irqrestore(&pool->lock, flags);
        void* element = pool->alloc(GFP_KERNEL, pool->pool_arg);
        if (!element)
            return 0;  // the reserve stays short until frees refill it
        flags = spin_lock_irqsave(&pool->lock);
        // Frees may have filled the reserve while the lock was dropped; the extra element then
        // goes back through pool->free.
        if (pool->reserve_count < pool->reserve_min) {
            reserve_push(pool, element);
        } else {
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_arg);
            return 0;
        }
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}

// Tries the allocator cheaply, then the reserve, then the allocator with the full flags, then the
// reserve again, and finally sleeps and repeats. A caller that may block gets an element however
// long it takes; one that may not gets nullptr once both sources fail.
void* mempool_alloc(mempool* pool, gfp_t gfp)
{
    gfp |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
    gfp_t gfp_temp = gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
    for (;;) {
        void* element = pool->alloc(gfp_temp, pool->pool_arg);
        if (element)
            return element;
        unsigned long flags = spin_lock_irqsave(&pool->lock);
        if (pool->reserve_count > 0) {
            element = reserve_pop(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            return element;
        }
        // Equal masks mean the full-strength attempt has failed, or that the caller asked for
        // neither direct reclaim nor I/O and nothing stronger is left to try.
        if (gfp_temp != gfp) {
            spin_unlock_irqrestore(&pool->lock, flags);
            gfp_temp = gfp;
            continue;
        }
        if (!gfpflags_allow_blocking(gfp)) {
            spin_unlock_irqrestore(&pool->lock, flags);
            return nullptr;
        }
        wait_queue_entry wait;
        init_wait_entry(&wait, 0);
        // The task queues itself before releasing the lock. A mempool_free that refills the
        // reserve needs that lock, so its wake_up finds the task already waiting.
        prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_irqrestore(&pool->lock, flags);
        // The sleep is bounded because wake_up reports refills of the reserve, while the
        // underlying allocator may recover without any signal here.
        io_schedule_timeout(MEMPOOL_WAIT_TICKS);
        finish_wait(&pool->wait, &wait);
    }
}

void mempool_free(void* element, mempool* pool)
{
    if (!element)
        return;
    // The unlocked test spares the lock when the reserve is full. The count may change before the
    // lock is taken, hence the second test.
    if (READ_ONCE(pool->reserve_count) < pool->reserve_min) {
        unsigned long flags = spin_lock_irqsave(&pool->lock);
        if (pool->reserve_count < pool->reserve_min) {
            reserve_push(pool, element);
            spin_unlock_irqrestore(&pool->lock, flags);
            wake_up(&pool->wait);
            return;
        }
        spin_unlock_irqrestore(&pool->lock, flags);
    }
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

// The pointer value itself is the size in bytes and is not dereferenced: a pool of 256-byte
// elements passes 256 cast to void*.
void* mempool_kmalloc(gfp_t gfp, void* pool_data)
{
    return __kmalloc(reinterpret_cast<size_t>(pool_data), gfp);
}

void mempool_kfree(void* element, void* pool_data)
{
    kfree(element);
}

void* mempool_alloc_pages(gfp_t gfp, void* pool_data)
{
    return alloc_pages(gfp, unsigned(reinterpret_cast<uintptr_t>(pool_data)));
}

// pool_data must hold the same number that mempool_alloc_pages was given, or the wrong amount is
// freed.
void mempool_free_pages(void* element, void* pool_data)
{
    __free_pages(static_cast<page*>(element), unsigned(reinterpret_cast<uintptr_t>(pool_data)));
}

}  // namespace varnu
