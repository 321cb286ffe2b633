// TCP's level-6 socket options, the connection-information record and the statistics block
// of transmit timestamps. Options of other levels go to the address-family operations.
//
// Setting runs with the socket owned; reading takes the lock only where it says so. The
// connection information reads the state, pacing rates, reordering and window without the
// lock (transient values are tolerated) and the rest under the fast socket lock.
#include <net/inet_connection_sock.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/tcp.h>

#include "tcp_calls_internal.h"
#include <uapi/varnu/capability.h>
#include <uapi/varnu/tcp.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/jiffies.h>
#include <varnu/jump_label.h>
#include <varnu/mm.h>
#include <varnu/mm_insert.h>
#include <varnu/mm_region.h>
#include <varnu/mm_unmap.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

constexpr int SOL_TCP_LEVEL = 6;
constexpr int MAX_TCP_KEEPIDLE = 32767;
constexpr int MAX_TCP_KEEPINTVL = 32767;
constexpr int MAX_TCP_KEEPCNT = 127;
constexpr int MAX_TCP_SYNCNT = 127;
constexpr u32 TCP_MIN_RCVMSS_CLAMP = 1120;  // SOCK_MIN_RCVBUF / 2
constexpr int TCP_MSS_MIN = 88;
constexpr int TCP_MSS_MAX = 32767;
constexpr unsigned HZ_TICKS = 250;
constexpr int DEFER_TIMEOUT_INIT = 1;  // seconds
constexpr int DEFER_RTO_MAX = 120;     // seconds
constexpr unsigned TCP_REPAIR_WINDOW_LEN = 20;

constexpr u8 SK_NO_REUSE = 0;
constexpr u8 SK_FORCE_REUSE = 2;
constexpr unsigned TCP_FASTOPEN_KEY_LENGTH = 16;
constexpr unsigned TCP_CC_INFO_MAX = 64;
constexpr unsigned TCP_ULP_NAME_MAX = 16;

// The millisecond clock of the timestamp option.
u32 clock_ms() { return u32(ktime_get_ns() / 1000000); }

void tx_delay_enable()
{
    if (atomic_cmpxchg(&tcp_tx_delay_enabled.enabled, 0, 1) == 0)
        pr_info("TCP: TCP_TX_DELAY enabled\n");
}

bool user_may_admin(const sock* sk) { return ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN); }

}  // namespace

// Seconds of defer-accept as SYN-ACK retransmissions and back: the smallest count whose
// cumulated backed-off timeouts reach the seconds, and that sum.
u8 tcp_defer_secs_to_retrans(int seconds)
{
    if (seconds <= 0)
        return 0;
    int timeout = DEFER_TIMEOUT_INIT;
    int period = timeout;
    u8 res = 1;
    while (seconds > period && res < 255) {
        res++;
        timeout <<= 1;
        if (timeout > DEFER_RTO_MAX)
            timeout = DEFER_RTO_MAX;
        period += timeout;
    }
    return res;
}

int tcp_defer_retrans_to_secs(u8 retrans)
{
    if (!retrans)
        return 0;
    int timeout = DEFER_TIMEOUT_INIT;
    int period = timeout;
    while (--retrans) {
        timeout <<= 1;
        if (timeout > DEFER_RTO_MAX)
            timeout = DEFER_RTO_MAX;
        period += timeout;
    }
    return period;
}

void tcp_push_queued_now(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_send_head(sk))
        tcp_push_pending(sk, tcp_send_mss_now(sk), tp->nagle_bits);
}

void tcp_chrono_totals_us(const tcp_sock* tp, u64* totals)
{
    u64 t[3];
    for (unsigned i = 0; i < 3; i++)
        t[i] = tp->chrono_totals[i];
    if (tp->chrono_kind)
        t[tp->chrono_kind - 1] += u32(jiffies) - tp->chrono_since;
    // The busy time covers the limited times too.
    totals[0] = (t[0] + t[1] + t[2]) * 4000;
    totals[1] = t[1] * 4000;
    totals[2] = t[2] * 4000;
}

u64 tcp_delivery_rate_bps(const tcp_sock* tp)
{
    if (!tp->rate_sample_segs || !tp->rate_sample_us)
        return 0;
    u64 rate = u64(tp->rate_sample_segs) * tp->cur_mss * 1000000ULL;
    return div_u64(rate, tp->rate_sample_us);
}

