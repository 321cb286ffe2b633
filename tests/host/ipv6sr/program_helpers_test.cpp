// The segment-routing helpers of type-19 programs over a packet whose header the processor's
// program state records, as the program's runner leaves it: stores reach only the flags, tag
// and TLV area, the TLV area grows and shrinks with the payload length, and the behaviours
// route, re-encapsulate or refuse a header that no longer checks.
#include <gtest/gtest.h>

#include "sr_fixture.h"

#include <net/filter_route.h>
#include <uapi/varnu/seg6_local.h>

namespace varnu::srtest {
namespace {

// Outer header, a header of two segments and one 8-byte TLV (its offset: 40), then 8 bytes.
constexpr u32 SRH_AT = 40;
constexpr u32 SRH_LEN = 8 + 32 + 8;
constexpr u32 TLV_AT = SRH_AT + 8 + 32;

class LwtSeg6Helpers : public SrTest {
protected:
    seg6_program_srh_state* st = seg6_program_srh_state_this_cpu();
    skbuff* skb = nullptr;

    void SetUp() override
    {
        SrTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(route_segments_out(), 0);
        const octets hdr = srh({global(9), global(5)}, 1, {5, 6, 0, 0, 0, 0, 0, 0}, -1, NEXTHDR_NONE);
        ASSERT_EQ(hdr.size(), SRH_LEN);
        skb = routed(v6_bytes({NEXTHDR_ROUTING, cat({hdr, payload(8)}), global(1), global(5)}));
        seg6_srh_state_update(skb);
        ASSERT_EQ(reinterpret_cast<u8*>(st->srh), skb->data + SRH_AT);
        st->hdrlen = SRH_LEN - 8;  // the length byte's bytes
        st->valid = true;
    }
    void TearDown() override
    {
        kfree_skb(skb);
        *st = {};
        SrTest::TearDown();
    }
    u64 ctx() { return u64(uintptr_t(skb)); }
    s64 store(u64 offset, octets bytes)
    {
        return s64(bpf_lwt_seg6_store_bytes(ctx(), offset, u64(uintptr_t(bytes.data())), bytes.size(), 0));
    }
    s64 action(u64 a, const void* param, u64 len)
    {
        return s64(bpf_lwt_seg6_action(ctx(), a, u64(uintptr_t(param)), len, 0));
    }
};

TEST_F(LwtSeg6Helpers, StoresReachOnlyFlagsTagAndTlvs)
{
    const struct {
        const char* what;
        u64 offset;
        octets bytes;
        s64 rc;
    } cases[] = {
        {"flags and tag", SRH_AT + 5, {0x80, 0x12, 0x34}, 0},
        {"the TLV area", TLV_AT + 2, {1, 2, 3, 4, 5, 6}, 0},
        {"the last-entry byte", SRH_AT + 4, {1}, -EFAULT},
        {"tag running into the segments", SRH_AT + 6, {1, 2, 3}, -EFAULT},
        {"a segment", SRH_AT + 8, {1}, -EFAULT},
        {"past the header", TLV_AT + 6, {1, 2, 3}, -EFAULT},
        {"a wrapping offset", ~u64(0) - 1, {1, 2, 3}, -EFAULT},
    };
    for (auto& c : cases) {
        const octets before = bytes_of(skb);
        octets want = before;
        if (!c.rc)
            std::copy(c.bytes.begin(), c.bytes.end(), want.begin() + long(c.offset));
        EXPECT_EQ(store(c.offset, c.bytes), c.rc) << c.what;
        EXPECT_EQ(bytes_of(skb), want) << c.what;
    }
    EXPECT_FALSE(st->valid) << "written TLVs are checked again";
    st->srh = nullptr;
    EXPECT_EQ(store(SRH_AT + 5, {1}), -EINVAL) << "no header";
}

TEST_F(LwtSeg6Helpers, TlvAreaGrowsAndShrinksWithThePayloadLength)
{
    const u32 len = skb->len;
    EXPECT_EQ(s64(bpf_lwt_seg6_adjust_srh(ctx(), SRH_AT + 8, 8, 0, 0)), -EFAULT) << "inside the segments";
    EXPECT_EQ(s64(bpf_lwt_seg6_adjust_srh(ctx(), TLV_AT + 4, u64(-8), 0, 0)), -EFAULT) << "past the header";
    ASSERT_EQ(s64(bpf_lwt_seg6_adjust_srh(ctx(), TLV_AT + 8, 8, 0, 0)), 0);
    octets got = bytes_of(skb);
    ASSERT_EQ(skb->len, len + 8);
    EXPECT_EQ(got[4] << 8 | got[5], int(skb->len - 40));
    EXPECT_EQ(st->hdrlen, SRH_LEN - 8 + 8);
    EXPECT_EQ(reinterpret_cast<u8*>(st->srh), skb->data + SRH_AT);
    EXPECT_EQ(octets(got.begin() + TLV_AT + 8, got.begin() + TLV_AT + 16), octets(8, 0)) << "zeroed room";
    EXPECT_EQ(octets(got.end() - 8, got.end()), payload(8)) << "what follows is kept";

    // A PadN filling the new room makes the header whole again: a behaviour takes it, with its
    // length byte fixed.
    ASSERT_EQ(store(TLV_AT + 8, {4, 6, 0, 0, 0, 0, 0, 0}), 0);
    const u32 main_table = RT6_TABLE_MAIN;
    EXPECT_EQ(action(SEG6_BEHAVIOUR_END_T, &main_table, 4), 0);
    EXPECT_EQ(bytes_of(skb)[SRH_AT + 1], (SRH_LEN + 8) / 8 - 1);
    EXPECT_EQ(skb_dst(skb)->netdev, out);

    ASSERT_EQ(s64(bpf_lwt_seg6_adjust_srh(ctx(), TLV_AT, u64(-8), 0, 0)), 0);
    EXPECT_EQ(skb->len, len);
    EXPECT_EQ(st->hdrlen, SRH_LEN - 8);
    got = bytes_of(skb);
    EXPECT_EQ(octets(got.begin() + TLV_AT, got.begin() + TLV_AT + 8), octets({4, 6, 0, 0, 0, 0, 0, 0}));
}

TEST_F(LwtSeg6Helpers, BehavioursCheckTheirParameterAndTheHeader)
{
    const in6_addr next = global(7);
    const u32 table = RT6_TABLE_MAIN;
    EXPECT_EQ(action(SEG6_BEHAVIOUR_END_X, &next, 15), -EINVAL) << "a short next hop";
    EXPECT_EQ(action(SEG6_BEHAVIOUR_END, &table, 4), -EINVAL) << "a behaviour programs may not end with";
    const octets bad = srh({global(9)}, 1);
    EXPECT_EQ(action(SEG6_BEHAVIOUR_END_B6_ENCAP, bad.data(), bad.size()), -EBADMSG) << "a malformed new header";
    EXPECT_EQ(action(SEG6_BEHAVIOUR_END_X, &next, 16), 0);
    EXPECT_EQ(skb_dst(skb)->netdev, out) << "routed to the next hop";

    const octets outer = srh({global(8)});
    const u32 len = skb->len;
    ASSERT_EQ(action(SEG6_BEHAVIOUR_END_B6_ENCAP, outer.data(), outer.size()), 0);
    EXPECT_EQ(skb->len, len + 40 + outer.size());
    EXPECT_EQ(memcmp(bytes_of(skb).data() + 24, global(8).s6_addr, 16), 0);

    // A resize that leaves a length no header can have is refused by every behaviour.
    seg6_srh_state_update(skb);
    st->hdrlen = u16(seg6_srh_len(st->srh) - 8 + 4);
    st->valid = false;
    EXPECT_EQ(action(SEG6_BEHAVIOUR_END_X, &next, 16), -EBADMSG);
}

}  // namespace
}  // namespace varnu::srtest
