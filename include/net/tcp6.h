// TCP over IPv6 (net/ipv6/tcp_ipv6.cpp, tcp_ipv6_reqsk.cpp, syncookies.cpp): the TCPv6 socket
// and protocol records, the family operation tables (native and IPv4-mapped), connect, the
// next-header-6 receive path with its ICMPv6 error handler, connection requests, SYN cookies
// and the replies sent for segments without a full socket. The state machine, timers and
// queues are TCP's own (net/tcp.h); this is only the family's face of them.
#pragma once

#include <net/inet_connection_sock.h>
#include <net/ipv6_sock.h>
#include <net/tcp.h>
#include <varnu/types.h>

#include <uapi/varnu/in6.h>

namespace varnu {

struct dst;
struct inet6_rcv_cb;
struct ipv6_flow;
struct ipv6_hdr;
struct net_namespace;
struct proto;
struct request_sock;
struct skbuff;
struct sock;
struct sockaddr;
struct tcp_header;
struct tfo_cookie;

// A TCPv6 socket: TCP's socket with the IPv6 state at its end. Native IPv6 connections keep
// 127.0.0.6 in the IPv4 address fields, a marker option code relies on.
struct tcp6_sock {
    tcp_sock tcp;
    ipv6_sock_info ipv6;
};

constexpr u32 TCP6_LOOPBACK4_MARKER = 0x7f000006;  // 127.0.0.6, host order
constexpr u16 TCP6_MSS_DEFAULT_CLAMP = 1220;       // the IPv6 minimum MTU less 60

extern proto tcpv6_prot;
extern const inet_csk_af_ops tcp6_af_ops;
extern const inet_csk_af_ops tcp6_mapped_af_ops;
extern request_sock_methods tcp6_request_ops;
extern const tcp_request_af_ops tcp6_request_af_ops;
extern timewait_sock_methods tcp6_timewait_ops;

// ---- sockets, connect, receive and errors ----
[[nodiscard]] int tcp6_pre_connect_check(sock* sk, sockaddr* uaddr, int addr_len);
[[nodiscard]] int tcp6_open_connection(sock* sk, sockaddr* uaddr, int addr_len);
[[nodiscard]] int tcp6_sock_setup(sock* sk);
void tcp6_sock_teardown(sock* sk);
[[nodiscard]] bool tcp6_notsent_below_lowat(const sock* sk, int wake);
// 0, or -1 when processing asked for the packet to be answered with an error.
int tcp6_input(skbuff* skb);
int tcp6_backlog_rcv(sock* sk, skbuff* skb);
void tcp6_early_lookup(skbuff* skb);
// 0, or -ENOENT when no socket of the quoted segment exists.
int tcp6_icmp_error(skbuff* skb, inet6_rcv_cb* opt, u8 type, u8 code, int offset, u32 info);
void tcp6_path_mtu_shrunk(sock* sk);
// The family operations' halves that are IPv6's own: the MTU-reduced slot of the native
// table, and the IPv4 transmit with the socket's TOS of the IPv4-mapped one.
void tcp6_path_mtu_shrunk_op(sock* sk);
[[nodiscard]] int tcp6_mapped_queue_xmit(sock* sk, skbuff* skb, ipv4_flow* fl);
void tcp6_keep_input_route(sock* sk, const skbuff* skb);
void tcp6_prepare_checksum(sock* sk, skbuff* skb);
// The IPv6 receive block moves into TCP's control block (and back) with the sequence fields.
void tcp6_cb_to_ipv6(skbuff* skb);
void tcp6_cb_from_ipv6(skbuff* skb, const ipv6_hdr* hdr, const tcp_header* th);

// The namespace's control socket for replies without a socket, and its TIME-WAIT purge.
[[nodiscard]] int tcp6_ctl_sock_create(net_namespace* net);
void tcp6_ctl_sock_release(net_namespace* net);
void tcp6_timewait_purge(net_namespace* net);

// Start-up of TCPv6: the protocol record first (with the other transports'), then, once the
// family and the raw sockets the control sockets are made of are there, the next-header
// handler, the switch entry, the namespace state and /proc/net/tcp6.
[[nodiscard]] int tcpv6_proto_register();
void tcpv6_proto_unregister();
[[nodiscard]] int tcpv6_init();
void tcpv6_exit();

// ---- connection requests, SYN cookies and replies without a socket ----
int tcp6_handle_syn(sock* sk, skbuff* skb);
[[nodiscard]] sock* tcp6_create_child(const sock* sk, skbuff* skb, request_sock* req, dst* route,
                                      request_sock* req_unhash, bool* own_req);
[[nodiscard]] int tcp6_emit_synack(const sock* sk, dst* route, ipv4_flow* fl, request_sock* req, tfo_cookie* foc,
                                   tcp_synack_type kind);
void tcp6_send_reply(const sock* sk, skbuff* skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif, bool rst,
                     u8 tclass, u32 label, u32 priority);
void tcp6_emit_reset(const sock* sk, skbuff* skb);
void tcp6_request_ack(const sock* sk, skbuff* skb, request_sock* req);
void tcp6_request_fill(request_sock* req, const sock* sk_listener, skbuff* skb);
void tcp6_request_free_extras(request_sock* req);
// The route of a connection request's SYN-ACK and child (the flow slot is unused), or null.
[[nodiscard]] dst* tcp6_request_route(const sock* sk, ipv4_flow* fl, request_sock* req);
[[nodiscard]] u32 tcp6_synack_isn(const skbuff* skb);
[[nodiscard]] u32 tcp6_request_ts_offset(const net_namespace* net, const skbuff* skb);
[[nodiscard]] u32 tcp6_cookie_isn(const skbuff* skb, u16* mssp);

// SYN cookies: the MSS table and the two directions of the cookie.
extern const u16 tcp6_cookie_mss_table[4];
[[nodiscard]] u32 __cookie_v6_init_sequence(const ipv6_hdr* iph, const tcp_header* th, u16* mssp);
// The MSS the cookie carries, or 0 when it is not one of ours or too old.
[[nodiscard]] int __cookie_v6_check(const ipv6_hdr* iph, const tcp_header* th, u32 cookie);
[[nodiscard]] u16 tcp6_syncookie_for_filter(sock* sk, const ipv6_hdr* iph, const tcp_header* th, u32* cookie);
// The child a valid cookie ACK makes, the listener itself when cookies do not apply, or null.
[[nodiscard]] sock* tcp6_cookie_accept(sock* sk, skbuff* skb);

}  // namespace varnu
