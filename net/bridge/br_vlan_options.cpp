// Bridge-wide VLAN settings: the default PVID, the filtering switch, the VLAN protocol with the
// group address and group-forward mask it implies, the counter options, and bridge binding
// (the carrier of 802.1Q devices above the bridge follows the ports of their VLAN).
//
// Everything here runs under the routing-netlink lock; the group address byte is written under
// the bridge lock with bottom halves off, because the BPDU path reads it.
#include "br_private.h"

#include <net/sch_generic.h>
#include <varnu/bitmap.h>
#include <varnu/byteorder.h>
#include <varnu/if_ether.h>
#include <varnu/if_vlan.h>
#include <varnu/lock_guard.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

constexpr u16 DEFAULT_PVID_FLAGS = BR_VLAN_F_PVID | BR_VLAN_F_UNTAGGED;
constexpr u16 DEFAULT_MASTER_FLAGS = DEFAULT_PVID_FLAGS | BR_VLAN_F_BRIDGE_MEMBER;

// `vid` is still the default PVID the table was given: its PVID, usable and untagged.
bool still_default_pvid(br_vlan_table* vg, u16 vid)
{
    if (!vg || vg->pvid != vid)
        return false;
    br_vlan_entry* v = br_vlan_entry_find(vg, vid);
    return v && br_vlan_entry_usable(v) && (v->flags & BR_VLAN_F_UNTAGGED);
}

bool has_usable(br_vlan_table* vg, u16 vid)
{
    br_vlan_entry* v = br_vlan_entry_find(vg, vid);
    return v && br_vlan_entry_usable(v);
}

void br_group_addr_update(br_bridge* br)
{
    if (br_opt_get(br, BROPT_GROUP_ADDR_SET))
        return;
    spin_lock_bh_guard g(&br->lock);
    br->group_addr[5] =
        br_opt_get(br, BROPT_VLAN_FILTERING) && br->vlan_protocol != ETH_TYPE_8021Q ? 0x08 : 0x00;
}

void br_vlan_default_pvid_disable(br_bridge* br)
{
    u16 pvid = br->default_pvid;
    if (still_default_pvid(rcu_dereference_protected(br->vlgrp), pvid))
        (void)br_vlan_master_del(br, pvid);
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list))
        if (still_default_pvid(rcu_dereference_protected(p->vlgrp), pvid))
            (void)br_vlan_port_del(p, pvid);
    br->default_pvid = 0;
}

// A VLAN device stacked on the bridge whose carrier follows the bridge's ports.
bool is_bound_vlan_dev(const net_device* dev)
{
    return is_vlan_dev(dev) && (vlan_dev_state_of(dev)->flags & VLAN_FLAG_BRIDGE_BINDING);
}

struct bound_dev_search {
    u16 vid;
    net_device* found;
};

int match_bound_dev(net_device* dev, void* data)
{
    auto* s = static_cast<bound_dev_search*>(data);
    if (is_bound_vlan_dev(dev) && vlan_dev_vlan_id(dev) == s->vid) {
        s->found = dev;
        return 1;
    }
    return 0;
}

net_device* find_bound_dev(br_bridge* br, u16 vid)
{
    bound_dev_search s{vid, nullptr};
    rcu_read_lock();
    netdev_walk_all_upper_dev_rcu(br->dev, match_bound_dev, &s);
    rcu_read_unlock();
    return s.found;
}

bool port_dev_passes(const bridge_port* p)
{
    return (p->dev->flags & IFACE_UP) && netdev_oper_up(p->dev);
}

// Carrier of a bound device: the bridge has carrier and some port that is up carries its VLAN.
void br_vlan_bound_dev_carrier(br_bridge* br, net_device* vlan_dev)
{
    u16 vid = vlan_dev_vlan_id(vlan_dev);
    bool on = false;
    if (netdev_has_carrier(br->dev)) {
        for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list)) {
            if (br_vlan_entry_find(rcu_dereference_protected(p->vlgrp), vid) && port_dev_passes(p)) {
                on = true;
                break;
            }
        }
    }
    if (on)
        netif_carrier_on(vlan_dev);
    else
        netif_carrier_off(vlan_dev);
}

int update_bound_dev(net_device* dev, void* data)
{
    if (is_bound_vlan_dev(dev))
        br_vlan_bound_dev_carrier(static_cast<br_bridge*>(data), dev);
    return 0;
}

void update_all_bound_devs(br_bridge* br)
{
    rcu_read_lock();
    netdev_walk_all_upper_dev_rcu(br->dev, update_bound_dev, br);
    rcu_read_unlock();
}

