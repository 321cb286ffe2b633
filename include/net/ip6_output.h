// The IPv6 packet path: receive (net/ipv6/ip6_input.cpp), forwarding (net/ipv6/ip6_forward.cpp),
// output, fragmentation and output-route resolution (net/ipv6/ip6_output.cpp).
//
// Every packet function here consumes the packet, whatever it returns. Receive handlers
// return a positive value to go on with the next header, 0 when the packet was delivered, a
// negative value when it was consumed otherwise.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct net_device;
struct packet_handler;
struct skbuff;
struct list_head;
struct sock;
struct dst;
struct in6_addr;
struct ipv6_flow;
struct ipv6_route;
struct ipv6_ext_header_set;
struct ipv6_sock_info;

// Receive.

// The handler of EtherType 0x86DD (added at start-up).
extern packet_handler ipv6_packet_handler;
int ipv6_packet_rcv(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev);
// A list: validated one by one, gathered in sublists of one device and namespace, each
// passing the pre-routing hook, the routing step and its routes' inputs in arrival order.
void ipv6_packet_list_rcv(list_head* head, packet_handler* pt, net_device* orig_dev);
// The pre-routing hook's continuation: the routing step (a transport's early demultiplexer,
// else the input route lookup), then the attached route's input.
int ipv6_rcv_after_prerouting(net_namespace* n, sock* sk, skbuff* skb);
// Hands a run of received packets that share one route to that route's input, in order.
void ipv6_sublist_dst_input(list_head* head);
// The input functions of local and multicast routes.
int ip6_input(skbuff* skb);
int ip6_mcast_input(skbuff* skb);
// The local delivery loop; `have_final` when a terminal protocol was already handled (a
// resubmission from it names the new next header).
void ip6_deliver_to_protocol(net_namespace* n, skbuff* skb, int nexthdr, bool have_final);

// Forwarding: the input function of routes that lead through this host, and the continuation
// after the forward hook.
int ip6_forward_input(skbuff* skb);
int ip6_forward_finish_out(net_namespace* n, sock* sk, skbuff* skb);

// Output.

// Builds the fixed header (and the options' headers) for a packet whose route is attached and
// sends it; 0 or a negative error.
[[nodiscard]] int ip6_xmit(const sock* sk, skbuff* skb, ipv6_flow* fl, u32 mark, ipv6_ext_header_set* opt,
                           int tclass, u32 priority);
// The same with a send's own hop limit (-1: the socket's for the destination, else the
// route's).
[[nodiscard]] int ip6_xmit_hoplimit(const sock* sk, skbuff* skb, ipv6_flow* fl, u32 mark, ipv6_ext_header_set* opt,
                                    int tclass, u32 priority, int hlimit);
// The local-out step: 1 when the packet may go on, else the hook's verdict.
[[nodiscard]] int __ip6_local_out(net_namespace* n, sock* sk, skbuff* skb);
int ip6_local_out(net_namespace* n, sock* sk, skbuff* skb);
// The output function of IPv6 routes.
int ip6_output_packet(net_namespace* n, sock* sk, skbuff* skb);

using ip6_output_fn = int (*)(net_namespace*, sock*, skbuff*);

// Fragmentation: cuts a packet larger than its MTU into fragments and hands each to `output`
// in order. 0 or the first error.
[[nodiscard]] int ip6_fragment_and_send(net_namespace* n, sock* sk, skbuff* skb, ip6_output_fn output);

// The fast path over a packet's fragment list (for the bridge as well).
struct ip6_fraglist_state {
    u8* saved_hdr;
    skbuff* next_frag;
    int data_offset;
    unsigned unfrag_len;
    u32 ident;  // network order
    u8 next_proto;
};
[[nodiscard]] int ip6_fraglist_init(skbuff* skb, unsigned hlen, u8* prevhdr, u8 nexthdr, u32 frag_id,
                                    ip6_fraglist_state* st);
void ip6_fraglist_prepare(skbuff* skb, ip6_fraglist_state* st);
// The next buffer of the list, unlinked from it, or null at the end.
[[nodiscard]] skbuff* ip6_fraglist_next(ip6_fraglist_state* st);

// The copying path.
struct ip6_slowfrag_state {
    u8* nexthdr_pos;
    unsigned unfrag_len;
    unsigned room;
    unsigned remaining;
    int data_offset;
    int read_pos;
    int headroom;
    int tailroom;
    u32 ident;  // network order
    u8 next_proto;
};
void ip6_frag_init(skbuff* skb, unsigned hlen, unsigned room, unsigned tailroom, unsigned headroom, u8* prevhdr,
                   u8 nexthdr, u32 frag_id, ip6_slowfrag_state* st);
