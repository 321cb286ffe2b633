// The IPv4 flow key: what a route lookup is asked about. The output lookup fills in what it
// decided (source, destination, output interface) in place, so a caller keeps the key beside
// the route it got. Addresses and ports are in network byte order.
#pragma once

#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

// `flags` bits.
constexpr u8 IPV4_FLOW_ANY_SOURCE = 0x01;     // the source need not be a local address
constexpr u8 IPV4_FLOW_KNOWN_NEXTHOP = 0x02;  // cache only when the next hop is a link-scope gateway

// The TOS bits a lookup keys on, and the bit a caller sets to ask for an on-link route.
constexpr u8 IPV4_FLOW_TOS_MASK = 0x1c;
constexpr u8 IPV4_FLOW_TOS_ONLINK = 0x01;

struct ipv4_flow {
    int oif;  // output interface index, 0 for any
    int iif;  // input interface index; 1 (loopback) for locally generated packets
    u32 mark;
    u8 tos;
    u8 scope;
    u8 protocol;
    u8 flags;
    u32 secid;
    u64 tunnel_id;
    kuid_t uid;
    u32 multipath_hash;
    u32 saddr;
    u32 daddr;
    u16 sport;
    u16 dport;
};

// A flow key with every field written, the tunnel, security and multipath ones as zero: the
// lookups' callers fill their keys here instead of zeroing the record first, which would be
// a memset call per lookup. A new field gets its line here.
inline void ipv4_flow_init(ipv4_flow* fl, int oif, int iif, u32 mark, u8 tos, u8 scope, u8 protocol, u8 flags,
                           kuid_t uid, u32 saddr, u32 daddr, u16 sport, u16 dport)
{
    fl->oif = oif;
    fl->iif = iif;
    fl->mark = mark;
    fl->tos = tos;
    fl->scope = scope;
    fl->protocol = protocol;
    fl->flags = flags;
    fl->secid = 0;
    fl->tunnel_id = 0;
    fl->uid = uid;
    fl->multipath_hash = 0;
    fl->saddr = saddr;
    fl->daddr = daddr;
    fl->sport = sport;
    fl->dport = dport;
}

// The IPv6 flow key. Addresses, ports and the flow information (traffic class and flow
// label, as the header's first word masked with 0x0fffffff) are in network byte order.
struct ipv6_flow {
    int oif;
    int iif;
    u32 mark;
    u8 protocol;
    u8 flags;
    u32 flowlabel;
    u8 daddr[16];
    u8 saddr[16];
    u16 sport;
    u16 dport;
    // What the route lookups add: the multipath hash (0 until computed), the flow's user and
    // the receive tunnel's id.
    u32 mp_hash;
    kuid_t uid;
    u64 tunnel_id;
};

}  // namespace varnu
