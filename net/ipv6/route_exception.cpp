// Route exceptions: per-destination route records (path MTU, redirects) hung in a hash table
// off the nexthop of the forwarding entry they were cloned from.
//
// Lock rule: one bottom-half lock for every exception table of the system serialises changes;
// lookups walk a bucket under RCU. The nexthop's bucket pointer has bit 0 set once the nexthop
// was flushed for destruction, after which nothing is inserted.
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/lwtunnel.h>
#include <net/nexthop.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/netevent.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/random.h>
#include <varnu/siphash.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "route_internal.h"

namespace varnu {

namespace {

constexpr unsigned FIB6_EXCEPTION_BUCKET_SIZE_SHIFT = 10;
constexpr unsigned FIB6_EXCEPTION_BUCKET_SIZE = 1u << FIB6_EXCEPTION_BUCKET_SIZE_SHIFT;
constexpr unsigned FIB6_MAX_DEPTH = 5;
constexpr unsigned long FIB6_EXCEPTION_BUCKET_FLUSHED = 0x1;

DEFINE_SPINLOCK(rt6_exception_lock);

siphash_key_t exception_hash_key;
bool exception_hash_key_set;

fib6_exception_bucket* bucket_array(const fib6_nexthop* nh)
{
    return reinterpret_cast<fib6_exception_bucket*>(READ_ONCE(nh->rt6i_exception_bucket) &
                                                    ~FIB6_EXCEPTION_BUCKET_FLUSHED);
}

u32 exception_hash(const u8* dst, const u8* src)
{
    if (!exception_hash_key_set) {
        u8 bytes[SIPHASH_KEY_SIZE];
        get_random_bytes(bytes, sizeof(bytes));
        exception_hash_key = siphash_key_from_bytes(bytes);
        exception_hash_key_set = true;
    }
    u8 key[32] = {};
    memcpy(key, dst, 16);
    if (src)
        memcpy(key + 16, src, 16);
    u64 v = siphash(key, sizeof(key), &exception_hash_key);
    u32 x = (u32(v) ^ (u32(v >> 32) * 0x61C88647u)) * 0x61C88647u;
    return x >> (32 - FIB6_EXCEPTION_BUCKET_SIZE_SHIFT);
}

// The entry's own MTU: its MTU metric, else its device's IPv6 MTU, capped, less the
// encapsulation's headroom.
u32 entry_mtu(const fib6_lookup_result* res)
{
    u32 mtu = fib6_metric_get(res->f6i, RTAX_MTU);
    if (!mtu) {
        const net_device* dev = res->nh->nh_common.dev;
        const inet6_dev* idev = dev ? in6_dev_of(dev) : nullptr;
        mtu = idev ? u32(idev->conf.mtu) : IPV6_MIN_MTU;
    }
    if (mtu > IP6_MAX_MTU)
        mtu = IP6_MAX_MTU;
    const lwtunnel_state* lwt = res->nh->nh_common.lwtstate;
    if (lwt && (lwt->flags & (LWT_REDIRECTS_OUTPUT | LWT_REDIRECTS_XMIT)) && lwt->headroom < mtu)
        mtu -= lwt->headroom;
    return mtu;
}

void exception_entry_free_rcu(rcu_head* head)
{
    kfree(container_of(head, &fib6_exception_entry::rcu));
}

// Under the exception lock.
void exception_remove(fib6_exception_bucket* bucket, fib6_exception_entry* e)
{
    ipv6_route* rt = e->rt6i;
    if (rt->dst.netdev)
        fib6_net(netdev_namespace(rt->dst.netdev))->rt6_stats->fib_rt_cache--;
    fib6_info* from = xchg(&rt->from, static_cast<fib6_info*>(nullptr));
    fib6_info_release(from);
    dst_dev_put(&rt->dst);
    hlist_unlink_rcu(&e->hlist);
    dst_release(&rt->dst);
    call_rcu(&e->rcu, exception_entry_free_rcu);
    WARN_ON_ONCE(!bucket->depth);
    bucket->depth--;
}

fib6_exception_entry* exception_lookup(fib6_exception_bucket* bucket, const u8* dst, const u8* src)
{
    for (fib6_exception_entry* e : hlist_entries(&bucket->chain, &fib6_exception_entry::hlist)) {
        ipv6_route* rt = e->rt6i;
        if (memcmp(rt->rt6i_dst.addr.s6_addr, dst, 16) == 0 && (!src || memcmp(rt->rt6i_src.addr.s6_addr, src, 16) == 0))
            return e;
    }
    return nullptr;
}

bool exception_expired(const ipv6_route* rt)
{
    if (rt->rt6i_flags & RTF_EXPIRES)
        return time_after(jiffies, rt->dst.expiry);
    return false;
}

// Calls `visit(bucket, entry)` on every exception of `nh`, under the exception lock (which the
// caller holds); the visit may remove the entry.
template <typename F>
void for_each_exception(fib6_nexthop* nh, F visit)
{
    fib6_exception_bucket* buckets = bucket_array(nh);
    if (!buckets)
        return;
    for (unsigned i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++) {
        fib6_exception_bucket* b = &buckets[i];
        for (hlist_link* n = b->chain.first; n;) {
            fib6_exception_entry* e = container_of(n, &fib6_exception_entry::hlist);
            n = n->next;
            visit(b, e);
        }
    }
}

void flush_nexthop(fib6_nexthop* nh, const fib6_info* from, bool mark_flushed)
{
    spin_lock_bh(&rt6_exception_lock);
    for_each_exception(nh, [from](fib6_exception_bucket* b, fib6_exception_entry* e) {
        if (!from || rcu_dereference(e->rt6i->from) == from)
            exception_remove(b, e);
    });
    if (mark_flushed)
        WRITE_ONCE(nh->rt6i_exception_bucket, nh->rt6i_exception_bucket | FIB6_EXCEPTION_BUCKET_FLUSHED);
    spin_unlock_bh(&rt6_exception_lock);
}

int flush_member(fib6_nexthop* nh, void* arg)
{
    flush_nexthop(nh, static_cast<fib6_info*>(arg), false);
    return 0;
}

}  // namespace

void fib6_exception_flush(fib6_nexthop* nh, fib6_info* from)
{
    flush_nexthop(nh, from, !from);
}

void rt6_flush_nexthop_exceptions(fib6_nexthop* nh)
{
    fib6_exception_flush(nh, nullptr);
    kfree(bucket_array(nh));
    nh->rt6i_exception_bucket = FIB6_EXCEPTION_BUCKET_FLUSHED;
}

void rt6_flush_exceptions(fib6_info* f6i)
{
    if (f6i->nh)
        nexthop_for_each_fib6_nh(f6i->nh, flush_member, f6i);
    else
        fib6_exception_flush(&f6i->fib6_nh[0], f6i);
}

int fib6_exception_insert(ipv6_route* nrt, const fib6_lookup_result* res)
{
    fib6_info* f6i = res->f6i;
    fib6_nexthop* nh = res->nh;
    int err = 0;
    spin_lock_bh(&rt6_exception_lock);
    if (nh->rt6i_exception_bucket & FIB6_EXCEPTION_BUCKET_FLUSHED) {
        err = -EINVAL;
        goto out;
    }
    {
        fib6_exception_bucket* buckets = bucket_array(nh);
        if (!buckets) {
            buckets = static_cast<fib6_exception_bucket*>(
                kzalloc(sizeof(fib6_exception_bucket) * FIB6_EXCEPTION_BUCKET_SIZE, GFP_ATOMIC));
            if (!buckets) {
                err = -ENOMEM;
                goto out;
            }
            WRITE_ONCE(nh->rt6i_exception_bucket, reinterpret_cast<unsigned long>(buckets));
        }
        // An exception only ever lowers the path MTU.
        u32 nrt_mtu = dst_metrics_ptr(&nrt->dst)[RTAX_MTU - 1];
        if (nrt_mtu >= entry_mtu(res)) {
            err = -EINVAL;
            goto out;
        }
        const u8* src = f6i->fib6_src.plen ? nrt->rt6i_src.addr.s6_addr : nullptr;
        fib6_exception_bucket* b = &buckets[exception_hash(nrt->rt6i_dst.addr.s6_addr, src)];
        if (fib6_exception_entry* old = exception_lookup(b, nrt->rt6i_dst.addr.s6_addr, src))
            exception_remove(b, old);
        auto* e = static_cast<fib6_exception_entry*>(kzalloc(sizeof(fib6_exception_entry), GFP_ATOMIC));
        if (!e) {
            err = -ENOMEM;
            goto out;
        }
        e->rt6i = nrt;
        e->stamp = jiffies;
        hlist_push_front_rcu(&e->hlist, &b->chain);
        b->depth++;
        net_namespace* net = netdev_namespace(nrt->dst.netdev);
        fib6_net(net)->rt6_stats->fib_rt_cache++;

        unsigned max_depth = FIB6_MAX_DEPTH + unsigned((u64(get_random_u32()) * 5) >> 32);
        while (b->depth > max_depth) {
            fib6_exception_entry* oldest = nullptr;
            for (fib6_exception_entry* x : hlist_entries(&b->chain, &fib6_exception_entry::hlist))
                if (!oldest || time_before(x->stamp, oldest->stamp))
                    oldest = x;
            exception_remove(b, oldest);
        }
    }
out:
    spin_unlock_bh(&rt6_exception_lock);
    if (!err) {
        net_namespace* net = netdev_namespace(nrt->dst.netdev);
        spin_lock_bh(&f6i->fib6_table->tb6_lock);
        fib6_stamp_serial_node(net, f6i);
        spin_unlock_bh(&f6i->fib6_table->tb6_lock);
        fib6_gc_kick(net);
    }
    return err;
}

ipv6_route* fib6_exception_find(const fib6_lookup_result* res, const in6_addr* dst6, const in6_addr* src6)
{
    const u8* daddr = dst6->s6_addr;
    const u8* saddr = src6 ? src6->s6_addr : nullptr;
    fib6_exception_bucket* buckets = bucket_array(res->nh);
    if (!buckets)
        return nullptr;
    const u8* src = res->f6i->fib6_src.plen ? saddr : nullptr;
    for (int pass = 0; pass < 2; pass++) {
        fib6_exception_bucket* b = &buckets[exception_hash(daddr, src)];
        fib6_exception_entry* e = exception_lookup(b, daddr, src);
        if (e && !exception_expired(e->rt6i))
            return e->rt6i;
        if (!src || pass)
            break;
        src = res->f6i->fib6_src.addr.s6_addr;
    }
    return nullptr;
}

int fib6_exception_remove_route(ipv6_route* rt)
{
    fib6_info* from = rcu_dereference(rt->from);
    if (!from || !(rt->rt6i_flags & RTF_CACHE))
        return -EINVAL;
    int err = -ENOENT;
    fib6_nexthop* nh = from->nh ? nullptr : &from->fib6_nh[0];
    if (!nh)
        return err;
    spin_lock_bh(&rt6_exception_lock);
    fib6_exception_bucket* buckets = bucket_array(nh);
    if (buckets) {
        const u8* src = from->fib6_src.plen ? rt->rt6i_src.addr.s6_addr : nullptr;
        fib6_exception_bucket* b = &buckets[exception_hash(rt->rt6i_dst.addr.s6_addr, src)];
        fib6_exception_entry* e = exception_lookup(b, rt->rt6i_dst.addr.s6_addr, src);
        if (e && e->rt6i == rt) {
            exception_remove(b, e);
            err = 0;
        }
    }
    spin_unlock_bh(&rt6_exception_lock);
    return err;
}

void fib6_exception_age(fib6_info* f6i, unsigned long timeout, unsigned long now, int* more)
{
    if (f6i->nh)
        return;  // exceptions of object nexthops are aged through the object's own entries
    spin_lock_bh(&rt6_exception_lock);
    for_each_exception(&f6i->fib6_nh[0], [=](fib6_exception_bucket* b, fib6_exception_entry* e) {
        ipv6_route* rt = e->rt6i;
        bool gone;
        if (!(rt->rt6i_flags & RTF_EXPIRES))
            gone = time_after_eq(now, rt->dst.last_used + timeout);
        else
            gone = time_after(now, rt->dst.expiry);
        // A redirect's gateway that is no longer a known router takes its exception with it.
        if (!gone && (rt->rt6i_flags & RTF_GATEWAY) && rt->dst.netdev) {
            neighbour* n = neigh_lookup(&nd_tbl, &rt->rt6i_gateway, rt->dst.netdev);
            gone = !n || !(n->ntf_flags & NTF_IS_ROUTER);
            if (n)
                neigh_release(n);
        }
        if (gone)
            exception_remove(b, e);
        else
            (*more)++;
    });
    spin_unlock_bh(&rt6_exception_lock);
}

void fib6_exceptions_gateway_gone(fib6_info* f6i, const in6_addr* gateway)
{
    if (f6i->nh)
        return;  // as in ageing: object nexthops' exceptions go with the object's entries
    spin_lock_bh(&rt6_exception_lock);
    for_each_exception(&f6i->fib6_nh[0], [gateway](fib6_exception_bucket* b, fib6_exception_entry* e) {
        const ipv6_route* rt = e->rt6i;
        if ((rt->rt6i_flags & (RTF_GATEWAY | RTF_CACHE)) == (RTF_GATEWAY | RTF_CACHE) &&
            ipv6_addr_equal(gateway, &rt->rt6i_gateway))
            exception_remove(b, e);
    });
    spin_unlock_bh(&rt6_exception_lock);
}

// ---- path MTU ----

namespace {

void update_in_place(ipv6_route* rt, u32 mtu)
{
    dst* d = &rt->dst;
    u32* m = dst_metrics_ptr(d);
    if (dst_metrics_read_only(d))
        m = d->family_ops->cow_metrics(d, d->metrics_word);
    if (!m)
        return;
    m[RTAX_MTU - 1] = mtu;
    rt->rt6i_flags |= RTF_MODIFIED;
    if (!(rt->rt6i_flags & RTF_EXPIRES)) {
        fib6_info* from = rcu_dereference(rt->from);
        d->expiry = from && (from->fib6_flags & RTF_EXPIRES) ? from->expires : 0;
    }
    net_namespace* net = d->netdev ? netdev_namespace(d->netdev) : &init_net;
    unsigned long t = jiffies + static_cast<unsigned long>(fib6_net(net)->sysctl.ip6_rt_mtu_expires);
    if (!t)
        t = 1;
    if (!d->expiry || time_before(t, d->expiry))
        d->expiry = t;
    rt->rt6i_flags |= RTF_EXPIRES;
}

void refresh_stamp(ipv6_route* rt)
{
    fib6_info* from = rcu_dereference(rt->from);
    if (!from || from->nh)
        return;
    spin_lock_bh(&rt6_exception_lock);
    if (fib6_exception_bucket* buckets = bucket_array(&from->fib6_nh[0])) {
        const u8* src = from->fib6_src.plen ? rt->rt6i_src.addr.s6_addr : nullptr;
        fib6_exception_bucket* b = &buckets[exception_hash(rt->rt6i_dst.addr.s6_addr, src)];
        if (fib6_exception_entry* e = exception_lookup(b, rt->rt6i_dst.addr.s6_addr, src))
            e->stamp = jiffies;
    }
    spin_unlock_bh(&rt6_exception_lock);
}

struct member_match {
    const ipv6_route* rt;
    fib6_nexthop* found;
};

int match_member(fib6_nexthop* nh, void* p)
{
    auto* m = static_cast<member_match*>(p);
    const fib_path_common* nhc = &nh->nh_common;
    if (nhc->dev == m->rt->dst.netdev &&
        (!(m->rt->rt6i_flags & RTF_GATEWAY) || memcmp(nhc->gw.ipv6, &m->rt->rt6i_gateway, 16) == 0)) {
        m->found = nh;
        return 1;
    }
    return 0;
}

// The lookup result a route record was made from: its origin entry, and the nexthop (for an
// object, the member on the record's device with its gateway; none when there is no such
// member).
fib6_lookup_result origin_result(const ipv6_route* rt, fib6_info* from)
{
    fib6_lookup_result res{};
    res.f6i = from;
    res.fib6_flags = from->fib6_flags;
    res.fib6_type = from->fib6_type;
    if (from->nh) {
        member_match m{rt, nullptr};
        nexthop_for_each_fib6_nh(from->nh, match_member, &m);
        res.nh = m.found;
    } else {
        res.nh = &from->fib6_nh[0];
    }
    return res;
}

}  // namespace

void ip6_route_update_pmtu(dst* d, sock* sk, skbuff* skb, u32 mtu, bool confirm_neigh)
{
    ipv6_route* rt = ipv6_route_of(d);
    const in6_addr* daddr = nullptr;
    const in6_addr* saddr = nullptr;
    if (skb) {
        const ipv6_hdr* h = reinterpret_cast<const ipv6_hdr*>(skb->data);  // the quoted header
        daddr = &h->daddr;
        saddr = &h->saddr;
    } else if (sk && sk->sk_family == AF_INET6) {
        // A connection's own update (TCP's path-MTU reduction) has no packet: its addresses
        // name the flow, so that a shared route gets the exception rather than nothing.
        daddr = reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr);
        saddr = &ipv6_sock_of(sk)->src_addr;
    }
    if (confirm_neigh && daddr && d->family_ops->confirm_next_hop)
        d->family_ops->confirm_next_hop(d, daddr);
    if (mtu < IPV6_MIN_MTU)
        mtu = IPV6_MIN_MTU;
    if (mtu >= d->family_ops->path_mtu(d))
        return;