// The next fragment, or ERR_PTR(-ENOMEM).
[[nodiscard]] skbuff* ip6_frag_next(skbuff* skb, ip6_slowfrag_state* st);
// Offset at which a fragment header goes; `*nexthdr` points at the next-header byte that
// will name it. -EINVAL for a malformed chain.
[[nodiscard]] int ip6_find_1stfragopt(skbuff* skb, u8** nexthdr);

// Corked datagrams: user data appended to the socket's write queue in buffers already cut at
// fragment boundaries, then joined into one packet whose fragment list the output path sends
// without copying. The cork is the socket's IPv4 one (`inet_sock::cork`, the part both
// families share) with `ipv6_sock_info::tx_cork`; called with the socket locked. The per-send
// parameters give the hop limit and traffic class (already resolved), don't-fragment (-1: the
// socket's), GSO size, mark, timestamp flags and the extension headers (copied by the cork).
struct ipv6_tx_params;
struct ipv6_tx_cork;
struct ip_cork;
// Copies `len` bytes at `offset` of `from` to `to` (checksumming unless the device will).
using ip6_getfrag_fn = int (*)(void* from, char* to, int offset, int len, int odd, skbuff* skb);
[[nodiscard]] int ip6_append_data(sock* sk, ip6_getfrag_fn getfrag, void* from, int length, int transhdrlen,
                                  ipv6_tx_params* params, ipv6_flow* fl, dst* rt, unsigned flags);
[[nodiscard]] int ip6_push_pending_frames(sock* sk, ipv6_flow* fl);
void ip6_flush_pending_frames(sock* sk);
// One datagram on a private queue and the caller's cork: the packet, null for a probe send, or
// an error pointer. The caller's reference on `rt` is taken over: the packet carries it, or it
// is released.
skbuff* ip6_build_datagram(sock* sk, ip6_getfrag_fn getfrag, void* from, int length, int transhdrlen,
                           ipv6_tx_params* params, ipv6_flow* fl, dst* rt, unsigned flags, ip_cork* cork,
                           ipv6_tx_cork* v6cork);
[[nodiscard]] int ip6_send_datagram(skbuff* skb);
// The socket's pending datagram for `fl` (the flow the cork was set up with) built but not
// sent (null when nothing is queued).
skbuff* ip6_build_pending(sock* sk, ipv6_flow* fl);

// Output routes with source selection.
[[nodiscard]] int ip6_dst_lookup(net_namespace* n, const sock* sk, dst** out, ipv6_flow* fl);
[[nodiscard]] dst* ip6_dst_lookup_flow(net_namespace* n, const sock* sk, ipv6_flow* fl, const in6_addr* final_dst);
// The socket's cached route when it still answers the flow (an IPv6 route for the flow's
// addresses and interface), else a fresh lookup, which a connected send stores in the socket.
// The route comes back counted.
[[nodiscard]] dst* ip6_sk_dst_lookup_flow(sock* sk, ipv6_flow* fl, const in6_addr* final_dst, bool connected);
// Drops what the socket remembers of its unconnected sends (net/ipv6/route_memo.h), at its
// destruction.
void ip6_route_memo_free(ipv6_sock_info* np);

[[nodiscard]] int ip6_dst_hoplimit(const dst* d);
// A random non-zero fragment identification (network order); the addresses do not enter.
[[nodiscard]] u32 ipv6_select_ident(net_namespace* n, const in6_addr* daddr, const in6_addr* saddr);
[[nodiscard]] u32 ipv6_proxy_select_ident(net_namespace* n, skbuff* skb);

// Segmentation offload and receive aggregation (net/ipv6/ip6_offload.cpp): the records of
// EtherType 0x86DD, the extension headers and the IPv6 tunnels, registered at start-up.
[[nodiscard]] int ipv6_offload_init();
// Pulls the extension headers at the data that the offload layer walks over: the next
// header reached.
u8 ipv6_gso_skip_exthdrs(skbuff* skb, u8 nexthdr);
skbuff* ipv6_gso_segment_fn(skbuff* skb, u64 features);
skbuff* ipv6_gro_receive_fn(list_head* held, skbuff* skb);
int ipv6_gro_complete_fn(skbuff* skb, int nhoff);

}  // namespace varnu
