// What the ICMPv6 files share: the decision icmp6_send makes before building anything, the
// per-destination timeout, the receive checksum, and the two steps that build a message on
// the control socket's cork.
#pragma once

#include <net/icmpv6.h>
#include <net/ipv6.h>

struct icmp6_header;

namespace varnu {

struct ipv6_flow;
struct sock;

// Where a message's quote comes from: the received buffer, the offset of the quoted part from
// its data (its IPv6 header for an error, 0 for an echo reply's data), and the type of the
// message being sent.
struct icmpv6_quote_source {
    skbuff* skb;
    int offset;
    u8 type;
};
// The cork's copier: `len` quote bytes at `offset` into `to`, their sum added to the new
// buffer's (turned when `odd`); errors take the quoted packet's connection-tracking state.
int icmpv6_copy_quoted(void* from, char* to, int offset, int len, int odd, skbuff* skb);
// Puts the 8-byte `head` with the checksum over the pseudo-header (the flow's addresses,
// `len`, protocol 58), the header and every queued buffer's sum in front of the corked message
// and sends it. 0 when nothing is queued, else the push's result.
int icmpv6_finish_and_push(sock* sk, ipv6_flow* fl, const icmp6_header* head, unsigned len);

struct icmp6_send_verdict {
    bool send;               // false: no error may go about this packet
    bool use_dst_as_source;  // the packet's destination is ours and may be the source
    bool link_scoped;        // the packet's source is link-scoped: answer on its device
};
// The rules on when an error of `type`/`code` may be sent about received `skb` (its IPv6
// header `hdr`); `dst_is_local` tells whether the packet's destination is an address (or an
// anycast address) of this host usable on the receiving device.
icmp6_send_verdict icmp6_send_check(const skbuff* skb, const ipv6_hdr* hdr, u8 type, u8 code, u32 info,
                                    bool dst_is_local);
// The per-destination bucket's timeout for a route of `prefix_len` bits.
int icmpv6_peer_timeout(int ratelimit, int prefix_len);
// Whether a received message's checksum over the pseudo-header holds (data at the message).
bool icmpv6_checksum_ok(skbuff* skb, const ipv6_hdr* hdr);

}  // namespace varnu
