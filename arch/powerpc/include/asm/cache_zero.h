// Zeroing whole data-cache lines with dcbz: the line is allocated zeroed in the cache without
// being read from memory, one instruction per 32 bytes. Only for cacheable memory after the
// early machine set-up has turned the caches on (dcbz faults before), which is every heap
// object.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr unsigned long ZERO_LINE_BYTES = 32;

// Zeroes LINES lines from p, which must start a line: LINES dcbz in a row.
template <unsigned LINES>
inline void zero_cache_lines(void* p)
{
    static_assert(LINES > 0 && LINES <= 8);
    auto* b = static_cast<char*>(p);
#pragma clang loop unroll(full)
    for (unsigned i = 0; i < LINES; i++)
        __asm__ __volatile__("dcbz 0, %0" ::"r"(b + i * ZERO_LINE_BYTES) : "memory");
}

}  // namespace varnu
