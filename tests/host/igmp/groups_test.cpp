// Device groups and the reports they send: joins and leaves in each version with their
// message formats, the link-layer filter, queries answered within their response time,
// another host's report suppressing ours, merged source filters and the receive-side test.
#include "igmp_fixture.h"

namespace igmptest {
namespace {

using Groups = Fixture;

// A timer this far out may fire up to one slot of its wheel level late.
constexpr unsigned WHEEL_SLACK = 600;

// SetUp sets robustness 2 and a version 3 repeat interval of 1000 ms (250 jiffies), so tick(3000)
// outlasts both copies of a state change. take() empties the capture, which keeps the join's
// packets out of the count for the leave.
TEST_F(Groups, a_v3_join_sends_change_to_exclude_robustness_times_and_a_leave_change_to_include)
{
    join(G1);
    EXPECT_TRUE(in_link_filter(G1));
    tick(3000);
    auto s = take();
    ASSERT_EQ(s.size(), 2u) << "robustness 2: the state change goes twice";
    for (const auto& p : s) {
        EXPECT_TRUE(p.well_formed());
        EXPECT_EQ(p.daddr(), addr(224, 0, 0, 22));
        EXPECT_EQ(p.type(), IGMPV3_MEMBERSHIP_REPORT);
        auto r = p.records();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, IGMPV3_CHANGE_TO_EXCLUDE);
        EXPECT_EQ(r[0].group, G1);
        EXPECT_TRUE(r[0].sources.empty());
    }
    leave(G1);
    EXPECT_FALSE(in_link_filter(G1));
    // The group record leaves the list at once, but the change to include still has to go out
    // twice. A delete record on the device carries it until then.
    EXPECT_EQ(find(G1), nullptr);
    tick(3000);
    s = take();
    ASSERT_EQ(s.size(), 2u);
    for (const auto& p : s) {
        auto r = p.records();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, IGMPV3_CHANGE_TO_INCLUDE);
        EXPECT_EQ(r[0].group, G1);
    }
    EXPECT_EQ(in_dev->delete_records, nullptr) << "the delete record goes once reported";
}

TEST_F(Groups, the_all_hosts_group_is_joined_on_up_and_never_reported)
{
    ipv4_mc_group* g = find(addr(224, 0, 0, 1));
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(in_link_filter(addr(224, 0, 0, 1)));
    // The join of an ordinary group sends both its reports within this time; the all-hosts
    // membership sends nothing.
    tick(3000);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Groups, two_joins_need_two_leaves)
{
    join(G1);
    join(G1);
    ipv4_mc_group* g = find(G1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->users, 2);
    EXPECT_EQ(g->exclude_count, 2u);
    leave(G1);
    // Comparing with g shows that the first leave lowers the counts on the same record instead of
    // replacing it. The link-layer filter entry stays until the last user goes.
    ASSERT_EQ(find(G1), g);
    EXPECT_TRUE(in_link_filter(G1));
    leave(G1);
    EXPECT_EQ(find(G1), nullptr);
    EXPECT_FALSE(in_link_filter(G1));
}

// leave_sent is false for version 1, whose protocol has no leave message: routers there notice a
// departure by the missing reports.
struct version_case {
    const char* name;
    int version;
    u8 report;
    bool leave_sent;
};

