// The bridge's receive side: the handler every port device runs for its frames, link-local
// handling, the input decision (learn, deliver up, forward, flood) and the delivery to the
// bridge device itself.
//
// Everything here runs in the receive softirq inside a read-side section: ports, forwarding
// entries and groups are read without locks, and nothing sleeps.
#include "br_private.h"

#include <net/net_namespace.h>
#include <varnu/byteorder.h>
#include <varnu/etherdevice.h>
#include <varnu/jiffies.h>
#include <varnu/netdev_path.h>
#include <varnu/netfilter.h>
#include <varnu/percpu.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u16 ETH_TYPE_PAE_HOST = 0x888e;   // EAPOL
constexpr u8 IPPROTO_ICMPV6_NUM = 58;
constexpr unsigned ND_PULL_LEN = 40 + 24;  // IPv6 header and a neighbour-discovery message

// 01-80-C2-00-00-00 to 01-80-C2-00-00-0F.
bool is_link_local(const u8* a)
{
    return a[0] == 0x01 && a[1] == 0x80 && a[2] == 0xc2 && a[3] == 0 && a[4] == 0 && (a[5] & 0xf0) == 0;
}

void br_learn_link_local(bridge_port* p, skbuff* skb)
{
    br_bridge* br = p->br;
    u16 vid = 0;
    if ((p->flags & BR_LEARNING) && !br_opt_get(br, BROPT_NO_LINKLOCAL_LEARN) && br_vlan_learn_vid(p, skb, &vid))
        br_fdb_learn(br, p, br_eth_hdr(skb)->h_source, vid, false);
}

int br_link_local_finish(net_namespace*, sock*, skbuff* skb)
{
    bridge_port* p = br_port_get_rcu(skb->dev);
    if (p && p->state != BR_STATE_DISABLED)
        br_learn_link_local(p, skb);
    return 1;  // the frame goes on up through the port device
}

int br_deliver_to_stack(net_namespace*, sock*, skbuff* skb)
{
    br_drop_fake_rtable(skb);
    netif_receive_skb(skb);
    return 0;
}

// Pre-routing of a frame that is being bridged: the hooks one by one, where an accepting hook
// that marked the frame for brouting sends it up through the port device instead.
int br_prerouting(skbuff** pskb, skbuff* skb)
{
    net_namespace* net = netdev_namespace(skb->dev);
    const nf_hook_entries* e = rcu_dereference(net->nf.hooks_bridge[NF_BR_PRE_ROUTING]);
    if (likely(!e)) {
        br_handle_frame_finish(net, nullptr, skb);
        return RX_HANDLER_CONSUMED;
    }
    nf_hook_state state;
    nf_hook_state_init(&state, NF_BR_PRE_ROUTING, NFPROTO_BRIDGE, skb->dev, nullptr, nullptr, net,
                       br_handle_frame_finish);
    for (unsigned i = 0; i < e->num_hook_entries; i++) {
        unsigned verdict = e->hooks[i].hook(e->hooks[i].priv, skb, &state);
        switch (verdict & NF_VERDICT_MASK) {
        case NF_ACCEPT:
            if (BR_INPUT_SKB_CB(skb)->flags & BR_CB_NF_BROUTE) {
                *pskb = skb;
                return RX_HANDLER_PASS;
            }
            break;
        case NF_DROP:
            kfree_skb(skb);
            return RX_HANDLER_CONSUMED;
        case NF_QUEUE:
            if (nf_queue(skb, &state, i, verdict) == 1)
                break;
            return RX_HANDLER_CONSUMED;
        default:
            return RX_HANDLER_CONSUMED;  // stolen
        }
    }
    br_handle_frame_finish(net, nullptr, skb);
    return RX_HANDLER_CONSUMED;
}

// Neighbour suppression of an IPv6 neighbour solicitation or advertisement.
void br_nd_check(skbuff* skb, br_bridge* br, u16 vid, bridge_port* p)
{
    if (!pskb_may_pull(skb, ND_PULL_LEN) || skb->data[6] != IPPROTO_ICMPV6_NUM)
        return;
    u8 buf[24];
    if (const void* msg = br_nd_msg_get(skb, buf))
        br_nd_suppress(skb, br, vid, p, msg);
}

}  // namespace

int br_nf_hook(unsigned hook, net_namespace* net, sock* sk, skbuff* skb, net_device* in, net_device* out,
               int (*okfn)(net_namespace*, sock*, skbuff*))
{
    // Most bridges run without hooks: then a hook point costs one load.
    const nf_hook_entries* e = rcu_dereference(net->nf.hooks_bridge[hook]);
    if (likely(!e))
        return okfn(net, sk, skb);
    nf_hook_state state;
    nf_hook_state_init(&state, hook, NFPROTO_BRIDGE, in, out, sk, net, okfn);
    int ret = nf_hook_slow(skb, &state, e, 0);
    if (ret == 1)
        ret = okfn(net, sk, skb);
    return ret;
}

