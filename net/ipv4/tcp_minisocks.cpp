// TCP's lightweight connection state: what a segment means for a TIME-WAIT minisocket and
// for a request socket, the turn of a closing socket into a minisocket, and the child socket
// built from a listener and its request when a handshake completes.
//
// Minisocket processing runs in softirq context without a socket lock: a minisocket's state
// changes stay inside its own fields and timer. Request checks run under the listener's
// reference; the child made here is returned locked and unlocked by tcp_child_process.
#include "tcp_ipv4_internal.h"

#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/inet_connection_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/inet_hashtables.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <varnu/bottom_half.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/byteorder.h>
#include <varnu/jiffies.h>
#include <varnu/math64.h>
#include <varnu/module.h>
#include <varnu/timekeeping.h>

namespace varnu {

namespace {

constexpr int TW_PERIOD = int(TCP_TIMEWAIT_LEN);
constexpr s32 PAWS_MSL = 60;  // seconds: a RST is checked against a fresher timestamp only

inline bool before(u32 a, u32 b) { return seq_before(a, b); }
inline bool after(u32 a, u32 b) { return seq_after(a, b); }

// RFC 7323's test: the segment's timestamp is older than the one we echo, while that one is
// still fresh.
bool paws_reject(u32 ts_recent, s32 ts_recent_secs, u32 tsval, bool rst)
{
    if (s32(ts_recent - tsval) <= 0)
        return false;
    s32 now = s32(ktime_get_seconds());
    if (now >= ts_recent_secs + s32(TCP_PAWS_24DAYS))
        return false;
    if (!ts_recent)
        return false;
    if (rst && now >= ts_recent_secs + PAWS_MSL)
        return false;
    return true;
}

// The usual acceptability test: starts at the left edge, or ends after it and starts before
// the right edge, or is an empty segment at the right edge.
bool in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
    if (seq == s_win)
        return true;
    if (after(end_seq, s_win) && before(seq, e_win))
        return true;
    return seq == e_win && seq == end_seq;
}

// The listener's receive buffer as window: "tcp_adv_win_scale" says how much of it is kept
// for overhead.
int full_space_of(const sock* sk)
{
    int space = READ_ONCE(sk->sk_rcvbuf);
    int scale = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_adv_win_scale);
    return scale <= 0 ? space >> -scale : space - (space >> scale);
}

void tw_rearm(inet_timewait_sock* tw) { __inet_twsk_schedule(tw, TW_PERIOD, true); }

}  // namespace

