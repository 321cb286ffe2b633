// TCP ACK processing: the classification of an incoming ACK, the send-window update, the
// cleaning of the retransmission queue with its RTT samples, the RTT estimator and the RTO,
// challenge ACKs, the tail-loss-probe outcome, and the hand-over to congestion control.
//
// Runs with the socket owned (softirq receive or the owner's backlog processing).
#include "tcp_input_internal.h"

#include <net/errqueue.h>
#include <uapi/varnu/net_tstamp.h>
#include <varnu/bug.h>
#include <varnu/jiffies.h>
#include <varnu/random.h>
#include <varnu/timekeeping.h>

namespace varnu {

namespace {

// Equals 2^28 - 1. Shifted left by 3 for the smoothed RTT it gives 2^31 - 8, which still fits the
// signed 32-bit differences of the estimator.
constexpr u32 TCP_RTT_SAMPLE_MAX_US = 0x0fffffff;

// The host-wide challenge-ACK budget: updated without a lock, a lost decrement only loosens it.
u32 challenge_budget;
// The value of jiffies / HZ for which the budget was last drawn; any other value makes
// tcp_challenge_ack draw a new one.
u32 challenge_second;

// Floor in µs for the RTT deviation: a nonzero per-route value in ms wins, else TCP_RTO_MIN is
// converted from jiffies. It bounds the deviation term, not the finished RTO, so the smoothed RTT
// still comes on top.
u32 tcp_min_rto_us(const sock* sk)
{
    u32 ms = tcp_route_rto_min_locked_ms(sk);
    return ms ? ms * 1000 : TCP_RTO_MIN * (1000000 / HZ);
}

// A module with cong_control owns window and pacing: the full path then skips PRR, cong_avoid and
// tcp_pacing_rate_update, and the window update skips the idle restart.
bool tcp_ca_has_cong_control(const sock* sk)
{
    const tcp_congestion_ops* ca = inet_csk(sk)->cong_ops;
    return ca && ca->cong_control;
}

void tcp_in_ack_event(sock* sk, u32 flags)
{
    const tcp_congestion_ops* ca = inet_csk(sk)->cong_ops;
    if (ca && ca->in_ack_event)
        ca->in_ack_event(sk, flags);
}

// SACK emulation for a peer without SACK: a cumulative ACK of `acked` segments consumed
// duplicate ACKs that stood for all but the first of them.
void tcp_reno_cumulative_ack(sock* sk, u32 acked)
{
    tcp_sock* tp = tcp_sk(sk);
    // Zero must leave here, because acked - 1 below would wrap to a huge count and wipe
    // segs_sacked_out.
    if (!acked)
        return;
    u32 sacked = tp->segs_sacked_out;
    // With 3 duplicates counted and 5 segments acked, 2 are newly delivered and the count drops to
    // 0. With only 2 acked, delivery grows by the minimum of 1 and 3 - 1 = 2 duplicates remain.
    tp->delivered_segs += acked > sacked + 1 ? acked - sacked : 1;
    tp->segs_sacked_out = acked - 1 >= sacked ? 0 : sacked - (acked - 1);
    tcp_reno_reorder_check(sk, int(acked));
}


// Step 8's window rule: whether this segment's window may replace ours.
bool tcp_window_may_update(const tcp_sock* tp, u32 ack, u32 seq, u32 nwin)
{
    // A newer ACK or a newer segment may also shrink the window. When neither is newer, only a
    // larger window at the same sequence counts, so a reordered old segment cannot bring back a
    // smaller one.
    return seq_after(ack, tp->snd_unacked) || seq_after(seq, tp->snd_wnd_seq) ||
           (seq == tp->snd_wnd_seq && nwin > tp->snd_window);
}

// The timestamp to echo: a newer value, or any value once the recent one is stale.
void tcp_ts_recent_maybe_store(tcp_sock* tp)
{
    tcp_peer_options& o = tp->peer_opts;
    s32 now = s32(ktime_get_seconds());
    // The signed difference orders values across the 32-bit wrap: 5 against 0xfffffff0 gives 21
    // and counts as newer. A stored value of 0 is treated as unset.
    if (s32(o.ts_val_in - o.ts_recent_val) >= 0 || now - o.ts_recent_secs > TCP_PAWS_VALID_SECS || !o.ts_recent_val) {
        o.ts_recent_val = o.ts_val_in;
        o.ts_recent_secs = now;
    }
}

void tcp_snd_una_advance(tcp_sock* tp, u32 ack)
{
    // Counted before snd_unacked moves, and modulo 2^32: going from 0xfffffff0 to 0x10 adds 32
    // bytes.
    tp->stat_bytes_acked += u32(ack - tp->snd_unacked);
    tp->snd_unacked = ack;
}

u32 tcp_ack_window_update(sock* sk, const skbuff* skb, u32 ack, u32 seq)
{
    // Returns ACKF_WIN_UPDATE whenever the segment is accepted as the window's source, even if the
    // value stays the same. The costlier work below runs only on a real change.
    tcp_sock* tp = tcp_sk(sk);
    u32 flag = 0;
    u32 nwin = tcp_hdr_window(skb);
    // The window of a SYN is never scaled. In other segments a field of 500 with a shift of 7
    // means 64000 bytes.
    if (!(TCP_SKB_CB(skb)->hdr_flags & TCPHDR_SYN))
        nwin <<= tp->peer_opts.wscale_peer;

    if (tcp_window_may_update(tp, ack, seq, nwin)) {
        flag |= ACKF_WIN_UPDATE;
        tp->snd_wnd_seq = seq;
        if (tp->snd_window != nwin) {
            tp->snd_window = nwin;
            tp->fastpath_word = 0;
            tcp_fastpath_check(sk);
            // The new window may release data while nothing is in flight. If the last data went
            // out longer ago than one RTO, the congestion window is restarted first, so the data
            // does not leave as a burst sized for an old path state.
            if (tcp_send_head(sk) && tcp_packets_in_flight(tp) == 0 &&
                sock_net(sk)->ipv4.sysctl_tcp_slow_start_after_idle && !tcp_ca_has_cong_control(sk)) {
                s32 idle = s32(u32(jiffies) - tp->last_data_sent_jiffies);
                if (idle > s32(inet_csk(sk)->rto_jiffies))
                    tcp_idle_cwnd_restart(sk, idle);
            }
            // This maximum only grows here. The full path also uses it as the limit for how far
            // behind snd_unacked an old ACK may lie.
            if (nwin > tp->peer_window_max) {
                tp->peer_window_max = nwin;
                tcp_sync_mss(sk, inet_csk(sk)->pmtu_seen);
            }
        }
    }
    // Comes last because the window rule above compares the ACK with the old snd_unacked; advanced
    // earlier, that comparison could never see a newer ACK.
    tcp_snd_una_advance(tp, ack);
    return flag;
}

void tcp_zero_window_check(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    skbuff* head = tcp_send_head(sk);
    if (!head)
        return;
    // The whole head segment must fit into the window to stop probing; a partial fit keeps the
    // probe timer armed. snd_unacked and snd_window must already reflect the current ACK.
    if (!seq_after(TCP_SKB_CB(head)->seq_end, tp->snd_unacked + tp->snd_window)) {
        icsk->rto_backoff = 0;
        tcp_event_timer_clear(sk, TCP_EVENT_PROBE0);
        return;
    }
    u32 rto = icsk->rto_jiffies > TCP_RTO_MIN ? icsk->rto_jiffies : TCP_RTO_MIN;
    // Shifted in 64 bits so that a large backoff cannot wrap before the cap applies. A base of 300
    // jiffies with a backoff of 3 gives 2400.
    u64 when = u64(rto) << icsk->rto_backoff;
    if (when > TCP_RTO_MAX)
        when = TCP_RTO_MAX;
    tcp_xmit_timer_arm_paced(sk, TCP_EVENT_PROBE0, tcp_probe_user_timeout_clamp(sk, u32(when)), TCP_RTO_MAX, nullptr);
}

// Counters that must never go negative or disagree; stale values with nothing in flight
// are reset rather than carried into the next flight.
void tcp_counters_sanity(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    WARN_ON(s32(tp->segs_sacked_out) < 0);
    WARN_ON(s32(tp->segs_lost_out) < 0);
    WARN_ON(s32(tp->segs_retrans_out) < 0);
    WARN_ON(tp->segs_lost_out + tp->segs_sacked_out > tp->segs_in_flight);
    // Without SACK, segs_sacked_out holds emulated duplicates, so this reset is confined to SACK
    // connections. Leftover lost and sacked counts are cleared silently, while a leftover
    // retransmit count also warns.
    if (tp->segs_in_flight == 0 && tcp_sack_on(tp)) {
        if (tp->segs_lost_out) {
            tp->segs_lost_out = 0;
        }
        if (tp->segs_sacked_out)
            tp->segs_sacked_out = 0;
        if (WARN_ON(tp->segs_retrans_out != 0))
            tp->segs_retrans_out = 0;
    }
}

void tcp_mtu_probe_success(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    // Outside a window reduction the threshold is at least three quarters of the window: 10 gives
    // 5 + 2 = 7. It is evaluated twice, before and after the window is rescaled, as the lambda
    // reads the current fields.
    auto threshold = [&] {
        if (icsk->cong_state == CA_CWR || icsk->cong_state == CA_RECOVERY)
            return tp->slow_start_thresh;
        u32 t = (tp->cong_window >> 1) + (tp->cong_window >> 2);
        return tp->slow_start_thresh > t ? tp->slow_start_thresh : t;
    };
    tp->slow_start_thresh_prior = threshold();
    // Keeps the window's size in bytes while segments grow: 10 segments at an MTU of 1000 become
    // 10000 / 1500 = 6 at a probed size of 1500. The product is 64-bit to avoid overflow.
    u64 cw = u64(tp->cong_window) * u32(tcp_mss_to_mtu(sk, int(tp->cur_mss)));
    tp->cong_window = icsk->mtup_probe_size ? u32(cw / u32(icsk->mtup_probe_size)) : tp->cong_window;
    tp->cong_window_acks = 0;
    tp->cong_window_jiffies = u32(jiffies);
    tp->slow_start_thresh = threshold();
    // The probed size must be saved as the new lower search bound before it is cleared, and both
    // precede tcp_sync_mss so that it works from the new bound.
    icsk->mtup_search_low = icsk->mtup_probe_size;
    icsk->mtup_probe_size = 0;
    tcp_sync_mss(sk, icsk->pmtu_seen);
    tcp_ext_count(sock_net(sk), TCPX_TCPMTUPSuccess);
}

// Whether the ACK carries a SACK option with at least one block (the tagging reads them).
bool tcp_has_sack_blocks(const skbuff* skb)
{
    u32 hlen = tcp_hdr_len(skb);
    // The header must lie wholly in the linear area. Since skb->data may already have moved past
    // the transport header, that distance is added to the linear length before the comparison.
    if (hlen <= 20 || hlen > skb_headlen(skb) + u32(skb->data - skb_transport_header(skb)))
        return false;
    const u8* p = tcp_hdr_bytes(skb) + 20;
    const u8* end = tcp_hdr_bytes(skb) + hlen;
    // The usual ACK of a timestamping connection: two no-ops and the timestamp, nothing else.
    if (hlen == 32 && get_unaligned_be32(p) == 0x0101080Au)
        return false;
    while (p < end) {
        u8 kind = *p;
        if (kind == 0)
            return false;
        if (kind == 1) {
            p++;
            continue;
        }
        // A length below 2 would stall the walk or make it crawl through option data, and one
        // beyond the end would read outside the header, so either ends the search.
        if (end - p < 2 || p[1] < 2 || p[1] > end - p)
            return false;
        // Two bytes of kind and length plus 8 for one block make 10 the shortest useful SACK
        // option.
        if (kind == 5 && p[1] >= 10)
            return true;
        p += p[1];
    }
    return false;
}

// Any of these tags means the segment was sent more than once, so an ACK for it does not tell
// which transmission it answers.
bool tcp_is_retrans_tag(u8 tags) { return tags & (SEG_RETRANS | SEG_REPAIRED | SEG_EVER_RETRANS); }

// Removes what `snd_unacked` now covers from the retransmission queue; returns the flags.
u32 tcp_ack_clean_sent(sock* sk, u32 prior_fack, u32 prior_snd_una, u32 prior_delivered, tcp_sacktag_state* sack)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    // Send times of the first and last newly acked segments that were neither resent nor SACKed
    // before; zero means there was none.
    u64 first_ackt = 0, last_ackt = 0;
    u32 prior_sacked = tp->segs_sacked_out;
    // Starts at snd_next, the neutral value, and falls to the lowest newly acked sequence that was
    // never resent nor SACKed. If it ends below prior_fack, the network delivered that segment
    // after later ones.
    u32 reord = tp->snd_next;
    u32 last_in_flight = 0;
    u32 pkts_acked = 0;
    u32 flag = sack->flag;
    bool fully_acked = true;
    long seq_rtt_us = -1, ca_rtt_us = -1, sack_rtt_us = -1;
    skbuff* skb;
    skbuff* next;

