// Creating the IPv6 records: a device's `inet6_dev` and an address's `inet6_ifaddr`, in the
// order whose steps later parts rely on (the statistics entry and the settings directory
// before the record is published; the hash before the device list).
//
// Both run under RTNL (asserted).
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/mld.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/sch_generic.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// Running, operational, and some transmit queue has a real queueing discipline.
bool link_usable(const net_device* dev)
{
    if (!netdev_started(dev) || !netdev_oper_up(dev))
        return false;
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        if (dev->tx_queues[i].qdisc && dev->tx_queues[i].qdisc != &noop_qdisc)
            return true;
    return false;
}

// Devices refused here get `use_tempaddr` set to -1 by `inet6_dev_create`, and
// `ipv6_create_tempaddr` then declines to make addresses for them.
bool has_random_iid(const net_device* dev)
{
    if (dev->flags & IFACE_LOOPBACK)
        return false;
    switch (dev->type) {
    case HWTYPE_TUNNEL:
    case HWTYPE_TUNNEL6:
    case HWTYPE_SIT:
    case HWTYPE_NONE:
        return false;
    default:
        return true;
    }
}

// Works after a partial allocation as well: the record is zeroed when allocated, so a block that
// was not obtained is null, which `kfree` accepts.
void free_counters(inet6_dev* idev)
{
    kfree(idev->icmp6_msg);
    kfree(idev->icmp6_stats);
    kfree(idev->stats);
}

}  // namespace

// Builds the record completely before storing it in the device. Failures before the reference
// count is set are undone by hand, step by step; later ones go through `out_teardown`. Errors come
// back as error pointers, never as null.
inet6_dev* inet6_dev_create(net_device* dev)
{
    ASSERT_RTNL();
    // IPv6 requires links to carry 1280-byte packets, so a device with an MTU of 1279 gets no
    // record.
    if (dev->mtu < IPV6_MIN_MTU)
        return ERR_PTR<inet6_dev>(-EINVAL);
    auto* idev = static_cast<inet6_dev*>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
    if (!idev)
        return ERR_PTR<inet6_dev>(-ENOMEM);
    list_init(&idev->addresses);
    spin_lock_init(&idev->lock);
    idev->net_dev = dev;
    timer_setup(&idev->rs_retry_timer, addrconf_rs_tick, 0);

    net_namespace* n = netdev_namespace(dev);
    idev->conf = *n->ipv6.conf_default;
    // The settings are copied by value from the namespace's defaults, so the copied handle would
    // refer to the defaults' directory rather than this device's own.
    idev->conf.sysctl_handle = nullptr;
    if (idev->conf.stable_secret.initialized)
        idev->conf.addr_gen_mode = IPV6_ADDR_GEN_MODE_STABLE_PRIVACY;
    idev->conf.mtu = int(dev->mtu);

    idev->nd_params = neigh_parms_alloc(dev, &nd_tbl);
    if (!idev->nd_params) {
        // The device reference is not taken yet, so freeing the record is enough here.
        kfree(idev);
        return ERR_PTR<inet6_dev>(-ENOMEM);
    }
    if (idev->conf.forwarding)
        dev_disable_lro(dev);
    dev_ref_get(dev);

    idev->stats = static_cast<ipv6_stats_block*>(kzalloc(sizeof(ipv6_stats_block), GFP_KERNEL));
    idev->icmp6_stats = static_cast<icmp6_stats_block*>(kzalloc(sizeof(icmp6_stats_block), GFP_KERNEL));
    idev->icmp6_msg = static_cast<icmp6_msg_stats_block*>(kzalloc(sizeof(icmp6_msg_stats_block), GFP_KERNEL));
    if (!idev->stats || !idev->icmp6_stats || !idev->icmp6_msg) {
        free_counters(idev);
        neigh_parms_release(&nd_tbl, idev->nd_params);
        dev_ref_put(dev);
        kfree(idev);
        return ERR_PTR<inet6_dev>(-ENOMEM);
    }

    // This first reference belongs to the record as stored in the device; callers who keep the
    // pointer take their own.
    atomic_set(&idev->refs, 1);
    int err = snmp6_proc_register_dev(idev);
    if (err) {
        // Whatever the cause, a failed registration is reported as -ENOMEM.
        err = -ENOMEM;
        goto out_teardown;
    }
    // Loopback and no-ARP devices have no neighbours to ask, so duplicate address detection is
    // turned off for them.
    if (dev->flags & (IFACE_LOOPBACK | IFACE_NOARP))
        idev->conf.accept_dad = -1;
    if (dev->type == HWTYPE_SIT && (dev->private_flags & DEV_PRIV_ISATAP)) {
        pr_info("IPv6: %s: Disabled Multicast RS\n", dev->name);
        idev->conf.router_solicitations = 0;
    }
    list_init(&idev->temp_addresses);
    // Deliberately too large, so that the first `ipv6_create_tempaddr` finds it above its maximum
    // and draws a real value.
    idev->desync = 0xffffffff;
    if (has_random_iid(dev))
        addrconf_random_iid_refresh(idev);
    else
        idev->conf.use_tempaddr = -1;
    idev->token = in6addr_any;
    if (link_usable(dev))
        idev->state_flags |= IF_READY;
    mld_dev_init(idev);
    idev->updated = jiffies;

    err = addrconf_dev_conf_dir_register(idev);
    // Undoes the multicast state and the statistics entry here, since `out_teardown` is shared
    // with the earlier failure, where neither exists.
    if (err) {
        mld_dev_destroy(idev);
        snmp6_proc_unregister_dev(idev);
        goto out_teardown;
    }

    // Nothing after this can fail the creation: the results of the group joins are ignored. The
    // joins are given the device rather than the record, so they come after this store.
    WRITE_ONCE(dev->ip6_state, idev);
    (void)ipv6_dev_mc_inc(dev, &in6addr_interfacelocal_allnodes);
    (void)ipv6_dev_mc_inc(dev, &in6addr_linklocal_allnodes);
    if (idev->conf.forwarding && (dev->flags & IFACE_MULTICAST))
        (void)ipv6_dev_mc_inc(dev, &in6addr_linklocal_allrouters);
    return idev;

out_teardown:
    neigh_parms_release(&nd_tbl, idev->nd_params);
    // The record must be marked dead before it is handed to `in6_dev_finish_destroy`.
    idev->dead = 1;
    in6_dev_finish_destroy(idev);
    return ERR_PTR<inet6_dev>(err);
}

