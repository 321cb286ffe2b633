// IPv6 forwarding: the input function of routes that lead through this host. It decides
// whether the packet may go on, answers proxied neighbour discovery, sends redirects and
// ICMPv6 errors, enforces the path MTU, decrements the hop limit and hands the packet
// through the forward hook to the route's output.
//
// Context: the receive softirq under the RCU read side.
#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/if_inet6.h>
#include <net/inetpeer.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip_output.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_exthdrs.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/xfrm_io.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/ipv6_route.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

// One redirect per destination each second (RFC 4861 8.2 asks for a limit).
constexpr int REDIRECT_COST = HZ;

bool is_proxied_nd_type(u8 type) { return type >= ICMP6_MSG_ROUTER_SOLICIT && type <= ICMP6_MSG_REDIRECT; }

// The MTU a forwarded packet must fit: a locked route metric, else the output device's
// setting, never below the IPv6 minimum.
unsigned forward_mtu(const dst* d)
{
    unsigned mtu = 0;
    if ((dst_metric_value(d, DST_METRIC_LOCK) & (1u << RTAX_MTU)) && dst_metric_value(d, DST_METRIC_MTU))
        mtu = dst_metric_value(d, DST_METRIC_MTU);
    else if (inet6_dev* idev = in6_dev_of(d->netdev))
        mtu = unsigned(idev->conf.mtu);
    else
        mtu = IPV6_MIN_MTU;
    const lwtunnel_state* lwt = d->lwtstate;
    if (lwt && (lwt->flags & (LWT_REDIRECTS_OUTPUT | LWT_REDIRECTS_XMIT)) && lwt->headroom < mtu)
        mtu -= lwt->headroom;
    return mtu < IPV6_MIN_MTU ? IPV6_MIN_MTU : mtu;
}

bool packet_too_big(const skbuff* skb, unsigned mtu)
{
    if (skb->len <= mtu)
        return false;
    if (inet6_cb(skb)->max_frag_size > mtu)
        return true;
    if (skb->hdr.ignore_df)
        return false;
    return !skb_is_gso(skb) || !skb_gso_validate_network_len(skb, mtu);
}

void maybe_redirect(net_namespace* n, skbuff* skb, const ipv6_route* rt)
{
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    const in6_addr* target = (rt->rt6i_flags & RTF_GATEWAY) ? &rt->rt6i_gateway : &h->daddr;
    inetpeer_addr key{};
    memcpy(key.addr.a6, &h->daddr, 16);
    key.family = 10;
    inet_peer* peer = n->ipv6.peers ? inet_getpeer(n->ipv6.peers, &key, 1) : nullptr;
    // A peer that cannot be had does not hold the redirect back.
    if (!peer || inet_peer_xrlim_allow(peer, REDIRECT_COST))
        ndisc_xmit_redirect(skb, target);
    if (peer)
        inet_putpeer(peer);
}

}  // namespace

int ip6_forward_finish_out(net_namespace* n, sock* sk, skbuff* skb)
{
    dst* d = skb_dst(skb);
    inet6_dev* idev = in6_dev_of(d->netdev);
    ip6_count_packet_call(n, idev, IP_CNT_FORW_DATAGRAMS, IP_CNT_OUT_OCTETS, skb->len);
    skb->stamp = 0;
    return d->output_fn(n, sk, skb);
}

