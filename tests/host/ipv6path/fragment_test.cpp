// Fragmentation of an output packet on a route of a given MTU: the fragments' sizes, their
// shared identification, where the fragment header goes in a chain of extension headers,
// and that reassembly gives the datagram back; the copying path and the fragment-list path
// must send the same bytes.
#include "v6_fixture.h"

#include <net/dst.h>
#include <net/flow_dissector.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ipv6_frag.h>
#include <host_hooks.h>
#include <net/net_sysctl.h>
#include <varnu/errno.h>

#include <optional>

namespace varnu::ipv6pathtest {
namespace {

class FragmentTest : public V6Test {
protected:
    static inline unsigned mtu = 1500;

    dst_family_ops ops{};
    ipv6_route rt{};
    std::vector<octets> frames;

    static unsigned path_mtu(const dst*) { return mtu; }

    void SetUp() override
    {
        V6Test::SetUp();
        ops.path_mtu = path_mtu;
        rt.dst.family_ops = &ops;
        rt.dst.netdev = &d0.dev;
        atomic_set(&rt.dst.refcnt, 1);
        frames_out = &frames;
        mtu = 1500;
    }

    skbuff* outgoing(const octets& bytes, unsigned headroom = 64)
    {
        skbuff* skb = alloc_skb(headroom + unsigned(bytes.size()), GFP_KERNEL);
        skb_reserve_room(skb, headroom);
        memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        skb_reset_network_header(skb);
        memset(skb->control, 0, sizeof(skb->control));
        skb->dst_ref = reinterpret_cast<unsigned long>(&rt.dst) | 1ul;  // borrowed
        skb->dev = &d0.dev;
        skb->hdr.ignore_df = 1;  // a local send that may be fragmented here
        return skb;
    }

    // The fragmentable part of each frame, after its fragment header at `fh_off`.
    static u32 ident(const octets& f, unsigned fh_off) { return get_unaligned_be32(&f[fh_off + 4]); }
    static unsigned offset_of(const octets& f, unsigned fh_off) { return get_unaligned_be16(&f[fh_off + 2]) & 0xfff8; }
    static bool more(const octets& f, unsigned fh_off) { return get_unaligned_be16(&f[fh_off + 2]) & 1; }
};

TEST_F(FragmentTest, UdpDatagramOverAnEthernetMtu)
{
    octets udp = payload(3008);  // an 8-byte header and 3000 data bytes
    octets whole = v6_bytes({.nexthdr = NEXTHDR_UDP, .chain = udp});
    ASSERT_EQ(ip6_fragment_and_send(&init_net, nullptr, outgoing(whole), capture_frame), 0);
    ASSERT_EQ(frames.size(), 3u);
    const unsigned carried[] = {1448, 1448, 112};
    unsigned at = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        const octets& f = frames[i];
        EXPECT_EQ(f.size(), 48 + carried[i]) << i;
        EXPECT_EQ(f[6], NEXTHDR_FRAGMENT);
        EXPECT_EQ(f[40], NEXTHDR_UDP);
        EXPECT_EQ(get_unaligned_be16(&f[4]), f.size() - 40);
        EXPECT_EQ(offset_of(f, 40), at);
        EXPECT_EQ(more(f, 40), i + 1 < frames.size());
        EXPECT_NE(ident(f, 40), 0u);
        EXPECT_EQ(ident(f, 40), ident(frames[0], 40));
        EXPECT_TRUE(std::equal(f.begin() + 48, f.end(), udp.begin() + at));
        at += carried[i];
    }
    EXPECT_EQ(counter(IP_CNT_FRAG_CREATES), 3u);
    EXPECT_EQ(counter(IP_CNT_FRAG_OKS), 1u);
}

TEST_F(FragmentTest, LargestReceivedFragmentSetsTheSize)
{
    octets whole = v6_bytes({.nexthdr = NEXTHDR_UDP, .chain = payload(3000)});
    skbuff* skb = outgoing(whole);
    inet6_cb(skb)->max_frag_size = 1000;  // below the minimum: the minimum MTU is used
    ASSERT_EQ(ip6_fragment_and_send(&init_net, nullptr, skb, capture_frame), 0);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].size(), 1280u);
    EXPECT_EQ(frames[1].size(), 1280u);
}

