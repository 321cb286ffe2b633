// The always-present core of 802.1Q and 802.1ad: per lower device the VLAN ids in use (each
// reference-counted and programmed into the device's receive filter) and the table of VLAN
// devices stacked on it; the steering of a received tagged frame to its VLAN device; GRO
// through tags; and the lookups the bridge and drivers use.
//
// Writers hold RTNL. Readers on the receive path use RCU: a lower device's record is
// published only once it and its first id are complete, and is freed a grace period after
// it was unpublished; table slots are single pointer stores.
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/if_vlan.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Index of a tag protocol in the table; the callers only ever pass the two.
unsigned proto_index(u16 proto)
{
    if (proto == cpu_to_be16(ETH_TYPE_8021Q))
        return 0;
    if (proto == cpu_to_be16(ETH_TYPE_8021AD_VLAN))
        return 1;
    WARN(1, "8021q: bad VLAN protocol %04x\n", be16_to_cpu(proto));
    return 0;
}

bool filter_applies(const net_device* dev, u16 proto)
{
    if (proto == cpu_to_be16(ETH_TYPE_8021Q))
        return dev->features & DEV_FEAT_HW_VLAN_CTAG_FILTER;
    if (proto == cpu_to_be16(ETH_TYPE_8021AD_VLAN))
        return dev->features & DEV_FEAT_HW_VLAN_STAG_FILTER;
    return false;
}

int vlan_hw_filter_add(net_device* dev, u16 proto, u16 vid)
{
    if (!filter_applies(dev, proto))
        return 0;
    if (!netdev_present(dev))
        return -ENODEV;
    return dev->ops->vlan_rx_add_vid ? dev->ops->vlan_rx_add_vid(dev, proto, vid) : 0;
}

int vlan_hw_filter_kill(net_device* dev, u16 proto, u16 vid)
{
    if (!filter_applies(dev, proto))
        return 0;
    if (!netdev_present(dev))
        return -ENODEV;
    return dev->ops->vlan_rx_kill_vid ? dev->ops->vlan_rx_kill_vid(dev, proto, vid) : 0;
}

vlan_vid_entry* vid_find(vlan_lower_info* info, u16 proto, u16 vid)
{
    for (vlan_vid_entry* e : list_entries(&info->vid_list, &vlan_vid_entry::list))
        if (e->proto == proto && e->vid == vid)
            return e;
    return nullptr;
}

void vlan_info_free_deferred(rcu_head* head)
{
    vlan_lower_info* info = container_of(head, &vlan_lower_info::rcu);
    for (auto& row : info->table.blocks)
        for (net_device** block : row)
            kfree(block);
    kfree(info);
}

}  // namespace

net_device** vlan_table_slot(vlan_dev_table* table, u16 proto, u16 vid)
{
    vid &= VLAN_VID_MASK;
    net_device** block = table->blocks[proto_index(proto)][vid / VLAN_GROUP_BLOCK_LEN];
    return block ? &block[vid % VLAN_GROUP_BLOCK_LEN] : nullptr;
}

net_device* vlan_table_get(const vlan_dev_table* table, u16 proto, u16 vid)
{
    vid &= VLAN_VID_MASK;
    net_device** block = READ_ONCE(table->blocks[proto_index(proto)][vid / VLAN_GROUP_BLOCK_LEN]);
    return block ? READ_ONCE(block[vid % VLAN_GROUP_BLOCK_LEN]) : nullptr;
}

int vlan_vid_add(net_device* dev, u16 proto, u16 vid)
{
    ASSERT_RTNL();
    vlan_lower_info* info = rcu_dereference_protected(dev->vlan_info);
    bool fresh = false;
    if (!info) {
        info = static_cast<vlan_lower_info*>(kzalloc(sizeof(*info), GFP_KERNEL));
        if (!info)
            return -ENOMEM;
        info->lower = dev;
        list_init(&info->vid_list);
        fresh = true;
    }
    if (vlan_vid_entry* e = vid_find(info, proto, vid)) {
        e->refcount++;
        return 0;
    }
    auto* e = static_cast<vlan_vid_entry*>(kzalloc(sizeof(vlan_vid_entry), GFP_KERNEL));
    if (!e) {
        if (fresh)
            kfree(info);
        return -ENOMEM;
    }
    e->proto = proto;
    e->vid = vid;
    if (int err = vlan_hw_filter_add(dev, proto, vid)) {
        kfree(e);
        if (fresh)
            kfree(info);
        return err;
    }
    list_push_front(&e->list, &info->vid_list);
    info->vid_count++;
    e->refcount = 1;
    if (fresh)
        rcu_assign_pointer(dev->vlan_info, info);
    return 0;
}

