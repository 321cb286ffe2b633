// The multicast memberships of IPv6 sockets: each socket's joined groups with their source
// filters, fed into the device groups as one filter per membership, the filter read of the
// socket options, and the per-socket source check of received multicast.
//
// Every change runs under RTNL; the receive path reads the membership list under RCU, so a
// dropped membership is freed after a grace period. A record's option-memory charge is
// returned when it is unlinked.
#include <net/mld.h>

#include <net/if_inet6.h>
#include <net/inet_sock.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

constexpr sa_family_t FAMILY_INET6 = 10;

// The device a membership for `group` on `ifindex` (0: by route) uses, or null.
net_device* membership_device(net_namespace* net, const in6_addr* group, int ifindex)
{
    if (ifindex)
        return __dev_get_by_index(net, ifindex);
    ipv6_route* rt = rt6_lookup(net, group, nullptr, 0, nullptr, false);
    if (!rt || IS_ERR(rt))
        return nullptr;
    net_device* dev = rt->dst.netdev;
    ip6_route_put(rt);
    return dev;
}

int sources_charge(u32 capacity) { return int(ipv6_mc_sock_sources_size(capacity)); }

ipv6_mc_sock_sources* sources_alloc(sock* sk, u32 capacity)
{
    auto* s = static_cast<ipv6_mc_sock_sources*>(sock_kmalloc(sk, sources_charge(capacity), GFP_KERNEL));
    if (!s)
        return nullptr;
    s->capacity = capacity;
    s->count = 0;
    return s;
}

// A list that the receive path may still be reading: freed once no reader can see it (these
// changes run in process context under RTNL).
void sources_free(sock* sk, ipv6_mc_sock_sources* s)
{
    if (!s)
        return;
    synchronize_rcu();
    sock_kfree_s(sk, s, sources_charge(s->capacity));
}

void membership_free(sock* sk, ipv6_mc_sock_membership* m)
{
    atomic_sub(int(sizeof(*m)), &sk->sk_omem_alloc);
    kfree_rcu_record(m, &ipv6_mc_sock_membership::rcu);
}

ipv6_mc_sock_membership* membership_alloc(sock* sk)
{
    auto* m = static_cast<ipv6_mc_sock_membership*>(sock_kmalloc(sk, int(sizeof(ipv6_mc_sock_membership)), GFP_KERNEL));
    if (m)
        memset(m, 0, sizeof(*m));
    return m;
}

// The first membership for `group` on `ifindex` (0: any interface).
ipv6_mc_sock_membership* find_membership(const sock* sk, const in6_addr* group, int ifindex)
{
    for (ipv6_mc_sock_membership* m = ipv6_mc_sock(sk)->multicast_memberships; m; m = m->next)
        if (ipv6_addr_equal(&m->group, group) && (!ifindex || m->ifindex == ifindex))
            return m;
    return nullptr;
}

ipv6_mc_sock_membership* find_exact(const sock* sk, const in6_addr* group, int ifindex)
{
    for (ipv6_mc_sock_membership* m = ipv6_mc_sock(sk)->multicast_memberships; m; m = m->next)
        if (ipv6_addr_equal(&m->group, group) && m->ifindex == ifindex)
            return m;
    return nullptr;
}

int ipv6_sock_mc_leave_sources(sock* sk, ipv6_mc_sock_membership* m, inet6_dev* idev)
{
    ipv6_mc_sock_sources* s = m->sources;
    int err = mld_group_del_sources(idev, &m->group, m->filter_mode, s ? int(s->count) : 0,
                                    s ? s->sources : nullptr, 0);
    rcu_assign_pointer(m->sources, static_cast<ipv6_mc_sock_sources*>(nullptr));
    sources_free(sk, s);
    return err;
}

int source_index(const ipv6_mc_sock_sources* s, const in6_addr* a)
{
    if (!s)
        return -1;
    for (u32 i = 0; i < s->count; i++)
        if (ipv6_addr_equal(&s->sources[i], a))
            return int(i);
    return -1;
}

}  // namespace

ipv6_mc_sock_state* ipv6_mc_sock(const sock* sk) { return static_cast<ipv6_mc_sock_state*>(inet_sk(sk)->ipv6_state); }

inet6_dev* ipv6_mc_route_dev(net_namespace* net, const in6_addr* group, int ifindex)
{
    net_device* dev = membership_device(net, group, ifindex);
    if (!dev)
        return nullptr;
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev || idev->dead)
        return nullptr;
    return idev;
}

