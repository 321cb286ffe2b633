// TCP timers: the retransmit timer with its one pending event (retransmission timeout,
// zero-window probe, tail loss probe, RACK reordering timeout), the delayed-ACK timer, the
// keepalive timer that also ends orphaned FIN-WAIT-2 sockets, and the compressed-ACK timer;
// the RTO's exponential backoff and the rules that decide when a connection gives up.
//
// Locking: every handler takes the socket's spin lock. When a user owns the socket the work
// is recorded in `sk_tsq_flags` (atomic bit operations) and done by `tcp_release_cb`. The
// wheel timers hold a socket reference while pending (sk_reset_timer / sk_stop_timer);
// each handler drops its timer's reference at the end.
#include <net/tcp.h>

#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/snmp.h>

#include <varnu/jiffies.h>
#include <varnu/math64.h>
#include <varnu/printk.h>
#include <varnu/random.h>

namespace varnu {

namespace {

// The clock the retry rules count in: the socket's cached microsecond clock, in ms.
u32 now_ms(const tcp_sock* tp) { return u32(div_u64(tp->clock_us, 1000)); }

net_namespace* net_of(const sock* sk) { return sock_net(sk); }

// The 8-bit retry counts stop at their top: a count that wrapped to 0 would read as "no
// retransmission yet" and keep a dead connection alive for ever.
void count_up(u8* count)
{
    if (*count != 0xff)
        ++*count;
}

bool in_syn_states(const sock* sk) { return sk->sk_state == TCP_ST_SYN_SENT || sk->sk_state == TCP_ST_SYN_RECV; }

// A new flow hash, so that multipath routing and the device's queues may pick another path.
void rethink_txhash(sock* sk)
{
    if (!sk->sk_txhash)
        return;
    u32 h;
    do
        h = get_random_u32();
    while (!h);
    sk->sk_txhash = h;
}

// Tells the route it may be bad: it may be dropped, and the next transmission routes anew.
void route_negative_advice(sock* sk)
{
    rethink_txhash(sk);
    dst* d = sk->sk_dst_cache;
    if (!d || !d->family_ops->bad_route_hint)
        return;
    dst* nd = d->family_ops->bad_route_hint(d);
    if (nd != d) {
        sk->sk_tx_queue_mapping = 0xffff;
        WRITE_ONCE(sk->sk_dst_pending_confirm, 0u);
        sk->sk_dst_cache = nd;
    }
}

// The retries allowed to an orphan: none when it has a soft error and its RTO has grown to
// the maximum, eight when the setting is 0 and it is still alive.
int orphan_retries(sock* sk, bool alive)
{
    int retries = READ_ONCE(net_of(sk)->ipv4.sysctl_tcp_orphan_retries);
    if (READ_ONCE(sk->sk_err_soft) && !alive)
        retries = 0;
    if (retries == 0 && alive)
        retries = 8;
    return retries;
}

// 1 when the orphan was killed for memory or because its namespace is going away.
int tcp_orphan_resource_check(sock* sk, bool send_reset)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 idle = u32(jiffies) - tp->last_data_sent_jiffies;
    int shift = 0;
    if (s32(idle) > 2 * s32(TCP_RTO_MAX) || !send_reset)
        shift++;
    if (READ_ONCE(sk->sk_err_soft))
        shift++;