int any_bound_dev(net_device* dev, void* data)
{
    return dev != data && is_bound_vlan_dev(dev);
}

void port_state_changed(bridge_port* p)
{
    br_bridge* br = p->br;
    br_vlan_table* vg = rcu_dereference_protected(p->vlgrp);
    if (!vg)
        return;
    const bool carries = port_dev_passes(p) && netdev_has_carrier(br->dev);
    for (br_vlan_entry* v : list_entries(&vg->vlan_list, &br_vlan_entry::vlist)) {
        net_device* dev = find_bound_dev(br, v->vid);
        if (!dev)
            continue;
        if (carries)
            netif_carrier_on(dev);
        else
            br_vlan_bound_dev_carrier(br, dev);
    }
}

}  // namespace

void br_group_fwd_mask_update(br_bridge* br)
{
    if (!br_opt_get(br, BROPT_VLAN_FILTERING) || br->vlan_protocol == ETH_TYPE_8021Q)
        br->group_fwd_mask_required = 0;
    else
        br->group_fwd_mask_required = u16(BR_GROUPFWD_8021AD & ~(1u << br->group_addr[5]));
}

int br_vlan_filtering_set(br_bridge* br, unsigned long on)
{
    ASSERT_RTNL();
    if (br_opt_get(br, BROPT_VLAN_FILTERING) == !!on)
        return 0;
    br_option_set(br, BROPT_VLAN_FILTERING, !!on);
    br_promisc_recompute(br);
    br_group_addr_update(br);
    br_group_fwd_mask_update(br);
    return 0;
}

int br_vlan_protocol_set(br_bridge* br, u16 proto)
{
    ASSERT_RTNL();
    if (proto != ETH_TYPE_8021Q && proto != ETH_TYPE_8021AD)
        return -EPROTONOSUPPORT;
    if (proto == br->vlan_protocol)
        return 0;

    const u16 old_be = cpu_to_be16(br->vlan_protocol);
    const u16 new_be = cpu_to_be16(proto);
    bridge_port* failed_port = nullptr;
    br_vlan_entry* failed_entry = nullptr;
    int err = 0;

    // The port devices' receive filters take the new protocol before the bridge uses it.
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list)) {
        br_vlan_table* vg = rcu_dereference_protected(p->vlgrp);
        if (!vg)
            continue;
        for (br_vlan_entry* v : list_entries(&vg->vlan_list, &br_vlan_entry::vlist)) {
            err = vlan_vid_add(p->dev, new_be, v->vid);
            if (err) {
                failed_port = p;
                failed_entry = v;
                goto undo;
            }
        }
    }

    br->vlan_protocol = proto;
    br_group_addr_update(br);
    br_group_fwd_mask_update(br);
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list)) {
        br_vlan_table* vg = rcu_dereference_protected(p->vlgrp);
        if (!vg)
            continue;
        for (br_vlan_entry* v : list_entries(&vg->vlan_list, &br_vlan_entry::vlist))
            vlan_vid_del(p->dev, old_be, v->vid);
    }
    return 0;

undo:
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list)) {
        br_vlan_table* vg = rcu_dereference_protected(p->vlgrp);
        if (vg) {
            for (br_vlan_entry* v : list_entries(&vg->vlan_list, &br_vlan_entry::vlist)) {
                if (v == failed_entry)
                    break;
                vlan_vid_del(p->dev, new_be, v->vid);
            }
        }
        if (p == failed_port)
            break;
    }
    return err;
}

int br_vlan_counters_set(br_bridge* br, unsigned long on)
{
    if (on > 1)
        return -EINVAL;
    br_option_set(br, BROPT_VLAN_STATS_ENABLED, on != 0);
    return 0;
}

int br_vlan_counters_per_port_set(br_bridge* br, unsigned long on)
{
    if (on > 1)
        return -EINVAL;
    if (br_opt_get(br, BROPT_VLAN_STATS_PER_PORT) == (on != 0))
        return 0;
    // Entries keep the counters they were created with; switching under them would mix both.
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list)) {
        br_vlan_table* vg = rcu_dereference_protected(p->vlgrp);
        if (vg && vg->usable_count)
            return -EBUSY;
    }
    br_option_set(br, BROPT_VLAN_STATS_PER_PORT, on != 0);
    return 0;
}

