// What the device-settings handlers share: the driver's operations (an empty table for a
// device without any) and the user copies as 0 or -EFAULT.
#pragma once

#include <varnu/errno.h>
#include <varnu/ethtool.h>
#include <varnu/netdevice.h>
#include <varnu/uaccess.h>

namespace varnu::ethtool_impl {

inline const ethtool_device_ops no_ops = {};

inline const ethtool_device_ops* ops_of(const net_device* dev)
{
    return dev->ethtool_ops ? dev->ethtool_ops : &no_ops;
}

inline u8 __user* at(void __user* base, size_t off)
{
    return static_cast<u8 __user*>(base) + off;
}

// Out of line (common.cpp): the copies carry warnings, whose records must not sit in
// sections the linker may drop.
int copy_in(void* to, const void __user* from, size_t n);
int copy_out(void __user* to, const void* from, size_t n);

}  // namespace varnu::ethtool_impl
