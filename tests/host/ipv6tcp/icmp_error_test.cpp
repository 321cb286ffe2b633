// ICMPv6 errors about a TCPv6 connection: the hop-limit floor is held against the hop limit
// the error arrived with (its sender's distance), not against the hop limit of our own packet
// that it quotes; and the error queue such a socket reads with MSG_ERRQUEUE.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../rtnetlink/rtnl_fixture.h"

#include <net/errqueue.h>
#include <net/inet6_hashtables.h>
#include <net/inet_hashtables.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/ping.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/tcp6.h>
#include <uapi/varnu/errqueue.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/socket.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/iov_iter.h>
#include <varnu/jump_label.h>
#include <varnu/list_nulls.h>
#include <varnu/net.h>
#include <varnu/skbuff.h>
#include <varnu/workqueue.h>

#include <host_hooks.h>

namespace varnu::ipv6tcptest {
namespace {

// Hashes one established TCPv6 socket into a private table, passes ICMPv6 errors to
// tcp6_icmp_error and reads the socket's error queue through tcp_recvmsg. SetUp replaces the
// global table of tcp_hashinfo with 16 buckets owned by the fixture, and deliver() builds an error
// whose quoted segment has the socket's addresses and ports, by which the handler can find it.
// TearDown unhashes the socket before freeing it and then puts the global table back, because the
// buckets go away with the fixture.
in6_addr host6(u8 last)
{
    in6_addr a{};
    a.s6_addr[0] = 0x20, a.s6_addr[1] = 0x01, a.s6_addr[2] = 0x0d, a.s6_addr[3] = 0xb8, a.s6_addr[15] = last;
    return a;
}
const in6_addr US = host6(1);
const in6_addr THEM = host6(2);
const in6_addr ROUTER = host6(3);
// Kept in host order, as sk_num holds it, and swapped when written to a TCP header. THEIR_PORT is
// already in network order and is copied unchanged to sk_dport and to the wire.
constexpr u16 OUR_PORT = 80;
const u16 THEIR_PORT = cpu_to_be16(40000);
constexpr u32 SEQ = 1000;

struct Tcp6ErrorTest : rtnltest::RtnlTest {
    std::vector<hlist_nulls_head> ehash = std::vector<hlist_nulls_head>(16);
    hlist_nulls_head* saved_ehash = nullptr;
    u32 saved_mask = 0;
    sock* sk = nullptr;

    void SetUp() override
    {
        RtnlTest::SetUp();
        // Allocations still live after the secret is drawn are added to the live_before baseline,
        // so they are not counted against the test that happened to run first.
        long before = host::alloc_live;
        workqueue_host_setup();
        bool was = static_key_initialized;
        // The flag stays raised until the pending work has run, and only then goes back to its old
        // value. Restoring it before workqueue_host_run_pending would let the queued work run with
        // the flag down.
        static_key_initialized = true;
        (void)inet6_conn_hash(&init_net, &US, 1, &THEM, 2);  // the hash secret, drawn once
        workqueue_host_run_pending();
        static_key_initialized = was;
        live_before += host::alloc_live - before;
        saved_ehash = tcp_hashinfo.ehash;
        saved_mask = tcp_hashinfo.ehash_mask;
        tcp_hashinfo.ehash = ehash.data();
        // The mask is the bucket count less one: a hash ANDed with 15 gives an index from 0 to 15.
        tcp_hashinfo.ehash_mask = 15;
        // Each chain ends in a marker that holds its bucket's index, so a lockless walk can tell
        // whether it finished in the chain it started on.
        for (u32 i = 0; i < 16; i++)
            hlist_nulls_init(&ehash[i], i);

        sk = sk_alloc(&init_net, AF_INET6, GFP_KERNEL, &tcpv6_prot, 1);
        ASSERT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        ipv6_sock_info_init(sk);
        sk->sk_state = TCP_ST_ESTABLISHED;
        sk->sk_num = OUR_PORT;
        memcpy(sk->sk_v6_rcv_saddr, &US, 16);
        memcpy(sk->sk_v6_daddr, &THEM, 16);
        sk->sk_dport = THEIR_PORT;
        // The hash must come from the same addresses and ports, in the same byte orders, as the
        // fields set above. A lookup that computes it from a packet would otherwise search another
        // bucket.
        sk->sk_hash = inet6_conn_hash(&init_net, &US, OUR_PORT, &THEM, THEIR_PORT);
        hlist_nulls_add_head_rcu(&sk->sk_node, inet_ehash_bucket(&tcp_hashinfo, sk->sk_hash));
        // Puts sequence numbers 1000 to 1100 in flight. deliver() quotes 1010, so the error
        // concerns data that is still unacknowledged.
        tcp_sk(sk)->snd_unacked = SEQ;
        tcp_sk(sk)->snd_next = SEQ + 100;
        ipv6_sock_of(sk)->error_queue_on = true;
    }
    void TearDown() override
    {
        hlist_nulls_del_init_rcu(&sk->sk_node);
        sk->sk_state = TCP_ST_CLOSE;
        sk_free(sk);
        tcp_hashinfo.ehash = saved_ehash;
        tcp_hashinfo.ehash_mask = saved_mask;
        RtnlTest::TearDown();
    }

