// IPv4 routes: the record, its allocation and copying, the uncached list, the statistics, and
// the input lookup that decides for every received packet whether it is for this host,
// broadcast, multicast, to be forwarded or refused (martian addresses included).
//
// Input routes are cached in the forwarding table's next hops (and in their exceptions) and
// used without a reference while their generation is current; a route that cannot be cached
// lives on the uncached list until its last reference goes, so that a device going away can
// move it to the blackhole device.
#include "route_internal.h"

#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/ipmr.h>
#include <net/ip.h>
#include <net/lwtunnel.h>
#include <net/nexthop.h>
#include <uapi/varnu/icmp.h>
#include <varnu/jhash.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/hexdump.h>
#include <varnu/inet_utils.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>

namespace varnu {

ipv4_route_stats ipv4_route_counters;

namespace {

spinlock uncached_lock;
list_head uncached_routes = list_head_init(uncached_routes);

constexpr u16 ETH_P_IPV4 = 0x0800;
constexpr u8 IP_PROTO_IGMP = 2;

}  // namespace

void ipv4_route_stats_read(ipv4_route_stats* sum)
{
    *sum = ipv4_route_counters;
}

// ---- the record ----

void route_add_uncached(ipv4_route* rt)
{
    spin_lock_guard g(&uncached_lock);
    rt->uncached_list = &uncached_routes;
    list_push_back(&rt->uncached_link, &uncached_routes);
}

void route_del_uncached(ipv4_route* rt)
{
    if (!rt->uncached_list)
        return;
    spin_lock_guard g(&uncached_lock);
    list_unlink_init(&rt->uncached_link);
    rt->uncached_list = nullptr;
}

void ipv4_route_flush_device(net_device* dev)
{
    spin_lock_guard g(&uncached_lock);
    for (ipv4_route* rt : list_entries(&uncached_routes, &ipv4_route::uncached_link)) {
        if (rt->dst.netdev != dev || dev == blackhole_netdev)
            continue;
        rt->dst.netdev = blackhole_netdev;
        dev_ref_get(blackhole_netdev);
        dev_ref_put(dev);
    }
}

bool ipv4_route_is_current(const ipv4_route* rt)
{
    return READ_ONCE(rt->dst.staleness) == IPV4_ROUTE_CHECK &&
           rt->generation == atomic_read(&netdev_namespace(rt->dst.netdev)->ipv4.route_generation);
}

ipv4_route* rt_dst_alloc(net_device* dev, u32 route_flags, u16 route_type, bool no_policy, bool no_transform,
                         bool will_cache)
{
    u16 flags = (will_cache ? 0 : DST_HOST_ONLY) | (no_policy ? DST_NO_POLICY : 0) |
                (no_transform ? DST_NO_TRANSFORM : 0);
    dst* d = dst_alloc(&ipv4_dst_ops, dev, 1, IPV4_ROUTE_CHECK, flags);
    if (!d)
        return nullptr;
    ipv4_route* rt = route_of(d);
    rt->generation = atomic_read(&netdev_namespace(dev)->ipv4.route_generation);
    rt->route_flags = route_flags;
    rt->route_type = route_type;
    rt->is_input = 0;
    rt->uses_gateway = 0;
    rt->input_ifindex = 0;
    rt->gateway_family = ROUTE_GW_NONE;
    __builtin_memset(rt->gateway, 0, sizeof(rt->gateway));
    rt->mtu_locked = 0;
    rt->pmtu = 0;
    list_init(&rt->uncached_link);
    rt->uncached_list = nullptr;
    d->output_fn = ip_output_unicast;
    if (route_flags & ROUTE_F_LOCAL)
        d->input_fn = ip_deliver_local;
    return rt;
}

ipv4_route* rt_dst_clone(net_device* dev, ipv4_route* rt)
{
    dst* d = dst_alloc(&ipv4_dst_ops, dev, 1, IPV4_ROUTE_CHECK, rt->dst.flags | DST_HOST_ONLY);
    if (!d)
        return nullptr;
    ipv4_route* n = route_of(d);
    n->generation = atomic_read(&netdev_namespace(dev)->ipv4.route_generation);
    n->route_flags = rt->route_flags;
    n->route_type = rt->route_type;
    n->is_input = rt->is_input;
    n->uses_gateway = rt->uses_gateway;
    n->input_ifindex = rt->input_ifindex;
    n->pmtu = rt->pmtu;
    n->mtu_locked = rt->mtu_locked;
    n->gateway_family = rt->gateway_family;
    __builtin_memset(n->gateway, 0, sizeof(n->gateway));
    __builtin_memcpy(n->gateway, rt->gateway, rt->gateway_family == ROUTE_GW_IPV6 ? 16 : 4);
    list_init(&n->uncached_link);
    n->uncached_list = nullptr;
    d->input_fn = rt->dst.input_fn;
    d->output_fn = rt->dst.output_fn;
    d->error = rt->dst.error;
    d->lwtstate = lwtstate_get(rt->dst.lwtstate);
    d->last_used = jiffies;
    return n;
}

ipv4_route* route_take_cached(ipv4_route* rt, bool counted)
{
    if (!rt || !ipv4_route_is_current(rt))
        return nullptr;
    if (counted && !dst_hold_safe(&rt->dst))
        return nullptr;
    return rt;
}

bool ipv4_route_store_in_nexthop(fib_path_common* nhc, ipv4_route* rt)
{
    ipv4_route** slot = rt->is_input ? &nhc->cached_input : &nhc->cached_output;
    ipv4_route* old = READ_ONCE(*slot);
    dst_hold(&rt->dst);
    if (cmpxchg(slot, old, rt) != old) {
        dst_release(&rt->dst);
        return false;
    }
    if (old) {
        route_add_uncached(old);
        dst_release(&old->dst);
    }
    return true;
}

namespace {

// Points the route's metrics at the route info's block (shared and counted unless it is the
// read-only default block).
void share_metrics(ipv4_route* rt, fib_info* fi)
{
    dst_metric_block* m = fi->metrics;
    if (!m || m == &dst_default_metrics)
        return;
    atomic_inc(&m->refcnt);
    rt->dst.metrics_word = reinterpret_cast<unsigned long>(m->metrics) | DST_METRICS_REFCOUNTED;
}

// Under the exception lock: the exception's data were made under an older exception
// generation and are dropped.
void reset_stale_exception(nexthop_exception* fnhe, s32 generation)
{
    fnhe->gateway = 0;
    fnhe->pmtu = 0;
    fnhe->expires = 0;
    fnhe->mtu_locked = 0;
    exception_flush_routes(fnhe);
    fnhe->generation = generation;
}

// Stores the route in one of the exception's slots, releasing the one it replaces.
void store_in_exception(nexthop_exception* fnhe, ipv4_route* rt)
{
    ipv4_route** slot = rt->is_input ? &fnhe->route_input : &fnhe->route_output;
    dst_hold(&rt->dst);
    ipv4_route* old = xchg(slot, rt);
    if (old) {
        dst_dev_put(&old->dst);
        dst_release(&old->dst);
    }
    fnhe->stamp = jiffies;
}

}  // namespace

void ipv4_route_fill_nexthop(ipv4_route* rt, u32 daddr, const fib_result* res, nexthop_exception* fnhe,
                             fib_info* fi, u16 type, u32 route_class, bool do_cache)
{
    bool cached = false;
    if (fi) {
        fib_path_common* nhc = res->nhc;
        if (nhc->gw_family && nhc->scope == RT_SCOPE_LINK) {
            rt->uses_gateway = 1;
            rt->gateway_family = nhc->gw_family;
            if (nhc->gw_family == ROUTE_GW_IPV4)
                route_set_gateway4(rt, nhc->gw.ipv4);
            else
                __builtin_memcpy(rt->gateway, nhc->gw.ipv6, 16);
        }
        share_metrics(rt, fi);
        if (nhc->family == 2)
            rt->dst.class_id = container_of(nhc, &fib_ipv4_path::common)->class_id;
        rt->dst.lwtstate = lwtstate_get(nhc->lwtstate);

        if (fnhe) {
            net_namespace* ns = netdev_namespace(rt->dst.netdev);
            spin_lock_guard g(&ipv4_exception_lock);
            if (fnhe->daddr == daddr) {
                s32 generation = atomic_read(&ns->ipv4.exception_generation);
                if (fnhe->generation != generation)
                    reset_stale_exception(fnhe, generation);
                exception_to_route(rt, fnhe);
                if (!fnhe->gateway && rt->gateway_family == ROUTE_GW_NONE) {
                    rt->gateway_family = ROUTE_GW_IPV4;
                    route_set_gateway4(rt, daddr);
                }
                if (do_cache) {
                    store_in_exception(fnhe, rt);
                    cached = true;
                }
            }
        } else if (do_cache) {
            cached = ipv4_route_store_in_nexthop(nhc, rt);
        }
    }
    if (!cached) {
        if (rt->gateway_family == ROUTE_GW_NONE) {
            rt->gateway_family = ROUTE_GW_IPV4;
            route_set_gateway4(rt, daddr);
        }
        route_add_uncached(rt);
    }
    // Each half of the class only while the route's half is still empty.
    const u32 classes[] = {res ? res->tclassid : 0u, route_class};
    for (u32 cls : classes) {
        if (!(rt->dst.class_id & 0xffff))
            rt->dst.class_id |= cls & 0xffff;
        if (!(rt->dst.class_id & 0xffff0000))
            rt->dst.class_id |= cls & 0xffff0000;
    }
}

namespace {

// The tunnel takes over the new forwarding route's output or input.
void apply_lwt_redirects(ipv4_route* rt)
{
    lwtunnel_state* lwt = rt->dst.lwtstate;
    if (!lwt)
        return;
    if (lwt->flags & LWT_REDIRECTS_OUTPUT) {
        lwt->orig_output = rt->dst.output_fn;
        rt->dst.output_fn = lwtunnel_output;
    }
    if (lwt->flags & LWT_REDIRECTS_INPUT) {
        lwt->orig_input = rt->dst.input_fn;
        rt->dst.input_fn = lwtunnel_input;
    }
}

void attach_route(skbuff* skb, ipv4_route* rt, bool counted)
{
    skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst) | (counted ? 0 : 1);
}

void drop_route(skbuff* skb)
{
    if (skb->dst_ref && !(skb->dst_ref & 1))
        dst_release(skb_dst(skb));
    skb->dst_ref = 0;
}

}  // namespace