    rcu_read_lock();
    fib6_info* from = rcu_dereference(rt->from);
    if ((rt->rt6i_flags & RTF_CACHE) || (!(rt->rt6i_flags & RTF_PCPU) && !from)) {
        update_in_place(rt, mtu);
        if (rt->rt6i_flags & RTF_CACHE)
            refresh_stamp(rt);
    } else if (daddr && from) {
        fib6_lookup_result res = origin_result(rt, from);
        if (res.nh) {
            ipv6_route* nrt = ip6_route_clone_cached(&res, daddr, saddr);
            if (nrt) {
                update_in_place(nrt, mtu);
                if (fib6_exception_insert(nrt, &res))
                    dst_release_immediate(&nrt->dst);
            }
        }
    }
    rcu_read_unlock();
}

void ip6_update_pmtu(skbuff* skb, net_namespace* net, u32 mtu_be, int oif, u32 mark, kuid_t uid)
{
    const ipv6_hdr* h = reinterpret_cast<const ipv6_hdr*>(skb->data);
    ipv6_flow fl6{};
    fl6.oif = oif;
    fl6.mark = mark ? mark : skb->hdr.mark;
    memcpy(fl6.daddr, &h->daddr, 16);
    memcpy(fl6.saddr, &h->saddr, 16);
    fl6.flowlabel = h->ver_tc_flow & cpu_to_be32(0x0fffffff);
    fl6.uid = uid;
    dst* d = ip6_route_output(net, nullptr, &fl6);
    if (!d->error)
        ip6_route_update_pmtu(d, nullptr, skb, be32_to_cpu(mtu_be), true);
    dst_release(d);
}

