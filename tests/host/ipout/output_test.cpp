// The output path: from ip_local_out to the next hop's neighbour, the DF rule with its
// fragmentation-needed answer, and multicast that must not leave the host.
#include "ipout_fixture.h"

#include <varnu/netfilter.h>

namespace ipouttest {
namespace {

struct OutputTest : Fixture {
    test_route out;
    void SetUp() override
    {
        Fixture::SetUp();
        init_route(out, ip_output_unicast, 0, false);
    }
    void TearDown() override
    {
        EXPECT_EQ(atomic_read(&out.rt.dst.refcnt), 1);
        Fixture::TearDown();
    }
    // A locally built packet on `rt`: header complete but for its length and checksum.
    skbuff* local_packet(ipv4_route* rt, u32 daddr, bool df, size_t payload, u8 ttl = 64)
    {
        bytes p = ipv4_packet(local_addr, daddr, 17, ttl, df, bytes(payload, 0x3c));
        p[2] = p[3] = 0;  // ip_local_out fills these in
        p[10] = p[11] = 0;
        skbuff* skb = buffer_of(p, 64);
        skb_reset_network_header(skb);
        skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst) | 1;
        memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));
        return skb;
    }
};

constexpr u32 DST = addr(10, 0, 0, 20);
constexpr u32 GW = addr(10, 0, 0, 254);

struct hop_case {
    const char* name;
    u8 gateway_family;
    u32 dev_flags;
    u32 key;
};

TEST_F(OutputTest, NextHopIsTheGatewayOrTheDestination)
{
    const hop_case cases[] = {
        {"on link", ROUTE_GW_NONE, 0, DST},
        {"through a gateway", ROUTE_GW_IPV4, 0, GW},
        {"point to point", ROUTE_GW_IPV4, IFACE_POINTOPOINT, GW},
    };
    for (const hop_case& c : cases) {
        SCOPED_TRACE(c.name);
        at_neighbour.clear();
        out.rt.gateway_family = c.gateway_family;
        route_set_gateway4(&out.rt, GW);
        dev->flags = c.dev_flags;
        u64 requests = ip_stat(IP_CNT_OUT_REQUESTS);
        EXPECT_EQ(ip_local_out(&init_net, nullptr, local_packet(&out.rt, DST, false, 100)), 0);
        ASSERT_EQ(at_neighbour.size(), 1u);
        EXPECT_EQ(at_neighbour[0].key, c.key);
        const bytes& b = at_neighbour[0].raw;
        ASSERT_EQ(b.size(), 120u);
        EXPECT_EQ(get_unaligned_be16(&b[2]), 120u) << "total length set on the way out";
        EXPECT_TRUE(checksum_ok(b.data(), 20));
        EXPECT_EQ(ip_stat(IP_CNT_OUT_REQUESTS), requests + 1);
    }
    dev->flags = 0;
}

unsigned post_routing_verdict(void* priv, skbuff*, const nf_hook_state*)
{
    auto* seen = static_cast<std::vector<unsigned>*>(priv);
    seen->push_back(0);
    return seen->size() == 1 ? NF_ACCEPT : NF_DROP;
}

// The unicast output passes the post-routing hook point without a look only while nothing is
// registered there: a registered hook sees each packet, and its drop keeps it off the link.
TEST_F(OutputTest, RegisteredPostRoutingHookSeesUnicastAndItsDropHolds)
{
    std::vector<unsigned> seen;
    nf_hook_ops ops{};
    ops.hook = post_routing_verdict;
    ops.priv = &seen;
    ops.pf = NFPROTO_IPV4;
    ops.hooknum = NF_INET_POST_ROUTING;
    ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
    at_neighbour.clear();
    EXPECT_EQ(ip_local_out(&init_net, nullptr, local_packet(&out.rt, DST, false, 100)), 0);
    EXPECT_EQ(at_neighbour.size(), 1u) << "accepted";
    EXPECT_NE(ip_local_out(&init_net, nullptr, local_packet(&out.rt, DST, false, 100)), 0);
    EXPECT_EQ(at_neighbour.size(), 1u) << "dropped";
    EXPECT_EQ(seen.size(), 2u);
    nf_unregister_net_hook(&init_net, &ops);
    EXPECT_EQ(ip_local_out(&init_net, nullptr, local_packet(&out.rt, DST, false, 100)), 0);
    EXPECT_EQ(at_neighbour.size(), 2u);
    EXPECT_EQ(seen.size(), 2u) << "nothing registered: no hook runs";
}