int route_fib_lookup(net_namespace* ns, ipv4_flow* fl, fib_result* res)
{
    int err = fib_route_lookup(ns, fl, res, 0);
    if (err == -EAGAIN)
        err = -ENETUNREACH;
    return err;
}

// ---- martians ----

namespace {

void ip_martian_source_report(net_device* dev, const skbuff* skb, u32 daddr, u32 saddr, in_device* idev)
{
    route_stat_inc(&ipv4_route_stats::in_martian_src);
    if (!conf_either(idev, IPV4_CONF_LOG_MARTIANS) || !net_ratelimit())
        return;
    printk(KERN_WARNING "IPv4: martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
    if (dev->hard_header_len && skb_mac_header_was_set(skb))
        print_hex_dump(KERN_WARNING, "ll header: ", DUMP_PREFIX_OFFSET, 16, 1, skb->head + skb->hdr.mac_off,
                       dev->hard_header_len, false);
}

int martian_destination(net_device* dev, u32 daddr, u32 saddr, in_device* idev)
{
    route_stat_inc(&ipv4_route_stats::in_martian_dst);
    if (conf_either(idev, IPV4_CONF_LOG_MARTIANS) && net_ratelimit())
        printk(KERN_WARNING "IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
    return -EINVAL;
}

bool mc_forwarding(const in_device* idev)
{
    return conf_all(idev_namespace(idev), IPV4_CONF_MC_FORWARDING) && in_dev_conf(idev, IPV4_CONF_MC_FORWARDING);
}

}  // namespace

int ip_mc_input_source_check(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev, in_device* idev,
                             u32* route_class)
{
    if (!idev)
        return -EINVAL;
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->hdr.proto != cpu_to_be16(ETH_P_IPV4))
        return -EINVAL;
    if (ipv4_is_loopback(saddr) && !conf_either(idev, IPV4_CONF_ROUTE_LOCALNET))
        return -EINVAL;
    if (ipv4_is_zeronet(saddr)) {
        if (!ipv4_is_local_multicast(daddr) && ip_hdr(skb)->protocol != IP_PROTO_IGMP)
            return -EINVAL;
        return 0;
    }
    int err = fib_check_source_addr(skb, saddr, 0, tos, 0, dev, idev, route_class);
    return err < 0 ? err : 0;
}

namespace {

int multicast_input(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev)
{
    in_device* idev = in_dev_of(dev);
    if (!idev)
        return -EINVAL;
    bool ours = route_device_joined_group(idev, daddr, saddr, ip_hdr(skb)->protocol);
    bool forward = !ipv4_is_local_multicast(daddr) && mc_forwarding(idev);
    if (!ours && !forward)
        return -EINVAL;
    u32 route_class = 0;
    int err = ip_mc_input_source_check(skb, daddr, saddr, tos, dev, idev, &route_class);
    if (err)
        return err;
    net_device* lo = netdev_namespace(dev)->loopback_dev;
    ipv4_route* rt = rt_dst_alloc(lo, ROUTE_F_MULTICAST | (ours ? ROUTE_F_LOCAL : 0), RTN_MULTICAST,
                                  in_dev_conf(idev, IPV4_CONF_DISABLE_POLICY), false, false);
    if (!rt)
        return -ENOBUFS;
    rt->dst.output_fn = ip_route_output_forbidden;
    rt->dst.class_id = route_class;
    rt->is_input = 1;
    // Multicast routing takes what it may forward; it also delivers joined groups locally.
    if (forward)
        rt->dst.input_fn = ipmr_input;
    route_add_uncached(rt);
    route_stat_inc(&ipv4_route_stats::in_slow_mc);
    attach_route(skb, rt, true);
    return 0;
}

// Sets up the lookup's flow key for a received packet.
void input_flow(ipv4_flow* fl, const skbuff* skb, u32 daddr, u32 saddr, u8 tos, const net_device* dev, u64 tun_id)
{
    ipv4_flow_init(fl, 0, dev->ifindex, skb->hdr.mark, tos, RT_SCOPE_UNIVERSE, 0, 0, GLOBAL_ROOT_UID, saddr, daddr, 0,
                   0);
    fl->tunnel_id = tun_id;
    // Policy rules that match on ports need the transport header of a first fragment.
    if (!netdev_namespace(dev)->ipv4.fib_rules_require_fldissect)
        return;
    const ipv4_hdr* iph = ip_hdr(skb);
    fl->protocol = iph->protocol;
    const u8* l4 = reinterpret_cast<const u8*>(iph) + iph->ihl() * 4;
    if ((iph->protocol == 6 || iph->protocol == 17) && !ip_is_fragment(iph) && l4 + 4 <= skb->tail) {
        __builtin_memcpy(&fl->sport, l4, 2);
        __builtin_memcpy(&fl->dport, l4 + 2, 2);
    }
}

// The local or broadcast input route (step "local input").
int local_input(skbuff* skb, net_device* dev, in_device* idev, fib_result* res, u32 flags, u32 itag,
                bool do_cache, int err)
{
    net_namespace* ns = netdev_namespace(dev);
    do_cache = do_cache && res->fi && !itag;
    fib_path_common* nhc = nullptr;
    if (do_cache) {
        nhc = res->nhc;
        ipv4_route* rt = route_take_cached(READ_ONCE(nhc->cached_input), false);
        if (rt) {
            attach_route(skb, rt, false);
            return 0;
        }
    }
    ipv4_route* rt = rt_dst_alloc(ns->loopback_dev, flags | ROUTE_F_LOCAL, res->type,
                                  in_dev_conf(idev, IPV4_CONF_DISABLE_POLICY), false, do_cache);
    if (!rt)
        return -ENOBUFS;
    rt->dst.output_fn = ip_route_output_forbidden;
    rt->dst.class_id = itag;
    rt->is_input = 1;
    route_stat_inc(&ipv4_route_stats::in_slow_tot);
    if (res->type == RTN_UNREACHABLE) {
        rt->dst.input_fn = ip_input_error;
        rt->dst.error = s16(-err);
        rt->route_flags &= ~ROUTE_F_LOCAL;
    }
    if (do_cache) {
        rt->dst.lwtstate = lwtstate_get(nhc->lwtstate);
        lwtunnel_state* lwt = rt->dst.lwtstate;
        if (lwt && (lwt->flags & LWT_REDIRECTS_INPUT)) {
            WARN_ON_ONCE(rt->dst.input_fn == lwtunnel_input);
            lwt->orig_input = rt->dst.input_fn;
            rt->dst.input_fn = lwtunnel_input;
        }
        if (!ipv4_route_store_in_nexthop(nhc, rt))
            route_add_uncached(rt);
    } else {
        route_add_uncached(rt);
    }
    attach_route(skb, rt, true);
    return 0;
}

// A route for a packet to be forwarded. The look-up's result is the caller's, which has no use
// for it after this: the path chosen among several is written into it, with no copy first.
int forward_input(skbuff* skb, fib_result* res, in_device* in_idev, u32 daddr, u32 saddr, u8 tos)
{
    fib_info* fi = res->fi;
    if (fi && (fi->nhs > 1 || (fi->nh && nexthop_num_paths(fi->nh) > 1))) {
        fib_choose_multipath(res, int(ip_multipath_hash(netdev_namespace(skb->dev), nullptr, skb, nullptr)));
    }
    fib_path_common* nhc = res->nhc;
    net_device* out_dev = nhc->dev;
    in_device* out_idev = out_dev ? in_dev_of(out_dev) : nullptr;
    if (!out_idev) {
        if (net_ratelimit())
            printk(KERN_CRIT "IPv4: Bug in ip_route_input_slow(). Please report.\n");
        return -EINVAL;
    }
    net_device* in_dev = in_idev->device;
    u32 itag = 0;
    int err = fib_check_source_addr(skb, saddr, daddr, tos, nhc->oif, in_dev, in_idev, &itag);
    if (err < 0) {
        ip_martian_source_report(in_dev, skb, daddr, saddr, in_idev);
        return err;
    }
    bool do_cache = res->fi && !itag;
    bool is_ipv4 = skb->hdr.proto == cpu_to_be16(ETH_P_IPV4);
    if (out_dev == in_dev && err && is_ipv4 && conf_either(out_idev, IPV4_CONF_SEND_REDIRECTS)) {
        u32 gw = nhc->gw_family == ROUTE_GW_IPV4 ? nhc->gw.ipv4 : 0;
        if (conf_either(out_idev, IPV4_CONF_SHARED_MEDIA) || inet_address_on_link(out_idev, saddr, gw))
            ipv4_cb(skb)->flags |= IPV4_CB_DOREDIRECT;
    }
    if (!is_ipv4 && out_dev == in_dev && !in_dev_conf(in_idev, IPV4_CONF_PROXY_ARP_PVLAN))
        return -EINVAL;
    // Most next hops have no exceptions: that answer in line, before the look-up's call.
    nexthop_exception* fnhe = READ_ONCE(nhc->exceptions) ? ipv4_exception_find(nhc, daddr) : nullptr;
    if (do_cache) {
        ipv4_route* rt = route_take_cached(fnhe ? rcu_dereference(fnhe->route_input) : READ_ONCE(nhc->cached_input),
                                           false);
        if (rt) {
            attach_route(skb, rt, false);
            return 0;
        }
    }
    ipv4_route* rt = rt_dst_alloc(out_dev, 0, res->type, in_dev_conf(in_idev, IPV4_CONF_DISABLE_POLICY),
                                  in_dev_conf(out_idev, IPV4_CONF_DISABLE_XFRM), do_cache);
    if (!rt)
        return -ENOBUFS;
    rt->is_input = 1;
    rt->dst.input_fn = ip_forward_packet;
    route_stat_inc(&ipv4_route_stats::in_slow_tot);
    ipv4_route_fill_nexthop(rt, daddr, res, fnhe, res->fi, res->type, itag, do_cache);
    apply_lwt_redirects(rt);
    attach_route(skb, rt, true);
    return 0;
}

u64 packet_tunnel_id(const skbuff* skb)
{
    dst* d = skb_dst(skb);
    if (d && (d->flags & DST_IS_METADATA)) {
        auto* md = container_of(d, &metadata_entry::dst);
        if (md->type == METADATA_IP_TUNNEL && md->u.tun_info.mode != 1) {
            u64 id;
            __builtin_memcpy(&id, md->u.tun_info.key, sizeof(id));
            return id;
        }
    }
    return 0;
}

int unicast_input(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev, fib_result* res)
{
    in_device* idev = in_dev_of(dev);
    if (!idev)
        return -EINVAL;
    net_namespace* ns = netdev_namespace(dev);
    u64 tun_id = packet_tunnel_id(skb);
    drop_route(skb);

    u32 flags = 0;
    u32 itag = 0;
    bool do_cache = true;
    int err = 0;
    res->fi = nullptr;
    res->table = nullptr;

    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr))
        goto martian_source;
    if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0))
        goto broadcast;
    if (ipv4_is_zeronet(saddr))
        goto martian_source;
    if (ipv4_is_zeronet(daddr))
        return martian_destination(dev, daddr, saddr, idev);
    if (ipv4_is_loopback(daddr)) {
        if (!conf_either(idev, IPV4_CONF_ROUTE_LOCALNET))
            return martian_destination(dev, daddr, saddr, idev);
    } else if (ipv4_is_loopback(saddr)) {
        if (!conf_either(idev, IPV4_CONF_ROUTE_LOCALNET))
            goto martian_source;
    }

    {
        ipv4_flow fl;
        input_flow(&fl, skb, daddr, saddr, tos, dev, tun_id);
        res->tclassid = 0;
        err = route_fib_lookup(ns, &fl, res);
    }
    if (err) {
        if (!in_dev_conf(idev, IPV4_CONF_FORWARDING))
            err = -EHOSTUNREACH;
        goto no_route;
    }
    if (res->type == RTN_BROADCAST) {
        if (conf_both(idev, IPV4_CONF_BC_FORWARDING))
            return forward_input(skb, res, idev, daddr, saddr, tos);
        if (conf_all(ns, IPV4_CONF_BC_FORWARDING))
            do_cache = false;
        goto broadcast;
    }
    if (res->type == RTN_LOCAL) {
        err = fib_check_source_addr(skb, saddr, daddr, tos, 0, dev, idev, &itag);
        if (err < 0)
            goto martian_source_err;
        return local_input(skb, dev, idev, res, flags, itag, do_cache, 0);
    }
    if (!in_dev_conf(idev, IPV4_CONF_FORWARDING)) {
        err = -EHOSTUNREACH;
        goto no_route;
    }
    if (res->type != RTN_UNICAST)
        return martian_destination(dev, daddr, saddr, idev);
    return forward_input(skb, res, idev, daddr, saddr, tos);

