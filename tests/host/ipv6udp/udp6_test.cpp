// UDP and UDP-Lite over IPv6: datagrams handed to the protocol handlers as the delivery loop
// hands them (over the packet-path fixture's device, route code up so that port-unreachable
// errors look for a route), read back through the protocol's receive call; the lookup's
// scoring, multicast fan-out, the checksum rules and counters, UDP-Lite coverage, and the
// send side's header and checksum over a route of the case's own.
#include "../ipv6path/v6_fixture.h"
#include "protosw_lists.h"

#include "../../../net/ipv6/route_memo.h"

#include <algorithm>
#include <functional>
#include <cstring>
#include <utility>
#include <vector>

#include <net/flow_dissector.h>
#include <net/inet_sock.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip_tunnels.h>
#include <net/ipv6_sock.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/tcp_states.h>
#include <net/udp.h>
#include <net/udp6.h>
#include <net/xfrm_io.h>
#include <net/xfrm_policy.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/in6.h>
#include <varnu/checksum.h>
#include <varnu/iov_iter.h>
#include <varnu/jhash.h>
#include <varnu/jump_label.h>
#include <varnu/netdev_path.h>

namespace varnu::ipv6udptest {
namespace {

using ipv6pathtest::global;
using ipv6pathtest::group;
using ipv6pathtest::octets;
using ipv6pathtest::v6_bytes;
using ipv6pathtest::v6_packet;

const in6_addr PEER = global(1);
const in6_addr LOCAL = global(2);

// A UDP (17) or UDP-Lite (136) header and payload with its checksum right for the addresses
// (`coverage` bytes summed, -1 all), or `check` as given.
octets udp6_datagram(u16 sport, u16 dport, const octets& payload, u8 proto = 17, int check = -1, int len_field = -1,
                     int coverage = -1, const in6_addr& saddr = PEER, const in6_addr& daddr = LOCAL)
{
    octets d(8 + payload.size());
    put_unaligned_be16(sport, &d[0]);
    put_unaligned_be16(dport, &d[2]);
    put_unaligned_be16(u16(len_field >= 0 ? len_field : int(d.size())), &d[4]);
    std::copy(payload.begin(), payload.end(), d.begin() + 8);
    if (check < 0) {
        size_t covered = coverage >= 0 ? size_t(coverage) : d.size();
        u16 c = csum_ipv6_magic(&saddr, &daddr, u32(d.size()), proto, csum_partial(d.data(), covered, 0));
        check = c ? c : 0xffff;
    }
    put_unaligned_be16(u16(check), &d[6]);
    return d;
}

struct Udp6Test : ipv6pathtest::V6Test {
    std::vector<varnu::sock*> socks;
    u32 udp6_stats[UDP_CNT_COUNT]{};
    u32 udplite6_stats[UDP_CNT_COUNT]{};
    u32* saved_udp6 = nullptr;
    u32* saved_udplite6 = nullptr;
    bool had_key_init = false;

    void SetUp() override
    {
        V6Test::SetUp();
        long before = host::alloc_live;
        static const bool started = [] {
            protosw_lists_start();
            return udpv6_init() == 0 && udplitev6_init() == 0;
        }();
        live_before += host::alloc_live - before;
        ASSERT_TRUE(started);
        // The tables are the case's own, so that no socket or page outlives it.
        empty_table(&udp_table, udp_slots);
        empty_table(&udplite_table, udplite_slots);
        saved_udp6 = init_net.ipv6.udp6_stats;
        saved_udplite6 = init_net.ipv6.udplite6_stats;
        init_net.ipv6.udp6_stats = udp6_stats;
        init_net.ipv6.udplite6_stats = udplite6_stats;
        udp_net_mem_defaults_init(&init_net);
        sysctl_udp_mem[0] = sysctl_udp_mem[1] = sysctl_udp_mem[2] = 1 << 20;
        had_key_init = static_key_initialized;
        static_key_initialized = true;
    }
    static constexpr u32 SLOTS = 256;
    udp_slot udp_slots[2 * SLOTS];
    udp_slot udplite_slots[2 * SLOTS];
    static void empty_table(udp_socket_table* t, udp_slot* slots)
    {
        for (u32 i = 0; i < 2 * SLOTS; i++) {
            hlist_init(&slots[i].head);
            slots[i].count = 0;
        }
        t->port_slots = slots;
        t->addr_slots = slots + SLOTS;
        t->mask = SLOTS - 1;
        t->log = 8;
    }
    void TearDown() override
    {
        for (varnu::sock* sk : socks)
            sk_common_release(sk);
        socks.clear();
        rcu_barrier();
        EXPECT_EQ(atomic_read(&udp_memory_allocated), 0) << "receive memory was not returned";
        static_key_initialized = had_key_init;
        init_net.ipv6.udp6_stats = saved_udp6;
        init_net.ipv6.udplite6_stats = saved_udplite6;
        V6Test::TearDown();
    }

    varnu::sock* make(bool lite = false)
    {
        proto* prot = lite ? &udplitev6_prot : &udpv6_prot;
        varnu::sock* sk = sk_alloc(&init_net, AF_INET6, GFP_KERNEL, prot, 1);
        EXPECT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        sk->sk_type = SOCK_DGRAM;
        sk->sk_protocol = lite ? IPPROTO_UDPLITE : IPPROTO_UDP;
        ipv6_sock_info_init(sk);
        EXPECT_EQ(prot->init(sk), 0);
        socks.push_back(sk);
        return sk;
    }
    static int bind(varnu::sock* sk, const in6_addr& addr, u16 port)
    {
        memcpy(sk->sk_v6_rcv_saddr, &addr, 16);
        ipv6_sock_of(sk)->src_addr = addr;
        int r = sk->sk_prot->get_port(sk, port);
        if (r == 0)
            inet_sk(sk)->source_port = cpu_to_be16(sk->sk_num);
        return r;
    }
    static void connect_to(varnu::sock* sk, const in6_addr& peer, u16 port)
    {
        memcpy(sk->sk_v6_daddr, &peer, 16);
        sk->sk_dport = cpu_to_be16(port);
        sk->sk_state = TCP_ESTABLISHED;
        sk->sk_prot->rehash(sk);
    }

    void deliver(const octets& transport, u8 proto = 17, const in6_addr& saddr = PEER, const in6_addr& daddr = LOCAL)
    {
        v6_packet p;
        p.nexthdr = proto;
        p.chain = transport;
        p.saddr = saddr;
        p.daddr = daddr;
        skbuff* skb = at_handler(v6_bytes(p));
        if (ipv6_addr_is_multicast(&daddr))
            skb->hdr.pkttype = PKT_MULTICAST;
        rcu_read_lock();
        EXPECT_EQ(proto == 17 ? udp6_input_udp(skb) : udp6_input_udplite(skb), 0);
        rcu_read_unlock();
    }

