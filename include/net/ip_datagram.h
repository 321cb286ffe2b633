// Building IPv4 datagrams from user data (append, then build and send), and the control
// messages and error queue of IPv4 datagram sockets.
#pragma once

#include <net/inet_sock.h>
#include <varnu/types.h>

namespace varnu {

struct iov_iter;
struct page;
struct skb_list;

// Copies `length` bytes at `offset` of `source` into `to`, adding their checksum to the
// packet's unless its checksum is left to the device; `odd` is the destination's byte
// parity within the checksummed data.
using ip_getfrag_fn = int (*)(void* source, char* to, int offset, int length, int odd, skbuff* skb);

int ip_generic_getfrag(void* message, char* to, int offset, int length, int odd, skbuff* skb);
int ip_reply_copy_bits(void* data, char* to, int offset, int length, int odd, skbuff* skb);

int ip_append_datagram(sock* sk, ipv4_flow* fl, ip_getfrag_fn getfrag, void* source, int length,
                       int transhdrlen, ip_tx_params* params, ipv4_route** route_slot, unsigned flags);
int ip_append_page_frag(sock* sk, ipv4_flow* fl, page* pg, int offset, size_t size, int flags);
int ip_push_pending(sock* sk, ipv4_flow* fl);
void ip_flush_pending(sock* sk);
// A single datagram on a private queue and cork: the uncorked send path. Returns the built
// packet, null (probe flag) or an error pointer.
skbuff* ip_make_datagram(sock* sk, ipv4_flow* fl, ip_getfrag_fn getfrag, void* source, int length,
                         int transhdrlen, ip_tx_params* params, ipv4_route** route_slot,
                         ip_cork* cork, unsigned flags);
int ip_send_built_packet(net_namespace* net, skbuff* skb);
skbuff* ip_build_pending_packet(sock* sk, ipv4_flow* fl, skb_list* queue, ip_cork* cork);

// Control messages: what a receiver asked for, appended to a received message; a send
// call's control messages parsed into its parameters.
void ip_cmsg_recv_offset(msg_header* message, sock* sk, skbuff* skb, int tlen, int offset);
int ip_parse_send_cmsgs(sock* sk, msg_header* message, ip_tx_params* params, bool allow_ipv6);
void ip_prepare_pktinfo(const sock* sk, skbuff* skb);

// The error queue.
void ip_queue_icmp_error(sock* sk, skbuff* skb, int error, u16 port, u32 info, u8* payload);
void ip_queue_local_error(sock* sk, int error, u32 daddr, u16 port, u32 info);
int ip_read_error_queue(sock* sk, msg_header* message, int length, int* address_length);

}  // namespace varnu
