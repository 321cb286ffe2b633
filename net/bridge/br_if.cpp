// Bridge ports: enslaving and releasing devices, path costs, promiscuity and unicast filters,
// what the bridge device derives from its ports (MTU, segmentation limits, headroom,
// features), backup ports and the bridge's device-event listener.
//
// Everything here runs under RTNL. The spanning-tree steps and the bridge-id recalculation
// take the bridge lock with bottom halves off. The packet path walks the port list and reads
// `backup_port` without locks: a port is unlinked first and freed after a grace period.
#include "br_private.h"

#include <net/netlink.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/ethtool.h>
#include <varnu/if_ether.h>
#include <varnu/netdev_path.h>
#include <varnu/notifier.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

namespace {

constexpr unsigned BR_GSO_MAX_SIZE = 65536;
constexpr u16 BR_GSO_MAX_SEGS = 65535;

// Features the bridge keeps only when every port has them.
constexpr u64 BR_ONE_FOR_ALL = DEV_FEAT_SG | DEV_FEAT_HIGHDMA | DEV_FEAT_FRAGLIST | DEV_FEAT_VLAN_CHALLENGED |
                               DEV_FEAT_TSO | DEV_FEAT_GSO_ROBUST | DEV_FEAT_TSO_ECN | DEV_FEAT_TSO_MANGLEID |
                               DEV_FEAT_TSO6 | DEV_FEAT_GSO_SCTP;
constexpr u64 BR_ALL_TSO = DEV_FEAT_TSO | DEV_FEAT_TSO_ECN | DEV_FEAT_TSO_MANGLEID | DEV_FEAT_TSO6;

auto br_ports(br_bridge* br)
{
    return list_entries(&br->port_list, &bridge_port::list);
}

bool br_dev_up_for_stp(const net_device* dev)
{
    return netdev_started(dev) && netdev_oper_up(dev);
}

// The headroom a port asks the bridge to reserve in frames forwarded to it.
unsigned br_port_headroom(const net_device* dev)
{
    return (dev->private_flags & DEV_PRIV_PHONY_HEADROOM) ? 0 : dev->extra_headroom;
}

void br_dev_set_rx_headroom(net_device* dev, int headroom)
{
    if (dev->ops && dev->ops->set_rx_headroom)
        dev->ops->set_rx_headroom(dev, headroom);
}

void br_headroom_set(br_bridge* br, unsigned headroom)
{
    for (bridge_port* p : br_ports(br))
        br_dev_set_rx_headroom(p->dev, int(headroom));
    br->dev->extra_headroom = u16(headroom);
}

unsigned br_headroom_max(br_bridge* br)
{
    unsigned max = 0;
    for (bridge_port* p : br_ports(br)) {
        unsigned hr = br_port_headroom(p->dev);
        if (hr > max)
            max = hr;
    }
    return max;
}

void br_gso_limits_update(br_bridge* br)
{
    unsigned gso_max_size = BR_GSO_MAX_SIZE;
    u16 gso_max_segs = BR_GSO_MAX_SEGS;
    for (bridge_port* p : br_ports(br)) {
        if (p->dev->gso_size_limit < gso_max_size)
            gso_max_size = p->dev->gso_size_limit;
        if (p->dev->gso_segs_limit < gso_max_segs)
            gso_max_segs = p->dev->gso_segs_limit;
    }
    br->dev->gso_size_limit = gso_max_size;
    br->dev->gso_segs_limit = gso_max_segs;
}

void br_port_promisc_on(bridge_port* p)
{
    if (p->flags & BR_PROMISC)
        return;
    if (dev_set_promiscuity(p->dev, 1))
        return;
    br_fdb_static_unsync(p->br, p);
    p->flags |= BR_PROMISC;
}

// Only a device that filters unicast itself can leave promiscuous mode: the static addresses
// go into its filter first, and a failure there keeps it promiscuous.
void br_port_promisc_off(bridge_port* p)
{
    if (!(p->flags & BR_PROMISC) || !(p->dev->private_flags & DEV_PRIV_UNICAST_FLT))
        return;
    if (br_fdb_static_sync(p->br, p))
        return;
    (void)dev_set_promiscuity(p->dev, -1);
    p->flags &= ~BR_PROMISC;
}

void br_auto_count_update(br_bridge* br)
{
    u32 cnt = 0;
    for (bridge_port* p : br_ports(br))
        if (p->flags & BR_AUTO_MASK)
            cnt++;
    if (br->auto_cnt != cnt) {
        br->auto_cnt = cnt;
        br_promisc_recompute(br);
    }
}

// The lowest free port number, or 0 when all 1023 are taken.
u16 br_port_number_find(br_bridge* br)
{
    unsigned long used[BR_MAX_PORTS / (8 * sizeof(unsigned long))] = {};
    set_bit(0, used);  // never a port number
    for (bridge_port* p : br_ports(br))
        set_bit(p->port_no, used);
    for (unsigned n = 1; n < BR_MAX_PORTS; n++)
        if (!test_bit(n, used))
            return u16(n);
    return 0;
}

bridge_port* br_port_new(br_bridge* br, net_device* dev)
{
    u16 index = br_port_number_find(br);
    if (!index)
        return static_cast<bridge_port*>(ERR_PTR(-EXFULL));
    auto* p = static_cast<bridge_port*>(kzalloc(sizeof(bridge_port), GFP_KERNEL));
    if (!p)
        return static_cast<bridge_port*>(ERR_PTR(-ENOMEM));
    dev_ref_get(dev);
    p->br = br;
    p->dev = dev;
    p->path_cost = br_port_cost_default(dev);
    p->priority = BR_PORT_PRIO_DEFAULT;
    p->port_no = index;
    p->flags = BR_PORT_DEFAULT_FLAGS;
    br_stp_port_init(p);
    br_stp_state_enter(p, BR_STATE_DISABLED);
    br_stp_port_timers_init(p);
    int err = br_mcast_port_init(p);
    if (err) {
        dev_ref_put(dev);
        kfree(p);
        return static_cast<bridge_port*>(ERR_PTR(err));
    }
    return p;
}

// The last step of a port's life, after every reader that may still see it.
void br_port_destroy_rcu(rcu_head* head)
{
    bridge_port* p = container_of(head, &bridge_port::rcu);
    net_device* dev = p->dev;
    p->br = nullptr;
    p->dev = nullptr;
    dev_ref_put(dev);
    kobject_put(&p->kobj);
}

void br_brif_link_remove(bridge_port* p)
{
    if (p->br->ifobj)
        sysfs_remove_link(p->br->ifobj, p->sysfs_name);
}

// Carrier or running state of a port device changed; true when spanning tree was told (it
// sends the link notification itself).
bool br_port_carrier_sync(bridge_port* p)
{
    net_device* dev = p->dev;
    br_bridge* br = p->br;
    if (!(p->flags & BR_ADMIN_COST) && br_dev_up_for_stp(dev))
        p->path_cost = br_port_cost_default(dev);
    if (!netdev_started(br->dev))
        return false;
    spin_lock_bh_guard g(&br->lock);
    if (br_dev_up_for_stp(dev)) {
        if (p->state == BR_STATE_DISABLED) {
            br_stp_port_enable(p);
            return true;
        }
    } else if (p->state != BR_STATE_DISABLED) {
        br_stp_port_disable(p);
        return true;
    }
    return false;
}

void br_addr_changed_notify(br_bridge* br, bool changed)
{
    if (changed)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);
}

}  // namespace

