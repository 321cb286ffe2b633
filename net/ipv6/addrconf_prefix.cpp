// Router-advertised prefixes: the prefix route of an option, the stateless address the
// device makes from it (the interface identifier from its token, its stable-privacy
// identifier, its hardware address, or its first link-local address, in that order), the
// two-hour rule of its lifetime updates, its temporary addresses, and the prefix message.
//
// Options arrive in packet-receive context: only the device record's and the addresses' locks
// and atomic allocations.
#include "addrconf_internal.h"

#include <net/addrconf.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ndisc.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/ipv6.h>
#include <uapi/varnu/ipv6_route.h>
#include <varnu/err.h>
#include <varnu/inet_utils.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/list.h>
#include <varnu/math64.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/skbuff.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The identifier of the device's first link-local address that is not tentative, scanning from
// the smallest scope; -1 when there is none.
int iid_from_linklocal(inet6_dev* idev, u8* eui)
{
    spin_lock_guard g(&idev->lock);
    // The walk starts at the tail and stops at the first scope wider than link, so it relies on
    // `inet6_ifaddr_dev_list_insert` keeping the list ordered with the narrowest scopes last. If
    // that order were lost, a link-local address could be missed.
    for (list_head* p = idev->addresses.prev; p != &idev->addresses; p = p->prev) {
        const inet6_ifaddr* ifa = container_of(p, &inet6_ifaddr::dev_link);
        if (ifa->scope > IFA6_SCOPE_LINK)
            break;
        // A tentative address has not passed duplicate address detection yet, so its identifier is
        // not borrowed for further addresses.
        if (ifa->scope == IFA6_SCOPE_LINK && !(ifa->flags & IFA6_F_TENTATIVE)) {
            memcpy(eui, ifa->addr.s6_addr + 8, 8);
            return 0;
        }
    }
    return -1;
}

}  // namespace

// `*out` is cleared first, so `flags`, `from_token` and `from_device` end up describing only the
// source that supplied the identifier. On -1 the address holds no usable identifier and the caller
// must drop it.
int addrconf_prefix_address(inet6_dev* idev, const in6_addr* prefix, prefix_address* out)
{
    *out = {};
    // The prefix fills bytes 0 to 7 and the identifier bytes 8 to 15, which is right only for a
    // 64-bit prefix. The prefix length is not looked at here; `addrconf_ra_prefix` checks it
    // before calling.
    memcpy(out->addr.s6_addr, prefix->s6_addr, 8);
    static constexpr u8 zero[8] = {};
    u8 token[8];
    {
        // The token is copied under the lock, so the test below and the copy into the address see
        // the same eight bytes. The guard must end here because `iid_from_linklocal` takes the
        // same lock further down.
        spin_lock_guard g(&idev->lock);
        memcpy(token, idev->token.s6_addr + 8, 8);
    }
    // An all-zero lower half means no token is set, which is how `inet6_dev_create` leaves a new
    // record.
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
        // Set for the hardware address and for the borrowed link-local identifier alike; the value
        // goes on to the device's own prefix hook.
        out->from_device = true;
        return 0;
    }
    return -1;
}

namespace {

// Must hold everything `addrconf_fill_prefix` writes. If it is too small, the fill returns
// -EMSGSIZE and `addrconf_prefix_announce` warns.
constexpr u32 PREFIX_MSG_SIZE = 60;
constexpr int SLAAC_PREFIX_LENGTH = 64;

unsigned long retrans_ticks(const inet6_dev* idev)
{
    // Without neighbour parameters the retransmit time falls back to one second's worth of ticks.
    return idev->nd_params ? static_cast<unsigned long>(neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME)) : HZ;
}