    struct read_result {
        int ret = 0;
        octets data;
        unsigned flags = 0;
        sockaddr_in6 from{};
        int from_len = 0;
    };
    static read_result read(varnu::sock* sk, size_t room = 2048, int flags = 0)
    {
        read_result r;
        r.data.assign(room, 0);
        kernel_vec v{r.data.data(), room};
        msg_header m{};
        m.msg_name = &r.from;
        m.msg_namelen = sizeof(r.from);
        iov_iter_kvec(&m.msg_iter, ITER_DIR_IN, &v, 1, room);
        r.ret = udp6_receive_message(sk, &m, room, 1, flags, &r.from_len);
        r.flags = m.msg_flags;
        r.data.resize(r.ret > 0 ? std::min(size_t(r.ret), room) : 0);
        return r;
    }
    static int queued(varnu::sock* sk) { return int(sk->sk_receive_queue.qlen + udp_sk(sk)->read_queue.qlen); }
    // An unconnected send's flow from LOCAL and `sport` to port 9 of `to`, zeroed as the send
    // zeroes it (padding included).
    static ipv6_flow send_flow(const char* to, u16 sport)
    {
        ipv6_flow fl;
        memset(&fl, 0, sizeof(fl));
        fl.protocol = IPPROTO_UDP;
        in6_addr daddr = fib6test::a6(to);
        memcpy(fl.daddr, &daddr, 16);
        memcpy(fl.saddr, &LOCAL, 16);
        fl.dport = cpu_to_be16(9);
        fl.sport = cpu_to_be16(sport);
        return fl;
    }
    u32 stat(udp_counter c, bool lite = false) const { return lite ? udplite6_stats[c] : udp6_stats[c]; }
};

const octets HELLO = {'h', 'e', 'l', 'l', 'o'};

TEST_F(Udp6Test, DatagramReachesTheBoundSocketWithItsSource)
{
    varnu::sock* sk = make();
    ASSERT_EQ(bind(sk, in6addr_any, 5000), 0);
    deliver(udp6_datagram(4000, 5000, HELLO));
    read_result r = read(sk);
    ASSERT_EQ(r.ret, 5);
    EXPECT_EQ(r.data, HELLO);
    EXPECT_EQ(r.from_len, int(sizeof(sockaddr_in6)));
    EXPECT_EQ(r.from.sin6_family, AF_INET6);
    EXPECT_EQ(be16_to_cpu(r.from.sin6_port), 4000);
    EXPECT_TRUE(ipv6_addr_equal(&r.from.sin6_addr, &PEER));
    EXPECT_EQ(r.from.sin6_scope_id, 0u) << "a global source has no scope";
    EXPECT_EQ(stat(UDP_CNT_IN_DATAGRAMS), 1u);
    EXPECT_EQ(init_net.ipv4.udp_counters[UDP_CNT_IN_DATAGRAMS], 0u) << "IPv6 sockets count as UDP6";

    // A short read: truncated, and the datagram is gone.
    deliver(udp6_datagram(4000, 5000, HELLO));
    r = read(sk, 3);
    EXPECT_EQ(r.ret, 3);
    EXPECT_TRUE(r.flags & MSG_TRUNC);
    EXPECT_EQ(queued(sk), 0);
}

// An IPv4 datagram read on a dual-stack socket: its source comes out as a mapped address.
TEST_F(Udp6Test, IPv4DatagramReadsWithAMappedSource)
{
    varnu::sock* sk = make();
    ASSERT_EQ(bind(sk, in6addr_any, 5000), 0);
    octets ip = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 127, 0, 0, 1};
    // Port 4000 to 5000, no checksum (IPv4 leaves it optional).
    octets udp = ipv6pathtest::cat({{0x0f, 0xa0, 0x13, 0x88, 0, u8(8 + HELLO.size()), 0, 0}, HELLO});
    put_unaligned_be16(u16(ip.size() + udp.size()), &ip[2]);
    skbuff* skb = received(ipv6pathtest::cat({ip, udp}));
    skb_pull(skb, unsigned(ip.size()));
    skb_reset_transport_header(skb);
    skb->hdr.ip_summed = CSUM_UNNECESSARY;  // as the IPv4 input leaves a datagram without a sum
    rcu_read_lock();
    EXPECT_EQ(udp_deliver_to_socket(sk, skb), 0);
    rcu_read_unlock();
    read_result r = read(sk);
    ASSERT_EQ(r.ret, int(HELLO.size()));
    EXPECT_EQ(r.data, HELLO);
    EXPECT_EQ(r.from_len, int(sizeof(sockaddr_in6)));
    EXPECT_EQ(r.from.sin6_family, AF_INET6);
    EXPECT_EQ(be16_to_cpu(r.from.sin6_port), 4000);
    in6_addr mapped;
    ipv6_addr_set_v4mapped(cpu_to_be32(0x0a000001), &mapped);
    EXPECT_TRUE(ipv6_addr_equal(&r.from.sin6_addr, &mapped));
    EXPECT_EQ(r.from.sin6_scope_id, 0u);
}

TEST_F(Udp6Test, LengthAndChecksumRules)
{
    struct Case {
        const char* what;
        octets transport;
        bool zero_ok;     // the socket takes zero checksums
        bool delivered;
        u32 in_errors, csum_errors;
    } cases[] = {
        {"length field 0 covers the whole packet", udp6_datagram(1, 5000, HELLO, 17, -1, 0), false, true, 0, 0},
        {"length below the header", udp6_datagram(1, 5000, HELLO, 17, -1, 7), false, false, 1, 0},
        {"length beyond the packet", udp6_datagram(1, 5000, HELLO, 17, -1, 14), false, false, 1, 0},
        {"a wrong checksum", udp6_datagram(1, 5000, HELLO, 17, 0x1234), false, false, 1, 1},
        {"no checksum, refused", udp6_datagram(1, 5000, HELLO, 17, 0), false, false, 1, 1},
        {"no checksum, allowed by the socket", udp6_datagram(1, 5000, HELLO, 17, 0), true, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memset(udp6_stats, 0, sizeof(udp6_stats));
        varnu::sock* sk = make();
        udp_sk(sk)->no_csum6_rx = c.zero_ok;
        ASSERT_EQ(bind(sk, LOCAL, 5000), 0);
        deliver(c.transport);
        read_result r = read(sk);
        if (c.delivered)
            EXPECT_EQ(r.data, HELLO);
        else
            EXPECT_EQ(r.ret, -EAGAIN);
        EXPECT_EQ(stat(UDP_CNT_IN_ERRORS), c.in_errors);
        EXPECT_EQ(stat(UDP_CNT_IN_CSUM_ERRORS), c.csum_errors);
        sk_common_release(sk);
        socks.erase(std::find(socks.begin(), socks.end(), sk));
    }
}

// The receive's checksum set-up takes a sum that needs no check in line: it must leave each
// datagram as the shared set-up (the one every other state goes through) leaves it, and a
// verified sum loses one level of its verification.
TEST_F(Udp6Test, ChecksumSetUpOfVerifiedSumsMatchesTheSharedOne)
{
    struct Case {
        const char* what;
        u8 ip_summed;
        u8 csum_level;
        int partial_from;  // CSUM_PARTIAL: where the sender's sum starts, from the transport header
        int check;         // -1: the right checksum
        u8 want_summed;
        u8 want_level;
    } cases[] = {
        {"verified, last level", CSUM_UNNECESSARY, 0, 0, -1, CSUM_NONE, 0},
        {"verified, two levels", CSUM_UNNECESSARY, 1, 0, -1, CSUM_UNNECESSARY, 0},
        {"verified, a wrong sum not read", CSUM_UNNECESSARY, 2, 0, 0x1234, CSUM_UNNECESSARY, 1},
        {"sender's partial sum (loopback)", CSUM_PARTIAL, 0, 0, 0x1234, CSUM_PARTIAL, 0},
        {"partial sum before the transport header", CSUM_PARTIAL, 0, -8, -1, CSUM_NONE, 0},
        {"no sum yet, right", CSUM_NONE, 0, 0, -1, CSUM_NONE, 0},
        {"no sum yet, wrong", CSUM_NONE, 0, 0, 0x1234, CSUM_NONE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        v6_packet p;
        p.nexthdr = 17;
        p.chain = udp6_datagram(4000, 5000, HELLO, 17, c.check);
        p.saddr = PEER;
        p.daddr = LOCAL;
        skbuff* mine = at_handler(v6_bytes(p));
        skbuff* shared = at_handler(v6_bytes(p));
        for (skbuff* skb : {mine, shared}) {
            skb->hdr.ip_summed = c.ip_summed;
            skb->hdr.csum_level = c.csum_level;
            skb->hdr.csum_from = u16(skb_transport_header(skb) - skb->head + c.partial_from);
        }
        int got = udp6_csum_init(mine, udp_hdr(mine), IPPROTO_UDP);
        u32 pseudo = u16(~csum_ipv6_magic(&PEER, &LOCAL, shared->len, IPPROTO_UDP, 0));
        int want = udp_checksum_init_pseudo(shared, udp_hdr(shared), IPPROTO_UDP, pseudo);
        EXPECT_EQ(got, want);
        EXPECT_EQ(got, c.check == -1 || c.ip_summed != CSUM_NONE ? 0 : 1);
        EXPECT_EQ(mine->hdr.ip_summed, shared->hdr.ip_summed);
        EXPECT_EQ(mine->hdr.ip_summed, c.want_summed);
        EXPECT_EQ(mine->hdr.csum_level, c.want_level);
        EXPECT_EQ(mine->hdr.csum_level, shared->hdr.csum_level);
        EXPECT_EQ(mine->hdr.csum_valid, shared->hdr.csum_valid);
        EXPECT_EQ(mine->hdr.csum, shared->hdr.csum);
        EXPECT_EQ(udp_cb(mine)->csum_coverage, udp_cb(shared)->csum_coverage);
        EXPECT_EQ(udp_cb(mine)->csum_coverage, mine->len);
        EXPECT_EQ(udp_cb(mine)->partial_coverage, 0);
        kfree_skb(mine);
        kfree_skb(shared);
    }
}

TEST_F(Udp6Test, NoSocketAnswersPortUnreachableUnlessTheChecksumIsMissing)
{
    u64 unreach_before = icmp_msg_stats.counters[256 + ICMP6_MSG_DEST_UNREACH];
    deliver(udp6_datagram(1, 5001, HELLO));
    EXPECT_EQ(stat(UDP_CNT_NO_PORTS), 1u);
    EXPECT_EQ(stat(UDP_CNT_IN_CSUM_ERRORS), 0u);
    u64 after_first = icmp_msg_stats.counters[256 + ICMP6_MSG_DEST_UNREACH];
    // A zero checksum without any socket: a checksum error, no answer.
    deliver(udp6_datagram(1, 5001, HELLO, 17, 0));
    EXPECT_EQ(stat(UDP_CNT_NO_PORTS), 1u);
    EXPECT_EQ(stat(UDP_CNT_IN_CSUM_ERRORS), 1u);
    EXPECT_EQ(stat(UDP_CNT_IN_ERRORS), 1u);
    EXPECT_EQ(icmp_msg_stats.counters[256 + ICMP6_MSG_DEST_UNREACH], after_first);
    (void)unreach_before;
}

TEST_F(Udp6Test, LookupPrefersTheMoreSpecificSocket)
{
    varnu::sock* wild = make();
    varnu::sock* bound = make();
    varnu::sock* conn = make();
    wild->sk_reuse = bound->sk_reuse = conn->sk_reuse = 1;
    ASSERT_EQ(bind(wild, in6addr_any, 6000), 0);
    ASSERT_EQ(bind(bound, LOCAL, 6000), 0);
    ASSERT_EQ(bind(conn, LOCAL, 6000), 0);
    connect_to(conn, PEER, 7000);
    net_namespace* n = &init_net;
    auto find = [&](const in6_addr& src, u16 sport, const in6_addr& dst) {
        return __udp6_lib_lookup(n, &src, cpu_to_be16(sport), &dst, cpu_to_be16(6000), 7, 0, &udp_table, nullptr);
    };
    EXPECT_EQ(find(PEER, 7000, LOCAL), conn) << "connected to the source";
    EXPECT_EQ(find(PEER, 7001, LOCAL), bound) << "another source port: the bound socket";
    EXPECT_EQ(find(PEER, 7000, global(9)), wild) << "another local address: the wildcard";
    EXPECT_EQ(find(global(3), 7000, LOCAL), bound);
    // A socket bound to another device never matches: the wildcard socket takes the datagram.
    bound->sk_bound_dev_if = 99;
    EXPECT_EQ(find(PEER, 7001, LOCAL), wild);
    bound->sk_bound_dev_if = 7;
    EXPECT_EQ(find(PEER, 7001, LOCAL), bound);
}

TEST_F(Udp6Test, EqualScoresGoToTheFirstSocketOfTheSlot)
{
    varnu::sock* a = make();
    varnu::sock* b = make();
    a->sk_reuse = b->sk_reuse = 1;
    ASSERT_EQ(bind(a, LOCAL, 6100), 0);
    ASSERT_EQ(bind(b, LOCAL, 6100), 0);
    varnu::sock* first = container_of(udp_addr_slot(&udp_table, udp6_secondary_hash(&init_net, &LOCAL, 6100))->head.first,
                               &varnu::sock::sk_bind_node);
    EXPECT_EQ(__udp6_lib_lookup(&init_net, &PEER, cpu_to_be16(1), &LOCAL, cpu_to_be16(6100), 7, 0, &udp_table, nullptr),
              first);
}

TEST_F(Udp6Test, MappedAddressesHashAsTheirIPv4Address)
{
    in6_addr mapped;
    ipv6_addr_set_v4mapped(cpu_to_be32(0x0a000001), &mapped);
    EXPECT_EQ(udp6_secondary_hash(&init_net, &mapped, 53), udp_addr_port_hash(&init_net, cpu_to_be32(0x0a000001), 53));
    EXPECT_EQ(udp6_secondary_hash(&init_net, &in6addr_any, 53), udp_addr_port_hash(&init_net, 0, 53));
    EXPECT_NE(udp6_secondary_hash(&init_net, &LOCAL, 53), udp6_secondary_hash(&init_net, &PEER, 53));
}

// The lookup remembers the last full address it hashed: hashing others in between must never
// hand back a remembered hash for the wrong address.
TEST_F(Udp6Test, AlternatingAddressesEachKeepTheirOwnHash)
{
    auto reference = [](const in6_addr& a, unsigned port) {
        u32 w[4];
        memcpy(w, a.s6_addr, sizeof(w));
        return jhash2(w, 4, udp_net_hash_mix(&init_net)) ^ port;
    };
    const in6_addr order[] = {LOCAL, PEER, LOCAL, LOCAL, global(9), PEER};
    for (const in6_addr& a : order) {
        SCOPED_TRACE(int(a.s6_addr[15]));
        EXPECT_EQ(udp6_secondary_hash(&init_net, &a, 6100), reference(a, 6100));
        EXPECT_EQ(udp6_secondary_hash(&init_net, &a, 53), reference(a, 53));
    }
}

TEST_F(Udp6Test, MulticastReachesEveryMemberAndCountsWhenNone)
{
    const in6_addr grp = group(0x0e, 0x42);
    for (unsigned members : {3u, 12u}) {  // 12: more than the port chain is walked for
        SCOPED_TRACE(members);
        std::vector<varnu::sock*> joined;
        for (unsigned i = 0; i < members; i++) {
            varnu::sock* sk = make();
            sk->sk_reuse = 1;
            ASSERT_EQ(bind(sk, i == 0 ? grp : in6addr_any, 7100), 0);
            joined.push_back(sk);
        }
        varnu::sock* other = make();
        other->sk_reuse = 1;
        ASSERT_EQ(bind(other, LOCAL, 7100), 0);  // bound to another address
        deliver(udp6_datagram(1, 7100, HELLO, 17, -1, -1, -1, PEER, grp), 17, PEER, grp);
        for (varnu::sock* sk : joined)
            EXPECT_EQ(read(sk).data, HELLO);
        EXPECT_EQ(queued(other), 0);
        for (varnu::sock* sk : socks)
            sk_common_release(sk);
        socks.clear();
    }
    deliver(udp6_datagram(1, 7100, HELLO, 17, -1, -1, -1, PEER, grp), 17, PEER, grp);
    EXPECT_EQ(stat(UDP_CNT_IGNORED_MULTI), 1u);
}

TEST_F(Udp6Test, LiteCoverage)
{
    struct Case {
        const char* what;
        int coverage_field;  // the length field is the coverage
        int summed;          // bytes the sender summed
        int check;           // -1: computed
        bool delivered;
    } cases[] = {
        {"coverage 0 is the whole datagram", 0, -1, -1, true},
        {"partial coverage, only the covered bytes summed", 10, 10, -1, true},
        {"coverage below the header", 7, 7, -1, false},
        {"coverage beyond the datagram", 14, -1, -1, false},
        {"a zero checksum is never allowed", 0, -1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memset(udplite6_stats, 0, sizeof(udplite6_stats));
        varnu::sock* sk = make(true);
        ASSERT_EQ(bind(sk, LOCAL, 8000), 0);
        deliver(udp6_datagram(1, 8000, HELLO, 136, c.check, c.coverage_field, c.summed), 136);
        read_result r = read(sk);
        if (c.delivered)
            EXPECT_EQ(r.data, HELLO);
        else
            EXPECT_EQ(r.ret, -EAGAIN);
        EXPECT_EQ(stat(UDP_CNT_IN_ERRORS, true), c.delivered ? 0u : 1u);
        EXPECT_EQ(stat(UDP_CNT_IN_ERRORS), 0u) << "UDP's counters untouched";
        sk_common_release(sk);
        socks.erase(std::find(socks.begin(), socks.end(), sk));
    }
}

// ---- ICMPv6 errors ----

// An ICMPv6 error as the ICMPv6 receive hands it to the protocol: the network header at the
// outer header (from `router` to LOCAL), the data at the quoted packet, a UDP datagram from
// LOCAL port `sport` to `dest` port 9.
octets icmp6_error_bytes(u8 type, u8 code, u32 info, const in6_addr& router, const in6_addr& dest, u16 sport)
{
    v6_packet quoted;
    quoted.nexthdr = IPPROTO_UDP;
    quoted.chain = udp6_datagram(sport, 9, HELLO, 17, -1, -1, -1, LOCAL, dest);
    quoted.saddr = LOCAL;
    quoted.daddr = dest;
    octets msg = {type, code, u8(info >> 24), u8(info >> 16), u8(info >> 8), u8(info)};
    msg.resize(8);
    octets inner = v6_bytes(quoted);
    msg.insert(msg.end(), inner.begin(), inner.end());
    v6_packet outer;
    outer.nexthdr = IPPROTO_ICMPV6;
    outer.chain = msg;
    outer.saddr = router;
    outer.daddr = LOCAL;
    return v6_bytes(outer);
}

// A Packet Too Big about a connected socket's datagram lowers the path MTU towards the quoted
// destination (not towards the router that sent it, nor towards ourselves) and is reported as
// EMSGSIZE; with path-MTU discovery off the MTU is still learned but nothing is reported.
TEST_F(Udp6Test, PacketTooBigLowersThePathMtuOfTheQuotedDestination)
{
    net_device* dev = up_device("v6u0");
    in6_addr net3 = fib6test::a6("2001:db8:3::");
    fib6test::request r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 64);
    r.attr(RTA_DST, &net3, 16).word(RTA_OIF, u32(dev->ifindex));
    ASSERT_EQ(sock->ack_of(r.done()), 0);
    const in6_addr far = fib6test::a6("2001:db8:3::5");
    const in6_addr router = fib6test::a6("2001:db8:3::1");
    auto path_mtu = [&](const in6_addr& to) {
        ipv6_flow fl{};
        memcpy(fl.daddr, &to, 16);
        ipv6_route* rt = ip6_pol_route(&init_net, st->fib6_main_tbl, 0, &fl, nullptr, lookup_flag_noref);
        return rt->dst.family_ops->path_mtu(&rt->dst);
    };
    ASSERT_EQ(path_mtu(far), 1500u);

    struct Case {
        const char* what;
        int pmtu_mode;
        u32 mtu;
        int sk_err;
    } cases[] = {
        {"discovery on", IP_PMTUDISC_DO, 1400, EMSGSIZE},
        {"discovery off", IP_PMTUDISC_DONT, 1300, 0},
    };
    u16 port = 5400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        varnu::sock* sk = make();
        ASSERT_EQ(bind(sk, LOCAL, port), 0);
        connect_to(sk, far, 9);
        ipv6_sock_of(sk)->pmtu_mode = u8(c.pmtu_mode);
        skbuff* skb = at_handler(icmp6_error_bytes(ICMP6_MSG_PKT_TOOBIG, 0, c.mtu, router, far, port++));
        skb_pull(skb, 8);
        rcu_read_lock();
        EXPECT_EQ(udp6_icmp_error_udp(skb, nullptr, ICMP6_MSG_PKT_TOOBIG, 0, 40, c.mtu), 0);
        rcu_read_unlock();
        kfree_skb(skb);
        EXPECT_EQ(path_mtu(far), c.mtu);
        EXPECT_EQ(path_mtu(router), 1500u) << "the router's own path is not the one reported";
        EXPECT_EQ(sk->sk_err, c.sk_err);
    }
}

// An error about a datagram no plain socket sent, while tunnels are on: the socket bound to
// the datagram's source port whose hook recognises the quoted packet takes it (and reports
// nothing); without one, the registered encapsulations are offered it; nobody taking it, or
// tunnels off, is the ordinary miss.
namespace tunnel {
int offered = 0, hook_calls = 0;
int handler_result = 0, hook_result = 0;
int err_handler(skbuff*, u32) { return offered++, handler_result; }
int error_lookup(varnu::sock*, skbuff* skb)
{
    hook_calls++;
    // The hook sees the quoted packet as a packet of its own.
    EXPECT_EQ(ipv6_hdr_of(skb)->nexthdr, IPPROTO_UDP);
    return hook_result;
}
const ip_tunnel_encap_ops ops = {.err_handler = err_handler};
}  // namespace tunnel

TEST_F(Udp6Test, TunnelErrorsFindTheTunnelOrAnEncapsulation)
{
    const in6_addr far = fib6test::a6("2001:db8:3::5");
    const in6_addr router = fib6test::a6("2001:db8:3::1");
    // The tunnel listens on 9, the port its datagrams are sent from (5430 is the sender's).
    varnu::sock* tsk = make();
    ASSERT_EQ(bind(tsk, LOCAL, 9), 0);
    udp_sk(tsk)->encap_error_lookup = tunnel::error_lookup;
    ip6tun_encaps[3] = &tunnel::ops;
    struct Case {
        const char* what;
        bool switch_on;
        int hook_result, handler_result;
        int ret, hooks, offers;
        u32 in_errors;
    } cases[] = {
        {"tunnels off", false, 0, 0, -ENOENT, 0, 0, 1},
        {"the tunnel's socket", true, 0, 0, 0, 1, 0, 0},
        {"an encapsulation", true, -ENOENT, 0, 0, 1, 1, 0},
        {"nobody", true, -ENOENT, -ENOENT, -ENOENT, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tunnel::offered = tunnel::hook_calls = 0;
        tunnel::hook_result = c.hook_result;
        tunnel::handler_result = c.handler_result;
        if (c.switch_on)
            udp_encap_enable();
        u32 before = init_net.ipv6.icmp6_stats ? init_net.ipv6.icmp6_stats->counters[ICMP6_CNT_IN_ERRORS] : 0;
        skbuff* skb = at_handler(icmp6_error_bytes(ICMP6_MSG_DEST_UNREACH, ICMP6_UNREACH_PORT, 0, router, far, 5430));
        skb_pull(skb, 8);
        rcu_read_lock();
        EXPECT_EQ(udp6_icmp_error_udp(skb, nullptr, ICMP6_MSG_DEST_UNREACH, ICMP6_UNREACH_PORT, 40, 0), c.ret);
        rcu_read_unlock();
        kfree_skb(skb);
        if (c.switch_on)
            atomic_dec(&udp_encap_needed.enabled);  // the switch as it was
        EXPECT_EQ(tunnel::hook_calls, c.hooks);
        EXPECT_EQ(tunnel::offered, c.offers);
        if (init_net.ipv6.icmp6_stats)
            EXPECT_EQ(init_net.ipv6.icmp6_stats->counters[ICMP6_CNT_IN_ERRORS] - before, c.in_errors);
        EXPECT_EQ(tsk->sk_err, 0) << "a tunnel hears of its errors itself";
    }
    ip6tun_encaps[3] = nullptr;
}

// A redirect about a socket's datagram (from its route's gateway, to a better router on the
// link) makes the route towards the quoted destination go through that router, and is not
// reported to the socket, not even on its error queue.
TEST_F(Udp6Test, RedirectMovesTheRouteOfTheQuotedDestination)
{
    net_device* dev = up_device("v6u0");
    in6_addr net3 = fib6test::a6("2001:db8:3::"), gw = fib6test::a6("fe80::1");
    fib6test::request r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 64);
    r.attr(RTA_DST, &net3, 16).attr(RTA_GATEWAY, &gw, 16).word(RTA_OIF, u32(dev->ifindex));
    ASSERT_EQ(sock->ack_of(r.done()), 0);
    const in6_addr far = fib6test::a6("2001:db8:3::5");
    const in6_addr better = fib6test::a6("fe80::2");

    varnu::sock* sk = make();
    ASSERT_EQ(bind(sk, LOCAL, 5410), 0);
    connect_to(sk, far, 9);
    ipv6_sock_of(sk)->error_queue_on = true;

    // The redirect: outer header from the gateway, the message, and a redirected-header option
    // quoting our datagram; the data at the quote, as the neighbour discovery receive hands it on.
    v6_packet quoted;
    quoted.nexthdr = IPPROTO_UDP;
    quoted.chain = udp6_datagram(5410, 9, {}, 17, -1, -1, -1, LOCAL, far);
    quoted.saddr = LOCAL;
    quoted.daddr = far;
    octets quote = v6_bytes(quoted);
    octets msg(sizeof(rd_msg) + 8, 0);
    msg[0] = NDISC_REDIRECT;
    memcpy(&msg[8], &better, 16);
    memcpy(&msg[24], &far, 16);
    msg[sizeof(rd_msg)] = NDISC_OPT_REDIRECT_HDR;
    msg[sizeof(rd_msg) + 1] = u8((8 + quote.size()) / 8);
    msg.insert(msg.end(), quote.begin(), quote.end());
    v6_packet outer;
    outer.nexthdr = IPPROTO_ICMPV6;
    outer.chain = msg;
    outer.saddr = gw;
    outer.daddr = fib6test::a6("fe80::99");
    octets bytes = v6_bytes(outer);
    bytes[7] = 255;  // hop limit: from the link
    skbuff* skb = at_handler(bytes, 40, dev);
    skb_pull(skb, unsigned(sizeof(rd_msg) + 8));
    rcu_read_lock();
    EXPECT_EQ(udp6_icmp_error_udp(skb, nullptr, NDISC_REDIRECT, 0, 40, 0), 0);
    rcu_read_unlock();
    kfree_skb(skb);

    EXPECT_EQ(st->rt6_stats->fib_rt_cache, 1u) << "an exception for the quoted destination";
    ipv6_flow fl{};
    memcpy(fl.daddr, &far, 16);
    ipv6_route* rt = ip6_pol_route(&init_net, st->fib6_main_tbl, 0, &fl, nullptr, lookup_flag_noref);
    EXPECT_TRUE(ipv6_addr_equal(&rt->rt6i_gateway, &better));
    EXPECT_EQ(sk->sk_err, 0);
    EXPECT_EQ(sk->sk_error_queue.qlen, 0u);
    rtnl_lock();
    neigh_ifdown(&nd_tbl, dev);  // the better router's entry
    rtnl_unlock();
}

// A destination of family AF_UNSPEC names no address: an unconnected socket's send fails as
// a send without a name does (UDP and UDP-Lite; the connected socket's send to its peer is
// the system case's).
TEST_F(Udp6Test, UnspecifiedFamilyDestinationOfAnUnconnectedSocket)
{
    for (bool lite : {false, true}) {
        SCOPED_TRACE(lite ? "UDP-Lite" : "UDP");
        varnu::sock* sk = make(lite);
        ASSERT_EQ(bind(sk, LOCAL, lite ? 5431 : 5430), 0);
        for (int corked : {0, 1}) {
            udp_sk(sk)->cork_option = corked;
            sockaddr_in6 to{};
            to.sin6_family = AF_UNSPEC;
            to.sin6_port = cpu_to_be16(9);
            to.sin6_addr = PEER;
            octets payload = HELLO;
            kernel_vec v{payload.data(), payload.size()};
            msg_header m{};
            m.msg_name = &to;
            m.msg_namelen = sizeof(to);
            iov_iter_kvec(&m.msg_iter, ITER_DIR_OUT, &v, 1, payload.size());
            EXPECT_EQ(udp6_send_message(sk, &m, payload.size()), -EDESTADDRREQ) << "cork option " << corked;
        }
    }
}

// ---- the socket's cached route ----

// A connected socket keeps the route of its peer (stored at connect, keyed by the peer and
// source it was looked up for) and its sends find it again; a flow to another destination,
// from another source or out of another interface looks its own route up and leaves the
// cache alone unless the send is a connected one; a table change retires the cached route.
TEST_F(Udp6Test, ConnectedSocketReusesItsRouteOnlyForItsOwnFlow)
{
    net_device* dev = up_device("v6u0");
    net_device* other = up_device("v6u1");
    const in6_addr net3 = fib6test::a6("2001:db8:3::"), net4 = fib6test::a6("2001:db8:4::");
    for (auto [prefix, out] : {std::pair{&net3, dev}, std::pair{&net4, other}}) {
        fib6test::request r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 64);
        r.attr(RTA_DST, prefix, 16).word(RTA_OIF, u32(out->ifindex));
        ASSERT_EQ(sock->ack_of(r.done()), 0);
    }
    const in6_addr far = fib6test::a6("2001:db8:3::5"), elsewhere = fib6test::a6("2001:db8:4::5");

    varnu::sock* sk = make();
    ASSERT_EQ(bind(sk, LOCAL, 5420), 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = cpu_to_be16(9);
    to.sin6_addr = far;
    ASSERT_EQ(ip6_datagram_connect(sk, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    dst* cached = sk->sk_dst_cache;
    ASSERT_NE(cached, nullptr) << "connect stores the peer's route";
    EXPECT_EQ(cached->netdev, dev);
    ipv6_sock_info* np = ipv6_sock_of(sk);
    EXPECT_EQ(np->route_daddr_key, reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr));
    EXPECT_EQ(np->route_saddr_key, &np->src_addr);

    auto lookup = [&](const in6_addr& daddr, const in6_addr& saddr, int oif, bool connected) {
        ipv6_flow fl{};
        fl.protocol = IPPROTO_UDP;
        memcpy(fl.daddr, &daddr, 16);
        memcpy(fl.saddr, &saddr, 16);
        fl.oif = oif;
        return ip6_sk_dst_lookup_flow(sk, &fl, nullptr, connected);
    };
    struct Case {
        const char* what;
        const in6_addr* daddr;
        const in6_addr* saddr;
        int oif;
        bool reused;
        net_device* via;
    } cases[] = {
        {"the peer", &far, &LOCAL, 0, true, dev},
        {"the peer out of its route's device", &far, &LOCAL, dev->ifindex, true, dev},
        {"another destination", &elsewhere, &LOCAL, 0, false, other},
        {"another source", &far, &PEER, 0, false, dev},
        {"another interface", &far, &LOCAL, other->ifindex, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int before = atomic_read(&cached->refcnt);
        dst* d = lookup(*c.daddr, *c.saddr, c.oif, false);
        if (c.via)
            ASSERT_FALSE(IS_ERR(d));
        if (c.reused) {
            EXPECT_EQ(d, cached);
            EXPECT_EQ(atomic_read(&cached->refcnt), before + 1) << "the caller gets a reference of its own";
        } else if (c.via) {
            EXPECT_EQ(d->netdev, c.via);
        }
        if (!IS_ERR(d))
            dst_release(d);
        EXPECT_EQ(sk->sk_dst_cache, cached) << "an unconnected send leaves the cache as it was";
        EXPECT_EQ(np->route_daddr_key, reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr));
    }

    // A connected send's fresh route replaces the cache, keyed for what that flow used: the
    // peer no longer matches a route stored for another destination.
    dst* d = lookup(elsewhere, LOCAL, 0, true);
    ASSERT_FALSE(IS_ERR(d));
    dst_release(d);
    EXPECT_EQ(sk->sk_dst_cache->netdev, other);
    EXPECT_EQ(np->route_daddr_key, nullptr);
    d = lookup(far, LOCAL, 0, true);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(d->netdev, dev) << "the peer's own route, not the one stored for another destination";
    dst_release(d);
    cached = sk->sk_dst_cache;
    EXPECT_EQ(cached->netdev, dev);

    // A more specific route towards the peer retires the cached one.
    const in6_addr net3_96 = fib6test::a6("2001:db8:3::");
    fib6test::request r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 96);
    r.attr(RTA_DST, &net3_96, 16).word(RTA_OIF, u32(other->ifindex));
    ASSERT_EQ(sock->ack_of(r.done()), 0);
    d = lookup(far, LOCAL, 0, true);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(d->netdev, other) << "the new route, not the cached one";
    dst_release(d);
}

// An unconnected sender's lookup is remembered: the same flow again takes the same route
// (and the lookup's source) while the namespace's routing generation holds; each change of
// what the lookup reads moves the generation, and the next send follows the change. A flow
// that differs in an input looks its own route up.
TEST_F(Udp6Test, UnconnectedSendFollowsEveryRoutingChangeAfterItsMemo)
{
    net_device* dev = up_device("v6u0");
    net_device* other = up_device("v6u1");
    auto route = [&](u16 type, const char* prefix, u8 len, net_device* out, u32 table = 0, u32 metric = 0) {
        in6_addr p = fib6test::a6(prefix);
        fib6test::request r = route_request(type, type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0, len);
        r.attr(RTA_DST, &p, 16).word(RTA_OIF, u32(out->ifindex));
        if (table)
            r.word(RTA_TABLE, table);
        if (metric)
            r.word(RTA_PRIORITY, metric);
        std::string text;
        ASSERT_EQ(sock->ack_of(r.done(), &text), 0) << prefix << "/" << int(len) << ": " << text;
    };
    auto rule = [&](u16 type) {
        rule_msg frh{};
        frh.family = AF_INET6;
        frh.action = RULE_ACT_TO_TABLE;
        fib6test::request r(type, u16((type == RTM_RULE_ADD ? NLM_F_CREATE : 0) | NLM_F_ACK), &frh, sizeof(frh));
        r.word(RULEA_TABLE, 100).word(RULEA_PRIORITY, 5);
        ASSERT_EQ(sock->ack_of(r.done()), 0);
    };
    route(RTM_NEWROUTE, "2001:db8:3::", 64, dev);
    route(RTM_NEWROUTE, "2001:db8:3::", 64, other, 0, 2048);  // the fallback
    route(RTM_NEWROUTE, "2001:db8:4::", 64, other);
    route(RTM_NEWROUTE, "2001:db8:3::", 64, other, 100);  // for the rule below

    varnu::sock* sk = make();
    ASSERT_EQ(bind(sk, LOCAL, 5421), 0);
    ipv6_sock_info* np = ipv6_sock_of(sk);
    // Each answer also gives the flow hash the memo knows: none on a miss, and on a hit the
    // hash of the flow as the lookup left it (the automatic flow label's).
    unsigned hits = 0;
    auto send = [&](const char* to, int oif = 0) {
        ipv6_flow fl = send_flow(to, 5421);
        fl.oif = oif;
        bool remembered = np->route_memo && np->route_memo->route;
        u32 hash = 1;
        dst* d = ip6_sk_dst_lookup_memo(sk, &fl, &hash);
        EXPECT_FALSE(IS_ERR(d));
        if (hash) {
            EXPECT_TRUE(remembered);
            EXPECT_EQ(hash, __get_hash_from_flowi6(&fl));
            hits++;
        }
        net_device* via = IS_ERR(d) ? nullptr : d->netdev;
        if (!IS_ERR(d))
            dst_release(d);
        return via;
    };
    const char* far = "2001:db8:3::5";

    EXPECT_EQ(send(far), dev);
    ASSERT_NE(np->route_memo, nullptr) << "a plain route is remembered";
    dst* kept = np->route_memo->route;
    int held = atomic_read(&kept->refcnt);
    EXPECT_EQ(send(far), dev);
    EXPECT_EQ(np->route_memo->route, kept);
    EXPECT_EQ(atomic_read(&kept->refcnt), held) << "the memo keeps one reference, the caller its own";
    EXPECT_EQ(hits, 1u) << "the first send misses, the second hits";

    // Another input of the flow is another lookup, never the memo's answer.
    struct other_flow {
        const char* what;
        const char* to;
        int oif;
        net_device* via;
    } flows[] = {
        {"another destination", "2001:db8:4::5", 0, other},
        {"another interface", far, other->ifindex, other},
    };
    for (const other_flow& f : flows) {
        SCOPED_TRACE(f.what);
        EXPECT_EQ(send(far), dev);
        EXPECT_EQ(send(f.to, f.oif), f.via);
    }

    // Each change, then the route the next send must take.
    struct change {
        const char* what;
        std::function<void()> apply;
        net_device* then;
    } changes[] = {
        {"a more specific route", [&] { route(RTM_NEWROUTE, "2001:db8:3::", 96, other); }, other},
        {"that route deleted", [&] { route(RTM_DELROUTE, "2001:db8:3::", 96, other); }, dev},
        {"a rule to a table of its own", [&] { rule(RTM_RULE_ADD); }, other},
        {"the rule deleted", [&] { rule(RTM_RULE_DEL); }, dev},
        {"the route's device down (its routes swept)",
         [&] {
             rtnl_lock();
             fib6_device_down(dev, NETDEV_DOWN);
             rtnl_unlock();
         },
         other},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(send(far), nullptr);
        ASSERT_NE(np->route_memo->route, nullptr) << "remembered before the change";
        u32 gen = init_net.ipv6.route_gen;
        c.apply();
        EXPECT_NE(init_net.ipv6.route_gen, gen) << "the change moves the generation";
        EXPECT_EQ(send(far), c.then);
    }
}

// Answers that read what the generation does not follow are looked up each time: a route
// through a gateway (its reachability decides) and a route with a lifetime.
TEST_F(Udp6Test, UnconnectedSendRemembersNoAnswerOfPassingState)
{
    net_device* dev = up_device("v6u0");
    const in6_addr gw = fib6test::a6("fe80::1"), net5 = fib6test::a6("2001:db8:5::"),
                   net6 = fib6test::a6("2001:db8:6::");
    fib6test::request r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 64);
    r.attr(RTA_DST, &net5, 16).attr(RTA_GATEWAY, &gw, 16).word(RTA_OIF, u32(dev->ifindex));
    ASSERT_EQ(sock->ack_of(r.done()), 0);
    fib6test::request e = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 64);
    e.attr(RTA_DST, &net6, 16).word(RTA_OIF, u32(dev->ifindex)).word(RTA_EXPIRES, 100);
    ASSERT_EQ(sock->ack_of(e.done()), 0);