void vlan_vid_del(net_device* dev, u16 proto, u16 vid)
{
    ASSERT_RTNL();
    vlan_lower_info* info = rcu_dereference_protected(dev->vlan_info);
    if (!info)
        return;
    vlan_vid_entry* e = vid_find(info, proto, vid);
    if (!e || --e->refcount)
        return;
    if (vlan_hw_filter_kill(dev, proto, vid))
        pr_warn("failed to kill vid %04x/%d for device %s\n", be16_to_cpu(proto), vid, dev->name);
    list_unlink(&e->list);
    kfree(e);
    if (--info->vid_count == 0) {
        RCU_INIT_POINTER(dev->vlan_info, nullptr);
        call_rcu(&info->rcu, vlan_info_free_deferred);
    }
}

int vlan_vids_add_by_dev(net_device* dev, const net_device* by_dev)
{
    ASSERT_RTNL();
    vlan_lower_info* info = rcu_dereference_protected(by_dev->vlan_info);
    if (!info)
        return 0;
    for (vlan_vid_entry* e : list_entries(&info->vid_list, &vlan_vid_entry::list)) {
        int err = vlan_vid_add(dev, e->proto, e->vid);
        if (!err)
            continue;
        // Undo, newest added first, back to the head of the list.
        for (list_head* l = e->list.prev; l != &info->vid_list; l = l->prev) {
            vlan_vid_entry* done = container_of(l, &vlan_vid_entry::list);
            vlan_vid_del(dev, done->proto, done->vid);
        }
        return err;
    }
    return 0;
}

void vlan_vids_del_by_dev(net_device* dev, const net_device* by_dev)
{
    ASSERT_RTNL();
    vlan_lower_info* info = rcu_dereference_protected(by_dev->vlan_info);
    if (!info)
        return;
    for (vlan_vid_entry* e : list_entries(&info->vid_list, &vlan_vid_entry::list))
        vlan_vid_del(dev, e->proto, e->vid);
}

int vlan_filter_push_vids(vlan_lower_info* info, u16 proto)
{
    net_device* dev = info->lower;
    for (vlan_vid_entry* e : list_entries(&info->vid_list, &vlan_vid_entry::list)) {
        if (e->proto != proto)
            continue;
        int err = vlan_hw_filter_add(dev, proto, e->vid);
        if (!err)
            continue;
        for (list_head* l = e->list.prev; l != &info->vid_list; l = l->prev) {
            vlan_vid_entry* done = container_of(l, &vlan_vid_entry::list);
            if (done->proto == proto)
                (void)vlan_hw_filter_kill(dev, proto, done->vid);
        }
        return err;
    }
    return 0;
}

void vlan_filter_drop_vids(vlan_lower_info* info, u16 proto)
{
    for (vlan_vid_entry* e : list_entries(&info->vid_list, &vlan_vid_entry::list))
        if (e->proto == proto)
            (void)vlan_hw_filter_kill(info->lower, proto, e->vid);
}

bool vlan_uses_dev(const net_device* dev)
{
    ASSERT_RTNL();
    vlan_lower_info* info = rcu_dereference_protected(dev->vlan_info);
    return info && info->table.nr_devices;
}

int vlan_for_each(net_device* dev, int (*action)(net_device* vlan_dev, int vid, void* data), void* data)
{
    ASSERT_RTNL();
    vlan_lower_info* info = rcu_dereference_protected(dev->vlan_info);
    if (!info)
        return 0;
    for (vlan_vid_entry* e : list_entries(&info->vid_list, &vlan_vid_entry::list)) {
        net_device* vdev = vlan_table_get(&info->table, e->proto, e->vid);
        if (!vdev)
            continue;
        if (int err = action(vdev, e->vid, data))
            return err;
    }
    return 0;
}

net_device* __vlan_find_dev_deep_rcu(net_device* dev, u16 proto, u16 vid)
{
    while (dev) {
        if (vlan_lower_info* info = rcu_dereference(dev->vlan_info))
            return vlan_table_get(&info->table, proto, vid);
        // A device enslaved to a master (a bond, a team) carries its master's VLANs.
        dev = netdev_master_upper_dev_get_rcu(dev);
    }
    return nullptr;
}

net_device* vlan_dev_real_dev(const net_device* dev)
{
    net_device* ret = vlan_dev_state_of(dev)->lower;
    while (is_vlan_dev(ret))
        ret = vlan_dev_state_of(ret)->lower;
    return ret;
}

u16 vlan_dev_vlan_id(const net_device* dev) { return vlan_dev_state_of(dev)->vlan_id; }
u16 vlan_dev_vlan_proto(const net_device* dev) { return vlan_dev_state_of(dev)->proto; }

