// TCP over IPv4, the socket side: the protocol record with which IPv4 TCP sockets are made,
// the IPv4 connection-socket and request-socket operations, the active open, the child made
// when a passive open completes, the reuse of TIME-WAIT 4-tuples, the release of a socket's
// TCP state, and the per-namespace TCP defaults and control socket.
//
// The active open and child creation run with the socket owned (process context) or the
// listener referenced (softirq context); the namespace hooks run under the namespace lock.
#include "af_inet_internal.h"
#include "tcp_ipv4_internal.h"

#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/ipv4_sysctl.h>
#include <net/sock_reuseport.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/ip_datagram.h>
#include <net/ip_output.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <uapi/varnu/in_route.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/random.h>
#include <varnu/slab.h>
#include <varnu/module.h>
#include <varnu/rbtree.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

namespace varnu {

namespace {

constexpr u16 TCP_MSS_DEFAULT_CLAMP = 536;
constexpr int LOOPBACK_IFINDEX = 1;
constexpr int NET_XMIT_CONGESTION = 2;  // the device notified congestion; the packet went out

inline bool addr_loopback(u32 a) { return (be32_to_cpu(a) >> 24) == 127; }

// ::1, or ::ffff:127.x.y.z.
bool ipv6_loopback_or_mapped127(const u8* a)
{
    static const u8 loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a, loopback, 16) == 0 || (memcmp(a, mapped, 12) == 0 && a[12] == 127);
}

void set_fresh_txhash(sock* sk)
{
    u32 h = get_random_u32();
    sk->sk_txhash = h ? h : 1;
}

u8 connect_tos(const sock* sk)
{
    return u8((inet_sk(sk)->tos & 0x1E) | (sock_flag(sk, SOCK_LOCALROUTE) ? IPV4_FLOW_TOS_ONLINK : 0));
}

void fill_connect_flow(sock* sk, ipv4_flow* fl, u32 daddr, u32 saddr, u16 sport, u16 dport)
{
    ipv4_flow_init(fl, sk->sk_bound_dev_if, 1, sk->sk_mark, connect_tos(sk), RT_SCOPE_UNIVERSE, IPPROTO_TCP,
                   inet_test_flag(sk, inet_flag::transparent_proxy) ? IPV4_FLOW_ANY_SOURCE : 0, sk->sk_uid, saddr, daddr,
                   sport, dport);
}

// Whether a connect's route follows from its destination alone, so that the source address
// and port its first lookup leaves open need no lookup of their own once chosen: the
// namespace's routes blind to source and ports (inet_routes_port_blind), and a destination
// that is not multicast or broadcast, which take other paths once the source is known. The
// lookup itself must be repeatable too (one path, no default-gateway choice, the next hop's
// cached route): see connect_route.
bool connect_route_source_blind(const sock* sk, u32 daddr)
{
    return daddr && (be32_to_cpu(daddr) >> 28) != 0xe && daddr != 0xffffffffu && inet_routes_port_blind(sk);
}

// The route for a connect: a first lookup fills in what is still zero. *blind tells whether a
// later change of the source port would get the same route again, as long as it stays current.
ipv4_route* connect_route(sock* sk, ipv4_flow* fl, u32 nexthop, u32 saddr, u16 sport, u16 dport, bool* blind)
{
    net_namespace* net = sock_net(sk);
    fill_connect_flow(sk, fl, nexthop, saddr, sport, dport);
    *blind = false;
    ipv4_route* rt;
    if (connect_route_source_blind(sk, nexthop)) {
        bool repeatable;
        rt = ip_route_output_flow_repeatable(net, fl, sk, &repeatable);
        if (IS_ERR(rt))
            return rt;
        // Filled in, the key would get this route again and leave the lookup as it is now.
        if (repeatable && !(rt->route_flags & (ROUTE_F_MULTICAST | ROUTE_F_BROADCAST))) {
            *blind = true;
            return rt;
        }
        if (nexthop && saddr)
            return rt;
    } else {
        if (nexthop && saddr)
            return ip_route_output_flow(net, fl, sk);
        rt = ip_route_output_key_hash(net, fl, nullptr);
        if (IS_ERR(rt))
            return rt;
    }
    dst_release(&rt->dst);
    u32 d = fl->daddr, s = fl->saddr;
    fill_connect_flow(sk, fl, d, s, sport, dport);
    return ip_route_output_flow(net, fl, sk);
}

}  // namespace

