// Which output lookups a sender may answer again from the route it kept (unconnected UDP does):
// a single path's cached route, for as long as it stays current; never a choice among default
// gateways, which follows their neighbours' state, nor an error.
#include "arp_fixture.h"

#include <net/route.h>

namespace varnu::arptest {
namespace {

constexpr u32 NET6 = ip4(192, 168, 6, 0);
constexpr u32 HOST6 = ip4(192, 168, 6, 9);
constexpr u32 GW = ip4(10, 0, 0, 7);
constexpr u32 GW2 = ip4(10, 0, 0, 8);

ipv4_flow flow_to(u32 daddr)
{
    ipv4_flow fl;
    ipv4_flow_init(&fl, 0, 1, 0, 0, RT_SCOPE_UNIVERSE, 17, 0, kuid_t{}, 0, daddr, 0, cpu_to_be16(9));
    return fl;
}

// The output route of a UDP flow to `daddr` and whether it may be kept; owned by the caller.
ipv4_route* lookup(u32 daddr, bool* repeatable, ipv4_flow* out = nullptr)
{
    ipv4_flow fl = flow_to(daddr);
    ipv4_route* rt = ip_route_output_flow_repeatable(&init_net, &fl, nullptr, repeatable);
    if (out)
        *out = fl;
    return rt;
}

TEST_F(ArpTest, SinglePathRouteIsRepeatableUntilTheTableChanges)
{
    ASSERT_EQ(add_route(NET6, 24, a, RT_TABLE_MAIN, RTN_UNICAST, RT_SCOPE_UNIVERSE, GW), 0);
    ipv4_flow fl, again;
    bool repeatable = false, repeatable_again = false;
    ipv4_route* rt = lookup(HOST6, &repeatable, &fl);
    ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
    EXPECT_TRUE(repeatable);
    EXPECT_EQ(fl.saddr, IP_A);

    ipv4_route* rt2 = lookup(HOST6, &repeatable_again, &again);
    ASSERT_FALSE(IS_ERR(rt2));
    EXPECT_EQ(rt2, rt) << "the same key gets the same route";
    EXPECT_TRUE(repeatable_again);
    EXPECT_EQ(again.saddr, fl.saddr);
    dst_release(&rt2->dst);

    EXPECT_TRUE(ipv4_route_is_current(rt));
    ASSERT_EQ(remove_route(NET6, 24), 0);
    EXPECT_FALSE(ipv4_route_is_current(rt)) << "a kept route must not outlive the table entry it came from";
    dst_release(&rt->dst);
}

TEST_F(ArpTest, ChoiceAmongDefaultGatewaysAndErrorsAreNotRepeatable)
{
    constexpr u32 FAR = ip4(172, 16, 0, 1);
    struct step {
        u32 gateway;  // a default route added through it first; 0: none
        int error;
        bool repeatable;
        const char* why;
    };
    const step steps[] = {
        {0, -ENETUNREACH, false, "no route"},
        {GW, 0, true, "one default gateway leaves nothing to choose"},
        {GW2, 0, false, "the gateway is chosen by its neighbour's state at each lookup"},
    };
    u32 metric = 10;
    for (const step& s : steps) {
        if (s.gateway)
            ASSERT_EQ(add_route(0, 0, a, RT_TABLE_MAIN, RTN_UNICAST, RT_SCOPE_UNIVERSE, s.gateway, metric++), 0);
        bool repeatable = !s.repeatable;
        ipv4_route* rt = lookup(FAR, &repeatable);
        EXPECT_EQ(IS_ERR(rt) ? int(PTR_ERR(rt)) : 0, s.error) << s.why;
        EXPECT_EQ(repeatable, s.repeatable) << s.why;
        if (!IS_ERR(rt))
            dst_release(&rt->dst);
    }
    EXPECT_EQ(remove_route(0, 0), 0);
    EXPECT_EQ(remove_route(0, 0), 0);
}

}  // namespace
}  // namespace varnu::arptest
