// The bridge's legacy ioctls: creating, deleting and listing bridges from any socket, and on a
// bridge device adding and removing ports, reading bridge, port and forwarding information and
// setting the spanning-tree parameters.
//
// br_netdev_ioctl runs under the routing-netlink lock (the device layer takes it);
// br_ioctl_global runs under the socket layer's bridge ioctl mutex only.
#include "br_private.h"

#include <net/net_namespace.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/if_bridge.h>
#include <uapi/varnu/rtnetlink.h>
#include <uapi/varnu/sockios.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/uaccess.h>

namespace varnu {

IMAGE_LAYOUT_ASSERT(sizeof(br_bridge_info) == 72);
IMAGE_LAYOUT_ASSERT(sizeof(br_port_info) == 48);
static_assert(offsetof(br_bridge_info, ageing_time) == 48);
static_assert(offsetof(br_port_info, message_age_timer_value) == 32);

namespace {

constexpr unsigned long BR_PORT_LIST_DEFAULT = 256;
constexpr unsigned long BR_PORT_LIST_MAX = 1024;
constexpr unsigned long BR_FDB_READ_MAX = 256;

bool admin_in(net_namespace* ns) { return ns_capable(ns->user_ns, CAP_NET_ADMIN); }

void fill_bridge_info(br_bridge* br, br_bridge_info* b)
{
    memset(b, 0, sizeof(*b));
    spin_lock_bh_guard g(&br->lock);
    memcpy(b->designated_root, &br->root_id, 8);
    memcpy(b->bridge_id, &br->bridge_id, 8);
    b->root_path_cost = br->root_path_cost;
    b->max_age = unsigned(jiffies_to_clock_t(br->max_age));
    b->hello_time = unsigned(jiffies_to_clock_t(br->hello_time));
    b->forward_delay = unsigned(jiffies_to_clock_t(br->forward_delay));
    b->bridge_max_age = unsigned(jiffies_to_clock_t(br->bridge_max_age));
    b->bridge_hello_time = unsigned(jiffies_to_clock_t(br->bridge_hello_time));
    b->bridge_forward_delay = unsigned(jiffies_to_clock_t(br->bridge_forward_delay));
    b->topology_change = br->topology_change;
    b->topology_change_detected = br->topology_change_detected;
    b->root_port = u8(br->root_port);
    b->stp_enabled = br->stp_state != BR_NO_STP;
    b->ageing_time = unsigned(jiffies_to_clock_t(br->ageing_time));
    b->hello_timer_value = unsigned(br_timer_remaining(&br->hello_timer));
    b->tcn_timer_value = unsigned(br_timer_remaining(&br->tcn_timer));
    b->topology_change_timer_value = unsigned(br_timer_remaining(&br->topology_change_timer));
    b->gc_timer_value = unsigned(br_timer_remaining(&br->gc_work.timer));
}

void fill_port_info(bridge_port* p, br_port_info* pi)
{
    memset(pi, 0, sizeof(*pi));
    memcpy(pi->designated_root, &p->designated_root, 8);
    memcpy(pi->designated_bridge, &p->designated_bridge, 8);
    pi->port_id = p->port_id;
    pi->designated_port = p->designated_port;
    pi->path_cost = p->path_cost;
    pi->designated_cost = p->designated_cost;
    pi->state = p->state;
    pi->top_change_ack = p->change_ack;
    pi->config_pending = p->config_pending;
    pi->message_age_timer_value = unsigned(br_timer_remaining(&p->message_age_timer));
    pi->forward_delay_timer_value = unsigned(br_timer_remaining(&p->forward_delay_timer));
    pi->hold_timer_value = unsigned(br_timer_remaining(&p->hold_timer));
}

int port_list_read(br_bridge* br, void __user* to, long n)
{
    if (n < 0)
        return -EINVAL;
    unsigned long count = n == 0 ? BR_PORT_LIST_DEFAULT : (unsigned long)n;
    if (count > BR_PORT_LIST_MAX)
        count = BR_PORT_LIST_MAX;
    int* idx = static_cast<int*>(kcalloc(count, sizeof(int), GFP_KERNEL));
    if (!idx)
        return -ENOMEM;
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list))
        if (p->port_no < count)
            idx[p->port_no] = p->dev->ifindex;
    int err = user_copy_out(to, idx, count * sizeof(int)) ? -EFAULT : int(count);
    kfree(idx);
    return err;
}

