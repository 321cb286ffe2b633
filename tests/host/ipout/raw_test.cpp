// Raw sockets: which sockets a locally delivered packet reaches (protocol, bound device,
// connected peer, the ICMP filter), what they read, and the checks and rewrites of
// header-included sends over the real routes and output path.
#include "ipout_fixture.h"
#include "dgram_sock.h"

#include <net/raw.h>
#include <varnu/iov_iter.h>
#include <varnu/net.h>

namespace ipouttest {
namespace {

constexpr u32 PEER = addr(10, 0, 0, 20);

struct RawTest : Fixture {
    std::vector<sock*> socks;

    void SetUp() override
    {
        Fixture::SetUp();
        // The table and the namespace's file, once: they outlive a case.
        long before = host::alloc_live;
        static bool started = (raw_start_up(), raw_proc_init() == 0);
        live_before += host::alloc_live - before;
        ASSERT_TRUE(started);
    }
    void TearDown() override
    {
        for (sock* sk : socks)
            close_dgram_sock(sk);
        Fixture::TearDown();
    }
    sock* raw_socket(u8 protocol)
    {
        sock* sk = open_dgram_sock(&raw_prot, protocol);
        EXPECT_NE(sk, nullptr);
        sk->sk_num = protocol;
        EXPECT_EQ(raw_hash_sk(sk), 0);
        socks.push_back(sk);
        return sk;
    }
    static size_t queued(sock* sk) { return sk->sk_receive_queue.qlen; }