// The on-link half of an option: the prefix route refreshed, removed or added.
void prefix_route_update(net_device* dev, const prefix_info_option* p, u32 valid)
{
    // The lookup asks for routes that carry both advertisement flags and passes `RTF_DEFAULT` as
    // the flag to rule out, so a default route is not refreshed or removed as if it were a prefix
    // route.
    fib6_info* rt = addrconf_prefix_route_find(&p->prefix, p->prefix_length, dev, RTF_ADDRCONF | RTF_PREFIX_RT,
                                               RTF_DEFAULT, true);
    if (rt) {
        if (valid == 0) {
            (void)fib6_info_unlink(netdev_namespace(dev), rt);
        } else {
            const bool finite = valid != ADDRCONF_INFINITE;
            // Here the expiry is an absolute time, jiffies plus the lifetime in ticks. An infinite
            // lifetime clears any earlier expiry, so a route that was once finite can become
            // permanent.
            addrconf_route_expiry_set(netdev_namespace(dev), rt, finite, finite ? jiffies + addrconf_lifetime_ticks(valid) : 0);
        }
        fib6_info_release(rt);
        return;
    }
    // A zero lifetime withdraws a prefix; with no route present there is nothing to withdraw, and
    // none may be created.
    if (valid == 0)
        return;
    u32 flags = RTF_ADDRCONF | RTF_PREFIX_RT;
    unsigned long expires = 0;
    if (valid != ADDRCONF_INFINITE) {
        flags |= RTF_EXPIRES;
        // Unlike the refresh above, a new route is given the lifetime itself, converted by
        // `addrconf_lifetime_clock`, with no jiffies added.
        expires = addrconf_lifetime_clock(valid);
    }
    addrconf_prefix_route_add(&p->prefix, p->prefix_length, 0, dev, expires, flags, GFP_ATOMIC);
}

// Counts addresses of every scope, so link-local ones use up part of `max_addresses` too. The
// caller must hold `idev->lock`, since the walk covers the whole list.
unsigned address_count_locked(const inet6_dev* idev)
{
    unsigned count = 0;
    for (const list_head* q = idev->addresses.next; q != &idev->addresses; q = q->next)
        count++;
    return count;
}

}  // namespace

// Nothing is returned, so failures to allocate or fill the message are reported as socket errors
// to the listeners of the prefix group, who can then tell that they missed a message.
void addrconf_prefix_announce(net_device* dev, const prefix_info_option* pinfo)
{
    net_namespace* n = netdev_namespace(dev);
    skbuff* skb = alloc_skb(PREFIX_MSG_SIZE, GFP_ATOMIC);
    if (!skb) {
        rtnl_set_sk_err(n, RTGROUP_IPV6_PREFIX, -ENOBUFS);
        return;
    }
    const int err = addrconf_fill_prefix(skb, dev->ifindex, pinfo, 0, 0, RTM_NEWPREFIX, 0);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        rtnl_set_sk_err(n, RTGROUP_IPV6_PREFIX, err);
        return;
    }
    rtnl_notify(skb, n, 0, RTGROUP_IPV6_PREFIX, nullptr, GFP_ATOMIC);
}

void addrconf_ra_prefix(net_device* dev, const u8* opt, int len, bool sllao)
{
    const prefix_info_option* p;
    const int why = addrconf_prefix_option_check(opt, len, &p);
    // Only a bad lifetime is logged. The reason is tested first, so other rejected options do not
    // use up the rate limit.
    if (why == PREFIX_OPT_BAD_LIFETIME && net_ratelimit())
        pr_warn("IPv6: addrconf: prefix option has invalid lifetime\n");
    if (why)
        return;
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return;
    // Held until `out`, so every exit after this point has to go through that label.
    inet6_dev_hold_ref(idev);
    const u32 valid = be32_to_cpu(p->valid_lifetime);
    const u32 preferred = be32_to_cpu(p->preferred_lifetime);

    // The on-link and autonomous flags are independent: an option may update the route, the
    // address, both or neither. The route work is done even when the address part below bails out.
    if (p->flags & PREFIX_OPT_ONLINK)
        prefix_route_update(dev, p, valid);

    if ((p->flags & PREFIX_OPT_AUTONOMOUS) && idev->conf.autoconf) {
        // Only a /64 gives an address, and only that case announces the prefix.
        if (p->prefix_length != SLAAC_PREFIX_LENGTH)
            goto out;
        prefix_address pa;
        if (addrconf_prefix_address(idev, &p->prefix, &pa) != 0)
            goto out;
        net_namespace* n = netdev_namespace(dev);
        const int type = ipv6_addr_type(&pa.addr);
        // Zero means handled, not necessarily that an address exists: an unknown address
        // advertised with a zero valid lifetime also returns 0, and the hook and the announcement
        // still follow.
        if (addrconf_prefix_rcv_add_addr(n, dev, p, idev, &pa.addr, type, pa.flags, sllao, pa.from_token, valid,
                                         preferred) < 0)
            goto out;
        // The hook is optional and its result is ignored, so a device's own handling cannot undo
        // the address or hold back the announcement.
        if (const auto* hooks = static_cast<const ndisc_device_hooks*>(dev->ndisc_ops); hooks && hooks->prefix_address)
            (void)hooks->prefix_address(dev, p, idev, &pa.addr, type, pa.flags, sllao, pa.from_token, valid, preferred,
                                        pa.from_device);
    }
    // Also reached when the autonomous flag is clear or the device has autoconf off, so such
    // prefixes are announced whatever their length.
    addrconf_prefix_announce(dev, p);
out:
    inet6_dev_drop_ref(idev);
}

