// ICMP: echo replies, the errors that are never sent (about errors, later fragments,
// link-layer broadcasts, broadcast routes), the global bucket with fragmentation needed exempt,
// and what receive refuses.
#include "ipout_fixture.h"

#include <net/xfrm_policy.h>

#include "../../../net/xfrm/xfrm_policy_internal.h"

namespace ipouttest {
namespace {

using IcmpTest = Fixture;

constexpr u32 PEER = addr(10, 0, 0, 2);

bytes echo_request(u16 id, u16 seq, const bytes& data)
{
    // The shift binds tighter than the or: identifier 0x4242 and sequence 7 give 0x42420007, which
    // icmp_message stores big-endian at bytes 4 to 7.
    return icmp_message(ICMP_MSG_ECHO_REQUEST, 0, u32(id) << 16 | seq, data);
}

TEST_F(IcmpTest, EchoRequestGetsAnEchoReplyWithTheSameIdentifierAndData)
{
    bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // odd length: the checksum's last byte
    bytes req = ipv4_packet(PEER, local_addr, 1, 64, false, echo_request(0x4242, 7, data));
    // The buffer is handed over: icmp_receive frees it, while the route is only borrowed.
    // Fixture::TearDown checks that the route's count is still 1.
    EXPECT_EQ(icmp_receive(delivered(req, &local_in.rt)), 0);
    ASSERT_EQ(icmp_out.size(), 1u);
    const sent_icmp& r = icmp_out[0];
    EXPECT_EQ(r.type(), ICMP_MSG_ECHO_REPLY);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.rest(), 0x42420007u);
    EXPECT_EQ(r.body(), data);
    EXPECT_TRUE(r.checksums_ok());
    EXPECT_EQ(r.ip()->saddr, local_addr);
    EXPECT_EQ(r.ip()->daddr, PEER);
    EXPECT_EQ(r.ip()->protocol, 1);
    EXPECT_EQ(r.via, PEER) << "the reply takes the on-link route back to the sender";
    EXPECT_EQ(icmp_stats().in_msgs, 1u);
    EXPECT_EQ(icmp_stats().in_type[ICMP_MSG_ECHO_REQUEST], 1u);
    EXPECT_EQ(icmp_stats().out_type[ICMP_MSG_ECHO_REPLY], 1u);
    EXPECT_EQ(icmp_stats().in_errors, 0u);
}

// One row of settings with the expected outcome. A request dropped by ignore_all is not an error,
// while a refused broadcast raises in_errors by one.
struct echo_case {
    const char* name;
    u32 route_flags;
    int ignore_all;
    int ignore_broadcasts;
    bool answered;
    u64 in_errors;
};

TEST_F(IcmpTest, EchoSettingsAndBroadcastRoutes)
{
    const echo_case cases[] = {
        {"unicast", ROUTE_F_LOCAL, 0, 1, true, 0},
        {"ignore all", ROUTE_F_LOCAL, 1, 1, false, 0},
        {"broadcast, ignored by default", ROUTE_F_LOCAL | ROUTE_F_BROADCAST, 0, 1, false, 1},
        {"broadcast answered when asked", ROUTE_F_LOCAL | ROUTE_F_BROADCAST, 0, 0, true, 0},
    };
    for (const echo_case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one fixture, so the captured messages and the error count start from zero
        // in each; otherwise a row would be judged by what earlier ones left.
        icmp_out.clear();
        init_net.ipv4.icmp_stats->in_errors = 0;
        init_net.ipv4.sysctl_icmp_echo_ignore_all = c.ignore_all;
        init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts = c.ignore_broadcasts;
        // The route's flags alone make a request a broadcast here; every row sends to the same
        // unicast local_addr.
        local_in.rt.route_flags = c.route_flags;
        bytes req = ipv4_packet(PEER, local_addr, 1, 64, false, echo_request(1, 1, {9, 9}));
        icmp_receive(delivered(req, &local_in.rt));
        EXPECT_EQ(icmp_out.size(), c.answered ? 1u : 0u);
        EXPECT_EQ(icmp_stats().in_errors, c.in_errors);
    }
}

struct refuse_case {
    const char* name;
    bytes message;
    u64 csum_errors;
};

TEST_F(IcmpTest, ReceiveCountsBadMessagesAndDropsThem)
{
    bytes bad_sum = echo_request(1, 1, {1, 2, 3});
    // Byte 2 is the high half of the checksum. Changing it after icmp_message computed the sum
    // makes the message fail verification while its type and length stay good.
    bad_sum[2] ^= 0x55;
    // Only the first row may raise in_csum_errors. The four-byte message carries a matching
    // checksum (0x0800 + 0xf7ff = 0xffff), so its length is what gets it refused; the last row has
    // two body bytes where the originate time needs four.
    const refuse_case cases[] = {
        {"bad checksum", bad_sum, 1},
        {"shorter than the header", {8, 0, 0xf7, 0xff}, 0},
        {"unknown type", icmp_message(40, 0, 0, {}), 0},
        {"timestamp without the originate time", icmp_message(ICMP_MSG_TIMESTAMP, 0, 0, {1, 2}), 0},
    };
    for (const refuse_case& c : cases) {
        SCOPED_TRACE(c.name);
        icmp_out.clear();
        init_net.ipv4.icmp_stats->in_errors = 0;
        init_net.ipv4.icmp_stats->in_csum_errors = 0;
        bytes pkt = ipv4_packet(PEER, local_addr, 1, 64, false, c.message);
        EXPECT_EQ(icmp_receive(delivered(pkt, &local_in.rt)), 1);
        EXPECT_TRUE(icmp_out.empty());
        EXPECT_EQ(icmp_stats().in_errors, 1u);
        EXPECT_EQ(icmp_stats().in_csum_errors, c.csum_errors);
    }
}

TEST_F(IcmpTest, TimestampReplyCarriesTheOriginateTimeAndOurs)
{
    // Three four-byte times: originate, receive and transmit. Only the first is filled in, and the
    // reply must return it unchanged.
    bytes body = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 0, 0, 0, 0};
    bytes pkt = ipv4_packet(PEER, local_addr, 1, 64, false, icmp_message(ICMP_MSG_TIMESTAMP, 0, 0x00050006, body));
    EXPECT_EQ(icmp_receive(delivered(pkt, &local_in.rt)), 0);
    ASSERT_EQ(icmp_out.size(), 1u);
    const sent_icmp& r = icmp_out[0];
    EXPECT_EQ(r.type(), ICMP_MSG_TIMESTAMP_REPLY);
    EXPECT_EQ(r.rest(), 0x00050006u);
    bytes b = r.body();
    // The 8-byte ICMP header and the three times make the 20 bytes.
    ASSERT_EQ(b.size(), 12u) << "a 20-byte header part and nothing quoted";
    EXPECT_EQ(bytes(b.begin(), b.begin() + 4), bytes({0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(bytes(b.begin() + 4, b.begin() + 8), bytes(b.begin() + 8, b.end())) << "receive and transmit time agree";
    EXPECT_TRUE(r.checksums_ok());
}

// One offending packet and whether an error about it may go out. frag_off is the whole 16-bit
// header field in host order, flags included.
struct never_case {
    const char* name;
    u8 protocol;
    bytes payload;
    u16 frag_off;
    u8 pkttype;
    u32 route_flags;
    bool sent;
};

TEST_F(IcmpTest, ErrorsAreNeverSentAboutErrorsFragmentsOrBroadcasts)
{
    // 28 zero bytes stand where an error quotes an IPv4 header (20) and the first 8 bytes behind
    // it.
    bytes unreachable = icmp_message(ICMP_MSG_UNREACHABLE, 3, 0, bytes(28, 0));
    bytes echo = echo_request(3, 4, {1});
    bytes udp(16, 0x11);
    // Each refused row differs from an accepted one in a single property. With an empty ICMP
    // payload the type cannot be read, so the packet gets no error. Offset 0x0010 counts 8-byte
    // units, 128 bytes into the datagram; IP_MF with offset 0 marks a first fragment, which still
    // has its transport header.
    const never_case cases[] = {
        {"about a UDP datagram", 17, udp, 0, PKT_HOST, 0, true},
        {"about an echo request", 1, echo, 0, PKT_HOST, 0, true},
        {"about an ICMP error", 1, unreachable, 0, PKT_HOST, 0, false},
        {"about a truncated ICMP message", 1, {}, 0, PKT_HOST, 0, false},
        {"about a later fragment", 17, udp, 0x0010, PKT_HOST, 0, false},
        {"about a first fragment", 17, udp, IP_MF, PKT_HOST, 0, true},
        {"about a link-layer broadcast", 17, udp, 0, PKT_BROADCAST, 0, false},
        {"about a broadcast route", 17, udp, 0, PKT_HOST, ROUTE_F_BROADCAST, false},
        {"about a multicast route", 17, udp, 0, PKT_HOST, ROUTE_F_MULTICAST, false},
    };
    for (const never_case& c : cases) {
        SCOPED_TRACE(c.name);
        icmp_out.clear();
        fwd.rt.route_flags = c.route_flags;
        bytes pkt = ipv4_packet(PEER, addr(8, 8, 8, 8), c.protocol, 64, false, c.payload);
        // ipv4_packet can set only DF, so the offset and the more-fragments flag are written
        // straight into bytes 6 and 7.
        put_unaligned_be16(c.frag_off, &pkt[6]);
        skbuff* skb = received(pkt, &fwd.rt);
        // received() marks the packet PKT_HOST, so the row's type has to be set afterwards.
        skb->hdr.pkttype = c.pkttype;
        icmp_send(skb, ICMP_MSG_UNREACHABLE, ICMP_UNREACH_HOST, 0);
        // icmp_send only reads the packet it reports on; the caller still owns it and frees it.
        kfree_skb(skb);
        EXPECT_EQ(icmp_out.size(), c.sent ? 1u : 0u);
    }
    fwd.rt.route_flags = 0;
}

TEST_F(IcmpTest, QuotedPartKeepsTheErrorWithin576Bytes)
{
    bytes pkt = ipv4_packet(PEER, addr(8, 8, 8, 8), 17, 64, false, bytes(1400, 0x77));
    skbuff* skb = received(pkt, &fwd.rt);
    icmp_send(skb, ICMP_MSG_UNREACHABLE, ICMP_UNREACH_PORT, 0);
    kfree_skb(skb);
    ASSERT_EQ(icmp_out.size(), 1u);
    EXPECT_EQ(icmp_out[0].raw.size(), 576u);
    // The 1420-byte packet is cut to 548 quoted bytes: 576 less the new IPv4 header (20) and the
    // ICMP header (8). That is its own header and 528 bytes of payload.
    EXPECT_EQ(icmp_out[0].body(), bytes(pkt.begin(), pkt.begin() + 576 - 28));
    EXPECT_TRUE(icmp_out[0].checksums_ok());
}

TEST_F(IcmpTest, GlobalBucketLimitsErrorsButNeverFragmentationNeeded)
{
    // Sends 100 errors and returns how many left. Credit and stamp are set anew so that no run
    // inherits a spent bucket, and jiffies stands still during the loop, so nothing is refilled.
    auto burst = [&](int type, int code) {
        icmp_out.clear();
        icmp_global.credit = u32(sysctl_icmp_msgs_burst);
        icmp_global.stamp = u32(jiffies);
        for (int i = 0; i < 100; i++) {
            skbuff* skb = received(ipv4_packet(PEER, addr(8, 8, 8, 8), 17, 64, true, bytes(8, 1)), &fwd.rt);
            icmp_send(skb, type, code, 1400);
            kfree_skb(skb);
        }
        return icmp_out.size();
    };
    EXPECT_EQ(burst(ICMP_MSG_UNREACHABLE, ICMP_UNREACH_NEEDS_FRAG), 100u);
    size_t limited = burst(ICMP_MSG_UNREACHABLE, ICMP_UNREACH_PORT);
    EXPECT_GT(limited, 0u);
    EXPECT_LT(limited, 100u) << "a burst of errors in one tick outruns the bucket";
    // A type outside the mask is not limited.
    init_net.ipv4.sysctl_icmp_ratemask = 0;
    EXPECT_EQ(burst(ICMP_MSG_UNREACHABLE, ICMP_UNREACH_PORT), 100u);
}

TEST_F(IcmpTest, GlobalBucketRefillsWithTime)
{
    icmp_global.credit = 0;
    icmp_global.stamp = u32(jiffies);
    EXPECT_FALSE(icmp_global_allow()) << "empty and no refill due";
    jiffies += 4;
    // At 250 jiffies a second, 4 jiffies are 16 ms, short of the 20 ms a refill needs. The refused
    // call must leave the stamp alone, or the single jiffy added next would not complete the 5.
    EXPECT_FALSE(icmp_global_allow()) << "less than 1/50 s";
    jiffies += 1;
    EXPECT_TRUE(icmp_global_allow()) << "5 jiffies bring 1000 * 5 / 250 = 20 tokens";
    // The range accepts a charge of 0 to 2 of the 20 tokens for the allowed message, so the test
    // does not depend on an exact cost.
    EXPECT_LE(icmp_global.credit, 20u);
    EXPECT_GE(icmp_global.credit, 18u);
}

// An error goes out only where the output policies let it. Where they block ICMP to the
// sender, the error may still take the way back of the packet it is about (the packet's own
// flow reversed, UDP from here to the sender), but only where a policy for that flow lets
// ICMP errors through; blocking everything to the sender stops it. Without policies nothing
// changes.
struct IcmpPolicyTest : Fixture {
    void SetUp() override
    {
        Fixture::SetUp();
        // Taken after the base set-up, so the difference covers the policy tables alone. They are
        // built once and outlive the case; adding them to live_before keeps them from counting as
        // a leak. In later cases the difference is zero.
        long before = host::alloc_live;
        // The policy database and IPv4's IPsec family records, as at boot.
        static const bool tables = [] {
            // The work queue comes first because policies are freed through it. The chain stops at
            // the first failure, and the static keeps that result, so every later case fails its
            // assertion too.
            workqueue_host_setup();
            return xfrm_state_init(&init_net) == 0 && xfrm_policy_net_tables_init(&init_net) == 0 &&
                   xfrm_bundle_cache_init() == 0 && ipsec4_init() == 0;
        }();
        live_before += host::alloc_live - before;
        ASSERT_TRUE(tables);
    }
    // init_net is shared by all cases, so policies left behind would decide the next case's
    // errors.
    void TearDown() override
    {
        (void)xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, true);  // -ESRCH when there were none
        // Released policies are freed after a grace period, through the work queue.
        rcu_barrier();
        // The first barrier lets finished grace periods queue their work, this runs it, and the
        // second barrier waits for callbacks the work itself has started.
        workqueue_host_run_pending();
        rcu_barrier();
        Fixture::TearDown();
    }
    // A policy for flows to the sender of one protocol (0: any).
    static void add_policy(u8 proto, u8 action, u8 flags = 0)
    {
        xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
        // A failed assertion leaves only this helper; the calling test carries on.
        ASSERT_NE(p, nullptr);
        p->selector.family = p->family = AF_INET;
        p->selector.daddr.a4 = PEER;
        p->selector.prefixlen_d = 32;
        p->selector.proto = proto;
        p->action = action;
        p->flags = flags;
        ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, false), 0);
        // Drops the reference from the allocation. The policy stays in the database until TearDown
        // flushes it.
        xfrm_pol_put(p);
    }
    // The port-unreachable error about a UDP datagram from the sender: its source, or 0 when
    // none went out.
    u32 port_unreachable_source()
    {
        icmp_out.clear();
        const bytes udp = {0x13, 0x88, 0x00, 0x35, 0, 8, 0, 0};  // 5000 -> 53, length 8
        skbuff* skb = received(ipv4_packet(PEER, local_addr, IPPROTO_UDP, 64, false, udp), &local_in.rt);
        icmp_send(skb, ICMP_MSG_UNREACHABLE, ICMP_UNREACH_PORT, 0);
        kfree_skb(skb);
        // More than one message also gives 0, so a duplicate error fails the tests that expect an
        // address.
        if (icmp_out.size() != 1)
            return 0;
        u32 src, dst;
        // Bytes 12 and 16 of the IPv4 header hold source and destination, copied in network order
        // so they compare with addr() values.
        memcpy(&src, &icmp_out[0].raw[12], 4);
        memcpy(&dst, &icmp_out[0].raw[16], 4);
        EXPECT_EQ(dst, PEER);
        return src;
    }
};

