// UDP and UDP-Lite over IPv6 (net/ipv6/udp.cpp, udplite.cpp) and ping sockets over IPv6
// (net/ipv6/ping.cpp). The socket objects, tables, port binding, receive queue and the UDP
// options are IPv4 UDP's (net/udp.h) and IPv4 ping's (net/ping.h); what is here is the IPv6
// address handling: lookup by IPv6 addresses, receive with the IPv6 checksum rules,
// multicast fan-out, ICMPv6 errors, sending with IPv6 flows, the IPv4-mapped path and the
// /proc tables udp6, udplite6 and icmp6.
#pragma once

#include <net/flow.h>
#include <net/ipv6_sock.h>
#include <net/udp.h>
#include <varnu/types.h>

namespace varnu {

struct in6_addr;
struct ip_cork;
struct inet6_rcv_cb;
struct msg_header;
struct net_namespace;
struct proto;
struct skbuff;
struct sock;
struct sockaddr;

// A UDP or UDP-Lite socket of the PF_INET6 family: IPv4 UDP's object with the IPv6 state at
// its end (the protocol's `ipv6_state_offset`).
struct udp6_sock {
    udp_sock udp;
    ipv6_flow cork_flow;  // the corked datagram's flow while `udp.cork_family` is 10
    ipv6_sock_info ipv6;
};

extern proto udpv6_prot;
// The socket calls of the family's datagram sockets (UDP, UDP-Lite, ping).
struct socket_ops;
extern const socket_ops ipv6_dgram_ops;
extern proto udplitev6_prot;

// The per-namespace UDP6 and UDPLITE6 counters (`ipv6_net_state::udp6_stats`,
// `udplite6_stats`) use the positions of udp_counter (net/snmp.h).
void udp6_count(net_namespace* n, bool lite, unsigned counter);

// The address-and-port hash of an IPv6 bound address (the namespace's mix, then the port).
[[nodiscard]] u32 udp6_secondary_hash(const net_namespace* net, const in6_addr* addr, unsigned port);

// Lookup: the best socket of `table` for a packet from (saddr, sport) to (daddr, dport)
// arriving on `dif` (`sdif` its layer-3 master), or null; no reference is taken.
sock* __udp6_lib_lookup(net_namespace* net, const in6_addr* saddr, u16 sport, const in6_addr* daddr, u16 dport,
                        int dif, int sdif, udp_socket_table* table, skbuff* skb);
sock* udp6_lib_lookup_skb(skbuff* skb, u16 sport, u16 dport);
// The same in the UDP table with a reference, taken only when the count is not zero.
sock* udp6_lib_lookup(net_namespace* net, const in6_addr* saddr, u16 sport, const in6_addr* daddr, u16 dport,
                      int dif);

// Input and ICMPv6 error handlers of protocols 17 and 136; early demultiplex of UDP.
int udp6_input_udp(skbuff* skb);
int udp6_input_udplite(skbuff* skb);
int udp6_icmp_error_udp(skbuff* skb, inet6_rcv_cb* opt, u8 type, u8 code, int offset, u32 info);
int udp6_icmp_error_udplite(skbuff* skb, inet6_rcv_cb* opt, u8 type, u8 code, int offset, u32 info);
void udp6_early_lookup(skbuff* skb);

// The protocol records' operations.
int udp6_send_message(sock* sk, msg_header* msg, size_t len);
int udp6_receive_message(sock* sk, msg_header* msg, size_t len, int noblock, int flags, int* addr_len);
int udp6_pre_connect_check(sock* sk, sockaddr* uaddr, int addr_len);
int udp6_set_option(sock* sk, int level, int optname, char __user* optval, unsigned optlen);
int udp6_get_option(sock* sk, int level, int optname, char __user* optval, int __user* optlen);
void udp6_destroy(sock* sk);
int udp6_bind_port(sock* sk, unsigned short port);
void udp6_rehash_addr(sock* sk);
int udplite6_init_sock(sock* sk);

// Corked data of an IPv6 UDP socket: build and send it, or drop it (IPv4 or IPv6).
int udp6_push_corked(sock* sk);
void udp6_discard_corked(sock* sk);
// Header and checksum of a datagram built from `cork`, then the hand-off.
int udp6_transmit_datagram(skbuff* skb, ipv6_flow* fl, ip_cork* cork);

// Turns on the encapsulation path (a counted switch).
void udpv6_encap_enable();

// Checksum helpers: fills the checksum of a UDP header already in place; sets the receive
// checksum state of a packet (0, or non-zero for a checksum or coverage error).
void udp6_set_csum(bool no_checksum, skbuff* skb, const in6_addr* saddr, const in6_addr* daddr, int len);
int udp6_csum_init(skbuff* skb, udp_header* uh, int proto);

// Start-up: the protocol records, the handlers of 17 and 136, the switch entries and the
// per-namespace /proc files; 0 or a negative error.
[[nodiscard]] int udpv6_init();
void udpv6_exit();
[[nodiscard]] int udplitev6_init();
void udplitev6_exit();

// Ping sockets over IPv6.
extern proto pingv6_prot;
int ping6_send_message(sock* sk, msg_header* msg, size_t len);
// Puts the IPv4 ping code's IPv6 operations back to the ones that answer "no IPv6".
void ping6_unregister();
[[nodiscard]] int pingv6_init();
void pingv6_exit();

}  // namespace varnu