broadcast:
    if (skb->hdr.proto != cpu_to_be16(ETH_P_IPV4))
        return -EINVAL;
    if (!ipv4_is_zeronet(saddr)) {
        err = fib_check_source_addr(skb, saddr, 0, tos, 0, dev, idev, &itag);
        if (err < 0)
            goto martian_source_err;
    }
    flags |= ROUTE_F_BROADCAST;
    res->type = RTN_BROADCAST;
    route_stat_inc(&ipv4_route_stats::in_brd);
    return local_input(skb, dev, idev, res, flags, itag, do_cache, 0);

no_route:
    route_stat_inc(&ipv4_route_stats::in_no_route);
    res->type = RTN_UNREACHABLE;
    res->fi = nullptr;
    res->table = nullptr;
    return local_input(skb, dev, idev, res, flags, 0, do_cache, err);

martian_source:
    err = -EINVAL;
martian_source_err:
    ip_martian_source_report(dev, skb, daddr, saddr, idev);
    return err;
}

}  // namespace

int ip_route_input_noref(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev)
{
    tos &= IPV4_FLOW_TOS_MASK;
    rcu_read_lock();
    int err;
    if (ipv4_is_multicast(daddr)) {
        err = multicast_input(skb, daddr, saddr, tos, dev);
    } else {
        fib_result res{};
        err = unicast_input(skb, daddr, saddr, tos, dev, &res);
    }
    rcu_read_unlock();
    return err;
}

