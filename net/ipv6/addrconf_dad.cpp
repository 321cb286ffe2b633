// Duplicate address detection and router solicitation: which addresses need probes, how the
// probes are armed (delay and nonce), whether an address that passed is the device's only
// usable link-local one (which starts router solicitation), and whether the device takes
// router advertisements at all.
#include "addrconf_internal.h"

#include <net/addrconf.h>
#include <net/net_namespace.h>
#include <varnu/list.h>
#include <varnu/netdevice.h>
#include <varnu/random.h>
#include <varnu/string.h>

namespace varnu {

namespace {

const ipv6_dev_settings* all_settings(const inet6_dev* idev)
{
    return netdev_namespace(idev->net_dev)->ipv6.conf_all;
}

}  // namespace

bool addrconf_accepts_ra(const inet6_dev* idev)
{
    // A router takes advertisements only when told so explicitly.
    if (idev->conf.forwarding)
        return idev->conf.accept_ra == 2;
    return idev->conf.accept_ra != 0;
}

bool addrconf_dad_skipped(const inet6_dev* idev, u32 flags)
{
    const net_device* dev = idev->net_dev;
    if (dev->flags & (IFACE_LOOPBACK | IFACE_NOARP))
        return true;
    const ipv6_dev_settings* all = all_settings(idev);
    if ((!all || all->accept_dad < 1) && idev->conf.accept_dad < 1)
        return true;
    return !(flags & IFA6_F_TENTATIVE) || (flags & IFA6_F_NODAD);
}

unsigned long addrconf_dad_delay(const inet6_dev* idev, u32 flags)
{
    if (flags & IFA6_F_OPTIMISTIC)
        return 0;
    const s32 window = idev->conf.router_solicitation_delay;
    return window > 0 ? get_random_u32() % u32(window) : 0;
}

u64 addrconf_dad_nonce(const inet6_dev* idev)
{
    const ipv6_dev_settings* all = all_settings(idev);
    if (!idev->conf.enhanced_dad && !(all && all->enhanced_dad))
        return 0;
    static constexpr u8 zero[6] = {};
    u64 nonce = 0;
    u8* bytes = reinterpret_cast<u8*>(&nonce);
    do
        get_random_bytes(bytes, 6);
    while (memcmp(bytes, zero, 6) == 0);
    return nonce;
}

bool addrconf_only_usable_linklocal(inet6_dev* idev, const inet6_ifaddr* ifa)
{
    if (ifa->scope != IFA6_SCOPE_LINK)
        return false;
    // From the tail: the list runs from larger to smaller scope.
    for (list_head* p = idev->addresses.prev; p != &idev->addresses; p = p->prev) {
        const inet6_ifaddr* other = container_of(p, &inet6_ifaddr::dev_link);
        if (other->scope > IFA6_SCOPE_LINK)
            break;
        if (other == ifa || other->scope != IFA6_SCOPE_LINK)
            continue;
        const u32 f = other->flags & (IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC | IFA6_F_PERMANENT | IFA6_F_DADFAILED);
        if (f == IFA6_F_PERMANENT)
            return false;
    }
    return true;
}

}  // namespace varnu
