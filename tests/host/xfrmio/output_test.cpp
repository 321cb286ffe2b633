// IPsec output: one bundle element over a plain route, the outer header of each mode, the
// association's checks and counters, and the hand-off to the plain route's output.
#include "xfrm_fixture.h"

#include <net/ip_offload.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <net/protocol.h>
#include <net/xfrm_rcv.h>
#include <uapi/varnu/in6.h>

namespace varnu::xfrmtest {
namespace {

// Sends hand-built packets through xfrm_output on a bundle route whose child is a plain route,
// then inspects the bytes that come out. The plain route's output is record_output, so finished
// packets collect in `sent`, while pass_local counts passes through the family's local-send step.
// The bundle, the plain route and the ops table are fixture members that every send reuses, and
// the datagram builders point the bundle at an association before the packet is sent. Tests that
// loop over cases empty `sent` and drop their association themselves, so that each case starts
// fresh.
std::vector<skbuff*> sent;
int local_sends;

// Keeps the pointer instead of freeing the packet, so ownership moves to `sent`: whoever frees an
// entry must also clear the vector, or TearDown frees it a second time. The 0 is what the tests
// expect back from xfrm_output on success.
int record_output(net_namespace*, sock*, skbuff* skb)
{
    sent.push_back(skb);
    return 0;
}
// Returns 1 and leaves the packet alone, and the send then carries on to the route's output; the
// tests rely on packets still reaching record_output after this call.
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
        // Both routes share one ops table, so a later change to ops.family affects the bundle and
        // its child together. The count of 1 stands for the fixture's own hold on routes that are
        // members, not allocations.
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
        // The bundle is shared, so building a packet redirects any earlier packet still waiting to
        // be sent. Output each datagram before building one for another association.
        bundle.u.dst.ipsec_state = x;
        bundle.u.dst.header_room = u16(x->props.header_len);
        std::vector<u8> h = ipv4(IPPROTO_UDP, INNER_A, INNER_B, 28, tos);
        reinterpret_cast<ipv4_hdr*>(h.data())->frag_off = cpu_to_be16(frag_off);
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        // Headers are pushed in front of the data, so the room has to exist beforehand: a tunnel
        // needs 20 + 8 = 28 of these 128 bytes. After the 28-byte datagram, 100 of the 256 bytes
        // remain for the trailer.
        skb_reserve_room(skb, 128);
        memcpy(skb_put(skb, 20), h.data(), 20);
        memset(skb_put(skb, 8), 0x11, 8);
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, 20);
        skb->dev = &d0.dev;
        skb->hdr.proto = cpu_to_be16(ETH_P_IPV4);
        // No reference is taken on the bundle. The low bit, free because the route is aligned,
        // tags the pointer as borrowed, so that dropping the packet's route does not lower the
        // fixture's count.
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
    // IP header, null header, the 8 datagram bytes and a 2-byte trailer, 38 in all. The trailer's
    // last byte holds the protocol that the IP header gave up when it was changed to ESP.
    EXPECT_EQ(skb->len, 20u + 8 + 8 + 2);
    EXPECT_EQ(ip_hdr(skb)->protocol, IPPROTO_ESP);
    EXPECT_EQ(ip_hdr(skb)->daddr, INNER_B);
    const u8* h = skb->data + 20;
    EXPECT_EQ(get_unaligned_be32(h), 0x77u);
    EXPECT_EQ(get_unaligned_be32(h + 4), 1u);  // the first sequence number
    EXPECT_EQ(skb->data[skb->len - 1], IPPROTO_UDP);
    // The packet has left the bundle: its route is now the child, whose output recorded it.
    EXPECT_EQ(skb_dst(skb), &plain.dst);
    EXPECT_EQ(local_sends, 1);
    EXPECT_EQ(x->curlft.packets, 1u);
}

