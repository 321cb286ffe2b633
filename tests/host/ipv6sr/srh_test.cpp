// The Segment Routing header check, and the encapsulation routes: what a route request may
// carry, and the headers the two builders put on a packet.
#include <gtest/gtest.h>

#include "sr_fixture.h"

namespace varnu::srtest {
namespace {

struct srh_case {
    const char* name;
    octets hdr;
    int len;  // -1: the header's size
    bool valid;
};

bool check(const srh_case& c)
{
    return seg6_check_srh(reinterpret_cast<const ipv6_sr_hdr*>(c.hdr.data()), c.len >= 0 ? c.len : int(c.hdr.size()));
}

TEST(Seg6CheckSrh, AcceptsWellFormedHeadersOnly)
{
    const in6_addr s = global(9);
    octets wrong_type = srh({s});
    wrong_type[2] = 0;
    const srh_case cases[] = {
        {"one segment, no TLVs", srh({s}), -1, true},
        {"segments left above the last entry", srh({s}, 1), -1, false},
        {"segments left equal to the last entry", srh({s, s}, 1), -1, true},
        {"routing type other than 4", wrong_type, -1, false},
        {"length not (hdrlen + 1) * 8", srh({s}), 32, false},
        {"hdrlen shorter than the segment list", srh({s, s}, 1, {}, 2), 24, false},
        {"one TLV filling the area", srh({s}, -1, {5, 6, 0, 0, 0, 0, 0, 0}), -1, true},
        {"four empty TLVs", srh({s}, -1, {1, 0, 1, 0, 1, 0, 1, 0}), -1, true},
        {"a TLV leaving one byte", srh({s}, -1, {1, 5, 0, 0, 0, 0, 0, 0}), -1, false},
        {"a TLV running past the end", srh({s}, -1, {1, 7, 0, 0, 0, 0, 0, 0}), -1, false},
    };
    for (const srh_case& c : cases)
        EXPECT_EQ(check(c), c.valid) << c.name;
}

// ---- encapsulation routes ----

class Seg6Tunnel : public SrTest {};

TEST_F(Seg6Tunnel, RouteRequestsAreChecked)
{
    const octets one = srh({global(9)});
    octets short_info = tunnel_info(SEG6_MODE_ENCAP, one);
    short_info.pop_back();
    octets bad_hdr = one;
    bad_hdr[3] = 1;
    struct {
        const char* name;
        octets info;
        unsigned family;
        int err;
    } cases[] = {
        {"28 bytes with a one-segment header", tunnel_info(SEG6_MODE_ENCAP, one), AF_INET6, 0},
        {"27 bytes", short_info, AF_INET6, -EINVAL},
        {"insertion on an IPv4 route", tunnel_info(SEG6_MODE_INLINE, one), AF_INET, -EINVAL},
        {"encapsulation on an IPv4 route", tunnel_info(SEG6_MODE_ENCAP, one), AF_INET, 0},
        {"mode 3", tunnel_info(3, one), AF_INET6, -EINVAL},
        {"mode -1", tunnel_info(-1, one), AF_INET6, -EINVAL},
        {"malformed header", tunnel_info(SEG6_MODE_L2ENCAP, bad_hdr), AF_INET6, -EINVAL},
        {"another family", tunnel_info(SEG6_MODE_ENCAP, one), 7, -EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build(LWTUNNEL_ENCAP_SEG6, attr(SEG6_TUNNEL_ATTR_INFO, c.info), c.family), c.err) << c.name;
    EXPECT_EQ(build(LWTUNNEL_ENCAP_SEG6, u32_attr(2, 0)), -EINVAL) << "no info attribute";
}

TEST_F(Seg6Tunnel, StatesReportTheirModeFlagsAndRoom)
{
    const octets two = srh({global(8), global(9)});  // 40 bytes
    struct {
        int mode;
        u16 flags;
        u16 headroom;
    } cases[] = {
        {SEG6_MODE_INLINE, LWT_REDIRECTS_INPUT | LWT_REDIRECTS_OUTPUT, 40},
        {SEG6_MODE_ENCAP, LWT_REDIRECTS_INPUT | LWT_REDIRECTS_OUTPUT, 80},
        {SEG6_MODE_L2ENCAP, LWT_REDIRECTS_INPUT, 0},
    };
    for (const auto& c : cases) {
        lwtunnel_state* ts = nullptr;
        octets info = tunnel_info(c.mode, two);
        ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6, attr(SEG6_TUNNEL_ATTR_INFO, info), AF_INET6, &ts), 0);
        EXPECT_EQ(ts->flags, c.flags) << c.mode;
        EXPECT_EQ(ts->headroom, c.headroom) << c.mode;
        // The attribute (hdrlen 4: 4 * 8 + 16) inside the framework's nest.
        EXPECT_EQ(lwtunnel_get_encap_size(ts), 4 + 4 * 8 + 16) << c.mode;

        // The route message carries the request's record back unchanged.
        skbuff* msg = alloc_skb(512, GFP_KERNEL);
        ASSERT_EQ(lwtunnel_fill_encap(msg, ts, 22, 21), 0);
        octets out = bytes_of(msg);
        kfree_skb(msg);
        octets want = attr(SEG6_TUNNEL_ATTR_INFO, info);
        ASSERT_GE(out.size(), 4 + want.size());
        EXPECT_EQ(octets(out.begin() + 4, out.begin() + 4 + long(want.size())), want) << c.mode;
    }
    lwtunnel_state* other = nullptr;
    ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6, attr(SEG6_TUNNEL_ATTR_INFO, tunnel_info(SEG6_MODE_ENCAP, srh({global(9)}))),
                    AF_INET6, &other),
              0);
    EXPECT_NE(lwtunnel_cmp_encap(states[1], other), 0) << "different header lengths";
    EXPECT_NE(lwtunnel_cmp_encap(states[0], states[1]), 0) << "different modes";
    lwtunnel_state* same = nullptr;
    ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6, attr(SEG6_TUNNEL_ATTR_INFO, tunnel_info(SEG6_MODE_ENCAP, two)), AF_INET6,
                    &same),
              0);
    EXPECT_EQ(lwtunnel_cmp_encap(states[1], same), 0);
}