    if (tcp_orphan_memory_check(sk, shift)) {
        if (s32(idle) <= s32(TCP_TIMEWAIT_LEN) || (!tp->snd_window && !tp->segs_in_flight))
            send_reset = true;
        if (send_reset)
            tcp_send_abort_rst(sk, GFP_ATOMIC);
        tcp_done(sk);
        tcp_ext_count(net_of(sk), TCPX_TCPAbortOnMemory);
        return 1;
    }
    if (!refcount_read(&net_of(sk)->count)) {
        tcp_done(sk);
        return 1;
    }
    return 0;
}

// A connection being opened starts from the initial RTO its socket-operations program
// answers, or the default one.
u32 syn_rto_base(const sock* sk)
{
    int rto = tcp_sock_ops_call(const_cast<sock*>(sk), TCP_SOCK_OPS_TIMEOUT_INIT);
    return rto > 0 ? u32(rto) : TCP_TIMEOUT_INIT;
}

// A stream too thin for fast retransmit to help: few segments out, past slow start.
bool stream_is_thin(const tcp_sock* tp)
{
    return tp->segs_in_flight <= 3 && tp->slow_start_thresh < TCP_INFINITE_SSTHRESH;
}

sock* csk_to_sk(inet_connection_sock* icsk) { return reinterpret_cast<sock*>(icsk); }

// Step 4 of the retransmission timeout: 1 when the connection was given up.
int tcp_rto_give_up(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    net_namespace* net = net_of(sk);
    bool expired = false;
    int limit;

    if (in_syn_states(sk)) {
        if (icsk->retransmit_count)
            route_negative_advice(sk);
        else
            rethink_txhash(sk);
        limit = icsk->syn_retry_limit ? icsk->syn_retry_limit : READ_ONCE(net->ipv4.sysctl_tcp_syn_retries);
        expired = icsk->retransmit_count >= limit;
    } else {
        if (icsk->retransmit_count &&
            tcp_retry_time_exceeded(sk, READ_ONCE(net->ipv4.sysctl_tcp_retries1), 0)) {
            tcp_mtu_blackhole_step(sk);
            route_negative_advice(sk);
        } else {
            rethink_txhash(sk);
        }
        limit = READ_ONCE(net->ipv4.sysctl_tcp_retries2);
        if (sock_flag(sk, SOCK_DEAD)) {
            bool alive = icsk->rto_jiffies < TCP_RTO_MAX;
            limit = orphan_retries(sk, alive);
            bool send_reset = alive || !icsk->retransmit_count || !tcp_retry_time_exceeded(sk, limit, 0);
            if (tcp_orphan_resource_check(sk, send_reset))
                return 1;
        }
        expired = icsk->retransmit_count && tcp_retry_time_exceeded(sk, limit, icsk->user_timeout);
    }

    (void)tcp_fastopen_active_blackhole_check(sk, expired);

    if (tcp_sk(sk)->sock_ops_cb_mask & TCP_SOCK_OPS_RTO_CB_FLAG)
        tcp_sock_ops_event(sk, TCP_SOCK_OPS_RTO_CB, icsk->retransmit_count, icsk->rto_jiffies, expired);

    if (expired) {
        tcp_abort_timed_out(sk);
        return 1;
    }
    return 0;
}

// The RTO limited by what is left of the user timeout.
u32 rto_user_timeout_clamp(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    u32 rto = icsk->rto_jiffies;
    u32 user_timeout = READ_ONCE(icsk->user_timeout);
    if (!user_timeout)
        return rto;
    s32 elapsed = s32(now_ms(tcp_sk(sk)) - tcp_sk(sk)->retrans_first_time);
    s32 remaining = s32(user_timeout) - elapsed;
    if (remaining <= 0)
        return 1;
    return min<u32>(rto, u32(__msecs_to_jiffies(u32(remaining))));
}

// A passive Fast Open child still in SYN-RECEIVED resends its SYN-ACK and nothing else.
void tcp_fastopen_synack_timer(sock* sk, request_sock* req)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    int max_retries = icsk->syn_retry_limit ? icsk->syn_retry_limit
                                            : READ_ONCE(net_of(sk)->ipv4.sysctl_tcp_synack_retries) + 1;

    req->req_methods->syn_ack_timeout(req);
    if (req->req_timeouts >= max_retries) {
        tcp_abort_timed_out(sk);
        return;
    }
    // Lower the window on the first timeout; the SYN-ACK itself goes again below.
    if (icsk->retransmit_count == 1)
        tcp_timeout_loss(sk);
    (void)inet_rtx_syn_ack(sk, req);
    req->req_timeouts++;
    count_up(&icsk->retransmit_count);
    if (!tp->retrans_first_time)
        tp->retrans_first_time = now_ms(tp);
    // The count may reach 127 with a large SYN retry limit: shift only while it can matter.
    u32 timeout = req->req_timeouts < 8 ? min<u32>(TCP_TIMEOUT_INIT << req->req_timeouts, TCP_RTO_MAX) : TCP_RTO_MAX;
    tcp_xmit_timer_arm(sk, TCP_EVENT_RETRANS, timeout, TCP_RTO_MAX);
}

