// The IPv6 neighbour table: `nd_tbl` on the shared neighbour core with its key callbacks, the
// constructor that decides how each new entry resolves, probes and failure reports, proxy
// entries, the handler of the neighbour time settings, device events, the per-namespace control
// socket, and start-up.
//
// The messages themselves are built and sent in ndisc_output.cpp, received in ndisc_input.cpp.
#include <net/ndisc.h>

#include <net/addrconf.h>
#include <net/af_netlink.h>
#include <net/dst.h>
#include <net/if_inet6.h>
#include <net/inet_sock.h>
#include <net/ip6_fib.h>
#include <net/icmpv6.h>
#include <net/ipv6.h>
#include <net/mld.h>
#include <net/net_namespace.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/inet_utils.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <asm/current.h>
#include <net/sock.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>

#include "ndisc_internal.h"

namespace varnu {

// Ticks are 1/250 s.
neigh_table nd_tbl = {
    .family = AF_INET6,
    .entry_size = 0,
    .key_len = 16,
    .protocol = cpu_to_be16(ETH_TYPE_IPV6),
    .hash = ndisc_key_hash,
    .key_equal = ndisc_key_match,
    .constructor = ndisc_neigh_init,
    .proxy_constructor = ndisc_proxy_entry_init,
    .proxy_destructor = ndisc_proxy_entry_fini,
    .proxy_redo = ndisc_proxy_replay,
    .is_multicast = ndisc_key_is_mcast,
    .allow_add = ndisc_entry_allowed,
    .id = "ndisc_cache",
    .params =
        {
            .reachable_time = 30 * 250,
            // In the order of neigh_var: the solicitation counts, then the times, then the
            // queue limits, the proxy delay and the lock time.
            .values = {3, 3, 0, 0, 1 * 250, 30 * 250, 5 * 250, 60 * 250, 180224, 64, 1 * 250, 200, 0},
        },
    .gc_interval = 30 * 250,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

const neigh_resolver_ops ndisc_resolving_ops = {
    .family = AF_INET6,
    .solicit = ndisc_neigh_probe,
    .report_unreachable = ndisc_neigh_unreachable,
    .slow_output = neigh_resolve_output,
    .fast_output = neigh_connected_output,
};

// Devices that cache headers still take the resolving output once connected: the cached
// header is filled on that path.
const neigh_resolver_ops ndisc_cached_header_ops = {
    .family = AF_INET6,
    .solicit = ndisc_neigh_probe,
    .report_unreachable = ndisc_neigh_unreachable,
    .slow_output = neigh_resolve_output,
    .fast_output = neigh_resolve_output,
};

const neigh_resolver_ops ndisc_headerless_ops = {
    .family = AF_INET6,
    .solicit = nullptr,
    .report_unreachable = nullptr,
    .slow_output = neigh_direct_output,
    .fast_output = neigh_direct_output,
};

// ---- keys ----

bool ndisc_key_match(const neighbour* n, const void* key)
{
    return ipv6_addr_equal(reinterpret_cast<const in6_addr*>(n->key), static_cast<const in6_addr*>(key));
}

int ndisc_key_is_mcast(const void* key)
{
    return static_cast<const u8*>(key)[0] == 0xff;
}

bool ndisc_entry_allowed(const net_device* dev, void* extack)
{
    const inet6_dev* idev = in6_dev_of(dev);
    if (!idev || idev->conf.disable_ipv6) {
        NL_SET_ERR_MSG(static_cast<nl_ext_ack*>(extack), "IPv6 is disabled on this device");
        return false;
    }
    return true;
}

// ---- entries ----

int ndisc_neigh_init(neighbour* n)
{
    net_device* dev = n->netdev;
    in6_addr key;
    memcpy(&key, n->key, 16);
    const bool mcast = ipv6_addr_is_multicast(&key);

    rcu_read_lock();
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev) {
        rcu_read_unlock();
        return -EINVAL;
    }
    if (neigh_params* p = idev->nd_params) {
        // The table's own parameters, taken by the allocation, never reach zero here.
        atomic_dec(&n->params->refcount);
        atomic_inc(&p->refcount);
        n->params = p;
    }
    rcu_read_unlock();

    n->addr_type = mcast ? RTN_MULTICAST : RTN_UNICAST;
    if (!dev->header_ops) {
        n->state = NUD_NO_RESOLVE;
        n->resolver_ops = &ndisc_headerless_ops;
        n->output_fn = neigh_direct_output;
        return 0;
    }
    if (mcast) {
        n->state = NUD_NO_RESOLVE;
        (void)ndisc_mc_map(&key, n->lladdr, dev, 1);
    } else if (dev->flags & (IFACE_NOARP | IFACE_LOOPBACK)) {
        n->state = NUD_NO_RESOLVE;
        memcpy(n->lladdr, dev->dev_addr, dev->addr_len);
        if (dev->flags & IFACE_LOOPBACK)
            n->addr_type = RTN_LOCAL;
    } else if (dev->flags & IFACE_POINTOPOINT) {
        n->state = NUD_NO_RESOLVE;
        memcpy(n->lladdr, dev->broadcast, dev->addr_len);
    }
    n->resolver_ops = dev->header_ops->cache ? &ndisc_cached_header_ops : &ndisc_resolving_ops;
    n->output_fn = (n->state & NUD_USABLE) ? n->resolver_ops->fast_output : n->resolver_ops->slow_output;
    return 0;
}

ndisc_probe_kind ndisc_probe_choice(int probes, int ucast_probes, int app_probes)
{
    if ((probes -= ucast_probes) < 0)
        return ndisc_probe_kind::unicast;
    if (probes - app_probes < 0)
        return ndisc_probe_kind::application;
    return ndisc_probe_kind::multicast;
}

void ndisc_neigh_probe(neighbour* n, skbuff* skb)
{
    net_device* dev = n->netdev;
    in6_addr target;
    memcpy(&target, n->key, 16);

    // The triggering packet's source only when it is a settled address of this device.
    const in6_addr* saddr = nullptr;
    in6_addr src;
    if (skb) {
        memcpy(&src, &ipv6_hdr_of(skb)->saddr, sizeof(src));
        if (ipv6_chk_addr_and_flags(netdev_namespace(dev), &src, dev, false, 1,
                                    IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC))
            saddr = &src;
    }
    switch (ndisc_probe_choice(atomic_read(&n->probes), neigh_var(n->params, NEIGH_VAR_UCAST_SOLICIT),
                               neigh_var(n->params, NEIGH_VAR_APP_SOLICIT))) {
    case ndisc_probe_kind::unicast:
        ndisc_xmit_ns(dev, &target, &target, saddr, 0);
        break;
    case ndisc_probe_kind::application:
        neigh_app_ns(n);
        break;
    case ndisc_probe_kind::multicast: {
        in6_addr group;
        ipv6_addr_solicited_node(&target, &group);
        ndisc_xmit_ns(dev, &target, &group, saddr, 0);
        break;
    }
    }
}

void ndisc_neigh_unreachable(neighbour*, skbuff* skb)
{
    dst* route = skb_dst(skb);
    if (route && route->family_ops && route->family_ops->link_failed)
        route->family_ops->link_failed(skb);
    kfree_skb(skb);
}

neighbour* ndisc_neigh_lookup_create(net_device* dev, const in6_addr* addr)
{
    neighbour* n = neigh_lookup(&nd_tbl, addr, dev);
    if (n)
        return n;
    return neigh_create(&nd_tbl, addr, dev);
}

// ---- proxy entries ----

int ndisc_proxy_entry_init(proxy_neighbour* pn)
{
    net_device* dev = pn->netdev;
    if (!dev || !in6_dev_of(dev))
        return -EINVAL;
    in6_addr group;
    ipv6_addr_solicited_node(reinterpret_cast<const in6_addr*>(pn->key), &group);
    (void)ipv6_dev_mc_inc(dev, &group);
    return 0;
}

void ndisc_proxy_entry_fini(proxy_neighbour* pn)
{
    net_device* dev = pn->netdev;
    if (!dev || !in6_dev_of(dev))
        return;
    in6_addr group;
    ipv6_addr_solicited_node(reinterpret_cast<const in6_addr*>(pn->key), &group);
    (void)ipv6_dev_mc_dec(dev, &group);
}

void ndisc_proxy_replay(skbuff* skb)
{
    ndisc_handle_ns(skb);
    kfree_skb(skb);
}

// ---- the time settings ----

namespace {

// The deprecated tick-valued names warn once per process, five times at most.
char warned_comm[TASK_COMM_LEN];
int warned_count;
constexpr int WARN_LIMIT = 5;

void warn_deprecated(const sysctl_table* t)
{
    const char* comm = current->comm;
    if (strncmp(warned_comm, comm, sizeof(warned_comm)) == 0 || warned_count >= WARN_LIMIT)
        return;
    (void)strscpy(warned_comm, comm, sizeof(warned_comm));
    warned_count++;
    const net_device* dev = neigh_sysctl_device(t);
    const char* name = dev ? dev->name : "default";
    pr_warn("ICMPv6: process `%s' is using deprecated sysctl (%s) net.ipv6.neigh.%s.%s - use "
            "net.ipv6.neigh.%s.%s_ms instead\n",
            comm, "syscall", name, t->procname, name, t->procname);
}

}  // namespace

int ndisc_parm_sysctl_handler(const sysctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos)
{
    const char* name = t->procname;
    const bool retrans = strcmp(name, "retrans_time") == 0;
    const bool base = strcmp(name, "base_reachable_time") == 0;
    const bool base_ms = strcmp(name, "base_reachable_time_ms") == 0;
    if (retrans || base)
        warn_deprecated(t);

    int ret;
    if (retrans)
        ret = neigh_proc_dointvec(t, write, buffer, lenp, ppos);
    else if (base)
        ret = neigh_proc_dointvec_jiffies(t, write, buffer, lenp, ppos);
    else if (base_ms || strcmp(name, "retrans_time_ms") == 0)
        ret = neigh_proc_dointvec_ms_jiffies(t, write, buffer, lenp, ppos);
    else
        return -1;

    net_device* dev = neigh_sysctl_device(t);
    if (!write || ret || !dev)
        return ret;
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return ret;
    neigh_params* p = idev->nd_params;
    if (p && (base || base_ms))
        p->reachable_time = int(neigh_rand_reach_time(unsigned(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME))));
    idev->updated = jiffies;
    addrconf_link_announce(RTM_NEWLINK, idev);
    return ret;
}