TEST_F(IcmpPolicyTest, NoPolicies)
{
    EXPECT_EQ(port_unreachable_source(), local_addr);
}

TEST_F(IcmpPolicyTest, IcmpBlockedGoesTheWayBackThePolicyOfThePacketsFlowAllows)
{
    // The error's own flow, ICMP to PEER, meets the block. The reported packet's flow reversed is
    // UDP from local_addr port 53 to PEER port 5000, which meets the second policy, and its
    // XFRM_POLICY_ICMP flag lets the error out.
    add_policy(IPPROTO_ICMP, XFRM_POLICY_BLOCK);
    add_policy(IPPROTO_UDP, XFRM_POLICY_ALLOW, XFRM_POLICY_ICMP);
    EXPECT_EQ(port_unreachable_source(), local_addr);
}

TEST_F(IcmpPolicyTest, IcmpBlockedWithoutAPolicyLettingErrorsBackSendsNothing)
{
    add_policy(IPPROTO_ICMP, XFRM_POLICY_BLOCK);
    // The missing XFRM_POLICY_ICMP flag is the only difference from the case before: allowing UDP
    // does not by itself let errors through.
    add_policy(IPPROTO_UDP, XFRM_POLICY_ALLOW);
    EXPECT_EQ(port_unreachable_source(), 0u);
}

