// The forwarding lookup of XDP and traffic-control programs over the real IPv4 forwarding
// table and ARP table: aa0 (10.0.0.1/24) and ab0 (10.0.0.2/24), a route to 192.168.5.0/24
// through 10.0.0.7 on aa0, forwarding on, and the lookup called as a program calls it.
#include "arp_fixture.h"

#include <net/filter_route.h>
#include <net/xdp.h>
#include <uapi/varnu/socket.h>

namespace varnu::arptest {
namespace {

constexpr u32 NET5 = ip4(192, 168, 5, 0);
constexpr u32 HOST5 = ip4(192, 168, 5, 9);
constexpr u32 GW = ip4(10, 0, 0, 7);
constexpr u32 METRIC = 50;

class FibLookupTest : public ArpTest {
protected:
    xdp_rxq_info rxq{};
    xdp_buff xdp{};
    std::vector<neighbour*> neighbours;

    void SetUp() override
    {
        ArpTest::SetUp();
        if (HasFatalFailure())
            return;
        // The default table, once made, stays for the run, as the main table does.
        long before = host::alloc_live;
        rtnl_lock();
        ASSERT_NE(fib_new_table(&init_net, RT_TABLE_DEFAULT), nullptr);
        rtnl_unlock();
        live_before += host::alloc_live - before;
        set_conf(a, IPV4_CONF_FORWARDING, 1);
        set_conf(b, IPV4_CONF_FORWARDING, 1);
        ASSERT_EQ(add_gateway_route(NET5, 24, GW, a, RT_TABLE_MAIN, METRIC), 0);
        rxq.rxq_dev = b;
        xdp.rxq = &rxq;
    }

    void TearDown() override
    {
        for (neighbour* n : neighbours)
            neigh_release(n);
        for (auto [prefix, len] : typed)
            EXPECT_EQ(remove_route(prefix, len), 0);
        if (a)
            neigh_ifdown(&arp_tbl, a);
        ArpTest::TearDown();
    }

    // A route of `type` that has no device (blackhole, unreachable, prohibit), deleted at the
    // end of the case, or one through `gw` on `dev`, which goes with aa0.
    int add_typed_route(u32 prefix, int len, u8 type)
    {
        int err = add_route(prefix, len, nullptr, RT_TABLE_MAIN, type, RT_SCOPE_UNIVERSE);
        if (!err)
            typed.push_back({prefix, len});
        return err;
    }
    static int add_gateway_route(u32 prefix, int len, u32 gw, net_device* dev, u32 table, u32 priority)
    {
        return add_route(prefix, len, dev, table, RTN_UNICAST, RT_SCOPE_UNIVERSE, gw, priority);
    }
    std::vector<std::pair<u32, int>> typed;

    // A resolved (or, with `state`, otherwise) ARP entry for `addr` on `dev`.
    void learn(u32 addr, net_device* dev, const u8* mac, u8 state = NUD_PERMANENT)
    {
        neighbour* n = neigh_create(&arp_tbl, &addr, dev);
        ASSERT_FALSE(IS_ERR(n));
        if (state != NUD_RESOLVING)
            ASSERT_EQ(neigh_update(n, mac, state, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0), 0);
        neighbours.push_back(n);
    }

    fib_lookup_params to(u32 daddr, net_device* in = nullptr)
    {
        fib_lookup_params p{};
        p.family = AF_INET;
        p.l4_protocol = 17;
        p.ifindex = u32((in ? in : b)->ifindex);
        p.ipv4_src = ip4(10, 0, 0, 99);
        p.ipv4_dst = daddr;
        p.tot_len = 100;
        memset(p.smac, 0xee, 6);
        memset(p.dmac, 0xee, 6);
        p.vlan_proto = 0x8100;
        p.vlan_tci = 5;
        return p;
    }

    s64 xdp_lookup(fib_lookup_params* p, u64 len = sizeof(fib_lookup_params), u64 flags = 0)
    {
        rcu_read_lock();
        s64 rc = s64(bpf_xdp_fib_lookup(u64(uintptr_t(&xdp)), u64(uintptr_t(p)), len, flags, 0));
        rcu_read_unlock();
        return rc;
    }

