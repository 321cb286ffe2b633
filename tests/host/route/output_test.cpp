// The output lookup's decisions that need no forwarding-table entry (loopback, on-link through
// a named interface, multicast membership, refused sources and devices), the route record's
// validity under the generation, and the MTU the route operations report.
#include "route_fixture.h"

namespace varnu::routetest {
namespace {

TEST_F(RouteTest, FlowWithoutAddressesIsLoopbackLocal)
{
    ipv4_flow fl{};
    ipv4_route* rt = keep(ip_route_output_key(&init_net, &fl));
    ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
    EXPECT_EQ(fl.saddr, ip(127, 0, 0, 1));
    EXPECT_EQ(fl.daddr, ip(127, 0, 0, 1));
    EXPECT_EQ(fl.oif, init_net.loopback_dev->ifindex);
    EXPECT_EQ(fl.iif, 1);
    EXPECT_EQ(rt->dst.netdev, init_net.loopback_dev);
    EXPECT_EQ(rt->route_type, RTN_LOCAL);
    EXPECT_TRUE(rt->route_flags & ROUTE_F_LOCAL);
    EXPECT_EQ(stat_delta(&ipv4_route_stats::out_slow_tot), 1u);
}

TEST_F(RouteTest, FlowWithoutAddressesIsRefusedWithoutLoopbackDevice)
{
    // A namespace being set up or torn down may have no loopback device yet: local delivery
    // has nowhere to go, and the lookup must say so rather than follow the missing device.
    net_device* lo = init_net.loopback_dev;
    init_net.loopback_dev = nullptr;
    ipv4_flow fl{};
    ipv4_route* rt = keep(ip_route_output_key(&init_net, &fl));
    init_net.loopback_dev = lo;
    ASSERT_TRUE(IS_ERR(rt));
    EXPECT_EQ(PTR_ERR(rt), -ENETUNREACH);
}

TEST_F(RouteTest, NamedInterfaceWithoutRouteIsOnLink)
{
    ipv4_flow fl{};
    fl.oif = eth->ifindex;
    fl.daddr = ip(192, 168, 7, 9);
    ipv4_route* rt = keep(ip_route_output_key(&init_net, &fl));
    ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
    EXPECT_EQ(rt->dst.netdev, eth);
    EXPECT_EQ(rt->route_type, RTN_UNICAST);
    EXPECT_EQ(rt->uses_gateway, 0);
    EXPECT_EQ(rt->gateway_family, ROUTE_GW_IPV4);
    EXPECT_EQ(route_gateway4(rt), fl.daddr) << "the destination itself is the next hop";
    EXPECT_EQ(rt->input_ifindex, eth->ifindex);
    EXPECT_FALSE(rt->route_flags & ROUTE_F_LOCAL);
    EXPECT_EQ(rt->dst.output_fn, ip_output_unicast);
}

TEST_F(RouteTest, MulticastFlowIsLocalOnlyOnMemberDevice)
{
    ipv4_flow member{};
    member.oif = eth->ifindex;
    member.daddr = ip(224, 0, 0, 1);
    ipv4_route* rt = keep(ip_route_output_key(&init_net, &member));
    ASSERT_FALSE(IS_ERR(rt));
    EXPECT_EQ(rt->route_type, RTN_MULTICAST);
    EXPECT_EQ(rt->route_flags & (ROUTE_F_MULTICAST | ROUTE_F_LOCAL), ROUTE_F_MULTICAST | ROUTE_F_LOCAL);
    EXPECT_EQ(rt->dst.output_fn, ip_output_multicast);
    EXPECT_EQ(stat_delta(&ipv4_route_stats::out_slow_mc), 1u);

    ipv4_flow other{};
    other.oif = eth->ifindex;
    other.daddr = ip(239, 1, 2, 3);
    ipv4_route* rt2 = keep(ip_route_output_key(&init_net, &other));
    ASSERT_FALSE(IS_ERR(rt2));
    EXPECT_TRUE(rt2->route_flags & ROUTE_F_MULTICAST);
    EXPECT_FALSE(rt2->route_flags & ROUTE_F_LOCAL);
    EXPECT_EQ(rt2->dst.output_fn, ip_output_unicast);
}

struct refused_case {
    const char* what;
    u32 saddr;
    u32 daddr;
    int oif;  // 0 none, -1 eth0, -2 an index nobody has
    bool eth_down;
    int error;
};

TEST_F(RouteTest, RefusedFlows)
{
    const refused_case cases[] = {
        {"multicast source", ip(224, 0, 0, 1), ip(10, 0, 0, 1), 0, false, -EINVAL},
        {"limited broadcast source", ip(255, 255, 255, 255), ip(10, 0, 0, 1), 0, false, -EINVAL},
        {"a source no device owns", ip(10, 1, 1, 1), ip(10, 0, 0, 1), 0, false, -ENETUNREACH},
        {"no such output device", 0, ip(10, 0, 0, 1), -2, false, -ENODEV},
        {"output device down", 0, ip(10, 0, 0, 1), -1, true, -ENETUNREACH},
        {"no route and no interface", 0, ip(10, 0, 0, 1), 0, false, -ENETUNREACH},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.eth_down) {
            rtnl_lock();
            dev_close(eth);
            rtnl_unlock();
        }
        ipv4_flow fl{};
        fl.saddr = c.saddr;
        fl.daddr = c.daddr;
        fl.oif = c.oif == -1 ? eth->ifindex : c.oif == -2 ? 999 : 0;
        ipv4_route* rt = ip_route_output_key(&init_net, &fl);
        ASSERT_TRUE(IS_ERR(rt));
        EXPECT_EQ(PTR_ERR(rt), c.error);
        if (c.eth_down) {
            rtnl_lock();
            EXPECT_EQ(dev_open(eth, nullptr), 0);
            rtnl_unlock();
        }
    }
}

TEST_F(RouteTest, LoopbackSourceOnForeignDeviceNeedsRouteLocalnet)
{
    ipv4_flow fl{};
    fl.saddr = ip(127, 0, 0, 1);
    fl.daddr = ip(10, 0, 0, 1);
    fl.oif = eth->ifindex;
    fl.flags = IPV4_FLOW_ANY_SOURCE;
    ipv4_route* rt = ip_route_output_key(&init_net, &fl);
    ASSERT_TRUE(IS_ERR(rt));
    EXPECT_EQ(PTR_ERR(rt), -EINVAL);

    ipv4_conf_set(&eth_idev.conf, IPV4_CONF_ROUTE_LOCALNET, 1);
    fl.oif = eth->ifindex;
    rt = keep(ip_route_output_key(&init_net, &fl));
    EXPECT_FALSE(IS_ERR(rt));
}

TEST_F(RouteTest, GenerationBumpRetiresCachedRoutes)
{
    path_fixture p(eth);
    ipv4_route* rt = rt_dst_alloc(eth, 0, RTN_UNICAST, false, false, true);
    ASSERT_NE(rt, nullptr);
    rt->is_input = 0;
    ASSERT_TRUE(ipv4_route_store_in_nexthop(&p.path.common, rt));
    dst_release(&rt->dst);  // the slot holds its own reference

    ipv4_route* hit = route_take_cached(p.path.common.cached_output, true);
    ASSERT_EQ(hit, rt);
    EXPECT_EQ(ipv4_dst_ops.revalidate(&rt->dst, 0), &rt->dst);
    dst_release(&hit->dst);

    ipv4_bump_route_generation(&init_net);
    EXPECT_EQ(route_take_cached(p.path.common.cached_output, true), nullptr);
    EXPECT_EQ(ipv4_dst_ops.revalidate(&rt->dst, 0), nullptr);

    // A route made after the bump is current again.
    ipv4_route* fresh = keep(rt_dst_alloc(eth, 0, RTN_UNICAST, false, false, true));
    EXPECT_TRUE(ipv4_route_is_current(fresh));
    EXPECT_EQ(fresh->dst.flags & DST_HOST_ONLY, 0) << "a route made for caching";
}

TEST_F(RouteTest, CloneCopiesTheRouteData)
{
    ipv4_route* rt = keep(rt_dst_alloc(eth, ROUTE_F_REDIRECTED, RTN_UNICAST, true, false, true));
    rt->uses_gateway = 1;
    rt->gateway_family = ROUTE_GW_IPV4;
    route_set_gateway4(rt, ip(10, 0, 0, 254));
    rt->pmtu = 1400;
    rt->mtu_locked = 1;
    rt->input_ifindex = 7;
    ipv4_route* c = keep(rt_dst_clone(eth, rt));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(route_gateway4(c), ip(10, 0, 0, 254));
    EXPECT_EQ(c->pmtu, 1400u);
    EXPECT_EQ(c->mtu_locked, 1u);
    EXPECT_EQ(c->input_ifindex, 7);
    EXPECT_EQ(c->route_flags, ROUTE_F_REDIRECTED);
    EXPECT_EQ(c->dst.flags & (DST_HOST_ONLY | DST_NO_POLICY), DST_HOST_ONLY | DST_NO_POLICY);
    EXPECT_EQ(c->uncached_list, nullptr);
}

struct mtu_case {
    const char* what;
    unsigned dev_mtu;
    u32 pmtu;
    long expires_in;  // jiffies from now; 0 for none
    u32 metric_mtu;
    bool locked;
    bool gateway;
    unsigned expect;
};

TEST_F(RouteTest, MtuOperation)
{
    const mtu_case cases[] = {
        {"device MTU without learnt value", 1500, 0, 0, 0, false, false, 1500},
        {"learnt MTU while it lasts", 1500, 1300, 100, 0, false, false, 1300},
        {"expired learnt MTU gives way", 1500, 1300, -1, 0, false, false, 1500},
        {"route metric before the device", 1500, 0, 0, 1400, false, false, 1400},
        {"capped at 65535", 70000, 0, 0, 0, false, false, 65535},
        {"metric capped at 65535", 1500, 0, 0, 70000, false, false, 65535},
        {"locked through a gateway: 576", 1500, 0, 0, 0, true, true, 576},
        {"locked on-link keeps the device MTU", 1500, 0, 0, 0, true, false, 1500},
    };
    for (const mtu_case& c : cases) {
        SCOPED_TRACE(c.what);
        eth->mtu = c.dev_mtu;
        ipv4_route* rt = rt_dst_alloc(eth, 0, RTN_UNICAST, false, false, false);
        ASSERT_NE(rt, nullptr);
        dst_metric_block m{};
        m.metrics[ROUTE_METRIC_MTU_IDX] = c.metric_mtu;
        if (c.metric_mtu)
            rt->dst.metrics_word = reinterpret_cast<unsigned long>(m.metrics) | DST_METRICS_READ_ONLY;
        rt->pmtu = c.pmtu;
        rt->dst.expiry = c.expires_in ? jiffies + c.expires_in : 0;
        rt->mtu_locked = c.locked;
        rt->uses_gateway = c.gateway;
        EXPECT_EQ(ipv4_dst_ops.path_mtu(&rt->dst), c.expect);
        rt->dst.metrics_word = reinterpret_cast<unsigned long>(dst_default_metrics.metrics) | DST_METRICS_READ_ONLY;
        dst_release(&rt->dst);
    }
    eth->mtu = 1500;
}

TEST_F(RouteTest, NegativeAdviceDropsLearntRoutes)
{
    ipv4_route* plain = rt_dst_alloc(eth, 0, RTN_UNICAST, false, false, false);
    EXPECT_EQ(ipv4_dst_ops.bad_route_hint(&plain->dst), &plain->dst);
    dst_release(&plain->dst);

    ipv4_route* redirected = rt_dst_alloc(eth, ROUTE_F_REDIRECTED, RTN_UNICAST, false, false, false);
    EXPECT_EQ(ipv4_dst_ops.bad_route_hint(&redirected->dst), nullptr) << "released, to be looked up again";
    ipv4_route* learnt = rt_dst_alloc(eth, 0, RTN_UNICAST, false, false, false);
    learnt->dst.expiry = jiffies + 10;
    EXPECT_EQ(ipv4_dst_ops.bad_route_hint(&learnt->dst), nullptr);
}

TEST_F(RouteTest, BlackholeCopyDiscardsAndTakesOverTheReference)
{
    ipv4_route* rt = rt_dst_alloc(eth, ROUTE_F_LOCAL, RTN_LOCAL, false, false, false);
    rt->pmtu = 1280;
    dst* bh = ipv4_route_blackhole_copy(&init_net, &rt->dst);
    ASSERT_FALSE(IS_ERR(bh));
    EXPECT_EQ(bh->netdev, init_net.loopback_dev);
    EXPECT_EQ(bh->family_ops->revalidate(bh, 0), nullptr);
    EXPECT_EQ(route_of(bh)->pmtu, 1280u);
    EXPECT_EQ(route_of(bh)->route_type, RTN_LOCAL);
    skbuff* skb = received(eth, ip(10, 0, 0, 2), ip(10, 0, 0, 1));
    EXPECT_EQ(bh->output_fn(&init_net, nullptr, skb), 0);  // discarded, not sent
    dst_release(bh);
}

}  // namespace
}  // namespace varnu::routetest