inet6_dev* inet6_dev_find_or_create(net_device* dev)
{
    ASSERT_RTNL();
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev) {
        idev = inet6_dev_create(dev);
        if (IS_ERR(idev))
            return idev;
    }
    // Done for an existing record as well as a new one, so calling this again on a device that has
    // come up starts its multicast side.
    if (dev->flags & IFACE_UP)
        mld_dev_up(idev);
    return idev;
}
EXPORT_SYMBOL(inet6_dev_find_or_create);

// The device's settings directory: "all" and "default" are the namespace's names.
int addrconf_dev_conf_dir_register(inet6_dev* idev)
{
    net_device* dev = idev->net_dev;
    // Such a device gets no IPv6 record at all, because `inet6_dev_create` treats this error as
    // fatal.
    if (!strcmp(dev->name, "all") || !strcmp(dev->name, "default"))
        return -EINVAL;
    int err = neigh_sysctl_register(dev, idev->nd_params, ndisc_parm_sysctl_handler);
    if (err)
        return err;
    err = addrconf_conf_dir_register(netdev_namespace(dev), dev->name, idev, &idev->conf);
    // Both directories exist or neither does, so a failure here takes the neighbour one back out.
    if (err)
        neigh_sysctl_unregister(idev->nd_params);
    return err;
}

void addrconf_dev_conf_dir_unregister(inet6_dev* idev)
{
    addrconf_conf_dir_unregister(netdev_namespace(idev->net_dev), &idev->conf, idev->net_dev->ifindex);
    neigh_sysctl_unregister(idev->nd_params);
}

