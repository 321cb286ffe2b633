// Ping sockets over IPv6: the sends refused before any route is looked up, binding, and an
// echo reply delivered to the socket of its identifier and read back with its IPv6 source.
#include "../ipv6path/v6_fixture.h"

#include <cstring>
#include <vector>

#include <net/icmpv6.h>
#include <net/inet_sock.h>
#include <net/ipv6_sock.h>
#include <net/ping.h>
#include <net/rawv6.h>
#include <net/sock.h>
#include <net/udp6.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/in6.h>
#include <varnu/checksum.h>
#include <varnu/iov_iter.h>

namespace varnu::ipv6udptest {
namespace {

using ipv6pathtest::global;
using ipv6pathtest::linklocal;
using ipv6pathtest::octets;
using ipv6pathtest::v6_bytes;
using ipv6pathtest::v6_packet;

// Fixture for the ping tests. make() records each socket in socks, and TearDown releases whatever
// is still listed there, so a test that releases a socket itself must also take it off the list.
struct Ping6Test : ipv6pathtest::V6Test {
    std::vector<varnu::sock*> socks;
    kgid_t saved_range[2]{};

    void SetUp() override
    {
        V6Test::SetUp();
        // What the one-time start leaves allocated outlives the test, so the difference is added
        // to the base fixture's baseline. In later tests the start does not run again and the
        // difference is zero.
        long before = host::alloc_live;
        // A function-local static runs its initialiser once per process, so the protocol is
        // registered once and its result is kept for the assertion of each later test.
        static const bool started = [] {
            ping_start_up();
            return proto_register(&pingv6_prot, 1) == 0;
        }();
        live_before += host::alloc_live - before;
        ASSERT_TRUE(started);
        memcpy(saved_range, init_net.ipv4.sysctl_ping_group_range, sizeof(saved_range));
        // The range is widened to 0 through 0x7fffffff before a test body calls make(), which
        // expects the protocol's init to succeed.
        init_net.ipv4.sysctl_ping_group_range[0] = kgid_t{0};
        init_net.ipv4.sysctl_ping_group_range[1] = kgid_t{0x7fffffff};
    }
    void TearDown() override
    {
        for (varnu::sock* sk : socks)
            sk_common_release(sk);
        socks.clear();
        // Waits for the RCU callbacks already pending, so frees deferred by the releases above are
        // done before the base fixture is torn down.
        rcu_barrier();
        memcpy(init_net.ipv4.sysctl_ping_group_range, saved_range, sizeof(saved_range));
        V6Test::TearDown();
    }
    // Builds a socket by hand, without a struct socket around it. The generic and IPv6 parts are
    // set up first because the protocol's init runs on top of them.
    varnu::sock* make()
    {
        varnu::sock* sk = sk_alloc(&init_net, AF_INET6, GFP_KERNEL, &pingv6_prot, 1);
        EXPECT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        sk->sk_type = SOCK_DGRAM;
        sk->sk_protocol = IPPROTO_ICMPV6;
        ipv6_sock_info_init(sk);
        EXPECT_EQ(pingv6_prot.init(sk), 0);
        socks.push_back(sk);
        return sk;
    }
    // An echo request (type 128) of `payload` sent to `to`.
    static int send(varnu::sock* sk, const sockaddr_in6& to, int namelen = sizeof(sockaddr_in6), u8 type = 128)
    {
        // An eight-byte echo header (type, code, checksum, identifier, sequence 7) followed by
        // four payload bytes, 12 in all.
        u8 msgbytes[12] = {type, 0, 0, 0, 0, 0, 0, 7, 'p', 'i', 'n', 'g'};
        kernel_vec v{msgbytes, sizeof(msgbytes)};
        msg_header m{};
        m.msg_name = const_cast<sockaddr_in6*>(&to);
        // The length is passed apart from the structure so that a case can claim a shorter address
        // than it supplies.
        m.msg_namelen = namelen;
        iov_iter_kvec(&m.msg_iter, ITER_DIR_OUT, &v, 1, sizeof(msgbytes));
        return ping6_send_message(sk, &m, sizeof(msgbytes));
    }
    static sockaddr_in6 to(const in6_addr& a, u32 scope = 0)
    {
        sockaddr_in6 s{};
        s.sin6_family = AF_INET6;
        s.sin6_addr = a;
        s.sin6_scope_id = scope;
        return s;
    }
};

TEST_F(Ping6Test, SendsRefusedBeforeRouting)
{
    varnu::sock* sk = make();
    in6_addr mapped;
    ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001), &mapped);
    sockaddr_in6 v4 = to(global(9));
    // Only the family changes; the address stays a valid global one, so the refusal can come only
    // from the family.
    v4.sin6_family = AF_INET;
    struct Case {
        const char* what;
        sockaddr_in6 dest;
        // The short case passes 24 of the structure's 28 bytes, which cuts off the final
        // sin6_scope_id.
        int namelen;
        // Type 8 is the echo request of ICMPv4, whereas ICMPv6 uses 128.
        u8 type;
        int result;
    } cases[] = {
        {"an IPv4-mapped destination", to(mapped), int(sizeof(sockaddr_in6)), 128, -EINVAL},
        {"a link-local destination without a scope", to(linklocal(5)), int(sizeof(sockaddr_in6)), 128, -EINVAL},
        {"a short address", to(global(9)), 24, 128, -EINVAL},
        {"another family", v4, int(sizeof(sockaddr_in6)), 128, -EAFNOSUPPORT},
        {"not an echo request", to(global(9)), int(sizeof(sockaddr_in6)), 8, -EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send(sk, c.dest, c.namelen, c.type), c.result);
    }
    // Unconnected and no address: nowhere to send.
    u8 req[8] = {128, 0, 0, 0, 0, 0, 0, 1};
    kernel_vec v{req, sizeof(req)};
    // msg_name stays null and the socket has no peer to fall back on.
    msg_header m{};
    iov_iter_kvec(&m.msg_iter, ITER_DIR_OUT, &v, 1, sizeof(req));
    EXPECT_EQ(ping6_send_message(sk, &m, sizeof(req)), -EDESTADDRREQ);
}

