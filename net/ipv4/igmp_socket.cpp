// The multicast memberships of IPv4 sockets: each socket's joined groups with their source
// filters, fed into the device groups as one filter per membership, the filter queries of the
// socket options, and the per-socket source check of received multicast.
//
// Every change runs under RTNL; the receive path reads the membership list and the source
// lists under RCU, so replaced or dropped records are freed after a grace period. A record's
// option-memory charge is returned when it is unlinked, before the deferred free.
#include <net/igmp.h>

#include <net/inet_sock.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <uapi/varnu/in.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

constexpr u32 SOURCE_LIST_STEP = 10;

bool is_multicast(u32 a) { return (be32_to_cpu(a) & 0xf0000000u) == 0xe0000000u; }

int sources_size(u32 capacity) { return int(sizeof(ipv4_mc_socket_sources) + 4 * capacity); }

ip_mc_socklist* memberships_of(const sock* sk) { return inet_sk(sk)->multicast_memberships; }

// Returns the charge now; the memory goes once no reader can see it.
void free_sources_later(sock* sk, ipv4_mc_socket_sources* s)
{
    if (!s)
        return;
    atomic_sub(sources_size(s->capacity), &sk->sk_omem_alloc);
    kfree_rcu_record(s, &ipv4_mc_socket_sources::rcu);
}

void free_membership_later(sock* sk, ip_mc_socklist* m)
{
    atomic_sub(int(sizeof(*m)), &sk->sk_omem_alloc);
    kfree_rcu_record(m, &ip_mc_socklist::rcu);
}

ip_mc_socklist* find_membership(sock* sk, u32 group, int ifindex)
{
    for (ip_mc_socklist* m = memberships_of(sk); m; m = m->next)
        if (m->request.group == group && m->request.ifindex == ifindex)
            return m;
    return nullptr;
}

int ipv4_mc_socket_sources_release(sock* sk, ip_mc_socklist* m, in_device* in_dev)
{
    ipv4_mc_socket_sources* s = m->sources;
    if (!s)
        return ipv4_mc_sources_delete(in_dev, &m->request.group, m->filter_mode, 0, nullptr, 0);
    int err = ipv4_mc_sources_delete(in_dev, &m->request.group, m->filter_mode, int(s->count), s->sources, 0);
    rcu_assign_pointer(m->sources, static_cast<ipv4_mc_socket_sources*>(nullptr));
    free_sources_later(sk, s);
    return err;
}

}  // namespace

in_device* ipv4_mc_find_device(net_namespace* n, ipv4_mc_request* req)
{
    if (req->ifindex)
        return inetdev_by_index(n, req->ifindex);
    net_device* dev = nullptr;
    if (req->address) {
        dev = __ip_dev_find(n, req->address, false);
        if (!dev)
            return nullptr;
    } else {
        ipv4_flow fl{};
        fl.daddr = req->group;
        ipv4_route* rt = ip_route_output_key(n, &fl);
        if (rt && !IS_ERR(rt)) {
            dev = rt->dst.netdev;
            dst_release(&rt->dst);
        }
    }
    if (!dev)
        return nullptr;
    req->ifindex = dev->ifindex;
    return in_dev_of(dev);
}

int ipv4_mc_socket_join(sock* sk, ipv4_mc_request* req, u32 mode)
{
    ASSERT_RTNL();
    if (!is_multicast(req->group))
        return -EINVAL;
    net_namespace* n = sock_net(sk);
    in_device* in_dev = ipv4_mc_find_device(n, req);
    if (!in_dev)
        return -ENODEV;
    int count = 0;
    for (ip_mc_socklist* m = memberships_of(sk); m; m = m->next) {
        if (m->request.group == req->group && m->request.ifindex == req->ifindex)
            return -EADDRINUSE;
        count++;
    }
    if (count >= n->ipv4.sysctl_igmp_max_memberships)
        return -ENOBUFS;
    auto* m = static_cast<ip_mc_socklist*>(sock_kmalloc(sk, int(sizeof(ip_mc_socklist)), GFP_KERNEL));
    if (!m)
        return -ENOBUFS;
    *m = ip_mc_socklist{};
    m->request = *req;
    m->filter_mode = mode;
    m->sources = nullptr;
    m->next = memberships_of(sk);
    rcu_assign_pointer(inet_sk(sk)->multicast_memberships, m);
    ipv4_mc_group_join(in_dev, req->group, mode, GFP_KERNEL);
    return 0;
}

int ipv4_mc_socket_join_with_mode(sock* sk, ipv4_mc_request* req, u32 mode)
{
    return ipv4_mc_socket_join(sk, req, mode);
}

int ip_mc_join_group(sock* sk, ipv4_mc_request* req) { return ipv4_mc_socket_join(sk, req, MCAST_EXCLUDE); }