// Returns the address with a reference for the caller, or an error pointer. With `can_block` false
// it allocates atomically and does not consult the validators, which lets the prefix code call it
// while receiving packets. The caller starts duplicate address detection itself.
inet6_ifaddr* inet6_ifaddr_create(inet6_dev* idev, ifa6_config* cfg, bool can_block, nl_ext_ack* extack)
{
    net_device* dev = idev->net_dev;
    net_namespace* n = netdev_namespace(dev);
    const u32 type = __ipv6_addr_type(cfg->pfx);
    if (type == IPV6_ADDR_ANY)
        return ERR_PTR<inet6_ifaddr>(-EADDRNOTAVAIL);
    if ((type & IPV6_ADDR_MULTICAST) && !(cfg->ifa_flags & IFA6_F_MCAUTOJOIN))
        return ERR_PTR<inet6_ifaddr>(-EADDRNOTAVAIL);
    // The loopback address is also allowed on a layer 3 master device, which stands in for
    // loopback within its own routing domain.
    if ((type & IPV6_ADDR_LOOPBACK) && !(dev->flags & IFACE_LOOPBACK) && !(dev->private_flags & DEV_PRIV_L3_MASTER))
        return ERR_PTR<inet6_ifaddr>(-EADDRNOTAVAIL);
    if (idev->dead)
        return ERR_PTR<inet6_ifaddr>(-ENODEV);
    if (idev->conf.disable_ipv6)
        return ERR_PTR<inet6_ifaddr>(-EACCES);

    if (can_block) {
        in6_validator_info info = {.i6vi_addr = *cfg->pfx, .i6vi_dev = idev, .extack = extack};
        int err = notifier_to_errno(inet6addr_validator_notifier_call_chain(INET6_ADDRESS_UP, &info));
        if (err)
            return ERR_PTR<inet6_ifaddr>(err);
    }

    const gfp_t gfp = can_block ? GFP_KERNEL : GFP_ATOMIC;
    auto* ifp = static_cast<inet6_ifaddr*>(kzalloc(sizeof(inet6_ifaddr), gfp));
    if (!ifp)
        return ERR_PTR<inet6_ifaddr>(-ENOBUFS);
    fib6_info* f6i = fib6_local_route_alloc(n, idev, cfg->pfx, false, gfp);
    if (IS_ERR(f6i)) {
        kfree(ifp);
        return ERR_PTR<inet6_ifaddr>(PTR_ERR(f6i));
    }
    if (n->ipv6.conf_all->disable_policy || idev->conf.disable_policy)
        f6i->dst_nopolicy = 1;

    neigh_params_set_all(idev->nd_params);
    ifp->addr = *cfg->pfx;
    if (cfg->peer_pfx)
        ifp->peer = *cfg->peer_pfx;
    ifp->prefix_length = cfg->plen;
    ifp->route_priority = cfg->rt_priority;
    ifp->valid_lifetime = cfg->valid_lft;
    ifp->preferred_lifetime = cfg->preferred_lft;
    ifp->scope = cfg->scope;
    // Unless the caller asked for no duplicate detection, the address starts tentative; it is
    // already so when it becomes visible in the hash.
    ifp->flags = cfg->ifa_flags | ((cfg->ifa_flags & IFA6_F_NODAD) ? 0 : IFA6_F_TENTATIVE);
    ifp->created = ifp->updated = jiffies;
    spin_lock_init(&ifp->lock);
    hlist_link_init(&ifp->hash_link);
    list_init(&ifp->dev_link);
    list_init(&ifp->temp_link);
    ifp->host_route = f6i;
    ifp->owner = idev;
    inet6_dev_hold_ref(idev);
    atomic_set(&ifp->refs, 1);

    // The hash insertion can fail, so it comes before the device lists: the undo then only has to
    // release the route, the owner's reference and the memory.
    int err = inet6_ifaddr_hash_insert(ifp);
    if (err) {
        fib6_info_release(f6i);
        inet6_dev_drop_ref(idev);
        kfree(ifp);
        return ERR_PTR<inet6_ifaddr>(err);
    }
    spin_lock_bh(&idev->lock);
    inet6_ifaddr_dev_list_insert(idev, ifp);
    if (ifp->flags & IFA6_F_TEMPORARY) {
        list_push_front(&ifp->temp_link, &idev->temp_addresses);
        // Each list has its own reference. A temporary address leaves here with three: the initial
        // one, this one and the caller's; other addresses have two.
        inet6_ifaddr_hold_ref(ifp);
    }
    inet6_ifaddr_hold_ref(ifp);
    spin_unlock_bh(&idev->lock);
    // Called after the lock is dropped, so a listener may take the device record's lock itself.
    inet6addr_notifier_call_chain(INET6_ADDRESS_UP, ifp);
    return ifp;
}
EXPORT_SYMBOL(inet6_ifaddr_create);

}  // namespace varnu
