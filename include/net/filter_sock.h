// Socket helpers of networking programs (net/core/filter_sock.cpp, filter_sock_lookup.cpp,
// filter_sockopt.cpp).
//
// The casts from a socket a program holds to its full socket, its TCP socket or a request
// socket's listener take no reference: the results live as long as the socket the program was
// given. The lookups find a socket by a `sock_tuple` and hand the program a reference that the
// verifier makes it give back through `bpf_sk_release` on every path. Each lookup comes in the
// forms of the contexts that call it: a socket buffer (types 3, 4 and 14), an XDP buffer
// (type 6) and a socket address (type 18); they differ only in where the caller's namespace and
// devices come from.
#pragma once

#include <varnu/bpf.h>

namespace varnu {

u64 bpf_sk_fullsock(u64 sk, u64, u64, u64, u64);
u64 bpf_tcp_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_get_listener_sock(u64 sk, u64, u64, u64, u64);

extern const bpf_func_proto bpf_sk_fullsock_proto;
extern const bpf_func_proto bpf_tcp_sock_proto;
extern const bpf_func_proto bpf_get_listener_sock_proto;

// ---- lookups (filter_sock_lookup.cpp) ----
// (context, tuple, tuple size, namespace id, flags) → a referenced socket or 0.
u64 bpf_sk_lookup_tcp(u64 skb, u64 tuple, u64 len, u64 netns_id, u64 flags);
u64 bpf_sk_lookup_udp(u64 skb, u64 tuple, u64 len, u64 netns_id, u64 flags);
u64 bpf_skc_lookup_tcp(u64 skb, u64 tuple, u64 len, u64 netns_id, u64 flags);
u64 bpf_xdp_sk_lookup_tcp(u64 xdp, u64 tuple, u64 len, u64 netns_id, u64 flags);
u64 bpf_xdp_sk_lookup_udp(u64 xdp, u64 tuple, u64 len, u64 netns_id, u64 flags);
u64 bpf_xdp_skc_lookup_tcp(u64 xdp, u64 tuple, u64 len, u64 netns_id, u64 flags);
u64 bpf_sock_addr_sk_lookup_tcp(u64 ctx, u64 tuple, u64 len, u64 netns_id, u64 flags);
u64 bpf_sock_addr_sk_lookup_udp(u64 ctx, u64 tuple, u64 len, u64 netns_id, u64 flags);
u64 bpf_sock_addr_skc_lookup_tcp(u64 ctx, u64 tuple, u64 len, u64 netns_id, u64 flags);
u64 bpf_sk_release(u64 sk, u64, u64, u64, u64);
// (socket, IP header, its length, TCP header, its length).
u64 bpf_tcp_check_syncookie(u64 sk, u64 iph, u64 iph_len, u64 th, u64 th_len);
u64 bpf_tcp_gen_syncookie(u64 sk, u64 iph, u64 iph_len, u64 th, u64 th_len);
// (socket-address context, address, length).
u64 bpf_bind(u64 ctx, u64 addr, u64 len, u64, u64);

extern const bpf_func_proto bpf_sk_lookup_tcp_proto;  // buffer forms
extern const bpf_func_proto bpf_sk_lookup_udp_proto;
extern const bpf_func_proto bpf_skc_lookup_tcp_proto;
extern const bpf_func_proto bpf_xdp_sk_lookup_tcp_proto;  // XDP forms
extern const bpf_func_proto bpf_xdp_sk_lookup_udp_proto;
extern const bpf_func_proto bpf_xdp_skc_lookup_tcp_proto;
extern const bpf_func_proto bpf_sock_addr_sk_lookup_tcp_proto;  // socket-address forms
extern const bpf_func_proto bpf_sock_addr_sk_lookup_udp_proto;
extern const bpf_func_proto bpf_sock_addr_skc_lookup_tcp_proto;
extern const bpf_func_proto bpf_sk_release_proto;
extern const bpf_func_proto bpf_tcp_check_syncookie_proto;
extern const bpf_func_proto bpf_tcp_gen_syncookie_proto;
extern const bpf_func_proto bpf_bind_proto;

// ---- socket options of socket-operations programs (filter_sockopt.cpp) ----
// (socket-operations context, level, option, value, length).
u64 bpf_setsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_getsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen);

extern const bpf_func_proto bpf_setsockopt_proto;
extern const bpf_func_proto bpf_getsockopt_proto;

}  // namespace varnu