void br_port_kobj_release(kobject* kobj)
{
    kfree(container_of(kobj, &bridge_port::kobj));
}

u32 br_port_cost_default(net_device* dev)
{
    ethtool_link_settings_record ls{};
    if (!__ethtool_get_link_ksettings(dev, &ls)) {
        switch (ls.base.speed) {
        case 10000:
            return 2;
        case 1000:
            return 4;
        case 100:
            return 19;
        case 10:
            return 100;
        default:
            break;
        }
    }
    // Devices that cannot report a speed: LAN emulation and parallel-port links.
    if (!strncmp(dev->name, "lec", 3))
        return 7;
    if (!strncmp(dev->name, "plip", 4))
        return 2500;
    return 100;
}

void br_promisc_recompute(br_bridge* br)
{
    bool all = (br->dev->flags & IFACE_PROMISC) || !br_opt_get(br, BROPT_VLAN_FILTERING);
    for (bridge_port* p : br_ports(br)) {
        if (all) {
            br_port_promisc_on(p);
            continue;
        }
        // With VLAN filtering the forwarding database names every address a port must receive:
        // a port needs promiscuity only while another port learns or floods.
        if (br->auto_cnt == 0 || (br->auto_cnt == 1 && (p->flags & BR_AUTO_MASK)))
            br_port_promisc_off(p);
        else
            br_port_promisc_on(p);
    }
}