    varnu::sock* sk = make();
    ASSERT_EQ(bind(sk, LOCAL, 5422), 0);
    for (const char* to : {"2001:db8:5::7", "2001:db8:6::7"}) {
        SCOPED_TRACE(to);
        ipv6_flow fl = send_flow(to, 5422);
        u32 hash = 1;
        dst* d = ip6_sk_dst_lookup_memo(sk, &fl, &hash);
        ASSERT_FALSE(IS_ERR(d));
        EXPECT_EQ(hash, 0u) << "no hash without a memo";
        EXPECT_EQ(d->netdev, dev);
        dst_release(d);
        EXPECT_EQ(ipv6_sock_of(sk)->route_memo, nullptr) << "nothing remembered";
    }
}

// Multicast loop-back asked of a socket: its own setting per family, yes without a socket,
// and never from inside a device's transmit.
TEST_F(Udp6Test, MulticastLoopFollowsTheSocketsSetting)
{
    varnu::sock* sk = make();
    alignas(inet_sock) static unsigned char v4_storage[sizeof(inet_sock)];
    memset(v4_storage, 0, sizeof(v4_storage));
    auto* v4 = reinterpret_cast<varnu::sock*>(v4_storage);
    v4->sk_family = AF_INET;
    struct Case {
        const char* what;
        varnu::sock* sk;
        int v6_loop;     // -1: leave
        bool v4_loop;
        u16 depth;
        bool loops;
    } cases[] = {
        {"no socket", nullptr, -1, false, 0, true},
        {"IPv6 socket, default", sk, -1, false, 0, true},
        {"IPv6 socket, loop-back off", sk, 0, false, 0, false},
        {"IPv6 socket, loop-back on", sk, 1, false, 0, true},
        {"IPv4 socket, loop-back off", v4, -1, false, 0, false},
        {"IPv4 socket, loop-back on", v4, -1, true, 0, true},
        {"inside a device's transmit", sk, 1, true, 1, false},
        {"no socket inside a device's transmit", nullptr, -1, true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.v6_loop >= 0)
            ipv6_sock_of(sk)->multicast_loopback = u16(c.v6_loop);
        inet_sk(v4)->flags = c.v4_loop ? inet_flag::multicast_loop : 0;
        softnet.xmit_depth = c.depth;
        EXPECT_EQ(sk_mc_loop(c.sk), c.loops);
        softnet.xmit_depth = 0;
    }
}

