// What the route code's files share beyond include/net/ip6_route.h: the start and exit of the
// route records (special routes, destination operations, the record cache) and the exception
// tables' release of a nexthop.
#pragma once

#include <net/dst.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/lwtunnel.h>
#include <varnu/netdevice.h>

namespace varnu {

// The path MTU of an IPv6 route record: its metric, else the device's IPv6 MTU (the minimum
// without an IPv6 record), at most the largest, less the room of a light-weight tunnel that
// redirects the output. In line where the output path measures a packet; ip6_route_mtu is the
// records' operation.
inline unsigned ip6_route_path_mtu(const dst* d)
{
    unsigned mtu = dst_metrics_ptr(d)[RTAX_MTU - 1];
    if (!mtu) {
        const inet6_dev* idev = d->netdev ? in6_dev_of(d->netdev) : nullptr;
        mtu = idev ? unsigned(idev->conf.mtu) : IPV6_MIN_MTU;
    }
    if (mtu > IP6_MAX_MTU)
        mtu = IP6_MAX_MTU;
    const lwtunnel_state* lwt = d->lwtstate;
    if (lwt && (lwt->flags & (LWT_REDIRECTS_OUTPUT | LWT_REDIRECTS_XMIT)) && lwt->headroom < mtu)
        mtu -= lwt->headroom;
    return mtu;
}
unsigned ip6_route_mtu(const dst* d);

[[nodiscard]] int ip6_route_records_init();
void ip6_route_records_cleanup();
[[nodiscard]] int ip6_route_records_net_init(net_namespace* net);
void ip6_route_records_net_exit(net_namespace* net);

// The /proc files and the loopback device's notifier, after the namespace state.
[[nodiscard]] int ip6_route_late_init();
void ip6_route_late_cleanup();

// Removes every exception of a nexthop and marks its table flushed (no exception is made in
// it afterwards).
void rt6_flush_nexthop_exceptions(fib6_nexthop* nh);

// Moves the uncached records of a device going away to the loopback device's IPv6 state and
// to the blackhole device.
void ip6_route_uncached_flush_dev(net_device* dev);

// The private block of an open ipv6_route (the proc core puts the namespace first).
struct route_iter {
    net_namespace* net;
    fib6_tree_walker w;
    fib6_route_table* tbl;  // the table walked; null before the first and after the last
    unsigned bucket;        // tbl's bucket
    fib6_info* cur;         // the entry at `pos`, on which the walker stands (null at the end)
    s64 pos;
    int sernum;             // tbl's root serial number when the walker paused
    unsigned skip;          // entries of the walker's node before `cur`, shown already
    unsigned pass;          // after a restart: entries of the first node visited to pass
    unsigned visits;        // node visits completed in tbl
    bool in_node;           // the walker stands inside a node (on `cur`)
    bool linked;            // in the namespace's walker list
    bool placed;            // `pos` and `cur` tell a place (false until the first read)
    u64 node_steps;         // nodes the walker handed over or passed: the work of the reads
};

}  // namespace varnu
