// Corked IPv6 datagrams on a raw IPv6 socket over a route of the case's own (MTU 1500): how
// appends are cut into buffers at fragment boundaries, the one packet a push builds from
// them, the extension headers in front of the transport header, the size limits of the
// socket's path-MTU modes, what a flush counts, and what a close with data corked lets go of.
#include "../rtnetlink/rtnl_fixture.h"
#include "protosw_lists.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <net/dst.h>
#include <net/errqueue.h>
#include <net/inet_sock.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip_datagram.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_net_state.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/rawv6.h>
#include <net/sock.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/errno.h>
#include <varnu/net.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>

namespace varnu::ipv6udptest {
namespace {

unsigned fixed_mtu(const dst*) { return 1500; }

struct CorkTest : rtnltest::RtnlTest {
    net_device dev{};
    dst_family_ops ops{};
    ipv6_route rt{};
    socket* so = nullptr;
    sock* sk = nullptr;
    ipv6_flow fl{};
    std::vector<u8> data;
    ipv6_stats_block* saved_stats = nullptr;
    ipv6_stats_block stats{};

    void SetUp() override
    {
        RtnlTest::SetUp();
        long before = host::alloc_live;
        static const bool started = [] {
            protosw_lists_start();
            return raw6_init() == 0;
        }();
        live_before += host::alloc_live - before;
        ASSERT_TRUE(started);
        saved_stats = init_net.ipv6.ipv6_stats;
        init_net.ipv6.ipv6_stats = &stats;
        dev.ifindex = 5;
        dev.mtu = 1500;
        dev.hard_header_len = 14;
        dev.namespace_ = &init_net;
        ops.family = AF_INET6;
        ops.path_mtu = fixed_mtu;
        rt.dst.netdev = &dev;
        rt.dst.family_ops = &ops;
        atomic_set(&rt.dst.refcnt, 1);  // the case's own: never freed by a release
        so = sock_alloc();
        so->type = SOCK_RAW;
        ASSERT_EQ(ipv6_sock_create(&init_net, so, IPPROTO_UDP, 1), 0);
        sk = so->sk;
        sk->sk_socket = so;
        sk->sk_sndbuf = 1 << 20;
        fl.protocol = IPPROTO_UDP;
        fl.saddr[0] = 0x20, fl.saddr[15] = 1;
        fl.daddr[0] = 0x20, fl.daddr[15] = 2;
        data.resize(70000);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = u8(i * 13 + 1);
    }
    void TearDown() override
    {
        if (sk)
            ip6_flush_pending_frames(sk);
        if (so)
            sock_release(so);
        init_net.ipv6.ipv6_stats = saved_stats;
        EXPECT_EQ(atomic_read(&rt.dst.refcnt), 1) << "a route reference was leaked or dropped twice";
        RtnlTest::TearDown();
    }
    u64 counter(ip_counter c) const { return stats.counters[c]; }

