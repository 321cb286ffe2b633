// Bundles end to end on the host: the output lookup resolves a policy's templates, builds the
// chain of elements with the real family operations, and a packet sent on it leaves through
// the null transform and the plain route; the check rejects a bundle whose association or
// policy moved on; placeholders queue and release or purge their packets; a departing device
// hands the elements to loopback.
#include "xfrm_fixture.h"

#include "../xfrmpol/bundle_family.h"

#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/xfrm_rcv.h>
#include <varnu/jiffies.h>
#include <varnu/preempt.h>
#include <varnu/timer.h>

namespace varnu::xfrmtest {
namespace {

// The last byte of an address, which `a6` expands to the full 16 bytes.
constexpr u8 OUTER6_B = 2;  // 2001::2, the IPv6 tunnel's far end
constexpr u8 OUTER6_A = 1;
constexpr u8 INNER6_A = 0x11;
constexpr u8 INNER6_B = 0x22;

class XfrmBundle : public XfrmTest {
protected:
    test_bundle_family fam4{2};
    test_bundle_family fam6{10};
    bare_dev lo{"lo"};
    // Counts the references held on the loopback device; it starts at 0 and TearDown expects 0
    // again, so an element left on loopback shows up there.
    int lo_refs = 0;
    inet6_dev idev6{};
    inet6_dev lo_idev6{};
    net_device* saved_lo = nullptr;

    // The cache must exist before the first lookup allocates a bundle element, and it is shared by
    // the whole suite.
    static void SetUpTestSuite() { ASSERT_EQ(xfrm_bundle_cache_init(), 0); }

    void SetUp() override
    {
        XfrmTest::SetUp();
        timer_wheel_boot_init();  // the wheel's clock at the case's jiffies
        bundle_sent.clear();
        bundle_local_sends = 0;
        // The real IPv4 output steps behind the fixture's record, and the IPv6 record.
        afinfo4.output = xfrm4_output;
        afinfo4.output_finish = xfrm4_output_finish;
        afinfo4.extract_output = xfrm4_extract_output;
        ASSERT_EQ(xfrm6_state_register(), 0);
        ASSERT_EQ(xfrm_register_type(&xfrm_null_type, AF_INET6), 0);
        fam4.install(&init_net);
        fam6.install(&init_net);
        lo.dev.ifindex = 1;
        lo.dev.namespace_ = &init_net;
        lo.dev.ref_count = &lo_refs;
        // Elements of a departing device move to the namespace's loopback device, so the test puts
        // its own counted one there and restores the old one in TearDown.
        saved_lo = init_net.loopback_dev;
        init_net.loopback_dev = &lo.dev;
        for (auto [idev, dev] : {std::pair{&idev6, &d0.dev}, std::pair{&lo_idev6, &lo.dev}}) {
            // One reference belongs to the fixture; TearDown expects exactly that one, so an IPv6
            // bundle that keeps or drops one too many is noticed.
            atomic_set(&idev->refs, 1);
            idev->net_dev = dev;
            idev->conf.hop_limit = 64;
            dev->ip6_state = idev;
        }
        // By default a flow without an association is refused at once; the cases about queueing
        // and waiting set this to 0 themselves.
        init_net.xfrm.sysctl_larval_drop = 1;
    }

    void TearDown() override
    {
        // Sent packets still hold their routes, so they are freed before the references are
        // counted.
        for (skbuff* s : bundle_sent)
            kfree_skb(s);
        bundle_sent.clear();
        (void)xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);  // -ESRCH when none is left
        // Elements are freed after a grace period, so the counts below are right only once the
        // deferred work has run, and the families must stay installed until then.
        settle();
        fam4.remove(&init_net);
        fam6.remove(&init_net);
        EXPECT_EQ(lo_refs, 0);
        EXPECT_EQ(atomic_read(&idev6.refs), 1) << "IPv6 device state references left";
        EXPECT_EQ(atomic_read(&lo_idev6.refs), 1);
        d0.dev.ip6_state = nullptr;
        init_net.loopback_dev = saved_lo;
        xfrm_unregister_type(&xfrm_null_type, AF_INET6);
        xfrm6_state_unregister();
        // The fixture's associations first, then those the key manager added and larval ones.
        for (xfrm_state* x : states) {
            // Deleting takes the association out of the tables; the put then gives up the
            // reference that `states` stood for.
            xfrm_state_delete(x);
            xfrm_state_put(x);
        }
        states.clear();
        (void)xfrm_state_flush(&init_net, IPSEC_PROTO_ANY, false, true);
        XfrmTest::TearDown();
    }