// ---- send side ----

unsigned fixed_mtu(const dst*) { return 1500; }
std::vector<octets> sent;
int capture_out(net_namespace*, varnu::sock*, skbuff* skb)
{
    octets b(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(b.size())), 0);
    sent.push_back(b);
    kfree_skb(skb);
    return 0;
}

struct Udp6SendTest : Udp6Test {
    dst_family_ops ops{};
    ipv6_route rt{};
    void SetUp() override
    {
        Udp6Test::SetUp();
        sent.clear();
        ops.family = AF_INET6;
        ops.path_mtu = fixed_mtu;
        rt.dst.netdev = &d0.dev;
        rt.dst.family_ops = &ops;
        rt.dst.output_fn = capture_out;
        atomic_set(&rt.dst.refcnt, 1);
    }
    void TearDown() override
    {
        EXPECT_EQ(atomic_read(&rt.dst.refcnt), 1);
        Udp6Test::TearDown();
    }
    static int copy(void* from, char* to, int offset, int len, int odd, skbuff* skb)
    {
        memcpy(to, static_cast<const u8*>(from) + offset, size_t(len));
        skb->hdr.csum = csum_block_add_copy(skb->hdr.csum, csum_partial(to, size_t(len), 0), size_t(odd));
        return 0;
    }
    // One datagram of `payload` from `sk` to PEER port `dport` (`flow_hash`: the flow's hash
    // as the sender knows it, 0 none); the bytes that left.
    int send(varnu::sock* sk, const octets& payload, u16 dport = 9, u32 flow_hash = 0)
    {
        ipv6_flow fl{};
        fl.protocol = u8(sk->sk_protocol);
        memcpy(fl.saddr, &LOCAL, 16);
        memcpy(fl.daddr, &PEER, 16);
        fl.sport = inet_sk(sk)->source_port;
        fl.dport = cpu_to_be16(dport);
        ipv6_tx_params p;
        ipv6_tx_params_init(&p, sk);
        p.hop_limit = 64;
        p.traffic_class = 0;
        p.flow_hash = flow_hash;
        ip_cork cork{};
        ipv6_tx_cork v6cork{};
        dst_hold(&rt.dst);  // taken over by the build
        skbuff* skb = ip6_build_datagram(sk, copy, const_cast<u8*>(payload.data()), int(payload.size()) + 8, 8, &p, &fl,
                                         &rt.dst, 0, &cork, &v6cork);
        if (IS_ERR(skb))
            return int(PTR_ERR(skb));
        return udp6_transmit_datagram(skb, &fl, &cork);
    }
};

