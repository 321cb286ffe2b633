// A SYN on a listening socket: a request socket kept in the established table and answered
// with a SYN-ACK, or, when the SYN queue overflows, a SYN cookie and no state at all, or,
// with a good Fast Open cookie, a child socket queued for accept at once. The address family
// enters through its request operations (IPv4's table is tcp_request_ops_v4).
//
// Runs in softirq context (or from the backlog with bottom halves disabled) for one SYN at a
// time. Refusals are silent toward the peer and counted.
#include <net/tcp.h>
#include <net/inet_connection_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include "tcp_conn_internal.h"
#include <varnu/bottom_half.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/err.h>
#include <varnu/inet_utils.h>
#include <varnu/printk.h>
#include <varnu/prandom.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {


// A refused SYN: counted on the namespace and on the listener.
void tcp_listendrop(sock* sk)
{
    atomic_inc(&sk->sk_drops);
    tcp_ext_count(sock_net(sk), TCPX_ListenDrops);
}

u32 random_txhash()
{
    u32 v = prandom_u32();
    return v ? v : 1;
}

// A copy of the SYN's network and TCP headers after their length, when the listener asked
// to keep them; skipped when memory is short.
void record_syn(const sock* sk, request_sock* req, const skbuff* skb)
{
    if (!tcp_sk(sk)->keep_syn_headers)
        return;
    u32 len = u32(skb_transport_header(skb) - skb_network_header(skb)) + tcp_hdr_len(tcp_hdr(skb));
    auto* copy = static_cast<u32*>(kmalloc(len + sizeof(u32), GFP_ATOMIC));
    if (!copy)
        return;
    copy[0] = len;
    memcpy(copy + 1, skb_network_header(skb), len);
    req->req_saved_syn = copy;
}

void ecn_create_request(request_sock* req, const skbuff* skb, const sock* listen_sk, const dst* d)
{
    const tcp_header* th = tcp_hdr(skb);
    if (!(th->flags & TCPHDR_ECE) || !(th->flags & TCPHDR_CWR))
        return;
    const net_namespace* net = sock_net(listen_sk);
    // The IP header's ECN field (the low two bits of the TOS) and the four reserved bits
    // below the data offset.
    bool ect = (TCP_SKB_CB(skb)->dsfield & 0x3) != 0;
    bool reserved = (th->doff_byte & 0x0f) != 0;
    bool ecn_ok_dst = tcp_route_feature(d, TCP_ROUTE_FEATURE_ECN);
    bool ecn_ok = net->ipv4.sysctl_tcp_ecn || ecn_ok_dst;
    const tcp_congestion_ops* ca = inet_csk(listen_sk)->cong_ops;
    if (((!ect || reserved) && ecn_ok) || (ca && (ca->flags & TCP_CA_WANTS_ECN)) ||
        tcp_route_feature(d, TCP_ROUTE_FEATURE_ECN_CA))
        req->req_ecn_ok = 1;
}

void openreq_init(request_sock* req, const tcp_peer_options* rx_opt, const skbuff* skb, const sock* sk)
{
    sock_common* rsk = &req->common;
    const tcp_header* th = tcp_hdr(skb);
    const net_namespace* net = sock_net(sk);
    rsk->rsk_rcv_wnd = 0;
    req->ts_carries_opts = 0;
    req->req_rcv_isn = TCP_SKB_CB(skb)->seq_start;
    req->req_rcv_next = TCP_SKB_CB(skb)->seq_start + 1;
    req->synack_sent_us = 0;
    req->req_last_oow_ack = 0;
    req->req_mss = rx_opt->mss_peer_clamp;
    req->req_ts_recent = rx_opt->ts_seen ? rx_opt->ts_val_in : 0;
    req->req_ts_ok = rx_opt->ts_on;
    req->req_sack_ok = rx_opt->sack_bits & TCP_SACK_SEEN ? 1 : 0;
    req->req_wscale_ok = rx_opt->wscale_on;
    req->req_wscale_peer = rx_opt->wscale_peer;
    req->req_ecn_ok = 0;
    req->req_acked = 0;
    rsk->sk_dport = th->source;
    rsk->sk_num = be16_to_cpu(th->dest);
    req->req_mark = net->ipv4.sysctl_tcp_fwmark_accept && !sk->sk_mark ? skb->hdr.mark : sk->sk_mark;
    req->req_no_srccheck = inet_test_flag(sk, inet_flag::transparent_proxy) ? 1 : 0;
    rsk->sk_bound_dev_if = sk->sk_bound_dev_if;
}

}  // namespace