    // The second barrier is needed because work that runs in between may queue further RCU
    // callbacks.
    static void settle()
    {
        rcu_barrier();
        workqueue_host_run_pending();
        rcu_barrier();
    }

    // The timer softirq at every one of the next `n` jiffies, as the clock would run it.
    static void run_timers(unsigned n)
    {
        // One tick at a time, so that timers expire in the order a real clock would bring. The
        // softirq count is raised around the call so that the handler finds itself in the context
        // it expects.
        for (unsigned i = 0; i < n; i++) {
            jiffies++;
            preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
            timer_wheel_softirq(nullptr);
            preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
        }
    }

    test_bundle_family& fam(u16 family) { return family == AF_INET ? fam4 : fam6; }

    // An output policy for traffic from `src` to `dst` (host prefixes) with one ESP template.
    xfrm_policy* add_policy(u16 family, const xfrm_address& from, const xfrm_address& to, u8 mode,
                            const xfrm_address& tdst = {}, const xfrm_address& tsrc = {}, int ntmpl = 1)
    {
        xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        p->family = family;
        p->selector.family = family;
        p->selector.daddr = to;
        p->selector.saddr = from;
        // Full-length prefixes, 32 or 128 bits, so the policy matches this one pair of addresses.
        p->selector.prefixlen_d = p->selector.prefixlen_s = family == AF_INET ? 32 : 128;
        p->action = XFRM_POLICY_ALLOW;
        p->xfrm_nr = u8(ntmpl);
        for (int i = 0; i < ntmpl; i++) {
            // Templates all get the same mode and addresses; a caller that wants a mixed chain
            // changes them afterwards.
            xfrm_template* t = &p->xfrm_vec[i];
            t->id.proto = IPPROTO_ESP;
            t->mode = mode;
            t->encap_family = family;
            // All bits set: no algorithm is ruled out by the template.
            t->aalgos = t->ealgos = t->calgos = ~0u;
            if (mode == XFRM_MODE_TUNNEL) {
                t->id.daddr = tdst;
                t->saddr = tsrc;
            }
        }
        EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, false), 0);
        // Gives up the reference from the allocation. The pointer returned is borrowed from the
        // policy table and is good until the policy is flushed.
        xfrm_pol_put(p);
        return p;
    }

    // Takes whole IPv6 addresses and the SPI in host byte order. The association goes into
    // `states`, from which TearDown deletes and releases it, so callers must not put the pointer
    // themselves.
    xfrm_state* add_state6(u32 spi, u8 mode, const xfrm_address& daddr, const xfrm_address& saddr)
    {
        xfrm_state* x = xfrm_state_alloc(&init_net);
        EXPECT_NE(x, nullptr);
        x->id.daddr = daddr;
        x->id.spi = cpu_to_be32(spi);
        x->id.proto = IPPROTO_ESP;
        x->props.family = AF_INET6;
        x->props.mode = mode;
        x->props.saddr = saddr;
        x->props.replay_window = 32;
        x->selector.family = AF_INET6;
        // Has to come before the add: it settles the transform and the header length, and once
        // added the association can be found by lookups.
        EXPECT_EQ(xfrm_init_state(x), 0);
        EXPECT_EQ(xfrm_state_add(x), 0);
        states.push_back(x);
        return x;
    }

    // The ports stay 0 from the initialisation, in agreement with the zeroed UDP header that
    // `datagram` writes.
    static xfrm_flow flow_of(u16 family, const xfrm_address& from, const xfrm_address& to)
    {
        xfrm_flow fl{};
        if (family == AF_INET) {
            fl.v4.saddr = from.a4;
            fl.v4.daddr = to.a4;
            fl.v4.protocol = IPPROTO_UDP;
        } else {
            memcpy(fl.v6.saddr, from.bytes, 16);
            memcpy(fl.v6.daddr, to.bytes, 16);
            fl.v6.protocol = IPPROTO_UDP;
        }
        return fl;
    }

    // The lookup for the flow, starting from `orig` (one reference handed to it).
    dst* lookup(u16 family, test_route* orig, const xfrm_address& from, const xfrm_address& to, int flags = 0)
    {
        xfrm_flow fl = flow_of(family, from, to);
        // The lookup consumes a reference whether it succeeds or fails. Taking one here leaves the
        // route's own reference untouched, so the tests can count from 1.
        dst_hold(orig->d());
        return xfrm_lookup(&init_net, orig->d(), &fl, nullptr, flags);
    }

    // A UDP datagram (ports 0, as in the lookups' flows: the key manager's answer carries the
    // flow's selector) routed by `d` (a counted reference of its own).
    skbuff* datagram(u16 family, dst* d, const xfrm_address& from, const xfrm_address& to)
    {
        skbuff* skb = alloc_skb(384, GFP_KERNEL);
        // Room in front of the packet for the headers that the elements push.
        skb_reserve_room(skb, 192);
        if (family == AF_INET) {
            // Of the built packet the 20 header bytes alone are copied; the 8 bytes of UDP header
            // follow below for both families.
            std::vector<u8> h = ipv4(IPPROTO_UDP, from.a4, to.a4, 28);
            memcpy(skb_put(skb, 20), h.data(), 20);
            skb->hdr.proto = cpu_to_be16(ETH_P_IPV4);
        } else {
            u8* h = static_cast<u8*>(skb_put(skb, 40));
            memset(h, 0, 40);
            h[0] = 0x60;
            h[5] = 16;  // payload length
            h[6] = IPPROTO_UDP;
            h[7] = 64;
            memcpy(h + 8, from.bytes, 16);
            memcpy(h + 24, to.bytes, 16);
            skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV6);
        }
        unsigned nh = family == AF_INET ? 20 : 40;
        memset(skb_put(skb, 8), 0, 8);
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, int(nh));
        skb->dev = &d0.dev;
        // The packet owns this reference and stores the route as an integer in `dst_ref`, so the
        // caller can release its own `d` while packets are still queued.
        dst_hold(d);
        skb->dst_ref = reinterpret_cast<unsigned long>(d);
        return skb;
    }

    static int send(dst* d, skbuff* skb) { return d->output_fn(&init_net, nullptr, skb); }
};