skbuff* vlan_insert_tag_in_data(skbuff* skb, u16 proto, u16 tci, unsigned mac_len)
{
    unsigned headroom = skb_headroom(skb);
    if (headroom < VLAN_HLEN || skb_header_cloned(skb)) {
        unsigned delta = headroom < VLAN_HLEN ? (VLAN_HLEN - headroom + 63) & ~63u : 0;
        if (pskb_expand_head(skb, int(delta), 0, GFP_ATOMIC)) {
            kfree_skb(skb);
            return nullptr;
        }
    }
    skb_push(skb, VLAN_HLEN);
    // The addresses (and whatever precedes the type field) move to the front; the type stays.
    if (mac_len > 2)
        memmove(skb->data, skb->data + VLAN_HLEN, mac_len - 2);
    skb->hdr.mac_off = u16(skb->hdr.mac_off - VLAN_HLEN);
    u8* veth = skb->data + int(mac_len) - int(ETH_HEADER_LEN);
    if (mac_len >= 2)
        memcpy(veth + 12, &proto, 2);
    else
        memcpy(veth + 16, &skb->hdr.proto, 2);
    put_unaligned_be16(tci, veth + 14);
    return skb;
}

bool vlan_steer_rx(skbuff** pskb)
{
    skbuff* skb = *pskb;
    vlan_lower_info* info = rcu_dereference(skb->dev->vlan_info);
    if (!info)
        return false;
    u16 tci = skb->hdr.vlan_tag;
    u16 vid = tci & VLAN_VID_MASK;
    u16 proto = skb->hdr.vlan_tpid;
    if (proto != cpu_to_be16(ETH_TYPE_8021Q) && proto != cpu_to_be16(ETH_TYPE_8021AD_VLAN))
        return false;
    net_device* vdev = vlan_table_get(&info->table, proto, vid);
    if (!vdev)
        return false;
    if (skb_shared(skb)) {
        skbuff* n = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        *pskb = skb = n;
        if (!skb)
            return false;
    }
    if (unlikely(!(vdev->flags & IFACE_UP))) {
        kfree_skb(skb);
        *pskb = nullptr;
        return false;
    }
    skb->dev = vdev;
    vlan_dev_state* vs = vlan_dev_state_of(vdev);
    if (unlikely(skb->hdr.pkttype == PKT_OTHERHOST) && skb_mac_header_was_set(skb) &&
        ether_addr_equal(skb_mac_header(skb), vdev->dev_addr))
        skb->hdr.pkttype = PKT_HOST;
    if (!(vs->flags & VLAN_FLAG_REORDER_HDR) &&
        !(vdev->private_flags & (DEV_PRIV_MACVLAN_PORT | DEV_PRIV_BRIDGE_PORT))) {
        unsigned offset = unsigned(skb->data - skb_mac_header(skb));
        skb_push(skb, offset);
        skb = vlan_insert_tag_in_data(skb, proto, tci, skb->link_hdr_len);
        *pskb = skb;
        if (!skb)
            return false;
        skb_pull(skb, offset + VLAN_HLEN);
        skb->link_hdr_len = u16(skb->hdr.net_off - skb->hdr.mac_off);
    }
    skb->hdr.priority = vs->ingress_map[(tci >> VLAN_PRIO_SHIFT) & 7];
    skb->hdr.vlan_tagged = 0;
    skb->hdr.vlan_tag = 0;
    vlan_dev_counters* c = this_cpu_ptr(vs->counters);
    c->rx_packets++;
    c->rx_bytes += skb->len;
    if (skb->hdr.pkttype == PKT_MULTICAST)
        c->rx_multicast++;
    return true;
}

skbuff* vlan_offload_gro_merge(list_head* held, skbuff* skb)
{
    const u8* vh = static_cast<const u8*>(skb_gro_header(skb, VLAN_HLEN));
    if (!vh) {
        gro_cb(skb)->flush = 1;
        return nullptr;
    }
    // Held packets stay in the flow only with the same tag control and encapsulated type.
    return gro_receive_through(held, skb, vh, VLAN_HLEN, get_unaligned<u16>(vh + 2));
}

int vlan_offload_gro_finish(skbuff* skb, int nhoff)
{
    u16 type = get_unaligned<u16>(skb->data + nhoff + 2);
    int err = -ENOENT;
    rcu_read_lock();
    if (protocol_offload* po = gro_find_complete_by_type(type))
        err = po->gro_complete(skb, nhoff + int(VLAN_HLEN));
    rcu_read_unlock();
    return err;
}

namespace {
protocol_offload vlan_offloads[2] = {
    {.type = cpu_to_be16(ETH_TYPE_8021Q), .priority = 10, .gso_segment = nullptr,
     .gro_receive = vlan_offload_gro_merge, .gro_complete = vlan_offload_gro_finish, .list = {}},
    {.type = cpu_to_be16(ETH_TYPE_8021AD_VLAN), .priority = 10, .gso_segment = nullptr,
     .gro_receive = vlan_offload_gro_merge, .gro_complete = vlan_offload_gro_finish, .list = {}},
};
}  // namespace

int vlan_offload_register()
{
    for (protocol_offload& po : vlan_offloads)
        dev_add_offload(&po);
    return 0;
}

}  // namespace varnu
