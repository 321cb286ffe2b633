// Finding devices of a namespace (by name, index, hardware address, type or flags), their
// statistics, and the device messages.
#include <stdarg.h>

#include <net/net_namespace.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "dev_internal.h"

namespace varnu {

net_device* __dev_get_by_name(net_namespace* n, const char* name)
{
    for (net_device* dev : hlist_entries(dev_name_hash(n, name), &net_device::name_hash_link)) {
        if (!strncmp(dev->name, name, IFNAMSIZ_DEV))
            return dev;
    }
    return nullptr;
}

net_device* dev_get_by_name_rcu(net_namespace* n, const char* name)
{
    for (net_device* dev : hlist_entries_rcu(dev_name_hash(n, name), &net_device::name_hash_link)) {
        if (!strncmp(dev->name, name, IFNAMSIZ_DEV))
            return dev;
    }
    return nullptr;
}

net_device* dev_get_by_name(net_namespace* n, const char* name)
{
    rcu_read_lock();
    net_device* dev = dev_get_by_name_rcu(n, name);
    if (dev)
        dev_ref_get(dev);
    rcu_read_unlock();
    return dev;
}

net_device* __dev_get_by_index(net_namespace* n, int ifindex)
{
    for (net_device* dev : hlist_entries(dev_index_hash(n, ifindex), &net_device::index_hash_link)) {
        if (dev->ifindex == ifindex)
            return dev;
    }
    return nullptr;
}

net_device* dev_get_by_index_rcu(net_namespace* n, int ifindex)
{
    for (net_device* dev :
         hlist_entries_rcu(dev_index_hash(n, ifindex), &net_device::index_hash_link)) {
        if (dev->ifindex == ifindex)
            return dev;
    }
    return nullptr;
}

net_device* dev_get_by_index(net_namespace* n, int ifindex)
{
    rcu_read_lock();
    net_device* dev = dev_get_by_index_rcu(n, ifindex);
    if (dev)
        dev_ref_get(dev);
    rcu_read_unlock();
    return dev;
}

net_device* dev_getbyhwaddr_rcu(net_namespace* n, u16 type, const u8* addr)
{
    for (net_device* dev : list_entries_rcu(&n->dev_base_head, &net_device::namespace_link)) {
        if (dev->type == type && dev->dev_addr && !memcmp(dev->dev_addr, addr, dev->addr_len))
            return dev;
    }
    return nullptr;
}

net_device* __dev_getfirstbyhwtype(net_namespace* n, u16 type)
{
    ASSERT_RTNL();
    for (net_device* dev : list_entries(&n->dev_base_head, &net_device::namespace_link)) {
        if (dev->type == type)
            return dev;
    }
    return nullptr;
}

net_device* dev_getfirstbyhwtype(net_namespace* n, u16 type)
{
    net_device* found = nullptr;
    rcu_read_lock();
    for (net_device* dev : list_entries_rcu(&n->dev_base_head, &net_device::namespace_link)) {
        if (dev->type == type) {
            dev_ref_get(dev);
            found = dev;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

net_device* __dev_get_by_flags(net_namespace* n, u32 flags, u32 mask)
{
    ASSERT_RTNL();
    for (net_device* dev : list_entries(&n->dev_base_head, &net_device::namespace_link)) {
        if (((dev->flags ^ flags) & mask) == 0)
            return dev;
    }
    return nullptr;
}

int dev_get_iflink(const net_device* dev)
{
    if (dev->ops && dev->ops->get_iflink)
        return dev->ops->get_iflink(dev);
    return dev->ifindex;
}

void netdev_stats_to_stats64(device_stats64* stats64, const device_stats* stats)
{
    static_assert(sizeof(device_stats) / sizeof(u32) + 1 == sizeof(device_stats64) / sizeof(u64));
    const u32* src = reinterpret_cast<const u32*>(stats);
    u64* dst = reinterpret_cast<u64*>(stats64);
    constexpr size_t legacy = sizeof(device_stats) / sizeof(u32);
    for (size_t i = 0; i < legacy; i++)
        dst[i] = src[i];
    dst[legacy] = 0;
}

device_stats64* dev_get_stats(net_device* dev, device_stats64* storage)
{
    const netdev_driver_ops* ops = dev->ops;
    if (ops && ops->get_stats64) {
        memset(storage, 0, sizeof(*storage));
        ops->get_stats64(dev, storage);
    } else if (ops && ops->get_stats) {
        netdev_stats_to_stats64(storage, ops->get_stats(dev));
    } else {
        netdev_stats_to_stats64(storage, &dev->stats);
    }
    storage->rx_dropped += unsigned(atomic_read(&dev->rx_dropped));
    storage->tx_dropped += unsigned(atomic_read(&dev->tx_dropped));
    storage->rx_nohandler += unsigned(atomic_read(&dev->rx_nohandler));
    return storage;
}

// ---- messages ----

const char* netdev_name(const net_device* dev)
{
    if (!dev->name[0] || strchr(dev->name, '%'))
        return "(unnamed net_device)";
    return dev->name;
}

namespace {

void netdev_vprintk(const char* level, const net_device* dev, const char* fmt, va_list* args)
{
    nested_format vaf = {fmt, args};
    if (dev && dev->device.parent) {
        const varnu::device* parent = dev->device.parent;
        dev_printk_emit(level[1] - '0', parent, "%s %s %s%s: %pV", netdev_driver_name_of(dev),
                        dev_name(parent), netdev_name(dev), netdev_reg_state_text(dev), &vaf);
    } else if (dev) {
        printk("%s%s%s: %pV", level, netdev_name(dev), netdev_reg_state_text(dev), &vaf);
    } else {
        printk("%s(NULL net_device): %pV", level, &vaf);
    }
}

}  // namespace

void netdev_printk(const char* level, const net_device* dev, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    netdev_vprintk(level, dev, fmt, &args);
    va_end(args);
}

#define NETDEV_LEVEL_FUNC(NAME, LEVEL)                              \
    void NAME(const net_device* dev, const char* fmt, ...)          \
    {                                                               \
        va_list args;                                               \
        va_start(args, fmt);                                        \
        netdev_vprintk(LEVEL, dev, fmt, &args);                     \
        va_end(args);                                               \
    }

NETDEV_LEVEL_FUNC(netdev_emerg, KERN_EMERG)
NETDEV_LEVEL_FUNC(netdev_alert, KERN_ALERT)
NETDEV_LEVEL_FUNC(netdev_crit, KERN_CRIT)
NETDEV_LEVEL_FUNC(netdev_err, KERN_ERR)
NETDEV_LEVEL_FUNC(netdev_warn, KERN_WARNING)
NETDEV_LEVEL_FUNC(netdev_notice, KERN_NOTICE)
NETDEV_LEVEL_FUNC(netdev_info, KERN_INFO)

}  // namespace varnu
