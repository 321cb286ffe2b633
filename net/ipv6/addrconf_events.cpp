// Device events and the life of an address after its creation: what a device coming up gets
// (::1 on the loopback device, addresses from the IPv4 address on an IPv6-in-IPv4 tunnel, a
// link-local address elsewhere), duplicate address detection on the "ipv6_addrconf" work
// queue, announcements with their side effects (the host route, the prefix route, the
// solicited-node and subnet-router anycast groups), deletion, and a device going down or away.
//
// Everything here runs with RTNL held: the device events, and the DAD steps, which take it.
// Address lists change under the device record's lock, an address's state under its own.
#include "addrconf_internal.h"

#include <net/addrconf.h>
#include <net/ip6_fib.h>
#include <net/inetdevice.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/mld.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <uapi/varnu/if_addr.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/ipv6.h>
#include <uapi/varnu/ipv6_route.h>
#include <varnu/err.h>
#include <varnu/inet_utils.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/prandom.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/skbuff.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/workqueue.h>

namespace varnu {

// Takes addresses from device events through duplicate address detection to removal.
// addrconf_netdev_event hands events to device_event, which creates device records and calls
// up_or_change for set-up or addrconf_dev_down for removal. Addresses that need DAD go through
// addrconf_dad_launch to delayed work on this queue, where each run of addrconf_dad_step moves
// dad_state on; addrconf_dad_success then announces the address, which links its host route. The
// queue must exist before DAD is first scheduled and outlast the last step. A pending step holds
// one reference on its address, and inet6_ifaddr_delete consumes one of its caller's.
workqueue* addrconf_wq;

namespace {

constexpr unsigned MIN_IPV6_MTU = 1280;

net_namespace* ns_of(const inet6_dev* idev) { return netdev_namespace(idev->net_dev); }

const ipv6_dev_settings* all_of(const inet6_dev* idev) { return ns_of(idev)->ipv6.conf_all; }

// A metric of 0 becomes IP6_RT_PRIO_ADDRCONF, and the destination is masked to its prefix:
// 2001:db8::5 with length 64 gives 2001:db8::/64. The expiry is a relative lifetime in clock
// ticks, not a point in jiffies, and 0 stands for none.
fib6_route_config route_config(const in6_addr* pfx, int plen, u32 metric, net_device* dev, unsigned long expires,
                               u32 flags)
{
    fib6_route_config cfg{};
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_metric = metric ? metric : IP6_RT_PRIO_ADDRCONF;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_expires = expires;
    cfg.fc_dst_len = plen;
    cfg.fc_flags = RTF_UP | flags;
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_nlinfo.nl_net = netdev_namespace(dev);
    ipv6_addr_prefix(&cfg.fc_dst, pfx, plen);
    // A point-to-point IPv6-in-IPv4 tunnel reaches everything without a next hop.
    if (dev->type == HWTYPE_SIT && (dev->flags & IFACE_POINTOPOINT))
        cfg.fc_flags |= RTF_NONEXTHOP;
    return cfg;
}

}  // namespace

// ---- groups an address brings ----

// Neighbour solicitations for the address arrive on its solicited-node group; a device
// without neighbour discovery never sees them.
void addrconf_solicited_node_join(net_device* dev, const in6_addr* addr)
{
    if (dev->flags & (IFACE_LOOPBACK | IFACE_NOARP))
        return;
    in6_addr group;
    // The group is ff02::1:ff00:0 with the address's low 24 bits: 2001:db8::1:2345 gives
    // ff02::1:ff01:2345. Addresses with equal low bits share a group, so each join needs exactly
    // one leave.
    ipv6_addr_solicited_node(addr, &group);
    (void)ipv6_dev_mc_inc(dev, &group);
}

// Takes the device record rather than the device: a device going away has already lost its
// pointer to the record when its addresses and anycast entries leave their groups.
void addrconf_solicited_node_leave(inet6_dev* idev, const in6_addr* addr)
{
    if (idev->net_dev->flags & (IFACE_LOOPBACK | IFACE_NOARP))
        return;
    in6_addr group;
    ipv6_addr_solicited_node(addr, &group);
    (void)ipv6_dev_mc_leave(idev, &group);
}

// For 2001:db8::5/64 the anycast address is 2001:db8::. Prefixes of 127 bits or longer have none,
// and nothing is joined.
void addrconf_subnet_anycast_join(inet6_ifaddr* ifa)
{
    in6_addr any;
    if (addrconf_subnet_anycast_of(ifa, &any))
        (void)ipv6_dev_anycast_inc(ifa->owner, &any);
}

void addrconf_subnet_anycast_leave(inet6_ifaddr* ifa)
{
    in6_addr any;
    if (addrconf_subnet_anycast_of(ifa, &any))
        (void)ipv6_dev_anycast_dec(ifa->owner, &any);
}

// ---- routes ----

void addrconf_prefix_route_add(const in6_addr* pfx, int plen, u32 metric, net_device* dev, unsigned long expires,
                               u32 flags, gfp_t gfp)
{
    fib6_route_config cfg = route_config(pfx, plen, metric, dev, expires, flags);
    (void)ip6_route_config_add(&cfg, gfp, nullptr);
}

void addrconf_multicast_route_add(net_device* dev)
{
    // Covers ff00::/8, so that multicast destinations find a route out through this device.
    fib6_route_config cfg{};
    cfg.fc_table = RT_TABLE_LOCAL;
    cfg.fc_metric = IP6_RT_PRIO_ADDRCONF;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_dst.s6_addr[0] = 0xff;
    cfg.fc_dst_len = 8;
    cfg.fc_flags = RTF_UP;
    cfg.fc_type = RTN_MULTICAST;
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_nlinfo.nl_net = netdev_namespace(dev);
    (void)ip6_route_config_add(&cfg, GFP_KERNEL, nullptr);
}

// Finds a main-table route of exactly this prefix on the device, with all of the required flags
// and none of the excluded ones. The route comes back with a reference that the caller must
// release.
fib6_info* addrconf_prefix_route_find(const in6_addr* pfx, int plen, const net_device* dev, u32 required,
                                      u32 excluded, bool no_gateway)
{
    fib6_route_table* table = fib6_get_table(netdev_namespace(dev), RT_TABLE_MAIN);
    if (!table)
        return nullptr;
    fib6_info* found = nullptr;
    rcu_read_lock();
    fib6_node* fn = fib6_tree_find_exact(&table->tb6_root, pfx, plen, nullptr, 0, true);
    for (fib6_info* rt = fn ? rcu_dereference(fn->leaf) : nullptr; rt; rt = rcu_dereference(rt->fib6_next)) {
        // A route that uses a nexthop object is passed over before its fib6_nh[0] is read.
        if (rt->nh || rt->fib6_nh[0].nh_common.dev != dev)
            continue;
        if (no_gateway && rt->fib6_nh[0].nh_common.gw_family)
            continue;
        if ((rt->fib6_flags & required) != required || (rt->fib6_flags & excluded))
            continue;
        // A count of zero means the route is already being freed. RCU keeps its memory readable,
        // but it must not be handed out, so the walk goes on.
        if (!atomic_inc_not_zero(&rt->fib6_ref))
            continue;
        found = rt;
        break;
    }
    rcu_read_unlock();
    return found;
}

void addrconf_prefix_route_cleanup(inet6_ifaddr* ifa, unsigned long expires, bool del, bool use_peer)
{
    const in6_addr* pfx = use_peer ? &ifa->peer : &ifa->addr;
    in6_addr masked;
    ipv6_addr_prefix(&masked, pfx, int(ifa->prefix_length));
    // Excluding RTF_DEFAULT and gateways leaves only the on-link route of the prefix, never a
    // route through a router.
    fib6_info* rt = addrconf_prefix_route_find(&masked, int(ifa->prefix_length), ifa->owner->net_dev, 0,
                                               RTF_DEFAULT, true);
    if (!rt)
        return;
    if (del) {
        (void)fib6_info_unlink(netdev_namespace(ifa->owner->net_dev), rt);
    } else if (!(rt->fib6_flags & RTF_EXPIRES)) {
        // Here the expiry is a point in jiffies, unlike the relative one that
        // addrconf_prefix_route_modify takes. A route that already has a deadline keeps it.
        rt->expires = expires;
        rt->fib6_flags |= RTF_EXPIRES;
        ip6_route_state_changed(netdev_namespace(ifa->owner->net_dev));
    }
    fib6_info_release(rt);
}

int addrconf_prefix_route_modify(inet6_ifaddr* ifa, unsigned long expires, u32 flags, bool use_peer)
{
    const in6_addr* pfx = use_peer ? &ifa->peer : &ifa->addr;
    const int plen = int(ifa->prefix_length);
    in6_addr masked;
    ipv6_addr_prefix(&masked, pfx, plen);
    net_device* dev = ifa->owner->net_dev;
    fib6_info* rt = addrconf_prefix_route_find(&masked, plen, dev, 0, RTF_DEFAULT, true);
    if (!rt)
        return -ENOENT;
    // Uses the same default as route_config, so an address without a priority of its own does not
    // look like a metric change.
    const u32 metric = ifa->route_priority ? ifa->route_priority : IP6_RT_PRIO_ADDRCONF;
    if (rt->fib6_metric != metric) {
        // The metric is part of the route's place in the tree: a new route replaces it.
        (void)fib6_info_unlink(netdev_namespace(dev), rt);
        // This reference came from the lookup and is separate from the tree's, so it has to be
        // released after the unlink as well.
        fib6_info_release(rt);
        addrconf_prefix_route_add(pfx, plen, ifa->route_priority, dev, expires, flags, GFP_KERNEL);
        return 0;
    }
    // Converted as a new route's expiry is: the product with HZ would wrap in 32 bits.
    addrconf_route_expiry_set(netdev_namespace(dev), rt, expires != 0, jiffies + clock_t_to_jiffies(expires));
    fib6_info_release(rt);
    return 0;
}

// The flag and the value change together, so a permanent route keeps no old deadline. `when` is a
// point in jiffies and is ignored if `expires` is false.
void addrconf_route_expiry_set(net_namespace* n, fib6_info* rt, bool expires, unsigned long when)
{
    ip6_route_state_changed(n);
    if (expires) {
        rt->expires = when;
        rt->fib6_flags |= RTF_EXPIRES;
    } else {
        rt->fib6_flags &= ~RTF_EXPIRES;
        rt->expires = 0;
    }
}

// Decides what becomes of the prefix route once ifa is gone. Without another address in the same
// prefix it is removed: after 2001:db8::1/64, an address in 2001:db8:1::/64 does not count. Each
// one that does count can change the fate and the expiry, and `keep` ends the walk. The caller
// holds idev->lock.
prefix_route_fate addrconf_prefix_route_cleanup_action(inet6_ifaddr* ifa, unsigned long* expiry)
{
    inet6_dev* idev = ifa->owner;
    prefix_route_fate fate = prefix_route_fate::remove;
    *expiry = jiffies;
    for (inet6_ifaddr* other : list_entries(&idev->addresses, &inet6_ifaddr::dev_link)) {
        if (other == ifa || other->prefix_length != ifa->prefix_length ||
            !ipv6_prefix_equal(&other->addr, &ifa->addr, ifa->prefix_length))
            continue;
        fate = addrconf_prefix_route_fate_step(fate, expiry, other->flags, other->valid_lifetime, other->updated);
        if (fate == prefix_route_fate::keep)
            break;
    }
    return fate;
}

// ---- announcements ----

void inet6_ifaddr_announce(int event, inet6_ifaddr* ifa)
{
    // Tells the netlink listeners first, then sets up or undoes what the address brings to the
    // routing tree and the groups.
    net_device* dev = ifa->owner->net_dev;
    net_namespace* n = netdev_namespace(dev);
    if (event)
        ASSERT_RTNL();
    // Event 0 is handled as RTM_NEWADDR, side effects included; it only escapes the RTNL assertion
    // above.
    const int type = event ? event : RTM_NEWADDR;
    if (skbuff* skb = alloc_skb(ADDRCONF_ADDRESS_MSG_SIZE, GFP_ATOMIC)) {
        const inet6_fill_args args = {0, 0, type, 0, -1, 0};
        const int err = addrconf_fill_address(skb, ifa, &args);
        if (err < 0) {
            // This error means that ADDRCONF_ADDRESS_MSG_SIZE is too small for the message, a
            // mistake in the code rather than a run-time condition.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
            rtnl_set_sk_err(n, RTGROUP_IPV6_ADDRESS, err);
        } else {
            rtnl_notify(skb, n, 0, RTGROUP_IPV6_ADDRESS, nullptr, GFP_ATOMIC);
        }
    } else {
        // Listeners that miss the message get an error on their socket instead, so they can tell
        // that their picture is out of date.
        rtnl_set_sk_err(n, RTGROUP_IPV6_ADDRESS, -ENOBUFS);
    }
    if (type == RTM_NEWADDR) {
        if (!ifa->host_route && (dev->flags & IFACE_UP))
            pr_warn("IPv6: BUG: Address %pI6c on device %s is missing its host route.\n", &ifa->addr, dev->name);
        // An optimistic address had its host route linked when DAD began; a route that already has
        // a tree node is not linked again.
        if (ifa->host_route && !ifa->host_route->fib6_node)
            (void)fib6_info_link(n, ifa->host_route);
        if (ifa->owner->conf.forwarding)
            addrconf_subnet_anycast_join(ifa);
        if (!ipv6_addr_any(&ifa->peer))
            addrconf_prefix_route_add(&ifa->peer, 128, ifa->route_priority, dev, 0, 0, GFP_ATOMIC);
    } else if (type == RTM_DELADDR) {
        if (ifa->owner->conf.forwarding)
            addrconf_subnet_anycast_leave(ifa);
        addrconf_solicited_node_leave(ifa->owner, &ifa->addr);
        if (!ipv6_addr_any(&ifa->peer)) {
            // Undoes the /128 route to the peer that RTM_NEWADDR added; the lookup's own reference
            // is released separately.
            if (fib6_info* rt = addrconf_prefix_route_find(&ifa->peer, 128, dev, 0, 0, true)) {
                (void)fib6_info_unlink(n, rt);
                fib6_info_release(rt);
            }
        }
        if (fib6_info* host = ifa->host_route) {
            // The pointer is cleared before the record's reference goes, so that the record never
            // leads to a released route.
            ifa->host_route = nullptr;
            (void)fib6_info_unlink(n, host);
            fib6_info_release(host);
        }
        fib6_sweep_stamp(n);
    }
    // Counts additions and removals alike, whether or not the message could be sent.
    atomic_inc(&n->ipv6.dev_addr_genid);
}

void inet6_ifaddr_announce_if_alive(int event, inet6_ifaddr* ifa)
{
    // addrconf_dev_down sets `dead` before it walks the addresses of an unregistering device, so
    // it calls inet6_ifaddr_announce directly; through this check its removals would go
    // unannounced.
    if (!ifa->owner->dead)
        inet6_ifaddr_announce(event, ifa);
}

// ---- duplicate address detection ----

namespace {

void addrconf_dad_schedule(inet6_ifaddr* ifa, unsigned long delay)
{
    // Taken before queueing, because the step may run and drop its reference before
    // mod_delayed_work has even returned.
    inet6_ifaddr_hold_ref(ifa);
    if (mod_delayed_work(addrconf_wq, &ifa->dad_task, delay))
        inet6_ifaddr_drop_ref(ifa);  // it was pending: that instance has its reference
}

void addrconf_dad_cancel(inet6_ifaddr* ifa)
{
    // Does not wait for a step that is already running. That step takes RTNL, which the caller may
    // hold, or is itself the caller, so waiting would deadlock. A running step keeps its reference
    // and drops it at its end.
    if (cancel_delayed_work(&ifa->dad_task))
        inet6_ifaddr_drop_ref(ifa);
}

void addrconf_dad_arm(inet6_ifaddr* ifa)
{
    inet6_dev* idev = ifa->owner;
    const unsigned long delay = addrconf_dad_delay(idev, ifa->flags);
    // Each round starts with a new nonce, or 0 when enhanced DAD is off, and a full probe count,
    // so arming again restarts detection from the beginning.
    ifa->dad_probe_nonce = addrconf_dad_nonce(idev);
    ifa->dad_probes_left = u8(idev->conf.dad_transmits);
    addrconf_dad_schedule(ifa, delay);
}

void addrconf_dad_success(inet6_ifaddr* ifa, bool bump_id, bool send_na)
{
    // The address must have lost its tentative flag before this call: the source for router
    // solicitation is looked up below with tentative addresses banned.
    inet6_dev* idev = ifa->owner;
    net_device* dev = idev->net_dev;
    addrconf_dad_cancel(ifa);
    inet6_ifaddr_announce(0, ifa);

    bool send_rs = false;
    {
        spin_lock_guard g(&idev->lock);
        if (addrconf_only_usable_linklocal(idev, ifa))
            send_rs = true;
    }
    if (send_rs) {
        // At this point send_rs only says that this is the device's sole usable link-local
        // address. MLD is told in that case even when no solicitation follows; the next statement
        // narrows the flag to devices that want router advertisements.
        mld_dev_dad_done(idev);
        send_rs = addrconf_accepts_ra(idev) && idev->conf.router_solicitations != 0 &&
                  !(dev->flags & IFACE_LOOPBACK);
    }
    const ipv6_dev_settings* all = all_of(idev);
    // Announces the address to all nodes without having been asked, so that neighbours can refresh
    // what they have cached for it.
    if (send_na && (idev->conf.ndisc_notify || (all && all->ndisc_notify)))
        ndisc_xmit_na(dev, &in6addr_linklocal_allnodes, &ifa->addr, idev->conf.forwarding != 0, false, true, true);
    if (send_rs) {
        in6_addr lladdr;
        if (inet6_dev_first_linklocal(dev, &lladdr, IFA6_F_TENTATIVE) != 0)
            return;
        addrconf_rs_start(idev, &lladdr);
    }
    if (bump_id)
        fib6_sweep_stamp(ns_of(idev));
}

// Consumes one reference of the address.
void addrconf_dad_abandon(inet6_ifaddr* ifa, bool failed)
{
    if (failed)
        ifa->flags |= IFA6_F_DADFAILED;
    addrconf_source_state_changed(ifa->owner);
    if (ifa->flags & IFA6_F_TEMPORARY) {
        // A replacement with another identifier, then this one goes.
        inet6_ifaddr* parent;
        {
            // The parent is pinned under the lock because the replacement is created without it,
            // and the parent could otherwise go away meanwhile.
            spin_lock_guard g(&ifa->lock);
            parent = ifa->public_parent;
            if (parent)
                inet6_ifaddr_hold_ref(parent);
        }
        if (parent) {
            (void)ipv6_create_tempaddr(parent, ifa, true);
            inet6_ifaddr_drop_ref(parent);
        }
        // The deletion consumes the reference given to this function, so nothing is dropped here.
        inet6_ifaddr_delete(ifa);
        return;
    }
    // A permanent address stays on the device, though tentative. When DAD has not failed, the
    // device was merely not ready: dad_state stays INET6_IFADDR_STATE_DAD with no work pending,
    // and addrconf_dad_rerun picks the address up once the link is ready.
    if ((ifa->flags & IFA6_F_PERMANENT) || !failed) {
        addrconf_dad_cancel(ifa);
        {
            spin_lock_guard g(&ifa->lock);
            ifa->flags |= IFA6_F_TENTATIVE;
            addrconf_source_state_changed(ifa->owner);
            // The lookups overlook TENTATIVE on an optimistic address, so a failed one would still
            // count as usable if it kept this flag.
            if (failed)
                ifa->flags &= ~IFA6_F_OPTIMISTIC;
        }
        if (failed)
            inet6_ifaddr_announce(0, ifa);
        inet6_ifaddr_drop_ref(ifa);
        return;
    }
    inet6_ifaddr_delete(ifa);
}

void addrconf_dad_step(work_item* work)
{
    inet6_ifaddr* ifa = container_of(to_delayed_work(work), &inet6_ifaddr::dad_task);
    inet6_dev* idev = ifa->owner;
    net_device* dev = idev->net_dev;
    // Taken before any spinlock because it can sleep; the announcements, route changes and
    // deletion further down need it.
    rtnl_lock();
    enum { begin, abort, process } action = process;
    bool disabled = false;
    {
        spin_lock_guard g(&ifa->lock);
        // Each run handles one transition: PREDAD begins a round, ERRDAD aborts it, and in other
        // states the run sends a probe or finishes.
        if (ifa->dad_state == INET6_IFADDR_STATE_PREDAD) {
            ifa->dad_state = INET6_IFADDR_STATE_DAD;
            action = begin;
        } else if (ifa->dad_state == INET6_IFADDR_STATE_ERRDAD) {
            ifa->dad_state = INET6_IFADDR_STATE_POSTDAD;
            action = abort;
            const ipv6_dev_settings* all = all_of(idev);
            // With accept_dad above 1, a conflict on the link-local address made from the hardware
            // address switches IPv6 off on the device, as another node probably has the same
            // hardware address. Stable-privacy addresses do not come from it and are left out.
            if (((all && all->accept_dad > 1) || idev->conf.accept_dad > 1) && !idev->conf.disable_ipv6 &&
                !(ifa->flags & IFA6_F_STABLE_PRIVACY)) {
                in6_addr eui = {};
                eui.s6_addr[0] = 0xfe;
                eui.s6_addr[1] = 0x80;
                if (addrconf_iid_from_hwaddr(eui.s6_addr + 8, dev) == 0 && ipv6_addr_equal(&eui, &ifa->addr)) {
                    idev->conf.disable_ipv6 = 1;
                    addrconf_source_state_changed(idev);
                    // Only noted here: addrconf_dev_down takes ifa->lock itself, so it has to wait
                    // until this guard is gone.
                    disabled = true;
                    pr_info("IPv6: %s: IPv6 being disabled!\n", dev->name);
                }
            }
        }
    }
    if (action == begin) {
        // Joined before probing, so that solicitations from another node testing the same address
        // are heard.
        addrconf_solicited_node_join(dev, &ifa->addr);
        prandom_seed(get_unaligned_be32(ifa->addr.s6_addr + 12));
        bool success = false, bump = false, na = false, abandon = false;
        {
            spin_lock_guard g(&ifa->lock);
            // Looked at again because the lock was released after the state was set.
            if (ifa->dad_state == INET6_IFADDR_STATE_DEAD)
                goto out;
            if (addrconf_dad_skipped(idev, ifa->flags)) {
                // An address that was not tentative was usable before, so neither the route stamp
                // nor a neighbour announcement is needed. For a tentative optimistic one the stamp
                // is bumped, but no announcement goes out.
                const bool tentative = ifa->flags & IFA6_F_TENTATIVE;
                bump = tentative;
                na = tentative && !(ifa->flags & IFA6_F_OPTIMISTIC);
                ifa->flags &= ~(IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC | IFA6_F_DADFAILED);
                addrconf_source_state_changed(idev);
                success = true;
            } else if (!(idev->state_flags & IF_READY)) {
                // Nothing can be sent yet; the address waits, still tentative, for the device to
                // become ready.
                abandon = true;
            } else {
                // An optimistic address may be used during detection, so its host route is needed
                // now and not only on success.
                if ((ifa->flags & IFA6_F_OPTIMISTIC) && ifa->host_route && !ifa->host_route->fib6_node)
                    (void)fib6_info_link(ns_of(idev), ifa->host_route);
                addrconf_dad_arm(ifa);
            }
        }
        // The decisions were made under ifa->lock and are carried out after its release, because
        // addrconf_dad_abandon takes the same lock.
        if (success) {
            addrconf_dad_success(ifa, bump, na);
        } else if (abandon) {
            // addrconf_dad_abandon consumes a reference, and the one belonging to this run is
            // still dropped at `out`.
            inet6_ifaddr_hold_ref(ifa);
            addrconf_dad_abandon(ifa, false);
        }
        goto out;
    }
    if (action == abort) {
        inet6_ifaddr_hold_ref(ifa);
        addrconf_dad_abandon(ifa, true);
        if (disabled)
            (void)addrconf_dev_down(dev, false);
        goto out;
    }
    {
        // Process: one more probe, or done.
        bool done = false;
        {
            spin_lock_guard g(&ifa->lock);
            // With dad_transmits 1, the first run here sends the probe and leaves 0, and the next
            // one, a retransmit time later, finishes. With 0, detection ends without any probe.
            if (ifa->dad_probes_left == 0) {
                if (ifa->dad_state != INET6_IFADDR_STATE_DAD)
                    goto out;
                ifa->dad_state = INET6_IFADDR_STATE_POSTDAD;
            }
            if (idev->dead || !(idev->state_flags & IF_READY) || ifa->dad_state == INET6_IFADDR_STATE_DEAD)
                goto out;
            if (ifa->dad_probes_left == 0) {
                ifa->flags &= ~(IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC | IFA6_F_DADFAILED);
                addrconf_source_state_changed(idev);
                done = true;
            } else {
                ifa->dad_probes_left--;
                // Falls back to one second when the device has no neighbour parameters.
                const unsigned long retrans =
                    idev->nd_params ? static_cast<unsigned long>(neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME))
                                    : HZ;
                // This delay is also the time left for an answer. If a conflict arrives meanwhile,
                // addrconf_dad_conflict sets ERRDAD and brings the same work forward.
                addrconf_dad_schedule(ifa, retrans);
            }
        }
        if (done) {
            addrconf_dad_success(ifa, true, true);
        } else {
            in6_addr group;
            ipv6_addr_solicited_node(&ifa->addr, &group);
            // Sent from the unspecified address, since the address under test must not be used as
            // a source before it has proved unique.
            ndisc_xmit_ns(dev, &ifa->addr, &group, &in6addr_any, ifa->dad_probe_nonce);
        }
    }
out:
    // Drops the reference that addrconf_dad_schedule took for this run. Leaving a guarded block by
    // `goto out` releases its lock first, so a last drop cannot free a record whose lock is still
    // held.
    inet6_ifaddr_drop_ref(ifa);
    rtnl_unlock();
}

}  // namespace

