// ARP decisions that read the device's IPv4 state: how a new entry resolves, what a
// solicitation says, whether a received packet is answered (for a local address or as a
// proxy), and how the table learns from what it hears.
//
// Everything here runs in bottom-half context; the IPv4 state is read under RCU.
#include <net/arp.h>

#include <net/ip_fib.h>
#include <net/route.h>
#include <uapi/varnu/in_route.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/string.h>

#include "arp_internal.h"

namespace varnu {

const neigh_resolver_ops arp_direct_neigh_ops = {
    .family = AF_INET,
    .solicit = nullptr,
    .report_unreachable = nullptr,
    .slow_output = neigh_direct_output,
    .fast_output = neigh_direct_output,
};

const neigh_resolver_ops arp_generic_neigh_ops = {
    .family = AF_INET,
    .solicit = arp_solicit_neigh,
    .report_unreachable = arp_report_unresolved,
    .slow_output = neigh_resolve_output,
    .fast_output = neigh_connected_output,
};

// Devices that cache headers still take the resolving output once connected: the cached
// header is filled on that path.
const neigh_resolver_ops arp_cached_neigh_ops = {
    .family = AF_INET,
    .solicit = arp_solicit_neigh,
    .report_unreachable = arp_report_unresolved,
    .slow_output = neigh_resolve_output,
    .fast_output = neigh_resolve_output,
};

namespace {

inline bool ipv4_multicast(u32 addr)
{
    return (be32_to_cpu(addr) & 0xf0000000) == 0xe0000000;
}
inline bool ipv4_loopback(u32 addr)
{
    return (be32_to_cpu(addr) & 0xff000000) == 0x7f000000;
}

// The IPv4 source address of a packet waiting for resolution (its network header).
u32 packet_source(const skbuff* skb)
{
    u32 saddr;
    memcpy(&saddr, skb_network_header(skb) + 12, 4);
    return saddr;
}

}  // namespace

// ---- entries ----

int arp_neigh_construct(neighbour* n)
{
    net_device* dev = n->netdev;
    // One entry serves every destination behind a loopback or point-to-point link.
    if (dev->flags & (IFACE_LOOPBACK | IFACE_POINTOPOINT))
        memset(n->key, 0, arp_tbl.key_len);
    u32 key;
    memcpy(&key, n->key, 4);

    rcu_read_lock();
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return -EINVAL;
    }
    n->addr_type = u8(inet_addr_type_dev_table(netdev_namespace(dev), dev, key));
    if (neigh_params* p = in_dev->arp_parameters) {
        // The table's own parameters, taken by the allocation, never reach zero here.
        atomic_dec(&n->params->refcount);
        atomic_inc(&p->refcount);
        n->params = p;
    }
    rcu_read_unlock();

    if (!dev->header_ops) {
        n->state = NUD_NO_RESOLVE;
        n->resolver_ops = &arp_direct_neigh_ops;
        n->output_fn = neigh_direct_output;
        return 0;
    }
    if (n->addr_type == RTN_MULTICAST) {
        n->state = NUD_NO_RESOLVE;
        (void)arp_multicast_map(key, n->lladdr, dev, 1);
    } else if (dev->flags & (IFACE_NOARP | IFACE_LOOPBACK)) {
        n->state = NUD_NO_RESOLVE;
        memcpy(n->lladdr, dev->dev_addr, dev->addr_len);
    } else if (n->addr_type == RTN_BROADCAST || (dev->flags & IFACE_POINTOPOINT)) {
        n->state = NUD_NO_RESOLVE;
        memcpy(n->lladdr, dev->broadcast, dev->addr_len);
    }
    n->resolver_ops = dev->header_ops->cache ? &arp_cached_neigh_ops : &arp_generic_neigh_ops;
    n->output_fn = (n->state & NUD_USABLE) ? n->resolver_ops->fast_output : n->resolver_ops->slow_output;
    return 0;
}

