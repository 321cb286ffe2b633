// The interface ioctls every socket answers: names, indexes, flags, MTU, addresses, queue
// length, the legacy resource map, multicast membership, renames, the interface list, and the
// hand-off of driver-private and device-settings requests. Reads run under RCU, changes and
// driver requests under RTNL; a missing device is first asked for from the module loader.
#include <net/net_namespace.h>
#include <uapi/varnu/sockios.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/ethtool.h>
#include <varnu/kmod.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

static_assert(sizeof(netif_request) == 32 && offsetof(netif_request, u.data) == 16);
static_assert(sizeof(netif_list) == 2 * sizeof(void*));
static_assert(sizeof(netif_map) == 16);
static_assert(sizeof(netif_hwstamp_config) == 12);

namespace {

netif_list_fn list_fns[NETIF_LIST_FAMILIES];

// The read-only requests, under RCU.
int dev_ifsioc_read(net_namespace* n, netif_request* ifr, unsigned cmd)
{
    net_device* dev = dev_get_by_name_rcu(n, ifr->name);
    if (!dev)
        return -ENODEV;
    switch (cmd) {
    case NETIOC_GET_FLAGS:
        ifr->u.flags = short(dev_get_flags(dev));
        return 0;
    case NETIOC_GET_METRIC:
        ifr->u.metric = 0;
        return 0;
    case NETIOC_GET_MTU:
        ifr->u.mtu = int(dev->mtu);
        return 0;
    case NETIOC_GET_SLAVE:
        return -EINVAL;
    case NETIOC_GET_INDEX:
        ifr->u.index = dev->ifindex;
        return 0;
    case NETIOC_GET_TXQLEN:
        ifr->u.qlen = int(dev->tx_queue_len);
        return 0;
    case NETIOC_GET_MAP:
        memset(&ifr->u.map, 0, sizeof(ifr->u.map));
        ifr->u.map.mem_start = u32(dev->hw_mem_start);
        ifr->u.map.mem_end = u32(dev->hw_mem_end);
        ifr->u.map.base_addr = u16(dev->base_addr);
        ifr->u.map.irq = u8(dev->irq);
        ifr->u.map.dma = dev->dma_channel;
        ifr->u.map.port = dev->port_type;
        return 0;
    }
    return -EINVAL;
}

int dev_hwstamp_check(netif_request* ifr)
{
    netif_hwstamp_config cfg;
    if (user_copy_in(&cfg, static_cast<const void __user*>(ifr->u.data), sizeof(cfg)))
        return -EFAULT;
    if (cfg.flags)
        return -EINVAL;
    // Negative values are out of range as well.
    if (unsigned(cfg.tx_type) > NETIF_HWSTAMP_TX_MAX || unsigned(cfg.rx_filter) > NETIF_HWSTAMP_RX_MAX)
        return -ERANGE;
    return 0;
}

// The changing and driver requests, under RTNL.
int dev_ifsioc(net_namespace* n, netif_request* ifr, unsigned cmd)
{
    net_device* dev = __dev_get_by_name(n, ifr->name);
    if (!dev)
        return -ENODEV;
    const netdev_driver_ops* ops = dev->ops;
    switch (cmd) {
    case NETIOC_SET_FLAGS:
        return dev_change_flags(dev, u16(ifr->u.flags), nullptr);
    case NETIOC_SET_METRIC:
        return -EOPNOTSUPP;
    case NETIOC_SET_MTU:
        return dev_set_mtu(dev, ifr->u.mtu);
    case NETIOC_SET_HWADDR:
        if (dev->addr_len > 16)
            return -EINVAL;
        return dev_set_mac_address_user(dev, &ifr->u.hwaddr, nullptr);
    case NETIOC_SET_HW_BROADCAST: {
        if (ifr->u.hwaddr.family != dev->type)
            return -EINVAL;
        size_t len = dev->addr_len < sizeof(ifr->u.hwaddr.data) ? dev->addr_len : sizeof(ifr->u.hwaddr.data);
        memcpy(dev->broadcast, ifr->u.hwaddr.data, len);
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
        return 0;
    }
    case NETIOC_SET_MAP:
        if (!ops || !ops->set_config)
            return -EOPNOTSUPP;
        if (!netdev_present(dev))
            return -ENODEV;
        return ops->set_config(dev, &ifr->u.map);
    case NETIOC_ADD_MULTICAST:
    case NETIOC_DEL_MULTICAST:
        if (!ops || !ops->set_rx_mode || ifr->u.hwaddr.family != 0)
            return -EINVAL;
        if (!netdev_present(dev))
            return -ENODEV;
        if (cmd == NETIOC_ADD_MULTICAST)
            return dev_mc_add_global(dev, ifr->u.hwaddr.data);
        return dev_mc_del_global(dev, ifr->u.hwaddr.data);
    case NETIOC_SET_TXQLEN:
        if (ifr->u.qlen < 0)
            return -EINVAL;
        return dev_set_tx_queue_len(dev, static_cast<unsigned long>(ifr->u.qlen));
    case NETIOC_SET_NAME:
        ifr->u.newname[NETIF_NAME_SIZE - 1] = 0;
        return dev_rename(dev, ifr->u.newname);
    case NETIOC_SET_HW_STAMPING: {
        int err = dev_hwstamp_check(ifr);
        if (err)
            return err;
        break;
    }
    case NETIOC_GET_MII_PHY:
    case NETIOC_GET_MII_REG:
    case NETIOC_SET_MII_REG:
    case NETIOC_WAN_DEVICE:
    case NETIOC_GET_HW_STAMPING:
    case NETIOC_BOND_ENSLAVE:
    case NETIOC_BOND_RELEASE:
    case NETIOC_BOND_SET_HWADDR:
    case NETIOC_BOND_SLAVE_INFO:
    case NETIOC_BOND_INFO:
    case NETIOC_BOND_CHANGE_ACTIVE:
    case NETIOC_BRIDGE_ADD_PORT:
    case NETIOC_BRIDGE_DEL_PORT:
        break;
    default:
        if (cmd >= NETIOC_DRIVER_PRIVATE && cmd <= NETIOC_DRIVER_PRIVATE + 15)
            break;
        return -EINVAL;
    }
    // The driver's own requests.
    if (!ops || !ops->do_ioctl)
        return -EOPNOTSUPP;
    if (!netdev_present(dev))
        return -ENODEV;
    return ops->do_ioctl(dev, ifr, int(cmd));
}

int locked(net_namespace* n, netif_request* ifr, unsigned cmd)
{
    rtnl_lock();
    int err = dev_ifsioc(n, ifr, cmd);
    rtnl_unlock();
    return err;
}

}  // namespace

