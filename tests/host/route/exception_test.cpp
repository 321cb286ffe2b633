// Next-hop exceptions: learnt path MTUs with their lock and expiry in virtual time, redirects,
// the bound on a bucket's chain, the exception generation, and the routes cached on them.
#include "route_fixture.h"

#include "../../../net/ipv4/ip_out_private.h"

namespace varnu::routetest {
namespace {

constexpr unsigned long SECOND = 250;

// A new output route through the fixture's path, with the exception of `daddr` bound to it.
ipv4_route* route_through(path_fixture& p, net_device* dev, u32 daddr, bool cache)
{
    ipv4_route* rt = rt_dst_alloc(dev, 0, RTN_UNICAST, false, false, cache);
    nexthop_exception* fnhe = ipv4_exception_find(&p.path.common, daddr);
    ipv4_route_fill_nexthop(rt, daddr, &p.res, fnhe, p.fi, RTN_UNICAST, 0, cache);
    return rt;
}

// A socket datagram's output reads the path MTU in line where the device's MTU is the answer:
// it must answer what the route's family answers in every state a route can be in.
TEST_F(RouteTest, TheDatagramPathsMtuReadAgreesWithTheRoutesFamily)
{
    path_fixture p(eth);
    const u32 dst = ip(10, 0, 0, 2);
    const unsigned saved_mtu = eth->mtu;
    auto agree = [](ipv4_route* rt, unsigned want, const char* what) {
        EXPECT_EQ(ipv4_route_mtu(&rt->dst), want) << what;
        EXPECT_EQ(route_path_mtu<path_mtu_read::in_line>(&rt->dst), want) << what;
        EXPECT_EQ(route_path_mtu<path_mtu_read::by_family>(&rt->dst), want) << what;
    };
    agree(keep(route_through(p, eth, dst, false)), 1500, "the device's MTU");
    eth->mtu = 70000;
    agree(keep(route_through(p, eth, dst, false)), 65535, "no more than the largest datagram");
    eth->mtu = saved_mtu;

    ipv4_exception_update(&p.path.common, dst, 0, 1280, false, jiffies + 10 * SECOND);
    ipv4_route* learnt = keep(route_through(p, eth, dst, false));
    agree(learnt, 1280, "a learnt MTU");
    ipv4_exception_update(&p.path.common, dst, 0, 552, true, jiffies + 10 * SECOND);
    agree(keep(route_through(p, eth, dst, false)), 552, "a learnt and locked MTU");
    jiffies += 10 * SECOND;
    agree(learnt, 1500, "a learnt MTU past its expiry");
}

TEST_F(RouteTest, ReportOf300LocksTheMinimumUntilItExpires)
{
    path_fixture p(eth);
    const u32 dst = ip(10, 0, 0, 1);
    ipv4_route* first = keep(route_through(p, eth, dst, false));
    ASSERT_EQ(ipv4_route_mtu(&first->dst), 1500u);
    bool lock = false;
    u32 learnt = route_pmtu_to_learn(first, 300, &lock);
    EXPECT_EQ(learnt, 552u) << "raised to min_pmtu";
    EXPECT_TRUE(lock);
    ipv4_exception_update(&p.path.common, dst, 0, learnt, lock, jiffies + ipv4_route_conf.mtu_expires);

    ipv4_route* rt = keep(route_through(p, eth, dst, false));
    EXPECT_EQ(ipv4_route_mtu(&rt->dst), 552u);
    EXPECT_EQ(rt->mtu_locked, 1u);
    EXPECT_EQ(route_pmtu_to_learn(rt, 400, &lock), 0u) << "a locked MTU is not lowered";

    jiffies += 600 * SECOND - 1;
    EXPECT_EQ(ipv4_route_mtu(&rt->dst), 552u) << "still learnt one tick before the end";
    jiffies += 1;
    EXPECT_EQ(ipv4_route_mtu(&rt->dst), 1500u);
    EXPECT_EQ(ipv4_exception_find(&p.path.common, dst), nullptr) << "an expired exception is removed";
    ipv4_route* later = keep(route_through(p, eth, dst, false));
    EXPECT_EQ(later->pmtu, 0u);
    EXPECT_EQ(ipv4_route_mtu(&later->dst), 1500u);
}

struct report_case {
    const char* what;
    u32 route_pmtu;      // learnt already, 0 for none
    long learnt_for;     // jiffies the learnt value has left
    bool metric_locked;  // the route info locks the MTU metric
    u32 report;
    u32 expect;
    bool expect_lock;
};

TEST_F(RouteTest, WhatAnMtuReportTeaches)
{
    const report_case cases[] = {
        {"a smaller MTU is learnt", 0, 0, false, 1400, 1400, false},
        {"a larger MTU than the route's teaches nothing", 0, 0, false, 1600, 0, false},
        {"below the floor: the floor, locked", 0, 0, false, 100, 552, true},
        {"a locked metric refuses every report", 0, 0, true, 1400, 0, false},
        {"the same value early in its life changes nothing", 1400, 500 * SECOND, false, 1400, 0, false},
        {"the same value late in its life is refreshed", 1400, 200 * SECOND, false, 1400, 1400, false},
    };
    for (const report_case& c : cases) {
        SCOPED_TRACE(c.what);
        ipv4_route* rt = rt_dst_alloc(eth, 0, RTN_UNICAST, false, false, false);
        dst_metric_block m{};
        if (c.metric_locked) {
            m.metrics[ROUTE_METRIC_LOCK_IDX] = ROUTE_METRIC_MTU_LOCK_BIT;
            rt->dst.metrics_word = reinterpret_cast<unsigned long>(m.metrics) | DST_METRICS_READ_ONLY;
        }
        rt->pmtu = c.route_pmtu;
        rt->dst.expiry = c.learnt_for ? jiffies + c.learnt_for : 0;
        bool lock = !c.expect_lock;
        EXPECT_EQ(route_pmtu_to_learn(rt, c.report, &lock), c.expect);
        if (c.expect)
            EXPECT_EQ(lock, c.expect_lock);
        rt->dst.metrics_word = reinterpret_cast<unsigned long>(dst_default_metrics.metrics) | DST_METRICS_READ_ONLY;
        dst_release(&rt->dst);
    }
}

TEST_F(RouteTest, RedirectExceptionGivesRoutesTheNewGateway)
{
    path_fixture p(eth, ip(10, 0, 0, 254));
    const u32 dst = ip(172, 16, 0, 9);
    ipv4_exception_update(&p.path.common, dst, ip(10, 0, 0, 253), 0, false, jiffies + ipv4_route_conf.gc_timeout);
    ipv4_route* rt = keep(route_through(p, eth, dst, false));
    EXPECT_TRUE(rt->route_flags & ROUTE_F_REDIRECTED);
    EXPECT_EQ(rt->uses_gateway, 1);
    EXPECT_EQ(route_gateway4(rt), ip(10, 0, 0, 253));
    EXPECT_EQ(rt->dst.expiry, jiffies + 300 * SECOND);

    // Another destination through the same next hop keeps the route's gateway.
    ipv4_route* other = keep(route_through(p, eth, ip(172, 16, 0, 10), false));
    EXPECT_FALSE(other->route_flags & ROUTE_F_REDIRECTED);
    EXPECT_EQ(route_gateway4(other), ip(10, 0, 0, 254));
}

TEST_F(RouteTest, UpdateRefreshesTheCachedRoutesOfTheException)
{
    path_fixture p(eth);
    const u32 dst = ip(10, 0, 0, 1);
    ipv4_exception_update(&p.path.common, dst, 0, 1400, false, jiffies + 100);
    ipv4_route* cached = route_through(p, eth, dst, true);
    nexthop_exception* fnhe = ipv4_exception_find(&p.path.common, dst);
    ASSERT_NE(fnhe, nullptr);
    ASSERT_EQ(fnhe->route_output, cached) << "bound to the exception's output slot";
    dst_release(&cached->dst);  // the slot keeps its own reference

    ipv4_exception_update(&p.path.common, dst, 0, 1300, true, jiffies + 200);
    EXPECT_EQ(cached->pmtu, 1300u);
    EXPECT_EQ(cached->mtu_locked, 1u);
    EXPECT_EQ(cached->dst.expiry, jiffies + 200);
}

TEST_F(RouteTest, NewExceptionRetiresRoutesCachedInTheNextHop)
{
    path_fixture p(eth);
    ipv4_route* rt = route_through(p, eth, ip(10, 0, 0, 1), true);
    ASSERT_EQ(p.path.common.cached_output, rt);
    dst_release(&rt->dst);
    EXPECT_TRUE(ipv4_route_is_current(rt));
    ipv4_exception_update(&p.path.common, ip(10, 0, 0, 2), 0, 1400, false, jiffies + 100);
    EXPECT_FALSE(ipv4_route_is_current(rt)) << "cached before the exception existed";
    EXPECT_EQ(rt->dst.staleness, IPV4_ROUTE_KILLED);
}

TEST_F(RouteTest, StaleExceptionGenerationIsResetWhenARouteBinds)
{
    path_fixture p(eth);
    const u32 dst = ip(10, 0, 0, 1);
    ipv4_exception_update(&p.path.common, dst, ip(10, 0, 0, 9), 1400, true, jiffies + 100);
    atomic_inc(&init_net.ipv4.exception_generation);  // what "flush" does
    ipv4_route* rt = keep(route_through(p, eth, dst, false));
    EXPECT_EQ(rt->pmtu, 0u);
    EXPECT_EQ(rt->mtu_locked, 0u);
    EXPECT_FALSE(rt->route_flags & ROUTE_F_REDIRECTED);
    nexthop_exception* fnhe = ipv4_exception_find(&p.path.common, dst);
    ASSERT_NE(fnhe, nullptr);
    EXPECT_EQ(fnhe->generation, atomic_read(&init_net.ipv4.exception_generation));
    EXPECT_EQ(fnhe->gateway, 0u);
}

TEST_F(RouteTest, BucketChainsStayBounded)
{
    // Far more destinations than buckets: every insertion into a deep bucket evicts first.
    path_fixture p(eth);
    constexpr u32 count = 40000;
    for (u32 i = 0; i < count; i++) {
        jiffies++;
        ipv4_exception_update(&p.path.common, ip(10, u8(i >> 16), u8(i >> 8), u8(i)), 0, 1400, false,
                              jiffies + 100000);
        ASSERT_NE(ipv4_exception_find(&p.path.common, ip(10, u8(i >> 16), u8(i >> 8), u8(i))), nullptr)
            << "the newest destination is always kept";
    }
    auto* table = static_cast<nexthop_exception_bucket*>(p.path.common.exceptions);
    ASSERT_NE(table, nullptr);
    unsigned deepest = 0, total = 0;
    for (unsigned b = 0; b < NEXTHOP_EXCEPTION_BUCKETS; b++) {
        unsigned depth = 0;
        for (nexthop_exception* f = table[b].chain; f; f = f->next)
            depth++;
        deepest = std::max(deepest, depth);
        total += depth;
    }
    EXPECT_LE(deepest, 10u);
    EXPECT_GE(deepest, 6u) << "chains do grow past the smallest limit";
    EXPECT_LT(total, count);
}

}  // namespace
}  // namespace varnu::routetest
