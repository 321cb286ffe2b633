// PLACEHOLDER device core (see include/varnu/netdevice.h): what the buffers, the data path,
// Ethernet framing, routes and neighbours call of it before the core itself lands. A device
// is a bare allocation (record, private area, address storage) set up by its setup function;
// nothing registers, so no device can be found by name. RTNL is a plain mutex. The blackhole
// device is a record that only counts its references.
#include <net/net_namespace.h>
#include <varnu/mutex.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

DEFINE_MUTEX(rtnl_placeholder_mutex);

int blackhole_refs;
net_device blackhole_record;

size_t record_size()
{
    return (sizeof(net_device) + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1);
}

void netdev_vlog(const char* level, const net_device* dev, const char* fmt, va_list args)
{
    char text[256];
    vsnprintf(text, sizeof(text), fmt, args);
    printk("%s%s: %s", level, dev->name[0] ? dev->name : "(unnamed net_device)", text);
}

}  // namespace

net_device* blackhole_netdev = &blackhole_record;

net_device* __dev_get_by_name(net_namespace*, const char*)
{
    return nullptr;
}

net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, u8 name_assign_type, void (*setup)(net_device*),
                             unsigned txqs, unsigned rxqs)
{
    if (!txqs || !rxqs)
        return nullptr;
    size_t size = record_size() + size_t(sizeof_priv) + MAX_ADDR_LEN_DEV + NETDEV_ALIGN - 1;
    auto* block = static_cast<u8*>(kzalloc(size, GFP_KERNEL));
    if (!block)
        return nullptr;
    size_t pad = (NETDEV_ALIGN - reinterpret_cast<uintptr_t>(block) % NETDEV_ALIGN) % NETDEV_ALIGN;
    auto* dev = reinterpret_cast<net_device*>(block + pad);
    dev->alloc_padding = u16(pad);
    dev->ref_count = static_cast<int*>(kzalloc(sizeof(int), GFP_KERNEL));
    if (!dev->ref_count) {
        kfree(block);
        return nullptr;
    }
    dev->dev_addr = reinterpret_cast<u8*>(dev) + record_size() + sizeof_priv;
    dev->namespace_ = &init_net;
    dev->name_assign_type = name_assign_type;
    dev->num_tx_queues = dev->real_num_tx_queues = txqs;
    dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
    if (strscpy(dev->name, name, sizeof(dev->name)) < 0)
        dev->name[0] = 0;
    setup(dev);
    return dev;
}

void free_netdev(net_device* dev)
{
    kfree(dev->ref_count);
    kfree(reinterpret_cast<u8*>(dev) - dev->alloc_padding);
}

int netdev_refcnt_read(const net_device* dev)
{
    return dev == &blackhole_record ? blackhole_refs : *dev->ref_count;
}

void dev_ref_get(net_device* dev)
{
    if (dev == &blackhole_record)
        blackhole_refs++;
    else
        (*dev->ref_count)++;
}

void dev_ref_put(net_device* dev)
{
    if (dev == &blackhole_record)
        blackhole_refs--;
    else
        (*dev->ref_count)--;
}

const char* netdev_driver_name_of(const net_device*)
{
    return "";
}

void netdev_warn(const net_device* dev, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    netdev_vlog(KERN_WARNING, dev, fmt, args);
    va_end(args);
}

void rtnl_lock()
{
    mutex_lock(&rtnl_placeholder_mutex);
}

void rtnl_unlock()
{
    mutex_unlock(&rtnl_placeholder_mutex);
}

int rtnl_is_locked()
{
    return mutex_is_locked(&rtnl_placeholder_mutex);
}

}  // namespace varnu
