// Zeroing whole data-cache lines with dcbz: the line is allocated zeroed in the cache without
// being read from memory, one instruction per 32 bytes. Only for cacheable memory after the
// early machine set-up has turned the caches on (dcbz faults before), which is every heap
// object.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr unsigned long ZERO_LINE_BYTES = 32;

// Zeroes LINES lines from p, which must start a line.
template <unsigned LINES>
inline void zero_cache_lines(void* p)
{
    static_assert(LINES > 0 && LINES <= 8);
    // One base register; the offsets are constants, so the stores are LINES dcbz in a row.
    auto* b = static_cast<char*>(p);
    __asm__ __volatile__("dcbz 0, %0" ::"r"(b) : "memory");
    if constexpr (LINES > 1)
        __asm__ __volatile__("dcbz %0, %1" ::"b"(b), "r"(ZERO_LINE_BYTES) : "memory");
    if constexpr (LINES > 2)
        __asm__ __volatile__("dcbz %0, %1" ::"b"(b), "r"(2 * ZERO_LINE_BYTES) : "memory");
    if constexpr (LINES > 3)
        __asm__ __volatile__("dcbz %0, %1" ::"b"(b), "r"(3 * ZERO_LINE_BYTES) : "memory");
    if constexpr (LINES > 4)
        __asm__ __volatile__("dcbz %0, %1" ::"b"(b), "r"(4 * ZERO_LINE_BYTES) : "memory");
    if constexpr (LINES > 5)
        __asm__ __volatile__("dcbz %0, %1" ::"b"(b), "r"(5 * ZERO_LINE_BYTES) : "memory");
    if constexpr (LINES > 6)
        __asm__ __volatile__("dcbz %0, %1" ::"b"(b), "r"(6 * ZERO_LINE_BYTES) : "memory");
    if constexpr (LINES > 7)
        __asm__ __volatile__("dcbz %0, %1" ::"b"(b), "r"(7 * ZERO_LINE_BYTES) : "memory");
}

}  // namespace varnu
