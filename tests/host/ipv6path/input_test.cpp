// The receive path: validation of the fixed header and its address rules, trimming to the
// payload length, the counters on the namespace and the device, and local delivery through
// the protocol table (unknown next headers, resubmission, an upper layer after a terminal
// one). Packets arrive on a device with an IPv6 record and a route of the case's own whose
// input function records them.
#include "v6_fixture.h"

#include <net/dst.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <varnu/netdev_path.h>

namespace varnu::ipv6pathtest {
namespace {

class InputTest : public V6Test {
protected:
    static inline std::vector<skbuff*>* routed = nullptr;

    inet6_dev idev{};
    ipv6_stats_block dev_stats{};
    ipv6_route rt{};
    std::vector<skbuff*> packets;

    static int record_route(skbuff* skb)
    {
        routed->push_back(skb);
        return 0;
    }

    void SetUp() override
    {
        V6Test::SetUp();
        idev.net_dev = &d0.dev;
        idev.stats = &dev_stats;
        d0.dev.ip6_state = &idev;
        rt.dst.input_fn = record_route;
        rt.dst.netdev = &d0.dev;
        atomic_set(&rt.dst.refcnt, 1);
        routed = &packets;
    }
    void TearDown() override
    {
        for (skbuff* s : packets)
            kfree_skb(s);
        d0.dev.ip6_state = nullptr;
        V6Test::TearDown();
    }

