// Where a one-bit or few-bit field of a socket buffer's header block sits, found from the
// compiler's own layout of it (most significant bits first on the e500, least significant
// first on the host), for the rewrites that read such fields from programs.
#pragma once

#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

struct skb_bit_place {
    s16 offset;  // from the start of the buffer record
    u8 mask;
    u8 shift;
};

// `set` stores all ones into the field of a zeroed header block.
template <typename Set>
skb_bit_place skb_header_bits(Set set)
{
    skb_header_block h{};
    set(h);
    u8 bytes[sizeof(h)];
    memcpy(bytes, &h, sizeof(h));
    for (unsigned i = 0; i < sizeof(h); i++)
        if (bytes[i])
            return {s16(offsetof(skbuff, hdr) + i), bytes[i], u8(__builtin_ctz(bytes[i]))};
    return {0, 0, 0};
}

}  // namespace varnu
