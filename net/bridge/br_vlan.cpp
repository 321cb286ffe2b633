// Bridge VLAN filtering: the VLAN tables of bridges and ports, admission of frames on ingress,
// the egress check and tagging, the learning check, and the exported VLAN queries.
//
// Every bridge and every port owns one `br_vlan_table`. A port entry always points at the
// master entry of the same VLAN in the bridge's table; that master entry exists as long as a
// port entry or the bridge itself (`BR_VLAN_F_BRIDGE_MEMBER`) uses it, and holds the counters
// and tunnel state the port entries share. Only usable entries (port entries, and master
// entries of which the bridge is a member) pass frames and own a local forwarding entry.
//
// Tables change under the routing-netlink lock; the packet path reads them inside read-side
// sections, so entries and tables are unlinked first and freed after a grace period.
#include "br_private.h"
#include <varnu/if_vlan.h>

#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/etherdevice.h>
#include <varnu/export.h>
#include <varnu/if_ether.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/rhashtable.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

const rht_params br_vlan_rht_params = {
    .nelem_hint = 3,
    .key_len = sizeof(u16),
    .key_offset = offsetof(br_vlan_entry, vid),
    .head_offset = offsetof(br_vlan_entry, vnode),
    .max_size = BR_VLAN_N_VID,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

bool entry_is_master(const br_vlan_entry* v) { return v->flags & BR_VLAN_F_MASTER; }

br_bridge* entry_bridge(const br_vlan_entry* v) { return entry_is_master(v) ? v->br : v->port->br; }

net_device* entry_owner_dev(const br_vlan_entry* v) { return entry_is_master(v) ? v->br->dev : v->port->dev; }

br_vlan_table* entry_table(const br_vlan_entry* v)
{
    return entry_is_master(v) ? rcu_dereference(v->br->vlgrp) : rcu_dereference(v->port->vlgrp);
}

void free_entry_rcu(rcu_head* head)
{
    br_vlan_entry* v = container_of(head, &br_vlan_entry::rcu);
    if (entry_is_master(v) || (v->priv_flags & BR_VLAN_PRIV_OWN_COUNTERS))
        free_percpu(v->counters);
    kfree(v);
}

// Drops one reference of a master entry; the last takes it out of the bridge's table.
void br_vlan_master_unref(br_vlan_entry* master)
{
    if (!atomic_dec_and_test(&master->refcnt))
        return;
    br_vlan_table* vg = rcu_dereference(master->br->vlgrp);
    (void)rhashtable_remove_fast(&vg->vlan_hash, &master->vnode, br_vlan_rht_params);
    list_unlink_rcu(&master->vlist);
    call_rcu(&master->rcu, free_entry_rcu);
}

// The local forwarding entry of the owner's address in the entry's VLAN.
int entry_fdb_add(br_vlan_entry* v)
{
    br_bridge* br = entry_bridge(v);
    bridge_port* p = entry_is_master(v) ? nullptr : v->port;
    return br_fdb_add_local(br, p, entry_owner_dev(v)->dev_addr, v->vid);
}

void entry_fdb_del(br_vlan_entry* v)
{
    br_bridge* br = entry_bridge(v);
    bridge_port* p = entry_is_master(v) ? nullptr : v->port;
    br_fdb_delete_local_if_owned(br, p, entry_owner_dev(v)->dev_addr, v->vid);
}

u16 vlan_proto_be(const br_bridge* br) { return cpu_to_be16(br->vlan_protocol); }

// Links the entry into the table's list keeping it in ascending VLAN order; additions are
// mostly in ascending order, so the walk starts at the tail.
void entry_list_add(br_vlan_table* vg, br_vlan_entry* v)
{
    list_head* pos = vg->vlan_list.prev;
    while (pos != &vg->vlan_list && v->vid < container_of(pos, &br_vlan_entry::vlist)->vid)
        pos = pos->prev;
    list_push_front_rcu(&v->vlist, pos);
}

void entry_counters_add(br_vlan_entry* v, unsigned len, bool rx)
{
    br_vlan_counters* c = this_cpu_ptr(v->counters);
    if (rx) {
        c->rx_bytes += len;
        c->rx_packets++;
    } else {
        c->tx_bytes += len;
        c->tx_packets++;
    }
}

// The bridge's entry of a VLAN as it was before a port request with `BR_VLAN_F_MASTER` made
// the bridge join: a port insertion that fails later puts it back.
struct master_before {
    bool member;
    u16 flags;
    u16 pvid;
};

master_before master_snapshot(br_bridge* br, u16 vid)
{
    br_vlan_table* vg = rcu_dereference_protected(br->vlgrp);
    const br_vlan_entry* m = br_vlan_entry_find(vg, vid);
    return {m && (m->flags & BR_VLAN_F_BRIDGE_MEMBER), m ? m->flags : u16(BR_VLAN_F_MASTER), vg->pvid};
}

void master_restore(br_bridge* br, br_vlan_entry* m, const master_before& was)
{
    br_vlan_table* vg = rcu_dereference_protected(br->vlgrp);
    vg->pvid = was.pvid;
    if (!was.member) {
        // The bridge joined in this request: it leaves again, and a master entry created for
        // it goes with its last reference.
        entry_fdb_del(m);
        vg->usable_count--;
        m->flags = u16(was.flags | BR_VLAN_F_MASTER);
        br_vlan_master_unref(m);
        return;
    }
    m->flags = was.flags;
}

// The insertion common to bridge and port entries. `flags` is the request.
int br_vlan_entry_insert(br_vlan_entry* v, u16 flags, bool* changed)
{
    br_vlan_entry* master = nullptr;
    br_bridge* br;
    net_device* dev;
    br_vlan_table* vg;
    bool bridge_added = false;
    bool master_changed = false;
    master_before was{};
    int err;

    if (entry_is_master(v)) {
        br = v->br;
        dev = br->dev;
        vg = rcu_dereference_protected(br->vlgrp);
    } else {
        br = v->port->br;
        dev = v->port->dev;
        vg = rcu_dereference_protected(v->port->vlgrp);
        err = vlan_vid_add(dev, vlan_proto_be(br), v->vid);
        if (err)
            return err;
        // The bridge joins this VLAN too when the request says so.
        if (flags & BR_VLAN_F_MASTER) {
            was = master_snapshot(br, v->vid);
            err = br_vlan_master_add(br, v->vid, u16(flags | BR_VLAN_F_BRIDGE_MEMBER), &master_changed);
            if (err)
                goto out_filt;
            bridge_added = true;
        }
        master = br_vlan_entry_find(rcu_dereference_protected(br->vlgrp), v->vid);
        if (master) {
            atomic_inc(&master->refcnt);
        } else {
            bool hidden_changed = false;
            if (br_vlan_master_add(br, v->vid, 0, &hidden_changed) == 0)
                master = br_vlan_entry_find(rcu_dereference_protected(br->vlgrp), v->vid);
            if (!master) {
                err = -ENOMEM;
                goto out_filt;
            }
            atomic_set(&master->refcnt, 1);
        }
        v->master = master;
        if (br_opt_get(br, BROPT_VLAN_STATS_PER_PORT)) {
            v->counters = alloc_percpu<br_vlan_counters>();
            if (!v->counters) {
                err = -ENOMEM;
                goto out_master;
            }
            v->priv_flags |= BR_VLAN_PRIV_OWN_COUNTERS;
        } else {
            v->counters = master->counters;
        }
    }

    if (br_vlan_entry_usable(v)) {
        err = entry_fdb_add(v);
        if (err) {
            pr_err("%s: failed insert local address into bridge forwarding table\n", br->dev->name);
            goto out_counters;
        }
        vg->usable_count++;
    }

    err = rhashtable_lookup_insert_fast(&vg->vlan_hash, &v->vnode, br_vlan_rht_params);
    if (err) {
        if (br_vlan_entry_usable(v)) {
            entry_fdb_del(v);
            vg->usable_count--;
        }
        goto out_counters;
    }

    entry_list_add(vg, v);
    br_vlan_entry_set_flags(v, flags);
    if (!entry_is_master(v))
        br_vlan_bound_dev_update(v->port, v->vid);
    if (master_changed)
        *changed = true;
    return 0;

out_counters:
    if (entry_is_master(v))
        return err;
    if (v->priv_flags & BR_VLAN_PRIV_OWN_COUNTERS) {
        free_percpu(v->counters);
        v->priv_flags &= u16(~BR_VLAN_PRIV_OWN_COUNTERS);
    }
    v->counters = nullptr;
out_master:
    br_vlan_master_unref(master);
    v->master = nullptr;
    if (bridge_added)
        master_restore(br, master, was);
out_filt:
    vlan_vid_del(dev, vlan_proto_be(br), v->vid);
    return err;
}

// Takes the entry out of its table; the master entry loses the reference this entry held.
void br_vlan_entry_remove(br_vlan_entry* v)
{
    br_vlan_table* vg = entry_table(v);
    br_bridge* br = entry_bridge(v);
    const bool master = entry_is_master(v);
    const bool member = br_vlan_entry_usable(v);

    if (vg->pvid == v->vid)
        vg->pvid = 0;
    if (!master)
        vlan_vid_del(v->port->dev, vlan_proto_be(br), v->vid);
    if (member) {
        v->flags &= u16(~BR_VLAN_F_BRIDGE_MEMBER);
        vg->usable_count--;
    }
    if (master) {
        // A hidden master entry is only the anchor of its port entries: their references
        // keep it, not the bridge.
        if (member)
            br_vlan_master_unref(v);
        return;
    }
    br_vlan_entry* anchor = v->master;
    if (v->tinfo.tunnel_id)
        br_vlan_tunnel_unmap(vg, v);
    (void)rhashtable_remove_fast(&vg->vlan_hash, &v->vnode, br_vlan_rht_params);
    list_unlink_rcu(&v->vlist);
    br_vlan_bound_dev_update(v->port, v->vid);
    call_rcu(&v->rcu, free_entry_rcu);
    br_vlan_master_unref(anchor);
}

void br_vlan_table_destroy(br_vlan_table* vg)
{
    rhashtable_destroy(&vg->vlan_hash);
    br_vlan_tunnel_table_fini(vg);
    kfree(vg);
}

br_vlan_table* br_vlan_table_create()
{
    auto* vg = static_cast<br_vlan_table*>(kzalloc(sizeof(br_vlan_table), GFP_KERNEL));
    if (!vg)
        return nullptr;
    if (rhashtable_init(&vg->vlan_hash, &br_vlan_rht_params)) {
        kfree(vg);
        return nullptr;
    }
    if (br_vlan_tunnel_table_init(vg)) {
        rhashtable_destroy(&vg->vlan_hash);
        kfree(vg);
        return nullptr;
    }
    list_init(&vg->vlan_list);
    return vg;
}

void br_vlan_table_flush(br_vlan_table* vg, br_vlan_table** slot)
{
    vg->pvid = 0;
    for (br_vlan_entry* v : list_entries_safe(&vg->vlan_list, &br_vlan_entry::vlist))
        br_vlan_entry_remove(v);
    rcu_assign_pointer(*slot, static_cast<br_vlan_table*>(nullptr));
    synchronize_rcu();
    br_vlan_table_destroy(vg);
}

// The table of a bridge or bridge port device, with its bridge; -EINVAL for other devices.
int dev_table(const net_device* dev, br_bridge** br, br_vlan_table** vg)
{
    if (netif_is_bridge_master(dev)) {
        *br = br_from_dev(dev);
        *vg = rcu_dereference((*br)->vlgrp);
        return 0;
    }
    if (bridge_port* p = br_port_get_rcu(dev); p && dev->rx_handler == br_rx_handler) {
        *br = p->br;
        *vg = rcu_dereference(p->vlgrp);
        return 0;
    }
    return -EINVAL;
}

#define BR_VLAN_ASSERT_RTNL()                                                                   \
    do {                                                                                        \
        if (unlikely(!rtnl_is_locked()))                                                        \
            WARN_ONCE(true, "RTNL: assertion failed at %s (%d)\n", "net/bridge/br_vlan", __LINE__); \
    } while (0)

}  // namespace

