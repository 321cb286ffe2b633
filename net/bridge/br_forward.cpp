// The bridge's output side: one frame to one port, flooding, multicast delivery to group
// members and router ports, and the bridge device's transmit operation (frames the host
// sends through the bridge).
//
// Every frame reaches its recipients with one clone fewer than there are recipients: the
// walks keep the previous candidate and hand it a clone only once a later one turns up, so
// the last recipient gets the frame itself. Runs inside a read-side section (receive
// softirq, or transmit with bottom halves off); clones and copies never sleep.
#include "br_private.h"

#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/netdev_path.h>
#include <varnu/netfilter.h>
#include <varnu/percpu.h>
#include <varnu/string.h>

namespace varnu {

const nf_br_hooks* nf_br_ops;

namespace {

constexpr u8 IPPROTO_ICMPV6_NUM = 58;
constexpr unsigned ND_PULL_LEN = 40 + 24;

bool is_vlan_proto(u16 be)
{
    return be == cpu_to_be16(ETH_TYPE_8021Q) || be == cpu_to_be16(ETH_TYPE_8021AD);
}

// May the frame leave through `p`?
bool should_deliver(const bridge_port* p, const skbuff* skb)
{
    return ((p->flags & BR_HAIRPIN_MODE) || skb->dev != p->dev) &&
           (!br_vlan_filtered(skb) || br_vlan_egress_allowed(rcu_dereference(p->vlgrp), skb)) &&
           p->state == BR_STATE_FORWARDING &&
           !((BR_INPUT_SKB_CB(const_cast<skbuff*>(skb))->flags & BR_CB_SRC_PORT_ISOLATED) && (p->flags & BR_ISOLATED));
}

void br_forward_one(const bridge_port* to, skbuff* skb, bool local_orig)
{
    net_device* indev = skb->dev;
    if (br_vlan_filtered(skb)) {
        skb = br_vlan_egress_prepare(to->br, to, rcu_dereference(to->vlgrp), skb);
        if (!skb)
            return;
    }
    skb->dev = to->dev;
    unsigned hook;
    net_namespace* net;
    if (!local_orig) {
        // An aggregate of large-receive offload cannot leave as it is.
        if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
            __skb_warn_lro_forwarding(skb);
            kfree_skb(skb);
            return;
        }
        if (skb->hdr.ip_summed == CSUM_COMPLETE)
            skb->hdr.ip_summed = CSUM_NONE;
        hook = NF_BR_FORWARD;
        net = netdev_namespace(indev);
    } else {
        hook = NF_BR_LOCAL_OUT;
        net = netdev_namespace(skb->dev);
        indev = nullptr;
    }
    br_nf_hook(hook, net, nullptr, skb, indev, skb->dev, br_forward_finish);
}

int br_forward_clone(const bridge_port* to, skbuff* skb, bool local_orig)
{
    net_device* brdev = BR_INPUT_SKB_CB(skb)->brdev;
    skbuff* clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone) {
        atomic_inc(&brdev->tx_dropped);
        return -ENOMEM;
    }
    br_forward_one(to, clone, local_orig);
    return 0;
}

// The candidate step of the walks: `p` becomes the new previous candidate when the frame may
// leave through it, and the old one gets its clone. An error pointer ends the walk.
bridge_port* maybe_deliver(bridge_port* prev, bridge_port* p, skbuff* skb, bool local_orig)
{
    if (!should_deliver(p, skb))
        return prev;
    if (prev) {
        int err = br_forward_clone(prev, skb, local_orig);
        if (err)
            return static_cast<bridge_port*>(ERR_PTR(err));
    }
    br_mcast_count(p->br, p, skb, BR_INPUT_SKB_CB(skb)->igmp, BR_MCAST_DIR_TX);
    return p;
}

// The end of a walk: the last candidate gets the frame itself (a clone when the caller still
// delivers it locally); without one the frame is freed unless the caller keeps it.
void finish_walk(bridge_port* prev, skbuff* skb, bool local_rcv, bool local_orig)
{
    if (IS_ERR_OR_NULL(prev)) {
        if (!local_rcv)
            kfree_skb(skb);
        return;
    }
    if (local_rcv)
        (void)br_forward_clone(prev, skb, local_orig);
    else
        br_forward_one(prev, skb, local_orig);
}

