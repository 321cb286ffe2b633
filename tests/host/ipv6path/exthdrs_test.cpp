// Option headers and routing headers on receive: the TLV walk's padding and count rules, the
// actions for unknown options, the router-alert and jumbo options, the namespace's limits,
// and routing headers spent or still to be processed.
#include "v6_fixture.h"

#include <net/ipv6_exthdrs.h>

namespace varnu::ipv6pathtest {
namespace {

// Builds IPv6 packets byte by byte, hands them straight to the extension-header parsers, and
// checks the verdict, the offsets left in the control block and the counters. A result of 1 leaves
// the packet with the case, which must free it; after -1 the packet is gone and the case must not
// touch it again. Several cases change the limits in init_net as they go, so the order of the
// steps inside a case matters.
const octets RA = {IPV6_TLV_ROUTER_ALERT, 2, 0, 0};  // MLD

octets pad1s(unsigned n) { return octets(n, IPV6_TLV_PAD1); }

class ExthdrsTest : public V6Test {
protected:
    // The hop-by-hop parse over a header of `tlvs`, padded to the next 8 bytes, before an
    // 8-byte UDP header; its result, and the packet in *kept when it survived.
    int hbh(const octets& tlvs, const in6_addr& daddr = global(2), skbuff** kept = nullptr)
    {
        // The length byte counts 8-byte units beyond the first, and the 2 stands for the
        // next-header and length bytes. Four bytes of options give 13 / 8 - 1 = 0, an 8-byte
        // header; eleven give 20 / 8 - 1 = 1, a 16-byte one.
        u8 len = u8((tlvs.size() + 2 + 7) / 8 - 1);
        v6_packet p{.nexthdr = NEXTHDR_HOP, .chain = cat({opthdr(NEXTHDR_UDP, tlvs, len), payload(8)}), .daddr = daddr};
        skbuff* skb = received(v6_bytes(p));
        int r = ipv6_hbh_parse(skb);
        // Only a surviving packet is still owned here: it goes to the caller, who must then free
        // it, or is freed at once.
        if (r > 0) {
            if (kept)
                *kept = skb;
            else
                kfree_skb(skb);
        }
        return r;
    }
};

TEST_F(ExthdrsTest, PaddingAndOptionCountRules)
{
    // A PadN takes its length byte plus 2, so lengths 5 and 6 make the seven and eight bytes on
    // either side of the limit. The {0x3e, 0} after it is an empty option that separates the
    // tested padding from the filler behind it. In the lone type byte case the six option bytes
    // fill the header exactly, so 0x3d has no length byte after it.
    struct {
        const char* name;
        octets tlvs;
        int result;
    } cases[] = {
        {"seven Pad1 in a row", cat({pad1s(7), RA}), 1},
        {"eight Pad1 in a row", cat({pad1s(8), RA}), -1},
        {"PadN of seven bytes", cat({RA, {IPV6_TLV_PADN, 5, 0, 0, 0, 0, 0}, {0x3e, 0}}), 1},
        {"PadN of eight bytes", cat({RA, {IPV6_TLV_PADN, 6, 0, 0, 0, 0, 0, 0}, {0x3e, 0}}), -1},
        {"PadN with a non-zero byte", cat({RA, {IPV6_TLV_PADN, 2, 0, 1}, {0x3e, 0}}), -1},
        {"option running past the header", {0x3e, 8, 0, 0}, -1},
        {"type byte alone at the end", {0x3e, 3, 0, 0, 0, 0x3d}, -1},
        {"unknown option to skip", {0x3e, 2, 0, 0}, 1},
        {"unknown option to discard", {0x7e, 2, 0, 0}, -1},
        {"router alert of the wrong length", {IPV6_TLV_ROUTER_ALERT, 3, 0, 0, 0}, -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(hbh(c.tlvs), c.result) << c.name;
}

TEST_F(ExthdrsTest, OptionCountLimitAndNegativeLimitForbidsUnknown)
{
    // Two options without data, both with 00 in the top two bits, so they are skipped unless a
    // limit forbids them.
    octets two_unknown = {0x3e, 0, 0x3d, 0};
    EXPECT_EQ(hbh(two_unknown), 1);
    init_net.ipv6.sysctl.max_hbh_opts_number = 1;
    EXPECT_EQ(hbh(two_unknown), -1) << "two options over a limit of one";
    init_net.ipv6.sysctl.max_hbh_opts_number = -2;
    EXPECT_EQ(hbh(two_unknown), -1) << "a negative limit refuses unknown options";
    EXPECT_EQ(hbh(RA), 1) << "known options still pass";
    // The count limit goes back up first, so that only the length limit can refuse what follows.
    init_net.ipv6.sysctl.max_hbh_opts_number = 8;
    init_net.ipv6.sysctl.max_hbh_length = 8;
    EXPECT_EQ(hbh(RA), 1) << "an 8-byte header within an 8-byte limit";
    // Twelve option bytes and the two leading bytes make 14, which rounds up to a 16-byte header.
    EXPECT_EQ(hbh(cat({RA, {0x3e, 6, 0, 0, 0, 0, 0, 0}})), -1) << "a 16-byte header over it";
}

TEST_F(ExthdrsTest, RouterAlertIsRecordedAndTheChainMovesOn)
{
    skbuff* skb = nullptr;
    // The two Pad1 bytes and the four-byte alert fill an 8-byte header exactly, with the alert at
    // offset 44.
    ASSERT_EQ(hbh(cat({pad1s(2), {IPV6_TLV_ROUTER_ALERT, 2, 0x12, 0x34}}), global(2), &skb), 1);
    const inet6_rcv_cb* cb = inet6_cb(skb);
    EXPECT_TRUE(cb->rcv_flags & IP6RCV_ROUTER_ALERT);
    EXPECT_TRUE(cb->rcv_flags & IP6RCV_HOP_BY_HOP);
    EXPECT_EQ(be16_to_cpu(cb->router_alert), 0x1234);
    // The offset of the byte naming the next header: that byte now lies in the hop-by-hop header,
    // right after the 40-byte fixed header. The transport header is 8 bytes further on, at 48.
    EXPECT_EQ(cb->nexthdr_off, 40);
    EXPECT_EQ(skb_transport_header(skb) - skb_network_header(skb), 48);
    kfree_skb(skb);
}

TEST_F(ExthdrsTest, UnknownOptionsAnsweredByTheirHighBits)
{
    // 10: answered even to a group; 11: answered to unicast only. Either way the packet is
    // consumed by the answer or the drop.
    for (u8 type : {u8(0x80), u8(0xc0)}) {
        for (const in6_addr& to : {global(2), group(0x0e, 1)}) {
            EXPECT_EQ(hbh({type, 2, 0, 0}, to), -1) << int(type);
        }
    }
}

TEST_F(ExthdrsTest, JumboPayloadRules)
{
    // Above 65535, the most that the 16-bit payload length field can state.
    const unsigned big = 70000;
    auto jumbo_packet = [&](u32 value, int payload_len, bool aligned) {
        // Aligned: at offset 42 in an 8-byte header; else at 44 in a 16-byte one.
        octets opt = aligned ? octets{IPV6_TLV_JUMBO, 4, 0, 0, 0, 0} : octets{IPV6_TLV_PADN, 0, IPV6_TLV_JUMBO, 4, 0, 0, 0, 0};
        // The value is the last four bytes of the option in both layouts, so it lands at offset 44
        // when aligned and at 46 when not.
        put_unaligned_be32(value, &opt[opt.size() - 4]);
        v6_packet p{.nexthdr = NEXTHDR_HOP, .chain = cat({opthdr(NEXTHDR_UDP, opt, aligned ? 0 : 1), payload(big)}),
                    .payload_len = payload_len};
        return received(v6_bytes(p));
    };
    // Each case breaks one rule and keeps the others. The true length counts the option header
    // too: big + 8 with the 8-byte header, big + 16 with the 16-byte one. That leaves the nonzero
    // payload length and the misalignment as the only faults of their cases, while big + 9 is one
    // byte more than the packet holds.
    struct {
        const char* name;
        u32 value;
        int payload_len;
        bool aligned;
        int result;
        ip_counter counted;
    } cases[] = {
        {"value of a normal packet", 65535, 0, true, -1, IP_CNT_IN_HDR_ERRORS},
        {"header length also set", big + 8, 100, true, -1, IP_CNT_IN_HDR_ERRORS},
        {"misaligned option", big + 16, 0, false, -1, IP_CNT_IN_HDR_ERRORS},
        {"longer than the packet", big + 9, 0, true, -1, IP_CNT_IN_TRUNCATED_PKTS},
    };
    for (auto& c : cases) {
        // Three cases share a counter, so each is measured as a difference.
        u64 before = counter(c.counted);
        EXPECT_EQ(ipv6_hbh_parse(jumbo_packet(c.value, c.payload_len, c.aligned)), c.result) << c.name;
        EXPECT_EQ(counter(c.counted), before + 1) << c.name;
    }

    // A valid jumbogram is trimmed to its stated length.
    skbuff* skb = jumbo_packet(big, 0, true);
    skb_put(skb, 100);  // link-layer padding
    ASSERT_EQ(ipv6_hbh_parse(skb), 1);
    EXPECT_TRUE(inet6_cb(skb)->rcv_flags & IP6RCV_JUMBO);
    // The stated length starts after the fixed header and includes the 8-byte option header. Of
    // the 40 + 8 + 70000 + 100 bytes present, 70040 remain, so the trim takes the last 8 payload
    // bytes along with the padding.
    EXPECT_EQ(skb->len, big + 40);
    kfree_skb(skb);
}

TEST_F(ExthdrsTest, DestinationOptionsAndTheirLimits)
{
    v6_packet p{.nexthdr = NEXTHDR_DEST, .chain = cat({opthdr(NEXTHDR_UDP, {0x3e, 2, 0, 0}), payload(8)})};
    skbuff* skb = at_handler(v6_bytes(p));
    ASSERT_EQ(ipv6_dstopts_rcv(skb), 1);
    EXPECT_EQ(inet6_cb(skb)->dstopts1_off, 40);
    EXPECT_EQ(inet6_cb(skb)->nexthdr_off, 40);
    EXPECT_EQ(skb_transport_header(skb) - skb_network_header(skb), 48);
    kfree_skb(skb);

    // A negative limit refuses the unknown option 0x3e that passed above. It stays in force for
    // the padding-only packet below, which shows that padding does not count as an unknown option.
    init_net.ipv6.sysctl.max_dst_opts_number = -1;
    u64 errors = counter(IP_CNT_IN_HDR_ERRORS);
    EXPECT_EQ(ipv6_dstopts_rcv(at_handler(v6_bytes(p))), -1);
    EXPECT_EQ(counter(IP_CNT_IN_HDR_ERRORS), errors + 1);
    // Padding alone is no option.
    v6_packet pad_only{.nexthdr = NEXTHDR_DEST, .chain = cat({opthdr(NEXTHDR_UDP, {}), payload(8)})};
    skb = at_handler(v6_bytes(pad_only));
    EXPECT_EQ(ipv6_dstopts_rcv(skb), 1);
    kfree_skb(skb);

    // Less than the smallest possible header of 8 bytes, so even the packet that just passed is
    // now too long.
    init_net.ipv6.sysctl.max_dst_opts_length = 4;
    errors = counter(IP_CNT_IN_HDR_ERRORS);
    EXPECT_EQ(ipv6_dstopts_rcv(at_handler(v6_bytes(pad_only))), -1);
    EXPECT_EQ(counter(IP_CNT_IN_HDR_ERRORS), errors) << "an over-long header is dropped uncounted";

    // A header whose length reaches past the packet.
    v6_packet cut{.nexthdr = NEXTHDR_DEST, .chain = {NEXTHDR_UDP, 3, 0, 0, 0, 0, 0, 0}};
    // The length byte 3 claims 32 bytes where only 8 follow. The limit of 4 still applies, yet
    // this drop is counted, so the check against the packet's end must come before the silent one
    // against the limit.
    EXPECT_EQ(ipv6_dstopts_rcv(at_handler(v6_bytes(cut))), -1);
    EXPECT_EQ(counter(IP_CNT_IN_HDR_ERRORS), errors + 1);
}

TEST_F(ExthdrsTest, RoutingHeaderSpentOrRefused)
{
    // A 24-byte routing header, since length byte 2 means (2 + 1) * 8. With no segments left it is
    // spent and the parser steps over it.
    auto rt = [](u8 type, u8 segleft) {
        octets h(24, 0);
        h[0] = NEXTHDR_UDP, h[1] = 2, h[2] = type, h[3] = segleft;
        return h;
    };
    v6_packet spent{.nexthdr = NEXTHDR_ROUTING, .chain = cat({rt(0, 0), payload(8)})};
    skbuff* skb = at_handler(v6_bytes(spent));
    // The 12 is just a marker: the parser must move it to dstopts0_off and clear dstopts1_off, so
    // that a destination header after the routing header can be recorded separately.
    inet6_cb(skb)->dstopts1_off = 12;  // a destination header seen before it
    ASSERT_EQ(ipv6_routing_hdr_rcv(skb), 1);
    const inet6_rcv_cb* cb = inet6_cb(skb);
    EXPECT_EQ(cb->rthdr_off, 40);
    EXPECT_EQ(cb->nexthdr_off, 40);
    EXPECT_EQ(cb->dstopts0_off, 12);
    EXPECT_EQ(cb->dstopts1_off, 0);
    EXPECT_EQ(skb_transport_header(skb) - skb_network_header(skb), 64);
    kfree_skb(skb);

    // The group and other-host cases use headers with no segments left, so only the addressing can
    // refuse them. The short one claims 24 bytes and has 12.
    struct {
        const char* name;
        v6_packet p;
        unsigned pkttype;
        ip_counter counted;
    } refused[] = {
        {"type 0 still to be processed", {.nexthdr = NEXTHDR_ROUTING, .chain = cat({rt(0, 1), payload(8)})}, PKT_HOST,
         IP_CNT_IN_HDR_ERRORS},
        {"to a group", {.nexthdr = NEXTHDR_ROUTING, .chain = cat({rt(0, 0), payload(8)}), .daddr = group(0x0e, 1)},
         PKT_HOST, IP_CNT_IN_ADDR_ERRORS},
        {"addressed to another host", {.nexthdr = NEXTHDR_ROUTING, .chain = cat({rt(2, 0), payload(8)})},
         PKT_OTHERHOST, IP_CNT_IN_ADDR_ERRORS},
        {"cut short", {.nexthdr = NEXTHDR_ROUTING, .chain = {NEXTHDR_UDP, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, PKT_HOST,
         IP_CNT_IN_HDR_ERRORS},
    };
    for (auto& c : refused) {
        u64 before = counter(c.counted);
        skb = at_handler(v6_bytes(c.p));
        // Set after the packet is built, because the handler judges the link-layer destination by
        // this field; the mask keeps the value to three bits.
        skb->hdr.pkttype = c.pkttype & 7;
        EXPECT_EQ(ipv6_routing_hdr_rcv(skb), -1) << c.name;
        EXPECT_EQ(counter(c.counted), before + 1) << c.name;
    }
}

}  // namespace
}  // namespace varnu::ipv6pathtest
