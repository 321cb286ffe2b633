// Datagram building: appends sized so that every queued packet leaves as one fragment, the
// header written at push time from the cork and the socket, checksums carried across copies at
// odd offsets, the size limits, and a flush that gives everything back.
#include "ipout_fixture.h"
#include "dgram_sock.h"

#include <net/raw.h>
#include <varnu/sched.h>

namespace ipouttest {
namespace {

constexpr u32 DST = addr(10, 0, 0, 20);

struct DatagramTest : Fixture {
    test_route out;
    sock* sk = nullptr;
    ipv4_flow fl{};
    ip_tx_params params{};
    std::vector<u8> data;

    void SetUp() override
    {
        Fixture::SetUp();
        init_route(out, ip_output_unicast, 0, false);
        sk = open_dgram_sock(&raw_prot, 253);
        ASSERT_NE(sk, nullptr);
        fl.saddr = local_addr;
        fl.daddr = DST;
        params.tos = -1;
        data.resize(70000);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = u8(i * 7 + 3);
    }
    void TearDown() override
    {
        close_dgram_sock(sk);
        EXPECT_EQ(atomic_read(&out.rt.dst.refcnt), 1);
        Fixture::TearDown();
    }
    // Appends `length` bytes of `data` from `offset`, handing the cork a reference of `out`.
    int append(int offset, int length, int transhdr = 0, unsigned flags = 0)
    {
        ipv4_route* slot = &out.rt;
        dst_hold(&out.rt.dst);
        int err = ip_append_datagram(sk, &fl, ip_reply_copy_bits, data.data() + offset, length, transhdr, &params,
                                     &slot, flags);
        if (slot)
            dst_release(&out.rt.dst);  // the cork did not take it
        return err;
    }
    // A datagram of 120 bytes behind an 8-byte transport header, built from the queue (pending,
    // the cork's route `out`, whose MTU becomes `push_mtu` between the append and the push when
    // given) or in one shot with `cork`.
    skbuff* build_datagram(bool pending, ip_cork* cork, unsigned push_mtu = 0)
    {
        if (pending) {
            EXPECT_EQ(append(0, 120, 8, MSG_MORE), 0);
            if (push_mtu)
                route_mtu = push_mtu;
            return ip_build_pending_packet(sk, &fl, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
        }
        ipv4_route* slot = &out.rt;
        dst_hold(&out.rt.dst);
        return ip_make_datagram(sk, &fl, ip_reply_copy_bits, data.data(), 120, 8, &params, &slot, cork, 0);
    }
    // The data bytes (after the IPv4 header) of each queued packet.
    std::vector<unsigned> queued_sizes() const
    {
        std::vector<unsigned> sizes;
        for (skbuff* s = sk->sk_write_queue.next; s != reinterpret_cast<const skbuff*>(&sk->sk_write_queue);
             s = s->next)
            sizes.push_back(s->len - unsigned(s->hdr.trans_off - s->hdr.net_off));
        return sizes;
    }
};

TEST_F(DatagramTest, QueuedPacketsEachBecomeOneAlignedFragment)
{
    struct piece {
        int length;
        int transhdr;
    };
    struct geometry_case {
        const char* name;
        std::vector<piece> appends;
        std::vector<unsigned> sizes;
    };
    const geometry_case cases[] = {
        {"one append with a transport header", {{3000, 8}}, {1480, 1480, 40}},
        {"two corked appends", {{1000, 0}, {1000, 0}}, {1480, 520}},
        {"small appends share a packet", {{10, 0}, {20, 0}, {30, 0}}, {60}},
    };
    for (const geometry_case& c : cases) {
        SCOPED_TRACE(c.name);
        int offset = 0;
        for (const piece& p : c.appends) {
            ASSERT_EQ(append(offset, p.length, p.transhdr, MSG_MORE), 0);
            offset += p.length;
        }
        EXPECT_EQ(queued_sizes(), c.sizes);
        EXPECT_EQ(inet_sk(sk)->cork.base.queued_len, offset);
        // The bytes land in order across the packets (a transport header's room stays in the first).
        std::vector<u8> joined;
        for (skbuff* s = sk->sk_write_queue.next; s != reinterpret_cast<skbuff*>(&sk->sk_write_queue); s = s->next)
            joined.insert(joined.end(), skb_transport_header(s), s->tail);
        int th = c.appends[0].transhdr;
        ASSERT_EQ(joined.size(), size_t(offset));
        EXPECT_TRUE(std::equal(joined.begin() + th, joined.end(), data.begin())) << "data out of order";
        ip_flush_pending(sk);
        EXPECT_TRUE(skb_list_empty(&sk->sk_write_queue));
        EXPECT_EQ(sk_wmem_alloc_get(sk), 0) << "the flush gives back every byte charged";
        EXPECT_EQ(inet_sk(sk)->cork.base.route, nullptr) << "the flush drops the route";
    }
}

TEST_F(DatagramTest, PushWritesTheHeaderFromCorkAndSocket)
{
    struct header_case {
        const char* name;
        u8 ttl;
        s16 tos;
        u8 sock_tos;
        s16 sock_ttl;
        u8 pmtu_mode;
        u8 want_ttl;
        u8 want_tos;
        bool want_df;
        bool route_mtu_locked;
    };
    const header_case cases[] = {
        {"TTL and TOS from the parameters", 7, 0x10, 0x08, 3, IP_PMTUDISC_DONT, 7, 0x10, false, false},
        {"the defaults: route TTL, socket TOS", 0, -1, 0x08, -1, IP_PMTUDISC_DONT, 64, 0x08, false, false},
        {"the socket's IP_TTL over the route's", 0, -1, 0, 1, IP_PMTUDISC_DONT, 1, 0, false, false},
        {"path MTU discovery sets DF", 0, -1, 0, -1, IP_PMTUDISC_DO, 64, 0, true, false},
        {"wanted DF on an unlocked route", 0, -1, 0, -1, IP_PMTUDISC_WANT, 64, 0, true, false},
        {"no wanted DF on a route whose MTU is locked", 0, -1, 0, -1, IP_PMTUDISC_WANT, 64, 0, false, true},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.name);
        at_neighbour.clear();
        out.rt.mtu_locked = c.route_mtu_locked;
        params.ttl = c.ttl;
        params.tos = c.tos;
        inet_sk(sk)->tos = c.sock_tos;
        inet_sk(sk)->unicast_ttl = c.sock_ttl;
        inet_sk(sk)->pmtu_mode = c.pmtu_mode;
        ASSERT_EQ(append(0, 60, 0, MSG_MORE), 0);
        ASSERT_EQ(append(60, 41), 0);
        ASSERT_EQ(ip_push_pending(sk, &fl), 0);
        ASSERT_EQ(at_neighbour.size(), 1u);
        const bytes& p = at_neighbour[0].raw;
        ASSERT_EQ(p.size(), 121u);
        EXPECT_EQ(p[0], 0x45);
        EXPECT_EQ(p[1], c.want_tos);
        EXPECT_EQ(get_unaligned_be16(&p[2]), 121);
        EXPECT_EQ(get_unaligned_be16(&p[6]), c.want_df ? IP_DF : 0);
        EXPECT_EQ(p[8], c.want_ttl);
        EXPECT_EQ(p[9], 253) << "the socket's protocol";
        EXPECT_EQ(memcmp(&p[12], &local_addr, 4), 0);
        EXPECT_EQ(memcmp(&p[16], &DST, 4), 0);
        EXPECT_TRUE(checksum_ok(p.data(), 20));
        EXPECT_TRUE(std::equal(p.begin() + 20, p.end(), data.begin()));
        if (!c.want_df)
            EXPECT_NE(get_unaligned_be16(&p[4]), 0) << "a datagram that may be fragmented gets an identification";
        EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
    }
}

TEST_F(DatagramTest, WantedDfFollowsTheMtuTheDatagramWasMeasuredAgainst)
{
    // A one-shot datagram is built within the MTU its cork read from the route; a pending one
    // is asked of the route again at the push, which may have learnt a smaller MTU since.
    struct df_case {
        const char* name;
        bool pending;
        unsigned mtu_at_push;
        bool want_df;
    };
    const df_case cases[] = {
        {"one-shot datagram within the route's MTU", false, 1500, true},
        {"pending datagram, the route's MTU unchanged", true, 1500, true},
        {"pending datagram, the route's MTU fell below it", true, 100, false},
    };
    inet_sk(sk)->pmtu_mode = IP_PMTUDISC_WANT;
    for (const df_case& c : cases) {
        SCOPED_TRACE(c.name);
        route_mtu = 1500;
        ip_cork cork{};
        skbuff* skb = build_datagram(c.pending, &cork, c.mtu_at_push);
        ASSERT_FALSE(IS_ERR_OR_NULL(skb));
        ASSERT_EQ(skb->len, 140u);
        EXPECT_EQ(get_unaligned_be16(skb_network_header(skb) + 6), c.want_df ? IP_DF : 0);
        kfree_skb(skb);
        EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
    }
}

TEST_F(DatagramTest, IdentificationIsDrawnForTheDatagramsOwnAddressesAndProtocol)
{
    // A datagram that may be fragmented takes its identification from the counter of its
    // destination, source and protocol: the next draw for that key follows it at once (no
    // clock tick between), whichever way the datagram was built.
    inet_sk(sk)->pmtu_mode = IP_PMTUDISC_DONT;
    net_namespace* ns = sock_net(sk);
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "pending datagram" : "one-shot datagram");
        ip_cork cork{};
        skbuff* skb = build_datagram(pending, &cork);
        ASSERT_FALSE(IS_ERR_OR_NULL(skb));
        u16 id = get_unaligned_be16(skb_network_header(skb) + 4);
        EXPECT_EQ(get_unaligned_be16(skb_network_header(skb) + 6), 0) << "no DF: the counter is drawn";
        EXPECT_EQ(ip_select_ident_for(ns, DST, local_addr, 253, 1), u16(id + 1));
        kfree_skb(skb);
    }
}