    for (skb = tcp_rtx_queue_head(sk); skb; skb = next) {
        tcp_seg_cb* scb = TCP_SKB_CB(skb);
        u8 sacked = scb->sack_tags;
        u32 acked_pcount;

        if (scb->tstamp_on_ack && !seq_before(skb_shinfo(skb)->ts_key, prior_snd_una) &&
            seq_before(skb_shinfo(skb)->ts_key, tp->snd_unacked))
            __skb_tstamp_tx(skb, nullptr, sk, TSTAMP_KIND_ACKED);

        // Fetched before the unlink at the end of the loop frees skb.
        next = tcp_rtx_queue_next(skb);
        if (seq_after(scb->seq_end, tp->snd_unacked)) {
            // A single-segment buffer that is only partly acked stays whole. A multi-segment one
            // gives up its acked head, and just the segments trimmed off are counted. Either way
            // the loop ends with skb pointing at the remaining head.
            if (tcp_skb_pcount(skb) == 1 || !seq_after(tp->snd_unacked, scb->seq_start))
                break;
            u32 before = tcp_skb_pcount(skb);
            if (tcp_trim_acked_head(sk, skb, tp->snd_unacked - scb->seq_start))
                break;
            acked_pcount = before - tcp_skb_pcount(skb);
            if (!acked_pcount)
                break;
            fully_acked = false;
        } else {
            acked_pcount = tcp_skb_pcount(skb);
        }
        // The send time on the µs clock is a division: taken once for the uses below.
        u64 sent_us = tcp_skb_sent_us(skb);

        if (tcp_is_retrans_tag(sacked)) {
            // Only SEG_RETRANS is counted in segs_retrans_out. The other two tags merely record a
            // past resend, so subtracting for them would drive the counter negative.
            if (sacked & SEG_RETRANS)
                tp->segs_retrans_out -= acked_pcount;
            flag |= ACKF_RETRANS_ACKED;
        } else if (!(sacked & SEG_SACKED)) {
            last_ackt = sent_us;
            WARN_ON_ONCE(!first_ackt && !last_ackt);
            if (!first_ackt)
                first_ackt = last_ackt;
            last_in_flight = scb->tx.tx_inflight_bytes;
            if (seq_before(scb->seq_start, reord))
                reord = scb->seq_start;
            if (!seq_after(scb->seq_end, tp->recovery_point))
                flag |= ACKF_ORIG_SACKED;
        }

        // A segment SACKed earlier leaves segs_sacked_out and is not added to delivered_segs
        // again. Without SACK, tcp_reno_cumulative_ack accounts for the delivery after the loop.
        if (sacked & SEG_SACKED) {
            tp->segs_sacked_out -= acked_pcount;
        } else if (tcp_sack_on(tp)) {
            tp->delivered_segs += acked_pcount;
            // An echoed timestamp older than the latest send time shows that the ACK answers an
            // earlier transmission. RACK is not told then, since measuring from the resend would
            // give a far too short RTT.
            bool echo_proves_first = tcp_is_retrans_tag(sacked) && tp->peer_opts.ts_seen &&
                                     tp->peer_opts.ts_echo_in &&
                                     s32(u32(sent_us / 1000) - tp->peer_opts.ts_echo_in) > 0;
            if (!echo_proves_first)
                tcp_rack_note_delivery(sk, sacked, scb->seq_end, sent_us);
        }
        if (sacked & SEG_LOST)
            tp->segs_lost_out -= acked_pcount;

        tp->segs_in_flight -= acked_pcount;
        pkts_acked += acked_pcount;
        tcp_rate_on_delivery(sk, skb, sack->rate, sent_us);

        if (scb->hdr_flags & TCPHDR_SYN) {
            flag |= ACKF_SYN_ACKED;
            tp->retrans_first_time = 0;
        } else {
            flag |= ACKF_DATA_ACKED;
        }
        if (!fully_acked)
            break;

        tcp_rtx_queue_unlink_and_free(sk, skb);
    }