// ---- device events ----

int ndisc_device_event(notifier_block*, unsigned long event, void* info)
{
    net_device* dev = netdev_event_dev(info);
    net_namespace* net = netdev_namespace(dev);
    switch (event) {
    case NETDEV_CHANGEADDR:
        neigh_changeaddr(&nd_tbl, dev);
        fib6_collect_garbage(0, net);
        [[fallthrough]];
    case NETDEV_UP: {
        inet6_dev* idev = in6_dev_of(dev);
        if (idev && (idev->conf.ndisc_notify || (net->ipv6.conf_all && net->ipv6.conf_all->ndisc_notify)))
            ndisc_announce_addresses(dev);
        break;
    }
    case NETDEV_CHANGE: {
        auto* change = static_cast<netdev_change_info*>(info);
        if (change->flags_changed & IFACE_NOARP)
            neigh_changeaddr(&nd_tbl, dev);
        if (!netdev_has_carrier(dev))
            neigh_carrier_down(&nd_tbl, dev);
        break;
    }
    case NETDEV_DOWN:
        neigh_ifdown(&nd_tbl, dev);
        fib6_collect_garbage(0, net);
        break;
    case NETDEV_NOTIFY_PEERS:
        ndisc_announce_addresses(dev);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

notifier_block ndisc_netdev_notifier = {
    .notifier_call = ndisc_device_event,
    .next = nullptr,
    .priority = 0,
};

// ---- the control socket ----

int ndisc_netns_setup(net_namespace* net)
{
    int err = inet_ctl_sock_create(&net->ipv6.ndisc_sk, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);
    if (err < 0) {
        if (net_ratelimit())
            pr_err("ICMPv6: NDISC: Failed to initialize the control socket (err %d)\n", err);
        return err;
    }
    return 0;
}

void ndisc_netns_teardown(net_namespace* net)
{
    if (sock* ctl = net->ipv6.ndisc_sk) {
        net->ipv6.ndisc_sk = nullptr;
        sock_release(ctl->sk_socket);
    }
}

sock* ndisc_ctl_sock(const net_namespace* net)
{
    return net->ipv6.ndisc_sk;
}

pernet_ops ndisc_pernet_ops = {
    .list = {},
    .init = ndisc_netns_setup,
    .pre_exit = nullptr,
    .exit = ndisc_netns_teardown,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

// ---- start-up ----

int ndisc_init()
{
    int err = register_pernet_subsys(&ndisc_pernet_ops);
    if (err)
        return err;
    neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
    err = neigh_sysctl_register(nullptr, &nd_tbl.params, ndisc_parm_sysctl_handler);
    if (err) {
        unregister_pernet_subsys(&ndisc_pernet_ops);
        return err;
    }
    return 0;
}

int ndisc_late_init()
{
    return register_netdevice_notifier(&ndisc_netdev_notifier);
}

void ndisc_late_cleanup()
{
    unregister_netdevice_notifier(&ndisc_netdev_notifier);
}

void ndisc_cleanup()
{
    neigh_sysctl_unregister(&nd_tbl.params);
    (void)neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
    unregister_pernet_subsys(&ndisc_pernet_ops);
}

}  // namespace varnu