// Looks the address up, creates it if it is new, otherwise applies the lifetime rule, and then
// brings the temporary addresses into line. Either way `ifp` carries one reference, dropped at the
// end.
int addrconf_prefix_rcv_add_addr(net_namespace* n, net_device* dev, const prefix_info_option* pinfo, inet6_dev* idev,
                                 const in6_addr* addr, int addr_type, u32 addr_flags, bool, bool from_token,
                                 u32 valid_lft, u32 prefered_lft)
{
    const unsigned long now = jiffies;
    bool create = false;
    inet6_ifaddr* ifp = inet6_ifaddr_lookup(n, addr, dev, 1);
    if (!ifp) {
        if (valid_lft == 0)
            return 0;
        // A limit of 0 means no limit. The lock is released before `inet6_ifaddr_create`, which
        // takes it again to link the address.
        if (idev->conf.max_addresses) {
            spin_lock_guard g(&idev->lock);
            if (address_count_locked(idev) >= unsigned(idev->conf.max_addresses))
                return -1;
        }
        ifa6_config cfg = {
            .pfx = addr,
            .plen = pinfo->prefix_length,
            .peer_pfx = nullptr,
            .rt_priority = 0,
            .ifa_flags = addr_flags,
            .preferred_lft = prefered_lft,
            .valid_lft = valid_lft,
            .scope = u16(addr_type & IPV6_ADDR_SCOPE_MASK),
        };
        // Passing false for `can_block` selects atomic allocation and skips the validator chain,
        // as packet-receive context requires.
        ifp = inet6_ifaddr_create(idev, &cfg, false, nullptr);
        if (IS_ERR_OR_NULL(ifp))
            return -1;
        addrconf_dad_work_init(ifp);
        {
            spin_lock_guard g(&ifp->lock);
            // These fields are set before duplicate address detection is launched, so its work
            // finds the address already marked as one that has temporary addresses.
            ifp->flags |= IFA6_F_MANAGETEMPADDR;
            ifp->created = now;
            ifp->from_token = from_token;
        }
        addrconf_dad_launch(ifp);
        create = true;
    }

    // The two-hour rule: an advertisement lowers the remaining valid lifetime only down to two
    // hours (or what is left when less is).
    u32 valid = valid_lft;
    bool announce = false;
    {
        spin_lock_guard g(&ifp->lock);
        u32 updated_valid;
        // A new address already got its lifetimes from `cfg`. When the update is refused, the
        // stored lifetimes stay and `valid` keeps the advertised value for the temporary
        // addresses.
        if (!create && addrconf_slaac_valid_update(ifp->valid_lifetime, ifp->updated, now, valid_lft, &updated_valid)) {
            valid = updated_valid;
            ifp->valid_lifetime = valid;
            ifp->preferred_lifetime = prefered_lft;
            ifp->updated = now;
            ifp->flags &= ~IFA6_F_DEPRECATED;
            addrconf_source_state_changed(ifp->owner);
            // A tentative address is not announced. The flag is read under the lock, while the
            // announcement waits until the lock is released.
            announce = !(ifp->flags & IFA6_F_TENTATIVE);
        }
    }
    if (announce)
        inet6_ifaddr_announce(0, ifp);

    addrconf_temp_addresses_refresh(idev, ifp, valid, prefered_lft, create, now);
    inet6_ifaddr_drop_ref(ifp);
    addrconf_lifetime_check_soon();
    return 0;
}

