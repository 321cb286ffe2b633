// The IPv4 output path (net/ipv4/ip_output.cpp) and forwarding (net/ipv4/ip_forward.cpp):
// from a finished IPv4 header to the device queue, and the router's rules on the way there.
//
// Every function here consumes the packet, whatever it returns: 0, a negative error number, or
// a positive device-queue code (1 dropped, 2 congestion notified).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct sock;
struct skbuff;
struct dst;

// Priority of a forwarded packet by bits 1 to 4 of its TOS byte.
extern const u8 ip_tos2prio[16];

// Stores the header checksum (the header's IHL words, the field zeroed first).
void ip_send_check(u8* iph);

[[nodiscard]] int ip_local_out(net_namespace* ns, sock* sk, skbuff* skb);
// Whether the route's MTU is locked (route flag or locked MTU metric).
bool ip_dst_mtu_locked(const dst* d);
// 1 when the local-out hook let the packet go on (or none is registered), else its verdict.
[[nodiscard]] int ip_local_out_hook(net_namespace* ns, sock* sk, skbuff* skb);
[[nodiscard]] int ip_dst_output_call(net_namespace* ns, sock* sk, skbuff* skb);

// The output operations of IPv4 routes: unicast, and multicast or broadcast.
int ip_output_unicast(net_namespace* ns, sock* sk, skbuff* skb);
int ip_output_multicast(net_namespace* ns, sock* sk, skbuff* skb);

// The last steps, for the fragmenter and the transforms.
[[nodiscard]] int ip_output_size_check(net_namespace* ns, sock* sk, skbuff* skb);
[[nodiscard]] int ip_output_to_neighbour(net_namespace* ns, sock* sk, skbuff* skb);
[[nodiscard]] int ip_fragment_respect_df(net_namespace* ns, sock* sk, skbuff* skb, unsigned mtu,
                                         int (*output)(net_namespace*, sock*, skbuff*));

// The MTU a packet must fit on its route.
[[nodiscard]] unsigned ip_packet_mtu(const sock* sk, const skbuff* skb);
// The TTL of a socket's packets on a route.
[[nodiscard]] int ip_select_ttl(const sock* sk, const dst* d);

// Copies a packet's metadata to one of its fragments.
void ip_copy_packet_metadata(skbuff* to, const skbuff* from);

// The connected sockets' transmit and the connection replies join here with the PF_INET
// socket record.

// Forwarding: the input operation of forwarding routes (0 consumed or sent on, 1 dropped), the
// forward hook's continuation and the rationed host redirect.
int ip_forward_packet(skbuff* skb);
[[nodiscard]] int ip_forward_continue(net_namespace* ns, sock* sk, skbuff* skb);
void ip_send_redirect_rationed(skbuff* skb);

}  // namespace varnu
