// Device groups: joins and leaves with their user counts and link-layer filter, the groups no
// report names, the merged source filters and the receive-side membership test.
#include <gtest/gtest.h>

#include "mld_fixture.h"

#include <varnu/errno.h>

namespace mldtest {
namespace {

using MldGroups = MldTest;

// join() defaults to an exclude filter, so each of the two joins adds one to both users and
// exclude_count. The group entry and its link-layer address must outlast the first leave and go
// with the second.
TEST_F(MldGroups, TwoJoinsNeedTwoLeaves)
{
    ASSERT_EQ(join(G1), 0);
    ASSERT_EQ(join(G1), 0);
    ipv6_mc_group* g = find(G1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->users, 2);
    EXPECT_EQ(g->exclude_count, 2u);
    EXPECT_TRUE(in_link_filter(G1));
    EXPECT_EQ(leave(G1), 0);
    // The pointer comparison shows that the first leave keeps the very same entry instead of
    // building a new one. After the last leave the group is only looked up again, and g is no
    // longer used.
    EXPECT_EQ(find(G1), g);
    EXPECT_TRUE(in_link_filter(G1));
    EXPECT_EQ(leave(G1), 0);
    EXPECT_EQ(find(G1), nullptr);
    EXPECT_FALSE(in_link_filter(G1));
    EXPECT_EQ(leave(G1), -ENOENT) << "no longer a member";
}

TEST_F(MldGroups, JoinsAndLeavesFailWithoutALiveIpv6Record)
{
    dev->ip6_state = nullptr;
    EXPECT_EQ(join(G1), -EINVAL);
    EXPECT_EQ(leave(G1), -ENODEV);
    // The record goes back first, so that the next join gets as far as the dead flag. A missing
    // record and a dead one give a join different codes: -EINVAL and -ENODEV.
    dev->ip6_state = idev;
    idev->dead = 1;
    EXPECT_EQ(join(G1), -ENODEV);
    idev->dead = 0;
}

struct scope_case {
    const char* what;
    in6_addr group;
    bool never_report;
    bool link_layer;
};

TEST_F(MldGroups, AllNodesAndNarrowScopesAreNeverReported)
{
    // The scope is the low half of the address's second byte: 0 and 1 here are too narrow to leave
    // the host, so they are neither reported nor put in the link-layer filter. All-nodes has link
    // scope, and that is why its two flags differ: it needs the filter entry but no report.
    const scope_case cases[] = {
        {"all nodes", ALL_NODES, true, true},
        {"interface-local", a6({0xff01, 0, 0, 0, 0, 0, 0, 5}), true, false},
        {"reserved scope 0", a6({0xff00, 0, 0, 0, 0, 0, 0, 5}), true, false},
        {"link-local group", G1, false, true},
        {"site-local group", G2, false, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(join(c.group), 0) << c.what;
        ipv6_mc_group* g = find(c.group);
        ASSERT_NE(g, nullptr) << c.what;
        EXPECT_EQ((g->flags & MLD_GROUP_NEVER_REPORT) != 0, c.never_report) << c.what;
        EXPECT_EQ(in_link_filter(c.group), c.link_layer) << c.what;
        // The 2 is the robustness value that SetUp puts in sysctl_mld_qrv. A never-reported group
        // has no change to announce, so its count stays 0.
        EXPECT_EQ(g->change_count, c.never_report ? 0 : 2) << c.what << ": a join is announced robustness times";
        // Leaving inside the loop keeps the cases apart. in_link_filter() compares only the last
        // 32 bits of a group, so ff01::5 and ff00::5 both stand for 33:33:00:00:00:05, and an
        // entry left by one would show up in the other.
        EXPECT_EQ(leave(c.group), 0) << c.what;
        EXPECT_FALSE(in_link_filter(c.group)) << c.what;
    }
}

TEST_F(MldGroups, AV2JoinArmsTheChangeTimerAndALeaveKeepsADeletedRecord)
{
    ASSERT_EQ(join(G1), 0);
    EXPECT_EQ(idev->mc_ifc_count, 2);
    ASSERT_TRUE(timer_pending(&idev->mc_ifc_timer));
    // The clock is a variable that stands still during the test, so the distance to the expiry can
    // be compared exactly.
    EXPECT_EQ(long(idev->mc_ifc_timer.expires - jiffies), 2) << "the change goes 2 ticks later";
    ASSERT_EQ(leave(G1), 0);
    ASSERT_NE(idev->mc_tomb, nullptr) << "the leave is remembered until reported";
    EXPECT_TRUE(ipv6_addr_equal(&idev->mc_tomb->address, &G1));
    // The deleted record carries its own count, because the group entry that held the join's count
    // has left the list.
    EXPECT_EQ(idev->mc_tomb->change_count, 2);
    // Joined again before the leave went out: the record is taken back.
    ASSERT_EQ(join(G1), 0);
    EXPECT_EQ(idev->mc_tomb, nullptr);
    EXPECT_EQ(find(G1)->change_count, 2);
}

TEST_F(MldGroups, FiltersMergeAndSwitchTheGroupMode)
{
    // An include filter {S1}, then an exclude filter {}: exclude mode, every source wanted.
    ASSERT_EQ(join(G1, MCAST_INCLUDE), 0);
    // join() takes and drops the rtnl lock itself, so it runs before this line. The calls below go
    // straight to the MLD functions, which is why the second join uses ipv6_dev_mc_join() and not
    // the helper.
    rtnl_lock();
    ASSERT_EQ(mld_group_add_sources(idev, &G1, MCAST_INCLUDE, 1, &S1, 1), 0);
    ASSERT_EQ(ipv6_dev_mc_join(dev, &G1, MCAST_EXCLUDE), 0);
    rtnl_unlock();
    ipv6_mc_group* g = find(G1);
    EXPECT_EQ(g->filter_mode, MCAST_EXCLUDE);
    // S2 gets through although the include filter names only S1: the merged filter is the union of
    // what the members want, and an empty exclude filter wants everything.
    EXPECT_TRUE(ipv6_dev_mc_check_member(dev, &G1, &S2));
    // The exclude filter leaves while the include filter stays: include mode, announced
    // robustness times.
    rtnl_lock();
    // A count of 0 with a null list removes the exclude filter itself and no source. The second
    // call finds no exclude filter to remove; the calls after it fail earlier, on a group that was
    // not joined and on a null device.
    EXPECT_EQ(mld_group_del_sources(idev, &G1, MCAST_EXCLUDE, 0, nullptr, 0), 0);
    EXPECT_EQ(mld_group_del_sources(idev, &G1, MCAST_EXCLUDE, 0, nullptr, 0), -EINVAL) << "no such filter left";
    EXPECT_EQ(mld_group_del_sources(idev, &G2, MCAST_EXCLUDE, 0, nullptr, 0), -ESRCH);
    EXPECT_EQ(mld_group_del_sources(nullptr, &G1, MCAST_EXCLUDE, 0, nullptr, 0), -ENODEV);
    EXPECT_EQ(mld_group_add_sources(idev, &G2, MCAST_EXCLUDE, 0, nullptr, 0), -ESRCH);
    rtnl_unlock();
    EXPECT_EQ(g->filter_mode, MCAST_INCLUDE);
    EXPECT_EQ(g->change_count, 2);
    EXPECT_EQ(idev->mc_ifc_count, 2);
    EXPECT_TRUE(ipv6_dev_mc_check_member(dev, &G1, &S1));
    EXPECT_FALSE(ipv6_dev_mc_check_member(dev, &G1, &S2));
    EXPECT_TRUE(ipv6_dev_mc_check_member(dev, &G1, nullptr)) << "without a source: joined";
    EXPECT_FALSE(ipv6_dev_mc_check_member(dev, &G2, nullptr));
}

TEST_F(MldGroups, ABlockedSourceIsRefusedAndUnblockingIsAChange)
{
    ASSERT_EQ(join(G1), 0);
    rtnl_lock();
    ASSERT_EQ(mld_group_add_sources(idev, &G1, MCAST_EXCLUDE, 1, &S1, 1), 0);
    rtnl_unlock();
    ipv6_mc_group* g = find(G1);
    EXPECT_EQ(g->filter_mode, MCAST_EXCLUDE) << "blocking a source switches nothing";
    // The group has a single exclude filter and it blocks S1, so no member wants that source. S2
    // is not listed and still passes.
    EXPECT_FALSE(ipv6_dev_mc_check_member(dev, &G1, &S1));
    EXPECT_TRUE(ipv6_dev_mc_check_member(dev, &G1, &S2));
    ASSERT_NE(g->sources, nullptr);
    EXPECT_EQ(g->sources->change_count, 2) << "the block is reported robustness times";
    rtnl_lock();
    EXPECT_EQ(mld_group_del_sources(idev, &G1, MCAST_EXCLUDE, 1, &S1, 1), 0);
    // The first call took S1 off the source list, so the same call again finds nothing to remove
    // and reports -ESRCH.
    EXPECT_EQ(mld_group_del_sources(idev, &G1, MCAST_EXCLUDE, 1, &S1, 1), -ESRCH);
    rtnl_unlock();
    EXPECT_TRUE(ipv6_dev_mc_check_member(dev, &G1, &S1));
    EXPECT_EQ(g->sources, nullptr);
    ASSERT_NE(g->deleted_sources, nullptr) << "the unblocked source is still to be reported";
    EXPECT_EQ(g->deleted_sources->change_count, 2);
}

TEST_F(MldGroups, DestroyingTheStateLeavesNoTimerOrRecordBehind)
{
    // A forwarding device's all-routers group is reportable: leaving it while the state is
    // not yet marked dead records the leave and arms the change timer.
    idev->conf.forwarding = 1;
    ASSERT_EQ(join(ALL_ROUTERS), 0);
    ASSERT_EQ(join(G2), 0);
    // The destroy runs with the rtnl lock held, as in TearDown, which calls it again on this same
    // state. It therefore has to cope with lists that are already empty and a timer that is
    // already stopped.
    rtnl_lock();
    mld_dev_destroy(idev);
    rtnl_unlock();
    EXPECT_EQ(idev->mc_list, nullptr);
    EXPECT_EQ(idev->mc_tomb, nullptr);
    EXPECT_FALSE(timer_pending(&idev->mc_ifc_timer));
    // The one reference left is the one SetUp set. A change timer still armed or a leave record
    // still kept would show here as a higher count.
    EXPECT_EQ(atomic_read(&idev->refs), 1) << "nothing keeps the destroyed state alive";
}

}  // namespace
}  // namespace mldtest
