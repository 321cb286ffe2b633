// Socket memberships over the device groups: joins and leaves with their errors, single
// sources with the list's growth and limit, the include-mode source join that its last source
// ends, whole filters and reading them back, and the receive-side source check. The socket is
// a bare IPv6 socket record of the namespace; the device is registered so that indexes name it.
#include <gtest/gtest.h>

#include "mld_fixture.h"

#include <host_sysfs.h>
#include <net/inet_sock.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/netdev_path.h>

namespace mldtest {
namespace {

struct MldSockets : MldTest {
    inet_sock isk{};
    ipv6_mc_sock_state state{};
    sock* sk = &isk.sk;
    bool registered = false;

    void SetUp() override
    {
        MldTest::SetUp();
        if (HasFatalFailure())
            return;
        // The device core, once for the run: indexes name registered devices.
        long before = host::alloc_live;
        static const bool core_ready = [] {
            host_sysfs_setup();
            device_model_init();
            return net_ns_init() == 0 && net_defaults_start() == 0 && netdev_core_init() == 0 &&
                   loopback_register_ops() == 0;
        }();
        ASSERT_TRUE(core_ready);
        live_before += host::alloc_live - before;
        net_dev_path_init();  // the receive backlogs that unregistering flushes
        isk.sk.sk_net = &init_net;
        isk.ipv6_state = &state;
        static const netdev_driver_ops no_driver{};
        dev->ops = &no_driver;
        rtnl_lock();
        int err = register_netdevice(dev);
        rtnl_unlock();
        ASSERT_EQ(err, 0);
        registered = true;
        dev->ip6_ptr = idev;
    }
    void TearDown() override
    {
        rtnl_lock();
        ipv6_sock_mc_close_all(sk);
        rtnl_unlock();
        EXPECT_EQ(state.memberships, nullptr);
        rcu_barrier();
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0) << "option memory returned";
        if (registered) {
            dev->flags &= ~IFACE_UP;  // never opened: nothing to close
            rtnl_lock();
            unregister_netdevice(dev);
            rtnl_unlock();
            rcu_barrier();
            workqueue_host_run_pending();
            dev->ip6_ptr = idev;
        }
        MldTest::TearDown();
    }

    int sjoin(const in6_addr& g, int ifindex, u32 mode = MCAST_EXCLUDE)
    {
        rtnl_lock();
        int r = ipv6_sock_mc_join_with_mode(sk, ifindex, &g, mode);
        rtnl_unlock();
        return r;
    }
    int sdrop(const in6_addr& g, int ifindex)
    {
        rtnl_lock();
        int r = ipv6_sock_mc_drop(sk, ifindex, &g);
        rtnl_unlock();
        return r;
    }
    int source(bool add, u32 mode, const in6_addr& g, const in6_addr& s)
    {
        ipv6_mc_source_request req{dev->ifindex, g, s};
        rtnl_lock();
        int r = ipv6_sock_mc_source_change(add, mode, sk, &req);
        rtnl_unlock();
        return r;
    }
};

TEST_F(MldSockets, JoinsAndLeavesWithTheirErrors)
{
    int idx = dev->ifindex;
    EXPECT_EQ(sjoin(GLOBAL_SRC, idx), -EINVAL) << "not a multicast address";
    EXPECT_EQ(sjoin(G1, 999), -ENODEV) << "no such device";
    ASSERT_EQ(sjoin(G1, idx), 0);
    EXPECT_EQ(sjoin(G1, idx), -EADDRINUSE);
    EXPECT_EQ(sjoin(G1, 0), -EADDRINUSE) << "index 0 matches any interface";
    ipv6_mc_group* g = find(G1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->users, 1);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), int(sizeof(ipv6_mc_sock_membership)));
    EXPECT_EQ(sdrop(GLOBAL_SRC, idx), -EINVAL);
    EXPECT_EQ(sdrop(G2, idx), -EADDRNOTAVAIL);
    EXPECT_EQ(sdrop(G1, 0), 0) << "index 0 leaves the first membership of the group";
    EXPECT_EQ(find(G1), nullptr);
    EXPECT_EQ(sdrop(G1, idx), -EADDRNOTAVAIL);
}