void tcp_get_info(sock* sk, tcp_conn_info* info)
{
    const tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    memset(info, 0, sizeof(*info));
    if (sk->sk_type != SOCK_STREAM)
        return;

    info->state = READ_ONCE(sk->sk_state);
    u32 rate = READ_ONCE(sk->sk_pacing_rate);
    info->pacing_rate = rate != ~0u ? rate : ~0ULL;
    rate = READ_ONCE(sk->sk_max_pacing_rate);
    info->max_pacing_rate = rate != ~0u ? rate : ~0ULL;
    info->reorder_degree = tp->reorder_degree;
    info->cong_window = tp->cong_window;

    if (info->state == TCP_ST_LISTEN) {
        info->segs_in_flight = READ_ONCE(sk->sk_ack_backlog);
        info->segs_sacked = READ_ONCE(sk->sk_max_ack_backlog);
        return;
    }

    bool slow = lock_sock_fast(sk);
    info->cong_state = icsk->cong_state;
    info->timeout_retrans = icsk->retransmit_count;
    info->probes_out = icsk->probes_out_count;
    info->rto_backoff = icsk->rto_backoff;
    if (tp->peer_opts.ts_on)
        info->options |= TCP_INFO_OPT_TIMESTAMPS;
    if (tp->peer_opts.sack_bits & 1)
        info->options |= TCP_INFO_OPT_SACK;
    if (tp->peer_opts.wscale_on) {
        info->options |= TCP_INFO_OPT_WSCALE;
        info->wscales = u8((tp->peer_opts.wscale_peer << 4) | (tp->peer_opts.wscale_own & 0xf));
    }
    if (tp->ecn_bits & ECN_ENABLED)
        info->options |= TCP_INFO_OPT_ECN;
    if (tp->ecn_bits & ECN_CE_SEEN)
        info->options |= TCP_INFO_OPT_ECN_SEEN;
    if (tp->syn_data_was_acked)
        info->options |= TCP_INFO_OPT_SYN_DATA;
    info->flags = tp->rate_sample_app_limited ? TCP_INFO_APP_LIMITED : 0;

    info->rto_us = jiffies_to_usecs(icsk->rto_jiffies);
    info->delack_timeout_us = jiffies_to_usecs(icsk->ack_ato);
    info->send_mss = tp->cur_mss;
    info->recv_mss = icsk->ack_rcv_mss;
    info->segs_in_flight = tp->segs_in_flight;
    info->segs_sacked = tp->segs_sacked_out;
    info->segs_lost = tp->segs_lost_out;
    info->segs_retrans = tp->segs_retrans_out;

    u32 now = u32(jiffies);
    info->last_data_sent_ms = jiffies_to_msecs(now - tp->last_data_sent_jiffies);
    info->last_data_rcvd_ms = jiffies_to_msecs(now - icsk->ack_last_rcv);
    info->last_ack_rcvd_ms = jiffies_to_msecs(now - tp->last_ack_rcvd_jiffies);

    info->pmtu = icsk->pmtu_seen;
    info->rcv_window_ceiling = tp->rcv_window_ceiling;
    info->rtt_smoothed_us = tp->rtt_smoothed >> 3;
    info->rtt_dev_us = tp->rtt_dev >> 2;
    info->slow_start_thresh = tp->slow_start_thresh;
    info->advertised_mss = tp->advertised_mss;
    info->rcv_rtt_us = tp->rcv_rtt.rtt_us >> 3;
    info->rcv_tuning_space = tp->rcv_buf_tuning.space;
    info->retrans_total = tp->stat_retrans_total;
    info->bytes_acked = tp->stat_bytes_acked;
    info->bytes_rcvd = tp->stat_bytes_rcvd;
    info->segs_sent = tp->stat_segs_sent;
    info->segs_rcvd = tp->stat_segs_rcvd;
    s32 notsent = s32(tp->snd_write_end - tp->snd_next);
    info->unsent_bytes = notsent > 0 ? u32(notsent) : 0;
    info->min_rtt_us = tp->rtt_floor.s[0].v;
    info->data_segs_rcvd = tp->stat_data_segs_rcvd;
    info->data_segs_sent = tp->stat_data_segs_sent;
    u64 rate64 = tcp_delivery_rate_bps(tp);
    if (rate64)
        info->delivery_rate = rate64;
    {
        u64 totals[3];
        tcp_chrono_totals_us(tp, totals);
        info->busy_time_us = totals[0];
        info->rcv_window_limited_us = totals[1];
        info->sndbuf_limited_us = totals[2];
    }
    info->delivered_segs = tp->delivered_segs;
    info->delivered_ce_segs = tp->delivered_ce_segs;
    info->bytes_sent = tp->stat_bytes_sent;
    info->bytes_retrans = tp->stat_bytes_retrans;
    info->dsack_rcvd = tp->stat_dsack_rcvd;
    info->reorder_events = tp->reorder_events;
    info->ooo_rcvd = tp->stat_ooo_rcvd;
    info->snd_window = tp->snd_window;
    unlock_sock_fast(sk, slow);
}
EXPORT_SYMBOL(tcp_get_info);