// ---- TIME-WAIT reuse ----

int tcp_twsk_unique(sock* sk, sock* sktw, void* twp)
{
    const inet_timewait_sock* tw = inet_twsk(sktw);
    const sock_common* c = &tw->common;
    const tcp_timewait_minisock* tcptw = tcp_twsk(sktw);
    tcp_sock* tp = tcp_sk(sk);
    int reuse = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_tw_reuse);

    if (reuse == 2) {
        // Loopback traffic only: the peer is this host, so no old segment can be in flight.
        bool loopback = c->sk_bound_dev_if == LOOPBACK_IFINDEX || addr_loopback(c->sk_daddr) ||
                        addr_loopback(c->sk_rcv_saddr);
        if (c->sk_family == AF_INET6)
            loopback = loopback || ipv6_loopback_or_mapped127(c->sk_v6_daddr) ||
                       ipv6_loopback_or_mapped127(c->sk_v6_rcv_saddr);
        reuse = loopback ? 1 : 0;
    }

    if (tcptw->tw_ts_recent_secs &&
        (!twp || (reuse && s32(ktime_get_seconds()) - tcptw->tw_ts_recent_secs > 0))) {
        if (!tp->repair_on) {
            u32 seq = c->tw_snd_next + 65535 + 2;
            if (seq == 0)
                seq = 1;
            tp->snd_write_end = seq;
            tp->peer_opts.ts_recent_val = tcptw->tw_ts_recent_val;
            tp->peer_opts.ts_recent_secs = tcptw->tw_ts_recent_secs;
        }
        sock_hold(sktw);
        return 1;
    }
    return 0;
}

// ---- the active open ----

int tcp_v4_pre_connect_hook(sock* sk, sockaddr* uaddr, int addr_len)
{
    if (addr_len < int(sizeof(sockaddr_in)))
        return -EINVAL;
    return cgroup_bpf_hook_sock_addr(sk, uaddr, CG_ATTACH_CONNECT4, nullptr);
}

int tcp_v4_connect(sock* sk, sockaddr* uaddr, int addr_len)
{
    const sockaddr_in* usin = reinterpret_cast<const sockaddr_in*>(uaddr);
    inet_sock* inet = inet_sk(sk);
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* net = sock_net(sk);
    u16 orig_sport, orig_dport;
    u32 daddr, nexthop;
    ipv4_route* rt;
    ipv4_flow* fl;
    int err;

    if (addr_len < int(sizeof(sockaddr_in)))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;

    nexthop = daddr = usin->sin_addr.s_addr;
    const ipv4_options_holder* inet_opt = inet->ip_options;
    if (inet_opt && inet_opt->opt.srr) {
        if (!daddr)
            return -EINVAL;
        nexthop = inet_opt->opt.faddr;
    }

    orig_sport = inet->source_port;
    orig_dport = usin->sin_port;
    fl = &inet->cork.fl;
    bool route_blind;
    rt = connect_route(sk, fl, nexthop, inet->saddr, orig_sport, orig_dport, &route_blind);
    if (IS_ERR(rt)) {
        err = int(PTR_ERR(rt));
        if (err == -ENETUNREACH)
            ip_count(net, IP_CNT_OUT_NO_ROUTES);
        return err;
    }
    if (rt->route_flags & (ROUTE_F_MULTICAST | ROUTE_F_BROADCAST)) {
        dst_release(&rt->dst);
        return -ENETUNREACH;
    }

    if (!inet_opt || !inet_opt->opt.srr)
        daddr = fl->daddr;
    if (!inet->saddr)
        inet->saddr = fl->saddr;
    sk->sk_rcv_saddr = inet->saddr;

    // An inherited recent timestamp belongs to another destination.
    if (tp->peer_opts.ts_recent_secs && sk->sk_daddr != daddr) {
        tp->peer_opts.ts_recent_val = 0;
        tp->peer_opts.ts_recent_secs = 0;
        if (!tp->repair_on)
            tp->snd_write_end = 0;
    }

    sk->sk_dport = usin->sin_port;
    sk->sk_daddr = daddr;
    inet_csk(sk)->opt_hdr_len = inet_opt ? inet_opt->opt.optlen : 0;
    tp->peer_opts.mss_peer_clamp = TCP_MSS_DEFAULT_CLAMP;

    // The socket is SYN-SENT before it is hashed, so that a lookup never sees it CLOSED.
    tcp_set_state(sk, TCP_ST_SYN_SENT);
    err = inet_hash_connect(&net->ipv4.tcp_death_row, sk);
    if (err)
        goto failure;

    set_fresh_txhash(sk);

    if (route_blind && ipv4_route_is_current(rt)) {
        // The chosen port gets the same route: only the key learns it.
        fl->sport = inet->source_port;
        fl->dport = sk->sk_dport;
    } else if (inet->source_port != orig_sport || usin->sin_port != orig_dport) {
        dst_release(&rt->dst);
        rt = connect_route(sk, fl, nexthop, inet->saddr, inet->source_port, sk->sk_dport, &route_blind);
        if (IS_ERR(rt)) {
            err = int(PTR_ERR(rt));
            rt = nullptr;
            goto failure;
        }
    }
    sk->sk_gso_type = GSO_TCPV4;
    sk_setup_caps(sk, &rt->dst);
    rt = nullptr;

    if (!tp->repair_on) {
        if (!tp->snd_write_end)
            tp->snd_write_end = secure_tcp_seq(inet->saddr, sk->sk_daddr, inet->source_port, sk->sk_dport);
        tp->tsval_offset = secure_tcp_ts_offset(net, inet->saddr, sk->sk_daddr);
    }
    inet->ip_id_next = u16(get_random_u32());

    err = 0;
    if (tcp_fastopen_defer_connect(sk, &err))
        return err;
    if (err)
        goto failure;
    err = tcp_connect(sk);
    if (err)
        goto failure;
    return 0;

failure:
    // Back to CLOSED, which releases the port.
    tcp_set_state(sk, TCP_ST_CLOSE);
    if (rt)
        dst_release(&rt->dst);
    sk_dst_reset(sk);
    sk->sk_route_caps = 0;
    sk->sk_dport = 0;
    return err;
}

