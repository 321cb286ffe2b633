// SYN cookies: answering a SYN without keeping state when the SYN queue is full, and
// rebuilding the request from the handshake's last ACK.
//
// The cookie is our initial sequence number. With H0 and the peer's ISN taken away, its top
// 8 bits hold the minute counter it was made in and its low 24 bits an inner hash of that
// counter plus the index of the MSS in tcp_cookie_mss_table; both hashes are keyed with
// secrets drawn once and never shown. The options the SYN asked for (window scale, SACK,
// ECN) ride in the low 6 bits of the SYN-ACK's timestamp value and come back in the echo.
#include <net/tcp.h>
#include <net/inet_connection_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock_reuseport.h>
#include <uapi/varnu/in_route.h>
#include "tcp_conn_internal.h"
#include <varnu/err.h>
#include <varnu/jiffies.h>
#include <varnu/math64.h>
#include <varnu/once.h>
#include <varnu/prandom.h>
#include <varnu/random.h>
#include <varnu/siphash.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

namespace varnu {

const u16 tcp_cookie_mss_table[4] = {536, 1300, 1440, 1460};

namespace {

constexpr unsigned TCP_COOKIE_MSS_COUNT = 4;

siphash_key_t syncookie_secret[2];

void syncookie_secret_init() { get_random_bytes(syncookie_secret, sizeof(syncookie_secret)); }

constexpr unsigned COOKIE_BITS = 24;
constexpr u32 COOKIE_MASK = (1u << COOKIE_BITS) - 1;
constexpr u32 MAX_SYNCOOKIE_AGE = 2;  // minute-counter values a cookie is good for
constexpr u64 COOKIE_MINUTE = 60 * HZ;

// The options carried in a cookie SYN-ACK's timestamp value.
constexpr u32 TS_OPT_WSCALE_MASK = 0xf;
constexpr u32 TS_OPT_SACK = 1u << 4;
constexpr u32 TS_OPT_ECN = 1u << 5;
constexpr unsigned TS_OPT_BITS = 6;
constexpr u32 TS_OPT_MASK = (1u << TS_OPT_BITS) - 1;

u32 cookie_minute() { return u32(div_u64(get_jiffies_64(), u32(COOKIE_MINUTE))); }

u32 make_cookie(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq, u32 data)
{
    u32 count = cookie_minute();
    return tcp_cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIE_BITS) +
           ((tcp_cookie_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIE_MASK);
}

// The data (MSS index) of a cookie made in this or the previous minute; ~0 otherwise.
u32 read_cookie(u32 cookie, u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq)
{
    u32 count = cookie_minute();
    cookie -= tcp_cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
    u32 diff = (count - (cookie >> COOKIE_BITS)) & (0xffffffffu >> COOKIE_BITS);
    if (diff >= MAX_SYNCOOKIE_AGE)
        return ~0u;
    return (cookie - tcp_cookie_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIE_MASK;
}

}  // namespace

u32 tcp_cookie_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count, int c)
{
    DO_ONCE(syncookie_secret_init);
    return u32(siphash_2u64(u64(daddr) << 32 | saddr, u64(count) << 32 | u64(sport) << 16 | dport,
                            &syncookie_secret[c]));
}

u32 __cookie_v4_init_sequence(const void* ip, const tcp_header* th, u16* mssp)
{
    const auto* iph = static_cast<const ipv4_hdr*>(ip);
    u16 mss = *mssp;
    unsigned index = TCP_COOKIE_MSS_COUNT - 1;
    while (index > 0 && mss < tcp_cookie_mss_table[index])
        index--;
    *mssp = tcp_cookie_mss_table[index];
    return make_cookie(iph->saddr, iph->daddr, th->source, th->dest, be32_to_cpu(th->seq), index);
}

u32 tcp_cookie_v4_isn(const skbuff* skb, u16* mssp)
{
    return __cookie_v4_init_sequence(ip_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v4_check(const void* ip, const tcp_header* th, u32 cookie)
{
    const auto* iph = static_cast<const ipv4_hdr*>(ip);
    u32 seq = be32_to_cpu(th->seq) - 1;
    u32 index = read_cookie(cookie, iph->saddr, iph->daddr, th->source, th->dest, seq);
    return index < TCP_COOKIE_MSS_COUNT ? tcp_cookie_mss_table[index] : 0;
}

u32 tcp_cookie_ts_options(const request_sock* req)
{
    u32 options = req->req_wscale_ok ? req->req_wscale_peer : TS_OPT_WSCALE_MASK;
    if (req->req_sack_ok)
        options |= TS_OPT_SACK;
    if (req->req_ecn_ok)
        options |= TS_OPT_ECN;
    return options;
}

u64 tcp_cookie_ts_at(u64 now_ms, u32 options)
{
    u64 ts = (now_ms & ~u64(TS_OPT_MASK)) | options;
    // Never a timestamp ahead of the clock: step back one 64 ms slot. In the first slot of
    // the clock there is none to step back to, and the value stays (less than 64 ms ahead)
    // rather than wrap around.
    if (ts > now_ms && (ts >> TS_OPT_BITS) > 0)
        ts = (((ts >> TS_OPT_BITS) - 1) << TS_OPT_BITS) | options;
    return ts;
}

u64 tcp_cookie_ts_encode(request_sock* req)
{
    u64 now_ms = div_u64(ktime_get_ns(), 1000000);
    return tcp_cookie_ts_at(now_ms, tcp_cookie_ts_options(req)) * 1000000;
}

bool cookie_timestamp_decode(const net_namespace* net, tcp_peer_options* tcp_opt)
{
    if (!tcp_opt->ts_seen) {
        // Without the echo there is nothing to restore: no options at all (what the peer
        // said about D-SACK stays).
        tcp_opt->ts_on = 0;
        tcp_opt->sack_bits &= TCP_DSACK_SEEN;
        tcp_opt->wscale_on = 0;
        tcp_opt->wscale_peer = 0;
        return true;
    }
    if (!net->ipv4.sysctl_tcp_timestamps)
        return false;
    u32 options = tcp_opt->ts_echo_in;
    tcp_opt->sack_bits = (options & TS_OPT_SACK) ? TCP_SACK_SEEN : 0;
    if (tcp_opt->sack_bits && !net->ipv4.sysctl_tcp_sack)
        return false;
    if ((options & TS_OPT_WSCALE_MASK) == TS_OPT_WSCALE_MASK)
        return true;
    tcp_opt->wscale_on = 1;
    tcp_opt->wscale_peer = options & TS_OPT_WSCALE_MASK;
    return net->ipv4.sysctl_tcp_window_scaling != 0;
}

bool cookie_ecn_ok(const tcp_peer_options* tcp_opt, const net_namespace* net, const dst* d)
{
    if (!(tcp_opt->ts_echo_in & TS_OPT_ECN))
        return false;
    if (net->ipv4.sysctl_tcp_ecn)
        return true;
    return tcp_route_feature(d, TCP_ROUTE_FEATURE_ECN);
}

namespace {

constexpr u32 COOKIE_WINDOW_BEFORE = HZ;           // honoured from 1 s before the last overflow
constexpr u32 COOKIE_WINDOW_AFTER = 120 * HZ;      // to 120 s after it

u32* last_overflow_slot(sock* sk)
{
    if (sk->sk_reuseport) {
        auto* reuse = static_cast<reuseport_group*>(rcu_dereference(sk->sk_reuseport_cb));
        if (reuse)
            return &reuse->syn_overflow_time;
    }
    return reinterpret_cast<u32*>(&tcp_sk(sk)->peer_opts.ts_recent_secs);
}

// The receive space of a whole receive buffer, the part of it a window may offer.
int full_space_of(const sock* sk)
{
    int space = READ_ONCE(sk->sk_rcvbuf);
    int scale = sock_net(sk)->ipv4.sysctl_tcp_adv_win_scale;
    return scale <= 0 ? space >> -scale : space - (space >> scale);
}

void set_v4mapped(u32 addr, u8* v6)
{
    memset(v6, 0, 10);
    v6[10] = 0xff;
    v6[11] = 0xff;
    memcpy(v6 + 12, &addr, 4);
}

}  // namespace

void tcp_synq_overflow_record(sock* sk)
{
    u32* slot = last_overflow_slot(sk);
    u32 now = u32(jiffies);
    // The stored time moves at most once a second.
    if (now - READ_ONCE(*slot) > HZ)
        WRITE_ONCE(*slot, now);
}

bool tcp_synq_no_recent_overflow(const sock* sk)
{
    u32 last = READ_ONCE(*last_overflow_slot(const_cast<sock*>(sk)));
    u32 now = u32(jiffies);
    return now + COOKIE_WINDOW_BEFORE - last >= COOKIE_WINDOW_BEFORE + COOKIE_WINDOW_AFTER + 1;
}

namespace {

// A valid cookie whose ACK found the accept queue full: with tcp_abort_on_overflow 0 the
// handshake waits as a request refused once, as one from the SYN queue would, so that its
// SYN-ACK goes out again and the peer's next ACK (or its data sent again) completes it once
// accept() makes room. Without it the peer, which holds the connection established, could
// only send again on its own backoff, and by then the cookie may be stale and the answer a
// reset. The SYN queue may hold tcp_max_syn_backlog such requests.
bool tcp_cookie_req_keep(sock* sk, request_sock* req, u32 tsoff)
{
    const net_namespace* net = sock_net(sk);
    if (READ_ONCE(net->ipv4.sysctl_tcp_abort_on_overflow) || !sk_acceptq_is_full(sk) ||
        inet_csk_reqsk_queue_len(sk) >= READ_ONCE(net->ipv4.sysctl_tcp_max_syn_backlog) ||
        !refcount_inc_not_zero(&sk->sk_refcnt))
        return false;
    req->common.rsk_listener = sk;
    req->req_rcv_next = req->req_rcv_isn + 1;
    req->req_ts_off = tsoff;  // the cookie's SYN-ACK carried the offset: its repeats do too
    req->ts_carries_opts = 0;
    req->req_acked = 1;
    inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
    reqsk_put(req);
    return true;
}

}  // namespace

sock* tcp_get_cookie_sock(sock* sk, skbuff* skb, request_sock* req, dst* d, u32 tsoff)
{
    bool own_req;
    sock* child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, d, nullptr, &own_req);
    if (child) {
        refcount_set(&req_to_sk(req)->sk_refcnt, 1);
        tcp_sk(child)->tsval_offset = tsoff;
        if (inet_csk_reqsk_queue_add(sk, req, child))
            return child;
        bh_unlock_sock(child);
        sock_put(child);
    } else if (tcp_cookie_req_keep(sk, req, tsoff)) {
        return nullptr;
    }
    reqsk_free(req);
    return nullptr;
}

void tcp_cookie_req_fill(request_sock* req, const sock* sk, const skbuff* skb, const tcp_peer_options* tcp_opt,
                         u32 cookie, u16 mss)
{
    const tcp_header* th = tcp_hdr(skb);
    const net_namespace* net = sock_net(sk);
    sock_common* rsk = &req->common;
    req->req_rcv_isn = be32_to_cpu(th->seq) - 1;
    req->req_snt_isn = cookie;
    req->req_ts_off = 0;
    req->req_txhash = prandom_u32();
    if (!req->req_txhash)
        req->req_txhash = 1;
    req->req_mss = mss;
    rsk->sk_num = be16_to_cpu(th->dest);
    rsk->sk_dport = th->source;
    req->req_mark = sk->sk_mark;
    if (!req->req_mark && net->ipv4.sysctl_tcp_fwmark_accept)
        req->req_mark = skb->hdr.mark;
    req->req_wscale_peer = tcp_opt->wscale_peer;
    req->req_sack_ok = tcp_opt->sack_bits & TCP_SACK_SEEN ? 1 : 0;
    req->req_wscale_ok = tcp_opt->wscale_on;
    req->req_ts_ok = tcp_opt->ts_seen;
    req->req_ts_recent = tcp_opt->ts_seen ? tcp_opt->ts_val_in : 0;
    req->synack_sent_us = 0;
    req->fastopen_listener = false;
    req->synack_resends = 0;
}

void tcp_cookie_req_window(request_sock* req, const sock* sk, const tcp_peer_options* tcp_opt, const dst* d)
{
    const tcp_sock* tp = tcp_sk(sk);
    sock_common* rsk = &req->common;
    u32 window_clamp = tp->rcv_window_clamp;
    if (!window_clamp)
        window_clamp = tcp_route_metric_get(d, tcp_route_metric::window);
    int full_space = full_space_of(sk);
    if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) && (!window_clamp || window_clamp > u32(full_space)))
        window_clamp = u32(full_space);
    u32 rcv_wnd;
    u8 rcv_wscale;
    tcp_select_initial_window(sk, full_space, req->req_mss, &rcv_wnd, &window_clamp, req->req_wscale_ok, &rcv_wscale,
                              tcp_route_metric_get(d, tcp_route_metric::initrwnd));
    rsk->rsk_rcv_wnd = rcv_wnd;
    rsk->rsk_window_clamp = window_clamp;
    req->req_wscale_own = rcv_wscale;
    req->req_ecn_ok = cookie_ecn_ok(tcp_opt, sock_net(sk), d);
}