bool br_vlan_entry_usable(const br_vlan_entry* v)
{
    return !entry_is_master(v) || (v->flags & BR_VLAN_F_BRIDGE_MEMBER);
}

br_vlan_entry* br_vlan_entry_find(br_vlan_table* vg, u16 vid)
{
    if (!vg)
        return nullptr;
    return static_cast<br_vlan_entry*>(rhashtable_lookup(&vg->vlan_hash, &vid, br_vlan_rht_params));
}

bool br_vlan_entry_set_flags(br_vlan_entry* v, u16 flags)
{
    br_vlan_table* vg = entry_table(v);
    u16 old_flags = v->flags;
    bool pvid_moved = false;

    if (flags & BR_VLAN_F_PVID) {
        if (vg->pvid != v->vid) {
            vg->pvid = v->vid;
            pvid_moved = true;
        }
    } else if (vg->pvid == v->vid) {
        vg->pvid = 0;
        pvid_moved = true;
    }
    if (flags & BR_VLAN_F_UNTAGGED)
        v->flags |= BR_VLAN_F_UNTAGGED;
    else
        v->flags &= u16(~BR_VLAN_F_UNTAGGED);
    return pvid_moved || old_flags != v->flags;
}

int br_vlan_master_add(br_bridge* br, u16 vid, u16 flags, bool* changed)
{
    br_vlan_table* vg = rcu_dereference_protected(br->vlgrp);
    *changed = false;

    if (br_vlan_entry* v = br_vlan_entry_find(vg, vid)) {
        if (!(v->flags & BR_VLAN_F_BRIDGE_MEMBER)) {
            if (!(flags & BR_VLAN_F_BRIDGE_MEMBER))
                return -EINVAL;
            int err = br_fdb_add_local(br, nullptr, br->dev->dev_addr, vid);
            if (err) {
                pr_err("%s: failed to insert local address into bridge forwarding table\n", br->dev->name);
                return err;
            }
            atomic_inc(&v->refcnt);
            v->flags |= BR_VLAN_F_BRIDGE_MEMBER;
            vg->usable_count++;
            *changed = true;
        }
        if (br_vlan_entry_set_flags(v, flags))
            *changed = true;
        return 0;
    }

    auto* v = static_cast<br_vlan_entry*>(kzalloc(sizeof(br_vlan_entry), GFP_KERNEL));
    if (!v)
        return -ENOMEM;
    v->counters = alloc_percpu<br_vlan_counters>();
    if (!v->counters) {
        kfree(v);
        return -ENOMEM;
    }
    v->vid = vid;
    v->br = br;
    v->flags = u16((flags & ~BR_VLAN_F_PVID) | BR_VLAN_F_MASTER);
    if (flags & BR_VLAN_F_BRIDGE_MEMBER)
        atomic_set(&v->refcnt, 1);
    int err = br_vlan_entry_insert(v, flags, changed);
    if (err) {
        free_percpu(v->counters);
        kfree(v);
        return err;
    }
    *changed = true;
    return 0;
}