TEST_F(Groups, forced_versions_send_their_report_and_leave)
{
    const version_case cases[] = {
        {"v2", 2, IGMPV2_MEMBERSHIP_REPORT, true},
        {"v1", 1, IGMPV1_MEMBERSHIP_REPORT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The forced version applies to the next join without a device restart. The pass ends by
        // leaving G2, so the next one starts with a new group record.
        force_version(c.version);
        join(G2);
        tick(3000);
        auto s = take();
        ASSERT_EQ(s.size(), 2u) << "the report and one unsolicited repeat";
        for (const auto& p : s) {
            EXPECT_TRUE(p.well_formed());
            EXPECT_EQ(p.msg_len(), 8u);
            EXPECT_EQ(p.type(), c.report);
            EXPECT_EQ(p.group(), G2);
            EXPECT_EQ(p.daddr(), G2);
            EXPECT_EQ(p.msg()[1], 0);
        }
        leave(G2);
        // No tick comes before this: the version 2 leave is sent within the leave call, without
        // waiting for a timer.
        s = take();
        if (c.leave_sent) {
            ASSERT_EQ(s.size(), 1u);
            EXPECT_EQ(s[0].type(), IGMP_LEAVE_GROUP);
            EXPECT_EQ(s[0].daddr(), addr(224, 0, 0, 2));
            EXPECT_EQ(s[0].group(), G2);
        } else {
            EXPECT_TRUE(s.empty());
        }
        EXPECT_EQ(in_dev->delete_records, nullptr) << "no version 3 state in older modes";
    }
}

TEST_F(Groups, a_v2_leave_is_sent_only_by_the_last_reporter)
{
    force_version(2);
    join(G1);
    tick(3000);
    // Our own report and its repeat must be out before the other host's report arrives. Sending
    // one afterwards would make this host the last reporter again, and the leave would be sent.
    take();
    receive(igmp_bytes(IGMPV2_MEMBERSHIP_REPORT, 0, G1), G1);
    leave(G1);
    EXPECT_TRUE(take().empty()) << "another host reported last";
}

TEST_F(Groups, a_v2_query_is_answered_within_its_response_time_and_sets_v2_mode)
{
    join(G1);
    settle();
    // The code counts tenths of a second: 100 is 10 s, or 2500 jiffies at 250 a second. An 8-byte
    // query with a code other than 0 is a version 2 query.
    receive(igmp_bytes(IGMP_MEMBERSHIP_QUERY, 100, 0), addr(224, 0, 0, 1));
    EXPECT_TRUE(igmp_v2_mode(in_dev));
    // Robustness 2 times the default query interval of 125 s (31250 jiffies), plus the 10 s
    // response time: 65000 jiffies in version 2 mode.
    EXPECT_EQ(in_dev->v2_querier_until, jiffies + 2 * 31250 + 2500);
    ASSERT_TRUE(find(G1)->timer_running);
    // The cast makes the difference signed, so a timer already due gives a small negative number
    // and not a huge unsigned one. The 2 extra jiffies allow for rounding.
    EXPECT_LE(long(find(G1)->report_timer.expires - jiffies), 2500 + 2) << "due within the response time";
    tick(2502 + WHEEL_SLACK);
    auto s = take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].type(), IGMPV2_MEMBERSHIP_REPORT);
    EXPECT_EQ(s[0].group(), G1);
}

TEST_F(Groups, a_v1_query_sets_v1_mode_for_robustness_intervals_and_reports_are_v1)
{
    join(G1);
    settle();
    // Code 0 in an 8-byte query marks version 1. It carries no response time, so the fixed 10 s
    // (2500 jiffies) bounds the timer below.
    receive(igmp_bytes(IGMP_MEMBERSHIP_QUERY, 0, G1), addr(224, 0, 0, 1));
    EXPECT_TRUE(igmp_v1_mode(in_dev));
    ASSERT_TRUE(find(G1)->timer_running);
    EXPECT_LE(long(find(G1)->report_timer.expires - jiffies), 2500 + 2);
    tick(2502 + WHEEL_SLACK);
    auto s = take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].type(), IGMPV1_MEMBERSHIP_REPORT);
    // The mode lasts 65000 jiffies from the query, and 3102 have passed already, so this tick ends
    // well after it.
    tick(2 * 31250 + 2500);
    EXPECT_FALSE(igmp_v1_mode(in_dev)) << "the querier's presence decays";
}

