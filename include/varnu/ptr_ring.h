// A fixed ring of pointer slots between producers (serialised by the producer lock) and one
// consumer. An empty slot is null, so a producer sees a full ring in the slot at its index,
// and the consumer finds the next entry without reading the producer's index. The consumer
// clears consumed slots a batch at a time, in reverse, so that a producer never overtakes
// the slot the consumer is about to read.
#pragma once

#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct ptr_ring {
    int producer;          // guarded by producer_lock
    spinlock producer_lock;
    int consumer_head;     // next slot to read; consumer only
    int consumer_tail;     // first read slot not yet cleared
    spinlock consumer_lock;
    int size;
    int batch;
    void** queue;
};

// Slot batches of 16 pay only for rings of 32 slots and more.
inline int ptr_ring_batch_for(int size) { return size >= 32 ? 16 : 1; }

// 0 or -ENOMEM.
[[nodiscard]] inline int ptr_ring_init(ptr_ring* r, int size, gfp_t gfp)
{
    r->queue = static_cast<void**>(kvmalloc_node(size_t(size) * sizeof(void*), gfp | __GFP_ZERO, -1));
    if (!r->queue)
        return -ENOMEM;
    r->size = size;
    r->batch = ptr_ring_batch_for(size);
    r->producer = r->consumer_head = r->consumer_tail = 0;
    spin_lock_init(&r->producer_lock);
    spin_lock_init(&r->consumer_lock);
    return 0;
}

// With the producer lock held: 0, or -ENOSPC when the ring is full.
[[nodiscard]] inline int __ptr_ring_produce(ptr_ring* r, void* ptr)
{
    if (unlikely(!r->size) || READ_ONCE(r->queue[r->producer]))
        return -ENOSPC;
    WRITE_ONCE(r->queue[r->producer], ptr);
    if (++r->producer >= r->size)
        r->producer = 0;
    return 0;
}

[[nodiscard]] inline int ptr_ring_produce(ptr_ring* r, void* ptr)
{
    spin_lock_guard g(&r->producer_lock);
    return __ptr_ring_produce(r, ptr);
}

// Whether the next read would find nothing (consumer side).
inline bool __ptr_ring_empty(const ptr_ring* r)
{
    return !r->size || !READ_ONCE(r->queue[r->consumer_head]);
}

// The next entry, or null when the ring is empty (consumer side).
inline void* __ptr_ring_consume(ptr_ring* r)
{
    if (__ptr_ring_empty(r))
        return nullptr;
    void* ptr = r->queue[r->consumer_head];
    int head = r->consumer_head++;
    // Clear a whole batch once it is read, the last slot first: a producer stops at the
    // first occupied slot, so it never writes into one the consumer still holds.
    if (unlikely(r->consumer_head - r->consumer_tail >= r->batch || r->consumer_head >= r->size)) {
        while (likely(head >= r->consumer_tail))
            WRITE_ONCE(r->queue[head--], static_cast<void*>(nullptr));
        r->consumer_tail = r->consumer_head;
    }
    if (unlikely(r->consumer_head >= r->size)) {
        r->consumer_head = 0;
        r->consumer_tail = 0;
    }
    return ptr;
}

// Up to n entries into array; the number taken.
inline int __ptr_ring_consume_batched(ptr_ring* r, void** array, int n)
{
    int i = 0;
    for (; i < n; i++) {
        void* ptr = __ptr_ring_consume(r);
        if (!ptr)
            break;
        array[i] = ptr;
    }
    return i;
}

// Frees the slots; every entry still in the ring goes to `destroy` first (when given).
inline void ptr_ring_cleanup(ptr_ring* r, void (*destroy)(void*))
{
    if (destroy)
        while (void* ptr = __ptr_ring_consume(r))
            destroy(ptr);
    kvfree(r->queue);
    r->queue = nullptr;
}

}  // namespace varnu