int register_gifconf(unsigned family, netif_list_fn fn)
{
    if (family >= unsigned(NETIF_LIST_FAMILIES))
        return -EINVAL;
    list_fns[family] = fn;
    return 0;
}

int dev_list_interfaces(net_namespace* n, netif_list* ifc, int size)
{
    char __user* pos = static_cast<char __user*>(ifc->buf);
    int len = ifc->len;
    int total = 0;
    for (net_device* dev : list_entries(&n->dev_base_head, &net_device::namespace_link)) {
        for (int i = 0; i < NETIF_LIST_FAMILIES; i++) {
            if (!list_fns[i])
                continue;
            int done = pos ? list_fns[i](dev, pos + total, len - total, size)
                           : list_fns[i](dev, nullptr, 0, size);
            if (done < 0)
                return -EFAULT;
            total += done;
        }
    }
    ifc->len = total;
    return 0;
}

void dev_load(net_namespace* n, const char* name)
{
    rcu_read_lock();
    bool found = dev_get_by_name_rcu(n, name) != nullptr;
    rcu_read_unlock();
    if (found)
        return;
    int err = -EPERM;
    if (ns_capable(n->user_ns, CAP_NET_ADMIN))
        err = request_module("netdev-%s", name);
    if (err && capable(CAP_SYS_MODULE))
        request_module("%s", name);
}

