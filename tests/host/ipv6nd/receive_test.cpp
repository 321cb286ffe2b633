// Neighbour-discovery receive over the IPv6 table: the checks every message passes (hop limit,
// code), router advertisements' timing and MTU rules and their sender's entry, the forwarding
// device that still learns its neighbour but takes nothing else, and advertisements that
// update (or leave alone) an existing entry.
#include "nd_fixture.h"
#include "../netdev/netdev_fixture.h"

#include <net/neighbour.h>
#include <net/icmpv6.h>
#include <uapi/varnu/icmpv6.h>
#include <varnu/checksum.h>
#include "../../../net/ipv6/icmp_internal.h"
#include <varnu/jiffies.h>
#include <varnu/rcupdate.h>

namespace varnu::ndtest {
namespace {

// The neighbour table as start-up leaves it, once per run (after the per-CPU allocator).
void table_started()
{
    static bool started = [] {
        neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
        return true;
    }();
    (void)started;
}

const u8 ROUTER_MAC[6] = {0x02, 0, 0, 0, 0, 0x0b};

// The device core's fixture (per-CPU allocator, timers, buffers, leak checks) with one device
// record of the case's own, not registered.
class NdiscReceive : public netdevtest::NetdevTest {
protected:
    fake_device d;
    int dev_refs = 0;
    neigh_params params{};

    void SetUp() override
    {
        NetdevTest::SetUp();
        table_started();
        live_before = host::alloc_live;  // the table's own records stay for the run
        d.dev.ref_count = &dev_refs;
        params = nd_tbl.params;
        params.netdev = &d.dev;
        atomic_set(&params.refcount, 1);
        d.idev.nd_params = &params;
        d.idev.conf.accept_ra = 1;
        d.idev.conf.accept_ra_min_hop_limit = 1;
        d.idev.conf.accept_ra_mtu = 1;
    }
    void TearDown() override
    {
        neigh_ifdown(&nd_tbl, &d.dev);
        rcu_barrier();
        EXPECT_EQ(dev_refs, 0) << "every entry let go of the device";
        NetdevTest::TearDown();
    }

    // A received message: IPv6 header from `src` to `dst`, the message `msg`, handed over as
    // ICMPv6 receive does (data past the 8-byte header; with `at_header`, as IPv6 input hands
    // it to ICMPv6: data at the header).
    skbuff* message(const in6_addr& src, const in6_addr& dst, const std::vector<u8>& msg, u8 hop_limit = 255,
                    bool at_header = false)
    {
        skbuff* skb = alloc_skb(64 + IPV6_HDR_LEN + unsigned(msg.size()), GFP_KERNEL);
        skb_reserve_room(skb, 64);
        skb_reset_network_header(skb);
        auto* h = reinterpret_cast<ipv6_hdr*>(skb_put(skb, IPV6_HDR_LEN));
        memset(h, 0, IPV6_HDR_LEN);
        h->ver_tc_flow = cpu_to_be32(0x60000000);
        h->payload_len = cpu_to_be16(u16(msg.size()));
        h->nexthdr = IPPROTO_ICMPV6;
        h->hop_limit = hop_limit;
        h->saddr = src;
        h->daddr = dst;
        skb_pull(skb, IPV6_HDR_LEN);
        skb_reset_transport_header(skb);
        memcpy(skb_put(skb, unsigned(msg.size())), msg.data(), msg.size());
        if (!at_header)
            skb_pull(skb, 8);
        skb->dev = &d.dev;
        return skb;
    }
    void receive(skbuff* skb)
    {
        EXPECT_EQ(ndisc_receive(skb), 0);
        kfree_skb(skb);
    }

    // A router advertisement with the given timers (ms) and router lifetime, the router's
    // source link-layer option, then `extra` options.
    static std::vector<u8> ra(u32 reachable_ms, u32 retrans_ms, std::vector<u8> extra = {}, u8 hop = 0)
    {
        std::vector<u8> m = {134, 0, 0, 0, hop, 0, 0, 0};
        for (u32 v : {reachable_ms, retrans_ms})
            for (int s = 24; s >= 0; s -= 8)
                m.push_back(u8(v >> s));
        m.insert(m.end(), {1, 1});
        m.insert(m.end(), ROUTER_MAC, ROUTER_MAC + 6);
        m.insert(m.end(), extra.begin(), extra.end());
        return m;
    }
    static std::vector<u8> mtu_option(u32 mtu)
    {
        return {5, 1, 0, 0, u8(mtu >> 24), u8(mtu >> 16), u8(mtu >> 8), u8(mtu)};
    }