TEST_F(Groups, a_v3_general_query_gets_a_current_state_report)
{
    join(G1);
    join(G2);
    settle();
    // Code 0x8f: (0x1f << 3) tenths = 24.8 s.
    receive(igmp_bytes(IGMP_MEMBERSHIP_QUERY, 0x8f, 0, v3_query_tail(2, 0, {})), addr(224, 0, 0, 1));
    // One tenth of a second is 25 jiffies, so 248 tenths become 6200.
    EXPECT_EQ(in_dev->query_max_delay, 248u * 25);
    EXPECT_EQ(in_dev->query_interval, 31250u) << "QQIC 0 means the default";
    // In version 3 mode a general query starts one timer on the device, where version 2 starts one
    // per group. That is why both groups answer in a single packet below.
    EXPECT_TRUE(in_dev->general_query_pending);
    EXPECT_LE(long(in_dev->general_query_timer.expires - jiffies), 248 * 25 + 2) << "due within the response time";
    tick(248 * 25 + 2 + WHEEL_SLACK);
    auto s = take();
    ASSERT_EQ(s.size(), 1u);
    auto r = s[0].records();
    ASSERT_EQ(r.size(), 2u) << "one record per group, not the all-hosts group";
    for (const auto& rec : r)
        EXPECT_EQ(rec.type, IGMPV3_MODE_IS_EXCLUDE);
}

