// IPv6 extension headers (net/ipv6/exthdrs.cpp, net/ipv6/exthdrs_core.cpp): the receive
// handlers of the hop-by-hop, destination-options, routing and no-next-header values, the
// option TLV walk, the headers a send pushes in front of its payload, and the header-walking
// functions the rest of the stack uses to find the upper-layer header.
//
// Offsets are counted from the packet's data unless said otherwise; a receive handler that
// refuses a packet frees it itself, and its callers only count.
#pragma once

#include <varnu/socket.h>  // in6_addr, before the wire headers
#include <uapi/varnu/in6.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/atomic.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

struct skbuff;
struct sock;
struct in6_addr;
struct ipv6_flow;

// Next-header values of the extension headers.
constexpr u8 NEXTHDR_HOP = 0;
constexpr u8 NEXTHDR_TCP = 6;
constexpr u8 NEXTHDR_UDP = 17;
constexpr u8 NEXTHDR_IPV6 = 41;
constexpr u8 NEXTHDR_ROUTING = 43;
constexpr u8 NEXTHDR_FRAGMENT = 44;
constexpr u8 NEXTHDR_AUTH = 51;
constexpr u8 NEXTHDR_ICMP = 58;
constexpr u8 NEXTHDR_NONE = 59;
constexpr u8 NEXTHDR_DEST = 60;

// Option types, routing-header types and the wire layouts: uapi/varnu/ipv6.h.

// One entry of an option handler table: a negative type ends the table. The handler gets the
// option's offset from the network header and returns false after freeing the packet.
struct tlvtype_proc {
    int type;
    bool (*func)(skbuff* skb, int offset);
};

// A set of extension headers for sends: one allocation, the headers following the record.
// `tot_len` counts the record itself; `opt_flen` is the fragmentable part (destination
// options after the routing header), `opt_nflen` the rest (hop-by-hop, destination options
// before the routing header, routing).
struct ipv6_ext_header_set {
    atomic_t refcnt;
    int tot_len;
    int opt_flen;
    int opt_nflen;
    u8* hopopt;
    u8* dst0opt;
    u8* srcrt;
    u8* dst1opt;
    rcu_head rcu;  // a socket's sticky set is freed after a grace period
};

// The four headers of a set are named by their socket-option numbers (IPV6_HOPOPTS,
// IPV6_RTHDRDSTOPTS, IPV6_RTHDR, IPV6_DSTOPTS of uapi/varnu/in6.h).

// ipv6_find_hdr's flags.
constexpr int IP6_FH_F_FRAG = 1;
constexpr int IP6_FH_F_AUTH = 2;
constexpr int IP6_FH_F_SKIP_RH = 4;

// Receive: validation calls the hop-by-hop parse when the fixed header's next header is 0;
// the others are the inet6_protos handlers of 60, 43 and 59.
[[nodiscard]] int ipv6_hbh_parse(skbuff* skb);
int ipv6_dstopts_rcv(skbuff* skb);
int ipv6_routing_hdr_rcv(skbuff* skb);
int ipv6_nonxt_rcv(skbuff* skb);
// Walks the TLVs of the options header at the transport header. `max_count` < 0 stands for
// its absolute value and makes every unrecognised option an error.
[[nodiscard]] bool ipv6_opts_walk_tlvs(const tlvtype_proc* table, skbuff* skb, int max_count);

// Start-up: the protocol records of 43, 60 and 59, and their removal.
[[nodiscard]] int ipv6_exthdrs_register();
void ipv6_exthdrs_unregister();

// Output: push the unfragmentable headers (routing, destination-before-routing, hop-by-hop;
// `daddr` becomes the first hop of a routing header), or the fragmentable one. `proto` is
// the next header in front of which they go and becomes the first pushed header's type.
void ipv6_push_unfrag_opts(skbuff* skb, const ipv6_ext_header_set* opt, u8* proto, in6_addr** daddr,
                           in6_addr* saddr);
void ipv6_push_frag_opts(skbuff* skb, const ipv6_ext_header_set* opt, u8* proto);
void ipv6_push_opt_hdr(skbuff* skb, u8* proto, u8 type, const u8* hdr);

// Option sets of sockets, charged to the socket's option memory.
[[nodiscard]] ipv6_ext_header_set* ipv6_dup_options(sock* sk, const ipv6_ext_header_set* opt);
[[nodiscard]] ipv6_ext_header_set* ipv6_rebuild_options(sock* sk, const ipv6_ext_header_set* opt, int newtype,
                                                      const u8* newopt);
[[nodiscard]] ipv6_ext_header_set* ipv6_fixup_options(ipv6_ext_header_set* space, ipv6_ext_header_set* opt);
// The saved destination when the flow's destination became a routing header's first hop.
[[nodiscard]] in6_addr* fl6_update_dst(ipv6_flow* fl, const ipv6_ext_header_set* opt, in6_addr* orig);

// The header walkers (exthdrs_core.cpp). Whether a next-header value names an extension
// header (0, 43, 44, 51, 59, 60).
[[nodiscard]] bool ipv6_ext_hdr(u8 nexthdr);
// Offset of the upper-layer header after the headers starting at `start` with next header
// `*nexthdrp`, or -1; `*frag_off` reports a fragment header's offset field (network order).
[[nodiscard]] int ipv6_skip_exthdr(const skbuff* skb, int start, u8* nexthdrp, u16* frag_off);
// The header of type `target` (-1: the first upper-layer header) at `*offset`; its type,
// -ENOENT or -EBADMSG.
[[nodiscard]] int ipv6_find_hdr(const skbuff* skb, unsigned* offset, int target, u16* fragoff, int* flags);
// Offset from the network header of the first TLV of `type` in the options header at
// `offset` (also from the network header), or -1.
[[nodiscard]] int ipv6_find_tlv(const skbuff* skb, int offset, int type);

}  // namespace varnu
