// Socket-buffer fixtures: the page allocator booted afresh over the arena, the record caches
// ready, and a leak check at the end of every case (every heap object, cache record and page
// that a case took is back). Buffers are built from a shape (linear bytes, fragment sizes,
// chain members) and filled with one byte pattern across all their parts, so that a case
// can compare any byte range with what it must hold.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host_alloc.h>
#include <host_pages.h>
#include <host_skb.h>
#include <varnu/checksum.h>
#include <varnu/gfp.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu::skbtest {

inline u8 pattern(u32 i) { return u8(i * 7 + 3 + (i >> 8)); }

class SkbTest : public ::testing::Test {
protected:
    long live_before = 0;

    void SetUp() override
    {
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        skbuff_caches_init();
        host::skb_caches_reset(true);
        live_before = host::alloc_live;
    }

    void TearDown() override
    {
        host::alloc_fail_after = -1;
        host::skb_caches_reset(false);
        EXPECT_EQ(host::alloc_live, live_before) << "heap objects or records leaked";
        EXPECT_EQ(host::pages_live(), 0) << "pages leaked";
    }

    // A buffer of `linear` bytes after `headroom`, then one fragment of each size (each in a
    // page of its own, at offset 100), then one chain member of each (linear, frags) shape.
    // The data bytes are pattern(0), pattern(1), ... across all parts, starting at `first`.
    struct member_shape {
        u32 linear;
        std::vector<u32> frags;
    };
    skbuff* make(u32 linear, std::vector<u32> frags = {}, std::vector<member_shape> chain = {}, u32 headroom = 64,
                 u32 first = 0)
    {
        u32 at = first;
        skbuff* skb = alloc_skb(headroom + linear + 32, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        skb_reserve_room(skb, headroom);
        u8* d = skb_put(skb, linear);
        for (u32 i = 0; i < linear; i++)
            d[i] = pattern(at++);
        add_frags(skb, frags, at);
        skbuff** link = &skb_shinfo(skb)->frag_chain;
        for (const member_shape& m : chain) {
            skbuff* c = make(m.linear, m.frags, {}, 0, at);
            at += c->len;
            skb->len += c->len;
            skb->paged_len += c->len;
            skb->true_size += c->true_size;
            *link = c;
            link = &c->next;
        }
        return skb;
    }

    void add_frags(skbuff* skb, const std::vector<u32>& frags, u32& at)
    {
        for (u32 size : frags) {
            page* p = alloc_page(GFP_KERNEL);
            u8* va = static_cast<u8*>(page_address(p)) + 100;
            for (u32 i = 0; i < size; i++)
                va[i] = pattern(at++);
            skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, p, 100, int(size), 4096);
        }
    }

    // The bytes [offset, offset + len) of the buffer, read with skb_copy_bits.
    static std::vector<u8> bytes(const skbuff* skb, int offset, int len)
    {
        std::vector<u8> out(static_cast<size_t>(len));
        EXPECT_EQ(skb_copy_bits(skb, offset, out.data(), len), 0);
        return out;
    }

public:
    static std::vector<u8> expected(u32 first, u32 len)
    {
        std::vector<u8> out(len);
        for (u32 i = 0; i < len; i++)
            out[i] = pattern(first + i);
        return out;
    }
};

}  // namespace varnu::skbtest