request_sock* inet_reqsk_alloc(const request_sock_methods* ops, sock* sk_listener, bool attach_listener)
{
    auto* req = static_cast<request_sock*>(kmem_cache_alloc(ops->slab, GFP_ATOMIC | __GFP_NOWARN | __GFP_ZERO));
    if (!req)
        return nullptr;
    sock_common* rsk = &req->common;
    if (attach_listener) {
        if (!refcount_inc_not_zero(&sk_listener->sk_refcnt)) {
            kmem_cache_free(ops->slab, req);
            return nullptr;
        }
        rsk->rsk_listener = sk_listener;
    } else {
        rsk->rsk_listener = nullptr;
    }
    req->req_methods = ops;
    rsk->sk_prot = sk_listener->sk_prot;
    req->req_saved_syn = nullptr;
    req->req_timeouts = 0;
    req->synack_resends = 0;
    req->req_child = nullptr;
    refcount_set(&rsk->sk_refcnt, 0);
    req->req_ip_opts = nullptr;
    atomic64_set(&rsk->sk_cookie, 0);
    rsk->sk_state = TCP_ST_NEW_SYN_RECV;
    rsk->sk_net = sock_net(sk_listener);
    rsk->sk_family = sk_listener->sk_family;
    return req;
}

bool tcp_synq_overflow_policy(const sock* sk, const char* proto)
{
    net_namespace* net = sock_net(sk);
    int syncookies = net->ipv4.sysctl_tcp_syncookies;
    bool want_cookie = syncookies != 0;
    tcp_ext_count(net, want_cookie ? TCPX_TCPReqQFullDoCookies : TCPX_TCPReqQFullDrop);
    // The flag is the listener's own to set, whatever the caller's view of it.
    auto* queue = const_cast<inet_accept_queue*>(&inet_csk(sk)->accept_queue);
    if (!queue->synflood_warned && syncookies != 2 && !xchg(&queue->synflood_warned, 1u) && net_ratelimit())
        pr_info("TCP: %s: Possible SYN flooding on port %d. %s.  Check SNMP counters.\n", proto, sk->sk_num,
                want_cookie ? "Sending cookies" : "Dropping request");
    return want_cookie;
}

u16 tcp_get_syncookie_mss(request_sock_methods* rsk_ops, const tcp_request_af_ops* af_ops, sock* sk,
                          const tcp_header* th)
{
    net_namespace* net = sock_net(sk);
    if (net->ipv4.sysctl_tcp_syncookies != 2 && !inet_csk_reqsk_queue_is_full(sk))
        return 0;
    if (!tcp_synq_overflow_policy(sk, rsk_ops->slab_name))
        return 0;
    if (sk_acceptq_is_full(sk)) {
        tcp_ext_count(net, TCPX_ListenOverflows);
        return 0;
    }
    u16 mss = tcp_syn_mss_option(th, tcp_sk(sk)->peer_opts.mss_user);
    if (!mss)
        mss = af_ops->mss_clamp;
    return mss;
}