// Caps the advertised lifetimes for each temporary address made from `ifp`, then creates one if
// needed. The limits count from creation, so repeated advertisements cannot extend an address for
// ever. With limits of 604800 and 86400 seconds, a desync of 600 and an age of 1000, the address
// gets at most 603800 seconds valid and 84800 preferred.
void addrconf_temp_addresses_refresh(inet6_dev* idev, inet6_ifaddr* ifp, u32 valid_lft, u32 prefered_lft, bool create,
                                     unsigned long now)
{
    inet6_ifaddr* announce[16];
    unsigned announced = 0;
    bool none;
    {
        spin_lock_guard g(&idev->lock);
        for (inet6_ifaddr* t : list_entries(&idev->temp_addresses, &inet6_ifaddr::temp_link)) {
            if (t->public_parent != ifp)
                continue;
            const s64 age = s64((now - t->created) / HZ);
            const s64 max_valid = s64(idev->conf.temp_valid_lft) - age;
            s64 max_preferred = s64(idev->conf.temp_prefered_lft) - s64(idev->desync) - age;
            if (max_preferred < 0)
                max_preferred = 0;
            // A negative limit is handled apart because, cast to u64, it would become huge and cap
            // nothing. The parameter itself is narrowed, so the cap carries over to later entries;
            // `inet6_ifaddr_create` pushes at the front, so those are the older ones, with lower
            // limits anyway.
            if (max_valid < 0 ? valid_lft > 0 : valid_lft > u64(max_valid))
                valid_lft = max_valid < 0 ? 0 : u32(max_valid);
            if (prefered_lft > u64(max_preferred))
                prefered_lft = u32(max_preferred);
            // The address lock nests inside the device record's lock; taking them the other way
            // round elsewhere could deadlock.
            spin_lock(&t->lock);
            t->valid_lifetime = valid_lft;
            t->preferred_lifetime = prefered_lft;
            t->updated = now;
            if (prefered_lft > 0)
                t->flags &= ~IFA6_F_DEPRECATED;
            const bool tentative = t->flags & IFA6_F_TENTATIVE;
            spin_unlock(&t->lock);
            if (!tentative && announced < 16) {
                // The reference keeps the address alive once the list lock is gone, because
                // announcing happens after it is released.
                inet6_ifaddr_hold_ref(t);
                announce[announced++] = t;
            }
        }
        // Covers the whole device, not just `ifp`: a temporary address made from another prefix
        // also makes this false.
        none = list_empty(&idev->temp_addresses);
    }
    for (unsigned i = 0; i < announced; i++) {
        inet6_ifaddr_announce(0, announce[i]);
        inet6_ifaddr_drop_ref(announce[i]);
    }
    if ((create || none) && idev->conf.use_tempaddr > 0)
        (void)ipv6_create_tempaddr(ifp, nullptr, false);
}

