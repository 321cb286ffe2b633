// What netfilter and the bridge get from IPv6: a locally generated packet re-routed after a
// hook rewrote it (and only when the queue saw a change at local out), flow lookups that keep
// to the flow's interface when strict, and bridged packets cut back into fragments no larger
// than the ones they were reassembled from.
#include "v6_fixture.h"

#include <net/dst.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/netfilter_ipv6.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/errno.h>

namespace varnu::ipv6pathtest {
namespace {

class NfGlueTest : public V6Test {
protected:
    net_device* a = nullptr;
    net_device* b = nullptr;
    // A route record of no lookup's, so that a case sees whether the packet got a new one.
    dst_family_ops ops{};
    ipv6_route stale{};

    void SetUp() override
    {
        V6Test::SetUp();
        a = up_device("nfg0");
        b = up_device("nfg1");
        ASSERT_TRUE(a && b);
        for (auto [prefix, dev] : {std::pair{"2001:db8:1::", a}, std::pair{"2001:db8:2::", b}}) {
            in6_addr d = fib6test::a6(prefix);
            rtnltest::request r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 64);
            r.attr(RTA_DST, &d, 16).word(RTA_OIF, u32(dev->ifindex));
            ASSERT_EQ(sock->ack_of(r.done()), 0);
        }
        stale.dst.family_ops = &ops;
        stale.dst.netdev = &d0.dev;
        atomic_set(&stale.dst.refcnt, 1);
    }