// ---- operations of input routes ----

int ip_route_output_forbidden(net_namespace*, sock*, skbuff* skb)
{
    WARN_ON_ONCE(true);
    kfree_skb(skb);
    return 0;
}

int ip_input_error(skbuff* skb)
{
    ipv4_route* rt = skb_route(skb);
    net_device* dev = skb->dev;
    in_device* idev = dev ? in_dev_of(dev) : nullptr;
    if (!idev) {
        kfree_skb(skb);
        return 0;
    }
    net_namespace* ns = netdev_namespace(dev);
    int error = rt->dst.error;
    if (!in_dev_conf(idev, IPV4_CONF_FORWARDING)) {
        if (error == EHOSTUNREACH)
            ip_count(ns, IP_CNT_IN_ADDR_ERRORS);
        else if (error == ENETUNREACH)
            ip_count(ns, IP_CNT_IN_NO_ROUTES);
        kfree_skb(skb);
        return 0;
    }
    int code;
    switch (error) {
    case ENETUNREACH:
        code = ICMP_UNREACH_NET;
        ip_count(ns, IP_CNT_IN_NO_ROUTES);
        break;
    case EHOSTUNREACH:
        code = ICMP_UNREACH_HOST;
        break;
    case EACCES:
        code = ICMP_UNREACH_ADMIN_PROHIBITED;
        break;
    default:
        kfree_skb(skb);
        return 0;
    }
    bool send = true;
    inet_peer* peer = ns->ipv4.peers ? inet_getpeer_v4(ns->ipv4.peers, ip_hdr(skb)->saddr, dev->ifindex, 1) : nullptr;
    if (peer) {
        unsigned long now = jiffies;
        peer->rate_tokens += now - peer->rate_last;
        if (peer->rate_tokens > unsigned(ipv4_route_conf.error_burst))
            peer->rate_tokens = ipv4_route_conf.error_burst;
        peer->rate_last = now;
        if (peer->rate_tokens >= unsigned(ipv4_route_conf.error_cost))
            peer->rate_tokens -= ipv4_route_conf.error_cost;
        else
            send = false;
        inet_putpeer(peer);
    }
    if (send)
        icmp_send(skb, ICMP_MSG_UNREACHABLE, code, 0);
    kfree_skb(skb);
    return 0;
}