TEST_F(XfrmOutput, TunnelHeaderTosAndFragmentField)
{
    // The inner TOS 0xb8 | 3 = 0xbb carries congestion mark CE in its low two bits. Normally the
    // outer header gets 0xba, the same upper six bits with ECT(0); with the no-ECN flag both low
    // bits are cleared, giving 0xb8.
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
        // Taken off the list before the put, so the fixture's cleanup does not release it again.
        // The delete also matters because the next case adds an association with the same SPI and
        // addresses.
        states.pop_back();
        xfrm_state_delete(x);
        xfrm_state_put(x);
    }
}

TEST_F(XfrmOutput, ATunnelElementEndsTheStretchBeforeItIsApplied)
{
    // The chain is bundle, `next`, plain route. With two transport associations both transforms
    // run before local_send is called once; with a tunnel second, local_send is called after the
    // first transform and again after the tunnel's.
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
        // datagram() reserved room for the first association alone. Both headers go onto this
        // packet, so the bundle's figure must be their sum.
        bundle.u.dst.header_room = u16(first->props.header_len + second->props.header_len);
        EXPECT_EQ(xfrm_output(nullptr, skb), 0);
        EXPECT_EQ(xfrm_null.outputs, 2u);
        EXPECT_EQ(local_sends, c.local_sends);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(skb_dst(sent[0]), &plain.dst);
        // Both headers are on: the outer one names the second association.
        const u8* h = sent[0]->data + 20;
        // In transport mode the second header is inserted straight after the IP header, pushing
        // 0xa1 back to offset 28. In tunnel mode it follows a new outer IP header. Either way 0xa2
        // sits at offset 20.
        EXPECT_EQ(get_unaligned_be32(h), 0xa2u);
        // `next` lives on the stack, so the recorded packet must not keep a reference to it; for
        // the same reason bundle.child is pointed back at the plain route before the case ends.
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
    // One IP header remains, so the packet is 38 bytes, where tunnel mode would give 20 + 8 + 20 +
    // 8 + 2 = 58.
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
    // Set directly after the association was added as valid, so the send meets a state that
    // changed later. The zero transform count below shows that the check comes before any work on
    // the packet.
    x->walk.state = XFRM_STATE_EXPIRED;
    EXPECT_EQ(xfrm_output(nullptr, datagram(x)), -EINVAL);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(xfrm_null.outputs, 0u);
}

