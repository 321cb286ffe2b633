// Frames from the wire whose IPv4 source no host on it can own: the subnet's broadcast
// address, the receiver's own address, the loopback and zero networks. Each is dropped and
// counted as a martian source, and nothing answers it: an answer would go to every host of
// the link, or back to the receiver itself.
#include "tcpnet_fixture.h"

#include <net/ip_output.h>
#include <net/route.h>
#include <uapi/varnu/icmp.h>

namespace tcpnettest {
namespace {

using MartianSource = TcpNetTest;

constexpr u32 SUBNET_BROADCAST = ip4(10, 0, 0, 255);

// An echo request from `saddr` to the server, as the client's end puts it on the wire.
bytes echo_request(u32 saddr)
{
    bytes p(20 + 8 + 4);
    p[0] = 0x45;
    put_unaligned_be16(u16(p.size()), &p[2]);
    p[8] = 64;
    p[9] = IPPROTO_ICMP;
    u32 to = SERVER_ADDR;
    memcpy(&p[12], &saddr, 4);
    memcpy(&p[16], &to, 4);
    ip_send_check(p.data());
    p[20] = ICMP_MSG_ECHO_REQUEST;
    put_unaligned_be16(0x1234, &p[24]);
    put_unaligned_be16(1, &p[26]);
    put_unaligned_be16(csum_fold(csum_partial(&p[20], int(p.size() - 20), 0)), &p[22]);
    return p;
}

u32 martian_sources()
{
    ipv4_route_stats now;
    ipv4_route_stats_read(&now);
    return now.in_martian_src;
}

size_t echo_replies(const TcpNetTest& t)
{
    size_t n = 0;
    for (const bytes& p : t.ip_on_wire(from::server))
        if (p[9] == IPPROTO_ICMP && p[20] == ICMP_MSG_ECHO_REPLY)
            n++;
    return n;
}

struct martian_case {
    const char* name;
    u32 saddr;
};

const martian_case martian_cases[] = {
    {"SubnetBroadcast", SUBNET_BROADCAST},
    {"ReceiversOwnAddress", SERVER_ADDR},
    {"LoopbackNetwork", ip4(127, 0, 0, 1)},
    {"ZeroNetwork", ip4(0, 0, 0, 7)},
    {"LimitedBroadcast", ip4(255, 255, 255, 255)},
};

class MartianEcho : public TcpNetTest, public ::testing::WithParamInterface<martian_case> {};

TEST_P(MartianEcho, IsDroppedCountedAndUnanswered)
{
    // The same request from the client's real address is answered: the wire and the
    // server's ICMP work.
    inject_ip(from::client, echo_request(CLIENT_ADDR));
    ASSERT_EQ(echo_replies(*this), 1u);
    wire.clear();

    u32 before = martian_sources();
    inject_ip(from::client, echo_request(GetParam().saddr));
    EXPECT_EQ(echo_replies(*this), 0u);
    EXPECT_EQ(martian_sources() - before, 1u);
    // The address's second frame goes the same way: no cached route lets it pass.
    inject_ip(from::client, echo_request(GetParam().saddr));
    EXPECT_EQ(echo_replies(*this), 0u);
    EXPECT_EQ(martian_sources() - before, 2u);
}

INSTANTIATE_TEST_SUITE_P(Wire, MartianEcho, ::testing::ValuesIn(martian_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// An ARP request as the client's end would send it, with `sender` as its sender address.
bytes arp_request(const TcpNetTest& t, u32 sender, u32 target)
{
    net_device* src = t.end_of(from::client);
    bytes f(ETH_HEADER_LEN + 28);
    memset(&f[0], 0xff, 6);
    memcpy(&f[6], src->dev_addr, 6);
    put_unaligned_be16(0x0806, &f[12]);
    u8* a = &f[ETH_HEADER_LEN];
    put_unaligned_be16(1, a);        // Ethernet
    put_unaligned_be16(0x0800, a + 2);
    a[4] = 6;
    a[5] = 4;
    put_unaligned_be16(1, a + 6);    // request
    memcpy(a + 8, src->dev_addr, 6);
    memcpy(a + 14, &sender, 4);
    memcpy(a + 24, &target, 4);
    return f;
}

size_t arp_replies(const TcpNetTest& t)
{
    size_t n = 0;
    for (const auto& f : t.wire)
        if (f.dir == from::server && f.raw.size() >= ETH_HEADER_LEN + 8 && get_unaligned_be16(&f.raw[12]) == 0x0806 &&
            get_unaligned_be16(&f.raw[ETH_HEADER_LEN + 6]) == 2)
            n++;
    return n;
}

TEST_F(MartianSource, ArpRequestFromAnAddressNoHostOwnsIsNotAnswered)
{
    const u32 senders[] = {SUBNET_BROADCAST, ip4(127, 0, 0, 1), ip4(224, 0, 0, 1), ip4(255, 255, 255, 255)};
    for (u32 sender : senders) {
        inject_frame(from::client, arp_request(*this, sender, SERVER_ADDR));
        EXPECT_EQ(arp_replies(*this), 0u) << std::hex << sender;
        neighbour* n = neigh_lookup(&arp_tbl, &sender, end_of(from::server));
        EXPECT_EQ(n, nullptr) << "no neighbour entry for " << std::hex << sender;
        if (n)
            neigh_release(n);
        wire.clear();
    }
    // The client's own request is answered.
    u32 client = CLIENT_ADDR;
    inject_frame(from::client, arp_request(*this, client, SERVER_ADDR));
    EXPECT_EQ(arp_replies(*this), 1u);
}

}  // namespace
}  // namespace tcpnettest