    // Copies from `data`, at the offset the append asks for.
    static int copy_data(void* from, char* to, int offset, int len, int, skbuff*)
    {
        memcpy(to, static_cast<const u8*>(from) + offset, size_t(len));
        return 0;
    }
    static ipv6_tx_params params(int hop_limit, int tclass, int dontfrag)
    {
        ipv6_tx_params p;
        ipv6_tx_params_init(&p, nullptr);
        p.hop_limit = s16(hop_limit);
        p.traffic_class = s16(tclass);
        p.dont_frag = s8(dontfrag);
        return p;
    }
    int append(int len, int transhdrlen, unsigned flags, int dontfrag = 0)
    {
        ipv6_tx_params p = params(64, 0, dontfrag);
        return ip6_append_data(sk, copy_data, data.data() + appended, len, transhdrlen, &p, &fl, &rt.dst, flags);
    }
    int appended = 0;
    // One datagram on the private cork of the case, as an unconnected send builds it.
    ip_cork cork{};
    ipv6_tx_cork v6cork{};
    skbuff* one_shot(ip6_getfrag_fn getfrag, int len, int hop_limit, int tclass)
    {
        ipv6_tx_params p = params(hop_limit, tclass, -1);
        dst_hold(&rt.dst);  // the build takes a reference over, as a send passes its lookup's
        return ip6_build_datagram(sk, getfrag, data.data(), len, 8, &p, &fl, &rt.dst, 0, &cork, &v6cork);
    }
};

// An options header of `len` bytes (a multiple of 8): next header left to the sender, then
// one PadN option filling it with bytes that count up from `seed`.
std::vector<u8> options_header(int len, u8 seed)
{
    std::vector<u8> h(static_cast<size_t>(len), 0);
    h[1] = u8(len / 8 - 1);
    h[2] = 1;  // PadN
    h[3] = u8(len - 4);
    for (int i = 4; i < len; i++)
        h[size_t(i)] = u8(seed + i);
    return h;
}

// The per-send headers go in front of the transport header, in the room the buffers were
// cut with: the one-shot build (one linear packet, and a chain of buffers), and the corked
// appends, each with destination options of 8 bytes up to what the first fragment of this
// route's MTU holds, and with a hop-by-hop header before them. The packet's bytes are the headers, the transport
// header's room and the data, and the transport header is where the sender writes.
TEST_F(CorkTest, ExtensionHeadersGoInFrontOfTheTransportHeader)
{
    struct Case {
        const char* what;
        int hop, dst;  // header lengths, 0: none
        int len;       // transport header and data
        enum { one_shot_send, corked } how;
    } cases[] = {
        {"8-byte destination options, one packet", 0, 8, 72, Case::one_shot_send},
        {"128-byte destination options, one packet", 0, 128, 261, Case::one_shot_send},
        {"256-byte destination options, one packet", 0, 256, 72, Case::one_shot_send},
        {"512-byte destination options, one packet", 0, 512, 72, Case::one_shot_send},
        {"hop-by-hop and destination options, one packet", 256, 128, 72, Case::one_shot_send},
        {"128-byte destination options, a chain of buffers", 0, 128, 3008, Case::one_shot_send},
        {"hop-by-hop and destination options, a chain", 256, 256, 3008, Case::one_shot_send},
        {"128-byte destination options, corked", 0, 128, 2008, Case::corked},
        {"512-byte destination options, corked", 0, 512, 2008, Case::corked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> hop = c.hop ? options_header(c.hop, 0x40) : std::vector<u8>{};
        std::vector<u8> dst = options_header(c.dst, 0x80);
        ipv6_ext_header_set opt{};
        opt.tot_len = int(sizeof(opt));
        opt.dst1opt = dst.data();
        opt.opt_flen = c.dst;
        if (c.hop) {
            opt.hopopt = hop.data();
            opt.opt_nflen = c.hop;
        }
        ipv6_tx_params p = params(64, 0, -1);
        p.opt = &opt;
        skbuff* skb;
        if (c.how == Case::one_shot_send) {
            dst_hold(&rt.dst);
            skb = ip6_build_datagram(sk, copy_data, data.data(), c.len, 8, &p, &fl, &rt.dst, 0, &cork, &v6cork);
        } else {
            // Two appends: the headers come with the first.
            int first = c.len / 2;
            ASSERT_EQ(ip6_append_data(sk, copy_data, data.data(), first, 8, &p, &fl, &rt.dst, MSG_MORE), 0);
            ASSERT_EQ(ip6_append_data(sk, copy_data, data.data() + first - 8, c.len - first, 8, &p, &fl, &rt.dst,
                                      MSG_MORE),
                      0);
            skb = ip6_build_pending(sk, &fl);
        }
        ASSERT_FALSE(IS_ERR_OR_NULL(skb)) << PTR_ERR(skb);
        const unsigned headers = unsigned(c.hop + c.dst);
        ASSERT_EQ(skb->len, 40u + headers + unsigned(c.len));
        std::vector<u8> got(skb->len);
        ASSERT_EQ(skb_copy_bits(skb, 0, got.data(), int(got.size())), 0);
        EXPECT_EQ(get_unaligned_be16(&got[4]), headers + unsigned(c.len)) << "payload length";
        size_t at = 40;
        if (c.hop) {
            EXPECT_EQ(got[6], 0) << "hop-by-hop first";
            EXPECT_EQ(got[at], 60) << "then destination options";
            EXPECT_TRUE(std::equal(hop.begin() + 1, hop.end(), got.begin() + long(at) + 1));
            at += size_t(c.hop);
        } else {
            EXPECT_EQ(got[6], 60);
        }
        EXPECT_EQ(got[at], IPPROTO_UDP);
        EXPECT_TRUE(std::equal(dst.begin() + 1, dst.end(), got.begin() + long(at) + 1)) << "destination options";
        at += size_t(c.dst);
        EXPECT_EQ(skb_transport_offset(skb), int(at)) << "the transport header follows the headers";
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.len - 8, got.begin() + long(at) + 8))
            << "the data follows the transport header's room";
        kfree_skb(skb);
    }
}

TEST_F(CorkTest, TwoMoreDataSendsMakeOneDatagramCutAtTheFragmentBoundary)
{
    // 8 bytes of transport header room and 1000 data bytes, then 1000 more.
    ASSERT_EQ(append(1008, 8, MSG_MORE), 0);
    appended = 1000;
    ASSERT_EQ(append(1000, 8, MSG_MORE), 0);
    ASSERT_EQ(sk->sk_write_queue.qlen, 2u);
    skbuff* skb = ip6_build_pending(sk, &fl);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(sk->sk_write_queue.qlen, 0u);
    // One packet: header, 8 + 2000 bytes; the first buffer carries 1448 payload bytes (the
    // transport header among them) and the fragment list the other 560.
    EXPECT_EQ(skb->len, 40u + 2008u);
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    EXPECT_EQ(be16_to_cpu(h->payload_len), 2008);
    EXPECT_EQ(h->hop_limit, 64);
    EXPECT_EQ(h->nexthdr, IPPROTO_UDP);
    EXPECT_EQ(memcmp(&h->daddr, fl.daddr, 16), 0);
    EXPECT_EQ(skb_headlen(skb) - 40u, 1448u);
    skbuff* second = skb_shinfo(skb)->frag_chain;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->len, 560u);
    EXPECT_EQ(second->next, nullptr);
    // The data after the transport header room arrived whole and in order.
    std::vector<u8> got(skb->data + 48, skb->data + skb_headlen(skb));
    got.insert(got.end(), second->data, second->data + second->len);
    EXPECT_EQ(got, std::vector<u8>(data.begin(), data.begin() + 2000));
    EXPECT_EQ(counter(IP_CNT_OUT_REQUESTS), 1u);
    EXPECT_EQ(counter(IP_CNT_OUT_OCTETS), 2048u);
    EXPECT_EQ(atomic_read(&rt.dst.refcnt), 2) << "the packet holds the route";
    kfree_skb(skb);
}

