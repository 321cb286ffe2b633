// Routes of IPv6 connection sockets: the route of a request socket (its SYN-ACK and child),
// the route of a connected socket, kept in the socket's route cache while its cookie holds,
// the transmit of a segment through it, the path-MTU update, and the peer's address.
#include <net/dst.h>
#include <net/flow.h>
#include <net/inet6_connection_sock.h>
#include <net/inet_connection_sock.h>
#include <net/inet_sock.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <varnu/err.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u32 FLOW_ECT0 = 2u << 20;  // ECT(0) in the traffic-class bits of the flow word

const in6_addr* v6(const u8* a) { return reinterpret_cast<const in6_addr*>(a); }

// The flow of the connected socket, with the routing header's final destination applied;
// `final_dst` receives the peer when a routing header redirected the flow.
const in6_addr* sock_flow(sock* sk, ipv6_flow* fl, in6_addr* final_dst)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    *fl = ipv6_flow{};
    fl->protocol = sk->sk_protocol;
    memcpy(fl->daddr, sk->sk_v6_daddr, 16);
    memcpy(fl->saddr, &np->src_addr, 16);
    fl->flowlabel = np->send_flowlabel;
    if (np->send_traffic_class & 2)
        fl->flowlabel |= cpu_to_be32(FLOW_ECT0);
    fl->oif = sk->sk_bound_dev_if;
    fl->mark = sk->sk_mark;
    fl->sport = inet_sk(sk)->source_port;
    fl->dport = sk->sk_dport;
    fl->uid = sk->sk_uid;
    return fl6_update_dst(fl, np->tx_opts, final_dst);
}

}  // namespace

dst* inet6_csk_route_req(const sock* sk, ipv6_flow* fl, const request_sock* req, u8 proto)
{
    const ipv6_sock_info* np = ipv6_sock_of(sk);
    *fl = ipv6_flow{};
    fl->protocol = proto;
    memcpy(fl->daddr, req->common.sk_v6_daddr, 16);
    in6_addr final_dst;
    const in6_addr* final_p = fl6_update_dst(fl, np->tx_opts, &final_dst);
    memcpy(fl->saddr, req->common.sk_v6_rcv_saddr, 16);
    fl->oif = req->common.sk_bound_dev_if;
    fl->mark = req->req_mark;
    fl->dport = req->common.sk_dport;
    fl->sport = cpu_to_be16(req->common.sk_num);
    fl->uid = sk->sk_uid;
    dst* d = ip6_dst_lookup_flow(sock_net(sk), sk, fl, final_p);
    if (IS_ERR(d))
        return nullptr;
    return d;
}

dst* inet6_csk_lookup_sock_route(sock* sk, ipv6_flow* fl)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    in6_addr final_dst;
    const in6_addr* final_p = sock_flow(sk, fl, &final_dst);
    if (dst* d = __sk_dst_check(sk, np->route_cookie))
        return d;
    dst* d = ip6_dst_lookup_flow(sock_net(sk), sk, fl, final_p);
    if (IS_ERR(d))
        return d;
    np->route_cookie = rt6_get_cookie(reinterpret_cast<const ipv6_route*>(d));
    np->route_daddr_key = nullptr;
    np->route_saddr_key = nullptr;
    sk_setup_caps(sk, d);
    return d;
}

int inet6_csk_xmit(sock* sk, skbuff* skb, ipv6_flow* fl)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    dst* d = inet6_csk_lookup_sock_route(sk, fl);
    if (IS_ERR(d)) {
        int err = int(PTR_ERR(d));
        sk->sk_err_soft = -err;
        sk->sk_route_caps = 0;
        kfree_skb(skb);
        return err;
    }
    // The socket's cache holds the route; the segment borrows it.
    skb->dst_ref = reinterpret_cast<unsigned long>(d) | 1;
    memcpy(fl->daddr, sk->sk_v6_daddr, 16);
    return ip6_xmit(sk, skb, fl, sk->sk_mark, np->tx_opts, np->send_traffic_class, sk->sk_priority);
}

dst* inet6_csk_update_pmtu(sock* sk, u32 mtu)
{
    ipv6_flow fl;
    dst* d = inet6_csk_lookup_sock_route(sk, &fl);
    if (IS_ERR(d))
        return nullptr;
    d->family_ops->pmtu_changed(d, sk, nullptr, mtu, true);
    d = inet6_csk_lookup_sock_route(sk, &fl);
    return IS_ERR(d) ? nullptr : d;
}

void inet6_csk_addr2sockaddr(sock* sk, sockaddr* uaddr)
{
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(uaddr);
    sin6->sin6_family = AF_INET6;
    memcpy(&sin6->sin6_addr, sk->sk_v6_daddr, 16);
    sin6->sin6_port = sk->sk_dport;
    sin6->sin6_flowinfo = 0;
    sin6->sin6_scope_id = ipv6_addr_needs_scope_id(v6(sk->sk_v6_daddr)) ? u32(sk->sk_bound_dev_if) : 0;
}

}  // namespace varnu