tcp_tw_verdict tcp_timewait_state_process(inet_timewait_sock* tw, skbuff* skb, const tcp_header* th)
{
    tcp_timewait_minisock* tcptw = tcp_twsk(tw_to_sk(tw));
    sock_common* c = &tw->common;
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    net_namespace* net = c->sk_net;
    tcp_peer_options opt{};
    bool paws = false;

    if (th_doff(th) > 5 && tcptw->tw_ts_recent_secs) {
        tcp_parse_options(net, skb, &opt, 0, nullptr);
        if (opt.ts_seen) {
            if (tcptw->tw_tsval_offset)
                opt.ts_echo_in -= tcptw->tw_tsval_offset;
            paws = paws_reject(tcptw->tw_ts_recent_val, tcptw->tw_ts_recent_secs, opt.ts_val_in,
                               th_flag(th, TCPHDR_RST));
        }
    }

    if (tw->tw_substate == TCP_ST_FIN_WAIT2) {
        if (paws ||
            !in_window(cb->seq_start, cb->seq_end, c->tw_rcv_next, c->tw_rcv_next + tcptw->tw_rcv_window)) {
            if (tcp_oow_answer_limited(net, skb, TCPX_TCPACKSkippedFinWait2, &tcptw->tw_last_oow_ack_jiffies))
                goto done;
            return TW_VERDICT_ACK;
        }
        if (th_flag(th, TCPHDR_RST))
            goto kill;
        if (th_flag(th, TCPHDR_SYN) && !before(cb->seq_start, c->tw_rcv_next))
            return TW_VERDICT_RST;
        if (!th_flag(th, TCPHDR_ACK) || !after(cb->seq_end, c->tw_rcv_next) || cb->seq_end == cb->seq_start)
            goto done;
        // Anything beyond the FIN is new data after the half-close.
        if (!th_flag(th, TCPHDR_FIN) || cb->seq_end != c->tw_rcv_next + 1)
            return TW_VERDICT_RST;
        tw->tw_substate = TCP_ST_TIME_WAIT;
        c->tw_rcv_next = cb->seq_end;
        if (opt.ts_seen) {
            tcptw->tw_ts_recent_secs = s32(ktime_get_seconds());
            tcptw->tw_ts_recent_val = opt.ts_val_in;
        }
        tw_rearm(tw);
        return TW_VERDICT_ACK;
    }

    if (!paws && cb->seq_start == c->tw_rcv_next && (cb->seq_start == cb->seq_end || th_flag(th, TCPHDR_RST))) {
        if (th_flag(th, TCPHDR_RST)) {
            // TIME-WAIT assassination is allowed unless the setting forbids it.
            if (!READ_ONCE(net->ipv4.sysctl_tcp_rfc1337))
                goto kill;
        } else {
            tw_rearm(tw);
        }
        if (opt.ts_seen) {
            tcptw->tw_ts_recent_val = opt.ts_val_in;
            tcptw->tw_ts_recent_secs = s32(ktime_get_seconds());
        }
        goto done;
    }

    // A new SYN that cannot belong to the old connection reopens it.
    if (th_flag(th, TCPHDR_SYN) && !th_flag(th, TCPHDR_RST) && !th_flag(th, TCPHDR_ACK) && !paws &&
        (after(cb->seq_start, c->tw_rcv_next) ||
         (opt.ts_seen && s32(tcptw->tw_ts_recent_val - opt.ts_val_in) < 0))) {
        u32 isn = c->tw_snd_next + 65535 + 2;
        if (isn == 0)
            isn++;
        cb->tw_isn_hint = isn;
        return TW_VERDICT_SYN;
    }

    if (paws)
        tcp_ext_count(net, TCPX_PAWSEstab);
    if (!th_flag(th, TCPHDR_RST)) {
        if (paws || th_flag(th, TCPHDR_ACK))
            tw_rearm(tw);
        if (tcp_oow_answer_limited(net, skb, TCPX_TCPACKSkippedTimeWait, &tcptw->tw_last_oow_ack_jiffies))
            goto done;
        return TW_VERDICT_ACK;
    }
done:
    inet_twsk_put(tw);
    return TW_VERDICT_DONE;
kill:
    inet_twsk_deschedule_put(tw);
    return TW_VERDICT_DONE;
}

namespace {

// What replies from TIME-WAIT keep of an IPv6 connection: its traffic class and flow label
// (an IPv4-mapped connection keeps its IPv4 TOS), and the transmit hash that automatic flow
// labels are made of.
void timewait_take_ipv6(inet_timewait_sock* tw, const sock* sk)
{
    const ipv6_sock_info* np = ipv6_sock_of(sk);
    if (!np)
        return;
    if (!ipv6_addr_v4mapped(reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr)))
        tw->tw_tos = np->send_traffic_class;
    tw->tw_flowlabel = be32_to_cpu(np->send_flowlabel) & 0xfffff;
    tw->tw_txhash = sk->sk_txhash;
    tw->common.sk_ipv6only = sk->sk_ipv6only;
}

}  // namespace

void tcp_time_wait(sock* sk, int state, int timeo)
{
    tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    net_namespace* net = sock_net(sk);
    inet_timewait_sock* tw = inet_twsk_alloc(sk, &net->ipv4.tcp_death_row, state);
    if (tw) {
        tcp_timewait_minisock* tcptw = tcp_twsk(tw_to_sk(tw));
        tw->tw_transparent = inet_test_flag(sk, inet_flag::transparent_proxy);
        tw->tw_mark = sk->sk_mark;
        tw->tw_priority = sk->sk_priority;
        tw->tw_rcv_wscale = tp->peer_opts.wscale_own;
        tw->common.tw_rcv_next = tp->rcv_next;
        tw->common.tw_snd_next = tp->snd_next;
        s32 win = s32(tp->rcv_wnd_base + tp->rcv_window - tp->rcv_next);
        tcptw->tw_rcv_window = win > 0 ? u32(win) : 0;
        tcptw->tw_ts_recent_val = tp->peer_opts.ts_recent_val;
        tcptw->tw_ts_recent_secs = tp->peer_opts.ts_recent_secs;
        tcptw->tw_tsval_offset = tp->tsval_offset;
        tcptw->tw_last_oow_ack_jiffies = 0;
        tcptw->tw_tx_delay_us = tp->tx_delay_us;
        if (sk->sk_family == AF_INET6)
            timewait_take_ipv6(tw, sk);

        // At least 3.5 RTOs, so that a retransmitted FIN still finds us.
        int rto = int(icsk->rto_jiffies);
        int floor = (rto << 2) - (rto >> 1);
        if (timeo < floor)
            timeo = floor;
        if (state == TCP_ST_TIME_WAIT)
            timeo = TW_PERIOD;
        local_bh_disable();
        __inet_twsk_schedule(tw, timeo, false);
        inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
        local_bh_enable();
    } else {
        tcp_ext_count(net, TCPX_TCPTimeWaitOverflow);
    }
    tcpm_save_on_close(sk);
    tcp_done(sk);
}

