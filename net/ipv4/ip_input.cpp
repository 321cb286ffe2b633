// The IPv4 receive path: every frame the device layer hands up for EtherType 0x0800 is
// checked, passed through the pre-routing hook, routed, and sent on by its route's input
// operation. For local routes that operation is ip_deliver_local: reassembly, the local-in
// hook, raw sockets and the transport registered in inet_protos.
//
// Context: softirq of packet reception, under the RCU read side. The namespace's counters are
// touched only here and on other softirq paths of this processor, so plain adds are whole.
// Every packet rejected here is freed, with the counter that says why; drops return 1 to the
// device layer, local delivery returns 0 whatever happened inside it.
#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_rcv_list.h>
#include <net/nf_conntrack.h>
#include <net/protocol.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/xfrm_io.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/inet_utils.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

ip_rt_acct_record* ip_rt_acct;

namespace {

net_namespace* packet_namespace(const skbuff* skb) { return netdev_namespace(skb->dev); }

// One of the "all" block's or the device's value is enough (either may switch it on).
bool conf_any(net_namespace* n, const in_device* idev, int which)
{
    return (n->ipv4.conf_all && ipv4_conf_get(n->ipv4.conf_all, which)) || in_dev_conf(idev, which);
}
bool conf_both(net_namespace* n, const in_device* idev, int which)
{
    return n->ipv4.conf_all && ipv4_conf_get(n->ipv4.conf_all, which) && in_dev_conf(idev, which);
}

}  // namespace

// The IPsec input check of a packet delivered here (net/xfrm/xfrm_policy_check.cpp).
bool ip_input_policy_allows(sock* sk, const skbuff* skb)
{
    // The check may hand the packet to its transform type's reject step: the packet is the
    // caller's, only read by the check itself.
    return xfrm_policy_check(sk, XFRM_POLICY_IN, const_cast<skbuff*>(skb), AF_INET);
}

namespace {

// ip_receive_check_header's body, in line in the one-packet receive.
__always_inline skbuff* check_header_inline(skbuff* skb, net_namespace* n)
{
    // A promiscuous device saw a frame for another host: nothing for us, and not an error.
    if (skb->hdr.pkttype == PKT_OTHERHOST) {
        kfree_skb(skb);
        return nullptr;
    }
    ip_count(n, IP_CNT_IN_RECEIVES);
    ip_count_add(n, IP_CNT_IN_OCTETS, skb->len);

    if (skb_shared(skb)) {
        skbuff* copy = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!copy) {
            ip_count(n, IP_CNT_IN_DISCARDS);
            return nullptr;
        }
        skb = copy;
    }

    const ipv4_hdr* iph;
    unsigned ihl;
    u32 len;
    if (!pskb_may_pull(skb, IPV4_HDR_LEN))
        goto hdr_error;
    iph = ip_hdr(skb);
    ihl = iph->ihl();
    if (ihl < 5 || iph->version() != 4)
        goto hdr_error;
    {
        unsigned segs = skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
        ip_count_add(n, ip_counter(IP_CNT_IN_NO_ECT_PKTS + (iph->tos & IPTOS_ECN_MASK)), segs ? segs : 1);
    }
    if (!pskb_may_pull(skb, ihl * 4))
        goto hdr_error;
    iph = ip_hdr(skb);  // the pull may have moved the head
    if (ip_fast_csum(iph, ihl) != 0) {
        ip_count(n, IP_CNT_IN_CSUM_ERRORS);
        goto hdr_error;
    }
    len = be16_to_cpu(iph->tot_len);
    if (skb->len < len) {
        ip_count(n, IP_CNT_IN_TRUNCATED_PKTS);
        goto drop;
    }
    if (len < ihl * 4)
        goto hdr_error;
    // Link-layer padding beyond the datagram goes, with its share of a carried checksum.
    if (len < skb->len && pskb_trim_rcsum_slow(skb, len)) {
        ip_count(n, IP_CNT_IN_DISCARDS);
        goto drop;
    }
    iph = ip_hdr(skb);
    skb->hdr.trans_off = u16(skb->hdr.net_off + ihl * 4);
    {
        ipv4_skb_cb* cb = ipv4_cb(skb);
        s32 iif = skb->hdr.iif;  // the receive core's input interface
        memset(cb, 0, sizeof(*cb));
        cb->iif = iif;
    }
    if (skb->sk) {
        // An attached socket with nothing to release it would leak its charge.
        BUG_ON(!skb->destructor);
        skb_orphan(skb);
    }
    return skb;

hdr_error:
    ip_count(n, IP_CNT_IN_HDR_ERRORS);
drop:
    kfree_skb(skb);
    return nullptr;
}

}  // namespace

