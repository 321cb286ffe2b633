// Socket helpers of networking programs: the casts of a socket the program holds. A socket
// common part may be a full socket, a time-wait one or a request socket; each cast answers
// null where the socket is not of the kind asked for, so the verifier makes the program test
// the result before it reads through it.
#include <net/filter_sock.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <uapi/varnu/in.h>

namespace varnu {

namespace {

sock* arg_sock(u64 v) { return reinterpret_cast<sock*>(uintptr_t(v)); }
u64 sock_result(const sock* sk) { return u64(uintptr_t(sk)); }

}  // namespace

u64 bpf_sk_fullsock(u64 arg, u64, u64, u64, u64)
{
    sock* sk = arg_sock(arg);
    return sk_fullsock(sk) ? sock_result(sk) : 0;
}

u64 bpf_tcp_sock(u64 arg, u64, u64, u64, u64)
{
    sock* sk = arg_sock(arg);
    return sk_fullsock(sk) && sk->sk_protocol == IPPROTO_TCP ? sock_result(sk) : 0;
}

u64 bpf_get_listener_sock(u64 arg, u64, u64, u64, u64)
{
    sock* sk = arg_sock(arg);
    if (sk->sk_state == TCP_NEW_SYN_RECV)
        sk = reqsk_listener(inet_reqsk(sk));
    // Only a listener freed after a grace period outlives the program's use of it.
    if (!sk || sk->sk_state != TCP_LISTEN || !sock_flag(sk, SOCK_RCU_FREE))
        return 0;
    return sock_result(sk);
}

const bpf_func_proto bpf_sk_fullsock_proto = {bpf_sk_fullsock, false, RET_SOCKET_OR_NULL,
                                             {ARG_SOCK_COMMON, ARG_NONE, ARG_NONE, ARG_NONE, ARG_NONE}};
const bpf_func_proto bpf_tcp_sock_proto = {bpf_tcp_sock, false, RET_TCP_SOCK_OR_NULL,
                                          {ARG_SOCK_COMMON, ARG_NONE, ARG_NONE, ARG_NONE, ARG_NONE}};
const bpf_func_proto bpf_get_listener_sock_proto = {bpf_get_listener_sock, false, RET_SOCKET_OR_NULL,
                                                   {ARG_SOCK_COMMON, ARG_NONE, ARG_NONE, ARG_NONE, ARG_NONE}};

}  // namespace varnu
