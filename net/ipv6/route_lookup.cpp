// IPv6 route lookups: selection within a tree node, path choice among multipath siblings, the
// per-table lookups and the path MTU of a lookup result.
//
// Lookups run under RCU without the table lock; the only writes are the node's round-robin
// pointer (under the table lock) and the nexthop's per-CPU slot (atomic exchange).
#include <net/addrconf.h>
#include <net/flow_dissector.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/lwtunnel.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/nexthop.h>
#include <net/sock.h>
#include <uapi/varnu/in6.h>
#include <varnu/bug.h>
#include <varnu/jiffies.h>
#include <varnu/math64.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

#include "route_internal.h"

namespace varnu {

u32 ip6_route_transient_reads;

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


// ---- selection within a node ----

namespace {

// Neighbour states in which a gateway counts as reachable.
constexpr u8 NUD_VALID_STATES = 0xde;
constexpr u16 DEV_TYPE_PIMREG = 779;

inline const in6_addr* flow_daddr(const ipv6_flow* fl6) { return reinterpret_cast<const in6_addr*>(fl6->daddr); }
inline const in6_addr* flow_saddr(const ipv6_flow* fl6) { return reinterpret_cast<const in6_addr*>(fl6->saddr); }

void set_reject(net_namespace* net, fib6_lookup_result* res)
{
    fib6_info* nullrt = fib6_net(net)->fib6_reject_entry;
    res->f6i = nullrt;
    res->nh = &nullrt->fib6_nh[0];
    res->fib6_flags = nullrt->fib6_flags;
    res->fib6_type = nullrt->fib6_type;
}

// 2 for a nexthop on the asked interface (or any), 0 for another one, -1 when it is out;
// `do_rr` tells whether an unresolved gateway asks to move the round-robin pointer on.
__always_inline int nexthop_score(const fib6_nexthop* nh, u32 fib6_flags, int oif, int strict, bool* do_rr)
{
    const fib_path_common* nhc = &nh->nh_common;
    if (nhc->nh_flags & RTNH_F_DEAD_V6)
        return -1;
    if ((nhc->nh_flags & RTNH_F_LINKDOWN_V6) && !(strict & lookup_flag_ignore_linkstate)) {
        const inet6_dev* idev = nhc->dev ? in6_dev_of(nhc->dev) : nullptr;
        if (idev && idev->conf.ignore_routes_with_linkdown)
            return -1;
    }
    int m;
    if (!oif || (nhc->dev && nhc->dev->ifindex == oif))
        m = 2;
    else if (strict & lookup_flag_iface)
        return -1;
    else
        m = 0;
    if ((strict & lookup_flag_reachable) && !(fib6_flags & RTF_NONEXTHOP) && nhc->gw_family) {
        ip6_route_transient_reads++;
        neighbour* n = neigh_lookup(&nd_tbl, nhc->gw.ipv6, nhc->dev);
        if (n) {
            bool valid = n->state & NUD_VALID_STATES;
            neigh_release(n);
            if (!valid)
                return -1;
        } else {
            m = 0;
            if (do_rr)
                *do_rr = true;
        }
    }
    return m;
}

struct select_state {
    net_namespace* net;
    int oif;
    int strict;
    int best = -1;
    bool do_rr = false;
    bool matched = false;
};

struct object_member_arg {
    select_state* sel;
    fib6_info* f6i;
    fib6_lookup_result* res;
};

int score_object_member(fib6_nexthop* nh, void* p)
{
    auto* a = static_cast<object_member_arg*>(p);
    bool rr = false;
    int m = nexthop_score(nh, a->f6i->fib6_flags, a->sel->oif, a->sel->strict, &rr);
    if (m > a->sel->best) {
        a->sel->best = m;
        a->sel->do_rr = rr;
        a->sel->matched = true;
        a->res->f6i = a->f6i;
        a->res->nh = nh;
        a->res->fib6_flags = a->f6i->fib6_flags;
        a->res->fib6_type = a->f6i->fib6_type;
    }
    return 0;
}

// Scans from `from` to (not including) `until`; with `metric_stop`, only entries of `metric`,
// the first other one left in `*cont`.
__always_inline void scan_entries(select_state* sel, fib6_info* from, fib6_info* until, u32 metric,
                                  bool metric_stop, fib6_info** cont, fib6_lookup_result* res)
{
    for (fib6_info* f6i = from; f6i && f6i != until; f6i = rcu_dereference(f6i->fib6_next)) {
        if (metric_stop && f6i->fib6_metric != metric) {
            if (cont)
                *cont = f6i;
            return;
        }
        if (fib6_info_expired(f6i, jiffies)) {
            ip6_route_transient_reads++;
            continue;
        }
        if (f6i->nh) {
            ip6_route_transient_reads++;
            if (nexthop_is_blackhole(f6i->nh)) {
                res->f6i = f6i;
                res->nh = fib6_info_nh(f6i);
                res->fib6_flags = RTF_REJECT;
                res->fib6_type = RTN_BLACKHOLE;
                sel->matched = true;
                return;
            }
            object_member_arg a{sel, f6i, res};
            nexthop_for_each_fib6_nh(f6i->nh, score_object_member, &a);
            continue;
        }
        bool rr = false;
        int m = nexthop_score(&f6i->fib6_nh[0], f6i->fib6_flags, sel->oif, sel->strict, &rr);
        if (m > sel->best) {
            sel->best = m;
            sel->do_rr = rr;
            sel->matched = true;
            res->f6i = f6i;
            res->nh = &f6i->fib6_nh[0];
            res->fib6_flags = f6i->fib6_flags;
            res->fib6_type = f6i->fib6_type;
        }
    }
}

// The general choice within a node: equal-metric entries taken round-robin from `rr_ptr`,
// nexthop objects, entries of other metrics when none of the first metric will do. Kept out of
// line so that the common node's choice (below) runs without its registers.
__noinline void select_in_node_general(net_namespace* net, fib6_node* fn, int oif, fib6_lookup_result* res,
                                       int strict)
{
    fib6_info* leaf = rcu_dereference(fn->leaf);
    fib6_info* nullrt = fib6_net(net)->fib6_reject_entry;
    set_reject(net, res);
    if (!leaf || leaf == nullrt)
        return;
    fib6_info* rt0 = rcu_dereference(fn->rr_ptr);
    if (!rt0)
        rt0 = leaf;
    int key_plen = rt0->fib6_src.plen ? rt0->fib6_src.plen : rt0->fib6_dst.plen;
    if (fn->fn_bit != key_plen)
        return;  // an intermediate node's borrowed leaf

    select_state sel{net, oif, strict};
    fib6_info* cont = nullptr;
    u32 metric = rt0->fib6_metric;
    scan_entries(&sel, rt0, nullptr, metric, true, &cont, res);
    scan_entries(&sel, leaf, rt0, metric, true, &cont, res);
    if (!sel.matched && cont)
        scan_entries(&sel, cont, nullptr, metric, false, nullptr, res);

    if (sel.do_rr) {
        fib6_info* next = rcu_dereference(rt0->fib6_next);
        if (!next || next->fib6_metric != rt0->fib6_metric)
            next = leaf;
        if (next != rt0) {
            spin_lock_bh(&leaf->fib6_table->tb6_lock);
            if (next->fib6_node)
                rcu_assign_pointer(fn->rr_ptr, next);
            spin_unlock_bh(&leaf->fib6_table->tb6_lock);
        }
    }
    if (!sel.matched)
        set_reject(net, res);
}

// The choice within a node. Most nodes hold one entry of their own with a plain nexthop, and
// there the general choice comes down to that entry's score: no rotation (the pointer can only
// be the entry), no other metric to fall back on.
__always_inline void select_in_node(net_namespace* net, fib6_node* fn, int oif, fib6_lookup_result* res, int strict)
{
    fib6_info* leaf = rcu_dereference(fn->leaf);
    fib6_info* rr = READ_ONCE(fn->rr_ptr);
    if (!leaf || leaf->nh || (rr && rr != leaf) || rcu_dereference(leaf->fib6_next)) {
        select_in_node_general(net, fn, oif, res, strict);
        return;
    }
    fib6_info* nullrt = fib6_net(net)->fib6_reject_entry;
    int key_plen = leaf->fib6_src.plen ? leaf->fib6_src.plen : leaf->fib6_dst.plen;
    if (leaf != nullrt && fn->fn_bit == key_plen) {
        if (fib6_info_expired(leaf, jiffies)) {
            ip6_route_transient_reads++;
        } else if (nexthop_score(&leaf->fib6_nh[0], leaf->fib6_flags, oif, strict, nullptr) >= 0) {
            res->f6i = leaf;
            res->nh = &leaf->fib6_nh[0];
            res->fib6_flags = leaf->fib6_flags;
            res->fib6_type = leaf->fib6_type;
            return;
        }
    }
    set_reject(net, res);
}

}  // namespace

namespace {

// When the longest match's node gives nothing: the less specific nodes above it, then, when
// reachable gateways were asked for, the same again without that. Out of line: most searches
// end at their first node.
__noinline int search_upwards(net_namespace* net, fib6_node* fn, int oif, ipv6_flow* fl6, fib6_lookup_result* res,
                              int strict)
{
    fib6_info* nullrt = fib6_net(net)->fib6_reject_entry;
    fib6_node* saved_fn = fn;
    for (;;) {
        fn = fib6_tree_climb_back(fn, flow_saddr(fl6));
        if (!fn) {
            if (!(strict & lookup_flag_reachable))
                return 0;
            strict &= ~lookup_flag_reachable;
            fn = saved_fn;
        }
        select_in_node(net, fn, oif, res, strict);
        if (res->f6i != nullrt)
            return 0;
    }
}

}  // namespace

int fib6_table_search(net_namespace* net, fib6_route_table* table, int oif, ipv6_flow* fl6,
                      fib6_lookup_result* res, int strict)
{
    if (fl6->flags & IPV6_FLOW_SKIP_NH_OIF)
        oif = 0;
    fib6_node* fn = fib6_tree_match(&table->tb6_root, flow_daddr(fl6), flow_saddr(fl6));
    select_in_node(net, fn, oif, res, strict);
    if (res->f6i != fib6_net(net)->fib6_reject_entry)
        return 0;
    return search_upwards(net, fn, oif, fl6, res, strict);
}

// ---- path choice ----

u32 ip6_flow_multipath_hash(const net_namespace* net, const ipv6_flow* fl6, const skbuff* skb, flow_keys* flkeys)
{
    flow_keys keys{};
    keys.control.addr_type = u16(flow_key_id::ipv6_addrs);
    int policy = fib6_net(net)->multipath_hash_policy;
    if (skb && policy != 1) {
        const ipv6_hdr* h = ipv6_hdr_of(skb);
        memcpy(keys.addrs.v6addrs.src, &h->saddr, 16);
        memcpy(keys.addrs.v6addrs.dst, &h->daddr, 16);
        keys.tags.flow_label = be32_to_cpu(h->ver_tc_flow) & 0xfffff;
        keys.basic.ip_proto = h->nexthdr;
    } else {
        memcpy(keys.addrs.v6addrs.src, fl6->saddr, 16);
        memcpy(keys.addrs.v6addrs.dst, fl6->daddr, 16);
        if (policy == 1) {
            keys.ports.src = fl6->sport;
            keys.ports.dst = fl6->dport;
        } else {
            keys.tags.flow_label = be32_to_cpu(fl6->flowlabel) & 0xfffff;
        }
        keys.basic.ip_proto = fl6->protocol;
    }
    if (skb && policy == 1 && skb->hdr.hash_l4)
        return skb->hdr.hash >> 1;
    return flow_hash_from_keys(&keys) >> 1;
}

void fib6_choose_sibling(net_namespace* net, fib6_lookup_result* res, ipv6_flow* fl6, int oif, bool have_oif_match,
                         const skbuff* skb, int strict)
{
    fib6_info* f6i = res->f6i;
    if (f6i->nh) {
        if (have_oif_match && res->nh)
            return;
        if (!fl6->mp_hash && f6i->nh->is_group)
            fl6->mp_hash = ip6_flow_multipath_hash(net, fl6, skb, nullptr);
        nexthop* member = nexthop_select_path(f6i->nh, int(fl6->mp_hash));
        if (!member)
            return;
        if (nexthop_is_blackhole(member)) {
            res->fib6_flags |= RTF_REJECT;
            res->fib6_type = RTN_BLACKHOLE;
        }
        fib_path_common* nhc = nexthop_path_common(nexthop_first_member(member));
        if (nhc)
            res->nh = container_of(nhc, &fib6_nexthop::nh_common);
        return;
    }
    if (!f6i->fib6_nsiblings || have_oif_match)
        return;
    if (!fl6->mp_hash)
        fl6->mp_hash = ip6_flow_multipath_hash(net, fl6, skb, nullptr);
    int hash = int(fl6->mp_hash);
    if (hash <= atomic_read(&f6i->fib6_nh[0].nh_common.upper_bound))
        return;
    for (fib6_info* s : list_entries(&f6i->fib6_siblings, &fib6_info::fib6_siblings)) {
        fib6_nexthop* nh = &s->fib6_nh[0];
        if (hash > atomic_read(&nh->nh_common.upper_bound))
            continue;
        if (nexthop_score(nh, s->fib6_flags, oif, strict, nullptr) < 0)
            break;
        res->f6i = s;
        res->nh = nh;
        res->fib6_flags = s->fib6_flags;
        res->fib6_type = s->fib6_type;
        break;
    }
}

// ---- route records from a result ----

namespace {

net_device* result_device(const fib6_lookup_result* res)
{
    net_device* dev = res->nh->nh_common.dev;
    if ((res->fib6_flags & (RTF_LOCAL | RTF_ANYCAST)) && dev && !(dev->private_flags & DEV_PRIV_L3_MASTER))
        dev = netdev_namespace(dev)->loopback_dev;
    return dev;
}

u16 entry_dst_flags(const fib6_info* f6i)
{
    return u16((f6i->dst_nocount ? DST_UNCOUNTED : 0) | (f6i->dst_nopolicy ? DST_NO_POLICY : 0) |
               (f6i->dst_host ? DST_HOST_ONLY : 0));
}

ipv6_route* unreachable(net_namespace* net, bool hold)
{
    ipv6_route* rt = fib6_net(net)->ip6_route_unreachable;
    if (hold)
        dst_hold(&rt->dst);
    return rt;
}

// A copy for the nexthop's per-CPU slot.
ipv6_route* pcpu_route(net_namespace* net, const fib6_lookup_result* res)
{
    fib6_info* f6i = res->f6i;
    if (!fib6_info_hold_safe(f6i))
        return nullptr;
    ipv6_route* rt = ip6_dst_alloc(net, result_device(res), entry_dst_flags(f6i));
    if (!rt) {
        fib6_info_release(f6i);
        return nullptr;
    }
    ip6_route_fill_from(rt, res);
    rt->rt6i_flags |= RTF_PCPU;
    if (f6i->nh)
        rt->sernum = atomic_read(&net->ipv6.fib6_sernum);
    ipv6_route* prev = nullptr;
    if (!try_cmpxchg(&res->nh->rt6i_pcpu, &prev, rt))
        WARN_ON_ONCE(prev);
    if (f6i->fib6_destroying) {
        fib6_info* from = xchg(&rt->from, static_cast<fib6_info*>(nullptr));
        fib6_info_release(from);
    }
    return rt;
}

ipv6_route* pcpu_lookup(net_namespace* net, const fib6_lookup_result* res)
{
    ipv6_route* rt = smp_load_acquire(&res->nh->rt6i_pcpu);
    if (rt && rt->sernum && rt->sernum != atomic_read(&net->ipv6.fib6_sernum)) {
        ipv6_route* stale = xchg(&res->nh->rt6i_pcpu, static_cast<ipv6_route*>(nullptr));
        if (stale) {
            dst_dev_put(&stale->dst);
            dst_release(&stale->dst);
        }
        rt = nullptr;
    }
    return rt;
}

}  // namespace

ipv6_route* ip6_route_clone_cached(const fib6_lookup_result* res, const in6_addr* daddr, const in6_addr* saddr)
{
    fib6_info* f6i = res->f6i;
    if (!fib6_info_hold_safe(f6i))
        return nullptr;
    net_device* dev = result_device(res);
    ipv6_route* rt = ip6_dst_alloc(netdev_namespace(dev), dev, 0);
    if (!rt) {
        fib6_info_release(f6i);
        return nullptr;
    }
    ip6_route_fill_from(rt, res);
    rt->rt6i_flags |= RTF_CACHE;
    rt->dst.flags |= DST_HOST_ONLY;
    rt->rt6i_dst.addr = *daddr;
    rt->rt6i_dst.plen = 128;
    if (!res->nh->nh_common.gw_family && !(f6i->fib6_flags & RTF_NONEXTHOP)) {
        if (f6i->fib6_dst.plen != 128 && ipv6_addr_equal(&f6i->fib6_dst.addr, daddr))
            rt->rt6i_flags |= RTF_ANYCAST;
        if (rt->rt6i_src.plen && saddr) {
            rt->rt6i_src.addr = *saddr;
            rt->rt6i_src.plen = 128;
        }
    }
    return rt;
}

ipv6_route* ip6_pol_route(net_namespace* net, fib6_route_table* table, int oif, ipv6_flow* fl6, const skbuff* skb,
                          int flags)
{
    int strict = flags & (lookup_flag_iface | lookup_flag_ignore_linkstate);
    const ipv6_dev_settings* all = net->ipv6.conf_all;
    if (!all || !all->forwarding)
        strict |= lookup_flag_reachable;
    bool hold = !(flags & lookup_flag_noref);

    rcu_read_lock();
    fib6_lookup_result res{};
    fib6_table_search(net, table, oif, fl6, &res, strict);
    if (res.f6i == fib6_net(net)->fib6_reject_entry) {
        rcu_read_unlock();
        return unreachable(net, hold);
    }
    if (res.f6i->fib6_nsiblings || res.f6i->nh)
        fib6_choose_sibling(net, &res, fl6, oif, false, skb, strict);

    // Most nexthops never learned an exception: no table, nothing to search.
    ipv6_route* rt = res.nh->rt6i_exception_bucket ? fib6_exception_find(&res, flow_daddr(fl6), flow_saddr(fl6))
                                                   : nullptr;
    if (rt) {
        if (hold)
            dst_hold(&rt->dst);
    } else if ((fl6->flags & IPV6_FLOW_KNOWN_NEXTHOP) && !res.nh->nh_common.gw_family) {
        // A clone only this caller holds, kept on the uncached list so that device events
        // still find it.
        rt = ip6_route_clone_cached(&res, flow_daddr(fl6), nullptr);
        if (rt)
            ip6_route_uncached_add(rt);
        else
            rt = unreachable(net, true);
    } else {
        rt = pcpu_lookup(net, &res);
        if (!rt)
            rt = pcpu_route(net, &res);
        if (rt) {
            if (hold)
                dst_hold(&rt->dst);
        } else {
            rt = unreachable(net, hold);
        }
    }
    rcu_read_unlock();
    return rt;
}

ipv6_route* ip6_pol_route_input(net_namespace* net, fib6_route_table* table, ipv6_flow* fl6, const skbuff* skb,
                                int flags)
{
    return ip6_pol_route(net, table, fl6->iif, fl6, skb, flags);
}

ipv6_route* ip6_pol_route_output(net_namespace* net, fib6_route_table* table, ipv6_flow* fl6, const skbuff* skb,
                                 int flags)
{
    return ip6_pol_route(net, table, fl6->oif, fl6, skb, flags);
}

namespace {

// Whether an entry has a live nexthop on `oif`, or (no interface) on a device that owns the
// flow's source.
bool entry_matches_device(net_namespace* net, fib6_info* f6i, int oif, const in6_addr* saddr, int flags)
{
    auto matches = [&](const fib6_nexthop* nh) {
        const fib_path_common* nhc = &nh->nh_common;
        if (nhc->nh_flags & RTNH_F_DEAD_V6)
            return false;
        if (oif)
            return nhc->dev && nhc->dev->ifindex == oif;
        return ipv6_chk_addr(net, saddr, nhc->dev, flags & lookup_flag_iface) != 0;
    };
    if (!f6i->nh)
        return matches(&f6i->fib6_nh[0]);
    if (nexthop_is_blackhole(f6i->nh))
        return false;
    fib6_nexthop* nh = fib6_info_nh(f6i);
    return nh && matches(nh);
}

void simple_pick(net_namespace* net, fib6_node* fn, int oif, const in6_addr* saddr, fib6_lookup_result* res,
                 int flags)
{
    fib6_info* nullrt = fib6_net(net)->fib6_reject_entry;
    fib6_info* leaf = rcu_dereference(fn->leaf);
    set_reject(net, res);
    if (!leaf || leaf == nullrt)
        return;
    auto take = [&](fib6_info* f6i) {
        res->f6i = f6i;
        res->nh = fib6_info_nh(f6i);
        res->fib6_flags = f6i->fib6_flags;
        res->fib6_type = f6i->fib6_type;
        if (f6i->nh && nexthop_is_blackhole(f6i->nh)) {
            res->fib6_flags = RTF_REJECT;
            res->fib6_type = RTN_BLACKHOLE;
        } else if (!res->nh || (res->nh->nh_common.nh_flags & RTNH_F_DEAD_V6)) {
            set_reject(net, res);
        }
    };
    if (!oif && ipv6_addr_any(saddr)) {
        take(leaf);
        return;
    }
    for (fib6_info* f6i = leaf; f6i; f6i = rcu_dereference(f6i->fib6_next)) {
        if (entry_matches_device(net, f6i, oif, saddr, flags)) {
            take(f6i);
            return;
        }
    }
    if (oif && (flags & lookup_flag_iface))
        return;
    take(leaf);
}

}  // namespace

ipv6_route* ip6_pol_route_simple(net_namespace* net, fib6_route_table* table, ipv6_flow* fl6, const skbuff* skb,
                                 int flags)
{
    if (fl6->flags & IPV6_FLOW_SKIP_NH_OIF)
        flags &= ~lookup_flag_iface;
    fib6_info* nullrt = fib6_net(net)->fib6_reject_entry;
    rcu_read_lock();
    fib6_lookup_result res{};
    fib6_node* fn = fib6_tree_match(&table->tb6_root, flow_daddr(fl6), flow_saddr(fl6));
    for (;;) {
        simple_pick(net, fn, fl6->oif, flow_saddr(fl6), &res, flags);
        if (res.f6i != nullrt)
            break;
        fn = fib6_tree_climb_back(fn, flow_saddr(fl6));
        if (!fn) {
            rcu_read_unlock();
            return unreachable(net, true);
        }
    }
    ipv6_route* rt = nullptr;
    if (!(res.fib6_flags & RTF_REJECT)) {
        fib6_choose_sibling(net, &res, fl6, fl6->oif, fl6->oif != 0, skb, flags);
        rt = fib6_exception_find(&res, flow_daddr(fl6), flow_saddr(fl6));
        if (rt) {
            if (!dst_hold_safe(&rt->dst))
                rt = unreachable(net, true);
            else
                rt->dst.last_used = jiffies;
            rcu_read_unlock();
            return rt;
        }
    }
    if (fib6_info_hold_safe(res.f6i)) {
        rt = ip6_dst_alloc(net, result_device(&res), entry_dst_flags(res.f6i));
        if (rt)
            ip6_route_fill_from(rt, &res);
        else
            fib6_info_release(res.f6i);
    }
    rcu_read_unlock();
    return rt ? rt : unreachable(net, true);
}

dst* ip6_route_lookup(net_namespace* net, ipv6_flow* fl6, const skbuff* skb, int flags)
{
    return fib6_policy_lookup(net, fl6, skb, flags, ip6_pol_route_simple);
}

ipv6_route* rt6_lookup(net_namespace* net, const in6_addr* daddr, const in6_addr* saddr, int oif, const skbuff* skb,
                       bool strict)
{
    ipv6_flow fl6{};
    fl6.oif = oif;
    memcpy(fl6.daddr, daddr, 16);
    int flags = strict ? lookup_flag_iface : 0;
    if (saddr) {
        memcpy(fl6.saddr, saddr, 16);
        flags |= lookup_flag_has_saddr;
    }
    dst* d = fib6_policy_lookup(net, &fl6, skb, flags, ip6_pol_route_simple);
    if (d->error == 0)
        return ipv6_route_of(d);
    dst_release(d);
    return nullptr;
}

dst* ip6_route_input_lookup(net_namespace* net, net_device* dev, ipv6_flow* fl6, const skbuff* skb, int flags)
{
    if ((ipv6_addr_type(flow_daddr(fl6)) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK)) &&
        dev->type != DEV_TYPE_PIMREG)
        flags |= lookup_flag_iface;
    return fib6_policy_lookup(net, fl6, skb, flags, ip6_pol_route_input);
}

