// Needs the merged tree (UDP, UDP-Lite, ping and raw transports): not built until then; the
// merge moves it up into tests/host/inet. The switch rows inet_init registers, over the real
// transports: which entry a socket call selects, and what registration refuses.
#include "../inet_fixture.h"

#include <net/udp.h>
#include <net/ping.h>
#include <net/raw.h>

namespace inettest {
namespace {

using BuiltinEntries = Fixture;

TEST_F(BuiltinEntries, DatagramZeroIsUdpAndRawZeroIsRefused)
{
    socket* so = nullptr;
    ASSERT_EQ(create(SOCK_DGRAM, 0, &so), 0);
    EXPECT_EQ(so->sk->sk_prot, &udp_prot);
    EXPECT_EQ(int(so->sk->sk_protocol), IPPROTO_UDP);
    ASSERT_EQ(create(SOCK_DGRAM, IPPROTO_UDPLITE, &so), 0);
    EXPECT_EQ(so->sk->sk_prot, &udplite_prot);
    ASSERT_EQ(create(SOCK_DGRAM, IPPROTO_ICMP, &so), 0);
    EXPECT_EQ(so->sk->sk_prot, &ping_prot);
    EXPECT_EQ(so->sk->sk_reuse, 1);
    // The raw entry is a wildcard: protocol 0 matches no entry of the list.
    EXPECT_EQ(create(SOCK_RAW, 0, nullptr), -EPROTONOSUPPORT);
    EXPECT_EQ(create(SOCK_STREAM, 0, nullptr), -ESOCKTNOSUPPORT) << "until TCP is built";
}

TEST_F(BuiltinEntries, UdpCannotBeOverridden)
{
    inet_protosw_entry again = {{}, SOCK_DGRAM, IPPROTO_UDP, &udp_prot, &inet_dgram_ops, 0};
    inet_register_protosw(&again);
    EXPECT_TRUE(logged("IPv4: Attempt to override permanent protocol 17"));
    inet_protosw_entry other_type = {{}, SOCK_RAW, IPPROTO_UDP, &udp_prot, &inet_raw_socket_ops, 0};
    inet_register_protosw(&other_type);
    socket* so = nullptr;
    EXPECT_EQ(create(SOCK_RAW, IPPROTO_UDP, &so), 0);
    inet_unregister_protosw(&other_type);
}

}  // namespace
}  // namespace inettest