TEST_F(XfrmBundle, TransportAndTunnelBundlesCarryAPacketOutThroughTheChain)
{
    struct bundle_case {
        const char* name;
        u16 family;
        u8 mode;
    };
    const bundle_case cases[] = {
        {"IPv4 transport", AF_INET, XFRM_MODE_TRANSPORT},
        {"IPv4 tunnel", AF_INET, XFRM_MODE_TUNNEL},
        {"IPv6 transport", AF_INET6, XFRM_MODE_TRANSPORT},
        {"IPv6 tunnel", AF_INET6, XFRM_MODE_TUNNEL},
    };
    // Raised before use, so the four cases get 0x301 to 0x304 and the SPI in a packet shows which
    // association sent it.
    u32 spi = 0x300;
    for (const bundle_case& c : cases) {
        SCOPED_TRACE(c.name);
        bool v4 = c.family == AF_INET;
        bool tunnel = c.mode == XFRM_MODE_TUNNEL;
        xfrm_address from = v4 ? a4(INNER_A) : a6(INNER6_A), to = v4 ? a4(INNER_B) : a6(INNER6_B);
        xfrm_address osrc = v4 ? a4(HOST_A) : a6(OUTER6_A), odst = v4 ? a4(HOST_B) : a6(OUTER6_B);
        test_route* plain = fam(c.family).add_route(&d0.dev, to);
        // Transport mode keeps the original destination, so one route plays both parts; a tunnel
        // needs a second route to its far end.
        test_route* outer = tunnel ? fam(c.family).add_route(&d0.dev, odst, osrc) : plain;
        add_policy(c.family, from, to, c.mode, odst, osrc);
        // A transport association is found by the packet's own addresses, a tunnel's by those of
        // its two ends.
        xfrm_state* x = v4 ? add_state(++spi, c.mode, tunnel ? HOST_B : INNER_B, tunnel ? HOST_A : INNER_A)
                           : add_state6(++spi, c.mode, tunnel ? odst : to, tunnel ? osrc : from);

        dst* b = lookup(c.family, plain, from, to);
        ASSERT_FALSE(IS_ERR(b)) << PTR_ERR(b);
        ASSERT_NE(b, plain->d());
        EXPECT_EQ(b->ipsec_state, x);
        EXPECT_EQ(xfrm_dst_child(b), outer->d()) << "the association's route ends the chain";
        EXPECT_EQ(xfrm_dst_path(b), outer->d());
        EXPECT_EQ(b->netdev, &d0.dev);
        EXPECT_EQ(b->header_room, x->props.header_len);
        EXPECT_EQ(b->trailer_room, XFRM_NULL_TRAILER_LEN);
        EXPECT_EQ(bool(b->flags & DST_XFRM_TUNNEL), tunnel);
        EXPECT_EQ(dst_path_mtu(b), xfrm_state_mtu(x, 1500));
        // The caller's reference is consumed; the element holds its route, and its child when
        // that is the same route (transport).
        EXPECT_EQ(plain->refs(), tunnel ? 2 : 3);
        EXPECT_EQ(outer->refs(), tunnel ? 2 : 3);
        EXPECT_EQ(b->family_ops->revalidate(b, 0), b);

        ASSERT_EQ(send(b, datagram(c.family, b, from, to)), 0);
        ASSERT_EQ(bundle_sent.size(), 1u);
        skbuff* out = bundle_sent[0];
        // The packet has left the element and carries the plain route at the end of the chain.
        EXPECT_EQ(skb_dst(out), outer->d());
        const u8* h = skb_network_header(out);
        unsigned hl = v4 ? 20 : 40;
        // The protocol is byte 9 of an IPv4 header and byte 6 of an IPv6 one; the destination
        // starts at byte 16 or 24.
        EXPECT_EQ(h[v4 ? 9 : 6], IPPROTO_ESP);
        EXPECT_EQ(memcmp(h + (v4 ? 16 : 24), (tunnel ? odst : to).bytes, v4 ? 4 : 16), 0) << "outer destination";
        // The ESP header starts right after the IP header: four bytes of SPI, then the sequence
        // number, 1 for the first packet.
        EXPECT_EQ(get_unaligned_be32(h + hl), spi);
        EXPECT_EQ(get_unaligned_be32(h + hl + 4), 1u);
        // The null transform leaves the trailer readable, and its last byte names what was
        // wrapped: a whole IP packet in a tunnel, UDP in transport mode.
        EXPECT_EQ(out->data[out->len - 1], tunnel ? (v4 ? IPPROTO_IPIP : IPPROTO_IPV6) : IPPROTO_UDP);
        // For an IPv4 tunnel that is 20 outer + ESP header + 20 inner + 8 UDP + trailer; transport
        // mode has no inner header.
        EXPECT_EQ(out->len, hl + XFRM_NULL_HDR_LEN + (tunnel ? hl : 0) + 8 + XFRM_NULL_TRAILER_LEN);
        EXPECT_EQ(x->curlft.packets, 1u);

        // The packet and the bundle both hold routes and the policy may still refer to the bundle,
        // so all three go, and deferred frees run, before the counts can return to their start.
        kfree_skb(out);
        bundle_sent.clear();
        dst_release(b);
        EXPECT_EQ(xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false), 0);
        settle();
        EXPECT_EQ(fam(c.family).ops.entry_count, 0);
        EXPECT_EQ(plain->refs(), 1);
        EXPECT_EQ(outer->refs(), 1);
    }
}