void ip6_sk_update_pmtu(skbuff* skb, sock* sk, u32 mtu_be)
{
    int oif = sk->sk_bound_dev_if;
    if (!oif && skb->dev)
        oif = skb->dev->ifindex;
    ip6_update_pmtu(skb, sock_net(sk), mtu_be, oif, sk->sk_mark, sk->sk_uid);
    dst* d = READ_ONCE(sk->sk_dst_cache);
    if (!d || d->staleness == 0 || !d->family_ops->revalidate ||
        d->family_ops->revalidate(d, ipv6_sock_of(sk)->route_cookie))
        return;
    if (!sock_owned_by_user(sk) && !ipv6_addr_v4mapped(reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr)))
        (void)ip6_datagram_route_update(sk, false);
}

// ---- redirects ----

namespace {

// The route a redirect from `gw` (the router that sent it) replaces, for the flow: an entry
// through `gw` on the flow's output device, or an exception through `gw` hung off an entry on
// that device. The reject entry stops the walk; a node with nothing climbs back.
ipv6_route* redirect_pick(net_namespace* net, fib6_route_table* table, ipv6_flow* fl6, const in6_addr* gw,
                          const skbuff* skb, int flags)
{
    (void)skb;
    (void)flags;
    fib6_net_state* st = fib6_net(net);
    const in6_addr* daddr = reinterpret_cast<const in6_addr*>(fl6->daddr);
    const in6_addr* saddr = reinterpret_cast<const in6_addr*>(fl6->saddr);
    fib6_lookup_result res{};
    ipv6_route* ret = nullptr;
    rcu_read_lock();
    fib6_node* fn = fib6_tree_match(&table->tb6_root, daddr, saddr);
    for (;;) {
        bool rejected = false;
        for (fib6_info* rt = rcu_dereference(fn->leaf); rt; rt = rcu_dereference(rt->fib6_next)) {
            if (rt == st->fib6_reject_entry)
                break;
            if ((rt->fib6_flags & RTF_EXPIRES) && time_after(jiffies, rt->expires))
                continue;
            if (rt->fib6_flags & RTF_REJECT) {
                rejected = true;
                res.f6i = rt;
                break;
            }
            if (rt->nh)
                continue;  // nexthop objects: their members are not redirected here
            fib6_nexthop* nh = &rt->fib6_nh[0];
            const fib_path_common* nhc = &nh->nh_common;
            if ((nhc->nh_flags & RTNH_F_DEAD_V6) || !nhc->dev || nhc->gw_family != AF_INET6 || fl6->oif != nhc->dev->ifindex)
                continue;
            res.f6i = rt;
            res.nh = nh;
            res.fib6_flags = rt->fib6_flags;
            res.fib6_type = rt->fib6_type;
            if (memcmp(nhc->gw.ipv6, gw, 16) == 0)
                goto found;
            if (ipv6_route* ex = fib6_exception_find(&res, daddr, saddr)) {
                if ((ex->rt6i_flags & RTF_GATEWAY) && ipv6_addr_equal(gw, &ex->rt6i_gateway)) {
                    ret = ex;
                    if (!dst_hold_safe(&ret->dst))
                        ret = nullptr;
                    rcu_read_unlock();
                    return ret ? ret : nullptr;
                }
            }
            res.f6i = nullptr;
        }
        if (rejected)
            break;
        fn = fib6_tree_climb_back(fn, saddr);
        if (!fn)
            break;
    }
    rcu_read_unlock();
    return nullptr;

found:
    if (fib6_info_hold_safe(res.f6i)) {
        ret = ip6_dst_alloc(net, res.nh->nh_common.dev, 0);
        if (ret)
            ip6_route_fill_from(ret, &res);
        else
            fib6_info_release(res.f6i);
    }
    rcu_read_unlock();
    return ret;
}

struct redirect_flow {
    ipv6_flow fl6;
    in6_addr gateway;
};

// The policy lookup's per-table function for a redirect: the flow carries the sender.
ipv6_route* redirect_table_lookup(net_namespace* net, fib6_route_table* table, ipv6_flow* fl6, const skbuff* skb,
                                  int flags)
{
    auto* rf = container_of(fl6, &redirect_flow::fl6);
    if ((fl6->flags & IPV6_FLOW_SKIP_NH_OIF) && skb && skb->dev)
        fl6->oif = skb->dev->ifindex;
    ipv6_route* rt = redirect_pick(net, table, fl6, &rf->gateway, skb, flags);
    if (!rt) {
        // Nothing to redirect here: the next table (or rule) is asked.
        rt = fib6_net(net)->ip6_route_unreachable;
        dst_hold(&rt->dst);
    }
    return rt;
}

void redirect_lookup_apply(skbuff* skb, net_namespace* net, redirect_flow* rf)
{
    rf->gateway = ipv6_hdr_of(skb)->saddr;
    dst* d = fib6_policy_lookup(net, &rf->fl6, skb, lookup_flag_has_saddr, redirect_table_lookup);
    ip6_route_redirect(d, nullptr, skb);
    dst_release(d);
}

// A target link-layer option must hold exactly the device's address (with its padding).
bool lladdr_option_fits(const nd_opt_hdr* opt, const net_device* dev)
{
    unsigned want = (dev->addr_len + ndisc_lladdr_pad(dev) + 7) & ~7u;
    return unsigned(opt->len) * 8 == want;
}

}  // namespace

