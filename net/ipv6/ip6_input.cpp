// The IPv6 receive path: the handler of EtherType 0x86DD validates the fixed header, trims
// the packet to its payload, parses the hop-by-hop header, runs the pre-routing hook and
// hands the packet to its input route; local routes deliver through inet6_protos, walking
// the chain of next headers; multicast routes deliver when the device joined the group.
//
// Context: the receive softirq under the RCU read side; protocol records, routes and device
// records are read without locks. A drop frees the packet where it is decided; callers count.
#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/if_inet6.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip_rcv_list.h>
#include <net/ip6mr.h>
#include <net/ipv6.h>
#include <net/rawv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/mld.h>
#include <net/net_namespace.h>
#include <net/nf_conntrack.h>
#include <net/sock.h>
#include <net/xfrm_io.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

constexpr u16 ETH_P_IPV6 = 0x86DD;

net_namespace* packet_namespace(const skbuff* skb) { return netdev_namespace(skb->dev); }

bool is_mld_type(u8 type)
{
    return type == ICMP6_MSG_MLD_QUERY || type == ICMP6_MSG_MLD_REPORT || type == ICMP6_MSG_MLD_DONE ||
           type == ICMP6_MSG_MLD2_REPORT;
}

// The ICMPv6 type of a packet whose upper layer (after its extension headers) is ICMPv6, or
// -1. Reads through the data from the network header.
int icmp6_type_after_exthdrs(const skbuff* skb)
{
    u8 nexthdr = ipv6_hdr_of(skb)->nexthdr;
    u16 frag_off;
    int off = ipv6_skip_exthdr(skb, skb_network_offset(skb) + IPV6_HDR_LEN, &nexthdr, &frag_off);
    if (off < 0 || nexthdr != NEXTHDR_ICMP)
        return -1;
    u8 type;
    if (skb_copy_bits(skb, off, &type, 1))
        return -1;
    return type;
}

// A packet refused before its header was read: counted as received, with its octets, and as
// refused by `c`, then freed.
__noinline skbuff* ipv6_rcv_refuse_early(net_namespace* n, inet6_dev* idev, skbuff* skb, ip_counter c)
{
    ip6_count_packet_call(n, idev, IP_CNT_IN_RECEIVES, IP_CNT_IN_OCTETS, skb->len);
    ip6_count(n, idev, c);
    kfree_skb(skb);
    return nullptr;
}