void br_drop_fake_rtable(skbuff* skb)
{
    const dst* d = skb_dst(skb);
    if (d && (d->flags & DST_FAKE_ROUTE))
        skb_dst_drop(skb);
}

bool br_mcast_querier_exists(const br_bridge* br, u16 proto)
{
    const br_mc_other_query* q;
    bool own;
    switch (be16_to_cpu(proto)) {
    case ETH_TYPE_IPV4:
        q = &br->ip4_other_query;
        own = br_opt_get(br, BROPT_MULTICAST_QUERIER);
        break;
    case ETH_TYPE_IPV6:
        q = &br->ip6_other_query;
        own = br_opt_get(br, BROPT_MULTICAST_QUERIER) && br_opt_get(br, BROPT_HAS_IPV6_ADDR);
        break;
    default:
        return false;
    }
    return time_after(jiffies, READ_ONCE(q->delay_time)) && (own || timer_pending(&q->timer));
}

bool br_mcast_is_router(const br_bridge* br)
{
    u8 mode = READ_ONCE(br->multicast_router);
    return mode == BR_MC_ROUTER_PERM ||
           (mode == BR_MC_ROUTER_TEMP_QUERY && timer_pending(&br->multicast_router_timer));
}

int br_deliver_local(skbuff* skb)
{
    net_device* indev = skb->dev;
    net_device* brdev = BR_INPUT_SKB_CB(skb)->brdev;
    br_bridge* br = br_from_dev(brdev);
    br_count_rx(br, skb->len);
    br_vlan_table* vg = rcu_dereference(br->vlgrp);
    if (!(brdev->flags & IFACE_PROMISC) && br_vlan_filtered(skb) && !br_vlan_egress_allowed(vg, skb)) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    skb->dev = brdev;
    if (br_vlan_filtered(skb)) {
        skb = br_vlan_egress_prepare(br, nullptr, vg, skb);
        if (!skb)
            return NET_RX_DROP;
    }
    br_mcast_count(br, nullptr, skb, BR_INPUT_SKB_CB(skb)->igmp, BR_MCAST_DIR_TX);
    return br_nf_hook(NF_BR_LOCAL_IN, netdev_namespace(indev), nullptr, skb, indev, nullptr, br_deliver_to_stack);
}

int br_handle_frame_finish(net_namespace*, sock*, skbuff* skb)
{
    bridge_port* p = br_port_get_rcu(skb->dev);
    if (!p || p->state == BR_STATE_DISABLED)
        goto drop;
    {
        br_bridge* br = p->br;
        u16 vid = 0;
        if (!br_vlan_ingress_admit(br, rcu_dereference(p->vlgrp), &skb, &vid))
            return 0;
        if (p->flags & BR_LEARNING)
            br_fdb_learn(br, p, br_eth_hdr(skb)->h_source, vid, false);

        bool local_rcv = br->dev->flags & IFACE_PROMISC;
        br_pkt_type pkt_type = BR_PKT_UNICAST;
        const u8* dest = br_eth_hdr(skb)->h_dest;
        if (is_multicast_ether_addr(dest)) {
            if (is_broadcast_ether_addr(dest)) {
                pkt_type = BR_PKT_BROADCAST;
                local_rcv = true;
            } else {
                pkt_type = BR_PKT_MULTICAST;
                if (br_mcast_input(br, p, skb, vid))
                    goto drop;
            }
        }
        br_skb_cb* cb = BR_INPUT_SKB_CB(skb);
        cb->brdev = br->dev;

        u16 proto = be16_to_cpu(skb->hdr.proto);
        if (proto == ETH_TYPE_PAE_HOST && !br->disable_eap_hack) {
            // Port authentication talks to this host only, whatever the port's state.
            br_deliver_local(skb);
            return 0;
        }
        if (p->state == BR_STATE_LEARNING)
            goto drop;  // a learning port only learns
        if (p->flags & BR_ISOLATED)
            cb->flags |= BR_CB_SRC_PORT_ISOLATED;
        if (proto == ETH_TYPE_ARP || proto == ETH_TYPE_RARP)
            br_arp_proxy_suppress(skb, br, vid, p);
        else if (proto == ETH_TYPE_IPV6 && br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED))
            br_nd_check(skb, br, vid, p);

        // Suppression may have pulled the head: read the address again.
        dest = br_eth_hdr(skb)->h_dest;
        switch (pkt_type) {
        case BR_PKT_UNICAST:
            if (bridge_fdb_entry* dst = br_fdb_lookup(br, dest, vid)) {
                if (READ_ONCE(dst->flags) & BR_FDB_LOCAL) {
                    br_deliver_local(skb);
                    return 0;
                }
                unsigned long now = jiffies;
                if (READ_ONCE(dst->used) != now)
                    WRITE_ONCE(dst->used, now);
                br_forward(READ_ONCE(dst->dst), skb, local_rcv, false);
            } else {
                br_flood_ports(br, skb, BR_PKT_UNICAST, local_rcv, false);
            }
            break;
        case BR_PKT_MULTICAST: {
            br_mc_group* mdst = br_mcast_fwd_lookup(br, skb, vid);
            if ((mdst || (cb->flags & BR_CB_ROUTERS_ONLY)) &&
                br_mcast_querier_exists(br, br_eth_hdr(skb)->h_proto)) {
                if ((mdst && READ_ONCE(mdst->host_joined)) || br_mcast_is_router(br)) {
                    local_rcv = true;
                    br->dev->stats.multicast++;
                }
                br_mcast_flood_ports(mdst, skb, local_rcv, false);
            } else {
                local_rcv = true;
                br->dev->stats.multicast++;
                br_flood_ports(br, skb, BR_PKT_MULTICAST, local_rcv, false);
            }
            break;
        }
        case BR_PKT_BROADCAST:
            br_flood_ports(br, skb, BR_PKT_BROADCAST, true, false);
            break;
        }
        if (local_rcv)
            br_deliver_local(skb);
        return 0;
    }
