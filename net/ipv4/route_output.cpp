// IPv4 output routes: the lookup for locally generated packets (source selection, output
// device, forwarding-table result, route type), the operations every IPv4 route offers to the
// destination cache, the blackhole copy used while IPsec waits, and the generation counters
// that retire every cached route of a namespace at once.
#include "route_internal.h"

#include <net/arp.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/ipmr.h>
#include <net/lwtunnel.h>
#include <net/neighbour.h>
#include <net/nexthop.h>
#include <net/request_sock.h>
#include <net/xfrm_policy.h>
#include <uapi/varnu/icmp.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

constexpr u8 IP_PROTO_IGMP = 2;
constexpr u32 LOOPBACK_ADDR = cpu_to_be32(0x7f000001);
constexpr unsigned MIN_GATEWAY_MTU = 576;
constexpr unsigned MAX_ADV_MSS = 65535 - 40;

bool is_l3_master(const net_device* dev)
{
    return dev->flags & IFACE_MASTER;
}

// Step 8 of the resolution: the route for the decided device, type and flags.
ipv4_route* ip_route_output_make(const fib_result* res_in, ipv4_flow* fl, int orig_oif, net_device* dev, u32 flags)
{
    fib_result res = *res_in;
    in_device* idev = in_dev_of(dev);
    if (!idev)
        return static_cast<ipv4_route*>(ERR_PTR(-EINVAL));
    if (!conf_either(idev, IPV4_CONF_ROUTE_LOCALNET) && ipv4_is_loopback(fl->saddr) &&
        !(dev->flags & IFACE_LOOPBACK) && !is_l3_master(dev))
        return static_cast<ipv4_route*>(ERR_PTR(-EINVAL));

    u16 type = res.type;
    if (ipv4_is_lbcast(fl->daddr))
        type = RTN_BROADCAST;
    else if (ipv4_is_multicast(fl->daddr))
        type = RTN_MULTICAST;
    else if (ipv4_is_zeronet(fl->daddr))
        return static_cast<ipv4_route*>(ERR_PTR(-EINVAL));

    if (dev->flags & IFACE_LOOPBACK)
        flags |= ROUTE_F_LOCAL;
    bool do_cache = true;
    fib_info* fi = res.fi;
    if (type == RTN_BROADCAST) {
        flags |= ROUTE_F_BROADCAST | ROUTE_F_LOCAL;
        fi = nullptr;
    } else if (type == RTN_MULTICAST) {
        flags |= ROUTE_F_MULTICAST | ROUTE_F_LOCAL;
        if (!route_device_joined_group(idev, fl->daddr, fl->saddr, fl->protocol))
            flags &= ~ROUTE_F_LOCAL;
        else
            do_cache = false;
        if (fi && res.prefixlen < 4)
            fi = nullptr;
    } else if (type == RTN_LOCAL && orig_oif && orig_oif != dev->ifindex) {
        do_cache = false;
    }

    nexthop_exception* fnhe = nullptr;
    if (!fi) {
        do_cache = false;
    } else {
        fib_path_common* nhc = res.nhc;
        fnhe = ipv4_exception_find(nhc, fl->daddr);
        if (do_cache) {
            ipv4_route* cached = fnhe ? rcu_dereference(fnhe->route_output) : READ_ONCE(nhc->cached_output);
            if ((fl->flags & IPV4_FLOW_KNOWN_NEXTHOP) && !(nhc->gw_family && nhc->scope == RT_SCOPE_LINK)) {
                do_cache = false;
            } else {
                ipv4_route* rt = route_take_cached(cached, true);
                if (rt)
                    return rt;
            }
        }
    }

    ipv4_route* rt = rt_dst_alloc(dev, flags, type, in_dev_conf(idev, IPV4_CONF_DISABLE_POLICY),
                                  in_dev_conf(idev, IPV4_CONF_DISABLE_XFRM), do_cache);
    if (!rt)
        return static_cast<ipv4_route*>(ERR_PTR(-ENOBUFS));
    rt->input_ifindex = orig_oif;
    route_stat_inc(&ipv4_route_stats::out_slow_tot);
    if (flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST)) {
        if ((flags & ROUTE_F_LOCAL) && !(dev->flags & IFACE_LOOPBACK)) {
            rt->dst.output_fn = ip_output_multicast;
            route_stat_inc(&ipv4_route_stats::out_slow_mc);
        }
        // A group this host routes: copies looped back to the host enter multicast routing.
        if (type == RTN_MULTICAST && conf_all(netdev_namespace(dev), IPV4_CONF_MC_FORWARDING) &&
            in_dev_conf(idev, IPV4_CONF_MC_FORWARDING) && !ipv4_is_local_multicast(fl->daddr)) {
            rt->dst.input_fn = ipmr_input;
            rt->dst.output_fn = ip_output_multicast;
        }
    }
    ipv4_route_fill_nexthop(rt, fl->daddr, &res, fnhe, fi, type, 0, do_cache);
    lwtunnel_state* lwt = rt->dst.lwtstate;
    if (lwt && (lwt->flags & LWT_REDIRECTS_OUTPUT)) {
        lwt->orig_output = rt->dst.output_fn;
        rt->dst.output_fn = lwtunnel_output;
    }
    return rt;
}