TEST_F(IcmpPolicyTest, EverythingBlockedSendsNothing)
{
    // Protocol 0 matches both the ICMP flow and the reversed UDP flow. The flag is set on purpose:
    // it does not help when the action is to block.
    add_policy(0, XFRM_POLICY_BLOCK, XFRM_POLICY_ICMP);
    EXPECT_EQ(port_unreachable_source(), 0u);
}

TEST_F(IcmpTest, NoRouteBackSendsNothing)
{
    // Without the default route only the device's prefix is left: 192.0.2.1 is unreachable.
    ASSERT_EQ(default_route(RTM_DELROUTE), 0);
    const u32 far = addr(192, 0, 2, 1);
    fib_result res{};
    // Proves the precondition, so that the empty capture below comes from the missing route.
    ASSERT_EQ(route_lookup(far, &res), -ENETUNREACH);
    skbuff* skb = received(ipv4_packet(far, addr(8, 8, 8, 8), 17, 1, false, bytes(8, 1)), &fwd.rt);
    icmp_send(skb, ICMP_MSG_TIME_EXCEEDED, 0, 0);
    kfree_skb(skb);
    EXPECT_TRUE(icmp_out.empty());
}

TEST_F(IcmpTest, FragmentationNeededAboutOurEchoUpdatesThePathMtu)
{
    // An error is passed to the handler of the protocol it quotes. Both quoted packets are ICMP,
    // so slot 1 must be filled for the error to be acted on.
    inet_protos[1] = &icmp_protocol;
    // The quoted packet: an echo request this host sent to 8.8.8.8.
    bytes quoted = ipv4_packet(local_addr, addr(8, 8, 8, 8), 1, 64, true, echo_request(5, 6, {}));
    // The low 16 bits of the second header word carry the next hop's MTU, here 1280.
    bytes err = icmp_message(ICMP_MSG_UNREACHABLE, ICMP_UNREACH_NEEDS_FRAG, 1280, quoted);
    bytes pkt = ipv4_packet(addr(10, 0, 0, 254), local_addr, 1, 64, false, err);
    EXPECT_EQ(icmp_receive(delivered(pkt, &local_in.rt)), 0);
    EXPECT_EQ(ipv4_exception_find(path_nhc, addr(8, 8, 8, 8)), nullptr)
        << "errors about requests belong to ping sockets";

    // The quoted source is left unspecified.
    bytes reply_quoted = ipv4_packet(0, addr(8, 8, 8, 8), 1, 64, true,
                                     icmp_message(ICMP_MSG_ECHO_REPLY, 0, 0, {}));
    // Same router, MTU and destination as before, but the quoted message is now an echo reply, and
    // this time the MTU is recorded.
    err = icmp_message(ICMP_MSG_UNREACHABLE, ICMP_UNREACH_NEEDS_FRAG, 1280, reply_quoted);
    pkt = ipv4_packet(addr(10, 0, 0, 254), local_addr, 1, 64, false, err);
    EXPECT_EQ(icmp_receive(delivered(pkt, &local_in.rt)), 0);
    nexthop_exception* learnt = ipv4_exception_find(path_nhc, addr(8, 8, 8, 8));
    ASSERT_NE(learnt, nullptr) << "the path MTU is learnt for the destination";
    EXPECT_EQ(learnt->pmtu, 1280u);
    // The protocol table is global, so the slot is emptied again for the cases that follow.
    inet_protos[1] = nullptr;
}

}  // namespace
}  // namespace ipouttest