    if (!tcp_rtx_queue_head(sk))
        tcp_chrono_end(sk, TCP_CHRONO_BUSY);
    if (seq_before(prior_snd_una, tp->snd_urg_ptr) && !seq_after(tp->snd_urg_ptr, tp->snd_unacked))
        tp->snd_urg_ptr = tp->snd_unacked;
    // A peer still holding this SACKed head would have acked it cumulatively, so it must have
    // dropped data it had reported.
    if (skb && (TCP_SKB_CB(skb)->sack_tags & SEG_SACKED))
        flag |= ACKF_SACK_RENEGED;

    u64 now = tp->clock_us;
    // Any resent segment in the acked range rules out these samples, because the ACK may belong to
    // either copy. The RTT estimator takes the oldest send time and congestion control the newest,
    // which contains less waiting at the receiver.
    if (first_ackt && !(flag & ACKF_RETRANS_ACKED)) {
        seq_rtt_us = long(now - first_ackt);
        ca_rtt_us = long(now - last_ackt);
        // A lone small segment acked by itself may have waited for the peer's delayed-ACK timer.
        // The flag keeps such a sample from raising the minimum RTT.
        if (pkts_acked == 1 && last_in_flight && last_in_flight < tp->cur_mss && !prior_sacked &&
            fully_acked && tp->delivered_segs - prior_delivered == 1 && !(flag & (ACKF_CA_ALERT | ACKF_SYN_ACKED)))
            flag |= ACKF_MAYBE_DELAYED;
    }
    // SACK times replace the congestion-control sample but leave seq_rtt_us alone; the estimator
    // uses sack_rtt_us only when there is no cumulative sample.
    if (sack->first_sackt_us) {
        sack_rtt_us = long(now - sack->first_sackt_us);
        ca_rtt_us = long(now - sack->last_sackt_us);
    }
    sack->rate->rtt_us = s32(ca_rtt_us);
    bool rtt_update = tcp_rtt_sample_update(sk, flag, seq_rtt_us, sack_rtt_us, ca_rtt_us, sack->rate);

