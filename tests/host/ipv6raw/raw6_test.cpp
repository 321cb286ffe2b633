// Raw IPv6 sockets: what the family's creation gives them (the per-protocol checksum, the IPv6
// defaults, header inclusion), the checksum, header-inclusion and ICMPv6 filter options, which
// sockets a local packet reaches, and what is queued and read for good and bad checksums.
#include "../rtnetlink/rtnl_fixture.h"

#include <cstring>
#include <vector>

#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/rawv6.h>
#include <net/sock.h>
#include <net/tcp_states.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/in6.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/iov_iter.h>
#include <varnu/net.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>

namespace varnu::ipv6rawtest {
namespace {

in6_addr addr6(u8 first, u8 last)
{
    in6_addr a{};
    a.s6_addr[0] = first;
    a.s6_addr[1] = first == 0xfe ? 0x80 : 0x0d;
    a.s6_addr[15] = last;
    return a;
}
const in6_addr PEER = addr6(0x20, 2);
const in6_addr LOCAL = addr6(0x20, 1);

struct Raw6Test : rtnltest::RtnlTest {
    net_device dev{};
    std::vector<socket*> socks;

    void SetUp() override
    {
        RtnlTest::SetUp();
        // The switch entry and the table, once: they outlive a case.
        long before = host::alloc_live;
        static const bool started = [] {
            for (list_head& l : inet6_sw_lists)
                list_init(&l);
            return raw6_init() == 0;
        }();
        live_before += host::alloc_live - before;
        ASSERT_TRUE(started);
        dev.ifindex = 5;
        dev.mtu = 1500;
        dev.namespace_ = &init_net;
    }
    void TearDown() override
    {
        for (socket* so : socks)
            sock_release(so);
        RtnlTest::TearDown();
    }
    // A raw socket made by the family, as a kernel socket.
    sock* open(int protocol)
    {
        socket* so = sock_alloc();
        so->type = SOCK_RAW;
        int err = ipv6_sock_create(&init_net, so, protocol, 1);
        EXPECT_EQ(err, 0);
        if (err) {
            sock_release(so);
            return nullptr;
        }
        so->sk->sk_socket = so;
        socks.push_back(so);
        return so->sk;
    }

    // A received packet: an IPv6 header and `payload` of `nexthdr`, data at the payload.
    skbuff* packet(u8 nexthdr, const std::vector<u8>& payload, const in6_addr& dst = LOCAL)
    {
        skbuff* skb = alloc_skb(unsigned(64 + payload.size()), GFP_KERNEL);
        skb_reserve_room(skb, 16);
        auto* h = reinterpret_cast<ipv6_hdr*>(skb_put(skb, IPV6_HDR_LEN));
        memset(h, 0, IPV6_HDR_LEN);
        h->ver_tc_flow = cpu_to_be32(6u << 28);
        h->payload_len = cpu_to_be16(u16(payload.size()));
        h->nexthdr = nexthdr;
        h->hop_limit = 64;
        h->saddr = PEER;
        h->daddr = dst;
        skb_reset_network_header(skb);
        memcpy(skb_put(skb, unsigned(payload.size())), payload.data(), payload.size());
        skb_pull(skb, IPV6_HDR_LEN);
        skb_reset_transport_header(skb);
        skb->dev = &dev;
        skb->hdr.iif = dev.ifindex;
        return skb;
    }
    // An ICMPv6 message of `type` with its checksum right, or off by one when `bad`.
    static std::vector<u8> icmp6(u8 type, bool bad = false)
    {
        std::vector<u8> m = {type, 0, 0, 0, 0x12, 0x34, 0, 1, 'a', 'b'};
        u16 c = csum_ipv6_magic(&PEER, &LOCAL, u32(m.size()), IPPROTO_ICMPV6, csum_partial(m.data(), m.size(), 0));
        if (bad)
            c ^= 1;
        m[2] = u8(c >> 8);  // network order
        m[3] = u8(c);
        return m;
    }
    inline static unsigned msg_flags_seen = 0;
    static size_t queued(sock* sk) { return sk->sk_receive_queue.qlen; }