skbuff* ip_receive_check_header(skbuff* skb, net_namespace* n) { return check_header_inline(skb, n); }

namespace {

// ip_receive_route_packet's body, in line where a packet goes on after the pre-routing hook.
__always_inline int route_packet_inline(net_namespace* n, skbuff* skb, net_device* dev)
{
    const ipv4_hdr* iph = ip_hdr(skb);
    int err = 0;

    if (n->ipv4.sysctl_ip_early_demux && !skb_dst(skb) && !skb->sk && !ip_is_fragment(iph)) {
        const inet_protocol* ipprot = smp_load_acquire(&inet_protos[iph->protocol]);
        int (*demux)(skbuff*) = ipprot ? __atomic_load_n(&ipprot->early_demux, __ATOMIC_RELAXED) : nullptr;
        if (demux) {
            err = demux(skb);
            if (err)
                goto drop_error;
            iph = ip_hdr(skb);  // the routine may have moved the data
        }
    }

    if (!skb_dst(skb) || (skb_dst(skb)->flags & DST_IS_METADATA)) {
        err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, dev);
        if (err)
            goto drop_error;
    }

    {
        const dst* d = skb_dst(skb);
        if (d->class_id && ip_rt_acct) {
            ip_rt_acct_record* out = &ip_rt_acct[d->class_id & 0xff];
            ip_rt_acct_record* in = &ip_rt_acct[(d->class_id >> 16) & 0xff];
            out->o_packets++;
            out->o_bytes += skb->len;
            in->i_packets++;
            in->i_bytes += skb->len;
        }
    }

    if (iph->ihl() > 5) {
        // Options are filled in place: the header must be ours alone first.
        if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
            ip_count(n, IP_CNT_IN_DISCARDS);
            goto drop;
        }
        iph = ip_hdr(skb);
        ipv4_options* opt = &ipv4_cb(skb)->opt;
        opt->optlen = u8(iph->ihl() * 4 - IPV4_HDR_LEN);
        if (ip_options_compile(n, opt, skb)) {
            ip_count(n, IP_CNT_IN_HDR_ERRORS);
            goto drop;
        }
        if (opt->srr) {
            in_device* idev = in_dev_of(dev);
            if (idev) {
                if (!conf_both(n, idev, IPV4_CONF_ACCEPT_SOURCE_ROUTE)) {
                    if (conf_any(n, idev, IPV4_CONF_LOG_MARTIANS) && net_ratelimit())
                        pr_info("IPv4: source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
                    goto drop;
                }
            }
            if (ip_options_rcv_srr(skb, dev))
                goto drop;
        }
    }

    {
        const ipv4_route* rt = skb_route(skb);
        if (rt->route_type == RTN_MULTICAST) {
            ip_count(n, IP_CNT_IN_MCAST_PKTS);
            ip_count_add(n, IP_CNT_IN_MCAST_OCTETS, skb->len);
        } else if (rt->route_type == RTN_BROADCAST) {
            ip_count(n, IP_CNT_IN_BCAST_PKTS);
            ip_count_add(n, IP_CNT_IN_BCAST_OCTETS, skb->len);
        } else if (skb->hdr.pkttype == PKT_BROADCAST || skb->hdr.pkttype == PKT_MULTICAST) {
            // A unicast datagram in a link-level group frame: refused where asked.
            in_device* idev = in_dev_of(dev);
            if (idev && conf_any(n, idev, IPV4_CONF_DROP_UNICAST_IN_L2_MULTICAST))
                goto drop;
        }
    }
    return 0;

drop_error:
    if (err == -EXDEV)
        ext_count(n, EXT_CNT_IP_REVERSE_PATH_FILTER);
drop:
    kfree_skb(skb);
    return 1;
}

}  // namespace