int ipv6_sock_mc_join_common(sock* sk, int ifindex, const in6_addr* group, u32 mode)
{
    ASSERT_RTNL();
    if (!ipv6_addr_is_multicast(group))
        return -EINVAL;
    ipv6_mc_sock_state* st = ipv6_mc_sock(sk);
    for (ipv6_mc_sock_membership* m = st->multicast_memberships; m; m = m->next)
        if (ipv6_addr_equal(&m->group, group) && (!ifindex || m->ifindex == ifindex))
            return -EADDRINUSE;
    ipv6_mc_sock_membership* m = membership_alloc(sk);
    if (!m)
        return -ENOMEM;
    m->group = *group;
    net_device* dev = membership_device(sock_net(sk), group, ifindex);
    if (!dev) {
        membership_free(sk, m);
        return -ENODEV;
    }
    m->ifindex = dev->ifindex;
    m->filter_mode = mode;
    m->sources = nullptr;
    if (int err = ipv6_dev_mc_join(dev, group, mode)) {
        membership_free(sk, m);
        return err;
    }
    m->next = st->multicast_memberships;
    rcu_assign_pointer(st->multicast_memberships, m);
    return 0;
}

int ipv6_sock_mc_join(sock* sk, int ifindex, const in6_addr* group)
{
    return ipv6_sock_mc_join_common(sk, ifindex, group, MCAST_EXCLUDE);
}

int ipv6_sock_mc_join_with_mode(sock* sk, int ifindex, const in6_addr* group, u32 mode)
{
    return ipv6_sock_mc_join_common(sk, ifindex, group, mode);
}