// ---- multipath hash ----

u32 ip_multipath_hash(const net_namespace* ns, const ipv4_flow* fl, const skbuff* skb, flow_keys* keys)
{
    u32 saddr = fl ? fl->saddr : 0;
    u32 daddr = fl ? fl->daddr : 0;
    u16 sport = fl ? fl->sport : 0;
    u16 dport = fl ? fl->dport : 0;
    u8 proto = fl ? fl->protocol : 0;
    int policy = ns->ipv4.route_multipath_hash_policy;
    if (skb) {
        const ipv4_hdr* iph = ip_hdr(skb);
        saddr = iph->saddr;
        daddr = iph->daddr;
        proto = iph->protocol;
        if (policy == 1 && skb->hdr.hash_l4)
            return skb->hdr.hash >> 1;
        unsigned hl = iph->ihl() * 4;
        const u8* l4 = reinterpret_cast<const u8*>(iph) + hl;
        u32 avail = u32(skb->tail - l4);
        if (policy == 0 && proto == 1 && !ip_is_fragment(iph) && avail >= 8 + 20) {
            u8 type = l4[0];
            if (type == 3 || type == 5 || type == 11 || type == 12) {
                const auto* inner = reinterpret_cast<const ipv4_hdr*>(l4 + 8);
                saddr = inner->saddr;
                daddr = inner->daddr;
            }
        } else if (policy == 1 && (proto == 6 || proto == 17) && !ip_is_fragment(iph) && avail >= 4) {
            __builtin_memcpy(&sport, l4, 2);
            __builtin_memcpy(&dport, l4 + 2, 2);
        }
    }
    u32 words[4] = {saddr, daddr, 0, 0};
    if (policy == 1)
        words[2] = (u32(sport) << 16) | dport, words[3] = proto;
    u32 hash = jhash2(words, policy == 1 ? 4 : 2, 0);
    if (fl && fl->multipath_hash) {
        const u32 pair[2] = {hash, fl->multipath_hash};
        hash = jhash2(pair, 2, 0);
    }
    return hash >> 1;
}

}  // namespace varnu
