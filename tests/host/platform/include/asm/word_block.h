// The host's stand-in for the e500's word-block copy: a plain copy of the same bytes.
#pragma once

#include <varnu/string.h>
#include <varnu/types.h>

namespace varnu {

template <size_t BYTES>
inline void word_block_copy(void* to, const void* from)
{
    static_assert(BYTES % 4 == 0);
    memcpy(to, from, BYTES);
}

}  // namespace varnu