int ipv6_sock_mc_drop(sock* sk, int ifindex, const in6_addr* group)
{
    ASSERT_RTNL();
    if (!ipv6_addr_is_multicast(group))
        return -EINVAL;
    ipv6_mc_sock_state* st = ipv6_mc_sock(sk);
    for (ipv6_mc_sock_membership** link = &st->multicast_memberships; *link; link = &(*link)->next) {
        ipv6_mc_sock_membership* m = *link;
        if (!ipv6_addr_equal(&m->group, group) || (ifindex && m->ifindex != ifindex))
            continue;
        rcu_assign_pointer(*link, m->next);
        net_device* dev = __dev_get_by_index(sock_net(sk), m->ifindex);
        if (dev) {
            inet6_dev* idev = in6_dev_of(dev);
            (void)ipv6_sock_mc_leave_sources(sk, m, idev);
            if (idev)
                (void)ipv6_dev_mc_leave(idev, &m->group);
        } else {
            sources_free(sk, m->sources);
        }
        membership_free(sk, m);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

void ipv6_sock_mc_close_all(sock* sk)
{
    ASSERT_RTNL();
    ipv6_mc_sock_state* st = ipv6_mc_sock(sk);
    while (ipv6_mc_sock_membership* m = st->multicast_memberships)
        (void)ipv6_sock_mc_drop(sk, m->ifindex, &m->group);
}

void ipv6_sock_mc_release(sock* sk)
{
    ipv6_mc_sock_state* st = ipv6_mc_sock(sk);
    if (!st || !st->multicast_memberships)
        return;
    rtnl_lock();
    ipv6_sock_mc_close_all(sk);
    rtnl_unlock();
}

int ipv6_sock_mc_source_change(int add, u32 mode, sock* sk, const ipv6_mc_source_request* req)
{
    ASSERT_RTNL();
    if (!ipv6_addr_is_multicast(&req->group))
        return -EINVAL;
    inet6_dev* idev = ipv6_mc_route_dev(sock_net(sk), &req->group, req->ifindex);
    if (!idev)
        return -ENODEV;
    ipv6_mc_sock_membership* m = find_membership(sk, &req->group, req->ifindex);
    if (!m)
        return -EINVAL;
    ipv6_mc_sock_sources* s = m->sources;
    if (s && m->filter_mode != mode)
        return -EINVAL;
    if (!s && m->filter_mode != mode) {
        (void)mld_group_add_sources(idev, &m->group, mode, 0, nullptr, 0);
        (void)mld_group_del_sources(idev, &m->group, m->filter_mode, 0, nullptr, 0);
        m->filter_mode = mode;
    }
    int at = source_index(s, &req->source);
    if (!add) {
        if (at < 0)
            return -EADDRNOTAVAIL;
        if (s->count == 1 && mode == MCAST_INCLUDE)
            return ipv6_sock_mc_drop(sk, req->ifindex, &req->group);
        (void)mld_group_del_sources(idev, &m->group, mode, 1, &req->source, 1);
        for (u32 i = u32(at); i + 1 < s->count; i++)
            s->sources[i] = s->sources[i + 1];
        s->count--;
        return 0;
    }
    if (s && s->count >= u32(sysctl_mld_max_msf))
        return -ENOBUFS;
    if (!s || s->count == s->capacity) {
        u32 capacity = (s ? s->capacity : 0) + IPV6_MC_SOURCES_STEP;
        ipv6_mc_sock_sources* n = sources_alloc(sk, capacity);
        if (!n)
            return -ENOBUFS;
        if (s) {
            memcpy(n->sources, s->sources, sizeof(in6_addr) * s->count);
            n->count = s->count;
        }
        rcu_assign_pointer(m->sources, n);
        sources_free(sk, s);
        s = n;
    }
    if (source_index(s, &req->source) >= 0)
        return -EADDRNOTAVAIL;
    s->sources[s->count] = req->source;
    smp_store_release(&s->count, s->count + 1);
    (void)mld_group_add_sources(idev, &m->group, mode, 1, &req->source, 1);
    return 0;
}

int ipv6_sock_mc_set_filter(sock* sk, const group_filter* filter, const in6_addr* sources)
{
    ASSERT_RTNL();
    in6_addr group;
    memcpy(&group, filter->group + 8, sizeof(group));
    u32 mode = filter->filter_mode;
    if (!ipv6_addr_is_multicast(&group) || (mode != MCAST_INCLUDE && mode != MCAST_EXCLUDE))
        return -EINVAL;
    int ifindex = int(filter->interface_index);
    inet6_dev* idev = ipv6_mc_route_dev(sock_net(sk), &group, ifindex);
    if (!idev)
        return -ENODEV;
    u32 n = filter->source_count;
    if (mode == MCAST_INCLUDE && !n)
        return ipv6_sock_mc_drop(sk, ifindex, &group);
    ipv6_mc_sock_membership* m = find_exact(sk, &group, ifindex);
    if (!m)
        return -EINVAL;
    ipv6_mc_sock_sources* fresh = nullptr;
    if (n) {
        fresh = sources_alloc(sk, n);
        if (!fresh)
            return -ENOBUFS;
        memcpy(fresh->sources, sources, sizeof(in6_addr) * n);
        fresh->count = n;
        if (int err = mld_group_add_sources(idev, &group, mode, int(n), fresh->sources, 0)) {
            sock_kfree_s(sk, fresh, sources_charge(fresh->capacity));
            return err;
        }
    } else {
        (void)mld_group_add_sources(idev, &group, mode, 0, nullptr, 0);
    }
    ipv6_mc_sock_sources* old = m->sources;
    (void)mld_group_del_sources(idev, &group, m->filter_mode, old ? int(old->count) : 0, old ? old->sources : nullptr,
                                0);
    rcu_assign_pointer(m->sources, fresh);
    sources_free(sk, old);
    m->filter_mode = mode;
    return 0;
}

int ipv6_sock_mc_get_filter(sock* sk, group_filter* filter, void __user* out, int __user* out_length)
{
    in6_addr group;
    memcpy(&group, filter->group + 8, sizeof(group));
    if (!ipv6_addr_is_multicast(&group))
        return -EINVAL;
    int ifindex = int(filter->interface_index);
    if (!ipv6_mc_route_dev(sock_net(sk), &group, ifindex))
        return -ENODEV;
    ipv6_mc_sock_membership* m = find_exact(sk, &group, ifindex);
    if (!m)
        return -EADDRNOTAVAIL;
    const ipv6_mc_sock_sources* s = m->sources;
    u32 have = s ? s->count : 0;
    u32 copy = filter->source_count < have ? filter->source_count : have;
    filter->filter_mode = m->filter_mode;
    filter->source_count = have;
    if (__put_user_4(out_length, u32(GROUP_FILTER_SIZE(copy))) || user_copy_out(out, filter, sizeof(*filter)))
        return -EFAULT;
    for (u32 i = 0; i < copy; i++) {
        u8 slot[GROUP_FILTER_STORAGE_SIZE] = {};
        sockaddr_in6 a{};
        a.sin6_family = FAMILY_INET6;
        a.sin6_addr = s->sources[i];
        memcpy(slot, &a, sizeof(a));
        if (user_copy_out(static_cast<u8 __user*>(out) + GROUP_FILTER_SIZE(i), slot, sizeof(slot)))
            return -EFAULT;
    }
    return 0;
}

bool ipv6_sock_mc_filter_allows(const sock* sk, const in6_addr* group, const in6_addr* source)
{
    const ipv6_mc_sock_state* st = ipv6_mc_sock(sk);
    rcu_read_lock();
    const ipv6_mc_sock_membership* m = rcu_dereference(st->multicast_memberships);
    for (; m; m = rcu_dereference(m->next))
        if (ipv6_addr_equal(&m->group, group))
            break;
    bool allowed;
    if (!m) {
        allowed = st->multicast_all_groups;
    } else {
        const ipv6_mc_sock_sources* s = rcu_dereference(m->sources);
        if (!s) {
            allowed = m->filter_mode == MCAST_EXCLUDE;
        } else {
            bool listed = source_index(s, source) >= 0;
            allowed = m->filter_mode == MCAST_INCLUDE ? listed : !listed;
        }
    }
    rcu_read_unlock();
    return allowed;
}

}  // namespace varnu