int fdb_read(br_bridge* br, void __user* to, unsigned long maxnum, unsigned long skip)
{
    if (maxnum > BR_FDB_READ_MAX)
        maxnum = BR_FDB_READ_MAX;
    if (!maxnum)
        return 0;
    void* buf = kcalloc(maxnum, sizeof(br_fdb_user_entry), GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int n = br_fdb_fill_user_buf(br, buf, maxnum, skip);
    int err = n;
    if (n > 0 && user_copy_out(to, buf, size_t(n) * sizeof(br_fdb_user_entry)))
        err = -EFAULT;
    kfree(buf);
    return err;
}

int bridge_list_read(net_namespace* ns, void __user* to, unsigned long max)
{
    if (max > BR_IOC_MAX_BRIDGES)
        return -ENOMEM;
    if (!max)
        return 0;
    int* idx = static_cast<int*>(kcalloc(max, sizeof(int), GFP_KERNEL));
    if (!idx)
        return -ENOMEM;
    unsigned long n = 0;
    rtnl_lock();
    for (net_device* dev : list_entries(&ns->dev_base_head, &net_device::namespace_link)) {
        if (n >= max)
            break;
        if (netif_is_bridge_master(dev))
            idx[n++] = dev->ifindex;
    }
    rtnl_unlock();
    int err = user_copy_out(to, idx, n * sizeof(int)) ? -EFAULT : int(n);
    kfree(idx);
    return err;
}

// The create and delete commands: the 16 bytes of name at `uname`, NUL-terminated here.
int bridge_add_del(net_namespace* ns, unsigned cmd, const void __user* uname)
{
    if (!admin_in(ns))
        return -EPERM;
    char name[IFNAMSIZ_DEV];
    if (user_copy_in(name, uname, sizeof(name)))
        return -EFAULT;
    name[sizeof(name) - 1] = 0;
    return cmd == NETIOC_BRIDGE_ADD ? br_bridge_create(ns, name) : br_bridge_remove_by_name(ns, name);
}

int br_ioctl_port_add_del(br_bridge* br, int ifindex, bool add)
{
    net_namespace* ns = netdev_namespace(br->dev);
    if (!admin_in(ns))
        return -EPERM;
    net_device* dev = __dev_get_by_index(ns, ifindex);
    if (!dev)
        return -EINVAL;
    return add ? br_port_enslave(br->dev, dev, nullptr) : br_port_release(br->dev, dev);
}

// Sub-commands that change the bridge: the setter's result, and on success a state-change
// notice for the bridge device.
int bridge_setting(br_bridge* br, unsigned long sub, unsigned long a1)
{
    int err;
    switch (sub) {
    case BR_IOC_SET_FORWARD_DELAY:
        err = br_stp_forward_delay_set(br, a1);
        break;
    case BR_IOC_SET_HELLO_TIME:
        err = br_stp_hello_time_set(br, a1);
        break;
    case BR_IOC_SET_MAX_AGE:
        err = br_stp_max_age_set(br, a1);
        break;
    case BR_IOC_SET_AGEING_TIME:
        err = br_ageing_time_set(br, a1);
        break;
    case BR_IOC_SET_STP_STATE:
        err = br_stp_mode_set(br, a1);
        break;
    default:  // BR_IOC_SET_BRIDGE_PRIORITY
        br_stp_bridge_priority_set(br, u16(a1));
        err = 0;
        break;
    }
    if (!err)
        netdev_state_change(br->dev);
    return err;
}

// Sub-commands 16 and 17: a port's priority or path cost, under the bridge lock.
int port_setting(br_bridge* br, unsigned long sub, unsigned long port_no, unsigned long value)
{
    int err;
    bridge_port* p;
    {
        spin_lock_bh_guard g(&br->lock);
        p = port_no <= 0xffff ? br_stp_port_by_number(br, u16(port_no)) : nullptr;
        if (!p)
            return -EINVAL;
        err = sub == BR_IOC_SET_PORT_PRIORITY ? br_stp_port_priority_set(p, value)
                                              : br_stp_port_cost_set(p, value);
    }
    if (!err)
        br_link_notify(RTM_NEWLINK, br, p);
    return err;
}

}  // namespace

