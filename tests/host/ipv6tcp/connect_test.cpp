// Connect of a TCPv6 socket: the refusals it gives before any route is looked up (the
// address length and family, multicast peers, link-local peers without a device, IPv4-mapped
// peers of an IPv6-only socket), each leaving the socket closed and unhashed.
#include <gtest/gtest.h>

#include <cstring>

#include "../rtnetlink/rtnl_fixture.h"

#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/tcp6.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>

namespace varnu::ipv6tcptest {
namespace {

// Calls tcp6_open_connection with peers it must refuse, and checks the error as well as what the
// refusal left behind in the socket. Each test gets a fresh closed socket from the fixture, takes
// an address from peer() and overrides single fields before the call. The table test runs its
// cases on one socket, so a refusal that changed the state, the port or af_ops would show in its
// own case and could upset those after it.
struct Connect6Test : rtnltest::RtnlTest {
    sock* sk = nullptr;

    void SetUp() override
    {
        RtnlTest::SetUp();
        sk = sk_alloc(&init_net, AF_INET6, GFP_KERNEL, &tcpv6_prot, 1);
        ASSERT_NE(sk, nullptr);
        ipv6_sock_info_init(sk);
        sk->sk_state = TCP_ST_CLOSE;
    }
    void TearDown() override
    {
        sk_free(sk);
        RtnlTest::TearDown();
    }
};

// Fills in port 80 and the address bytes for one kind of peer. A string that matches no branch
// leaves the address all zero, so the kinds used by the tests must be spelled exactly as here.
sockaddr_in6 peer(const char* kind)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = cpu_to_be16(80);
    if (!strcmp(kind, "mapped")) {
        a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xff;
        a.sin6_addr.s6_addr[12] = 192;
        a.sin6_addr.s6_addr[15] = 1;
    } else if (!strcmp(kind, "multicast")) {
        a.sin6_addr.s6_addr[0] = 0xff;
        a.sin6_addr.s6_addr[1] = 0x0e;
        a.sin6_addr.s6_addr[15] = 1;
    } else if (!strcmp(kind, "link-local")) {
        a.sin6_addr.s6_addr[0] = 0xfe;
        a.sin6_addr.s6_addr[1] = 0x80;
        a.sin6_addr.s6_addr[15] = 1;
    }
    return a;
}

TEST_F(Connect6Test, RefusalsBeforeTheRoute)
{
    struct {
        const char* what;
        const char* kind;
        int len;
        u16 family;
        bool v6only;
        int err;
    } cases[] = {
        {"an address shorter than 24 bytes", "mapped", 23, AF_INET6, false, -EINVAL},
        {"an IPv4 address family", "mapped", 28, AF_INET, false, -EAFNOSUPPORT},
        {"a multicast peer", "multicast", 28, AF_INET6, false, -ENETUNREACH},
        {"a link-local peer without a device", "link-local", 28, AF_INET6, false, -EINVAL},
        {"an IPv4-mapped peer of an IPv6-only socket", "mapped", 28, AF_INET6, true, -ENETUNREACH},
    };
    for (auto& c : cases) {
        sockaddr_in6 a = peer(c.kind);
        // Set after peer(), so the AF_INET case still carries a complete IPv6 address and only the
        // family can be the reason for its refusal.
        a.sin6_family = c.family;
        sk->sk_ipv6only = c.v6only;
        EXPECT_EQ(tcp6_open_connection(sk, reinterpret_cast<sockaddr*>(&a), c.len), c.err) << c.what;
        EXPECT_EQ(sk->sk_state, TCP_ST_CLOSE) << c.what;
        EXPECT_EQ(sk->sk_dport, 0) << c.what;
        EXPECT_EQ(inet_csk(sk)->af_ops, nullptr) << c.what << ": the family operations are untouched";
    }
}

TEST_F(Connect6Test, ALinkLocalScopeMustAgreeWithTheBoundDevice)
{
    sockaddr_in6 a = peer("link-local");
    a.sin6_scope_id = 3;
    // The address names device 3 while the socket is bound to 2. The refusal must not settle the
    // conflict by rebinding the socket, hence the second check.
    sk->sk_bound_dev_if = 2;
    EXPECT_EQ(tcp6_open_connection(sk, reinterpret_cast<sockaddr*>(&a), sizeof(a)), -EINVAL);
    EXPECT_EQ(sk->sk_bound_dev_if, 2);
}

}  // namespace
}  // namespace varnu::ipv6tcptest