TEST_F(DatagramTest, CorkOptionsGoIntoTheHeader)
{
    ipv4_options_room opt{};
    opt.opt.optlen = 4;
    opt.opt.router_alert = 20;
    const u8 alert[4] = {0x94, 0x04, 0x00, 0x00};
    memcpy(opt.data, alert, 4);
    params.options = &opt.opt;
    params.opt_addr = DST;
    ASSERT_EQ(append(0, 100), 0);
    EXPECT_EQ(queued_sizes(), std::vector<unsigned>{100});
    ASSERT_EQ(ip_push_pending(sk, &fl), 0);
    ASSERT_EQ(at_neighbour.size(), 1u);
    const bytes& p = at_neighbour[0].raw;
    ASSERT_EQ(p.size(), 124u);
    EXPECT_EQ(p[0], 0x46);
    EXPECT_EQ(memcmp(&p[20], alert, 4), 0);
    EXPECT_TRUE(checksum_ok(p.data(), 24));
    EXPECT_TRUE(std::equal(p.begin() + 24, p.end(), data.begin()));
}

TEST_F(DatagramTest, ChecksumFollowsOddOffsetsAcrossCopies)
{
    // Pieces of odd sizes turn the later sums by 8 bits; a packet boundary moves the tail bytes.
    const std::vector<int> pieces[] = {{3, 5, 7, 1}, {1, 1478, 9}, {1479, 3, 1}};
    for (const std::vector<int>& lengths : pieces) {
        int offset = 0;
        for (int len : lengths) {
            ASSERT_EQ(append(offset, len, 0, MSG_MORE), 0);
            offset += len;
        }
        int from = 0;
        for (skbuff* s = sk->sk_write_queue.next; s != reinterpret_cast<skbuff*>(&sk->sk_write_queue); s = s->next) {
            int n = int(s->tail - skb_transport_header(s));
            EXPECT_EQ(csum_fold(s->hdr.csum), csum_fold(csum_partial(data.data() + from, size_t(n), 0)));
            from += n;
        }
        EXPECT_EQ(from, offset);
        ip_flush_pending(sk);
    }
}

