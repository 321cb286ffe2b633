// IPsec output: one bundle element over a plain route, the outer header of each mode, the
// association's checks and counters, and the hand-off to the plain route's output.
#include "xfrm_fixture.h"

namespace varnu::xfrmtest {
namespace {

std::vector<skbuff*> sent;
int local_sends;

int record_output(net_namespace*, sock*, skbuff* skb)
{
    sent.push_back(skb);
    return 0;
}
int pass_local(net_namespace*, sock*, skbuff*)
{
    local_sends++;
    return 1;
}

class XfrmOutput : public XfrmTest {
protected:
    dst_family_ops ops{};
    ipv4_route plain{};
    xfrm_bundle_route bundle{};

    void SetUp() override
    {
        XfrmTest::SetUp();
        sent.clear();
        local_sends = 0;
        ops.family = AF_INET;
        ops.local_send = pass_local;
        for (dst* d : {&plain.dst, &bundle.u.dst}) {
            d->family_ops = &ops;
            d->netdev = &d0.dev;
            atomic_set(&d->refcnt, 1);
        }
        plain.dst.output_fn = record_output;
        bundle.child = &plain.dst;
    }
    void TearDown() override
    {
        for (skbuff* s : sent)
            kfree_skb(s);
        sent.clear();
        XfrmTest::TearDown();
    }