namespace {

// How many addresses the device has (its record's lock held by the caller).
unsigned address_count(const inet6_dev* idev)
{
    unsigned count = 0;
    for (const list_head* p = idev->addresses.next; p != &idev->addresses; p = p->next)
        count++;
    return count;
}

// The next stable-privacy address after a conflict on `ifa`, with retry count `retries`.
void stable_privacy_retry(inet6_ifaddr* ifa, u8 retries)
{
    inet6_dev* idev = ifa->owner;
    net_device* dev = idev->net_dev;
    in6_addr addr = ifa->addr;
    // The copy brings the prefix along, and the retry count goes into the new identifier. Without
    // an identifier there is no replacement, and only the conflict itself is handled.
    if (addrconf_stable_iid(&addr, retries, idev) != 0)
        return;
    if (idev->conf.max_addresses) {
        spin_lock_guard g(&idev->lock);
        // The conflicting address still counts: with a limit of 16 and 16 addresses on the list,
        // no replacement is made. A max_addresses of 0 means no limit.
        if (address_count(idev) >= unsigned(idev->conf.max_addresses))
            return;
    }
    if (net_ratelimit())
        pr_info("IPv6: %s: generating new stable privacy address because of DAD conflict\n", dev->name);
    // The replacement takes over length, priority, lifetimes and scope, but not the marks of the
    // failed round, since it must go through detection of its own.
    ifa6_config cfg = {
        .pfx = &addr,
        .plen = ifa->prefix_length,
        .peer_pfx = nullptr,
        .rt_priority = ifa->route_priority,
        .ifa_flags = ifa->flags & ~(IFA6_F_TENTATIVE | IFA6_F_DADFAILED),
        .preferred_lft = ifa->preferred_lifetime,
        .valid_lft = ifa->valid_lifetime,
        .scope = ifa->scope,
    };
    inet6_ifaddr* next = inet6_ifaddr_create(idev, &cfg, false, nullptr);
    if (IS_ERR(next))
        return;
    addrconf_dad_work_init(next);
    {
        spin_lock_guard g(&next->lock);
        // Carries the count over to the new address, so that a chain of conflicts reaches the
        // limit instead of starting again at 1.
        next->stable_retries = retries;
        next->dad_state = INET6_IFADDR_STATE_PREDAD;
    }
    addrconf_dad_schedule(next, static_cast<unsigned long>(ns_of(idev)->ipv6.sysctl.idgen_delay));
    // Gives up the reference from the creation; the scheduled work holds one of its own.
    inet6_ifaddr_drop_ref(next);
}

}  // namespace

