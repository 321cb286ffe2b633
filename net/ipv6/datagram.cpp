// Connecting IPv6 datagram sockets: the peer, the interface a scoped peer needs and the
// source the route chooses; IPv4-mapped peers go to the IPv4 connect.
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/sock.h>
#include <net/tcp_states.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/random.h>
#include <varnu/socket.h>
#include <varnu/string.h>

namespace varnu {

namespace {


const in6_addr* v6(const u8* a) { return reinterpret_cast<const in6_addr*>(a); }

// The IPv4 connect for an IPv4-mapped or IPv4 peer; the IPv6 view of the result after it.
int connect_mapped(sock* sk, u32 v4addr, u16 port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = port;
    sin.sin_addr.s_addr = v4addr;
    int err = __ip4_datagram_connect(sk, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    if (err)
        return err;
    ipv6_sock_info* np = ipv6_sock_of(sk);
    in6_addr a;
    ipv6_addr_set_v4mapped(sk->sk_daddr, &a);
    memcpy(sk->sk_v6_daddr, &a, 16);
    if (ipv6_addr_any(&np->src_addr) || ipv6_addr_v4mapped(&np->src_addr))
        ipv6_addr_set_v4mapped(inet_sk(sk)->saddr, &np->src_addr);
    if (ipv6_addr_any(v6(sk->sk_v6_rcv_saddr)) || ipv6_addr_v4mapped(v6(sk->sk_v6_rcv_saddr))) {
        ipv6_addr_set_v4mapped(sk->sk_rcv_saddr, &a);
        memcpy(sk->sk_v6_rcv_saddr, &a, 16);
    }
    if (sk->sk_prot->rehash)
        sk->sk_prot->rehash(sk);
    return 0;
}

}  // namespace

int ip6_datagram_route_update(sock* sk, bool fix_source)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    ipv6_flow fl{};
    fl.protocol = sk->sk_protocol;
    memcpy(fl.daddr, sk->sk_v6_daddr, 16);
    memcpy(fl.saddr, &np->src_addr, 16);
    fl.oif = sk->sk_bound_dev_if;
    fl.mark = sk->sk_mark;
    fl.dport = sk->sk_dport;
    fl.sport = inet_sk(sk)->source_port;
    fl.flowlabel = np->send_flowlabel;
    fl.uid = sock_i_uid(sk);
    if (!fl.oif)
        fl.oif = np->sticky_out_ifindex;
    if (!fl.oif && ipv6_addr_is_multicast(v6(fl.daddr)))
        fl.oif = np->multicast_out_ifindex;
    dst* d = ip6_dst_lookup_flow(sock_net(sk), sk, &fl, nullptr);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    if (fix_source) {
        if (ipv6_addr_any(&np->src_addr))
            memcpy(&np->src_addr, fl.saddr, 16);
        if (ipv6_addr_any(v6(sk->sk_v6_rcv_saddr))) {
            memcpy(sk->sk_v6_rcv_saddr, fl.saddr, 16);
            sk->sk_rcv_saddr = cpu_to_be32(0x7f000006);
            if (sk->sk_prot->rehash)
                sk->sk_prot->rehash(sk);
        }
    }
    // Sends look their route up each time: the keyed route cache of sockets is not here yet.
    dst_release(d);
    return 0;
}

int __ip6_datagram_connect(sock* sk, sockaddr* uaddr, int addr_len)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    auto* usin = reinterpret_cast<sockaddr_in6*>(uaddr);
    if (usin->sin6_family == AF_INET) {
        if (sk->sk_ipv6only)
            return -EAFNOSUPPORT;
        if (addr_len < int(sizeof(sockaddr_in)))
            return -EINVAL;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(uaddr);
        return connect_mapped(sk, sin->sin_addr.s_addr, sin->sin_port);
    }
    if (addr_len < SIN6_LEN_NO_SCOPE)
        return -EINVAL;
    if (usin->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;
    u32 label = 0;
    if (np->caller_flowinfo)
        label = usin->sin6_flowinfo & cpu_to_be32(0x0fffffff);
    if (ipv6_addr_any(&usin->sin6_addr)) {
        if (ipv6_addr_v4mapped(v6(sk->sk_v6_rcv_saddr)))
            ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001), &usin->sin6_addr);
        else
            usin->sin6_addr.s6_addr[15] = 1;  // ::1
    }
    if (ipv6_addr_v4mapped(&usin->sin6_addr)) {
        if (sk->sk_ipv6only)
            return -ENETUNREACH;
        u32 v4;
        memcpy(&v4, &usin->sin6_addr.s6_addr[12], 4);
        return connect_mapped(sk, v4, usin->sin6_port);
    }
    if (ipv6_addr_needs_scope_id(&usin->sin6_addr)) {
        if (addr_len >= int(sizeof(sockaddr_in6)) && usin->sin6_scope_id) {
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != int(usin->sin6_scope_id))
                return -EINVAL;
            sk->sk_bound_dev_if = int(usin->sin6_scope_id);
        }
        if (!sk->sk_bound_dev_if && ipv6_addr_is_multicast(&usin->sin6_addr))
            sk->sk_bound_dev_if = np->multicast_out_ifindex;
        if (!sk->sk_bound_dev_if)
            return -EINVAL;
    }
    u8 old_daddr[16];
    memcpy(old_daddr, sk->sk_v6_daddr, 16);
    u32 old_label = np->send_flowlabel;
    u16 old_dport = sk->sk_dport;
    memcpy(sk->sk_v6_daddr, &usin->sin6_addr, 16);
    np->send_flowlabel = label;
    sk->sk_dport = usin->sin6_port;
    int err = ip6_datagram_route_update(sk, true);
    if (err) {
        memcpy(sk->sk_v6_daddr, old_daddr, 16);
        np->send_flowlabel = old_label;
        sk->sk_dport = old_dport;
        return err;
    }
    sk->sk_state = TCP_ESTABLISHED;
    u32 h;
    do
        h = get_random_u32();
    while (!h);
    sk->sk_txhash = h;
    return 0;
}

int ip6_datagram_connect(sock* sk, sockaddr* uaddr, int addr_len)
{
    lock_sock(sk);
    int err = __ip6_datagram_connect(sk, uaddr, addr_len);
    release_sock(sk);
    return err;
}

int ip6_datagram_connect_v6_only(sock* sk, sockaddr* uaddr, int addr_len)
{
    if (uaddr->sa_family != AF_INET6)
        return -EAFNOSUPPORT;
    return ip6_datagram_connect(sk, uaddr, addr_len);
}

}  // namespace varnu