int dev_ioctl(net_namespace* n, unsigned cmd, netif_request* ifr, bool* need_copyout)
{
    *need_copyout = true;
    ifr->name[NETIF_NAME_SIZE - 1] = 0;
    if (cmd == NETIOC_GET_NAME)
        return netdev_name_by_index(n, ifr->name, ifr->u.index);

    // An alias suffix ("eth0:1") names the device before the colon.
    char* colon = strchr(ifr->name, ':');
    if (colon)
        *colon = 0;
    auto restore = [&](int err) {
        if (colon)
            *colon = ':';
        return err;
    };
    bool admin = ns_capable(n->user_ns, CAP_NET_ADMIN);

    switch (cmd) {
    case NETIOC_GET_FLAGS:
    case NETIOC_GET_METRIC:
    case NETIOC_GET_MTU:
    case NETIOC_GET_SLAVE:
    case NETIOC_GET_INDEX:
    case NETIOC_GET_TXQLEN:
    case NETIOC_GET_MAP: {
        dev_load(n, ifr->name);
        rcu_read_lock();
        int err = dev_ifsioc_read(n, ifr, cmd);
        rcu_read_unlock();
        return restore(err);
    }
    case NETIOC_GET_HWADDR:
        dev_load(n, ifr->name);
        return restore(dev_get_mac_address(&ifr->u.hwaddr, n, ifr->name));
    case NETIOC_ETHTOOL: {
        dev_load(n, ifr->name);
        rtnl_lock();
        int err = ethtool_ioctl_dispatch(n, ifr);
        rtnl_unlock();
        return restore(err);
    }
    case NETIOC_GET_MII_PHY:
    case NETIOC_GET_MII_REG:
    case NETIOC_SET_NAME:
        dev_load(n, ifr->name);
        if (!admin)
            return -EPERM;
        return restore(locked(n, ifr, cmd));
    case NETIOC_SET_MAP:
    case NETIOC_SET_TXQLEN:
        if (!capable(CAP_NET_ADMIN) || !admin)
            return -EPERM;
        dev_load(n, ifr->name);
        *need_copyout = false;
        return locked(n, ifr, cmd);
    case NETIOC_SET_FLAGS:
    case NETIOC_SET_METRIC:
    case NETIOC_SET_MTU:
    case NETIOC_SET_HWADDR:
    case NETIOC_SET_SLAVE:
    case NETIOC_ADD_MULTICAST:
    case NETIOC_DEL_MULTICAST:
    case NETIOC_SET_HW_BROADCAST:
    case NETIOC_SET_MII_REG:
    case NETIOC_BOND_ENSLAVE:
    case NETIOC_BOND_RELEASE:
    case NETIOC_BOND_SET_HWADDR:
    case NETIOC_BOND_CHANGE_ACTIVE:
    case NETIOC_BRIDGE_ADD_PORT:
    case NETIOC_BRIDGE_DEL_PORT:
    case NETIOC_SET_HW_STAMPING:
        if (!admin)
            return -EPERM;
        dev_load(n, ifr->name);
        *need_copyout = false;
        return locked(n, ifr, cmd);
    case NETIOC_BOND_SLAVE_INFO:
    case NETIOC_BOND_INFO:
        dev_load(n, ifr->name);
        *need_copyout = false;
        return locked(n, ifr, cmd);
    case NETIOC_GET_MEM:
    case NETIOC_SET_MEM:
    case NETIOC_SET_LINK:
        return -ENOTTY;
    case NETIOC_WAN_DEVICE:
    case NETIOC_GET_HW_STAMPING:
        dev_load(n, ifr->name);
        return locked(n, ifr, cmd);
    default:
        if (cmd >= NETIOC_DRIVER_PRIVATE && cmd <= NETIOC_DRIVER_PRIVATE + 15) {
            dev_load(n, ifr->name);
            return locked(n, ifr, cmd);
        }
        return -ENOTTY;
    }
}

}  // namespace varnu