// Consumes the caller's reference on every path. Only an address in INET6_IFADDR_STATE_DAD can
// fail this way; reports in other states are ignored.
void addrconf_dad_conflict(skbuff* skb, inet6_ifaddr* ifa)
{
    inet6_dev* idev = ifa->owner;
    net_device* dev = idev->net_dev;
    if (ifa->dad_state != INET6_IFADDR_STATE_DAD) {
        inet6_ifaddr_drop_ref(ifa);
        return;
    }
    if (net_ratelimit()) {
        static constexpr u8 none[6] = {};
        // An Ethernet header starts with six bytes of destination, so the sender's address is at
        // offset 6. Without a link header, or with another address length, zeros are printed.
        const u8* mac = skb && skb->link_hdr_len && dev->addr_len == 6 ? skb_mac_header(skb) + 6 : none;
        pr_info("IPv6: %s: IPv6 duplicate address %pI6c used by %pM detected!\n", dev->name, &ifa->addr, mac);
    }
    if (ifa->flags & IFA6_F_STABLE_PRIVACY) {
        const int retries = ifa->stable_retries + 1;
        // With idgen_retries 3, the first three conflicts each bring a new address; the fourth
        // gives 4 > 3 and no more are tried.
        if (retries > ns_of(idev)->ipv6.sysctl.idgen_retries) {
            if (net_ratelimit())
                pr_warn("IPv6: %s: privacy stable address generation failed because of DAD conflicts!\n",
                        dev->name);
        } else {
            stable_privacy_retry(ifa, u8(retries));
        }
    }
    {
        spin_lock_guard g(&ifa->lock);
        ifa->dad_state = INET6_IFADDR_STATE_ERRDAD;
    }
    // The abort itself is left to addrconf_dad_step, which can take RTNL. Delay 0 brings a pending
    // probe run forward rather than queueing a second one.
    addrconf_dad_schedule(ifa, 0);
    inet6_ifaddr_drop_ref(ifa);
}