int br_vlan_port_add(bridge_port* p, u16 vid, u16 flags, bool* changed)
{
    br_vlan_table* vg = rcu_dereference_protected(p->vlgrp);
    *changed = false;

    if (br_vlan_entry* v = br_vlan_entry_find(vg, vid)) {
        *changed = br_vlan_entry_set_flags(v, flags);
        return 0;
    }
    auto* v = static_cast<br_vlan_entry*>(kzalloc(sizeof(br_vlan_entry), GFP_KERNEL));
    if (!v)
        return -ENOMEM;
    v->vid = vid;
    v->port = p;
    int err = br_vlan_entry_insert(v, flags, changed);
    if (err) {
        kfree(v);
        return err;
    }
    *changed = true;
    return 0;
}

int br_vlan_master_del(br_bridge* br, u16 vid)
{
    br_vlan_entry* v = br_vlan_entry_find(rcu_dereference_protected(br->vlgrp), vid);
    if (!v || !(v->flags & BR_VLAN_F_BRIDGE_MEMBER))
        return -ENOENT;
    br_fdb_delete_local_if_owned(br, nullptr, br->dev->dev_addr, vid);
    br_fdb_delete_port_entries(br, nullptr, vid, false);
    if (v->tinfo.tunnel_id)
        br_vlan_tunnel_unmap(rcu_dereference_protected(br->vlgrp), v);
    br_vlan_entry_remove(v);
    return 0;
}

