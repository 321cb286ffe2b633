// Socket memberships over the device groups: joins and their limits, single sources and whole
// filters, filter queries in both layouts, the receive-side source check, and dropping all
// memberships at release. The socket is a bare IPv4 socket record of the namespace.
#include "igmp_fixture.h"

namespace igmptest {
namespace {

// The helpers take rtnl_lock around each call that changes a membership, while allows and the drop
// in TearDown run without it. TearDown is part of each test: whatever a case leaves joined is
// dropped there, and the option memory has to come back to zero.
struct Sockets : Fixture {
    inet_sock isk{};
    sock* sk = &isk.sk;

    void SetUp() override
    {
        Fixture::SetUp();
        // The record is only zero-filled, not made by socket creation, so the namespace has to be
        // set by hand before the first join.
        isk.sk.sk_net = &init_net;
    }
    void TearDown() override
    {
        // This also runs after cases that have already left every group, so a drop on an empty
        // list is exercised too.
        ipv4_mc_socket_drop_all(sk);
        EXPECT_EQ(isk.multicast_memberships, nullptr);
        // Waits for RCU callbacks already queued, since memory whose free is still pending could
        // otherwise be counted below.
        rcu_barrier();
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0) << "option memory returned";
        Fixture::TearDown();
    }
    ipv4_mc_request on_dev(u32 group) { return {group, 0, dev->ifindex}; }
    int join(u32 group)
    {
        // The request is a local because the join writes the chosen interface index back into it.
        ipv4_mc_request r = on_dev(group);
        rtnl_lock();
        int err = ip_mc_join_group(sk, &r);
        rtnl_unlock();
        return err;
    }
    int leave_req(ipv4_mc_request r)
    {
        rtnl_lock();
        int err = ip_mc_leave_group(sk, &r);
        rtnl_unlock();
        return err;
    }
    // With add 1 the source is added and with 0 it is removed. mode says which kind of list the
    // caller believes the filter to be.
    int source(int add, u32 mode, u32 group, u32 src)
    {
        ipv4_mc_source_request r = {group, 0, src};
        rtnl_lock();
        int err = ipv4_mc_socket_source(add, mode, sk, &r, dev->ifindex);
        rtnl_unlock();
        return err;
    }
    int set_filter(u32 group, u32 mode, const std::vector<u32>& srcs)
    {
        // The size is a 16-byte header plus 4 bytes per source, so two sources take 24 bytes. The
        // addresses lie directly behind the header, at f + 1.
        std::vector<u8> buf(IP_MSFILTER_SIZE(srcs.size()));
        auto* f = reinterpret_cast<ip_msfilter*>(buf.data());
        f->multiaddr = group;
        f->filter_mode = mode;
        f->source_count = u32(srcs.size());
        // An empty vector may return a null data(), which memcpy must not be given even for a
        // length of zero.
        if (!srcs.empty())
            memcpy(f + 1, srcs.data(), 4 * srcs.size());
        rtnl_lock();
        int err = ipv4_mc_socket_set_filter(sk, f, dev->ifindex);
        rtnl_unlock();
        return err;
    }
    int allows(u32 group, u32 src) { return ipv4_mc_socket_filter_allows(sk, group, src, dev->ifindex, 0); }
};

TEST_F(Sockets, join_errors_and_the_membership_limit)
{
    ipv4_mc_request unicast = on_dev(addr(10, 0, 0, 9));
    ipv4_mc_request no_dev = {G1, 0, 999};
    rtnl_lock();
    EXPECT_EQ(ip_mc_join_group(sk, &unicast), -EINVAL);
    EXPECT_EQ(ip_mc_join_group(sk, &no_dev), -ENODEV);
    rtnl_unlock();
    ASSERT_EQ(join(G1), 0);
    EXPECT_EQ(join(G1), -EADDRINUSE) << "same group, same interface";
    ASSERT_NE(find(G1), nullptr);
    // G1 is the first membership and i = 1 to 19 adds nineteen, which makes 20, the limit in
    // force. The refused second join of G1 has used up no place.
    for (u32 i = 1; i < 20; i++)
        ASSERT_EQ(join(addr(239, 2, 0, u8(i))), 0) << i;
    EXPECT_EQ(join(addr(239, 2, 0, 200)), -ENOBUFS) << "the 21st membership";
    // Raising the limit by one lets the very join through that has just failed, so the failure
    // left nothing behind for that group.
    init_net.ipv4.sysctl_igmp_max_memberships = 21;
    EXPECT_EQ(join(addr(239, 2, 0, 200)), 0);
}

TEST_F(Sockets, a_join_without_interface_uses_the_route_and_the_leave_finds_it)
{
    ipv4_mc_request r = {G1, 0, 0};
    rtnl_lock();
    ASSERT_EQ(ip_mc_join_group(sk, &r), 0);
    rtnl_unlock();
    // The index found through the route is stored in the membership and also handed back in the
    // request.
    EXPECT_EQ(r.ifindex, dev->ifindex);
    ASSERT_NE(isk.multicast_memberships, nullptr);
    EXPECT_EQ(isk.multicast_memberships->request.ifindex, dev->ifindex);
    EXPECT_NE(find(G1), nullptr);
    EXPECT_EQ(leave_req({G1, 0, 0}), 0);
    EXPECT_EQ(find(G1), nullptr);
    // The first leave removed the record, so a repeated one finds nothing. The unknown interface
    // 999 gets the same error here, whereas a join on it gives -ENODEV.
    EXPECT_EQ(leave_req({G1, 0, 0}), -EADDRNOTAVAIL);
    EXPECT_EQ(leave_req({G1, 0, 999}), -EADDRNOTAVAIL) << "a named interface without a record: no membership there";
}

TEST_F(Sockets, single_sources_obey_the_source_limit_and_the_last_include_source_leaves)
{
    // A plain join starts as exclude with no sources, which accepts every sender.
    ASSERT_EQ(join(G1), 0);
    EXPECT_EQ(source(1, MCAST_INCLUDE, addr(10, 0, 0, 9), S1), -EINVAL) << "not multicast";
    EXPECT_EQ(source(1, MCAST_INCLUDE, G2, S1), -EINVAL) << "no membership";
    // The empty exclude filter switches to include with its first source.
    ASSERT_EQ(source(1, MCAST_INCLUDE, G1, S1), 0);
    EXPECT_EQ(isk.multicast_memberships->filter_mode, u32(MCAST_INCLUDE));
    EXPECT_EQ(source(1, MCAST_INCLUDE, G1, S1), -EADDRNOTAVAIL) << "already listed";
    EXPECT_EQ(source(1, MCAST_EXCLUDE, G1, S2), -EINVAL) << "a listed filter keeps its mode";
    EXPECT_EQ(allows(G1, S1), 1);
    EXPECT_EQ(allows(G1, S2), 0);
    // The device's own check refuses S2 as well, so the socket's filter has reached the group on
    // the interface.
    EXPECT_EQ(ipv4_mc_check_membership(in_dev, G1, S2, IPPROTO_UDP), 0);
    for (u32 i = 2; i <= 10; i++)
        ASSERT_EQ(source(1, MCAST_INCLUDE, G1, addr(10, 3, 0, u8(i))), 0);
    EXPECT_EQ(isk.multicast_memberships->sources->capacity, 10u);
    EXPECT_EQ(source(1, MCAST_INCLUDE, G1, addr(10, 3, 0, 11)), -ENOBUFS) << "the 11th source";
    init_net.ipv4.sysctl_igmp_max_msf = 20;
    ASSERT_EQ(source(1, MCAST_INCLUDE, G1, addr(10, 3, 0, 11)), 0);
    EXPECT_EQ(isk.multicast_memberships->sources->capacity, 20u) << "grown by 10";
    EXPECT_EQ(allows(G1, S1), 1) << "the grown list keeps what was there";
    for (u32 i = 2; i <= 11; i++)
        ASSERT_EQ(source(0, MCAST_INCLUDE, G1, addr(10, 3, 0, u8(i))), 0);
    EXPECT_EQ(source(0, MCAST_INCLUDE, G1, S2), -EADDRNOTAVAIL);
    EXPECT_NE(find(G1), nullptr);
    ASSERT_EQ(source(0, MCAST_INCLUDE, G1, S1), 0);
    EXPECT_EQ(isk.multicast_memberships, nullptr) << "include with no sources is a leave";
    EXPECT_EQ(find(G1), nullptr);
}

TEST_F(Sockets, whole_filters_replace_the_old_one)
{
    ASSERT_EQ(join(G1), 0);
    // Mode 2 is neither MCAST_EXCLUDE (0) nor MCAST_INCLUDE (1). The group is joined, so the mode
    // alone causes the error.
    EXPECT_EQ(set_filter(G1, 2, {S1}), -EINVAL);
    EXPECT_EQ(set_filter(G2, MCAST_EXCLUDE, {S1}), -EINVAL) << "no membership";
    ASSERT_EQ(set_filter(G1, MCAST_EXCLUDE, {S1, S2}), 0);
    EXPECT_EQ(allows(G1, S1), 0);
    EXPECT_EQ(allows(G1, addr(10, 0, 0, 50)), 1);
    ipv4_mc_group* g = find(G1);
    // The join already counted one exclude filter. A replacement that only added its own would
    // show 2 here.
    EXPECT_EQ(g->exclude_count, 1u) << "the old filter went";
    EXPECT_EQ(ipv4_mc_check_membership(in_dev, G1, S2, IPPROTO_UDP), 0);
    ASSERT_EQ(set_filter(G1, MCAST_INCLUDE, {S2}), 0);
    EXPECT_EQ(allows(G1, S2), 1);
    EXPECT_EQ(allows(G1, S1), 0);
    // Changing the mode moves this socket's count from exclude to include. The group itself stays,
    // so g is still valid until the empty include filter below removes it.
    EXPECT_EQ(g->exclude_count, 0u);
    EXPECT_EQ(g->include_count, 1u);
    ASSERT_EQ(set_filter(G1, MCAST_INCLUDE, {}), 0);
    EXPECT_EQ(find(G1), nullptr) << "include {} leaves";
}

TEST_F(Sockets, reading_a_filter_with_less_room_returns_the_first_sources_and_the_full_count)
{
    ASSERT_EQ(join(G1), 0);
    std::vector<u32> five;
    for (u8 i = 1; i <= 5; i++)
        five.push_back(addr(10, 4, 0, i));
    ASSERT_EQ(set_filter(G1, MCAST_INCLUDE, five), 0);

    ip_msfilter req{G1, 0, 0, 2};
    // Room for two sources is 16 + 8 = 24 bytes. The 8 bytes of 0xee behind it are a guard, and
    // out[24] is the first of them.
    std::vector<u8> out(IP_MSFILTER_SIZE(2) + 8, 0xee);
    int len = 0;
    rtnl_lock();
    ASSERT_EQ(ipv4_mc_socket_get_filter(sk, &req, reinterpret_cast<ip_msfilter*>(out.data()), &len), 0);
    rtnl_unlock();
    EXPECT_EQ(len, 16 + 8);
    auto* got = reinterpret_cast<ip_msfilter*>(out.data());
    // The count is the full five although only two addresses were copied, which tells a caller how
    // much room to ask for.
    EXPECT_EQ(got->source_count, 5u);
    EXPECT_EQ(got->filter_mode, u32(MCAST_INCLUDE));
    EXPECT_EQ(memcmp(got + 1, five.data(), 8), 0);
    EXPECT_EQ(out[24], 0xee) << "nothing past the room given";

    group_filter gf{};
    gf.interface_index = u32(dev->ifindex);
    // The group is a socket address: a two-byte family (2 is AF_INET) at offset 0 and the address
    // at offset 4, behind the port.
    u16 fam = 2;
    memcpy(gf.group, &fam, 2);
    memcpy(gf.group + 4, &G1, 4);
    gf.source_count = 2;
    std::vector<u8> gout(GROUP_FILTER_SIZE(2), 0xee);
    rtnl_lock();
    ASSERT_EQ(ipv4_mc_socket_get_group_filter(sk, &gf, gout.data(), &len), 0);
    gf.group[0] = gf.group[1] = 0;
    EXPECT_EQ(ipv4_mc_socket_get_group_filter(sk, &gf, gout.data(), &len), -EINVAL) << "family 0";
    rtnl_unlock();
    // A 140-byte header and two 128-byte addresses make 396. The length is read after the failed
    // call, which has not disturbed it.
    EXPECT_EQ(len, 140 + 256);
    EXPECT_EQ(get_unaligned<u32>(&gout[136]), 5u);
    for (int i = 0; i < 2; i++) {
        const u8* st = &gout[140 + 128 * i];
        EXPECT_EQ(get_unaligned<u16>(st), 2);
        EXPECT_EQ(memcmp(st + 4, &five[size_t(i)], 4), 0);
        EXPECT_EQ(st[8], 0) << "the storage is zero-filled";
    }
    ip_msfilter none{G2, 0, 0, 0};
    rtnl_lock();
    // Reading a group without membership gives -EADDRNOTAVAIL, where setting a filter on one gives
    // -EINVAL.
    EXPECT_EQ(ipv4_mc_socket_get_filter(sk, &none, reinterpret_cast<ip_msfilter*>(out.data()), &len), -EADDRNOTAVAIL);
    rtnl_unlock();
}

TEST_F(Sockets, without_a_membership_only_multicast_all_accepts)
{
    EXPECT_EQ(allows(addr(10, 0, 0, 1), S1), 1) << "unicast is not filtered";
    inet_set_flag(sk, inet_flag::multicast_all, false);
    EXPECT_EQ(allows(G1, S1), 0);
    inet_set_flag(sk, inet_flag::multicast_all, true);
    EXPECT_EQ(allows(G1, S1), 1);
    ASSERT_EQ(join(G1), 0);
    // The flag is switched off again so that only the membership can be the reason for accepting
    // S1.
    inet_set_flag(sk, inet_flag::multicast_all, false);
    EXPECT_EQ(allows(G1, S1), 1) << "an exclude membership without sources accepts all";
}

TEST_F(Sockets, dropping_all_memberships_leaves_the_device_groups)
{
    ASSERT_EQ(join(G1), 0);
    ASSERT_EQ(join(G2), 0);
    // G2 gets a source list, so the drop has to release a membership with a list as well as one
    // without.
    ASSERT_EQ(source(1, MCAST_EXCLUDE, G2, S1), 0);
    ipv4_mc_socket_drop_all(sk);
    EXPECT_EQ(find(G1), nullptr);
    EXPECT_EQ(find(G2), nullptr);
}

}  // namespace
}  // namespace igmptest
