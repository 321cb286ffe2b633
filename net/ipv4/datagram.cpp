// Connecting a datagram socket (UDP, UDP-Lite, raw, ping): the peer is fixed, the source chosen
// by an output route lookup and the route cached, so that later sends to the peer look nothing
// up. The lookup's key stays in the socket's cork for the sender. The release callback runs
// when the socket lock is dropped and replaces a cached route that went stale.
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/sock_reuseport.h>
#include <uapi/varnu/in_route.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/random.h>

namespace varnu {

namespace {

u8 flow_tos(const sock* sk)
{
    return u8((inet_sk(sk)->tos & 0x1E) | (sock_flag(sk, SOCK_LOCALROUTE) ? IPV4_FLOW_TOS_ONLINK : 0));
}

// The route becomes the socket's cached one; the previous one is released.
void install_route(sock* sk, dst* d)
{
    sk_dst_reset(sk);
    sk->sk_dst_cache = d;
}

}  // namespace

int __ip4_datagram_connect(sock* sk, sockaddr* address, int length)
{
    const sockaddr_in* usin = reinterpret_cast<const sockaddr_in*>(address);
    inet_sock* inet = inet_sk(sk);
    net_namespace* net = sock_net(sk);
    if (length < int(sizeof(*usin)))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;

    sk_dst_reset(sk);

    int oif = sk->sk_bound_dev_if;
    u32 saddr = inet->saddr;
    const u32 daddr = usin->sin_addr.s_addr;
    if ((be32_to_cpu(daddr) & 0xF0000000u) == 0xE0000000u) {
        if (!oif)
            oif = inet->multicast_ifindex;
        if (!saddr)
            saddr = inet->multicast_addr;
    }

    ipv4_flow* fl = &inet->cork.fl;
    *fl = {};
    fl->oif = oif;
    fl->iif = 1;
    fl->mark = sk->sk_mark;
    fl->tos = flow_tos(sk);
    fl->scope = RT_SCOPE_UNIVERSE;
    fl->protocol = u8(sk->sk_protocol);
    fl->flags = inet_test_flag(sk, inet_flag::transparent_proxy) ? IPV4_FLOW_ANY_SOURCE : 0;
    fl->daddr = daddr;
    fl->saddr = saddr;
    fl->dport = usin->sin_port;
    fl->sport = inet->source_port;
    fl->uid = sk->sk_uid;

    ipv4_route* rt;
    if (!daddr || !saddr) {
        // A first lookup without the socket completes the flow's addresses.
        rt = ip_route_output_key_hash(net, fl, nullptr);
        if (IS_ERR(rt))
            goto failed;
        dst_release(&rt->dst);
        fl->oif = oif;
        fl->tos = flow_tos(sk);
    }
    rt = ip_route_output_flow(net, fl, sk);
    if (IS_ERR(rt))
        goto failed;

    if ((rt->route_flags & ROUTE_F_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
        dst_release(&rt->dst);
        return -EACCES;
    }
    if (!inet->saddr)
        inet->saddr = fl->saddr;
    if (!sk->sk_rcv_saddr) {
        sk->sk_rcv_saddr = fl->saddr;
        if (sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    sk->sk_daddr = fl->daddr;
    sk->sk_dport = usin->sin_port;
    if (auto* group = static_cast<reuseport_group*>(sk->sk_reuseport_cb))
        group->has_conns = 1;
    sk->sk_state = TCP_ESTABLISHED;
    sk->sk_txhash = get_random_u32();
    if (!sk->sk_txhash)
        sk->sk_txhash = 1;
    inet->ip_id_next = u16(get_random_u32());
    install_route(sk, &rt->dst);
    return 0;

failed: {
    int err = int(PTR_ERR(rt));
    if (err == -ENETUNREACH)
        ip_count(net, IP_CNT_OUT_NO_ROUTES);
    return err;
}
}

int ip4_datagram_connect(sock* sk, sockaddr* address, int length)
{
    lock_sock(sk);
    int res = __ip4_datagram_connect(sk, address, length);
    release_sock(sk);
    return res;
}

void ip4_datagram_release_cb(sock* sk)
{
    const inet_sock* inet = inet_sk(sk);
    rcu_read_lock();
    dst* d = sk->sk_dst_cache;
    if (!d || !d->staleness || (d->family_ops->revalidate && d->family_ops->revalidate(d, 0))) {
        rcu_read_unlock();
        return;
    }
    u32 daddr = sk->sk_daddr;
    const ipv4_options_holder* opt = inet->ip_options;
    if (opt && opt->opt.srr)
        daddr = opt->opt.faddr;
    ipv4_flow fl{};
    fl.oif = sk->sk_bound_dev_if;
    fl.iif = 1;
    fl.mark = sk->sk_mark;
    fl.tos = flow_tos(sk);
    fl.scope = RT_SCOPE_UNIVERSE;
    fl.protocol = u8(sk->sk_protocol);
    fl.flags = inet_test_flag(sk, inet_flag::transparent_proxy | inet_flag::header_included) ? IPV4_FLOW_ANY_SOURCE : 0;
    fl.daddr = daddr;
    fl.saddr = inet->saddr;
    fl.dport = sk->sk_dport;
    fl.sport = inet->source_port;
    fl.uid = sk->sk_uid;
    ipv4_route* rt = ip_route_output_flow(sock_net(sk), &fl, sk);
    install_route(sk, IS_ERR(rt) ? nullptr : &rt->dst);
    rcu_read_unlock();
}

}  // namespace varnu