int br_vlan_default_pvid_set(br_bridge* br, u16 pvid)
{
    ASSERT_RTNL();
    if (!pvid) {
        br_vlan_default_pvid_disable(br);
        return 0;
    }

    u32* changed = bitmap_zalloc(BR_MAX_PORTS, GFP_KERNEL);
    if (!changed)
        return -ENOMEM;

    const u16 old = br->default_pvid;
    bool flags_changed;
    int err = 0;

    // The new default goes everywhere first and the old one is removed only when all
    // additions worked: undoing then only removes entries, which cannot fail, so a failure
    // leaves every table as it was.
    br_vlan_table* bvg = rcu_dereference_protected(br->vlgrp);
    if ((!old || still_default_pvid(bvg, old)) && !has_usable(bvg, pvid)) {
        err = br_vlan_master_add(br, pvid, DEFAULT_MASTER_FLAGS, &flags_changed);
        if (err)
            goto out;
        set_bit(0, changed);
    }
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list)) {
        br_vlan_table* vg = rcu_dereference_protected(p->vlgrp);
        if ((old && !still_default_pvid(vg, old)) || br_vlan_entry_find(vg, pvid))
            continue;
        err = br_vlan_port_add(p, pvid, DEFAULT_PVID_FLAGS, &flags_changed);
        if (err)
            goto undo;
        set_bit(p->port_no, changed);
    }

    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list))
        if (old && test_bit(p->port_no, changed))
            (void)br_vlan_port_del(p, old);
    if (old && test_bit(0, changed))
        (void)br_vlan_master_del(br, old);
    br->default_pvid = pvid;
    goto out;

undo:
    for (bridge_port* p : list_entries_reverse(&br->port_list, &bridge_port::list)) {
        if (!test_bit(p->port_no, changed))
            continue;
        (void)br_vlan_port_del(p, pvid);
        if (old)
            (void)br_vlan_port_add(p, old, DEFAULT_PVID_FLAGS, &flags_changed);  // PVID back
    }
    if (test_bit(0, changed)) {
        (void)br_vlan_master_del(br, pvid);
        if (old)
            (void)br_vlan_master_add(br, old, DEFAULT_MASTER_FLAGS, &flags_changed);
    }
out:
    bitmap_free(changed);
    return err;
}

int br_vlan_default_pvid_store(br_bridge* br, unsigned long pvid)
{
    if (pvid >= BR_VLAN_N_VID - 1)
        return -EINVAL;
    if (pvid == br->default_pvid)
        return 0;
    if (br_opt_get(br, BROPT_VLAN_FILTERING)) {
        static bool told;
        if (!told) {
            told = true;
            pr_info("Please disable vlan filtering to change default_pvid\n");
        }
        return -EPERM;
    }
    return br_vlan_default_pvid_set(br, u16(pvid));
}

void br_vlan_bound_dev_update(bridge_port* p, u16 vid)
{
    br_bridge* br = p->br;
    if (!br_opt_get(br, BROPT_VLAN_BRIDGE_BINDING))
        return;
    if (net_device* dev = find_bound_dev(br, vid))
        br_vlan_bound_dev_carrier(br, dev);
}

int br_vlan_bridge_notify(net_device* dev, unsigned long event, void* info)
{
    br_bridge* br = br_from_dev(dev);
    bool changed;

    switch (event) {
    case NETDEV_REGISTER:
        if (!br->default_pvid)
            return 0;
        return br_vlan_master_add(br, br->default_pvid, DEFAULT_MASTER_FLAGS, &changed);
    case NETDEV_UNREGISTER:
        if (br->default_pvid)
            (void)br_vlan_master_del(br, br->default_pvid);
        return 0;
    case NETDEV_CHANGEUPPER: {
        auto* cu = static_cast<netdev_changeupper_info*>(info);
        net_device* upper = cu->upper_dev;
        if (!is_bound_vlan_dev(upper))
            return 0;
        if (cu->linking) {
            br_option_set(br, BROPT_VLAN_BRIDGE_BINDING, true);
            br_vlan_bound_dev_carrier(br, upper);
        } else {
            rcu_read_lock();
            bool others = netdev_walk_all_upper_dev_rcu(dev, any_bound_dev, upper) != 0;
            rcu_read_unlock();
            br_option_set(br, BROPT_VLAN_BRIDGE_BINDING, others);
        }
        return 0;
    }
    case NETDEV_UP:
    case NETDEV_CHANGE:
        if (br_opt_get(br, BROPT_VLAN_BRIDGE_BINDING))
            update_all_bound_devs(br);
        return 0;
    default:
        return 0;
    }
}

void br_vlan_port_notify(bridge_port* p, unsigned long event)
{
    if (!br_opt_get(p->br, BROPT_VLAN_BRIDGE_BINDING))
        return;
    switch (event) {
    case NETDEV_UP:
    case NETDEV_DOWN:
    case NETDEV_CHANGE:
        port_state_changed(p);
        break;
    default:
        break;
    }
}

}  // namespace varnu
