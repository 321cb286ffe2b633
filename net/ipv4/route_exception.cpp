// Next-hop exceptions: what ICMP taught about single destinations (a smaller path MTU, a better
// first hop from a redirect), hung off the forwarding-table next hop that reaches them, with
// their own cached input and output routes.
//
// Lock rule: every change to every exception table runs under ipv4_exception_lock with bottom
// halves off; readers walk the chains under RCU, and a record being removed has `daddr` 0
// before it leaves its chain. A record is freed one grace period after it was unlinked.
#include "route_internal.h"

#include <net/arp.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/lwtunnel.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netevent.h>
#include <net/nexthop.h>
#include <net/sock.h>
#include <net/xfrm_policy.h>
#include <varnu/inet_utils.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/siphash.h>
#include <varnu/slab.h>

namespace varnu {

spinlock ipv4_exception_lock;

namespace {

constexpr u32 GOLDEN_RATIO_32 = 0x61C88647;
constexpr unsigned EXCEPTION_DEPTH_BASE = 5;
constexpr unsigned EXCEPTION_DEPTH_RANDOM = 5;  // 0 to 4 added per insertion

siphash_key_t exception_hash_key;
bool exception_hash_key_set;

unsigned exception_bucket_index(u32 daddr)
{
    if (!exception_hash_key_set) {
        get_random_bytes(&exception_hash_key, sizeof(exception_hash_key));
        exception_hash_key_set = true;
    }
    u64 v = siphash_1u32(daddr, &exception_hash_key);
    u32 h = u32(v >> 32);
    u32 l = u32(v);
    u32 folded = ((h * GOLDEN_RATIO_32) ^ l) * GOLDEN_RATIO_32;
    return folded >> (32 - NEXTHOP_EXCEPTION_HASH_BITS);
}

nexthop_exception_bucket* exception_table(const fib_path_common* nhc)
{
    return static_cast<nexthop_exception_bucket*>(rcu_dereference(nhc->exceptions));
}

net_namespace* nexthop_namespace(const fib_path_common* nhc)
{
    return nhc->dev ? netdev_namespace(nhc->dev) : &init_net;
}

void free_exception_rcu(rcu_head* head)
{
    kfree(container_of(head, &nexthop_exception::rcu));
}

// Under the lock: takes `fnhe` out of its chain (`prev` points at the link to it).
void unlink_exception(nexthop_exception** prev, nexthop_exception* fnhe)
{
    WRITE_ONCE(fnhe->daddr, 0u);
    rcu_assign_pointer(*prev, fnhe->next);
    exception_flush_routes(fnhe);
    call_rcu(&fnhe->rcu, free_exception_rcu);
}

// Under the lock: the record of the bucket with the oldest stamp goes.
void evict_oldest(nexthop_exception_bucket* bucket)
{
    nexthop_exception** oldest_prev = nullptr;
    nexthop_exception* oldest = nullptr;
    for (nexthop_exception** prev = &bucket->chain; *prev; prev = &(*prev)->next) {
        nexthop_exception* f = *prev;
        if (!oldest || time_before(f->stamp, oldest->stamp)) {
            oldest = f;
            oldest_prev = prev;
        }
    }
    if (oldest)
        unlink_exception(oldest_prev, oldest);
}

// "secure_redirects": the new gateway must already be a gateway of a live route on the device.
// The forwarding table is asked for the gateway itself through the device: a route that
// reaches it through a path of that device whose gateway it is, or on-link through it.
bool fib_gateway_known_on_device(net_namespace* ns, u32 gw, net_device* dev)
{
    ipv4_flow fl{};
    fl.daddr = gw;
    fl.oif = dev->ifindex;
    fib_result res{};
    if (route_fib_lookup(ns, &fl, &res) || !res.nhc)
        return false;
    fib_path_common* nhc = res.nhc;
    if (nhc->dev != dev || (nhc->nh_flags & RTNH_F_DEAD))
        return false;
    return nhc->gw_family == 0 || (nhc->gw_family == ROUTE_GW_IPV4 && nhc->gw.ipv4 == gw);
}

void mark_killed(ipv4_route* rt)
{
    if (rt)
        WRITE_ONCE(rt->dst.staleness, IPV4_ROUTE_KILLED);
}

bool device_conf(net_device* dev, int (*read)(const in_device*)) = delete;

}  // namespace

void exception_to_route(ipv4_route* rt, const nexthop_exception* fnhe)
{
    rt->pmtu = fnhe->pmtu;
    rt->mtu_locked = fnhe->mtu_locked;
    rt->dst.expiry = fnhe->expires;
    if (fnhe->gateway) {
        rt->route_flags |= ROUTE_F_REDIRECTED;
        rt->uses_gateway = 1;
        rt->gateway_family = ROUTE_GW_IPV4;
        route_set_gateway4(rt, fnhe->gateway);
    }
}

void exception_flush_routes(nexthop_exception* fnhe)
{
    ipv4_route** slots[] = {&fnhe->route_input, &fnhe->route_output};
    for (ipv4_route** slot : slots) {
        ipv4_route* rt = xchg(slot, static_cast<ipv4_route*>(nullptr));
        if (rt) {
            dst_dev_put(&rt->dst);
            dst_release(&rt->dst);
        }
    }
}

nexthop_exception* ipv4_exception_find(fib_path_common* nhc, u32 daddr)
{
    nexthop_exception_bucket* table = exception_table(nhc);
    if (!table)
        return nullptr;
    nexthop_exception_bucket* bucket = &table[exception_bucket_index(daddr)];
    for (nexthop_exception* f = rcu_dereference(bucket->chain); f; f = rcu_dereference(f->next)) {
        if (READ_ONCE(f->daddr) != daddr)
            continue;
        if (f->expires && time_after_eq(jiffies, f->expires)) {
            spin_lock_guard g(&ipv4_exception_lock);
            for (nexthop_exception** prev = &bucket->chain; *prev; prev = &(*prev)->next) {
                if (*prev == f) {
                    unlink_exception(prev, f);
                    break;
                }
            }
            return nullptr;
        }
        return f;
    }
    return nullptr;
}

void ipv4_exception_update(fib_path_common* nhc, u32 daddr, u32 gateway, u32 pmtu, bool lock,
                           unsigned long expires)
{
    net_namespace* ns = nexthop_namespace(nhc);
    if (!expires)
        expires = 1;
    spin_lock_guard g(&ipv4_exception_lock);

    auto* table = static_cast<nexthop_exception_bucket*>(nhc->exceptions);
    if (!table) {
        table = static_cast<nexthop_exception_bucket*>(
            kzalloc(NEXTHOP_EXCEPTION_BUCKETS * sizeof(nexthop_exception_bucket), GFP_ATOMIC));
        if (!table)
            return;
        rcu_assign_pointer(nhc->exceptions, static_cast<void*>(table));
    }
    nexthop_exception_bucket* bucket = &table[exception_bucket_index(daddr)];

    unsigned depth = 0;
    nexthop_exception* fnhe = bucket->chain;
    for (; fnhe; fnhe = fnhe->next, depth++) {
        if (fnhe->daddr == daddr)
            break;
    }

    if (fnhe) {
        fnhe->generation = atomic_read(&ns->ipv4.exception_generation);
        if (gateway)
            fnhe->gateway = gateway;
        if (pmtu) {
            fnhe->pmtu = pmtu;
            fnhe->mtu_locked = lock;
        }
        fnhe->expires = expires;
        if (fnhe->route_input)
            exception_to_route(fnhe->route_input, fnhe);
        if (fnhe->route_output)
            exception_to_route(fnhe->route_output, fnhe);
    } else {
        unsigned max_depth = EXCEPTION_DEPTH_BASE + get_random_u32() % EXCEPTION_DEPTH_RANDOM;
        while (depth > max_depth) {
            evict_oldest(bucket);
            depth--;
        }
        fnhe = static_cast<nexthop_exception*>(kzalloc(sizeof(*fnhe), GFP_ATOMIC));
        if (!fnhe)
            return;
        fnhe->generation = atomic_read(&ns->ipv4.exception_generation);
        fnhe->daddr = daddr;
        fnhe->gateway = gateway;
        fnhe->pmtu = pmtu;
        fnhe->mtu_locked = lock;
        fnhe->expires = expires;
        fnhe->next = bucket->chain;
        rcu_assign_pointer(bucket->chain, fnhe);
        // Routes cached before the exception existed do not know it: look them up again.
        mark_killed(nhc->cached_input);
        mark_killed(nhc->cached_output);
    }
    fnhe->stamp = jiffies;
}

void ipv4_exception_flush_nexthop(fib_path_common* nhc)
{
    spin_lock_guard g(&ipv4_exception_lock);
    auto* table = static_cast<nexthop_exception_bucket*>(nhc->exceptions);
    if (!table)
        return;
    for (unsigned i = 0; i < NEXTHOP_EXCEPTION_BUCKETS; i++) {
        while (table[i].chain)
            unlink_exception(&table[i].chain, table[i].chain);
    }
    nhc->exceptions = nullptr;
    kfree(table);
}

// ---- path MTU ----

u32 route_pmtu_to_learn(const ipv4_route* rt, u32 mtu, bool* lock)
{
    const u32* metrics = dst_metrics_ptr(&rt->dst);
    *lock = false;
    if (rt->mtu_locked || (metrics[ROUTE_METRIC_LOCK_IDX] & ROUTE_METRIC_MTU_LOCK_BIT))
        return 0;
    u32 old_mtu = ipv4_route_mtu(&rt->dst);
    if (old_mtu < mtu)
        return 0;
    u32 floor = u32(ipv4_route_conf.min_pmtu);
    if (mtu < floor) {
        *lock = true;
        return old_mtu < floor ? old_mtu : floor;
    }
    // The same report again early in the learnt value's life changes nothing.
    if (rt->pmtu == mtu && rt->dst.expiry &&
        time_before(jiffies, rt->dst.expiry - unsigned(ipv4_route_conf.mtu_expires) / 2))
        return 0;
    return mtu;
}

void route_update_pmtu_flow(ipv4_route* rt, ipv4_flow* fl, u32 mtu)
{
    bool lock;
    mtu = route_pmtu_to_learn(rt, mtu, &lock);
    if (!mtu)
        return;

    net_namespace* ns = netdev_namespace(rt->dst.netdev);
    rcu_read_lock();
    fib_result res{};
    if (route_fib_lookup(ns, fl, &res) == 0) {
        fib_choose_path(ns, &res, fl, nullptr);
        if (res.nhc)
            ipv4_exception_update(res.nhc, fl->daddr, 0, mtu, lock, jiffies + unsigned(ipv4_route_conf.mtu_expires));
    }
    rcu_read_unlock();
}

namespace {

// A flow from the quoted header at `skb->data`.
void flow_from_quoted(ipv4_flow* fl, const skbuff* skb, int oif, u8 protocol, u32 mark)
{
    const auto* iph = reinterpret_cast<const ipv4_hdr*>(skb->data);
    *fl = ipv4_flow{};
    fl->oif = oif;
    fl->mark = mark;
    fl->tos = iph->tos & 0x1e;
    fl->protocol = protocol;
    fl->daddr = iph->daddr;
    fl->saddr = iph->saddr;
}

// A flow from the socket's binding, for the quoted header's addresses (the socket's flow).
void flow_from_sock(ipv4_flow* fl, const skbuff* skb, const sock* sk)
{
    u32 mark = sk->sk_mark;
    if (!mark && sock_net(sk)->ipv4.sysctl_fwmark_reflect)
        mark = skb->hdr.mark;
    flow_from_quoted(fl, skb, sk->sk_bound_dev_if, u8(sk->sk_protocol), mark);
    fl->uid = sk->sk_uid;
}

// A flow from a packet whose network header is an IPv4 header (route operations).
void flow_from_packet(ipv4_flow* fl, const skbuff* skb, const sock* sk)
{
    const ipv4_hdr* iph = ip_hdr(skb);
    *fl = ipv4_flow{};
    fl->oif = skb->dev ? skb->dev->ifindex : 0;
    fl->mark = skb->hdr.mark;
    fl->tos = iph->tos & 0x1e;
    fl->protocol = iph->protocol;
    fl->daddr = iph->daddr;
    fl->saddr = iph->saddr;
}

}  // namespace

void ipv4_flow_from_socket(ipv4_flow* fl, const sock* sk)
{
    const inet_sock* inet = inet_sk(sk);
    u32 daddr = sk->sk_daddr;
    rcu_read_lock();
    const ipv4_options_holder* opt = rcu_dereference(inet->ip_options);
    if (opt && opt->opt.srr)
        daddr = opt->opt.faddr;
    rcu_read_unlock();
    bool hdrincl = inet_test_flag(sk, inet_flag::header_included);
    *fl = ipv4_flow{};
    fl->oif = sk->sk_bound_dev_if;
    fl->iif = 1;
    fl->mark = sk->sk_mark;
    fl->tos = u8((inet->tos & 0x1e) | (sock_flag(sk, SOCK_LOCALROUTE) ? IPV4_FLOW_TOS_ONLINK : 0));
    fl->scope = RT_SCOPE_UNIVERSE;
    fl->protocol = hdrincl ? u8(IPPROTO_RAW) : u8(sk->sk_protocol);
    fl->flags = hdrincl || inet_test_flag(sk, inet_flag::transparent_proxy) ? IPV4_FLOW_ANY_SOURCE : 0;
    fl->uid = sk->sk_uid;
    fl->daddr = daddr;
    fl->saddr = inet->saddr;
}

void ipv4_update_pmtu(skbuff* skb, net_namespace* ns, u32 mtu, int oif, u8 protocol)
{
    ipv4_flow fl;
    u32 mark = ns->ipv4.sysctl_fwmark_reflect ? skb->hdr.mark : 0;
    flow_from_quoted(&fl, skb, oif, protocol, mark);
    ipv4_route* rt = ip_route_output_key_hash(ns, &fl, nullptr);
    if (IS_ERR(rt))
        return;
    route_update_pmtu_flow(rt, &fl, mtu);
    dst_release(&rt->dst);
}

void route_op_update_pmtu(dst* d, sock* sk, skbuff* skb, u32 mtu, bool confirm_neigh)
{
    ipv4_flow fl{};
    // Without a packet the report is for the socket's own path: its peer, not address 0.
    if (skb)
        flow_from_packet(&fl, skb, sk);
    else if (sk)
        ipv4_flow_from_socket(&fl, sk);
    route_update_pmtu_flow(route_of(d), &fl, mtu);
}

void ipv4_sk_update_pmtu(skbuff* skb, sock* sk, u32 mtu)
{
    ipv4_flow fl;
    flow_from_sock(&fl, skb, sk);
    net_namespace* ns = sock_net(sk);
    spin_lock_guard g(&sk->sk_lock.slock);
    dst* cached = sk->sk_dst_cache;
    if (sock_owned_by_user(sk) || !cached) {
        ipv4_route* rt = ip_route_output_key_hash(ns, &fl, nullptr);
        if (!IS_ERR(rt)) {
            route_update_pmtu_flow(rt, &fl, mtu);
            dst_release(&rt->dst);
        }
        return;
    }
    dst_hold(cached);
    ipv4_route* rt = route_of(cached);
    bool fresh = false;
    if (cached->staleness && !ipv4_route_is_current(rt)) {
        dst_release(cached);
        rt = ip_route_output_flow(ns, &fl, sk);
        if (IS_ERR(rt))
            return;
        fresh = true;
    }
    // The update belongs to the innermost route, under any IPsec bundle.
    ipv4_route* inner = rt;
    while (inner->dst.ipsec_state)
        inner = route_of(xfrm_dst_child(&inner->dst));
    route_update_pmtu_flow(inner, &fl, mtu);
    if (!ipv4_route_is_current(rt)) {
        if (fresh)
            dst_release(&rt->dst);
        rt = ip_route_output_flow(ns, &fl, sk);
        if (IS_ERR(rt))
            return;
        fresh = true;
    }
    if (fresh) {
        dst* old = xchg(&sk->sk_dst_cache, &rt->dst);
        if (old)
            dst_release(old);
    } else {
        dst_release(&rt->dst);
    }
}

// ---- redirects ----

void route_apply_redirect(ipv4_route* rt, skbuff* skb, ipv4_flow* fl, bool kill)
{
    const auto* icmph = reinterpret_cast<const icmp_header*>(skb_transport_header(skb));
    const ipv4_hdr* outer = ip_hdr(skb);
    const auto* quoted = reinterpret_cast<const ipv4_hdr*>(skb->data);
    u32 new_gw = icmph->un.gateway;
    u32 old_gw = outer->saddr;
    net_device* dev = skb->dev;

    switch (icmph->code & 7) {
    case 0: case 1: case 2: case 3:
        break;
    default:
        return;
    }
    if (rt->gateway_family != ROUTE_GW_IPV4 || route_gateway4(rt) != old_gw)
        return;
    in_device* idev = in_dev_of(dev);
    if (!idev)
        return;
    net_namespace* ns = netdev_namespace(dev);

    bool refused = new_gw == old_gw || ipv4_is_multicast(new_gw) || ipv4_is_lbcast(new_gw) || new_gw == 0;
    if (!refused) {
        bool accept = in_dev_conf(idev, IPV4_CONF_FORWARDING) ? conf_both(idev, IPV4_CONF_ACCEPT_REDIRECTS)
                                                             : conf_either(idev, IPV4_CONF_ACCEPT_REDIRECTS);
        if (!accept)
            refused = true;
    }
    if (!refused) {
        if (!conf_either(idev, IPV4_CONF_SHARED_MEDIA)) {
            if (!inet_address_on_link(idev, new_gw, old_gw))
                refused = true;
            else if (conf_either(idev, IPV4_CONF_SECURE_REDIRECTS) && !fib_gateway_known_on_device(ns, new_gw, dev))
                refused = true;
        } else if (inet_addr_type(ns, new_gw) != RTN_UNICAST) {
            refused = true;
        }
    }
    if (refused) {
        if (conf_either(idev, IPV4_CONF_LOG_MARTIANS) && net_ratelimit())
            printk(KERN_INFO "IPv4: Redirect from %pI4 on %s about %pI4 ignored\n  Advised path = %pI4 -> %pI4\n",
                   &old_gw, dev->name, &new_gw, &quoted->saddr, &quoted->daddr);
        return;
    }

    neighbour* n = neigh_lookup(&arp_tbl, &new_gw, rt->dst.netdev);
    if (!n)
        n = neigh_create(&arp_tbl, &new_gw, rt->dst.netdev);
    if (IS_ERR_OR_NULL(n))
        return;
    if (!(READ_ONCE(n->state) & NUD_USABLE)) {
        __neigh_event_send(n, nullptr);
    } else {
        fib_result res{};
        if (route_fib_lookup(ns, fl, &res) == 0) {
            fib_choose_path(ns, &res, fl, skb);
            if (res.nhc)
                ipv4_exception_update(res.nhc, fl->daddr, new_gw, 0, false,
                                      jiffies + unsigned(ipv4_route_conf.gc_timeout));
        }
        if (kill)
            WRITE_ONCE(rt->dst.staleness, IPV4_ROUTE_KILLED);
        call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
    }
    neigh_release(n);
}

void ipv4_redirect(skbuff* skb, net_namespace* ns, int oif, u8 protocol)
{
    ipv4_flow fl;
    flow_from_quoted(&fl, skb, oif, protocol, 0);
    ipv4_route* rt = ip_route_output_key_hash(ns, &fl, nullptr);
    if (IS_ERR(rt))
        return;
    route_apply_redirect(rt, skb, &fl, false);
    dst_release(&rt->dst);
}

void ipv4_sk_redirect(skbuff* skb, sock* sk)
{
    ipv4_flow fl;
    flow_from_sock(&fl, skb, sk);
    ipv4_route* rt = ip_route_output_key_hash(sock_net(sk), &fl, nullptr);
    if (IS_ERR(rt))
        return;
    route_apply_redirect(rt, skb, &fl, false);
    dst_release(&rt->dst);
}

void route_op_redirect(dst* d, sock* sk, skbuff* skb)
{
    ipv4_flow fl;
    flow_from_packet(&fl, skb, sk);
    route_apply_redirect(route_of(d), skb, &fl, true);
}

u32 ip_mtu_from_route_result(const fib_result* res, u32 daddr)
{
    fib_info* fi = res->fi;
    fib_path_common* nhc = res->nhc;
    net_device* dev = nhc->dev;
    u32 mtu = 0;
    const u32* metrics = fi->metrics ? fi->metrics->metrics : dst_default_metrics.metrics;
    if (netdev_namespace(dev)->ipv4.sysctl_ip_forward_use_pmtu ||
        (metrics[ROUTE_METRIC_LOCK_IDX] & ROUTE_METRIC_MTU_LOCK_BIT))
        mtu = metrics[ROUTE_METRIC_MTU_IDX];
    if (!mtu) {
        nexthop_exception* fnhe = ipv4_exception_find(nhc, daddr);
        if (fnhe && fnhe->pmtu && (!fnhe->expires || time_before(jiffies, fnhe->expires)))
            mtu = fnhe->pmtu;
    }
    if (!mtu)
        mtu = dev->mtu < ROUTE_MAX_MTU ? dev->mtu : ROUTE_MAX_MTU;
    lwtunnel_state* lwt = nhc->lwtstate;
    if (lwt && (lwt->flags & (LWT_REDIRECTS_OUTPUT | LWT_REDIRECTS_XMIT)) && lwt->headroom < mtu)
        mtu -= lwt->headroom;
    return mtu;
}

}  // namespace varnu