skbuff* tcp_opt_stats_build(const sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    skbuff* stats = alloc_skb(212, GFP_ATOMIC);
    if (!stats)
        return nullptr;
    u64 totals[3];
    tcp_chrono_totals_us(tp, totals);
    auto put64 = [&](int type, u64 v) { (void)nla_put_64bit(stats, type, 8, &v, 0); };
    put64(TCP_STATS_BUSY, totals[0]);
    put64(TCP_STATS_RCV_WINDOW_LIMITED, totals[1]);
    put64(TCP_STATS_SNDBUF_LIMITED, totals[2]);
    put64(4, tp->stat_data_segs_sent);
    put64(5, tp->stat_retrans_total);
    u32 rate = sk->sk_pacing_rate;
    put64(6, rate == ~0u ? ~0ULL : rate);
    put64(7, tcp_delivery_rate_bps(tp));
    (void)nla_put_word(stats, 8, tp->cong_window);
    (void)nla_put_word(stats, 9, tp->reorder_degree);
    (void)nla_put_word(stats, 10, tp->rtt_floor.s[0].v);
    (void)nla_put_byte(stats, 11, inet_csk(sk)->retransmit_count);
    (void)nla_put_byte(stats, 12, tp->rate_sample_app_limited);
    (void)nla_put_word(stats, 15, tp->slow_start_thresh);
    (void)nla_put_word(stats, 16, tp->delivered_segs);
    (void)nla_put_word(stats, 17, tp->delivered_ce_segs);
    (void)nla_put_word(stats, 13, tp->snd_write_end - tp->snd_unacked);
    (void)nla_put_byte(stats, 14, inet_csk(sk)->cong_state);
    put64(18, tp->stat_bytes_sent);
    put64(19, tp->stat_bytes_retrans);
    (void)nla_put_word(stats, 20, tp->stat_dsack_rcvd);
    (void)nla_put_word(stats, 21, tp->reorder_events);
    (void)nla_put_word(stats, 22, tp->rtt_smoothed >> 3);
    return stats;
}

namespace {

int set_repair_options(sock* sk, const char __user* optval, unsigned optlen)
{
    tcp_sock* tp = tcp_sk(sk);
    for (unsigned off = 0; off + 8 <= optlen; off += 8) {
        u32 entry[2];
        if (user_copy_in(entry, optval + off, sizeof(entry)))
            return -EFAULT;
        u32 code = entry[0], val = entry[1];
        switch (code) {
        case TCP_REPAIR_OPT_MSS:
            tp->peer_opts.mss_peer_clamp = u16(val);
            tcp_mtup_init(sk);
            break;
        case TCP_REPAIR_OPT_WINDOW: {
            u16 snd_wscale = u16(val & 0xffff);
            u16 rcv_wscale = u16(val >> 16);
            if (snd_wscale > TCP_MAX_WSCALE || rcv_wscale > TCP_MAX_WSCALE)
                return -EFBIG;
            tp->peer_opts.wscale_peer = snd_wscale;
            tp->peer_opts.wscale_own = rcv_wscale;
            tp->peer_opts.wscale_on = 1;
            break;
        }
        case TCP_REPAIR_OPT_SACK_PERM:
            if (val)
                return -EINVAL;
            tp->peer_opts.sack_bits |= 1;
            break;
        case TCP_REPAIR_OPT_TIMESTAMP:
            if (val)
                return -EINVAL;
            tp->peer_opts.ts_on = 1;
            break;
        default:
            break;
        }
    }
    return 0;
}

int set_repair_window(sock* sk, const char __user* optval, unsigned optlen)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->repair_on)
        return -EPERM;
    if (optlen != TCP_REPAIR_WINDOW_LEN)
        return -EINVAL;
    u32 w[5];
    if (user_copy_in(w, optval, sizeof(w)))
        return -EFAULT;
    u32 snd_wl1 = w[0], snd_wnd = w[1], max_window = w[2], rcv_wnd = w[3], rcv_wup = w[4];
    if (max_window < snd_wnd)
        return -EINVAL;
    if (s32(snd_wl1 - (tp->rcv_next + rcv_wnd)) > 0)
        return -EINVAL;
    if (s32(rcv_wup - tp->rcv_next) > 0)
        return -EINVAL;
    tp->snd_wnd_seq = snd_wl1;
    tp->snd_window = snd_wnd;
    tp->peer_window_max = max_window;
    tp->rcv_window = rcv_wnd;
    tp->rcv_wnd_base = rcv_wup;
    return 0;
}