    if (flag & ACKF_ACKED) {
        flag |= ACKF_SET_TIMER;
        if (icsk->mtup_probe_size && !seq_after(tp->mtu_probe_seqs.probe_seq_end, tp->snd_unacked))
            tcp_mtu_probe_success(sk);
        if (!tcp_sack_on(tp)) {
            tcp_reno_cumulative_ack(sk, pkts_acked);
            if (flag & ACKF_RETRANS_ACKED)
                flag &= ~ACKF_ORIG_SACKED;
        } else {
            // The sequence is below data SACKed before this ACK, yet it was never resent: proof of
            // reordering rather than loss.
            if (seq_before(reord, prior_fack))
                tcp_sack_reorder_check(sk, reord, 0);
            s32 delta = s32(prior_sacked - tp->segs_sacked_out);
            tp->lost_hint_count -= delta;
            if (tp->lost_hint_count < 0)
                tp->lost_hint_count = 0;
        }
    } else if (rtt_update && sack_rtt_us >= 0) {
        // The timer is pushed back only if the SACKed data was sent before the head's latest
        // transmission. Otherwise SACKs for newer data could postpone the head's timeout again and
        // again.
        skbuff* head = tcp_rtx_queue_head(sk);
        if (head && sack_rtt_us > long(now - tcp_skb_sent_us(head)))
            flag |= ACKF_SET_TIMER;
    }

    const tcp_congestion_ops* ca = icsk->cong_ops;
    if (ca && ca->pkts_acked) {
        // Runs even when nothing was cumulatively acked, so the count may be 0 and the RTT -1. An
        // RTT derived from a timestamp shows up only in the rate sample, as ca_rtt_us was passed
        // by value.
        tcp_ack_sample sample = {pkts_acked, s32(ca_rtt_us), last_in_flight};
        ca->pkts_acked(sk, &sample);
    }
    tcp_counters_sanity(sk);
    return flag;
}

}  // namespace