// An IPv4 tunnel bundle of one association over d0, for the cases below.
class XfrmBundleTunnel : public XfrmBundle {
public:
    // Public, because the lambdas of the check cases reach the fixture through an
    // `XfrmBundleTunnel*`, which gives no access to protected members of the base.
    net_device* dev0() { return &d0.dev; }
    test_route* plain = nullptr;
    test_route* outer = nullptr;
    xfrm_policy* pol = nullptr;
    // Null until a case adds an association; the queueing and larval cases depend on starting
    // without one.
    xfrm_state* x = nullptr;

    void SetUp() override
    {
        XfrmBundle::SetUp();
        plain = fam4.add_route(&d0.dev, a4(INNER_B));
        outer = fam4.add_route(&d0.dev, a4(HOST_B), a4(HOST_A));
        pol = add_policy(AF_INET, a4(INNER_A), a4(INNER_B), XFRM_MODE_TUNNEL, a4(HOST_B), a4(HOST_A));
    }
    dst* tunnel_lookup(int flags = 0) { return lookup(AF_INET, plain, a4(INNER_A), a4(INNER_B), flags); }
    // Gives back `b` itself while it is usable and null once it must be looked up again.
    static dst* check(dst* b) { return b->family_ops->revalidate(b, 0); }
};

TEST_F(XfrmBundleTunnel, CheckRejectsABundleWhoseAssociationPolicyOrRouteMovedOn)
{
    x = add_state(0x401, XFRM_MODE_TUNNEL, HOST_B, HOST_A);
    struct check_case {
        const char* name;
        void (*spoil)(XfrmBundleTunnel* t);
        // Null for the generation cases: a new bundle records the generation as it is now, so
        // nothing has to be undone for it to pass.
        void (*mend)(XfrmBundleTunnel* t);
    };
    const check_case cases[] = {
        {"the association expired",
         [](XfrmBundleTunnel* t) { t->x->walk.state = XFRM_STATE_EXPIRED; },
         [](XfrmBundleTunnel* t) { t->x->walk.state = XFRM_STATE_VALID; }},
        {"the association's generation moved",
         [](XfrmBundleTunnel* t) { t->x->genid++; }, nullptr},
        {"the policy's generation moved",
         [](XfrmBundleTunnel* t) { atomic_inc(&t->pol->genid); }, nullptr},
        {"the association's route is stale",
         [](XfrmBundleTunnel* t) { t->outer->valid = false; },
         [](XfrmBundleTunnel* t) { t->outer->valid = true; }},
        {"the device went down",
         [](XfrmBundleTunnel* t) { clear_bit(DEV_STATE_START, &t->dev0()->state); },
         [](XfrmBundleTunnel* t) { set_bit(DEV_STATE_START, &t->dev0()->state); }},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.name);
        dst* b = tunnel_lookup();
        ASSERT_FALSE(IS_ERR(b)) << PTR_ERR(b);
        EXPECT_EQ(check(b), b);
        c.spoil(this);
        EXPECT_EQ(check(b), nullptr);
        // Repairs come before the fresh lookup, which could not build a usable bundle on an
        // expired association, a stale route or a device that is down.
        if (c.mend)
            c.mend(this);
        // A fresh lookup builds a new bundle that passes.
        dst* fresh = tunnel_lookup();
        ASSERT_FALSE(IS_ERR(fresh)) << PTR_ERR(fresh);
        // `b` is still held here, so its memory cannot have been reused and a different address
        // does mean a new bundle.
        EXPECT_NE(fresh, b);
        EXPECT_EQ(check(fresh), fresh);
        dst_release(b);
        dst_release(fresh);
    }
}