#define ROUTE_ERR(e) static_cast<ipv4_route*>(ERR_PTR(e))

ipv4_route* ip_route_output_resolve(net_namespace* ns, ipv4_flow* fl, fib_result* res, const skbuff* skb)
{
    int orig_oif = fl->oif;
    u32 flags = 0;
    net_device* dev = nullptr;

    if (fl->saddr) {
        if (ipv4_is_multicast(fl->saddr) || ipv4_is_lbcast(fl->saddr))
            return ROUTE_ERR(-EINVAL);
        if (!fl->oif && (ipv4_is_multicast(fl->daddr) || ipv4_is_lbcast(fl->daddr))) {
            dev = __ip_dev_find(ns, fl->saddr, false);
            if (!dev)
                return ROUTE_ERR(-ENETUNREACH);
            fl->oif = dev->ifindex;
            return ip_route_output_make(res, fl, orig_oif, dev, flags);
        }
        if (!(fl->flags & IPV4_FLOW_ANY_SOURCE) && !__ip_dev_find(ns, fl->saddr, false))
            return ROUTE_ERR(-ENETUNREACH);
    }

    if (fl->oif) {
        dev = dev_get_by_index_rcu(ns, fl->oif);
        if (!dev)
            return ROUTE_ERR(-ENODEV);
        if (!(dev->flags & IFACE_UP) || !in_dev_of(dev))
            return ROUTE_ERR(-ENETUNREACH);
        if (ipv4_is_local_multicast(fl->daddr) || ipv4_is_lbcast(fl->daddr) || fl->protocol == IP_PROTO_IGMP) {
            if (!fl->saddr)
                fl->saddr = inet_select_addr(dev, 0, RT_SCOPE_LINK);
            return ip_route_output_make(res, fl, orig_oif, dev, flags);
        }
        if (!fl->saddr) {
            if (ipv4_is_multicast(fl->daddr))
                fl->saddr = inet_select_addr(dev, 0, fl->scope);
            else if (!fl->daddr)
                fl->saddr = inet_select_addr(dev, 0, RT_SCOPE_HOST);
        }
    }

    if (!fl->daddr) {
        fl->daddr = fl->saddr;
        if (!fl->daddr)
            fl->daddr = fl->saddr = LOOPBACK_ADDR;
        // Local delivery goes through the namespace's loopback device; one being set up, or
        // torn down, may have none yet.
        dev = ns->loopback_dev;
        if (!dev)
            return ROUTE_ERR(-ENETUNREACH);
        fl->oif = dev->ifindex;
        res->type = RTN_LOCAL;
        flags |= ROUTE_F_LOCAL;
        return ip_route_output_make(res, fl, orig_oif, dev, flags);
    }

    int err = route_fib_lookup(ns, fl, res);
    if (err) {
        res->fi = nullptr;
        res->table = nullptr;
        if (fl->oif) {
            // No route, but an interface was named: the destination is taken to be on its link.
            if (!fl->saddr)
                fl->saddr = inet_select_addr(dev, 0, RT_SCOPE_LINK);
            res->type = RTN_UNICAST;
            return ip_route_output_make(res, fl, orig_oif, dev, flags);
        }
        return ROUTE_ERR(err);
    }

    if (res->type == RTN_LOCAL) {
        if (!fl->saddr)
            fl->saddr = res->fi && res->fi->prefsrc ? res->fi->prefsrc : fl->daddr;
        dev = ns->loopback_dev;
        if (!dev)
            return ROUTE_ERR(-ENETUNREACH);
        orig_oif = res->nhc ? res->nhc->oif : orig_oif;
        fl->oif = dev->ifindex;
        flags |= ROUTE_F_LOCAL;
        return ip_route_output_make(res, fl, orig_oif, dev, flags);
    }

    fib_choose_path(ns, res, fl, skb);
    dev = res->nhc->dev;
    fl->oif = dev->ifindex;
    return ip_route_output_make(res, fl, orig_oif, dev, flags);
}

}  // namespace