// A multicast-to-unicast copy for one host behind `p`.
void deliver_to_host(bridge_port* p, skbuff* skb, const u8* addr, bool local_orig)
{
    if (!should_deliver(p, skb))
        return;
    // Never back to the host that sent it.
    if (skb->dev == p->dev && br_addr_equal(addr, br_eth_hdr(skb)->h_source))
        return;
    net_device* brdev = BR_INPUT_SKB_CB(skb)->brdev;
    skbuff* copy = skb_copy(skb, GFP_ATOMIC);
    if (!copy) {
        atomic_inc(&brdev->tx_dropped);
        return;
    }
    if (!is_broadcast_ether_addr(addr))
        memcpy(br_eth_hdr(copy)->h_dest, addr, ETH_ADDR_LEN);
    br_forward_one(p, copy, local_orig);
}

void nd_check(skbuff* skb, br_bridge* br, u16 vid)
{
    if (!pskb_may_pull(skb, ND_PULL_LEN) || skb->data[6] != IPPROTO_ICMPV6_NUM)
        return;
    u8 buf[24];
    if (const void* msg = br_nd_msg_get(skb, buf))
        br_nd_suppress(skb, br, vid, nullptr, msg);
}

}  // namespace

void br_forward(const bridge_port* to, skbuff* skb, bool local_rcv, bool local_orig)
{
    if (to) {
        // A port without carrier hands its traffic to its backup port.
        if (const bridge_port* backup = rcu_dereference(to->backup_port); backup && !netdev_has_carrier(to->dev))
            to = backup;
        if (should_deliver(to, skb)) {
            if (local_rcv)
                (void)br_forward_clone(to, skb, local_orig);
            else
                br_forward_one(to, skb, local_orig);
            return;
        }
    }
    if (!local_rcv)
        kfree_skb(skb);
}

int br_forward_finish(net_namespace* net, sock* sk, skbuff* skb)
{
    skb->stamp = 0;
    br_nf_hook(NF_BR_POST_ROUTING, net, sk, skb, nullptr, skb->dev, br_dev_queue_push_xmit);
    return 0;
}

int br_dev_queue_push_xmit(net_namespace*, sock*, skbuff* skb)
{
    skb_push(skb, ETH_HEADER_LEN);
    if (!is_skb_forwardable(skb->dev, skb))
        goto drop;
    br_drop_fake_rtable(skb);
    if (skb->hdr.ip_summed == CSUM_PARTIAL && is_vlan_proto(skb->hdr.proto)) {
        // The checksum offload must find the network header behind every tag.
        int depth;
        if (!skb_protocol_below_vlan(skb, &depth))
            goto drop;
        skb_set_network_header(skb, depth);
    }
    (void)dev_queue_xmit(skb);
    return 0;
drop:
    kfree_skb(skb);
    return 0;
}

void br_flood_ports(br_bridge* br, skbuff* skb, br_pkt_type pkt_type, bool local_rcv, bool local_orig)
{
    const bool from_bridge = skb->dev == br->dev;
    const bool proxy_replied = BR_INPUT_SKB_CB(skb)->flags & BR_CB_PROXY_REPLIED;
    bridge_port* prev = nullptr;
    for (bridge_port* p : list_entries_rcu(&br->port_list, &bridge_port::list)) {
        u32 flags = READ_ONCE(p->flags);
        switch (pkt_type) {
        case BR_PKT_UNICAST:
            if (!(flags & BR_FLOOD))
                continue;
            break;
        case BR_PKT_MULTICAST:
            if (!(flags & BR_MCAST_FLOOD) && !from_bridge)
                continue;
            break;
        case BR_PKT_BROADCAST:
            if (!(flags & BR_BCAST_FLOOD) && !from_bridge)
                continue;
            break;
        }
        // A proxying port answers for its hosts; they need no copy.
        if (flags & BR_PROXYARP)
            continue;
        if ((flags & (BR_PROXYARP_WIFI | BR_NEIGH_SUPPRESS)) && proxy_replied)
            continue;
        prev = maybe_deliver(prev, p, skb, local_orig);
        if (IS_ERR(prev))
            break;
    }
    finish_walk(prev, skb, local_rcv, local_orig);
}