    static int setopt(sock* sk, int level, int name, const void* val, unsigned len)
    {
        return sk->sk_prot->setsockopt(sk, level, name, static_cast<char*>(const_cast<void*>(val)), len);
    }
    static int getopt(sock* sk, int level, int name, void* val, int* len)
    {
        return sk->sk_prot->getsockopt(sk, level, name, static_cast<char*>(val), len);
    }
    static int recv(sock* sk, std::vector<u8>* out, sockaddr_in6* from, size_t room = 64)
    {
        out->assign(room, 0);
        kernel_vec kv = {out->data(), room};
        msg_header msg{};
        msg.msg_name = from;
        iov_iter_kvec(&msg.msg_iter, ITER_DIR_IN, &kv, 1, room);
        int addr_len = 0;
        int n = sk->sk_prot->recvmsg(sk, &msg, room, 1, MSG_DONTWAIT, &addr_len);
        if (n >= 0)
            out->resize(size_t(n));
        msg_flags_seen = msg.msg_flags;
        return n;
    }
};

TEST_F(Raw6Test, CreationGivesTheProtocolsChecksumAndTheIPv6Defaults)
{
    struct {
        int protocol;
        u32 checksum, offset;
        bool header_included;
    } cases[] = {{IPPROTO_ICMPV6, 1, 2, false}, {IPPROTO_MH, 1, 4, false}, {17, 0, 0, false}, {255, 0, 0, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        sock* sk = open(c.protocol);
        ASSERT_NE(sk, nullptr);
        EXPECT_EQ(raw6_sk(sk)->checksum, c.checksum);
        if (c.checksum)
            EXPECT_EQ(raw6_sk(sk)->checksum_offset, c.offset);
        EXPECT_EQ(inet_test_flag(sk, inet_flag::header_included), c.header_included);
        EXPECT_EQ(sk->sk_num, c.protocol);
        ipv6_sock_info* np = ipv6_sock_of(sk);
        ASSERT_EQ(np, &raw6_sk(sk)->ipv6);
        EXPECT_EQ(np->unicast_hop_limit, -1);
        EXPECT_EQ(np->multicast_hop_limit, 1);
        EXPECT_EQ(np->multicast_loopback, 1);
        EXPECT_EQ(np->pmtu_mode, 1);
        EXPECT_TRUE(np->mc.multicast_all_groups);
        EXPECT_EQ(np->error_queue_on, 0);
    }
}

TEST_F(Raw6Test, ChecksumAndHeaderInclusionOptions)
{
    sock* icmp = open(IPPROTO_ICMPV6);
    sock* udp = open(17);
    struct {
        sock* sk;
        int level, value, err;
        int reads;  // what option 7 reads afterwards
    } cases[] = {
        {icmp, 41, 4, -EINVAL, 2},    // level 41 may not change ICMPv6's checksum
        {icmp, 255, 4, 0, 4},         // level 255 may
        {udp, 41, 3, -EINVAL, -1},    // odd offsets are refused
        {udp, 41, 6, 0, 6},
        {udp, 41, -1, 0, -1},         // negative: off
        {udp, 255, 0, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.level << " " << c.value);
        EXPECT_EQ(setopt(c.sk, c.level, 7, &c.value, sizeof(c.value)), c.err);
        int v = 99, len = sizeof(v);
        EXPECT_EQ(getopt(c.sk, 255, 7, &v, &len), 0);
        EXPECT_EQ(v, c.reads);
        EXPECT_EQ(len, int(sizeof(v)));
    }
    int one = 1, v = 0, len = sizeof(v);
    EXPECT_EQ(setopt(udp, 41, 36, &one, sizeof(one)), 0);
    EXPECT_TRUE(inet_test_flag(udp, inet_flag::header_included));
    EXPECT_EQ(getopt(udp, 255, 36, &v, &len), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(setopt(udp, 255, 99, &one, sizeof(one)), -ENOPROTOOPT);
}

TEST_F(Raw6Test, FilterOptionOnlyOnICMPv6Sockets)
{
    sock* icmp = open(IPPROTO_ICMPV6);
    sock* udp = open(17);
    raw6_type_filter f{};
    f.data[4] = 1u << 0;  // type 128
    EXPECT_EQ(setopt(udp, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof(f)), -EOPNOTSUPP);
    EXPECT_EQ(setopt(icmp, IPPROTO_ICMPV6, 2, &f, sizeof(f)), -ENOPROTOOPT);
    u8 big[40] = {};
    memcpy(big, &f, sizeof(f));
    memset(big + 32, 0xff, 8);
    EXPECT_EQ(setopt(icmp, IPPROTO_ICMPV6, ICMP6_FILTER, big, sizeof(big)), 0);  // only 32 bytes taken
    EXPECT_EQ(memcmp(&raw6_sk(icmp)->filter, &f, sizeof(f)), 0);

    u8 out[40];
    memset(out, 0xee, sizeof(out));
    int len = sizeof(out);
    EXPECT_EQ(getopt(icmp, IPPROTO_ICMPV6, ICMP6_FILTER, out, &len), 0);
    EXPECT_EQ(len, 32);
    EXPECT_EQ(memcmp(out, &f, sizeof(f)), 0);
    EXPECT_EQ(out[32], 0xee);
    len = -1;
    EXPECT_EQ(getopt(icmp, IPPROTO_ICMPV6, ICMP6_FILTER, out, &len), -EINVAL);
}

TEST_F(Raw6Test, LocalPacketsReachMatchingSocketsPastTheirFilters)
{
    sock* open_all = open(IPPROTO_ICMPV6);
    sock* blocks_echo = open(IPPROTO_ICMPV6);
    raw6_sk(blocks_echo)->filter.data[ICMP6_MSG_ECHO_REQUEST / 32] |= 1u << (ICMP6_MSG_ECHO_REQUEST % 32);
    sock* other_proto = open(17);
    sock* other_dev = open(IPPROTO_ICMPV6);
    other_dev->sk_bound_dev_if = dev.ifindex + 1;
    sock* other_local = open(IPPROTO_ICMPV6);
    memcpy(other_local->sk_v6_rcv_saddr, &PEER, 16);
    sock* this_local = open(IPPROTO_ICMPV6);
    memcpy(this_local->sk_v6_rcv_saddr, &LOCAL, 16);
    sock* other_peer = open(IPPROTO_ICMPV6);
    memcpy(other_peer->sk_v6_daddr, &LOCAL, 16);

    skbuff* skb = packet(IPPROTO_ICMPV6, icmp6(ICMP6_MSG_ECHO_REQUEST));
    EXPECT_TRUE(raw6_rcv_copies(skb, IPPROTO_ICMPV6));
    kfree_skb(skb);
    EXPECT_EQ(queued(open_all), 1u);
    EXPECT_EQ(queued(this_local), 1u);
    for (sock* s : {blocks_echo, other_proto, other_dev, other_local, other_peer})
        EXPECT_EQ(queued(s), 0u);

    // A message too short for the ICMPv6 header's first 4 bytes reaches no ICMPv6 socket, but
    // the sockets still matched.
    skb = packet(IPPROTO_ICMPV6, {ICMP6_MSG_ECHO_REPLY, 0, 0});
    EXPECT_TRUE(raw6_rcv_copies(skb, IPPROTO_ICMPV6));
    kfree_skb(skb);
    EXPECT_EQ(queued(open_all), 1u);

    // Only the refusing socket wants the protocol: it matched all the same.
    skb = packet(50, {1, 2, 3, 4});
    EXPECT_FALSE(raw6_rcv_copies(skb, 50));
    kfree_skb(skb);
}

TEST_F(Raw6Test, ChecksumFailuresAreDroppedAndReadsNameTheSource)
{
    sock* sk = open(IPPROTO_ICMPV6);
    skbuff* skb = packet(IPPROTO_ICMPV6, icmp6(ICMP6_MSG_ECHO_REQUEST, true));
    EXPECT_TRUE(raw6_rcv_copies(skb, IPPROTO_ICMPV6));
    kfree_skb(skb);
    skb = packet(IPPROTO_ICMPV6, icmp6(ICMP6_MSG_ECHO_REQUEST));
    EXPECT_TRUE(raw6_rcv_copies(skb, IPPROTO_ICMPV6));
    kfree_skb(skb);
    // The bad one is dropped and counted as it arrives.
    EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
    ASSERT_EQ(queued(sk), 1u);

    int waiting = -1;
    EXPECT_EQ(sk->sk_prot->ioctl(sk, int(0x4004667F), reinterpret_cast<unsigned long>(&waiting)), 0);
    EXPECT_EQ(waiting, int(icmp6(0).size()));
    EXPECT_EQ(sk->sk_prot->ioctl(sk, 0x1234, reinterpret_cast<unsigned long>(&waiting)), -ENOIOCTLCMD);

    std::vector<u8> data;
    sockaddr_in6 from{};
    ASSERT_EQ(recv(sk, &data, &from), int(icmp6(0).size()));
    EXPECT_EQ(data, icmp6(ICMP6_MSG_ECHO_REQUEST));
    EXPECT_EQ(from.sin6_family, AF_INET6);
    EXPECT_EQ(from.sin6_port, 0);
    EXPECT_EQ(memcmp(&from.sin6_addr, &PEER, 16), 0);

    // A socket without the checksum flag takes the packet as it is.
    int off = -1;
    sock* plain = open(17);
    ASSERT_EQ(setopt(plain, 255, 7, &off, sizeof(off)), 0);
    skb = packet(17, {9, 9, 9, 9});
    EXPECT_TRUE(raw6_rcv_copies(skb, 17));
    kfree_skb(skb);
    msg_flags_seen = 0;
    EXPECT_EQ(recv(plain, &data, &from, 2), 2);
    EXPECT_EQ(data, (std::vector<u8>{9, 9}));
    EXPECT_TRUE(msg_flags_seen & MSG_TRUNC);
    EXPECT_EQ(recv(plain, &data, &from), -EAGAIN);  // nothing left
}

TEST_F(Raw6Test, ErrorsReachSocketsThatAskedOrAreConnected)
{
    sock* asked = open(17);
    ipv6_sock_of(asked)->error_queue_on = 1;
    sock* connected = open(17);
    memcpy(connected->sk_v6_daddr, &PEER, 16);  // the quoted packet went to PEER
    connected->sk_state = TCP_ESTABLISHED;
    sock* neither = open(17);
    sock* other_peer = open(17);
    memcpy(other_peer->sk_v6_daddr, &LOCAL, 16);
    other_peer->sk_state = TCP_ESTABLISHED;

    // The quoted packet: this host (LOCAL) to PEER; skb->data at its IPv6 header.
    skbuff* skb = packet(17, {1, 2, 3, 4});
    skb_push(skb, IPV6_HDR_LEN);
    auto* quoted = reinterpret_cast<ipv6_hdr*>(skb->data);
    quoted->saddr = LOCAL;
    quoted->daddr = PEER;
    struct {
        u8 type, code;
        int err_asked, err_connected;
    } cases[] = {
        {ICMP6_MSG_DEST_UNREACH, 4, ECONNREFUSED, ECONNREFUSED},  // port unreachable: hard
        {ICMP6_MSG_TIME_EXCEED, 0, EHOSTUNREACH, 0},              // soft: only who asked hears
    };
    for (auto& c : cases) {
        for (sock* s : {asked, connected, neither, other_peer})
            s->sk_err = 0;
        raw6_deliver_icmp_error(skb, 17, c.type, c.code, IPV6_HDR_LEN, 0);
        EXPECT_EQ(asked->sk_err, c.err_asked) << int(c.type);
        EXPECT_EQ(connected->sk_err, c.err_connected) << int(c.type);
        EXPECT_EQ(neither->sk_err, 0);
        EXPECT_EQ(other_peer->sk_err, 0);
    }
    kfree_skb(skb);
}

TEST_F(Raw6Test, BindChecksTheAddressAndItsInterface)
{
    sock* sk = open(IPPROTO_ICMPV6);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    sockaddr_in6 mapped = any;
    mapped.sin6_addr.s6_addr[10] = mapped.sin6_addr.s6_addr[11] = 0xff;
    mapped.sin6_addr.s6_addr[15] = 1;
    sockaddr_in6 link_local = any;
    link_local.sin6_addr = addr6(0xfe, 9);
    sockaddr_in6 on_missing_dev = link_local;
    on_missing_dev.sin6_scope_id = 999;
    sockaddr_in6 not_local = any;
    not_local.sin6_addr = LOCAL;
    sockaddr_in6 v4_family = any;
    v4_family.sin6_family = AF_INET;
    struct {
        const char* what;
        const sockaddr_in6* addr;
        int len, err;
    } cases[] = {
        {"shorter than the address", &any, 23, -EINVAL},
        {"another family", &v4_family, int(sizeof(any)), -EINVAL},
        {"IPv4-mapped", &mapped, int(sizeof(mapped)), -EADDRNOTAVAIL},
        {"link-local without an interface", &link_local, int(sizeof(link_local)), -EINVAL},
        {"an interface that does not exist", &on_missing_dev, int(sizeof(on_missing_dev)), -ENODEV},
        {"an address not on this host", &not_local, int(sizeof(not_local)), -EADDRNOTAVAIL},
        {"the unspecified address", &any, int(sizeof(any)), 0},
    };
    for (auto& c : cases) {
        sockaddr_in6 copy = *c.addr;
        sk->sk_bound_dev_if = 0;
        EXPECT_EQ(sk->sk_prot->bind(sk, reinterpret_cast<sockaddr*>(&copy), c.len), c.err) << c.what;
        EXPECT_TRUE(ipv6_addr_any(reinterpret_cast<const in6_addr*>(sk->sk_v6_rcv_saddr))) << c.what;
    }
    // A multicast group needs no local address, and is no source.
    sockaddr_in6 group = any;
    group.sin6_addr.s6_addr[0] = 0xff;
    group.sin6_addr.s6_addr[1] = 0x0e;
    group.sin6_addr.s6_addr[15] = 5;
    ASSERT_EQ(sk->sk_prot->bind(sk, reinterpret_cast<sockaddr*>(&group), sizeof(group)), 0);
    EXPECT_EQ(memcmp(sk->sk_v6_rcv_saddr, &group.sin6_addr, 16), 0);
    EXPECT_TRUE(ipv6_addr_any(&ipv6_sock_of(sk)->src_addr));
}

TEST_F(Raw6Test, ConnectRefusesWhatItCannotReach)
{
    sock* sk = open(IPPROTO_ICMPV6);
    sk->sk_ipv6only = 1;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    sockaddr_in6 mapped = to;
    mapped.sin6_addr.s6_addr[10] = mapped.sin6_addr.s6_addr[11] = 0xff;
    mapped.sin6_addr.s6_addr[12] = 10;
    mapped.sin6_addr.s6_addr[15] = 1;
    sockaddr_in6 link_local = to;
    link_local.sin6_addr = addr6(0xfe, 9);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    struct {
        const char* what;
        const void* addr;
        int len, err;
    } cases[] = {
        {"an IPv4 address on a v6-only protocol", &v4, int(sizeof(v4)), -EAFNOSUPPORT},
        {"shorter than the address", &to, 23, -EINVAL},
        {"IPv4-mapped on an IPv6-only socket", &mapped, int(sizeof(mapped)), -ENETUNREACH},
        {"link-local without an interface", &link_local, int(sizeof(link_local)), -EINVAL},
    };
    for (auto& c : cases) {
        sockaddr_in6 copy{};
        memcpy(&copy, c.addr, c.len < int(sizeof(copy)) ? size_t(c.len) : sizeof(copy));
        EXPECT_EQ(sk->sk_prot->connect(sk, reinterpret_cast<sockaddr*>(&copy), c.len), c.err) << c.what;
        EXPECT_EQ(sk->sk_state, TCP_CLOSE) << c.what;
        EXPECT_TRUE(ipv6_addr_any(reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr))) << c.what;
    }
}

}  // namespace
}  // namespace varnu::ipv6rawtest
