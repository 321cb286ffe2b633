// A buffer built from fuzz input: `linear` bytes in the head after `headroom`, the rest in
// one chain member, so that every read past the head must go through the buffer's copy and
// pull paths. Null when an allocation fails (the harness then skips the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <varnu/skbuff.h>

inline varnu::skbuff* fuzz_skb_split(const uint8_t* data, size_t size, size_t linear, unsigned headroom)
{
    using namespace varnu;
    skbuff* skb = alloc_skb(unsigned(headroom + linear), GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve_room(skb, headroom);
    memcpy(skb_put(skb, unsigned(linear)), data, linear);
    if (size > linear) {
        skbuff* rest = alloc_skb(unsigned(size - linear), GFP_KERNEL);
        if (!rest) {
            kfree_skb(skb);
            return nullptr;
        }
        memcpy(skb_put(rest, unsigned(size - linear)), data + linear, size - linear);
        skb_shinfo(skb)->frag_chain = rest;
        skb->len += rest->len;
        skb->paged_len += rest->len;
    }
    return skb;
}