int br_vlan_port_del(bridge_port* p, u16 vid)
{
    br_vlan_entry* v = br_vlan_entry_find(rcu_dereference_protected(p->vlgrp), vid);
    if (!v)
        return -ENOENT;
    br_fdb_delete_local_if_owned(p->br, p, p->dev->dev_addr, vid);
    br_fdb_delete_port_entries(p->br, p, vid, false);
    br_vlan_entry_remove(v);
    return 0;
}

int br_vlan_master_init(br_bridge* br)
{
    br_vlan_table* vg = br_vlan_table_create();
    if (!vg)
        return -ENOMEM;
    br->vlan_protocol = ETH_TYPE_8021Q;
    br->default_pvid = 1;
    rcu_assign_pointer(br->vlgrp, vg);
    return 0;
}

int br_vlan_port_init(bridge_port* p)
{
    br_vlan_table* vg = br_vlan_table_create();
    if (!vg)
        return -ENOMEM;
    rcu_assign_pointer(p->vlgrp, vg);
    if (u16 pvid = p->br->default_pvid) {
        bool changed;
        int err = br_vlan_port_add(p, pvid, BR_VLAN_F_PVID | BR_VLAN_F_UNTAGGED, &changed);
        if (err) {
            rcu_assign_pointer(p->vlgrp, static_cast<br_vlan_table*>(nullptr));
            synchronize_rcu();
            br_vlan_table_destroy(vg);
            return err;
        }
    }
    return 0;
}