bool tcp_rtt_sample_update(sock* sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us, tcp_rate_sample* rs)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);

    // Sources in order of preference: the cumulative ACK, a SACK, then the echoed timestamp, which
    // needs newly acked data. Negative means no sample; if none is found, the estimator and the
    // RTO stay as they are and false is returned.
    if (seq_rtt_us < 0)
        seq_rtt_us = sack_rtt_us;
    if (seq_rtt_us < 0 && tp->peer_opts.ts_seen && tp->peer_opts.ts_echo_in && (flag & ACKF_ACKED)) {
        u32 delta = tcp_clock_ms(tp) - tp->peer_opts.ts_echo_in;
        // The bound keeps delta * 1000 within a signed 32-bit µs value: 2147482 ms gives
        // 2147482000. A delta of 0 ms counts as 1 ms.
        if (delta < 2147483u) {
            seq_rtt_us = ca_rtt_us = long(delta ? delta : 1) * 1000;
        }
    }
    if (rs)
        rs->rtt_us = s32(ca_rtt_us);
    if (seq_rtt_us < 0)
        return false;

    // The windowed minimum; a possibly delayed ACK only lowers it.
    u32 ca = ca_rtt_us > 0 ? u32(ca_rtt_us) : 4000;
    if (!((flag & ACKF_MAYBE_DELAYED) && ca > minmax_get(&tp->rtt_floor)))
        minmax_running_min(&tp->rtt_floor, u32(sock_net(sk)->ipv4.sysctl_tcp_min_rtt_wlen) * HZ, u32(jiffies), ca);

    // A sample can come from a timestamp the peer echoes, up to 2147 s: kept below 2^28 µs
    // the scaled sums cannot wrap (the RTO stops at 120 s long before).
    u32 m = seq_rtt_us > long(TCP_RTT_SAMPLE_MAX_US) ? TCP_RTT_SAMPLE_MAX_US : u32(seq_rtt_us);
    u32 min_rto = tcp_min_rto_us(sk);
    if (tp->rtt_smoothed == 0) {
        // The smoothed RTT is stored times 8 and the deviation times 4. A first sample of 100000
        // µs gives 800000 and 200000; with a floor of 200000 the RTO becomes 100000 + 200000 µs.
        tp->rtt_smoothed = m << 3;
        tp->rtt_dev = m << 1;
        u32 v = tp->rtt_dev > min_rto ? tp->rtt_dev : min_rto;
        tp->rtt_var = tp->rtt_dev_max = v;
        tp->rtt_var_seq = tp->snd_next;
    } else {
        s32 err = s32(m) - s32(tp->rtt_smoothed >> 3);
        // Adding the plain error to a value scaled by 8 moves the average by one eighth: 800000
        // and a sample of 20000 give an error of -80000 and 720000, or 90 ms.
        tp->rtt_smoothed += u32(err);
        s32 e;
        if (err < 0) {
            // A falling RTT also raises the deviation, which would inflate the RTO just as the
            // path gets faster, so the increase is cut to an eighth. With a deviation of 200000
            // and an error of -80000, 30000 shrinks to 3750; an error of +80000 adds the full
            // 30000.
            e = -err - s32(tp->rtt_dev >> 2);
            if (e > 0)
                e >>= 3;
        } else {
            e = err - s32(tp->rtt_dev >> 2);
        }
        tp->rtt_dev += u32(e);
        if (tp->rtt_dev > tp->rtt_dev_max) {
            tp->rtt_dev_max = tp->rtt_dev;
            if (tp->rtt_dev_max > tp->rtt_var)
                tp->rtt_var = tp->rtt_dev_max;
        }
        // Once per round trip, when the ACK passes the snd_next saved earlier, rtt_var falls by a
        // quarter of its excess: 400000 against a peak of 200000 becomes 350000. Increases above
        // take effect at once.
        if (seq_after(tp->snd_unacked, tp->rtt_var_seq)) {
            if (tp->rtt_dev_max < tp->rtt_var)
                tp->rtt_var -= (tp->rtt_var - tp->rtt_dev_max) >> 2;
            tp->rtt_var_seq = tp->snd_next;
            tp->rtt_dev_max = min_rto;
            }
    }
    // Zero means "no sample yet" to the test above, so an average that reached zero is stored as
    // 1.
    if (tp->rtt_smoothed == 0)
        tp->rtt_smoothed = 1;

    u64 rto_us = u64(tp->rtt_smoothed >> 3) + tp->rtt_var;
    u32 rto = rto_us > 0xffffffffull ? TCP_RTO_MAX : u32(__usecs_to_jiffies(u32(rto_us)));
    icsk->rto_jiffies = rto > TCP_RTO_MAX ? TCP_RTO_MAX : rto;
    // A valid sample shows the path is answering, so any exponential backoff ends here.
    icsk->rto_backoff = 0;
    return true;
}

void tcp_challenge_ack(sock* sk, const skbuff*)
{
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* n = sock_net(sk);
    u32 now = u32(jiffies);

    // Each socket is limited first, so one noisy connection cannot use up the shared budget. A
    // zero stamp means nothing was sent yet, and a negative elapsed time is not limited.
    if (tp->last_oow_ack_jiffies) {
        s32 elapsed = s32(now - tp->last_oow_ack_jiffies);
        if (elapsed >= 0 && elapsed < n->ipv4.sysctl_tcp_invalid_ratelimit) {
            tcp_ext_count(n, TCPX_TCPACKSkippedChallenge);
            return;
        }
    }
    tp->last_oow_ack_jiffies = now;

    u32 second = now / HZ;
    if (second != challenge_second) {
        u32 limit = u32(n->ipv4.sysctl_tcp_challenge_ack_limit);
        challenge_second = second;
        // The random part hides the exact budget from outside observers: a limit of 1000 gives 500
        // to 1499 per second. A limit of 0 skips the modulo and yields no challenge ACKs.
        challenge_budget = (limit + 1) / 2 + (limit ? get_random_u32() % limit : 0);
    }
    if (challenge_budget > 0) {
        challenge_budget--;
        tcp_ext_count(n, TCPX_TCPChallengeACK);
        tcp_ack_now(sk);
    }
}