// The frames a driver without a queue was given.
std::vector<bytes> driver_frames;
int capture_driver(skbuff* skb, net_device*)
{
    driver_frames.push_back(bytes(skb->data, skb->tail));
    kfree_skb(skb);
    return DEV_XMIT_SENT;
}

// A resolved neighbour with a cached link header: the header goes in front of the packet and
// the frame to the driver, whichever hash the table in the ARP slot uses and whether or not
// the header fits one 16-byte block; the first packet, before the header was cached, went
// through the entry's output function.
TEST_F(OutputTest, AResolvedNeighbourSendsItsCachedHeaderInFrontOfThePacket)
{
    struct cached_case {
        const char* name;
        bool arp_hash;
        unsigned hh_len;
        u32 daddr;
    };
    const cached_case cases[] = {
        {"an Ethernet header, the ARP table's hash", true, 14, addr(10, 0, 0, 31)},
        {"an Ethernet header, another table's hash", false, 14, addr(10, 0, 0, 32)},
        {"a header longer than one block", true, 22, addr(10, 0, 0, 33)},
    };
    netdev_driver_ops ops = *dev->ops;
    ops.start_xmit = capture_driver;
    const netdev_driver_ops* saved_ops = dev->ops;
    u32 saved_flags = dev->flags;
    u64 saved_features = dev->features;
    Qdisc* saved_qdisc = dev->tx_queues[0].qdisc;
    dev->ops = &ops;
    dev->flags |= IFACE_UP;
    dev->features |= DEV_FEAT_LLTX;
    dev->tx_queues[0].qdisc = nullptr;  // no queue: straight to the driver
    auto saved_hash = arp.hash;
    for (const cached_case& c : cases) {
        SCOPED_TRACE(c.name);
        arp.hash = c.arp_hash ? arp_neigh_hash : saved_hash;
        at_neighbour.clear();
        driver_frames.clear();
        ASSERT_EQ(ip_local_out(&init_net, nullptr, local_packet(&out.rt, c.daddr, false, 40)), 0);
        ASSERT_EQ(at_neighbour.size(), 1u) << "unresolved: the entry's output function";
        neighbour* n = neigh_lookup(&arp, &c.daddr, dev);
        ASSERT_NE(n, nullptr);
        u8 header[32];
        for (unsigned i = 0; i < c.hh_len; i++)
            header[i] = u8(0xa0 + i);
        unsigned block = c.hh_len <= 16 ? 16 : (c.hh_len + 15) & ~15u;
        memcpy(n->hdr_cache.data + block - c.hh_len, header, c.hh_len);
        n->hdr_cache.hdr_len = c.hh_len;
        n->state = NUD_PERMANENT;
        ASSERT_EQ(ip_local_out(&init_net, nullptr, local_packet(&out.rt, c.daddr, false, 40)), 0);
        EXPECT_EQ(at_neighbour.size(), 1u) << "resolved: not the output function again";
        ASSERT_EQ(driver_frames.size(), 1u);
        const bytes& f = driver_frames[0];
        ASSERT_EQ(f.size(), c.hh_len + 60u);
        EXPECT_EQ(bytes(f.begin(), f.begin() + c.hh_len), bytes(header, header + c.hh_len));
        EXPECT_EQ(f[c.hh_len], 0x45) << "the IPv4 header follows the link header";
        u32 daddr;
        memcpy(&daddr, &f[c.hh_len + 16], 4);
        EXPECT_EQ(daddr, c.daddr);
        neigh_release(n);
    }
    arp.hash = saved_hash;
    dev->tx_queues[0].qdisc = saved_qdisc;
    dev->features = saved_features;
    dev->flags = saved_flags;
    dev->ops = saved_ops;
}

TEST_F(OutputTest, TheSameNextHopReusesItsNeighbour)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(ip_local_out(&init_net, nullptr, local_packet(&out.rt, DST, false, 10)), 0);
    EXPECT_EQ(at_neighbour.size(), 3u);
    EXPECT_EQ(atomic_read(&arp.entries), 1);
}

