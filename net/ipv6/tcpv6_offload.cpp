// TCP's record in the IPv6 offload table (next header 6): the shared TCP segmentation and
// aggregation of net/ipv4/tcp_offload.cpp around the IPv6 pseudo-header. The checksum field
// of a packet in the partial state holds the pseudo-header's sum for the TCP length; checksums
// are kept in host order and stored in network order.
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/tcp.h>
#include <net/tcp_offload.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/napi.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

constexpr unsigned TCP_HDR_MIN = 20;
constexpr unsigned TCP_CHECK_AT = 16;

// The uncomplemented pseudo-header sum of `len` TCP bytes between the header's addresses:
// what the checksum field holds while the device (or the segmenter) completes the rest.
u16 pseudo_header_check(const ipv6_hdr* h, unsigned len)
{
    return u16(~csum_ipv6_magic(&h->saddr, &h->daddr, len, IPPROTO_TCP, 0));
}

}  // namespace

skbuff* tcp6_gso_segment_fn(skbuff* skb, u64 features)
{
    if (!pskb_may_pull(skb, TCP_HDR_MIN))
        return ERR_PTR<skbuff>(-EINVAL);
    if (skb->hdr.ip_summed != CSUM_PARTIAL) {
        u8* th = skb_transport_header(skb);
        put_unaligned_be16(0, th + TCP_CHECK_AT);
        skb->hdr.ip_summed = CSUM_PARTIAL;
        put_unaligned_be16(pseudo_header_check(ipv6_hdr_of(skb), skb->len), th + TCP_CHECK_AT);
        skb->hdr.csum_from = u16(th - skb->head);
        skb->hdr.csum_at = TCP_CHECK_AT;
    }
    return tcp_gso_split(skb, features);
}

skbuff* tcp6_gro_receive_fn(list_head* held, skbuff* skb)
{
    gro_control_block* cb = gro_cb(skb);
    if (!cb->flush && skb->hdr.ip_summed != CSUM_UNNECESSARY) {
        const ipv6_hdr* h = ipv6_hdr_of(skb);
        u32 sum = skb->hdr.ip_summed == CSUM_COMPLETE && cb->csum_valid
                      ? cb->csum
                      : skb_checksum(skb, skb_gro_offset(skb), int(skb_gro_len(skb)), 0);
        if (csum_ipv6_magic(&h->saddr, &h->daddr, skb_gro_len(skb), IPPROTO_TCP, sum) != 0) {
            cb->flush = 1;
            return nullptr;
        }
    }
    return tcp_gro_merge(held, skb);
}

int tcp6_gro_complete_fn(skbuff* skb, int thoff)
{
    skb_set_transport_header(skb, thoff);
    u8* th = skb_transport_header(skb);
    put_unaligned_be16(pseudo_header_check(ipv6_hdr_of(skb), skb->len - unsigned(thoff)), th + TCP_CHECK_AT);
    skb_shinfo(skb)->gso_type |= GSO_TCPV6;
    return tcp_gro_complete(skb);
}

const inet_offload tcpv6_offload = {
    .gso_segment = tcp6_gso_segment_fn,
    .gro_receive = tcp6_gro_receive_fn,
    .gro_complete = tcp6_gro_complete_fn,
    .flags = 0,
};

}  // namespace varnu