TEST_F(XfrmBundleTunnel, CheckRecomputesTheMtuWhenTheRouteMtuChanges)
{
    x = add_state(0x402, XFRM_MODE_TUNNEL, HOST_B, HOST_A);
    dst* b = tunnel_lookup();
    ASSERT_FALSE(IS_ERR(b)) << PTR_ERR(b);
    EXPECT_EQ(dst_path_mtu(b), xfrm_state_mtu(x, 1500));
    // The route takes its MTU from the device, so the next check finds a value other than the one
    // the bundle was built with.
    d0.dev.mtu = 1400;
    EXPECT_EQ(check(b), b) << "an MTU change does not end the bundle";
    EXPECT_EQ(dst_path_mtu(b), xfrm_state_mtu(x, 1400));
    d0.dev.mtu = 1500;
    dst_release(b);
}

// What the path's neighbour confirmation was asked for.
u32 confirmed_next_hop;
void record_confirm(const dst*, const void* daddr)
{
    // Copies the 4 bytes of an IPv4 address, so it suits the routes of `fam4` and no IPv6 ones.
    memcpy(&confirmed_next_hop, daddr, 4);
}

TEST_F(XfrmBundleTunnel, NeighbourConfirmationGoesToThePathWithTheTunnelsFarEnd)
{
    x = add_state(0x403, XFRM_MODE_TUNNEL, HOST_B, HOST_A);
    // Set on the operations of the plain routes, below the bundle's own, so it sees the address
    // after the bundle has replaced it.
    fam4.route_ops.confirm_next_hop = record_confirm;
    dst* b = tunnel_lookup();
    ASSERT_FALSE(IS_ERR(b)) << PTR_ERR(b);
    confirmed_next_hop = 0;
    u32 inner = INNER_B;
    b->family_ops->confirm_next_hop(b, &inner);
    EXPECT_EQ(confirmed_next_hop, HOST_B) << "not the inner destination";
    dst_release(b);
}