void br_vlan_master_flush(br_bridge* br)
{
    ASSERT_RTNL();
    if (br_vlan_table* vg = rcu_dereference_protected(br->vlgrp))
        br_vlan_table_flush(vg, &br->vlgrp);
}

void br_vlan_port_flush(bridge_port* p)
{
    ASSERT_RTNL();
    if (br_vlan_table* vg = rcu_dereference_protected(p->vlgrp))
        br_vlan_table_flush(vg, &p->vlgrp);
}

void br_vlan_counters_sum(const br_vlan_entry* v, br_vlan_counters* out)
{
    memset(out, 0, sizeof(*out));
    // One processor: with bottom halves off the packet path cannot update a counter half-way
    // through our read of it.
    local_bh_disable();
    const br_vlan_counters* c = per_cpu_ptr(v->counters, 0);
    out->rx_bytes += c->rx_bytes;
    out->rx_packets += c->rx_packets;
    out->tx_bytes += c->tx_bytes;
    out->tx_packets += c->tx_packets;
    local_bh_enable();
}

bool br_vlan_ingress_admit(br_bridge* br, br_vlan_table* vg, skbuff** pskb, u16* vid)
{
    skbuff* skb = *pskb;
    br_skb_cb* cb = BR_INPUT_SKB_CB(skb);
    const u16 proto = vlan_proto_be(br);
    bool tagged;

    if (!br_opt_get(br, BROPT_VLAN_FILTERING)) {
        cb->flags &= u8(~BR_CB_VLAN_FILTERED);
        return true;
    }
    cb->flags |= BR_CB_VLAN_FILTERED;

    if (!skb->hdr.vlan_tagged && skb->hdr.proto == proto) {
        skb = skb_vlan_untag(skb);
        *pskb = skb;
        if (!skb)
            return false;
        cb = BR_INPUT_SKB_CB(skb);
    }

    if (skb->hdr.vlan_tagged) {
        *vid = skb->hdr.vlan_tag & 0x0fff;
        tagged = true;
        if (skb->hdr.vlan_tpid != proto) {
            // A tag of the other protocol is payload to this bridge: put it back into the
            // frame, which then enters as untagged.
            skb_push(skb, ETH_HEADER_LEN);
            if (skb_header_cloned(skb) || skb_headroom(skb) < 4) {
                int grow = skb_headroom(skb) < 4 ? int(4 - skb_headroom(skb)) : 0;
                if (pskb_expand_head(skb, grow, 0, GFP_ATOMIC)) {
                    kfree_skb(skb);
                    *pskb = nullptr;
                    return false;
                }
            }
            skb_push(skb, 4);
            memmove(skb->data, skb->data + 4, 2 * ETH_ADDR_LEN);
            memcpy(skb->data + 2 * ETH_ADDR_LEN, &skb->hdr.vlan_tpid, 2);
            put_unaligned_be16(skb->hdr.vlan_tag, skb->data + 2 * ETH_ADDR_LEN + 2);
            skb->hdr.proto = skb->hdr.vlan_tpid;
            skb_reset_mac_header(skb);
            skb_pull(skb, ETH_HEADER_LEN);
            skb->link_hdr_len = u16(skb->hdr.net_off - skb->hdr.mac_off);
            skb->hdr.vlan_tagged = 0;
            skb->hdr.vlan_tpid = 0;
            skb->hdr.vlan_tag = 0;
            *vid = 0;
            tagged = false;
        }
    } else {
        *vid = 0;
        tagged = false;
    }

    if (*vid == 0) {
        u16 pvid = vg ? vg->pvid : 0;
        if (!pvid) {
            kfree_skb(skb);
            *pskb = nullptr;
            return false;
        }
        if (!tagged) {
            skb->hdr.vlan_tpid = proto;
            skb->hdr.vlan_tag = pvid;
            skb->hdr.vlan_tagged = 1;
        } else {
            // Priority-tagged: the priority bits stay.
            skb->hdr.vlan_tag |= pvid;
        }
        *vid = pvid;
        if (!br_opt_get(br, BROPT_VLAN_STATS_ENABLED))
            return true;
    }

    br_vlan_entry* v = br_vlan_entry_find(vg, *vid);
    if (!v || !br_vlan_entry_usable(v)) {
        kfree_skb(skb);
        *pskb = nullptr;
        return false;
    }
    if (br_opt_get(br, BROPT_VLAN_STATS_ENABLED))
        entry_counters_add(v, skb->len, true);
    return true;
}

