// The socket helpers of networking programs over real sockets: lookups by tuple from a
// packet's, an XDP buffer's and a socket address's side (references taken and given back,
// listeners without one, request sockets standing for their listener, other
// namespaces by id), SYN cookies made and checked for a real listener, the bind of a connect
// hook, and the socket options of a socket-operations program.
#include <gtest/gtest.h>

#include <cstring>

#include "tcpnet_fixture.h"

#include <net/filter_sock.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/xdp.h>
#include <uapi/varnu/bpf_sock.h>
#include <uapi/varnu/socket.h>
#include <uapi/varnu/tcp.h>
#include <varnu/bpf_cgroup.h>

namespace tcpnettest {
namespace {

constexpr u64 CURRENT_NS = u64(SOCK_LOOKUP_CURRENT_NETNS);

u64 P(const void* p) { return u64(uintptr_t(p)); }
sock* S(u64 v) { return reinterpret_cast<sock*>(uintptr_t(v)); }
int E(u64 v) { return int(s64(v)); }

struct SockHelpers : TcpNetTest, ::testing::WithParamInterface<int> {
    skbuff* skb = nullptr;  // a packet that arrived on the server's end
    xdp_rxq_info rxq{};
    xdp_buff xdp{};

    SockHelpers() { family = GetParam(); }
    void SetUp() override
    {
        TcpNetTest::SetUp();
        if (HasFatalFailure())
            return;
        skb = alloc_skb(64, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb->dev = end_of(from::server);
        rxq.rxq_dev = end_of(from::server);
        xdp.rxq = &rxq;
    }
    void TearDown() override
    {
        kfree_skb(skb);
        TcpNetTest::TearDown();
    }

    // The tuple of a packet from the client's `cport` to the server's `sport`; its size.
    u32 tuple(u16 cport, u16 sport, sock_tuple* t) const
    {
        *t = {};
        if (family == AF_INET) {
            t->ipv4 = {CLIENT_ADDR, SERVER_ADDR, cpu_to_be16(cport), cpu_to_be16(sport)};
            return SOCK_TUPLE_IPV4_SIZE;
        }
        in6_addr c = doc_addr6(1), s = doc_addr6(2);
        memcpy(t->ipv6.saddr, &c, 16);
        memcpy(t->ipv6.daddr, &s, 16);
        t->ipv6.sport = cpu_to_be16(cport);
        t->ipv6.dport = cpu_to_be16(sport);
        return SOCK_TUPLE_IPV6_SIZE;
    }
};

TEST_P(SockHelpers, LookupsTakeAReferenceOnlyWhereTheSocketNeedsOne)
{
    socket* lso = listener();
    pair p = established(lso);
    ASSERT_NE(p.server, nullptr);
    sock_tuple t;
    const u32 len = tuple(p.client->sk->sk_num, SERVER_PORT, &t);
    sock* child = p.server->sk;

    // The established child, referenced, from each side that can ask; the release gives it back.
    const int refs = refcount_read(&child->sk_refcnt);
    struct {
        const char* form;
        u64 (*lookup)(u64, u64, u64, u64, u64);
        u64 ctx;
    } forms[] = {
        {"buffer", bpf_sk_lookup_tcp, P(skb)},
        {"buffer, any kind", bpf_skc_lookup_tcp, P(skb)},
        {"xdp", bpf_xdp_sk_lookup_tcp, P(&xdp)},
        {"xdp, any kind", bpf_xdp_skc_lookup_tcp, P(&xdp)},
    };
    for (auto& f : forms) {
        sock* sk = S(f.lookup(f.ctx, P(&t), len, CURRENT_NS, 0));
        EXPECT_EQ(sk, child) << f.form;
        EXPECT_EQ(refcount_read(&child->sk_refcnt), refs + 1) << f.form;
        EXPECT_EQ(bpf_sk_release(P(sk), 0, 0, 0, 0), 0u);
        EXPECT_EQ(refcount_read(&child->sk_refcnt), refs) << f.form;
    }
    // A socket address's side: the namespace of the hook's socket.
    sock_addr_hook_state hook{p.server->sk, nullptr, 0, nullptr};
    EXPECT_EQ(S(bpf_sock_addr_sk_lookup_tcp(P(&hook), P(&t), len, CURRENT_NS, 0)), child);
    bpf_sk_release(P(child), 0, 0, 0, 0);

    // Another client port reaches the listener, which is freed after a grace period and so
    // handed out without a reference.
    sock_tuple other;
    tuple(u16(p.client->sk->sk_num + 1), SERVER_PORT, &other);
    const int lrefs = refcount_read(&lso->sk->sk_refcnt);
    EXPECT_EQ(S(bpf_sk_lookup_tcp(P(skb), P(&other), len, CURRENT_NS, 0)), lso->sk);
    EXPECT_EQ(bpf_sk_release(P(lso->sk), 0, 0, 0, 0), 0u);
    EXPECT_EQ(refcount_read(&lso->sk->sk_refcnt), lrefs);

    // What finds nothing: no such port, a tuple of neither size, flags, a namespace id that
    // does not fit 32 bits, the client's side (another namespace) without an id.
    sock_tuple none;
    tuple(p.client->sk->sk_num, SERVER_PORT + 1, &none);
    EXPECT_EQ(bpf_sk_lookup_tcp(P(skb), P(&none), len, CURRENT_NS, 0), 0u);
    EXPECT_EQ(bpf_sk_lookup_tcp(P(skb), P(&t), 20, CURRENT_NS, 0), 0u);
    EXPECT_EQ(bpf_sk_lookup_tcp(P(skb), P(&t), len, CURRENT_NS, 1), 0u);
    EXPECT_EQ(bpf_sk_lookup_tcp(P(skb), P(&t), len, 0x100000000ull, 0), 0u);
    EXPECT_EQ(refcount_read(&child->sk_refcnt), refs);
    rxq.rxq_dev = end_of(from::client);
    EXPECT_EQ(bpf_xdp_sk_lookup_tcp(P(&xdp), P(&t), len, CURRENT_NS, 0), 0u);
}

TEST_P(SockHelpers, AnotherNamespaceIsNamedByItsIdInTheCallers)
{
    socket* lso = listener();
    sock_tuple t;
    const u32 len = tuple(40000, SERVER_PORT, &t);
    skb->dev = end_of(from::client);
    const int id = peernet2id_alloc(net_of(from::client), net_of(from::server), GFP_KERNEL);
    ASSERT_GE(id, 0);
    const int ns_refs = refcount_read(&net_of(from::server)->count);
    EXPECT_EQ(S(bpf_sk_lookup_tcp(P(skb), P(&t), len, u64(id), 0)), lso->sk);
    EXPECT_EQ(refcount_read(&net_of(from::server)->count), ns_refs) << "the namespace is let go after the lookup";
    EXPECT_EQ(bpf_sk_lookup_tcp(P(skb), P(&t), len, u64(id + 1), 0), 0u) << "an id nothing has";
    EXPECT_EQ(bpf_sk_lookup_tcp(P(skb), P(&t), len, CURRENT_NS, 0), 0u) << "the client's own namespace";
}

TEST_P(SockHelpers, ARequestSocketStandsForItsListenerInTheFullSocketLookup)
{
    socket* lso = listener();
    // The handshake's last ACK is lost: the server holds a request socket for the flow.
    rules.push_back({from::client, 2, act::drop});
    socket* c = stream_socket();
    ASSERT_EQ(connect(c), -EINPROGRESS);
    advance(2);
    sock_tuple t;
    const u32 len = tuple(c->sk->sk_num, SERVER_PORT, &t);

    sock* req = S(bpf_skc_lookup_tcp(P(skb), P(&t), len, CURRENT_NS, 0));
    ASSERT_NE(req, nullptr) << describe(trace);
    EXPECT_EQ(req->sk_state, TCP_NEW_SYN_RECV);
    EXPECT_EQ(bpf_sk_fullsock(P(req), 0, 0, 0, 0), 0u);
    const int refs = refcount_read(&req->sk_refcnt);
    EXPECT_EQ(S(bpf_sk_lookup_tcp(P(skb), P(&t), len, CURRENT_NS, 0)), lso->sk);
    EXPECT_EQ(refcount_read(&req->sk_refcnt), refs) << "the request socket's reference was given back";
    bpf_sk_release(P(lso->sk), 0, 0, 0, 0);
    bpf_sk_release(P(req), 0, 0, 0, 0);
    EXPECT_EQ(refcount_read(&req->sk_refcnt), refs - 1);
}

INSTANTIATE_TEST_SUITE_P(Families, SockHelpers, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return std::string(info.param == AF_INET ? "ipv4" : "ipv6"); });

// ---- SYN cookies (IPv4 headers for an IPv4 listener) ----

struct SynCookies : TcpNetTest {
    struct headers {
        ipv4_hdr ip{};
        tcp_header th{};
    } h;