int tcp_conn_request(request_sock_methods* rsk_ops, const tcp_request_af_ops* af_ops, sock* sk, skbuff* skb)
{
    tfo_cookie foc{};
    foc.cookie_len = -1;
    u32 isn = TCP_SKB_CB(skb)->tw_isn_hint;
    net_namespace* net = sock_net(sk);
    int syncookies = net->ipv4.sysctl_tcp_syncookies;
    bool want_cookie = false;
    sock* fastopen_sk = nullptr;
    request_sock* req;
    tcp_peer_options tmp_opt{};
    ipv4_flow fl;
    dst* d;

    if ((syncookies == 2 || inet_csk_reqsk_queue_is_full(sk)) && !isn) {
        want_cookie = tcp_synq_overflow_policy(sk, rsk_ops->slab_name);
        if (!want_cookie)
            goto drop;
    }
    if (sk_acceptq_is_full(sk)) {
        tcp_ext_count(net, TCPX_ListenOverflows);
        goto drop;
    }
    req = inet_reqsk_alloc(rsk_ops, sk, !want_cookie);
    if (!req)
        goto drop;
    req->req_af_methods = af_ops;
    req->req_ts_off = 0;

    tmp_opt.mss_peer_clamp = af_ops->mss_clamp;
    tmp_opt.mss_user = tcp_sk(sk)->peer_opts.mss_user;
    tcp_parse_options(net, skb, &tmp_opt, 0, want_cookie ? nullptr : &foc);
    // A cookie without a timestamp has nowhere to keep the options.
    if (want_cookie && !tmp_opt.ts_seen) {
        u16 clamp = tmp_opt.mss_peer_clamp, user = tmp_opt.mss_user;
        tmp_opt = tcp_peer_options{};
        tmp_opt.mss_peer_clamp = clamp;
        tmp_opt.mss_user = user;
    }
    tmp_opt.ts_on = tmp_opt.ts_seen;
    openreq_init(req, &tmp_opt, skb, sk);
    af_ops->init_req(req, sk, skb);
    if (tmp_opt.ts_on)
        req->req_ts_off = af_ops->init_ts_off(net, skb);

    d = af_ops->route_req(sk, &fl, req);
    if (!d)
        goto drop_and_free;

    if (!want_cookie && !isn) {
        int max_syn_backlog = net->ipv4.sysctl_tcp_max_syn_backlog;
        // Without cookies, keep the last quarter of the queue for peers known to be alive.
        if (!syncookies && max_syn_backlog - inet_csk_reqsk_queue_len(sk) < (max_syn_backlog >> 2) &&
            !tcpm_peer_rtt_known(req, d)) {
            dst_release(d);
            goto drop_and_free;
        }
        isn = af_ops->init_seq(skb);
    }
    ecn_create_request(req, skb, sk, d);

    if (want_cookie) {
        tcp_synq_overflow_record(sk);
        tcp_ext_count(net, TCPX_SyncookiesSent);
        isn = af_ops->cookie_init_seq(skb, &req->req_mss);
        req->ts_carries_opts = tmp_opt.ts_on;
        if (!tmp_opt.ts_on)
            req->req_ecn_ok = 0;
    }
    req->req_snt_isn = isn;
    req->req_txhash = random_txhash();
    tcp_openreq_init_rwin(req, sk, d);
    if (!want_cookie) {
        record_syn(sk, req, skb);
        fastopen_sk = tcp_fastopen_try_accept(sk, skb, req, &foc, d);
    }
    if (fastopen_sk) {
        (void)af_ops->send_synack(fastopen_sk, d, &fl, req, &foc, TCP_SYNACK_FASTOPEN);
        if (!inet_csk_reqsk_queue_add(sk, req, fastopen_sk)) {
            // The listener stopped: the child was abandoned; the request is ours to free.
            reqsk_fastopen_unlink(&inet_csk(sk)->accept_queue.fastopenq, &tcp_sk(fastopen_sk)->fastopen_req_sock,
                                  req, false);
            bh_unlock_sock(fastopen_sk);
            sock_put(fastopen_sk);
            goto drop_and_free;
        }
        sk->sk_data_ready(sk);
        bh_unlock_sock(fastopen_sk);
        sock_put(fastopen_sk);
    } else {
        req->fastopen_listener = false;
        if (!want_cookie) {
            int timeout = cgroup_bpf_enabled() ? tcp_sock_ops_call(req_to_sk(req), TCP_SOCK_OPS_TIMEOUT_INIT) : 0;
            inet_csk_reqsk_queue_hash_add(sk, req, timeout > 0 ? u32(timeout) : TCP_TIMEOUT_INIT);
        }
        (void)af_ops->send_synack(sk, d, &fl, req, &foc, want_cookie ? TCP_SYNACK_COOKIE : TCP_SYNACK_NORMAL);
        if (want_cookie) {
            reqsk_free(req);
            return 0;
        }
    }
    reqsk_put(req);
    return 0;

drop_and_free:
    refcount_set(&req->common.sk_refcnt, 0);
    reqsk_free(req);
drop:
    tcp_listendrop(sk);
    return 0;
}

}  // namespace varnu
