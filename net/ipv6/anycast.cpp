// IPv6 anycast addresses: the addresses each device answers for without owning them (with a
// user count, a local anycast route and a membership of the solicited-node group), the
// sockets' memberships of them, and the namespace-wide hash that the packet paths ask.
//
// Joins and leaves run under RTNL; a device's list changes under its `mc_lock`, the hash
// under `anycast_hash_lock` (both with bottom halves off). Hash readers run under RCU, so
// records are freed after a grace period, together with their route reference.
#include <net/mld.h>

#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

hlist_head anycast_hash[IPV6_AC_HASH_BUCKETS];
spinlock anycast_hash_lock;

unsigned hash_bucket(const net_namespace* net, const in6_addr* a)
{
    u32 v = ipv6_addr_word(a, 0) ^ ipv6_addr_word(a, 1) ^ ipv6_addr_word(a, 2) ^ ipv6_addr_word(a, 3) ^ net->hash_mix;
    return (v * 0x61C88647u) >> 24;
}

net_namespace* namespace_of(const inet6_dev* idev) { return netdev_namespace(idev->net_dev); }

void record_free_rcu(rcu_head* head)
{
    ipv6_ac_record* a = container_of(head, &ipv6_ac_record::rcu);
    fib6_info_release(a->route);
    kfree(a);
}

void record_put(ipv6_ac_record* a)
{
    if (atomic_dec_and_test(&a->refcnt))
        call_rcu(&a->rcu, record_free_rcu);
}

void hash_add(inet6_dev* idev, ipv6_ac_record* a)
{
    spin_lock_bh_guard lock(&anycast_hash_lock);
    hlist_push_front_rcu(&a->hash_link, &anycast_hash[hash_bucket(namespace_of(idev), &a->address)]);
}

void hash_del(ipv6_ac_record* a)
{
    spin_lock_bh_guard lock(&anycast_hash_lock);
    hlist_unlink_rcu(&a->hash_link);
}

// Undoes a record taken off its device's list: hash, solicited-node group, route, reference.
void record_undo(inet6_dev* idev, ipv6_ac_record* a)
{
    hash_del(a);
    addrconf_solicited_node_leave(idev, &a->address);
    (void)fib6_info_unlink(namespace_of(idev), a->route);
    record_put(a);
}

// The device an anycast join uses when no index is given: the route's, or for a router the
// first device that is up and not loopback.
net_device* route_device(net_namespace* net, const in6_addr* address, int* err)
{
    ipv6_route* rt = rt6_lookup(net, address, nullptr, 0, nullptr, false);
    if (rt && !IS_ERR(rt)) {
        net_device* dev = rt->dst.netdev;
        ip6_route_put(rt);
        return dev;
    }
    if (!net->ipv6.conf_all || !net->ipv6.conf_all->forwarding) {
        *err = -EADDRNOTAVAIL;
        return nullptr;
    }
    for (net_device* dev : list_entries(&net->dev_base_head, &net_device::namespace_link))
        if ((dev->flags & IFACE_UP) && !(dev->flags & IFACE_LOOPBACK))
            return dev;
    *err = -ENODEV;
    return nullptr;
}

}  // namespace

int ipv6_dev_anycast_inc(inet6_dev* idev, const in6_addr* address)
{
    ASSERT_RTNL();
    net_namespace* net = namespace_of(idev);
    spin_lock_bh_guard lock(&idev->mc_lock);
    if (idev->dead)
        return -ENODEV;
    for (ipv6_ac_record* a = idev->anycast_list; a; a = a->next) {
        if (ipv6_addr_equal(&a->address, address)) {
            a->users++;
            return 0;
        }
    }
    fib6_info* route = fib6_local_route_alloc(net, idev, address, true, GFP_ATOMIC);
    if (IS_ERR(route))
        return int(PTR_ERR(route));
    auto* a = static_cast<ipv6_ac_record*>(kzalloc(sizeof(ipv6_ac_record), GFP_ATOMIC));
    if (!a) {
        fib6_info_release(route);
        return -ENOMEM;
    }
    a->address = *address;
    // The allocation's reference goes with the route's unlink; the record holds one of its own.
    fib6_info_hold(route);
    a->route = route;
    a->users = 1;
    atomic_set(&a->refcnt, 1);
    a->created = a->updated = jiffies;
    a->next = idev->anycast_list;
    idev->anycast_list = a;
    atomic_inc(&a->refcnt);
    lock.unlock();

    hash_add(idev, a);
    (void)fib6_info_link(net, route);
    addrconf_solicited_node_join(idev->net_dev, address);
    record_put(a);
    return 0;
}

int ipv6_dev_anycast_dec(inet6_dev* idev, const in6_addr* address)
{
    ASSERT_RTNL();
    ipv6_ac_record* found = nullptr;
    {
        spin_lock_bh_guard lock(&idev->mc_lock);
        for (ipv6_ac_record** link = &idev->anycast_list; *link; link = &(*link)->next) {
            ipv6_ac_record* a = *link;
            if (!ipv6_addr_equal(&a->address, address))
                continue;
            if (--a->users > 0)
                return 0;
            *link = a->next;
            found = a;
            break;
        }
    }
    if (!found)
        return -ENOENT;
    record_undo(idev, found);
    return 0;
}

void ipv6_dev_anycast_destroy(inet6_dev* idev)
{
    for (;;) {
        ipv6_ac_record* a;
        {
            spin_lock_bh_guard lock(&idev->mc_lock);
            a = idev->anycast_list;
            if (!a)
                return;
            idev->anycast_list = a->next;
        }
        record_undo(idev, a);
    }
}