void tcp_tail_probe_acked(sock* sk, u32 ack, int flag)
{
    tcp_sock* tp = tcp_sk(sk);
    if (seq_before(ack, tp->tail_probe_seq))
        return;
    // Nothing was lost if the probe carried new data, or if a DSACK reports that the resent copy
    // arrived twice; the episode ends without a window reduction.
    if (!tp->tail_probe_was_rtx || (flag & ACKF_DSACK)) {
        tp->tail_probe_seq = 0;
    } else if (seq_after(ack, tp->tail_probe_seq)) {
        // The ACK passes the probe without a DSACK, so the probe itself repaired a loss. The
        // window is therefore reduced once, start to end, as for any other loss.
        tcp_reduction_start(sk);
        tcp_ca_state_store(sk, CA_CWR);
        tcp_reduction_end(sk);
        tcp_keep_open(sk);
        tcp_ext_count(sock_net(sk), TCPX_TCPLossProbeRecovery);
    } else if (!(flag & (ACKF_UNA_ADVANCED | ACKF_NOT_DUP | ACKF_DATA_SACKED))) {
        // A plain duplicate ACK at the probe's sequence means that both the original and the probe
        // arrived.
        tp->tail_probe_seq = 0;
    }
}

void tcp_retransmit_timer_rearm(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    u32 rto = icsk->rto_jiffies;
    skbuff* head = tcp_rtx_queue_head(sk);

    // The reorder and tail-probe timers stood in for the RTO, so time already spent waiting is
    // deducted: with an RTO of 300 ms and a head sent 250 ms ago, 50 ms remain. An overdue head
    // gets 1 µs, never a negative time.
    if ((icsk->pending_event == TCP_EVENT_REORDER || icsk->pending_event == TCP_EVENT_TAIL_PROBE) && head) {
        s64 left = s64(tcp_skb_sent_us(head) + u64(jiffies_to_usecs(rto))) - s64(tp->clock_us);
        if (left < 1)
            left = 1;
        rto = u32(__usecs_to_jiffies(u32(left)));
    }
    tcp_xmit_timer_arm_paced(sk, TCP_EVENT_RETRANS, rto, TCP_RTO_MAX, head);
}

u32 tcp_delivered_count(sock* sk, u32 prior_delivered, int flag)
{
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* n = sock_net(sk);
    u32 delivered = tp->delivered_segs - prior_delivered;
    tcp_ext_count_add(n, TCPX_TCPDelivered, delivered);
    // An ECN echo does not say which segments were marked, so the whole delivery of this ACK is
    // counted as marked.
    if (flag & ACKF_ECE) {
        tp->delivered_ce_segs += delivered;
        tcp_ext_count_add(n, TCPX_TCPDeliveredCE, delivered);
    }
    return delivered;
}

void tcp_pacing_rate_update(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* n = sock_net(sk);
    // 80000 is 8 * 1000000 / 100: it cancels the times-8 RTT scale, the µs and the percent ratio.
    // With an MSS of 1000, 10 segments, 100 ms and a ratio of 120, the result is 120000 bytes per
    // second.
    u64 rate = u64(tp->cur_mss) * 80000;
    rate *= tp->cong_window < tp->slow_start_thresh / 2 ? u32(n->ipv4.sysctl_tcp_pacing_ss_ratio)
                                                       : u32(n->ipv4.sysctl_tcp_pacing_ca_ratio);
    u32 segs = tp->cong_window > tp->segs_in_flight ? tp->cong_window : tp->segs_in_flight;
    rate *= segs;
    if (tp->rtt_smoothed)
        rate = div_u64(rate, tp->rtt_smoothed);  // a 32-bit divisor: no full 64-bit division
    u64 cap = sk->sk_max_pacing_rate;
    WRITE_ONCE(sk->sk_pacing_rate, u32(rate < cap ? rate : cap));
}

void tcp_recovery_transmit(sock* sk, int what)
{
    tcp_sock* tp = tcp_sk(sk);
    if (what == 0)
        return;
    // New data is tried first. If that moved snd_next past recovery_point, nothing is resent;
    // otherwise F-RTO cannot get its evidence, so it is switched off and normal retransmission
    // follows.
    if (what == 2) {
        tcp_push_pending(sk, tcp_send_mss_now(sk), NAGLE_OFF);
        if (seq_after(tp->snd_next, tp->recovery_point))
            return;
        tp->frto_on = 0;
    }
    tcp_retrans_queue_xmit(sk);
}

