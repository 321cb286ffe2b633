// Ping sockets: identifiers bound and assigned, the group-range rule, the echo request a send
// builds around the user's header, and replies and errors found by identifier.
#include "ipout_fixture.h"
#include "dgram_sock.h"

#include <net/ping.h>
#include <varnu/cred.h>
#include <varnu/iov_iter.h>
#include <varnu/net.h>

namespace ipouttest {
namespace {

constexpr u32 PEER = addr(10, 0, 0, 20);

struct PingTest : Fixture {
    std::vector<sock*> socks;

    void SetUp() override
    {
        Fixture::SetUp();
        // The table and the namespace's file, once: they outlive a case.
        long before = host::alloc_live;
        static bool started = (ping_start_up(), ping_proc_init() == 0);
        live_before += host::alloc_live - before;
        ASSERT_TRUE(started);
    }
    void TearDown() override
    {
        for (sock* sk : socks)
            close_dgram_sock(sk);
        Fixture::TearDown();
    }
    // A ping socket; its permission check is the family's, so it is not run here.
    sock* ping_socket()
    {
        proto no_init = ping_prot;
        no_init.init = nullptr;
        sock* sk = open_dgram_sock(&no_init, 1, 2);
        EXPECT_NE(sk, nullptr);
        sk->sk_prot = sk->sk_prot_creator = &ping_prot;
        socks.push_back(sk);
        return sk;
    }
    static int bind(sock* sk, u32 a, u16 ident, u16 family = AF_INET)
    {
        sockaddr_in sin{};
        sin.sin_family = family;
        sin.sin_addr.s_addr = a;
        sin.sin_port = cpu_to_be16(ident);
        return ping_bind(sk, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    }
    static int send(sock* sk, u32 daddr, bytes payload)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = daddr;
        kernel_vec kv = {payload.data(), payload.size()};
        msg_header msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        iov_iter_kvec(&msg.msg_iter, ITER_DIR_OUT, &kv, 1, payload.size());
        return ping_prot.sendmsg(sk, &msg, payload.size());
    }
};

TEST_F(PingTest, IdentifiersAreUniqueAndNeverZero)
{
    sock* a = ping_socket();
    sock* b = ping_socket();
    sock* c = ping_socket();
    EXPECT_EQ(bind(a, 0, 4242), 0);
    EXPECT_EQ(a->sk_num, 4242);
    EXPECT_EQ(inet_sk(a)->source_port, cpu_to_be16(4242));
    EXPECT_EQ(bind(a, 0, 4243), -EINVAL) << "already bound";
    EXPECT_EQ(bind(b, local_addr, 4242), -EADDRINUSE);
    EXPECT_EQ(b->sk_rcv_saddr, 0u) << "a refused bind clears the address again";
    EXPECT_EQ(bind(b, addr(10, 0, 0, 55), 0), -EADDRNOTAVAIL) << "not a local address";
    EXPECT_EQ(bind(b, broadcast_addr, 0), -EADDRNOTAVAIL);
    EXPECT_EQ(bind(b, 0, 0, 10), -EAFNOSUPPORT);
    EXPECT_EQ(bind(b, local_addr, 0), 0);
    EXPECT_NE(b->sk_num, 0);
    EXPECT_NE(b->sk_num, 4242);
    // Both with the reuse setting may share one.
    a->sk_reuse = c->sk_reuse = 1;
    EXPECT_EQ(bind(c, 0, 4242), 0);
}

TEST_F(PingTest, GroupRangeAdmitsByEffectiveOrSupplementaryGroup)
{
    struct range_case {
        const char* name;
        u32 low, high, egid;
        std::vector<u32> groups;
        bool admitted;
    };
    const range_case cases[] = {
        {"the default range admits nobody", 1, 0, 0, {}, false},
        {"0..0 admits group 0", 0, 0, 0, {}, true},
        {"0..0 refuses group 5", 0, 0, 5, {}, false},
        {"a supplementary group suffices", 100, 200, 5, {7, 150}, true},
        {"both ends inclusive", 100, 200, 200, {}, true},
        {"unsigned comparison", 0, 0x7fffffff, 0xfffffffe, {}, false},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.name);
        group_info* gi = groups_alloc(int(c.groups.size()));
        ASSERT_NE(gi, nullptr);
        for (size_t i = 0; i < c.groups.size(); i++)
            gi->gid[i] = kgid_t{c.groups[i]};
        EXPECT_EQ(ping_group_admits(kgid_t{c.low}, kgid_t{c.high}, kgid_t{c.egid}, gi), c.admitted);
        groups_free(gi);
    }
}

TEST_F(PingTest, SendBuildsAnEchoRequestWithTheSocketsIdentifier)
{
    sock* sk = ping_socket();
    ASSERT_EQ(bind(sk, 0, 0x2345), 0);
    EXPECT_EQ(send(sk, PEER, bytes(7, 8)), -EINVAL) << "shorter than the echo header";
    EXPECT_EQ(send(sk, PEER, bytes(65536, 0)), -EMSGSIZE);
    EXPECT_EQ(send(sk, PEER, icmp_message(0, 0, 0, {})), -EINVAL) << "only echo requests";
    EXPECT_EQ(send(sk, PEER, icmp_message(8, 1, 0, {})), -EINVAL) << "with code 0";
    bytes req = icmp_message(8, 0, 0xffff0007, bytes(33, 0x42));  // the user's identifier 0xffff
    u64 echos_out = icmp_stats().out_type[8];
    ASSERT_EQ(send(sk, PEER, req), int(req.size()));
    EXPECT_EQ(icmp_stats().out_type[8], echos_out + 1) << "a request is counted out once";
    ASSERT_EQ(icmp_out.size(), 1u);
    const sent_icmp& m = icmp_out[0];
    EXPECT_TRUE(m.checksums_ok());
    EXPECT_EQ(m.type(), 8);
    EXPECT_EQ(m.rest(), 0x23450007u) << "identifier replaced, sequence kept";
    EXPECT_EQ(m.body(), bytes(33, 0x42));
    EXPECT_EQ(memcmp(&m.raw[16], &PEER, 4), 0);
}

TEST_F(PingTest, RepliesAndErrorsFindTheSocketByIdentifier)
{
    sock* a = ping_socket();
    sock* b = ping_socket();
    ASSERT_EQ(bind(a, 0, 100), 0);
    ASSERT_EQ(bind(b, 0, 200), 0);
    bytes reply = ipv4_packet(PEER, local_addr, 1, 64, false, icmp_message(0, 0, (200u << 16) | 9, bytes(4, 1)));
    skbuff* skb = delivered(reply, &local_in.rt);
    skb->hdr.proto = cpu_to_be16(0x0800);
    skb_pull(skb, 8);  // as ICMP hands it over: past the ICMP header
    EXPECT_TRUE(ping_rcv(skb));
    EXPECT_EQ(b->sk_receive_queue.qlen, 1u);
    EXPECT_EQ(a->sk_receive_queue.qlen, 0u);
    kfree_skb(skb);
    skb = delivered(ipv4_packet(PEER, local_addr, 1, 64, false, icmp_message(0, 0, 300u << 16, {})), &local_in.rt);
    skb->hdr.proto = cpu_to_be16(0x0800);
    skb_pull(skb, 8);
    EXPECT_FALSE(ping_rcv(skb)) << "nobody holds identifier 300";
    kfree_skb(skb);

    // What the socket reads is the ICMP message, from the sender.
    bytes got(64);
    kernel_vec kv = {got.data(), got.size()};
    msg_header msg{};
    sockaddr_in from{};
    msg.msg_name = &from;
    iov_iter_kvec(&msg.msg_iter, ITER_DIR_IN, &kv, 1, got.size());
    int alen = 0;
    ASSERT_EQ(ping_recvmsg(b, &msg, got.size(), 1, 0, &alen), 12);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(get_unaligned_be16(&got[4]), 200);
    EXPECT_EQ(from.sin_addr.s_addr, PEER);

    // A parameter problem quoting b's request is a hard error; a connected socket takes it.
    b->sk_state = TCP_ESTABLISHED;
    bytes quoted = ipv4_packet(local_addr, PEER, 1, 64, false, icmp_message(8, 0, (200u << 16) | 9, {}));
    bytes err = ipv4_packet(PEER, local_addr, 1, 64, false, icmp_message(12, 0, 0, quoted));
    skb = delivered(err, &local_in.rt);
    skb->hdr.proto = cpu_to_be16(0x0800);
    skb_pull(skb, 8);  // at the quoted header
    ping_err(skb, 20, 0);
    kfree_skb(skb);
    EXPECT_EQ(b->sk_err, EPROTO);
    EXPECT_EQ(a->sk_err, 0);
}

}  // namespace
}  // namespace ipouttest
