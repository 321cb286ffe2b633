// IPv4 forwarding: the input operation of forwarding routes applies the router's rules (TTL,
// strict source routes, the path-MTU check and its ICMP answer, the TTL decrement, rationed
// host redirects, the priority from the TOS byte) and hands the packet to the forward hook,
// whose continuation sends it on through the route's output operation.
//
// Runs in softirq context under RCU. A peer's redirect fields change without a lock: a lost
// update costs at most one redirect.
#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/xfrm_io.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/printk.h>

#include "ip_out_private.h"

namespace varnu {

const u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

namespace {

// Forwarding drops free the packet and report 1.
int forward_drop(skbuff* skb)
{
    kfree_skb(skb);
    return 1;
}

// A forwarded packet too big for its route: longer than the MTU with DF, unless the
// reassembler or segmentation will bring every piece within it.
__always_inline bool ip_forward_exceeds_mtu(const skbuff* skb, unsigned mtu)
{
    if (skb->len <= mtu)
        return false;
    if (!(ip_hdr(skb)->frag_off & cpu_to_be16(IP_DF)))
        return false;
    if (ipv4_cb(skb)->frag_max_size > mtu)
        return true;
    if (skb->hdr.ignore_df)
        return false;
    if (skb_is_gso(skb) && skb_gso_validate_network_len(skb, mtu))
        return false;
    return true;
}

// Decrements the TTL and adjusts the header checksum for it.
void ip_decrease_ttl(ipv4_hdr* iph)
{
    u32 check = be16_to_cpu(iph->check);
    check += 0x0100;
    iph->check = cpu_to_be16(u16(check + (check >= 0xffff)));
    iph->ttl--;
}

bool conf_on(net_namespace* ns, const in_device* in_dev, int item)
{
    return (ns->ipv4.conf_all && ipv4_conf_get(ns->ipv4.conf_all, item)) || in_dev_conf(in_dev, item);
}

void log_ignored_redirects(const skbuff* skb, const ipv4_route* rt, u32 gw)
{
    if (!net_ratelimit())
        return;
    const ipv4_hdr* iph = ip_hdr(skb);
    u32 s = be32_to_cpu(iph->saddr), d = be32_to_cpu(iph->daddr), g = be32_to_cpu(gw);
    int iif = rt->input_ifindex ? rt->input_ifindex : skb->hdr.iif;
    pr_warn("IPv4: host %u.%u.%u.%u/if%d ignores redirects for %u.%u.%u.%u to %u.%u.%u.%u\n", s >> 24,
            (s >> 16) & 0xff, (s >> 8) & 0xff, s & 0xff, iif, d >> 24, (d >> 16) & 0xff, (d >> 8) & 0xff, d & 0xff,
            g >> 24, (g >> 16) & 0xff, (g >> 8) & 0xff, g & 0xff);
}

}  // namespace

void ip_send_redirect_rationed(skbuff* skb)
{
    ipv4_route* rt = skb_route(skb);
    net_namespace* ns = netdev_namespace(rt->dst.netdev);
    rcu_read_lock();
    in_device* in_dev = in_dev_of(rt->dst.netdev);
    if (!in_dev || !conf_on(ns, in_dev, IPV4_CONF_SEND_REDIRECTS)) {
        rcu_read_unlock();
        return;
    }
    bool log_martians = conf_on(ns, in_dev, IPV4_CONF_LOG_MARTIANS);
    rcu_read_unlock();

    const ipv4_hdr* iph = ip_hdr(skb);
    u32 gw = rt->gateway_family == ROUTE_GW_IPV4 ? route_gateway4(rt) : iph->daddr;
    inet_peer* peer = ns->ipv4.peers ? inet_getpeer_v4(ns->ipv4.peers, iph->saddr, 0, 1) : nullptr;
    if (!peer) {
        icmp_send(skb, ICMP_MSG_REDIRECT, ICMP_REDIRECT_FOR_HOST, be32_to_cpu(gw));
        return;
    }
    unsigned long now = jiffies;
    const ipv4_route_settings& conf = ipv4_route_conf;
    // A host that stayed quiet long enough starts over.
    if (long(now - (peer->rate_last + unsigned(conf.redirect_silence))) > 0) {
        peer->rate_tokens = 0;
        peer->n_redirects = 0;
    }
    if (peer->n_redirects >= u32(conf.redirect_number)) {
        peer->rate_last = now;
    } else if (peer->n_redirects == 0 ||
               long(now - (peer->rate_last + (unsigned long)(conf.redirect_load) * (1ul << peer->n_redirects))) > 0) {
        icmp_send(skb, ICMP_MSG_REDIRECT, ICMP_REDIRECT_FOR_HOST, be32_to_cpu(gw));
        peer->rate_last = now;
        ++peer->n_redirects;
        if (log_martians && peer->n_redirects == u32(conf.redirect_number))
            log_ignored_redirects(skb, rt, gw);
    }
    inet_putpeer(peer);
}

int ip_forward_continue(net_namespace* ns, sock* sk, skbuff* skb)
{
    ip_count(ns, IP_CNT_FORW_DATAGRAMS);
    ip_count_add(ns, IP_CNT_OUT_OCTETS, skb->len);
    if (ipv4_cb(skb)->opt.optlen)
        ip_forward_options(skb);
    skb->stamp = 0;
    return skb_dst(skb)->output_fn(ns, sk, skb);
}

int ip_forward_packet(skbuff* skb)
{
    if (skb->hdr.pkttype != PKT_HOST || skb->sk)
        return forward_drop(skb);
    // A packet merged by large-receive offload cannot be forwarded as it is.
    if (skb_is_gso(skb) && skb_is_nonlinear(skb) && !skb_shinfo(skb)->gso_type) {
        __skb_warn_lro_forwarding(skb);
        return forward_drop(skb);
    }
    if (!xfrm_policy_check(nullptr, XFRM_POLICY_FWD, skb, AF_INET))
        return forward_drop(skb);

    ipv4_skb_cb* cb = ipv4_cb(skb);
    if (cb->opt.router_alert && ip_router_alert_deliver(skb))
        return 0;
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.ip_summed = CSUM_NONE;

    // A forward policy that demands transforms turns the route into its bundle.
    if (!xfrm_route_forward_checked(skb, AF_INET))
        return forward_drop(skb);
    ipv4_route* rt = skb_route(skb);
    net_namespace* ns = netdev_namespace(skb->dev);
    if (ip_hdr(skb)->ttl <= 1) {
        ip_count(ns, IP_CNT_IN_HDR_ERRORS);
        icmp_send(skb, ICMP_MSG_TIME_EXCEEDED, ICMP_EXCEEDED_TTL, 0);
        return forward_drop(skb);
    }
    if (cb->opt.is_strictroute && rt->uses_gateway) {
        icmp_send(skb, ICMP_MSG_UNREACHABLE, ICMP_UNREACH_SOURCE_ROUTE, 0);
        return forward_drop(skb);
    }
    cb->flags |= IPV4_CB_FORWARDED;

    const dst* d = &rt->dst;
    unsigned mtu = (ns->ipv4.sysctl_ip_forward_use_pmtu || route_mtu_locked(d)) ? d->family_ops->path_mtu(d)
                                                                                : ip_dst_mtu_forward(d);
    if (ip_forward_exceeds_mtu(skb, mtu)) {
        ip_count(ns, IP_CNT_FRAG_FAILS);
        icmp_send(skb, ICMP_MSG_UNREACHABLE, ICMP_UNREACH_NEEDS_FRAG, mtu);
        return forward_drop(skb);
    }

    net_device* out = d->netdev;
    unsigned room = ip_reserved_link_room(out) + d->header_room;
    if (skb_make_writable_headroom(skb, room))
        return forward_drop(skb);

    ip_decrease_ttl(ip_hdr(skb));

    if ((cb->flags & IPV4_CB_DOREDIRECT) && !cb->opt.srr && !skb_ext_find(skb, SKB_EXT_SEC_PATH))
        ip_send_redirect_rationed(skb);

    if (ns->ipv4.sysctl_ip_forward_update_priority)
        skb->hdr.priority = ip_tos2prio[(ip_hdr(skb)->tos >> 1) & 15];

    int ret = nf_hook(NFPROTO_IPV4, NF_INET_FORWARD, ns, nullptr, skb, skb->dev, out, ip_forward_continue);
    if (ret == 1)
        ret = ip_forward_continue(ns, nullptr, skb);
    return ret;
}

}  // namespace varnu