void arp_solicit_neigh(neighbour* n, skbuff* skb)
{
    net_device* dev = n->netdev;
    net_namespace* net = netdev_namespace(dev);
    u32 target;
    memcpy(&target, n->key, 4);

    u32 saddr = 0;
    rcu_read_lock();
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return;
    }
    switch (arp_conf_max(in_dev, IPV4_CONF_ARP_ANNOUNCE)) {
    case 1:
        // Only a source on the target's own subnet.
        if (skb) {
            u32 src = packet_source(skb);
            if (inet_addr_type_dev_table(net, dev, src) == RTN_LOCAL && inet_address_on_link(in_dev, target, src))
                saddr = src;
        }
        break;
    case 2:
        break;
    default:
        if (skb) {
            u32 src = packet_source(skb);
            if (inet_addr_type_dev_table(net, dev, src) == RTN_LOCAL)
                saddr = src;
        }
        break;
    }
    rcu_read_unlock();
    if (!saddr)
        saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);

    u8 unicast[MAX_ADDR_LEN_DEV];
    const u8* dest_hw = nullptr;
    int probes = atomic_read(&n->probes) - neigh_var(n->params, NEIGH_VAR_UCAST_SOLICIT);
    if (probes < 0) {
        // Reconfirming a known address: ask its owner directly.
        neigh_ha_snapshot(unicast, n, dev);
        dest_hw = unicast;
    } else if (probes - neigh_var(n->params, NEIGH_VAR_APP_SOLICIT) < 0) {
        neigh_app_ns(n);
        return;
    }

    dst* route = nullptr;
    if (skb && !(dev->private_flags & DEV_PRIV_XMIT_DST_RELEASE))
        route = skb_dst(skb);
    if (!(dev->flags & IFACE_NOARP))
        arp_send_with_dst(ARP_OP_REQUEST, ARP_ETHERTYPE, target, dev, saddr, dest_hw, dev->dev_addr, nullptr, route);
}

void arp_report_unresolved(neighbour*, skbuff* skb)
{
    dst* d = skb_dst(skb);
    if (d && d->family_ops && d->family_ops->link_failed)
        d->family_ops->link_failed(skb);
    kfree_skb(skb);
}

// ---- answering ----

bool arp_should_ignore(in_device* in_dev, u32 sip, u32 tip)
{
    net_namespace* net = netdev_namespace(in_dev->device);
    int scope;
    switch (arp_conf_max(in_dev, IPV4_CONF_ARP_IGNORE)) {
    case 0:
        return false;
    case 1:
        // Only for an address of the receiving device.
        sip = 0;
        scope = RT_SCOPE_HOST;
        break;
    case 2:
        // ... and on the sender's subnet.
        scope = RT_SCOPE_HOST;
        break;
    case 3:
        // Only for an address of link scope or wider, on any device.
        sip = 0;
        scope = RT_SCOPE_LINK;
        in_dev = nullptr;
        break;
    case 8:
        return true;
    default:
        return false;
    }
    return !inet_confirm_addr(net, in_dev, sip, tip, scope);
}

