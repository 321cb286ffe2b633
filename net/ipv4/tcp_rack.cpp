// RACK loss detection by time: a segment is lost once a segment sent after it has been
// delivered and more than one RTT plus a reordering window has passed since it was sent. The
// reordering window grows with D-SACK evidence of spurious retransmissions and shrinks back
// after sixteen recoveries without it. Runs under the socket's owner; times are the socket's
// microsecond clock.
#include <net/tcp.h>

#include <net/ip.h>
#include <varnu/jiffies.h>

namespace varnu {

namespace {

constexpr u8 RACK_STEPS_MAX = 255;
constexpr u8 RACK_PERSIST_ROUNDS = 16;

// Was `sent_us`/`end_seq` sent after the recorded segment (later, or at once and further on)?
bool rack_sent_after(u64 sent_us, u64 ref_us, u32 end_seq, u32 ref_end_seq)
{
    return sent_us > ref_us || (sent_us == ref_us && s32(end_seq - ref_end_seq) > 0);
}

u32 rack_reorder_window(const sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    int recovery = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_recovery);
    u8 state = inet_csk(sk)->cong_state;
    if (!tp->reorder_events &&
        (state == CA_RECOVERY || state == CA_LOSS ||
         (tp->segs_sacked_out >= tp->reorder_degree && !(recovery & TCP_RACK_NO_DUPTHRESH))))
        return 0;
    u32 window = (tcp_min_rtt(tp) >> 2) * tp->rack_state.reo_window_steps;
    u32 srtt = tp->rtt_smoothed >> 3;
    return window < srtt ? window : srtt;
}

}  // namespace

void tcp_rack_note_delivery(sock* sk, u8 tags, u32 end_seq, u64 sent_us)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_rack_state& rack = tp->rack_state;
    s64 elapsed = s64(tp->clock_us - sent_us);
    u32 rtt = elapsed > 0 ? u32(elapsed) : 0;
    // Faster than the path allows: the ACK may belong to the first transmission.
    if (rtt < tcp_min_rtt(tp) && (tags & SEG_WAS_RETRANS))
        return;
    rack.xmit_time_advanced = 1;
    rack.rtt_sample_us = rtt;
    if (rack_sent_after(sent_us, rack.xmit_time_us, end_seq, rack.last_end_seq)) {
        rack.xmit_time_us = sent_us;
        rack.last_end_seq = end_seq;
    }
}

s32 tcp_rack_time_left(const tcp_sock* tp, const skbuff* skb, u32 reo_window)
{
    s64 since = s64(tp->clock_us - tcp_seg_sent_us(skb));
    if (since < 0)
        since = 0;
    return s32(s64(tp->rack_state.rtt_sample_us) + reo_window - since);
}

void tcp_rack_mark_buffer_lost(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    tcp_mark_lost_always(sk, skb);
    if (cb->sack_tags & SEG_RETRANS) {
        u32 segs = tcp_seg_count(skb);
        cb->sack_tags &= u8(~SEG_RETRANS);
        tp->segs_retrans_out -= segs;
        tcp_ext_count_add(sock_net(sk), TCPX_TCPLostRetransmit, segs);
    }
}

void tcp_rack_scan(sock* sk, u32* longest_wait)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 reo_window = rack_reorder_window(sk);
    *longest_wait = 0;
    list_head* next;
    for (list_head* l = tp->sent_time_order.next; l != &tp->sent_time_order; l = next) {
        next = l->next;
        skbuff* skb = tcp_sent_time_skb(l);
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        // Lost and waiting for its retransmission: nothing to decide yet.
        if ((cb->sack_tags & SEG_LOST) && !(cb->sack_tags & SEG_RETRANS))
            continue;
        if (!rack_sent_after(tp->rack_state.xmit_time_us, tcp_seg_sent_us(skb), tp->rack_state.last_end_seq,
                             cb->seq_end))
            break;
        s32 left = tcp_rack_time_left(tp, skb, reo_window);
        if (left <= 0) {
            tcp_rack_mark_buffer_lost(sk, skb);
            tcp_sent_time_unlink(skb);
        } else if (u32(left) > *longest_wait) {
            *longest_wait = u32(left);
        }
    }
}

bool tcp_rack_detect(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->rack_state.xmit_time_advanced)
        return false;
    tp->rack_state.xmit_time_advanced = 0;
    u32 wait;
    tcp_rack_scan(sk, &wait);
    if (!wait)
        return false;
    inet_connection_sock* icsk = inet_csk(sk);
    unsigned long when = __usecs_to_jiffies(wait) + 2;
    if (when > icsk->rto_jiffies)
        when = icsk->rto_jiffies;
    tcp_xmit_timer_arm(sk, TCP_EVENT_REORDER, when, TCP_RTO_MAX);
    return true;
}

void tcp_rack_timer_fired(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    u32 prior_in_flight = tcp_packets_in_flight(tp);
    u32 wait;
    tcp_rack_scan(sk, &wait);
    if (prior_in_flight != tcp_packets_in_flight(tp)) {
        if (icsk->cong_state != CA_RECOVERY) {
            tcp_start_recovery(sk, false);
            if (!icsk->cong_ops->cong_control)
                tcp_prr_window(sk, 1, 0);
        }
        tcp_retrans_queue_xmit(sk);
    }
    if (icsk->pending_event != TCP_EVENT_RETRANS)
        tcp_retransmit_timer_rearm(sk);
}

void tcp_rack_window_adjust(sock* sk, const tcp_rate_sample* rs)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_rack_state& rack = tp->rack_state;
    if ((READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_recovery) & TCP_RACK_STATIC_REO_WND) || !rs->prior_delivered)
        return;
    // Less than a round trip since the last adjustment: the D-SACK may answer the old window.
    if (s32(rs->prior_delivered - rack.delivered_at_adjust) < 0)
        rack.dsack_since_adjust = 0;
    if (rack.dsack_since_adjust) {
        rack.reo_window_steps = rack.reo_window_steps < RACK_STEPS_MAX ? u8(rack.reo_window_steps + 1) : RACK_STEPS_MAX;
        rack.dsack_since_adjust = 0;
        rack.delivered_at_adjust = tp->delivered_segs;
        rack.reo_window_persist = RACK_PERSIST_ROUNDS;
    } else if (!rack.reo_window_persist) {
        rack.reo_window_steps = 1;
    }
}

}  // namespace varnu
