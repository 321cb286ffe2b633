// PLACEHOLDER device core (see include/varnu/netdevice.h): what the buffer code, the data path
// and Ethernet framing call of it before devices can be allocated and registered. No device
// can be allocated or found, RTNL is held by no one (every assertion holds), no device has a
// bound driver; the carrier bit is the record's own.
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>

#include <stdarg.h>

namespace varnu {

net_device* blackhole_netdev = nullptr;

net_device* __dev_get_by_name(net_namespace*, const char*)
{
    return nullptr;
}

void rtnl_lock() {}
void rtnl_unlock() {}
int rtnl_is_locked()
{
    return 1;
}

const char* netdev_driver_name_of(const net_device*)
{
    return "";
}

net_device* alloc_netdev_mqs(int, const char*, u8, void (*)(net_device*), unsigned, unsigned)
{
    return nullptr;
}

void free_netdev(net_device*) {}
void dev_ref_get(net_device*) {}
void dev_ref_put(net_device*) {}

int register_netdevice(net_device*)
{
    return -ENODEV;
}

void unregister_netdevice_queue(net_device*, list_head*) {}

int dev_open(net_device*, netlink_ext_ack*)
{
    return -ENODEV;
}

int dev_set_mtu(net_device* dev, int new_mtu)
{
    dev->mtu = unsigned(new_mtu);
    return 0;
}

void netif_carrier_on(net_device* dev)
{
    clear_bit(DEV_STATE_NOCARRIER, &dev->state);
}

void netif_carrier_off(net_device* dev)
{
    set_bit(DEV_STATE_NOCARRIER, &dev->state);
}

void netdev_warn(const net_device* dev, const char* fmt, ...)
{
    printk(KERN_WARNING "%s: ", dev->name);
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

}  // namespace varnu
