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

// Zeroes the 4096-byte page at p, which must start a line: the 128 dcbz in a straight run,
// eight lines from each base 256 bytes apart, so that the only other instructions are the
// fifteen base steps (the offsets fit in volatile registers).
inline void zero_page_lines(void* p)
{
    char* b = static_cast<char*>(p);
    __asm__ __volatile__(".rept 15\n\t"
                         "dcbz 0, %[p]\n\tdcbz %[p], %[o1]\n\tdcbz %[p], %[o2]\n\tdcbz %[p], %[o3]\n\t"
                         "dcbz %[p], %[o4]\n\tdcbz %[p], %[o5]\n\tdcbz %[p], %[o6]\n\tdcbz %[p], %[o7]\n\t"
                         "addi %[p], %[p], 256\n\t"
                         ".endr\n\t"
                         "dcbz 0, %[p]\n\tdcbz %[p], %[o1]\n\tdcbz %[p], %[o2]\n\tdcbz %[p], %[o3]\n\t"
                         "dcbz %[p], %[o4]\n\tdcbz %[p], %[o5]\n\tdcbz %[p], %[o6]\n\tdcbz %[p], %[o7]"
                         : [p] "+b"(b)
                         : [o1] "r"(32), [o2] "r"(64), [o3] "r"(96), [o4] "r"(128), [o5] "r"(160),
                           [o6] "r"(192), [o7] "r"(224)
                         : "memory");
}

}  // namespace varnu
