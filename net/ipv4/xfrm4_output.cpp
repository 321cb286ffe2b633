// IPv4 IPsec output and the IPv4 state record: the packet passes post-routing once before the
// transforms (and once more per transform, each time with the rerouted flag cleared by the
// finishing step), the size check before a tunnel or transport transform adds its headers,
// and the local error report to the sending socket.
#include <net/xfrm_rcv.h>

#include <net/dst.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_datagram.h>
#include <net/ip_output.h>
#include <net/sock.h>
#include <net/xfrm_chains.h>
#include <net/xfrm_io.h>
#include <uapi/varnu/icmp.h>
#include <uapi/varnu/in.h>
#include <varnu/export.h>
#include <varnu/if_ether.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u16 IPV4_CB_XFRM_TUNNEL_SIZE = 0x02;  // the tunnel's size check already ran
constexpr u16 IPV4_CB_XFRM_TRANSFORMED = 0x04;

int state_output(net_namespace* net, sock* sk, skbuff* skb)
{
    dst* d = skb_dst(skb);
    xfrm_state* x = d->ipsec_state;
    if (!x) {
        ipv4_cb(skb)->flags |= IPV4_CB_REROUTED;
        return d->output_fn(net, sk, skb);
    }
    return xfrm_outer_mode_output_finish(sk, skb);
}

xfrm_state_afinfo xfrm4_state_afinfo = {
    .family = AF_INET,
    .proto = IPPROTO_IPIP,
    .output = xfrm4_output,
    .output_finish = xfrm4_output_finish,
    .extract_input = xfrm4_extract_input,
    .extract_output = xfrm4_extract_output,
    .transport_finish = xfrm4_transport_finish,
    .local_error = xfrm4_local_error,
};

}  // namespace

int xfrm4_extract_output(xfrm_state* x, skbuff* skb)
{
    const ipv4_hdr* iph = ip_hdr(skb);
    if (!(ipv4_cb(skb)->flags & IPV4_CB_XFRM_TUNNEL_SIZE) && (iph->frag_off & cpu_to_be16(IP_DF)) &&
        !skb->hdr.ignore_df) {
        dst* d = skb_dst(skb);
        unsigned mtu = dst_path_mtu(d);
        // A segment must fit the packet MTU of the IPv4 output: the device's less a lightweight
        // tunnel's headroom for a socket that probes the path itself, the raw MTU less that
        // headroom for a forwarded packet, else the route's.
        bool too_big =
            skb_is_gso(skb) ? !skb_gso_validate_network_len(skb, ip_packet_mtu(skb->sk, skb)) : skb->len > mtu;
        if (too_big) {
            skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV4);
            if (skb->sk)
                xfrm_local_error(skb, int(mtu));
            else
                icmp_send(skb, ICMP_MSG_UNREACHABLE, ICMP_UNREACH_NEEDS_FRAG, mtu);
            return -EMSGSIZE;
        }
    }
    XFRM_MODE_SKB_CB(skb)->protocol = ip_hdr(skb)->protocol;
    return xfrm4_extract_header(skb);
}

int xfrm4_output_finish(sock* sk, skbuff* skb)
{
    memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));
    ipv4_cb(skb)->flags |= IPV4_CB_XFRM_TRANSFORMED;
    return xfrm_output(sk, skb);
}

int xfrm4_output(net_namespace* net, sock* sk, skbuff* skb)
{
    return xfrm_family_output(NFPROTO_IPV4, ipv4_cb(skb)->flags & IPV4_CB_REROUTED, net, sk, skb, state_output);
}
EXPORT_SYMBOL(xfrm4_output);

void xfrm4_local_error(skbuff* skb, u32 mtu)
{
    sock* sk = skb->sk;
    // An encapsulated packet reports the inner destination, the one the sender chose.
    const ipv4_hdr* hdr = skb->hdr.encapsulated ? reinterpret_cast<const ipv4_hdr*>(skb->head + skb->hdr.inner_net_off)
                                                : ip_hdr(skb);
    ip_queue_local_error(sk, EMSGSIZE, hdr->daddr, sk->sk_dport, mtu);
}

int xfrm4_state_init()
{
    return xfrm_state_register_afinfo(&xfrm4_state_afinfo);
}

void xfrm4_state_fini()
{
    xfrm_state_unregister_afinfo(&xfrm4_state_afinfo);
}

}  // namespace varnu