void br_mtu_follow_ports(br_bridge* br)
{
    if (br_opt_get(br, BROPT_MTU_SET_BY_USER))
        return;
    unsigned mtu = 0;
    for (bridge_port* p : br_ports(br))
        if (!mtu || p->dev->mtu < mtu)
            mtu = p->dev->mtu;
    if (!mtu)
        mtu = ETH_PAYLOAD_MAX;
    (void)dev_set_mtu(br->dev, int(mtu));
    // The device operation marks every change as the user's; this one follows the ports.
    br_option_set(br, BROPT_MTU_SET_BY_USER, false);
}

u64 br_features_fold(net_device* brdev, u64 features)
{
    br_bridge* br = br_from_dev(brdev);
    if (list_empty(&br->port_list))
        return features;
    u64 mask = features;
    features &= ~BR_ONE_FOR_ALL;
    for (bridge_port* p : br_ports(br))
        features = netdev_increment_features(features, p->dev->features, mask);
    return netdev_increment_features(features, BR_ALL_TSO, mask);
}

bool br_port_flag_is_set(const net_device* dev, u32 flag)
{
    if (!netif_is_bridge_port(dev))
        return false;
    rcu_read_lock();
    bridge_port* p = br_port_get_rcu(dev);
    bool set = p && (p->flags & flag);
    rcu_read_unlock();
    return set;
}

void br_port_flags_changed(bridge_port* p, u32 mask)
{
    if (mask & BR_AUTO_MASK)
        br_auto_count_update(p->br);
    if (mask & BR_NEIGH_SUPPRESS)
        br_neigh_suppress_recompute(p->br);
}

int br_port_backup_set(bridge_port* p, net_device* backup_dev)
{
    ASSERT_RTNL();
    bridge_port* backup_p = nullptr;
    if (backup_dev) {
        if (!netif_is_bridge_port(backup_dev))
            return -ENOENT;
        backup_p = br_port_get_rtnl(backup_dev);
        if (!backup_p || backup_p->br != p->br)
            return -EINVAL;
    }
    if (p == backup_p)
        return -EINVAL;
    bridge_port* old = p->backup_port;
    if (old == backup_p)
        return 0;
    if (old)
        old->backup_redirected_cnt--;
    if (backup_p)
        backup_p->backup_redirected_cnt++;
    rcu_assign_pointer(p->backup_port, backup_p);
    return 0;
}

void br_port_carrier_update(bridge_port* p)
{
    (void)br_port_carrier_sync(p);
}

