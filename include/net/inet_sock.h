// The IPv4 socket record: what every PF_INET socket is, behind its `sock`, and the pieces the
// transports share with the family: the cork of a datagram being collected, the per-send
// parameters, the socket-switch entries by which a transport plugs in.
#pragma once

#include <net/flow.h>
#include <net/sock.h>
#include <varnu/list.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

#include <uapi/varnu/in.h>

namespace varnu {

struct dst;
struct ipv4_options;
struct ipv4_options_holder;
struct ipv4_route;
struct ip_mc_socklist;
struct msg_header;
struct net_namespace;
struct proto_family;
struct skbuff;
struct socket;
struct socket_ops;
struct sockaddr;

// The per-send IPv4 parameters, filled from socket state and a send call's control messages.
struct ip_tx_params {
    u64 tx_time;
    u32 mark;
    u16 stamp_request;       // timestamping request flags
    u32 opt_addr;            // address the options builder uses (a source route's final hop)
    s32 out_ifindex;         // output interface, 0 for any
    ipv4_options* options;   // options to send, or null
    u8 ttl;                  // 0: the default
    s16 tos;                 // -1: the default
    u8 priority;
    u16 seg_size;            // segmentation-offload segment size, 0: none
};

// `ip_cork::cork_flags`.
constexpr u32 IP_CORK_HAS_OPTIONS = 0x1;

// Everything fixed for one datagram while it is collected.
struct ip_cork {
    u32 cork_flags;
    u32 opt_addr;
    ipv4_options* options;  // room for 40 option bytes; allocated on first use, kept
    u32 path_mtu;
    s32 queued_len;         // bytes appended so far
    dst* route;             // held by reference (an IPv4 or IPv6 route)
    u8 stamp_flags;
    u8 ttl;
    s16 tos;
    u8 priority;
    u16 seg_size;
    u64 tx_time;
    u32 mark;
};

// A socket's cork with its flow key; the key is also the route key of connection sockets.
struct ip_cork_full {
    ip_cork base;
    ipv4_flow fl;
};

// `inet_sock::flags`, from the most significant bit.
namespace inet_flag {
constexpr u16 report_errors = 0x8000;        // queue received ICMP errors on the error queue
constexpr u16 connection_oriented = 0x4000;
constexpr u16 free_bind = 0x2000;            // may bind an address that is not local
constexpr u16 header_included = 0x1000;      // the sender writes the IPv4 header
constexpr u16 multicast_loop = 0x0800;
constexpr u16 transparent_proxy = 0x0400;
constexpr u16 multicast_all = 0x0200;        // multicast of groups joined by any socket
constexpr u16 no_defrag = 0x0100;
constexpr u16 bind_no_port = 0x0080;         // a bind to an address reserves no port
constexpr u16 connect_deferred = 0x0040;     // connect completes with the first write
}  // namespace inet_flag

// `inet_sock::recv_cmsg_mask`: the control messages a receiver gets.
constexpr u16 RXCM_PKTINFO = 0x001;
constexpr u16 RXCM_TTL = 0x002;
constexpr u16 RXCM_TOS = 0x004;
constexpr u16 RXCM_RECVOPTS = 0x008;
constexpr u16 RXCM_RETOPTS = 0x010;
constexpr u16 RXCM_PASSSEC = 0x020;
constexpr u16 RXCM_ORIGDST = 0x040;
constexpr u16 RXCM_CHECKSUM = 0x080;
constexpr u16 RXCM_FRAGSIZE = 0x100;

// Path-MTU discovery modes (`pmtu_mode`) are the IP_MTU_DISCOVER values of uapi/varnu/in.h.

// The sock's common part carries the peer address (sk_daddr), the bound receive address
// (sk_rcv_saddr), the peer port (sk_dport, network order) and the local port (sk_num, host
// order); the IPv4 part follows.
struct inet_sock {
    sock sk;
    void* ipv6_state;  // an IPv6 socket's IPv6 state; null for IPv4 sockets
    u32 saddr;         // source of sent packets; 0: chosen per route
    s16 unicast_ttl;   // -1: the namespace default
    u16 recv_cmsg_mask;
    u16 source_port;   // the local port as sent (network order)
    u16 ip_id_next;
    ipv4_options_holder* ip_options;  // read under RCU
    s32 rx_route_ifindex;
    u8 tos;
    u8 minimum_ttl;    // 0: no check
    u8 multicast_ttl;
    u8 pmtu_mode;
    u16 flags;         // inet_flag::*
    u8 recv_tos;
    u8 csum_convert;
    s32 unicast_ifindex;
    s32 multicast_ifindex;
    u32 multicast_addr;
    ip_mc_socklist* multicast_memberships;  // RCU-protected
    ip_cork_full cork;
};

inline inet_sock* inet_sk(sock* sk) { return reinterpret_cast<inet_sock*>(sk); }
inline const inet_sock* inet_sk(const sock* sk) { return reinterpret_cast<const inet_sock*>(sk); }
inline bool inet_test_flag(const sock* sk, u16 f) { return (inet_sk(sk)->flags & f) != 0; }
inline void inet_set_flag(sock* sk, u16 f, bool on)
{
    if (on)
        inet_sk(sk)->flags |= f;
    else
        inet_sk(sk)->flags &= static_cast<u16>(~f);
}

// One socket-switch entry: a socket type and protocol number mapped to a transport.
constexpr u8 PROTOSW_REUSE = 0x01;       // new sockets get address reuse set
constexpr u8 PROTOSW_PERMANENT = 0x02;   // cannot be overridden or removed
constexpr u8 PROTOSW_CONNECTION = 0x04;  // connection sockets

struct inet_protosw_entry {
    list_head list;
    u16 type;
    u16 protocol;  // 0: any
    proto* prot;
    const socket_ops* ops;
    u8 flags;
};

void inet_register_protosw(inet_protosw_entry* entry);
// The steps both families' switches share: the entry of a type's list that serves a protocol
// (see net/ipv4/af_inet.cpp), and the insertion behind the permanent entries (-EPERM when a
// permanent entry has the protocol).
inet_protosw_entry* inet_protosw_list_lookup(list_head* list, int* protocol, int* err);
[[nodiscard]] int inet_protosw_list_add(list_head* list, inet_protosw_entry* entry);
// The creation steps both families share: the entry of `type`'s list for *protocol, after a
// request for a module "net-pf-F-proto-P-type-T", then one for "net-pf-F-proto-P", when none
// is there (0 and the entry's operations, transport and flags, or the lookup's error); and the
// last steps, a raw socket's hash under its protocol and the transport's init (a failure
// releases the socket).
[[nodiscard]] int inet_protosw_resolve(list_head* list, int family, int type, int* protocol,
                                       const socket_ops** ops, proto** prot, u8* flags);
[[nodiscard]] int inet_sock_create_finish(socket* so, sock* sk, proto* prot);
void inet_unregister_protosw(inet_protosw_entry* entry);

// The family's create operation and the socket calls shared by the IPv4 transports.
int inet_family_create(net_namespace* net, socket* sock, int protocol, int kern);
int inet_release(socket* sock);
int inet_bind(socket* sock, sockaddr* address, int length);
// `allow_nonlocal`: an address that is not the host's is taken as if the socket had free bind.
int inet_bind_address(sock* sk, sockaddr* address, int length, bool force_no_port, bool take_lock,
                      bool allow_nonlocal = false);
// The post-bind programs of the socket's group (attach type `type`) on a socket that was just
// bound: 0, or -EPERM with the port given back (the caller clears the addresses).
[[nodiscard]] int inet_bind_post_check(sock* sk, u32 type);
int inet_dgram_connect(socket* sock, sockaddr* address, int length, int flags);
int inet_getname(socket* sock, sockaddr* address, int peer);
int inet_ioctl(socket* sock, unsigned int request, unsigned long argument);
int inet_shutdown(socket* sock, int how);
int inet_sendmsg(socket* sock, msg_header* message, size_t size);
int inet_recvmsg(socket* sock, msg_header* message, size_t size, int flags);
int inet_auto_bind_port(sock* sk);
int inet_send_prepare(sock* sk);
void inet_sock_destruct(sock* sk);
void inet_sk_set_state(sock* sk, int state);
// The stream connect of the socket calls, also run by a Fast Open send (`is_sendmsg`).
int __inet_stream_connect(socket* so, sockaddr* uaddr, int addr_len, int flags, bool from_sendmsg);
int inet_recv_error_queue(sock* sk, msg_header* message, int length, int* address_length);
u32 inet_current_timestamp();
// The namespace's "ip_local_port_range" and "ping_group_range", both ends of one update.
void inet_get_local_port_range(net_namespace* net, int* low, int* high);
void inet_get_ping_group_range(net_namespace* net, kgid_t* low, kgid_t* high);
int inet_ctl_sock_create(sock** result, unsigned short family, unsigned short type,
                         unsigned char protocol, net_namespace* net);

extern const socket_ops inet_dgram_ops;
extern const socket_ops inet_raw_socket_ops;

// Datagram connect, shared by the datagram protocols (their `connect` and `release_cb`).
int __ip4_datagram_connect(sock* sk, sockaddr* address, int length);
int ip4_datagram_connect(sock* sk, sockaddr* address, int length);
void ip4_datagram_release_cb(sock* sk);

// IPv4 socket options (level 0).
int ip_setsockopt(sock* sk, int level, int option, char __user* value, unsigned length);
int ip_getsockopt(sock* sk, int level, int option, char __user* value, int __user* length);
// Puts a raw socket on (or takes it off) the namespace's router-alert chain; `on_remove` is
// called with the socket when it is taken off.
int ip_router_alert_control(sock* sk, bool on, void (*on_remove)(sock* sk));

}  // namespace varnu