void ip6_route_redirect(dst* d, sock*, skbuff* skb)
{
    ipv6_route* rt = ipv6_route_of(d);
    net_device* dev = skb->dev;
    const u8* msg_start = skb_transport_header(skb);
    long msg_len = long(skb->tail - msg_start);
    if (msg_len < long(sizeof(rd_msg)))
        return;
    const auto* msg = reinterpret_cast<const rd_msg*>(msg_start);
    if (ipv6_addr_is_multicast(&msg->dest))
        return;
    bool on_link = ipv6_addr_equal(&msg->dest, &msg->target);
    if (!on_link && (ipv6_addr_type(&msg->target) & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST)) !=
                        (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST))
        return;
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev || idev->conf.forwarding || !idev->conf.accept_redirects)
        return;
    ndisc_option_table opts;
    if (!ndisc_collect_options(dev, msg->options, int(msg_len - long(sizeof(rd_msg))), &opts))
        return;
    const u8* lladdr = nullptr;
    if (const nd_opt_hdr* t = opts.target_lladdr()) {
        if (!lladdr_option_fits(t, dev))
            return;
        lladdr = ndisc_option_lladdr(t, dev);
        if (!lladdr)
            return;
    }
    if (rt->rt6i_flags & RTF_REJECT)
        return;

    if (d->family_ops->confirm_next_hop)
        d->family_ops->confirm_next_hop(d, &ipv6_hdr_of(skb)->saddr);
    neighbour* n = neigh_lookup(&nd_tbl, &msg->target, dev);
    if (!n)
        n = neigh_create(&nd_tbl, &msg->target, dev);
    if (IS_ERR_OR_NULL(n))
        return;
    u32 uflags = NEIGH_UPDATE_WEAK_OVERRIDE | NEIGH_UPDATE_OVERRIDE;
    if (!on_link)
        uflags |= NEIGH_UPDATE_OVERRIDE_ROUTER | NEIGH_UPDATE_ROUTER;
    ndisc_neigh_apply_update(dev, n, lladdr, NUD_UNCONFIRMED, uflags, NDISC_REDIRECT, &opts);

    rcu_read_lock();
    fib6_info* from = rcu_dereference(rt->from);
    if (from) {
        fib6_lookup_result res = origin_result(rt, from);
        ipv6_route* nrt = res.nh ? ip6_route_clone_cached(&res, &msg->dest, nullptr) : nullptr;
        if (nrt) {
            nrt->rt6i_flags = RTF_UP | RTF_DYNAMIC | RTF_CACHE | (on_link ? 0 : RTF_GATEWAY);
            memcpy(&nrt->rt6i_gateway, n->key, 16);
            if (fib6_exception_insert(nrt, &res)) {
                dst_release_immediate(&nrt->dst);
            } else {
                netevent_redirect ev{&rt->dst, &nrt->dst, n, &msg->dest};
                call_netevent_notifiers(NETEVENT_REDIRECT, &ev);
            }
        }
    }
    rcu_read_unlock();
    neigh_release(n);
}

