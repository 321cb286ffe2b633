// Scalable bitmaps and tag queues.
//
// An sbitmap hands out small integers (tags) from 0 to depth - 1. The bits are spread over
// several words so that allocators on different processors touch different words, and a
// free is one atomic OR into the word's `cleared` mask: the allocation word itself is
// cleaned up only by an allocator that finds it full (the deferred clear).
//
// An sbitmap_queue adds a per-CPU allocation hint and eight wait queues; frees wake
// sleepers a batch at a time, queue after queue.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct seq_file;

struct sbitmap_word {
    u32 depth;    // bits used in this word
    u32 word;     // allocated bits
    u32 cleared;  // freed bits not yet removed from `word`
};

struct sbitmap {
    u32 depth;
    u32 shift;  // log2 of the bits per word
    u32 map_nr;
    sbitmap_word* map;
};

constexpr unsigned SBQ_WAIT_QUEUES = 8;
constexpr unsigned SBQ_WAKE_BATCH = 8;

struct sbq_wait_state {
    atomic_t wait_cnt;
    wait_queue_head wait;
};

struct sbitmap_queue {
    sbitmap sb;
    u32* alloc_hint;  // per CPU: one processor, one hint
    u32 wake_batch;
    atomic_t wake_index;
    sbq_wait_state* ws;
    atomic_t ws_active;
    bool round_robin;
    u32 min_shallow_depth;
};

// A waiter: counted on `sbq` (null while not counted) and queued by `wait`.
struct sbq_waiter {
    sbitmap_queue* sbq;
    wait_queue_entry wait;
};

inline void sbq_waiter_init(sbq_waiter* w)
{
    w->sbq = nullptr;
    init_wait_entry(&w->wait, 0);
}

// ---- the bitmap ----

// A negative shift picks the bits per word for the depth.
[[nodiscard]] int sbitmap_init_node(sbitmap* sb, unsigned depth, int shift, gfp_t flags, int node);
void sbitmap_free(sbitmap* sb);
void sbitmap_resize(sbitmap* sb, unsigned depth);
int sbitmap_get(sbitmap* sb, unsigned alloc_hint, bool round_robin);
int sbitmap_get_shallow(sbitmap* sb, unsigned alloc_hint, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const sbitmap* sb);
bool sbitmap_any_bit_clear(const sbitmap* sb);
void sbitmap_show(sbitmap* sb, seq_file* m);
void sbitmap_bitmap_show(sbitmap* sb, seq_file* m);

inline unsigned sbitmap_word_index(const sbitmap* sb, unsigned bitnr) { return bitnr >> sb->shift; }
inline unsigned sbitmap_word_bit(const sbitmap* sb, unsigned bitnr) { return bitnr & ((1u << sb->shift) - 1); }

inline void sbitmap_set_bit(sbitmap* sb, unsigned bitnr)
{
    __atomic_fetch_or(&sb->map[sbitmap_word_index(sb, bitnr)].word, 1u << sbitmap_word_bit(sb, bitnr),
                      __ATOMIC_RELAXED);
}

inline void sbitmap_clear_bit(sbitmap* sb, unsigned bitnr)
{
    __atomic_fetch_and(&sb->map[sbitmap_word_index(sb, bitnr)].word, ~(1u << sbitmap_word_bit(sb, bitnr)),
                       __ATOMIC_RELAXED);
}

// Frees a tag the cheap way: the allocation word is cleaned up later.
inline void sbitmap_deferred_clear_bit(sbitmap* sb, unsigned bitnr)
{
    word_fetch_or(&sb->map[sbitmap_word_index(sb, bitnr)].cleared, 1u << sbitmap_word_bit(sb, bitnr));
}

inline bool sbitmap_test_bit(const sbitmap* sb, unsigned bitnr)
{
    return READ_ONCE(sb->map[sbitmap_word_index(sb, bitnr)].word) & (1u << sbitmap_word_bit(sb, bitnr));
}

// ---- the queue ----

[[nodiscard]] int sbitmap_queue_init_node(sbitmap_queue* sbq, unsigned depth, int shift, bool round_robin,
                                          gfp_t flags, int node);
void sbitmap_queue_free(sbitmap_queue* sbq);
int __sbitmap_queue_get(sbitmap_queue* sbq);
int __sbitmap_queue_get_shallow(sbitmap_queue* sbq, unsigned shallow_depth);
void sbitmap_queue_clear(sbitmap_queue* sbq, unsigned nr, unsigned cpu);
void sbitmap_queue_resize(sbitmap_queue* sbq, unsigned depth);
void sbitmap_queue_min_shallow_depth(sbitmap_queue* sbq, unsigned min_shallow_depth);
void sbitmap_queue_wake_up(sbitmap_queue* sbq);
void sbitmap_queue_wake_all(sbitmap_queue* sbq);
void sbitmap_queue_show(sbitmap_queue* sbq, seq_file* m);

void sbitmap_prepare_to_wait(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_waiter* sbq_wait, int state);
void sbitmap_finish_wait(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_waiter* sbq_wait);
void sbitmap_add_wait_queue(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_waiter* sbq_wait);
void sbitmap_del_wait_queue(sbq_waiter* sbq_wait);

// The wait queue to sleep on next: callers spread themselves over the eight in turn.
inline sbq_wait_state* sbq_wait_ptr(sbitmap_queue* sbq, atomic_t* wait_index)
{
    int old = atomic_read(wait_index);
    atomic_cmpxchg(wait_index, old, (old + 1) & int(SBQ_WAIT_QUEUES - 1));
    return &sbq->ws[old & int(SBQ_WAIT_QUEUES - 1)];
}

}  // namespace varnu