TEST_F(DatagramTest, ProbeAppendsNothing)
{
    ipv4_route* slot = &out.rt;
    EXPECT_EQ(ip_append_datagram(sk, &fl, ip_reply_copy_bits, data.data(), 100, 0, &params, &slot, 0x10), 0);
    EXPECT_EQ(slot, &out.rt) << "the route stays the caller's";
    EXPECT_TRUE(skb_list_empty(&sk->sk_write_queue));
    ip_cork cork{};
    EXPECT_EQ(ip_make_datagram(sk, &fl, ip_reply_copy_bits, data.data(), 100, 0, &params, &slot, &cork, 0x10), nullptr);
}

TEST_F(DatagramTest, RefusedAppends)
{
    ipv4_route* none = nullptr;
    EXPECT_EQ(ip_append_datagram(sk, &fl, ip_reply_copy_bits, data.data(), 10, 0, &params, &none, 0), -EFAULT);

    struct limit_case {
        const char* name;
        u8 pmtu_mode;
        unsigned mtu;
        int first;
        int second;
        int err;
    };
    const limit_case cases[] = {
        {"host fragmentation: 65515 payload bytes fit", IP_PMTUDISC_DONT, 1500, 65000, 515, 0},
        {"host fragmentation: one byte more does not", IP_PMTUDISC_DONT, 1500, 65000, 516, -EMSGSIZE},
        {"DF: the MTU is the limit", IP_PMTUDISC_DO, 1500, 1000, 481, -EMSGSIZE},
        {"an MTU below 68", IP_PMTUDISC_DONT, 60, 10, 0, -ENETUNREACH},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        inet_sk(sk)->pmtu_mode = c.pmtu_mode;
        route_mtu = c.mtu;
        u64 discards = ip_stat(IP_CNT_OUT_DISCARDS);
        int err = append(0, c.first, 0, MSG_MORE);
        if (c.second)
            err = err ? err : append(c.first, c.second, 0, MSG_MORE);
        EXPECT_EQ(err, c.err);
        if (err == -EMSGSIZE) {
            EXPECT_EQ(inet_sk(sk)->cork.base.queued_len, c.first) << "what was appended before stays";
            EXPECT_EQ(ip_stat(IP_CNT_OUT_DISCARDS), discards) << "refused before anything was counted out";
        }
        ip_flush_pending(sk);
        EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
    }
}

