// The forwarding lookup of XDP and traffic-control programs: a program that forwards packets
// itself asks the namespace's forwarding tables, as the forwarding path would, where a packet
// of the given flow goes, and gets back the egress device, the next hop and the two MAC
// addresses to write, or a code saying why the kernel's own path must take the packet.
// Runs under the RCU read lock of the program, so every lookup takes no references.
#include <net/arp.h>
#include <net/fib_rules.h>
#include <net/filter_route.h>
#include <net/if_inet6.h>
#include <net/inetdevice.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ip_fib.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/nexthop.h>
#include <net/route.h>
#include <net/xdp.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/socket.h>
#include <varnu/errno.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

namespace {

static_assert(sizeof(fib_lookup_params) == FIB_LOOKUP_PARAMS_SIZE);
static_assert(offsetof(fib_lookup_params, ifindex) == 8 && offsetof(fib_lookup_params, ipv4_src) == 16 &&
              offsetof(fib_lookup_params, ipv4_dst) == 32 && offsetof(fib_lookup_params, vlan_proto) == 48 &&
              offsetof(fib_lookup_params, smac) == 52 && offsetof(fib_lookup_params, dmac) == 58);

constexpr u32 FIB_LOOKUP_KNOWN_FLAGS = FIB_LOOKUP_DIRECT | FIB_LOOKUP_OUTPUT;
// The bits of an IPv4 TOS byte the forwarding tables key on.
constexpr u8 FIB_TOS_MASK = 0x1c;
// The IPv6 flow information the flow key keeps: traffic class and flow label.
constexpr u32 FIB_FLOWINFO_MASK = 0x0fffffff;

u64 int_result(int v) { return u64(s64(v)); }

// A flow sent from this host enters through the namespace's loopback device.
int local_iif(const net_namespace* net) { return net->loopback_dev ? net->loopback_dev->ifindex : 1; }

// The last step of both families: the next hop's link-layer address, the device's own and the
// egress index. `neigh` is the next hop's entry on the egress device, or null. An entry still
// resolving (or failed) has no address yet: the kernel's own path must resolve it, as for none.
int fill_neighbour(fib_lookup_params* params, const net_device* dev, const neighbour* neigh)
{
    if (!neigh || !(READ_ONCE(neigh->state) & NUD_USABLE))
        return FIB_LOOKUP_RET_NO_NEIGH;
    memcpy(params->dmac, neigh->lladdr, 6);
    memcpy(params->smac, dev->dev_addr, 6);
    params->ifindex = u32(dev->ifindex);
    params->vlan_proto = 0;
    params->vlan_tci = 0;
    return FIB_LOOKUP_RET_SUCCESS;
}

const neighbour* ipv6_neighbour(net_namespace* net, const net_device* dev, const void* addr)
{
    // A namespace without IPv6 routes has no discovery entries to find.
    return ip6_route_ready(net) ? __neigh_lookup_noref(&nd_tbl, addr, dev) : nullptr;
}

int fib4_lookup(net_namespace* net, fib_lookup_params* params, u32 flags, bool check_mtu)
{
    net_device* dev = dev_get_by_index_rcu(net, int(params->ifindex));
    if (!dev)
        return -ENODEV;
    const in_device* in_dev = in_dev_of(dev);
    if (!in_dev || !in_dev_conf(in_dev, IPV4_CONF_FORWARDING))
        return FIB_LOOKUP_RET_FWD_DISABLED;

    ipv4_flow fl4;
    const bool output = flags & FIB_LOOKUP_OUTPUT;
    ipv4_flow_init(&fl4, output ? dev->ifindex : 0, output ? local_iif(net) : dev->ifindex, 0,
                   u8(params->tos & FIB_TOS_MASK), RT_SCOPE_UNIVERSE, params->l4_protocol, 0, GLOBAL_ROOT_UID,
                   params->ipv4_src, params->ipv4_dst, params->sport, params->dport);

    fib_result res{};
    int err;
    if (flags & FIB_LOOKUP_DIRECT) {
        fib_table* tb = fib_table_by_id(net, RT_TABLE_MAIN);
        if (!tb)
            return FIB_LOOKUP_RET_NOT_FWDED;
        err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
    } else {
        err = fib_route_lookup(net, &fl4, &res, 0);
    }
    if (err) {
        switch (err) {
        case -EINVAL: return FIB_LOOKUP_RET_BLACKHOLE;
        case -EHOSTUNREACH: return FIB_LOOKUP_RET_UNREACHABLE;
        case -EACCES: return FIB_LOOKUP_RET_PROHIBIT;
        default: return FIB_LOOKUP_RET_NOT_FWDED;
        }
    }
    if (res.type != RTN_UNICAST)
        return FIB_LOOKUP_RET_NOT_FWDED;
    fib_choose_path(net, &res, &fl4, nullptr);

    if (check_mtu && params->tot_len > ip_mtu_from_route_result(&res, params->ipv4_dst))
        return FIB_LOOKUP_RET_FRAG_NEEDED;
    const fib_path_common* nhc = res.nhc;
    if (nhc->lwtstate)
        return FIB_LOOKUP_RET_UNSUPP_LWT;

    params->metric = res.fi->priority;
    net_device* egress = nhc->dev;
    if (nhc->gw_family == AF_INET6) {
        // An IPv4 route through an IPv6 neighbour: the answer is in that family.
        params->family = AF_INET6;
        memcpy(params->ipv6_dst, nhc->gw.ipv6, 16);
        return fill_neighbour(params, egress, ipv6_neighbour(net, egress, params->ipv6_dst));
    }
    if (nhc->gw_family == AF_INET)
        params->ipv4_dst = nhc->gw.ipv4;
    return fill_neighbour(params, egress, __neigh_lookup_noref(&arp_tbl, &params->ipv4_dst, egress));
}

int fib6_lookup(net_namespace* net, fib_lookup_params* params, u32 flags, bool check_mtu)
{
    in6_addr src, dst;
    memcpy(&src, params->ipv6_src, 16);
    memcpy(&dst, params->ipv6_dst, 16);
    constexpr int not_forwarded = IPV6_ADDR_LINKLOCAL | IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK;
    if ((ipv6_addr_type(&src) & not_forwarded) || (ipv6_addr_type(&dst) & not_forwarded))
        return FIB_LOOKUP_RET_NOT_FWDED;

    net_device* dev = dev_get_by_index_rcu(net, int(params->ifindex));
    if (!dev)
        return -ENODEV;
    if (!ip6_route_ready(net))
        return -EAFNOSUPPORT;
    const ipv6_dev_settings* all = net->ipv6.conf_all;
    if (!all || !all->forwarding || !in6_dev_of(dev))
        return FIB_LOOKUP_RET_FWD_DISABLED;

    ipv6_flow fl6{};
    const bool output = flags & FIB_LOOKUP_OUTPUT;
    const int oif = output ? dev->ifindex : 0;
    fl6.oif = oif;
    fl6.iif = output ? local_iif(net) : dev->ifindex;
    fl6.flowlabel = params->flowinfo & cpu_to_be32(FIB_FLOWINFO_MASK);
    fl6.protocol = params->l4_protocol;
    memcpy(fl6.daddr, &dst, 16);
    memcpy(fl6.saddr, &src, 16);
    fl6.sport = params->sport;
    fl6.dport = params->dport;

    fib6_net_state* st = fib6_net(net);
    fib6_lookup_result res{};
    int err;
    if (flags & FIB_LOOKUP_DIRECT) {
        fib6_route_table* tb = fib6_get_table(net, RT6_TABLE_MAIN);
        if (!tb)
            return FIB_LOOKUP_RET_NOT_FWDED;
        err = fib6_table_search(net, tb, oif, &fl6, &res, 0);
    } else {
        err = fib6_policy_lookup_result(net, oif, &fl6, &res, 0);
    }
    if (err || !res.f6i || res.f6i == st->fib6_reject_entry)
        return FIB_LOOKUP_RET_NOT_FWDED;
    switch (res.fib6_type) {
    case RTN_UNICAST: break;
    case RTN_BLACKHOLE: return FIB_LOOKUP_RET_BLACKHOLE;
    case RTN_UNREACHABLE: return FIB_LOOKUP_RET_UNREACHABLE;
    case RTN_PROHIBIT: return FIB_LOOKUP_RET_PROHIBIT;
    default: return FIB_LOOKUP_RET_NOT_FWDED;
    }
    if (res.f6i->fib6_nsiblings || res.f6i->nh)
        fib6_choose_sibling(net, &res, &fl6, oif, false, nullptr, 0);
    if (!res.nh)
        return FIB_LOOKUP_RET_NOT_FWDED;

    if (check_mtu && params->tot_len > fib6_result_mtu(&res, &dst, &src))
        return FIB_LOOKUP_RET_FRAG_NEEDED;
    const fib_path_common* nhc = &res.nh->nh_common;
    if (nhc->lwtstate)
        return FIB_LOOKUP_RET_UNSUPP_LWT;
    if (nhc->gw_family)
        memcpy(params->ipv6_dst, nhc->gw.ipv6, 16);
    params->metric = res.f6i->fib6_metric;
    net_device* egress = nhc->dev;
    return fill_neighbour(params, egress, ipv6_neighbour(net, egress, params->ipv6_dst));
}

int fib_lookup_common(net_namespace* net, u64 params, u64 len, u64 flags, bool check_mtu)
{
    if (len < FIB_LOOKUP_PARAMS_SIZE || (flags & ~u64(FIB_LOOKUP_KNOWN_FLAGS)))
        return -EINVAL;
    auto* p = reinterpret_cast<fib_lookup_params*>(uintptr_t(params));
    switch (p->family) {
    case AF_INET: return fib4_lookup(net, p, u32(flags), check_mtu);
    case AF_INET6: return fib6_lookup(net, p, u32(flags), check_mtu);
    default: return -EAFNOSUPPORT;
    }
}

}  // namespace