    static void put_header(skbuff* skb, u8 next, u8 hops, const in6_addr& from, const in6_addr& to)
    {
        auto* h = reinterpret_cast<ipv6_hdr*>(skb_put(skb, sizeof(ipv6_hdr)));
        memset(h, 0, sizeof(*h));
        // The version sits in the top four bits, giving 0x60000000 with a zero traffic class and
        // flow label.
        h->ver_tc_flow = cpu_to_be32(6u << 28);
        h->nexthdr = next;
        h->hop_limit = hops;
        h->saddr = from;
        h->daddr = to;
    }
    // Port unreachable from ROUTER, arriving with `outer_hops` left, quoting our segment sent
    // with `quoted_hops`; handed on as the ICMPv6 receive does (network header at the outer
    // header, data at the quote).
    static int deliver(u8 outer_hops, u8 quoted_hops)
    {
        // The pieces are appended in wire order: 40 bytes of outer header, 8 of ICMPv6, 40 of
        // quoted header and 20 of TCP, which is 108 of the 256 bytes allocated.
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        skb_reset_network_header(skb);
        put_header(skb, IPPROTO_ICMPV6, outer_hops, ROUTER, US);
        skb_set_transport_header(skb, int(sizeof(ipv6_hdr)));
        u8* icmp = skb_put(skb, 8);
        memset(icmp, 0, 8);
        icmp[0] = ICMP6_MSG_DEST_UNREACH;
        icmp[1] = 4;
        put_header(skb, IPPROTO_TCP, quoted_hops, US, THEM);
        auto* th = reinterpret_cast<tcp_header*>(skb_put(skb, sizeof(tcp_header)));
        memset(th, 0, sizeof(*th));
        th->source = cpu_to_be16(OUR_PORT);
        th->dest = THEIR_PORT;
        th->seq = cpu_to_be32(SEQ + 10);
        // Removes 48 bytes from the front, so data points at the quoted IPv6 header while the
        // network header still marks the outer one. Both hop limits thus remain reachable, and the
        // offset passed to the handler, 40, leads from data to the quoted TCP header.
        skb_pull(skb, unsigned(sizeof(ipv6_hdr) + 8));
        skb->hdr.proto = cpu_to_be16(0x86dd);
        // The socket is found through an RCU list, so the handler runs inside a read-side section.
        rcu_read_lock();
        int r = tcp6_icmp_error(skb, nullptr, ICMP6_MSG_DEST_UNREACH, 4, int(sizeof(ipv6_hdr)), 0);
        rcu_read_unlock();
        kfree_skb(skb);
        return r;
    }
};

// The two cases mirror each other. An outer limit of 255 meets the floor of 255 and the error
// reaches sk_err, although the quoted packet says 64; an outer limit of 64 is dropped and counted,
// although the quoted one says 255. Comparing the quoted value instead would swap both results.
TEST_F(Tcp6ErrorTest, HopLimitFloorIsHeldAgainstTheErrorsOwnHopLimit)
{
    ipv6_sock_of(sk)->hop_limit_floor = 255;  // only neighbours on the link may speak
    struct Case {
        const char* what;
        u8 outer_hops, quoted_hops;
        int sk_err;
        u32 drops;
    } cases[] = {
        {"from the link, about a far packet", 255, 64, ECONNREFUSED, 0},
        {"from afar, quoting a packet sent with 255", 64, 255, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case leaves ECONNREFUSED here, which would hide that the second must leave no
        // error. The drop counter is cumulative, so it is compared by difference.
        sk->sk_err = 0;
        u32 before = tcp_ext_counter_read(&init_net, TCPX_TCPMinTTLDrop);
        EXPECT_EQ(deliver(c.outer_hops, c.quoted_hops), 0);
        EXPECT_EQ(sk->sk_err, c.sk_err);
        EXPECT_EQ(tcp_ext_counter_read(&init_net, TCPX_TCPMinTTLDrop) - before, c.drops);
    }
}

// MSG_ERRQUEUE on a TCP socket of the IPv6 family reads the IPv6 error queue: the queued
// error with its origin and the destination it was about, once.
TEST_F(Tcp6ErrorTest, ErrorQueueReadsGoThroughTheIpv6Family)
{
    pingv6_ops.ipv6_recv_error = ipv6_recv_error;  // as the IPv6 family's start-up sets it
    ipv6_flow fl{};
    memcpy(fl.daddr, &THEM, 16);
    fl.dport = THEIR_PORT;
    // Queues an error made on this host, with no received packet behind it. That is why the read
    // below returns 0 bytes and origin LOCAL, with 1280 coming back in err_info.
    ipv6_queue_local_error(sk, EMSGSIZE, &fl, 1280);
    ASSERT_EQ(sk->sk_error_queue.qlen, 1u);

    sockaddr_in6 name{};
    alignas(8) u8 control[128] = {};
    u8 data[16];
    kernel_vec vec = {data, sizeof data};
    msg_header m{};
    m.msg_name = &name;
    m.msg_namelen = sizeof name;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    iov_iter_kvec(&m.msg_iter, ITER_DIR_IN, &vec, 1, sizeof data);
    int alen = 0;
    EXPECT_EQ(tcp_recvmsg(sk, &m, sizeof data, 1, MSG_ERRQUEUE, &alen), 0) << "no data";
    EXPECT_TRUE(m.msg_flags & MSG_ERRQUEUE);
    EXPECT_EQ(alen, int(sizeof(sockaddr_in6)));
    EXPECT_EQ(name.sin6_family, AF_INET6);
    EXPECT_EQ(memcmp(&name.sin6_addr, &THEM, 16), 0);
    user_cmsg_header h;
    // The control buffer is plain bytes, so the header and the error record are copied out of it,
    // the record from CMSG_HEADER_LEN onwards.
    memcpy(&h, control, sizeof h);
    EXPECT_EQ(h.level, IPPROTO_IPV6);
    EXPECT_EQ(h.type, IPV6_ERRQUEUE);
    sock_error_info ee;
    memcpy(&ee, control + CMSG_HEADER_LEN, sizeof ee);
    EXPECT_EQ(ee.err_errno, unsigned(EMSGSIZE));
    EXPECT_EQ(ee.err_origin, EXTERR_ORIGIN_LOCAL);
    EXPECT_EQ(ee.err_info, 1280u);
    EXPECT_EQ(sk->sk_error_queue.qlen, 0u);
    // The first read took the only entry off the queue, so a second one with a fresh message finds
    // nothing and returns -EAGAIN.
    msg_header again{};
    iov_iter_kvec(&again.msg_iter, ITER_DIR_IN, &vec, 1, sizeof data);
    EXPECT_EQ(tcp_recvmsg(sk, &again, sizeof data, 1, MSG_ERRQUEUE, &alen), -EAGAIN);
    // Undoes the assignment to the global pingv6_ops at the top of the test, so that it does not
    // carry over into later tests.
    pingv6_ops_reset();
}

}  // namespace
}  // namespace varnu::ipv6tcptest