TEST_F(DatagramTest, SendPageRefusals)
{
    // The page is never reached: each call stops before it.
    EXPECT_EQ(ip_append_page_frag(sk, &fl, nullptr, 0, 10, 0), -EINVAL) << "nothing corked";
    ASSERT_EQ(append(0, 10, 0, MSG_MORE), 0);
    EXPECT_EQ(ip_append_page_frag(sk, &fl, nullptr, 0, 10, 0), -EOPNOTSUPP) << "no scatter-gather";
    EXPECT_EQ(ip_append_page_frag(sk, &fl, nullptr, 0, 10, 0x10), 0) << "a probe";
    inet_set_flag(sk, inet_flag::header_included, true);
    EXPECT_EQ(ip_append_page_frag(sk, &fl, nullptr, 0, 10, 0), -EPERM);
    EXPECT_EQ(inet_sk(sk)->cork.base.queued_len, 10);
}

// A whole datagram that fits one packet takes a path of its own: its packet must be the one the
// general append builds for the same bytes (as the first of a corked datagram), down to the
// head room, the charge, the stamp request and the confirm flag; and a failed copy or a full
// send buffer leaves nothing behind.
TEST_F(DatagramTest, AOnePacketDatagramIsBuiltAsTheGeneralAppendBuildsIt)
{
    struct layout {
        unsigned headroom, len, tailroom, true_size, net_at, trans_at, nr_frags;
        u8 summed, txflags, confirm;
        u32 ts_key;
        int charged;
        std::vector<u8> bytes;
        bool operator==(const layout&) const = default;
    };
    auto queued = [&]() {
        skbuff* s = sk->sk_write_queue.next;
        layout l{skb_headroom(s), s->len, skb_tailroom(s), s->true_size,
                 unsigned(s->hdr.net_off - skb_headroom(s)), unsigned(s->hdr.trans_off - skb_headroom(s)),
                 skb_shinfo(s)->nr_frags, u8(s->hdr.ip_summed), skb_shinfo(s)->txflags, u8(s->hdr.neigh_confirm),
                 skb_shinfo(s)->ts_key, sk_wmem_alloc_get(sk), {}};
        l.bytes.assign(skb_transport_header(s), s->tail);
        return l;
    };
    struct single_case {
        const char* name;
        int length, transhdr;
        unsigned mtu;
        unsigned flags;
        bool stamp;
    };
    const single_case cases[] = {
        {"a small datagram", 72, 8, 1500, 0, false},
        {"no transport header", 100, 0, 1500, 0, false},
        {"exactly the MTU", 1480, 8, 1500, 0, false},
        {"a stamp request with its key", 64, 8, 1500, 0, true},
        {"a confirmed neighbour", 64, 8, 1500, 0x800, false},
        {"too large for a linear head: pages", 20000, 8, 65535, 0, false},
    };
    out.rt.dst.netdev->features |= DEV_FEAT_SG;  // the corked append then sizes its packet alike
    sk->sk_tsflags |= 0x80;                        // stamp keys
    for (const single_case& c : cases) {
        SCOPED_TRACE(c.name);
        route_mtu = c.mtu;
        params.stamp_request = c.stamp ? 0x2 : 0;
        sk->sk_tskey = 5;
        ASSERT_EQ(append(0, c.length, c.transhdr, c.flags | MSG_MORE), 0);
        layout general = queued();
        ip_flush_pending(sk);
        EXPECT_EQ(general.ts_key, c.stamp ? 5u : 0u);
        sk->sk_tskey = 5;
        ASSERT_EQ(append(0, c.length, c.transhdr, c.flags), 0);
        ASSERT_EQ(queued(), general);
        EXPECT_EQ(sk->sk_tskey, c.stamp ? 6u : 5u) << "a stamped datagram takes one key";
        ip_flush_pending(sk);
        EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
    }
    params.stamp_request = 0;

    // A copy that faults, and a full send buffer (no transport header: no wait for room).
    route_mtu = 1500;
    ipv4_route* slot = &out.rt;
    dst_hold(&out.rt.dst);
    auto fault = [](void*, char*, int, int, int, skbuff*) { return -EFAULT; };
    EXPECT_EQ(ip_append_datagram(sk, &fl, fault, data.data(), 64, 8, &params, &slot, 0), -EFAULT);
    if (slot)
        dst_release(&out.rt.dst);
    EXPECT_TRUE(skb_list_empty(&sk->sk_write_queue));
    EXPECT_EQ(inet_sk(sk)->cork.base.queued_len, 0);
    EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
    ip_flush_pending(sk);
    sk->sk_sndbuf = 0;
    refcount_add(1, &sk->sk_wmem_alloc);
    EXPECT_EQ(append(0, 64, 0, 0), -ENOBUFS);
    EXPECT_TRUE(skb_list_empty(&sk->sk_write_queue));
    EXPECT_EQ(inet_sk(sk)->cork.base.queued_len, 0);
    WARN_ON(refcount_sub_and_test(1, &sk->sk_wmem_alloc));
    ip_flush_pending(sk);
}