void ip6_redirect(skbuff* skb, net_namespace* net, int oif, u32 mark, kuid_t uid)
{
    const ipv6_hdr* quoted = reinterpret_cast<const ipv6_hdr*>(skb->data);
    redirect_flow rf{};
    rf.fl6.iif = 1;
    rf.fl6.oif = oif;
    rf.fl6.mark = mark;
    rf.fl6.uid = uid;
    memcpy(rf.fl6.daddr, &quoted->daddr, 16);
    memcpy(rf.fl6.saddr, &quoted->saddr, 16);
    rf.fl6.flowlabel = quoted->ver_tc_flow & cpu_to_be32(0x0fffffff);
    redirect_lookup_apply(skb, net, &rf);
}

void ip6_redirect_headerless(skbuff* skb, net_namespace* net, int oif)
{
    const auto* msg = reinterpret_cast<const rd_msg*>(skb_transport_header(skb));
    redirect_flow rf{};
    rf.fl6.iif = 1;
    rf.fl6.oif = oif;
    memcpy(rf.fl6.daddr, &msg->dest, 16);
    memcpy(rf.fl6.saddr, &ipv6_hdr_of(skb)->daddr, 16);
    redirect_lookup_apply(skb, net, &rf);
}

void ip6_sk_redirect(skbuff* skb, sock* sk)
{
    // A redirect only names routes through the link it came in on: an unbound socket's route
    // is looked for there.
    int oif = sk->sk_bound_dev_if;
    if (!oif && skb->dev)
        oif = skb->dev->ifindex;
    ip6_redirect(skb, sock_net(sk), oif, sk->sk_mark, sk->sk_uid);
}

