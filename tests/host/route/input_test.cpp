// The input lookup's classification of received packets: broadcast, martian sources and
// destinations (with their counters and messages), the loopback-network switch, and the
// unreachable route a packet gets when no route matches.
#include "route_fixture.h"

namespace varnu::routetest {
namespace {

struct input_case {
    const char* name;
    u32 saddr;
    u32 daddr;
    bool route_localnet;
    bool forwarding;
    int result;
    u32 ipv4_route_stats::*counter;  // the counter the decision must move
    u16 type;                        // of the attached route when result is 0
    u32 flags;                       // route flags that must be set
    s16 error;                       // the attached route's error
};

const input_case input_cases[] = {
    {"zero source to limited broadcast is broadcast input", 0, ip(255, 255, 255, 255), false, false, 0,
     &ipv4_route_stats::in_brd, RTN_BROADCAST, ROUTE_F_BROADCAST | ROUTE_F_LOCAL, 0},
    {"zero source to a unicast address is a martian source", 0, ip(10, 0, 0, 1), false, false, -EINVAL,
     &ipv4_route_stats::in_martian_src, 0, 0, 0},
    {"multicast source is a martian source", ip(224, 0, 0, 5), ip(10, 0, 0, 1), false, false, -EINVAL,
     &ipv4_route_stats::in_martian_src, 0, 0, 0},
    {"limited broadcast source is a martian source", ip(255, 255, 255, 255), ip(10, 0, 0, 1), false, false,
     -EINVAL, &ipv4_route_stats::in_martian_src, 0, 0, 0},
    {"loopback destination on ethernet is a martian destination", ip(10, 0, 0, 2), ip(127, 0, 0, 1), false, false,
     -EINVAL, &ipv4_route_stats::in_martian_dst, 0, 0, 0},
    {"loopback source on ethernet is a martian source", ip(127, 0, 0, 1), ip(10, 0, 0, 1), false, false, -EINVAL,
     &ipv4_route_stats::in_martian_src, 0, 0, 0},
    {"zero destination is a martian destination", ip(10, 0, 0, 2), 0, false, false, -EINVAL,
     &ipv4_route_stats::in_martian_dst, 0, 0, 0},
    {"route_localnet lets a loopback destination reach the lookup", ip(10, 0, 0, 2), ip(127, 0, 0, 1), true, false,
     0, &ipv4_route_stats::in_no_route, RTN_UNREACHABLE, 0, EHOSTUNREACH},
    {"no route with forwarding off: host unreachable", ip(10, 0, 0, 2), ip(10, 9, 9, 9), false, false, 0,
     &ipv4_route_stats::in_no_route, RTN_UNREACHABLE, 0, EHOSTUNREACH},
    {"no route with forwarding on: network unreachable", ip(10, 0, 0, 2), ip(10, 9, 9, 9), false, true, 0,
     &ipv4_route_stats::in_no_route, RTN_UNREACHABLE, 0, ENETUNREACH},
};

class InputKinds : public RouteTest, public ::testing::WithParamInterface<input_case> {};

TEST_P(InputKinds, ClassifiesAndCounts)
{
    const input_case& c = GetParam();
    ipv4_conf_set(&eth_idev.conf, IPV4_CONF_ROUTE_LOCALNET, c.route_localnet);
    ipv4_conf_set(&eth_idev.conf, IPV4_CONF_FORWARDING, c.forwarding);
    skbuff* skb = received(eth, c.saddr, c.daddr);
    EXPECT_EQ(ip_route_input_noref(skb, c.daddr, c.saddr, 0, eth), c.result);
    EXPECT_EQ(stat_delta(c.counter), 1u);
    ipv4_route* rt = skb_route(skb);
    if (c.result == 0) {
        ASSERT_NE(rt, nullptr);
        EXPECT_EQ(rt->route_type, c.type);
        EXPECT_EQ(rt->route_flags & c.flags, c.flags);
        EXPECT_EQ(rt->is_input, 1);
        EXPECT_EQ(rt->dst.error, c.error);
        EXPECT_EQ(rt->dst.netdev, init_net.loopback_dev);
        if (c.type == RTN_UNREACHABLE) {
            EXPECT_EQ(rt->dst.input_fn, ip_input_error);
            EXPECT_FALSE(rt->route_flags & ROUTE_F_LOCAL) << "an unreachable route delivers nothing";
        }
        EXPECT_EQ(rt->dst.output_fn, ip_route_output_forbidden);
    } else {
        EXPECT_EQ(rt, nullptr);
    }
    kfree_skb(skb);
}

INSTANTIATE_TEST_SUITE_P(Route, InputKinds, ::testing::ValuesIn(input_cases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST_F(RouteTest, MartianMessagesFollowLogMartians)
{
    skbuff* skb = received(eth, 0, ip(10, 0, 0, 1));
    EXPECT_EQ(ip_route_input_noref(skb, ip(10, 0, 0, 1), 0, 0, eth), -EINVAL);
    EXPECT_EQ(log.find("martian"), std::string::npos) << "silent while log_martians is off";

    ipv4_conf_set(&all, IPV4_CONF_LOG_MARTIANS, 1);
    // The link-layer header in front of the packet is shown with the source message.
    const u8 frame[14] = {0x02, 0, 0, 0, 0, 0x10, 0x02, 0, 0, 0, 0, 0x20, 0x08, 0x00};
    memcpy(skb->data - 14, frame, 14);
    skb->hdr.mac_off = u16(skb->data - 14 - skb->head);
    EXPECT_EQ(ip_route_input_noref(skb, ip(10, 0, 0, 1), 0, 0, eth), -EINVAL);
    EXPECT_NE(log.find("IPv4: martian source 10.0.0.1 from 0.0.0.0, on dev eth0"), std::string::npos) << log;
    EXPECT_NE(log.find("ll header: 00000000: 02 00 00 00 00 10 02 00 00 00 00 20 08 00"), std::string::npos) << log;
    EXPECT_EQ(ip_route_input_noref(skb, ip(127, 0, 0, 1), ip(10, 0, 0, 2), 0, eth), -EINVAL);
    EXPECT_NE(log.find("IPv4: martian destination 127.0.0.1 from 10.0.0.2, dev eth0"), std::string::npos) << log;
    kfree_skb(skb);
}

TEST_F(RouteTest, UnreachableInputWithForwardingOffCountsAddressErrors)
{
    skbuff* skb = received(eth, ip(10, 0, 0, 2), ip(10, 9, 9, 9));
    ASSERT_EQ(ip_route_input_noref(skb, ip(10, 9, 9, 9), ip(10, 0, 0, 2), 0, eth), 0);
    u64 addr_errors = ip_counter_read(&init_net, IP_CNT_IN_ADDR_ERRORS);
    u64 no_routes = ip_counter_read(&init_net, IP_CNT_IN_NO_ROUTES);
    EXPECT_EQ(skb_dst(skb)->input_fn(skb), 0);  // consumes the packet
    EXPECT_EQ(ip_counter_read(&init_net, IP_CNT_IN_ADDR_ERRORS), addr_errors + 1);
    EXPECT_EQ(ip_counter_read(&init_net, IP_CNT_IN_NO_ROUTES), no_routes);
}

TEST_F(RouteTest, DeviceWithoutIpv4StateIsRefused)
{
    eth->ip_state = nullptr;
    skbuff* skb = received(eth, ip(10, 0, 0, 2), ip(10, 0, 0, 1));
    EXPECT_EQ(ip_route_input_noref(skb, ip(10, 0, 0, 1), ip(10, 0, 0, 2), 0, eth), -EINVAL);
    EXPECT_EQ(ip_route_input_noref(skb, ip(224, 0, 0, 1), ip(10, 0, 0, 2), 0, eth), -EINVAL);
    kfree_skb(skb);
    eth->ip_state = &eth_idev;
}

TEST_F(RouteTest, MulticastInputForJoinedGroupDeliversLocally)
{
    skbuff* skb = received(eth, ip(10, 0, 0, 2), ip(224, 0, 0, 1));
    ASSERT_EQ(ip_route_input_noref(skb, ip(224, 0, 0, 1), ip(10, 0, 0, 2), 0, eth), 0);
    ipv4_route* rt = skb_route(skb);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->route_type, RTN_MULTICAST);
    EXPECT_EQ(rt->route_flags & (ROUTE_F_MULTICAST | ROUTE_F_LOCAL), ROUTE_F_MULTICAST | ROUTE_F_LOCAL);
    EXPECT_EQ(stat_delta(&ipv4_route_stats::in_slow_mc), 1u);
    kfree_skb(skb);

    // A group nobody joined, with multicast forwarding off, is not for this host.
    skb = received(eth, ip(10, 0, 0, 2), ip(239, 1, 1, 1));
    EXPECT_EQ(ip_route_input_noref(skb, ip(239, 1, 1, 1), ip(10, 0, 0, 2), 0, eth), -EINVAL);
    // A multicast source is refused before any route is made.
    EXPECT_EQ(ip_route_input_noref(skb, ip(224, 0, 0, 1), ip(224, 0, 0, 9), 0, eth), -EINVAL);
    kfree_skb(skb);
}

}  // namespace
}  // namespace varnu::routetest