void addrconf_dad_launch(inet6_ifaddr* ifa)
{
    // The check and the scheduling share one hold of the lock, so the address cannot be marked
    // dead between them.
    spin_lock_guard g(&ifa->lock);
    if (ifa->dad_state == INET6_IFADDR_STATE_DEAD)
        return;
    ifa->dad_state = INET6_IFADDR_STATE_PREDAD;
    addrconf_dad_schedule(ifa, 0);
}

void addrconf_dad_work_init(inet6_ifaddr* ifa)
{
    // Needed for each new address, even one that skips DAD, because deletion and device-down
    // cancel this work without asking whether it was ever used.
    INIT_DELAYED_WORK(&ifa->dad_task, addrconf_dad_step);
}

// Without `restart`, only addresses whose detection was stalled or under way are armed again. With
// it, each address on the device goes back to PREDAD and through a whole new round.
void addrconf_dad_rerun(inet6_dev* idev, bool restart)
{
    for (inet6_ifaddr* ifa : list_entries(&idev->addresses, &inet6_ifaddr::dev_link)) {
        spin_lock_guard g(&ifa->lock);
        if (((ifa->flags & IFA6_F_TENTATIVE) && ifa->dad_state == INET6_IFADDR_STATE_DAD) || restart) {
            if (restart)
                ifa->dad_state = INET6_IFADDR_STATE_PREDAD;
            addrconf_dad_arm(ifa);
        }
    }
}

