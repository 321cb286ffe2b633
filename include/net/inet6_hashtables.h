// IPv6 keys and matching rules of the connection tables (net/ipv6/inet6_hashtables.cpp):
// the established lookup by 4-tuple, the listening lookup by address and port, and the
// local-port choice of connect with its uniqueness check. The tables themselves and their
// locking rules are the shared ones of net/inet_hashtables.h.
#pragma once

#include <net/inet_hashtables.h>
#include <varnu/types.h>

#include <uapi/varnu/in6.h>

namespace varnu {

struct inet_timewait_row;
struct net_namespace;
struct skbuff;
struct sock;

// The established-table hash of an IPv6 4-tuple (ports in host order for the local one,
// network order for the remote one, as in the socket header).
[[nodiscard]] u32 inet6_conn_hash(const net_namespace* net, const in6_addr* laddr, u16 lport, const in6_addr* faddr,
                                  u16 fport);

// A full, request or TIME-WAIT socket with a reference taken, or null.
[[nodiscard]] sock* __inet6_lookup_established(net_namespace* net, inet_hashinfo* h, const in6_addr* saddr,
                                               u16 sport, const in6_addr* daddr, u16 hnum, int dif, int sdif);
// The best listener without a reference (valid in the caller's RCU read section), or null.
[[nodiscard]] sock* inet6_lookup_listener(net_namespace* net, inet_hashinfo* h, skbuff* skb, int doff,
                                          const in6_addr* saddr, u16 sport, const in6_addr* daddr, u16 hnum, int dif,
                                          int sdif);
// Established first, then listening; a socket returned here is always referenced.
[[nodiscard]] sock* inet6_lookup(net_namespace* net, inet_hashinfo* h, skbuff* skb, int doff, const in6_addr* saddr,
                                 u16 sport, const in6_addr* daddr, u16 dport, int dif);

// Adds a socket that is not closed to the tables; 0 for a closed one.
[[nodiscard]] int inet6_hash(sock* sk);
// Chooses the local port of a connect (when none is bound) and hashes the socket.
[[nodiscard]] int inet6_hash_connect(inet_timewait_row* death_row, sock* sk);

}  // namespace varnu
