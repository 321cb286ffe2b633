// ARP: the IPv4 neighbour table and its key callbacks, building and sending ARP packets, the
// receive path up to the checks that need no IPv4 state, the device events and start-up.
//
// The decisions that need the device's IPv4 state (which entry to create, whether and how to
// answer, proxying) are in arp_input.cpp; the ioctls in arp_ioctl.cpp; /proc/net/arp in
// arp_proc.cpp.
#include <net/arp.h>

#include <net/net_namespace.h>
#include <net/route.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/init.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/socket.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

#include "arp_internal.h"

namespace varnu {

// Ticks are 1/250 s.
neigh_table arp_tbl = {
    .family = AF_INET,
    .entry_size = 0,
    .key_len = 4,
    .protocol = cpu_to_be16(ARP_PROTO_IPV4),
    .hash = arp_neigh_hash,
    .key_equal = arp_neigh_key_match,
    .constructor = arp_neigh_construct,
    .proxy_constructor = nullptr,
    .proxy_destructor = nullptr,
    .proxy_redo = arp_proxy_requeue,
    .is_multicast = arp_key_is_multicast,
    .allow_add = nullptr,
    .id = "arp_cache",
    .params =
        {
            .reachable_time = 30 * 250,
            // In the order of neigh_var: the solicitation counts, then the times, then the
            // queue limits, the proxy delay and the lock time.
            .values = {3, 3, 0, 0, 1 * 250, 30 * 250, 5 * 250, 60 * 250, 180224, 64, 1 * 250, 200, 1 * 250},
        },
    .gc_interval = 30 * 250,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

// ---- keys ----

u32 arp_neigh_hash(const void* key, const net_device* dev, const u32* hash_rnd)
{
    u32 k;
    memcpy(&k, key, 4);
    return arp_hash_of(k, dev, hash_rnd);
}

bool arp_neigh_key_match(const neighbour* n, const void* key)
{
    return memcmp(n->key, key, 4) == 0;
}

int arp_key_is_multicast(const void* key)
{
    return (static_cast<const u8*>(key)[0] & 0xf0) == 0xe0;
}

// ---- multicast groups on the link ----

int arp_multicast_map(u32 addr, u8* hw_out, const net_device* dev, int dir)
{
    const u8* group = reinterpret_cast<const u8*>(&addr);
    switch (dev->type) {
    case ARP_HW_ETHER:
    case ARP_HW_IEEE802:
    case ARP_HW_FDDI:
        hw_out[0] = 0x01;
        hw_out[1] = 0x00;
        hw_out[2] = 0x5e;
        hw_out[3] = group[1] & 0x7f;
        hw_out[4] = group[2];
        hw_out[5] = group[3];
        return 0;
    case ARP_HW_INFINIBAND: {
        const u8* bc = dev->broadcast;
        const u8 head[10] = {0x00, 0xff, 0xff, 0xff, 0xff, u8(0x10 | (bc[5] & 0x0f)), 0x40, 0x1b, bc[8], bc[9]};
        memcpy(hw_out, head, sizeof(head));
        memset(hw_out + 10, 0, 6);
        hw_out[16] = group[0] & 0x0f;
        hw_out[17] = group[1];
        hw_out[18] = group[2];
        hw_out[19] = group[3];
        return 0;
    }
    case ARP_HW_IPGRE: {
        const u8* bc = dev->broadcast;
        bool any = bc[0] | bc[1] | bc[2] | bc[3];
        memcpy(hw_out, any ? bc : group, 4);
        return 0;
    }
    default:
        if (dir) {
            memcpy(hw_out, dev->broadcast, dev->addr_len);
            return 0;
        }
        return -EINVAL;
    }
}

// ---- building and sending ----

skbuff* arp_create(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw,
                   const u8* src_hw, const u8* target_hw)
{
    const unsigned hln = dev->addr_len;
    const unsigned len = arp_packet_len(dev->type, hln);
    // Room for the link header and whatever the device wants in front, in 16-byte steps.
    const unsigned head = ((dev->hard_header_len + dev->extra_headroom) & ~15u) + 16;
    skbuff* skb = alloc_skb(len + head + dev->extra_tailroom, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve_room(skb, head);
    skb_reset_network_header(skb);
    u8* p = skb_put(skb, len);
    skb->dev = dev;
    skb->hdr.proto = cpu_to_be16(ARP_ETHERTYPE);
    if (!src_hw)
        src_hw = dev->dev_addr;
    if (!dest_hw)
        dest_hw = dev->broadcast;
    if (dev->header_ops && dev->header_ops->create &&
        dev->header_ops->create(skb, dev, u16(ptype), dest_hw, src_hw, len) < 0) {
        kfree_skb(skb);
        return nullptr;
    }

    arp_header h;
    if (dev->type == ARP_HW_AX25) {
        h.hw_type = cpu_to_be16(ARP_HW_AX25);
        h.proto_type = cpu_to_be16(ARP_PROTO_AX25);
    } else {
        h.hw_type = cpu_to_be16(dev->type);
        h.proto_type = cpu_to_be16(ARP_PROTO_IPV4);
    }
    h.hw_len = u8(hln);
    h.proto_len = 4;
    h.op = cpu_to_be16(u16(type));
    memcpy(p, &h, sizeof(h));
    p += sizeof(h);
    memcpy(p, src_hw, hln);
    p += hln;
    memcpy(p, &src_ip, 4);
    p += 4;
    if (dev->type != ARP_HW_IEEE1394) {
        if (target_hw)
            memcpy(p, target_hw, hln);
        else
            memset(p, 0, hln);
        p += hln;
    }
    memcpy(p, &dest_ip, 4);
    return skb;
}

int arp_xmit_continue(net_namespace*, sock*, skbuff* skb)
{
    return dev_queue_xmit(skb);
}

void arp_xmit(skbuff* skb)
{
    net_device* dev = skb->dev;
    net_namespace* net = netdev_namespace(dev);
    if (nf_hook(NFPROTO_ARP, NF_ARP_OUT, net, nullptr, skb, nullptr, dev, arp_xmit_continue) == 1)
        (void)arp_xmit_continue(net, nullptr, skb);
}

void arp_send_with_dst(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw,
                       const u8* src_hw, const u8* target_hw, dst* route)
{
    skbuff* skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (!skb)
        return;
    if (route && dst_hold_safe(route))
        skb->dst_ref = reinterpret_cast<unsigned long>(route);
    arp_xmit(skb);
}

void arp_send(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw,
              const u8* src_hw, const u8* target_hw)
{
    if (dev->flags & IFACE_NOARP)
        return;
    arp_send_with_dst(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw, nullptr);
}

// ---- reception: what can be checked without IPv4 state ----

namespace {

// The packet type of a frame looped back to its sender.
constexpr unsigned PKT_LOOPED_BACK = 5;

int arp_handle_accepted(net_namespace* net, sock* sk, skbuff* skb)
{
    return arp_handle_packet(net, sk, skb);
}

}  // namespace

int arp_receive(skbuff* skb, net_device* dev, packet_handler*, net_device*)
{
    if ((dev->flags & IFACE_NOARP) || skb->hdr.pkttype == PKT_OTHERHOST || skb->hdr.pkttype == PKT_LOOPED_BACK) {
        consume_skb(skb);
        return 0;
    }
    if (skb_shared(skb)) {
        // Others still read this buffer: work on a clone of our own.
        skbuff* clone = skb_clone(skb, GFP_ATOMIC);
        if (!clone) {
            kfree_skb(skb);
            return 1;
        }
        consume_skb(skb);
        skb = clone;
    }
    if (!pskb_may_pull(skb, arp_packet_len(dev->type, dev->addr_len))) {
        kfree_skb(skb);
        return 1;
    }
    const auto* h = reinterpret_cast<const arp_header*>(skb_network_header(skb));
    if (h->hw_len != dev->addr_len || h->proto_len != 4) {
        kfree_skb(skb);
        return 1;
    }
    // The proxy queue keeps its bookkeeping here: nothing of an earlier layer may look like it.
    memset(skb->control, 0, sizeof(neigh_proxy_cb));
    net_namespace* net = netdev_namespace(dev);
    int rc = nf_hook(NFPROTO_ARP, NF_ARP_IN, net, nullptr, skb, dev, nullptr, arp_handle_accepted);
    if (rc == 1)
        return arp_handle_packet(net, nullptr, skb);
    return rc < 0 ? 1 : 0;
}

packet_handler arp_packet_handler = {
    .type = cpu_to_be16(ARP_ETHERTYPE),
    .ignore_outgoing = false,
    .dev = nullptr,
    .func = arp_receive,
    .list_func = nullptr,
    .id_match = nullptr,
    .owner_namespace = nullptr,
    .owner_socket = nullptr,
    .list = {},
};

// Packets that waited on the proxy queue are looked at again in their device's namespace; the
// queue marked them (control-area flag 1), which makes the answer go at once this time.
void arp_proxy_requeue(skbuff* skb)
{
    (void)arp_handle_packet(netdev_namespace(skb->dev), nullptr, skb);
}

// ---- device events ----

void arp_device_down(net_device* dev)
{
    neigh_ifdown(&arp_tbl, dev);
}

int arp_netdev_notify(notifier_block*, unsigned long event, void* info)
{
    net_device* dev = netdev_event_dev(info);
    switch (event) {
    case NETDEV_CHANGEADDR:
        neigh_changeaddr(&arp_tbl, dev);
        ipv4_bump_route_generation(netdev_namespace(dev));
        break;
    case NETDEV_CHANGE: {
        auto* change = static_cast<netdev_change_info*>(info);
        if (change->flags_changed & IFACE_NOARP)
            neigh_changeaddr(&arp_tbl, dev);
        if (!netdev_has_carrier(dev))
            neigh_carrier_down(&arp_tbl, dev);
        break;
    }
    default:
        break;
    }
    return NOTIFY_DONE;
}

notifier_block arp_netdev_notifier = {
    .notifier_call = arp_netdev_notify,
    .next = nullptr,
    .priority = 0,
};

// ---- start-up ----

int arp_init()
{
    neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
    dev_add_pack(&arp_packet_handler);
    int err = register_pernet_subsys(&arp_pernet_ops);
    if (err)
        return err;
    err = neigh_sysctl_register(nullptr, &arp_tbl.params, nullptr);
    if (err)
        return err;
    return register_netdevice_notifier(&arp_netdev_notifier);
}

}  // namespace varnu