TEST_F(Udp6SendTest, HeaderAndChecksumVerifyAtTheReceiver)
{
    varnu::sock* sk = make();
    ASSERT_EQ(bind(sk, LOCAL, 5300), 0);
    octets big = ipv6pathtest::payload(3000);
    for (const octets* pl : std::vector<const octets*>{&HELLO, &big}) {
        sent.clear();
        ASSERT_EQ(send(sk, *pl), 0);
        ASSERT_EQ(sent.size(), 1u);  // the capture sees the packet before fragmenting
        const octets& f = sent[0];
        ASSERT_EQ(f.size(), 40 + 8 + pl->size());
        EXPECT_EQ(f[6], 17);
        EXPECT_EQ(get_unaligned_be16(&f[40]), 5300);
        EXPECT_EQ(get_unaligned_be16(&f[42]), 9);
        EXPECT_EQ(get_unaligned_be16(&f[44]), 8 + pl->size());
        EXPECT_EQ(csum_ipv6_magic(&LOCAL, &PEER, u32(f.size() - 40), 17, csum_partial(&f[40], f.size() - 40, 0)), 0)
            << "the checksum does not verify";
        EXPECT_TRUE(std::equal(pl->begin(), pl->end(), f.begin() + 48));
    }
    EXPECT_EQ(stat(UDP_CNT_OUT_DATAGRAMS), 2u);
}