// Re-arms the keepalive timer for a new idle time, counting the time already idle.
void keepalive_rearm(sock* sk, u32 idle)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 now = u32(jiffies);
    u32 since_rcv = now - inet_csk(sk)->ack_last_rcv;
    u32 since_ack = now - tp->last_ack_rcvd_jiffies;
    u32 elapsed = since_rcv < since_ack ? since_rcv : since_ack;
    inet_csk_reset_keepalive_timer(sk, elapsed < idle ? idle - elapsed : 0);
}

int set_int_option(sock* sk, int optname, int val, const char __user* optval, unsigned optlen)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    net_namespace* net = sock_net(sk);

    switch (optname) {
    case TCP_OPT_NO_DELAY:
        if (val) {
            tp->nagle_bits |= NAGLE_OFF | NAGLE_PUSH;
            tcp_push_queued_now(sk);
        } else {
            tp->nagle_bits &= ~NAGLE_OFF;
        }
        return 0;
    case TCP_OPT_MAX_SEG:
        if (val && (val < TCP_MSS_MIN || val > TCP_MSS_MAX))
            return -EINVAL;
        tp->peer_opts.mss_user = u16(val);
        return 0;
    case TCP_OPT_CORK:
        if (val) {
            tp->nagle_bits |= NAGLE_CORK;
        } else {
            tp->nagle_bits &= ~NAGLE_CORK;
            if (tp->nagle_bits & NAGLE_OFF)
                tp->nagle_bits |= NAGLE_PUSH;
            tcp_push_queued_now(sk);
        }
        return 0;
    case TCP_OPT_KEEP_IDLE:
        if (val < 1 || val > MAX_TCP_KEEPIDLE)
            return -EINVAL;
        tp->keepalive_idle_jiffies = u32(val) * HZ_TICKS;
        if (sock_flag(sk, SOCK_KEEPOPEN) && sk->sk_state != TCP_ST_CLOSE && sk->sk_state != TCP_ST_LISTEN)
            keepalive_rearm(sk, tp->keepalive_idle_jiffies);
        return 0;
    case TCP_OPT_KEEP_INTERVAL:
        if (val < 1 || val > MAX_TCP_KEEPINTVL)
            return -EINVAL;
        tp->keepalive_interval_jiffies = u32(val) * HZ_TICKS;
        return 0;
    case TCP_OPT_KEEP_COUNT:
        if (val < 1 || val > MAX_TCP_KEEPCNT)
            return -EINVAL;
        tp->keepalive_probe_limit = u8(val);
        return 0;
    case TCP_OPT_SYN_COUNT:
        if (val < 1 || val > MAX_TCP_SYNCNT)
            return -EINVAL;
        icsk->syn_retry_limit = u8(val);
        return 0;
    case TCP_OPT_LINGER2:
        if (val < 0)
            tp->fin_wait2_timeout = -1;
        else if (val > net->ipv4.sysctl_tcp_fin_timeout / int(HZ_TICKS))
            tp->fin_wait2_timeout = 0;
        else
            tp->fin_wait2_timeout = val * int(HZ_TICKS);
        return 0;
    case TCP_OPT_DEFER_ACCEPT:
        icsk->accept_queue.defer_accept = tcp_defer_secs_to_retrans(val);
        return 0;
    case TCP_OPT_WINDOW_CLAMP:
        if (!val) {
            if (sk->sk_state != TCP_ST_CLOSE)
                return -EINVAL;
            tp->rcv_window_clamp = 0;
        } else {
            tp->rcv_window_clamp = u32(val) < TCP_MIN_RCVMSS_CLAMP ? TCP_MIN_RCVMSS_CLAMP : u32(val);
        }
        return 0;
    case TCP_OPT_QUICK_ACK:
        if (!val) {
            icsk->ack_pingpong = ACK_PINGPONG_THRESH;
        } else {
            icsk->ack_pingpong = 0;
            if ((sk->sk_state == TCP_ST_ESTABLISHED || sk->sk_state == TCP_ST_CLOSE_WAIT) &&
                (icsk->ack_pending & ICSK_ACK_SCHED)) {
                icsk->ack_pending |= ICSK_ACK_PUSHED;
                tcp_read_done_ack(sk, 1);
                if (!(val & 1))
                    icsk->ack_pingpong = ACK_PINGPONG_THRESH;
            }
        }
        return 0;
    case TCP_OPT_THIN_LINEAR_TIMEOUTS:
        if (val < 0 || val > 1)
            return -EINVAL;
        tp->thin_linear_rto = val;
        return 0;
    case TCP_OPT_THIN_DUPACK:
        if (val < 0 || val > 1)
            return -EINVAL;
        return 0;
    case TCP_OPT_USER_TIMEOUT:
        if (val < 0)
            return -EINVAL;
        icsk->user_timeout = u32(val);
        return 0;
    case TCP_OPT_REPAIR:
        if (!user_may_admin(sk) || sk->sk_state == TCP_ST_LISTEN)
            return -EPERM;
        if (val == TCP_REPAIR_ON) {
            tp->repair_on = 1;
            sk->sk_reuse = SK_FORCE_REUSE;
            tp->repair_queue_sel = TCP_REPAIR_NO_QUEUE;
        } else if (val == TCP_REPAIR_OFF) {
            tp->repair_on = 0;
            sk->sk_reuse = SK_NO_REUSE;
            tcp_window_probe_now(sk);
        } else if (val == TCP_REPAIR_OFF_NO_PROBE) {
            tp->repair_on = 0;
            sk->sk_reuse = SK_NO_REUSE;
        } else {
            return -EINVAL;
        }
        return 0;
    case TCP_OPT_REPAIR_QUEUE:
        if (!tp->repair_on)
            return -EPERM;
        if (unsigned(val) > TCP_REPAIR_SEND_QUEUE)
            return -EINVAL;
        tp->repair_queue_sel = u8(val);
        return 0;
    case TCP_OPT_QUEUE_SEQ:
        if (sk->sk_state != TCP_ST_CLOSE)
            return -EPERM;
        if (tp->repair_queue_sel == TCP_REPAIR_SEND_QUEUE) {
            if (!tcp_rtx_queue_empty(sk))
                return -EPERM;
            tp->snd_write_end = u32(val);
            return 0;
        }
        if (tp->repair_queue_sel == TCP_REPAIR_RECV_QUEUE) {
            if (tp->rcv_next != tp->rcv_read_seq)
                return -EPERM;
            tp->rcv_next = tp->rcv_read_seq = u32(val);
            return 0;
        }
        return -EINVAL;
    case TCP_OPT_REPAIR_OPTIONS:
        if (!tp->repair_on)
            return -EINVAL;
        if (sk->sk_state != TCP_ST_ESTABLISHED)
            return -EPERM;
        return set_repair_options(sk, optval, optlen);
    case TCP_OPT_FASTOPEN:
        if (val < 0 || (sk->sk_state != TCP_ST_CLOSE && sk->sk_state != TCP_ST_LISTEN))
            return -EINVAL;
        tcp_fastopen_keys_init_once(net);
        icsk->accept_queue.fastopenq.max_qlen = val < net->somaxconn ? val : net->somaxconn;
        return 0;
    case TCP_OPT_TIMESTAMP:
        if (!tp->repair_on)
            return -EPERM;
        tp->tsval_offset = u32(val) - clock_ms();
        return 0;
    case TCP_OPT_NOTSENT_LOWAT:
        tp->unsent_lowat = u32(val);
        sk->sk_write_space(sk);
        return 0;
    case TCP_OPT_SAVE_SYN:
        if (val < 0 || val > 1)
            return -EINVAL;
        tp->keep_syn_headers = val;
        return 0;
    case TCP_OPT_FASTOPEN_CONNECT:
        if (val < 0 || val > 1)
            return -EINVAL;
        if (!(net->ipv4.sysctl_tcp_fastopen & TFO_CLIENT_ON))
            return -EOPNOTSUPP;
        if (sk->sk_state != TCP_ST_CLOSE)
            return -EINVAL;
        tp->fastopen_on_connect = val;
        return 0;
    case TCP_OPT_FASTOPEN_NO_COOKIE:
        if (val < 0 || val > 1 || (sk->sk_state != TCP_ST_CLOSE && sk->sk_state != TCP_ST_LISTEN))
            return -EINVAL;
        tp->fastopen_cookieless = val;
        return 0;
    case TCP_OPT_INQ:
        if (val < 0 || val > 1)
            return -EINVAL;
        tp->inq_cmsg_on = val;
        return 0;
    case TCP_OPT_TX_DELAY:
        if (val)
            tx_delay_enable();
        tp->tx_delay_us = u32(val);
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int set_name_option(sock* sk, int optname, const char __user* optval, unsigned optlen)
{
    if (optlen < 1)
        return -EINVAL;
    char name[TCP_CA_NAME_MAX];
    long n = strncpy_from_user(name, optval, long(optlen < sizeof(name) - 1 ? optlen : sizeof(name) - 1));
    if (n < 0)
        return -EFAULT;
    name[n] = '\0';
    lock_sock(sk);
    int err;
    if (optname == TCP_OPT_CONGESTION)
        err = tcp_cong_set_for_socket(sk, name, true, true, user_may_admin(sk));
    else
        err = tcp_ulp_attach(sk, name);
    release_sock(sk);
    return err;
}

int set_fastopen_key(sock* sk, const char __user* optval, unsigned optlen)
{
    if (optlen != TCP_FASTOPEN_KEY_LENGTH && optlen != 2 * TCP_FASTOPEN_KEY_LENGTH)
        return -EINVAL;
    u8 key[2 * TCP_FASTOPEN_KEY_LENGTH];
    if (user_copy_in(key, optval, optlen))
        return -EFAULT;
    const u8* backup = optlen == 2 * TCP_FASTOPEN_KEY_LENGTH ? key + TCP_FASTOPEN_KEY_LENGTH : nullptr;
    return tcp_fastopen_install_keys(sock_net(sk), sk, key, backup);
}

}  // namespace

