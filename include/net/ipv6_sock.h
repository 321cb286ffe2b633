// The IPv6 state of a PF_INET6 socket: the last member of every IPv6 transport's socket
// object (its offset is the protocol's object size minus the record's size), with the
// defaults the family's socket creation gives it.
#pragma once

#include <net/inet_sock.h>
#include <net/mld.h>
#include <varnu/socket.h>
#include <varnu/types.h>

namespace varnu {

struct inet6_rcv_cb;
struct ipv6_ext_header_set;
struct ipv6_flow;
struct msg_header;
struct net_namespace;
struct seq_file;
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

// The flow hash behind the socket's last automatic flow label and the flow it was computed
// for: a socket sending to the same peer again takes the hash from here instead of hashing
// the flow once more. `hash` 0: nothing kept.
struct ipv6_flow_hash_memo {
    u8 saddr[16];
    u8 daddr[16];
    u16 sport, dport;  // network order
    u32 flowlabel;     // network order, label bits only
    u8 protocol;
    u32 hash;
};

struct ipv6_route_memo;

// What a cork keeps of the socket's settings for the datagram being built.
struct ipv6_tx_cork {
    ipv6_ext_header_set* opt;
    s16 hop_limit;
    u8 traffic_class;
    u32 flow_hash;  // the datagram's flow hash when the sender knew it, else 0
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
    mutable ipv6_flow_hash_memo flow_hash_memo;  // a cache: written by senders of a const socket too
    ipv6_route_memo* route_memo;  // the last unconnected send's route (ip6_sk_dst_lookup_memo); owned
};

// The IPv6 state of a full socket; null for TIME-WAIT and request minisockets.
[[nodiscard]] inline ipv6_sock_info* ipv6_sock_of(const sock* sk)
{
    return sk_fullsock(sk) ? static_cast<ipv6_sock_info*>(inet_sk(sk)->ipv6_state) : nullptr;
}
// The same for a socket that is full by its kind (a datagram socket, a corking sender), without
// the state test.
[[nodiscard]] inline ipv6_sock_info* ipv6_full_sock_of(const sock* sk)
{
    return static_cast<ipv6_sock_info*>(inet_sk(sk)->ipv6_state);
}
// The state's place in the socket object and its creation defaults; `inet_sock::ipv6_state`
// points at it afterwards.
void ipv6_sock_info_init(sock* sk);

// ---- socket options (net/ipv6/ipv6_sockglue.cpp) ----

// The option calls of every IPv6 protocol (UDP, UDP-Lite, raw, ping, TCP put these in their
// records, after diverting their own levels): level 41 is the IPv6 state's; level 0 on a
// socket that is not raw goes to IPv4's option calls (an IPv4-mapped socket); any other
// level is -ENOPROTOOPT. Errors as the options give them; faults on the caller's memory
// -EFAULT.
[[nodiscard]] int ipv6_setsockopt(sock* sk, int level, int optname, char __user* optval, unsigned optlen);
[[nodiscard]] int ipv6_getsockopt(sock* sk, int level, int optname, char __user* optval, int __user* optlen);
// Level 41 alone (what the two above reach after routing the level).
[[nodiscard]] int ipv6_set_option(sock* sk, int optname, char __user* optval, unsigned optlen);
[[nodiscard]] int ipv6_get_option(sock* sk, int optname, char __user* optval, int __user* optlen);
// The router-alert list of raw sockets of protocol 255 (option 22): a selector >= 0 adds the
// socket (-EADDRINUSE when it is there), a negative one removes it (-ENOBUFS when absent);
// other sockets -ENOPROTOOPT.
[[nodiscard]] int ipv6_router_alert_ctl(sock* sk, int sel);
// Forwarding: hands a router-alert packet to the raw sockets whose selector is its value
// (copies to all but the last, the packet itself to the last): whether one took it.
[[nodiscard]] bool ip6_deliver_router_alert(skbuff* skb);
// Installs `opt` (or none) as the socket's sticky headers and returns the set it replaces,
// which the caller releases with `txopt_put`; drops the cached route.
[[nodiscard]] ipv6_ext_header_set* ipv6_swap_tx_options(sock* sk, ipv6_ext_header_set* opt);
// The socket's sticky set with a reference (null when none), under RCU; and its release:
// the last reference frees it after a grace period. `txopt_free` uncharges a set from the
// socket's option memory and releases it.
[[nodiscard]] ipv6_ext_header_set* txopt_get(sock* sk);
void txopt_put(ipv6_ext_header_set* opt);
void txopt_free(sock* sk, ipv6_ext_header_set* opt);
// Whether sends of the socket (null: a send without one) label their flows automatically:
// the namespace's "auto_flowlabels" with the socket's IPV6_AUTO_LABEL choice.
[[nodiscard]] bool ip6_autoflowlabel(const net_namespace* n, const ipv6_sock_info* np);
// The IPv6 teardown of a socket the transport destroys: the saved received options and
// the pending path-MTU report, the flow labels, the sticky set (its size back to the option
// memory; freed after a grace period at its last reference), the router-alert entry.
void inet6_destroy_sock(sock* sk);
// Whether a received packet carries options the socket asked to receive (hop-by-hop,
// routing or destination options, a non-zero flow word); `opt` is its IPv6 receive block.
[[nodiscard]] bool ipv6_opt_accepted(const sock* sk, const skbuff* skb, const inet6_rcv_cb* opt);

// ---- datagram helpers (net/ipv6/datagram.cpp) ----

// What a send's control messages set besides the flow (hop limit, traffic class and
// don't-fragment are -1 when unset).
struct ipv6_tx_params {
    u32 mark;
    u32 tsflags;
    s16 hop_limit;
    s16 traffic_class;
    s8 dont_frag;
    u16 gso_size;
    ipv6_ext_header_set* opt;  // the per-send headers, in the caller's scratch set
    // The flow hash of the send's flow, when the route lookup knew it (0: computed if needed).
    u32 flow_hash;
};
inline void ipv6_tx_params_init(ipv6_tx_params* p, const sock* sk);

// Parses a send's control messages: level 1 to the socket layer, level 41 into `fl` (source,
// interface, flow word) and `params` (headers into `params->opt`, which the caller zeroes and
// whose memory it owns); other levels skipped. 0 or a negative error (the flow is then the
// caller's to discard).
[[nodiscard]] int ip6_datagram_send_ctl(net_namespace* n, sock* sk, msg_header* msg, ipv6_flow* fl,
                                        ipv6_tx_params* params);
// The receive's control messages of level 41, as the socket's receive flags ask.
void ip6_datagram_recv_ctl(sock* sk, msg_header* msg, skbuff* skb);
void ip6_recv_common_cmsgs(sock* sk, msg_header* msg, skbuff* skb);
void ip6_recv_specific_cmsgs(sock* sk, msg_header* msg, skbuff* skb);
// The same options as a buffer of control messages (option 6 of stream sockets): what of
// `len` is left.
[[nodiscard]] int ip6_recv_cmsgs_to_buffer(sock* sk, skbuff* skb, u8* buf, int len);

// The error queue. A reader of MSG_ERRQUEUE gets one entry (-EAGAIN when empty): bytes
// copied; the path-MTU report of IPV6_RECVPATHMTU likewise (-EAGAIN when none).
[[nodiscard]] int ipv6_recv_error(sock* sk, msg_header* msg, int len, int* addr_len);
[[nodiscard]] int ipv6_read_path_mtu_report(sock* sk, msg_header* msg, int len, int* addr_len);
// An ICMPv6 error quoting a packet of the socket (`payload`: the quoted packet's upper-layer
// data in `skb`); an error found while sending; a path MTU smaller than a send. Nothing
// unless the socket asked (error_queue_on, RXOPT_PATHMTU); allocation failures drop them.
void ipv6_queue_icmp_error(sock* sk, skbuff* skb, int error, u16 port, u32 info, u8* payload);
void ipv6_queue_local_error(sock* sk, int error, const ipv6_flow* fl, u32 info);
void ipv6_notify_local_path_mtu(sock* sk, const ipv6_flow* fl, u32 mtu);

// After the socket lock is released: revalidates the connected socket's cached route.
void ip6_datagram_release_cb(sock* sk);
// One line of /proc/net/udp6, raw6 and the like.
void ip6_dgram_proc_line(seq_file* seq, sock* sk, u16 srcp, u16 destp, int rqueue, int bucket);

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

inline void ipv6_tx_params_init(ipv6_tx_params* p, const sock*)
{
    *p = {};
    p->hop_limit = -1;
    p->traffic_class = -1;
    p->dont_frag = -1;
}

}  // namespace varnu
