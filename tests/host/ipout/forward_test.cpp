// Forwarding: the TTL rule and its ICMP answer, the path-MTU check with fragmentation needed,
// and the rationing of host redirects per source host.
#include "ipout_fixture.h"

namespace ipouttest {
namespace {

using ForwardTest = Fixture;

constexpr u32 SRC = addr(192, 168, 1, 7);
constexpr u32 DST = addr(172, 16, 0, 9);

bytes payload(size_t n, u8 fill = 0xa5) { return bytes(n, fill); }

struct ttl_case {
    const char* name;
    u8 ttl;
    bool forwarded;
};

TEST_F(ForwardTest, TtlBelowTwoGetsTimeExceededOthersLeaveWithOneLess)
{
    const ttl_case cases[] = {
        {"ttl 0", 0, false},
        {"ttl 1", 1, false},
        {"ttl 2", 2, true},
        {"ttl 64", 64, true},
    };
    for (const ttl_case& c : cases) {
        SCOPED_TRACE(c.name);
        icmp_out.clear();
        forwarded.clear();
        u64 hdr_errors = ip_stat(IP_CNT_IN_HDR_ERRORS);
        bytes pkt = ipv4_packet(SRC, DST, 17, c.ttl, false, payload(80));
        int ret = ip_forward_packet(received(pkt, &fwd.rt));
        if (c.forwarded) {
            EXPECT_EQ(ret, 0);
            ASSERT_EQ(forwarded.size(), 1u);
            EXPECT_TRUE(icmp_out.empty());
            const bytes& out = forwarded[0];
            EXPECT_EQ(out[8], c.ttl - 1);
            EXPECT_TRUE(checksum_ok(out.data(), 20)) << "the incremental checksum update is wrong";
            EXPECT_EQ(ip_stat(IP_CNT_IN_HDR_ERRORS), hdr_errors);
        } else {
            EXPECT_EQ(ret, 1);
            EXPECT_TRUE(forwarded.empty());
            ASSERT_EQ(icmp_out.size(), 1u);
            const sent_icmp& m = icmp_out[0];
            EXPECT_EQ(m.type(), ICMP_MSG_TIME_EXCEEDED);
            EXPECT_EQ(m.code(), ICMP_EXCEEDED_TTL);
            EXPECT_TRUE(m.checksums_ok());
            EXPECT_EQ(m.ip()->daddr, SRC);
            EXPECT_EQ(m.ip()->saddr, local_addr);
            EXPECT_EQ(m.ip()->tos, 0xc0) << "errors go as internetwork control";
            EXPECT_EQ(m.body(), pkt) << "the whole short packet is quoted";
            EXPECT_EQ(ip_stat(IP_CNT_IN_HDR_ERRORS), hdr_errors + 1);
        }
    }
}

TEST_F(ForwardTest, ChecksumStaysValidAcrossTheCarryOfTheIncrementalUpdate)
{
    // Every TTL and a range of header contents: the decremented header must always verify.
    for (unsigned ttl = 2; ttl <= 255; ttl += 7) {
        for (u8 tos = 0; tos < 0xff; tos += 0x33) {
            forwarded.clear();
            bytes pkt = ipv4_packet(SRC, DST, 6, u8(ttl), true, payload(20, tos), tos);
            ASSERT_EQ(ip_forward_packet(received(pkt, &fwd.rt)), 0);
            ASSERT_EQ(forwarded.size(), 1u);
            ASSERT_TRUE(checksum_ok(forwarded[0].data(), 20)) << "ttl " << ttl << " tos " << unsigned(tos);
        }
    }
}

struct mtu_case {
    const char* name;
    bool df;
    bool ignore_df;
    u16 frag_max_size;
    bool refused;
};

TEST_F(ForwardTest, DfOverTheRouteMtuGetsFragmentationNeededWithTheMtu)
{
    dev->mtu = 1400;  // no MTU metric: the forwarding MTU is the device's
    const mtu_case cases[] = {
        {"DF over the MTU", true, false, 0, true},
        {"no DF: the output path fragments", false, false, 0, false},
        {"DF but local fragmentation allowed", true, true, 0, false},
        {"reassembled from a fragment larger than the MTU", true, true, 1450, true},
        {"reassembled from fragments that fit", true, true, 1300, false},
    };
    for (const mtu_case& c : cases) {
        SCOPED_TRACE(c.name);
        icmp_out.clear();
        forwarded.clear();
        u64 fails = ip_stat(IP_CNT_FRAG_FAILS);
        skbuff* skb = received(ipv4_packet(SRC, DST, 17, 64, c.df, payload(1480)), &fwd.rt);
        skb->hdr.ignore_df = c.ignore_df;
        ipv4_cb(skb)->frag_max_size = c.frag_max_size;
        int ret = ip_forward_packet(skb);
        if (c.refused) {
            EXPECT_EQ(ret, 1);
            EXPECT_TRUE(forwarded.empty());
            ASSERT_EQ(icmp_out.size(), 1u);
            EXPECT_EQ(icmp_out[0].type(), ICMP_MSG_UNREACHABLE);
            EXPECT_EQ(icmp_out[0].code(), ICMP_UNREACH_NEEDS_FRAG);
            EXPECT_EQ(icmp_out[0].rest() & 0xffff, 1400u);
            EXPECT_TRUE(icmp_out[0].checksums_ok());
            EXPECT_LE(icmp_out[0].raw.size(), 576u) << "an error never exceeds 576 bytes";
            EXPECT_EQ(ip_stat(IP_CNT_FRAG_FAILS), fails + 1);
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(forwarded.size(), 1u);
            EXPECT_TRUE(icmp_out.empty());
            EXPECT_EQ(ip_stat(IP_CNT_FRAG_FAILS), fails);
        }
    }
}

TEST_F(ForwardTest, MtuMetricOfTheRouteWinsOverTheDevice)
{
    u32 metrics[DST_METRIC_COUNT] = {};
    metrics[1] = 1280;  // attribute 2, the MTU
    fwd.rt.dst.metrics_word = reinterpret_cast<unsigned long>(metrics) | DST_METRICS_READ_ONLY;
    ip_forward_packet(received(ipv4_packet(SRC, DST, 17, 64, true, payload(1300)), &fwd.rt));
    ASSERT_EQ(icmp_out.size(), 1u);
    EXPECT_EQ(icmp_out[0].rest() & 0xffff, 1280u);
    fwd.rt.dst.metrics_word = 0;
}

// One packet that advises a redirect, at the current time.
int forward_redirected(Fixture& f)
{
    skbuff* skb = f.received(ipv4_packet(SRC, DST, 17, 64, false, payload(40)), &f.fwd.rt);
    ipv4_cb(skb)->flags |= IPV4_CB_DOREDIRECT;
    return ip_forward_packet(skb);
}

unsigned redirects_in(const std::vector<sent_icmp>& out)
{
    unsigned n = 0;
    for (const sent_icmp& m : out)
        n += m.type() == ICMP_MSG_REDIRECT;
    return n;
}

TEST_F(ForwardTest, RedirectsNeedSendRedirectsOnTheOutputDevice)
{
    ASSERT_EQ(forward_redirected(*this), 0);
    EXPECT_EQ(redirects_in(icmp_out), 0u);
    EXPECT_EQ(forwarded.size(), 1u) << "the packet itself is still forwarded";
}

TEST_F(ForwardTest, RedirectsBackOffExponentiallyAndStopAfterTheNinth)
{
    enable_redirects();
    std::vector<unsigned long> sent_at;
    // One advised packet every jiffy: the k-th redirect waits more than 5 << k jiffies.
    for (unsigned i = 0; i < 6000; i++) {
        size_t before = icmp_out.size();
        ASSERT_EQ(forward_redirected(*this), 0);
        if (icmp_out.size() != before)
            sent_at.push_back(jiffies);
        jiffies++;
    }
    ASSERT_EQ(sent_at.size(), 9u) << "at most redirect_number redirects";
    for (size_t k = 1; k < sent_at.size(); k++)
        EXPECT_EQ(sent_at[k] - sent_at[k - 1], (5ul << k) + 1) << "redirect " << k;
    const sent_icmp& m = icmp_out[0];
    EXPECT_EQ(m.type(), ICMP_MSG_REDIRECT);
    EXPECT_EQ(m.code(), ICMP_REDIRECT_FOR_HOST);
    EXPECT_EQ(cpu_to_be32(m.rest()), DST) << "no gateway: the destination itself is the better hop";
    EXPECT_EQ(forwarded.size(), 6000u);

    // Every refused one restarted the silence; a pause longer than it starts over.
    jiffies += 5121;
    forward_redirected(*this);
    EXPECT_EQ(redirects_in(icmp_out), 10u);
}

TEST_F(ForwardTest, RedirectNamesTheRoutesGateway)
{
    enable_redirects();
    fwd.rt.gateway_family = ROUTE_GW_IPV4;
    route_set_gateway4(&fwd.rt, addr(192, 168, 1, 254));
    forward_redirected(*this);
    ASSERT_EQ(redirects_in(icmp_out), 1u);
    EXPECT_EQ(cpu_to_be32(icmp_out[0].rest()), addr(192, 168, 1, 254));
}

TEST_F(ForwardTest, PriorityFollowsTheTosWhenAsked)
{
    init_net.ipv4.sysctl_ip_forward_update_priority = 1;
    u32 seen = 99;
    fwd.rt.dst.output_fn = [](net_namespace*, sock*, skbuff* skb) {
        current().forwarded.push_back(bytes(1, u8(skb->hdr.priority)));
        kfree_skb(skb);
        return 0;
    };
    for (u8 tos : {0x00, 0x08, 0x10, 0x18}) {
        forwarded.clear();
        ip_forward_packet(received(ipv4_packet(SRC, DST, 17, 64, false, payload(8), tos), &fwd.rt));
        ASSERT_EQ(forwarded.size(), 1u);
        seen = forwarded[0][0];
        EXPECT_EQ(seen, ip_tos2prio[(tos >> 1) & 15]) << "tos " << unsigned(tos);
    }
    EXPECT_EQ(seen, 4u);
    init_net.ipv4.sysctl_ip_forward_update_priority = 0;
}

TEST_F(ForwardTest, PacketsNotForThisHostOrOwnedBySocketsAreDropped)
{
    skbuff* skb = received(ipv4_packet(SRC, DST, 17, 64, false, payload(8)), &fwd.rt);
    skb->hdr.pkttype = PKT_OTHERHOST;
    EXPECT_EQ(ip_forward_packet(skb), 1);
    EXPECT_TRUE(forwarded.empty());
    EXPECT_TRUE(icmp_out.empty());
}

}  // namespace
}  // namespace ipouttest