TEST_F(XfrmBundleTunnel, QueueModeHoldsAtMost101PacketsAndSendsThemWhenTheAssociationAppears)
{
    // With larval drop off, a lookup that finds no association may return a placeholder that holds
    // packets.
    init_net.xfrm.sysctl_larval_drop = 0;
    xfrm_null_km_register();
    // The key manager will answer a request by adding an association with the SPI below, once the
    // pending work runs.
    xfrm_null_km.answer = true;
    xfrm_null_km.next_spi = 0x500;

    dst* ph = tunnel_lookup(XFRM_LOOKUP_QUEUE);
    ASSERT_FALSE(IS_ERR(ph)) << PTR_ERR(ph);
    EXPECT_TRUE(ph->flags & DST_XFRM_QUEUE);
    EXPECT_EQ(ph->ipsec_state, nullptr);
    EXPECT_EQ(xfrm_dst_path(ph), plain->d());
    // One request for the flow, made by the lookup.
    EXPECT_EQ(xfrm_null_km.acquires, 1u);
    EXPECT_EQ(check(ph), ph) << "a queueing placeholder stays valid while its route does";
    // The queue takes packets 0 to 100; the next one, the 102nd, gets -EAGAIN and leaves the
    // length at 101.
    for (int i = 0; i < 101; i++)
        ASSERT_EQ(send(ph, datagram(AF_INET, ph, a4(INNER_A), a4(INNER_B))), 0) << "packet " << i;
    EXPECT_EQ(send(ph, datagram(AF_INET, ph, a4(INNER_A), a4(INNER_B))), -EAGAIN);
    EXPECT_EQ(pol->polq.hold_queue.qlen, 101u);
    // Still the first wait: further packets do not lengthen it.
    EXPECT_EQ(pol->polq.timeout, XFRM_QUEUE_TMO_MIN);
    // The queue hangs on the policy and the packets hold their own references to the placeholder,
    // so nothing is lost here.
    dst_release(ph);

    // The key manager answers; the queue's timer finds the association and sends everything.
    workqueue_host_run_pending();
    EXPECT_EQ(xfrm_null_km.last_add_error, 0);
    run_timers(XFRM_QUEUE_TMO_MIN - 1);
    EXPECT_EQ(pol->polq.hold_queue.qlen, 101u) << "not before the first wait";
    run_timers(2);  // the wheel runs a timer at the tick after its expiry
    EXPECT_EQ(pol->polq.hold_queue.qlen, 0u);
    EXPECT_EQ(pol->polq.timeout, 0u);
    ASSERT_EQ(bundle_sent.size(), 101u);
    for (skbuff* out : bundle_sent) {
        EXPECT_EQ(skb_dst(out), outer->d());
        EXPECT_EQ(ip_hdr(out)->protocol, IPPROTO_ESP);
        EXPECT_EQ(ip_hdr(out)->daddr, HOST_B);
        // The SPI behind the 20-byte header is the key manager's, so the packets were routed again
        // and did not leave by the placeholder's plain route.
        EXPECT_EQ(get_unaligned_be32(skb_network_header(out) + 20), 0x500u);
    }
    // The sequence number sits 4 bytes after the SPI. Its being 101 on the last packet means that
    // the queue was sent through one association without gaps.
    EXPECT_EQ(get_unaligned_be32(skb_network_header(bundle_sent.back()) + 24), 101u) << "numbered in order";
    xfrm_null_km_unregister();
}

