// Stand-in for the IPv4 address code (net/ipv4/devinet.cpp) until it is merged: the prefix
// search and the address notifier registration the forwarding table uses. Deleted when the
// real code lands.
#include <net/inetdevice.h>
#include <varnu/notifier.h>

namespace varnu {

in_ifaddr* inet_ifa_find_by_prefix(in_device* in_dev, u32 prefix, u32 mask)
{
    for (in_ifaddr* ifa = in_dev->address_list; ifa; ifa = ifa->next)
        if (!(ifa->flags & ADDRESS_SECONDARY) && ifa->mask == mask && inet_ifa_match(prefix, ifa))
            return ifa;
    return nullptr;
}

int register_inetaddr_notifier(notifier_block*) { return 0; }

}  // namespace varnu