sock* tcp_cookie_v4_accept(sock* sk, skbuff* skb)
{
    // TCP moved the IPv4 input block to the second half of the control area.
    const ipv4_options* opt = &reinterpret_cast<const ipv4_skb_cb*>(TCP_SKB_CB(skb)->header_cb)->opt;
    const tcp_header* th = tcp_hdr(skb);
    net_namespace* net = sock_net(sk);
    u32 cookie = be32_to_cpu(th->ack_num) - 1;
    u32 tsoff = 0;

    if (!net->ipv4.sysctl_tcp_syncookies || !(th->flags & TCPHDR_ACK) || (th->flags & TCPHDR_RST))
        return sk;
    if (tcp_synq_no_recent_overflow(sk))
        return sk;
    int mss = __cookie_v4_check(ip_hdr(skb), th, cookie);
    if (mss == 0) {
        tcp_ext_count(net, TCPX_SyncookiesFailed);
        return sk;
    }
    tcp_ext_count(net, TCPX_SyncookiesRecv);

    tcp_peer_options tcp_opt{};
    tcp_parse_options(net, skb, &tcp_opt, 0, nullptr);
    if (tcp_opt.ts_seen && tcp_opt.ts_echo_in) {
        tsoff = secure_tcp_ts_offset(net, ip_hdr(skb)->daddr, ip_hdr(skb)->saddr);
        tcp_opt.ts_echo_in -= tsoff;
    }
    if (!cookie_timestamp_decode(net, &tcp_opt))
        return sk;

    request_sock* req = inet_reqsk_alloc(&tcp_request_ops, sk, false);
    if (!req)
        return nullptr;
    req->req_af_methods = &tcp_request_ops_v4;
    sock_common* rsk = &req->common;
    tcp_cookie_req_fill(req, sk, skb, &tcp_opt, cookie, u16(mss));
    rsk->sk_rcv_saddr = ip_hdr(skb)->daddr;
    rsk->sk_daddr = ip_hdr(skb)->saddr;
    set_v4mapped(rsk->sk_rcv_saddr, rsk->sk_v6_rcv_saddr);
    set_v4mapped(rsk->sk_daddr, rsk->sk_v6_daddr);
    rsk->sk_bound_dev_if = sk->sk_bound_dev_if;

    // The ACK's IP options, echoed back as a SYN would have had them.
    if (opt->optlen) {
        auto* echo = static_cast<ipv4_options_holder*>(kmalloc(sizeof(ipv4_options_holder) + opt->optlen, GFP_ATOMIC));
        if (!echo || ip_options_build_echo(net, &echo->opt, skb, nullptr)) {
            kfree(echo);
            reqsk_free(req);
            return nullptr;
        }
        req->req_ip_opts = echo;
    }

    ipv4_flow fl{};
    fl.oif = rsk->sk_bound_dev_if;
    fl.iif = 1;
    fl.mark = req->req_mark;
    fl.tos = u8((inet_sk(sk)->tos & IPV4_FLOW_TOS_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? IPV4_FLOW_TOS_ONLINK : 0));
    fl.scope = RT_SCOPE_UNIVERSE;
    fl.protocol = IPPROTO_TCP;
    fl.flags = inet_test_flag(sk, inet_flag::transparent_proxy) ? IPV4_FLOW_ANY_SOURCE : 0;
    fl.daddr = req->req_ip_opts && req->req_ip_opts->opt.srr ? req->req_ip_opts->opt.faddr : rsk->sk_daddr;
    fl.saddr = rsk->sk_rcv_saddr;
    fl.dport = th->source;
    fl.sport = th->dest;
    fl.uid = sk->sk_uid;
    ipv4_route* rt = ip_route_output_flow(net, &fl, sk);
    if (IS_ERR(rt)) {
        reqsk_free(req);
        return nullptr;
    }

    tcp_cookie_req_window(req, sk, &tcp_opt, &rt->dst);

    sock* child = tcp_get_cookie_sock(sk, skb, req, &rt->dst, tsoff);
    if (child)
        inet_sk(child)->cork.fl = fl;
    return child;
}

}  // namespace varnu