// The inner packet: UDP from global(1) to global(2), traffic class 0x28, flow label 0x12345.
octets inner_packet()
{
    v6_packet p;
    p.tclass = 0x28;
    p.chain = payload(16);
    octets b = v6_bytes(p);
    b[1] |= 0x01, b[2] = 0x23, b[3] = 0x45;
    return b;
}

TEST_F(Seg6Tunnel, EncapsulationCarriesTheInnerFlowAndTheFirstSegment)
{
    const octets hdr = srh({global(7), global(8), global(9)});
    const octets inner = inner_packet();
    struct {
        const char* name;
        int flowlabel_mode;
        u32 want_flow;
    } cases[] = {{"copied", 0, 0x12345}, {"none", -1, 0}};
    for (const auto& c : cases) {
        init_net.ipv6.sysctl.seg6_flowlabel = c.flowlabel_mode;
        skbuff* skb = routed(inner);
        ASSERT_EQ(seg6_do_srh_encap(skb, reinterpret_cast<const ipv6_sr_hdr*>(hdr.data()), IPPROTO_IPV6), 0);
        octets out = bytes_of(skb);
        kfree_skb(skb);
        ASSERT_EQ(out.size(), 40 + hdr.size() + inner.size()) << c.name;
        u32 w = get_unaligned_be32(&out[0]);
        EXPECT_EQ(w >> 28, 6u) << c.name;
        EXPECT_EQ((w >> 20) & 0xff, 0x28u) << c.name;
        EXPECT_EQ(w & 0xfffff, c.want_flow) << c.name;
        EXPECT_EQ(out[6], NEXTHDR_ROUTING) << c.name;
        EXPECT_EQ(out[7], inner[7]) << "hop limit copied: " << c.name;
        EXPECT_EQ(memcmp(&out[24], global(9).s6_addr, 16), 0) << "destination is segment[last entry]: " << c.name;
        EXPECT_EQ(out[40], IPPROTO_IPV6) << c.name;
        EXPECT_EQ(octets(out.begin() + 41, out.begin() + 40 + long(hdr.size())), octets(hdr.begin() + 1, hdr.end()));
        EXPECT_EQ(octets(out.begin() + 40 + long(hdr.size()), out.end()), inner) << c.name;
    }
}