namespace {

// Policy rules that match on the protocol or the ports need them from the packet: the
// protocol after the extension headers, and the ports of a first (or only) fragment.
void flow_ports_for_rules(const skbuff* skb, ipv6_flow* fl6)
{
    u8 nexthdr = ipv6_hdr_of(skb)->nexthdr;
    u16 frag_off = 0;
    int thoff = ipv6_skip_exthdr(skb, skb_network_offset(skb) + int(sizeof(ipv6_hdr)), &nexthdr, &frag_off);
    if (thoff < 0)
        return;
    fl6->protocol = nexthdr;
    if (frag_off & cpu_to_be16(0xfff8))
        return;
    u32 ports = __skb_flow_get_ports(skb, thoff, nexthdr, nullptr, 0);
    memcpy(&fl6->sport, &ports, 2);
    memcpy(&fl6->dport, reinterpret_cast<const u8*>(&ports) + 2, 2);
}

}  // namespace

void ip6_route_input_set_dst(skbuff* skb)
{
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    net_device* dev = skb->dev;
    net_namespace* net = netdev_namespace(dev);
    ipv6_flow fl6{};
    fl6.iif = dev->ifindex;
    memcpy(fl6.daddr, &h->daddr, 16);
    memcpy(fl6.saddr, &h->saddr, 16);
    fl6.flowlabel = h->ver_tc_flow & cpu_to_be32(0x0fffffff);
    fl6.mark = skb->hdr.mark;
    fl6.protocol = h->nexthdr;
    if (fib6_net(net)->fib6_rules_require_fldissect)
        flow_ports_for_rules(skb, &fl6);
    if (h->nexthdr == IPPROTO_ICMPV6)
        fl6.mp_hash = ip6_flow_multipath_hash(net, &fl6, skb, nullptr);
    skb_dst_drop(skb);
    dst* d = ip6_route_input_lookup(net, dev, &fl6, skb, lookup_flag_has_saddr | lookup_flag_noref);
    skb->dst_ref = reinterpret_cast<unsigned long>(d) | 1;
}