// ---- requests and children ----

void inet_sk_rx_dst_set(sock* sk, const skbuff* skb)
{
    dst* d = skb_dst(skb);
    if (d && dst_hold_safe(d)) {
        sk->sk_rx_dst = d;
        inet_sk(sk)->rx_route_ifindex = skb->hdr.iif;
    }
}

int tcp_v4_conn_request(sock* sk, skbuff* skb)
{
    const ipv4_route* rt = skb_route(skb);
    // Never answer a SYN sent to a broadcast or multicast address.
    if (rt && (rt->route_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST))) {
        atomic_inc(&sk->sk_drops);
        tcp_ext_count(sock_net(sk), TCPX_ListenDrops);
        return 0;
    }
    return tcp_conn_request(&tcp_request_ops, &tcp_request_ops_v4, sk, skb);
}

namespace {

void count_listen_drop(sock* sk)
{
    atomic_inc(&sk->sk_drops);
    tcp_ext_count(sock_net(sk), TCPX_ListenDrops);
}

}  // namespace

sock* tcp_v4_syn_recv_sock(const sock* sk, skbuff* skb, request_sock* req, dst* d, request_sock* req_unhash,
                           bool* own_req)
{
    sock* listener = const_cast<sock*>(sk);
    if (sk->sk_ack_backlog > sk->sk_max_ack_backlog) {
        tcp_ext_count(sock_net(sk), TCPX_ListenOverflows);
        if (d)
            dst_release(d);
        count_listen_drop(listener);
        return nullptr;
    }
    sock* newsk = tcp_create_openreq_child(sk, req, skb);
    if (!newsk) {
        if (d)
            dst_release(d);
        count_listen_drop(listener);
        return nullptr;
    }
    newsk->sk_gso_type = GSO_TCPV4;
    inet_sk_rx_dst_set(newsk, skb);

    inet_sock* newinet = inet_sk(newsk);
    tcp_sock* newtp = tcp_sk(newsk);
    newsk->sk_daddr = req->common.sk_daddr;
    newsk->sk_rcv_saddr = req->common.sk_rcv_saddr;
    // A dual-stack listener's child is hashed by its IPv4-mapped addresses, as its request was.
    memcpy(newsk->sk_v6_daddr, req->common.sk_v6_daddr, 16);
    memcpy(newsk->sk_v6_rcv_saddr, req->common.sk_v6_rcv_saddr, 16);
    newinet->saddr = req->common.sk_rcv_saddr;
    newsk->sk_bound_dev_if = req->common.sk_bound_dev_if;
    ipv4_options_holder* opt = req->req_ip_opts;
    newinet->ip_options = opt;
    newinet->multicast_ifindex = skb->hdr.iif;
    newinet->multicast_ttl = ip_hdr(skb)->ttl;
    newinet->recv_tos = ip_hdr(skb)->tos;
    inet_csk(newsk)->opt_hdr_len = opt ? opt->opt.optlen : 0;
    newinet->ip_id_next = u16(get_random_u32());

    if (!d) {
        d = inet_csk_route_child_sock(sk, newsk, req);
        if (!d)
            goto put_and_exit;
    }
    sk_setup_caps(newsk, d);
    tcp_ca_openreq_child(newsk, d);
    tcp_sync_mss(newsk, tcp_route_mtu(d));
    {
        u32 adv = tcp_route_advmss(d);
        u16 user = tcp_sk(sk)->peer_opts.mss_user;
        if (user && user < adv)
            adv = user;
        newtp->advertised_mss = u16(adv);
    }
    tcp_initialize_rcv_mss(newsk);

    if (__inet_inherit_port(sk, newsk) < 0)
        goto put_and_exit;
    *own_req = inet_ehash_nolisten(newsk, req_unhash ? reinterpret_cast<sock*>(req_unhash) : nullptr);
    if (*own_req) {
        // The saved SYN headers go with the child; the options now belong to it.
        newtp->saved_syn_hdrs = req->req_saved_syn;
        req->req_saved_syn = nullptr;
        req->req_ip_opts = nullptr;
    } else {
        newinet->ip_options = nullptr;
    }
    return newsk;

put_and_exit:
    newinet->ip_options = nullptr;
    inet_csk_prepare_forced_close(newsk);
    tcp_done(newsk);
    count_listen_drop(listener);
    return nullptr;
}

