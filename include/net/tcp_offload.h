// TCP's records in the IPv4 and IPv6 offload tables (protocol 6); the shared handlers are
// declared in net/tcp.h.
#pragma once

#include <net/protocol.h>
#include <varnu/types.h>

namespace varnu {

struct inet_offload;
struct list_head;
struct skbuff;

extern const inet_offload tcpv4_offload;
// Installs the record in the IPv4 offload table: 0, or -1 when the slot is taken.
[[nodiscard]] int tcpv4_offload_init();

// What both families' records share, each behind its pseudo-header `check`:
// segmentation first fills the pseudo-header sum of a packet not yet in the partial-checksum
// state; receive checks the checksum before aggregating (a bad one flushes); completion
// leaves the merged packet with the pseudo-header sum and adds the family's `gso_type`.
[[nodiscard]] skbuff* tcp_gso_prepare_split(skbuff* skb, u64 features, l4_pseudo_check_fn check);
[[nodiscard]] skbuff* tcp_gro_receive_checked(list_head* held, skbuff* skb, l4_pseudo_check_fn check);
int tcp_gro_complete_checked(skbuff* skb, int thoff, l4_pseudo_check_fn check, u32 gso_type);

// Over IPv6 (net/ipv6/tcpv6_offload.cpp).
skbuff* tcp6_gso_segment_fn(skbuff* skb, u64 features);
skbuff* tcp6_gro_receive_fn(list_head* held, skbuff* skb);
int tcp6_gro_complete_fn(skbuff* skb, int thoff);
extern const inet_offload tcpv6_offload;

}  // namespace varnu
