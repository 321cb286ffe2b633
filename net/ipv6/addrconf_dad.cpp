// Duplicate address detection and router solicitation: which addresses need probes, how the
// probes are armed (delay and nonce), whether an address that passed is the device's only
// usable link-local one (which starts router solicitation), whether the device takes router
// advertisements at all, and the router-solicitation timer with its backoff.
//
// The timer runs under the device record's lock, released around sending; while armed it
// holds one reference on the record.
#include "addrconf_internal.h"

#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/net_namespace.h>
#include <varnu/jiffies.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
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

void addrconf_rs_arm(inet6_dev* idev, unsigned long delay)
{
    if (!timer_pending(&idev->rs_retry_timer))
        inet6_dev_hold_ref(idev);
    mod_timer(&idev->rs_retry_timer, jiffies + delay);
}

void addrconf_rs_start(inet6_dev* idev, const in6_addr* lladdr)
{
    ndisc_xmit_rs(idev->net_dev, lladdr, &in6addr_linklocal_allrouters);
    spin_lock_guard g(&idev->lock);
    idev->rs_retry_interval = addrconf_rs_backoff_first(u32(idev->conf.router_solicitation_interval));
    idev->rs_sent_count = 1;
    idev->state_flags |= IF_RS_SENT;
    addrconf_rs_arm(idev, idev->rs_retry_interval);
}

void addrconf_rs_tick(wheel_timer* timer)
{
    inet6_dev* idev = from_timer(timer, &inet6_dev::rs_retry_timer);
    net_device* dev = idev->net_dev;
    spin_lock(&idev->lock);
    const s32 limit = idev->conf.router_solicitations;
    // -1 as unsigned: no limit.
    if (!idev->dead && (idev->state_flags & IF_READY) && addrconf_accepts_ra(idev) &&
        !(idev->state_flags & IF_RA_RCVD) && u32(idev->rs_sent_count++) < u32(limit)) {
        spin_unlock(&idev->lock);
        in6_addr lladdr;
        if (inet6_dev_first_linklocal(dev, &lladdr, IFA6_F_TENTATIVE) == 0) {
            ndisc_xmit_rs(dev, &lladdr, &in6addr_linklocal_allrouters);
            spin_lock(&idev->lock);
            idev->rs_retry_interval = addrconf_rs_backoff_next(
                u32(idev->rs_retry_interval), idev->conf.router_solicitation_max_interval);
            // After the last one, one more delay before giving up on routers.
            addrconf_rs_arm(idev, u32(idev->rs_sent_count) == u32(limit)
                                      ? static_cast<unsigned long>(idev->conf.router_solicitation_delay)
                                      : idev->rs_retry_interval);
            spin_unlock(&idev->lock);
        }
    } else {
        spin_unlock(&idev->lock);
    }
    inet6_dev_drop_ref(idev);
}

}  // namespace varnu