    s64 skb_lookup(fib_lookup_params* p, unsigned pkt_len, u64 flags = 0)
    {
        skbuff* skb = alloc_skb(pkt_len, GFP_KERNEL);
        skb_put(skb, pkt_len);
        skb->dev = b;
        rcu_read_lock();
        s64 rc = s64(bpf_skb_fib_lookup(u64(uintptr_t(skb)), u64(uintptr_t(p)), sizeof(*p), flags, 0));
        rcu_read_unlock();
        kfree_skb(skb);
        return rc;
    }
};

TEST_F(FibLookupTest, ForwardedThroughGatewayFillsNextHopAndAddresses)
{
    learn(GW, a, MAC_X);
    fib_lookup_params p = to(HOST5);
    ASSERT_EQ(xdp_lookup(&p), FIB_LOOKUP_RET_SUCCESS);
    EXPECT_EQ(p.ipv4_dst, GW) << "the next hop replaces the destination";
    EXPECT_EQ(p.ifindex, u32(a->ifindex)) << "the egress device";
    EXPECT_EQ(p.metric, METRIC);
    EXPECT_EQ(memcmp(p.dmac, MAC_X, 6), 0);
    EXPECT_EQ(memcmp(p.smac, MAC_A, 6), 0);
    EXPECT_EQ(p.vlan_proto, 0);
    EXPECT_EQ(p.vlan_tci, 0);
    EXPECT_EQ(p.ipv4_src, ip4(10, 0, 0, 99)) << "the source is left as given";

    // The buffer form, with the length given, the same; directly in the main table the same.
    fib_lookup_params q = to(HOST5);
    EXPECT_EQ(skb_lookup(&q, 100), FIB_LOOKUP_RET_SUCCESS);
    EXPECT_EQ(memcmp(&p, &q, sizeof(p)), 0);
    fib_lookup_params d = to(HOST5);
    EXPECT_EQ(xdp_lookup(&d, sizeof(d), FIB_LOOKUP_DIRECT), FIB_LOOKUP_RET_SUCCESS);
    EXPECT_EQ(d.ipv4_dst, GW);

    // A destination on a connected network is its own next hop.
    learn(ip4(10, 0, 0, 8), a, MAC_B);
    fib_lookup_params c = to(ip4(10, 0, 0, 8), a);
    c.ipv4_dst = ip4(10, 0, 0, 8);
    EXPECT_EQ(xdp_lookup(&c, sizeof(c), FIB_LOOKUP_OUTPUT), FIB_LOOKUP_RET_SUCCESS);
    EXPECT_EQ(c.ipv4_dst, ip4(10, 0, 0, 8));
}

TEST_F(FibLookupTest, NextHopWithoutUsableEntryAnswersNoNeighbourWithRouteFilled)
{
    fib_lookup_params p = to(HOST5);
    EXPECT_EQ(xdp_lookup(&p), FIB_LOOKUP_RET_NO_NEIGH);
    EXPECT_EQ(p.ipv4_dst, GW);
    EXPECT_EQ(p.metric, METRIC);
    u8 untouched[6];
    memset(untouched, 0xee, 6);
    EXPECT_EQ(memcmp(p.dmac, untouched, 6), 0);

    // An entry still resolving has no address to write.
    learn(GW, a, nullptr, NUD_RESOLVING);
    fib_lookup_params r = to(HOST5);
    EXPECT_EQ(xdp_lookup(&r), FIB_LOOKUP_RET_NO_NEIGH);
    // An entry on another device is not the egress device's.
    fib_lookup_params o = to(HOST5);
    learn(GW, b, MAC_X);
    EXPECT_EQ(xdp_lookup(&o), FIB_LOOKUP_RET_NO_NEIGH);
}

TEST_F(FibLookupTest, RouteTypesAndForwardingMapToTheirCodes)
{
    ASSERT_EQ(add_typed_route(ip4(192, 168, 6, 0), 24, RTN_BLACKHOLE), 0);
    ASSERT_EQ(add_typed_route(ip4(192, 168, 7, 0), 24, RTN_UNREACHABLE), 0);
    ASSERT_EQ(add_typed_route(ip4(192, 168, 8, 0), 24, RTN_PROHIBIT), 0);
    ASSERT_EQ(add_gateway_route(ip4(192, 168, 9, 0), 24, GW, a, RT_TABLE_DEFAULT, 0), 0);
    struct {
        u32 dst;
        u64 flags;
        s64 rc;
    } cases[] = {
        // Directly in the main table, each route type has its code.
        {ip4(192, 168, 6, 1), FIB_LOOKUP_DIRECT, FIB_LOOKUP_RET_BLACKHOLE},
        {ip4(192, 168, 7, 1), FIB_LOOKUP_DIRECT, FIB_LOOKUP_RET_UNREACHABLE},
        {ip4(192, 168, 8, 1), FIB_LOOKUP_DIRECT, FIB_LOOKUP_RET_PROHIBIT},
        // The full lookup hands any error of the main table on to the default table, whose
        // answer (nothing, for this one) is the lookup's.
        {ip4(192, 168, 6, 1), 0, FIB_LOOKUP_RET_NOT_FWDED},
        {IP_A, 0, FIB_LOOKUP_RET_NOT_FWDED},  // a local address
        {ip4(172, 16, 0, 1), 0, FIB_LOOKUP_RET_NOT_FWDED},  // no route
        {ip4(192, 168, 9, 1), 0, FIB_LOOKUP_RET_NO_NEIGH},  // found in the default table
        {ip4(192, 168, 9, 1), FIB_LOOKUP_DIRECT, FIB_LOOKUP_RET_NOT_FWDED},  // main only
    };
    for (auto& c : cases) {
        fib_lookup_params p = to(c.dst);
        EXPECT_EQ(xdp_lookup(&p, sizeof(p), c.flags), c.rc) << std::hex << be32_to_cpu(c.dst) << " flags " << c.flags;
    }

    set_conf(b, IPV4_CONF_FORWARDING, 0);
    fib_lookup_params p = to(HOST5);
    EXPECT_EQ(xdp_lookup(&p), FIB_LOOKUP_RET_FWD_DISABLED) << "forwarding off on the receiving device";
}

TEST_F(FibLookupTest, LengthAboveRouteMtuNeedsFragmentation)
{
    learn(GW, a, MAC_X);
    struct {
        bool xdp;
        u16 tot_len;
        unsigned pkt_len;
        s64 rc;
    } cases[] = {
        {true, 1500, 0, FIB_LOOKUP_RET_SUCCESS},
        {true, 1501, 0, FIB_LOOKUP_RET_FRAG_NEEDED},
        {false, 1501, 100, FIB_LOOKUP_RET_FRAG_NEEDED},  // the given length is checked
        {false, 0, 1518, FIB_LOOKUP_RET_SUCCESS},  // else the buffer must fit the device
        {false, 0, 1519, FIB_LOOKUP_RET_FRAG_NEEDED},
    };
    for (auto& c : cases) {
        fib_lookup_params p = to(HOST5);
        p.tot_len = c.tot_len;
        s64 rc = c.xdp ? xdp_lookup(&p) : skb_lookup(&p, c.pkt_len);
        EXPECT_EQ(rc, c.rc) << (c.xdp ? "xdp " : "skb ") << c.tot_len << " " << c.pkt_len;
    }
}

TEST_F(FibLookupTest, BadRequestsAreRefused)
{
    struct {
        const char* what;
        void (*edit)(fib_lookup_params*);
        u64 len;
        u64 flags;
        s64 rc;
    } cases[] = {
        {"63-byte record", nullptr, 63, 0, -EINVAL},
        {"unknown flag", nullptr, 64, 4, -EINVAL},
        {"family", [](fib_lookup_params* p) { p->family = 3; }, 64, 0, -EAFNOSUPPORT},
        {"device", [](fib_lookup_params* p) { p->ifindex = 9999; }, 64, 0, -ENODEV},
    };
    for (auto& c : cases) {
        fib_lookup_params p = to(HOST5);
        if (c.edit)
            c.edit(&p);
        EXPECT_EQ(xdp_lookup(&p, c.len, c.flags), c.rc) << c.what;
    }
}

}  // namespace
}  // namespace varnu::arptest
