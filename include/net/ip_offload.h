// IPv4's segmentation-offload and receive-aggregation callbacks (EtherType 0x0800), and those
// of IPv4 carried in IPv4 (protocol 4).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct list_head;
struct protocol_offload;
struct inet_offload;
struct skbuff;

skbuff* inet_gso_segment(skbuff* skb, u64 features);
skbuff* inet_gro_receive(list_head* held, skbuff* skb);
int inet_gro_complete(skbuff* skb, int nhoff);
skbuff* ipip_offload_gso_segment(skbuff* skb, u64 features);
skbuff* ipip_offload_gro_receive(list_head* held, skbuff* skb);
int ipip_offload_gro_complete(skbuff* skb, int nhoff);

extern protocol_offload ipv4_packet_offload;
extern const inet_offload ipip_inet_offload;

// Installs the transports' offloads (UDP; TCP's comes with TCP), the IP-in-IP offload, and
// the EtherType's record with the device layer.
int ipv4_offload_init();

}  // namespace varnu