void br_mcast_flood_ports(br_mc_group* mdst, skbuff* skb, bool local_rcv, bool local_orig)
{
    br_bridge* br = br_from_dev(BR_INPUT_SKB_CB(skb)->brdev);
    br_port_group* pg = mdst ? rcu_dereference(mdst->ports) : nullptr;
    hlist_link* rp = rcu_dereference(br->router_list.first);
    bridge_port* prev = nullptr;
    // Both lists are ordered by descending port record address: a merge visits each port once.
    while (pg || rp) {
        bridge_port* lport = pg ? pg->port : nullptr;
        bridge_port* rport = rp ? container_of(rp, &bridge_port::rlist) : nullptr;
        auto la = reinterpret_cast<uintptr_t>(lport);
        auto ra = reinterpret_cast<uintptr_t>(rport);
        if (la > ra && (lport->flags & BR_MULTICAST_TO_UNICAST)) {
            deliver_to_host(lport, skb, pg->eth_addr, local_orig);
        } else {
            prev = maybe_deliver(prev, la > ra ? lport : rport, skb, local_orig);
            if (IS_ERR(prev))
                break;
        }
        if (la >= ra)
            pg = rcu_dereference(pg->next);
        if (la <= ra)
            rp = rcu_dereference(rp->next);
    }
    finish_walk(prev, skb, local_rcv, local_orig);
}

int br_netdev_xmit(skbuff* skb, net_device* dev)
{
    br_bridge* br = br_from_dev(dev);
    memset(BR_INPUT_SKB_CB(skb), 0, sizeof(br_skb_cb));
    rcu_read_lock();
    if (const nf_br_hooks* ops = rcu_dereference(nf_br_ops); ops && ops->br_dev_xmit_hook(skb)) {
        rcu_read_unlock();
        return DEV_XMIT_SENT;
    }
    // A frame too short for its Ethernet header (a raw socket can hand one down) is dropped.
    if (unlikely(!pskb_may_pull(skb, ETH_HEADER_LEN))) {
        rcu_read_unlock();
        kfree_skb(skb);
        return DEV_XMIT_SENT;
    }
    br_count_tx(br, skb->len);
    BR_INPUT_SKB_CB(skb)->brdev = dev;
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HEADER_LEN);

    u16 vid = 0;
    if (br_vlan_ingress_admit(br, rcu_dereference(br->vlgrp), &skb, &vid)) {
        u16 proto = be16_to_cpu(br_eth_hdr(skb)->h_proto);
        if (br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED)) {
            if (proto == ETH_TYPE_ARP || proto == ETH_TYPE_RARP)
                br_arp_proxy_suppress(skb, br, vid, nullptr);
            else if (proto == ETH_TYPE_IPV6)
                nd_check(skb, br, vid);
        }
        const u8* dest = br_eth_hdr(skb)->h_dest;
        if (is_broadcast_ether_addr(dest)) {
            br_flood_ports(br, skb, BR_PKT_BROADCAST, false, true);
        } else if (is_multicast_ether_addr(dest)) {
            if (br_mcast_input(br, nullptr, skb, vid)) {
                kfree_skb(skb);
            } else {
                br_mc_group* mdst = br_mcast_fwd_lookup(br, skb, vid);
                if ((mdst || (BR_INPUT_SKB_CB(skb)->flags & BR_CB_ROUTERS_ONLY)) &&
                    br_mcast_querier_exists(br, br_eth_hdr(skb)->h_proto))
                    br_mcast_flood_ports(mdst, skb, false, true);
                else
                    br_flood_ports(br, skb, BR_PKT_MULTICAST, false, true);
            }
        } else if (bridge_fdb_entry* dst = br_fdb_lookup(br, dest, vid)) {
            // A local entry has no port: the frame is freed.
            br_forward(READ_ONCE(dst->dst), skb, false, true);
        } else {
            br_flood_ports(br, skb, BR_PKT_UNICAST, false, true);
        }
    }
    rcu_read_unlock();
    return DEV_XMIT_SENT;
}

}  // namespace varnu