bool br_vlan_egress_allowed(const br_vlan_table* vg, const skbuff* skb)
{
    if (!(BR_INPUT_SKB_CB(const_cast<skbuff*>(skb))->flags & BR_CB_VLAN_FILTERED))
        return true;
    u16 vid = skb->hdr.vlan_tagged ? u16(skb->hdr.vlan_tag & 0x0fff) : 0;
    br_vlan_entry* v = br_vlan_entry_find(const_cast<br_vlan_table*>(vg), vid);  // a lookup only
    return v && br_vlan_entry_usable(v);
}

skbuff* br_vlan_egress_prepare(br_bridge* br, const bridge_port* p, br_vlan_table* vg, skbuff* skb)
{
    if (!(BR_INPUT_SKB_CB(skb)->flags & BR_CB_VLAN_FILTERED))
        return skb;
    u16 vid = skb->hdr.vlan_tagged ? u16(skb->hdr.vlan_tag & 0x0fff) : 0;
    br_vlan_entry* v = br_vlan_entry_find(vg, vid);
    if (!v || !br_vlan_entry_usable(v)) {
        // A promiscuous bridge device sees every VLAN.
        if ((br->dev->flags & IFACE_PROMISC) && skb->dev == br->dev)
            return skb;
        kfree_skb(skb);
        return nullptr;
    }
    if (br_opt_get(br, BROPT_VLAN_STATS_ENABLED))
        entry_counters_add(v, skb->len, false);
    if (v->flags & BR_VLAN_F_UNTAGGED)
        skb->hdr.vlan_tagged = 0;
    if (p && (p->flags & BR_VLAN_TUNNEL) && br_vlan_tunnel_egress(skb, v)) {
        kfree_skb(skb);
        return nullptr;
    }
    return skb;
}

