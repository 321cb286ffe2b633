// Sequence counters: readers retry when a writer ran while they read.
//
// A bare seqcount_t leaves the exclusion of its writers to its callers (here: interrupts off);
// a seqlock_t carries a lock for them.
//
// With one processor a reader races only with a writer that interrupted it or that it
// interrupted, and a processor sees its own stores in program order: the count's steps need
// only the compiler kept from moving the data's accesses across them (as the ordered atomic
// forms, varnu/atomic.h), not a sync each.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/spinlock.h>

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
    barrier();
    return seq;
}

inline bool read_seqcount_retry(const seqcount_t* s, unsigned start)
{
    barrier();
    return READ_ONCE(s->sequence) != start;
}

inline void write_seqcount_begin(seqcount_t* s)
{
    s->sequence++;
    barrier();
}

inline void write_seqcount_end(seqcount_t* s)
{
    barrier();
    s->sequence++;
}

}  // namespace varnu

namespace varnu {

// A sequence count whose writers exclude each other through a lock. A reader that had to
// retry once may take the lock for its second pass (read_seqbegin_or_lock), which keeps the
// writers out until it is done and so cannot be disturbed again.
struct seqlock_t {
    seqcount_t seqcount;
    spinlock lock;
};

inline void seqlock_init(seqlock_t* sl)
{
    seqcount_init(&sl->seqcount);
    spin_lock_init(&sl->lock);
}

inline unsigned read_seqbegin(const seqlock_t* sl) { return read_seqcount_begin(&sl->seqcount); }
inline bool read_seqretry(const seqlock_t* sl, unsigned start)
{
    return read_seqcount_retry(&sl->seqcount, start);
}

inline void write_seqlock(seqlock_t* sl)
{
    spin_lock(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}

inline void write_sequnlock(seqlock_t* sl)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock(&sl->lock);
}

// Readers that exclude writers without changing the count.
inline void read_seqlock_excl(seqlock_t* sl) { spin_lock(&sl->lock); }
inline void read_sequnlock_excl(seqlock_t* sl) { spin_unlock(&sl->lock); }

// The two-pass reader: *seq even (the first pass) samples the count lock-free; odd (set by
// the caller before the second pass) takes the lock.
inline void read_seqbegin_or_lock(seqlock_t* sl, unsigned* seq)
{
    if (!(*seq & 1))
        *seq = read_seqbegin(sl);
    else
        read_seqlock_excl(sl);
}

// Whether a lock-free pass saw a writer and must be repeated (under the lock).
inline bool need_seqretry(const seqlock_t* sl, unsigned seq)
{
    return !(seq & 1) && read_seqretry(sl, seq);
}

inline void done_seqretry(seqlock_t* sl, unsigned seq)
{
    if (seq & 1)
        read_sequnlock_excl(sl);
}

}  // namespace varnu
