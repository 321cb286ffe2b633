// Building IPv4 datagrams from user data (append, then build and send), and the control
// messages and error queue of IPv4 datagram sockets.
#pragma once

#include <net/dst.h>
#include <net/inet_sock.h>
#include <varnu/skbuff.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct iov_iter;
struct page;
struct skb_list;

// Copies `length` bytes at `offset` of `source` into `to`, adding their checksum to the
// packet's unless its checksum is left to the device; `odd` is the destination's byte
// parity within the checksummed data.
using ip_getfrag_fn = int (*)(void* source, char* to, int offset, int length, int odd, skbuff* skb);

// `message` is the send call's msg_header: its data iterator is the source.
int ip_generic_getfrag(void* message, char* to, int offset, int length, int odd, skbuff* skb);
// `sum` with the sums the copiers left in each buffer of a built datagram's fragment chain.
u32 datagram_frag_chain_csum(const skbuff* skb, u32 sum);
int ip_reply_copy_bits(void* data, char* to, int offset, int length, int odd, skbuff* skb);

// The buffers an append cuts, as the family's headers shape them (the caller checks the
// datagram's size and counts a failure): each buffer leaves as one fragment.
struct datagram_append_shape {
    int mtu;           // the largest buffer, a datagram that needs no fragmenting
    int fraghdr;       // network-header room in front of each buffer's data
    int maxfraglen;    // a buffer that is not the last ends here (8-byte aligned data)
    int exthdr;        // more header room on the first buffer (the route's)
    int frag_extra;    // room reserved in front of every buffer (a fragment header)
    int trans_skip;    // the first buffer's transport header lies this far past fraghdr:
                       // headers the family pushes there when it builds the datagram
    u16 protocol;      // EtherType stamped on the buffers; 0: left alone
    bool csum_partial; // the device sums this send
    bool all_frag;     // every buffer ends at a fragment boundary
};
struct ip_cork;
struct sk_page_frag;
// Appends `length` bytes of `source` to `queue`; 0 or a negative error (the cork's length is
// then back to what was appended).
int datagram_append_to_queue(sock* sk, skb_list* queue, ip_cork* cork, sk_page_frag* pfrag, ip_getfrag_fn getfrag,
                             void* source, int length, int transhdrlen, unsigned flags,
                             const datagram_append_shape* shape);

// Whether an append of `length` bytes to an empty queue is one whole datagram in one linear
// packet: no more data to follow, no zero copy, no send segmentation, and all of it within
// the MTU in a head that is not large enough for its data to go to pages.
bool datagram_fits_single(const ip_cork* cork, int length, unsigned flags, const datagram_append_shape* shape);
// That packet, built but not queued; null with *errp < 0 when it could not be (the cork's
// length is then back to what it was).
skbuff* datagram_build_single(sock* sk, ip_cork* cork, ip_getfrag_fn getfrag, void* source, int length,
                              int transhdrlen, unsigned flags, const datagram_append_shape* shape, int* errp);

// Joins the buffers left on `queue` (each pulled past its network headers' room) into the
// fragment list of `skb`, the first one, whose data goes back to its network header.
void datagram_join_queue(skbuff* skb, skb_list* queue);

int ip_append_datagram(sock* sk, ipv4_flow* fl, ip_getfrag_fn getfrag, void* source, int length,
                       int transhdrlen, ip_tx_params* params, ipv4_route** route_slot, unsigned flags);
// The same without the probe-flag check: what stateless replies use.
int ip_append_datagram_cork(sock* sk, ipv4_flow* fl, ip_getfrag_fn getfrag, void* source, int length,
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

// A reply for which no full socket exists (a TCP reset or acknowledgement), sent through a
// per-CPU control socket.
constexpr u8 IP_REPLY_ANY_SOURCE = 0x01;  // route with the any-source flag
struct ip_reply_request {
    const u8* data;        // the reply's transport bytes
    int data_len;
    u8 reply_flags;        // IP_REPLY_*
    u32 csum;              // partial sum added to the data's
    s32 csum_offset;       // in 16-bit units from the transport header; negative: none
    s32 bound_ifindex;
    u8 tos;
    kuid_t uid;
};
void ip_send_stateless_reply(sock* ctl_sk, skbuff* skb, const ipv4_options* sopt, u32 daddr, u32 saddr,
                             const ip_reply_request* req, unsigned length, u64 tx_time);
skbuff* ip_build_pending_packet(sock* sk, ipv4_flow* fl, skb_list* queue, ip_cork* cork);

// Control messages: what a receiver asked for, appended to a received message; a send
// call's control messages parsed into its parameters.
void ip_cmsg_recv_offset(msg_header* message, sock* sk, skbuff* skb, int tlen, int offset);
int ip_parse_send_cmsgs(sock* sk, msg_header* message, ip_tx_params* params, bool allow_ipv6);
// Before a received datagram is queued: its packet information, or none when the socket did
// not ask for it, and the route dropped (ip_prepare_pktinfo_inline, below, in line).
void ip_prepare_pktinfo(const sock* sk, skbuff* skb);

// The error queue.
void ip_queue_icmp_error(sock* sk, skbuff* skb, int error, u16 port, u32 info, u8* payload);
void ip_queue_local_error(sock* sk, int error, u32 daddr, u16 port, u32 info);
int ip_read_error_queue(sock* sk, msg_header* message, int length, int* address_length);

// The user's packet-info record (IP_PKTINFO): what the receive control message carries and
// what a sender passes. A received packet's lies over the start of its control area.
struct pktinfo_record {
    s32 ifindex;
    u32 local_addr;    // the local address the packet reached (its route's specific destination)
    u32 header_daddr;  // the header's destination
};
static_assert(sizeof(pktinfo_record) == 12);

inline pktinfo_record* skb_pktinfo(skbuff* skb) { return reinterpret_cast<pktinfo_record*>(skb->control); }

// A queued datagram's packet information for a socket that did not ask for it: none (the
// socket may ask before it reads).
inline void ip_clear_pktinfo(skbuff* skb)
{
    skb_pktinfo(skb)->ifindex = 0;
    skb_pktinfo(skb)->local_addr = 0;
}

// ip_prepare_pktinfo with the common case in line: a socket that did not ask for the packet
// information has its record emptied and the route dropped here.
__always_inline void ip_prepare_pktinfo_inline(const sock* sk, skbuff* skb)
{
    if (inet_sk(sk)->recv_cmsg_mask & RXCM_PKTINFO) {
        ip_prepare_pktinfo(sk, skb);
        return;
    }
    ip_clear_pktinfo(skb);
    skb_dst_drop(skb);
}

}  // namespace varnu