bool br_vlan_learn_vid(const bridge_port* p, const skbuff* skb, u16* vid)
{
    br_bridge* br = p->br;
    if (!br_opt_get(br, BROPT_VLAN_FILTERING))
        return true;
    br_vlan_table* vg = rcu_dereference(p->vlgrp);
    if (!vg || !vg->usable_count)
        return false;
    *vid = 0;
    if (skb->hdr.vlan_tagged && skb->hdr.vlan_tpid == vlan_proto_be(br))
        *vid = skb->hdr.vlan_tag & 0x0fff;
    if (!*vid) {
        *vid = vg->pvid;
        return *vid != 0;
    }
    return br_vlan_entry_find(vg, *vid) != nullptr;
}

// ---- exported queries ----

bool br_vlan_enabled(const net_device* dev)
{
    br_bridge* br;
    br_vlan_table* vg;
    if (dev_table(dev, &br, &vg))
        return false;
    return br_opt_get(br, BROPT_VLAN_FILTERING);
}
EXPORT_SYMBOL(br_vlan_enabled);

int br_vlan_get_proto(const net_device* dev, u16* proto)
{
    br_bridge* br;
    br_vlan_table* vg;
    if (int err = dev_table(dev, &br, &vg))
        return err;
    *proto = br->vlan_protocol;
    return 0;
}
EXPORT_SYMBOL(br_vlan_get_proto);

int br_vlan_get_pvid_rcu(const net_device* dev, u16* pvid)
{
    br_bridge* br;
    br_vlan_table* vg;
    if (int err = dev_table(dev, &br, &vg))
        return err;
    *pvid = vg ? vg->pvid : 0;
    return 0;
}
EXPORT_SYMBOL(br_vlan_get_pvid_rcu);

int br_vlan_get_pvid(const net_device* dev, u16* pvid)
{
    BR_VLAN_ASSERT_RTNL();
    return br_vlan_get_pvid_rcu(dev, pvid);
}
EXPORT_SYMBOL(br_vlan_get_pvid);

int br_vlan_get_info(const net_device* dev, u16 vid, br_vlan_info* info)
{
    BR_VLAN_ASSERT_RTNL();
    br_bridge* br;
    br_vlan_table* vg;
    if (int err = dev_table(dev, &br, &vg))
        return err;
    br_vlan_entry* v = br_vlan_entry_find(vg, vid);
    if (!v)
        return -ENOENT;
    info->flags = v->flags;
    if (vg->pvid == vid)
        info->flags |= BR_VLAN_F_PVID;
    info->vid = vid;
    return 0;
}
EXPORT_SYMBOL(br_vlan_get_info);

}  // namespace varnu