// ---- creating the first addresses ----

int addrconf_add_linklocal(inet6_dev* idev, const in6_addr* addr, u32 flags)
{
    ifa6_config cfg{};
    cfg.pfx = addr;
    cfg.plen = 64;
    cfg.ifa_flags = flags | IFA6_F_PERMANENT;
    cfg.valid_lft = cfg.preferred_lft = INFINITY_LIFE_TIME;
    cfg.scope = IFA6_SCOPE_LINK;
    inet6_ifaddr* ifa = inet6_ifaddr_create(idev, &cfg, true, nullptr);
    if (IS_ERR(ifa))
        return int(PTR_ERR(ifa));
    // The work item must be set up before addrconf_dad_launch can queue it. The reference from the
    // creation is dropped at the end, when the list and the pending work hold theirs.
    addrconf_dad_work_init(ifa);
    addrconf_prefix_route_add(&ifa->addr, 64, 0, idev->net_dev, 0, 0, GFP_ATOMIC);
    addrconf_dad_launch(ifa);
    inet6_ifaddr_drop_ref(ifa);
    return 0;
}

// Adds an address that needs no detection, such as ::1 or one derived from IPv4. If it cannot be
// created, the function returns without a word to the caller.
void addrconf_add_fixed_address(inet6_dev* idev, const in6_addr* addr, int plen, u16 scope)
{
    ifa6_config cfg{};
    cfg.pfx = addr;
    cfg.plen = unsigned(plen);
    cfg.ifa_flags = IFA6_F_PERMANENT;
    cfg.valid_lft = cfg.preferred_lft = INFINITY_LIFE_TIME;
    cfg.scope = scope;
    inet6_ifaddr* ifa = inet6_ifaddr_create(idev, &cfg, true, nullptr);
    if (IS_ERR(ifa))
        return;
    addrconf_dad_work_init(ifa);
    {
        spin_lock_guard g(&ifa->lock);
        // Cleared before the announcement, so that listeners see an address that is usable at
        // once.
        ifa->flags &= ~IFA6_F_TENTATIVE;
        addrconf_source_state_changed(idev);
    }
    fib6_sweep_stamp(ns_of(idev));
    inet6_ifaddr_announce(RTM_NEWADDR, ifa);
    inet6_ifaddr_drop_ref(ifa);
}

// `prefix_route` asks for a bare fe80::/64 route when no identifier can be made; otherwise
// addrconf_add_linklocal adds that route with the address. Modes without a case below add neither.
void addrconf_linklocal_generate(inet6_dev* idev, bool prefix_route)
{
    net_device* dev = idev->net_dev;
    if ((dev->private_flags & DEV_PRIV_L3_MASTER) || (dev->flags & IFACE_SLAVE))
        return;
    in6_addr addr = {};
    addr.s6_addr[0] = 0xfe;
    addr.s6_addr[1] = 0x80;
    // Saved first because the identifier functions write into `addr`, perhaps even when they fail.
    const in6_addr fe80 = addr;
    switch (idev->conf.addr_gen_mode) {
    case IPV6_ADDR_GEN_MODE_RANDOM:
        // The secret is drawn once and then kept in the record, so the device gets the same
        // address again when it comes back up.
        if (!idev->conf.stable_secret.initialized) {
            get_random_bytes(&idev->conf.stable_secret.secret, sizeof(in6_addr));
            idev->conf.stable_secret.initialized = true;
        }
        [[fallthrough]];
    case IPV6_ADDR_GEN_MODE_STABLE_PRIVACY:
        if (addrconf_stable_iid(&addr, 0, idev) == 0)
            (void)addrconf_add_linklocal(idev, &addr, IFA6_F_STABLE_PRIVACY);
        else if (prefix_route)
            addrconf_prefix_route_add(&fe80, 64, 0, dev, 0, 0, GFP_KERNEL);
        break;
    case IPV6_ADDR_GEN_MODE_EUI64:
        if (addrconf_iid_from_hwaddr(addr.s6_addr + 8, dev) == 0)
            (void)addrconf_add_linklocal(idev, &addr, 0);
        else if (prefix_route)
            addrconf_prefix_route_add(&fe80, 64, 0, dev, 0, 0, GFP_KERNEL);
        break;
    default:
        break;
    }
}

// Returns the record or an error pointer, never null; -EACCES says that IPv6 is disabled on the
// device. Loopback and L3 master devices get no multicast route.
inet6_dev* addrconf_dev_prepare(net_device* dev)
{
    inet6_dev* idev = inet6_dev_find_or_create(dev);
    if (IS_ERR(idev))
        return idev;
    if (idev->conf.disable_ipv6)
        return static_cast<inet6_dev*>(ERR_PTR(-EACCES));
    if (!(dev->flags & IFACE_LOOPBACK) && !(dev->private_flags & DEV_PRIV_L3_MASTER))
        addrconf_multicast_route_add(dev);
    return idev;
}

