// The TCP and UDP records of the IPv6 offload table behind the IPv6 layer's own: TCP
// segmentation of a packet whose checksum was not prepared, UDP fragmentation offload (one
// datagram cut into IPv6 fragments), and TCP receive aggregation's checksum gate and its
// completion. Packets carry a 14-byte link header in front of the IPv6 header, as the
// device layer hands them over.
#include "v6_fixture.h"

#include <net/ip6_output.h>
#include <net/protocol.h>
#include <net/tcp_offload.h>
#include <net/udp_offload.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/napi.h>
#include <varnu/netdevice.h>

namespace varnu::ipv6pathtest {
namespace {

constexpr unsigned LINK = 14;

octets tcp_header(u32 seq, u8 flags = 0x10)
{
    octets th(20, 0);
    put_unaligned_be16(1000, &th[0]);
    put_unaligned_be16(2000, &th[2]);
    put_unaligned_be32(seq, &th[4]);
    th[12] = 5 << 4;
    th[13] = flags;
    put_unaligned_be16(0xffff, &th[14]);
    put_unaligned_be16(0xbeef, &th[16]);  // not prepared
    return th;
}

octets udp_header(unsigned len)
{
    octets uh(8, 0);
    put_unaligned_be16(3000, &uh[0]);
    put_unaligned_be16(4000, &uh[2]);
    put_unaligned_be16(u16(len), &uh[4]);
    return uh;
}

// Whether `bytes` (a whole transport segment) checksums to zero over the pseudo-header.
bool checksum_holds(const in6_addr& s, const in6_addr& d, u8 proto, const octets& bytes)
{
    return csum_ipv6_magic(&s, &d, unsigned(bytes.size()), proto, csum_partial(bytes.data(), bytes.size(), 0)) == 0;
}

octets bytes_of(const skbuff* skb, unsigned from = 0)
{
    octets b(skb->len - from);
    EXPECT_EQ(skb_copy_bits(skb, int(from), b.data(), int(b.size())), 0);
    return b;
}

class TransportOffloadTest : public V6Test {
protected:
    void SetUp() override
    {
        V6Test::SetUp();
        static const bool installed = inet6_add_offload(&tcpv6_offload, IPPROTO_TCP) == 0 &&
                                      inet6_add_offload(&udpv6_offload, IPPROTO_UDP) == 0;
        ASSERT_TRUE(installed);
    }

    // A packet to segment: link header, then `ip`, data at the IPv6 header.
    skbuff* gso_packet(const octets& ip, unsigned gso_size, u32 gso_type)
    {
        octets all = cat({octets(LINK, 0xee), ip});
        skbuff* skb = alloc_skb(128 + unsigned(all.size()), GFP_KERNEL);
        skb_reserve_room(skb, 64 + 2);  // the IPv6 header on a word boundary, as drivers place it
        memcpy(skb_put(skb, unsigned(all.size())), all.data(), all.size());
        skb_reset_mac_header(skb);
        skb_gso_cb(skb)->mac_offset = skb->hdr.mac_off;
        skb_gso_cb(skb)->encap_level = 0;
        skb_pull(skb, LINK);
        skb_reset_network_header(skb);
        skb->dev = &d0.dev;
        skb->hdr.proto = cpu_to_be16(0x86dd);
        skb_shinfo(skb)->gso_size = u16(gso_size);
        skb_shinfo(skb)->gso_type = gso_type;
        return skb;
    }
};

TEST_F(TransportOffloadTest, TcpSegmentsOfAnUnpreparedPacketEachChecksum)
{
    const v6_packet p{.nexthdr = NEXTHDR_TCP, .chain = cat({tcp_header(7000), payload(1300)})};
    skbuff* skb = gso_packet(v6_bytes(p), 500, GSO_TCPV6);
    skbuff* segs = ipv6_gso_segment_fn(skb, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    std::vector<unsigned> sizes;
    u32 seq = 7000;
    for (skbuff* s = segs; s; s = s->next) {
        const octets ip = bytes_of(s, unsigned(skb_network_header(s) - s->data));
        const octets tcp(ip.begin() + 40, ip.end());
        sizes.push_back(unsigned(tcp.size()) - 20);
        EXPECT_EQ(get_unaligned_be16(&ip[4]), tcp.size()) << "payload length";
        EXPECT_EQ(get_unaligned_be32(&tcp[4]), seq);
        EXPECT_TRUE(checksum_holds(p.saddr, p.daddr, NEXTHDR_TCP, tcp)) << "segment at " << seq;
        seq += u32(tcp.size()) - 20;
    }
    EXPECT_EQ(sizes, (std::vector<unsigned>{500, 500, 300}));
    kfree_skb_list(segs);
    kfree_skb(skb);
}

TEST_F(TransportOffloadTest, UdpFragmentationOffloadNumbersTheFragments)
{
    const octets datagram = cat({udp_header(8 + 3000), payload(3000)});
    const v6_packet p{.nexthdr = NEXTHDR_UDP, .chain = datagram};
    skbuff* skb = gso_packet(v6_bytes(p), 1232, GSO_UDP_FRAG);
    skbuff* segs = ipv6_gso_segment_fn(skb, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));

    octets joined;
    std::vector<std::pair<unsigned, bool>> offsets;  // (byte offset, more fragments)
    std::vector<u32> idents;
    for (skbuff* s = segs; s; s = s->next) {
        const octets all = bytes_of(s);
        ASSERT_GE(all.size(), LINK + 48u);
        EXPECT_EQ(all[0], 0xee) << "the link header moved along";
        const u8* ip = &all[LINK];
        EXPECT_EQ(ip[6], NEXTHDR_FRAGMENT);
        EXPECT_EQ(get_unaligned_be16(ip + 4), all.size() - LINK - 40) << "payload length";
        const u8* fh = ip + 40;
        EXPECT_EQ(fh[0], NEXTHDR_UDP);
        u16 word = get_unaligned_be16(fh + 2);
        offsets.push_back({word & 0xfff8u, (word & 1) != 0});
        idents.push_back(get_unaligned<u32>(fh + 4));
        joined.insert(joined.end(), all.begin() + LINK + 48, all.end());
    }
    // Each offset grows by the previous fragment's payload length minus the 8-byte header.
    EXPECT_EQ(offsets, (std::vector<std::pair<unsigned, bool>>{{0, true}, {1232, true}, {2464, false}}));
    ASSERT_EQ(idents.size(), 3u);
    EXPECT_EQ(idents[1], idents[0]);
    EXPECT_EQ(idents[2], idents[0]);
    // Put together the fragments are the datagram, its checksum completed in software.
    ASSERT_EQ(joined.size(), datagram.size());
    EXPECT_TRUE(std::equal(joined.begin() + 8, joined.end(), datagram.begin() + 8));
    EXPECT_TRUE(checksum_holds(p.saddr, p.daddr, NEXTHDR_UDP, joined));
    kfree_skb_list(segs);
    kfree_skb(skb);
}

TEST_F(TransportOffloadTest, UdpSegmentationWantsAUdpType)
{
    skbuff* skb = gso_packet(v6_bytes({.nexthdr = NEXTHDR_UDP, .chain = cat({udp_header(1008), payload(1000)})}),
                             500, GSO_TCPV6);
    EXPECT_EQ(PTR_ERR(ipv6_gso_segment_fn(skb, 0)), -EINVAL);
    kfree_skb(skb);
}

class TcpGroTest : public TransportOffloadTest {
protected:
    list_head held;
    std::vector<skbuff*> owned;