TEST_F(CorkTest, SizeLimitsByPathMtuMode)
{
    struct Case {
        const char* what;
        u8 pmtu_mode;
        int len;
        int dontfrag;
        int result;
    } cases[] = {
        {"a datagram over one MTU is fragmented locally", IP_PMTUDISC_WANT, 3008, 0, 0},
        {"don't-fragment: a 1500-byte payload does not fit 1500", IP_PMTUDISC_WANT, 1508, 1, -EMSGSIZE},
        {"don't-fragment: a payload that fits goes", IP_PMTUDISC_WANT, 1460, 1, 0},
        {"mode 2 may not fragment locally", IP_PMTUDISC_DO, 65535, 0, -EMSGSIZE},
        {"mode 2 within the MTU", IP_PMTUDISC_DO, 1460, 0, 0},
        {"mode 0: the largest datagram", IP_PMTUDISC_DONT, 65535, 0, 0},
        {"mode 0: one byte more than IPv6 can carry", IP_PMTUDISC_DONT, 65536, 0, -EMSGSIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ipv6_sock_of(sk)->pmtu_mode = c.pmtu_mode;
        EXPECT_EQ(append(c.len, 8, 0, c.dontfrag), c.result);
        if (c.result == 0)
            EXPECT_GT(sk->sk_write_queue.qlen, 0u);
        ip6_flush_pending_frames(sk);
        EXPECT_EQ(sk->sk_write_queue.qlen, 0u);
    }
}

// A size refusal tells a socket that asked: its error queue gets a local EMSGSIZE with the
// path MTU that would have fitted, and a don't-fragment refusal of a UDP socket also leaves a
// path-MTU report for a socket that wants them.
TEST_F(CorkTest, SizeRefusalsReachTheSocketThatAskedForThem)
{
    struct Case {
        const char* what;
        u8 pmtu_mode;
        int len;
        int dontfrag;
        bool error_queue;
        unsigned queued;
        bool mtu_report;
    } cases[] = {
        {"don't-fragment, both asked for", IP_PMTUDISC_WANT, 1508, 1, true, 1, true},
        {"mode 2 over the MTU: no path-MTU report", IP_PMTUDISC_DO, 3008, 0, true, 1, false},
        {"nothing asked for", IP_PMTUDISC_DO, 3008, 0, false, 0, false},
        {"a datagram that fits", IP_PMTUDISC_WANT, 1460, 1, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ipv6_sock_info* np = ipv6_sock_of(sk);
        np->pmtu_mode = c.pmtu_mode;
        np->error_queue_on = c.error_queue;
        if (c.mtu_report)
            np->recv_option_flags |= RXOPT_PATHMTU;
        else
            np->recv_option_flags &= ~RXOPT_PATHMTU;
        (void)append(c.len, 8, 0, c.dontfrag);
        ip6_flush_pending_frames(sk);
        ASSERT_EQ(sk->sk_error_queue.qlen, c.queued);
        if (c.queued) {
            skbuff* e = skb_dequeue(&sk->sk_error_queue);
            EXPECT_EQ(skb_exterr(e)->ee.err_errno, unsigned(EMSGSIZE));
            EXPECT_EQ(skb_exterr(e)->ee.err_origin, EXTERR_ORIGIN_LOCAL);
            EXPECT_EQ(skb_exterr(e)->ee.err_info, 1500u) << "the whole packet that would have fitted";
            kfree_skb(e);
        }
        skbuff* report = __atomic_exchange_n(&np->pending_pmtu, nullptr, __ATOMIC_SEQ_CST);
        ASSERT_EQ(report != nullptr, c.mtu_report);
        if (report) {
            const auto* rep = reinterpret_cast<const ip6_mtu_report*>(report->control);
            EXPECT_EQ(rep->mtu, 1500u);
            EXPECT_EQ(memcmp(&rep->addr.sin6_addr, fl.daddr, 16), 0);
            kfree_skb(report);
        }
        sk->sk_err = 0;
    }
}

TEST_F(CorkTest, FlushDropsEveryQueuedBufferAndTheRoute)
{
    ASSERT_EQ(append(4000, 8, MSG_MORE), 0);
    unsigned queued = sk->sk_write_queue.qlen;
    ASSERT_EQ(queued, 3u);
    for (skbuff* b = sk->sk_write_queue.next; b != reinterpret_cast<skbuff*>(&sk->sk_write_queue); b = b->next) {
        dst_hold(&rt.dst);
        b->dst_ref = reinterpret_cast<unsigned long>(&rt.dst);  // buffers with a route count a discard
    }
    EXPECT_EQ(atomic_read(&rt.dst.refcnt), 2 + int(queued));
    ip6_flush_pending_frames(sk);
    EXPECT_EQ(sk->sk_write_queue.qlen, 0u);
    EXPECT_EQ(counter(IP_CNT_OUT_DISCARDS), u64(queued));
    // Nothing is left to build.
    EXPECT_EQ(ip6_build_pending(sk, &fl), nullptr);
}

// A socket closed with a datagram still corked lets go of the cork's route and of its copy of
// the per-send headers: a route kept would hold its device, whose unregistration (and with it
// the cleanup of its namespace) would wait for it for ever.
TEST_F(CorkTest, CloseWithCorkedDataReleasesTheRouteAndTheHeaders)
{
    std::vector<u8> dst = options_header(16, 0x80);
    ipv6_ext_header_set opt{};
    opt.tot_len = int(sizeof(opt));
    opt.dst1opt = dst.data();
    opt.opt_flen = 16;
    ipv6_tx_params p = params(64, 0, -1);
    p.opt = &opt;
    ASSERT_EQ(ip6_append_data(sk, copy_data, data.data(), 100, 8, &p, &fl, &rt.dst, MSG_MORE), 0);
    ASSERT_EQ(sk->sk_write_queue.qlen, 1u);
    ASSERT_EQ(atomic_read(&rt.dst.refcnt), 2) << "the cork holds the route";
    sock_release(so);
    so = nullptr;
    sk = nullptr;
    // The fixture's end checks that the route is back to its own reference and that no
    // record is left on the heap.
}

// An empty send (no data, no headers) queues nothing and keeps no cork: each one sets a cork
// up on the empty queue, and one left behind would lose its route reference under the next,
// and the device's unregistration would wait for that reference for ever.
TEST_F(CorkTest, EmptySendsKeepNoCork)
{
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(append(0, 0, MSG_MORE), 0);
        EXPECT_EQ(sk->sk_write_queue.qlen, 0u);
        EXPECT_EQ(atomic_read(&rt.dst.refcnt), 1) << "an empty cork keeps the route";
    }
    // A send with data after them corks as the first would.
    ASSERT_EQ(append(100, 8, MSG_MORE), 0);
    EXPECT_EQ(atomic_read(&rt.dst.refcnt), 2);
    skbuff* skb = ip6_build_pending(sk, &fl);
    ASSERT_FALSE(IS_ERR_OR_NULL(skb));
    EXPECT_EQ(skb->len, 40u + 100u);
    kfree_skb(skb);
}

TEST_F(CorkTest, ProbeSendAppendsNothing)
{
    EXPECT_EQ(append(100, 8, 0x10), 0);
    EXPECT_EQ(sk->sk_write_queue.qlen, 0u);
    ip_cork cork{};
    ipv6_tx_cork v6cork{};
    ipv6_tx_params p = params(64, 0, -1);
    const int refs = atomic_read(&rt.dst.refcnt);
    dst_hold(&rt.dst);
    EXPECT_EQ(ip6_build_datagram(sk, copy_data, data.data(), 100, 8, &p, &fl, &rt.dst, 0x10, &cork, &v6cork),
              nullptr);
    EXPECT_EQ(atomic_read(&rt.dst.refcnt), refs) << "the reference handed over is released";
}

TEST_F(CorkTest, OneShotDatagramOnAPrivateCork)
{
    skbuff* skb = one_shot(copy_data, 3008, 7, 0x28);
    ASSERT_FALSE(IS_ERR(skb));
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(sk->sk_write_queue.qlen, 0u) << "the socket's queue is not used";
    EXPECT_EQ(skb->len, 40u + 3008u);
    EXPECT_EQ(ipv6_hdr_of(skb)->hop_limit, 7);
    EXPECT_EQ(be32_to_cpu(ipv6_hdr_of(skb)->ver_tc_flow) >> 20, 0x600u | 0x28u);
    unsigned chained = 0;
    for (skbuff* f = skb_shinfo(skb)->frag_chain; f; f = f->next)
        chained++;
    EXPECT_EQ(chained, 2u);
    EXPECT_EQ(cork.route, nullptr) << "the cork's route moved to the packet";
    kfree_skb(skb);

    // Too big with don't-fragment: an error, and the private cork let go of the route.
    ipv6_sock_of(sk)->pmtu_mode = IP_PMTUDISC_DO;
    skb = one_shot(copy_data, 3008, 7, 0);
    ASSERT_TRUE(IS_ERR(skb));
    EXPECT_EQ(PTR_ERR(skb), -EMSGSIZE);
    EXPECT_EQ(cork.route, nullptr);
}

// A datagram that fits one linear packet is built without a queue: the same headers and
// bytes, and a failed copy gives back the route and the charge with one discard counted.
TEST_F(CorkTest, OneShotSinglePacketAndItsFailedCopy)
{
    skbuff* skb = one_shot(copy_data, 72, 9, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(skb));
    EXPECT_EQ(skb->len, 40u + 72u);
    EXPECT_EQ(skb_shinfo(skb)->frag_chain, nullptr);
    EXPECT_EQ(skb->data, skb_network_header(skb)) << "the data starts at the IPv6 header";
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    EXPECT_EQ(be16_to_cpu(h->payload_len), 72u);
    EXPECT_EQ(h->hop_limit, 9);
    EXPECT_EQ(h->nexthdr, IPPROTO_UDP);
    EXPECT_EQ(memcmp(&h->daddr, fl.daddr, 16), 0);
    EXPECT_EQ(memcmp(skb_transport_header(skb) + 8, data.data(), 64), 0);  // the copy starts at the source
    EXPECT_EQ(skb_dst(skb), &rt.dst);
    EXPECT_EQ(cork.route, nullptr);
    EXPECT_EQ(counter(IP_CNT_OUT_REQUESTS), 1u);
    kfree_skb(skb);

    auto fault = [](void*, char*, int, int, int, skbuff*) { return -EFAULT; };
    u64 discards = counter(IP_CNT_OUT_DISCARDS);
    skb = one_shot(fault, 72, 9, 0);
    EXPECT_EQ(skb, ERR_PTR(-EFAULT));
    EXPECT_EQ(counter(IP_CNT_OUT_DISCARDS), discards + 1);
    EXPECT_EQ(cork.route, nullptr);
    EXPECT_EQ(atomic_read(&rt.dst.refcnt), 1) << "the failed build released its route";
    EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
}

}  // namespace
}  // namespace varnu::ipv6udptest
