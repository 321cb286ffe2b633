// What the ICMPv6 files share: the decision icmp6_send makes before building anything, the
// per-destination timeout, and the receive checksum.
#pragma once

#include <net/icmpv6.h>
#include <net/ipv6.h>

namespace varnu {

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