bool ipv6_chk_anycast_addr(net_namespace* net, const net_device* dev, const in6_addr* address)
{
    if (dev) {
        inet6_dev* idev = in6_dev_of(dev);
        if (!idev)
            return false;
        spin_lock_bh_guard lock(&idev->mc_lock);
        for (const ipv6_ac_record* a = idev->anycast_list; a; a = a->next)
            if (ipv6_addr_equal(&a->address, address))
                return true;
        return false;
    }
    bool found = false;
    rcu_read_lock();
    for (hlist_link* l = rcu_dereference(anycast_hash[hash_bucket(net, address)].first); l && !found;
         l = rcu_dereference(l->next)) {
        const ipv6_ac_record* a = container_of(l, &ipv6_ac_record::hash_link);
        const net_device* nh_dev = a->route->fib6_nh[0].nh_common.dev;
        if (nh_dev && netdev_namespace(nh_dev) == net && ipv6_addr_equal(&a->address, address))
            found = true;
    }
    rcu_read_unlock();
    return found;
}

bool ipv6_chk_anycast_addr_src(net_namespace* net, const net_device* dev, const in6_addr* address)
{
    return ipv6_chk_anycast_addr(net, (ipv6_addr_type(address) & IPV6_ADDR_LINKLOCAL) ? dev : nullptr, address);
}

void ipv6_anycast_check_empty()
{
    for (unsigned i = 0; i < IPV6_AC_HASH_BUCKETS; i++)
        if (anycast_hash[i].first)
            pr_warn("IPv6: anycast hash bucket %u not empty at shutdown\n", i);
}

// ---- sockets ----

int ipv6_sock_anycast_join(sock* sk, int ifindex, const in6_addr* address)
{
    ASSERT_RTNL();
    net_namespace* net = sock_net(sk);
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (ipv6_addr_is_multicast(address))
        return -EINVAL;
    net_device* dev = ifindex ? __dev_get_by_index(net, ifindex) : nullptr;
    if (ipv6_chk_addr_and_flags(net, address, dev, true, 0, IFA6_F_TENTATIVE))
        return -EINVAL;
    auto* m = static_cast<ipv6_ac_sock_membership*>(sock_kmalloc(sk, int(sizeof(ipv6_ac_sock_membership)), GFP_KERNEL));
    if (!m)
        return -ENOMEM;
    *m = {};
    m->address = *address;
    int err = 0;
    if (!ifindex)
        dev = route_device(net, address, &err);
    if (!dev) {
        sock_kfree_s(sk, m, int(sizeof(*m)));
        return err ? err : -ENODEV;
    }
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev) {
        sock_kfree_s(sk, m, int(sizeof(*m)));
        return ifindex ? -ENODEV : -EADDRNOTAVAIL;
    }
    m->ifindex = dev->ifindex;
    if (!idev->conf.forwarding && !ipv6_chk_prefix(address, dev)) {
        sock_kfree_s(sk, m, int(sizeof(*m)));
        return -EADDRNOTAVAIL;
    }
    err = ipv6_dev_anycast_inc(idev, address);
    if (err) {
        sock_kfree_s(sk, m, int(sizeof(*m)));
        return err;
    }
    ipv6_mc_sock_state* st = ipv6_mc_sock(sk);
    m->next = st->anycast_memberships;
    st->anycast_memberships = m;
    return 0;
}

int ipv6_sock_anycast_drop(sock* sk, int ifindex, const in6_addr* address)
{
    ASSERT_RTNL();
    ipv6_mc_sock_state* st = ipv6_mc_sock(sk);
    for (ipv6_ac_sock_membership** link = &st->anycast_memberships; *link; link = &(*link)->next) {
        ipv6_ac_sock_membership* m = *link;
        if (!ipv6_addr_equal(&m->address, address) || (ifindex && m->ifindex != ifindex))
            continue;
        *link = m->next;
        if (net_device* dev = __dev_get_by_index(sock_net(sk), m->ifindex))
            if (inet6_dev* idev = in6_dev_of(dev))
                (void)ipv6_dev_anycast_dec(idev, &m->address);
        sock_kfree_s(sk, m, int(sizeof(*m)));
        return 0;
    }
    return -ENOENT;
}

void ipv6_sock_anycast_close(sock* sk)
{
    ASSERT_RTNL();
    ipv6_mc_sock_state* st = ipv6_mc_sock(sk);
    ipv6_ac_sock_membership* m = st->anycast_memberships;
    st->anycast_memberships = nullptr;
    int last_index = 0;
    net_device* dev = nullptr;
    while (m) {
        ipv6_ac_sock_membership* next = m->next;
        if (m->ifindex != last_index) {
            dev = __dev_get_by_index(sock_net(sk), m->ifindex);
            last_index = m->ifindex;
        }
        if (dev)
            if (inet6_dev* idev = in6_dev_of(dev))
                (void)ipv6_dev_anycast_dec(idev, &m->address);
        sock_kfree_s(sk, m, int(sizeof(*m)));
        m = next;
    }
}

void ipv6_sock_anycast_release(sock* sk)
{
    ipv6_mc_sock_state* st = ipv6_mc_sock(sk);
    if (!st || !st->anycast_memberships)
        return;
    rtnl_lock();
    ipv6_sock_anycast_close(sk);
    rtnl_unlock();
}

}  // namespace varnu