drop:
    kfree_skb(skb);
    return 0;
}

int br_rx_handler(skbuff** pskb)
{
    skbuff* skb = *pskb;
    if (unlikely(skb->hdr.pkttype == PKT_LOOPBACK))
        return RX_HANDLER_PASS;
    if (!is_valid_ether_addr(br_eth_hdr(skb)->h_source))
        goto drop;
    if (skb_shared(skb)) {
        skbuff* nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return RX_HANDLER_CONSUMED;
        skb = nskb;
    }
    memset(BR_INPUT_SKB_CB(skb), 0, sizeof(br_skb_cb));
    {
        bridge_port* p = br_port_get_rcu(skb->dev);
        if (!p)
            goto drop;
        br_bridge* br = p->br;
        if ((p->flags & BR_VLAN_TUNNEL) && br_vlan_tunnel_ingress(skb, p, rcu_dereference(p->vlgrp)))
            goto drop;

        const u8* dest = br_eth_hdr(skb)->h_dest;
        if (unlikely(is_link_local(dest))) {
            u16 fwd_mask = p->group_fwd_mask | br->group_fwd_mask_required;
            switch (dest[5]) {
            case 0x00:  // the bridge group address: spanning tree
                if (br->stp_state == BR_NO_STP || (fwd_mask & 1))
                    break;
                br_learn_link_local(p, skb);
                *pskb = skb;
                return RX_HANDLER_PASS;
            case 0x01:  // pause frames are never bridged
                goto drop;
            case 0x0e:  // LLDP
                fwd_mask |= br->group_fwd_mask;
                if (fwd_mask & (1u << 14))
                    break;
                br_learn_link_local(p, skb);
                *pskb = skb;
                return RX_HANDLER_PASS;
            default:
                fwd_mask |= br->group_fwd_mask;
                if (fwd_mask & (1u << dest[5]))
                    break;
                *pskb = skb;
                return br_nf_hook(NF_BR_LOCAL_IN, netdev_namespace(skb->dev), nullptr, skb, skb->dev, nullptr,
                                  br_link_local_finish) == 1
                           ? RX_HANDLER_PASS
                           : RX_HANDLER_CONSUMED;
            }
        }

        switch (p->state) {
        case BR_STATE_FORWARDING:
        case BR_STATE_LEARNING:
            if (br_addr_equal(br->dev->dev_addr, dest))
                skb->hdr.pkttype = PKT_HOST;
            return br_prerouting(pskb, skb);
        case BR_STATE_DISABLED:
            // Not bridged, but a frame for this host still goes up through the port device.
            if (br_addr_equal(br->dev->dev_addr, dest))
                skb->hdr.pkttype = PKT_HOST;
            *pskb = skb;
            return br_nf_hook(NF_BR_PRE_ROUTING, netdev_namespace(skb->dev), nullptr, skb, skb->dev, nullptr,
                              br_link_local_finish) == 1
                       ? RX_HANDLER_PASS
                       : RX_HANDLER_CONSUMED;
        default:
            goto drop;
        }
    }
drop:
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
}

}  // namespace varnu