int tcp_setsockopt(sock* sk, int level, int optname, char __user* optval, unsigned optlen)
{
    if (level != SOL_TCP_LEVEL)
        return inet_csk(sk)->af_ops->setsockopt(sk, level, optname, optval, optlen);

    switch (optname) {
    case TCP_OPT_CONGESTION:
    case TCP_OPT_ULP:
        return set_name_option(sk, optname, optval, optlen);
    case TCP_OPT_FASTOPEN_KEY:
        return set_fastopen_key(sk, optval, optlen);
    default:
        break;
    }
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    if (get_user(val, reinterpret_cast<int __user*>(optval)))
        return -EFAULT;

    lock_sock(sk);
    int err = optname == TCP_OPT_REPAIR_WINDOW ? set_repair_window(sk, optval, optlen)
                                           : set_int_option(sk, optname, val, optval, optlen);
    release_sock(sk);
    return err;
}
EXPORT_SYMBOL(tcp_setsockopt);

namespace {

int put_int(char __user* optval, int __user* optlen, unsigned len, int val)
{
    if (put_user(int(len), optlen))
        return -EFAULT;
    if (user_copy_out(optval, &val, len))
        return -EFAULT;
    return 0;
}

// Limits the user's length, compared as unsigned, to what the option returns.
unsigned clamp_len(int len, unsigned size) { return unsigned(len) < size ? unsigned(len) : size; }

int get_bytes(char __user* optval, int __user* optlen, int len, const void* data, unsigned size)
{
    unsigned n = clamp_len(len, size);
    if (put_user(int(n), optlen))
        return -EFAULT;
    if (n && user_copy_out(optval, data, n))
        return -EFAULT;
    return 0;
}

int get_saved_syn(sock* sk, char __user* optval, int __user* optlen, int len)
{
    tcp_sock* tp = tcp_sk(sk);
    lock_sock(sk);
    u32* saved = tp->saved_syn_hdrs;
    if (!saved) {
        release_sock(sk);
        return put_user(0, optlen) ? -EFAULT : 0;
    }
    u32 need = saved[0];
    if (unsigned(len) < need) {
        release_sock(sk);
        if (put_user(int(need), optlen))
            return -EFAULT;
        return -EINVAL;
    }
    int err = 0;
    if (put_user(int(need), optlen) || user_copy_out(optval, saved + 1, need))
        err = -EFAULT;
    else {
        kfree(saved);
        tp->saved_syn_hdrs = nullptr;
    }
    release_sock(sk);
    return err;
}

int get_repair_window(sock* sk, char __user* optval, int __user* optlen, int len)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (len != int(TCP_REPAIR_WINDOW_LEN))
        return -EINVAL;
    if (!tp->repair_on)
        return -EPERM;
    u32 w[5] = {tp->snd_wnd_seq, tp->snd_window, tp->peer_window_max, tp->rcv_window, tp->rcv_wnd_base};
    if (put_user(len, optlen) || user_copy_out(optval, w, sizeof(w)))
        return -EFAULT;
    return 0;
}

