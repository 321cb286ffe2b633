// The route code's host fixture: the device core's fixture with one registered Ethernet-like
// device "eth0" (up) beside "lo", each given an IPv4 device record with its own settings and
// the namespace's "all" block, the route record cache, and a check at the end that no route
// is left. Forwarding-table next hops are plain records of the case (`path_fixture`).
#pragma once

#include "../netdev/netdev_fixture.h"
#include "../../../net/ipv4/route_internal.h"

#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/igmp.h>
#include <net/route.h>
#include <uapi/varnu/in_route.h>
#include <varnu/err.h>
#include <varnu/slab.h>

namespace varnu::routetest {

constexpr u32 ip(u8 a, u8 b, u8 c, u8 d)
{
    return cpu_to_be32((u32(a) << 24) | (u32(b) << 16) | (u32(c) << 8) | d);
}

// A forwarding-table result whose next hop is a record of the case, for the exception code and
// the next-hop data of new routes.
struct path_fixture {
    fib_ipv4_path path{};
    fib_info* fi = nullptr;
    dst_metric_block metrics{};
    fib_result res{};

    explicit path_fixture(net_device* dev, u32 gw = 0)
    {
        fi = static_cast<fib_info*>(calloc(1, sizeof(fib_info) + sizeof(fib_ipv4_path)));
        fi->nhs = 1;
        fi->metrics = nullptr;
        path.common.dev = dev;
        path.common.oif = dev->ifindex;
        path.common.family = 2;
        if (gw) {
            path.common.gw_family = 2;
            path.common.gw.ipv4 = gw;
            path.common.scope = RT_SCOPE_LINK;
        }
        res.type = RTN_UNICAST;
        res.fi = fi;
        res.nhc = &path.common;
    }
    ~path_fixture()
    {
        fib_path_common& c = path.common;
        for (ipv4_route** slot : {&c.cached_input, &c.cached_output})
            if (*slot) {
                dst_release(&(*slot)->dst);
                *slot = nullptr;
            }
        ipv4_exception_flush_nexthop(&c);
        free(fi);
    }
};

class RouteTest : public netdevtest::NetdevTest {
protected:
    net_device* eth = nullptr;
    in_device eth_idev{};
    in_device lo_idev{};
    ipv4_mc_group all_hosts{};  // eth's one multicast group, as a device that is up has it
    ipv4_conf_values all{};
    ipv4_route_stats before{};
    std::vector<ipv4_route*> held;

    static void SetUpTestSuite()
    {
        NetdevTest::SetUpTestSuite();
        // Routes detached from a device that goes move onto the blackhole device.
        if (!blackhole_netdev)
            ASSERT_EQ(blackhole_netdev_init(), 0);
    }

    void SetUp() override
    {
        NetdevTest::SetUp();
        ipv4_dst_ops.entry_cache = kmem_cache_create("ip_dst_cache", sizeof(ipv4_route), 0, 0, nullptr);
        ASSERT_NE(ipv4_dst_ops.entry_cache, nullptr);
        eth = registered("eth0");
        rtnl_lock();
        ASSERT_EQ(dev_open(eth, nullptr), 0);
        rtnl_unlock();
        init_net.ipv4.conf_all = &all;
        eth_idev.device = eth;
        lo_idev.device = init_net.loopback_dev;
        eth->ip_state = &eth_idev;
        init_net.loopback_dev->ip_state = &lo_idev;
        spin_lock_init(&all_hosts.lock);
        all_hosts.in_dev = &eth_idev;
        all_hosts.group = ip(224, 0, 0, 1);
        all_hosts.users = 1;
        all_hosts.exclude_count = 1;
        eth_idev.group_list = &all_hosts;
        eth_idev.group_count = 1;
        atomic_set(&init_net.ipv4.route_generation, 0);
        atomic_set(&init_net.ipv4.exception_generation, 0);
        ipv4_route_stats_read(&before);
    }

    void TearDown() override
    {
        for (ipv4_route* rt : held)
            dst_release(&rt->dst);
        rcu_barrier();
        eth_idev.group_list = nullptr;
        eth->ip_state = nullptr;
        init_net.loopback_dev->ip_state = nullptr;
        init_net.ipv4.conf_all = nullptr;
        drop(eth);
        rcu_barrier();
        EXPECT_EQ(ipv4_dst_ops.entry_count, 0) << "routes left";
        kmem_cache_destroy(ipv4_dst_ops.entry_cache);
        ipv4_dst_ops.entry_cache = nullptr;
        NetdevTest::TearDown();
    }

    ipv4_route* keep(ipv4_route* rt)
    {
        if (rt && !IS_ERR(rt))
            held.push_back(rt);
        return rt;
    }

    u32 stat_delta(u32 ipv4_route_stats::*field) const
    {
        ipv4_route_stats now;
        ipv4_route_stats_read(&now);
        return now.*field - before.*field;
    }

    // A received IPv4 packet on `dev` from `saddr` to `daddr` (header only).
    static skbuff* received(net_device* dev, u32 saddr, u32 daddr, u8 protocol = 17)
    {
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        skb_reserve_room(skb, 32);
        skb->dev = dev;
        skb->hdr.proto = cpu_to_be16(0x0800);
        skb_reset_network_header(skb);
        auto* iph = reinterpret_cast<ipv4_hdr*>(skb_put(skb, sizeof(ipv4_hdr)));
        memset(iph, 0, sizeof(*iph));
        iph->ver_ihl = 0x45;
        iph->ttl = 64;
        iph->protocol = protocol;
        iph->saddr = saddr;
        iph->daddr = daddr;
        return skb;
    }
};

}  // namespace varnu::routetest
