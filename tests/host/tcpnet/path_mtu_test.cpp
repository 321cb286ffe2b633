// A narrower hop on the path: a router's "fragmentation needed" (over IPv6, "packet too big")
// that quotes a live segment of the stream lowers the sender's segment size and leaves an
// exception on its route, so that the connection goes on instead of losing every full-sized
// segment.
#include "tcpnet_fixture.h"

#include <algorithm>
#include <optional>

#include <net/ip6_route.h>
#include <net/ip_output.h>
#include <uapi/varnu/icmp.h>
#include <uapi/varnu/icmpv6.h>

namespace tcpnettest {
namespace {

using PathMtu = TcpNetTest;

// What a router between the ends sends back for `quoted` (an IPv4 packet the client sent):
// destination unreachable, fragmentation needed, with the next hop's MTU, quoting the
// header and the first 8 bytes of what follows.
bytes frag_needed(const bytes& quoted, u16 mtu)
{
    size_t quote = (quoted[0] & 0x0f) * 4u + 8;
    bytes p(20 + 8);
    p[0] = 0x45;
    p[8] = 64;
    p[9] = IPPROTO_ICMP;
    u32 from = SERVER_ADDR, to = CLIENT_ADDR;
    memcpy(&p[12], &from, 4);
    memcpy(&p[16], &to, 4);
    p[20] = ICMP_MSG_UNREACHABLE;
    p[21] = ICMP_UNREACH_NEEDS_FRAG;
    put_unaligned_be16(mtu, &p[26]);
    p.insert(p.end(), quoted.begin(), quoted.begin() + quote);
    put_unaligned_be16(u16(p.size()), &p[2]);
    ip_send_check(p.data());
    put_unaligned_be16(csum_fold(csum_partial(&p[20], int(p.size() - 20), 0)), &p[22]);
    return p;
}

// The latest TCP segment the client has on the wire.
bytes latest_segment(const TcpNetTest& t)
{
    bytes last;
    for (const bytes& p : t.ip_on_wire(from::client))
        if (p[9] == IPPROTO_TCP && get_unaligned_be16(&p[2]) > 40 + 20)
            last = p;
    return last;
}

struct route_view {
    u32 mtu;
    bool expires;
};

// What a route query of the client's for the server says.
route_view client_route(TcpNetTest& t)
{
    ipv4_flow fl{};
    fl.daddr = SERVER_ADDR;
    ipv4_route* rt = ip_route_output_key(t.net_of(from::client), &fl);
    EXPECT_FALSE(IS_ERR(rt));
    if (IS_ERR(rt))
        return {0, false};
    route_view v{ipv4_route_mtu(&rt->dst), rt->dst.expiry != 0};
    dst_release(&rt->dst);
    return v;
}

// The narrow hop of `mtu` bytes lets none of the client's longer packets on the wire through;
// what no longer fits goes again at once, before any timer or acknowledgement, in segments
// that fit (the headers and the timestamp option within `mtu`), and the server reads all the
// `total` bytes of the stream.
void resent_through_the_narrow_hop(TcpNetTest& t, socket* server, size_t total, u32 mtu)
{
    // The first byte the hop drops, relative to the client's SYN as the trace has it.
    std::optional<u32> first_lost;
    std::erase_if(t.wire, [&](const TcpNetTest::in_flight& f) {
        const u8* ip = &f.raw[ETH_HEADER_LEN];
        if (f.dir != from::client || f.raw.size() - ETH_HEADER_LEN <= mtu)
            return false;
        const u8* th = ip + (t.v6() ? 40 : (ip[0] & 0x0f) * 4);
        u32 seq = get_unaligned_be32(th + 4) - t.flow_isn(get_unaligned_be16(th), get_unaligned_be16(th + 2));
        if (!first_lost || s32(seq - *first_lost) < 0)
            first_lost = seq;
        return true;
    });
    ASSERT_TRUE(first_lost) << "the hop dropped nothing";
    u64 reported = jiffies_64;
    u32 max_len = mtu - (t.v6() ? 40 : 20) - 20 - 12;
    size_t traced = t.trace.size();
    std::vector<u8> got;
    size_t read = 0;
    ASSERT_TRUE(t.advance_until(
        [&] {
            int n = t.recv(server, 65536, &got);
            if (n > 0)
                read += size_t(n);
            return read == total;
        },
        30 * 250))
        << describe(t.trace);
    const segment* resend = nullptr;
    for (size_t i = traced; i < t.trace.size(); i++) {
        const segment& s = t.trace[i];
        if (s.dir == from::client && s.len) {
            EXPECT_LE(s.len, max_len) << describe(t.trace);
            if (!resend && s.seq == *first_lost)
                resend = &s;
        }
    }
    ASSERT_NE(resend, nullptr) << "byte " << *first_lost << " never came again\n" << describe(t.trace);
    EXPECT_EQ(resend->at_jiffies, reported) << "resent with the report\n" << describe(t.trace);
}

TEST_F(PathMtu, FragmentationNeededShrinksSegmentsAndLeavesAnException)
{
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(client_route(*this).mtu, 1500u);
    ASSERT_EQ(send(p.client, 8 * 1460), 8 * 1460);
    bytes quoted = latest_segment(*this);
    ASSERT_FALSE(quoted.empty());
    ASSERT_EQ(get_unaligned_be16(&quoted[6]) & IP_DF, IP_DF);

    // Each report narrower than what the route knows is taken; a wider one later is not.
    const struct {
        u16 mtu;
        u32 route_mtu;
    } reports[] = {{1200, 1200}, {576, 576}, {1200, 576}};
    for (const auto& r : reports) {
        inject_ip(from::server, frag_needed(quoted, r.mtu));
        route_view v = client_route(*this);
        EXPECT_EQ(v.mtu, r.route_mtu) << "after a report of " << r.mtu;
        EXPECT_TRUE(v.expires) << "a learnt path MTU ages out";
        EXPECT_LE(tcp_of(p.client)->cur_mss, r.route_mtu - 40) << "after a report of " << r.mtu;
    }
    EXPECT_EQ(client_route(*this).mtu, 576u);

    resent_through_the_narrow_hop(*this, p.server, 8 * 1460, 576);
}

// A report that comes while a system call holds the socket waits for the call to release it,
// and is applied then, as if it had come at that moment.
void applied_at_release(TcpNetTest& t, const TcpNetTest::pair& p, const bytes& report, u32 mtu,
                        route_view (*route)(TcpNetTest&), size_t total)
{
    lock_sock(p.client->sk);
    t.inject_ip(from::server, report);
    EXPECT_EQ(TcpNetTest::tcp_of(p.client)->cur_mss, t.mss()) << "applied under the owner";
    release_sock(p.client->sk);
    EXPECT_EQ(route(t).mtu, mtu);
    EXPECT_EQ(TcpNetTest::tcp_of(p.client)->cur_mss, mtu - (t.v6() ? 40 : 20) - 20 - 12);
    resent_through_the_narrow_hop(t, p.server, total, mtu);
}

TEST_F(PathMtu, AReportWhileTheSocketIsOwnedIsAppliedAtRelease)
{
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(send(p.client, 8 * 1460), 8 * 1460);
    bytes quoted = latest_segment(*this);
    ASSERT_FALSE(quoted.empty());
    applied_at_release(*this, p, frag_needed(quoted, 1200), 1200, client_route, 8 * 1460);
}

// The cases of a narrower hop over IPv6.
struct PathMtu6 : TcpNetTest {
    PathMtu6() { family = AF_INET6; }
};

// What a router between the ends sends back over IPv6 for `quoted` (a packet the client
// sent): packet too big with the next hop's MTU, quoting as much of the packet as fits in the
// minimum MTU.
bytes packet_too_big(const bytes& quoted, u32 mtu)
{
    in6_addr from = doc_addr6(2), to = doc_addr6(1);
    bytes p(40 + 8);
    p[0] = 0x60;
    p[6] = IPPROTO_ICMPV6;
    p[7] = 64;
    memcpy(&p[8], &from, 16);
    memcpy(&p[24], &to, 16);
    p[40] = ICMP6_MSG_PKT_TOOBIG;
    put_unaligned_be32(mtu, &p[44]);
    p.insert(p.end(), quoted.begin(), quoted.begin() + long(std::min(quoted.size(), size_t(1280 - 48))));
    u32 len = u32(p.size() - 40);
    put_unaligned_be16(u16(len), &p[4]);
    put_unaligned_be16(csum_ipv6_magic(&from, &to, len, IPPROTO_ICMPV6, csum_partial(&p[40], int(len), 0)), &p[42]);
    return p;
}

// What a route query of the client's for the server says over IPv6.
route_view client_route6(TcpNetTest& t)
{
    ipv6_flow fl{};
    in6_addr to = doc_addr6(2);
    memcpy(fl.daddr, &to, 16);
    dst* d = ip6_route_output(t.net_of(from::client), nullptr, &fl);
    EXPECT_EQ(d->error, 0);
    route_view v{dst_path_mtu(d), d->expiry != 0};
    dst_release(d);
    return v;
}

// The latest TCP segment with data the client has on the wire over IPv6.
bytes latest_segment6(const TcpNetTest& t)
{
    bytes last;
    for (const bytes& b : t.ip_on_wire(from::client))
        if (b[6] == IPPROTO_TCP && get_unaligned_be16(&b[4]) > 20 + 12)
            last = b;
    return last;
}

TEST_F(PathMtu6, PacketTooBigShrinksSegmentsAndLeavesAnException)
{
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(client_route6(*this).mtu, 1500u);
    ASSERT_EQ(tcp_of(p.client)->cur_mss, 1500u - 40 - 20 - 12);
    ASSERT_EQ(send(p.client, 8 * 1440), 8 * 1440);
    bytes quoted = latest_segment6(*this);
    ASSERT_FALSE(quoted.empty());

    // Each report narrower than what the route knows is taken; one below the IPv6 minimum
    // MTU, or a wider one later, changes nothing.
    const struct {
        u32 mtu;
        u32 route_mtu;
    } reports[] = {{1400, 1400}, {1280, 1280}, {1200, 1280}, {1400, 1280}};
    for (const auto& r : reports) {
        inject_ip(from::server, packet_too_big(quoted, r.mtu));
        route_view v = client_route6(*this);
        EXPECT_EQ(v.mtu, r.route_mtu) << "after a report of " << r.mtu;
        EXPECT_TRUE(v.expires) << "a learnt path MTU ages out";
        EXPECT_EQ(tcp_of(p.client)->cur_mss, r.route_mtu - 40 - 20 - 12) << "after a report of " << r.mtu;
    }

    resent_through_the_narrow_hop(*this, p.server, 8 * 1440, 1280);
}

TEST_F(PathMtu6, AReportWhileTheSocketIsOwnedIsAppliedAtRelease)
{
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(send(p.client, 8 * 1440), 8 * 1440);
    bytes quoted = latest_segment6(*this);
    ASSERT_FALSE(quoted.empty());
    applied_at_release(*this, p, packet_too_big(quoted, 1280), 1280, client_route6, 8 * 1440);
}

}  // namespace
}  // namespace tcpnettest