// The value of an integer option, or a negative error in *err.
int int_option_value(sock* sk, int optname, int* err)
{
    const tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    const net_namespace* net = sock_net(sk);
    *err = 0;
    switch (optname) {
    case TCP_OPT_NO_DELAY:
        return (tp->nagle_bits & NAGLE_OFF) ? 1 : 0;
    case TCP_OPT_MAX_SEG: {
        int v = int(tp->cur_mss);
        if (!v && (sk->sk_state == TCP_ST_CLOSE || sk->sk_state == TCP_ST_LISTEN))
            v = tp->peer_opts.mss_user;
        if (tp->repair_on)
            v = tp->peer_opts.mss_peer_clamp;
        return v;
    }
    case TCP_OPT_CORK:
        return (tp->nagle_bits & NAGLE_CORK) ? 1 : 0;
    case TCP_OPT_KEEP_IDLE:
        return int((tp->keepalive_idle_jiffies ? tp->keepalive_idle_jiffies
                                               : u32(net->ipv4.sysctl_tcp_keepalive_time)) /
                   HZ_TICKS);
    case TCP_OPT_KEEP_INTERVAL:
        return int((tp->keepalive_interval_jiffies ? tp->keepalive_interval_jiffies
                                                   : u32(net->ipv4.sysctl_tcp_keepalive_intvl)) /
                   HZ_TICKS);
    case TCP_OPT_KEEP_COUNT:
        return tp->keepalive_probe_limit ? tp->keepalive_probe_limit : net->ipv4.sysctl_tcp_keepalive_probes;
    case TCP_OPT_SYN_COUNT:
        return icsk->syn_retry_limit ? icsk->syn_retry_limit : net->ipv4.sysctl_tcp_syn_retries;
    case TCP_OPT_LINGER2:
        if (tp->fin_wait2_timeout < 0)
            return tp->fin_wait2_timeout;
        return (tp->fin_wait2_timeout ? tp->fin_wait2_timeout : net->ipv4.sysctl_tcp_fin_timeout) / int(HZ_TICKS);
    case TCP_OPT_DEFER_ACCEPT:
        return tcp_defer_retrans_to_secs(icsk->accept_queue.defer_accept);
    case TCP_OPT_WINDOW_CLAMP:
        return int(tp->rcv_window_clamp);
    case TCP_OPT_QUICK_ACK:
        return icsk->ack_pingpong < ACK_PINGPONG_THRESH ? 1 : 0;
    case TCP_OPT_THIN_LINEAR_TIMEOUTS:
        return tp->thin_linear_rto;
    case TCP_OPT_THIN_DUPACK:
        return 0;
    case TCP_OPT_USER_TIMEOUT:
        return int(icsk->user_timeout);
    case TCP_OPT_REPAIR:
        return tp->repair_on;
    case TCP_OPT_REPAIR_QUEUE:
        if (!tp->repair_on) {
            *err = -EINVAL;
            return 0;
        }
        return tp->repair_queue_sel;
    case TCP_OPT_QUEUE_SEQ:
        if (tp->repair_queue_sel == TCP_REPAIR_SEND_QUEUE)
            return int(tp->snd_write_end);
        if (tp->repair_queue_sel == TCP_REPAIR_RECV_QUEUE)
            return int(tp->rcv_next);
        *err = -EINVAL;
        return 0;
    case TCP_OPT_FASTOPEN:
        return icsk->accept_queue.fastopenq.max_qlen;
    case TCP_OPT_TIMESTAMP:
        return int(clock_ms() + tp->tsval_offset);
    case TCP_OPT_NOTSENT_LOWAT:
        return int(tp->unsent_lowat);
    case TCP_OPT_SAVE_SYN:
        return tp->keep_syn_headers;
    case TCP_OPT_FASTOPEN_CONNECT:
        return tp->fastopen_on_connect;
    case TCP_OPT_FASTOPEN_NO_COOKIE:
        return tp->fastopen_cookieless;
    case TCP_OPT_INQ:
        return tp->inq_cmsg_on;
    case TCP_OPT_TX_DELAY:
        return int(tp->tx_delay_us);
    default:
        *err = -ENOPROTOOPT;
        return 0;
    }
}

}  // namespace