TEST_F(Groups, malformed_queries_change_nothing)
{
    join(G1);
    // The join's own reports must be out first, or a packet or timer left from them would look
    // like an answer to a bad query.
    settle();
    struct {
        const char* name;
        bytes msg;
        u32 daddr;
    } cases[] = {
        {"length 9", igmp_bytes(IGMP_MEMBERSHIP_QUERY, 10, 0, {0}), addr(224, 0, 0, 1)},
        {"general v3 query with sources", igmp_bytes(IGMP_MEMBERSHIP_QUERY, 10, 0, v3_query_tail(2, 0, {S1})),
         addr(224, 0, 0, 1)},
        {"sources past the end", [] {
             // A 12-byte query whose source count, at offset 10, is patched to 5 and so promises
             // 20 bytes that are not there. The checksum field is zeroed before summing because
             // the sum covers it; the message then has a right checksum and just the count is
             // wrong.
             bytes m = igmp_bytes(IGMP_MEMBERSHIP_QUERY, 10, G1, v3_query_tail(2, 0, {}));
             put_unaligned_be16(5, &m[10]);
             put_unaligned_be16(0, &m[2]);
             put_unaligned_be16(csum_fold(csum_partial(m.data(), m.size(), 0)), &m[2]);
             return m;
         }(), G1},
        {"bad checksum", [] {
             bytes m = igmp_bytes(IGMP_MEMBERSHIP_QUERY, 100, 0);
             // With its checksum intact this would be a good version 2 query and would set
             // v2_querier_until, which the loop checks for 0.
             m[2] ^= 1;
             return m;
         }(), addr(224, 0, 0, 1)},
        {"short", bytes{0x11, 100, 0, 0}, addr(224, 0, 0, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receive(c.msg, c.daddr);
        EXPECT_FALSE(in_dev->general_query_pending);
        EXPECT_FALSE(find(G1)->timer_running);
        EXPECT_EQ(in_dev->v2_querier_until, 0u);
    }
    tick(3000);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Groups, another_hosts_report_cancels_ours)
{
    // Suppression belongs to versions 1 and 2; version 3 hosts report whatever others have sent,
    // so the mode is forced.
    force_version(2);
    join(G1);
    settle();
    receive(igmp_bytes(IGMP_MEMBERSHIP_QUERY, 100, 0), addr(224, 0, 0, 1));
    ASSERT_TRUE(find(G1)->timer_running);
    receive(igmp_bytes(IGMPV2_MEMBERSHIP_REPORT, 0, G1), G1);
    EXPECT_FALSE(find(G1)->timer_running);
    tick(3000);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Groups, the_fourth_group_creates_the_hash_holding_all)
{
    // The all-hosts group is the first.
    join(G1);
    join(G2);
    EXPECT_EQ(in_dev->group_hash, nullptr);
    join(addr(239, 9, 9, 9));
    ASSERT_NE(in_dev->group_hash, nullptr);
    // Three of these were joined before the hash existed. Building it has to enter the whole list,
    // or lookups would lose the older groups.
    for (u32 g : {addr(224, 0, 0, 1), G1, G2, addr(239, 9, 9, 9)})
        EXPECT_EQ(ipv4_mc_check_membership(in_dev, g, S1, IPPROTO_UDP), 1);
    EXPECT_EQ(ipv4_mc_check_membership(in_dev, addr(239, 9, 9, 8), 0, IPPROTO_UDP), 0);
    leave(addr(239, 9, 9, 9));
    EXPECT_EQ(ipv4_mc_check_membership(in_dev, addr(239, 9, 9, 9), 0, IPPROTO_UDP), 0) << "unhashed on leave";
}

TEST_F(Groups, include_and_exclude_filters_merge_and_switch_mode)
{
    // One include filter {S1} and one exclude filter {}.
    join(G1, MCAST_INCLUDE);
    rtnl_lock();
    // The last argument 1 says the join above has already counted this filter, so the call adds
    // just its source. With 0 the call counts a filter of its own.
    ASSERT_EQ(ipv4_mc_sources_add(in_dev, &G1, MCAST_INCLUDE, 1, &S1, 1), 0);
    __ip_mc_inc_group(in_dev, G1, MCAST_EXCLUDE);
    rtnl_unlock();
    ipv4_mc_group* g = find(G1);
    EXPECT_EQ(g->filter_mode, u32(MCAST_EXCLUDE));
    EXPECT_EQ(ipv4_mc_check_membership(in_dev, G1, S2, IPPROTO_UDP), 1) << "exclude {} takes every source";
    settle();
    rtnl_lock();
    // With 0 as the last argument the exclude filter itself is taken away. None is left then, so
    // the mode falls back to include, {S1} decides again, and a second removal fails.
    EXPECT_EQ(ipv4_mc_sources_delete(in_dev, &G1, MCAST_EXCLUDE, 0, nullptr, 0), 0);
    EXPECT_EQ(ipv4_mc_sources_delete(in_dev, &G1, MCAST_EXCLUDE, 0, nullptr, 0), -EINVAL) << "no such filter left";
    EXPECT_EQ(ipv4_mc_sources_delete(in_dev, &G2, MCAST_EXCLUDE, 0, nullptr, 0), -ESRCH);
    EXPECT_EQ(ipv4_mc_sources_delete(nullptr, &G1, MCAST_EXCLUDE, 0, nullptr, 0), -ENODEV);
    rtnl_unlock();
    EXPECT_EQ(g->filter_mode, u32(MCAST_INCLUDE));
    EXPECT_EQ(ipv4_mc_check_membership(in_dev, G1, S1, IPPROTO_UDP), 1);
    EXPECT_EQ(ipv4_mc_check_membership(in_dev, G1, S2, IPPROTO_UDP), 0);
    EXPECT_EQ(ipv4_mc_check_membership(in_dev, G1, S2, IPPROTO_IGMP), 1) << "IGMP of a joined group always";
    tick(3000);
    auto s = take();
    ASSERT_FALSE(s.empty());
    auto r = s[0].records();
    ASSERT_FALSE(r.empty());
    // The settle() above let the reports of the first switch go, so the first packet here belongs
    // to the return to include mode.
    EXPECT_EQ(r[0].type, IGMPV3_CHANGE_TO_INCLUDE);
    EXPECT_EQ(r[0].sources, std::vector<u32>{S1});
}

TEST_F(Groups, a_source_excluded_by_every_filter_is_refused)
{
    rtnl_lock();
    __ip_mc_inc_group(in_dev, G1, MCAST_EXCLUDE);
    ASSERT_EQ(ipv4_mc_sources_add(in_dev, &G1, MCAST_EXCLUDE, 1, &S1, 1), 0);
    rtnl_unlock();
    EXPECT_EQ(ipv4_mc_check_membership(in_dev, G1, S1, IPPROTO_UDP), 0);
    EXPECT_EQ(ipv4_mc_check_membership(in_dev, G1, S2, IPPROTO_UDP), 1);
    EXPECT_EQ(ipv4_mc_check_membership(in_dev, G1, S1, IPPROTO_IGMP), 1);
    settle();
    // Unblocking the source reports it as allowed again.
    rtnl_lock();
    // The last argument 1 drops the source but keeps the exclude filter. The mode stays the same,
    // so the report names the changed source and not a change of mode.
    EXPECT_EQ(ipv4_mc_sources_delete(in_dev, &G1, MCAST_EXCLUDE, 1, &S1, 1), 0);
    EXPECT_EQ(ipv4_mc_sources_delete(in_dev, &G1, MCAST_EXCLUDE, 1, &S1, 1), -ESRCH);
    rtnl_unlock();
    EXPECT_EQ(ipv4_mc_check_membership(in_dev, G1, S1, IPPROTO_UDP), 1);
    tick(3000);
    auto s = take();
    ASSERT_FALSE(s.empty());
    auto r = s[0].records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, IGMPV3_ALLOW_NEW_SOURCES);
    EXPECT_EQ(r[0].sources, std::vector<u32>{S1});
}

TEST_F(Groups, a_current_state_exclude_record_leaves_out_a_source_an_include_filter_wants)
{
    // Exclude {S1, S2} and include {S1}: the host takes S1 (the include filter asks for it) and
    // refuses only S2, so the answer to a query is "exclude {S2}".
    rtnl_lock();
    __ip_mc_inc_group(in_dev, G1, MCAST_EXCLUDE);
    const u32 both[2] = {S1, S2};
    ASSERT_EQ(ipv4_mc_sources_add(in_dev, &G1, MCAST_EXCLUDE, 2, both, 1), 0);
    // No join stands behind this include filter, so the last argument is 0 and the call counts it.
    ASSERT_EQ(ipv4_mc_sources_add(in_dev, &G1, MCAST_INCLUDE, 1, &S1, 0), 0);
    rtnl_unlock();
    EXPECT_EQ(ipv4_mc_check_membership(in_dev, G1, S1, IPPROTO_UDP), 1);
    EXPECT_EQ(ipv4_mc_check_membership(in_dev, G1, S2, IPPROTO_UDP), 0);
    settle();
    // Code 10 allows 1 s (250 jiffies). The query names G1, so the answer has one record. The
    // state-change reports went out in settle() and can't mix with it.
    receive(igmp_bytes(IGMP_MEMBERSHIP_QUERY, 10, G1, v3_query_tail(2, 0, {})), G1);
    tick(3000);
    auto s = take();
    ASSERT_EQ(s.size(), 1u);
    auto r = s[0].records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, IGMPV3_MODE_IS_EXCLUDE);
    EXPECT_EQ(r[0].sources, std::vector<u32>{S2});
}