void addrconf_dev_autoconfigure(net_device* dev)
{
    switch (dev->type) {
    case HWTYPE_ETHER:
    case HWTYPE_ARCNET:
    case HWTYPE_IEEE1394:
    case HWTYPE_INFINIBAND:
    case HWTYPE_RAWIP:
    case HWTYPE_TUNNEL:
    case HWTYPE_TUNNEL6:
    case HWTYPE_FDDI:
    case HWTYPE_IPGRE:
    case HWTYPE_IP6GRE:
    case HWTYPE_6LOWPAN:
    case HWTYPE_NONE: {
        inet6_dev* idev = addrconf_dev_prepare(dev);
        if (IS_ERR(idev))
            return;
        // Without a hardware address the identifier comes from a random secret.
        if (dev->type == HWTYPE_NONE && idev->conf.addr_gen_mode == IPV6_ADDR_GEN_MODE_EUI64)
            idev->conf.addr_gen_mode = IPV6_ADDR_GEN_MODE_RANDOM;
        addrconf_linklocal_generate(idev, false);
        return;
    }
    default: {
        // Device types not listed above get no automatic address; multicast is still started if
        // the device is up and supports it.
        inet6_dev* idev = in6_dev_of(dev);
        if (idev && (dev->flags & IFACE_UP) && (dev->flags & IFACE_MULTICAST))
            mld_dev_up(idev);
        return;
    }
    }
}

// ---- per-type set-up on device up ----

void addrconf_loopback_setup(net_device* dev)
{
    inet6_dev* idev = inet6_dev_find_or_create(dev);
    if (IS_ERR(idev))
        return;
    addrconf_add_fixed_address(idev, &in6addr_loopback, 128, IFA6_SCOPE_HOST);
}

void addrconf_gre_setup(net_device* dev)
{
    inet6_dev* idev = inet6_dev_find_or_create(dev);
    if (IS_ERR(idev))
        return;
    // Passes true, so a tunnel for which no identifier can be made still gets its fe80::/64 route.
    addrconf_linklocal_generate(idev, true);
    if (dev->flags & IFACE_POINTOPOINT)
        addrconf_multicast_route_add(dev);
}

void addrconf_sit_v4_addresses(inet6_dev* idev)
{
    net_device* dev = idev->net_dev;
    in6_addr addr = {};
    memcpy(addr.s6_addr + 12, dev->dev_addr, 4);
    int plen;
    u32 scope;
    u32 route_flags;
    if (dev->flags & IFACE_POINTOPOINT) {
        if (idev->conf.addr_gen_mode == IPV6_ADDR_GEN_MODE_NONE)
            return;
        addr.s6_addr[0] = 0xfe;
        addr.s6_addr[1] = 0x80;
        plen = 64;
        scope = IFA6_SCOPE_LINK;
        route_flags = 0;
    } else {
        plen = 96;
        scope = IPV6_ADDR_COMPATV4;
        route_flags = RTF_NONEXTHOP;
    }
    // Zero means that the tunnel has no IPv4 address of its own, and the walk over the host's
    // devices below supplies the addresses instead.
    if (get_unaligned_be32(addr.s6_addr + 12)) {
        addrconf_add_fixed_address(idev, &addr, plen, u16(scope));
        addrconf_prefix_route_add(&addr, plen, 0, dev, 0, route_flags, GFP_KERNEL);
        return;
    }
    // A tunnel without an address of its own answers for every IPv4 address of the host.
    for (net_device* other : list_entries(&netdev_namespace(dev)->dev_base_head, &net_device::namespace_link)) {
        in_device* in_dev = in_dev_of(other);
        if (!in_dev || !(other->flags & IFACE_UP))
            continue;
        u32 used_scope = scope;
        for (in_ifaddr* ifa = in_dev->address_list; ifa; ifa = ifa->next) {
            memcpy(addr.s6_addr + 12, &ifa->local, 4);
            if (ifa->scope == RT_SCOPE_LINK)
                continue;
            if (ifa->scope >= RT_SCOPE_HOST) {
                if (dev->flags & IFACE_POINTOPOINT)
                    continue;
                used_scope |= IFA6_SCOPE_HOST;
            }
            addrconf_add_fixed_address(idev, &addr, plen, u16(used_scope));
            addrconf_prefix_route_add(&addr, plen, 0, dev, 0, route_flags, GFP_KERNEL);
        }
    }
}

void addrconf_sit_setup(net_device* dev)
{
    inet6_dev* idev = inet6_dev_find_or_create(dev);
    if (IS_ERR(idev))
        return;
    // ISATAP devices get one generated link-local address and none of the addresses taken from
    // IPv4.
    if (dev->private_flags & DEV_PRIV_ISATAP) {
        addrconf_linklocal_generate(idev, false);
        return;
    }
    addrconf_sit_v4_addresses(idev);
    if (dev->flags & IFACE_POINTOPOINT)
        addrconf_multicast_route_add(dev);
}

// ---- removal ----

void inet6_ifaddr_delete(inet6_ifaddr* ifa)
{
    ASSERT_RTNL();
    {
        spin_lock_guard g(&ifa->lock);
        // Swapping the state under the lock lets only one caller do the removal; a later one finds
        // DEAD and just gives up its reference. The lock goes before that drop, which may free the
        // record.
        const int was = ifa->dad_state;
        ifa->dad_state = INET6_IFADDR_STATE_DEAD;
        if (was == INET6_IFADDR_STATE_DEAD) {
            g.unlock();
            inet6_ifaddr_drop_ref(ifa);
            return;
        }
    }
    inet6_dev* idev = ifa->owner;
    {
        spin_lock_guard g(&addrconf_hash_lock);
        // Off the hash first, so that new lookups by address no longer find it while the rest is
        // taken apart.
        hlist_unlink_init_rcu(&ifa->hash_link);
    }
    prefix_route_fate fate = prefix_route_fate::keep;
    unsigned long expiry = 0;
    {
        spin_lock_guard g(&idev->lock);
        if (ifa->flags & IFA6_F_TEMPORARY) {
            // Two references end here: the one the temporary address holds on its public parent,
            // and the one the temporary list holds on the address.
            list_unlink(&ifa->temp_link);
            if (ifa->public_parent) {
                inet6_ifaddr_drop_ref(ifa->public_parent);
                ifa->public_parent = nullptr;
            }
            inet6_ifaddr_drop_ref(ifa);
        }
        // Worked out under idev->lock, while the list is stable, and applied only after the lock
        // is released. Other addresses leave the fate at `keep`.
        if ((ifa->flags & IFA6_F_PERMANENT) && !(ifa->flags & IFA6_F_NOPREFIXROUTE))
            fate = addrconf_prefix_route_cleanup_action(ifa, &expiry);
        list_unlink_rcu(&ifa->dev_link);
        addrconf_source_state_changed(ifa->owner);
        // This was the device list's reference; the caller's own keeps the record valid for the
        // steps below until the last line.
        inet6_ifaddr_drop_ref(ifa);
    }
    addrconf_dad_cancel(ifa);
    inet6_ifaddr_announce_if_alive(RTM_DELADDR, ifa);
    inet6addr_notifier_call_chain(INET6_ADDRESS_DOWN, ifa);
    if (fate != prefix_route_fate::keep)
        addrconf_prefix_route_cleanup(ifa, expiry, fate == prefix_route_fate::remove, false);
    fib6_prefsrc_remove(ifa);
    inet6_ifaddr_drop_ref(ifa);
}

