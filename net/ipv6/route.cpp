// IPv6 forwarding entries and the route code's per-namespace state: entries with their nexthop
// and metrics, the reject entry every table root carries, and the start and exit of a
// namespace's route state.
//
// An entry is reference-counted: the tree holds one, each borrowed leaf one, each route record
// made from it one (`from`). The last put frees it one grace period later, so lookups that
// found it under RCU may still read it.
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/lwtunnel.h>
#include <net/net_namespace.h>
#include <net/nexthop.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/socket.h>
#include <varnu/string.h>

#include "route_internal.h"

namespace varnu {

namespace {

// Assigned when ip6_route_net_ops is registered; it finds each namespace's fib6_net_state, whose
// size the same ops give.
unsigned ip6_route_net_id;

// The default block is shared by all entries and not counted, so it must never reach kfree.
void metrics_put(dst_metric_block* m)
{
    if (m && m != &dst_default_metrics && atomic_dec_and_test(&m->refcnt))
        kfree(m);
}

}  // namespace

// Both tests are needed: net_init sets the state pointer before the tables exist.
bool ip6_route_ready(const net_namespace* net)
{
    return fib6_net(net) && fib6_net(net)->fib6_main_tbl;
}

// The embedded nexthop is a trailing array in the same allocation. An entry made without it must
// be given `nh`, because other code here reads fib6_nh[0] whenever `nh` is null. The caller owns
// the one reference.
fib6_info* fib6_info_new(gfp_t gfp, bool with_fib6_nh)
{
    size_t sz = sizeof(fib6_info) + (with_fib6_nh ? sizeof(fib6_nexthop) : 0);
    auto* f6i = static_cast<fib6_info*>(kzalloc(sz, gfp));
    if (!f6i)
        return nullptr;
    // The sibling ring and the nexthop object's list share one link.
    list_init(&f6i->fib6_siblings);
    atomic_set(&f6i->fib6_ref, 1);
    // The cast is harmless only as long as nobody writes through it; fib6_metric_set_one swaps in
    // a private block first.
    f6i->fib6_metrics = const_cast<dst_metric_block*>(&dst_default_metrics);
    return f6i;
}

void fib6_nexthop_drop_pcpu(fib6_nexthop* nh)
{
    // The exchange hands the record to one caller only, so two concurrent drops cannot release it
    // twice.
    ipv6_route* rt = xchg(&nh->rt6i_pcpu, static_cast<ipv6_route*>(nullptr));
    if (rt) {
        dst_dev_put(&rt->dst);
        dst_release(&rt->dst);
    }
}

void fib6_nexthop_release(fib6_nexthop* nh)
{
    rt6_flush_nexthop_exceptions(nh);
    fib6_nexthop_drop_pcpu(nh);
    fib_nh_common_release(&nh->nh_common);
}

void fib6_info_destroy_rcu(rcu_head* head)
{
    fib6_info* f6i = container_of(head, &fib6_info::rcu);
    // An entry must be out of the tree before its last reference goes.
    WARN_ON(f6i->fib6_node);
    if (f6i->nh)
        nexthop_put(f6i->nh);
    else
        fib6_nexthop_release(&f6i->fib6_nh[0]);
    metrics_put(f6i->fib6_metrics);
    kfree(f6i);
}

// Null is accepted. The entry stays readable until the grace period ends, but nobody may take a
// new reference once the count is zero.
void fib6_info_release(fib6_info* f6i)
{
    if (f6i && atomic_dec_and_test(&f6i->fib6_ref))
        call_rcu(&f6i->rcu, fib6_info_destroy_rcu);
}

// Metrics are numbered from 1, so metric 2 lands in slot 1 and 0 is not allowed. The first write
// replaces the shared defaults with a zeroed block; if that allocation fails, the entry keeps the
// defaults and the caller is not told.
void fib6_metric_set_one(fib6_info* f6i, int metric, u32 val)
{
    if (f6i->fib6_metrics == &dst_default_metrics) {
        auto* m = static_cast<dst_metric_block*>(kzalloc(sizeof(dst_metric_block), GFP_ATOMIC));
        if (!m)
            return;
        atomic_set(&m->refcnt, 1);
        f6i->fib6_metrics = m;
    }
    f6i->fib6_metrics->metrics[metric - 1] = val;
}

// For a nexthop object the first member stands for the whole; the result is null when that member
// has no path.
fib6_nexthop* fib6_info_nh(fib6_info* f6i)
{
    if (!f6i->nh)
        return &f6i->fib6_nh[0];
    nexthop* first = nexthop_first_member(f6i->nh);
    fib_path_common* nhc = nexthop_path_common(first);
    return nhc ? container_of(nhc, &fib6_nexthop::nh_common) : nullptr;
}

bool fib6_info_can_multipath(const fib6_info* f6i)
{
    // `nh` is tested before fib6_nh[0], which may not have been allocated when a nexthop object is
    // used.
    return !(f6i->fib6_flags & RTF_ADDRCONF) && !f6i->nh && f6i->fib6_nh[0].nh_common.gw_family;
}

// ---- namespace state ----

namespace {

// The reject entry: what lookups return when nothing matches and what a table root carries.
fib6_info* reject_entry_alloc()
{
    fib6_info* f6i = fib6_info_new(GFP_KERNEL, true);
    if (!f6i)
        return nullptr;
    f6i->fib6_flags = RTF_REJECT | RTF_NONEXTHOP;
    f6i->fib6_protocol = RTPROT_KERNEL;
    // The highest possible metric, 4294967295, so any real route is preferred.
    f6i->fib6_metric = ~0u;
    f6i->fib6_type = RTN_UNREACHABLE;
    f6i->fib6_nh[0].nh_common.family = AF_INET6;
    return f6i;
}

void route_sysctl_defaults(ip6_route_sysctl* s)
{
    s->flush_delay = 0;
    s->ip6_rt_max_size = 4096;
    s->ip6_rt_gc_min_interval = int(HZ / 2);
    s->ip6_rt_gc_timeout = int(60 * HZ);
    s->ip6_rt_gc_interval = int(30 * HZ);
    s->ip6_rt_gc_elasticity = 9;
    s->ip6_rt_mtu_expires = int(10 * 60 * HZ);
    // 1280 less 20 bytes of TCP and 40 of IPv6 header: 1220.
    s->ip6_rt_min_advmss = IPV6_MIN_MTU - 20 - 40;
    s->skip_notify_on_dev_down = 0;
}

int ip6_route_net_init(net_namespace* net)
{
    fib6_net_state* st = static_cast<fib6_net_state*>(net_generic_data(net, ip6_route_net_id));
    net->ipv6.fib6 = st;
    // Comes before the tables, whose roots carry this entry.
    st->fib6_reject_entry = reject_entry_alloc();
    if (!st->fib6_reject_entry)
        return -ENOMEM;
    route_sysctl_defaults(&st->sysctl);
    st->ip6_rt_gc_expire = int(30 * HZ);
    int err = ip6_route_records_net_init(net);
    if (err)
        goto out_null;
    err = fib6_namespace_init(net);
    if (err)
        goto out_records;
    err = fib6_rules_net_init(net);
    if (err)
        goto out_tables;
    return 0;

// Each label undoes the step before the one that failed, then falls through to the earlier ones.
out_tables:
    fib6_namespace_exit(net);
out_records:
    ip6_route_records_net_exit(net);
out_null:
    fib6_info_release(st->fib6_reject_entry);
    st->fib6_reject_entry = nullptr;
    net->ipv6.fib6 = nullptr;
    return err;
}

void ip6_route_net_exit(net_namespace* net)
{
    fib6_net_state* st = fib6_net(net);
    fib6_rules_net_exit(net);
    fib6_namespace_exit(net);
    ip6_route_records_net_exit(net);
    // Released after the tables are gone, since their roots refer to it.
    fib6_info_release(st->fib6_reject_entry);
    st->fib6_reject_entry = nullptr;
    net->ipv6.fib6 = nullptr;
}

constinit pernet_ops ip6_route_net_ops = {
    .init = ip6_route_net_init,
    .exit = ip6_route_net_exit,
    .id = &ip6_route_net_id,
    .size = sizeof(fib6_net_state),
};

}  // namespace

// Each step builds on the ones before it; a failure enters the chain of labels at the last step
// that succeeded.
int ip6_route_init()
{
    int err = ip6_route_records_init();
    if (err)
        return err;
    err = fib6_init();
    if (err)
        goto out_records;
    err = register_pernet_subsys(&ip6_route_net_ops);
    if (err)
        goto out_fib;
    err = ip6_route_late_init();
    if (err)
        goto out_pernet;
    err = ip6_route_netlink_init();
    if (err)
        goto out_late;
    return 0;

out_late:
    ip6_route_late_cleanup();
out_pernet:
    unregister_pernet_subsys(&ip6_route_net_ops);
out_fib:
    fib6_gc_cleanup();
out_records:
    ip6_route_records_cleanup();
    return err;
}

void ip6_route_cleanup()
{
    // Netlink handlers go first, so no new request reaches the tables while they are taken down.
    rtnl_unregister(AF_INET6, RTM_GETROUTE);
    rtnl_unregister(AF_INET6, RTM_DELROUTE);
    rtnl_unregister(AF_INET6, RTM_NEWROUTE);
    ip6_route_late_cleanup();
    unregister_pernet_subsys(&ip6_route_net_ops);
    fib6_gc_cleanup();
    ip6_route_records_cleanup();
}

}  // namespace varnu
