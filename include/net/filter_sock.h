// Socket helpers of networking programs (net/core/filter_sock.cpp): the casts from a socket
// a program holds to its full socket, its TCP socket or a request socket's listener. None
// takes a reference: the results live as long as the socket the program was given.
#pragma once

#include <varnu/bpf.h>

namespace varnu {

u64 bpf_sk_fullsock(u64 sk, u64, u64, u64, u64);
u64 bpf_tcp_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_get_listener_sock(u64 sk, u64, u64, u64, u64);

extern const bpf_func_proto bpf_sk_fullsock_proto;
extern const bpf_func_proto bpf_tcp_sock_proto;
extern const bpf_func_proto bpf_get_listener_sock_proto;

}  // namespace varnu
