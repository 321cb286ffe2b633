// Device events and address removal: which addresses a device going down keeps, and the
// subnet-router anycast address an address stands for.
#include "addrconf_internal.h"

#include <net/addrconf.h>
#include <net/net_namespace.h>

namespace varnu {

bool addrconf_keeps_addresses(const inet6_dev* idev)
{
    if (idev->conf.disable_ipv6)
        return false;
    // The "all" record overrides the device's when it says anything.
    const ipv6_dev_settings* all = netdev_namespace(idev->net_dev)->ipv6.conf_all;
    const s32 k = all && all->keep_addr_on_down ? all->keep_addr_on_down : idev->conf.keep_addr_on_down;
    return k > 0;
}

bool addrconf_address_stays_down(const inet6_ifaddr* ifa, bool keep)
{
    if (!keep || !(ifa->flags & IFA6_F_PERMANENT))
        return false;
    return !(ipv6_addr_type(&ifa->addr) & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK));
}

bool addrconf_subnet_anycast_of(const inet6_ifaddr* ifa, in6_addr* out)
{
    if (ifa->prefix_length >= 127)
        return false;
    ipv6_addr_prefix(out, &ifa->addr, int(ifa->prefix_length));
    return !ipv6_addr_any(out);
}

}  // namespace varnu
