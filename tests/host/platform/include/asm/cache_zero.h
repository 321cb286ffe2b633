// The host's stand-in for the line zeroing of the e500: a plain fill of the same bytes.
#pragma once

#include <varnu/string.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned long ZERO_LINE_BYTES = 32;

template <unsigned LINES>
inline void zero_cache_lines(void* p)
{
    static_assert(LINES > 0 && LINES <= 8);
    memset(p, 0, LINES * ZERO_LINE_BYTES);
}

inline void zero_page_lines(void* p) { memset(p, 0, 128 * ZERO_LINE_BYTES); }

}  // namespace varnu