TEST_F(MldSockets, SourceListsGrowInStepsUpToTheLimit)
{
    ASSERT_EQ(sjoin(G2, dev->ifindex), 0);
    for (unsigned i = 0; i < 10; i++)
        ASSERT_EQ(source(true, MCAST_EXCLUDE, G2, a6({0xfe80, 0, 0, 0, 0, 0, 1, u16(i)})), 0) << i;
    EXPECT_EQ(source(true, MCAST_INCLUDE, G2, S1), -EINVAL) << "a list of blocked sources takes no included one";
    ASSERT_NE(state.memberships->sources, nullptr);
    EXPECT_EQ(state.memberships->sources->capacity, 10u);
    ASSERT_EQ(source(true, MCAST_EXCLUDE, G2, a6({0xfe80, 0, 0, 0, 0, 0, 1, 10})), 0);
    EXPECT_EQ(state.memberships->sources->capacity, 20u) << "the eleventh source grows the list by 10";
    EXPECT_EQ(source(true, MCAST_EXCLUDE, G2, a6({0xfe80, 0, 0, 0, 0, 0, 1, 3})), -EADDRNOTAVAIL) << "already listed";
    for (unsigned i = 11; i < 64; i++)
        ASSERT_EQ(source(true, MCAST_EXCLUDE, G2, a6({0xfe80, 0, 0, 0, 0, 0, 1, u16(i)})), 0) << i;
    EXPECT_EQ(source(true, MCAST_EXCLUDE, G2, a6({0xfe80, 0, 0, 0, 0, 0, 1, 64})), -ENOBUFS)
        << "the 65th source is over mld_max_msf";
    EXPECT_EQ(state.memberships->sources->count, 64u);
    EXPECT_FALSE(ipv6_dev_mc_check_member(dev, &G2, &state.memberships->sources->sources[5]))
        << "a blocked source is refused by the device too";
    EXPECT_EQ(source(false, MCAST_EXCLUDE, G2, S3), -EADDRNOTAVAIL);
    ASSERT_EQ(source(false, MCAST_EXCLUDE, G2, a6({0xfe80, 0, 0, 0, 0, 0, 1, 0})), 0);
    EXPECT_EQ(state.memberships->sources->count, 63u);
    EXPECT_TRUE(ipv6_sock_mc_filter_allows(sk, &G2, &S1));
    in6_addr blocked = a6({0xfe80, 0, 0, 0, 0, 0, 1, 7});
    EXPECT_FALSE(ipv6_sock_mc_filter_allows(sk, &G2, &blocked));
}

TEST_F(MldSockets, RemovingTheLastIncludedSourceLeavesTheGroup)
{
    ASSERT_EQ(sjoin(G2, dev->ifindex, MCAST_INCLUDE), 0);
    ASSERT_EQ(source(true, MCAST_INCLUDE, G2, S1), 0);
    EXPECT_TRUE(ipv6_sock_mc_filter_allows(sk, &G2, &S1));
    EXPECT_FALSE(ipv6_sock_mc_filter_allows(sk, &G2, &S2));
    EXPECT_TRUE(ipv6_dev_mc_check_member(dev, &G2, &S1));
    EXPECT_FALSE(ipv6_dev_mc_check_member(dev, &G2, &S2));
    ASSERT_EQ(source(false, MCAST_INCLUDE, G2, S1), 0);
    EXPECT_EQ(state.memberships, nullptr);
    EXPECT_EQ(find(G2), nullptr);
}

TEST_F(MldSockets, AFilterIsReplacedWholeAndReadBackInPart)
{
    ASSERT_EQ(sjoin(G2, dev->ifindex), 0);
    const in6_addr five[5] = {S1, S2, S3, a6({0xfe80, 0, 0, 0, 0, 0, 0, 10}), a6({0xfe80, 0, 0, 0, 0, 0, 0, 11})};
    group_filter gf{};
    gf.interface_index = u32(dev->ifindex);
    sockaddr_in6 ga{};
    ga.sin6_family = 10;
    ga.sin6_addr = G2;
    memcpy(gf.group, &ga, sizeof(ga));
    gf.filter_mode = MCAST_INCLUDE;
    gf.source_count = 5;
    rtnl_lock();
    ASSERT_EQ(ipv6_sock_mc_set_filter(sk, &gf, five), 0);
    rtnl_unlock();
    ipv6_mc_group* g = find(G2);
    EXPECT_EQ(g->filter_mode, MCAST_INCLUDE) << "the exclude filter went with the old one";
    EXPECT_EQ(g->exclude_count, 0u);

    group_filter q = gf;
    q.source_count = 2;
    std::vector<u8> out(GROUP_FILTER_SIZE(5), 0xee);
    int len = 0;
    ASSERT_EQ(ipv6_sock_mc_get_filter(sk, &q, out.data(), &len), 0);
    EXPECT_EQ(len, int(GROUP_FILTER_SIZE(2)));
    group_filter head;
    memcpy(&head, out.data(), sizeof(head));
    EXPECT_EQ(head.source_count, 5u) << "the count says how many there are";
    EXPECT_EQ(head.filter_mode, u32(MCAST_INCLUDE));
    for (unsigned i = 0; i < 2; i++) {
        sockaddr_in6 a;
        memcpy(&a, out.data() + GROUP_FILTER_SIZE(i), sizeof(a));
        EXPECT_EQ(a.sin6_family, 10);
        EXPECT_TRUE(ipv6_addr_equal(&a.sin6_addr, &five[i])) << i;
    }
    EXPECT_EQ(out[GROUP_FILTER_SIZE(2)], 0xee) << "nothing past the caller's room";

    // Include mode with no sources is a leave.
    gf.source_count = 0;
    rtnl_lock();
    EXPECT_EQ(ipv6_sock_mc_set_filter(sk, &gf, nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(state.memberships, nullptr);
}

TEST_F(MldSockets, WithoutAMembershipOnlyReceiveAllLetsPacketsIn)
{
    EXPECT_FALSE(ipv6_sock_mc_filter_allows(sk, &G1, &S1));
    state.receive_all = true;
    EXPECT_TRUE(ipv6_sock_mc_filter_allows(sk, &G1, &S1));
}

}  // namespace
}  // namespace mldtest
