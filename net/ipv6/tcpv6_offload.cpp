// TCP's record in the IPv6 offload table (next header 6): the shared TCP segmentation and
// aggregation of net/ipv4/tcp_offload.cpp behind the IPv6 pseudo-header.
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/tcp_offload.h>
#include <varnu/checksum.h>
#include <varnu/skbuff.h>

namespace varnu {

u16 ipv6_l4_pseudo_check(const skbuff* skb, unsigned len, u8 proto, u32 sum)
{
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    return csum_ipv6_magic(&h->saddr, &h->daddr, len, proto, sum);
}

skbuff* tcp6_gso_segment_fn(skbuff* skb, u64 features)
{
    return tcp_gso_prepare_split(skb, features, ipv6_l4_pseudo_check);
}

skbuff* tcp6_gro_receive_fn(list_head* held, skbuff* skb)
{
    return tcp_gro_receive_checked(held, skb, ipv6_l4_pseudo_check);
}

int tcp6_gro_complete_fn(skbuff* skb, int thoff)
{
    return tcp_gro_complete_checked(skb, thoff, ipv6_l4_pseudo_check, GSO_TCPV6);
}

const inet_offload tcpv6_offload = {
    .gso_segment = tcp6_gso_segment_fn,
    .gro_receive = tcp6_gro_receive_fn,
    .gro_complete = tcp6_gro_complete_fn,
    .flags = 0,
};

}  // namespace varnu
