// After the header checks: routing a received packet (reverse-path refusals, options and
// source routes, route-type counters), delivery to the transport registered for the
// protocol (resubmission, protocol unreachable), and list reception keeping arrival order.
#include "ip_fixture.h"
#include "peers.h"

#include <net/inetdevice.h>
#include <net/protocol.h>
#include <uapi/varnu/icmp.h>

namespace varnu::iptest {

namespace {

class DeliveryTest : public IpTest {
protected:
    void SetUp() override
    {
        IpTest::SetUp();
        peers = {};
    }
    void TearDown() override
    {
        peers = {};
        IpTest::TearDown();
    }
    // A checked packet, as the receive path has it after the pre-routing hook.
    skbuff* checked(const packet_spec& s = {})
    {
        skbuff* skb = ip_receive_check_header(packet(s), &init_net);
        EXPECT_NE(skb, nullptr);
        return skb;
    }
};

// Transports that record what they were handed.
struct transport_log {
    static inline std::vector<std::pair<int, skbuff*>> calls;
};
int tunnel_handler(skbuff* skb)
{
    transport_log::calls.push_back({4, skb});
    return -4;  // unwrapped: deliver again as protocol 4
}
int inner_handler(skbuff* skb)
{
    transport_log::calls.push_back({5, skb});
    kfree_skb(skb);
    return 0;
}
const inet_protocol tunnel_proto = {.handler = tunnel_handler, .no_policy = 1, .netns_ok = 1};
const inet_protocol inner_proto = {.handler = inner_handler, .no_policy = 1, .netns_ok = 1};

constexpr unsigned char OUTER = 251, INNER = 4;

TEST_F(DeliveryTest, NegativeHandlerResultResubmitsAsThatProtocol)
{
    transport_log::calls.clear();
    ASSERT_EQ(inet_add_protocol(&tunnel_proto, OUTER), 0);
    ASSERT_EQ(inet_add_protocol(&inner_proto, INNER), 0);
    skbuff* skb = checked();
    ip_deliver_to_protocol(&init_net, skb, OUTER);
    ASSERT_EQ(transport_log::calls.size(), 2u);
    EXPECT_EQ(transport_log::calls[0], std::make_pair(4, skb));
    EXPECT_EQ(transport_log::calls[1], std::make_pair(5, skb)) << "the same packet, as protocol 4";
    EXPECT_EQ(counter(IP_CNT_IN_DELIVERS), 1u);
    EXPECT_TRUE(peers.icmp.empty());
    EXPECT_EQ(inet_del_protocol(&tunnel_proto, OUTER), 0);
    EXPECT_EQ(inet_del_protocol(&inner_proto, INNER), 0);
}

TEST_F(DeliveryTest, UnclaimedProtocolIsAnsweredOnce)
{
    packet_spec s;
    s.protocol = 250;
    test_route local;
    skbuff* skb = checked(s);
    local.attach(skb);
    EXPECT_EQ(ip_deliver_local(skb), 0);
    ASSERT_EQ(peers.icmp.size(), 1u);
    EXPECT_EQ(peers.icmp[0].type, ICMP_MSG_UNREACHABLE);
    EXPECT_EQ(peers.icmp[0].code, ICMP_UNREACH_PROTOCOL);
    EXPECT_EQ(peers.icmp[0].info, 0u);
    EXPECT_EQ(counter(IP_CNT_IN_UNKNOWN_PROTOS), 1u);
    EXPECT_EQ(counter(IP_CNT_IN_DELIVERS), 0u);
}

TEST_F(DeliveryTest, ReversePathRefusalIsCountedAndDropped)
{
    peers.route_error = -EXDEV;
    skbuff* skb = checked();
    EXPECT_EQ(ip_receive_route_packet(&init_net, skb, &d0.dev), 1);
    EXPECT_EQ(ext_counter_read(&init_net, EXT_CNT_IP_REVERSE_PATH_FILTER), 1u);

    peers.route_error = -EINVAL;  // any other refusal: dropped, not counted there
    skb = checked();
    EXPECT_EQ(ip_receive_route_packet(&init_net, skb, &d0.dev), 1);
    EXPECT_EQ(ext_counter_read(&init_net, EXT_CNT_IP_REVERSE_PATH_FILTER), 1u);
}

TEST_F(DeliveryTest, GroupRoutesCountTheirPackets)
{
    test_route mcast(RTN_MULTICAST), bcast(RTN_BROADCAST);
    struct {
        test_route* rt;
        ip_counter pkts, octets;
    } cases[] = {{&mcast, IP_CNT_IN_MCAST_PKTS, IP_CNT_IN_MCAST_OCTETS},
                 {&bcast, IP_CNT_IN_BCAST_PKTS, IP_CNT_IN_BCAST_OCTETS}};
    for (auto& c : cases) {
        peers.route = &c.rt->rt;
        skbuff* skb = checked();
        ASSERT_EQ(ip_receive_continue(&init_net, nullptr, skb), 0);
        EXPECT_EQ(counter(c.pkts), 1u);
        EXPECT_EQ(counter(c.octets), 28u);
        EXPECT_EQ(c.rt->packets.size(), 1u) << "handed to the route's input operation";
    }
}

TEST_F(DeliveryTest, BadOptionsOfARoutedPacketAreRefused)
{
    test_route local;
    peers.route = &local.rt;
    packet_spec s;
    s.options = {IPOPT_RR, 7, 3, 0, 0, 0, 0, IPOPT_END};
    EXPECT_EQ(ip_receive_continue(&init_net, nullptr, checked(s)), 1);
    EXPECT_EQ(counter(IP_CNT_IN_HDR_ERRORS), 1u);
    ASSERT_EQ(peers.icmp.size(), 1u);
    EXPECT_EQ(peers.icmp[0].type, ICMP_MSG_PARAM_PROBLEM);
    EXPECT_EQ(peers.icmp[0].info, 22u << 24) << "points at the pointer byte";
    EXPECT_TRUE(local.packets.empty());
}

TEST_F(DeliveryTest, SourceRouteNeedsItToBeAccepted)
{
    in_device idev{};
    d0.dev.ip_ptr = &idev;  // accept_source_route is off: refused
    idev.conf.values[IPV4_CONF_LOG_MARTIANS - 1] = 1;
    test_route local;
    peers.route = &local.rt;
    packet_spec s;
    s.options = {IPOPT_LSRR, 7, 4, 10, 5, 5, 5, IPOPT_END};
    EXPECT_EQ(ip_receive_continue(&init_net, nullptr, checked(s)), 1);
    EXPECT_TRUE(local.packets.empty());
    EXPECT_NE(log.find("IPv4: source route option 10.0.0.1 -> 10.0.0.2\n"), std::string::npos) << log;
    d0.dev.ip_ptr = nullptr;
}

TEST_F(DeliveryTest, StrictSourceRouteToAnotherHostIsAParameterProblem)
{
    test_route unicast(RTN_UNICAST);
    peers.route = &unicast.rt;
    packet_spec s;
    s.options = {IPOPT_SSRR, 7, 4, 10, 5, 5, 5, IPOPT_END};
    EXPECT_EQ(ip_receive_continue(&init_net, nullptr, checked(s)), 1);
    ASSERT_EQ(peers.icmp.size(), 1u);
    EXPECT_EQ(peers.icmp[0].type, ICMP_MSG_PARAM_PROBLEM);
    EXPECT_EQ(peers.icmp[0].info, 16u << 24);
    EXPECT_TRUE(unicast.packets.empty());
}

TEST_F(DeliveryTest, LooseSourceRouteThroughThisHostIsFollowedAndForwarded)
{
    const u32 us = addr(10, 0, 0, 2), next = addr(10, 5, 5, 5);
    peers.local_addr = us;
    test_route local(RTN_LOCAL), onward(RTN_UNICAST);
    onward.rt.dst.netdev = &d0.dev;
    peers.route = &local.rt;
    peers.routes = {{next, &onward.rt}};
    packet_spec s;
    s.daddr = us;
    s.options = {IPOPT_LSRR, 11, 4, 10, 5, 5, 5, 10, 6, 6, 6, IPOPT_END};
    ASSERT_EQ(ip_receive_continue(&init_net, nullptr, checked(s)), 0);
    ASSERT_EQ(onward.packets.size(), 1u) << "the route to the next hop took it";
    EXPECT_EQ(peers.looked_up, (std::vector<u32>{us, next}));
    skbuff* skb = onward.packets[0];
    const ipv4_options& opt = ipv4_cb(skb)->opt;
    EXPECT_TRUE(opt.srr_is_hit);
    EXPECT_EQ(opt.nexthop, next);

    ip_forward_options(skb);
    const ipv4_hdr* iph = ip_hdr(skb);
    const u8* o = skb_network_header(skb) + 20;
    EXPECT_EQ(iph->daddr, next);
    EXPECT_EQ(o[2], 8) << "pointer past the hop taken";
    EXPECT_EQ(get_unaligned_be32(o + 3), be32_to_cpu(us)) << "the slot records this host";
    EXPECT_EQ(get_unaligned_be32(o + 7), 0x0a060606u) << "the rest of the route is untouched";
    EXPECT_EQ(ip_fast_csum(iph, iph->ihl()), 0) << "the header checksum follows the changes";
}

TEST_F(DeliveryTest, ListReceptionKeepsArrivalOrderAcrossRoutesAndDevices)
{
    bare_dev d1{"eth1"};
    d1.dev.namespace_ = &init_net;
    d1.dev.ifindex = 8;
    test_route a, b;
    std::vector<skbuff*> order;
    list_head head;
    list_init(&head);
    test_route* plan[] = {&a, &b, &a, &a, &b};
    for (unsigned i = 0; i < 5; i++) {
        skbuff* skb = packet();
        if (i == 4)
            skb->dev = &d1.dev;
        plan[i]->attach(skb);
        order.push_back(skb);
        list_push_back(skb_list_link(skb), &head);
    }
    std::vector<skbuff*> seen;
    static std::vector<skbuff*>* sink;
    sink = &seen;
    a.rt.dst.input_fn = b.rt.dst.input_fn = [](skbuff* skb) {
        sink->push_back(skb);
        kfree_skb(skb);
        return 0;
    };
    ip_receive_packet_list(&head, nullptr, nullptr);
    EXPECT_EQ(seen, order);
    EXPECT_EQ(counter(IP_CNT_IN_RECEIVES), 5u);
}

}  // namespace

}  // namespace varnu::iptest