    void SetUp() override
    {
        TransportOffloadTest::SetUp();
        list_init(&held);
    }
    void TearDown() override
    {
        for (skbuff* s : owned)
            kfree_skb(s);
        TransportOffloadTest::TearDown();
    }
    // A received TCP segment whose checksum holds, or is off by one when `corrupt`.
    skbuff* arriving(bool corrupt)
    {
        v6_packet p{.nexthdr = NEXTHDR_TCP, .chain = cat({tcp_header(1), payload(200)})};
        put_unaligned_be16(0, &p.chain[16]);
        u16 c = csum_ipv6_magic(&p.saddr, &p.daddr, unsigned(p.chain.size()), NEXTHDR_TCP,
                                csum_partial(p.chain.data(), p.chain.size(), 0));
        put_unaligned_be16(u16(c + (corrupt ? 1 : 0)), &p.chain[16]);
        skbuff* skb = received(v6_bytes(p));
        memset(skb->control, 0, sizeof(skb->control));
        gro_cb(skb)->same_flow = 1;
        owned.push_back(skb);
        return skb;
    }
};

TEST_F(TcpGroTest, ABadChecksumFlushesAndAGoodOneReachesTcp)
{
    skbuff* bad = arriving(true);
    EXPECT_EQ(ipv6_gro_receive_fn(&held, bad), nullptr);
    EXPECT_NE(gro_cb(bad)->flush, 0) << "a bad checksum";
    skbuff* good = arriving(false);
    EXPECT_EQ(ipv6_gro_receive_fn(&held, good), nullptr);
    // TCP's aggregation ran: it stepped over the TCP header; an ACK segment with data does
    // not end the flow.
    EXPECT_EQ(skb_gro_offset(good), 60);
    EXPECT_EQ(gro_cb(good)->flush, 0);
}

TEST_F(TcpGroTest, CompletionLeavesThePseudoHeaderSum)
{
    skbuff* skb = arriving(false);
    gro_cb(skb)->count = 3;
    ASSERT_EQ(ipv6_gro_complete_fn(skb, 0), 0);
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    const u16 pseudo = u16(~csum_ipv6_magic(&h->saddr, &h->daddr, skb->len - 40, NEXTHDR_TCP, 0));
    EXPECT_EQ(get_unaligned_be16(skb->data + 40 + 16), pseudo);
    EXPECT_EQ(be16_to_cpu(h->payload_len), skb->len - 40);
    EXPECT_NE(skb_shinfo(skb)->gso_type & GSO_TCPV6, 0u);
    EXPECT_EQ(skb_shinfo(skb)->gso_segs, 3);
    EXPECT_EQ(skb->hdr.ip_summed, CSUM_PARTIAL);
}

}  // namespace
}  // namespace varnu::ipv6pathtest