TEST_F(FragmentTest, FragmentHeaderFollowsTheRoutingHeader)
{
    // Hop-by-hop, routing (spent), destination options, then 2000 bytes of UDP.
    octets rt0(24, 0);
    rt0[0] = NEXTHDR_DEST, rt0[1] = 2;
    octets chain = cat({opthdr(NEXTHDR_ROUTING, {}), rt0, opthdr(NEXTHDR_UDP, {}), payload(2000)});
    octets whole = v6_bytes({.nexthdr = NEXTHDR_HOP, .chain = chain});
    ASSERT_EQ(ip6_fragment_and_send(&init_net, nullptr, outgoing(whole), capture_frame), 0);
    ASSERT_EQ(frames.size(), 2u);
    for (const octets& f : frames) {
        EXPECT_EQ(f[6], NEXTHDR_HOP);
        EXPECT_EQ(f[40], NEXTHDR_ROUTING);
        EXPECT_EQ(f[48], NEXTHDR_FRAGMENT) << "the routing header names the fragment header";
        EXPECT_EQ(f[72], NEXTHDR_DEST) << "the fragment header names the destination options";
    }
    EXPECT_EQ(frames[0][80], NEXTHDR_UDP) << "the destination options travel in the first fragment";
}

TEST_F(FragmentTest, RefusedWhenTooBigAndNotToBeFragmented)
{
    octets whole = v6_bytes({.nexthdr = NEXTHDR_UDP, .chain = payload(2000)});
    skbuff* skb = outgoing(whole);
    inet6_cb(skb)->max_frag_size = 1600;  // a received fragment larger than the MTU
    EXPECT_EQ(ip6_fragment_and_send(&init_net, nullptr, skb, capture_frame), -EMSGSIZE);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(counter(IP_CNT_FRAG_FAILS), 1u);

    skb = outgoing(whole);
    skb->hdr.ignore_df = 0;  // forwarded: only the source may fragment
    EXPECT_EQ(ip6_fragment_and_send(&init_net, nullptr, skb, capture_frame), -EMSGSIZE);
    EXPECT_TRUE(frames.empty());

    // Headers that leave no room for eight bytes of data.
    mtu = 1280;
    octets big_hbh = opthdr(NEXTHDR_UDP, {}, 154);  // 1240 bytes
    skb = outgoing(v6_bytes({.nexthdr = NEXTHDR_HOP, .chain = cat({big_hbh, payload(100)})}));
    EXPECT_EQ(ip6_fragment_and_send(&init_net, nullptr, skb, capture_frame), -EMSGSIZE);
    EXPECT_EQ(counter(IP_CNT_FRAG_FAILS), 3u);
}

TEST_F(FragmentTest, ReassemblyGivesTheDatagramBack)
{
    octets whole = v6_bytes({.nexthdr = NEXTHDR_UDP, .chain = payload(4000)});
    ASSERT_EQ(ip6_fragment_and_send(&init_net, nullptr, outgoing(whole), capture_frame), 0);
    std::optional<octets> out;
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        skbuff* skb = at_handler(*it);
        int r = ipv6_fragment_rcv(skb);
        if (r == 1) {
            out = octets(skb->len + unsigned(skb->data - skb_network_header(skb)));
            EXPECT_EQ(skb_copy_bits(skb, skb_network_offset(skb), out->data(), int(out->size())), 0);
            kfree_skb(skb);
        }
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, whole);
    rcu_barrier();  // the completed queue's record goes after a grace period
}

TEST_F(FragmentTest, FragmentListGoesOutAsTheCopyingPathWould)
{
    octets udp = payload(3008);
    octets whole = v6_bytes({.nexthdr = NEXTHDR_UDP, .chain = udp});
    // The head holds the header and 1448 bytes, two members the rest, each with room for
    // the copied header in front.
    skbuff* head = outgoing(octets(whole.begin(), whole.begin() + 40 + 1448), 128);
    hang_fragment_list(head, whole, 40 + 1448, {1448u, 112u});
    ASSERT_EQ(ip6_fragment_and_send(&init_net, nullptr, head, capture_frame), 0);
    std::vector<octets> listed = frames;
    frames.clear();
    ASSERT_EQ(ip6_fragment_and_send(&init_net, nullptr, outgoing(whole), capture_frame), 0);
    ASSERT_EQ(listed.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        // Identifications differ between the two sends; everything else is equal.
        put_unaligned_be32(0, &listed[i][44]);
        put_unaligned_be32(0, &frames[i][44]);
        EXPECT_EQ(listed[i], frames[i]) << i;
    }
}

}  // namespace
}  // namespace varnu::ipv6pathtest