namespace {

// The SYN's IP options as they must be echoed back, or null when it had none.
ipv4_options_holder* save_syn_options(net_namespace* net, skbuff* skb)
{
    const auto* h4 = reinterpret_cast<const ipv4_skb_cb*>(TCP_SKB_CB(skb)->header_cb);
    if (!h4->opt.optlen)
        return nullptr;
    ipv4_options_room room;
    if (ip_options_build_echo(net, &room.opt, skb, &h4->opt) || !room.opt.optlen)
        return nullptr;
    unsigned len = (unsigned(room.opt.optlen) + 3) & ~3u;
    auto* h = static_cast<ipv4_options_holder*>(kzalloc(sizeof(ipv4_options_holder) + len, GFP_ATOMIC));
    if (h)
        memcpy(&h->opt, &room.opt, sizeof(ipv4_options) + room.opt.optlen);
    return h;
}

void tcp_v4_req_init(request_sock* req, const sock* sk_listener, skbuff* skb)
{
    req->common.sk_rcv_saddr = ip_hdr(skb)->daddr;
    req->common.sk_daddr = ip_hdr(skb)->saddr;
    // A dual-stack listener's request is hashed by its IPv4-mapped peer.
    ipv6_addr_set_v4mapped(req->common.sk_rcv_saddr, reinterpret_cast<in6_addr*>(req->common.sk_v6_rcv_saddr));
    ipv6_addr_set_v4mapped(req->common.sk_daddr, reinterpret_cast<in6_addr*>(req->common.sk_v6_daddr));
    req->req_ip_opts = save_syn_options(sock_net(sk_listener), skb);
}

dst* tcp_v4_req_route(const sock* sk, ipv4_flow* fl, request_sock* req)
{
    return inet_csk_route_req_keep(sk, fl, req);
}

u32 tcp_v4_req_isn(const skbuff* skb)
{
    const tcp_header* th = tcp_hdr(skb);
    return secure_tcp_seq(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, th->dest, th->source);
}

u32 tcp_v4_req_ts_offset(const net_namespace* net, const skbuff* skb)
{
    return secure_tcp_ts_offset(net, ip_hdr(skb)->daddr, ip_hdr(skb)->saddr);
}

int tcp_v4_req_send_synack(const sock* sk, dst* d, ipv4_flow* fl, request_sock* req, tfo_cookie* foc,
                           tcp_synack_type synack_type)
{
    ipv4_flow fl4;
    if (!d) {
        d = inet_csk_route_req(sk, fl ? fl : &fl4, req);
        if (!d)
            return -1;
    }
    skbuff* skb = tcp_make_synack(sk, d, req, foc, synack_type);
    int err = -ENOMEM;
    if (skb) {
        tcp_v4_csum_prepare(skb, req->common.sk_rcv_saddr, req->common.sk_daddr);
        rcu_read_lock();
        err = ip_build_and_send_pkt(skb, sk, req->common.sk_rcv_saddr, req->common.sk_daddr,
                                    req->req_ip_opts ? &req->req_ip_opts->opt : nullptr);
        rcu_read_unlock();
        // Congestion notified by the device still means the SYN-ACK went out.
        if (err == NET_XMIT_CONGESTION)
            err = 0;
    }
    return err;
}

void tcp_v4_req_send_ack(const sock* sk, skbuff* skb, request_sock* req)
{
    u32 seq = sk->sk_state == TCP_ST_LISTEN ? req->req_snt_isn + 1 : tcp_sk(sk)->snd_next;
    tcp_v4_ack_reply(sk, skb, seq, req->req_rcv_next, req->common.rsk_rcv_wnd >> req->req_wscale_own,
                     tcp_clock_ms() + req->req_ts_off, req->req_ts_recent, 0,
                     req->req_no_srccheck ? IP_REPLY_ANY_SOURCE : 0, ip_hdr(skb)->tos);
}

void tcp_v4_req_destructor(request_sock* req)
{
    if (req->req_ip_opts)
        ip_options_holder_free(req->req_ip_opts);
    req->req_ip_opts = nullptr;
}

}  // namespace

