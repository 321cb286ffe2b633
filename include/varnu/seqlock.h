// Sequence counters: readers retry when a writer ran while they read.
//
// Only the counter and its four calls: the lock-carrying sequence locks are not needed yet.
// Writers are serialised by their callers (here: interrupts off).
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>

namespace varnu {

struct seqcount_t {
    unsigned sequence;  // odd while a write is in progress
};

inline void seqcount_init(seqcount_t* s) { s->sequence = 0; }

inline unsigned read_seqcount_begin(const seqcount_t* s)
{
    unsigned seq;
    while ((seq = READ_ONCE(s->sequence)) & 1)
        __asm__ __volatile__("" ::: "memory");
    smp_rmb();
    return seq;
}

inline bool read_seqcount_retry(const seqcount_t* s, unsigned start)
{
    smp_rmb();
    return READ_ONCE(s->sequence) != start;
}

inline void write_seqcount_begin(seqcount_t* s)
{
    s->sequence++;
    smp_wmb();
}

inline void write_seqcount_end(seqcount_t* s)
{
    smp_wmb();
    s->sequence++;
}

}  // namespace varnu