    // An IPv4 datagram (UDP, 8 payload bytes) routed through the bundle; data at its header.
    skbuff* datagram(xfrm_state* x, u8 tos = 0, u16 frag_off = 0)
    {
        bundle.u.dst.ipsec_state = x;
        bundle.u.dst.header_room = u16(x->props.header_len);
        std::vector<u8> h = ipv4(IPPROTO_UDP, INNER_A, INNER_B, 28, tos);
        reinterpret_cast<ipv4_hdr*>(h.data())->frag_off = cpu_to_be16(frag_off);
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        skb_reserve_room(skb, 128);
        memcpy(skb_put(skb, 20), h.data(), 20);
        memset(skb_put(skb, 8), 0x11, 8);
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, 20);
        skb->dev = &d0.dev;
        skb->hdr.proto = cpu_to_be16(ETH_P_IPV4);
        skb->dst_ref = reinterpret_cast<unsigned long>(&bundle.u.dst) | 1ul;
        return skb;
    }
};

TEST_F(XfrmOutput, TransportModePutsTheHeaderBehindTheIpHeader)
{
    xfrm_state* x = add_state(0x77, XFRM_MODE_TRANSPORT, INNER_B, INNER_A);
    EXPECT_EQ(xfrm_output(nullptr, datagram(x)), 0);
    ASSERT_EQ(sent.size(), 1u);
    skbuff* skb = sent[0];
    EXPECT_EQ(skb->data, skb_network_header(skb));
    EXPECT_EQ(skb->len, 20u + 8 + 8 + 2);
    EXPECT_EQ(ip_hdr(skb)->protocol, IPPROTO_ESP);
    EXPECT_EQ(ip_hdr(skb)->daddr, INNER_B);
    const u8* h = skb->data + 20;
    EXPECT_EQ(get_unaligned_be32(h), 0x77u);
    EXPECT_EQ(get_unaligned_be32(h + 4), 1u);  // the first sequence number
    EXPECT_EQ(skb->data[skb->len - 1], IPPROTO_UDP);
    EXPECT_EQ(skb_dst(skb), &plain.dst);
    EXPECT_EQ(local_sends, 1);
    EXPECT_EQ(x->curlft.packets, 1u);
}

TEST_F(XfrmOutput, TunnelHeaderTosAndFragmentField)
{
    struct {
        const char* name;
        u8 inner_tos;
        u16 inner_frag;
        u8 flags;
        u8 want_tos;
        u16 want_frag;
    } cases[] = {
        {"CE becomes ECT(0)", 0xb8 | 3, 0, 0, 0xb8 | 2, 0},
        {"no ECN", 0xb8 | 3, 0, XFRM_STATE_NOECN, 0xb8, 0},
        {"DF copied", 0, IP_DF, 0, 0, IP_DF},
        {"no path-MTU discovery clears DF", 0, IP_DF, XFRM_STATE_NOPMTUDISC, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        xfrm_state* x = add_state(0x88, XFRM_MODE_TUNNEL, HOST_B, HOST_A);
        x->props.flags |= c.flags;
        EXPECT_EQ(xfrm_output(nullptr, datagram(x, c.inner_tos, c.inner_frag)), 0);
        ASSERT_EQ(sent.size(), 1u);
        const ipv4_hdr* top = ip_hdr(sent[0]);
        EXPECT_EQ(top->tos, c.want_tos);
        EXPECT_EQ(be16_to_cpu(top->frag_off), c.want_frag);
        EXPECT_EQ(top->saddr, HOST_A);
        EXPECT_EQ(top->daddr, HOST_B);
        EXPECT_EQ(top->protocol, IPPROTO_ESP);
        // The inner header follows the null header, intact; the trailer names IPv4-in-IP.
        const auto* inner = reinterpret_cast<const ipv4_hdr*>(sent[0]->data + 20 + 8);
        EXPECT_EQ(inner->daddr, INNER_B);
        EXPECT_EQ(sent[0]->data[sent[0]->len - 1], IPPROTO_IPIP);
        EXPECT_EQ(flog.extract_outputs, 1u);
        kfree_skb(sent[0]);
        sent.clear();
        flog = {};
        states.pop_back();
        xfrm_state_delete(x);
        xfrm_state_put(x);
    }
}

TEST_F(XfrmOutput, ATunnelElementEndsTheStretchBeforeItIsApplied)
{
    struct {
        const char* name;
        u8 second_mode;
        int local_sends;  // once per stretch
    } cases[] = {
        {"two transport associations: one stretch", XFRM_MODE_TRANSPORT, 1},
        {"a tunnel association next: two stretches", XFRM_MODE_TUNNEL, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        local_sends = 0;
        xfrm_null.outputs = 0;
        xfrm_state* first = add_state(0xa1, XFRM_MODE_TRANSPORT, INNER_B, INNER_A);
        xfrm_state* second = add_state(0xa2, c.second_mode, HOST_B, HOST_A);
        xfrm_bundle_route next{};
        next.u.dst.family_ops = &ops;
        next.u.dst.netdev = &d0.dev;
        next.u.dst.ipsec_state = second;
        next.u.dst.header_room = u16(second->props.header_len);
        atomic_set(&next.u.dst.refcnt, 1);
        next.child = &plain.dst;
        bundle.child = &next.u.dst;
        skbuff* skb = datagram(first);
        bundle.u.dst.header_room = u16(first->props.header_len + second->props.header_len);
        EXPECT_EQ(xfrm_output(nullptr, skb), 0);
        EXPECT_EQ(xfrm_null.outputs, 2u);
        EXPECT_EQ(local_sends, c.local_sends);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(skb_dst(sent[0]), &plain.dst);
        // Both headers are on: the outer one names the second association.
        const u8* h = sent[0]->data + 20;
        EXPECT_EQ(get_unaligned_be32(h), 0xa2u);
        EXPECT_EQ(atomic_read(&next.u.dst.refcnt), 1);
        kfree_skb(sent[0]);
        sent.clear();
        bundle.child = &plain.dst;
        for (int i = 0; i < 2; i++) {
            xfrm_state* x = states.back();
            states.pop_back();
            xfrm_state_delete(x);
            xfrm_state_put(x);
        }
    }
}

TEST_F(XfrmOutput, BeetReplacesTheInnerHeader)
{
    xfrm_state* x = add_state(0xb1, XFRM_MODE_BEET, HOST_B, HOST_A);
    EXPECT_EQ(xfrm_output(nullptr, datagram(x, 0x10)), 0);
    ASSERT_EQ(sent.size(), 1u);
    skbuff* skb = sent[0];
    // Outer header (the inner one's fields, the association's addresses), null header, payload.
    EXPECT_EQ(skb->len, 20u + 8 + 8 + 2);
    const ipv4_hdr* top = ip_hdr(skb);
    EXPECT_EQ(skb->data, skb_network_header(skb));
    EXPECT_EQ(top->saddr, HOST_A);
    EXPECT_EQ(top->daddr, HOST_B);
    EXPECT_EQ(top->tos, 0x10);
    EXPECT_EQ(top->protocol, IPPROTO_ESP);
    EXPECT_EQ(get_unaligned_be32(skb->data + 20), 0xb1u);
    EXPECT_EQ(skb->data[28], 0x11);  // the payload follows the null header at once
    EXPECT_EQ(skb->data[skb->len - 1], IPPROTO_UDP);
}

TEST_F(XfrmOutput, AnAssociationNoLongerValidFailsTheSend)
{
    xfrm_state* x = add_state(0x99, XFRM_MODE_TRANSPORT, INNER_B, INNER_A);
    x->walk.state = XFRM_STATE_EXPIRED;
    EXPECT_EQ(xfrm_output(nullptr, datagram(x)), -EINVAL);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(xfrm_null.outputs, 0u);
}

TEST_F(XfrmOutput, AHardPacketLimitStopsOutput)
{
    xfrm_state* x = add_state(0x9a, XFRM_MODE_TRANSPORT, INNER_B, INNER_A);
    x->lifetime.hard_packet_limit = 1;
    EXPECT_EQ(xfrm_output(nullptr, datagram(x)), 0);
    EXPECT_EQ(xfrm_output(nullptr, datagram(x)), -EINVAL);
    EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace varnu::xfrmtest
