// ARP proxy and ARP/neighbour-discovery suppression: the bridge answers ARP requests and
// neighbour solicitations itself from the neighbour tables of the bridge device (or of the
// VLAN device above it for the frame's VLAN) instead of flooding them, and marks requests that
// must not reach neighbour-suppressing ports.
//
// Runs on the receive path (or the bridge device's transmit path) inside a read-side section;
// neighbour entries are counted and released before returning. The mark is the proxy-replied
// bit of the bridge's control block, which the flooding code reads.
#include "br_private.h"

#include <net/addrconf.h>
#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/etherdevice.h>
#include <varnu/if_ether.h>
#include <varnu/if_vlan.h>
#include <varnu/netdev_path.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u16 ARP_OP_RREQUEST = 3;  // reverse ARP
constexpr u16 ARP_OP_RREPLY = 4;
constexpr unsigned IPV6_HEADER_LEN = 40;
constexpr unsigned ND_MSG_LEN = 24;
constexpr unsigned ND_OPT_LLADDR_LEN = 8;

void mark_replied(skbuff* skb) { BR_INPUT_SKB_CB(skb)->flags |= BR_CB_PROXY_REPLIED; }

bool suppression_on(const br_bridge* br) { return br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED); }

// The PVID of the table a reply leaves through: the ingress port's, or the bridge's.
u16 reply_pvid(br_bridge* br, bridge_port* p)
{
    br_vlan_table* vg = p ? rcu_dereference(p->vlgrp) : rcu_dereference(br->vlgrp);
    return vg ? vg->pvid : 0;
}

void put_tag(skbuff* skb, u16 proto_be, u16 tci)
{
    skb->hdr.vlan_tpid = proto_be;
    skb->hdr.vlan_tag = tci;
    skb->hdr.vlan_tagged = 1;
}

// A reply built here for the bridge device itself enters the bridge device's receive path.
void deliver_to_bridge(skbuff* skb)
{
    skb_reset_mac_header(skb);
    skb_pull(skb, unsigned(skb_network_offset(skb)));
    skb->hdr.ip_summed = CSUM_UNNECESSARY;
    skb->hdr.pkttype = PKT_HOST;
    netif_rx_ni(skb);
}

// The device whose neighbour table answers: the VLAN device above the bridge for the frame's
// VLAN, or the bridge device itself for VLAN 0; none when that VLAN has no device.
net_device* lookup_device(br_bridge* br, const skbuff* skb, u16 vid)
{
    if (!vid)
        return br->dev;
    return __vlan_find_dev_deep_rcu(br->dev, skb->hdr.vlan_tpid, vid);
}

struct local_ip4_search {
    u32 addr;
};

int confirm_ip4(net_device* dev, void* data)
{
    auto* s = static_cast<local_ip4_search*>(data);
    in_device* in_dev = in_dev_of(dev);
    return in_dev && inet_confirm_addr(netdev_namespace(dev), in_dev, 0, s->addr, RT_SCOPE_HOST) ? 1 : 0;
}

bool is_local_ip4(net_device* dev, u32 addr)
{
    local_ip4_search s{addr};
    if (confirm_ip4(dev, &s))
        return true;
    return netdev_walk_all_upper_dev_rcu(dev, confirm_ip4, &s) != 0;
}

int confirm_ip6(net_device* dev, void* data)
{
    return ipv6_chk_addr(netdev_namespace(dev), static_cast<const in6_addr*>(data), dev, 0) ? 1 : 0;
}

bool is_local_ip6(net_device* dev, const in6_addr* addr)
{
    void* data = const_cast<in6_addr*>(addr);
    if (confirm_ip6(dev, data))
        return true;
    return netdev_walk_all_upper_dev_rcu(dev, confirm_ip6, data) != 0;
}

