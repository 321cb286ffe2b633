// Router-advertised prefixes: the interface identifier a stateless address takes from the
// device (its token, its stable-privacy identifier, its hardware address, or the identifier of
// its first link-local address, in that order).
#include "addrconf_internal.h"

#include <net/addrconf.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The identifier of the device's first link-local address that is not tentative, scanning from
// the smallest scope; -1 when there is none.
int iid_from_linklocal(inet6_dev* idev, u8* eui)
{
    spin_lock_guard g(&idev->lock);
    for (list_head* p = idev->addresses.prev; p != &idev->addresses; p = p->prev) {
        const inet6_ifaddr* ifa = container_of(p, &inet6_ifaddr::dev_link);
        if (ifa->scope > IFA6_SCOPE_LINK)
            break;
        if (ifa->scope == IFA6_SCOPE_LINK && !(ifa->flags & IFA6_F_TENTATIVE)) {
            memcpy(eui, ifa->addr.s6_addr + 8, 8);
            return 0;
        }
    }
    return -1;
}

}  // namespace

int addrconf_prefix_address(inet6_dev* idev, const in6_addr* prefix, prefix_address* out)
{
    *out = {};
    memcpy(out->addr.s6_addr, prefix->s6_addr, 8);
    static constexpr u8 zero[8] = {};
    u8 token[8];
    {
        spin_lock_guard g(&idev->lock);
        memcpy(token, idev->token.s6_addr + 8, 8);
    }
    if (memcmp(token, zero, 8) != 0) {
        memcpy(out->addr.s6_addr + 8, token, 8);
        out->from_token = true;
        return 0;
    }
    const u32 mode = idev->conf.addr_gen_mode;
    if (mode == IPV6_ADDR_GEN_MODE_STABLE_PRIVACY || mode == IPV6_ADDR_GEN_MODE_RANDOM) {
        if (addrconf_stable_iid(&out->addr, 0, idev) == 0) {
            out->flags = IFA6_F_STABLE_PRIVACY;
            return 0;
        }
    }
    // Modes that gave nothing fall back as the hardware-derived mode does.
    if (addrconf_iid_from_hwaddr(out->addr.s6_addr + 8, idev->net_dev) == 0 ||
        iid_from_linklocal(idev, out->addr.s6_addr + 8) == 0) {
        out->from_device = true;
        return 0;
    }
    return -1;
}

}  // namespace varnu