TEST_F(XfrmOutput, AHardPacketLimitStopsOutput)
{
    xfrm_state* x = add_state(0x9a, XFRM_MODE_TRANSPORT, INNER_B, INNER_A);
    // The first send uses up the allowance of one packet, and the second is refused before it
    // reaches the route's output.
    x->lifetime.hard_packet_limit = 1;
    EXPECT_EQ(xfrm_output(nullptr, datagram(x)), 0);
    EXPECT_EQ(xfrm_output(nullptr, datagram(x)), -EINVAL);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(XfrmOutput, ASegmentedPacketIsTransformedSegmentBySegment)
{
    // The IPv4 and UDP segmentation records, as the IPv4 start-up registers them.
    static bool offloads = ipv4_offload_init() == 0 && inet_offloads[IPPROTO_UDP];
    // The registration sits in a function-local static, so it runs once per process even if the
    // test is repeated.
    ASSERT_TRUE(offloads);
    // With a limit of 2, segments one and two are already out when the third is refused. The
    // caller gets -EINVAL although two packets were sent, and those stay sent.
    struct {
        const char* name;
        u64 hard_packets;  // the association's limit
        int want;
        size_t sent;
    } cases[] = {
        {"every segment gets its own header and number", XFRM_INF, 0, 3},
        {"a failing segment ends the remaining ones", 2, -EINVAL, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        xfrm_state* x = add_state(0xc1, XFRM_MODE_TRANSPORT, INNER_B, INNER_A);
        x->lifetime.hard_packet_limit = c.hard_packets;
        bundle.u.dst.ipsec_state = x;
        bundle.u.dst.header_room = u16(x->props.header_len);
        // 3 x 100 payload bytes in one UDP datagram, to be cut at 100.
        std::vector<u8> h = ipv4(IPPROTO_UDP, INNER_A, INNER_B, 20 + 8 + 300);
        skbuff* skb = alloc_skb(512, GFP_KERNEL);
        skb_reserve_room(skb, 128);
        memcpy(skb_put(skb, 20), h.data(), 20);
        u8* uh = skb_put(skb, 8);
        put_unaligned_be16(1000, uh);
        put_unaligned_be16(2000, uh + 2);
        put_unaligned_be16(308, uh + 4);
        put_unaligned_be16(0, uh + 6);
        u8* pl = skb_put(skb, 300);
        // Fills each 100-byte slice with its own number, 1, 2 or 3, so a segment's first payload
        // byte tells which slice it carries.
        for (unsigned i = 0; i < 300; i++)
            pl[i] = u8(i / 100 + 1);
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, 20);
        skb->dev = &d0.dev;
        skb->hdr.proto = cpu_to_be16(ETH_P_IPV4);
        skb->hdr.ip_summed = CSUM_PARTIAL;
        // Counted from the buffer's head, not from the data pointer, so it includes the reserved
        // room. The checksum field is then found csum_at bytes further on.
        skb->hdr.csum_from = u16(skb_transport_header(skb) - skb->head);
        skb->hdr.csum_at = offsetof(udp_header, check);
        skb_shinfo(skb)->gso_size = 100;
        skb_shinfo(skb)->gso_type = GSO_UDP_L4;
        skb_shinfo(skb)->gso_segs = 3;
        skb->dst_ref = reinterpret_cast<unsigned long>(&bundle.u.dst) | 1ul;
        EXPECT_EQ(xfrm_output(nullptr, skb), c.want);
        ASSERT_EQ(sent.size(), c.sent);
        for (size_t i = 0; i < sent.size(); i++) {
            SCOPED_TRACE(i);
            const u8* d = sent[i]->data;
            // Each segment is a complete datagram of 138 bytes with its own IP, null and UDP
            // headers and trailer. The association is new in each case, so numbering restarts at
            // 1.
            EXPECT_EQ(sent[i]->len, 20u + 8 + 8 + 100 + 2);
            EXPECT_EQ(d[9], IPPROTO_ESP);
            EXPECT_EQ(get_unaligned_be32(d + 20), 0xc1u);
            EXPECT_EQ(get_unaligned_be32(d + 24), u32(i + 1));  // numbered in order
            EXPECT_EQ(d[20 + 8 + 8], u8(i + 1));                 // the segment's own payload
            EXPECT_EQ(d[sent[i]->len - 1], IPPROTO_UDP);
            kfree_skb(sent[i]);
        }
        sent.clear();
        states.pop_back();
        xfrm_state_delete(x);
        xfrm_state_put(x);
    }
}

TEST_F(XfrmOutput, APartialChecksumIsCompletedBeforeTheTransform)
{
    xfrm_state* x = add_state(0xc2, XFRM_MODE_TRANSPORT, INNER_B, INNER_A);
    skbuff* skb = datagram(x);
    u8* uh = skb->data + 20;  // a UDP header and no payload
    put_unaligned_be16(8, uh + 4);
    u16 seed = 0x1234;
    put_unaligned_be16(seed, uh + 6);  // the pseudo-header sum the sender leaves for the device
    skb->hdr.ip_summed = CSUM_PARTIAL;
    skb->hdr.csum_from = u16(uh - skb->head);
    skb->hdr.csum_at = offsetof(udp_header, check);
    // Worked out before the send, which fills in the field and moves the bytes. The ports still
    // hold the 0x11 filler, so as big-endian words the sum is 0x1111 + 0x1111 + 0x0008 + 0x1234 =
    // 0x345e, and its complement is 0xcba1.
    u16 want = csum_fold(csum_partial(uh, 8, 0));
    EXPECT_EQ(xfrm_output(nullptr, skb), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(get_unaligned_be16(sent[0]->data + 20 + 8 + 6), want);
    // The sum must be finished by now: a device told to complete it later would be writing into a
    // payload the transform has already covered.
    EXPECT_NE(sent[0]->hdr.ip_summed, CSUM_PARTIAL);
}

// ---- IPv6 ----

class XfrmOutput6 : public XfrmOutput {
protected:
    dst_metric_block metrics{};
    static constexpr u8 A6 = 1, B6 = 2, TA6 = 3, TB6 = 4;  // last bytes of fd00::/8 addresses

    static xfrm_address addr6(u8 last)
    {
        xfrm_address a{};
        a.bytes[0] = 0xfd;
        a.bytes[15] = last;
        return a;
    }
    void SetUp() override
    {
        XfrmOutput::SetUp();
        ops.family = AF_INET6;  // the bundle carries IPv6
        ASSERT_EQ(xfrm6_state_register(), 0);
        ASSERT_EQ(xfrm_register_type(&xfrm_null_type, AF_INET6), 0);
        // Metric numbers start at 1, hence the - 1. The value 33 differs from the 64 in
        // datagram6's header, so the tunnel test can tell which of the two the outer header took.
        metrics.metrics[DST_METRIC_HOPLIMIT - 1] = 33;  // the child route's hop limit
        // The metrics word is a pointer with flags in its low bits; the flag marks the block as
        // read-only.
        plain.dst.metrics_word = reinterpret_cast<unsigned long>(&metrics) | DST_METRICS_READ_ONLY;
    }
    void TearDown() override
    {
        // The associations hold their type and family record until they are destroyed.
        for (xfrm_state* x : states) {
            xfrm_state_delete(x);
            xfrm_state_put(x);
        }
        states.clear();
        // Destruction is deferred, so each stage is drained in turn: pending RCU callbacks, the
        // collector, its queued work, then callbacks which that work may have queued.
        // Unregistering the type and the family record comes last, in the reverse order of SetUp.
        rcu_barrier();
        xfrm_flush_gc();
        workqueue_host_run_pending();
        rcu_barrier();
        xfrm_unregister_type(&xfrm_null_type, AF_INET6);
        xfrm6_state_unregister();
        XfrmOutput::TearDown();
    }
    xfrm_state* add_state6(u32 spi, u8 mode, u8 daddr, u8 saddr)
    {
        xfrm_state* x = xfrm_state_alloc(&init_net);
        EXPECT_NE(x, nullptr);
        x->id.daddr = addr6(daddr);
        x->id.spi = cpu_to_be32(spi);
        x->id.proto = IPPROTO_ESP;
        x->props.family = AF_INET6;
        x->props.mode = mode;
        x->props.saddr = addr6(saddr);
        x->props.replay_window = 32;
        x->selector.family = AF_INET6;
        // Needs the type and family record that SetUp registered. It must also run before
        // datagram6 reads props.header_len, which this helper does not set itself.
        EXPECT_EQ(xfrm_init_state(x), 0);
        EXPECT_EQ(xfrm_state_add(x), 0);
        states.push_back(x);
        return x;
    }
    // An IPv6 UDP datagram (8 payload bytes, traffic class `tc`, flow label 0x12345) through
    // the bundle; data at its header.
    skbuff* datagram6(xfrm_state* x, u8 tc = 0)
    {
        bundle.u.dst.ipsec_state = x;
        bundle.u.dst.header_room = u16(x->props.header_len);
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        skb_reserve_room(skb, 128);
        u8* h = skb_put(skb, 40);
        memset(h, 0, 40);
        // Version, traffic class and flow label share the first word: a class of 0xbb gives
        // 0x6bb12345. The payload length that follows is 16, the UDP header's 8 bytes plus 8 of
        // payload.
        put_unaligned_be32((6u << 28) | (u32(tc) << 20) | 0x12345, h);
        put_unaligned_be16(16, h + 4);
        h[6] = IPPROTO_UDP;
        h[7] = 64;
        xfrm_address a = addr6(A6), b = addr6(B6);
        memcpy(h + 8, a.bytes, 16);
        memcpy(h + 24, b.bytes, 16);
        memset(skb_put(skb, 16), 0x22, 16);
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, 40);
        skb->dev = &d0.dev;
        skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV6);
        skb->dst_ref = reinterpret_cast<unsigned long>(&bundle.u.dst) | 1ul;
        return skb;
    }
};