int br_ioctl_legacy_dev(net_device* dev, const unsigned long args[4])
{
    br_bridge* br = br_from_dev(dev);
    unsigned long sub = args[0];
    void __user* to = reinterpret_cast<void __user*>(args[1]);
    bool admin = admin_in(netdev_namespace(dev));
    switch (sub) {
    case BR_IOC_ADD_IF:
    case BR_IOC_DEL_IF:
        return br_ioctl_port_add_del(br, int(args[1]), sub == BR_IOC_ADD_IF);
    case BR_IOC_GET_BRIDGE_INFO: {
        br_bridge_info b;
        fill_bridge_info(br, &b);
        return user_copy_out(to, &b, sizeof(b)) ? -EFAULT : 0;
    }
    case BR_IOC_GET_PORT_LIST:
        return port_list_read(br, to, long(args[2]));
    case BR_IOC_SET_FORWARD_DELAY:
    case BR_IOC_SET_HELLO_TIME:
    case BR_IOC_SET_MAX_AGE:
    case BR_IOC_SET_AGEING_TIME:
    case BR_IOC_SET_STP_STATE:
    case BR_IOC_SET_BRIDGE_PRIORITY:
        if (!admin)
            return -EPERM;
        return bridge_setting(br, sub, args[1]);
    case BR_IOC_GET_PORT_INFO: {
        br_port_info pi;
        {
            spin_lock_bh_guard g(&br->lock);
            bridge_port* p = br_stp_port_by_number(br, u16(args[2]));
            if (!p)
                return -EINVAL;
            fill_port_info(p, &pi);
        }
        return user_copy_out(to, &pi, sizeof(pi)) ? -EFAULT : 0;
    }
    case BR_IOC_SET_PORT_PRIORITY:
    case BR_IOC_SET_PATH_COST:
        if (!admin)
            return -EPERM;
        return port_setting(br, sub, args[1], args[2]);
    case BR_IOC_GET_FDB_ENTRIES:
        return fdb_read(br, to, args[2], args[3]);
    default:  // 0 to 3, 12 and above 18
        return -EOPNOTSUPP;
    }
}

int br_netdev_ioctl(net_device* dev, void* req, int cmd)
{
    auto* ifr = static_cast<netif_request*>(req);
    switch (unsigned(cmd)) {
    case NETIOC_BRIDGE_LEGACY_DEV: {
        // The words are the caller's longs (32 bits on this system).
        unsigned long args[4];
        if (user_copy_in(args, ifr->u.data, sizeof(args)))
            return -EFAULT;
        return br_ioctl_legacy_dev(dev, args);
    }
    case NETIOC_BRIDGE_ADD_PORT:
    case NETIOC_BRIDGE_DEL_PORT:
        return br_ioctl_port_add_del(br_from_dev(dev), ifr->u.index, unsigned(cmd) == NETIOC_BRIDGE_ADD_PORT);
    default:
        return -EOPNOTSUPP;
    }
}

int br_ioctl_global(net_namespace* ns, unsigned cmd, void __user* uarg)
{
    switch (cmd) {
    case NETIOC_BRIDGE_LEGACY_GET:
    case NETIOC_BRIDGE_LEGACY_SET: {
        unsigned long args[3];
        if (user_copy_in(args, uarg, sizeof(args)))
            return -EFAULT;
        void __user* a1 = reinterpret_cast<void __user*>(args[1]);
        switch (args[0]) {
        case BR_IOC_GET_VERSION:
            return BR_IOC_VERSION;
        case BR_IOC_GET_BRIDGES:
            return bridge_list_read(ns, a1, args[2]);
        case BR_IOC_ADD_BRIDGE:
            return bridge_add_del(ns, NETIOC_BRIDGE_ADD, a1);
        case BR_IOC_DEL_BRIDGE:
            return bridge_add_del(ns, NETIOC_BRIDGE_DEL, a1);
        default:
            return -EOPNOTSUPP;
        }
    }
    case NETIOC_BRIDGE_ADD:
    case NETIOC_BRIDGE_DEL:
        return bridge_add_del(ns, cmd, uarg);
    default:
        return -EOPNOTSUPP;
    }
}

}  // namespace varnu