u64 bpf_xdp_fib_lookup(u64 ctx, u64 params, u64 len, u64 flags, u64)
{
    const auto* xdp = reinterpret_cast<const xdp_buff*>(uintptr_t(ctx));
    // An XDP packet has no size of its own to the stack yet: the given length is always checked.
    return int_result(fib_lookup_common(netdev_namespace(xdp->rxq->rxq_dev), params, len, flags, true));
}

u64 bpf_skb_fib_lookup(u64 ctx, u64 params, u64 len, u64 flags, u64)
{
    auto* skb = reinterpret_cast<skbuff*>(uintptr_t(ctx));
    auto* p = reinterpret_cast<fib_lookup_params*>(uintptr_t(params));
    const bool check_mtu = p->tot_len != 0;
    int rc = fib_lookup_common(netdev_namespace(skb->dev), params, len, flags, check_mtu);
    if (rc == FIB_LOOKUP_RET_SUCCESS && !check_mtu) {
        // Without a length to check, the buffer itself must fit the egress device.
        net_device* egress = dev_get_by_index_rcu(netdev_namespace(skb->dev), int(p->ifindex));
        if (egress && !is_skb_forwardable(egress, skb))
            rc = FIB_LOOKUP_RET_FRAG_NEEDED;
    }
    return int_result(rc);
}

const bpf_func_proto bpf_xdp_fib_lookup_proto = {bpf_xdp_fib_lookup, false, RET_INT,
                                                 {ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY, ARG_NONE}};
const bpf_func_proto bpf_skb_fib_lookup_proto = {bpf_skb_fib_lookup, false, RET_INT,
                                                 {ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY, ARG_NONE}};

}  // namespace varnu
