// Delivery-rate sampling: every sent segment records how much had been delivered, and when,
// at its sending; each ACK then turns the newest delivered segment's record into one sample of
// segments delivered over an interval. The send interval and the ACK interval bound the
// sample from both sides, and the larger one is taken, so that neither ACK compression nor a
// burst of sending inflates the rate. All of it runs under the socket's owner.
#include <net/tcp.h>

namespace varnu {

namespace {

// Transmit memory of an empty buffer: more than this means data waits in host queues.
constexpr int TCP_APP_LIMITED_WMEM = 448;

}  // namespace

void tcp_rate_on_send(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    // The first segment after idle starts a new send phase: intervals begin at it.
    if (!tp->segs_in_flight) {
        u64 sent = tcp_seg_sent_us_cached(tp, skb);
        tp->phase_first_tx_us = sent;
        tp->delivered_at_us = sent;
    }
    cb->tx.tx_phase_first_us = tp->phase_first_tx_us;
    cb->tx.tx_delivered_at_us = tp->delivered_at_us;
    cb->tx.tx_delivered = tp->delivered_segs;
    cb->tx.tx_app_limited = tp->app_limited_until ? 1 : 0;
}

void tcp_rate_on_delivery(sock* sk, skbuff* skb, tcp_rate_sample* rs, u64 sent)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    if (!cb->tx.tx_delivered_at_us)
        return;
    if (!rs->prior_delivered || s32(cb->tx.tx_delivered - rs->prior_delivered) > 0) {
        rs->prior_delivered = cb->tx.tx_delivered;
        rs->prior_delivered_at_us = cb->tx.tx_delivered_at_us;
        rs->is_app_limited = cb->tx.tx_app_limited;
        rs->is_retrans = (cb->sack_tags & SEG_WAS_RETRANS) != 0;
        tp->phase_first_tx_us = sent;
        s64 interval = s64(sent - cb->tx.tx_phase_first_us);
        rs->send_interval_us = interval > 0 ? u32(interval) : 0;
    }
    // A SACKed segment counts once: its later cumulative ACK must not count again.
    if (cb->sack_tags & SEG_SACKED)
        cb->tx.tx_delivered_at_us = 0;
}

void tcp_rate_sample_build(sock* sk, u32 delivered, u32 lost, bool sack_reneged, tcp_rate_sample* rs)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->app_limited_until && s32(tp->delivered_segs - tp->app_limited_until) > 0)
        tp->app_limited_until = 0;
    if (delivered)
        tp->delivered_at_us = tp->clock_us;
    rs->acked_sacked = delivered;
    rs->losses = s32(lost);
    if (!rs->prior_delivered_at_us || sack_reneged) {
        rs->delivered = -1;
        rs->interval_us = -1;
        return;
    }
    rs->delivered = s32(tp->delivered_segs - rs->prior_delivered);
    s64 ack_interval = s64(tp->clock_us - rs->prior_delivered_at_us);
    rs->ack_interval_us = ack_interval > 0 ? u32(ack_interval) : 0;
    u32 interval = rs->send_interval_us > rs->ack_interval_us ? rs->send_interval_us : rs->ack_interval_us;
    rs->interval_us = s32(interval);
    // Shorter than a round trip: the ACKs were compressed or the clock is off.
    if (interval < tcp_min_rtt(tp)) {
        rs->interval_us = -1;
        return;
    }
    // An application-limited sample only counts when it is at least as fast as the saved one.
    if (!rs->is_app_limited ||
        u64(u32(rs->delivered)) * tp->rate_sample_us >= u64(tp->rate_sample_segs) * interval) {
        tp->rate_sample_segs = u32(rs->delivered);
        tp->rate_sample_us = interval;
        tp->rate_sample_app_limited = rs->is_app_limited;
    }
}

void tcp_rate_check_app_limited(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->snd_write_end - tp->snd_next < tp->cur_mss &&
        sk_wmem_alloc_get(sk) <= TCP_APP_LIMITED_WMEM && tcp_packets_in_flight(tp) < tp->cong_window &&
        tp->segs_lost_out <= tp->segs_retrans_out) {
        u32 until = tp->delivered_segs + tcp_packets_in_flight(tp);
        tp->app_limited_until = until ? until : 1;
    }
}

}  // namespace varnu