TEST_F(Groups, rejoining_before_the_leave_is_reported_takes_the_delete_record_back)
{
    join(G1);
    settle();
    leave(G1);
    ASSERT_NE(in_dev->delete_records, nullptr);
    // No tick runs between leave and rejoin, so the delete record is still waiting. If it stayed,
    // routers could be told of a leave for a group that is joined again.
    join(G1);
    EXPECT_EQ(in_dev->delete_records, nullptr);
    tick(3000);
    for (const auto& p : take())
        for (const auto& r : p.records())
            EXPECT_NE(r.type, IGMPV3_CHANGE_TO_INCLUDE) << "no leave is reported";
}

TEST_F(Groups, a_report_with_more_sources_than_one_mtu_is_split)
{
    dev->mtu = 256;  // room for (256 - 24 - 8 - 8) / 4 = 54 sources in the first record
    std::vector<u32> srcs;
    for (u32 i = 0; i < 80; i++)
        srcs.push_back(addr(10, 1, u8(i >> 8), u8(i)));
    join(G1, MCAST_INCLUDE);
    rtnl_lock();
    ASSERT_EQ(ipv4_mc_sources_add(in_dev, &G1, MCAST_INCLUDE, int(srcs.size()), srcs.data(), 1), 0);
    rtnl_unlock();
    settle();
    receive(igmp_bytes(IGMP_MEMBERSHIP_QUERY, 10, 0, v3_query_tail(2, 0, {})), addr(224, 0, 0, 1));
    tick(300);
    auto s = take();
    ASSERT_EQ(s.size(), 2u);
    std::vector<u32> got;
    for (const auto& p : s) {
        EXPECT_TRUE(p.well_formed());
        EXPECT_LE(p.raw.size(), 256u);
        for (const auto& r : p.records()) {
            EXPECT_EQ(r.type, IGMPV3_MODE_IS_INCLUDE);
            got.insert(got.end(), r.sources.begin(), r.sources.end());
        }
    }
    // The first packet takes 54 sources and the second the other 26. Comparing the joined lists
    // also catches a source lost, repeated or reordered at the split.
    EXPECT_EQ(got, srcs) << "include records continue in the next packet";
    dev->mtu = 1500;
}

