// IPv4 services for netfilter: re-routing a locally generated packet after a hook (or a queue
// verdict) changed its addresses, TOS or mark, so that it leaves by the route its new header
// asks for.
#include <net/route.h>

#include <net/dst.h>
#include <net/flow.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/err.h>
#include <varnu/kernel.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/user_namespace.h>

namespace varnu {

int ip_route_me_harder(net_namespace* net, sock* sk_partial, skbuff* skb, unsigned addr_type)
{
    // A request socket answers for its listener.
    sock* sk = sk_partial;
    if (sk && sk->sk_state == TCP_NEW_SYN_RECV)
        sk = reqsk_listener(inet_reqsk(sk));
    const ipv4_hdr* iph = ip_hdr(skb);
    if (addr_type == RTN_UNSPEC)
        addr_type = inet_addr_type(net, iph->saddr);
    // A source that is not ours (a transparent proxy's) must not steer the lookup.
    u32 saddr = (addr_type == RTN_LOCAL || addr_type == RTN_UNICAST) ? iph->saddr : 0;
    dst* old = skb_dst(skb);
    int oif = sk && sk->sk_bound_dev_if ? sk->sk_bound_dev_if : 0;
    if (!oif && old && old->netdev && addr_type == RTN_MULTICAST)
        oif = old->netdev->ifindex;

    ipv4_flow fl;
    ipv4_flow_init(&fl, oif, 1, skb->hdr.mark, u8(iph->tos & 0x1e), RT_SCOPE_UNIVERSE, 0, 0,
                   sk && sk_fullsock(sk) ? sk->sk_uid : make_kuid(net->user_ns, 0), saddr, iph->daddr, 0, 0);
    ipv4_route* rt = ip_route_output_key(net, &fl);
    if (IS_ERR(rt)) {
        ip_count(net, IP_CNT_OUT_NO_ROUTES);
        return int(PTR_ERR(rt));
    }
    skb_dst_drop(skb);
    skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst);
    if (int err = rt->dst.error)
        return err;

    // The new device may need more room for its link header.
    unsigned hh_len = rt->dst.netdev->hard_header_len;
    unsigned headroom = skb_headroom(skb);
    if (headroom < hh_len && pskb_expand_head(skb, int(round_up(hh_len - headroom, 16u)), 0, GFP_ATOMIC))
        return -ENOMEM;
    return 0;
}

}  // namespace varnu