void tcp_twsk_destructor(sock*) {}

void tcp_openreq_init_rwin(request_sock* req, const sock* sk_listener, const dst* d)
{
    const tcp_sock* tp = tcp_sk(sk_listener);
    int full_space = full_space_of(sk_listener);
    u32 mss = tcp_route_advmss(d);
    if (tp->peer_opts.mss_user && tp->peer_opts.mss_user < mss)
        mss = tp->peer_opts.mss_user;

    u32 window_clamp = tp->rcv_window_clamp ? tp->rcv_window_clamp : tcp_route_metric(d, TCP_ROUTE_METRIC_WINDOW);
    if ((sk_listener->sk_userlocks & SOCK_RCVBUF_LOCK) && (window_clamp > u32(full_space) || window_clamp == 0))
        window_clamp = u32(full_space);

    // The initial window in segments: the socket-operations program's when it answers one
    // (with room for it), else the route's.
    u32 rcv_wnd;
    int segs = cgroup_bpf_enabled() ? tcp_sock_ops_call(req_to_sk(req), TCP_SOCK_OPS_RWND_INIT) : 0;
    if (segs > 0) {
        rcv_wnd = u32(segs);
        if (u64(rcv_wnd) * mss > u64(full_space))
            full_space = int(min<u64>(u64(rcv_wnd) * mss, 0x7fffffff));
    } else {
        rcv_wnd = tcp_route_metric(d, TCP_ROUTE_METRIC_INITRWND);
    }

    u8 rcv_wscale = 0;
    u32 window = 0;
    tcp_select_initial_window(sk_listener, full_space, mss - (req->req_ts_ok ? 12 : 0), &window, &window_clamp,
                              req->req_wscale_ok, &rcv_wscale, rcv_wnd);
    req->common.rsk_rcv_wnd = window;
    req->common.rsk_window_clamp = window_clamp;
    req->req_wscale_own = rcv_wscale;
}

void tcp_ca_openreq_child(sock* sk, const dst* d)
{
    inet_connection_sock* icsk = inet_csk(sk);
    u32 ca_key = tcp_route_metric(d, TCP_ROUTE_METRIC_CC_ALGO);
    bool ca_got_dst = false;
    if (ca_key) {
        const tcp_congestion_ops* ca = tcp_cong_lookup_key(ca_key);
        if (ca && try_module_get(ca->owner)) {
            icsk->cong_route_locked = (tcp_route_metric(d, TCP_ROUTE_METRIC_LOCK) >>
                                       (TCP_ROUTE_METRIC_CC_ALGO - 1)) & 1;
            icsk->cong_ops = ca;
            ca_got_dst = true;
        }
    }
    // The listener's choice is kept when the application made it and its module can be held.
    if (!ca_got_dst && (!icsk->cong_set_by_user || !try_module_get(icsk->cong_ops->owner)))
        tcp_cong_assign_default(sk);
    tcp_ca_state_store(sk, CA_OPEN);
}