// Makes a temporary address from the public address `ifp`; `ift`, when given, is the one being
// replaced. Each pass takes its own references to `idev` and `ifp`, and a failed creation drops
// both and tries again with a fresh identifier. The retry count in `ifp` ends the loop.
int ipv6_create_tempaddr(inet6_ifaddr* ifp, inet6_ifaddr* ift, bool can_block)
{
    inet6_dev* idev = ifp->owner;
    const unsigned long now = jiffies;
    u8 previous[8];
    bool have_previous = false;
    if (ift) {
        memcpy(previous, ift->addr.s6_addr + 8, 8);
        have_previous = true;
    }
    for (;;) {
        inet6_dev_hold_ref(idev);
        if (idev->conf.use_tempaddr <= 0) {
            pr_info("IPv6: %s: use_tempaddr is disabled\n", "ipv6_create_tempaddr");
            inet6_dev_drop_ref(idev);
            return -1;
        }
        in6_addr addr;
        u32 valid, preferred, regen_advance;
        unsigned long public_updated;
        u32 plen, public_flags;
        {
            spin_lock_guard g(&ifp->lock);
            // The count is kept in the address, so it carries over between calls. From zero with
            // `regen_max_retry` at 3, three passes go on and the fourth turns temporary addresses
            // off for the whole device.
            if (ifp->temp_regen_count++ >= idev->conf.regen_max_retry) {
                idev->conf.use_tempaddr = -1;
                addrconf_source_state_changed(idev);
                pr_warn("IPv6: %s: regeneration time exceeded - disabled temporary address support\n",
                        "ipv6_create_tempaddr");
                inet6_dev_drop_ref(idev);
                return -1;
            }
            inet6_ifaddr_hold_ref(ifp);
            memcpy(addr.s6_addr, ifp->addr.s6_addr, 8);
        }
        {
            // The device record's lock is never taken inside an address's.
            spin_lock_guard d(&idev->lock);
            // A new identifier is drawn only if the current one is the one being replaced or the
            // one that just failed; if it has changed since, the current one is used as it is.
            if (have_previous && memcmp(previous, idev->random_iid, 8) == 0)
                addrconf_random_iid_refresh(idev);
            memcpy(addr.s6_addr + 8, idev->random_iid, 8);
        }
        {
            spin_lock_guard g(&ifp->lock);
            regen_advance = addrconf_temp_regen_advance(idev->conf.regen_max_retry, idev->conf.dad_transmits,
                                                        retrans_ticks(idev));
            const u32 max_desync =
                addrconf_temp_max_desync(u32(idev->conf.max_desync_factor), u32(idev->conf.temp_prefered_lft),
                                         regen_advance);
            if (idev->desync > max_desync)
                idev->desync = s32(max_desync) > 0 ? get_random_u32() % max_desync : 0;
            const temp_lifetime_input in = {
                .now = now,
                .public_updated = ifp->updated,
                .public_valid = ifp->valid_lifetime,
                .public_preferred = ifp->preferred_lifetime,
                .temp_valid_lft = u32(idev->conf.temp_valid_lft),
                .temp_prefered_lft = u32(idev->conf.temp_prefered_lft),
                .desync = idev->desync,
            };
            addrconf_temp_lifetimes(in, &valid, &preferred);
            public_updated = ifp->updated;
            plen = ifp->prefix_length;
            public_flags = ifp->flags;
        }
        // No temporary address whose preferred lifetime would end before it could be replaced.
        const u32 age = u32((now + ADDRCONF_AGE_FUZZ - public_updated) / HZ);
        // `preferred` counts from the public address's last update, not from now, hence the added
        // age. With an advance of 5 and an age of 100, a preferred lifetime of 100 is refused and
        // 86400 is accepted.
        if (preferred <= regen_advance + age) {
            inet6_ifaddr_drop_ref(ifp);
            inet6_dev_drop_ref(idev);
            return -1;
        }
        ifa6_config cfg = {
            .pfx = &addr,
            .plen = plen,
            .peer_pfx = nullptr,
            .rt_priority = 0,
            .ifa_flags = IFA6_F_TEMPORARY | (public_flags & IFA6_F_OPTIMISTIC),
            .preferred_lft = preferred,
            .valid_lft = valid,
            .scope = u16(ipv6_addr_type(&addr) & IPV6_ADDR_SCOPE_MASK),
        };
        inet6_ifaddr* ift_new = inet6_ifaddr_create(idev, &cfg, can_block, nullptr);
        if (IS_ERR_OR_NULL(ift_new)) {
            inet6_ifaddr_drop_ref(ifp);
            inet6_dev_drop_ref(idev);
            pr_info("IPv6: %s: retry temporary address regeneration\n", "ipv6_create_tempaddr");
            // Remembering the failed identifier makes the next pass draw a new one instead of
            // repeating the same address.
            memcpy(previous, addr.s6_addr + 8, 8);
            have_previous = true;
            continue;
        }
        addrconf_dad_work_init(ift_new);
        {
            spin_lock_guard g(&ift_new->lock);
            ift_new->public_parent = ifp;  // the hold taken above
            ift_new->created = now;
            // The lifetimes were worked out relative to this moment, so storing `now` would
            // lengthen them by the public address's age.
            ift_new->updated = public_updated;
        }
        addrconf_dad_launch(ift_new);
        // Drops only the creator's reference; the device lists keep theirs.
        inet6_ifaddr_drop_ref(ift_new);
        inet6_dev_drop_ref(idev);
        return 0;
    }
}

}  // namespace varnu
