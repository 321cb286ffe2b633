// UDP's record in the IPv6 offload table (next header 17): the shared UDP segmentation and
// aggregation of net/ipv4/udp_offload.cpp with the IPv6 pseudo-header and socket lookup, and
// the old-style fragmentation offload, which cuts one datagram into IPv6 fragments and so
// needs a fragment header put in front of the fragmentable part first.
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

constexpr u32 GSO_UDP_TUNNEL = 0x400;
constexpr u32 GSO_UDP_TUNNEL_CSUM = 0x800;
constexpr u64 FEAT_HW_CSUM = 0x8;

// The uncomplemented pseudo-header sum of `len` UDP bytes between the header's addresses.
u16 pseudo_header_check(const ipv6_hdr* h, unsigned len)
{
    return u16(~csum_ipv6_magic(&h->saddr, &h->daddr, len, IPPROTO_UDP, 0));
}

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
    const u32 type = skb_shinfo(skb)->gso_type;
    if (skb->hdr.encapsulated && (type & (GSO_UDP_TUNNEL | GSO_UDP_TUNNEL_CSUM)))
        return skb_udp_tunnel_segment(skb, features, true);
    if (!(type & (GSO_UDP_FRAG | GSO_UDP_L4)))
        return ERR_PTR<skbuff>(-EINVAL);
    if (!pskb_may_pull(skb, UDP_HEADER_LEN))
        return ERR_PTR<skbuff>(-EINVAL);
    if (type & GSO_UDP_L4)
        return __udp_gso_segment(skb, features);

    // Old-style fragmentation: the datagram's checksum is computed whole here, since the
    // fragments are not datagrams of their own.
    if (skb->len <= skb_shinfo(skb)->gso_size)
        return ERR_PTR<skbuff>(-EINVAL);
    udp_header* uh = udp_hdr(skb);
    uh->check = 0;
    const u32 sum = skb_checksum(skb, 0, int(skb->len), 0);
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    u16 c = csum_ipv6_magic(&h->saddr, &h->daddr, skb->len, IPPROTO_UDP, sum);
    uh->check = cpu_to_be16(c ? c : 0xffff);
    skb->hdr.ip_summed = CSUM_UNNECESSARY;
    if (!skb->hdr.encap_csum)
        features |= FEAT_HW_CSUM;
    if (int err = insert_fragment_header(skb))
        return ERR_PTR<skbuff>(err);
    return skb_segment(skb, features);
}

skbuff* udp6_gro_receive_fn(list_head* held, skbuff* skb)
{
    gro_control_block* cb = gro_cb(skb);
    auto* uh = static_cast<udp_header*>(skb_gro_header(skb, UDP_HEADER_LEN));
    if (!uh || !static_key_enabled(&udp_encap_needed)) {
        cb->flush = 1;
        return nullptr;
    }
    // A zero checksum means none (allowed only where the tunnel's socket accepts it).
    if (!cb->flush && uh->check && skb->hdr.ip_summed != CSUM_UNNECESSARY) {
        const ipv6_hdr* h = ipv6_hdr_of(skb);
        u32 sum = skb_checksum(skb, skb_gro_offset(skb), int(skb_gro_len(skb)), 0);
        if (csum_ipv6_magic(&h->saddr, &h->daddr, skb_gro_len(skb), IPPROTO_UDP, sum) != 0) {
            cb->flush = 1;
            return nullptr;
        }
        cb->csum = sum;
        cb->csum_valid = 1;
    }
    return udp_gro_receive(held, skb, uh, udp6_lib_lookup_skb);
}

int udp6_gro_complete_fn(skbuff* skb, int nhoff)
{
    auto* uh = reinterpret_cast<udp_header*>(skb->data + nhoff);
    if (uh->check)
        uh->check = cpu_to_be16(pseudo_header_check(ipv6_hdr_of(skb), skb->len - unsigned(nhoff)));
    return udp_gro_complete(skb, nhoff, udp6_lib_lookup_skb);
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
