// What netfilter and the bridge's netfilter layer use of IPv6 without calling into it
// directly (net/ipv6/netfilter.cpp): re-routing a locally generated packet a hook changed, a
// route lookup for a flow, and fragmentation of a bridged packet that connection tracking
// reassembled. The pointer `nf_ipv6_ops` (include/varnu/netfilter.h) is set once IPv6 is up;
// until then it is null.
#pragma once

#include <net/flow.h>
#include <varnu/netfilter.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/types.h>

namespace varnu {

struct dst;
struct net_namespace;
struct sock;

// The IPv6 route key: what the route was chosen by when the packet was queued.
struct nf_ipv6_route_key {
    in6_addr daddr;
    in6_addr saddr;
    u32 mark;
};

struct nf_ipv6_ops {
    void (*route_input)(skbuff* skb);
    int (*fragment)(net_namespace* net, sock* sk, skbuff* skb, int (*output)(net_namespace*, sock*, skbuff*));
    int (*reroute)(skbuff* skb, const nf_queue_entry* entry);
};

// Redoes the route of a locally generated packet from its current header and mark: 0, the
// route's error (counted as an output without route) or -ENOMEM.
[[nodiscard]] int ip6_route_me_harder(net_namespace* net, sock* sk, skbuff* skb);
// After a queue verdict: a packet queued at local out whose addresses or mark changed gets a
// new route.
[[nodiscard]] int ipv6_nf_queue_reroute(skbuff* skb, const nf_queue_entry* entry);
// The output route for `fl`: 0 with `*out` holding it, or the route's error (nothing held).
// `strict` keeps the lookup to the flow's interface.
[[nodiscard]] int __nf_ip6_route(net_namespace* net, dst** out, ipv6_flow* fl, bool strict);

// What the bridge keeps of a packet in its control area while the packet is bridged: the
// largest fragment connection tracking saw when it reassembled the packet (0: not reassembled).
struct bridge_skb_cb {
    u16 frag_max_size;
};
inline bridge_skb_cb* bridge_cb(skbuff* skb) { return reinterpret_cast<bridge_skb_cb*>(skb->control); }
static_assert(sizeof(bridge_skb_cb) <= sizeof(skbuff::control));

// The bridge's own record for re-adding the link header to each fragment; only the bridge's
// output function reads it.
struct bridge_frag_data;
using bridge_frag_output_fn = int (*)(net_namespace* net, sock* sk, const bridge_frag_data* data, skbuff* skb);

// Cuts a bridged packet back into fragments no larger than the ones it was reassembled from
// and hands each to `output`: 0 (also when the packet is dropped) or the output's error.
[[nodiscard]] int br_ip6_fragment(net_namespace* net, sock* sk, skbuff* skb, const bridge_frag_data* data,
                                  bridge_frag_output_fn output);

// Publishes `nf_ipv6_ops` (IPv6 start-up).
void ipv6_nf_glue_setup();

}  // namespace varnu
