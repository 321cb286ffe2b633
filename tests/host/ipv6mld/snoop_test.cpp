// The validator of multicast snooping: which frames are well-formed MLD messages, which are
// not MLD at all and which are broken, and that it leaves the packet with the caller, its
// transport header at the ICMPv6 message.
#include <gtest/gtest.h>

#include "mld_packets.h"

#include <varnu/errno.h>

namespace mldtest {
namespace {

// The result separates three kinds of frame: -ENOMSG when the headers do not lead through
// hop-by-hop to ICMPv6, -ENODATA for ICMPv6 that is not MLD, and -EINVAL for a broken packet or
// message.
struct snoop_case {
    const char* what;
    bytes packet;
    int result;
};

TEST(MldSnoop, ClassifiesFrames)
{
    packet_shape no_hbh;
    no_hbh.hop_by_hop = false;
    packet_shape udp;
    udp.upper = 17;
    packet_shape to_routers;
    to_routers.daddr = ALL_ROUTERS;
    packet_shape global;
    // Reports may come from a global source but queries may not, so this one shape is used for a
    // row that passes and for one that fails.
    global.saddr = GLOBAL_SRC;
    global.daddr = MLD2_ROUTERS;
    packet_shape bad_sum;
    bad_sum.bad_checksum = true;
    packet_shape padded;
    // The 14 extra bytes lie beyond the IPv6 payload length, so neither the message length nor the
    // checksum may count them.
    padded.trailer = 14;

    // At 24 bytes this is long enough for MLD, so only its type rules it out. short_icmp below is
    // the reverse: a report type with too few bytes.
    bytes ns(24, 0);
    ns[0] = 135;  // a neighbour solicitation
    bytes report2(28, 0);
    report2[0] = ICMPV6_MLD2_REPORT;
    bytes short_icmp(20, 0);
    short_icmp[0] = ICMPV6_MGM_REPORT;
    bytes query26 = mld_v1(ICMPV6_MGM_QUERY, 1000, in6_addr{});
    query26.resize(26);

    const snoop_case cases[] = {
        {"v1 report", ipv6_packet(mld_v1(ICMPV6_MGM_REPORT, 0, G1)), 0},
        {"done", ipv6_packet(mld_v1(ICMPV6_MGM_REDUCTION, 0, G1)), 0},
        {"v2 report from a global source", ipv6_packet(report2, global), 0},
        {"v1 general query", ipv6_packet(mld_v1(ICMPV6_MGM_QUERY, 1000, in6_addr{})), 0},
        {"v2 general query", ipv6_packet(mld_v2_query(1000, in6_addr{}, 2, 125)), 0},
        {"v2 group query to the group", ipv6_packet(mld_v2_query(1000, G1, 2, 125), {.daddr = G1}), 0},
        {"trailing bytes past the payload", ipv6_packet(mld_v1(ICMPV6_MGM_REPORT, 0, G1), padded), 0},
        {"a report without hop-by-hop header", ipv6_packet(mld_v1(ICMPV6_MGM_REPORT, 0, G1), no_hbh), -ENOMSG},
        {"UDP behind a hop-by-hop header", ipv6_packet(bytes(16, 0), udp), -ENOMSG},
        {"a neighbour solicitation", ipv6_packet(ns), -ENODATA},
        {"ICMPv6 shorter than 24 bytes", ipv6_packet(short_icmp), -ENODATA},
        {"a 26-byte query", ipv6_packet(query26), -EINVAL},
        {"a general query to ff02::2", ipv6_packet(mld_v1(ICMPV6_MGM_QUERY, 1000, in6_addr{}), to_routers), -EINVAL},
        {"a query from a global source", ipv6_packet(mld_v1(ICMPV6_MGM_QUERY, 1000, G1), global), -EINVAL},
        {"a bad checksum", ipv6_packet(mld_v1(ICMPV6_MGM_REPORT, 0, G1), bad_sum), -EINVAL},
    };
    for (const auto& c : cases) {
        skbuff* skb = rx_buffer(c.packet);
        EXPECT_EQ(ipv6_mc_check_mld(skb), c.result) << c.what;
        // 48 is the 40-byte IPv6 header plus the 8-byte hop-by-hop header. The offset is checked
        // only on success; the buffer is still the caller's to free whatever the result.
        if (c.result == 0)
            EXPECT_EQ(skb_transport_offset(skb), 48) << c.what << ": the transport header is the ICMPv6 header";
        kfree_skb(skb);
    }
}

TEST(MldSnoop, RejectsBrokenIpv6Headers)
{
    // Each packet below is a copy of this valid one with a single defect, so the refusal can be
    // put down to that defect.
    bytes good = ipv6_packet(mld_v1(ICMPV6_MGM_REPORT, 0, G1));
    bytes version4 = good;
    version4[0] = 0x40;
    bytes zero_payload = good;
    zero_payload[4] = zero_payload[5] = 0;
    bytes long_payload = good;
    // The real payload is 32 bytes: 8 of hop-by-hop header and 24 of message.
    put_unaligned_be16(200, &long_payload[4]);
    bytes truncated(good.begin(), good.begin() + 30);
    bytes bad_hbh = good;
    // Byte 41 is the header's length in 8-byte units beyond the first, so 40 claims 41 x 8 = 328
    // bytes.
    bad_hbh[41] = 40;  // a hop-by-hop header longer than the packet
    struct {
        const char* what;
        const bytes& packet;
    } cases[] = {
        {"version 4", version4}, {"payload length 0", zero_payload}, {"payload beyond the packet", long_payload},
        {"shorter than an IPv6 header", truncated}, {"an unparsable hop-by-hop header", bad_hbh},
    };
    for (const auto& c : cases) {
        skbuff* skb = rx_buffer(c.packet);
        EXPECT_EQ(ipv6_mc_check_mld(skb), -EINVAL) << c.what;
        kfree_skb(skb);
    }
}

TEST(MldSnoop, ADeviceVerifiedChecksumIsTrusted)
{
    packet_shape bad_sum;
    bad_sum.bad_checksum = true;
    skbuff* skb = rx_buffer(ipv6_packet(mld_v1(ICMPV6_MGM_REPORT, 0, G1), bad_sum));
    // The same wrong checksum gives -EINVAL in ClassifiesFrames. With this mark the device has
    // already vouched for the sum, and the message is accepted.
    skb->hdr.ip_summed = CSUM_UNNECESSARY;
    EXPECT_EQ(ipv6_mc_check_mld(skb), 0);
    kfree_skb(skb);
}

}  // namespace
}  // namespace mldtest
