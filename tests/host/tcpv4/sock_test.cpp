// The socket side of TCP over IPv4: the connect errors that leave a socket as it was, and the
// settings a new namespace starts with.
#include <gtest/gtest.h>

#include "tcpv4_fixture.h"
#include "host_console.h"
#include "../../../net/ipv4/af_inet_internal.h"

#include <net/route.h>
#include <varnu/slab.h>
#include <varnu/socket.h>

#include <memory>

namespace tcpv4test {
namespace {

struct ConnectTest : Tcpv4Test {
    tcp_sock* tp = nullptr;
    sock* sk = nullptr;
    void SetUp() override
    {
        Tcpv4Test::SetUp();
        tp = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
        ASSERT_NE(tp, nullptr);
        sk = reinterpret_cast<sock*>(tp);
        sk->sk_net = &init_net;
        sk->sk_family = AF_INET;
        sk->sk_state = TCP_ST_CLOSE;
        sk->sk_protocol = IPPROTO_TCP;
        sk->sk_type = SOCK_STREAM;
        refcount_set(&sk->sk_refcnt, 1);
    }
    void TearDown() override
    {
        kfree(tp);
        Tcpv4Test::TearDown();
    }
    int connect(u16 family, u32 daddr, int len = int(sizeof(sockaddr_in)))
    {
        sockaddr_in sin{};
        sin.sin_family = family;
        sin.sin_port = cpu_to_be16(80);
        sin.sin_addr.s_addr = daddr;
        return tcp_v4_connect(sk, reinterpret_cast<sockaddr*>(&sin), len);
    }
};

struct connect_case {
    const char* name;
    u16 family;
    u32 daddr;
    int len;
    int err;
};

class ConnectError : public ConnectTest, public ::testing::WithParamInterface<connect_case> {};

TEST_P(ConnectError, LeavesTheSocketClosed)
{
    const connect_case& c = GetParam();
    EXPECT_EQ(connect(c.family, c.daddr, c.len), c.err);
    EXPECT_EQ(sk->sk_state, TCP_ST_CLOSE);
    EXPECT_EQ(sk->sk_dport, 0) << "no peer recorded";
    EXPECT_EQ(sk->sk_num, 0) << "no port taken";
    EXPECT_EQ(sk->sk_dst_cache, nullptr) << "no route kept";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectError,
    ::testing::Values(connect_case{"ShortAddress", AF_INET, PEER, 15, -EINVAL},
                      connect_case{"OtherFamily", 10, PEER, int(sizeof(sockaddr_in)), -EAFNOSUPPORT},
                      connect_case{"Broadcast", AF_INET, addr(10, 0, 0, 255), int(sizeof(sockaddr_in)), -ENETUNREACH},
                      connect_case{"Multicast", AF_INET, addr(224, 1, 2, 3), int(sizeof(sockaddr_in)), -ENETUNREACH}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectTest, PreConnectChecksTheLength)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    EXPECT_EQ(tcp_v4_pre_connect_hook(sk, reinterpret_cast<sockaddr*>(&sin), 15), -EINVAL);
    EXPECT_EQ(tcp_v4_pre_connect_hook(sk, reinterpret_cast<sockaddr*>(&sin), int(sizeof(sin))), 0);
}

// ---- a connect's source after its address went away ----

// A connect in SYN-SENT whose source address is no longer the host's: its route cannot be
// rebuilt from that source. With "ip_dynaddr" it takes the source the route offers now and
// moves in the established table with it; without, or with the address bound by the user,
// the error stands as the socket's soft error.
struct dynaddr_case {
    const char* name;
    int dynaddr;
    bool bound_by_user;
    bool moves;
};

class ReselectSource : public ConnectTest, public ::testing::WithParamInterface<dynaddr_case> {};

TEST_P(ReselectSource, OnlyAnUnboundSynSentSocketWithTheSettingMoves)
{
    const dynaddr_case& c = GetParam();
    // A connect's socket as it is once its SYN went out, hashed under a source that is gone.
    constexpr u32 GONE = addr(10, 0, 0, 9);
    sk->sk_prot = &tcp_prot;
    sk->sk_state = TCP_ST_SYN_SENT;
    sk->sk_daddr = PEER;
    sk->sk_dport = cpu_to_be16(80);
    sk->sk_num = 40000;
    inet_sk(sk)->source_port = cpu_to_be16(40000);
    inet_sk(sk)->saddr = GONE;
    sk->sk_rcv_saddr = GONE;
    ASSERT_EQ(inet_hash(sk), 0);
    if (c.bound_by_user)
        sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    int saved = init_net.ipv4.sysctl_ip_dynaddr;
    init_net.ipv4.sysctl_ip_dynaddr = c.dynaddr;
    sk->sk_err_soft = 0;
    int err;
    bool logged;
    {
        varnu::host::console_capture log;
        err = inet_sk_rebuild_header(sk);
        logged = log.has("IPv4: inet_sk_reselect_saddr(): shifting inet->saddr from 10.0.0.9 to 10.0.0.1");
    }
    init_net.ipv4.sysctl_ip_dynaddr = saved;
    EXPECT_EQ(logged, c.dynaddr > 1) << "the shift is logged with the setting above 1";

    if (c.moves) {
        EXPECT_EQ(err, 0);
        EXPECT_EQ(inet_sk(sk)->saddr, LOCAL);
        EXPECT_EQ(sk->sk_rcv_saddr, LOCAL);
        EXPECT_NE(sk->sk_dst_cache, nullptr) << "the new route is installed";
        EXPECT_EQ(sk->sk_err_soft, 0);
    } else {
        EXPECT_LT(err, 0);
        EXPECT_EQ(inet_sk(sk)->saddr, GONE);
        EXPECT_EQ(sk->sk_err_soft, -err);
    }
    // The established table finds the socket under the addresses it now has.
    sock* found = __inet_lookup_established(&init_net, &tcp_hashinfo, PEER, cpu_to_be16(80), inet_sk(sk)->saddr,
                                            sk->sk_num, 0, 0);
    EXPECT_EQ(found, sk);
    if (found)
        sock_put(found);
    if (c.moves)
        EXPECT_EQ(__inet_lookup_established(&init_net, &tcp_hashinfo, PEER, cpu_to_be16(80), GONE,
                                            sk->sk_num, 0, 0),
                  nullptr)
            << "nothing is left under the old source";
    inet_unhash(sk);
    sk_dst_reset(sk);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReselectSource,
                         ::testing::Values(dynaddr_case{"Off", 0, false, false},
                                           dynaddr_case{"On", 1, false, true},
                                           dynaddr_case{"OnAndLogged", 2, false, true},
                                           dynaddr_case{"AddressBoundByTheUser", 1, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the route of a connected socket ----

// A connected socket's route is kept while it is current; a stale one, and a route of other
// operations that its own check retires, is looked up again.
struct RebuildRoute : ConnectTest {
    void SetUp() override
    {
        ConnectTest::SetUp();
        sk->sk_prot = &tcp_prot;
        sk->sk_state = TCP_ST_ESTABLISHED;
        sk->sk_daddr = PEER;
        sk->sk_dport = cpu_to_be16(80);
        sk->sk_num = 40000;
        inet_sk(sk)->source_port = cpu_to_be16(40000);
        inet_sk(sk)->saddr = LOCAL;
        sk->sk_rcv_saddr = LOCAL;
    }
    void TearDown() override
    {
        sk_dst_reset(sk);
        ConnectTest::TearDown();
    }
    bool current() const
    {
        const dst* d = sk->sk_dst_cache;
        return d && d->family_ops == &ipv4_dst_ops && ipv4_route_is_current(route_of(d));
    }
};

TEST_F(RebuildRoute, KeepsACurrentRouteAndLooksUpAnyOther)
{
    ASSERT_EQ(inet_sk_rebuild_header(sk), 0);
    ASSERT_TRUE(current()) << "a socket without a route looks one up";
    dst* first = sk->sk_dst_cache;
    EXPECT_EQ(inet_sk_rebuild_header(sk), 0);
    EXPECT_EQ(sk->sk_dst_cache, first) << "a current route is kept";

    ipv4_bump_route_generation(&init_net);
    ASSERT_FALSE(current());
    EXPECT_EQ(inet_sk_rebuild_header(sk), 0);
    EXPECT_TRUE(current()) << "a stale route is replaced";

    // A route whose operations are another kind's (a transformation bundle's, say), current by
    // IPv4's own marks: its own check decides, and this one says it is gone.
    // Static, as the release may come after the case returns; copied each time, as the
    // operations name the fixture's own route cache.
    static dst_family_ops foreign;
    foreign = ipv4_dst_ops;
    foreign.revalidate = [](dst*, u32) -> dst* { return nullptr; };
    ipv4_route* other = rt_dst_alloc(sk->sk_dst_cache->netdev, 0, RTN_UNICAST, false, false, false);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(ipv4_route_is_current(other));
    other->dst.family_ops = &foreign;
    sk_setup_caps(sk, &other->dst);
    EXPECT_EQ(inet_sk_rebuild_header(sk), 0);
    EXPECT_TRUE(current()) << "the other kind's route gives way to one looked up again";
}

// ---- namespace defaults ----

struct default_case {
    const char* name;
    int ipv4_net_state::*field;
    int want;
};

const default_case default_cases[] = {
    {"tcp_ecn", &ipv4_net_state::sysctl_tcp_ecn, 2},
    {"tcp_base_mss", &ipv4_net_state::sysctl_tcp_base_mss, 1024},
    {"tcp_keepalive_time", &ipv4_net_state::sysctl_tcp_keepalive_time, 1800000},
    {"tcp_keepalive_intvl", &ipv4_net_state::sysctl_tcp_keepalive_intvl, 18750},
    {"tcp_fin_timeout", &ipv4_net_state::sysctl_tcp_fin_timeout, 15000},
    {"tcp_syn_retries", &ipv4_net_state::sysctl_tcp_syn_retries, 6},
    {"tcp_synack_retries", &ipv4_net_state::sysctl_tcp_synack_retries, 5},
    {"tcp_tw_reuse", &ipv4_net_state::sysctl_tcp_tw_reuse, 2},
    {"tcp_invalid_ratelimit", &ipv4_net_state::sysctl_tcp_invalid_ratelimit, 125},
    {"tcp_limit_output_bytes", &ipv4_net_state::sysctl_tcp_limit_output_bytes, 1048576},
    {"tcp_frto", &ipv4_net_state::sysctl_tcp_frto, 2},
};

struct NetDefaults : ::testing::Test {
    std::unique_ptr<u8[]> raw{new u8[sizeof(net_namespace)]()};
    net_namespace* net = reinterpret_cast<net_namespace*>(raw.get());
    u32 saved_mask = tcp_hashinfo.ehash_mask;
    hlist_nulls_head* saved_ehash = tcp_hashinfo.ehash;
    hlist_nulls_head table_stand[1]{};  // the limits read the size only
    void SetUp() override { tcp_hashinfo.ehash = table_stand; }
    void TearDown() override
    {
        tcp_hashinfo.ehash_mask = saved_mask;
        tcp_hashinfo.ehash = saved_ehash;
    }
};

TEST_F(NetDefaults, SettingsTakeTheirValues)
{
    tcp_net_defaults_init(net);
    for (const default_case& c : default_cases)
        EXPECT_EQ(net->ipv4.*c.field, c.want) << c.name;
    EXPECT_EQ(net->ipv4.sysctl_tcp_notsent_lowat, 0xffffffffu);
    EXPECT_EQ(net->ipv4.sysctl_tcp_comp_sack_delay_ns, 1000000ul);
}

TEST_F(NetDefaults, TableSizedLimits)
{
    struct {
        u32 buckets;
        int tw_max;
        int syn_backlog;
    } cases[] = {{65536, 32768, 512}, {8192, 4096, 128}, {256, 128, 128}, {0, 0, 128}};
    for (const auto& c : cases) {
        tcp_hashinfo.ehash_mask = c.buckets - 1;
        tcp_hashinfo.ehash = c.buckets ? table_stand : nullptr;  // 0: before TCP's start-up
        tcp_net_defaults_init(net);
        EXPECT_EQ(net->ipv4.tcp_death_row.sysctl_max_tw_buckets, c.tw_max) << c.buckets;
        EXPECT_EQ(net->ipv4.sysctl_tcp_max_syn_backlog, c.syn_backlog) << c.buckets << ": at least 128";
    }
}

TEST_F(NetDefaults, NewNamespaceCopiesTheBufferSizes)
{
    int saved_w[3], saved_r[3];
    memcpy(saved_w, init_net.ipv4.sysctl_tcp_wmem, sizeof(saved_w));
    memcpy(saved_r, init_net.ipv4.sysctl_tcp_rmem, sizeof(saved_r));
    const int w[3] = {4096, 16384, 999999}, r[3] = {4096, 131072, 777777};
    memcpy(init_net.ipv4.sysctl_tcp_wmem, w, sizeof(w));
    memcpy(init_net.ipv4.sysctl_tcp_rmem, r, sizeof(r));
    tcp_net_defaults_init(net);
    EXPECT_EQ(memcmp(net->ipv4.sysctl_tcp_wmem, w, sizeof(w)), 0);
    EXPECT_EQ(memcmp(net->ipv4.sysctl_tcp_rmem, r, sizeof(r)), 0);
    memcpy(init_net.ipv4.sysctl_tcp_wmem, saved_w, sizeof(saved_w));
    memcpy(init_net.ipv4.sysctl_tcp_rmem, saved_r, sizeof(saved_r));
}

}  // namespace
}  // namespace tcpv4test
