// UDP's record in the IPv6 offload table (next header 17): the shared UDP segmentation and
// aggregation of net/ipv4/udp_offload.cpp behind the IPv6 pseudo-header and socket lookup;
// old-style fragmentation offload cuts one datagram into IPv6 fragments, so it needs a
// fragment header put in front of the fragmentable part first.
#include <net/ip6_output.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <net/udp6.h>
#include <net/udp_offload.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/napi.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Makes room for a fragment header after the unfragmentable part: the link header, any
// tunnel headers in front of it and the unfragmentable IPv6 headers move 8 bytes towards the
// head, and the header goes into the gap (offset 0; the network layer numbers the pieces).
int insert_fragment_header(skbuff* skb)
{
    int tnl_hlen = int(skb->hdr.mac_off) - skb_gso_cb(skb)->mac_offset;
    unsigned start = skb->hdr.mac_off - unsigned(tnl_hlen);
    if (skb_header_cloned(skb) || start < IPV6_FRAG_HDR_LEN) {
        if (pskb_expand_head(skb, int(IPV6_FRAG_HDR_LEN), 0, GFP_ATOMIC))
            return -ENOMEM;
        skb_gso_cb(skb)->mac_offset += int(IPV6_FRAG_HDR_LEN);
        start += IPV6_FRAG_HDR_LEN;
    }
    u8* prevhdr;
    int unfrag_ip6hlen = ip6_find_1stfragopt(skb, &prevhdr);
    if (unfrag_ip6hlen < 0)
        return unfrag_ip6hlen;
    const u8 nexthdr = *prevhdr;
    *prevhdr = NEXTHDR_FRAGMENT;
    // The identification is chosen with the data at the IPv6 header, where the chooser reads.
    const unsigned to_transport = unsigned(skb->data - skb_network_header(skb));
    skb_push(skb, to_transport);
    const u32 ident = ipv6_proxy_select_ident(skb->dev ? netdev_namespace(skb->dev) : &init_net, skb);
    skb_pull(skb, to_transport);
    const unsigned unfrag_len = unsigned(skb->hdr.net_off - skb->hdr.mac_off) + unsigned(unfrag_ip6hlen + tnl_hlen);
    u8* packet_start = skb->head + start;
    memmove(packet_start - IPV6_FRAG_HDR_LEN, packet_start, unfrag_len);
    skb_gso_cb(skb)->mac_offset -= int(IPV6_FRAG_HDR_LEN);
    skb->hdr.mac_off = u16(skb->hdr.mac_off - IPV6_FRAG_HDR_LEN);
    skb->hdr.net_off = u16(skb->hdr.net_off - IPV6_FRAG_HDR_LEN);
    u8* fh = packet_start - IPV6_FRAG_HDR_LEN + unfrag_len;
    fh[0] = nexthdr;
    fh[1] = 0;
    put_unaligned_be16(0, fh + 2);
    put_unaligned<u32>(ident, fh + 4);
    return 0;
}

}  // namespace

skbuff* udp6_gso_segment_fn(skbuff* skb, u64 features)
{
    bool fragment;
    skbuff* segs = udp_gso_segment_common(skb, &features, true, ipv6_l4_pseudo_check, &fragment);
    if (!fragment)
        return segs;
    if (int err = insert_fragment_header(skb))
        return ERR_PTR<skbuff>(err);
    return skb_segment(skb, features);
}

skbuff* udp6_gro_receive_fn(list_head* held, skbuff* skb)
{
    return udp_gro_receive_checked(held, skb, ipv6_l4_pseudo_check, udp6_lib_lookup_skb);
}

int udp6_gro_complete_fn(skbuff* skb, int nhoff)
{
    return udp_gro_complete_checked(skb, nhoff, ipv6_l4_pseudo_check, udp6_lib_lookup_skb);
}

const inet_offload udpv6_offload = {
    .gso_segment = udp6_gso_segment_fn,
    .gro_receive = udp6_gro_receive_fn,
    .gro_complete = udp6_gro_complete_fn,
    .flags = 0,
};

int udpv6_offload_init()
{
    return inet6_add_offload(&udpv6_offload, IPPROTO_UDP);
}

void udpv6_offload_exit()
{
    (void)inet6_del_offload(&udpv6_offload, IPPROTO_UDP);
}

}  // namespace varnu