sock* tcp_create_openreq_child(const sock* sk, request_sock* req, skbuff* skb)
{
    sock* newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);
    if (!newsk)
        return nullptr;
    tcp_sock* newtp = tcp_sk(newsk);
    const tcp_sock* oldtp = tcp_sk(sk);
    net_namespace* net = sock_net(sk);
    u32 seq = req->req_rcv_isn + 1;

    newtp->fastpath_word = 0;
    newtp->rcv_next = seq;
    newtp->rcv_read_seq = seq;
    newtp->rcv_wnd_base = seq;
    newtp->stat_segs_rcvd = 1;

    seq = req->req_snt_isn + 1;
    newtp->snd_next = seq;
    newtp->snd_unacked = seq;
    newtp->snd_small_end = seq;
    newtp->snd_urg_ptr = seq;
    newtp->snd_write_end = seq;
    newtp->snd_pushed_end = seq;

    list_init(&newtp->small_queue_link);
    list_init(&newtp->sent_time_order);
    newtp->snd_wnd_seq = req->req_rcv_isn;
    minmax_reset(&newtp->rtt_floor, u32(jiffies), ~0u);
    inet_csk(newsk)->ack_last_rcv = u32(jiffies);
    newtp->last_data_sent_jiffies = u32(jiffies);
    newsk->sk_txhash = req->req_txhash;
    newtp->stat_retrans_total = req->synack_resends;

    tcp_timers_init(newsk);
    if (sock_flag(newsk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(newsk, oldtp->keepalive_idle_jiffies
                                                  ? oldtp->keepalive_idle_jiffies
                                                  : unsigned(READ_ONCE(net->ipv4.sysctl_tcp_keepalive_time)));

    newtp->peer_opts.ts_on = req->req_ts_ok;
    newtp->peer_opts.sack_bits = req->req_sack_ok ? TCP_SACK_SEEN : 0;
    newtp->rcv_window_clamp = req->common.rsk_window_clamp;
    newtp->rcv_window_ceiling = req->common.rsk_rcv_wnd;
    newtp->rcv_window = req->common.rsk_rcv_wnd;
    newtp->peer_opts.wscale_on = req->req_wscale_ok;
    if (req->req_wscale_ok) {
        newtp->peer_opts.wscale_peer = req->req_wscale_peer;
        newtp->peer_opts.wscale_own = req->req_wscale_own;
    } else {
        newtp->peer_opts.wscale_peer = 0;
        newtp->peer_opts.wscale_own = 0;
        if (newtp->rcv_window_clamp > 65535)
            newtp->rcv_window_clamp = 65535;
    }
    newtp->snd_window = u32(be16_to_cpu(tcp_hdr(skb)->window)) << newtp->peer_opts.wscale_peer;
    newtp->peer_window_max = newtp->snd_window;

    if (newtp->peer_opts.ts_on) {
        newtp->peer_opts.ts_recent_val = req->req_ts_recent;
        newtp->peer_opts.ts_recent_secs = s32(ktime_get_seconds());
        newtp->seg_hdr_bytes = 20 + 12;
    } else {
        newtp->peer_opts.ts_recent_secs = 0;
        newtp->seg_hdr_bytes = 20;
    }
    if (req->req_timeouts) {
        newtp->undo_seq = req->req_snt_isn;
        newtp->retrans_first_time = u32(div_u64(req->synack_sent_us, 1000));
    }
    newtp->tsval_offset = req->req_ts_off;
    if (skb->len >= 536u + newtp->seg_hdr_bytes)
        inet_csk(newsk)->ack_last_seg_size = u16(skb->len - newtp->seg_hdr_bytes);
    newtp->peer_opts.mss_peer_clamp = req->req_mss;
    newtp->ecn_bits = req->req_ecn_ok ? ECN_ENABLED : 0;
    newtp->fastopen_send = nullptr;
    newtp->fastopen_req_sock = nullptr;

    tcp_count(net, TCP_CNT_PASSIVE_OPENS);
    return newsk;
}

sock* tcp_check_req(sock* sk, skbuff* skb, request_sock* req, bool fastopen, bool* req_stolen)
{
    const tcp_header* th = tcp_hdr(skb);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    net_namespace* net = sock_net(sk);
    tcp_peer_options opt{};
    bool paws = false;
    u8 flags = th->flags & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
    u32 rcv_wnd = req->common.rsk_rcv_wnd;

    if (th_doff(th) > 5) {
        tcp_parse_options(net, skb, &opt, 0, nullptr);
        if (opt.ts_seen) {
            if (req->req_ts_off)
                opt.ts_echo_in -= req->req_ts_off;
            // The time of the recent timestamp is not kept: estimate it from the back-off.
            s32 recent_secs = s32(ktime_get_seconds()) - (1 << req->req_timeouts);
            paws = paws_reject(req->req_ts_recent, recent_secs, opt.ts_val_in, th_flag(th, TCPHDR_RST));
        }
    }

    // A retransmitted SYN: the SYN-ACK got lost.
    if (cb->seq_start == req->req_rcv_isn && flags == TCPHDR_SYN && !paws) {
        if (!tcp_oow_answer_limited(net, skb, TCPX_TCPACKSkippedSynRecv, &req->req_last_oow_ack) &&
            !inet_rtx_syn_ack(sk, req)) {
            unsigned long backed = TCP_TIMEOUT_INIT << req->req_timeouts;
            unsigned long expires = jiffies + (backed < TCP_RTO_MAX ? backed : TCP_RTO_MAX);
            if (!fastopen)
                mod_timer_pending(&req->synack_timer, expires);
            else
                req->synack_timer.expires = expires;
        }
        return nullptr;
    }

    // A wrong acknowledgment: the caller answers with RST.
    if ((flags & TCPHDR_ACK) && !fastopen && cb->ack_num != req->req_snt_isn + 1)
        return sk;

    if (paws || !in_window(cb->seq_start, cb->seq_end, req->req_rcv_next, req->req_rcv_next + rcv_wnd)) {
        if (!(flags & TCPHDR_RST) &&
            !tcp_oow_answer_limited(net, skb, TCPX_TCPACKSkippedSynRecv, &req->req_last_oow_ack))
            req->req_methods->send_ack(sk, skb, req);
        if (paws)
            tcp_ext_count(net, TCPX_PAWSEstab);
        return nullptr;
    }

    if (opt.ts_seen && !after(cb->seq_start, req->req_rcv_next))
        req->req_ts_recent = opt.ts_val_in;

    // The SYN of a segment that starts at the peer's initial sequence is old news.
    if (cb->seq_start == req->req_rcv_isn)
        flags &= u8(~TCPHDR_SYN);

    if (flags & (TCPHDR_RST | TCPHDR_SYN)) {
        tcp_count(net, TCP_CNT_ATTEMPT_FAILS);
        goto embryonic_reset;
    }
    if (!(flags & TCPHDR_ACK))
        return nullptr;
    if (fastopen)
        return sk;

    // Deferred accept: a bare ACK waits for data.
    if (req->req_timeouts < inet_csk(sk)->accept_queue.defer_accept && cb->seq_end == req->req_rcv_isn + 1) {
        req->req_acked = 1;
        tcp_ext_count(net, TCPX_TCPDeferAcceptDrop);
        return nullptr;
    }

    {
        bool own_req = false;
        sock* child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr, req, &own_req);
        if (!child) {
            if (!READ_ONCE(net->ipv4.sysctl_tcp_abort_on_overflow)) {
                req->req_acked = 1;  // the peer's retransmission tries again
                return nullptr;
            }
            goto embryonic_reset;
        }
        child->sk_rx_hash = skb->hdr.hash;
        tcp_synack_rtt_sample(child, req);
        if (req_stolen)
            *req_stolen = !own_req;
        return inet_csk_complete_hashdance(sk, child, req, own_req);
    }

embryonic_reset:
    if (!(flags & TCPHDR_RST)) {
        req->req_methods->send_reset(sk, skb);
    } else if (fastopen) {
        reqsk_fastopen_unlink(&inet_csk(sk)->accept_queue.fastopenq, &tcp_sk(sk)->fastopen_req_sock, req, true);
        tcp_rst_received(sk);
    }
    if (!fastopen) {
        (void)inet_csk_reqsk_queue_drop(sk, req);
        tcp_ext_count(net, TCPX_EmbryonicRsts);
    }
    return nullptr;
}

int tcp_child_process(sock* parent, sock* child, skbuff* skb)
{
    int ret = 0;
    int state = child->sk_state;
    child->sk_napi_id = skb->hdr.napi_id;
    unsigned segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    tcp_sock* tp = tcp_sk(child);
    tp->stat_segs_rcvd += segs;
    if (skb->len > tcp_hdr_len(tcp_hdr(skb)))
        tp->stat_data_segs_rcvd += segs;
    if (!sock_owned_by_user(child)) {
        ret = tcp_rcv_state_process(child, skb);
        // The handshake is done: wake the accepting task.
        if (state == TCP_ST_SYN_RECV && child->sk_state != state)
            parent->sk_data_ready(parent);
    } else if (sk_add_backlog(child, skb, unsigned(child->sk_rcvbuf + child->sk_sndbuf))) {
        // Queued for when the owner lets the child go; a full backlog drops it.
        kfree_skb(skb);
    }
    spin_unlock(&child->sk_lock.slock);
    sock_put(child);
    return ret;
}

}  // namespace varnu
