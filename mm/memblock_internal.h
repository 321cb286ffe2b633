// Boot memory: what the hand-over to the page allocator and the tests share with the lists.
#pragma once

#include <varnu/memblock.h>

namespace varnu {

// What the hand-over does to the page side: mark a reserved range (base, inclusive end), and
// give one naturally aligned block of 2^order pages at frame pfn to the free lists.
struct memblock_release_ops {
    void (*reserve_region)(phys_addr_t start, phys_addr_t end);
    void (*give_block)(unsigned long pfn, unsigned order);
};

constexpr unsigned MEMBLOCK_RELEASE_MAX_ORDER = 10;

// Splits the frames [start_pfn, end_pfn) into the largest naturally aligned blocks (at most
// order 10) and gives each; returns the pages given.
unsigned long memblock_release_frames(unsigned long start_pfn, unsigned long end_pfn,
                                      void (*give_block)(unsigned long pfn, unsigned order));

// The hand-over's walk over the lists: clears the hot-plug flag on all memory, marks every
// reserved entry and gives every free range below frame max_pfn. Returns the pages given.
unsigned long memblock_release_walk(const memblock_release_ops* ops, unsigned long max_pfn);

}  // namespace varnu
