// An IPv4 datagram socket of a given `proto` without the socket family around it: the record
// as sk_alloc and sock_init_data leave it, the transport's init run, and a teardown that
// discards what is pending or queued and drops the last reference.
#pragma once

#include <net/inet_sock.h>
#include <net/ip_datagram.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <varnu/gfp.h>

namespace ipouttest {

using namespace varnu;

inline sock* open_dgram_sock(proto* prot, u8 protocol, u16 type = 3)
{
    sock* sk = sk_alloc(&init_net, 2, GFP_KERNEL, prot, 1);
    if (!sk)
        return nullptr;
    sock_init_data(nullptr, sk);
    sk->sk_protocol = protocol;
    sk->sk_type = type;
    inet_sock* inet = inet_sk(sk);
    inet->unicast_ttl = -1;
    inet->multicast_ttl = 1;
    inet->pmtu_mode = IP_PMTUDISC_WANT;
    if (prot->init && prot->init(sk)) {
        sk_free(sk);
        return nullptr;
    }
    return sk;
}

inline void close_dgram_sock(sock* sk)
{
    ip_flush_pending(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    if (sk->sk_prot->unhash)
        sk->sk_prot->unhash(sk);
    sk_free(sk);
}

}  // namespace ipouttest