void count_failed_recovery(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* net = net_of(sk);
    bool sack = tcp_is_sack(tp);
    if (icsk->cong_state == CA_RECOVERY)
        tcp_ext_count(net, sack ? TCPX_TCPSackRecoveryFail : TCPX_TCPRenoRecoveryFail);
    else if (icsk->cong_state == CA_LOSS)
        tcp_ext_count(net, TCPX_TCPLossFailures);
    else if (icsk->cong_state == CA_DISORDER || tp->segs_sacked_out)
        tcp_ext_count(net, sack ? TCPX_TCPSackFailures : TCPX_TCPRenoFailures);
}

void tcp_zero_window_probe_timer(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);

    if (tp->segs_in_flight || !tcp_send_head(sk)) {
        icsk->probes_out_count = 0;
        icsk->zero_probe_since = 0;
        return;
    }

    u32 now = u32(jiffies);
    if (!icsk->zero_probe_since) {
        icsk->zero_probe_since = now;
    } else if (icsk->user_timeout &&
               s32(now - icsk->zero_probe_since) >= s32(__msecs_to_jiffies(icsk->user_timeout))) {
        tcp_abort_timed_out(sk);
        return;
    }

    int limit = READ_ONCE(net_of(sk)->ipv4.sysctl_tcp_retries2);
    if (sock_flag(sk, SOCK_DEAD)) {
        // 64 bits: a backoff of up to 255 doublings must not wrap back under the maximum.
        u64 backed_off = icsk->rto_backoff >= 64 ? u64(TCP_RTO_MAX) : u64(icsk->rto_jiffies) << icsk->rto_backoff;
        bool alive = min<u64>(backed_off, TCP_RTO_MAX) < TCP_RTO_MAX;
        limit = orphan_retries(sk, alive);
        if (!alive && icsk->rto_backoff >= limit) {
            tcp_abort_timed_out(sk);
            return;
        }
        if (tcp_orphan_resource_check(sk, true))
            return;
    }

    if (icsk->probes_out_count >= limit)
        tcp_abort_timed_out(sk);
    else
        tcp_zero_window_probe(sk);
}

// The retransmission timeout itself (event 1).
void tcp_rto_work(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* net = net_of(sk);

    if (request_sock* req = tp->fastopen_req_sock) {
        WARN_ON_ONCE(sk->sk_state != TCP_ST_SYN_RECV && sk->sk_state != TCP_ST_FIN_WAIT1);
        tcp_fastopen_synack_timer(sk, req);
        return;
    }

    if (!tp->segs_in_flight)
        return;
    skbuff* head = tcp_rtx_queue_head(sk);
    if (WARN_ON_ONCE(!head))
        return;
    tp->tail_probe_seq = 0;

    if (!tp->snd_window && !sock_flag(sk, SOCK_DEAD) && !in_syn_states(sk)) {
        // The peer shrank its window to nothing while data was in flight. The
        // retransmissions act as zero-window probes: they never time out while the peer
        // answers, only when it has been silent for the maximum RTO.
        if (s32(u32(jiffies) - tp->last_ack_rcvd_jiffies) > s32(TCP_RTO_MAX)) {
            tcp_abort_timed_out(sk);
            return;
        }
        tcp_timeout_loss(sk);
        (void)tcp_retrans_seg(sk, head, 1);
        sk_dst_reset(sk);
        goto rearm;
    }

    tcp_ext_count(net, TCPX_TCPTimeouts);
    if (tcp_rto_give_up(sk))
        return;

    if (!icsk->retransmit_count)
        count_failed_recovery(sk);

    tcp_timeout_loss(sk);
    count_up(&icsk->retransmit_count);
    if (tcp_retrans_seg(sk, tcp_rtx_queue_head(sk), 1) > 0) {
        // Local congestion: try again soon, without backing off.
        tcp_xmit_timer_arm(sk, TCP_EVENT_RETRANS, TCP_RESOURCE_PROBE_INTERVAL, TCP_RTO_MAX);
        return;
    }
    count_up(&icsk->rto_backoff);

rearm:
    if (sk->sk_state == TCP_ST_ESTABLISHED &&
        (tp->thin_linear_rto || READ_ONCE(net->ipv4.sysctl_tcp_thin_linear_timeouts)) && stream_is_thin(tp) &&
        icsk->retransmit_count <= TCP_THIN_LINEAR_RETRIES) {
        icsk->rto_backoff = 0;
        icsk->rto_jiffies = min<u32>(u32(__usecs_to_jiffies((tp->rtt_smoothed >> 3) + tp->rtt_var)), TCP_RTO_MAX);
    } else {
        icsk->rto_jiffies = min<u32>(icsk->rto_jiffies << 1, TCP_RTO_MAX);
    }
    tcp_xmit_timer_arm(sk, TCP_EVENT_RETRANS, rto_user_timeout_clamp(sk), TCP_RTO_MAX);
    if (icsk->retransmit_count &&
        tcp_retry_time_exceeded(sk, READ_ONCE(net->ipv4.sysctl_tcp_retries1) + 1, 0))
        sk_dst_reset(sk);
}

}  // namespace