    void packet(u8 flags, u32 ack = 0)
    {
        h = {};
        h.ip.ver_ihl = 0x45;
        h.ip.protocol = IPPROTO_TCP;
        h.ip.saddr = CLIENT_ADDR;
        h.ip.daddr = SERVER_ADDR;
        h.th.source = cpu_to_be16(40000);
        h.th.dest = cpu_to_be16(SERVER_PORT);
        h.th.seq = cpu_to_be32(1000);
        h.th.ack_num = cpu_to_be32(ack);
        h.th.doff_byte = 5 << 4;
        h.th.flags = flags;
    }
    u64 gen(sock* sk, u64 iph_len = 20, u64 th_len = 20)
    {
        return bpf_tcp_gen_syncookie(P(sk), P(&h.ip), iph_len, P(&h.th), th_len);
    }
    u64 check(sock* sk, u64 iph_len = 20, u64 th_len = 20)
    {
        return bpf_tcp_check_syncookie(P(sk), P(&h.ip), iph_len, P(&h.th), th_len);
    }
};

TEST_F(SynCookies, AMadeCookieIsAcceptedOnceTheListenerOverflowed)
{
    socket* lso = listener();
    sock* sk = lso->sk;
    net_of(from::server)->ipv4.sysctl_tcp_syncookies = 2;  // always

    // No overflow yet: an ACK is not checked at all.
    packet(TCPHDR_ACK, 12345);
    EXPECT_EQ(E(check(sk)), -ENOENT);

    packet(TCPHDR_SYN);
    const u64 r = gen(sk);
    ASSERT_GT(s64(r), 0) << E(r);
    const u32 cookie = u32(r), mss = u32(r >> 32);
    EXPECT_NE(mss, 0u);
    packet(TCPHDR_ACK, cookie + 1);
    EXPECT_EQ(check(sk), 0u);
    packet(TCPHDR_ACK, (cookie ^ 0x00100000) + 1);
    EXPECT_EQ(E(check(sk)), -ENOENT) << "another cookie";
    packet(TCPHDR_ACK | TCPHDR_SYN, cookie + 1);
    EXPECT_EQ(E(check(sk)), -ENOENT) << "not a bare ACK";
    packet(TCPHDR_ACK, cookie + 1);
    EXPECT_EQ(E(check(sk, 19)), -EINVAL) << "short IP header";
    EXPECT_EQ(E(check(sk, 20, 19)), -EINVAL) << "short TCP header";

    // Past 120 s after the overflow the listener answers no cookie any more.
    advance(120 * HZ + 2);
    EXPECT_EQ(E(check(sk)), -ENOENT);
}

TEST_F(SynCookies, RefusalsOfTheGenerator)
{
    socket* lso = listener();
    socket* plain = stream_socket(from::server);
    net_of(from::server)->ipv4.sysctl_tcp_syncookies = 2;
    struct {
        const char* what;
        sock* sk;
        u8 flags;
        u8 first_byte;  // version and header length
        u64 iph_len, th_len;
        int err;
    } cases[] = {
        {"not a listener", plain->sk, TCPHDR_SYN, 0x45, 20, 20, -EINVAL},
        {"short TCP header", lso->sk, TCPHDR_SYN, 0x45, 20, 19, -EINVAL},
        {"length beside the data offset", lso->sk, TCPHDR_SYN, 0x45, 20, 24, -EINVAL},
        {"SYN with ACK", lso->sk, TCPHDR_SYN | TCPHDR_ACK, 0x45, 20, 20, -EINVAL},
        {"SYN with FIN", lso->sk, TCPHDR_SYN | TCPHDR_FIN, 0x45, 20, 20, -EINVAL},
        {"short IP header", lso->sk, TCPHDR_SYN, 0x45, 19, 20, -EINVAL},
        {"IPv6 header for an IPv4 socket", lso->sk, TCPHDR_SYN, 0x60, 40, 20, -EINVAL},
        {"another IP version", lso->sk, TCPHDR_SYN, 0x55, 20, 20, -EPROTONOSUPPORT},
    };
    for (auto& c : cases) {
        packet(c.flags);
        h.ip.ver_ihl = c.first_byte;
        EXPECT_EQ(E(gen(c.sk, c.iph_len, c.th_len)), c.err) << c.what;
    }
    packet(TCPHDR_SYN);
    net_of(from::server)->ipv4.sysctl_tcp_syncookies = 0;
    EXPECT_EQ(E(gen(lso->sk)), -ENOENT) << "cookies off";
    packet(TCPHDR_ACK, 1);
    EXPECT_EQ(E(check(lso->sk)), -EINVAL) << "cookies off";
    net_of(from::server)->ipv4.sysctl_tcp_syncookies = 1;
    packet(TCPHDR_SYN);
    EXPECT_EQ(E(gen(lso->sk)), -ENOENT) << "cookies only on overflow, and the queue has room";
}

// An IPv6 listener: cookies for IPv6 headers, and for IPv4 ones unless it takes IPv6 only.
struct SynCookies6 : TcpNetTest {
    SynCookies6() { family = AF_INET6; }
};

TEST_F(SynCookies6, IpVersionsOfAnIpv6Listener)
{
    socket* lso = listener();
    net_of(from::server)->ipv4.sysctl_tcp_syncookies = 2;
    struct {
        ipv6_hdr ip{};
        tcp_header th{};
    } h;
    h.ip.ver_tc_flow = cpu_to_be32(6u << 28);
    h.ip.nexthdr = IPPROTO_TCP;
    h.ip.saddr = doc_addr6(1);
    h.ip.daddr = doc_addr6(2);
    h.th.source = cpu_to_be16(40000);
    h.th.dest = cpu_to_be16(SERVER_PORT);
    h.th.doff_byte = 5 << 4;
    h.th.flags = TCPHDR_SYN;
    EXPECT_EQ(E(bpf_tcp_gen_syncookie(P(lso->sk), P(&h.ip), 39, P(&h.th), 20)), -EINVAL) << "short IPv6 header";
    const u64 r = bpf_tcp_gen_syncookie(P(lso->sk), P(&h.ip), 40, P(&h.th), 20);
    ASSERT_GT(s64(r), 0) << E(r);
    h.th.flags = TCPHDR_ACK;
    h.th.ack_num = cpu_to_be32(u32(r) + 1);
    EXPECT_EQ(bpf_tcp_check_syncookie(P(lso->sk), P(&h.ip), 40, P(&h.th), 20), 0u);
    EXPECT_EQ(E(bpf_tcp_check_syncookie(P(lso->sk), P(&h.ip), 39, P(&h.th), 20)), -EINVAL);

    // An IPv4 SYN: refused by a listener that takes IPv6 only (as one bound to a native IPv6
    // address does), taken by a dual-stack one.
    ipv4_hdr v4{};
    v4.ver_ihl = 0x45;
    v4.protocol = IPPROTO_TCP;
    v4.saddr = CLIENT_ADDR;
    v4.daddr = SERVER_ADDR;
    h.th.flags = TCPHDR_SYN;
    h.th.ack_num = 0;
    ASSERT_TRUE(lso->sk->sk_ipv6only);
    EXPECT_EQ(E(bpf_tcp_gen_syncookie(P(lso->sk), P(&v4), 20, P(&h.th), 20)), -EINVAL);
    lso->sk->sk_ipv6only = 0;
    EXPECT_GT(s64(bpf_tcp_gen_syncookie(P(lso->sk), P(&v4), 20, P(&h.th), 20)), 0);
}

// ---- bind of a connect hook ----

TEST_F(TcpNetTest, ProgramBindChoosesAnyAddressAndLeavesThePortToTheConnect)
{
    socket* so = stream_socket();
    sock_addr_hook_state hook{so->sk, nullptr, 0, nullptr};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = CLIENT_ADDR;
    EXPECT_EQ(E(bpf_bind(P(&hook), P(&a), 1, 0, 0)), -EINVAL);
    EXPECT_EQ(E(bpf_bind(P(&hook), P(&a), sizeof(a) - 1, 0, 0)), -EINVAL);
    a.sin_port = cpu_to_be16(80);
    EXPECT_EQ(E(bpf_bind(P(&hook), P(&a), sizeof(a), 0, 0)), -EINVAL) << "a port";
    a.sin_port = 0;
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    EXPECT_EQ(E(bpf_bind(P(&hook), P(&six), 23, 0, 0)), -EINVAL) << "short IPv6 address";
    sockaddr other{};
    other.sa_family = 1;
    EXPECT_EQ(E(bpf_bind(P(&hook), P(&other), sizeof(other), 0, 0)), -EAFNOSUPPORT);

    // An address the host does not have: the socket call refuses it, the program may take it.
    socket* plain = stream_socket();
    sockaddr_in far = a;
    far.sin_addr.s_addr = arptest::ip4(192, 0, 2, 7);
    EXPECT_EQ(plain->ops->bind(plain, reinterpret_cast<sockaddr*>(&far), sizeof(far)), -EADDRNOTAVAIL);
    socket* nonlocal = stream_socket();
    sock_addr_hook_state far_hook{nonlocal->sk, nullptr, 0, nullptr};
    EXPECT_EQ(bpf_bind(P(&far_hook), P(&far), sizeof(far), 0, 0), 0u);
    EXPECT_EQ(nonlocal->sk->sk_rcv_saddr, far.sin_addr.s_addr);

    EXPECT_EQ(bpf_bind(P(&hook), P(&a), sizeof(a), 0, 0), 0u);
    EXPECT_EQ(so->sk->sk_rcv_saddr, CLIENT_ADDR);
    EXPECT_EQ(so->sk->sk_num, 0) << "no port reserved";
    // The connect then picks the port and leaves from the bound address.
    EXPECT_EQ(connect(so), -EINPROGRESS);
    EXPECT_NE(so->sk->sk_num, 0);
    EXPECT_EQ(so->sk->sk_rcv_saddr, CLIENT_ADDR);
}

// ---- socket options of socket-operations programs ----

struct ProgSockopt : TcpNetTest {
    sock_ops_hook_state ops{};

