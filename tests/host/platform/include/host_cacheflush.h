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

}  // namespace varnu::host
