// Small set-up steps the in-image network suites share: an IPv4 address put on a device
// through the address code itself (as a netlink request would), and a bounded wait on the
// (virtual) clock.
#pragma once

#include <net/inetdevice.h>
#include <uapi/varnu/if_addr.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/string.h>
#include <varnu/timer.h>

namespace varnu::ktest {

// `addr` (host order) with a /`prefix` subnet on `dev`: 0 or the insertion's error.
inline int add_ipv4_address(net_device* dev, u32 addr, int prefix)
{
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return -ENODEV;
    in_ifaddr* ifa = in_ifaddr_alloc();
    if (!ifa)
        return -ENOMEM;
    ifa->local = ifa->address = cpu_to_be32(addr);
    ifa->prefix_length = u8(prefix);
    ifa->mask = inet_prefix_mask(prefix);
    ifa->broadcast = ifa->address | ~ifa->mask;
    in_device_get(in_dev);
    ifa->in_dev = in_dev;
    (void)strscpy(ifa->label, dev->name, sizeof(ifa->label));
    inet_set_address_lifetime(ifa, ADDRESS_LIFETIME_INFINITE, ADDRESS_LIFETIME_INFINITE);
    rtnl_lock();
    int err = inet_address_insert(ifa, nullptr, 0, nullptr);
    rtnl_unlock();
    return err;
}

// Waits up to `ms` for `done`, in steps of `step` ms of the clock.
template <typename F>
bool wait_for(F done, unsigned ms, unsigned step = 50)
{
    for (unsigned t = 0; t < ms && !done(); t += step)
        msleep(step);
    return done();
}

}  // namespace varnu::ktest