namespace {

// Pieces of an ACK's processing shared by the full path and the short one of tcp_process_ack.

__always_inline void ack_ts_recent(tcp_sock* tp, const tcp_seg_cb* cb, int flag)
{
    // Segments starting beyond rcv_wnd_base do not update the echo value, so data after a gap
    // cannot replace the timestamp of the segment that was last acknowledged in order.
    if ((flag & ACKF_TS_RECENT) && tp->peer_opts.ts_seen && !seq_after(cb->seq_start, tp->rcv_wnd_base))
        tcp_ts_recent_maybe_store(tp);
}

// The slow path's window update and congestion-control event; the segment's SACK blocks are
// tagged into `sack` (null: the caller has seen that it carries none to tag).
__always_inline int ack_slow_path_window(sock* sk, const skbuff* skb, u32 ack, int flag, u32 prior_snd_una,
                                         tcp_sacktag_state* sack)
{
    tcp_sock* tp = tcp_sk(sk);
    const tcp_seg_cb* cb = TCP_SKB_CB(skb);
    u32 ack_seq = cb->seq_start;
    u32 ev = ACKEV_SLOWPATH;
    if (ack_seq != cb->seq_end)
        flag |= ACKF_DATA;
    else
        tcp_ext_count(sock_net(sk), TCPX_TCPPureAcks);
    // Moves snd_unacked too, so the SACK tagging after it needs the old value passed as
    // prior_snd_una.
    flag |= tcp_ack_window_update(sk, skb, ack, ack_seq);
    if (sack && tcp_sack_on(tp) && tcp_has_sack_blocks(skb)) {
        sack->flag = flag;
        flag |= tcp_sack_tag_queue(sk, skb, prior_snd_una, sack);
    }
    if ((tp->ecn_bits & ECN_ENABLED) && (cb->hdr_flags & TCPHDR_ECE) && !(cb->hdr_flags & TCPHDR_SYN))
        flag |= ACKF_ECE;
    if (flag & ACKF_WIN_UPDATE)
        ev |= ACKEV_WIN_UPDATE;
    if (flag & ACKF_ECE)
        ev |= ACKEV_ECE;
    tcp_in_ack_event(sk, ev);
    return flag;
}

// An acceptable ACK: the peer's congestion-window-reduced mark is taken, and the peer is alive.
__always_inline void ack_peer_heard(sock* sk, const tcp_seg_cb* cb)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (cb->hdr_flags & TCPHDR_CWR) {
        tp->ecn_bits &= u8(~ECN_CWR_DEMANDED);
        if (cb->seq_start != cb->seq_end)
            icsk->ack_pending |= ICSK_ACK_NOW;
    }
    sk->sk_err_soft = 0;
    icsk->probes_out_count = 0;
    tp->last_ack_rcvd_jiffies = u32(jiffies);
}

// The end of an ACK that found nothing in flight: no queue to clean, no sample to take.
__always_inline int ack_nothing_was_in_flight(sock* sk, u32 ack, int flag, u32 prior_snd_una, u32 prior_delivered)
{
    tcp_sock* tp = tcp_sk(sk);
    // With an empty queue a DSACK can still show that an earlier retransmission was needless, so
    // the loss state machine gets to see it.
    if (flag & ACKF_DSACK) {
        int what = 0;
        tcp_loss_state_machine(sk, prior_snd_una, 0, &flag, &what);
        (void)tcp_delivered_count(sk, prior_delivered, flag);
    }
    tcp_zero_window_check(sk);
    if (tp->tail_probe_seq)
        tcp_tail_probe_acked(sk, ack, flag);
    return 1;
}

}  // namespace