// The validation of 0x86DD frames: the packet to go on with, or null when it was consumed. In
// line in the single packet's receive; the list receive takes its address.
__always_inline skbuff* ipv6_rcv_validate(skbuff* skb, net_device* dev, net_namespace* n)
{
    if (skb->hdr.pkttype == PKT_OTHERHOST) {
        kfree_skb(skb);
        return nullptr;
    }
    // The packet and its octets are counted with its ECN counter once the header is read;
    // a packet refused before that counts them on its way out.
    inet6_dev* idev = in6_dev_of(dev);
    if (skb_shared(skb)) {
        skbuff* copy = skb_clone(skb, GFP_ATOMIC);
        if (!copy)
            return ipv6_rcv_refuse_early(n, idev, skb, IP_CNT_IN_DISCARDS);
        kfree_skb(skb);
        skb = copy;
    }
    if (!idev || idev->conf.disable_ipv6)
        return ipv6_rcv_refuse_early(n, idev, skb, IP_CNT_IN_DISCARDS);

    memset(inet6_cb(skb), 0, sizeof(inet6_rcv_cb));
    {
        const dst* d = skb_dst(skb);
        inet6_dev* route_idev = d && !(d->flags & DST_IS_METADATA) && d->netdev ? in6_dev_of(d->netdev) : nullptr;
        inet6_cb(skb)->in_ifindex = route_idev ? route_idev->net_dev->ifindex : dev->ifindex;
    }

    if (!pskb_may_pull(skb, IPV6_HDR_LEN) || ipv6_hdr_version(ipv6_hdr_of(skb)) != IPV6_VERSION)
        return ipv6_rcv_refuse_early(n, idev, skb, IP_CNT_IN_HDR_ERRORS);
    {
        const ipv6_hdr* h = ipv6_hdr_of(skb);
        unsigned segs = skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
        ip6_count_received(n, idev, skb->len, ip_counter(IP_CNT_IN_NO_ECT_PKTS + (ipv6_get_dsfield(h) & 3)),
                           segs ? segs : 1);

        // Every check below is a header error: their order is free, and the device's flags
        // come first, so that loopback's own packets skip the address compares.
        bool loop_or_l3m = (dev->flags & IFACE_LOOPBACK) || (dev->private_flags & DEV_PRIV_L3_MASTER);
        if (!loop_or_l3m && (ipv6_addr_loopback(&h->saddr) || ipv6_addr_loopback(&h->daddr)))
            goto hdr_error;
        if (ipv6_addr_is_multicast(&h->daddr)) {
            // Interface-local multicast never crosses a link (RFC 4291 2.7); scope 0 is reserved.
            unsigned scope = ipv6_addr_mc_scope(&h->daddr);
            if (scope == 0 || (scope == IPV6_SCOPE_INTERFACE_LOCAL && skb->hdr.pkttype != PKT_LOOPBACK &&
                               !(dev->flags & IFACE_LOOPBACK)))
                goto hdr_error;
        } else if ((skb->hdr.pkttype == PKT_BROADCAST || skb->hdr.pkttype == PKT_MULTICAST) &&
                   idev->conf.drop_unicast_in_l2_multicast) {
            goto hdr_error;
        }
        if (ipv6_addr_is_multicast(&h->saddr))
            goto hdr_error;
    }
    skb->hdr.trans_off = u16(skb->hdr.net_off + IPV6_HDR_LEN);
    inet6_cb(skb)->nexthdr_off = 6;
    {
        const ipv6_hdr* h = ipv6_hdr_of(skb);
        unsigned pkt_len = be16_to_cpu(h->payload_len);
        if (pkt_len || h->nexthdr != NEXTHDR_HOP) {
            unsigned total = pkt_len + IPV6_HDR_LEN;
            if (total > skb->len) {
                ip6_count(n, idev, IP_CNT_IN_TRUNCATED_PKTS);
                goto drop;
            }
            if (total < skb->len && pskb_trim_rcsum_slow(skb, total))
                goto hdr_error;
        }
        if (h->nexthdr == NEXTHDR_HOP && ipv6_hbh_parse(skb) < 0) {
            ip6_count(n, idev, IP_CNT_IN_HDR_ERRORS);
            return nullptr;
        }
    }
    skb_orphan(skb);
    return skb;

hdr_error:
    ip6_count(n, idev, IP_CNT_IN_HDR_ERRORS);
drop:
    kfree_skb(skb);
    return nullptr;
}

// The routing step: a transport's early demultiplexer may attach the route of its socket;
// otherwise (or over a metadata route) the input lookup attaches one.
void ipv6_rcv_route(net_namespace* n, skbuff* skb)
{
    if (n->ipv4.sysctl_ip_early_demux && !skb_dst(skb) && !skb->sk) {
        const inet6_protocol* ipprot =
            smp_load_acquire(&inet6_protos[ipv6_hdr_of(skb)->nexthdr]);
        if (ipprot && ipprot->early_demux_cur)
            ipprot->early_demux_cur(skb);
    }
    if (!skb_dst(skb) || (skb_dst(skb)->flags & DST_IS_METADATA))
        ip6_route_input_set_dst(skb);
}