// The uncorked send builds a datagram that fits one linear packet without a queue: it must
// leave as the corked append and push build it, and a failed build must give back its route
// and charge, with one discard counted.
TEST_F(DatagramTest, MakeDatagramMatchesTheCorkedBuildAndGivesBackOnFailure)
{
    // (The corked append sizes its buffers for more data to come: their true sizes differ.)
    struct built {
        unsigned headroom, len, net_at, trans_at, nr_frags;
        bool chained;
        u8 summed;
        std::vector<u8> bytes;  // header (its identification zeroed) and the linear data
        bool operator==(const built&) const = default;
    };
    auto describe = [](skbuff* s) {
        built b{skb_headroom(s), s->len, unsigned(s->hdr.net_off), unsigned(s->hdr.trans_off),
                skb_shinfo(s)->nr_frags, skb_shinfo(s)->frag_chain != nullptr, u8(s->hdr.ip_summed), {}};
        b.bytes.assign(skb_network_header(s), s->tail);
        b.bytes[4] = b.bytes[5] = 0;
        b.bytes[10] = b.bytes[11] = 0;  // the header sum covers the identification
        return b;
    };
    struct make_case {
        const char* name;
        int length, transhdr;
        unsigned mtu;
    };
    const make_case cases[] = {
        {"one small packet", 64, 8, 1500},
        {"exactly the MTU", 1480, 8, 1500},
        {"no transport header", 300, 0, 1500},
        {"larger than the MTU: a fragment chain", 4000, 8, 1500},
    };
    for (const make_case& c : cases) {
        SCOPED_TRACE(c.name);
        route_mtu = c.mtu;
        ASSERT_EQ(append(0, c.length, c.transhdr, MSG_MORE), 0);
        skbuff* corked = ip_build_pending_packet(sk, &fl, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
        ASSERT_NE(corked, nullptr);
        built expected = describe(corked);
        kfree_skb(corked);

        ipv4_route* slot = &out.rt;
        dst_hold(&out.rt.dst);
        ip_cork cork{};
        skbuff* skb = ip_make_datagram(sk, &fl, ip_reply_copy_bits, data.data(), c.length, c.transhdr, &params,
                                       &slot, &cork, 0);
        ASSERT_FALSE(IS_ERR_OR_NULL(skb));
        EXPECT_EQ(describe(skb), expected);
        EXPECT_EQ(cork.route, nullptr);
        EXPECT_EQ(skb_dst(skb), &out.rt.dst);
        kfree_skb(skb);
        EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
    }

    route_mtu = 1500;
    auto fault = [](void*, char*, int, int, int, skbuff*) { return -EFAULT; };
    for (int length : {64, 4000}) {
        SCOPED_TRACE(length);
        u64 discards = ip_stat(IP_CNT_OUT_DISCARDS);
        ipv4_route* slot = &out.rt;
        dst_hold(&out.rt.dst);
        ip_cork cork{};
        skbuff* skb = ip_make_datagram(sk, &fl, fault, data.data(), length, 8, &params, &slot, &cork, 0);
        EXPECT_EQ(skb, ERR_PTR(-EFAULT));
        EXPECT_EQ(ip_stat(IP_CNT_OUT_DISCARDS), discards + 1);
        EXPECT_EQ(cork.route, nullptr) << "the failed build released its route";
        EXPECT_EQ(atomic_read(&out.rt.dst.refcnt), 1);
        EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
    }
}

TEST_F(DatagramTest, MakeDatagramBuildsOnAPrivateQueue)
{
    ipv4_route* slot = &out.rt;
    dst_hold(&out.rt.dst);
    ip_cork cork{};
    skbuff* skb = ip_make_datagram(sk, &fl, ip_reply_copy_bits, data.data(), 200, 8, &params, &slot, &cork, 0);
    ASSERT_NE(skb, nullptr);
    ASSERT_FALSE(IS_ERR(skb));
    EXPECT_EQ(slot, nullptr);
    EXPECT_TRUE(skb_list_empty(&sk->sk_write_queue)) << "the socket's queue is not touched";
    EXPECT_EQ(skb->len, 220u);
    EXPECT_EQ(cork.route, nullptr) << "the route moved to the packet";
    EXPECT_EQ(ip_send_built_packet(&init_net, skb), 0);
    ASSERT_EQ(at_neighbour.size(), 1u);
    EXPECT_EQ(at_neighbour[0].raw.size(), 220u);
    EXPECT_TRUE(checksum_ok(at_neighbour[0].raw.data(), 20));
}

// The uncorked build runs without the socket's lock, so a datagram's data pages come from the
// sending task's page fragment: the socket's belongs to the appends that hold the lock, and a
// lockless sender that sleeps in a copy must not find another sender's data in its page.
TEST_F(DatagramTest, MakeDatagramTakesItsPagesFromTheTaskNotTheSocket)
{
    out.rt.dst.netdev->features |= DEV_FEAT_SG;
    route_mtu = 65535;
    const sk_page_frag saved = current->task_frag;
    current->task_frag = {};
    ipv4_route* slot = &out.rt;
    dst_hold(&out.rt.dst);
    ip_cork cork{};
    skbuff* skb = ip_make_datagram(sk, &fl, ip_reply_copy_bits, data.data(), 20000, 8, &params, &slot, &cork, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(skb));
    ASSERT_GT(skb_shinfo(skb)->nr_frags, 0u) << "too large for a linear head: the data is in pages";
    EXPECT_EQ(sk->sk_frag.frag_page, nullptr) << "the socket's fragment is the locked appends'";
    ASSERT_NE(current->task_frag.frag_page, nullptr);
    EXPECT_EQ(skb_shinfo(skb)->frags[0].frag_page, current->task_frag.frag_page);
    kfree_skb(skb);
    put_page(current->task_frag.frag_page);  // what exit does with a task's page
    current->task_frag = saved;
}

}  // namespace
}  // namespace ipouttest