int br_port_enslave(net_device* brdev, net_device* dev, nl_ext_ack* extack)
{
    br_bridge* br = br_from_dev(brdev);

    if ((dev->flags & IFACE_LOOPBACK) || dev->type != HWTYPE_ETHER || dev->addr_len != ETH_ADDR_LEN ||
        !is_valid_ether_addr(dev->dev_addr))
        return -EINVAL;
    if (dev->ops && dev->ops->start_xmit == br_netdev_xmit) {
        nl_set_err_msg(extack, "Can not enslave a bridge to a bridge");
        return -ELOOP;
    }
    if (netdev_master_upper_dev_get(dev))
        return -EBUSY;
    if (dev->private_flags & DEV_PRIV_DONT_BRIDGE) {
        nl_set_err_msg(extack, "Device does not allow enslaving to a bridge");
        return -EOPNOTSUPP;
    }

    bridge_port* p = br_port_new(br, dev);
    if (IS_ERR(p))
        return int(PTR_ERR(p));

    call_netdevice_notifiers(NETDEV_JOIN, dev);

    int err = dev_set_allmulti(dev, 1);
    if (err) {
        br_mcast_port_fini(p);
        dev_ref_put(dev);
        kfree(p);
        return err;
    }

    bool fdb_synced = false;
    bool changed_addr;
    unsigned headroom;

    err = kobject_init_and_add(&p->kobj, &brport_ktype, &dev->device.kobj, "%s", "brport");
    if (err)
        goto err_sysfs;
    err = br_port_sysfs_add(p);
    if (err)
        goto err_sysfs;
    err = netdev_rx_handler_register(dev, br_rx_handler, p);
    if (err)
        goto err_rx_handler;
    dev->private_flags |= DEV_PRIV_BRIDGE_PORT;
    err = netdev_master_upper_dev_link(dev, brdev, nullptr, nullptr, extack);
    if (err)
        goto err_master;

    dev_disable_lro(dev);
    list_push_front_rcu(&p->list, &br->port_list);
    br_auto_count_update(br);

    if (!(p->flags & BR_PROMISC) && (dev->private_flags & DEV_PRIV_UNICAST_FLT)) {
        // The sync takes back its own partial additions on failure.
        fdb_synced = br_fdb_static_sync(br, p) == 0;
        if (!fdb_synced)
            netdev_err(dev, "failed to sync bridge static fdb addresses to this port\n");
    }

    netdev_update_features(brdev);

    headroom = br_port_headroom(dev);
    if (brdev->extra_headroom < headroom)
        br_headroom_set(br, headroom);
    else
        br_dev_set_rx_headroom(dev, brdev->extra_headroom);

    if (br_fdb_add_local(br, p, dev->dev_addr, 0))
        netdev_err(dev, "failed insert local address bridge forwarding table\n");

    if (brdev->addr_assign_type != ADDR_ASSIGN_SET) {
        // The bridge may take this port's address as its own.
        err = dev_pre_changeaddr_notify(brdev, dev->dev_addr, extack);
        if (err)
            goto err_late;
    }

    err = br_vlan_port_init(p);
    if (err) {
        netdev_err(dev, "failed to initialize vlan filtering on this port\n");
        goto err_late;
    }

    {
        spin_lock_bh_guard g(&br->lock);
        changed_addr = br_stp_bridge_id_recalc(br);
        if (br_dev_up_for_stp(dev) && (brdev->flags & IFACE_UP))
            br_stp_port_enable(p);
    }

    br_link_notify(RTM_NEWLINK, br, p);
    br_addr_changed_notify(br, changed_addr);

    br_mtu_follow_ports(br);
    br_gso_limits_update(br);

    kobject_uevent(&p->kobj, UEVENT_ADD);
    return 0;

err_late:
    if (fdb_synced)
        br_fdb_static_unsync(br, p);
    list_unlink_rcu(&p->list);
    // Linking the port may have made it promiscuous: a refused port leaves as it came.
    if (p->flags & BR_PROMISC) {
        (void)dev_set_promiscuity(dev, -1);
        p->flags &= ~BR_PROMISC;
    }
    br_fdb_delete_port_entries(br, p, 0, true);
    br_auto_count_update(br);
    netdev_upper_dev_unlink(dev, brdev);
err_master:
    dev->private_flags &= ~DEV_PRIV_BRIDGE_PORT;
    netdev_rx_handler_unregister(dev);
err_rx_handler:
    br_brif_link_remove(p);
err_sysfs:
    br_mcast_port_fini(p);
    // Readers of the port list may still hold the record: it goes after a grace period.
    synchronize_rcu();
    kobject_put(&p->kobj);  // frees the port
    (void)dev_set_allmulti(dev, -1);
    dev_ref_put(dev);
    return err;
}

void br_port_teardown(bridge_port* p)
{
    br_bridge* br = p->br;
    net_device* dev = p->dev;

    br_brif_link_remove(p);
    (void)dev_set_allmulti(dev, -1);
    if (p->flags & BR_PROMISC)
        (void)dev_set_promiscuity(dev, -1);
    else
        br_fdb_static_unsync(br, p);

    {
        spin_lock_bh_guard g(&br->lock);
        br_stp_port_disable(p);
    }

    br_link_notify(RTM_DELLINK, br, p);
    list_unlink_rcu(&p->list);

    if (br_port_headroom(dev) == br->dev->extra_headroom)
        br_headroom_set(br, br_headroom_max(br));
    br_dev_set_rx_headroom(dev, -1);

    br_vlan_port_flush(p);
    br_fdb_delete_port_entries(br, p, 0, true);

    (void)br_port_backup_set(p, nullptr);
    if (p->backup_redirected_cnt)
        for (bridge_port* q : br_ports(br))
            if (q->backup_port == p)
                (void)br_port_backup_set(q, nullptr);
    WARN_ON(p->backup_port || p->backup_redirected_cnt);

    br_auto_count_update(br);
    netdev_upper_dev_unlink(dev, br->dev);
    dev->private_flags &= ~DEV_PRIV_BRIDGE_PORT;
    netdev_rx_handler_unregister(dev);
    br_mcast_port_fini(p);

    kobject_uevent(&p->kobj, UEVENT_REMOVE);
    kobject_del(&p->kobj);
    call_rcu(&p->rcu, br_port_destroy_rcu);
}