// One sublist (one device, one namespace): the pre-routing hook, the routing step, and the
// routes' inputs run by run.
void ipv6_sublist_rcv(list_head* head, net_device* dev, net_namespace* n)
{
    rcv_sublist_prerouting(head, NFPROTO_IPV6, dev, n, ipv6_rcv_after_prerouting);
    rcv_sublist_routes(
        head,
        [n](skbuff* skb) {
            ipv6_rcv_route(n, skb);
            return 0;
        },
        ipv6_sublist_dst_input);
}

}  // namespace

int ipv6_rcv_after_prerouting(net_namespace* n, sock*, skbuff* skb)
{
    ipv6_rcv_route(n, skb);
    return skb_dst(skb)->input_fn(skb);
}

void ipv6_sublist_dst_input(list_head* head)
{
    while (!list_empty(head)) {
        skbuff* skb = rcv_list_take_first(head);
        (void)skb_dst(skb)->input_fn(skb);
    }
}

int ipv6_packet_rcv(skbuff* skb, net_device* dev, packet_handler*, net_device*)
{
    net_namespace* n = netdev_namespace(dev);
    skb = ipv6_rcv_validate(skb, dev, n);
    if (!skb)
        return 1;
    int ret = nf_hook(NFPROTO_IPV6, NF_INET_PRE_ROUTING, n, nullptr, skb, dev, nullptr, ipv6_rcv_after_prerouting);
    if (ret != 1)
        return ret;
    return ipv6_rcv_after_prerouting(n, nullptr, skb);
}

void ipv6_packet_list_rcv(list_head* head, packet_handler*, net_device*)
{
    rcv_list_by_device(head, ipv6_rcv_validate, ipv6_sublist_rcv);
}

packet_handler ipv6_packet_handler = {
    .type = cpu_to_be16(ETH_P_IPV6),
    .func = ipv6_packet_rcv,
    .list_func = ipv6_packet_list_rcv,
};

namespace {

// In line in the local input's step past a hook that lets the packet go on.
__always_inline void deliver_inline(net_namespace* n, skbuff* skb, int nexthdr, bool have_final)
{
    inet6_dev* idev = in6_dev_of(skb->dev);
    bool resubmit_final = have_final;
    for (;;) {
        if (!resubmit_final) {
            int pull = int(skb_transport_header(skb) - skb->data);
            if (pull > 0) {
                if (!pskb_may_pull(skb, unsigned(pull))) {
                    ip6_count(n, idev, IP_CNT_IN_DISCARDS);
                    kfree_skb(skb);
                    return;
                }
                // The headers lie in the linear part now: skb_pull's steps, in line.
                skb->len -= unsigned(pull);
                skb->data = skb_transport_header(skb);
            }
            nexthdr = skb_network_header(skb)[inet6_cb(skb)->nexthdr_off];
        }
        resubmit_final = false;
        bool raw = raw6_rcv_copies(skb, nexthdr);
        const inet6_protocol* ipprot = smp_load_acquire(&inet6_protos[u8(nexthdr)]);
        if (!ipprot) {
            if (raw) {
                ip6_count(n, idev, IP_CNT_IN_DELIVERS);
                consume_skb(skb);
                return;
            }
            ip6_count(n, idev, IP_CNT_IN_UNKNOWN_PROTOS);
            icmpv6_send_param_problem(skb, ICMP6_PARAMPROB_NEXTHEADER, inet6_cb(skb)->nexthdr_off);
            return;
        }
        if (have_final && !(ipprot->flags & INET6_PROTO_TERMINAL)) {
            // An extension header after the upper layer's: nothing may follow it.
            ip6_count(n, idev, IP_CNT_IN_DISCARDS);
            kfree_skb(skb);
            return;
        }
        if ((ipprot->flags & INET6_PROTO_TERMINAL) && !have_final) {
            if (!(ipprot->flags & INET6_PROTO_SKIP_POLICY) &&
                !xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET6)) {
                ip6_count(n, idev, IP_CNT_IN_DISCARDS);
                kfree_skb(skb);
                return;
            }
            nf_reset_ct(skb);
            unsigned pulled = unsigned(skb->data - skb_network_header(skb));
            if (skb->hdr.ip_summed == CSUM_COMPLETE)
                skb->hdr.csum = csum_add(skb->hdr.csum, ~csum_partial(skb_network_header(skb), pulled, 0));
            else if (skb->hdr.ip_summed == CSUM_PARTIAL &&
                     skb->head + skb->hdr.csum_from < skb->data)
                skb->hdr.ip_summed = CSUM_NONE;
            const ipv6_hdr* h = ipv6_hdr_of(skb);
            if (ipv6_addr_is_multicast(&h->daddr) && !ipv6_dev_mc_check_member(skb->dev, &h->daddr, &h->saddr)) {
                // Only MLD reaches a host outside the group (it is how the host joins).
                u8 type;
                if (nexthdr != NEXTHDR_ICMP || skb->len < 8 || skb_copy_bits(skb, 0, &type, 1) || !is_mld_type(type)) {
                    ip6_count(n, idev, IP_CNT_IN_DISCARDS);
                    kfree_skb(skb);
                    return;
                }
            }
            have_final = true;
        }
        int ret = ipprot->rcv_handler(skb);
        if (ret > 0) {
            if (ipprot->flags & INET6_PROTO_TERMINAL) {
                nexthdr = ret;
                resubmit_final = true;
            }
            continue;
        }
        if (ret == 0)
            ip6_count(n, idev, IP_CNT_IN_DELIVERS);
        return;
    }
}

}  // namespace