TEST_F(Groups, a_device_below_the_minimum_mtu_sends_no_v3_records)
{
    // IPv4 requires an MTU of at least 68 bytes, and 60 is below that. The join itself still
    // works; just its reports are left out.
    dev->mtu = 60;
    join(G1);
    tick(3000);
    EXPECT_TRUE(take().empty());
    dev->mtu = 1500;
}

TEST_F(Groups, a_link_local_group_is_reported_only_when_enabled)
{
    init_net.ipv4.sysctl_igmp_llm_reports = 0;
    join(addr(224, 0, 0, 251));
    tick(3000);
    EXPECT_TRUE(take().empty());
    // The group is left before the setting changes, so the second join starts a new membership and
    // its reports come from the new value.
    leave(addr(224, 0, 0, 251));
    init_net.ipv4.sysctl_igmp_llm_reports = 1;
    join(addr(224, 0, 0, 251));
    tick(3000);
    EXPECT_FALSE(take().empty());
}

}  // namespace
}  // namespace igmptest

namespace igmptest {
namespace {

TEST_F(Groups, the_route_input_path_delivers_only_wanted_multicast)
{
    rtnl_lock();
    __ip_mc_inc_group(in_dev, G1, MCAST_EXCLUDE);
    ASSERT_EQ(ipv4_mc_sources_add(in_dev, &G1, MCAST_EXCLUDE, 1, &S1, 1), 0);
    rtnl_unlock();
    // The last case keeps S2, a source that G1 accepts, so the refusal comes from the group alone.
    // The middle case changes the source alone.
    struct {
        const char* name;
        u32 saddr, daddr;
        int expected;
    } cases[] = {
        {"a wanted source", S2, G1, 0},
        {"the excluded source", S1, G1, -EINVAL},
        {"a group not joined", S2, G2, -EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes p = ipouttest::ipv4_packet(c.saddr, c.daddr, IPPROTO_UDP, 1, false, bytes(8, 0));
        skbuff* skb = buffer_of(p, 64);
        skb_reset_network_header(skb);
        skb->dev = dev;
        skb->hdr.proto = cpu_to_be16(0x0800);  // IPv4
        skb->hdr.pkttype = PKT_MULTICAST;
        rcu_read_lock();
        EXPECT_EQ(ip_route_input_noref(skb, c.daddr, c.saddr, 0, dev), c.expected);
        rcu_read_unlock();
        if (c.expected == 0) {
            ASSERT_NE(skb_route(skb), nullptr);
            // An accepted packet must get a route for delivery to this host, not one for
            // forwarding.
            EXPECT_TRUE(skb_route(skb)->route_flags & ROUTE_F_LOCAL);
        }
        kfree_skb(skb);
    }
}

}  // namespace
}  // namespace igmptest