int ip_mc_leave_group(sock* sk, ipv4_mc_request* req)
{
    ASSERT_RTNL();
    in_device* in_dev = ipv4_mc_find_device(sock_net(sk), req);
    if (!req->ifindex && !req->address && !in_dev)
        return -ENODEV;
    for (ip_mc_socklist** link = &inet_sk(sk)->multicast_memberships; *link; link = &(*link)->next) {
        ip_mc_socklist* m = *link;
        if (m->request.group != req->group)
            continue;
        if (req->ifindex) {
            if (m->request.ifindex != req->ifindex)
                continue;
        } else if (req->address && m->request.address != req->address) {
            continue;
        }
        (void)ipv4_mc_socket_sources_release(sk, m, in_dev);
        rcu_assign_pointer(*link, m->next);
        if (in_dev)
            __ip_mc_dec_group(in_dev, req->group, GFP_KERNEL);
        free_membership_later(sk, m);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

int ipv4_mc_socket_source(int add, u32 mode, sock* sk, const ipv4_mc_source_request* sreq, int ifindex)
{
    if (!is_multicast(sreq->group))
        return -EINVAL;
    ASSERT_RTNL();
    net_namespace* n = sock_net(sk);
    ipv4_mc_request req = {sreq->group, sreq->address, ifindex};
    in_device* in_dev = ipv4_mc_find_device(n, &req);
    if (!in_dev)
        return -ENODEV;
    ip_mc_socklist* m = find_membership(sk, req.group, req.ifindex);
    if (!m)
        return -EINVAL;
    ipv4_mc_socket_sources* s = m->sources;
    if (s && m->filter_mode != mode)
        return -EINVAL;
    if (!s && m->filter_mode != mode) {
        // An empty filter may change its mode.
        (void)ipv4_mc_sources_add(in_dev, &req.group, mode, 0, nullptr, 0);
        (void)ipv4_mc_sources_delete(in_dev, &req.group, m->filter_mode, 0, nullptr, 0);
        m->filter_mode = mode;
    }
    u32 i = 0;
    if (s)
        for (; i < s->count; i++)
            if (!memcmp(&s->sources[i], &sreq->source, 4))
                break;
    if (!add) {
        if (!s || i == s->count)
            return -EADDRNOTAVAIL;
        if (s->count == 1 && mode == MCAST_INCLUDE)
            return ip_mc_leave_group(sk, &req);  // include with an empty set: leave
        (void)ipv4_mc_sources_delete(in_dev, &req.group, mode, 1, &sreq->source, 1);
        memmove(&s->sources[i], &s->sources[i + 1], 4 * (s->count - i - 1));
        s->count--;
        return 0;
    }
    if (s && s->count >= u32(n->ipv4.sysctl_igmp_max_msf))
        return -ENOBUFS;
    if (s && i < s->count)
        return -EADDRNOTAVAIL;
    if (!s || s->count == s->capacity) {
        u32 capacity = (s ? s->capacity : 0) + SOURCE_LIST_STEP;
        auto* grown = static_cast<ipv4_mc_socket_sources*>(sock_kmalloc(sk, sources_size(capacity), GFP_KERNEL));
        if (!grown)
            return -ENOBUFS;
        grown->capacity = capacity;
        grown->count = s ? s->count : 0;
        if (s)
            memcpy(grown->sources, s->sources, 4 * s->count);
        rcu_assign_pointer(m->sources, grown);
        free_sources_later(sk, s);
        s = grown;
    }
    // Published before the count grows: a reader never sees an unwritten slot.
    s->sources[s->count] = sreq->source;
    WRITE_ONCE(s->count, s->count + 1);
    (void)ipv4_mc_sources_add(in_dev, &req.group, mode, 1, &sreq->source, 1);
    return 0;
}

int ipv4_mc_socket_set_filter(sock* sk, const ip_msfilter* filter, int ifindex)
{
    if (!is_multicast(filter->multiaddr) || filter->filter_mode > MCAST_INCLUDE)
        return -EINVAL;
    ASSERT_RTNL();
    ipv4_mc_request req = {filter->multiaddr, filter->interface, ifindex};
    in_device* in_dev = ipv4_mc_find_device(sock_net(sk), &req);
    if (!in_dev)
        return -ENODEV;
    if (filter->filter_mode == MCAST_INCLUDE && !filter->source_count)
        return ip_mc_leave_group(sk, &req);
    ip_mc_socklist* m = find_membership(sk, req.group, req.ifindex);
    if (!m)
        return -EINVAL;
    u32 mode = filter->filter_mode;
    u32 count = filter->source_count;
    ipv4_mc_socket_sources* fresh = nullptr;
    const u32* given = reinterpret_cast<const u32*>(filter + 1);
    if (count) {
        if (count > (0x7fffffffu - sizeof(ipv4_mc_socket_sources)) / 4)
            return -ENOBUFS;
        fresh = static_cast<ipv4_mc_socket_sources*>(sock_kmalloc(sk, sources_size(count), GFP_KERNEL));
        if (!fresh)
            return -ENOBUFS;
        fresh->capacity = fresh->count = count;
        memcpy(fresh->sources, given, 4 * count);
        int err = ipv4_mc_sources_add(in_dev, &req.group, mode, int(count), fresh->sources, 0);
        if (err) {
            sock_kfree_s(sk, fresh, sources_size(count));
            return err;
        }
    } else {
        (void)ipv4_mc_sources_add(in_dev, &req.group, mode, 0, nullptr, 0);
    }
    ipv4_mc_socket_sources* old = m->sources;
    if (old) {
        (void)ipv4_mc_sources_delete(in_dev, &req.group, m->filter_mode, int(old->count), old->sources, 0);
        free_sources_later(sk, old);
    } else {
        (void)ipv4_mc_sources_delete(in_dev, &req.group, m->filter_mode, 0, nullptr, 0);
    }
    rcu_assign_pointer(m->sources, fresh);
    m->filter_mode = mode;
    return 0;
}

int ipv4_mc_socket_get_filter(sock* sk, ip_msfilter* filter, ip_msfilter __user* out, int __user* out_length)
{
    if (!is_multicast(filter->multiaddr))
        return -EINVAL;
    ASSERT_RTNL();
    ipv4_mc_request req = {filter->multiaddr, filter->interface, 0};
    in_device* in_dev = ipv4_mc_find_device(sock_net(sk), &req);
    if (!in_dev)
        return -ENODEV;
    ip_mc_socklist* m = find_membership(sk, req.group, req.ifindex);
    if (!m)
        return -EADDRNOTAVAIL;
    filter->filter_mode = m->filter_mode;
    u32 n = m->sources ? m->sources->count : 0;
    u32 c = n < filter->source_count ? n : filter->source_count;
    filter->source_count = n;
    if (__put_user_4(out_length, u32(IP_MSFILTER_SIZE(c))) ||
        user_copy_out(out, filter, sizeof(ip_msfilter)) ||
        (c && user_copy_out(reinterpret_cast<u8 __user*>(out) + sizeof(ip_msfilter), m->sources->sources, 4 * c)))
        return -EFAULT;
    return 0;
}

int ipv4_mc_socket_get_group_filter(sock* sk, const group_filter* filter, void __user* out, int __user* out_length)
{
    u16 family;
    memcpy(&family, filter->group, 2);
    u32 group;
    memcpy(&group, filter->group + 4, 4);
    if (family != 2 || !is_multicast(group))
        return -EINVAL;
    ASSERT_RTNL();
    ip_mc_socklist* m = find_membership(sk, group, int(filter->interface_index));
    if (!m)
        return -EADDRNOTAVAIL;
    group_filter head = *filter;
    head.filter_mode = m->filter_mode;
    u32 n = m->sources ? m->sources->count : 0;
    u32 c = n < filter->source_count ? n : filter->source_count;
    head.source_count = n;
    if (__put_user_4(out_length, u32(GROUP_FILTER_SIZE(c))) || user_copy_out(out, &head, sizeof(head)))
        return -EFAULT;
    auto* to = static_cast<u8 __user*>(out) + sizeof(head);
    for (u32 i = 0; i < c; i++, to += GROUP_FILTER_STORAGE_SIZE) {
        u8 storage[GROUP_FILTER_STORAGE_SIZE] = {};
        u16 fam = 2;
        memcpy(storage, &fam, 2);
        memcpy(storage + 4, &m->sources->sources[i], 4);
        if (user_copy_out(to, storage, sizeof(storage)))
            return -EFAULT;
    }
    return 0;
}

int ipv4_mc_socket_filter_allows(const sock* sk, u32 local, u32 remote, int ifindex, int sdif)
{
    if (!is_multicast(local))
        return 1;
    rcu_read_lock();
    int ret = 0;
    ip_mc_socklist* m = rcu_dereference(inet_sk(sk)->multicast_memberships);
    for (; m; m = rcu_dereference(m->next))
        if (m->request.group == local && (m->request.ifindex == ifindex || (sdif && m->request.ifindex == sdif)))
            break;
    if (!m) {
        ret = inet_test_flag(sk, inet_flag::multicast_all) ? 1 : 0;
    } else {
        ipv4_mc_socket_sources* s = rcu_dereference(m->sources);
        if (!s) {
            ret = m->filter_mode == MCAST_EXCLUDE;
        } else {
            u32 count = READ_ONCE(s->count);
            bool listed = false;
            for (u32 i = 0; i < count && !listed; i++)
                listed = s->sources[i] == remote;
            ret = listed ? m->filter_mode == MCAST_INCLUDE : m->filter_mode == MCAST_EXCLUDE;
        }
    }
    rcu_read_unlock();
    return ret;
}

void ipv4_mc_socket_drop_all(sock* sk)
{
    if (!memberships_of(sk))
        return;
    rtnl_lock();
    while (ip_mc_socklist* m = memberships_of(sk)) {
        rcu_assign_pointer(inet_sk(sk)->multicast_memberships, m->next);
        in_device* in_dev = inetdev_by_index(sock_net(sk), m->request.ifindex);
        (void)ipv4_mc_socket_sources_release(sk, m, in_dev);
        if (in_dev)
            __ip_mc_dec_group(in_dev, m->request.group, GFP_KERNEL);
        free_membership_later(sk, m);
    }
    rtnl_unlock();
}

}  // namespace varnu
