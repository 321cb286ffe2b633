// Segment Routing over IPv6: the header check every header from outside passes, the
// namespace's tunnel source, the encapsulation builders shared by the encapsulation routes
// and the local behaviours, and the subsystem's start and stop
// (net/ipv6/seg6.cpp, net/ipv6/seg6_iptunnel.cpp, net/ipv6/seg6_local.cpp).
#pragma once

#include <uapi/varnu/seg6.h>
#include <varnu/mutex.h>
#include <varnu/types.h>

namespace varnu {

struct genl_family;
struct net_namespace;
struct skbuff;
struct in6_addr;

// The Segment Routing state of a namespace, reached from `ipv6_net_state::seg6`.
struct seg6_netns_state {
    mutex lock;  // serialises writers of tunsrc
    // A separately allocated 16-byte address, replaced as a whole and read under RCU; all
    // zeros means that the source is chosen per packet.
    in6_addr* tunsrc;  // rcu; written under lock
};

// A header's whole length in bytes, from its hdrlen field.
constexpr int seg6_srh_len(const ipv6_sr_hdr* srh) { return (int(srh->hdrlen) + 1) * 8; }

// True when `hdr` is a well-formed Segment Routing header of exactly `len` bytes. Reads only
// those bytes; the caller guarantees that they are present.
[[nodiscard]] bool seg6_check_srh(const ipv6_sr_hdr* hdr, int len);

// The subsystem's start-up step (net/ipv6/af_inet6.cpp) and its undoing.
[[nodiscard]] int seg6_start();
void seg6_stop();
[[nodiscard]] int seg6_netns_init(net_namespace* net);
void seg6_netns_exit(net_namespace* net);

// The generic-netlink family "SEG6" (its id is assigned when seg6_start registers it).
extern genl_family seg6_control_family;

// The namespace's state (set from namespace start to stop).
seg6_netns_state* seg6_pernet(net_namespace* net);

// Header builders (net/ipv6/seg6_iptunnel.cpp). Each leaves the payload length to the caller.
// A new outer IPv6 header with a copy of `osrh`, whose next header becomes `proto`.
[[nodiscard]] int seg6_do_srh_encap(skbuff* skb, const ipv6_sr_hdr* osrh, int proto);
// A copy of `osrh` inserted after the packet's IPv6 header; segment 0 becomes the packet's
// destination and the destination the header's first segment.
[[nodiscard]] int seg6_do_srh_inline(skbuff* skb, const ipv6_sr_hdr* osrh);
// The header of a route (or a program) applied in `mode` (SEG6_MODE_*), with the outer
// payload length and the transport header set: 0 or the builders' error, -EINVAL for a mode or
// inner protocol the mode cannot carry.
[[nodiscard]] int seg6_push_header(skbuff* skb, const ipv6_sr_hdr* srh, int mode);

// The two route-encapsulation types (types 5 and 7).
[[nodiscard]] int seg6_tunnel_register();
void seg6_tunnel_unregister();
[[nodiscard]] int seg6_local_register();
void seg6_local_unregister();

}  // namespace varnu
