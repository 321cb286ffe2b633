// UDP's offload: datagram segmentation (lengths and checksums of every piece, the shorter
// last one), old-style fragmentation's whole checksum, and receive aggregation's refusals
// and tunnel hand-over over real sockets.
#include "udp_fixture.h"

#include <net/udp_offload.h>
#include <varnu/err.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>

namespace udptest {
namespace {

constexpr unsigned ETH = 14;

// A UDP GSO buffer: link header, IPv4 header, UDP header with the pseudo-header seed of a
// partial checksum, `payload` bytes; data at the UDP header as IPv4's segmentation leaves it.
skbuff* gso_packet(unsigned payload, u16 mss, u32 type)
{
    bytes udp = udp_datagram(PEER, LOCAL, 1000, 2000, payload_of(payload), 17, 0);
    u16 seed = u16(~csum_fold(udp_pseudo_sum(PEER, LOCAL, u32(udp.size()), 17, 0)));
    put_unaligned_be16(seed, &udp[6]);
    bytes ip = ipouttest::ipv4_packet(PEER, LOCAL, 17, 64, false, udp);
    skbuff* skb = alloc_skb(unsigned(ip.size()) + 128, GFP_KERNEL);
    skb_reserve_room(skb, 66);
    u8* eth = skb_put(skb, ETH);
    memset(eth, 2, 12);
    put_unaligned_be16(0x0800, eth + 12);
    memcpy(skb_put(skb, unsigned(ip.size())), ip.data(), ip.size());
    skb->hdr.proto = cpu_to_be16(0x0800);
    skb_reset_mac_header(skb);
    skb->link_hdr_len = ETH;
    skb_pull(skb, ETH);
    skb_reset_network_header(skb);
    skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    skb->hdr.ip_summed = CSUM_PARTIAL;
    skb->hdr.csum_from = u16(skb_transport_header(skb) - skb->head);
    skb->hdr.csum_at = 6;
    skb_shinfo(skb)->gso_size = mss;
    skb_shinfo(skb)->gso_type = type;
    skb_shinfo(skb)->gso_segs = u16((payload + mss - 1) / mss);
    skb_gso_cb(skb)->mac_offset = int(skb_headroom(skb)) - int(ETH) - 20;
    skb_gso_cb(skb)->encap_level = 20;
    return skb;
}

void free_segments(skbuff* s)
{
    while (s) {
        skbuff* next = s->next;
        s->next = nullptr;
        kfree_skb(s);
        s = next;
    }
}

// The UDP checksum of a segment verifies over its own length.
bool segment_verifies(skbuff* seg)
{
    int off = skb_transport_offset(seg);
    unsigned len = seg->len - unsigned(off);
    u32 sum = skb_checksum(seg, off, int(len), 0);
    return csum_fold(udp_pseudo_sum(PEER, LOCAL, len, 17, sum)) == 0;
}

using UdpOffloadTest = UdpTest;

TEST_F(UdpOffloadTest, DatagramSegmentationGivesEachPieceItsLengthAndChecksum)
{
    skbuff* exact = gso_packet(100, 100, GSO_UDP_L4);
    EXPECT_EQ(PTR_ERR(udp_v4_gso_segment(exact, 0)), -EINVAL) << "8 + the segment size is one datagram";
    kfree_skb(exact);

    skbuff* skb = gso_packet(250, 100, GSO_UDP_L4);
    skbuff* segs = udp_v4_gso_segment(skb, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    const u16 lengths[] = {108, 108, 58};
    unsigned n = 0;
    for (skbuff* s = segs; s; s = s->next, n++) {
        ASSERT_LT(n, 3u);
        EXPECT_EQ(be16_to_cpu(udp_hdr(s)->len), lengths[n]) << "segment " << n;
        EXPECT_EQ(s->len - unsigned(skb_transport_offset(s)), lengths[n]);
        if (s->hdr.ip_summed != CSUM_PARTIAL)
            EXPECT_TRUE(segment_verifies(s)) << "segment " << n;
    }
    EXPECT_EQ(n, 3u);
    free_segments(segs);
    kfree_skb(skb);

    skbuff* neither = gso_packet(250, 100, GSO_TCPV4);
    EXPECT_EQ(PTR_ERR(udp_v4_gso_segment(neither, 0)), -EINVAL);
    kfree_skb(neither);
}

TEST_F(UdpOffloadTest, FragmentationComputesTheWholeChecksum)
{
    skbuff* skb = gso_packet(3000, 1480, GSO_UDP_FRAG);
    skbuff* segs = udp_v4_gso_segment(skb, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    // The datagram as it was before cutting carries a checksum valid for all of it.
    unsigned total = 0;
    for (skbuff* s = segs; s; s = s->next)
        total++;
    EXPECT_EQ(total, 3u);
    u16 check = be16_to_cpu(udp_hdr(skb)->check);
    bytes whole = udp_datagram(PEER, LOCAL, 1000, 2000, payload_of(3000));
    EXPECT_EQ(check, get_unaligned_be16(&whole[6]));
    free_segments(segs);
    kfree_skb(skb);

    skbuff* small = gso_packet(1000, 1480, GSO_UDP_FRAG);
    EXPECT_EQ(PTR_ERR(udp_v4_gso_segment(small, 0)), -EINVAL);
    kfree_skb(small);
}

// A received buffer at its IPv4 header with GRO's parse position at the UDP header.
skbuff* gro_packet(const bytes& udp)
{
    bytes ip = ipouttest::ipv4_packet(PEER, LOCAL, 17, 64, false, udp);
    skbuff* skb = alloc_skb(unsigned(ip.size()) + 64, GFP_KERNEL);
    skb_reserve_room(skb, 32);
    memcpy(skb_put(skb, unsigned(ip.size())), ip.data(), ip.size());
    memset(skb->control, 0, sizeof(skb->control));
    skb_reset_network_header(skb);
    gro_cb(skb)->data_offset = 20;
    skb_set_transport_header(skb, 20);
    return skb;
}

int tunnel_gro_calls;
skbuff* tunnel_gro(sock*, list_head*, skbuff*)
{
    tunnel_gro_calls++;
    return nullptr;
}
int tunnel_gro_done(sock*, skbuff*, int) { return 0; }

TEST_F(UdpOffloadTest, AggregationRefusals)
{
    list_head held;
    list_init(&held);
    bytes good = udp_datagram(PEER, LOCAL, 1000, 2000, payload_of(100));

    skbuff* nobody = gro_packet(good);
    EXPECT_EQ(udp_v4_gro_receive(&held, nobody), nullptr);
    EXPECT_EQ(gro_cb(nobody)->flush, 1) << "no socket asked for aggregation: the switch is off";
    kfree_skb(nobody);

    sock* sk = make();
    ASSERT_EQ(bind(sk, LOCAL, 2000), 0);
    int one = 1;
    ASSERT_EQ(udp_option_set(sk, IPPROTO_UDP, UDP_OPT_GRO, reinterpret_cast<char*>(&one), sizeof(one)), 0);

    struct row {
        const char* what;
        bytes udp;
    };
    const row refused[] = {
        {"zero checksum", udp_datagram(PEER, LOCAL, 1000, 2000, payload_of(100), 17, 0)},
        {"bad checksum", udp_datagram(PEER, LOCAL, 1000, 2000, payload_of(100), 17, 0x1234)},
        {"length beyond the packet", udp_datagram(PEER, LOCAL, 1000, 2000, payload_of(100), 17, 0xffffffff, 200)},
        {"no socket on the port", udp_datagram(PEER, LOCAL, 1000, 2001, payload_of(100))},
    };
    for (const row& r : refused) {
        SCOPED_TRACE(r.what);
        skbuff* skb = gro_packet(r.udp);
        EXPECT_EQ(udp_v4_gro_receive(&held, skb), nullptr);
        EXPECT_EQ(gro_cb(skb)->flush, 1);
        kfree_skb(skb);
    }

    skbuff* first = gro_packet(good);
    EXPECT_EQ(udp_v4_gro_receive(&held, first), nullptr) << "the first of a flow starts an aggregate";
    EXPECT_EQ(gro_cb(first)->flush, 0);
    kfree_skb(first);
}

TEST_F(UdpOffloadTest, TunnelSocketsGetOneLayerAndTheirCompletionType)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, LOCAL, 4789), 0);
    udp_sk(sk)->encap_gro_receive = tunnel_gro;
    udp_sk(sk)->encap_gro_complete = tunnel_gro_done;
    udp_encap_enable();
    tunnel_gro_calls = 0;
    list_head held;
    list_init(&held);

