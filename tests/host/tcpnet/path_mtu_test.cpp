// A narrower hop on the path: a router's "fragmentation needed" that quotes a live segment of
// the stream lowers the sender's segment size and leaves an exception on its route, so that
// the connection goes on instead of losing every full-sized segment.
#include "tcpnet_fixture.h"

#include <net/ip_output.h>
#include <uapi/varnu/icmp.h>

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

    // The narrow hop let none of the full-sized segments through.
    std::erase_if(wire, [](const in_flight& f) { return f.dir == from::client; });
    // What no longer fits goes again in segments the narrow hop passes; the stream arrives whole.
    size_t traced = trace.size();
    std::vector<u8> got;
    size_t total = 0;
    ASSERT_TRUE(advance_until(
        [&] {
            int n = recv(p.server, 65536, &got);
            if (n > 0)
                total += size_t(n);
            return total == 8 * 1460;
        },
        30 * 250))
        << describe(trace);
    bool resent = false;
    for (size_t i = traced; i < trace.size(); i++) {
        const segment& s = trace[i];
        if (s.dir == from::client && s.len) {
            EXPECT_LE(s.len, 576u - 40) << describe(trace);
            resent = true;
        }
    }
    EXPECT_TRUE(resent) << describe(trace);
}

}  // namespace
}  // namespace tcpnettest
