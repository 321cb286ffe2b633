// IPv6 route records: the destination-cache entries made from forwarding entries, the
// namespace's special routes (unreachable, prohibit, policy-failed, blackhole), the
// destination operations behind them and the destination-cache collector.
//
// The uncached list holds records that no nexthop slot or exception keeps (ICMP routes and
// clones for known-nexthop lookups), so that a device going away can move them; one list for
// the system, under a bottom-half lock.
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>
#include <varnu/bug.h>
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
    if (word & DST_METRICS_REFCOUNTED) {
        auto* m = container_of(reinterpret_cast<u32(*)[DST_METRIC_COUNT]>(word & ~DST_METRICS_FLAGS),
                               &dst_metric_block::metrics);
        if (atomic_dec_and_test(&m->refcnt))
            kfree(m);
    }
    ip6_route_uncached_del(rt);
    fib6_info* from = __atomic_exchange_n(&rt->from, static_cast<fib6_info*>(nullptr), __ATOMIC_SEQ_CST);
    fib6_info_release(from);
}

const dst_family_ops ip6_dst_ops_template = {
    .family = AF_INET6,
    .gc_thresh = 1024,
    .collect_garbage = ip6_dst_gc,
    .revalidate = ip6_dst_check,
    .cow_metrics = dst_cow_metrics_generic,
    .release_entry = ip6_dst_destroy,
};

// A special route of the namespace, copied from its template shape.
ipv6_route* special_route_alloc(fib6_net_state* st, s16 error)
{
    auto* rt = static_cast<ipv6_route*>(kzalloc(sizeof(ipv6_route), GFP_KERNEL));
    if (!rt)
        return nullptr;
    dst_init(&rt->dst, &st->ip6_dst_ops, nullptr, 1, DST_OBSOLETE_FORCE_CHK, DST_UNCOUNTED);
    rt->dst.use_count = 1;
    rt->dst.error = error;
    rt->dst.metrics_word = reinterpret_cast<unsigned long>(ip6_template_metrics.metrics) | DST_METRICS_READ_ONLY;
    rt->rt6i_flags = RTF_REJECT | RTF_NONEXTHOP;
    list_init(&rt->rt6i_uncached);
    return rt;
}

}  // namespace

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
    st->ip6_null_entry = special_route_alloc(st, -ENETUNREACH);
    st->ip6_prohibit_entry = special_route_alloc(st, -EACCES);
    st->ip6_policy_failed_entry = special_route_alloc(st, -EACCES);
    st->ip6_blk_hole_entry = special_route_alloc(st, -EINVAL);
    if (!st->ip6_null_entry || !st->ip6_prohibit_entry || !st->ip6_policy_failed_entry || !st->ip6_blk_hole_entry) {
        ip6_route_records_net_exit(net);
        return -ENOMEM;
    }
    return 0;
}

void ip6_route_records_net_exit(net_namespace* net)
{
    fib6_net_state* st = fib6_net(net);
    ipv6_route** slots[] = {&st->ip6_null_entry, &st->ip6_prohibit_entry, &st->ip6_policy_failed_entry,
                            &st->ip6_blk_hole_entry};
    for (ipv6_route** slot : slots) {
        kfree(*slot);
        *slot = nullptr;
    }
}

}  // namespace varnu