// The automatic flow label is the flow's hash however the socket's sends alternate between
// flows: the socket remembers the last flow's hash, and a send of another flow must not take it.
TEST_F(Udp6SendTest, AutomaticFlowLabelIsEachFlowsOwnHash)
{
    varnu::sock* sk = make();
    ASSERT_EQ(bind(sk, LOCAL, 5302), 0);
    auto expected = [&](u16 dport) {
        ipv6_flow fl{};
        fl.protocol = IPPROTO_UDP;
        memcpy(fl.saddr, &LOCAL, 16);
        memcpy(fl.daddr, &PEER, 16);
        fl.sport = inet_sk(sk)->source_port;
        fl.dport = cpu_to_be16(dport);
        u32 h = __get_hash_from_flowi6(&fl);
        u32 label = ((h << 16) | (h >> 16)) & 0xfffff;
        return init_net.ipv6.sysctl.flowlabel_state_ranges ? label | 0x80000 : label;
    };
    ASSERT_NE(expected(9), expected(10)) << "the two flows must label differently for this to show anything";
    int saved = init_net.ipv6.sysctl.auto_flowlabels;
    init_net.ipv6.sysctl.auto_flowlabels = 1;  // labels unless the socket declines
    for (u16 dport : {9, 9, 10, 9, 10, 10}) {
        SCOPED_TRACE(dport);
        sent.clear();
        ASSERT_EQ(send(sk, HELLO, dport), 0);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(get_unaligned_be32(&sent[0][0]) & 0xfffff, expected(dport));
    }
    // A hash the sender knows (its route memo's) is the one the label comes from: a stand-in
    // value shows it is not hashed again.
    sent.clear();
    ASSERT_EQ(send(sk, HELLO, 9, 0x00050000u), 0);
    ASSERT_EQ(sent.size(), 1u);
    u32 known = init_net.ipv6.sysctl.flowlabel_state_ranges ? 0x80005u : 0x5u;
    EXPECT_EQ(get_unaligned_be32(&sent[0][0]) & 0xfffff, known);
    init_net.ipv6.sysctl.auto_flowlabels = saved;
}

