// Shared by the IPv4 route files (route.cpp, route_output.cpp, route_exception.cpp,
// route_query.cpp): the statistics, the uncached list, the metrics indexes and the steps that
// the input and output lookups both take.
#pragma once

#include <net/igmp.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/lwtunnel.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <varnu/jiffies.h>
#include <varnu/spinlock.h>

namespace varnu {

struct nlmsg_header;
struct nla_header;
struct nl_ext_ack;

// Index of a metric in a route's metrics array: attribute number - 1.
constexpr unsigned ROUTE_METRIC_LOCK_IDX = 0;
constexpr unsigned ROUTE_METRIC_MTU_IDX = 1;
constexpr unsigned ROUTE_METRIC_ADVMSS_IDX = 7;
constexpr u32 ROUTE_METRIC_MTU_LOCK_BIT = 1u << 2;  // in the lock metric: attribute 2 (MTU) locked

constexpr u32 ROUTE_MAX_MTU = 65535;

// The output path's entry points (declared in net/ip_output.h too, which cannot be included
// beside net/ip.h: both define the control-area flag bits).
int ip_output_unicast(net_namespace* ns, sock* sk, skbuff* skb);
int ip_output_multicast(net_namespace* ns, sock* sk, skbuff* skb);
int ip_forward_packet(skbuff* skb);
[[nodiscard]] int ip_local_out(net_namespace* ns, sock* sk, skbuff* skb);

// One processor: one set of counters.
extern ipv4_route_stats ipv4_route_counters;
inline void route_stat_inc(u32 ipv4_route_stats::*field) { ipv4_route_counters.*field += 1; }

// Addresses (network order) as numbers for class tests.
inline bool ipv4_is_multicast(u32 a) { return (a & cpu_to_be32(0xf0000000)) == cpu_to_be32(0xe0000000); }
inline bool ipv4_is_local_multicast(u32 a) { return (a & cpu_to_be32(0xffffff00)) == cpu_to_be32(0xe0000000); }
inline bool ipv4_is_loopback(u32 a) { return (a & cpu_to_be32(0xff000000)) == cpu_to_be32(0x7f000000); }
inline bool ipv4_is_lbcast(u32 a) { return a == 0xffffffffu; }
inline bool ipv4_is_zeronet(u32 a) { return (a & cpu_to_be32(0xff000000)) == 0; }

// Per-device settings as the route code combines them with the namespace's "all" block.
inline int conf_all(const net_namespace* ns, int i) { return ipv4_conf_get(ns->ipv4.conf_all, i); }
inline const net_namespace* idev_namespace(const in_device* idev) { return netdev_namespace(idev->device); }
// On for all devices or for this one.
inline bool conf_either(const in_device* idev, int i)
{
    return conf_all(idev_namespace(idev), i) || in_dev_conf(idev, i);
}
// On for all devices and for this one.
inline bool conf_both(const in_device* idev, int i)
{
    return conf_all(idev_namespace(idev), i) && in_dev_conf(idev, i);
}

// Whether the device has joined the group and wants this source and protocol (IGMP's groups).
inline bool route_device_joined_group(in_device* idev, u32 group, u32 source, u8 protocol)
{
    return ipv4_mc_check_membership(idev, group, source, protocol) != 0;
}

// The uncached list: routes that sit in no cache slot, so that a device going away finds them.
void route_add_uncached(ipv4_route* rt);
void route_del_uncached(ipv4_route* rt);

// Fills the next-hop data of a new route (gateway, metrics, class, exception, cache slot).
void ipv4_route_fill_nexthop(ipv4_route* rt, u32 daddr, const fib_result* res, nexthop_exception* fnhe,
                             fib_info* fi, u16 type, u32 route_class, bool do_cache);
// Stores `rt` in the next hop's input or output slot: false when another writer came first.
bool ipv4_route_store_in_nexthop(fib_path_common* nhc, ipv4_route* rt);
// A cached route taken for a lookup, or null: valid and its reference still takeable.
ipv4_route* route_take_cached(ipv4_route* rt, bool counted);

// The forwarding-table lookup both directions use: the rules or main then default; "try
// again" and a missing table become -ENETUNREACH.
[[nodiscard]] int route_fib_lookup(net_namespace* ns, ipv4_flow* fl, fib_result* res);

// The exception table lock (bottom halves off on every path that takes it).
extern spinlock ipv4_exception_lock;
// Gives a route the exception's learnt path MTU, lock, expiry and redirected gateway.
void exception_to_route(ipv4_route* rt, const nexthop_exception* fnhe);
// Clears and releases the cached routes of an exception.
void exception_flush_routes(nexthop_exception* fnhe);
// The route operations' path-MTU and redirect work (route_exception.cpp).
void route_update_pmtu_flow(ipv4_route* rt, ipv4_flow* fl, u32 mtu);
// What a report of `mtu` teaches about the route: the path MTU to record (with *lock when it
// was raised to "min_pmtu"), or 0 when the report changes nothing.
[[nodiscard]] u32 route_pmtu_to_learn(const ipv4_route* rt, u32 mtu, bool* lock);
void route_apply_redirect(ipv4_route* rt, skbuff* skb, ipv4_flow* fl, bool kill);
void route_op_update_pmtu(dst* d, sock* sk, skbuff* skb, u32 mtu, bool confirm_neigh);
void route_op_redirect(dst* d, sock* sk, skbuff* skb);

// Checks a "get route" request and indexes its attributes in tb[0..RTA_MAX].
[[nodiscard]] int route_get_parse(const nlmsg_header* nlh, bool strict, nla_header** tb, nl_ext_ack* extack);

// The jiffies a learnt value has left (0 when none or passed).
inline long route_remaining(unsigned long expiry)
{
    if (!expiry)
        return 0;
    long left = long(expiry - jiffies);
    return left > 0 ? left : 0;
}

}  // namespace varnu
