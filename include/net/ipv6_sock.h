// The IPv6 state of a PF_INET6 socket: the last member of every IPv6 transport's socket
// object (its offset is the protocol's object size minus the record's size), with the
// defaults the family's socket creation gives it.
#pragma once

#include <net/inet_sock.h>
#include <net/mld.h>
#include <varnu/socket.h>
#include <varnu/types.h>

namespace varnu {

struct ipv6_ext_header_set;
struct skbuff;
struct sock;

// The length of an IPv6 socket address without its scope id, the least a call accepts.
constexpr int SIN6_LEN_NO_SCOPE = 24;

// Receive-option flags (`recv_option_flags`).
constexpr u16 RXOPT_RTHDR = 0x8000;
constexpr u16 RXOPT_OLD_RTHDR = 0x4000;
constexpr u16 RXOPT_PKTINFO = 0x2000;
constexpr u16 RXOPT_OLD_PKTINFO = 0x1000;
constexpr u16 RXOPT_HOPLIMIT = 0x0800;
constexpr u16 RXOPT_OLD_HOPLIMIT = 0x0400;
constexpr u16 RXOPT_HOPOPTS = 0x0200;
constexpr u16 RXOPT_OLD_HOPOPTS = 0x0100;
constexpr u16 RXOPT_DSTOPTS = 0x0080;
constexpr u16 RXOPT_OLD_DSTOPTS = 0x0040;
constexpr u16 RXOPT_FLOWINFO = 0x0020;
constexpr u16 RXOPT_TCLASS = 0x0010;
constexpr u16 RXOPT_PATHMTU = 0x0008;
constexpr u16 RXOPT_ORIGDST = 0x0004;
constexpr u16 RXOPT_REASMSIZE = 0x0002;

// What a cork keeps of the socket's settings for the datagram being built.
struct ipv6_tx_cork {
    ipv6_ext_header_set* opt;
    s16 hop_limit;
    u8 traffic_class;
};

struct ipv6_sock_info {
    // First, as MLD's socket code expects (`inet_sock::ipv6_state` points here): the multicast
    // and anycast memberships and `multicast_all_groups`.
    ipv6_mc_sock_state mc;
    in6_addr src_addr;
    in6_addr sticky_src_addr;
    int sticky_out_ifindex;
    const in6_addr* route_daddr_key;
    const in6_addr* route_saddr_key;
    u32 send_flowlabel;  // network order
    u32 frag_limit;
    s16 unicast_hop_limit;    // -1: the route's
    s16 multicast_hop_limit;
    int unicast_out_ifindex;
    int multicast_out_ifindex;
    u16 recv_option_flags;
    u16 multicast_loopback : 1;
    u16 error_queue_on : 1;
    u16 caller_flowinfo : 1;
    u16 reflect_flowlabel : 1;
    u16 pmtu_mode : 3;
    u16 source_prefs : 3;
    u16 no_local_frag : 1;
    u16 auto_label_on : 1;
    u16 auto_label_given : 1;
    u16 router_alert_own_ns : 1;
    u8 hop_limit_floor;
    u8 send_traffic_class;
    u32 last_rx_flowinfo;
    u32 route_cookie;
    u32 input_route_cookie;
    void* held_flowlabels;
    ipv6_ext_header_set* tx_opts;
    skbuff* saved_pktopts;
    skbuff* pending_pmtu;
    ipv6_tx_cork tx_cork;
};

// The IPv6 state of a full socket; null for TIME-WAIT and request minisockets.
[[nodiscard]] ipv6_sock_info* ipv6_sock_of(const sock* sk);
// The state's place in the socket object and its creation defaults; `inet_sock::ipv6_state`
// points at it afterwards.
void ipv6_sock_info_init(sock* sk);

// Connecting a datagram socket (net/ipv6/datagram.cpp): the peer, its interface and the
// route of the connected flow; IPv4 and IPv4-mapped peers take the IPv4 connect
// (-EAFNOSUPPORT and -ENETUNREACH for IPv6-only sockets). The unlocked form runs under the
// socket lock; the v6-only form refuses every family but 10.
[[nodiscard]] int __ip6_datagram_connect(sock* sk, sockaddr* uaddr, int addr_len);
[[nodiscard]] int ip6_datagram_connect(sock* sk, sockaddr* uaddr, int addr_len);
[[nodiscard]] int ip6_datagram_connect_v6_only(sock* sk, sockaddr* uaddr, int addr_len);
// Looks the connected flow's route up (its error, else 0); `fix_source` fills an unset
// source and bound address from it.
[[nodiscard]] int ip6_datagram_route_update(sock* sk, bool fix_source);

}  // namespace varnu