namespace {

// With arp_filter on, answer only when this device is the one a reply would leave by.
bool arp_filter_suppresses(net_namespace* net, u32 sip, u32 tip, net_device* dev)
{
    ipv4_flow fl{};
    fl.iif = 1;
    fl.daddr = sip;
    fl.saddr = tip;
    ipv4_route* rt = ip_route_output_key(net, &fl);
    if (IS_ERR_OR_NULL(rt))
        return true;
    bool other = rt->dst.netdev != dev;
    dst_release(&rt->dst);
    return other;
}

// Proxying between two devices of one medium would answer for hosts that hear the request
// themselves.
bool arp_medium_allows(in_device* in_dev, const net_device* route_dev)
{
    int here = in_dev_conf(in_dev, IPV4_CONF_MEDIUM_ID);
    if (here == 0)
        return true;
    if (here == -1)
        return false;
    in_device* out = in_dev_of(route_dev);
    int there = out ? in_dev_conf(out, IPV4_CONF_MEDIUM_ID) : -1;
    return there != here && there != -1;
}

void arp_reply(net_device* dev, u32 sip, u32 tip, const u8* sha, dst* reply_route)
{
    if (dev->flags & IFACE_NOARP)
        return;
    arp_send_with_dst(ARP_OP_REPLY, ARP_ETHERTYPE, sip, dev, tip, sha, dev->dev_addr, sha, reply_route);
}

int drop(skbuff* skb)
{
    kfree_skb(skb);
    return 1;
}
int consume(skbuff* skb)
{
    consume_skb(skb);
    return 0;
}

// The header fits the device: hardware type and protocol by the device type.
bool header_fits(const net_device* dev, u16 hw, u16 proto)
{
    switch (dev->type) {
    case ARP_HW_ETHER:
    case ARP_HW_IEEE802:
    case ARP_HW_FDDI:
        // Ethernet and IEEE 802 stations share one medium.
        return (hw == ARP_HW_ETHER || hw == ARP_HW_IEEE802) && proto == ARP_PROTO_IPV4;
    case ARP_HW_AX25:
        return proto == ARP_PROTO_AX25 && hw == ARP_HW_AX25;
    case ARP_HW_NETROM:
        return proto == ARP_PROTO_AX25 && hw == ARP_HW_NETROM;
    default:
        return proto == ARP_PROTO_IPV4 && hw == dev->type;
    }
}

// A request that the input route says is for a local address or, with forwarding, one we may
// answer for: 0 or 1 when handled (the packet is gone), -1 to go on to the table update.
int arp_answer_request(net_namespace* net, skbuff* skb, in_device* in_dev, u32 sip, u32 tip, const u8* sha)
{
    net_device* dev = skb->dev;
    if (ip_route_input_noref(skb, tip, sip, 0, dev) != 0)
        return -1;
    ipv4_route* rt = skb_route(skb);
    if (!rt)
        return -1;
    if (rt->route_type == RTN_LOCAL) {
        bool suppress = arp_should_ignore(in_dev, sip, tip) ||
                        (arp_conf_either(in_dev, IPV4_CONF_ARP_FILTER) && arp_filter_suppresses(net, sip, tip, dev));
        if (!suppress) {
            neighbour* n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
            if (n) {
                arp_reply(dev, sip, tip, sha, nullptr);
                neigh_release(n);
            }
        }
        return consume(skb);
    }
    if (!in_dev_conf(in_dev, IPV4_CONF_FORWARDING) || rt->route_type != RTN_UNICAST)
        return -1;
    net_device* out = rt->dst.netdev;
    bool proxy = (out != dev && arp_conf_either(in_dev, IPV4_CONF_PROXY_ARP) && arp_medium_allows(in_dev, out)) ||
                 (out == dev && sip != tip && in_dev_conf(in_dev, IPV4_CONF_PROXY_ARP_PVLAN)) ||
                 (out != dev && pneigh_lookup(&arp_tbl, net, &tip, dev, false));
    if (!proxy)
        return -1;
    if (neighbour* n = neigh_event_ns(&arp_tbl, sha, &sip, dev))
        neigh_release(n);
    neigh_params* params = in_dev->arp_parameters ? in_dev->arp_parameters : &arp_tbl.params;
    if ((neigh_proxy_cb_of(skb)->flags & 1) || skb->hdr.pkttype == PKT_HOST ||
        neigh_var(params, NEIGH_VAR_PROXY_DELAY) == 0) {
        arp_reply(dev, sip, tip, sha, nullptr);
        return consume(skb);
    }
    // Answer a little later, so that a host that owns the address answers first.
    pneigh_enqueue(&arp_tbl, params, skb);
    return 0;
}

// What the table learns from a packet that was not answered above.
void arp_learn(net_namespace* net, skbuff* skb, u16 op, u32 sip, u32 tip, const u8* sha, const u8* tha,
               in_device* in_dev)
{
    net_device* dev = skb->dev;
    neighbour* n = neigh_lookup(&arp_tbl, &sip, dev);
    bool accept = arp_conf_either(in_dev, IPV4_CONF_ARP_ACCEPT);
    bool gratuitous = false;
    if (n || accept) {
        constexpr unsigned UNKNOWN = ~0u;
        unsigned sender_type = UNKNOWN;
        gratuitous = sip == tip;
        if (gratuitous && op == ARP_OP_REPLY)
            gratuitous = tha && memcmp(tha, sha, dev->addr_len) == 0;
        if (gratuitous) {
            sender_type = inet_addr_type_dev_table(net, dev, sip);
            gratuitous = sender_type == RTN_UNICAST;
        }
        if (!n && accept) {
            bool unicast_reply = false;
            if (!gratuitous && op == ARP_OP_REPLY) {
                if (sender_type == UNKNOWN)
                    sender_type = inet_addr_type_dev_table(net, dev, sip);
                unicast_reply = sender_type == RTN_UNICAST;
            }
            if (gratuitous || unicast_reply) {
                n = __neigh_create(&arp_tbl, &sip, dev, true);
                if (IS_ERR(n))
                    n = nullptr;
            }
        }
    }
    if (!n)
        return;
    // A different answer within the lock time loses to the one already taken, unless the
    // owner itself announced it.
    bool override = gratuitous || time_after(jiffies, n->updated_at + unsigned(neigh_var(n->params, NEIGH_VAR_LOCKTIME)));
    u8 state = (op == ARP_OP_REPLY && skb->hdr.pkttype == PKT_HOST) ? NUD_CONFIRMED : NUD_UNCONFIRMED;
    (void)neigh_update(n, sha, state, override ? NEIGH_UPDATE_OVERRIDE : 0, 0);
    neigh_release(n);
}

int handle_locked(net_namespace* net, skbuff* skb)
{
    net_device* dev = skb->dev;
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return drop(skb);

    const unsigned hln = dev->addr_len;
    const auto* h = reinterpret_cast<const arp_header*>(skb_network_header(skb));
    if (!header_fits(dev, be16_to_cpu(h->hw_type), be16_to_cpu(h->proto_type)))
        return drop(skb);
    const u16 op = be16_to_cpu(h->op);
    if (op != ARP_OP_REQUEST && op != ARP_OP_REPLY)
        return drop(skb);

    const u8* p = reinterpret_cast<const u8*>(h + 1);
    const u8* sha = p;
    p += hln;
    u32 sip;
    memcpy(&sip, p, 4);
    p += 4;
    const u8* tha = nullptr;
    if (dev->type != ARP_HW_IEEE1394) {
        tha = p;
        p += hln;
    }
    u32 tip;
    memcpy(&tip, p, 4);

    if (ipv4_multicast(tip) || (ipv4_loopback(tip) && !arp_conf_either(in_dev, IPV4_CONF_ROUTE_LOCALNET)) ||
        (sip == tip && arp_conf_either(in_dev, IPV4_CONF_DROP_GRATUITOUS_ARP)))
        return drop(skb);
    // Frame-relay circuits have no station addresses: the circuit's own stands in.
    if (dev->type == ARP_HW_DLCI)
        sha = dev->broadcast;

    if (sip == 0) {
        // Duplicate address detection: answer for our address, learn nothing.
        if (op == ARP_OP_REQUEST && inet_addr_type_dev_table(net, dev, tip) == RTN_LOCAL &&
            !arp_should_ignore(in_dev, sip, tip))
            arp_reply(dev, sip, tip, sha, nullptr);
        return consume(skb);
    }
    if (op == ARP_OP_REQUEST) {
        int rc = arp_answer_request(net, skb, in_dev, sip, tip, sha);
        if (rc >= 0)
            return rc;
    }
    arp_learn(net, skb, op, sip, tip, sha, tha, in_dev);
    return consume(skb);
}

}  // namespace

int arp_handle_packet(net_namespace* net, sock*, skbuff* skb)
{
    rcu_read_lock();
    int rc = handle_locked(net, skb);
    rcu_read_unlock();
    return rc;
}

}  // namespace varnu