    bytes tunnel = udp_datagram(PEER, LOCAL, 1000, 4789, payload_of(60));
    skbuff* skb = gro_packet(tunnel);
    udp_v4_gro_receive(&held, skb);
    EXPECT_EQ(tunnel_gro_calls, 1);
    EXPECT_EQ(gro_cb(skb)->flush, 0);
    kfree_skb(skb);

    skbuff* again = gro_packet(tunnel);
    gro_cb(again)->encap_seen = 1;
    udp_v4_gro_receive(&held, again);
    EXPECT_EQ(tunnel_gro_calls, 1) << "a packet that passed one tunnel is not given to another";
    EXPECT_EQ(gro_cb(again)->flush, 1);
    kfree_skb(again);

    for (bool with_check : {true, false}) {
        SCOPED_TRACE(with_check ? "outer checksum" : "no outer checksum");
        bytes t = with_check ? tunnel : udp_datagram(PEER, LOCAL, 1000, 4789, payload_of(60), 17, 0);
        skbuff* done = gro_packet(t);
        skb_pull(done, 0);
        skb_shinfo(done)->gso_type = GSO_TCPV4;
        EXPECT_EQ(udp_v4_gro_complete(done, 20), 0);
        EXPECT_EQ(skb_shinfo(done)->gso_type, with_check ? 0x800u : 0x400u);
        EXPECT_EQ(done->hdr.encapsulated, 1);
        kfree_skb(done);
    }
    // The switch raised by hand goes down with the case.
    atomic_dec(&udp_encap_needed.enabled);
}

}  // namespace
}  // namespace udptest