    // A send of `payload` to `daddr` through raw_prot's sendmsg.
    static int send(sock* sk, u32 daddr, bytes payload, unsigned flags = 0)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = daddr;
        kernel_vec kv = {payload.data(), payload.size()};
        msg_header msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        msg.msg_flags = flags;
        iov_iter_kvec(&msg.msg_iter, ITER_DIR_OUT, &kv, 1, payload.size());
        return raw_prot.sendmsg(sk, &msg, payload.size());
    }
};

TEST_F(RawTest, LocalPacketsReachEveryMatchingSocket)
{
    sock* a = raw_socket(17);
    sock* b = raw_socket(17);
    sock* other_proto = raw_socket(6);
    sock* other_dev = raw_socket(17);
    other_dev->sk_bound_dev_if = dev->ifindex + 100;
    sock* other_peer = raw_socket(17);
    other_peer->sk_daddr = addr(10, 0, 0, 99);
    sock* this_peer = raw_socket(17);
    this_peer->sk_daddr = PEER;
    sock* other_local = raw_socket(17);
    other_local->sk_rcv_saddr = addr(10, 0, 0, 77);

    bytes packet = ipv4_packet(PEER, local_addr, 17, 64, false, bytes(12, 0x5a));
    skbuff* skb = delivered(packet, &local_in.rt);
    EXPECT_EQ(raw_deliver_local(skb, 17), 1);
    kfree_skb(skb);
    for (sock* s : {a, b, this_peer})
        EXPECT_EQ(queued(s), 1u);
    for (sock* s : {other_proto, other_dev, other_peer, other_local})
        EXPECT_EQ(queued(s), 0u);

    // What a socket reads starts with the IPv4 header.
    bytes got(100);
    kernel_vec kv = {got.data(), got.size()};
    msg_header msg{};
    sockaddr_in from{};
    msg.msg_name = &from;
    iov_iter_kvec(&msg.msg_iter, ITER_DIR_IN, &kv, 1, got.size());
    int alen = 0;
    ASSERT_EQ(raw_prot.recvmsg(a, &msg, got.size(), 1, 0, &alen), int(packet.size()));
    got.resize(packet.size());
    EXPECT_EQ(got, packet);
    EXPECT_EQ(from.sin_addr.s_addr, PEER);
    EXPECT_EQ(alen, int(sizeof(from)));

    skb = delivered(packet, &local_in.rt);
    EXPECT_EQ(raw_deliver_local(skb, 99), 0) << "no socket of that protocol";
    kfree_skb(skb);
}

TEST_F(RawTest, IcmpFilterDropsOnlyTheFilteredTypes)
{
    sock* sk = raw_socket(1);
    raw_sk(sk)->icmp_filter = 1u << 8;  // no echo requests
    struct filter_case {
        const char* name;
        u8 type;
        size_t want;
    };
    const filter_case cases[] = {{"echo request filtered", 8, 0}, {"echo reply delivered", 0, 1}};
    for (const filter_case& c : cases) {
        SCOPED_TRACE(c.name);
        skb_queue_purge(&sk->sk_receive_queue);
        skbuff* skb = delivered(ipv4_packet(PEER, local_addr, 1, 64, false, icmp_message(c.type, 0, 1, {})),
                                &local_in.rt);
        EXPECT_EQ(raw_deliver_local(skb, 1), 1) << "a filtered socket still counts as a match";
        kfree_skb(skb);
        EXPECT_EQ(queued(sk), c.want);
    }
}

TEST_F(RawTest, FilterOptionOnlyOnIcmpSockets)
{
    sock* udp = raw_socket(17);
    sock* icmp = raw_socket(1);
    u32 filter = 0x101;
    EXPECT_EQ(raw_prot.setsockopt(udp, 255, 1, reinterpret_cast<char*>(&filter), 4), -EOPNOTSUPP);
    EXPECT_EQ(raw_prot.setsockopt(icmp, 255, 2, reinterpret_cast<char*>(&filter), 4), -ENOPROTOOPT);
    EXPECT_EQ(raw_prot.setsockopt(icmp, 255, 1, reinterpret_cast<char*>(&filter), 4), 0);
    EXPECT_EQ(raw_sk(icmp)->icmp_filter, 0x101u);
    u32 back = 0;
    int len = 16;
    EXPECT_EQ(raw_prot.getsockopt(icmp, 255, 1, reinterpret_cast<char*>(&back), &len), 0);
    EXPECT_EQ(len, 4) << "capped at the filter's size";
    EXPECT_EQ(back, 0x101u);
    len = -1;
    EXPECT_EQ(raw_prot.getsockopt(icmp, 255, 1, reinterpret_cast<char*>(&back), &len), -EINVAL);
}

TEST_F(RawTest, HeaderIncludedSendsAreCheckedAndCompleted)
{
    sock* sk = raw_socket(255);
    inet_set_flag(sk, inet_flag::header_included, true);
    bytes good = ipv4_packet(0, PEER, 17, 33, false, bytes(16, 0x11));
    put_unaligned_be16(0, &good[4]);   // identification chosen by the host
    put_unaligned_be16(999, &good[2]); // total length rewritten
    good[10] = good[11] = 0xee;        // checksum rewritten
    bytes long_ihl = ipv4_packet(0, PEER, 17, 33, false, {});
    long_ihl[0] = 0x46;                // says 24 bytes, is 20

    EXPECT_EQ(send(sk, PEER, bytes(19, 0)), -EINVAL) << "shorter than a header";
    EXPECT_EQ(send(sk, PEER, long_ihl), -EINVAL) << "header longer than the packet";
    EXPECT_EQ(send(sk, PEER, bytes(70000, 0)), -EMSGSIZE);
    EXPECT_EQ(send(sk, PEER, bytes(1501, 0x45)), -EMSGSIZE) << "longer than the device MTU";
    EXPECT_TRUE(at_neighbour.empty());

    ASSERT_EQ(send(sk, PEER, good), int(good.size()));
    ASSERT_EQ(at_neighbour.size(), 1u);
    const bytes& p = at_neighbour[0].raw;
    ASSERT_EQ(p.size(), good.size());
    EXPECT_EQ(get_unaligned_be16(&p[2]), good.size());
    EXPECT_NE(get_unaligned_be16(&p[4]), 0) << "a zero identification is chosen";
    EXPECT_EQ(memcmp(&p[12], &local_addr, 4), 0) << "a zero source becomes the route's";
    EXPECT_TRUE(checksum_ok(p.data(), 20));
    EXPECT_EQ(p[8], 33) << "other fields go as written";
    EXPECT_TRUE(std::equal(p.begin() + 20, p.end(), good.begin() + 20));
}

TEST_F(RawTest, BuiltSendsCarryTheSocketsProtocol)
{
    sock* sk = raw_socket(1);
    bytes echo = icmp_message(8, 0, 0x12340001, bytes(24, 0x61));
    ASSERT_EQ(send(sk, PEER, echo), int(echo.size()));
    ASSERT_EQ(icmp_out.size(), 1u);
    EXPECT_TRUE(icmp_out[0].checksums_ok());
    EXPECT_EQ(icmp_out[0].type(), 8) << "the type read first is replayed in front";
    EXPECT_EQ(icmp_out[0].body(), bytes(24, 0x61));
    EXPECT_EQ(send(sk, broadcast_addr, echo), -EACCES) << "broadcast needs the socket's option";
    EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
}

}  // namespace
}  // namespace ipouttest