int addrconf_dev_down(net_device* dev, bool unregister)
{
    ASSERT_RTNL();
    net_namespace* n = netdev_namespace(dev);
    // Done before the record is looked up, so the routes go even for a device that has none.
    fib6_device_disable(dev, unregister ? NETDEV_UNREGISTER : NETDEV_DOWN);
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return -ENODEV;
    bool keep = false;
    if (unregister) {
        // Marked dead before the pointer is cleared, so that whoever still holds the record can
        // see that it is going. New calls of in6_dev_of no longer find it.
        idev->dead = 1;
        rcu_assign_pointer(dev->ip6_state, static_cast<inet6_dev*>(nullptr));
        snmp6_proc_unregister_dev(idev);
    } else {
        keep = addrconf_keeps_addresses(idev);
    }
    for (unsigned h = 0; h < IN6_ADDR_HSIZE; h++) {
        spin_lock_guard g(&addrconf_hash_lock);
        for (inet6_ifaddr* ifa : hlist_entries_safe(&addrconf_hash[h], &inet6_ifaddr::hash_link)) {
            // The hash is keyed by address, not by device, so the whole table has to be walked.
            if (ifa->owner != idev)
                continue;
            addrconf_dad_cancel(ifa);
            if (!addrconf_address_stays_down(ifa, keep))
                hlist_unlink_init_rcu(&ifa->hash_link);
        }
    }
    {
        spin_lock_guard g(&idev->lock);
        // A pending timer holds a reference on the record, and a deleted one never runs to give it
        // back.
        if (del_timer(&idev->rs_retry_timer))
            inet6_dev_drop_ref(idev);
        // With IF_READY gone, a DAD step that still gets to run sends no more probes; the device
        // must become ready again first.
        if (!unregister)
            idev->state_flags &= ~(IF_RS_SENT | IF_RA_RCVD | IF_READY);
        while (!list_empty(&idev->temp_addresses)) {
            inet6_ifaddr* t = container_of(idev->temp_addresses.next, &inet6_ifaddr::temp_link);
            // The reinitialised link leaves the entry as a valid list of its own after it has left
            // the temporary list.
            list_unlink_init(&t->temp_link);
            if (t->public_parent) {
                inet6_ifaddr_drop_ref(t->public_parent);
                t->public_parent = nullptr;
            }
            inet6_ifaddr_drop_ref(t);
        }
    }
    for (inet6_ifaddr* ifa : list_entries_safe(&idev->addresses, &inet6_ifaddr::dev_link)) {
        addrconf_dad_cancel(ifa);
        // With `keep` set, permanent addresses stay, except link-local and loopback ones.
        const bool stays = addrconf_address_stays_down(ifa, keep);
        int was;
        {
            spin_lock_guard g(&ifa->lock);
            was = ifa->dad_state;
            if (stays) {
                // PREDAD makes restore_permanent start detection again. Another node may have
                // taken the address while the device was down, so it becomes tentative again
                // unless marked NODAD.
                ifa->dad_state = INET6_IFADDR_STATE_PREDAD;
                if (!(ifa->flags & IFA6_F_NODAD))
                    ifa->flags |= IFA6_F_TENTATIVE;
                addrconf_source_state_changed(idev);
            } else {
                ifa->dad_state = INET6_IFADDR_STATE_DEAD;
            }
        }
        if (stays) {
            // The route leaves the tree but stays attached to the address; its empty fib6_node
            // later tells restore_permanent to build a new one.
            if (fib6_info* host = ifa->host_route; host && host->fib6_node)
                (void)fib6_info_unlink(n, host);
        }
        // For a removed address the announcement also leaves the groups; for the others the branch
        // below does that, without telling anyone that the address is gone.
        if (!stays && was != INET6_IFADDR_STATE_DEAD) {
            inet6_ifaddr_announce(RTM_DELADDR, ifa);
            inet6addr_notifier_call_chain(INET6_ADDRESS_DOWN, ifa);
        } else {
            if (idev->conf.forwarding)
                addrconf_subnet_anycast_leave(ifa);
            addrconf_solicited_node_leave(idev, &ifa->addr);
        }
        if (!stays) {
            {
                spin_lock_guard g(&idev->lock);
                list_unlink_rcu(&ifa->dev_link);
                addrconf_source_state_changed(idev);
            }
            // Gives back the device list's reference, after the address has left the list.
            inet6_ifaddr_drop_ref(ifa);
        }
    }
    if (unregister) {
        // Anycast entries still have to leave their solicited-node groups, so they go before the
        // multicast state.
        ipv6_dev_anycast_destroy(idev);
        mld_dev_destroy(idev);
    } else {
        mld_dev_down(idev);
    }
    idev->updated = jiffies;
    if (unregister) {
        addrconf_dev_conf_dir_unregister(idev);
        neigh_parms_release(&nd_tbl, idev->nd_params);
        neigh_ifdown(&nd_tbl, dev);
        // Last use of the record here: this is the reference that the device held through its
        // pointer.
        inet6_dev_drop_ref(idev);
    }
    return 0;
}

// ---- device events ----

