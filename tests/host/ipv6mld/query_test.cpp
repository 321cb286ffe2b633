// Received queries and reports: which are refused, the version 1 querier's window on the
// virtual clock, the device values a version 2 query sets, and the timers each kind of query
// arms (their firing sends, which these cases leave alone).
#include <gtest/gtest.h>

#include "mld_fixture.h"

#include <varnu/errno.h>
#include <varnu/jiffies.h>

namespace mldtest {
namespace {

using MldQueries = MldTest;

// The router alert has its own flag because received() notes it in the buffer's control block,
// where the query code expects it. The shape's hop_by_hop only decides whether the header bytes
// are in the packet.
struct refused_case {
    const char* what;
    bytes msg;
    packet_shape shape;
    bool router_alert;
};

TEST_F(MldQueries, MalformedOrMisaddressedQueriesAreRefused)
{
    packet_shape global;
    global.saddr = GLOBAL_SRC;
    packet_shape hop2;
    hop2.hop_limit = 2;
    // The length alone tells the versions apart: 24 bytes is version 1, 28 or more is version 2,
    // and 26 is neither. ipv6_packet() computes the checksum after the resize, so the length is
    // the only thing wrong.
    bytes q26 = mld_v1(ICMPV6_MGM_QUERY, 1000, in6_addr{});
    q26.resize(26);
    bytes unicast_group = mld_v1(ICMPV6_MGM_QUERY, 1000, GLOBAL_SRC);
    const refused_case cases[] = {
        {"from a global source", mld_v1(ICMPV6_MGM_QUERY, 1000, in6_addr{}), global, true},
        {"hop limit 2", mld_v1(ICMPV6_MGM_QUERY, 1000, in6_addr{}), hop2, true},
        {"without the router alert", mld_v1(ICMPV6_MGM_QUERY, 1000, in6_addr{}), {}, false},
        {"a unicast group field", unicast_group, {}, true},
        {"26 bytes", q26, {}, true},
        {"a general v2 query with sources", mld_v2_query(1000, in6_addr{}, 2, 125, {S1}), {}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(query(c.msg, c.shape, c.router_alert), -EINVAL) << c.what;
        // A refused query must leave no trace: it neither opens the version 1 window nor starts a
        // general-query response.
        EXPECT_EQ(idev->mc_v1_seen, 0u) << c.what;
        EXPECT_FALSE(idev->mc_gq_running) << c.what;
    }
}

TEST_F(MldQueries, OnlyA24ByteQueryOpensTheVersion1Window)
{
    // A version 2 query with the default intervals (10 s response, 125 s between queries).
    ASSERT_EQ(query(mld_v2_query(10000, in6_addr{}, 2, 125)), 0);
    EXPECT_EQ(idev->mc_v1_seen, 0u);
    EXPECT_FALSE(mld_v1_compat_active(idev));
    unsigned long now = jiffies;
    ASSERT_EQ(query(mld_v1(ICMPV6_MGM_QUERY, 1000, in6_addr{})), 0);
    // The window comes from the stored device values, not from the version 1 query's own 1000 ms.
    // At 4 ms a tick, 2 x 125 s + 10 s = 260 s makes 65000 ticks.
    EXPECT_EQ(idev->mc_v1_seen, now + 65000u) << "2 x 125 s + 10 s";
    EXPECT_TRUE(mld_v1_compat_active(idev));
    EXPECT_FALSE(idev->mc_gq_running) << "version 1 stops the general-query response";
    // Setting the clock directly tests both sides of the edge: one tick before the end the window
    // is open, and at the end itself it is already closed.
    jiffies = now + 64999;
    EXPECT_TRUE(mld_v1_compat_active(idev));
    jiffies = now + 65000;
    EXPECT_FALSE(mld_v1_compat_active(idev)) << "the window closes on the virtual clock";
}

TEST_F(MldQueries, ForcedVersion2IgnoresVersion1Queries)
{
    idev->conf.force_mld_version = 2;
    EXPECT_EQ(query(mld_v1(ICMPV6_MGM_QUERY, 1000, in6_addr{})), -EINVAL);
    EXPECT_EQ(idev->mc_v1_seen, 0u);
    // Forcing version 1 turns compatibility on by configuration alone; mc_v1_seen is still 0, as
    // no version 1 query was accepted.
    idev->conf.force_mld_version = 1;
    EXPECT_TRUE(mld_v1_compat_active(idev));
}

// The first three values go into the query, the rest is what the device must hold afterwards. The
// code is in milliseconds while max_delay is in 4 ms ticks, so 1000 becomes 250.
struct v2_case {
    const char* what;
    u16 code;
    u8 qrv;
    u8 qqic;
    unsigned long max_delay;  // ticks
    u8 robustness;
    unsigned long interval;  // ticks
    bool warned;
};

TEST_F(MldQueries, AVersion2QuerySetsTheDeviceValues)
{
    // The rows run in order on one device and build on each other: robustness 0 in the second row
    // keeps the 3 set by the first. The exponential codes have zero exponent and mantissa bits:
    // 0x8000 gives 0x1000 << 3 = 32768 ms, or 8192 ticks, and 0x80 gives 0x10 << 3 = 128 s.
    const v2_case cases[] = {
        {"plain", 1000, 3, 100, 250, 3, 100 * 250, false},
        {"robustness 0 keeps the device's", 1000, 0, 125, 250, 3, 125 * 250, false},
        {"robustness 1 is clamped to 2", 1000, 1, 125, 250, 2, 125 * 250, true},
        {"exponential response code", 0x8000, 2, 125, 32768 / 4, 2, 125 * 250, false},
        {"exponential interval code", 1000, 2, 0x80, 250, 2, 128 * 250, false},
    };
    for (const auto& c : cases) {
        // Without this, the clamping message of one row would still be found in the next.
        log.clear();
        ASSERT_EQ(query(mld_v2_query(c.code, in6_addr{}, c.qrv, c.qqic)), 0) << c.what;
        EXPECT_EQ(idev->mc_maxdelay, c.max_delay) << c.what;
        EXPECT_EQ(idev->mc_qrv, c.robustness) << c.what;
        EXPECT_EQ(idev->mc_qi, c.interval) << c.what;
        EXPECT_EQ(log.find("IPv6: MLD: clamping QRV from 1 to 2!") != std::string::npos, c.warned) << c.what;
        EXPECT_TRUE(idev->mc_gq_running) << c.what;
        ASSERT_TRUE(timer_pending(&idev->mc_gq_timer)) << c.what;
        long due = long(idev->mc_gq_timer.expires - jiffies);
        // The response time is picked from a range, so only its bounds can be checked: with a
        // maximum of 250 ticks it falls between 2 and 251.
        EXPECT_GE(due, 2) << c.what;
        EXPECT_LT(due, long(c.max_delay + 2)) << c.what << ": within the maximum delay";
    }
}

TEST_F(MldQueries, GroupQueriesArmOnlyTheGroupsThatAnswer)
{
    // G1 wants only S1 and G2 wants every source, so a query that names sources can tell whether
    // G1 has anything to answer.
    ASSERT_EQ(join(G1, MCAST_INCLUDE), 0);
    rtnl_lock();
    ASSERT_EQ(mld_group_add_sources(idev, &G1, MCAST_INCLUDE, 1, &S1, 1), 0);
    rtnl_unlock();
    ASSERT_EQ(join(G2), 0);
    ipv6_mc_group* g1 = find(G1);
    ipv6_mc_group* g2 = find(G2);
    // A group-and-source query naming none of G1's sources: no answer.
    ASSERT_EQ(query(mld_v2_query(1000, G1, 2, 125, {S2, S3}), {.daddr = G1}), 0);
    EXPECT_FALSE(timer_pending(&g1->report_timer));
    EXPECT_FALSE(g1->flags & MLD_GROUP_SOURCE_QUERY);
    // Naming S1: answered, S1 marked.
    ASSERT_EQ(query(mld_v2_query(1000, G1, 2, 125, {S2, S1}), {.daddr = G1}), 0);
    EXPECT_TRUE(timer_pending(&g1->report_timer));
    EXPECT_TRUE(g1->flags & MLD_GROUP_SOURCE_QUERY);
    // S2 in the same query is not one of G1's sources, so S1 is the only one to carry the mark
    // that later selects sources for the answer.
    EXPECT_EQ(g1->sources->query_marked, 1);
    EXPECT_FALSE(timer_pending(&g2->report_timer)) << "a group query arms only its group";
    // A version 1 general query arms every group within its delay (100 ms: 25 ticks).
    ASSERT_EQ(query(mld_v1(ICMPV6_MGM_QUERY, 100, in6_addr{})), 0);
    ASSERT_TRUE(timer_pending(&g2->report_timer));
    // 100 ms at 4 ms a tick is 25 ticks, and the delay stays below that.
    EXPECT_LT(long(g2->report_timer.expires - jiffies), 25);
    EXPECT_TRUE(g2->flags & MLD_GROUP_TIMER_RUNNING);
    // Another host's report for G2 cancels ours.
    skbuff* skb = received(mld_v1(ICMPV6_MGM_REPORT, 0, G2), {.daddr = G2});
    EXPECT_EQ(mld_report_receive(skb), 0);
    kfree_skb(skb);
    EXPECT_FALSE(timer_pending(&g2->report_timer));
    // Both flags must be clear: no report of ours is waiting any more, and the last host to report
    // the group was not this one.
    EXPECT_FALSE(g2->flags & (MLD_GROUP_TIMER_RUNNING | MLD_GROUP_LAST_REPORTER));
}

}  // namespace
}  // namespace mldtest
