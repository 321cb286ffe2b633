// TCP's segmentation-offload and receive-aggregation callbacks (protocol 6).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct inet_offload;
struct list_head;
struct skbuff;

// The list of MSS-sized segments, null when the device segments the packet itself, or
// ERR_PTR(-EINVAL) for a packet that is not a valid TCP GSO packet.
skbuff* tcp_gso_split(skbuff* skb, u64 features);
skbuff* tcp4_gso_split(skbuff* skb, u64 features);
// The held packet to complete and deliver now, or null.
skbuff* tcp_gro_merge(list_head* held, skbuff* skb);
skbuff* tcp4_gro_merge(list_head* held, skbuff* skb);
int tcp_gro_complete(skbuff* skb);
int tcp4_gro_finish(skbuff* skb, int thoff);

extern const inet_offload tcpv4_offload;
// Installs the record in the IPv4 offload table: 0, or -1 when the slot is taken.
[[nodiscard]] int tcpv4_offload_init();

}  // namespace varnu
