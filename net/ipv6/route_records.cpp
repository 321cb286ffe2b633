// IPv6 route records: the destination-cache entries made from forwarding entries, the
// namespace's special routes (unreachable, prohibit, policy-failed, blackhole), the
// destination operations behind them and the destination-cache collector.
//
// The uncached list holds records that no nexthop slot or exception keeps (ICMP routes and
// clones for known-nexthop lookups), so that a device going away can move them; one list for
// the system, under a bottom-half lock.
#include <net/icmpv6.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/lwtunnel.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <uapi/varnu/icmpv6.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/socket.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "route_internal.h"

namespace varnu {

namespace {

kmem_cache* ip6_dst_cache;

list_head rt6_uncached_list = list_head_init(rt6_uncached_list);
DEFINE_SPINLOCK(rt6_uncached_lock);

// The read-only, all-zero metrics of the special routes.
const dst_metric_block ip6_template_metrics{};

inline fib6_net_state* ops_net_state(const dst_family_ops* ops)
{
    return container_of(const_cast<dst_family_ops*>(ops), &fib6_net_state::ip6_dst_ops);
}

bool route_expired(const ipv6_route* rt)
{
    if (rt->rt6i_flags & RTF_EXPIRES)
        return time_after(jiffies, rt->dst.expiry);
    fib6_info* from = rcu_dereference(rt->from);
    return from && (rt->dst.staleness != DST_OBSOLETE_FORCE_CHK || fib6_info_expired(from, jiffies));
}

bool origin_valid(const fib6_info* from, u32 cookie)
{
    u32 rt_cookie = 0;
    return fib6_get_cookie_safe(from, &rt_cookie) && rt_cookie == cookie;
}

dst* ip6_dst_check(dst* d, u32 cookie)
{
    ipv6_route* rt = ipv6_route_of(d);
    if (rt->sernum) {
        net_namespace* net = d->netdev ? netdev_namespace(d->netdev) : &init_net;
        return rt->sernum == atomic_read(&net->ipv6.fib6_sernum) ? d : nullptr;
    }
    rcu_read_lock();
    fib6_info* from = rcu_dereference(rt->from);
    dst* result = nullptr;
    if (from) {
        if ((rt->rt6i_flags & RTF_PCPU) || (!list_empty(&rt->rt6i_uncached) && rt->rt6i_uncached_list)) {
            if (!route_expired(rt) && d->staleness == DST_OBSOLETE_FORCE_CHK && origin_valid(from, cookie) &&
                !fib6_info_expired(from, jiffies))
                result = d;
        } else if (origin_valid(from, cookie) && !route_expired(rt)) {
            result = d;
        }
    }
    rcu_read_unlock();
    return result;
}

int ip6_dst_gc(dst_family_ops* ops)
{
    fib6_net_state* st = ops_net_state(ops);
    net_namespace* net = st->net;
    int entries = int(ops->entry_count);
    if (time_after(st->ip6_rt_last_gc + static_cast<unsigned long>(st->sysctl.ip6_rt_gc_min_interval), jiffies) &&
        entries <= st->sysctl.ip6_rt_max_size)
        goto out;
    st->ip6_rt_gc_expire++;
    fib6_collect_garbage(static_cast<unsigned long>(st->ip6_rt_gc_expire), net);
    entries = int(ops->entry_count);
    if (entries < int(ops->gc_thresh))
        st->ip6_rt_gc_expire = st->sysctl.ip6_rt_gc_timeout >> 1;
out:
    st->ip6_rt_gc_expire -= st->ip6_rt_gc_expire >> st->sysctl.ip6_rt_gc_elasticity;
    return entries > st->sysctl.ip6_rt_max_size;
}

void ip6_dst_destroy(dst* d)
{
    ipv6_route* rt = ipv6_route_of(d);
    unsigned long word = d->metrics_word;
    auto* m = reinterpret_cast<dst_metric_block*>(word & ~DST_METRICS_FLAGS);
    if (word & DST_METRICS_REFCOUNTED) {
        if (atomic_dec_and_test(&m->refcnt))
            kfree(m);
    } else if (!(word & DST_METRICS_READ_ONLY) && m != &dst_default_metrics) {
        // A private copy made by the first metric write (a learned path MTU).
        __dst_destroy_metrics_generic(d, word);
    }
    ip6_route_uncached_del(rt);
    if (inet6_dev* idev = rt->rt6i_idev) {
        rt->rt6i_idev = nullptr;
        inet6_dev_drop_ref(idev);
    }
    fib6_info* from = xchg(&rt->from, static_cast<fib6_info*>(nullptr));
    fib6_info_release(from);
}

unsigned ip6_default_advmss(const dst* d)
{
    net_namespace* net = d->netdev ? netdev_namespace(d->netdev) : &init_net;
    unsigned mss = ip6_route_path_mtu(d) - 40 - 20;
    unsigned min = unsigned(fib6_net(net)->sysctl.ip6_rt_min_advmss);
    if (mss < min)
        mss = min;
    // Above the largest plain payload the segment size is "any": the path MTU decides.
    if (mss > IP6_MAX_MTU - 40 - 20)
        mss = 65535;
    return mss;
}

unsigned ip6_blackhole_mtu(const dst* d)
{
    unsigned mtu = dst_metrics_ptr(d)[RTAX_MTU - 1];
    return mtu ? mtu : (d->netdev ? d->netdev->mtu : IPV6_MIN_MTU);
}

void ip6_dst_ifdown(dst* d, net_device* dev, int how)
{
    // The copy of a route whose next hop names no device has no device record to move.
    if (!dev)
        return;
    ipv6_route* rt = ipv6_route_of(d);
    net_device* lo = netdev_namespace(dev)->loopback_dev;
    inet6_dev* idev = rt->rt6i_idev;
    if (idev && lo && idev->net_dev != lo) {
        inet6_dev* lo_idev = in6_dev_of(lo);
        if (lo_idev) {
            inet6_dev_hold_ref(lo_idev);
            rt->rt6i_idev = lo_idev;
            inet6_dev_drop_ref(idev);
        }
    }
}

dst* ip6_negative_advice(dst* d)
{
    ipv6_route* rt = ipv6_route_of(d);
    if (rt->rt6i_flags & RTF_CACHE) {
        if (route_expired(rt)) {
            (void)fib6_exception_remove_route(rt);
            return nullptr;
        }
        return d;
    }
    dst_release(d);
    return nullptr;
}

void ip6_link_failure(skbuff* skb)
{
    icmp6_send(skb, ICMP6_MSG_DEST_UNREACH, ICMP6_UNREACH_ADDR, 0, nullptr, nullptr);
    dst* d = skb_dst(skb);
    if (!d)
        return;
    ipv6_route* rt = ipv6_route_of(d);
    rcu_read_lock();
    if (rt->rt6i_flags & RTF_CACHE) {
        if (dst_hold_safe(d)) {
            (void)fib6_exception_remove_route(rt);
            dst_release(d);
        }
    } else if (rt->rt6i_flags & RTF_DEFAULT) {
        fib6_info* from = rcu_dereference(rt->from);
        if (from && from->fib6_node) {
            WRITE_ONCE(from->fib6_node->fn_sernum, -1);
            // The next send through a default router may choose another one.
            if (d->netdev)
                ip6_route_state_changed(netdev_namespace(d->netdev));
        }
    }
    rcu_read_unlock();
}

const in6_addr* neighbour_address(const ipv6_route* rt, const skbuff* skb, const void* daddr)
{
    if (rt->rt6i_flags & RTF_GATEWAY)
        return &rt->rt6i_gateway;
    if (rt->rt6i_flags & RTF_CACHE)
        return &rt->rt6i_dst.addr;
    if (skb)
        return &ipv6_hdr_of(skb)->daddr;
    return static_cast<const in6_addr*>(daddr);
}

neighbour* ip6_neigh_lookup(const dst* d, skbuff* skb, const void* daddr)
{
    const ipv6_route* rt = reinterpret_cast<const ipv6_route*>(d);
    const in6_addr* addr = neighbour_address(rt, skb, daddr);
    neighbour* n = neigh_lookup(&nd_tbl, addr, d->netdev);
    if (n)
        return n;
    n = neigh_create(&nd_tbl, addr, d->netdev);
    return IS_ERR(n) ? nullptr : n;
}

void ip6_confirm_neigh(const dst* d, const void* daddr)
{
    net_device* dev = d->netdev;
    const ipv6_route* rt = reinterpret_cast<const ipv6_route*>(d);
    const in6_addr* addr = neighbour_address(rt, nullptr, daddr);
    if (!dev || (dev->flags & (IFACE_NOARP | IFACE_LOOPBACK)) || ipv6_addr_is_multicast(addr))
        return;
    if (neighbour* n = neigh_lookup(&nd_tbl, addr, dev)) {
        if (n->confirmed_at != jiffies)
            WRITE_ONCE(n->confirmed_at, jiffies);
        neigh_release(n);
    }
}

const dst_family_ops ip6_dst_ops_template = {
    .family = AF_INET6,
    .gc_thresh = 1024,
    .collect_garbage = ip6_dst_gc,
    .revalidate = ip6_dst_check,
    .advertised_mss = ip6_default_advmss,
    .path_mtu = ip6_route_mtu,
    .cow_metrics = dst_cow_metrics_generic,
    .release_entry = ip6_dst_destroy,
    .device_down = ip6_dst_ifdown,
    .bad_route_hint = ip6_negative_advice,
    .link_failed = ip6_link_failure,
    .pmtu_changed = ip6_route_update_pmtu,
    .redirect_seen = ip6_route_redirect,
    .local_send = __ip6_local_out,
    .next_hop_lookup = ip6_neigh_lookup,
    .confirm_next_hop = ip6_confirm_neigh,
};

// Shared by every namespace: its entries are never counted; the record cache is set at start.
dst_family_ops ip6_dst_blackhole_ops = {
    .family = AF_INET6,
    .revalidate = ip6_dst_check,
    .advertised_mss = ip6_default_advmss,
    .path_mtu = ip6_blackhole_mtu,
    .cow_metrics = dst_cow_metrics_generic,
    .release_entry = ip6_dst_destroy,
    .next_hop_lookup = ip6_neigh_lookup,
};

// ---- the packet-drop handlers of reject routes ----

void count_no_route(skbuff* skb, bool input)
{
    dst* d = skb_dst(skb);
    net_device* dev = d && d->netdev ? d->netdev : skb->dev;
    net_namespace* net = netdev_namespace(dev);
    inet6_dev* idev = d ? ipv6_route_of(d)->rt6i_idev : nullptr;
    if (input && d && d->netdev && (d->netdev->private_flags & DEV_PRIV_L3_MASTER) && skb->dev)
        idev = in6_dev_of(skb->dev);
    ip_counter c = IP_CNT_OUT_NO_ROUTES;
    if (input)
        c = ipv6_addr_any(&ipv6_hdr_of(skb)->daddr) ? IP_CNT_IN_ADDR_ERRORS : IP_CNT_IN_NO_ROUTES;
    ip6_count(net, idev, c);
}

int drop_in(skbuff* skb, u8 code)
{
    count_no_route(skb, true);
    icmp6_send(skb, ICMP6_MSG_DEST_UNREACH, code, 0, nullptr, nullptr);
    kfree_skb(skb);
    return 0;
}

int drop_out(skbuff* skb, u8 code)
{
    if (dst* d = skb_dst(skb))
        skb->dev = d->netdev;
    count_no_route(skb, false);
    icmp6_send(skb, ICMP6_MSG_DEST_UNREACH, code, 0, nullptr, nullptr);
    kfree_skb(skb);
    return 0;
}

int ip6_pkt_discard(skbuff* skb) { return drop_in(skb, ICMP6_UNREACH_NOROUTE); }
int ip6_pkt_discard_out(net_namespace*, sock*, skbuff* skb) { return drop_out(skb, ICMP6_UNREACH_NOROUTE); }
int ip6_pkt_prohibit(skbuff* skb) { return drop_in(skb, ICMP6_UNREACH_ADM_PROHIBITED); }
int ip6_pkt_prohibit_out(net_namespace*, sock*, skbuff* skb) { return drop_out(skb, ICMP6_UNREACH_ADM_PROHIBITED); }
int ip6_pkt_policy_failed(skbuff* skb) { return drop_in(skb, ICMP6_UNREACH_POLICY_FAIL); }
int ip6_pkt_policy_failed_out(net_namespace*, sock*, skbuff* skb) { return drop_out(skb, ICMP6_UNREACH_POLICY_FAIL); }

// A special route of the namespace, copied from its template shape.
ipv6_route* special_route_alloc(fib6_net_state* st, s16 error, int (*input)(skbuff*),
                                int (*output)(net_namespace*, sock*, skbuff*))
{
    auto* rt = static_cast<ipv6_route*>(kzalloc(sizeof(ipv6_route), GFP_KERNEL));
    if (!rt)
        return nullptr;
    dst_init(&rt->dst, &st->ip6_dst_ops, nullptr, 1, DST_OBSOLETE_FORCE_CHK, DST_UNCOUNTED);
    rt->dst.use_count = 1;
    rt->dst.error = error;
    rt->dst.input_fn = input;
    rt->dst.output_fn = output;
    rt->dst.metrics_word = reinterpret_cast<unsigned long>(ip6_template_metrics.metrics) | DST_METRICS_READ_ONLY;
    rt->rt6i_flags = RTF_REJECT | RTF_NONEXTHOP;
    list_init(&rt->rt6i_uncached);
    return rt;
}

}  // namespace

// The error of a record made from a reject entry, by route type.
constexpr s16 reject_errors[RTN_MAX + 1] = {
    0, 0, 0, 0, 0, 0, -EINVAL, -EHOSTUNREACH, -EACCES, -EAGAIN, -EINVAL, -EINVAL, -EACCES,
};

void ip6_route_fill_from(ipv6_route* rt, const fib6_lookup_result* res)
{
    fib6_info* f6i = res->f6i;
    const fib6_nexthop* nh = res->nh;
    u32 flags = res->fib6_flags;
    if (flags & RTF_REJECT) {
        u8 type = res->fib6_type <= RTN_MAX ? res->fib6_type : RTN_UNREACHABLE;
        rt->dst.error = reject_errors[type];
        switch (type) {
        case RTN_PROHIBIT:
            rt->dst.input_fn = ip6_pkt_prohibit;
            rt->dst.output_fn = ip6_pkt_prohibit_out;
            break;
        case RTN_POLICY_FAILED:
            rt->dst.input_fn = ip6_pkt_policy_failed;
            rt->dst.output_fn = ip6_pkt_policy_failed_out;
            break;
        case RTN_BLACKHOLE:
            rt->dst.input_fn = dst_discard_in;
            rt->dst.output_fn = dst_discard_out;
            break;
        default:
            rt->dst.input_fn = ip6_pkt_discard;
            rt->dst.output_fn = ip6_pkt_discard_out;
            break;
        }
    } else {
        rt->dst.error = 0;
        rt->dst.output_fn = ip6_output_packet;
        if (res->fib6_type == RTN_LOCAL || res->fib6_type == RTN_ANYCAST)
            rt->dst.input_fn = ip6_input;
        else if (ipv6_addr_is_multicast(&f6i->fib6_dst.addr))
            rt->dst.input_fn = ip6_mcast_input;
        else
            rt->dst.input_fn = ip6_forward_input;
        if (lwtunnel_state* lwt = nh->nh_common.lwtstate) {
            atomic_inc(&lwt->refcnt);
            rt->dst.lwtstate = lwt;
            if (lwt->flags & LWT_REDIRECTS_INPUT) {
                lwt->orig_input = rt->dst.input_fn;
                rt->dst.input_fn = lwtunnel_input;
            }
            if (lwt->flags & LWT_REDIRECTS_OUTPUT) {
                lwt->orig_output = rt->dst.output_fn;
                rt->dst.output_fn = lwtunnel_output;
            }
        }
        rt->dst.last_used = jiffies;
    }

    rt->rt6i_dst = f6i->fib6_dst;
    if (nh->nh_common.dev) {
        if (inet6_dev* idev = in6_dev_of(nh->nh_common.dev)) {
            inet6_dev_hold_ref(idev);
            rt->rt6i_idev = idev;
        }
    }
    rt->rt6i_flags = flags;
    if (nh->nh_common.gw_family) {
        memcpy(&rt->rt6i_gateway, nh->nh_common.gw.ipv6, 16);
        rt->rt6i_flags |= RTF_GATEWAY;
    }
    rt->rt6i_flags &= ~RTF_EXPIRES;
    rt->from = f6i;
    dst_metric_block* m = f6i->fib6_metrics;
    rt->dst.metrics_word = reinterpret_cast<unsigned long>(m->metrics) | DST_METRICS_READ_ONLY;
    if (m != &dst_default_metrics) {
        rt->dst.metrics_word |= DST_METRICS_REFCOUNTED;
        atomic_inc(&m->refcnt);
    }
    rt->rt6i_src = f6i->fib6_src;
}

ipv6_route* ip6_dst_alloc(net_namespace* net, net_device* dev, int flags)
{
    fib6_net_state* st = fib6_net(net);
    dst* d = dst_alloc(&st->ip6_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, u16(flags));
    if (!d)
        return nullptr;
    ipv6_route* rt = ipv6_route_of(d);
    memset(reinterpret_cast<u8*>(rt) + sizeof(struct dst), 0, sizeof(ipv6_route) - sizeof(struct dst));
    list_init(&rt->rt6i_uncached);
    atomic_inc(&st->rt6_stats->fib_rt_alloc);
    return rt;
}

dst* ip6_icmp_route_alloc(net_device* dev, ipv6_flow* fl6)
{
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return static_cast<dst*>(ERR_PTR(-ENODEV));
    inet6_dev_hold_ref(idev);
    ipv6_route* rt = ip6_dst_alloc(netdev_namespace(dev), dev, 0);
    if (!rt) {
        inet6_dev_drop_ref(idev);
        return static_cast<dst*>(ERR_PTR(-ENOMEM));
    }
    rt->dst.flags |= DST_HOST_ONLY;
    rt->dst.input_fn = ip6_input;
    rt->dst.output_fn = ip6_output_packet;
    memcpy(&rt->rt6i_gateway, fl6->daddr, 16);
    memcpy(&rt->rt6i_dst.addr, fl6->daddr, 16);
    rt->rt6i_dst.plen = 128;
    rt->rt6i_idev = idev;
    // The hop-limit metric stays 0 (the default block's): the sender's own hop limit applies.
    ip6_route_uncached_add(rt);
    return &rt->dst;
}

dst* ip6_route_blackhole_copy(net_namespace* net, dst* dst_orig)
{
    ipv6_route* ort = ipv6_route_of(dst_orig);
    net_device* lo = net->loopback_dev;
    auto* rt = static_cast<ipv6_route*>(kmem_cache_zalloc(ip6_dst_cache, GFP_ATOMIC));
    dst* result = static_cast<dst*>(ERR_PTR(-ENOMEM));
    if (rt) {
        dst_init(&rt->dst, &ip6_dst_blackhole_ops, lo, 1, DST_OBSOLETE_DEAD, DST_UNCOUNTED);
        rt->dst.use_count = 1;
        rt->dst.input_fn = dst_discard_in;
        rt->dst.output_fn = dst_discard_out;
        list_init(&rt->rt6i_uncached);
        atomic_inc(&fib6_net(net)->rt6_stats->fib_rt_alloc);
        u32* m = dst_cow_metrics_generic(&rt->dst, rt->dst.metrics_word);
        if (m)
            memcpy(m, dst_metrics_ptr(dst_orig), sizeof(u32) * DST_METRIC_COUNT);
        if (inet6_dev* idev = lo ? in6_dev_of(lo) : nullptr) {
            inet6_dev_hold_ref(idev);
            rt->rt6i_idev = idev;
        }
        rt->rt6i_gateway = ort->rt6i_gateway;
        rt->rt6i_flags = ort->rt6i_flags & ~RTF_PCPU;
        rt->rt6i_dst = ort->rt6i_dst;
        rt->rt6i_src = ort->rt6i_src;
        result = &rt->dst;
    }
    dst_release(dst_orig);
    return result;
}

void ip6_route_uncached_add(ipv6_route* rt)
{
    spin_lock_bh(&rt6_uncached_lock);
    rt->rt6i_uncached_list = &rt6_uncached_list;
    list_push_back(&rt->rt6i_uncached, &rt6_uncached_list);
    spin_unlock_bh(&rt6_uncached_lock);
    if (rt->dst.netdev)
        atomic_inc(&fib6_net(netdev_namespace(rt->dst.netdev))->rt6_stats->fib_rt_uncache);
}

void ip6_route_uncached_del(ipv6_route* rt)
{
    if (list_empty(&rt->rt6i_uncached))
        return;
    spin_lock_bh(&rt6_uncached_lock);
    list_unlink_init(&rt->rt6i_uncached);
    rt->rt6i_uncached_list = nullptr;
    spin_unlock_bh(&rt6_uncached_lock);
    if (rt->dst.netdev)
        atomic_dec(&fib6_net(netdev_namespace(rt->dst.netdev))->rt6_stats->fib_rt_uncache);
}

void ip6_route_uncached_flush_dev(net_device* dev)
{
    net_namespace* net = netdev_namespace(dev);
    net_device* lo = net->loopback_dev;
    if (dev == lo)
        return;
    inet6_dev* lo_idev = lo ? in6_dev_of(lo) : nullptr;
    spin_lock_bh(&rt6_uncached_lock);
    for (ipv6_route* rt : list_entries(&rt6_uncached_list, &ipv6_route::rt6i_uncached)) {
        inet6_dev* idev = rt->rt6i_idev;
        if (idev && idev->net_dev == dev && lo_idev) {
            inet6_dev_hold_ref(lo_idev);
            rt->rt6i_idev = lo_idev;
            inet6_dev_drop_ref(idev);
        }
        if (rt->dst.netdev == dev) {
            rt->dst.netdev = blackhole_netdev;
            dev_ref_get(blackhole_netdev);
            dev_ref_put(dev);
        }
    }
    spin_unlock_bh(&rt6_uncached_lock);
}

u32 rt6_get_cookie(const ipv6_route* rt)
{
    if (rt->sernum)
        return u32(rt->sernum);
    u32 cookie = 0;
    rcu_read_lock();
    if (fib6_info* from = rcu_dereference(rt->from))
        fib6_get_cookie_safe(from, &cookie);
    rcu_read_unlock();
    return cookie;
}

int ip6_route_records_init()
{
    ip6_dst_cache = kmem_cache_create("ip6_dst_cache", sizeof(ipv6_route), 0, SLAB_HWCACHE_ALIGN, nullptr);
    ip6_dst_blackhole_ops.entry_cache = ip6_dst_cache;
    return ip6_dst_cache ? 0 : -ENOMEM;
}

void ip6_route_records_cleanup()
{
    kmem_cache_destroy(ip6_dst_cache);
    ip6_dst_cache = nullptr;
}

int ip6_route_records_net_init(net_namespace* net)
{
    fib6_net_state* st = fib6_net(net);
    st->ip6_dst_ops = ip6_dst_ops_template;
    st->ip6_dst_ops.entry_cache = ip6_dst_cache;
    st->ip6_dst_ops.entry_count = 0;
    st->ip6_route_unreachable = special_route_alloc(st, -ENETUNREACH, ip6_pkt_discard, ip6_pkt_discard_out);
    st->ip6_route_prohibit = special_route_alloc(st, -EACCES, ip6_pkt_prohibit, ip6_pkt_prohibit_out);
    st->ip6_route_policy_failed = special_route_alloc(st, -EACCES, ip6_pkt_policy_failed,
                                                      ip6_pkt_policy_failed_out);
    st->ip6_route_blackhole = special_route_alloc(st, -EINVAL, dst_discard_in, dst_discard_out);
    if (!st->ip6_route_unreachable || !st->ip6_route_prohibit || !st->ip6_route_policy_failed ||
        !st->ip6_route_blackhole) {
        ip6_route_records_net_exit(net);
        return -ENOMEM;
    }
    return 0;
}

void ip6_route_records_net_exit(net_namespace* net)
{
    fib6_net_state* st = fib6_net(net);
    ipv6_route** slots[] = {&st->ip6_route_unreachable, &st->ip6_route_prohibit, &st->ip6_route_policy_failed,
                            &st->ip6_route_blackhole};
    for (ipv6_route** slot : slots) {
        if (*slot && (*slot)->dst.netdev)
            dev_ref_put((*slot)->dst.netdev);
        kfree(*slot);
        *slot = nullptr;
    }
}

unsigned ip6_route_mtu(const dst* d) { return ip6_route_path_mtu(d); }

}  // namespace varnu
