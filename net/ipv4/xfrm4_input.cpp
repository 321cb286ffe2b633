// IPv4 IPsec input: ESP-in-UDP decapsulation on UDP sockets that asked for it, the mode fields
// recorded from the outer header, transport-mode finishing (the packet re-enters pre-routing
// and local delivery through the reinjection queue), and the IPv4 input record.
#include <net/xfrm_rcv.h>

#include <net/dst.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/udp.h>
#include <net/xfrm_chains.h>
#include <net/xfrm_io.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/udp.h>
#include <varnu/byteorder.h>
#include <varnu/export.h>
#include <varnu/netdev_path.h>
#include <varnu/netfilter.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr unsigned UDPH = sizeof(udp_header);

// The route's input function finishes delivery of the reinjected packet.
int rcv_encap_finish2(net_namespace*, sock*, skbuff* skb)
{
    return skb_dst(skb)->input_fn(skb);
}

int rcv_encap_finish(net_namespace* net, sock* sk, skbuff* skb)
{
    if (!skb_dst(skb)) {
        const ipv4_hdr* iph = ip_hdr(skb);
        if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev))
            goto drop;
    }
    if (xfrm_trans_queue(skb, rcv_encap_finish2))
        goto drop;
    return 0;
drop:
    kfree_skb(skb);
    return 0;
}

const xfrm_input_afinfo xfrm4_input_afinfo = {
    .family = AF_INET,
    .callback = xfrm4_rcv_cb,
};

}  // namespace

int xfrm4_udp_encap_rcv(sock* sk, skbuff* skb)
{
    u8 encap_type = udp_sk(sk)->encap_kind;
    if (!encap_type)
        return 1;
    // The data starts at the UDP header.
    if (skb->len < UDPH)
        return 1;
    unsigned len = skb->len - UDPH;
    if (!pskb_may_pull(skb, UDPH + (len < 8 ? len : 8)))
        return 1;
    const u8* udpdata = skb->data + UDPH;
    u32 w0 = 0, w1 = 0;
    memcpy(&w0, udpdata, len < 4 ? len : 4);
    if (len >= 8)
        memcpy(&w1, udpdata + 4, 4);

    // A NAT keep-alive: one byte 0xff, nothing to deliver.
    if (len == 1 && udpdata[0] == 0xff) {
        kfree_skb(skb);
        return 0;
    }
    unsigned strip;
    if (encap_type == UDP_ENCAP_ESPINUDP_NON_IKE) {
        // Behind an eight-byte zero marker.
        if (len <= 2 * sizeof(u32) + UDPH || w0 || w1)
            return 1;
        strip = UDPH + 2 * sizeof(u32);
    } else {
        // A zero first word marks a key-exchange packet, which is the socket's.
        if (len <= UDPH || !w0)
            return 1;
        strip = UDPH;
    }

    if (skb_cloned(skb)) {
        skbuff* copy = skb_copy(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!copy)
            return 0;
        skb = copy;
    }
    ipv4_hdr* iph = ip_hdr(skb);
    unsigned iphlen = iph->ihl() * 4;
    iph->tot_len = cpu_to_be16(u16(be16_to_cpu(iph->tot_len) - strip));
    if (skb->len < iphlen + strip) {
        kfree_skb(skb);
        return 0;
    }
    skb_pull(skb, strip);
    skb_reset_transport_header(skb);
    xfrm4_rcv_encap(skb, IPPROTO_ESP, 0, encap_type);
    return 0;
}
EXPORT_SYMBOL(xfrm4_udp_encap_rcv);

int xfrm4_extract_header(skbuff* skb)
{
    const ipv4_hdr* iph = ip_hdr(skb);
    xfrm_mode_skb_cb* mode = XFRM_MODE_SKB_CB(skb);
    mode->ihl = sizeof(ipv4_hdr);
    mode->id = iph->id;
    mode->frag_off = iph->frag_off;
    mode->tos = iph->tos;
    mode->ttl = iph->ttl;
    mode->optlen = u8(iph->ihl() * 4 - sizeof(ipv4_hdr));
    memset(mode->flow_lbl, 0, sizeof(mode->flow_lbl));
    return 0;
}

int xfrm4_extract_input(xfrm_state*, skbuff* skb)
{
    return xfrm4_extract_header(skb);
}

int xfrm4_transport_finish(skbuff* skb, int async)
{
    ipv4_hdr* iph = ip_hdr(skb);
    iph->protocol = XFRM_MODE_SKB_CB(skb)->protocol;
    skb_push(skb, unsigned(skb->data - skb_network_header(skb)));
    iph->tot_len = cpu_to_be16(u16(skb->len));
    ip_send_check(reinterpret_cast<u8*>(iph));

    xfrm_offload* xo = xfrm_offload_of(skb);
    if (xo && (xo->flags & XFRM_GRO)) {
        xfrm_gro_link_header_rebuild(skb);
        skb_reset_transport_header(skb);
        return 0;
    }
    net_namespace* net = netdev_namespace(skb->dev);
    if (nf_hook(NFPROTO_IPV4, NF_INET_PRE_ROUTING, net, nullptr, skb, skb->dev, nullptr, rcv_encap_finish) == 1)
        rcv_encap_finish(net, nullptr, skb);
    return 0;
}

int xfrm4_protocol_init()
{
    return xfrm_input_register_afinfo(&xfrm4_input_afinfo);
}

void xfrm4_protocol_fini()
{
    xfrm_input_unregister_afinfo(&xfrm4_input_afinfo);
}

}  // namespace varnu
