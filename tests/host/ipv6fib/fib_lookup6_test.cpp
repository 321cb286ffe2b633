// The forwarding lookup of XDP and traffic-control programs over the real IPv6 route tables
// and neighbour table: packets arrive on one simeth end, routes leave through another, and
// the lookup is called as a program calls it.
#include "fib6_fixture.h"

#include <net/filter_route.h>
#include <net/xdp.h>
#include <uapi/varnu/socket.h>

namespace varnu::fib6test {
namespace {

// Each test fills a parameter block with to(), passes it to lookup(), and checks the return code
// and the fields written back into the same block. SetUp leaves an egress device, an ingress
// device, forwarding switched on and one on-link /64 route; tests add further routes over netlink
// with route() and resolved neighbours with learn(). Forwarding is a setting of init_net, shared
// beyond the fixture, so TearDown restores it after dropping the neighbours.
constexpr u32 METRIC = 77;
constexpr u8 NEXT_MAC[6] = {0x02, 0, 0, 0, 0x66, 0x01};

class FibLookup6 : public Fib6Test {
protected:
    net_device* out = nullptr;
    net_device* in = nullptr;
    // The buffer points at this queue and the queue at the ingress device; both are members so
    // that the pointers hold for the whole test.
    xdp_rxq_info rxq{};
    xdp_buff xdp{};
    // One reference per entry made by learn(), given back in TearDown.
    std::vector<neighbour*> neighbours;
    s32 saved_forwarding = 0;

    void SetUp() override
    {
        Fib6Test::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so its failure has
        // to be looked for here.
        if (HasFatalFailure())
            return;
        out = up_device("fl6o");
        in = up_device("fl6i");
        ASSERT_TRUE(out && in);
        saved_forwarding = init_net.ipv6.conf_all->forwarding;
        init_net.ipv6.conf_all->forwarding = 1;
        ASSERT_EQ(route("2001:db8:5::", 64, RTN_UNICAST, out), 0);
        rxq.rxq_dev = in;
        xdp.rxq = &rxq;
    }

    void TearDown() override
    {
        for (neighbour* n : neighbours)
            neigh_release(n);
        if (out)
            neigh_ifdown(&nd_tbl, out);
        init_net.ipv6.conf_all->forwarding = saved_forwarding;
        Fib6Test::TearDown();
    }

    // Returns the acknowledgement's error, 0 on success. A null dev or gw leaves its attribute
    // out, and NLM_F_EXCL makes a second identical route fail instead of replacing the first.
    int route(const char* dst, u8 len, u8 type, net_device* dev, const char* gw = nullptr)
    {
        in6_addr d = a6(dst);
        request r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, len, type);
        r.attr(RTA_DST, &d, 16).word(RTA_PRIORITY, METRIC);
        if (dev)
            r.word(RTA_OIF, u32(dev->ifindex));
        in6_addr g;
        if (gw) {
            g = a6(gw);
            r.attr(RTA_GATEWAY, &g, 16);
        }
        return sock->ack_of(r.done());
    }

    // The entry is permanent, so it is resolved at once and no neighbour discovery has to run
    // before a lookup can use it.
    void learn(const char* addr)
    {
        in6_addr a = a6(addr);
        neighbour* n = neigh_create(&nd_tbl, &a, out);
        ASSERT_FALSE(IS_ERR(n));
        ASSERT_EQ(neigh_update(n, NEXT_MAC, NUD_PERMANENT, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0), 0);
        neighbours.push_back(n);
    }

    // On input ifindex names the ingress device; a successful lookup overwrites it with the egress
    // one, so a block should not be reused for a second lookup.
    fib_lookup_params to(const char* dst, const char* src = "2001:db8:1::1")
    {
        fib_lookup_params p{};
        p.family = AF_INET6;
        p.l4_protocol = 17;
        p.ifindex = u32(in->ifindex);
        p.tot_len = 100;
        in6_addr d = a6(dst), s = a6(src);
        memcpy(p.ipv6_dst, &d, 16);
        memcpy(p.ipv6_src, &s, 16);
        return p;
    }