namespace {

// Maps whole received pages into a receive mapping of the caller, page by page from the read
// position, as far as the buffers hold page-sized fragments beyond their linear part.
int zerocopy_receive(sock* sk, tcp_zerocopy_receive* zc)
{
    tcp_sock* tp = tcp_sk(sk);
    u64 address = zc->address;
    if ((address & (PAGE_SIZE - 1)) || (address >> 32))
        return -EINVAL;
    if (sk->sk_state == TCP_ST_LISTEN)
        return -ENOTCONN;
    mm_struct* mm = get_current()->mm;
    if (!mm)
        return -EINVAL;

    rwsem_read_guard guard(&mm->mmap_sem);
    vm_area_struct* vma = find_vma(mm, static_cast<unsigned long>(address));
    if (!vma || vma->vm_start > address || !tcp_is_rx_mapping(vma))
        return -EINVAL;
    u32 inq = u32(tcp_readable_bytes(sk));
    u64 room = vma->vm_end - address;
    u32 length = zc->length;
    if (length > room)
        length = u32(room);
    if (length > inq)
        length = inq;
    length &= ~u32(PAGE_SIZE - 1);

    u32 seq = tp->rcv_read_seq;
    u32 mapped = 0;
    if (length) {
        zap_page_range(vma, static_cast<unsigned long>(address), length);
        zc->skip_hint = 0;
    } else {
        zc->skip_hint = inq;
    }
    while (mapped < length) {
        u32 offset;
        skbuff* skb = tcp_read_buf_at(sk, seq, &offset);
        if (!skb || offset < skb_headlen(skb) || skb_has_frag_chain(skb))
            break;
        // The fragment that holds the position.
        u32 at = offset - skb_headlen(skb);
        skbuff_shared_info* sh = skb_shinfo(skb);
        unsigned i = 0;
        while (i < sh->nr_frags && at >= sh->frags[i].frag_size)
            at -= sh->frags[i++].frag_size;
        if (i == sh->nr_frags)
            break;
        skb_frag* f = &sh->frags[i];
        if (at || f->frag_size != PAGE_SIZE || f->frag_off) {
            // Bytes to copy before the next whole page.
            u32 partial = f->frag_size - at;
            for (unsigned j = i + 1; j < sh->nr_frags && (sh->frags[j].frag_size != PAGE_SIZE ||
                                                          sh->frags[j].frag_off); j++)
                partial += sh->frags[j].frag_size;
            zc->skip_hint = partial;
            break;
        }
        if (vm_insert_page(vma, static_cast<unsigned long>(address + mapped), f->frag_page))
            break;
        mapped += PAGE_SIZE;
        seq += PAGE_SIZE;
    }
    if (mapped) {
        WRITE_ONCE(tp->rcv_read_seq, seq);
        tcp_rcvbuf_autotune(sk);
        u32 unused;
        (void)tcp_read_buf_at(sk, seq, &unused);  // frees what was consumed
        tcp_read_done_ack(sk, int(mapped));
    }
    if (mapped == zc->length)
        zc->skip_hint = 0;
    zc->length = mapped;
    if (!mapped && !zc->skip_hint && sock_flag(sk, SOCK_DONE))
        return -EIO;
    return 0;
}

int get_zerocopy_receive(sock* sk, char __user* optval, int __user* optlen, int len)
{
    if (len != int(sizeof(tcp_zerocopy_receive)))
        return -EINVAL;
    tcp_zerocopy_receive zc;
    if (user_copy_in(&zc, optval, sizeof(zc)))
        return -EFAULT;
    lock_sock(sk);
    int err = zerocopy_receive(sk, &zc);
    release_sock(sk);
    if (!err && user_copy_out(optval, &zc, sizeof(zc)))
        err = -EFAULT;
    return err;
}

}  // namespace

