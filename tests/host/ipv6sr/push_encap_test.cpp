// The tunnel push of lightweight-tunnel input programs: a Segment Routing header put on a
// routed packet as a new outer header or inline, the packet routed again towards the
// header's segment, and every malformed request refused with the packet left as it was.
#include <gtest/gtest.h>

#include "sr_fixture.h"

#include <net/filter_route.h>

namespace varnu::srtest {
namespace {

class LwtPushEncap : public SrTest {
protected:
    void SetUp() override
    {
        SrTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(route_segments_out(), 0);
    }

    s64 push(skbuff* skb, u64 type, octets hdr, u64 len = 0)
    {
        return s64(bpf_lwt_in_push_encap(u64(uintptr_t(skb)), type, u64(uintptr_t(hdr.data())),
                                         len ? len : hdr.size(), 0));
    }
};

TEST_F(LwtPushEncap, EncapsulationAddsAnOuterHeaderAndRoutesAgain)
{
    const octets inner = v6_bytes({NEXTHDR_UDP, payload(8), global(1), global(2)});
    const octets hdr = srh({global(9)});
    skbuff* skb = routed(inner);
    ASSERT_EQ(push(skb, LWT_ENCAP_SEG6, hdr), 0);
    const octets got = bytes_of(skb);
    ASSERT_EQ(got.size(), 40 + hdr.size() + inner.size());
    EXPECT_EQ(got[6], NEXTHDR_ROUTING);
    EXPECT_EQ(got[4] << 8 | got[5], int(got.size() - 40)) << "the outer payload length";
    EXPECT_EQ(memcmp(&got[24], global(9).s6_addr, 16), 0) << "to the header's segment";
    EXPECT_EQ(got[40], IPPROTO_IPV6) << "the header carries the inner packet";
    EXPECT_EQ(octets(got.end() - long(inner.size()), got.end()), inner);
    EXPECT_EQ(skb_dst(skb)->netdev, out) << "routed again through the segment's route";
    EXPECT_EQ(skb_transport_offset(skb), 40);
    kfree_skb(skb);
}

TEST_F(LwtPushEncap, InlineHeaderFollowsThePacketsOwnHeader)
{
    const octets inner = v6_bytes({NEXTHDR_UDP, payload(8), global(1), global(2)});
    skbuff* skb = routed(inner);
    // Segment 0 is the place of the packet's destination.
    const octets hdr = srh({in6_addr{}, global(9)});
    ASSERT_EQ(push(skb, LWT_ENCAP_SEG6_INLINE, hdr), 0);
    const octets got = bytes_of(skb);
    ASSERT_EQ(got.size(), inner.size() + hdr.size());
    EXPECT_EQ(got[6], NEXTHDR_ROUTING);
    EXPECT_EQ(got[4] << 8 | got[5], int(got.size() - 40));
    EXPECT_EQ(memcmp(&got[24], global(9).s6_addr, 16), 0) << "to the header's segment";
    EXPECT_EQ(memcmp(&got[48], global(2).s6_addr, 16), 0) << "the original destination is segment 0";
    EXPECT_EQ(got[40], NEXTHDR_UDP);
    EXPECT_EQ(skb_dst(skb)->netdev, out);
    kfree_skb(skb);
}

TEST_F(LwtPushEncap, MalformedRequestsLeaveThePacketAlone)
{
    octets bad = srh({global(9)}, 1);
    struct {
        const char* what;
        u64 type;
        octets hdr;
        u64 len;
        u16 proto;
    } cases[] = {
        {"unknown type", 2, srh({global(9)}), 0, 0x86dd},
        {"segments left past the list", LWT_ENCAP_SEG6, bad, 0, 0x86dd},
        {"length beyond the header", LWT_ENCAP_SEG6, srh({global(9)}), 32, 0x86dd},
        {"shorter than a header", LWT_ENCAP_SEG6, srh({global(9)}), 4, 0x86dd},
        {"inline on an IPv4 packet", LWT_ENCAP_SEG6_INLINE, srh({global(9)}), 0, 0x0800},
    };
    for (auto& c : cases) {
        const octets inner = v6_bytes({NEXTHDR_UDP, payload(8)});
        skbuff* skb = routed(inner);
        skb->hdr.proto = cpu_to_be16(c.proto);
        octets h = c.hdr;
        h.resize(std::max<size_t>(h.size(), c.len));
        EXPECT_EQ(push(skb, c.type, h, c.len), -EINVAL) << c.what;
        EXPECT_EQ(bytes_of(skb), inner) << c.what;
        kfree_skb(skb);
    }
}

}  // namespace
}  // namespace varnu::srtest