void tcp_xmit_timer_expire(wheel_timer* t)
{
    inet_connection_sock* icsk = from_timer(t, &inet_connection_sock::retransmit_timer);
    sock* sk = csk_to_sk(icsk);
    {
        spin_lock_guard g(&sk->sk_lock.slock);
        if (!sock_owned_by_user(sk))
            tcp_xmit_timer_work(sk);
        else
            tcp_defer_to_owner(sk, DEFER_WRITE_TIMER);
    }
    sock_put(sk);
}

void tcp_delack_expire(wheel_timer* t)
{
    inet_connection_sock* icsk = from_timer(t, &inet_connection_sock::delack_timer);
    sock* sk = csk_to_sk(icsk);
    {
        spin_lock_guard g(&sk->sk_lock.slock);
        if (!sock_owned_by_user(sk)) {
            tcp_delack_work(sk);
        } else {
            // The owner's release sends it; until then the next scheduling sends at once.
            icsk->ack_blocked = 1;
            tcp_ext_count(net_of(sk), TCPX_DelayedACKLocked);
            tcp_defer_to_owner(sk, DEFER_DELACK_TIMER);
        }
    }
    sock_put(sk);
}

namespace {

void tcp_keepalive_work(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* net = net_of(sk);
    u32 next;

    if (sock_owned_by_user(sk)) {
        inet_csk_reset_keepalive_timer(sk, TCP_KEEPALIVE_OWNED_RETRY);
        return;
    }
    if (sk->sk_state == TCP_ST_LISTEN) {
        pr_err("Hmm... keepalive on a LISTEN ???\n");
        return;
    }
    tcp_clock_refresh(sk);

    if (sk->sk_state == TCP_ST_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
        if (tp->fin_wait2_timeout >= 0) {
            s32 lifetime = tp->fin_wait2_timeout ? tp->fin_wait2_timeout
                                                 : READ_ONCE(net->ipv4.sysctl_tcp_fin_timeout);
            // At least 3.5 RTOs, so that a retransmitted FIN of the peer still finds us.
            s32 rto = s32(icsk->rto_jiffies);
            s32 t = max(lifetime, (rto << 2) - (rto >> 1)) - s32(TCP_TIMEWAIT_LEN);
            if (t > 0) {
                tcp_time_wait(sk, TCP_ST_FIN_WAIT2, t);
                return;
            }
        }
        tcp_send_abort_rst(sk, GFP_ATOMIC);
        tcp_done(sk);
        return;
    }

    if (!sock_flag(sk, SOCK_KEEPOPEN) || sk->sk_state == TCP_ST_CLOSE || sk->sk_state == TCP_ST_SYN_SENT)
        return;

    {
        u32 idle = tp->keepalive_idle_jiffies ? tp->keepalive_idle_jiffies
                                              : u32(READ_ONCE(net->ipv4.sysctl_tcp_keepalive_time));
        if (tp->segs_in_flight || tcp_send_head(sk)) {
            next = idle;
            goto rearm;
        }
        u32 now = u32(jiffies);
        u32 elapsed = min(now - icsk->ack_last_rcv, now - tp->last_ack_rcvd_jiffies);
        if (elapsed >= idle) {
            u32 user_timeout = READ_ONCE(icsk->user_timeout);
            int probes = tp->keepalive_probe_limit ? tp->keepalive_probe_limit
                                                   : READ_ONCE(net->ipv4.sysctl_tcp_keepalive_probes);
            if ((user_timeout && elapsed >= __msecs_to_jiffies(user_timeout) && icsk->probes_out_count > 0) ||
                (!user_timeout && icsk->probes_out_count >= probes)) {
                tcp_send_abort_rst(sk, GFP_ATOMIC);
                tcp_abort_timed_out(sk);
                return;
            }
            if (tcp_probe_or_push(sk, TCPX_TCPKeepAlive) <= 0) {
                count_up(&icsk->probes_out_count);
                next = tp->keepalive_interval_jiffies ? tp->keepalive_interval_jiffies
                                                      : u32(READ_ONCE(net->ipv4.sysctl_tcp_keepalive_intvl));
            } else {
                next = TCP_RESOURCE_PROBE_INTERVAL;
            }
        } else {
            next = idle - elapsed;
        }
    }
    sk_mem_reclaim(sk);
rearm:
    inet_csk_reset_keepalive_timer(sk, next);
}

}  // namespace