// ---- device MTU change ----

namespace {

struct mtu_change {
    net_device* dev;
    unsigned mtu;
    net_namespace* net;
};

void update_nexthop_mtu(fib6_info* f6i, fib6_nexthop* nh, const mtu_change* c)
{
    if (nh->nh_common.dev != c->dev)
        return;
    inet6_dev* idev = in6_dev_of(c->dev);
    if (!idev)
        return;
    unsigned dev_mtu = unsigned(idev->conf.mtu);
    u32 old = fib6_metric_get(f6i, RTAX_MTU);
    if (old >= c->mtu || (old < c->mtu && old == dev_mtu))
        fib6_metric_set_one(f6i, RTAX_MTU, c->mtu);
    spin_lock_bh(&rt6_exception_lock);
    for_each_exception(nh, [c, dev_mtu](fib6_exception_bucket*, fib6_exception_entry* e) {
        u32* m = dst_metrics_ptr(&e->rt6i->dst);
        u32 emtu = m[RTAX_MTU - 1];
        if (emtu && !dst_metrics_read_only(&e->rt6i->dst) && (emtu >= c->mtu || emtu == dev_mtu))
            m[RTAX_MTU - 1] = c->mtu;
    });
    spin_unlock_bh(&rt6_exception_lock);
}

struct mtu_member_arg {
    fib6_info* f6i;
    const mtu_change* c;
};

int mtu_member(fib6_nexthop* nh, void* p)
{
    auto* a = static_cast<mtu_member_arg*>(p);
    update_nexthop_mtu(a->f6i, nh, a->c);
    return 0;
}

int mtu_cleaner(fib6_info* f6i, void* p)
{
    auto* c = static_cast<mtu_change*>(p);
    if (f6i == fib6_net(c->net)->fib6_reject_entry)
        return 0;
    if (fib6_metric_get(f6i, RTAX_LOCK) & (1u << RTAX_MTU))
        return 0;
    if (f6i->nh) {
        mtu_member_arg a{f6i, c};
        nexthop_for_each_fib6_nh(f6i->nh, mtu_member, &a);
    } else {
        update_nexthop_mtu(f6i, &f6i->fib6_nh[0], c);
    }
    return 0;
}

}  // namespace

void fib6_device_mtu(net_device* dev, unsigned mtu)
{
    mtu_change c{dev, mtu, netdev_namespace(dev)};
    fib6_sweep_all_tables(c.net, mtu_cleaner, &c);
}

}  // namespace varnu