TEST_F(Udp6SendTest, LiteChecksumCoversTheSetCoverageOnly)
{
    varnu::sock* sk = make(true);
    ASSERT_EQ(bind(sk, LOCAL, 5301), 0);
    udp_sk(sk)->lite_flags |= UDPLITE_SEND_COVERAGE_SET;
    udp_sk(sk)->lite_send_coverage = 10;
    ASSERT_EQ(send(sk, HELLO), 0);
    ASSERT_EQ(sent.size(), 1u);
    const octets& f = sent[0];
    EXPECT_EQ(f[6], 136);
    EXPECT_EQ(get_unaligned_be16(&f[44]), 10) << "the length field carries the coverage";
    EXPECT_EQ(csum_ipv6_magic(&LOCAL, &PEER, u32(f.size() - 40), 136, csum_partial(&f[40], 10, 0)), 0);
    EXPECT_EQ(stat(UDP_CNT_OUT_DATAGRAMS, true), 1u);
}

// ---- IPsec input policies on delivery ----

struct Udp6PolicyTest : Udp6Test {
    void SetUp() override
    {
        Udp6Test::SetUp();
        long before = host::alloc_live;
        static const bool tables = xfrm_policy_net_tables_init(&init_net) == 0;  // as at boot
        live_before += host::alloc_live - before;
        ASSERT_TRUE(tables);
    }
    void TearDown() override
    {
        // Released policies are freed after a grace period, through the work queue.
        rcu_barrier();
        workqueue_host_run_pending();
        rcu_barrier();
        Udp6Test::TearDown();
    }
    // A policy over every IPv6 flow: allow with one mandatory ESP transport template, or block.
    static xfrm_policy* policy(u8 action)
    {
        xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
        p->selector.family = p->family = AF_INET6;
        p->action = action;
        if (action == XFRM_POLICY_ALLOW) {
            xfrm_template& t = p->xfrm_vec[p->xfrm_nr++];
            t.id.proto = IPPROTO_ESP;
            t.mode = XFRM_MODE_TRANSPORT;
            t.allalgs = 1;
            t.encap_family = AF_INET6;
        }
        return p;
    }
    static u32 socket_policies() { return init_net.xfrm.policy_count[XFRM_POLICY_SOCKET + XFRM_POLICY_IN]; }
};

