// Host stand-in for the copies written back to memory: the host has no cache to write back,
// so the copies are plain and each write-back is recorded for the tests to compare with the
// destination.
#pragma once

#include <stddef.h>

namespace varnu::host {

struct written_back_range {
    const char* start;
    size_t len;
};

constexpr size_t WRITTEN_BACK_MAX = 64;
extern written_back_range written_back[WRITTEN_BACK_MAX];
extern size_t written_back_count;  // may pass WRITTEN_BACK_MAX; only the first ones are kept

// Data-cache maintenance asked of the platform (flush_dcache_range, clean_dcache_range,
// invalidate_dcache_range and the persistent-memory write-backs): the host does none, it
// records each call for the tests that check who maintains the cache and who does not.
enum class dcache_op { flush, clean, invalidate, pmem_writeback, pmem_invalidate };
struct dcache_call {
    dcache_op op;
    unsigned long start;
    unsigned long stop;
};
constexpr size_t DCACHE_CALLS_MAX = 64;
extern dcache_call dcache_calls[DCACHE_CALLS_MAX];
extern size_t dcache_call_count;  // may pass DCACHE_CALLS_MAX; only the first ones are kept

}  // namespace varnu::host