void tcp_keepalive_expire(wheel_timer* t)
{
    sock* sk = from_timer(t, &sock::sk_timer);
    {
        spin_lock_guard g(&sk->sk_lock.slock);
        tcp_keepalive_work(sk);
    }
    sock_put(sk);
}

hrtimer_restart tcp_sack_compress_fire(hrtimer* timer)
{
    tcp_sock* tp = container_of(timer, &tcp_sock::sack_compress_timer);
    sock* sk = tcp_to_sk(tp);
    {
        spin_lock_guard g(&sk->sk_lock.slock);
        if (!sock_owned_by_user(sk)) {
            if (tp->sack_compress_count > 3)
                tcp_ack_now(sk);
        } else {
            tcp_defer_to_owner(sk, DEFER_DELACK_TIMER);
        }
    }
    sock_put(sk);
    return HRTIMER_STOP;
}

void tcp_timers_init(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_csk_init_xmit_timers(sk, tcp_xmit_timer_expire, tcp_delack_expire, tcp_keepalive_expire);
    hrtimer_init(&tp->pace_timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_ABSOLUTE | HRTIMER_PINNED | HRTIMER_SOFT);
    tp->pace_timer.callback = tcp_pace_timer_fire;
    hrtimer_init(&tp->sack_compress_timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE | HRTIMER_PINNED | HRTIMER_SOFT);
    tp->sack_compress_timer.callback = tcp_sack_compress_fire;
}

void tcp_xmit_timer_arm(sock* sk, int event, unsigned long when, unsigned long max_when)
{
    inet_connection_sock* icsk = inet_csk(sk);
    when = min(when, max_when);
    switch (event) {
    case TCP_EVENT_RETRANS:
    case TCP_EVENT_PROBE0:
    case TCP_EVENT_TAIL_PROBE:
    case TCP_EVENT_REORDER:
        icsk->pending_event = u8(event);
        icsk->event_due_jiffies = u32(jiffies) + when;
        sk_reset_timer(sk, &icsk->retransmit_timer, icsk->event_due_jiffies);
        break;
    case TCP_EVENT_DELACK:
        icsk->ack_pending |= ICSK_ACK_TIMER;
        icsk->ack_due = u32(jiffies) + when;
        sk_reset_timer(sk, &icsk->delack_timer, icsk->ack_due);
        break;
    default:
        WARN_ON_ONCE(true);
    }
}