TEST_F(Udp6PolicyTest, ASocketAskingForEspRefusesDatagramsInClear)
{
    // The check runs with the IPv6 flow: decoded as IPv4, the IPv6 socket policy would
    // match nothing and the datagram would pass.
    varnu::sock* sk = make();
    ASSERT_EQ(bind(sk, LOCAL, 5000), 0);
    xfrm_policy* p = policy(XFRM_POLICY_ALLOW);
    ASSERT_EQ(sk_policy_set(sk, XFRM_POLICY_IN, p), 0);
    xfrm_pol_put(p);
    int drops = atomic_read(&sk->sk_drops);
    deliver(udp6_datagram(4000, 5000, HELLO));
    EXPECT_EQ(read(sk).ret, -EAGAIN);
    EXPECT_EQ(atomic_read(&sk->sk_drops), drops + 1);
    ASSERT_EQ(sk_policy_set(sk, XFRM_POLICY_IN, nullptr), 0);
    deliver(udp6_datagram(4000, 5000, HELLO));
    EXPECT_EQ(read(sk).data, HELLO);
}

TEST_F(Udp6PolicyTest, ASocketsPoliciesGoWithIt)
{
    u32 before = socket_policies();
    varnu::sock* sk = make();
    xfrm_policy* p = policy(XFRM_POLICY_BLOCK);
    ASSERT_EQ(sk_policy_set(sk, XFRM_POLICY_IN, p), 0);
    xfrm_pol_put(p);
    EXPECT_EQ(socket_policies(), before + 1);
    sk_common_release(sk);
    socks.clear();
    EXPECT_EQ(socket_policies(), before);
}

TEST_F(Udp6PolicyTest, NoSocketAndABlockingPolicyMeansNoAnswer)
{
    xfrm_policy* p = policy(XFRM_POLICY_BLOCK);
    ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, p, false), 0);
    u64 unreach_before = icmp_msg_stats.counters[256 + ICMP6_MSG_DEST_UNREACH];
    deliver(udp6_datagram(1, 5001, HELLO));
    EXPECT_EQ(stat(UDP_CNT_NO_PORTS), 0u);
    EXPECT_EQ(icmp_msg_stats.counters[256 + ICMP6_MSG_DEST_UNREACH], unreach_before);
    // A flush, not a delete: it also prunes the bin the policy leaves empty.
    EXPECT_EQ(xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, true), 0);
    xfrm_pol_put(p);
    deliver(udp6_datagram(1, 5001, HELLO));
    EXPECT_EQ(stat(UDP_CNT_NO_PORTS), 1u);
}

}  // namespace
}  // namespace varnu::ipv6udptest