TEST_F(XfrmBundleTunnel, QueuePurgesAfterTheTimerDoubledPast15000Ticks)
{
    init_net.xfrm.sysctl_larval_drop = 0;
    dst* ph = tunnel_lookup(XFRM_LOOKUP_QUEUE);
    ASSERT_FALSE(IS_ERR(ph)) << PTR_ERR(ph);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(send(ph, datagram(AF_INET, ph, a4(INNER_A), a4(INNER_B))), 0);
    dst_release(ph);

    // Every wait the queue's timer took, until the queue is gone.
    std::vector<unsigned long> waits = {pol->polq.timeout};
    unsigned long start = jiffies;
    // The bound ends the test if the queue is never purged; the waits expected add up to 51175
    // ticks, well below it.
    while (pol->polq.hold_queue.qlen && jiffies - start < 100000) {
        run_timers(1);
        if (pol->polq.timeout && pol->polq.timeout != waits.back())
            waits.push_back(pol->polq.timeout);
    }
    // Doubling from 25: at 12800 the limit of 15000 is not reached, so one more wait of 25600
    // follows, and the purge comes when that one ends.
    const std::vector<unsigned long> want = {25, 50, 100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600};
    EXPECT_EQ(waits, want);
    unsigned long total = 0;
    for (unsigned long w : want)
        total += w;
    EXPECT_GE(jiffies - start, total) << "no wait cut short";
    EXPECT_LE(jiffies - start, total + total / 8) << "the wheel's lateness stays within its granularity";
    EXPECT_EQ(pol->polq.hold_queue.qlen, 0u);
    EXPECT_EQ(pol->polq.timeout, 0u);
    // Purged packets are dropped, not sent in the clear by the plain route.
    EXPECT_TRUE(bundle_sent.empty());
}

TEST_F(XfrmBundleTunnel, LarvalDropRefusesAndWithoutQueueModeTheFlowWaits)
{
    struct larval_case {
        const char* name;
        int larval_drop;
        int flags;
        long err;
    };
    const larval_case cases[] = {
        {"larval drop on", 1, XFRM_LOOKUP_QUEUE, -EREMOTE},
        {"larval drop off, not queueing", 0, 0, -EAGAIN},
    };
    for (const larval_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Larval drop wins over the wish to queue: the first case asks for a queue and is refused
        // all the same.
        init_net.xfrm.sysctl_larval_drop = c.larval_drop;
        EXPECT_EQ(PTR_ERR(tunnel_lookup(c.flags)), c.err);
        EXPECT_EQ(plain->refs(), 1) << "the caller's reference consumed";
    }
}