// Apart from the short path (tcp_process_ack_idle), so that each saves only what it uses.
__noinline int tcp_process_ack_full(sock* sk, const skbuff* skb, int flag)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    net_namespace* n = sock_net(sk);
    const tcp_seg_cb* cb = TCP_SKB_CB(skb);
    tcp_rate_sample rs;
    tcp_sacktag_state sack;
    // The values from before the ACK are taken here because the later steps change these fields in
    // place; deliveries, losses and progress are computed as differences against them.
    u32 prior_snd_una = tp->snd_unacked;
    u32 prior_in_flight_segs = tp->segs_in_flight;
    u32 prior_delivered = tp->delivered_segs;
    u32 prior_lost = tp->lost_segs_total;
    bool prior_reneged = tp->sack_reneged;
    u32 ack_seq = cb->seq_start;
    u32 ack = cb->ack_num;
    int what = 0;
    int dup = 0;

    sack.reord = tp->snd_next;
    sack.rate = &rs;
    sack.mss_now = tp->cur_mss;

    if (seq_before(ack, prior_snd_una)) {
        // Returns -1 for an unacceptable ACK, 0 for an old one and 1 for a processed one. An ACK
        // more than the largest window behind is answered with a challenge unless the caller
        // forbids it; a mildly old one may still bring useful SACK blocks.
        if (seq_before(ack, prior_snd_una - tp->peer_window_max)) {
            if (!(flag & ACKF_NO_CHALLENGE))
                tcp_challenge_ack(sk, skb);
            return -1;
        }
        if (tcp_sack_on(tp) && tcp_has_sack_blocks(skb)) {
            sack.flag = flag;
            flag |= tcp_sack_tag_queue(sk, skb, prior_snd_una, &sack);
            tcp_loss_state_machine(sk, prior_snd_una, 0, &flag, &what);
            (void)tcp_delivered_count(sk, prior_delivered, flag);
            tcp_recovery_transmit(sk, what);
        }
        return 0;
    }
    if (seq_after(ack, tp->snd_next))
        return -1;

    if (seq_after(ack, prior_snd_una)) {
        flag |= ACKF_UNA_ADVANCED;
        icsk->retransmit_count = 0;
    }

    // Highest SACKed position before this ACK, the yardstick for reordering. It must be read
    // before the tagging and the clean-up move sack_highest.
    u32 prior_fack = tp->snd_unacked;
    if (tcp_sack_on(tp) && tp->segs_sacked_out)
        prior_fack = tp->sack_highest ? TCP_SKB_CB(tp->sack_highest)->seq_start : tp->snd_next;
    rs.prior_in_flight = tcp_packets_in_flight(tp);

    ack_ts_recent(tp, cb, flag);

    // Short branch for an advancing ACK without ACKF_SLOWPATH: snd_window stays as it is and no
    // SACK blocks are read.
    if ((flag & (ACKF_UNA_ADVANCED | ACKF_SLOWPATH)) == ACKF_UNA_ADVANCED) {
        tp->snd_wnd_seq = ack_seq;
        tcp_snd_una_advance(tp, ack);
        flag |= ACKF_WIN_UPDATE;
        tcp_in_ack_event(sk, ACKEV_WIN_UPDATE);
        tcp_ext_count(n, TCPX_TCPHPAcks);
    } else {
        flag = ack_slow_path_window(sk, skb, ack, flag, prior_snd_una, &sack);
    }
    ack_peer_heard(sk, cb);
    // Tests the count saved at entry, after the window update, which the zero-window check behind
    // this return depends on.
    if (!prior_in_flight_segs)
        return ack_nothing_was_in_flight(sk, ack, flag, prior_snd_una, prior_delivered);

    sack.flag = flag;
    flag = tcp_ack_clean_sent(sk, prior_fack, prior_snd_una, prior_delivered, &sack);
    tcp_rack_window_adjust(sk, &rs);
    if (tp->tail_probe_seq)
        tcp_tail_probe_acked(sk, ack, flag);

    if (!(flag & ACKF_NOT_DUP) || (flag & ACKF_CA_ALERT) || icsk->cong_state != CA_OPEN) {
        if (!(flag & (ACKF_UNA_ADVANCED | ACKF_NOT_DUP)))
            dup = cb->seq_start != cb->seq_end ? 1 : int(tcp_gso_segs(skb));
        tcp_loss_state_machine(sk, prior_snd_una, dup, &flag, &what);
    }
    // Comes after the loss state machine, which receives flag by pointer and so has a say in
    // whether the timer is set. The RTO is rearmed only if no tail probe could be armed.
    if (flag & ACKF_SET_TIMER) {
        // Nothing left in flight: no tail probe to arm, only the timer to clear.
        if (!tp->segs_in_flight) {
            if (!tp->fastopen_req_sock)
                tcp_event_timer_clear(sk, TCP_EVENT_RETRANS);
        } else if (!tcp_arm_tail_probe(sk, false) && !tp->fastopen_req_sock) {
            tcp_retransmit_timer_rearm(sk);
        }
    }
    if ((flag & ACKF_FORWARD_PROGRESS) || !(flag & ACKF_NOT_DUP))
        tcp_confirm_neighbour(sk);

    // Counted after the clean-up and the loss state machine, as both can still change the
    // delivered and lost totals.
    u32 delivered = tcp_delivered_count(sk, prior_delivered, flag);
    s32 lost = s32(tp->lost_segs_total - prior_lost);
    rs.is_ack_delayed = (flag & ACKF_MAYBE_DELAYED) != 0;
    tcp_rate_sample_build(sk, delivered, u32(lost), prior_reneged != bool(tp->sack_reneged), &rs);

    const tcp_congestion_ops* ca = icsk->cong_ops;
    if (ca && ca->cong_control) {
        ca->cong_control(sk, &rs);
    } else {
        if (icsk->cong_state == CA_CWR || icsk->cong_state == CA_RECOVERY) {
            tcp_prr_window(sk, delivered, flag);
        } else {
            // With more reordering than the configured default, any forward progress lets the
            // window grow, SACKed data included; otherwise only cumulatively acked data does.
            bool may_grow = tp->reorder_degree > u32(n->ipv4.sysctl_tcp_reordering) ? (flag & ACKF_FORWARD_PROGRESS) != 0
                                                                                     : (flag & ACKF_DATA_ACKED) != 0;
            if (may_grow && ca && ca->cong_avoid) {
                ca->cong_avoid(sk, ack, delivered);
                tp->cong_window_jiffies = u32(jiffies);
            }
        }
        tcp_pacing_rate_update(sk);
    }
    // Sending waits until the window and pacing rate reflect this ACK, so the retransmissions obey
    // the new limits.
    if (sk->sk_state != TCP_ST_SYN_SENT)
        tcp_recovery_transmit(sk, what);
    return 1;
}

// An ACK of snd_una (= snd_next) with nothing in flight. Without SACK blocks to tag it needs
// neither the rate sample nor the SACK state, nor what the full path keeps across the
// clean-up; the steps it takes are the full path's own.
__noinline int tcp_process_ack_idle(sock* sk, const skbuff* skb, int flag)
{
    tcp_sock* tp = tcp_sk(sk);
    const tcp_seg_cb* cb = TCP_SKB_CB(skb);
    if (tcp_sack_on(tp) && tcp_has_sack_blocks(skb))
        return tcp_process_ack_full(sk, skb, flag);
    u32 ack = cb->ack_num;
    u32 prior_delivered = tp->delivered_segs;
    ack_ts_recent(tp, cb, flag);
    // The same ack serves as prior_snd_una, since the caller guarantees it equals snd_unacked.
    // That is also why the old-ACK and beyond-snd_next checks are not repeated here.
    flag = ack_slow_path_window(sk, skb, ack, flag, ack, nullptr);
    ack_peer_heard(sk, cb);
    return ack_nothing_was_in_flight(sk, ack, flag, ack, prior_delivered);
}

}  // namespace varnu
