// Raw IPv6 sockets: the table they hash into by protocol (IPv4 raw's hash and listing over a
// table of their own), delivery of local packets and of the ICMPv6 errors quoting their
// protocol, and the `proto` the PF_INET6 family registers (net/ipv6/raw.cpp).
#pragma once

#include <net/inet_sock.h>
#include <net/ipv6_sock.h>
#include <net/raw.h>
#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct skbuff;
struct sock;
struct socket_ops;

// The ICMPv6 types a socket does not want: bit t % 32 of word t / 32 for type t. The only
// region copied to and from user memory directly.
struct raw6_type_filter {
    u32 data[8];
};

struct raw6_sock {
    inet_sock inet;
    u32 checksum;         // non-zero: the kernel fills in the checksum
    u32 checksum_offset;  // from the transport header
    raw6_type_filter filter;
    u32 ip6mr_table;
    ipv6_sock_info ipv6;
};
inline raw6_sock* raw6_sk(sock* sk) { return reinterpret_cast<raw6_sock*>(sk); }

extern raw_hashinfo raw_v6_hashinfo;
extern proto rawv6_prot;
extern const socket_ops inet6_raw_socket_ops;

// The socket switch's raw entry, the table and the per-namespace /proc/net/raw6.
[[nodiscard]] int raw6_init();
void raw6_exit();

// The next socket from `sk` on matching the packet (its addresses as this host sees them).
sock* __raw_v6_lookup(net_namespace* net, sock* sk, unsigned short num, const in6_addr* loc_addr,
                      const in6_addr* rmt_addr, int dif, int sdif);
// The walk of a bucket that holds sockets, for raw6_rcv_copies.
bool raw6_deliver_copies(skbuff* skb, int nexthdr, hlist_head* head);
// Offers a local packet (data at the transport header) to the raw sockets of `nexthdr`:
// whether any matched, also when its filter refused the copy. The packet stays the caller's.
// The test for an empty bucket in line: a packet no raw socket wants makes no call.
inline bool raw6_rcv_copies(skbuff* skb, int nexthdr)
{
    hlist_head* head = &raw_v6_hashinfo.ht[nexthdr & (RAW_HTABLE_SIZE - 1)];
    return !hlist_is_empty(head) && raw6_deliver_copies(skb, nexthdr, head);
}
// Queues a packet (data at its transport header) on one raw socket, with the socket's
// checksum checks: 0, or 1 when it was dropped (and freed).
int raw6_accept_copy(sock* sk, skbuff* skb);
// An ICMPv6 error quoting `nexthdr`; the quoted IPv6 header is at skb->data.
void raw6_deliver_icmp_error(skbuff* skb, int nexthdr, u8 type, u8 code, int inner_offset, u32 info);

// Whether the filter of a protocol-58 socket turns the packet (data at the ICMPv6 header)
// away; a packet too short to hold the ICMPv6 header's first 4 bytes is turned away too.
[[nodiscard]] bool raw6_icmp_filtered(sock* sk, const skbuff* skb);

}  // namespace varnu