namespace {

// Whether the lookup that gave `rt` from `res` gives it again for the same key while `rt`
// stays current: true only for a nexthop's own cached output route reached without a choice
// among paths or default gateways (those follow neighbour state and the multipath hash
// settings, which retire no route). Whatever else the result depends on (tables, rules,
// addresses, devices, exceptions, IPsec policies) retires the route when it changes.
bool output_repeatable(const ipv4_route* rt, const fib_result* res)
{
    if (!res->fi || !res->nhc)
        return false;
    int paths = res->fi->nh ? nexthop_num_paths(res->fi->nh) : res->fi->nhs;
    if (paths > 1)
        return false;
    if (!res->prefixlen && res->table && res->table->tb_num_default > 1 && res->type == RTN_UNICAST)
        return false;
    return rt == READ_ONCE(res->nhc->cached_output);
}

ipv4_route* output_lookup(net_namespace* ns, ipv4_flow* fl, const skbuff* skb, bool* repeatable)
{
    fl->iif = 1;
    fl->scope = (fl->tos & IPV4_FLOW_TOS_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    fl->tos &= IPV4_FLOW_TOS_MASK;
    fib_result res{};
    rcu_read_lock();
    ipv4_route* rt = ip_route_output_resolve(ns, fl, &res, skb);
    if (repeatable)
        *repeatable = !IS_ERR(rt) && output_repeatable(rt, &res);
    rcu_read_unlock();
    return rt;
}

ipv4_route* output_flow(net_namespace* ns, ipv4_flow* fl, const sock* sk, bool* repeatable)
{
    ipv4_route* rt = output_lookup(ns, fl, nullptr, repeatable);
    if (IS_ERR(rt) || !fl->protocol)
        return rt;
    fl->oif = rt->dst.netdev->ifindex;
    // Without output policies (whose insertion retires every route) and a policy of the
    // socket's own (a request follows its listener's) the transform step answers with the
    // route itself: answered here, without its calls.
    const sock* owner = sk && sk->sk_state == TCP_NEW_SYN_RECV
                            ? reqsk_listener(reinterpret_cast<const request_sock*>(sk))
                            : sk;
    if (!xfrm_has_out_policies(ns) && !(owner && sk_policy_of(owner, XFRM_POLICY_OUT)))
        return rt;
    if (repeatable)
        *repeatable = false;
    // The route, a bundle of transforms the output policies demand, or their error.
    return reinterpret_cast<ipv4_route*>(xfrm_lookup_route(ns, &rt->dst, xfrm_flow_of(fl), sk, 0));
}

}  // namespace

ipv4_route* ip_route_output_key_hash(net_namespace* ns, ipv4_flow* fl, const skbuff* skb)
{
    return output_lookup(ns, fl, skb, nullptr);
}

ipv4_route* ip_route_output_flow(net_namespace* ns, ipv4_flow* fl, const sock* sk)
{
    return output_flow(ns, fl, sk, nullptr);
}

ipv4_route* ip_route_output_flow_repeatable(net_namespace* ns, ipv4_flow* fl, const sock* sk, bool* repeatable)
{
    ipv4_route* rt = output_flow(ns, fl, sk, repeatable);
    if (IS_ERR(rt))
        *repeatable = false;
    return rt;
}

int nf_ip_route(net_namespace* ns, dst** out, ipv4_flow* fl, bool)
{
    ipv4_route* rt = ip_route_output_flow(ns, fl, nullptr);
    if (IS_ERR(rt))
        return int(PTR_ERR(rt));
    *out = &rt->dst;
    return 0;
}

void ipv4_bump_route_generation(net_namespace* ns)
{
    atomic_inc(&ns->ipv4.route_generation);
}

void ipv4_multicast_route_event(in_device* idev)
{
    ipv4_bump_route_generation(netdev_namespace(idev->device));
}

// ---- the route operations ----

unsigned ipv4_route_mtu(const dst* d)
{
    const ipv4_route* rt = route_of(d);
    unsigned mtu = rt->pmtu;
    if (mtu && d->expiry && !time_before(jiffies, d->expiry))
        mtu = 0;  // the learnt value expired
    if (!mtu)
        mtu = dst_metrics_ptr(d)[ROUTE_METRIC_MTU_IDX];
    if (!mtu) {
        mtu = d->netdev ? d->netdev->mtu : 0;
        bool locked = rt->mtu_locked || (dst_metrics_ptr(d)[ROUTE_METRIC_LOCK_IDX] & ROUTE_METRIC_MTU_LOCK_BIT);
        if (locked && rt->uses_gateway && mtu > MIN_GATEWAY_MTU)
            mtu = MIN_GATEWAY_MTU;
    }
    if (mtu > ROUTE_MAX_MTU)
        mtu = ROUTE_MAX_MTU;
    const lwtunnel_state* lwt = d->lwtstate;
    if (lwt && (lwt->flags & (LWT_REDIRECTS_OUTPUT | LWT_REDIRECTS_XMIT)) && lwt->headroom < mtu)
        mtu -= lwt->headroom;
    return mtu;
}

namespace {

dst* route_check(dst* d, u32)
{
    return ipv4_route_is_current(route_of(d)) ? d : nullptr;
}

unsigned route_advertised_mss(const dst* d)
{
    unsigned mtu = ipv4_route_mtu(d);
    unsigned mss = mtu > 40 ? mtu - 40 : 0;
    if (mss < unsigned(ipv4_route_conf.min_adv_mss))
        mss = ipv4_route_conf.min_adv_mss;
    return mss > MAX_ADV_MSS ? MAX_ADV_MSS : mss;
}

u32* route_cow_metrics(dst*, unsigned long)
{
    // Route metrics are shared from the route info and never written through a route.
    WARN_ON_ONCE(true);
    return nullptr;
}

void route_release(dst* d)
{
    ipv4_route* rt = route_of(d);
    unsigned long word = d->metrics_word;
    if (word & DST_METRICS_REFCOUNTED) {
        auto* block = reinterpret_cast<dst_metric_block*>(word & ~DST_METRICS_FLAGS);
        if (atomic_dec_and_test(&block->refcnt))
            kfree(block);
    }
    route_del_uncached(rt);
}

dst* route_negative_advice(dst* d)
{
    ipv4_route* rt = route_of(d);
    if (d->staleness > 0 || (rt->route_flags & ROUTE_F_REDIRECTED) || d->expiry) {
        dst_release(d);
        return nullptr;
    }
    return d;
}

void route_link_failed(skbuff* skb)
{
    if (skb_headlen(skb) >= 20 + u32(skb_network_offset(skb))) {
        const ipv4_hdr* iph = ip_hdr(skb);
        if (iph->version() == 4 && iph->ihl() >= 5) {
            ipv4_options opt{};
            opt.optlen = u8(iph->ihl() * 4 - 20);
            bool ok = !skb->dev || __ip_options_compile(netdev_namespace(skb->dev), &opt, skb, nullptr) == 0;
            if (ok)
                __icmp_send(skb, ICMP_MSG_UNREACHABLE, ICMP_UNREACH_HOST, 0, &opt);
        }
    }
    dst* d = skb_dst(skb);
    if (d) {
        unsigned long now = jiffies ? jiffies : 1;
        if (!d->expiry || time_after(d->expiry, now))
            d->expiry = now;
    }
}

neighbour* route_neigh_lookup(const dst* d, skbuff* skb, const void* daddr)
{
    const ipv4_route* rt = route_of(d);
    net_device* dev = d->netdev;
    u32 key;
    if (rt->gateway_family == ROUTE_GW_IPV4 && rt->uses_gateway)
        key = route_gateway4(rt);
    else if (skb)
        key = ip_hdr(skb)->daddr;
    else
        __builtin_memcpy(&key, daddr, 4);
    if (dev->flags & (IFACE_LOOPBACK | IFACE_POINTOPOINT))
        key = 0;
    rcu_read_lock();
    neighbour* n = neigh_lookup(&arp_tbl, &key, dev);
    if (!n) {
        n = neigh_create(&arp_tbl, &key, dev);
        if (IS_ERR(n))
            n = nullptr;
    }
    rcu_read_unlock();
    return n;
}

void route_confirm_neigh(const dst* d, const void* daddr)
{
    const ipv4_route* rt = route_of(d);
    u32 key;
    if (rt->gateway_family == ROUTE_GW_IPV4 && rt->uses_gateway) {
        key = route_gateway4(rt);
    } else {
        if (!daddr || (rt->route_flags & (ROUTE_F_MULTICAST | ROUTE_F_BROADCAST | ROUTE_F_LOCAL)))
            return;
        __builtin_memcpy(&key, daddr, 4);
    }
    neighbour* n = neigh_lookup(&arp_tbl, &key, d->netdev);
    if (!n)
        return;
    if (READ_ONCE(n->confirmed_at) != jiffies)
        WRITE_ONCE(n->confirmed_at, jiffies);
    neigh_release(n);
}

// ---- the blackhole copy ----

dst* blackhole_check(dst*, u32) { return nullptr; }
unsigned blackhole_mtu(const dst* d)
{
    unsigned mtu = dst_metrics_ptr(d)[ROUTE_METRIC_MTU_IDX];
    return mtu ? mtu : d->netdev->mtu;
}
u32* blackhole_cow_metrics(dst*, unsigned long) { return nullptr; }
void blackhole_update_pmtu(dst*, sock*, skbuff*, u32, bool) {}
void blackhole_redirect(dst*, sock*, skbuff*) {}

dst_family_ops ipv4_blackhole_ops = {
    .family = 2,
    .gc_thresh = 0,
    .collect_garbage = nullptr,
    .revalidate = blackhole_check,
    .advertised_mss = route_advertised_mss,
    .path_mtu = blackhole_mtu,
    .cow_metrics = blackhole_cow_metrics,
    .release_entry = nullptr,
    .device_down = nullptr,
    .bad_route_hint = nullptr,
    .link_failed = nullptr,
    .pmtu_changed = blackhole_update_pmtu,
    .redirect_seen = blackhole_redirect,
    .local_send = nullptr,
    .next_hop_lookup = route_neigh_lookup,
    .confirm_next_hop = nullptr,
    .entry_cache = nullptr,
    .entry_count = 0,
};

}  // namespace

dst_family_ops ipv4_dst_ops = {
    .family = 2,
    .gc_thresh = u32(-1),
    .collect_garbage = nullptr,
    .revalidate = route_check,
    .advertised_mss = route_advertised_mss,
    .path_mtu = ipv4_route_mtu,
    .cow_metrics = route_cow_metrics,
    .release_entry = route_release,
    .device_down = nullptr,
    .bad_route_hint = route_negative_advice,
    .link_failed = route_link_failed,
    .pmtu_changed = route_op_update_pmtu,
    .redirect_seen = route_op_redirect,
    .local_send = ip_local_out,
    .next_hop_lookup = route_neigh_lookup,
    .confirm_next_hop = route_confirm_neigh,
    .entry_cache = nullptr,
    .entry_count = 0,
};

dst* ipv4_route_blackhole_copy(net_namespace* ns, dst* old)
{
    ipv4_route* ort = route_of(old);
    ipv4_blackhole_ops.entry_cache = ipv4_dst_ops.entry_cache;  // the same record cache
    dst* d = dst_alloc(&ipv4_blackhole_ops, ns->loopback_dev, 1, DST_OBSOLETE_DEAD, 0);
    if (!d) {
        dst_release(old);
        return static_cast<dst*>(ERR_PTR(-ENOMEM));
    }
    ipv4_route* rt = route_of(d);
    d->use_count = 1;
    d->input_fn = dst_discard_in;
    d->output_fn = dst_discard_out;
    rt->is_input = ort->is_input;
    rt->input_ifindex = ort->input_ifindex;
    rt->pmtu = ort->pmtu;
    rt->mtu_locked = ort->mtu_locked;
    rt->generation = atomic_read(&ns->ipv4.route_generation);
    rt->route_flags = ort->route_flags;
    rt->route_type = ort->route_type;
    rt->uses_gateway = ort->uses_gateway;
    rt->gateway_family = ort->gateway_family;
    __builtin_memcpy(rt->gateway, ort->gateway, sizeof(rt->gateway));
    list_init(&rt->uncached_link);
    rt->uncached_list = nullptr;
    dst_release(old);
    return d;
}

}  // namespace varnu