dst* ip6_route_output_flags_noref(net_namespace* net, const sock* sk, ipv6_flow* fl6, int flags)
{
    fl6->iif = 1;
    flags |= lookup_flag_noref;
    bool any_src = ipv6_addr_any(flow_saddr(fl6));
    // Multicast, link-local or loopback, as the classification marks them, read directly:
    // every unconnected send comes through here.
    const in6_addr* daddr = flow_daddr(fl6);
    bool scoped = ipv6_addr_is_multicast(daddr) || ipv6_addr_loopback(daddr) ||
                  (daddr->s6_addr[0] == 0xfe && (daddr->s6_addr[1] & 0xc0) == 0x80);
    if ((sk && sk->sk_bound_dev_if) || scoped || (fl6->oif && any_src))
        flags |= lookup_flag_iface;
    if (!any_src)
        flags |= lookup_flag_has_saddr;
    return fib6_policy_lookup(net, fl6, nullptr, flags, ip6_pol_route_output);
}

dst* ip6_route_output_flags(net_namespace* net, const sock* sk, ipv6_flow* fl6, int flags)
{
    rcu_read_lock();
    dst* d = ip6_route_output_flags_noref(net, sk, fl6, flags);
    ipv6_route* rt = ipv6_route_of(d);
    if (list_empty(&rt->rt6i_uncached) && !dst_hold_safe(d))
        d = &unreachable(net, true)->dst;
    rcu_read_unlock();
    return d;
}

// The socket's addresses become the cached route's keys only when this flow used them: a
// send to another peer or from another source must not find the route again.
void ip6_sk_store_route(sock* sk, dst* d, const ipv6_flow* fl6)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    const auto* peer = reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr);
    np->route_cookie = rt6_get_cookie(ipv6_route_of(d));
    np->route_daddr_key = ipv6_addr_equal(flow_daddr(fl6), peer) ? peer : nullptr;
    np->route_saddr_key = ipv6_addr_equal(flow_saddr(fl6), &np->src_addr) ? &np->src_addr : nullptr;
    sk_setup_caps(sk, d);
}

}  // namespace varnu
