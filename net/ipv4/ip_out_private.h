// Shared steps of the output path, forwarding and ICMP (net/ipv4/ip_output.cpp,
// ip_forward.cpp, icmp.cpp): route metrics, the forwarding MTU, the fragmentation call point.
#pragma once

#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/ip_output.h>
#include <net/lwtunnel.h>
#include <net/net_namespace.h>
#include <net/nf_conntrack.h>
#include <net/route.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/types.h>

namespace varnu {

// The MTU of a forwarded packet's route when the path MTU is not to be used, and whether the
// route's MTU is locked.
[[nodiscard]] unsigned ip_dst_mtu_forward(const dst* d);
[[nodiscard]] bool ip_dst_mtu_locked(const dst* d);

// The steps of ip_dst_mtu_locked and ip_select_ttl, in line where a datagram's header is
// written.
inline bool route_mtu_locked(const dst* d)
{
    const ipv4_route* rt = route_of(d);
    return rt->mtu_locked || (dst_metric_value(d, DST_METRIC_LOCK) & (1u << DST_METRIC_MTU_ATTR));
}

// How a step reads the path MTU of its packet's route: through the route's family, or with an
// IPv4 route's common case in line (no learnt MTU and no lock on the route, neither an MTU
// metric nor its lock, no tunnel state: the device's MTU up to the largest datagram, as
// ipv4_route_mtu gives it), the family asked for anything else. In line only on the paths of
// the packets this host sends (ip_local_out's, a built datagram's), where the test saves the
// call on every packet.
enum class path_mtu_read { by_family, in_line };

template <path_mtu_read R>
[[nodiscard]] inline unsigned route_path_mtu(const dst* d)
{
    if constexpr (R == path_mtu_read::in_line) {
        const ipv4_route* rt = route_of(d);
        if (d->family_ops == &ipv4_dst_ops && !rt->pmtu && !rt->mtu_locked && !d->lwtstate && d->netdev) {
            const u32* m = dst_metrics_ptr(d);
            if (!m[DST_METRIC_MTU - 1] && !(m[DST_METRIC_LOCK - 1] & (1u << DST_METRIC_MTU_ATTR)))
                return d->netdev->mtu < 65535 ? d->netdev->mtu : 65535;
        }
    }
    return dst_path_mtu(d);
}

inline int socket_or_route_ttl(const sock* sk, const dst* d)
{
    // An IPv4 socket's own TTL (IP_TTL) first; -1 is "not set".
    if (sk && sk->sk_family == AF_INET && inet_sk(sk)->unicast_ttl >= 0)
        return inet_sk(sk)->unicast_ttl;
    u32 hop_limit = dst_metric_value(d, DST_METRIC_HOPLIMIT);
    if (hop_limit)
        return int(hop_limit);
    return netdev_namespace(d->netdev)->ipv4.sysctl_ip_default_ttl;
}

// The fragmentation call point: the packet is cut by ip_do_fragment, which works out the MTU
// itself (the one given is what the size check measured against).
[[nodiscard]] int ip_fragment_output(net_namespace* ns, sock* sk, skbuff* skb, unsigned mtu,
                                     int (*output)(net_namespace*, sock*, skbuff*));

}  // namespace varnu
