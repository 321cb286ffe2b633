// Page vectors: small batches of page pointers, so that work needing a lock (LRU moves,
// freeing) is done for many pages under one lock hold.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct address_space;
struct page;

// 15, not 16: with the count and the flag the vector is 64 bytes on this machine.
constexpr unsigned PAGEVEC_SIZE = 15;

struct pagevec {
    u8 nr;
    bool drained;  // the per-CPU LRU vectors were drained on behalf of this one
    page* pages[PAGEVEC_SIZE];
};
IMAGE_LAYOUT_ASSERT(sizeof(pagevec) == 64);

inline void pagevec_init(pagevec* pvec)
{
    pvec->nr = 0;
    pvec->drained = false;
}
// Empties the vector; `drained` stays as it was.
inline void pagevec_reinit(pagevec* pvec) { pvec->nr = 0; }
inline unsigned pagevec_count(const pagevec* pvec) { return pvec->nr; }
inline unsigned pagevec_space(const pagevec* pvec) { return PAGEVEC_SIZE - pvec->nr; }
// Stores the page in the next slot; returns the room left (0: the vector is full). The
// caller must not add to a full vector.
inline unsigned pagevec_add(pagevec* pvec, page* p)
{
    pvec->pages[pvec->nr++] = p;
    return pagevec_space(pvec);
}

// Drains the per-CPU LRU vectors (once per vector), then drops one reference of every page
// held and empties the vector.
void __pagevec_release(pagevec* pvec);
inline void pagevec_release(pagevec* pvec)
{
    if (pagevec_count(pvec))
        __pagevec_release(pvec);
}

// Puts every page of the vector on the LRU list its flags choose, then drops the vector's
// references and empties it.
void __pagevec_lru_add(pagevec* pvec);

// Fill the vector with referenced page-cache pages of `mapping` from *start (or index) up to
// `end` inclusive, advancing *start past the last one found; return the count (also in nr).
unsigned pagevec_lookup_range(pagevec* pvec, address_space* mapping, unsigned long* start, unsigned long end);
inline unsigned pagevec_lookup(pagevec* pvec, address_space* mapping, unsigned long* start)
{
    return pagevec_lookup_range(pvec, mapping, start, ~0UL);
}
unsigned pagevec_lookup_range_tag(pagevec* pvec, address_space* mapping, unsigned long* index, unsigned long end,
                                  unsigned tag);
unsigned pagevec_lookup_range_nr_tag(pagevec* pvec, address_space* mapping, unsigned long* index,
                                     unsigned long end, unsigned tag, unsigned max_pages);

}  // namespace varnu
