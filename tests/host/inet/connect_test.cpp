// Datagram connect over the real route code and forwarding table.
#include "inet_fixture.h"

namespace inettest {
namespace {

using DatagramConnect = Fixture;

TEST_F(DatagramConnect, UnboundSocketTakesTheRoutesSourceAndCachesTheRoute)
{
    socket* so = dgram();
    ASSERT_EQ(connect(so, addr(192, 0, 2, 1), 53), 0) << "through the default route";
    sock* sk = so->sk;
    EXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(sk->sk_daddr, addr(192, 0, 2, 1));
    EXPECT_EQ(sk->sk_dport, cpu_to_be16(53));
    // An unbound socket takes the route's source both as the address it sends from and as the one
    // it receives on.
    EXPECT_EQ(inet_sk(sk)->saddr, addr(10, 0, 0, 1));
    EXPECT_EQ(sk->sk_rcv_saddr, addr(10, 0, 0, 1));
    ASSERT_NE(sk->sk_dst_cache, nullptr);
    EXPECT_EQ(sk->sk_dst_cache->netdev, dev);
    EXPECT_NE(sk->sk_txhash, 0u);
    const ipv4_flow& fl = inet_sk(sk)->cork.fl;
    EXPECT_EQ(fl.daddr, addr(192, 0, 2, 1)) << "the flow key stays in the cork";
    EXPECT_EQ(fl.dport, cpu_to_be16(53));
}

TEST_F(DatagramConnect, BoundSourceIsKept)
{
    socket* so = dgram();
    ASSERT_EQ(setint(so, IP_FREEBIND, 1), 0);
    ASSERT_EQ(bind(so, addr(10, 0, 0, 1), 9000), 0);
    ASSERT_EQ(connect(so, addr(10, 0, 0, 2), 7), 0);
    EXPECT_EQ(inet_sk(so->sk)->saddr, addr(10, 0, 0, 1));
    EXPECT_EQ(inet_sk(so->sk)->source_port, cpu_to_be16(9000));
}

TEST_F(DatagramConnect, Errors)
{
    socket* so = dgram();
    sockaddr_in s = sin(addr(10, 0, 0, 2), 53);
    // 15 is one byte short of a sockaddr_in. The family is still right here, so the length alone
    // is refused.
    EXPECT_EQ(__ip4_datagram_connect(so->sk, reinterpret_cast<sockaddr*>(&s), 15), -EINVAL);
    s.sin_family = AF_UNIX;
    EXPECT_EQ(__ip4_datagram_connect(so->sk, reinterpret_cast<sockaddr*>(&s), sizeof(s)), -EAFNOSUPPORT);

    EXPECT_EQ(connect(so, addr(255, 255, 255, 255), 53), -EACCES) << "broadcast without SO_BROADCAST";
    EXPECT_EQ(connect(so, addr(10, 0, 0, 255), 53), -EACCES) << "the subnet broadcast";
    // The same socket is used again, so the refused attempts have not spoiled it and the flag
    // alone makes the difference.
    sock_set_flag(so->sk, SOCK_BROADCAST);
    EXPECT_EQ(connect(so, addr(10, 0, 0, 255), 53), 0);
}

TEST_F(DatagramConnect, NoRouteIsCountedAndLeavesNoCachedRoute)
{
    socket* so = dgram();
    // This first connect gives the failure below a cached route and a peer to act on. The peer is
    // on the device's own subnet and needs no default route.
    ASSERT_EQ(connect(so, addr(10, 0, 0, 2), 53), 0);
    ASSERT_NE(so->sk->sk_dst_cache, nullptr);
    ASSERT_EQ(default_route(RTM_DELROUTE), 0);
    path_nhc = nullptr;  // went with the route
    const u64 before = ip_stat(IP_CNT_OUT_NO_ROUTES);
    // A failed connect is not a full rollback: the cached route is dropped, yet the socket keeps
    // its earlier peer address.
    EXPECT_EQ(connect(so, addr(192, 0, 2, 1), 53), -ENETUNREACH);
    EXPECT_EQ(ip_stat(IP_CNT_OUT_NO_ROUTES), before + 1);
    EXPECT_EQ(so->sk->sk_dst_cache, nullptr) << "the old route went";
    EXPECT_EQ(so->sk->sk_daddr, addr(10, 0, 0, 2)) << "the previous peer stays";
}

TEST_F(DatagramConnect, MulticastUsesTheMulticastInterfaceAndSource)
{
    socket* so = dgram();
    u32 ifaddr = addr(10, 0, 0, 1);
    // A 4-byte value is taken as an interface address, and the socket stores the index of the
    // device that has it.
    ASSERT_EQ(setopt(so, IP_MULTICAST_IF, &ifaddr, 4), 0);
    EXPECT_EQ(inet_sk(so->sk)->multicast_ifindex, dev->ifindex);
    // The socket is bound to no device or address, so the output interface and the source come
    // from the multicast setting.
    ASSERT_EQ(connect(so, addr(239, 1, 2, 3), 5000), 0);
    EXPECT_EQ(inet_sk(so->sk)->cork.fl.oif, dev->ifindex);
    EXPECT_EQ(inet_sk(so->sk)->saddr, addr(10, 0, 0, 1));
}

TEST_F(DatagramConnect, EachConnectDrawsANewIdentificationStart)
{
    socket* so = dgram();
    std::set<u16> seen;
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(connect(so, addr(10, 0, 0, 2), 53), 0);
        seen.insert(inet_sk(so->sk)->ip_id_next);
    }
    // Random starts may repeat, so the test asks only that eight draws are not all the same.
    EXPECT_GT(seen.size(), 1u);
}

TEST_F(DatagramConnect, ReleaseCallbackReplacesAStaleRoute)
{
    socket* so = dgram();
    ASSERT_EQ(connect(so, addr(192, 0, 2, 1), 53), 0);
    dst* old = so->sk->sk_dst_cache;
    ASSERT_NE(old, nullptr);
    // Called directly first, while the cached route is still current, to show that it is not
    // replaced without need.
    ip4_datagram_release_cb(so->sk);
    EXPECT_EQ(so->sk->sk_dst_cache, old) << "a current route stays";
    // New routes make the cached one stale.
    ipv4_bump_route_generation(&init_net);
    // Nothing happens at the moment the generation changes. The stale route is exchanged when the
    // socket lock is released, through the transport's release_cb.
    lock_sock(so->sk);
    release_sock(so->sk);  // the release callback runs here
    ASSERT_NE(so->sk->sk_dst_cache, nullptr);
    EXPECT_NE(so->sk->sk_dst_cache, old);
    EXPECT_TRUE(ipv4_route_is_current(route_of(so->sk->sk_dst_cache)));
}

}  // namespace
}  // namespace inettest