TEST_F(XfrmBundle, DeviceDownMovesTheElementsAfterTheFirstToLoopback)
{
    struct ifdown_case {
        const char* name;
        u16 family;
    };
    const ifdown_case cases[] = {{"IPv4", AF_INET}, {"IPv6", AF_INET6}};
    u32 spi = 0x600;
    for (const ifdown_case& c : cases) {
        SCOPED_TRACE(c.name);
        bool v4 = c.family == AF_INET;
        xfrm_address from = v4 ? a4(INNER_A) : a6(INNER6_A), to = v4 ? a4(INNER_B) : a6(INNER6_B);
        xfrm_address osrc = v4 ? a4(HOST_A) : a6(OUTER6_A), odst = v4 ? a4(HOST_B) : a6(OUTER6_B);
        test_route* plain = fam(c.family).add_route(&d0.dev, to);
        fam(c.family).add_route(&d0.dev, odst, osrc);
        // Two templates: transport inside, tunnel outside; two elements.
        xfrm_policy* p = add_policy(c.family, from, to, XFRM_MODE_TRANSPORT, {}, {}, 2);
        // Both templates were made for transport mode; the outer one is turned into a tunnel
        // before any lookup has used the policy.
        p->xfrm_vec[1].mode = XFRM_MODE_TUNNEL;
        p->xfrm_vec[1].id.daddr = odst;
        p->xfrm_vec[1].saddr = osrc;
        if (v4) {
            add_state(++spi, XFRM_MODE_TRANSPORT, INNER_B, INNER_A);
            add_state(++spi, XFRM_MODE_TUNNEL, HOST_B, HOST_A);
        } else {
            add_state6(++spi, XFRM_MODE_TRANSPORT, to, from);
            add_state6(++spi, XFRM_MODE_TUNNEL, odst, osrc);
        }
        dst* b = lookup(c.family, plain, from, to);
        ASSERT_FALSE(IS_ERR(b)) << PTR_ERR(b);
        // The chain runs from the transport element `b` to the tunnel element `second` and then to
        // the route to the tunnel's far end.
        dst* second = xfrm_dst_child(b);
        ASSERT_NE(second, nullptr);
        ASSERT_NE(second->ipsec_state, nullptr);
        // The first element must leave room for the headers of the whole chain, the second just
        // for its own.
        EXPECT_EQ(b->header_room, b->ipsec_state->props.header_len + second->ipsec_state->props.header_len);
        EXPECT_EQ(second->header_room, second->ipsec_state->props.header_len);
        // Compared below as a difference, since other holders of the device are counted as well:
        // moving the second element takes one reference from d0 and gives one to loopback.
        int d0_before = dev_refs;
        b->family_ops->device_down(b, &d0.dev, 1);
        EXPECT_EQ(b->netdev, &d0.dev) << "the first element is its holder's to move";
        EXPECT_EQ(second->netdev, &lo.dev);
        EXPECT_EQ(lo_refs, 1);
        EXPECT_EQ(dev_refs, d0_before - 1);
        if (!v4) {
            // The IPv6 device state is handled apart from the device: it moves to loopback's on
            // both elements, the first one included.
            EXPECT_EQ(xfrm_bundle_of(b)->u.rt6.rt6i_idev, &lo_idev6);
            EXPECT_EQ(xfrm_bundle_of(second)->u.rt6.rt6i_idev, &lo_idev6);
        }
        // Releasing the first element frees the second through the chain, and with it the
        // reference to loopback, but not before the deferred work has run.
        dst_release(b);
        settle();
        EXPECT_EQ(lo_refs, 0) << "released with the element";
        EXPECT_EQ(xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false), 0);
    }
}

}  // namespace
}  // namespace varnu::xfrmtest
