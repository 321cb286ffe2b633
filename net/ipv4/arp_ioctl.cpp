// The ARP-table ioctls of PF_INET sockets: set, get and delete an entry, a proxy entry, or
// the proxy switch of a device or the namespace. They run in process context under RTNL.
#include <net/arp.h>

#include <net/route.h>
#include <uapi/varnu/capability.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "arp_internal.h"

namespace varnu {

namespace {

constexpr u32 HOST_MASK = 0xffffffff;
// The record holds at most this many address bytes, whatever the device's length.
constexpr unsigned RECORD_HW_BYTES = sizeof(arp_hw_addr::data);

// The device a packet to `ip` leaves by, for requests that name none.
int device_by_route(net_namespace* net, u32 ip, net_device** dev)
{
    ipv4_flow fl{};
    fl.iif = 1;
    fl.daddr = ip;
    fl.tos = 1;  // on-link: the address must be directly reachable
    ipv4_route* rt = ip_route_output_key(net, &fl);
    if (IS_ERR(rt))
        return PTR_ERR(rt);
    if (!rt)
        return -EINVAL;
    *dev = rt->dst.netdev;
    dst_release(&rt->dst);
    return *dev ? 0 : -EINVAL;
}

// proxy_arp of a device (explicitly set) or, without one, of the whole namespace.
int proxy_switch(net_namespace* net, net_device* dev, int on)
{
    if (!dev) {
        net->ipv4.conf_all->values[IPV4_CONF_PROXY_ARP - 1] = on;
        return 0;
    }
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return -ENXIO;
    ipv4_conf_set(&in_dev->conf, IPV4_CONF_PROXY_ARP, on);
    return 0;
}

// The record's address as the device's full length: the bytes past the record's 14 are zero,
// never whatever follows the field.
void record_hw_address(const arp_ioctl_record* r, const net_device* dev, u8* out)
{
    memset(out, 0, MAX_ADDR_LEN_DEV);
    memcpy(out, r->hw_addr.data, dev->addr_len < RECORD_HW_BYTES ? dev->addr_len : RECORD_HW_BYTES);
}

}  // namespace

int arp_ioctl_set(net_namespace* net, arp_ioctl_record* r, net_device* dev)
{
    u32 ip = r->proto_addr.addr;
    if (r->flags & ARP_ENTRY_PUBLISHED) {
        u32 mask = r->netmask.addr;
        if (mask && mask != HOST_MASK)
            return -EINVAL;
        if (!dev && (r->flags & ARP_ENTRY_COMPLETE)) {
            u8 ha[MAX_ADDR_LEN_DEV] = {};
            memcpy(ha, r->hw_addr.data, RECORD_HW_BYTES);
            rcu_read_lock();
            dev = dev_getbyhwaddr_rcu(net, r->hw_addr.family, ha);
            rcu_read_unlock();
            if (!dev)
                return -ENODEV;
        }
        if (mask) {
            proxy_neighbour* pn = pneigh_lookup(&arp_tbl, net, &ip, dev, true);
            return IS_ERR_OR_NULL(pn) ? -ENOBUFS : 0;
        }
        return proxy_switch(net, dev, 1);
    }

    if (r->flags & ARP_ENTRY_PERMANENT)
        r->flags |= ARP_ENTRY_COMPLETE;
    if (!dev) {
        int err = device_by_route(net, ip, &dev);
        if (err)
            return err;
    }
    if (r->hw_addr.family != dev->type)
        return -EINVAL;
    neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
    if (!n) {
        n = __neigh_create(&arp_tbl, &ip, dev, true);
        if (IS_ERR(n))
            return PTR_ERR(n);
    }
    u8 ha[MAX_ADDR_LEN_DEV];
    record_hw_address(r, dev, ha);
    int err = neigh_update(n, (r->flags & ARP_ENTRY_COMPLETE) ? ha : nullptr,
                           (r->flags & ARP_ENTRY_PERMANENT) ? NUD_PERMANENT : NUD_UNCONFIRMED,
                           NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0);
    neigh_release(n);
    return err;
}

int arp_ioctl_delete(net_namespace* net, arp_ioctl_record* r, net_device* dev)
{
    u32 ip = r->proto_addr.addr;
    if (r->flags & ARP_ENTRY_PUBLISHED) {
        u32 mask = r->netmask.addr;
        if (mask == HOST_MASK)
            return pneigh_delete(&arp_tbl, net, &ip, dev);
        if (mask == 0)
            return proxy_switch(net, dev, 0);
        return -EINVAL;
    }
    if (!dev) {
        int err = device_by_route(net, ip, &dev);
        if (err)
            return err;
    }
    neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
    if (!n)
        return -ENXIO;
    int err = -ENXIO;
    if (READ_ONCE(n->state) & ~NUD_NO_RESOLVE)
        err = neigh_update(n, nullptr, NUD_UNRESOLVED, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0);
    neigh_write_guard g(&arp_tbl.lock);
    // The table's reference keeps the entry while ours goes; it leaves only if nobody else
    // holds it.
    neigh_release(n);
    (void)neigh_unlink_from_table(n, &arp_tbl);
    return err;
}

int arp_ioctl_get(arp_ioctl_record* r, net_device* dev)
{
    u32 ip = r->proto_addr.addr;
    neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
    if (!n)
        return -ENXIO;
    int err = -ENXIO;
    {
        neigh_write_guard g(&n->lock);
        if (n->state != NUD_NO_RESOLVE) {
            memset(r->hw_addr.data, 0, RECORD_HW_BYTES);
            memcpy(r->hw_addr.data, n->lladdr, dev->addr_len < RECORD_HW_BYTES ? dev->addr_len : RECORD_HW_BYTES);
            r->flags = arp_state_flags(n->state);
            err = 0;
        }
    }
    neigh_release(n);
    if (err)
        return err;
    r->hw_addr.family = dev->type;
    (void)strscpy(r->dev, dev->name, sizeof(r->dev));
    return 0;
}

int arp_ioctl_request(net_namespace* net, unsigned cmd, void __user* arg)
{
    switch (cmd) {
    case NETIOC_DEL_ARP:
    case NETIOC_SET_ARP:
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        break;
    case NETIOC_GET_ARP:
        break;
    default:
        return -EINVAL;
    }

    arp_ioctl_record r;
    if (user_copy_in(&r, arg, sizeof(r)))
        return -EFAULT;
    if (r.proto_addr.family != AF_INET)
        return -EPFNOSUPPORT;
    if (!(r.flags & ARP_ENTRY_PUBLISHED) && (r.flags & (ARP_ENTRY_NETMASK | ARP_ENTRY_DONT_PUBLISH)))
        return -EINVAL;
    if (!(r.flags & ARP_ENTRY_NETMASK))
        r.netmask.addr = HOST_MASK;
    // The name comes from user space: it ends inside the field whatever was sent.
    r.dev[sizeof(r.dev) - 1] = '\0';

    int err = 0;
    rtnl_lock();
    net_device* dev = nullptr;
    if (r.dev[0]) {
        dev = __dev_get_by_name(net, r.dev);
        if (!dev) {
            err = -ENODEV;
        } else {
            if (!r.hw_addr.family)
                r.hw_addr.family = dev->type;
            if ((r.flags & ARP_ENTRY_COMPLETE) && r.hw_addr.family != dev->type)
                err = -EINVAL;
        }
    } else if (cmd == NETIOC_GET_ARP) {
        err = -ENODEV;
    }
    if (!err) {
        if (cmd == NETIOC_DEL_ARP)
            err = arp_ioctl_delete(net, &r, dev);
        else if (cmd == NETIOC_SET_ARP)
            err = arp_ioctl_set(net, &r, dev);
        else
            err = arp_ioctl_get(&r, dev);
    }
    rtnl_unlock();

    if (cmd == NETIOC_GET_ARP && !err && user_copy_out(arg, &r, sizeof(r)))
        return -EFAULT;
    return err;
}

}  // namespace varnu
