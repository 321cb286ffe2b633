// UDP's segmentation-offload and receive-aggregation callbacks (protocol 17); the shared
// parts take the family's socket lookup.
#pragma once

#include <net/protocol.h>
#include <uapi/varnu/udp.h>
#include <varnu/types.h>

namespace varnu {

struct inet_offload;
struct list_head;
struct skbuff;
struct sock;

using udp_lookup_fn = sock* (*)(skbuff* skb, u16 sport, u16 dport);

skbuff* udp_v4_gso_segment(skbuff* skb, u64 features);
skbuff* __udp_gso_segment(skbuff* skb, u64 features);
skbuff* skb_udp_tunnel_segment(skbuff* skb, u64 features, bool is_ipv6);
skbuff* udp_v4_gro_receive(list_head* held, skbuff* skb);
skbuff* udp_gro_receive(list_head* held, skbuff* skb, udp_header* uh, udp_lookup_fn lookup);
int udp_v4_gro_complete(skbuff* skb, int nhoff);
int udp_gro_complete(skbuff* skb, int nhoff, udp_lookup_fn lookup);

extern const inet_offload udp_offload;
// Installs the record in the IPv4 offload table (start-up, with the other offloads).
int udp_offload_init();

// What both families' records share, each behind its pseudo-header `check`. Segmentation:
// tunnel packets and datagram segmentation are done here (their result returned); for
// old-style fragmentation the datagram's checksum is completed, `*features` gains the
// hardware checksum when there is no outer one, `*fragment` is set and null returned (the
// family cuts the fragments). Receive verifies a non-zero checksum before aggregating (a bad
// one flushes); completion stores the pseudo-header sum in a non-zero checksum field.
skbuff* udp_gso_segment_common(skbuff* skb, u64* features, bool is_ipv6, l4_pseudo_check_fn check,
                               bool* fragment);
skbuff* udp_gro_receive_checked(list_head* held, skbuff* skb, l4_pseudo_check_fn check, udp_lookup_fn lookup);
int udp_gro_complete_checked(skbuff* skb, int nhoff, l4_pseudo_check_fn check, udp_lookup_fn lookup);

// Over IPv6 (net/ipv6/udp_offload.cpp). Old-style fragmentation offload completes the
// datagram's checksum and puts a fragment header after the unfragmentable part before
// segmenting; the IPv6 layer then numbers the fragments.
skbuff* udp6_gso_segment_fn(skbuff* skb, u64 features);
skbuff* udp6_gro_receive_fn(list_head* held, skbuff* skb);
int udp6_gro_complete_fn(skbuff* skb, int nhoff);
extern const inet_offload udpv6_offload;
// The record in the IPv6 offload table: installed by the family's start-up (0, or -1 when
// the slot is taken) and removed on its unwinding.
[[nodiscard]] int udpv6_offload_init();
void udpv6_offload_exit();

}  // namespace varnu