void tcp_xmit_timer_arm_paced(sock* sk, int event, unsigned long when, unsigned long max_when, const skbuff* skb)
{
    const tcp_sock* tp = tcp_sk(sk);
    u64 departure = skb ? skb->stamp : tp->next_departure_ns;
    if (departure > tp->clock_cache_ns)
        when += nsecs_to_jiffies(departure - tp->clock_cache_ns);
    tcp_xmit_timer_arm(sk, event, when, max_when);
}

void tcp_probe_timer_check(sock* sk)
{
    if (tcp_sk(sk)->segs_in_flight || inet_csk(sk)->pending_event)
        return;
    u32 when = max<u32>(inet_csk(sk)->rto_jiffies, TCP_RTO_MIN);
    tcp_xmit_timer_arm_paced(sk, TCP_EVENT_PROBE0, when, TCP_RTO_MAX, nullptr);
}

bool tcp_arm_tail_probe(sock* sk, bool advancing)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    int early_retrans = READ_ONCE(net_of(sk)->ipv4.sysctl_tcp_early_retrans);

    if (tp->fastopen_req_sock)
        return false;
    if ((early_retrans != 3 && early_retrans != 4) || !tp->segs_in_flight || !tcp_is_sack(tp) ||
        (icsk->cong_state != CA_OPEN && icsk->cong_state != CA_CWR))
        return false;

    // Two RTTs, with room for a delayed ACK when only one segment is out.
    u32 timeout;
    if (tp->rtt_smoothed) {
        timeout = u32(__usecs_to_jiffies(tp->rtt_smoothed >> 2));
        timeout += tp->segs_in_flight == 1 ? TCP_RTO_MIN : 2;
    } else {
        timeout = TCP_TIMEOUT_INIT;
    }

    // Never later than the RTO would fire.
    u32 remaining = jiffies_to_usecs(icsk->rto_jiffies);
    if (!advancing) {
        const skbuff* head = tcp_rtx_queue_head(sk);
        if (head)
            remaining += u32(tcp_seg_sent_us_cached(tp, head)) - u32(tp->clock_us);
    }
    if (remaining)
        timeout = min<u32>(timeout, u32(__usecs_to_jiffies(remaining)));

    tcp_xmit_timer_arm_paced(sk, TCP_EVENT_TAIL_PROBE, timeout, TCP_RTO_MAX, nullptr);
    return true;
}

u32 tcp_probe_user_timeout_clamp(const sock* sk, u32 when)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    u32 user_timeout = READ_ONCE(icsk->user_timeout);
    if (!user_timeout || !icsk->zero_probe_since)
        return when;
    s32 elapsed = max<s32>(s32(u32(jiffies) - icsk->zero_probe_since), 0);
    u32 remaining = u32(__msecs_to_jiffies(user_timeout)) - u32(elapsed);
    return min(max<u32>(remaining, 2), when);
}

void tcp_zero_window_probe(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    int err = tcp_probe_or_push(sk, TCPX_TCPWinProbe);

    if (tp->segs_in_flight || !tcp_send_head(sk)) {
        // The window opened or there is nothing left to probe with.
        icsk->probes_out_count = 0;
        icsk->rto_backoff = 0;
        icsk->zero_probe_since = 0;
        return;
    }

    count_up(&icsk->probes_out_count);
    u32 timeout;
    if (err <= 0) {
        if (icsk->rto_backoff < READ_ONCE(net_of(sk)->ipv4.sysctl_tcp_retries2))
            count_up(&icsk->rto_backoff);
        u64 base = max<u32>(icsk->rto_jiffies, TCP_RTO_MIN);
        u64 backed_off = icsk->rto_backoff >= 32 ? u64(TCP_RTO_MAX) : base << icsk->rto_backoff;
        timeout = u32(min<u64>(backed_off, TCP_RTO_MAX));
    } else {
        // Local congestion: retry soon without backing off.
        timeout = TCP_RESOURCE_PROBE_INTERVAL;
    }
    timeout = tcp_probe_user_timeout_clamp(sk, timeout);
    tcp_xmit_timer_arm_paced(sk, TCP_EVENT_PROBE0, timeout, TCP_RTO_MAX, nullptr);
}