TEST_F(Seg6Tunnel, TwoPacketsOfOneFlowShareTheHashedLabel)
{
    const octets hdr = srh({global(9)});
    init_net.ipv6.sysctl.seg6_flowlabel = 1;
    u32 labels[2];
    for (u32& l : labels) {
        skbuff* skb = routed(inner_packet());
        ASSERT_EQ(seg6_do_srh_encap(skb, reinterpret_cast<const ipv6_sr_hdr*>(hdr.data()), IPPROTO_IPV6), 0);
        u32 hash = skb->hdr.hash;
        l = get_unaligned_be32(skb->data) & 0xfffff;
        EXPECT_EQ(l, ((hash << 16) | (hash >> 16)) & 0xfffff);
        kfree_skb(skb);
    }
    EXPECT_EQ(labels[0], labels[1]);
}

TEST_F(Seg6Tunnel, TheTunnelSourceIsUsedOnceSet)
{
    const octets hdr = srh({global(9)});
    *init_net.ipv6.seg6->tunsrc = global(0x55);
    skbuff* skb = routed(inner_packet());
    ASSERT_EQ(seg6_do_srh_encap(skb, reinterpret_cast<const ipv6_sr_hdr*>(hdr.data()), IPPROTO_IPV6), 0);
    EXPECT_EQ(memcmp(skb->data + 8, global(0x55).s6_addr, 16), 0);
    kfree_skb(skb);
}

TEST_F(Seg6Tunnel, InsertionPutsTheDestinationInSegmentZero)
{
    // Segment 0 is a placeholder the insertion fills with the packet's destination.
    const octets hdr = srh({in6_addr{}, global(8), global(9)});
    const octets inner = inner_packet();
    skbuff* skb = routed(inner);
    ASSERT_EQ(seg6_do_srh_inline(skb, reinterpret_cast<const ipv6_sr_hdr*>(hdr.data())), 0);
    octets out = bytes_of(skb);
    kfree_skb(skb);
    ASSERT_EQ(out.size(), hdr.size() + inner.size());
    EXPECT_EQ(out[6], NEXTHDR_ROUTING);
    EXPECT_EQ(memcmp(&out[8], &inner[8], 16), 0) << "source kept";
    EXPECT_EQ(memcmp(&out[24], global(9).s6_addr, 16), 0) << "destination is segment[2]";
    EXPECT_EQ(out[40], inner[6]) << "the header's next header is the packet's";
    EXPECT_EQ(memcmp(&out[48], global(2).s6_addr, 16), 0) << "segment 0 is the old destination";
    EXPECT_EQ(octets(out.begin() + 40 + long(hdr.size()), out.end()), octets(inner.begin() + 40, inner.end()));
}

TEST_F(Seg6Tunnel, AnL2RouteDropsAPacketWithoutALinkHeader)
{
    lwtunnel_state* ts = nullptr;
    ASSERT_EQ(build(LWTUNNEL_ENCAP_SEG6, attr(SEG6_TUNNEL_ATTR_INFO, tunnel_info(SEG6_MODE_L2ENCAP, srh({global(9)}))),
                    AF_INET6, &ts),
              0);
    route->dst.lwtstate = lwtstate_get(ts);
    skbuff* skb = routed(inner_packet());
    skb->hdr.mac_off = OFFSET_UNSET;
    EXPECT_EQ(lwtunnel_input(skb), -EINVAL);
}

}  // namespace
}  // namespace varnu::srtest