int ip6_forward_input(skbuff* skb)
{
    dst* d = skb_dst(skb);
    ipv6_route* rt = ipv6_route_of(d);
    net_device* in_dev = skb->dev;
    net_namespace* n = netdev_namespace(in_dev);
    inet6_dev* in_idev = in6_dev_of(in_dev);

    if (!n->ipv6.conf_all || !n->ipv6.conf_all->forwarding) {
        ip6_count(n, in_idev, IP_CNT_IN_ADDR_ERRORS);
        kfree_skb(skb);
        return -EINVAL;
    }
    if (skb->hdr.pkttype != PKT_HOST || skb->sk) {
        kfree_skb(skb);
        return -EINVAL;
    }
    if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
        pr_warn("IPv6: large receive offload packet seen while forwarding on %s\n", in_dev->name);
        kfree_skb(skb);
        return -EINVAL;
    }
    if (!xfrm_policy_check(nullptr, XFRM_POLICY_FWD, skb, AF_INET6)) {
        ip6_count(n, in_idev, IP_CNT_IN_DISCARDS);
        kfree_skb(skb);
        return -EINVAL;
    }
    // The checksum over what the receive path saw no longer holds once the hop limit moves.
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.ip_summed = CSUM_NONE;
    if ((inet6_cb(skb)->rcv_flags & IP6RCV_ROUTER_ALERT) && ip6_deliver_router_alert(skb))
        return 0;
    // A forward policy that demands transforms turns the route into its bundle.
    if (!xfrm_route_forward(skb, AF_INET6)) {
        ip6_count(n, in_idev, IP_CNT_IN_DISCARDS);
        kfree_skb(skb);
        return -EINVAL;
    }
    d = skb_dst(skb);
    rt = ipv6_route_of(d);

    ipv6_hdr* h = ipv6_hdr_of(skb);
    if (h->hop_limit <= 1) {
        skb->dev = d->netdev;
        icmp6_send(skb, ICMP6_MSG_TIME_EXCEED, ICMP6_EXCEEDED_HOPLIMIT, 0, nullptr, inet6_cb(skb));
        ip6_count(n, in_idev, IP_CNT_IN_HDR_ERRORS);
        kfree_skb(skb);
        return -ETIMEDOUT;
    }

    if (n->ipv6.conf_all->proxy_ndp && pneigh_lookup(&nd_tbl, n, &h->daddr, in_dev, false)) {
        u8 nexthdr = h->nexthdr;
        u16 frag_off;
        int off = ipv6_skip_exthdr(skb, skb_network_offset(skb) + IPV6_HDR_LEN, &nexthdr, &frag_off);
        u8 type;
        if (off >= 0 && nexthdr == NEXTHDR_ICMP && skb_copy_bits(skb, off, &type, 1) == 0 &&
            is_proxied_nd_type(type))
            return ip6_input(skb);
        if (off >= 0 && (ipv6_addr_type(&h->daddr) & IPV6_ADDR_LINKLOCAL)) {
            // A proxied link-local address cannot be reached through this host.
            if (d->family_ops && d->family_ops->link_failed)
                d->family_ops->link_failed(skb);
            ip6_count(n, in_idev, IP_CNT_IN_DISCARDS);
            kfree_skb(skb);
            return -EINVAL;
        }
    }

    if (inet6_cb(skb)->in_ifindex == d->netdev->ifindex && !inet6_cb(skb)->rthdr_off) {
        // Out of the interface it came in on: the sender has a better first hop.
        maybe_redirect(n, skb, rt);
    } else {
        u32 stype = __ipv6_addr_type(&h->saddr);
        if (stype == IPV6_ADDR_ANY || (stype & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK))) {
            ip6_count(n, in_idev, IP_CNT_IN_ADDR_ERRORS);
            kfree_skb(skb);
            return -EINVAL;
        }
        if (stype & IPV6_ADDR_LINKLOCAL) {
            icmp6_send(skb, ICMP6_MSG_DEST_UNREACH, ICMP6_UNREACH_NOT_NEIGHBOUR, 0, nullptr, inet6_cb(skb));
            ip6_count(n, in_idev, IP_CNT_IN_ADDR_ERRORS);
            kfree_skb(skb);
            return -EINVAL;
        }
    }

    unsigned mtu = forward_mtu(d);
    if (packet_too_big(skb, mtu)) {
        skb->dev = d->netdev;
        icmp6_send(skb, ICMP6_MSG_PKT_TOOBIG, 0, mtu, nullptr, inet6_cb(skb));
        ip6_count(n, in_idev, IP_CNT_IN_TOO_BIG_ERRORS);
        ip6_count(n, in6_dev_of(d->netdev), IP_CNT_FRAG_FAILS);
        kfree_skb(skb);
        return -EMSGSIZE;
    }

    if (skb_make_writable_headroom(skb, ip_reserved_link_room(d->netdev))) {
        ip6_count(n, in6_dev_of(d->netdev), IP_CNT_OUT_DISCARDS);
        kfree_skb(skb);
        return -EINVAL;
    }
    h = ipv6_hdr_of(skb);
    h->hop_limit--;
    int ret = nf_hook(NFPROTO_IPV6, NF_INET_FORWARD, n, nullptr, skb, in_dev, d->netdev, ip6_forward_finish_out);
    if (ret != 1)
        return ret;
    return ip6_forward_finish_out(n, nullptr, skb);
}

}  // namespace varnu