int ip_receive_route_packet(net_namespace* n, skbuff* skb, net_device* dev) { return route_packet_inline(n, skb, dev); }

namespace {

// ip_deliver_local's body (defined below).
int deliver_local_inline(skbuff* skb);

// The routing step and the route's input, in line in both entries: a packet that passes the
// pre-routing hook goes on in the receive's own frame, and so does its local delivery.
__always_inline int receive_continue_inline(net_namespace* n, skbuff* skb)
{
    if (!skb)
        return 0;
    int ret = route_packet_inline(n, skb, skb->dev);
    if (ret == 1)
        return 1;
    int (*input)(skbuff*) = skb_dst(skb)->input_fn;
    return input == ip_deliver_local ? deliver_local_inline(skb) : input(skb);
}

}  // namespace

int ip_receive_continue(net_namespace* n, sock*, skbuff* skb) { return receive_continue_inline(n, skb); }

int ip_receive_packet(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev)
{
    net_namespace* n = netdev_namespace(dev);
    skb = check_header_inline(skb, n);
    if (!skb)
        return NET_RX_DROP;
    int ret = nf_hook(NFPROTO_IPV4, NF_INET_PRE_ROUTING, n, nullptr, skb, dev, nullptr, ip_receive_continue);
    if (ret == 1)
        return receive_continue_inline(n, skb);
    return ret;
}

namespace {

// Hands a run of packets that share a route to that route's input operation, in order.
void ip_dispatch_route_sublist(list_head* head)
{
    while (!list_empty(head)) {
        skbuff* skb = rcv_list_take_first(head);
        skb_dst(skb)->input_fn(skb);
    }
}

void ip_receive_sublist(list_head* head, net_device* dev, net_namespace* n)
{
    rcv_sublist_prerouting(head, NFPROTO_IPV4, dev, n, ip_receive_continue);
    rcv_sublist_routes(
        head, [n](skbuff* skb) { return ip_receive_route_packet(n, skb, skb->dev); }, ip_dispatch_route_sublist);
}

}  // namespace

void ip_receive_packet_list(list_head* head, packet_handler*, net_device*)
{
    rcv_list_by_device(
        head, [](skbuff* skb, net_device*, net_namespace* n) { return ip_receive_check_header(skb, n); },
        ip_receive_sublist);
}

void ip_deliver_to_protocol(net_namespace* n, skbuff* skb, int protocol)
{
    for (;;) {
        // Most protocols have no raw socket: the bucket's emptiness is tested here, without
        // the call that would test it.
        bool raw = !hlist_is_empty(&raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)]) &&
                   raw_deliver_local(skb, protocol) != 0;
        const inet_protocol* ipprot = smp_load_acquire(&inet_protos[protocol & 0xff]);
        if (ipprot) {
            if (!ipprot->no_policy) {
                if (!ip_input_policy_allows(nullptr, skb)) {
                    kfree_skb(skb);
                    return;
                }
                nf_reset_ct(skb);
            }
            int ret = ipprot->handler(skb);
            if (ret < 0) {
                protocol = -ret;  // the transport unwrapped another protocol's packet
                continue;
            }
            ip_count(n, IP_CNT_IN_DELIVERS);
            return;
        }
        if (raw) {
            ip_count(n, IP_CNT_IN_DELIVERS);
            consume_skb(skb);
            return;
        }
        if (ip_input_policy_allows(nullptr, skb)) {
            ip_count(n, IP_CNT_IN_UNKNOWN_PROTOS);
            __icmp_send(skb, ICMP_MSG_UNREACHABLE, ICMP_UNREACH_PROTOCOL, 0, &ipv4_cb(skb)->opt);
        }
        kfree_skb(skb);
        return;
    }
}
EXPORT_SYMBOL(ip_deliver_to_protocol);