    // The helper takes its arguments as raw 64-bit values, the fifth one unused here. The result
    // is made signed so that a negative errno compares as such, and the RCU read lock stands in
    // for the one a running program is under.
    s64 lookup(fib_lookup_params* p, u64 flags = 0)
    {
        rcu_read_lock();
        s64 rc = s64(bpf_xdp_fib_lookup(u64(uintptr_t(&xdp)), u64(uintptr_t(p)), sizeof(*p), flags, 0));
        rcu_read_unlock();
        return rc;
    }
    static bool dst_is(const fib_lookup_params& p, const char* addr)
    {
        in6_addr a = a6(addr);
        return memcmp(p.ipv6_dst, &a, 16) == 0;
    }
};

TEST_F(FibLookup6, ConnectedRouteFillsNeighbourAndDevice)
{
    learn("2001:db8:5::9");
    for (u64 flags : {u64(0), u64(FIB_LOOKUP_DIRECT)}) {
        fib_lookup_params p = to("2001:db8:5::9");
        ASSERT_EQ(lookup(&p, flags), FIB_LOOKUP_RET_SUCCESS) << flags;
        EXPECT_TRUE(dst_is(p, "2001:db8:5::9")) << "no gateway: the destination is the next hop";
        EXPECT_EQ(p.ifindex, u32(out->ifindex));
        EXPECT_EQ(p.metric, METRIC);
        EXPECT_EQ(memcmp(p.dmac, NEXT_MAC, 6), 0);
        EXPECT_EQ(memcmp(p.smac, out->dev_addr, 6), 0);
    }
    fib_lookup_params big = to("2001:db8:5::9");
    // One byte over the egress MTU: with an MTU of 1500 this asks for 1501.
    big.tot_len = u16(out->mtu + 1);
    EXPECT_EQ(lookup(&big), FIB_LOOKUP_RET_FRAG_NEEDED);
}

TEST_F(FibLookup6, GatewayWithoutEntryAnswersNoNeighbourWithRouteFilled)
{
    ASSERT_EQ(route("2001:db8:6::", 64, RTN_UNICAST, out, "fe80::7"), 0);
    fib_lookup_params p = to("2001:db8:6::1");
    EXPECT_EQ(lookup(&p), FIB_LOOKUP_RET_NO_NEIGH);
    EXPECT_TRUE(dst_is(p, "fe80::7")) << "the gateway replaces the destination";
    EXPECT_EQ(p.metric, METRIC);
    EXPECT_EQ(p.ifindex, u32(in->ifindex)) << "the egress index only with success";
}

TEST_F(FibLookup6, AddressesRouteTypesAndSettingsMapToTheirCodes)
{
    // Routes of these types go through loopback, which needs its IPv6 record for them.
    give_ipv6_record(init_net.loopback_dev);
    ASSERT_EQ(route("2001:db8:a::", 64, RTN_BLACKHOLE, init_net.loopback_dev), 0);
    ASSERT_EQ(route("2001:db8:b::", 64, RTN_UNREACHABLE, init_net.loopback_dev), 0);
    ASSERT_EQ(route("2001:db8:c::", 64, RTN_PROHIBIT, init_net.loopback_dev), 0);
    // The last two rows with 2001:db8:5::9 do have a route, from SetUp, so the source address
    // alone causes their refusal.
    struct {
        const char* dst;
        const char* src;
        s64 rc;
    } cases[] = {
        {"2001:db8:a::1", "2001:db8:1::1", FIB_LOOKUP_RET_BLACKHOLE},
        {"2001:db8:b::1", "2001:db8:1::1", FIB_LOOKUP_RET_UNREACHABLE},
        {"2001:db8:c::1", "2001:db8:1::1", FIB_LOOKUP_RET_PROHIBIT},
        {"2001:db8:99::1", "2001:db8:1::1", FIB_LOOKUP_RET_NOT_FWDED},  // no route
        {"fe80::9", "2001:db8:1::1", FIB_LOOKUP_RET_NOT_FWDED},         // link-local
        {"2001:db8:5::9", "fe80::1", FIB_LOOKUP_RET_NOT_FWDED},
        {"ff0e::1", "2001:db8:1::1", FIB_LOOKUP_RET_NOT_FWDED},  // multicast
        {"2001:db8:5::9", "::1", FIB_LOOKUP_RET_NOT_FWDED},      // loopback
    };
    for (auto& c : cases) {
        fib_lookup_params p = to(c.dst, c.src);
        EXPECT_EQ(lookup(&p), c.rc) << c.dst << " from " << c.src;
    }

    fib_lookup_params nodev = to("2001:db8:5::9");
    // An index that no device is expected to have fails the call itself with a negative errno,
    // unlike the result codes in the table above.
    nodev.ifindex = 9999;
    EXPECT_EQ(lookup(&nodev), -ENODEV);
    init_net.ipv6.conf_all->forwarding = 0;
    fib_lookup_params off = to("2001:db8:5::9");
    EXPECT_EQ(lookup(&off), FIB_LOOKUP_RET_FWD_DISABLED) << "forwarding off in the namespace";
}

}  // namespace
}  // namespace varnu::fib6test