TEST_F(XfrmOutput6, TransportModeKeepsTheHeaderAndPatchesItsNextHeader)
{
    xfrm_state* x = add_state6(0xd1, XFRM_MODE_TRANSPORT, B6, A6);
    EXPECT_EQ(xfrm_output(nullptr, datagram6(x)), 0);
    ASSERT_EQ(sent.size(), 1u);
    const u8* d = sent[0]->data;
    EXPECT_EQ(sent[0]->data, skb_network_header(sent[0]));
    EXPECT_EQ(sent[0]->len, 40u + 8 + 16 + 2);
    EXPECT_EQ(d[6], IPPROTO_ESP);
    EXPECT_EQ(d[39], B6);  // the header itself is the sender's
    EXPECT_EQ(get_unaligned_be32(d + 40), 0xd1u);
    EXPECT_EQ(get_unaligned_be32(d + 44), 1u);
    EXPECT_EQ(d[48], 0x22);
    EXPECT_EQ(d[sent[0]->len - 1], IPPROTO_UDP);
    EXPECT_EQ(local_sends, 1);
}

TEST_F(XfrmOutput6, TunnelHeaderTrafficClassFlowLabelAndHopLimit)
{
    struct {
        const char* name;
        u8 inner_tc;
        u8 flags;
        u8 want_tc;
    } cases[] = {
        {"CE becomes ECT(0)", 0xb8 | 3, 0, 0xb8 | 2},
        {"no ECN", 0xb8 | 3, XFRM_STATE_NOECN, 0xb8},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        xfrm_state* x = add_state6(0xd2, XFRM_MODE_TUNNEL, TB6, TA6);
        x->props.flags |= c.flags;
        EXPECT_EQ(xfrm_output(nullptr, datagram6(x, c.inner_tc)), 0);
        ASSERT_EQ(sent.size(), 1u);
        const u8* d = sent[0]->data;
        EXPECT_EQ(sent[0]->len, 40u + 8 + 40 + 16 + 2);
        u32 first = get_unaligned_be32(d);
        EXPECT_EQ(first >> 28, 6u);
        // For the first case the outer word is 0x6ba12345; shifted by 20 it is 0x6ba, and the cast
        // to u8 drops the version, leaving 0xba.
        EXPECT_EQ(u8(first >> 20), c.want_tc);
        EXPECT_EQ(first & 0xfffff, 0x12345u);  // copied from the inner header
        EXPECT_EQ(d[6], IPPROTO_ESP);
        EXPECT_EQ(d[7], 33);                   // the child route's hop limit
        EXPECT_EQ(d[23], TA6);
        EXPECT_EQ(d[39], TB6);
        EXPECT_EQ(get_unaligned_be32(d + 40), 0xd2u);
        // The inner header starts at 40 + 8 = 48, and its byte 39 is the last of the destination
        // address. B6 there, against TB6 at offset 39, shows that the two headers keep separate
        // addresses.
        EXPECT_EQ(d[48 + 39], B6);  // the inner header, intact, after the null header
        EXPECT_EQ(d[sent[0]->len - 1], IPPROTO_IPV6);
        kfree_skb(sent[0]);
        sent.clear();
        states.pop_back();
        xfrm_state_delete(x);
        xfrm_state_put(x);
    }
}

}  // namespace
}  // namespace varnu::xfrmtest
