// IPv6 IPsec output and the IPv6 state record: post-routing before the transforms, the size
// check (at least the IPv6 minimum MTU), fragmentation of tunnel-mode packets too big for the
// path, and the reports to the sending socket.
#include <net/xfrm_rcv.h>

#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/ip6_output.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/sock.h>
#include <net/xfrm_chains.h>
#include <net/xfrm_io.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/export.h>
#include <varnu/if_ether.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/string.h>

namespace varnu {

namespace {


// A datagram socket of IPv6 that asked not to be fragmented hears of the MTU directly.
bool local_dontfrag(const skbuff* skb)
{
    // sk_fullsock comes first because a request or time-wait socket lacks most of the fields read
    // after it.
    const sock* sk = skb->sk;
    if (!sk || !sk_fullsock(sk) || sk->sk_family != AF_INET6)
        return false;
    if (sk->sk_protocol != IPPROTO_UDP && sk->sk_type != SOCK_RAW)
        return false;
    const ipv6_sock_info* np = ipv6_sock_of(sk);
    return np && np->no_local_frag;
}

// The path MTU for a packet of a socket: the device's when the socket probes the path itself.
unsigned socket_path_mtu(const skbuff* skb, const dst* d)
{
    const sock* sk = skb->sk;
    const ipv6_sock_info* np = sk && sk_fullsock(sk) && sk->sk_family == AF_INET6 ? ipv6_sock_of(sk) : nullptr;
    // Modes from IP_PMTUDISC_PROBE upward pass over the learned path MTU: on a route that learned
    // 1400 over a 1500-byte device, such a socket gets 1500.
    if (np && np->pmtu_mode >= IP_PMTUDISC_PROBE && d->netdev)
        return d->netdev->mtu;
    return dst_path_mtu(d);
}

// Has the signature ip6_fragment_and_send wants for its callback, so each fragment is transformed
// as a packet of its own.
int output_finish2(net_namespace*, sock* sk, skbuff* skb)
{
    return xfrm_outer_mode_output_finish(sk, skb);
}

// Continuation that xfrm6_output hands to xfrm_family_output. It owns skb: each path below either
// passes it on or frees it.
int state_output(net_namespace* net, sock* sk, skbuff* skb)
{
    dst* d = skb_dst(skb);
    xfrm_state* x = d->ipsec_state;
    // The route may have changed since the packet entered and no longer carry a state. It then
    // leaves by the new route's own output, flagged so that a later pass through xfrm6_output can
    // tell.
    if (!x) {
        inet6_cb(skb)->rcv_flags |= IP6RCV_REROUTED;
        return d->output_fn(net, sk, skb);
    }
    if (x->props.mode != XFRM_MODE_TUNNEL)
        return output_finish2(net, sk, skb);

    bool ipv6 = skb->hdr.proto == cpu_to_be16(ETH_TYPE_IPV6);
    unsigned mtu = ipv6 ? socket_path_mtu(skb, d) : dst_path_mtu(d);
    // A GSO packet may exceed the MTU as a whole, since it is cut into segments later.
    bool too_big = skb->len > mtu && !skb_is_gso(skb);
    // Tested before the general error below, so a socket that asked for no fragmentation gets the
    // MTU notice instead. The report reads the headers and socket of skb, so the free comes after
    // it.
    if (too_big && local_dontfrag(skb)) {
        xfrm6_local_rxpmtu(skb, mtu);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    // With ignore_df set, or with no socket to tell, an oversized packet falls through to
    // fragmentation.
    if (too_big && !skb->hdr.ignore_df && skb->sk) {
        xfrm_local_error(skb, int(mtu));
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    if (too_big)
        return ip6_fragment_and_send(net, sk, skb, output_finish2);
    return output_finish2(net, sk, skb);
}

xfrm_state_afinfo xfrm6_state_afinfo = {
    .family = AF_INET6,
    .proto = IPPROTO_IPV6,
    .output = xfrm6_output,
    .output_finish = xfrm6_output_finish,
    .extract_input = xfrm6_extract_input,
    .extract_output = xfrm6_extract_output,
    .transport_finish = xfrm6_transport_finish,
    .local_error = xfrm6_local_error,
};

// Reads sk unchecked, so a caller must have a socket; the size checks in this file test skb->sk
// before they report.
void flow_to(ipv6_flow* fl, const skbuff* skb, const sock* sk)
{
    // An encapsulated packet reports the inner destination, the one the sender chose.
    const ipv6_hdr* hdr = skb->hdr.encapsulated
                              ? reinterpret_cast<const ipv6_hdr*>(skb->head + skb->hdr.inner_net_off)
                              : ipv6_hdr_of(skb);
    *fl = {};
    memcpy(fl->daddr, &hdr->daddr, 16);
    fl->dport = sk->sk_dport;
    fl->oif = sk->sk_bound_dev_if;
}

}  // namespace

// Runs while the inner header is still the packet's own. On -EMSGSIZE the packet is not freed
// here, unlike in state_output.
int xfrm6_extract_output(xfrm_state* x, skbuff* skb)
{
    if (!skb->hdr.ignore_df) {
        dst* d = skb_dst(skb);
        unsigned mtu = dst_path_mtu(d);
        // IPv6 links must carry 1280 bytes, so no smaller MTU is enforced or reported. With a path
        // MTU of 1230 after overhead, a 1270-byte packet passes, and a 1300-byte one is refused
        // with 1280 reported.
        if (mtu < IPV6_MIN_MTU)
            mtu = IPV6_MIN_MTU;
        // A GSO packet is judged by the size its segments will have, not by its total length.
        bool too_big = skb_is_gso(skb) ? !skb_gso_validate_network_len(skb, socket_path_mtu(skb, d)) : skb->len > mtu;
        if (too_big) {
            // The reports below work from skb alone, so its device and protocol must be set before
            // them.
            skb->dev = d->netdev;
            skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV6);
            // One report per packet: the MTU notice for a socket that asked for it, an error for
            // another local socket, and Packet Too Big to the source when no socket is attached.
            if (local_dontfrag(skb))
                xfrm6_local_rxpmtu(skb, mtu);
            else if (skb->sk)
                xfrm_local_error(skb, int(mtu));
            else
                icmp6_send(skb, ICMP6_MSG_PKT_TOOBIG, 0, mtu, nullptr, nullptr);
            return -EMSGSIZE;
        }
    }
    XFRM_MODE_SKB_CB(skb)->protocol = ipv6_hdr_of(skb)->nexthdr;
    return xfrm6_extract_header(skb);
}

int xfrm6_output_finish(sock* sk, skbuff* skb)
{
    // Clearing has to come before the flag is set, or it would wipe the flag along with the stale
    // receive data.
    memset(inet6_cb(skb), 0, sizeof(inet6_rcv_cb));
    inet6_cb(skb)->rcv_flags |= IP6RCV_XFRM_DONE;
    return xfrm_output(sk, skb);
}

int xfrm6_output(net_namespace* net, sock* sk, skbuff* skb)
{
    return xfrm_family_output(NFPROTO_IPV6, inet6_cb(skb)->rcv_flags & IP6RCV_REROUTED, net, sk, skb, state_output);
}
EXPORT_SYMBOL(xfrm6_output);

void xfrm6_local_error(skbuff* skb, u32 mtu)
{
    ipv6_flow fl;
    flow_to(&fl, skb, skb->sk);
    ipv6_queue_local_error(skb->sk, EMSGSIZE, &fl, mtu);
}

void xfrm6_local_rxpmtu(skbuff* skb, u32 mtu)
{
    ipv6_flow fl;
    flow_to(&fl, skb, skb->sk);
    ipv6_notify_local_path_mtu(skb->sk, &fl, mtu);
}

int xfrm6_state_register()
{
    return xfrm_state_register_afinfo(&xfrm6_state_afinfo);
}

void xfrm6_state_unregister()
{
    xfrm_state_unregister_afinfo(&xfrm6_state_afinfo);
}

}  // namespace varnu