    // The handler's verdict: 1 taken (to the route), else dropped.
    int receive(const octets& bytes, unsigned pkttype = PKT_HOST, net_device* dev = nullptr)
    {
        skbuff* skb = alloc_skb(64 + unsigned(bytes.size()), GFP_KERNEL);
        skb_reserve_room(skb, 64);
        memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        skb_reset_network_header(skb);
        skb->dev = dev ? dev : &d0.dev;
        skb->hdr.pkttype = pkttype & 7;
        skb->dst_ref = reinterpret_cast<unsigned long>(&rt.dst) | 1ul;
        size_t before = packets.size();
        (void)ipv6_packet_rcv(skb, skb->dev, &ipv6_packet_handler, skb->dev);
        return packets.size() > before ? 1 : 0;
    }
};

TEST_F(InputTest, HeaderAndAddressRules)
{
    octets good = v6_bytes({.nexthdr = NEXTHDR_UDP, .chain = payload(8)});
    octets short_one(good.begin(), good.begin() + 39);
    octets v4 = good;
    v4[0] = 0x40;
    struct {
        const char* name;
        octets bytes;
        unsigned pkttype;
        int taken;
        ip_counter counted;
    } cases[] = {
        {"a whole header", good, PKT_HOST, 1, IP_CNT_IN_DELIVERS},
        {"39 bytes", short_one, PKT_HOST, 0, IP_CNT_IN_HDR_ERRORS},
        {"version 4", v4, PKT_HOST, 0, IP_CNT_IN_HDR_ERRORS},
        {"to another host: not even received", good, PKT_OTHERHOST, 0, IP_CNT_IN_RECEIVES},
        {"loopback source on Ethernet", v6_bytes({.chain = payload(8), .saddr = in6addr_loopback}), PKT_HOST, 0,
         IP_CNT_IN_HDR_ERRORS},
        {"interface-local group on Ethernet", v6_bytes({.chain = payload(8), .daddr = group(0x01, 1)}), PKT_MULTICAST,
         0, IP_CNT_IN_HDR_ERRORS},
        {"interface-local group looped back", v6_bytes({.chain = payload(8), .daddr = group(0x01, 1)}), PKT_LOOPBACK,
         1, IP_CNT_IN_DELIVERS},
        {"group of scope 0", v6_bytes({.chain = payload(8), .daddr = group(0x00, 1)}), PKT_MULTICAST, 0,
         IP_CNT_IN_HDR_ERRORS},
        {"multicast source", v6_bytes({.chain = payload(8), .saddr = group(0x0e, 1)}), PKT_HOST, 0,
         IP_CNT_IN_HDR_ERRORS},
        {"payload longer than the packet", v6_bytes({.chain = payload(8), .payload_len = 9}), PKT_HOST, 0,
         IP_CNT_IN_TRUNCATED_PKTS},
    };
    u64 octets_in = 0;
    for (auto& c : cases) {
        u64 before = counter(c.counted);
        EXPECT_EQ(receive(c.bytes, c.pkttype), c.taken) << c.name;
        if (!c.taken)
            EXPECT_EQ(counter(c.counted), before + (c.pkttype == PKT_OTHERHOST ? 0 : 1)) << c.name;
        if (c.pkttype != PKT_OTHERHOST)
            octets_in += c.bytes.size();
    }
    // Every packet but the one for another host was counted in, with its octets, on the
    // device as well.
    EXPECT_EQ(counter(IP_CNT_IN_RECEIVES), 9u);
    EXPECT_EQ(dev_stats.counters[IP_CNT_IN_RECEIVES], 9u);
    EXPECT_EQ(counter(IP_CNT_IN_OCTETS), octets_in);
    EXPECT_EQ(dev_stats.counters[IP_CNT_IN_OCTETS], octets_in);
}

TEST_F(InputTest, UnicastInLinkMulticastFollowsTheSetting)
{
    octets unicast = v6_bytes({.chain = payload(8)});
    EXPECT_EQ(receive(unicast, PKT_MULTICAST), 1);
    idev.conf.drop_unicast_in_l2_multicast = 1;
    EXPECT_EQ(receive(unicast, PKT_MULTICAST), 0);
    EXPECT_EQ(receive(unicast, PKT_HOST), 1);
}

TEST_F(InputTest, WithoutAnIpv6RecordOrDisabledNothingIsTaken)
{
    octets p = v6_bytes({.chain = payload(8)});
    idev.conf.disable_ipv6 = 1;
    EXPECT_EQ(receive(p), 0);
    EXPECT_EQ(counter(IP_CNT_IN_DISCARDS), 1u);
    EXPECT_EQ(receive(p, PKT_HOST, &d1.dev), 0);
    EXPECT_EQ(counter(IP_CNT_IN_DISCARDS), 2u);
    // Refused before the header was read: each still counted in with its octets (the first on
    // its device as well), and on no ECN counter.
    EXPECT_EQ(counter(IP_CNT_IN_RECEIVES), 2u);
    EXPECT_EQ(counter(IP_CNT_IN_OCTETS), 2 * p.size());
    EXPECT_EQ(dev_stats.counters[IP_CNT_IN_RECEIVES], 1u);
    EXPECT_EQ(dev_stats.counters[IP_CNT_IN_DISCARDS], 1u);
    for (unsigned c = IP_CNT_IN_NO_ECT_PKTS; c <= IP_CNT_IN_CE_PKTS; c++)
        EXPECT_EQ(counter(ip_counter(c)), 0u) << c;
}

TEST_F(InputTest, TrimmedToThePayloadLength)
{
    // Link-layer padding after a header-only TCP segment of payload length 0... and after 8 bytes.
    octets zero = v6_bytes({.nexthdr = NEXTHDR_TCP, .chain = payload(30), .payload_len = 0});
    ASSERT_EQ(receive(zero), 1);
    EXPECT_EQ(packets.back()->len, 40u);
    octets padded = v6_bytes({.chain = payload(30), .payload_len = 8});
    ASSERT_EQ(receive(padded), 1);
    EXPECT_EQ(packets.back()->len, 48u);
    // With hop-by-hop and payload length 0 the jumbo option decides: none here, so the
    // packet keeps its length.
    octets hbh = v6_bytes({.nexthdr = NEXTHDR_HOP, .chain = cat({opthdr(NEXTHDR_UDP, {}), payload(8)}), .payload_len = 0});
    ASSERT_EQ(receive(hbh), 1);
    EXPECT_EQ(packets.back()->len, 56u);
    EXPECT_EQ(inet6_cb(packets.back())->nexthdr_off, 40);
}

TEST_F(InputTest, EcnCountersByTheHeaderBits)
{
    for (u8 ecn : {0, 1, 2, 3, 3})
        EXPECT_EQ(receive(v6_bytes({.chain = payload(8), .tclass = ecn})), 1);
    EXPECT_EQ(counter(IP_CNT_IN_NO_ECT_PKTS), 1u);
    EXPECT_EQ(counter(IP_CNT_IN_ECT1_PKTS), 1u);
    EXPECT_EQ(counter(IP_CNT_IN_ECT0_PKTS), 1u);
    EXPECT_EQ(counter(IP_CNT_IN_CE_PKTS), 2u);
}

TEST_F(InputTest, ListsKeepTheirOrderAcrossRoutesAndDevices)
{
    ipv6_route other{};
    other.dst.input_fn = record_route;
    other.dst.netdev = &d0.dev;
    atomic_set(&other.dst.refcnt, 1);
    octets bad = v6_bytes({.chain = payload(8)});
    bad[0] = 0x40;
    struct {
        octets bytes;
        dst* route;
        net_device* dev;
    } arriving[] = {
        {v6_bytes({.chain = payload(1)}), &rt.dst, &d0.dev},
        {v6_bytes({.chain = payload(2)}), &rt.dst, &d0.dev},
        {bad, &rt.dst, &d0.dev},
        {v6_bytes({.chain = payload(3)}), &other.dst, &d0.dev},
        {v6_bytes({.chain = payload(4)}), &rt.dst, &d1.dev},  // no IPv6 record: discarded
        {v6_bytes({.chain = payload(5)}), &rt.dst, &d0.dev},
    };
    list_head list;
    list_init(&list);
    for (auto& a : arriving) {
        skbuff* skb = alloc_skb(64 + unsigned(a.bytes.size()), GFP_KERNEL);
        skb_reserve_room(skb, 64);
        memcpy(skb_put(skb, unsigned(a.bytes.size())), a.bytes.data(), a.bytes.size());
        skb_reset_network_header(skb);
        skb->dev = a.dev;
        skb->hdr.pkttype = PKT_HOST;
        skb->dst_ref = reinterpret_cast<unsigned long>(a.route) | 1ul;
        list_push_back(skb_list_link(skb), &list);
    }
    ipv6_packet_list_rcv(&list, &ipv6_packet_handler, &d0.dev);
    EXPECT_TRUE(list_empty(&list));
    // The payload lengths tell the packets apart: 1, 2, 3 and 5 reach their routes in order.
    std::vector<std::pair<unsigned, dst*>> seen;
    for (skbuff* s : packets)
        seen.push_back({s->len - 40, skb_dst(s)});
    std::vector<std::pair<unsigned, dst*>> want = {{1, &rt.dst}, {2, &rt.dst}, {3, &other.dst}, {5, &rt.dst}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(counter(IP_CNT_IN_HDR_ERRORS), 1u);
    EXPECT_EQ(counter(IP_CNT_IN_DISCARDS), 1u);
    for (skbuff* s : packets)
        skb_dst_drop(s);  // `other` ends with the case
}

// Local delivery over protocol records of the cases' own in slots nothing of this build
// takes: 254 and 252 are upper layers (252 resubmits as `resubmit_as` when set), 253 stays
// empty.
constexpr u8 UPPER_A = 254;
constexpr u8 UPPER_B = 252;
constexpr u8 UNASSIGNED = 253;

struct delivery_log {
    std::vector<std::pair<int, unsigned>> calls;  // (slot, data offset from the network header)
    std::vector<unsigned> lens;                    // each call's bytes from its data on
    int resubmit_as = 0;
};
delivery_log* dlog = nullptr;

int upper_a(skbuff* skb)
{
    dlog->calls.push_back({UPPER_A, unsigned(skb->data - skb_network_header(skb))});
    dlog->lens.push_back(skb->len);
    if (dlog->resubmit_as)
        return dlog->resubmit_as;
    consume_skb(skb);
    return 0;
}
int upper_b(skbuff* skb)
{
    dlog->calls.push_back({UPPER_B, unsigned(skb->data - skb_network_header(skb))});
    consume_skb(skb);
    return 0;
}
const inet6_protocol upper_a_rec = {.rcv_handler = upper_a, .flags = INET6_PROTO_TERMINAL};
const inet6_protocol upper_b_rec = {.rcv_handler = upper_b, .flags = INET6_PROTO_TERMINAL};

class DeliveryTest : public V6Test {
protected:
    delivery_log log_;

    void SetUp() override
    {
        V6Test::SetUp();
        static const bool installed = inet6_add_protocol(&upper_a_rec, UPPER_A) == 0 &&
                                      inet6_add_protocol(&upper_b_rec, UPPER_B) == 0 && ipv6_exthdrs_register() == 0;
        ASSERT_TRUE(installed);
        dlog = &log_;
    }
    void deliver(const v6_packet& p) { ip6_deliver_to_protocol(&init_net, received(v6_bytes(p)), 0, false); }
};

TEST_F(DeliveryTest, ExtensionHeadersWalkedToTheUpperLayer)
{
    deliver({.nexthdr = NEXTHDR_DEST, .chain = cat({opthdr(UPPER_A, {}), payload(8)})});
    ASSERT_EQ(log_.calls.size(), 1u);
    EXPECT_EQ(log_.calls[0], std::make_pair(int(UPPER_A), 48u));
    EXPECT_EQ(log_.lens, std::vector<unsigned>{8u}) << "the headers are pulled off the length as well";
    EXPECT_EQ(counter(IP_CNT_IN_DELIVERS), 1u);
}

TEST_F(DeliveryTest, UnassignedNextHeaderIsAnUnknownProtocol)
{
    u64 before = counter(IP_CNT_IN_UNKNOWN_PROTOS);
    deliver({.nexthdr = UNASSIGNED, .chain = payload(8)});
    EXPECT_EQ(counter(IP_CNT_IN_UNKNOWN_PROTOS), before + 1);
    EXPECT_EQ(counter(IP_CNT_IN_DELIVERS), 0u);
    EXPECT_TRUE(log_.calls.empty());
}

TEST_F(DeliveryTest, UpperLayerResubmitsAsAnotherProtocol)
{
    log_.resubmit_as = UPPER_B;
    deliver({.nexthdr = UPPER_A, .chain = payload(16)});
    ASSERT_EQ(log_.calls.size(), 2u);
    EXPECT_EQ(log_.calls[1].first, UPPER_B);
    EXPECT_EQ(log_.calls[1].second, log_.calls[0].second) << "no pull between the two";
    EXPECT_EQ(counter(IP_CNT_IN_DELIVERS), 1u);
}

TEST_F(DeliveryTest, NoExtensionHeaderAfterAnUpperLayer)
{
    log_.resubmit_as = NEXTHDR_DEST;
    deliver({.nexthdr = UPPER_A, .chain = payload(16)});
    EXPECT_EQ(log_.calls.size(), 1u);
    EXPECT_EQ(counter(IP_CNT_IN_DISCARDS), 1u);
}

TEST_F(DeliveryTest, GroupNotJoinedHearsOnlyMld)
{
    // The device has joined no group: an upper layer to a group is refused.
    deliver({.nexthdr = UPPER_A, .chain = payload(8), .daddr = group(0x0e, 5)});
    EXPECT_TRUE(log_.calls.empty());
    EXPECT_EQ(counter(IP_CNT_IN_DISCARDS), 1u);
}

}  // namespace
}  // namespace varnu::ipv6pathtest