namespace ipouttest {
namespace {

TEST_F(DatagramTest, StatelessReplyStoresTheFoldedChecksum)
{
    // A segment from the peer; the reply goes back to it with the ports swapped.
    bytes seg(20, 0);
    put_unaligned_be16(4000, &seg[0]);
    put_unaligned_be16(80, &seg[2]);
    skbuff* rx = delivered(ipv4_packet(DST, local_addr, 6, 64, false, seg), &local_in.rt);
    u8 reply[20] = {};
    put_unaligned_be16(80, &reply[0]);
    put_unaligned_be16(4000, &reply[2]);
    reply[12] = 0x50;
    reply[13] = 0x14;  // RST, ACK
    ip_reply_request req{};
    req.data = reply;
    req.data_len = sizeof(reply);
    req.csum = 0x1234;
    req.csum_offset = 8;
    req.tos = 0x13;
    ipv4_options none{};
    ip_send_stateless_reply(sk, rx, &none, DST, local_addr, &req, sizeof(reply), 0);
    kfree_skb(rx);
    ASSERT_EQ(at_neighbour.size(), 1u);
    const bytes& p = at_neighbour[0].raw;
    ASSERT_EQ(p.size(), 40u);
    EXPECT_EQ(p[9], 6) << "the received protocol";
    EXPECT_EQ(p[1], 0x10) << "the request's TOS without the ECN bits";
    EXPECT_EQ(memcmp(&p[16], &DST, 4), 0);
    u16 want = csum_fold(csum_add(csum_partial(reply, sizeof(reply), 0), 0x1234));
    EXPECT_EQ(get_unaligned_be16(&p[20 + 16]), want) << "bytes 16-17 of the TCP header";
    EXPECT_TRUE(skb_list_empty(&sk->sk_write_queue));
}

}  // namespace
}  // namespace ipouttest