    // A local packet from 2001:db8::1 to `daddr`, holding the stale route, `headroom` bytes
    // before its header.
    skbuff* local(const char* daddr, unsigned headroom = 64)
    {
        octets bytes = v6_bytes({.chain = payload(64), .daddr = fib6test::a6(daddr)});
        skbuff* skb = alloc_skb(headroom + unsigned(bytes.size()), GFP_KERNEL);
        skb_reserve_room(skb, headroom);
        memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        skb_reset_network_header(skb);
        skb->dst_ref = reinterpret_cast<unsigned long>(&stale.dst) | 1ul;  // borrowed
        return skb;
    }
    static void rewrite_daddr(skbuff* skb, const char* daddr) { ipv6_hdr_of(skb)->daddr = fib6test::a6(daddr); }
};

TEST_F(NfGlueTest, RewrittenDestinationGetsItsOwnRouteAndHeadroom)
{
    skbuff* skb = local("2001:db8:1::5", 0);
    rewrite_daddr(skb, "2001:db8:2::5");
    ASSERT_EQ(ip6_route_me_harder(&init_net, nullptr, skb), 0);
    ASSERT_NE(skb_dst(skb), &stale.dst);
    EXPECT_EQ(skb_dst(skb)->netdev, b);
    EXPECT_EQ(skb_dst(skb)->error, 0);
    EXPECT_GE(skb_headroom(skb), unsigned(b->hard_header_len)) << "room for the new device's link header";
    in6_addr want = fib6test::a6("2001:db8:2::5");
    EXPECT_TRUE(ipv6_addr_equal(&ipv6_hdr_of(skb)->daddr, &want)) << "the header moved with the head";
    EXPECT_EQ(counter(IP_CNT_OUT_NO_ROUTES), 0u);
    kfree_skb(skb);
}

TEST_F(NfGlueTest, NoRouteIsCountedAndReturned)
{
    skbuff* skb = local("2001:db8:9::1");
    EXPECT_EQ(ip6_route_me_harder(&init_net, nullptr, skb), -ENETUNREACH);
    EXPECT_EQ(counter(IP_CNT_OUT_NO_ROUTES), 1u);
    EXPECT_EQ(skb_dst(skb), &stale.dst) << "the packet keeps the route it had";
    kfree_skb(skb);
}

TEST_F(NfGlueTest, QueueReroutesOnlyChangedLocalOutPackets)
{
    struct queued {
        nf_queue_entry entry;
        nf_ipv6_route_key key;
    };
    static_assert(offsetof(queued, key) == sizeof(nf_queue_entry));
    const struct {
        const char* name;
        u32 hook;
        const char* daddr;  // the header's at the verdict
        const char* saddr;
        u32 mark;
        bool rerouted;
    } cases[] = {
        {"unchanged", NF_INET_LOCAL_OUT, "2001:db8:1::5", "2001:db8::1", 7, false},
        {"destination", NF_INET_LOCAL_OUT, "2001:db8:2::5", "2001:db8::1", 7, true},
        {"source", NF_INET_LOCAL_OUT, "2001:db8:1::5", "2001:db8::3", 7, true},
        {"mark", NF_INET_LOCAL_OUT, "2001:db8:1::5", "2001:db8::1", 8, true},
        {"destination at post-routing", NF_INET_POST_ROUTING, "2001:db8:2::5", "2001:db8::1", 7, false},
        {"destination at pre-routing", NF_INET_PRE_ROUTING, "2001:db8:2::5", "2001:db8::1", 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queued q{};
        q.entry.state.hook = c.hook;
        q.entry.state.net = &init_net;
        q.key = {fib6test::a6("2001:db8:1::5"), fib6test::a6("2001:db8::1"), 7};
        skbuff* skb = local(c.daddr);
        ipv6_hdr_of(skb)->saddr = fib6test::a6(c.saddr);
        skb->hdr.mark = c.mark;
        q.entry.skb = skb;
        EXPECT_EQ(ipv6_nf_queue_reroute(skb, &q.entry), 0);
        EXPECT_EQ(skb_dst(skb) != &stale.dst, c.rerouted);
        if (c.rerouted)
            EXPECT_EQ(skb_dst(skb)->netdev, ipv6_hdr_of(skb)->daddr.s6_addr[5] == 2 ? b : a);
        kfree_skb(skb);
    }
}

TEST_F(NfGlueTest, StrictFlowLookupKeepsToTheInterface)
{
    ipv6_flow fl{};
    in6_addr d = fib6test::a6("2001:db8:1::5"), s = fib6test::a6("2001:db8::1");
    memcpy(fl.daddr, &d, 16);
    memcpy(fl.saddr, &s, 16);
    fl.oif = b->ifindex;
    dst* got = nullptr;
    ipv6_flow loose = fl;
    ASSERT_EQ(__nf_ip6_route(&init_net, &got, &loose, false), 0);
    EXPECT_EQ(got->netdev, a) << "a loose lookup takes the destination's route";
    dst_release(got);
    got = nullptr;
    EXPECT_EQ(__nf_ip6_route(&init_net, &got, &fl, true), -ENETUNREACH) << "nothing reaches it through the flow's interface";
    EXPECT_EQ(got, nullptr);
    fl.oif = a->ifindex;
    ASSERT_EQ(__nf_ip6_route(&init_net, &got, &fl, true), 0);
    EXPECT_EQ(got->netdev, a);
    dst_release(got);
}

TEST_F(NfGlueTest, GlueRecordLeadsToTheIpv6Services)
{
    const struct nf_ipv6_ops* saved = nf_ipv6_ops;
    ipv6_nf_glue_setup();
    ASSERT_NE(nf_ipv6_ops, nullptr);
    EXPECT_EQ(nf_ipv6_ops->route_input, ip6_route_input_set_dst);
    EXPECT_EQ(nf_ipv6_ops->fragment, ip6_fragment_and_send);
    EXPECT_EQ(nf_ipv6_ops->reroute, ipv6_nf_queue_reroute);
    nf_ipv6_ops = saved;
}

// ---- bridged packets ----

class BridgeFragmentTest : public V6Test {
protected:
    std::vector<octets> frames;
    std::vector<const bridge_frag_data*> seen_data;
    std::vector<const skbuff*> seen_skbs;
    // Only the bridge reads its record; here it is a token to see passed through.
    int token = 3;
    const bridge_frag_data* port = reinterpret_cast<const bridge_frag_data*>(&token);
    static inline BridgeFragmentTest* self = nullptr;
    static inline int fail_at = -1;  // the output refuses its fail_at'th fragment

    void SetUp() override
    {
        V6Test::SetUp();
        self = this;
        fail_at = -1;
    }

    static int output(net_namespace*, varnu::sock*, const bridge_frag_data* data, skbuff* skb)
    {
        self->seen_data.push_back(data);
        self->seen_skbs.push_back(skb);
        if (int(self->frames.size()) == fail_at) {
            kfree_skb(skb);
            return -ENOBUFS;
        }
        octets f(skb->len);
        EXPECT_EQ(skb_copy_bits(skb, 0, f.data(), int(f.size())), 0);
        self->frames.push_back(f);
        kfree_skb(skb);
        return 0;
    }

    skbuff* bridged(const octets& bytes, u16 frag_max_size, unsigned headroom = 64)
    {
        skbuff* skb = alloc_skb(headroom + unsigned(bytes.size()), GFP_KERNEL);
        skb_reserve_room(skb, headroom);
        memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        skb_reset_network_header(skb);
        memset(skb->control, 0, sizeof(skb->control));
        bridge_cb(skb)->frag_max_size = frag_max_size;
        skb->dev = &d0.dev;
        return skb;
    }

    // A 3000-byte packet as reassembly leaves it: the head with the header and 1352 bytes,
    // then members of 1352 and 256 bytes.
    skbuff* listed(const octets& whole, std::vector<const skbuff*>* members)
    {
        skbuff* head = bridged(octets(whole.begin(), whole.begin() + 40 + 1352), 1400, 128);
        hang_fragment_list(head, whole, 40 + 1352, {1352u, 256u}, members);
        return head;
    }

    static unsigned offset_of(const octets& f) { return get_unaligned_be16(&f[42]) & 0xfff8; }
    static bool more(const octets& f) { return get_unaligned_be16(&f[42]) & 1; }
    static u32 ident(const octets& f) { return get_unaligned_be32(&f[44]); }

    // Every frame a fragment of `whole` with its UDP payload cut at the given offsets.
    void expect_fragments_of(const octets& whole, const std::vector<unsigned>& offsets)
    {
        ASSERT_EQ(frames.size(), offsets.size());
        octets joined;
        for (size_t i = 0; i < frames.size(); i++) {
            SCOPED_TRACE(i);
            const octets& f = frames[i];
            ASSERT_GT(f.size(), 48u);
            EXPECT_EQ(f[6], NEXTHDR_FRAGMENT);
            EXPECT_EQ(f[40], NEXTHDR_UDP);
            EXPECT_EQ(get_unaligned_be16(&f[4]), f.size() - 40);
            EXPECT_EQ(offset_of(f), offsets[i]);
            EXPECT_EQ(more(f), i + 1 < frames.size());
            EXPECT_EQ(ident(f), ident(frames[0]));
            EXPECT_TRUE(std::equal(f.begin() + 8, f.begin() + 40, whole.begin() + 8)) << "addresses";
            EXPECT_EQ(offset_of(f), joined.size());
            joined.insert(joined.end(), f.begin() + 48, f.end());
        }
        EXPECT_NE(ident(frames[0]), 0u);
        EXPECT_EQ(joined, octets(whole.begin() + 40, whole.end()));
        for (const bridge_frag_data* d : seen_data)
            EXPECT_EQ(d, port);
    }
};

TEST_F(BridgeFragmentTest, OutOfRangeLargestFragmentDropsSilently)
{
    octets whole = v6_bytes({.chain = payload(2960)});
    for (unsigned size : {0u, 1000u, 1279u, 1501u, 9000u}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(br_ip6_fragment(&init_net, nullptr, bridged(whole, u16(size)), port, output), 0);
        EXPECT_TRUE(frames.empty());
    }
    // A malformed chain of extension headers is dropped the same way.
    octets bad = v6_bytes({.nexthdr = NEXTHDR_HOP, .chain = {NEXTHDR_UDP, 200}});
    EXPECT_EQ(br_ip6_fragment(&init_net, nullptr, bridged(bad, 1400), port, output), 0);
    EXPECT_TRUE(frames.empty());
}

TEST_F(BridgeFragmentTest, PacketIsCutAtTheRecordedSize)
{
    octets whole = v6_bytes({.chain = payload(2960)});  // 3000 bytes
    for (unsigned size : {1280u, 1400u, 1500u}) {
        SCOPED_TRACE(size);
        frames.clear();
        seen_data.clear();
        ASSERT_EQ(br_ip6_fragment(&init_net, nullptr, bridged(whole, u16(size)), port, output), 0);
        unsigned room = (size - 48) & ~7u;
        std::vector<unsigned> offsets;
        for (unsigned at = 0; at < 2960; at += room)
            offsets.push_back(at);
        expect_fragments_of(whole, offsets);
        for (const octets& f : frames)
            EXPECT_LE(f.size(), size);
    }
}

TEST_F(BridgeFragmentTest, CopyingPathDropsTheRestOnARefusal)
{
    octets whole = v6_bytes({.chain = payload(2960)});
    fail_at = 1;
    EXPECT_EQ(br_ip6_fragment(&init_net, nullptr, bridged(whole, 1400), port, output), 0) << "a drop, not an error";
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(seen_data.size(), 2u) << "the third fragment is never made";
}

TEST_F(BridgeFragmentTest, FragmentListIsSentAsListed)
{
    octets whole = v6_bytes({.chain = payload(2960)});
    std::vector<const skbuff*> members;
    skbuff* head = listed(whole, &members);
    ASSERT_EQ(br_ip6_fragment(&init_net, nullptr, head, port, output), 0);
    expect_fragments_of(whole, {0, 1352, 2704});
    ASSERT_EQ(seen_skbs.size(), 3u);
    EXPECT_EQ(seen_skbs[0], head);
    EXPECT_EQ(seen_skbs[1], members[0]) << "the members go out themselves, not copies";
    EXPECT_EQ(seen_skbs[2], members[1]);
}

TEST_F(BridgeFragmentTest, OutputErrorOnTheListStopsAndFreesTheRest)
{
    octets whole = v6_bytes({.chain = payload(2960)});
    for (int refused : {0, 1, 2}) {
        SCOPED_TRACE(refused);
        frames.clear();
        seen_data.clear();
        fail_at = refused;
        EXPECT_EQ(br_ip6_fragment(&init_net, nullptr, listed(whole, nullptr), port, output), -ENOBUFS);
        EXPECT_EQ(frames.size(), unsigned(refused));
        EXPECT_EQ(seen_data.size(), unsigned(refused) + 1) << "nothing is sent after the refusal";
    }
    // The fixture's leak check sees the members that were not sent freed.
}

}  // namespace
}  // namespace varnu::ipv6pathtest
