// The route code's /proc/net files: ipv6_route (one line per forwarding entry, tables bucket
// by bucket) and rt6_stats; the settings of "net/ipv6/route"; and the loopback device's events, which give the reject entry and
// the special routes their device.
//
// A reader of ipv6_route keeps its place between reads: a walker over one table at a time,
// paused on the entry shown last and linked in the namespace's walker list, so that deletions
// and pruning move it; when the table's root took a new serial number in between, the walk
// starts again from the root and passes the node visits it had completed, then the entries of
// the node in progress it had shown. Reading N entries costs time in N, not N squared.
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>
#include <varnu/netdevice.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/notifier.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sysctl.h>
#include <net/net_sysctl.h>
#include <varnu/user_namespace.h>

#include "route_internal.h"

namespace varnu {

namespace {

// The walker's visit: pause on the first entry not passed yet, or complete the node.
int iter_node(fib6_tree_walker* w)
{
    auto* it = container_of(w, &route_iter::w);
    fib6_info* reject = fib6_net(it->net)->fib6_reject_entry;
    it->node_steps++;
    if (!it->in_node)
        it->skip = 0;
    for (fib6_info* rt = w->leaf; rt; rt = rt->fib6_next) {
        if (rt == reject)
            continue;
        if (it->pass) {
            it->pass--;
            it->skip++;
            continue;
        }
        w->leaf = rt;
        it->cur = rt;
        it->in_node = true;
        return 1;
    }
    w->leaf = nullptr;
    it->visits++;
    it->skip = 0;
    it->pass = 0;
    it->in_node = false;
    return 0;
}

// The first table in bucket `h` or a later one.
fib6_route_table* table_from(route_iter* it, unsigned h)
{
    fib6_net_state* st = fib6_net(it->net);
    for (; h < FIB6_TABLE_HASHSZ; h++) {
        hlist_link* n = rcu_dereference(st->fib_table_hash[h].first);
        if (n) {
            it->bucket = h;
            return container_of(n, &fib6_route_table::tb6_hlist);
        }
    }
    return nullptr;
}

fib6_route_table* table_after(route_iter* it, fib6_route_table* tb)
{
    if (hlist_link* n = rcu_dereference(tb->tb6_hlist.next))
        return container_of(n, &fib6_route_table::tb6_hlist);
    return table_from(it, it->bucket + 1);
}

void iter_unlink(route_iter* it)
{
    if (it->linked) {
        fib6_walker_unlink(it->net, &it->w);
        it->linked = false;
    }
}

// Walks from `tb` on, a table at a time, to the first entry; null past the last table.
fib6_info* walk_tables_from(route_iter* it, fib6_route_table* tb)
{
    fib6_tree_walker* w = &it->w;
    for (; tb; tb = table_after(it, tb)) {
        it->tbl = tb;
        it->visits = 0;
        it->skip = 0;
        it->pass = 0;
        it->in_node = false;
        w->root = &tb->tb6_root;
        w->func = iter_node;
        w->skip = 0;
        w->count = 0;
        spin_lock_bh(&tb->tb6_lock);
        int res = fib6_walk_whole(it->net, w);
        it->sernum = tb->tb6_root.fn_sernum;
        spin_unlock_bh(&tb->tb6_lock);
        if (res > 0) {
            it->linked = true;
            return it->cur;
        }
    }
    it->tbl = nullptr;
    it->cur = nullptr;
    return nullptr;
}

// The walker paused on `cur` goes on: to `cur` again when it is still there and `past` is
// false, else to the entry after it.
fib6_info* iter_resume(route_iter* it, bool past)
{
    fib6_route_table* tb = it->tbl;
    if (!tb)
        return nullptr;
    fib6_tree_walker* w = &it->w;
    spin_lock_bh(&tb->tb6_lock);
    if (tb->tb6_root.fn_sernum != it->sernum) {
        // The tree changed under the pause: from the root again, past the visits completed
        // and the entries of the node in progress shown so far.
        w->state = FWS_S;
        w->node = w->root;
        w->skip = it->visits;
        it->node_steps += it->visits;
        it->pass = it->in_node ? it->skip + (past ? 1 : 0) : 0;
        it->in_node = false;
    } else if (w->state == FWS_C && w->leaf == it->cur) {
        if (!past) {
            spin_unlock_bh(&tb->tb6_lock);
            return it->cur;
        }
        it->skip++;
        w->leaf = it->cur->fib6_next;
        if (!w->leaf) {
            it->visits++;
            it->skip = 0;
            it->in_node = false;
        }
    } else if (it->in_node && w->state != FWS_C) {
        // `cur` went with the rest of its node: the walker was moved on past it.
        it->visits++;
        it->skip = 0;
        it->in_node = false;
    }
    // Otherwise `cur` went and the walker stands on the entry after it.
    int res = fib6_walker_step(w);
    it->sernum = tb->tb6_root.fn_sernum;
    spin_unlock_bh(&tb->tb6_lock);
    if (res > 0)
        return it->cur;
    iter_unlink(it);
    return walk_tables_from(it, table_after(it, tb));
}

// The entry at `pos`: from where the reader stands when that is at or before `pos`, else from
// the start.
fib6_info* iter_seek(route_iter* it, s64 pos)
{
    if (!it->placed || pos < it->pos) {
        iter_unlink(it);
        it->placed = true;
        it->pos = 0;
        walk_tables_from(it, table_from(it, 0));
    } else if (pos == it->pos) {
        return iter_resume(it, false);
    }
    while (it->pos < pos && it->cur) {
        iter_resume(it, true);
        it->pos++;
    }
    return it->pos == pos ? it->cur : nullptr;
}

void* route_seq_start(seq_file* m, s64* pos)
{
    rcu_read_lock();
    return iter_seek(static_cast<route_iter*>(m->private_), *pos);
}

void* route_seq_next(seq_file* m, void* v, s64* pos)
{
    ++*pos;
    return iter_seek(static_cast<route_iter*>(m->private_), *pos);
}

void route_seq_stop(seq_file* m, void* v) { rcu_read_unlock(); }

void route_seq_release(seq_file* m) { iter_unlink(static_cast<route_iter*>(m->private_)); }

// 32 lower-case hex digits, without separators.
void put_hex_address(seq_file* m, const in6_addr* a)
{
    static constexpr char digits[] = "0123456789abcdef";
    char hex[33];
    for (int i = 0; i < 16; i++) {
        hex[2 * i] = digits[a->s6_addr[i] >> 4];
        hex[2 * i + 1] = digits[a->s6_addr[i] & 15];
    }
    hex[32] = '\0';
    seq_puts(m, hex);
}

int route_seq_show(seq_file* m, void* v)
{
    auto* rt = static_cast<fib6_info*>(v);
    put_hex_address(m, &rt->fib6_dst.addr);
    seq_printf(m, " %02x ", unsigned(rt->fib6_dst.plen));
    put_hex_address(m, &rt->fib6_src.addr);
    seq_printf(m, " %02x ", unsigned(rt->fib6_src.plen));
    fib6_nexthop* nh = fib6_info_nh(rt);
    u32 flags = rt->fib6_flags;
    if (nh && nh->nh_common.gw_family) {
        flags |= RTF_GATEWAY;
        put_hex_address(m, reinterpret_cast<const in6_addr*>(nh->nh_common.gw.ipv6));
    } else {
        seq_puts(m, "00000000000000000000000000000000");
    }
    const net_device* dev = nh ? nh->nh_common.dev : nullptr;
    seq_printf(m, " %08x %08x %08x %08x %8s\n", rt->fib6_metric, unsigned(atomic_read(&rt->fib6_ref)), 0u, flags,
               dev ? dev->name : "");
    return 0;
}

const seq_operations ipv6_route_seq_ops = {
    .start = route_seq_start,
    .stop = route_seq_stop,
    .next = route_seq_next,
    .show = route_seq_show,
};

int rt6_stats_show(seq_file* m, void* v)
{
    net_namespace* net = seq_file_single_net(m);
    fib6_net_state* st = fib6_net(net);
    const fib6_route_stats* s = st->rt6_stats;
    seq_printf(m, "%04x %04x %04x %04x %04x %04x %04x\n", s->fib_nodes, s->fib_route_nodes,
               unsigned(atomic_read(&s->fib_rt_alloc)), s->fib_rt_entries, s->fib_rt_cache,
               unsigned(st->ip6_dst_ops.entry_count), s->fib_discarded_routes);
    return 0;
}

int route_proc_net_init(net_namespace* net)
{
    if (!proc_create_net_data_release("ipv6_route", 0444, net->proc_net, &ipv6_route_seq_ops, route_seq_release,
                                      sizeof(route_iter), nullptr))
        return -ENOMEM;
    if (!proc_create_net_single("rt6_stats", 0444, net->proc_net, rt6_stats_show, nullptr)) {
        remove_proc_entry("ipv6_route", net->proc_net);
        return -ENOMEM;
    }
    return 0;
}

void route_proc_net_exit(net_namespace* net)
{
    remove_proc_entry("ipv6_route", net->proc_net);
    remove_proc_entry("rt6_stats", net->proc_net);
}

// ---- "net/ipv6/route" ----

// A write stores the value and runs a collection with the value held before (the default
// interval when that was not positive); nothing is read back.
int route_flush_write(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    if (!write)
        return -EINVAL;
    auto* net = static_cast<net_namespace*>(table->extra1);
    fib6_net_state* st = fib6_net(net);
    int delay = st->sysctl.flush_delay;
    int err = proc_dointvec(table, write, buffer, lenp, ppos);
    if (err)
        return err;
    fib6_collect_garbage(delay <= 0 ? 0 : static_cast<unsigned long>(delay), net);
    return 0;
}

int zero = 0;
int one = 1;

// Filled per namespace: the data pointers (and the flush entry's namespace) are set when the
// copy is made.
const sysctl_table route_table_template[] = {
    {"flush", nullptr, sizeof(int), 0200, nullptr, route_flush_write},
    {"gc_thresh", nullptr, sizeof(int), 0644, nullptr, proc_dointvec},
    {"max_size", nullptr, sizeof(int), 0644, nullptr, proc_dointvec},
    {"gc_min_interval", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies},
    {"gc_timeout", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies},
    {"gc_interval", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies},
    {"gc_elasticity", nullptr, sizeof(int), 0644, nullptr, proc_dointvec},
    {"mtu_expires", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies},
    {"min_adv_mss", nullptr, sizeof(int), 0644, nullptr, proc_dointvec},
    {"gc_min_interval_ms", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_ms_jiffies},
    {"skip_notify_on_dev_down", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero, &one},
    {},
};
constexpr unsigned ROUTE_ROWS = sizeof(route_table_template) / sizeof(route_table_template[0]);

int route_sysctl_net_init(net_namespace* net)
{
    auto* table = static_cast<sysctl_table*>(kmemdup(route_table_template, sizeof(route_table_template), GFP_KERNEL));
    if (!table)
        return -ENOMEM;
    fib6_net_state* st = fib6_net(net);
    ip6_route_sysctl* s = &st->sysctl;
    void* data[ROUTE_ROWS - 1] = {
        &s->flush_delay, &st->ip6_dst_ops.gc_thresh, &s->ip6_rt_max_size, &s->ip6_rt_gc_min_interval,
        &s->ip6_rt_gc_timeout, &s->ip6_rt_gc_interval, &s->ip6_rt_gc_elasticity, &s->ip6_rt_mtu_expires,
        &s->ip6_rt_min_advmss, &s->ip6_rt_gc_min_interval, &s->skip_notify_on_dev_down,
    };
    for (unsigned i = 0; i + 1 < ROUTE_ROWS; i++)
        table[i].data = data[i];
    table[0].extra1 = net;
    // Only the initial user namespace's owner gets the files.
    if (net->user_ns != &init_user_ns)
        table[0].procname = nullptr;
    st->route_hdr = register_net_sysctl(net, "net/ipv6/route", table);
    if (!st->route_hdr) {
        kfree(table);
        return -ENOMEM;
    }
    net->ipv6.route_sysctls = st->route_hdr;
    return 0;
}

void route_sysctl_net_exit(net_namespace* net)
{
    fib6_net_state* st = fib6_net(net);
    if (sysctl_header* h = st->route_hdr) {
        sysctl_table* table = h->ctl_table_arg;
        unregister_net_sysctl_table(h);
        kfree(table);
        st->route_hdr = nullptr;
        net->ipv6.route_sysctls = nullptr;
    }
}

int route_late_net_init(net_namespace* net)
{
    int err = route_proc_net_init(net);
    if (err)
        return err;
    err = route_sysctl_net_init(net);
    if (err)
        route_proc_net_exit(net);
    return err;
}

void route_late_net_exit(net_namespace* net)
{
    route_sysctl_net_exit(net);
    route_proc_net_exit(net);
}

constinit pernet_ops route_proc_net_ops = {
    .init = route_late_net_init,
    .exit = route_late_net_exit,
};

// ---- the loopback device ----

void special_routes_take(net_namespace* net, net_device* lo)
{
    fib6_net_state* st = fib6_net(net);
    fib_path_common* nhc = &st->fib6_reject_entry->fib6_nh[0].nh_common;
    if (!nhc->dev) {
        dev_ref_get(lo);
        nhc->dev = lo;
        nhc->oif = lo->ifindex;
    }
    inet6_dev* idev = in6_dev_of(lo);
    for (ipv6_route* rt : {st->ip6_route_unreachable, st->ip6_route_prohibit, st->ip6_route_policy_failed,
                           st->ip6_route_blackhole}) {
        if (!rt->dst.netdev) {
            dev_ref_get(lo);
            rt->dst.netdev = lo;
        }
        if (idev && !rt->rt6i_idev) {
            inet6_dev_hold_ref(idev);
            rt->rt6i_idev = idev;
        }
    }
}

// The loopback device is going: everything the special routes hold on it is given back here,
// since its unregistration waits for those references and the namespace's route state is torn
// down only after it. The records go on standing on the blackhole device until then; the reject
// entry's path returns to its state before the device came. Run again for every rebroadcast of
// the event, it finds nothing left to give back.
void special_routes_release(net_namespace* net, net_device* lo)
{
    fib6_net_state* st = fib6_net(net);
    fib_path_common* nhc = &st->fib6_reject_entry->fib6_nh[0].nh_common;
    if (nhc->dev == lo) {
        nhc->dev = nullptr;
        nhc->oif = 0;
        dev_ref_put(lo);
    }
    for (ipv6_route* rt : {st->ip6_route_unreachable, st->ip6_route_prohibit, st->ip6_route_policy_failed,
                           st->ip6_route_blackhole}) {
        if (inet6_dev* idev = rt->rt6i_idev) {
            rt->rt6i_idev = nullptr;
            inet6_dev_drop_ref(idev);
        }
        if (rt->dst.netdev == lo) {
            dev_ref_get(blackhole_netdev);
            rt->dst.netdev = blackhole_netdev;
            dev_ref_put(lo);
        }
    }
}

int loopback_event(notifier_block* nb, unsigned long event, void* ptr)
{
    net_device* dev = netdev_event_dev(ptr);
    if (!(dev->flags & IFACE_LOOPBACK))
        return NOTIFY_OK;
    net_namespace* net = netdev_namespace(dev);
    if (event == NETDEV_REGISTER)
        special_routes_take(net, dev);
    else if (event == NETDEV_UNREGISTER)
        special_routes_release(net, dev);
    return NOTIFY_OK;
}

notifier_block loopback_notifier = {
    .notifier_call = loopback_event,
    .priority = -10,
};

}  // namespace

int ip6_route_late_init()
{
    int err = register_pernet_subsys(&route_proc_net_ops);
    if (err)
        return err;
    err = register_netdevice_notifier(&loopback_notifier);
    if (err) {
        unregister_pernet_subsys(&route_proc_net_ops);
        return err;
    }
    // A loopback device registered before routing started gets its share now.
    for_each_net(net)
        if (net->loopback_dev)
            special_routes_take(net, net->loopback_dev);
    return 0;
}

void ip6_route_late_cleanup()
{
    unregister_netdevice_notifier(&loopback_notifier);
    unregister_pernet_subsys(&route_proc_net_ops);
}

}  // namespace varnu