void tcp_xmit_timer_work(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    int event = icsk->pending_event;

    if ((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN) || !event)
        goto out;
    if (time_after(icsk->event_due_jiffies, jiffies)) {
        sk_reset_timer(sk, &icsk->retransmit_timer, icsk->event_due_jiffies);
        goto out;
    }

    tcp_clock_refresh(sk);
    switch (event) {
    case TCP_EVENT_REORDER:
        tcp_rack_timer_fired(sk);
        break;
    case TCP_EVENT_TAIL_PROBE:
        tcp_send_tail_probe(sk);
        break;
    case TCP_EVENT_RETRANS:
        icsk->pending_event = 0;
        tcp_rto_work(sk);
        break;
    case TCP_EVENT_PROBE0:
        icsk->pending_event = 0;
        tcp_zero_window_probe_timer(sk);
        break;
    }
out:
    sk_mem_reclaim(sk);
}

void tcp_delack_work(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);

    if (sk_has_account(sk) && sk->sk_forward_alloc > SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk, sk->sk_forward_alloc - 1);

    if ((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN) || !(icsk->ack_pending & ICSK_ACK_TIMER))
        goto out;
    if (time_after(icsk->ack_due, jiffies)) {
        sk_reset_timer(sk, &icsk->delack_timer, icsk->ack_due);
        goto out;
    }
    icsk->ack_pending &= ~ICSK_ACK_TIMER;

    if (icsk->ack_pending & ICSK_ACK_SCHED) {
        if (icsk->ack_pingpong >= ACK_PINGPONG_THRESH) {
            // The peer did not answer in time: leave interactive mode and ACK quickly.
            icsk->ack_pingpong = 0;
            icsk->ack_ato = TCP_ATO_MIN;
        } else {
            icsk->ack_ato = min(icsk->ack_ato << 1, icsk->rto_jiffies);
        }
        tcp_clock_refresh(sk);
        tcp_ack_now(sk);
        tcp_ext_count(net_of(sk), TCPX_DelayedACKs);
    }
out:
    if (sk_under_memory_pressure(sk))
        sk_mem_reclaim(sk);
}

void tcp_set_keepalive(sock* sk, int on)
{
    if ((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))
        return;
    if (on && !sock_flag(sk, SOCK_KEEPOPEN)) {
        const tcp_sock* tp = tcp_sk(sk);
        u32 idle = tp->keepalive_idle_jiffies ? tp->keepalive_idle_jiffies
                                              : u32(READ_ONCE(net_of(sk)->ipv4.sysctl_tcp_keepalive_time));
        inet_csk_reset_keepalive_timer(sk, idle);
    } else if (!on) {
        inet_csk_delete_keepalive_timer(sk);
    }
}

void tcp_syn_ack_timeout(const request_sock* req)
{
    tcp_ext_count(req->common.sk_net, TCPX_TCPTimeouts);
}

void tcp_abort_timed_out(sock* sk)
{
    sk->sk_err = sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT;
    sk->sk_error_report(sk);
    tcp_purge_send_queues(sk);
    tcp_done(sk);
    tcp_ext_count(net_of(sk), TCPX_TCPAbortOnTimeout);
}

bool tcp_retry_time_exceeded(const sock* sk, unsigned boundary, unsigned timeout)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (!inet_csk(sk)->retransmit_count)
        return false;
    if (!timeout) {
        u32 base = TCP_RTO_MIN;
        unsigned threshold = 9;
        if (in_syn_states(sk)) {
            base = syn_rto_base(sk);
            // An answer above the RTO ceiling doubles not even once before the ceiling.
            threshold = TCP_RTO_MAX / base ? unsigned(fls(TCP_RTO_MAX / base)) - 1 : 0;
        }
        u64 modelled;
        if (boundary <= threshold)
            modelled = u64((2u << boundary) - 1) * base;
        else
            modelled = u64((2u << threshold) - 1) * base + u64(boundary - threshold) * TCP_RTO_MAX;
        // A limit set absurdly high means "practically never", not a wrapped short time.
        timeout = unsigned(min<u64>(modelled * (1000 / HZ), 0x7fffffff));
    }
    return s32(now_ms(tp) - tp->retrans_first_time - timeout) >= 0;
}

}  // namespace varnu