namespace {


void restore_permanent(inet6_dev* idev)
{
    net_device* dev = idev->net_dev;
    for (inet6_ifaddr* ifa : list_entries_safe(&idev->addresses, &inet6_ifaddr::dev_link)) {
        if (!(ifa->flags & IFA6_F_PERMANENT))
            continue;
        // A route that is missing, or has been taken out of the tree while the device was down, is
        // replaced by a new one.
        if (!ifa->host_route || !ifa->host_route->fib6_node) {
            fib6_info* rt = fib6_local_route_alloc(ns_of(idev), idev, &ifa->addr, false, GFP_ATOMIC);
            if (IS_ERR(rt)) {
                pr_info("IPv6: %s: Failed to add prefix route for address %pI6c; dropping\n", dev->name,
                        &ifa->addr);
                // inet6_ifaddr_delete consumes a reference, and this loop holds none, so one is
                // taken for it.
                inet6_ifaddr_hold_ref(ifa);
                inet6_ifaddr_delete(ifa);
                continue;
            }
            if (ifa->host_route)
                fib6_info_release(ifa->host_route);
            ifa->host_route = rt;
        }
        if (!(ifa->flags & IFA6_F_NOPREFIXROUTE))
            addrconf_prefix_route_add(&ifa->addr, int(ifa->prefix_length), ifa->route_priority, dev, 0, 0,
                                      GFP_ATOMIC);
        if (ifa->dad_state == INET6_IFADDR_STATE_PREDAD)
            addrconf_dad_launch(ifa);
    }
}

int up_or_change(net_device* dev, unsigned long event, void* info, bool run_pending)
{
    inet6_dev* idev = in6_dev_of(dev);
    if ((dev->flags & IFACE_SLAVE) || (idev && idev->conf.disable_ipv6))
        return NOTIFY_DONE;
    if (event == NETDEV_UP) {
        // Runs before the link check, so kept addresses get their routes back even when the link
        // is not usable yet.
        if (idev)
            restore_permanent(idev);
        if (!netdev_link_usable(dev))
            return NOTIFY_DONE;
        if (!idev && dev->mtu >= MIN_IPV6_MTU) {
            idev = inet6_dev_create(dev);
            if (IS_ERR(idev))
                idev = nullptr;
        }
        if (idev) {
            idev->state_flags |= IF_READY;
            run_pending = true;
        }
    } else if (event == NETDEV_CHANGE) {
        if (!netdev_link_usable(dev)) {
            fib6_device_down(dev, event);
            return NOTIFY_DONE;
        }
        // The device was set up earlier, so the multicast state is only brought up again, and DAD
        // reruns if the NOARP flag has changed, as that decides whether probing is possible at
        // all.
        if (idev && (idev->state_flags & IF_READY)) {
            mld_dev_up(idev);
            auto* change = static_cast<netdev_change_info*>(info);
            if (change->flags_changed & IFACE_NOARP)
                addrconf_dad_rerun(idev, true);
            fib6_device_up(dev, RTNH_F_LINKDOWN);
            return NOTIFY_DONE;
        }
        if (idev) {
            idev->state_flags |= IF_READY;
            pr_info("IPv6: ADDRCONF(NETDEV_CHANGE): %s: link becomes ready\n", dev->name);
            run_pending = true;
        }
    }
    switch (dev->type) {
    case HWTYPE_SIT:
        addrconf_sit_setup(dev);
        break;
    case HWTYPE_IPGRE:
        addrconf_gre_setup(dev);
        break;
    case HWTYPE_LOOPBACK:
        addrconf_loopback_setup(dev);
        break;
    default:
        addrconf_dev_autoconfigure(dev);
        break;
    }
    // Read again because the set-up above may have created the record.
    idev = in6_dev_of(dev);
    if (idev) {
        // Resumes addresses whose detection stopped because the device was not ready.
        if (run_pending)
            addrconf_dad_rerun(idev, false);
        fib6_device_up(dev, RTNH_F_DEAD);
        // The MTU may have changed while the device was down, so routes and settings catch up
        // here.
        if (unsigned(idev->conf.mtu) != dev->mtu && dev->mtu >= MIN_IPV6_MTU) {
            fib6_device_mtu(dev, dev->mtu);
            idev->conf.mtu = s32(dev->mtu);
        }
        idev->updated = jiffies;
        addrconf_link_announce(RTM_NEWLINK, idev);
        // IPv6 needs an MTU of at least 1280. Below that it leaves the device and its record is
        // given up, except on loopback, which keeps the record.
        if (dev->mtu < MIN_IPV6_MTU)
            (void)addrconf_dev_down(dev, !(dev->flags & IFACE_LOOPBACK));
    }
    return NOTIFY_DONE;
}

}  // namespace

namespace {

int device_event(unsigned long event, void* ptr)
{
    auto* info = static_cast<netdev_event_info*>(ptr);
    net_device* dev = info->dev;
    inet6_dev* idev = in6_dev_of(dev);
    switch (event) {
    case NETDEV_REGISTER:
        if (!idev && dev->mtu >= MIN_IPV6_MTU) {
            idev = inet6_dev_create(dev);
            if (IS_ERR(idev))
                return notifier_from_errno(int(PTR_ERR(idev)));
        }
        break;
    case NETDEV_CHANGEMTU:
        if (dev->mtu < MIN_IPV6_MTU) {
            (void)addrconf_dev_down(dev, dev != netdev_namespace(dev)->loopback_dev);
            break;
        }
        if (idev) {
            fib6_device_mtu(dev, dev->mtu);
            idev->conf.mtu = s32(dev->mtu);
            break;
        }
        // The MTU was too small for a record before and now suffices, so IPv6 starts on the device
        // late.
        idev = inet6_dev_create(dev);
        if (IS_ERR(idev) || !(idev->state_flags & IF_READY))
            break;
        // Passed on as NETDEV_UP, so `ptr` is not read as a netdev_change_info, which this event
        // does not carry.
        return up_or_change(dev, NETDEV_UP, ptr, true);
    case NETDEV_UP:
    case NETDEV_CHANGE:
        return up_or_change(dev, event, ptr, false);
    case NETDEV_DOWN:
    case NETDEV_UNREGISTER:
        (void)addrconf_dev_down(dev, event == NETDEV_UNREGISTER);
        break;
    case NETDEV_CHANGENAME:
        // The files named after the device follow its new name.
        if (idev) {
            // The old entries go first, then new ones are made under the present name; failure
            // only costs the files, not the record.
            snmp6_proc_unregister_dev(idev);
            if (int err = snmp6_proc_register_dev(idev))
                pr_warn("IPv6: %s: dev_snmp6 entry not renamed: %d\n", dev->name, err);
            addrconf_dev_conf_dir_unregister(idev);
            if (int err = addrconf_dev_conf_dir_register(idev))
                pr_warn("IPv6: %s: settings files not renamed: %d\n", dev->name, err);
        }
        break;
    case NETDEV_PRE_TYPE_CHANGE:
        if (idev)
            mld_dev_unmap(idev);
        break;
    case NETDEV_POST_TYPE_CHANGE:
        if (idev)
            mld_dev_remap(idev);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

}  // namespace

int addrconf_netdev_event(notifier_block*, unsigned long event, void* ptr)
{
    // The generation moves after the handling, so results worked out while the event was being
    // processed count as stale too.
    int ret = device_event(event, ptr);
    // Any device event can change an output lookup's answer or its source choice: routes
    // swept, addresses gone or back, a device's rules bound, its name or link state changed.
    ip6_route_state_changed(netdev_namespace(static_cast<netdev_event_info*>(ptr)->dev));
    return ret;
}

namespace {

notifier_block addrconf_notifier = {
    .notifier_call = addrconf_netdev_event,
};

}  // namespace

int addrconf_events_start_up()
{
    // One step at a time is enough: each step holds RTNL almost throughout, so parallel ones would
    // just wait for one another.
    addrconf_wq = alloc_workqueue("%s", WQ_UNBOUND, 1, "ipv6_addrconf");
    if (!addrconf_wq)
        return -ENOMEM;
    rtnl_lock();
    // The loopback record is made before the notifier is registered, so events for other devices
    // already find it in place.
    net_device* lo = init_net.loopback_dev;
    if (lo) {
        inet6_dev* idev = inet6_dev_find_or_create(lo);
        if (IS_ERR(idev)) {
            rtnl_unlock();
            destroy_workqueue(addrconf_wq);
            return int(PTR_ERR(idev));
        }
    }
    rtnl_unlock();
    int err = register_netdevice_notifier(&addrconf_notifier);
    if (!err)
        err = addrconf_lifetime_start_up();
    if (err) {
        (void)unregister_netdevice_notifier(&addrconf_notifier);
        destroy_workqueue(addrconf_wq);
    }
    return err;
}

void addrconf_events_shut_down()
{
    // Stops things in the order in which they could create new work: first the lifetime handling,
    // then device events, then the addresses, whose DAD is cancelled with them.
    addrconf_lifetime_shut_down();
    (void)unregister_netdevice_notifier(&addrconf_notifier);
    rtnl_lock();
    for (net_device* dev : list_entries(&init_net.dev_base_head, &net_device::namespace_link))
        if (in6_dev_of(dev))
            (void)addrconf_dev_down(dev, true);
    // Must be released before the queue is destroyed: destroying it waits for running steps, and
    // these wait for RTNL.
    rtnl_unlock();
    destroy_workqueue(addrconf_wq);
}

}  // namespace varnu