request_sock_methods tcp_request_ops = {
    .family = AF_INET,
    // The record's size on the image; a wider host record gets its own.
    .obj_size = sizeof(request_sock) > TCP_REQUEST_SOCK_SIZE ? u32(sizeof(request_sock)) : TCP_REQUEST_SOCK_SIZE,
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = tcp_rtx_synack,
    .send_ack = tcp_v4_req_send_ack,
    .send_reset = tcp_v4_reset_reply,
    .destructor = tcp_v4_req_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

const tcp_request_af_ops tcp_request_ops_v4 = {
    .mss_clamp = TCP_MSS_DEFAULT_CLAMP,
    .cookie_init_seq = tcp_cookie_v4_isn,
    .init_req = tcp_v4_req_init,
    .route_req = tcp_v4_req_route,
    .init_seq = tcp_v4_req_isn,
    .init_ts_off = tcp_v4_req_ts_offset,
    .send_synack = tcp_v4_req_send_synack,
};

timewait_sock_methods tcp_timewait_ops = {
    .slab = nullptr,
    .slab_name = nullptr,
    .obj_size = sizeof(tcp_timewait_minisock),  // TCP_TIMEWAIT_MINISOCK_SIZE on the image
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

namespace {

int queue_xmit_with_tos(sock* sk, skbuff* skb, ipv4_flow* fl) { return __ip_queue_xmit(sk, skb, fl, inet_sk(sk)->tos); }

}  // namespace

const inet_csk_af_ops ipv4_specific = {
    .queue_xmit = queue_xmit_with_tos,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .net_header_len = sizeof(ipv4_hdr),
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(sockaddr_in),
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .addr2sockaddr = inet_csk_addr2sockaddr,
    .mtu_reduced = tcp_v4_mtu_reduced,
};

// ---- socket life ----

namespace {

void purge_ooo_tree(rb_root* root)
{
    while (rb_node* n = rb_first(root)) {
        rb_erase(n, root);
        kfree_skb(rb_to_skb(n));
    }
}

// Marks a SYN-queue overflow: the reuse-port group's time when there is one, else the
// listener's recent-timestamp word, which a listener does not otherwise use.
void note_synq_overflow(sock* sk)
{
    u32 now = u32(jiffies);
    if (auto* group = static_cast<reuseport_group*>(sk->sk_reuseport_cb)) {
        if (u32(now - READ_ONCE(group->syn_overflow_time)) >= TCP_TIMEOUT_INIT)
            WRITE_ONCE(group->syn_overflow_time, now);
        return;
    }
    s32* stamp = &tcp_sk(sk)->peer_opts.ts_recent_secs;
    if (u32(now - u32(READ_ONCE(*stamp))) >= TCP_TIMEOUT_INIT)
        WRITE_ONCE(*stamp, s32(now));
}

}  // namespace

int tcp_v4_sock_init(sock* sk)
{
    tcp_init_sock(sk);
    inet_csk(sk)->af_ops = &ipv4_specific;
    return 0;
}

void tcp_v4_destroy_sock(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_hrtimer_cancel_put(sk, &tp->pace_timer);
    tcp_hrtimer_cancel_put(sk, &tp->sack_compress_timer);
    inet_csk_clear_xmit_timers(sk);
    tcp_cong_release(sk);
    tcp_ulp_release(sk);
    tcp_purge_send_queues(sk);
    tcp_fastopen_active_ofo_check(sk);
    purge_ooo_tree(&tp->ooo_tree);
    tp->ooo_last = nullptr;
    if (inet_csk(sk)->bind_bucket)
        inet_put_port(sk);
    WARN_ON(tp->fastopen_req_sock);
    tcp_free_fastopen_send(sk);
    tcp_fastopen_listener_keys_drop(sk);
    kfree(tp->saved_syn_hdrs);
    tp->saved_syn_hdrs = nullptr;
    tcp_sockets_allocated--;
}

u16 tcp_v4_syncookie_for_program(sock* sk, const void* iph, const tcp_header* th, u32* cookie)
{
    u16 mss = tcp_get_syncookie_mss(&tcp_request_ops, &tcp_request_ops_v4, sk, th);
    if (mss) {
        *cookie = __cookie_v4_init_sequence(iph, th, &mss);
        note_synq_overflow(sk);
    }
    return mss;
}

bool tcp_stream_memory_free(const sock* sk, int wake)
{
    const tcp_sock* tp = tcp_sk(sk);
    u32 lowat = tp->unsent_lowat ? tp->unsent_lowat : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_notsent_lowat);
    u32 notsent = READ_ONCE(tp->snd_write_end) - READ_ONCE(tp->snd_next);
    return (notsent << wake) < lowat;
}

proto tcp_prot = {
    .close = tcp_close,
    .pre_connect = tcp_v4_pre_connect_hook,
    .connect = tcp_v4_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v4_sock_init,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .keepalive = tcp_set_keepalive,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .sendpage = tcp_sendpage,
    .bind = nullptr,
    .backlog_rcv = tcp_v4_do_rcv,
    .release_cb = tcp_release_cb,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .rehash = nullptr,
    .get_port = inet_csk_get_port,
    .inuse_idx = 0,
    .stream_memory_free = tcp_stream_memory_free,
    .stream_memory_read = nullptr,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .leave_memory_pressure = tcp_leave_memory_pressure,
    .memory_allocated = &tcp_memory_allocated,
    .sockets_allocated = &tcp_sockets_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = reinterpret_cast<long*>(sysctl_tcp_mem),
    .sysctl_wmem = nullptr,
    .sysctl_rmem = nullptr,
    .sysctl_wmem_offset = offsetof(net_namespace, ipv4.sysctl_tcp_wmem),
    .sysctl_rmem_offset = offsetof(net_namespace, ipv4.sysctl_tcp_rmem),
    .max_header = 320,
    .no_autobind = true,
    .slab = nullptr,
    .obj_size = sizeof(tcp_sock),
    .slab_flags = KMEM_DESTROY_BY_RCU,
    .useroffset = 0,
    .usersize = 0,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcp_request_ops,
    .twsk_prot = &tcp_timewait_ops,
    .h = &tcp_hashinfo,
    .owner = nullptr,
    .name = "TCP",
    .node = {},
    .diag_destroy = tcp_abort,
};

// ---- namespaces ----

void tcp_net_defaults_init(net_namespace* net)
{
    ipv4_net_state& v4 = net->ipv4;
    v4.sysctl_tcp_ecn = 2;
    v4.sysctl_tcp_ecn_fallback = 1;
    v4.sysctl_tcp_base_mss = 1024;
    v4.sysctl_tcp_min_snd_mss = 48;
    v4.sysctl_tcp_mtu_probe_floor = 48;
    v4.sysctl_tcp_probe_threshold = 8;
    v4.sysctl_tcp_probe_interval = 600;
    v4.sysctl_tcp_keepalive_time = 7200 * 250;
    v4.sysctl_tcp_keepalive_probes = 9;
    v4.sysctl_tcp_keepalive_intvl = 75 * 250;
    v4.sysctl_tcp_syn_retries = 6;
    v4.sysctl_tcp_synack_retries = 5;
    v4.sysctl_tcp_syncookies = 1;
    v4.sysctl_tcp_reordering = 3;
    v4.sysctl_tcp_retries1 = 3;
    v4.sysctl_tcp_retries2 = 15;
    v4.sysctl_tcp_orphan_retries = 0;
    v4.sysctl_tcp_fin_timeout = 60 * 250;
    v4.sysctl_tcp_notsent_lowat = 0xffffffffu;
    v4.sysctl_tcp_tw_reuse = 2;

    u32 ehash = tcp_hashinfo.ehash ? tcp_hashinfo.ehash_mask + 1 : 0;
    v4.tcp_death_row.hashinfo = &tcp_hashinfo;
    v4.tcp_death_row.sysctl_max_tw_buckets = s32(ehash / 2);
    v4.sysctl_tcp_max_syn_backlog = int(ehash / 128 > 128 ? ehash / 128 : 128);

    v4.sysctl_tcp_sack = 1;
    v4.sysctl_tcp_window_scaling = 1;
    v4.sysctl_tcp_timestamps = 1;
    v4.sysctl_tcp_early_retrans = 3;
    v4.sysctl_tcp_recovery = 1;
    v4.sysctl_tcp_slow_start_after_idle = 1;
    v4.sysctl_tcp_retrans_collapse = 1;
    v4.sysctl_tcp_max_reordering = 300;
    v4.sysctl_tcp_dsack = 1;
    v4.sysctl_tcp_app_win = 31;
    v4.sysctl_tcp_adv_win_scale = 1;
    v4.sysctl_tcp_frto = 2;
    v4.sysctl_tcp_moderate_rcvbuf = 1;
    v4.sysctl_tcp_tso_win_divisor = 3;
    v4.sysctl_tcp_limit_output_bytes = 1048576;
    v4.sysctl_tcp_challenge_ack_limit = 1000;
    v4.sysctl_tcp_min_tso_segs = 2;
    v4.sysctl_tcp_min_rtt_wlen = 300;
    v4.sysctl_tcp_autocorking = 1;
    v4.sysctl_tcp_invalid_ratelimit = 125;
    v4.sysctl_tcp_pacing_ss_ratio = 200;
    v4.sysctl_tcp_pacing_ca_ratio = 120;
    v4.sysctl_tcp_comp_sack_nr = 44;
    v4.sysctl_tcp_comp_sack_delay_ns = 1000000;
    v4.sysctl_tcp_fastopen = 1;
    v4.sysctl_tcp_fastopen_blackhole_timeout = 3600;
    atomic_set(&v4.tfo_disable_count, 0);

    // A new namespace starts with the initial namespace's buffer sizes; the initial one
    // gets them from TCP's start-up.
    if (net != &init_net) {
        memcpy(v4.sysctl_tcp_wmem, init_net.ipv4.sysctl_tcp_wmem, sizeof(v4.sysctl_tcp_wmem));
        memcpy(v4.sysctl_tcp_rmem, init_net.ipv4.sysctl_tcp_rmem, sizeof(v4.sysctl_tcp_rmem));
    }
}

int tcp_net_init(net_namespace* net)
{
    tcp_net_defaults_init(net);
    // The control socket answers for sockets that do not exist: always DF, IP ID 0.
    int err = inet_ctl_sock_create(&net->ipv4.tcp_ctl_sk, AF_INET, SOCK_RAW, IPPROTO_TCP, net);
    if (err) {
        tcp_net_exit(net);
        return err;
    }
    sock_set_flag(net->ipv4.tcp_ctl_sk, SOCK_USE_WRITE_QUEUE);
    inet_sk(net->ipv4.tcp_ctl_sk)->pmtu_mode = IP_PMTUDISC_DO;

    // The namespace's default algorithm is chosen with its settings (tcp_cong_net_init).
    return 0;
}

void tcp_net_exit(net_namespace* net)
{
    if (sock* ctl = net->ipv4.tcp_ctl_sk) {
        net->ipv4.tcp_ctl_sk = nullptr;
        sock_release(ctl->sk_socket);
    }
}

void tcp_net_exit_batch(list_head* net_exit_list)
{
    inet_twsk_purge(&tcp_hashinfo, AF_INET);
    for (net_namespace* net : list_entries(net_exit_list, &net_namespace::exit_list))
        tcp_fastopen_netns_keys_drop(net);
}

pernet_ops tcp_net_ops = {
    .init = tcp_net_init,
    .exit = tcp_net_exit,
    .exit_batch = tcp_net_exit_batch,
};

}  // namespace varnu
