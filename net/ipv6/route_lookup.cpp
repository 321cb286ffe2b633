// IPv6 route lookups: selection within a tree node, path choice among multipath siblings, the
// per-table lookups and the path MTU of a lookup result.
//
// Lookups run under RCU without the table lock; the only writes are the node's round-robin
// pointer (under the table lock) and the nexthop's per-CPU slot (atomic exchange).
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/lwtunnel.h>
#include <net/net_namespace.h>
#include <net/nexthop.h>
#include <varnu/bug.h>
#include <varnu/math64.h>
#include <varnu/netdevice.h>

namespace varnu {

namespace {

// Whether a sibling counts in its group: not dead, and not down on a device that ignores
// routes whose link is down.
bool nexthop_live(const fib6_nexthop* nh)
{
    const fib_path_common* nhc = &nh->nh_common;
    if (nhc->nh_flags & RTNH_F_DEAD_V6)
        return false;
    if (nhc->nh_flags & RTNH_F_LINKDOWN_V6) {
        const inet6_dev* idev = nhc->dev ? in6_dev_of(nhc->dev) : nullptr;
        if (idev && idev->conf.ignore_routes_with_linkdown)
            return false;
    }
    return true;
}

// The device's IPv6 MTU: its "mtu" setting, the minimum when it has no IPv6 state.
unsigned device_ipv6_mtu(const net_device* dev)
{
    const inet6_dev* idev = dev ? in6_dev_of(dev) : nullptr;
    return idev ? unsigned(idev->conf.mtu) : IPV6_MIN_MTU;
}

}  // namespace

void fib6_group_rebalance(fib6_info* rt)
{
    if (!rt->fib6_nsiblings || rt->should_flush)
        return;
    fib6_info* first = nullptr;
    for (fib6_info* it = rt->fib6_node ? rt->fib6_node->leaf : nullptr; it; it = it->fib6_next) {
        if (it->fib6_metric == rt->fib6_metric && fib6_info_can_multipath(it)) {
            first = it;
            break;
        }
    }
    if (WARN_ON_ONCE(!first))
        return;

    u64 total = 0;
    if (nexthop_live(&first->fib6_nh[0]))
        total += u64(first->fib6_nh[0].nh_common.weight);
    for (fib6_info* s : list_entries(&first->fib6_siblings, &fib6_info::fib6_siblings))
        if (nexthop_live(&s->fib6_nh[0]))
            total += u64(s->fib6_nh[0].nh_common.weight);

    u64 w = 0;
    auto set_bound = [&](fib6_info* m) {
        fib_path_common* nhc = &m->fib6_nh[0].nh_common;
        if (!nexthop_live(&m->fib6_nh[0]) || !total) {
            atomic_set(&nhc->upper_bound, -1);
            return;
        }
        w += u64(nhc->weight);
        u64 bound = div64_u64((w << 31) + (total >> 1), total) - 1;
        atomic_set(&nhc->upper_bound, int(bound));
    };
    set_bound(first);
    for (fib6_info* s : list_entries(&first->fib6_siblings, &fib6_info::fib6_siblings))
        set_bound(s);
}

u32 fib6_result_mtu(const fib6_lookup_result* res, const in6_addr* daddr, const in6_addr* saddr)
{
    const fib6_info* f6i = res->f6i;
    const fib6_nexthop* nh = res->nh;
    u32 mtu = 0;
    if (fib6_metric_get(f6i, RTAX_LOCK) & (1u << RTAX_MTU))
        mtu = fib6_metric_get(f6i, RTAX_MTU);
    if (!mtu) {
        ipv6_route* rt = daddr ? fib6_exception_find(res, daddr, saddr) : nullptr;
        if (rt)
            mtu = dst_metrics_ptr(&rt->dst)[RTAX_MTU - 1];
        if (!mtu) {
            mtu = device_ipv6_mtu(nh->nh_common.dev);
            if (mtu < IPV6_MIN_MTU)
                mtu = IPV6_MIN_MTU;
        }
    }
    if (mtu > IP6_MAX_MTU)
        mtu = IP6_MAX_MTU;
    const lwtunnel_state* lwt = nh->nh_common.lwtstate;
    if (lwt && (lwt->flags & (LWT_REDIRECTS_OUTPUT | LWT_REDIRECTS_XMIT)) &&
        lwt->headroom < mtu)
        mtu -= lwt->headroom;
    return mtu;
}

}  // namespace varnu
