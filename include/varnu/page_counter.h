// Page counters: pages charged to one consumer, limited across a hierarchy (a charge to a
// counter charges every ancestor), with the two protection values of the unified hierarchy
// and the protected share of each counter's usage summed per parent.
#pragma once

#include <varnu/atomic.h>
#include <varnu/types.h>

namespace varnu {

struct page_counter {
    atomic_long_t usage;
    unsigned long min;
    unsigned long low;
    unsigned long max;
    page_counter* parent;

    // Protection granted in the current reclaim (written by reclaim).
    unsigned long effective_min;
    atomic_long_t min_usage;
    atomic_long_t children_min_usage;

    unsigned long effective_low;
    atomic_long_t low_usage;
    atomic_long_t children_low_usage;

    // Statistics, updated without a lock.
    unsigned long watermark;
    unsigned long failcnt;
};

// No limit: the largest positive word, in pages.
constexpr unsigned long PAGE_COUNTER_MAX = (~0UL) >> 1;

inline void page_counter_init(page_counter* counter, page_counter* parent)
{
    *counter = {};
    counter->max = PAGE_COUNTER_MAX;
    counter->parent = parent;
}

inline unsigned long page_counter_read(const page_counter* counter)
{
    return static_cast<unsigned long>(atomic_read(&counter->usage));
}

void page_counter_cancel(page_counter* counter, unsigned long nr_pages);
void page_counter_charge(page_counter* counter, unsigned long nr_pages);
bool page_counter_try_charge(page_counter* counter, unsigned long nr_pages, page_counter** fail);
void page_counter_uncharge(page_counter* counter, unsigned long nr_pages);
void page_counter_set_min(page_counter* counter, unsigned long nr_pages);
void page_counter_set_low(page_counter* counter, unsigned long nr_pages);
int page_counter_set_max(page_counter* counter, unsigned long nr_pages);
// A limit written to a control file, white space already stripped: `max_word` ("max" or
// "-1") is no limit, else bytes with an optional size suffix, rounded down to pages.
int page_counter_memparse(const char* buf, const char* max_word, unsigned long* nr_pages);

}  // namespace varnu