// The neighbour entry of `key` on `dev` when it is valid and its address is in the forwarding
// database in `vid` (held; *behind = the port it was learned on, none for a local entry);
// else none.
neighbour* known_neighbour(neigh_table* tbl, const void* key, net_device* dev, br_bridge* br, u16 vid,
                           bridge_port** behind)
{
    neighbour* n = neigh_lookup(tbl, key, dev);
    if (!n)
        return nullptr;
    if (n->state & NUD_USABLE) {
        if (bridge_fdb_entry* f = br_fdb_lookup(br, n->lladdr, vid)) {
            *behind = READ_ONCE(f->dst);
            return n;
        }
    }
    neigh_release(n);
    return nullptr;
}

// The tag control information a reply repeats: none for a frame outside any VLAN.
u16 frame_tci(const skbuff* skb, u16 vid) { return vid && skb->hdr.vlan_tagged ? skb->hdr.vlan_tag : 0; }

}  // namespace

void br_neigh_suppress_recompute(br_bridge* br)
{
    bool on = false;
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list)) {
        if (p->flags & BR_NEIGH_SUPPRESS) {
            on = true;
            break;
        }
    }
    br_option_set(br, BROPT_NEIGH_SUPPRESS_ENABLED, on);
}

void br_arp_reply_send(br_bridge* br, bridge_port* p, net_device* dev, u32 dest_ip, u32 src_ip,
                       const u8* dest_hw, const u8* src_hw, const u8* target_hw, u16 vlan_proto,
                       u16 vlan_tci)
{
    if (!vlan_tci) {
        arp_send(ARP_OP_REPLY, ARP_ETHERTYPE, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
        return;
    }
    skbuff* skb = arp_create(ARP_OP_REPLY, ARP_ETHERTYPE, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (!skb)
        return;
    if ((vlan_tci & 0x0fff) != reply_pvid(br, p))
        put_tag(skb, vlan_proto, vlan_tci);
    if (p)
        arp_xmit(skb);
    else
        deliver_to_bridge(skb);
}

void br_arp_proxy_suppress(skbuff* skb, br_bridge* br, u16 vid, bridge_port* p)
{
    net_device* dev = br->dev;
    BR_INPUT_SKB_CB(skb)->flags &= u8(~BR_CB_PROXY_REPLIED);

    if (dev->flags & IFACE_NOARP)
        return;
    if (!pskb_may_pull(skb, arp_packet_len(dev->type, dev->addr_len)))
        return;
    auto* arp = reinterpret_cast<const arp_header*>(skb->data);
    if (arp->proto_type != cpu_to_be16(ARP_PROTO_IPV4) || arp->hw_len != dev->addr_len || arp->proto_len != 4)
        return;

    const u8* sha = skb->data + sizeof(arp_header);
    const u8* at = sha + dev->addr_len;
    u32 sip, tip;
    memcpy(&sip, at, 4);
    at += 4;
    if (dev->type != ARP_HW_IEEE1394)
        at += dev->addr_len;
    memcpy(&tip, at, 4);
    const u32 tip_host = be32_to_cpu(tip);
    if ((tip_host >> 24) == 127 || (tip_host & 0xf0000000) == 0xe0000000)
        return;

    const u16 op = be16_to_cpu(arp->op);
    if (suppression_on(br)) {
        if (p && (p->flags & BR_NEIGH_SUPPRESS))
            return;
        // Address probes and gratuitous announcements stay off suppressing ports.
        if (op != ARP_OP_RREQUEST && op != ARP_OP_RREPLY && (sip == 0 || sip == tip)) {
            mark_replied(skb);
            return;
        }
    }
    if (op != ARP_OP_REQUEST)
        return;

    net_device* vlandev = lookup_device(br, skb, vid);
    if (!vlandev)
        return;
    if (suppression_on(br) && is_local_ip4(vlandev, tip)) {
        mark_replied(skb);
        return;
    }

    bridge_port* behind;
    neighbour* n = known_neighbour(&arp_tbl, &tip, vlandev, br, vid, &behind);
    if (!n)
        return;
    const bool reply = (p && (p->flags & BR_PROXYARP)) ||
                       (behind && (behind->flags & (BR_PROXYARP_WIFI | BR_NEIGH_SUPPRESS)));
    if (reply)
        br_arp_reply_send(br, p, skb->dev, sip, tip, sha, n->lladdr, sha, skb->hdr.vlan_tpid, frame_tci(skb, vid));
    if (reply || suppression_on(br))
        mark_replied(skb);
    neigh_release(n);
}

const void* br_nd_msg_get(skbuff* skb, void* to)
{
    auto* buf = static_cast<nd_msg*>(to);
    if (skb_copy_bits(skb, skb_network_offset(skb) + int(IPV6_HEADER_LEN), buf, int(ND_MSG_LEN)))
        return nullptr;
    if (buf->head.code != 0)
        return nullptr;
    if (buf->head.type != NDISC_NEIGHBOUR_SOLICITATION && buf->head.type != NDISC_NEIGHBOUR_ADVERTISEMENT)
        return nullptr;
    return buf;
}

void br_nd_reply_send(br_bridge* br, bridge_port* p, skbuff* request, neighbour* n, u16 vlan_proto,
                      u16 vlan_tci, const nd_msg* ns)
{
    net_device* dev = request->dev;
    const unsigned reserve = ((dev->hard_header_len + dev->extra_headroom) & ~15u) + 16;
    skbuff* reply = alloc_skb(reserve + IPV6_HEADER_LEN + ND_MSG_LEN + ND_OPT_LLADDR_LEN + dev->extra_tailroom,
                              GFP_ATOMIC);
    if (!reply)
        return;
    skb_reserve_room(reply, reserve);
    reply->hdr.proto = cpu_to_be16(ETH_TYPE_IPV6);
    reply->dev = dev;

    // The answer goes to the solicitation's source link-layer address when it names one.
    const u8* req_ip = skb_network_header(request);
    u8 dest[ETH_ADDR_LEN];
    memcpy(dest, skb_mac_header(request) + ETH_ADDR_LEN, ETH_ADDR_LEN);
    const int opt_off = skb_network_offset(request) + int(IPV6_HEADER_LEN + ND_MSG_LEN);
    const int opt_len = int(request->len) - opt_off;
    for (int i = 0; i + 1 < opt_len;) {
        u8 opt[2];
        if (skb_copy_bits(request, opt_off + i, opt, 2))
            break;
        if (!opt[1]) {
            kfree_skb(reply);
            return;
        }
        if (opt[0] == NDISC_OPT_SOURCE_LLADDR) {
            if (i + 2 + int(ETH_ADDR_LEN) <= opt_len && !skb_copy_bits(request, opt_off + i + 2, dest, ETH_ADDR_LEN))
                break;
        }
        i += int(opt[1]) << 3;
    }

    // Composed in an aligned buffer: behind the 14-byte link header the IPv6 fields are not.
    ipv6_hdr req6;
    memcpy(&req6, req_ip, sizeof(req6));
    struct {
        ipv6_hdr ip6;
        ndisc_icmp_head head;
        in6_addr target;
        u8 tlla[ND_OPT_LLADDR_LEN];
    } m;
    static_assert(sizeof(m) == IPV6_HEADER_LEN + ND_MSG_LEN + ND_OPT_LLADDR_LEN);
    memset(&m, 0, sizeof(m));
    m.ip6.ver_tc_flow = cpu_to_be32((6u << 28) | (be32_to_cpu(req6.ver_tc_flow) & 0x0f000000u));
    m.ip6.payload_len = cpu_to_be16(ND_MSG_LEN + ND_OPT_LLADDR_LEN);
    m.ip6.nexthdr = IPPROTO_ICMPV6;
    m.ip6.hop_limit = NDISC_HOP_LIMIT;
    m.ip6.saddr = ns->target;
    m.ip6.daddr = req6.saddr;
    m.head.type = NDISC_NEIGHBOUR_ADVERTISEMENT;
    u8 na_flags = NDISC_NA_SOLICITED | NDISC_NA_OVERRIDE;
    if (n->ntf_flags & NTF_IS_ROUTER)
        na_flags |= NDISC_NA_ROUTER;
    reinterpret_cast<u8*>(&m.head.word)[0] = na_flags;
    m.target = ns->target;
    m.tlla[0] = NDISC_OPT_TARGET_LLADDR;
    m.tlla[1] = 1;
    memcpy(&m.tlla[2], n->lladdr, ETH_ADDR_LEN);
    m.head.checksum = cpu_to_be16(csum_ipv6_magic(&m.ip6.saddr, &m.ip6.daddr, ND_MSG_LEN + ND_OPT_LLADDR_LEN,
                                                  IPPROTO_ICMPV6, csum_partial(&m.head, ND_MSG_LEN + ND_OPT_LLADDR_LEN, 0)));

    memcpy(skb_put(reply, sizeof(m)), &m, sizeof(m));
    skb_reset_network_header(reply);
    reply->hdr.trans_off = u16(reply->hdr.net_off + IPV6_HEADER_LEN);
    // The link header goes into the reserve in front.
    u8* eth = skb_push(reply, ETH_HEADER_LEN);
    skb_reset_mac_header(reply);
    memcpy(eth, dest, ETH_ADDR_LEN);
    memcpy(eth + ETH_ADDR_LEN, n->lladdr, ETH_ADDR_LEN);
    put_unaligned_be16(ETH_TYPE_IPV6, eth + 2 * ETH_ADDR_LEN);

    if (vlan_tci && (vlan_tci & 0x0fff) != reply_pvid(br, p))
        put_tag(reply, vlan_proto, vlan_tci);

    if (p)
        (void)dev_queue_xmit(reply);
    else
        deliver_to_bridge(reply);
}

void br_nd_suppress(skbuff* skb, br_bridge* br, u16 vid, bridge_port* p, const void* message)
{
    const auto* msg = static_cast<const nd_msg*>(message);
    BR_INPUT_SKB_CB(skb)->flags &= u8(~BR_CB_PROXY_REPLIED);
    if (p && (p->flags & BR_NEIGH_SUPPRESS))
        return;

    if (msg->head.type == NDISC_NEIGHBOUR_ADVERTISEMENT) {
        const u8 na_flags = reinterpret_cast<const u8*>(&msg->head.word)[0];
        if (!(na_flags & NDISC_NA_SOLICITED))
            mark_replied(skb);
        return;
    }
    if (msg->head.type != NDISC_NEIGHBOUR_SOLICITATION)
        return;

    ipv6_hdr ip6;
    memcpy(&ip6, skb_network_header(skb), sizeof(ip6));
    // Duplicate address detection: nobody may answer it for the owner.
    if (ipv6_addr_any(&ip6.saddr) || ipv6_addr_equal(&ip6.saddr, &ip6.daddr)) {
        mark_replied(skb);
        return;
    }

    net_device* vlandev = lookup_device(br, skb, vid);
    if (!vlandev)
        return;
    if (is_local_ip6(vlandev, &msg->target)) {
        mark_replied(skb);
        return;
    }

    bridge_port* behind;
    neighbour* n = known_neighbour(&nd_tbl, &msg->target, vlandev, br, vid, &behind);
    if (!n)
        return;
    const bool reply = behind && (behind->flags & BR_NEIGH_SUPPRESS);
    if (reply)
        br_nd_reply_send(br, p, skb, n, skb->hdr.vlan_tpid, frame_tci(skb, vid), msg);
    if (reply || suppression_on(br))
        mark_replied(skb);
    neigh_release(n);
}

}  // namespace varnu