TEST_F(OutputTest, DfOverTheMtuAnswersFragmentationNeededAndFails)
{
    route_mtu = 1400;
    u64 fails = ip_stat(IP_CNT_FRAG_FAILS);
    skbuff* skb = local_packet(&out.rt, DST, true, 1480);
    // The error goes back to the packet's source, this host, over an output route.
    EXPECT_EQ(ip_local_out(&init_net, nullptr, skb), -EMSGSIZE);
    EXPECT_TRUE(at_neighbour.empty());
    ASSERT_EQ(icmp_out.size(), 1u);
    EXPECT_EQ(icmp_out[0].type(), ICMP_MSG_UNREACHABLE);
    EXPECT_EQ(icmp_out[0].code(), ICMP_UNREACH_NEEDS_FRAG);
    EXPECT_EQ(icmp_out[0].rest(), 1400u);
    EXPECT_EQ(ip_stat(IP_CNT_FRAG_FAILS), fails + 1);

    // At the MTU exactly it goes.
    EXPECT_EQ(ip_local_out(&init_net, nullptr, local_packet(&out.rt, DST, true, 1380)), 0);
    EXPECT_EQ(at_neighbour.size(), 1u);
}

TEST_F(OutputTest, MaximumFragmentSizeForcesFragmentationEvenWhenThePacketFits)
{
    skbuff* skb = local_packet(&out.rt, DST, true, 100);
    skb->hdr.ignore_df = 1;
    ipv4_cb(skb)->frag_max_size = 1600;  // larger than the MTU: DF must be respected
    EXPECT_EQ(ip_local_out(&init_net, nullptr, skb), -EMSGSIZE);
    EXPECT_TRUE(at_neighbour.empty());
    ASSERT_EQ(icmp_out.size(), 1u);
    EXPECT_EQ(icmp_out[0].code(), ICMP_UNREACH_NEEDS_FRAG);
}

// Local listeners: an IPv4 packet handler that counts the looped-back copies.
unsigned looped;
int count_looped(skbuff* skb, net_device*, packet_handler*, net_device*)
{
    looped++;
    kfree_skb(skb);
    return 0;
}

struct loop_case {
    const char* name;
    u32 flags;
    u16 type;
    u32 daddr;
    u8 ttl;
    bool transmitted;
};

TEST_F(OutputTest, MulticastAndBroadcastLoopBackToLocalListeners)
{
    // The looped copies go through the receive softirq.
    softirq_boot_init();
    net_dev_path_init();
    set_bit(DEV_STATE_START, &dev->state);
    packet_handler pt{};
    pt.type = cpu_to_be16(0x0800);
    pt.func = count_looped;
    dev_add_pack(&pt);
    const loop_case cases[] = {
        {"multicast", ROUTE_F_MULTICAST, RTN_MULTICAST, addr(224, 0, 0, 9), 1, true},
        {"multicast with TTL 0 stays on the host", ROUTE_F_MULTICAST, RTN_MULTICAST, addr(224, 0, 0, 9), 0, false},
        {"broadcast", ROUTE_F_BROADCAST, RTN_BROADCAST, addr(10, 0, 0, 255), 1, true},
    };
    for (const loop_case& c : cases) {
        SCOPED_TRACE(c.name);
        looped = 0;
        at_neighbour.clear();
        init_route(out, ip_output_multicast, c.flags, false);
        out.rt.route_type = c.type;
        u64 mc = ip_stat(IP_CNT_OUT_MCAST_PKTS) + ip_stat(IP_CNT_OUT_BCAST_PKTS);
        EXPECT_EQ(ip_local_out(&init_net, nullptr, local_packet(&out.rt, c.daddr, false, 20, c.ttl)), 0);
        EXPECT_EQ(looped, 1u) << "one copy for the local listeners";
        EXPECT_EQ(at_neighbour.size(), c.transmitted ? 1u : 0u);
        EXPECT_EQ(ip_stat(IP_CNT_OUT_MCAST_PKTS) + ip_stat(IP_CNT_OUT_BCAST_PKTS), mc + (c.transmitted ? 1 : 0));
    }
    dev_remove_pack(&pt);
    clear_bit(DEV_STATE_START, &dev->state);
    set_softirq_pending(0);
}

}  // namespace
}  // namespace ipouttest
