// Shared steps of the output path, forwarding and ICMP (net/ipv4/ip_output.cpp,
// ip_forward.cpp, icmp.cpp): route metrics, the forwarding MTU, the fragmentation call point.
#pragma once

#include <net/dst.h>
#include <net/ip_output.h>
#include <net/lwtunnel.h>
#include <net/nf_conntrack.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct sock;

// The MTU of a forwarded packet's route when the path MTU is not to be used, and whether the
// route's MTU is locked.
[[nodiscard]] unsigned ip_dst_mtu_forward(const dst* d);
[[nodiscard]] bool ip_dst_mtu_locked(const dst* d);

// The fragmentation call point: the packet is cut by ip_do_fragment, which works out the MTU
// itself (the one given is what the size check measured against).
[[nodiscard]] int ip_fragment_output(net_namespace* ns, sock* sk, skbuff* skb, unsigned mtu,
                                     int (*output)(net_namespace*, sock*, skbuff*));

}  // namespace varnu