TEST_F(Ping6Test, ReplyReachesTheSocketOfItsIdentifier)
{
    varnu::sock* sk = make();
    varnu::sock* other = make();
    sockaddr_in6 any = to(in6addr_any);
    // For a ping socket the port field carries the echo identifier, in network byte order; sk_num
    // below holds it in host order.
    any.sin6_port = cpu_to_be16(0x4242);
    ASSERT_EQ(ping_bind(sk, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    EXPECT_EQ(sk->sk_num, 0x4242);
    any.sin6_port = cpu_to_be16(0x4243);
    ASSERT_EQ(ping_bind(other, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    // A link-local bind needs its link.
    varnu::sock* third = make();
    sockaddr_in6 ll = to(linklocal(1));
    EXPECT_EQ(ping_bind(third, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)), -EINVAL);

    // Type 129 is an echo reply. Bytes 4 and 5 hold the identifier 0x4242, which matches sk and
    // not other, bound to 0x4243.
    octets reply = {129, 0, 0, 0, 0x42, 0x42, 0, 7, 'p', 'o', 'n', 'g'};
    v6_packet p;
    p.nexthdr = IPPROTO_ICMPV6;
    p.chain = reply;
    p.saddr = global(1);
    p.daddr = global(2);
    skbuff* skb = at_handler(v6_bytes(p));
    // The packet is built by hand, so its protocol (0x86dd, IPv6) and arrival interface are filled
    // in before the handler sees it.
    skb->hdr.proto = cpu_to_be16(0x86dd);
    skb->hdr.iif = d0.dev.ifindex;
    skb_pull(skb, 8);  // as the ICMPv6 receive hands it on
    EXPECT_TRUE(ping_rcv(skb));
    // The test still owns its buffer after ping_rcv and drops it here; the queued reply stays
    // readable below.
    kfree_skb(skb);
    EXPECT_EQ(other->sk_receive_queue.qlen, 0u);

    u8 buf[64]{};
    kernel_vec v{buf, sizeof(buf)};
    msg_header m{};
    sockaddr_in6 from{};
    m.msg_name = &from;
    m.msg_namelen = sizeof(from);
    iov_iter_kvec(&m.msg_iter, ITER_DIR_IN, &v, 1, sizeof(buf));
    int alen = 0;
    // The read returns all 12 bytes, ICMPv6 header included, although the handler was given the
    // data already advanced past those eight bytes.
    ASSERT_EQ(ping_recvmsg(sk, &m, sizeof(buf), 1, 0, &alen), int(reply.size()));
    EXPECT_EQ(octets(buf, buf + reply.size()), reply);
    EXPECT_EQ(alen, int(sizeof(sockaddr_in6)));
    EXPECT_EQ(from.sin6_family, AF_INET6);
    in6_addr src = global(1);
    EXPECT_TRUE(ipv6_addr_equal(&from.sin6_addr, &src));
}

// An ICMPv6 error quoting an echo request reaches the ping socket of the request's identifier:
// with the error queue on it is queued and reported; without, only a hard error on a connected
// socket is reported. Errors about other messages or identifiers reach no socket.
TEST_F(Ping6Test, ErrorAboutAnEchoRequestReachesItsSocket)
{
    pingv6_ops_table saved = pingv6_ops;
    // The ping code reaches these IPv6 functions through the table, so the real ones are put in
    // for the error conversion and the queueing to take place.
    pingv6_ops.icmpv6_err_convert = icmpv6_err_convert;
    pingv6_ops.ipv6_icmp_error = ipv6_queue_icmp_error;
    struct Case {
        const char* what;
        // Code 4, port unreachable, is a hard error that becomes ECONNREFUSED; code 2 is a soft
        // one that leaves sk_err at 0 here.
        u8 code;
        u8 quoted_type;
        u16 ident;
        bool connected;
        bool error_queue;
        int sk_err;
        unsigned queued;
    } cases[] = {
        {"hard error, connected", 4, 128, 0x4242, true, false, ECONNREFUSED, 0},
        {"hard error, unconnected", 4, 128, 0x4242, false, false, 0, 0},
        {"error queue on, unconnected", 4, 128, 0x4242, false, true, ECONNREFUSED, 1},
        {"soft error, connected", 2, 128, 0x4242, true, false, 0, 0},
        {"quotes an echo reply", 4, 129, 0x4242, true, true, 0, 0},
        {"another identifier", 4, 128, 0x4243, true, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh socket per case starts with no error and an empty error queue, and can bind
        // 0x4242 again because the previous one has been released.
        varnu::sock* sk = make();
        sockaddr_in6 any = to(in6addr_any);
        any.sin6_port = cpu_to_be16(0x4242);
        ASSERT_EQ(ping_bind(sk, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
        // Connectedness is set directly through the state; no peer address is stored.
        sk->sk_state = c.connected ? TCP_ESTABLISHED : TCP_CLOSE;
        ipv6_sock_of(sk)->error_queue_on = c.error_queue;
        // Destination unreachable from a router, quoting our request to global(9).
        v6_packet quoted;
        quoted.nexthdr = IPPROTO_ICMPV6;
        // The identifier is split high byte first: 0x4243 becomes 0x42, 0x43.
        quoted.chain = {c.quoted_type, 0, 0, 0, u8(c.ident >> 8), u8(c.ident), 0, 7};
        quoted.saddr = global(2);
        quoted.daddr = global(9);
        // The eight-byte error header comes first, then the quoted packet of 40 + 8 bytes, so the
        // message is 56 bytes long.
        octets msg = {ICMP6_MSG_DEST_UNREACH, c.code, 0, 0, 0, 0, 0, 0};
        octets inner = v6_bytes(quoted);
        msg.insert(msg.end(), inner.begin(), inner.end());
        v6_packet outer;
        outer.nexthdr = IPPROTO_ICMPV6;
        outer.chain = msg;
        outer.saddr = global(1);
        outer.daddr = global(2);
        skbuff* skb = at_handler(v6_bytes(outer));
        skb->hdr.proto = cpu_to_be16(0x86dd);
        skb->hdr.iif = d0.dev.ifindex;
        skb_pull(skb, 8);  // at the quoted packet, as the ICMPv6 receive hands it on
        rcu_read_lock();
        // 40 is the offset of the quoted ICMPv6 header behind the fixed IPv6 header. The result is
        // 0 even when no socket matches, so the checks below tell the cases apart.
        EXPECT_EQ(icmpv6_error_handler(skb, nullptr, ICMP6_MSG_DEST_UNREACH, c.code, 40, 0), 0);
        rcu_read_unlock();
        kfree_skb(skb);
        EXPECT_EQ(sk->sk_err, c.sk_err);
        EXPECT_EQ(sk->sk_error_queue.qlen, c.queued);
        skb_queue_purge(&sk->sk_error_queue);
        sk_common_release(sk);
        // make() appended this socket last, so this removes the one just released; left in the
        // list, it would be released again in TearDown.
        socks.pop_back();
    }
    pingv6_ops = saved;
}

}  // namespace
}  // namespace varnu::ipv6udptest
