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

int remove_route(u32 prefix, int len)
{
    fib_route_config cfg{};
    cfg.dst = prefix;
    cfg.dst_len = u8(len);
    cfg.table = RT_TABLE_MAIN;
    cfg.info.netns = &init_net;
    nl_ext_ack ack{};
    rtnl_lock();
    int err = fib_trie_route_delete(&init_net, fib_table_by_id(&init_net, RT_TABLE_MAIN), &cfg, &ack);
    rtnl_unlock();
    return err;
}

TEST_F(ArpTest, SinglePathRouteIsRepeatableUntilTheTableChanges)
{
    ASSERT_EQ(add_route(NET6, 24, a, RT_TABLE_MAIN, RTN_UNICAST, RT_SCOPE_UNIVERSE, GW), 0);
    ipv4_flow fl = flow_to(HOST6);
    bool repeatable = false;
    ipv4_route* rt = ip_route_output_flow_repeatable(&init_net, &fl, nullptr, &repeatable);
    ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
    EXPECT_TRUE(repeatable);
    EXPECT_EQ(fl.saddr, IP_A);

    ipv4_flow again = flow_to(HOST6);
    bool repeatable_again = false;
    ipv4_route* rt2 = ip_route_output_flow_repeatable(&init_net, &again, nullptr, &repeatable_again);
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
    ipv4_flow fl = flow_to(ip4(172, 16, 0, 1));
    bool repeatable = true;
    ipv4_route* rt = ip_route_output_flow_repeatable(&init_net, &fl, nullptr, &repeatable);
    ASSERT_TRUE(IS_ERR(rt));
    EXPECT_FALSE(repeatable) << "no route";

    ASSERT_EQ(add_route(0, 0, a, RT_TABLE_MAIN, RTN_UNICAST, RT_SCOPE_UNIVERSE, GW, 10), 0);
    fl = flow_to(ip4(172, 16, 0, 1));
    rt = ip_route_output_flow_repeatable(&init_net, &fl, nullptr, &repeatable);
    ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
    EXPECT_TRUE(repeatable) << "one default gateway leaves nothing to choose";
    dst_release(&rt->dst);

    ASSERT_EQ(add_route(0, 0, a, RT_TABLE_MAIN, RTN_UNICAST, RT_SCOPE_UNIVERSE, GW2, 20), 0);
    fl = flow_to(ip4(172, 16, 0, 1));
    rt = ip_route_output_flow_repeatable(&init_net, &fl, nullptr, &repeatable);
    ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
    EXPECT_FALSE(repeatable) << "the gateway is chosen by its neighbour's state at each lookup";
    dst_release(&rt->dst);

    EXPECT_EQ(remove_route(0, 0), 0);
    EXPECT_EQ(remove_route(0, 0), 0);
}

}  // namespace
}  // namespace varnu::arptest