    void on(socket* so, u32 op = 4)
    {
        ops = {};
        ops.sk = so->sk;
        ops.op = op;
        ops.is_fullsock = 1;
    }
    int set(int level, int name, int value)
    {
        return E(bpf_setsockopt(P(&ops), u64(level), u64(name), P(&value), 4));
    }
    int set_text(int level, int name, const char* text)
    {
        return E(bpf_setsockopt(P(&ops), u64(level), u64(name), P(text), std::strlen(text)));
    }
    int get(int level, int name, void* buf, u32 len)
    {
        return E(bpf_getsockopt(P(&ops), u64(level), u64(name), P(buf), len));
    }
};

TEST_F(ProgSockopt, SocketLevelValues)
{
    socket* so = stream_socket();
    sock* sk = so->sk;
    on(so);
    ASSERT_EQ(sysctl_rmem_max, 180224);
    struct {
        int name, value;
        s32* field;
        s32 expected;
    } sizes[] = {
        {SO_RCVBUF, 1000, &sk->sk_rcvbuf, 2240},
        {SO_RCVBUF, 100000, &sk->sk_rcvbuf, 200000},
        {SO_RCVBUF, 1 << 30, &sk->sk_rcvbuf, 2 * 180224},
        {SO_RCVBUF, -5, &sk->sk_rcvbuf, 2240},
        {SO_SNDBUF, 100, &sk->sk_sndbuf, 4480},
        {SO_SNDBUF, 1 << 30, &sk->sk_sndbuf, 2 * sysctl_wmem_max},
        {SO_RCVLOWAT, -1, &sk->sk_rcvlowat, 2147483647},
        {SO_RCVLOWAT, 0, &sk->sk_rcvlowat, 1},
        {SO_RCVLOWAT, 77, &sk->sk_rcvlowat, 77},
    };
    for (auto& c : sizes) {
        EXPECT_EQ(set(SOL_SOCKET, c.name, c.value), 0);
        EXPECT_EQ(*c.field, c.expected) << c.name << " = " << c.value;
    }
    EXPECT_EQ(sk->sk_userlocks & (SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK), SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK);

    EXPECT_EQ(set(SOL_SOCKET, SO_QUEUE_PRIORITY, 5), 0);
    EXPECT_EQ(sk->sk_priority, 5u);
    EXPECT_EQ(set(SOL_SOCKET, SO_PACKET_MARK, 0x42), 0);
    EXPECT_EQ(sk->sk_mark, 0x42u);

    sk->sk_pacing_rate = 5000;
    EXPECT_EQ(set(SOL_SOCKET, SO_PACING_RATE_LIMIT, -1), 0);
    EXPECT_EQ(sk->sk_pacing_status, SK_PACING_OFF) << "no limit: pacing stays off";
    EXPECT_EQ(set(SOL_SOCKET, SO_PACING_RATE_LIMIT, 1000), 0);
    EXPECT_EQ(sk->sk_pacing_status, SK_PACING_BY_TCP);
    EXPECT_EQ(sk->sk_max_pacing_rate, 1000u);
    EXPECT_EQ(sk->sk_pacing_rate, 1000u) << "the current rate is clamped";

    // Not offered: another option, a short value, and any option of a partial socket.
    EXPECT_EQ(set(SOL_SOCKET, 2 /* reuse address */, 1), -EINVAL);
    EXPECT_EQ(E(bpf_setsockopt(P(&ops), SOL_SOCKET, SO_RCVBUF, P(&ops), 2)), -EINVAL);
    ops.is_fullsock = 0;
    EXPECT_EQ(set(SOL_SOCKET, SO_QUEUE_PRIORITY, 6), -EINVAL);
    EXPECT_EQ(sk->sk_priority, 5u);
}

TEST_F(ProgSockopt, IpLevelsFollowTheSocketsFamily)
{
    socket* so = stream_socket();
    on(so);
    EXPECT_EQ(set(0, IP_TOS, 0x10), 0);
    int v = 0;
    EXPECT_EQ(get(0, IP_TOS, &v, 4), 0);
    EXPECT_EQ(v, 0x10);
    EXPECT_EQ(set(0, IP_TOS, -1), 0);
    EXPECT_EQ(inet_sk(so->sk)->tos, 0);
    EXPECT_EQ(set(0, IP_TOS, 256), -EINVAL);
    EXPECT_EQ(set(41, IPV6_TCLASS, 8), -EINVAL) << "an IPv4 socket has no traffic class";
    v = 7;
    EXPECT_EQ(get(41, IPV6_TCLASS, &v, 4), -EINVAL);
    EXPECT_EQ(v, 0) << "a refused read zeroes the buffer";

    family = AF_INET6;
    socket* six = stream_socket();
    on(six);
    EXPECT_EQ(set(41, IPV6_TCLASS, 0x20), 0);
    EXPECT_EQ(get(41, IPV6_TCLASS, &v, 4), 0);
    EXPECT_EQ(v, 0x20);
    EXPECT_EQ(set(0, IP_TOS, 0x10), -EINVAL);
    EXPECT_EQ(set(41, IPV6_TCLASS, -2), -EINVAL);
}

TEST_F(ProgSockopt, TcpLevel)
{
    socket* lso = listener();
    on(lso);
    // The listener keeps SYNs for its children, which a program then reads back.
    EXPECT_EQ(set(SOL_TCP, TCP_OPT_SAVE_SYN, 2), -EINVAL);
    EXPECT_EQ(set(SOL_TCP, TCP_OPT_SAVE_SYN, 1), 0);
    pair p = established(lso);
    ASSERT_NE(p.server, nullptr);

    on(p.server);
    u8 syn[128] = {};
    const u32 saved = tcp_of(p.server)->saved_syn_hdrs ? tcp_of(p.server)->saved_syn_hdrs[0] : 0;
    ASSERT_GE(saved, 40u);
    EXPECT_EQ(get(SOL_TCP, TCP_OPT_SAVED_SYN, syn, 40), 0);
    EXPECT_EQ(syn[0], 0x45);
    EXPECT_EQ(syn[20 + 13] & TCPHDR_SYN, TCPHDR_SYN) << "the TCP header follows the IP header";
    EXPECT_EQ(get(SOL_TCP, TCP_OPT_SAVED_SYN, syn, saved + 1), -EINVAL) << "more than was saved";

    // Congestion control by name; read back truncated to the buffer.
    EXPECT_EQ(set_text(SOL_TCP, TCP_OPT_CONGESTION, "reno"), 0);
    char name[16];
    EXPECT_EQ(get(SOL_TCP, TCP_OPT_CONGESTION, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "reno");
    EXPECT_EQ(get(SOL_TCP, TCP_OPT_CONGESTION, name, 3), 0);
    EXPECT_STREQ(name, "re");
    EXPECT_EQ(get(SOL_TCP, TCP_OPT_CONGESTION, name, 1), -EINVAL);
    EXPECT_EQ(set_text(SOL_TCP, TCP_OPT_CONGESTION, "no-such-control"), -ENOENT);

    // The window clamp is also the slow-start threshold; the initial window may change only
    // until data went out.
    EXPECT_EQ(set(SOL_TCP, TCP_PROG_CWND_CLAMP, 0), -EINVAL);
    EXPECT_EQ(set(SOL_TCP, TCP_PROG_CWND_CLAMP, 20), 0);
    EXPECT_EQ(tcp_of(p.server)->cong_window_clamp, 20u);
    EXPECT_EQ(tcp_of(p.server)->slow_start_thresh, 20u);
    on(p.client);
    EXPECT_EQ(set(SOL_TCP, TCP_PROG_INIT_CWND, 0), -EINVAL);
    EXPECT_EQ(set(SOL_TCP, TCP_PROG_INIT_CWND, 16), 0);
    EXPECT_EQ(tcp_of(p.client)->cong_window, 16u);
    ASSERT_EQ(send(p.client, 100), 100);
    pump();
    EXPECT_EQ(set(SOL_TCP, TCP_PROG_INIT_CWND, 12), -EINVAL);
    EXPECT_EQ(tcp_of(p.client)->cong_window, 16u);

    char junk[8];
    memset(junk, 0x5a, sizeof(junk));
    EXPECT_EQ(get(SOL_TCP, TCP_OPT_NO_DELAY, junk, sizeof(junk)), -EINVAL);
    EXPECT_EQ(junk[0] | junk[7], 0) << "zeroed on refusal";
    EXPECT_EQ(get(SOL_SOCKET, SO_RCVBUF, junk, 4), -EINVAL) << "no socket-level reads";
}

}  // namespace
}  // namespace tcpnettest