void ip6_deliver_to_protocol(net_namespace* n, skbuff* skb, int nexthdr, bool have_final)
{
    deliver_inline(n, skb, nexthdr, have_final);
}

int ip6_input(skbuff* skb)
{
    net_namespace* n = packet_namespace(skb);
    int ret = nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_IN, n, nullptr, skb, skb->dev, nullptr,
                      [](net_namespace* ns, sock*, skbuff* s) {
                          ip6_deliver_to_protocol(ns, s, 0, false);
                          return 0;
                      });
    if (ret == 1)
        deliver_inline(n, skb, 0, false);
    return 0;
}

int ip6_mcast_input(skbuff* skb)
{
    net_namespace* n = packet_namespace(skb);
    inet6_dev* idev = in6_dev_of(skb->dev);
    ip6_count_packet_call(n, idev, IP_CNT_IN_MCAST_PKTS, IP_CNT_IN_MCAST_OCTETS, skb->len);
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    bool deliver = ipv6_dev_mc_check_member(skb->dev, &h->daddr, nullptr);
    // With multicast forwarding on, packets to groups beyond the link that this host has not
    // forwarded already go to multicast routing too (a copy when they are delivered here).
    // Router alert 0 marks MLD: an MLD message is for this host only, and anything else that
    // carries it is neither forwarded nor delivered.
    u32 dtype = __ipv6_addr_type(&h->daddr);
    bool forward = n->ipv6.conf_all && n->ipv6.conf_all->mc_forwarding &&
                   !(dtype & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_LINKLOCAL)) &&
                   !(inet6_cb(skb)->rcv_flags & IP6RCV_FORWARDED);
    if (forward && (inet6_cb(skb)->rcv_flags & IP6RCV_ROUTER_ALERT) && inet6_cb(skb)->router_alert == 0) {
        int type = icmp6_type_after_exthdrs(skb);
        deliver = type >= 0 && is_mld_type(u8(type));
        forward = false;
    }
    if (forward) {
        if (!deliver) {
            ip6mr_rcv_forward(skb);
            return 0;
        }
        if (skbuff* copy = skb_clone(skb, GFP_ATOMIC))
            ip6mr_rcv_forward(copy);
    }
    if (deliver)
        return ip6_input(skb);
    kfree_skb(skb);
    return 0;
}

}  // namespace varnu