namespace varnu::ipv6pathtest {
namespace {

// ip6_xmit over the same route: the fixed header it builds and the automatic flow labels.
class XmitTest : public FragmentTest {
protected:
    ipv6_flow flow{};

    void SetUp() override
    {
        FragmentTest::SetUp();
        rt.dst.output_fn = capture_frame;
        flow.protocol = NEXTHDR_UDP;
        in6_addr s = global(1), t = global(9);
        memcpy(flow.saddr, &s, 16);
        memcpy(flow.daddr, &t, 16);
        init_net.ipv6.sysctl.auto_flowlabels = 0;
        init_net.ipv6.sysctl.flowlabel_state_ranges = 0;
        ipv6_dev_settings* all = init_net.ipv6.conf_all;
        saved_all = all;
        all_settings.hop_limit = 64;
        init_net.ipv6.conf_all = &all_settings;
    }
    void TearDown() override
    {
        init_net.ipv6.conf_all = saved_all;
        FragmentTest::TearDown();
    }
    ipv6_dev_settings all_settings{};
    ipv6_dev_settings* saved_all = nullptr;

    // The label of the header sent for a 100-byte payload.
    u32 send(u32 hash = 0)
    {
        skbuff* skb = outgoing(payload(100), 128);
        skb->hdr.hash = hash;
        EXPECT_EQ(ip6_xmit(nullptr, skb, &flow, 0, nullptr, 0x2e, 0), 0);
        EXPECT_FALSE(frames.empty());
        return frames.empty() ? ~0u : get_unaligned_be32(frames.back().data()) & 0xfffff;
    }
};

TEST_F(XmitTest, HeaderOfAConnectedSend)
{
    EXPECT_EQ(send(), 0u);
    const octets& f = frames.back();
    EXPECT_EQ(f.size(), 140u);
    EXPECT_EQ(f[0] >> 4, 6);
    EXPECT_EQ(ipv6_get_dsfield(reinterpret_cast<const ipv6_hdr*>(f.data())), 0x2e);
    EXPECT_EQ(get_unaligned_be16(&f[4]), 100);
    EXPECT_EQ(f[6], NEXTHDR_UDP);
    EXPECT_EQ(f[7], 64) << "the all-devices hop limit without a route or device value";
    EXPECT_EQ(memcmp(&f[24], flow.daddr, 16), 0);
    EXPECT_EQ(counter(IP_CNT_OUT_REQUESTS), 1u);
}

TEST_F(XmitTest, FlowLabels)
{
    flow.flowlabel = cpu_to_be32(0x12345);
    init_net.ipv6.sysctl.auto_flowlabels = 1;
    EXPECT_EQ(send(), 0x12345u) << "the flow's own label wins";
    flow.flowlabel = 0;
    EXPECT_EQ(send(0xabcd1234), 0x4abcdu) << "the hash rotated by 16 bits, cut to 20";
    init_net.ipv6.sysctl.flowlabel_state_ranges = 1;
    EXPECT_EQ(send(0xabcd1234), 0xcabcdu);
    init_net.ipv6.sysctl.auto_flowlabels = 2;  // only for sockets that ask
    EXPECT_EQ(send(0xabcd1234), 0u);
    init_net.ipv6.sysctl.auto_flowlabels = 3;
    u32 from_flow = send(0);
    EXPECT_EQ(from_flow, send(0)) << "the flow's hash is stable";
}

TEST_F(XmitTest, TooBigWithoutLeaveToFragment)
{
    mtu = 100;
    skbuff* skb = outgoing(payload(100), 128);
    skb->hdr.ignore_df = 0;
    EXPECT_EQ(ip6_xmit(nullptr, skb, &flow, 0, nullptr, 0, 0), -EMSGSIZE);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(counter(IP_CNT_FRAG_FAILS), 1u);
}

}  // namespace
}  // namespace varnu::ipv6pathtest