int br_port_release(net_device* brdev, net_device* dev)
{
    br_bridge* br = br_from_dev(brdev);
    bridge_port* p = netif_is_bridge_port(dev) ? br_port_get_rtnl(dev) : nullptr;
    if (!p || p->br != br)
        return -EINVAL;

    br_port_teardown(p);
    br_mtu_follow_ports(br);
    br_gso_limits_update(br);
    bool changed;
    {
        spin_lock_bh_guard g(&br->lock);
        changed = br_stp_bridge_id_recalc(br);
    }
    br_addr_changed_notify(br, changed);
    netdev_update_features(brdev);
    return 0;
}

int br_netdev_event(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_event_dev(ptr);
    nl_ext_ack* extack = static_cast<netdev_event_info*>(ptr)->extack;

    if (netif_is_bridge_master(dev)) {
        int err = br_vlan_bridge_notify(dev, event, ptr);
        if (err)
            return notifier_from_errno(err);
        if (event == NETDEV_REGISTER) {
            // The bridge's sysfs entries need the registered device directory.
            err = br_sysfs_addbr(dev);
            if (err)
                return notifier_from_errno(err);
        }
        return NOTIFY_DONE;
    }

    if (!netif_is_bridge_port(dev))
        return NOTIFY_DONE;
    bridge_port* p = br_port_get_rtnl(dev);
    if (!p)
        return NOTIFY_DONE;
    br_bridge* br = p->br;
    bool notified = false;

    switch (event) {
    case NETDEV_UP:
        if (netdev_started(br->dev) && netdev_oper_up(dev)) {
            spin_lock_bh_guard g(&br->lock);
            br_stp_port_enable(p);
            notified = true;
        }
        break;
    case NETDEV_DOWN: {
        spin_lock_bh_guard g(&br->lock);
        if (br->dev->flags & IFACE_UP) {
            br_stp_port_disable(p);
            notified = true;
        }
        break;
    }
    case NETDEV_CHANGE:
        notified = br_port_carrier_sync(p);
        break;
    case NETDEV_UNREGISTER:
        (void)br_port_release(br->dev, dev);
        return NOTIFY_DONE;
    case NETDEV_CHANGEMTU:
        br_mtu_follow_ports(br);
        break;
    case NETDEV_CHANGEADDR: {
        bool changed;
        {
            spin_lock_bh_guard g(&br->lock);
            br_fdb_port_addr_change(p, dev->dev_addr);
            changed = br_stp_bridge_id_recalc(br);
        }
        br_addr_changed_notify(br, changed);
        break;
    }
    case NETDEV_PRE_CHANGEADDR: {
        if (br->dev->addr_assign_type == ADDR_ASSIGN_SET)
            break;
        const u8* addr = static_cast<netdev_addr_info*>(ptr)->dev_addr;
        int err = dev_pre_changeaddr_notify(br->dev, addr, extack);
        if (err)
            return notifier_from_errno(err);
        break;
    }
    case NETDEV_CHANGENAME: {
        int err = br_port_sysfs_rename(p);
        if (err)
            return notifier_from_errno(err);
        break;
    }
    case NETDEV_FEAT_CHANGE:
        netdev_update_features(br->dev);
        break;
    case NETDEV_PRE_TYPE_CHANGE:
        // A port stays an Ethernet device while it is enslaved.
        return NOTIFY_BAD;
    case NETDEV_RESEND_IGMP:
        call_netdevice_notifiers(NETDEV_RESEND_IGMP, br->dev);
        break;
    default:
        break;
    }

    br_vlan_port_notify(p, event);

    if (!notified &&
        (event == NETDEV_UP || event == NETDEV_DOWN || event == NETDEV_CHANGE || event == NETDEV_CHANGEADDR))
        br_link_notify(RTM_NEWLINK, br, p);
    return NOTIFY_DONE;
}

}  // namespace varnu