int tcp_getsockopt_level(sock* sk, int, int optname, char __user* optval, int __user* optlen)
{
    int len;
    if (get_user(len, optlen))
        return -EFAULT;

    switch (optname) {
    case TCP_OPT_CONN_INFO: {
        tcp_conn_info info;
        tcp_get_info(sk, &info);
        return get_bytes(optval, optlen, len, &info, sizeof(info));
    }
    case TCP_OPT_CC_INFO: {
        const tcp_congestion_ops* ca = inet_csk(sk)->cong_ops;
        alignas(8) u8 buf[TCP_CC_INFO_MAX] = {};
        unsigned size = 0;
        int attr = 0;
        if (ca && ca->get_info)
            size = unsigned(ca->get_info(sk, ~0u, &attr, buf));
        if (size > sizeof(buf))
            size = sizeof(buf);
        return get_bytes(optval, optlen, len, buf, size);
    }
    case TCP_OPT_CONGESTION: {
        char name[TCP_CA_NAME_MAX] = {};
        if (const tcp_congestion_ops* ca = inet_csk(sk)->cong_ops)
            (void)strscpy(name, ca->name, sizeof(name));
        return get_bytes(optval, optlen, len, name, sizeof(name));
    }
    case TCP_OPT_ULP: {
        const tcp_ulp_desc* u = inet_csk(sk)->ulp_ops;
        if (!u)
            return put_user(0, optlen) ? -EFAULT : 0;
        char name[TCP_ULP_NAME_MAX] = {};
        (void)strscpy(name, u->name, sizeof(name));
        return get_bytes(optval, optlen, len, name, sizeof(name));
    }
    case TCP_OPT_FASTOPEN_KEY: {
        u8 keys[2 * TCP_FASTOPEN_KEY_LENGTH];
        int n = tcp_fastopen_read_keys(sock_net(sk), sk, keys);
        return get_bytes(optval, optlen, len, keys, unsigned(n) * TCP_FASTOPEN_KEY_LENGTH);
    }
    case TCP_OPT_SAVED_SYN:
        return get_saved_syn(sk, optval, optlen, len);
    case TCP_OPT_REPAIR_WINDOW:
        return get_repair_window(sk, optval, optlen, len);
    case TCP_OPT_ZEROCOPY_RECEIVE:
        return get_zerocopy_receive(sk, optval, optlen, len);
    default:
        break;
    }

    int err;
    int val = int_option_value(sk, optname, &err);
    if (err)
        return err;
    return put_int(optval, optlen, clamp_len(len, sizeof(int)), val);
}

int tcp_getsockopt(sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    if (level != SOL_TCP_LEVEL)
        return inet_csk(sk)->af_ops->getsockopt(sk, level, optname, optval, optlen);
    return tcp_getsockopt_level(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(tcp_getsockopt);

}  // namespace varnu