namespace {

// The delivery of ip_deliver_to_protocol for the common packet, in line: no raw socket for
// its protocol and a handler that makes its own policy check. Anything else, and a packet
// the handler hands back for another protocol, takes the general delivery.
__always_inline void deliver_to_protocol_inline(net_namespace* n, skbuff* skb, int protocol)
{
    const inet_protocol* ipprot = smp_load_acquire(&inet_protos[protocol & 0xff]);
    if (!ipprot || !ipprot->no_policy || !hlist_is_empty(&raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)])) {
        ip_deliver_to_protocol(n, skb, protocol);
        return;
    }
    int ret = ipprot->handler(skb);
    if (ret < 0) {
        ip_deliver_to_protocol(n, skb, -ret);  // the transport unwrapped another protocol's packet
        return;
    }
    ip_count(n, IP_CNT_IN_DELIVERS);
}

__always_inline void deliver_local_continue_inline(net_namespace* n, skbuff* skb)
{
    u32 hlen = u32(skb_transport_header(skb) - skb->data);
    // What remains must still hold the paged part: the transport header lies in the head.
    BUG_ON(skb->len - hlen < skb->paged_len);
    // skb_pull in line (its paged-length check is the one above).
    if (hlen <= skb->len) {
        skb->len -= hlen;
        skb->data += hlen;
    }
    rcu_read_lock();
    deliver_to_protocol_inline(n, skb, ip_hdr(skb)->protocol);
    rcu_read_unlock();
}

int ip_deliver_local_continue(net_namespace* n, sock*, skbuff* skb)
{
    deliver_local_continue_inline(n, skb);
    return 0;
}

__always_inline int deliver_local_inline(skbuff* skb)
{
    net_namespace* n = packet_namespace(skb);
    if (ip_is_fragment(ip_hdr(skb))) {
        if (ip_defrag(n, skb, IP_DEFRAG_LOCAL_DELIVER))
            return 0;
    }
    int ret = nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_IN, n, nullptr, skb, skb->dev, nullptr, ip_deliver_local_continue);
    if (ret == 1)
        deliver_local_continue_inline(n, skb);
    return 0;
}

}  // namespace

int ip_deliver_local(skbuff* skb) { return deliver_local_inline(skb); }
EXPORT_SYMBOL(ip_deliver_local);

bool ip_router_alert_deliver(skbuff* skb)
{
    net_namespace* n = packet_namespace(skb);
    const ipv4_hdr* iph = ip_hdr(skb);
    u8 protocol = iph->protocol;
    sock* last = nullptr;
    net_device* dev = skb->dev;

    for (ip_ra_chain_entry* ra = rcu_dereference(n->ipv4.ra_chain); ra; ra = rcu_dereference(ra->next)) {
        sock* sk = rcu_dereference(ra->sk);
        if (!sk || sk->sk_num != protocol)
            continue;
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dev->ifindex)
            continue;
        if (ip_is_fragment(ip_hdr(skb))) {
            if (ip_defrag(n, skb, IP_DEFRAG_CALL_RA_CHAIN))
                return true;
        }
        if (last) {
            if (skbuff* copy = skb_clone(skb, GFP_ATOMIC))
                raw_receive_one(last, copy);
        }
        last = sk;
    }
    if (last) {
        raw_receive_one(last, skb);
        return true;
    }
    return false;
}

namespace {

packet_handler ip_packet_handler = {
    .type = cpu_to_be16(ETH_TYPE_IPV4),
    .func = ip_receive_packet,
    .list_func = ip_receive_packet_list,
};

int ip_receive_net_init(net_namespace* n)
{
    n->ipv4.sysctl_ip_early_demux = 1;
    return 0;
}

pernet_ops ip_receive_net_ops = {
    .init = ip_receive_net_init,
};

}  // namespace

void ip_receive_init()
{
    if (register_pernet_subsys(&ip_receive_net_ops))
        panic("IPv4: cannot set up the receive path\n");
    dev_add_pack(&ip_packet_handler);
}

}  // namespace varnu