    neighbour* entry(const in6_addr& a) { return neigh_lookup(&nd_tbl, &a, &d.dev); }
};

TEST_F(NdiscReceive, RouterAdvertisementSetsTimingWithAFloor)
{
    receive(message(LL1, ALL_NODES, ra(0, 50)));
    EXPECT_EQ(neigh_var(&params, NEIGH_VAR_RETRANS_TIME), 25) << "50 ms is below the floor of 25 ticks";
    EXPECT_EQ(neigh_var(&params, NEIGH_VAR_BASE_REACHABLE_TIME), 7500) << "reachable time 0 leaves it alone";
    EXPECT_EQ(d.idev.updated, jiffies);

    receive(message(LL1, ALL_NODES, ra(40000, 0)));
    EXPECT_EQ(neigh_var(&params, NEIGH_VAR_BASE_REACHABLE_TIME), 10000);
    EXPECT_EQ(neigh_var(&params, NEIGH_VAR_GC_STALE_TIME), 30000) << "three times the reachable time";
    EXPECT_GE(params.reachable_time, 5000);
    EXPECT_LT(params.reachable_time, 15000);
    EXPECT_EQ(neigh_var(&params, NEIGH_VAR_RETRANS_TIME), 25) << "retransmission 0 leaves it alone";
}

TEST_F(NdiscReceive, RouterAdvertisementTeachesTheRouterEntry)
{
    receive(message(LL1, ALL_NODES, ra(0, 0)));
    neighbour* n = entry(LL1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->state, NUD_UNCONFIRMED);
    EXPECT_TRUE(n->ntf_flags & NTF_IS_ROUTER);
    EXPECT_EQ(std::vector<u8>(n->lladdr, n->lladdr + 6), std::vector<u8>(ROUTER_MAC, ROUTER_MAC + 6));
    neigh_release(n);
}

TEST_F(NdiscReceive, RouterAdvertisementMtuOutsideTheLinkIsIgnored)
{
    d.idev.conf.mtu = 1500;
    for (u32 mtu : {1279u, 1501u}) {
        receive(message(LL1, ALL_NODES, ra(0, 0, mtu_option(mtu))));
        EXPECT_EQ(d.idev.conf.mtu, 1500) << mtu;
    }
}

TEST_F(NdiscReceive, ForwardingDeviceLearnsTheRouterButTakesNothingElse)
{
    d.idev.conf.forwarding = 1;
    d.idev.conf.hop_limit = 64;
    receive(message(LL1, ALL_NODES, ra(40000, 2000, {}, 200)));
    EXPECT_EQ(neigh_var(&params, NEIGH_VAR_RETRANS_TIME), 250);
    EXPECT_EQ(neigh_var(&params, NEIGH_VAR_BASE_REACHABLE_TIME), 7500);
    EXPECT_EQ(d.idev.conf.hop_limit, 64);
    neighbour* n = entry(LL1);
    ASSERT_NE(n, nullptr) << "the sender's entry is still updated";
    EXPECT_TRUE(n->ntf_flags & NTF_IS_ROUTER);
    neigh_release(n);
}

struct ignored_case {
    const char* what;
    in6_addr src;
    u8 hop_limit;
    u8 code;
    std::vector<u8> extra;
};

TEST_F(NdiscReceive, MessagesFailingTheCommonChecksChangeNothing)
{
    const ignored_case cases[] = {
        {"hop limit 254", LL1, 254, 0, {}},
        {"code 1", LL1, 255, 1, {}},
        {"a source that is not link-local", GLOBAL7, 255, 0, {}},
        {"an option of length 0", LL1, 255, 0, {5, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<u8> m = ra(0, 50, c.extra);
        m[1] = c.code;
        receive(message(c.src, ALL_NODES, m, c.hop_limit));
        EXPECT_EQ(neigh_var(&params, NEIGH_VAR_RETRANS_TIME), 250) << c.what;
        neighbour* n = entry(c.src);
        EXPECT_EQ(n, nullptr) << c.what;
        if (n)
            neigh_release(n);
    }
}

TEST_F(NdiscReceive, SourceOptionThatDoesNotFitTeachesNothing)
{
    std::vector<u8> m = ra(0, 50);
    m[17] = 2;  // the source option claims 16 bytes: not an Ethernet address option
    m.insert(m.end(), 8, 0);
    receive(message(LL1, ALL_NODES, m));
    EXPECT_EQ(neigh_var(&params, NEIGH_VAR_RETRANS_TIME), 25) << "the timing is taken before the sender is looked at";
    neighbour* n = entry(LL1);
    if (n) {
        EXPECT_FALSE(n->ntf_flags & NTF_IS_ROUTER);
        EXPECT_FALSE(n->state & NUD_USABLE);
        neigh_release(n);
    }
}

// A neighbour advertisement for `target` with `flags` and its target option.
std::vector<u8> na(const in6_addr& target, u8 flags)
{
    std::vector<u8> m = {136, 0, 0, 0, flags, 0, 0, 0};
    m.insert(m.end(), target.s6_addr, target.s6_addr + 16);
    m.insert(m.end(), {2, 1});
    m.insert(m.end(), ROUTER_MAC, ROUTER_MAC + 6);
    return m;
}

TEST_F(NdiscReceive, AdvertisementsUpdateOnlyExistingEntries)
{
    receive(message(GLOBAL7, LL1, na(GLOBAL7, NDISC_NA_SOLICITED | NDISC_NA_OVERRIDE)));
    EXPECT_EQ(entry(GLOBAL7), nullptr) << "never creates an entry";

    neighbour* n = neigh_create(&nd_tbl, &GLOBAL7, &d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    receive(message(GLOBAL7, LL1, na(GLOBAL7, NDISC_NA_SOLICITED | NDISC_NA_OVERRIDE)));
    EXPECT_EQ(n->state, NUD_CONFIRMED) << "solicited: reachable";
    EXPECT_EQ(std::vector<u8>(n->lladdr, n->lladdr + 6), std::vector<u8>(ROUTER_MAC, ROUTER_MAC + 6));

    d.idev.conf.drop_unsolicited_na = 1;
    const u8 before = n->state;
    receive(message(GLOBAL7, ALL_NODES, na(GLOBAL7, NDISC_NA_OVERRIDE)));
    EXPECT_EQ(n->state, before) << "an unsolicited one is dropped when asked";
    neigh_release(n);
}

}  // namespace
}  // namespace varnu::ndtest

namespace varnu::ndtest {
namespace {

// ICMPv6 receive over the same device: what it counts, on the device's own blocks.
class Icmp6Receive : public NdiscReceive {
protected:
    icmp6_stats_block stats{};
    icmp6_msg_stats_block msg_stats{};

    void SetUp() override
    {
        NdiscReceive::SetUp();
        d.idev.icmp6_stats = &stats;
        d.idev.icmp6_msg = &msg_stats;
    }
    // A message as IPv6 input hands it over: data and transport header at the ICMPv6 header.
    // `good_sum`: the checksum over the pseudo-header is right.
    skbuff* icmp(std::vector<u8> msg, bool good_sum = true)
    {
        if (msg.size() >= 4) {
            msg[2] = msg[3] = 0;
            icmpv6_fill_checksum(msg.data(), unsigned(msg.size()), &GLOBAL7, &LL1);
            if (!good_sum)
                msg[3] ^= 1;
        }
        return message(GLOBAL7, LL1, msg, 255, true);
    }
    unsigned long count(icmp6_counter c) const { return stats.counters[c]; }
};

TEST_F(Icmp6Receive, BadChecksumsAndShortMessagesAreErrors)
{
    EXPECT_EQ(icmpv6_receive(icmp({200, 0, 0, 0, 0, 0, 0, 0}, false)), 0);
    EXPECT_EQ(count(ICMP6_CNT_IN_MSGS), 1u);
    EXPECT_EQ(count(ICMP6_CNT_IN_CSUM_ERRORS), 1u);
    EXPECT_EQ(count(ICMP6_CNT_IN_ERRORS), 1u);
    EXPECT_EQ(msg_stats.counters[200], 0u) << "a message that fails the sum is not counted by type";

    EXPECT_EQ(icmpv6_receive(icmp({200, 0, 0, 0})), 0);
    EXPECT_EQ(count(ICMP6_CNT_IN_ERRORS), 2u) << "shorter than its header";
    EXPECT_EQ(count(ICMP6_CNT_IN_CSUM_ERRORS), 1u);

    // An error whose quoted IPv6 header is cut short.
    EXPECT_EQ(icmpv6_receive(icmp({1, 4, 0, 0, 0, 0, 0, 0, 0x60, 0, 0, 0})), 0);
    EXPECT_EQ(count(ICMP6_CNT_IN_ERRORS), 3u);
    EXPECT_EQ(msg_stats.counters[1], 1u);
}

TEST_F(Icmp6Receive, SentChecksumsVerifyOnReceive)
{
    // What both senders store is what receive accepts, on either byte order.
    const std::vector<u8> bodies[] = {{128, 0, 0, 0, 0x12, 0x34, 0, 1}, {1, 4, 0, 0, 0, 0, 0, 0, 0x60, 1, 2}, {200, 0, 0, 0}};
    for (const auto& body : bodies) {
        skbuff* skb = icmp(body);
        EXPECT_TRUE(icmpv6_checksum_ok(skb, ipv6_hdr_of(skb))) << "type " << int(body[0]);
        kfree_skb(skb);
    }
}

TEST_F(Icmp6Receive, InformationalTypesAreCountedByType)
{
    EXPECT_EQ(icmpv6_receive(icmp({200, 0, 0, 0, 0, 0, 0, 0})), 0);
    EXPECT_EQ(icmpv6_receive(icmp({139, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4})), 0);
    EXPECT_EQ(count(ICMP6_CNT_IN_MSGS), 2u);
    EXPECT_EQ(count(ICMP6_CNT_IN_ERRORS), 0u);
    EXPECT_EQ(msg_stats.counters[200], 1u);
    EXPECT_EQ(msg_stats.counters[139], 1u);
}

}  // namespace
}  // namespace varnu::ndtest
