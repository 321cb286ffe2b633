// The congestion state machine: Open, Disorder, CWR, Recovery and Loss. Dubious ACKs from
// ACK processing and the retransmission timer drive it; it decides when fast recovery starts
// (by SACK counts, NewReno without SACK, or RACK's time rule), marks segments lost, reduces the
// window by proportional rate reduction, enters Loss after a timeout (with F-RTO), and undoes
// reductions that timestamps, D-SACKs or delayed-ACK evidence prove spurious.
//
// Everything runs under the socket's owner (receive path, timer or transmit side).
// Invariant, asserted where the counts change: lost + SACKed never exceeds the segments in
// flight.
#include <net/tcp.h>

#include <net/ip.h>
#include <varnu/bug.h>
#include <varnu/jiffies.h>
#include <varnu/math64.h>

namespace varnu {

namespace {

void count(sock* sk, tcp_ext_counter c)
{
    tcp_ext_count(sock_net(sk), c);
}

bool rack_mode(const sock* sk)
{
    // Read afresh on each call, so a change of the sysctl takes effect in the middle of a
    // connection.
    return READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_recovery) & TCP_RACK_LOSS_DETECTION;
}

void tcp_verify_left_out(const tcp_sock* tp)
{
    WARN_ON(tp->segs_sacked_out + tp->segs_lost_out > tp->segs_in_flight);
}

// A segment was delayed rather than lost: the ACK echoes a timestamp from before the first
// retransmission of the episode.
bool tcp_ack_was_delayed(const tcp_sock* tp)
{
    // The signed difference keeps the order right across wraparound: echo 0xFFFFFFF0 against a
    // first retransmission at 0x10 gives -32, so the echo is older. A zero in either value counts
    // as no evidence.
    return tp->peer_opts.ts_seen && tp->peer_opts.ts_echo_in && tp->retrans_first_time &&
           s32(tp->peer_opts.ts_echo_in - tp->retrans_first_time) < 0;
}

bool tcp_may_undo(const tcp_sock* tp)
{
    // Needs an open episode (undo_seq set) and one of two proofs: the count of unexplained
    // retransmissions has fallen to zero, or the timestamp shows delay. A count of -1 means
    // nothing was counted and does not pass as zero.
    return tp->undo_seq && (!tp->undo_retrans_left || tcp_ack_was_delayed(tp));
}

bool tcp_retrans_happened(const sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (tp->segs_retrans_out)
        return true;
    // With nothing outstanding as a retransmission, the head can still carry the mark of an
    // earlier one, so the flag is tested as well as the counter.
    const skbuff* head = tcp_rtx_queue_head(sk);
    return head && (TCP_SKB_CB(head)->sack_tags & SEG_EVER_RETRANS);
}

void tcp_clear_retrans_first_time(sock* sk)
{
    if (!tcp_retrans_happened(sk))
        tcp_sk(sk)->retrans_first_time = 0;
}

// Which buffer the next retransmission scan starts from.
void tcp_move_retrans_hint(tcp_sock* tp, skbuff* skb)
{
    // Without a hint, the buffer becomes one only if retransmissions cover the lost count.
    // Otherwise other lost segments are still waiting, and a hint set here could skip them. An
    // existing hint moves only towards lower sequence numbers.
    if ((!tp->retrans_hint && tp->segs_retrans_out >= tp->segs_lost_out) ||
        (tp->retrans_hint && s32(TCP_SKB_CB(skb)->seq_start - TCP_SKB_CB(tp->retrans_hint)->seq_start) < 0))
        tp->retrans_hint = skb;
}

void tcp_mark_buffer_lost(tcp_sock* tp, skbuff* skb)
{
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    // A second mark would count the segments twice in segs_lost_out, and marking a SACKed one
    // would break the lost + SACKed limit.
    if (cb->sack_tags & (SEG_LOST | SEG_SACKED))
        return;
    tcp_move_retrans_hint(tp, skb);
    u32 segs = tcp_seg_count(skb);
    tp->segs_lost_out += segs;
    tp->lost_segs_total += segs;
    cb->sack_tags |= SEG_LOST;
}

}  // namespace

void tcp_reduction_start(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tp->recovery_point = tp->snd_next;
    tp->tail_probe_seq = 0;
    tp->cong_window_acks = 0;
    // Saved before the window changes, because tcp_prr_window divides by it for the whole
    // reduction.
    tp->cong_window_prior = tp->cong_window;
    tp->prr_delivered_segs = 0;
    tp->prr_sent_segs = 0;
    tp->slow_start_thresh = inet_csk(sk)->cong_ops->ssthresh(sk);
    if (tp->ecn_bits & ECN_ENABLED)
        tp->ecn_bits |= ECN_CWR_QUEUED;
}

void tcp_reduction_end(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    // A module with its own cong_control sets the window itself, so neither the threshold nor the
    // completion event applies to it.
    if (icsk->cong_ops->cong_control)
        return;
    // An undo clears undo_seq, so outside CWR a reduction that was taken back does not pull the
    // window down to the threshold here.
    if (tp->slow_start_thresh < TCP_INFINITE_SSTHRESH && (icsk->cong_state == CA_CWR || tp->undo_seq)) {
        tp->cong_window = tp->slow_start_thresh;
        tp->cong_window_jiffies = u32(jiffies);
    }
    tcp_ca_event_notify(sk, CAEV_COMPLETE_CWR);
}

namespace {

void tcp_reno_sacks_clear(tcp_sock* tp)
{
    // Without SACK this counter holds duplicate ACKs added by tcp_reno_sack_add, not marks on
    // buffers, so zeroing it leaves no tags behind.
    tp->segs_sacked_out = 0;
}

// In Recovery, when snd_unacked advanced while the ACK proves that the "lost" segment was
// only delayed.
bool tcp_try_partial_undo(sock* sk, u32 prior_unacked)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->undo_seq || !tcp_ack_was_delayed(tp))
        return false;
    tcp_sack_reorder_check(sk, prior_unacked, true);
    // Retransmissions still out may yet prove needed.
    if (tp->segs_retrans_out)
        return true;
    tcp_clear_retrans_first_time(sk);
    // The queue still holds segments of this episode, so their lost marks are cleared along with
    // the reduction.
    tcp_undo_reduction(sk, true);
    count(sk, TCPX_TCPPartialUndo);
    tcp_keep_open(sk);
    return true;
}

void tcp_try_to_open(sock* sk, int flags)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_verify_left_out(tp);
    tcp_clear_retrans_first_time(sk);
    if (flags & ACKF_ECE)
        tcp_enter_cwr(sk);
    if (inet_csk(sk)->cong_state != CA_CWR)
        tcp_keep_open(sk);
}

void tcp_process_loss_state(sock* sk, int flags, int dup_acks, bool advanced, int* rexmit)
{
    tcp_sock* tp = tcp_sk(sk);
    // Taken before F-RTO may move recovery_point below. That branch requires it to be false, so
    // the value stays right for the later test.
    bool caught_up = !seq_before(tp->snd_unacked, tp->recovery_point);

    if ((advanced || tp->fastopen_req_sock) && tcp_undo_loss_state(sk, false))
        return;
    if (tp->frto_on) {
        if ((flags & ACKF_ORIG_SACKED) && tcp_undo_loss_state(sk, true))
            return;
        // New data went out after the timeout, so its ACKs are now the evidence: a duplicate ACK
        // or fresh SACK ends F-RTO and leads on to retransmission.
        if (seq_after(tp->snd_next, tp->recovery_point)) {
            if (dup_acks || (flags & ACKF_DATA_SACKED))
                tp->frto_on = 0;  // the loss was real
        } else if (advanced && !caught_up) {
            // F-RTO: let new data go first; its ACKs tell whether the timeout was spurious.
            tp->recovery_point = tp->snd_next;
            // The test needs unsent data and room in the peer's window. Without both, F-RTO is
            // given up and lost segments are resent as usual.
            if (!skb_list_empty(&sk->sk_write_queue) && seq_after(tp->snd_unacked + tp->snd_window, tp->snd_next)) {
                *rexmit = TCP_RECOVERY_XMIT_NEW_FIRST;
                return;
            }
            tp->frto_on = 0;
        }
    }
    if (caught_up) {
        (void)tcp_undo_on_recovery_end(sk);
        return;
    }
    if (!tcp_is_sack(tp)) {
        // Duplicate ACKs count as deliveries only once data beyond recovery_point is out;
        // otherwise an advance resets the count.
        if (seq_after(tp->snd_next, tp->recovery_point) && dup_acks)
            tcp_reno_sack_add(sk, dup_acks);
        else if (advanced)
            tcp_reno_sacks_clear(tp);
    }
    *rexmit = TCP_RECOVERY_XMIT_RETRANS;
}

}  // namespace

u32 tcp_current_ssthresh(const sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    u8 state = inet_csk(sk)->cong_state;
    // The threshold was already reduced in these states, so it is returned as it is.
    if (state == CA_CWR || state == CA_RECOVERY)
        return tp->slow_start_thresh;
    // Shifts round down separately: a window of 11 gives 5 + 2 = 7. The larger of this and the
    // threshold is kept as the value an undo can restore.
    u32 three_quarters = (tp->cong_window >> 1) + (tp->cong_window >> 2);
    return tp->slow_start_thresh > three_quarters ? tp->slow_start_thresh : three_quarters;
}

bool tcp_sack_forces_retransmit(const sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    // With a reorder_degree of 3 and an MSS of 1000, the highest SACK sequence must lie more than
    // 3000 bytes above snd_unacked.
    return seq_after(tcp_highest_sack_seq(tp), tp->snd_unacked + tp->reorder_degree * tp->cur_mss);
}

void tcp_ca_state_store(sock* sk, u8 state)
{
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->cong_ops && icsk->cong_ops->set_state)
        icsk->cong_ops->set_state(sk, state);
    // Stored after the hook has run, so the module can still read the old state in the socket and
    // gets the new one as its argument.
    icsk->cong_state = state;
}

void tcp_retrans_state_reset(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tp->segs_retrans_out = 0;
    tp->segs_lost_out = 0;
    tp->segs_sacked_out = 0;
    tp->undo_seq = 0;
    tp->undo_retrans_left = -1;
}

void tcp_keep_open(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    u8 state = CA_OPEN;
    if (tp->segs_lost_out + tp->segs_sacked_out || tcp_retrans_happened(sk))
        state = CA_DISORDER;
    // recovery_point moves only on a real change of state, so repeated ACKs in Disorder do not
    // push it forward.
    if (inet_csk(sk)->cong_state != state) {
        tcp_ca_state_store(sk, state);
        tp->recovery_point = tp->snd_next;
    }
}

void tcp_start_recovery(sock* sk, bool ece)
{
    tcp_sock* tp = tcp_sk(sk);
    count(sk, tcp_is_sack(tp) ? TCPX_TCPSackRecovery : TCPX_TCPRenoRecovery);
    tp->slow_start_thresh_prior = 0;
    tp->undo_seq = tp->snd_unacked;
    // Zero would read as every retransmission having been explained and trigger an undo at once,
    // so -1 stands for none outstanding.
    tp->undo_retrans_left = tp->segs_retrans_out ? s32(tp->segs_retrans_out) : -1;
    u8 state = inet_csk(sk)->cong_state;
    if (state < CA_CWR) {
        // After an ECN echo the prior threshold stays 0, which keeps tcp_undo_reduction from
        // restoring the window: the congestion was reported, not inferred.
        if (!ece)
            tp->slow_start_thresh_prior = tcp_current_ssthresh(sk);
        tcp_reduction_start(sk);
    }
    tcp_ca_state_store(sk, CA_RECOVERY);
}

void tcp_start_cwr(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tp->undo_seq = 0;
    tcp_reduction_start(sk);
    tcp_ca_state_store(sk, CA_CWR);
}

void tcp_enter_cwr(sock* sk)
{
    // Cleared even if a reduction is already running, so a later undo cannot raise the window
    // again after this congestion signal.
    tcp_sk(sk)->slow_start_thresh_prior = 0;
    if (inet_csk(sk)->cong_state < CA_CWR)
        tcp_start_cwr(sk);
}

void tcp_prr_window(sock* sk, int delivered, int flags)
{
    tcp_sock* tp = tcp_sk(sk);
    if (delivered <= 0)
        return;
    if (WARN_ON(!tp->cong_window_prior))
        return;
    tp->prr_delivered_segs += u32(delivered);
    s64 delta = s64(tp->slow_start_thresh) - s64(tcp_packets_in_flight(tp));
    s64 sndcnt;
    if (delta < 0) {
        // Above the threshold, sending is scaled down and rounded up. Threshold 7, prior window
        // 10, 3 delivered, 1 sent, 8 in flight: (21 + 9) / 10 = 3, less 1 sent is 2, so the window
        // becomes 10.
        u64 dividend = u64(tp->slow_start_thresh) * tp->prr_delivered_segs + tp->cong_window_prior - 1;
        sndcnt = s64(div64_u64(dividend, tp->cong_window_prior)) - s64(tp->prr_sent_segs);
    } else {
        s64 room = s64(tp->prr_delivered_segs) - s64(tp->prr_sent_segs);
        // An acknowledged retransmission with no new loss shows progress, so the window may catch
        // up faster. With 6 delivered, 4 sent, 1 newly delivered and delta 3, the limit is max(2,
        // 1) + 1 = 3 instead of 1.
        if ((flags & ACKF_RETRANS_ACKED) && !(flags & ACKF_LOST_RETRANS)) {
            s64 most = (room > delivered ? room : delivered) + 1;
            sndcnt = delta < most ? delta : most;
        } else {
            sndcnt = delta < delivered ? delta : delivered;
        }
    }
    // The first fast retransmission always goes.
    s64 least = tp->prr_sent_segs ? 0 : 1;
    if (sndcnt < least)
        sndcnt = least;
    // The window is set from what is in flight now, so it grants exactly sndcnt further segments.
    tp->cong_window = u32(tcp_packets_in_flight(tp) + sndcnt);
}

void tcp_undo_reduction(sock* sk, bool unmark_lost)
{
    tcp_sock* tp = tcp_sk(sk);
    if (unmark_lost) {
        for (skbuff* skb : tcp_rtx_queue_entries(sk))
            TCP_SKB_CB(skb)->sack_tags &= u8(~SEG_LOST);
        tp->segs_lost_out = 0;
        tp->lost_hint = nullptr;
        tp->retrans_hint = nullptr;
    }
    // Zero means there is no window to return to. The marks and undo_seq are still cleared, but
    // window and threshold stay reduced.
    if (tp->slow_start_thresh_prior) {
        tp->cong_window = inet_csk(sk)->cong_ops->undo_cwnd(sk);
        if (tp->slow_start_thresh_prior > tp->slow_start_thresh) {
            tp->slow_start_thresh = tp->slow_start_thresh_prior;
            tp->ecn_bits &= u8(~ECN_CWR_QUEUED);
        }
    }
    tp->cong_window_jiffies = u32(jiffies);
    tp->undo_seq = 0;
    // Lets the next tcp_rack_detect scan again even if no newer delivery was recorded, since lost
    // marks may just have been removed.
    tp->rack_state.xmit_time_advanced = 1;
}

bool tcp_undo_on_recovery_end(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (tcp_may_undo(tp)) {
        // The whole window up to recovery_point is acknowledged here, so lost marks need no sweep,
        // unlike in a partial undo.
        tcp_undo_reduction(sk, false);
        count(sk, icsk->cong_state == CA_LOSS ? TCPX_TCPLossUndo : TCPX_TCPFullUndo);
    } else if (tp->rack_state.reo_window_persist > 0) {
        tp->rack_state.reo_window_persist--;
    }
    if (!tcp_is_sack(tp) && tp->snd_unacked == tp->recovery_point) {
        // Hold the state until data above recovery_point is acknowledged, lest the
        // retransmitted segments' duplicate ACKs start another recovery.
        tcp_clear_retrans_first_time(sk);
        return true;
    }
    tcp_ca_state_store(sk, CA_OPEN);
    tp->sack_reneged = 0;
    return false;
}

bool tcp_undo_after_dsack(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    // Spurious recoveries keep the widened reordering window alive: 15 becomes 16, and 16 stays
    // there. tcp_undo_on_recovery_end counts it down when nothing is undone.
    u8 persist = u8(tp->rack_state.reo_window_persist + 1);
    tp->rack_state.reo_window_persist = persist < 16 ? persist : 16;
    tcp_undo_reduction(sk, false);
    count(sk, TCPX_TCPDSACKUndo);
    return true;
}

bool tcp_undo_loss_state(sock* sk, bool frto)
{
    tcp_sock* tp = tcp_sk(sk);
    // With frto the caller has seen an original transmission SACKed, which is proof enough; the
    // other path needs tcp_may_undo.
    if (!frto && !tcp_may_undo(tp))
        return false;
    tcp_undo_reduction(sk, true);
    count(sk, TCPX_TCPLossUndo);
    if (frto)
        count(sk, TCPX_TCPSpuriousRTOs);
    inet_csk(sk)->retransmit_count = 0;
    // Without SACK and without F-RTO proof the window is restored, but the state stays Loss until
    // tcp_process_loss_state finds recovery_point reached.
    if (frto || tcp_is_sack(tp)) {
        tcp_ca_state_store(sk, CA_OPEN);
        tp->sack_reneged = 0;
    }
    return true;
}

void tcp_mark_lost_always(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    u32 segs = tcp_seg_count(skb);
    tcp_move_retrans_hint(tp, skb);
    // A lost retransmission is a further loss and adds to the total, though not to segs_lost_out
    // below. tcp_rack_mark_buffer_lost calls this before clearing SEG_RETRANS, so that case is
    // still visible.
    if (!((cb->sack_tags & SEG_LOST) && !(cb->sack_tags & SEG_RETRANS)))
        tp->lost_segs_total += segs;
    if (!(cb->sack_tags & (SEG_LOST | SEG_SACKED))) {
        tp->segs_lost_out += segs;
        cb->sack_tags |= SEG_LOST;
    }
}

// Walks from the head, or from where the last call stopped, and marks holes until more than n
// SACKed segments were passed. With n = 2 and the queue hole, S, S, hole, S, S, S, both holes are
// marked and the walk stops at the third S.
void tcp_mark_lost_from_head(sock* sk, int n, bool head_only)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 boundary = tcp_is_sack(tp) ? tp->snd_next : tp->recovery_point;
    WARN_ON(n > int(tp->segs_in_flight));
    skbuff* skb;
    int cnt;
    if (tp->lost_hint) {
        skb = tp->lost_hint;
        cnt = tp->lost_hint_count;
        // The hint has moved past the head, so an earlier walk already dealt with it.
        if (head_only && seq_after(TCP_SKB_CB(skb)->seq_start, tp->snd_unacked))
            return;
    } else {
        skb = tcp_rtx_queue_head(sk);
        cnt = 0;
    }
    for (; skb; skb = tcp_rtx_queue_next(skb)) {
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        tp->lost_hint = skb;
        // The count excludes this buffer, so a walk resumed from the hint adds it once and not
        // twice.
        tp->lost_hint_count = cnt;
        if (seq_after(cb->seq_end, boundary))
            break;
        int old = cnt;
        if (!tcp_is_sack(tp) || (cb->sack_tags & SEG_SACKED))
            cnt += int(tcp_seg_count(skb));
        if (cnt > n) {
            if (tcp_is_sack(tp) || (cb->sack_tags & SEG_SACKED) || old >= n)
                break;
            u32 mss = tcp_seg_mss(skb);
            int err = tcp_split_seg(sk, TCP_FRAG_IN_RTX_QUEUE, skb, u32(n - old) * mss, mss, GFP_ATOMIC);
            if (err < 0)
                break;
            cnt = n;
        }
        tcp_mark_buffer_lost(tp, skb);
        if (head_only)
            break;
    }
    tcp_verify_left_out(tp);
}

void tcp_reno_mark_head_lost(sock* sk, bool advanced)
{
    tcp_sock* tp = tcp_sk(sk);
    u8 state = inet_csk(sk)->cong_state;
    // Before Recovery, enough duplicate ACKs condemn the head. Within it, a partial ACK does,
    // because the new head is the next hole.
    if (!((state < CA_RECOVERY && tp->segs_sacked_out >= tp->reorder_degree) ||
          (state == CA_RECOVERY && advanced)))
        return;
    skbuff* skb = tcp_rtx_queue_head(sk);
    if (!skb || (TCP_SKB_CB(skb)->sack_tags & SEG_LOST))
        return;
    u32 mss = tcp_seg_mss(skb);
    // Splitting off one MSS marks one segment lost instead of the whole buffer. If the split
    // fails, nothing is marked.
    if (tcp_seg_count(skb) > 1 && skb->len > mss) {
        if (tcp_split_seg(sk, TCP_FRAG_IN_RTX_QUEUE, skb, mss, mss, GFP_ATOMIC) < 0)
            return;
    }
    tcp_mark_lost_always(sk, skb);
}

void tcp_detect_losses(sock* sk, int* flags)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tcp_rtx_queue_head(sk))
        return;
    if (!tcp_is_sack(tp)) {
        tcp_reno_mark_head_lost(sk, *flags & ACKF_UNA_ADVANCED);
        return;
    }
    if (rack_mode(sk)) {
        u32 prior_retrans = tp->segs_retrans_out;
        if (tcp_rack_detect(sk))
            *flags &= ~ACKF_SET_TIMER;
        // Marking a retransmitted segment lost subtracts it from segs_retrans_out, so a drop
        // across the scan means that a retransmission was lost.
        if (prior_retrans > tp->segs_retrans_out)
            *flags |= ACKF_LOST_RETRANS;
    }
}

void tcp_loss_state_machine(sock* sk, u32 prior_unacked, int dup_acks, int* flags, int* rexmit)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    bool advanced = *flags & ACKF_UNA_ADVANCED;
    bool mark_lost = dup_acks || ((*flags & ACKF_DATA_SACKED) && tcp_sack_forces_retransmit(sk));
    bool fast_retransmit = false;

    // With nothing in flight, a leftover count would trip the check in tcp_verify_left_out.
    if (!tp->segs_in_flight && tp->segs_sacked_out)
        tp->segs_sacked_out = 0;
    if (*flags & ACKF_ECE)
        tp->slow_start_thresh_prior = 0;
    if (*flags & ACKF_SACK_RENEGED) {
        // rtt_smoothed holds eight times the RTT, so this is half of it: 800000 for 100 ms gives
        // 50 ms. The wait gives the peer time to acknowledge the data before the timeout voids its
        // SACKs.
        unsigned long when = __usecs_to_jiffies(tp->rtt_smoothed >> 4);
        if (when < 3)
            when = 3;
        if (when > TCP_RTO_MAX)
            when = TCP_RTO_MAX;
        tcp_xmit_timer_arm(sk, TCP_EVENT_RETRANS, when, TCP_RTO_MAX);
        return;
    }
    tcp_verify_left_out(tp);

    if (icsk->cong_state == CA_OPEN) {
        WARN_ON(tp->segs_retrans_out != 0);
        tp->retrans_first_time = 0;
    } else if (!seq_before(tp->snd_unacked, tp->recovery_point)) {
        switch (icsk->cong_state) {
        case CA_CWR:
            // Something above recovery_point was acknowledged: the reduction is over.
            if (tp->snd_unacked != tp->recovery_point) {
                // Must come before the state is stored: tcp_reduction_end looks for CA_CWR to
                // decide whether to set the window to the threshold.
                tcp_reduction_end(sk);
                tcp_ca_state_store(sk, CA_OPEN);
            }
            break;
        case CA_RECOVERY:
            if (!tcp_is_sack(tp))
                tcp_reno_sacks_clear(tp);
            if (tcp_undo_on_recovery_end(sk))
                return;
            // The state is already Open here, so the window drops to the threshold only if
            // undo_seq is still set, that is, if no undo took place. The switch below then takes
            // the default case.
            tcp_reduction_end(sk);
            break;
        }
    }

    switch (icsk->cong_state) {
    case CA_RECOVERY:
        if (!advanced) {
            if (!tcp_is_sack(tp) && dup_acks)
                tcp_reno_sack_add(sk, dup_acks);
        } else {
            if (tcp_try_partial_undo(sk, prior_unacked))
                return;
            mark_lost = !tcp_is_sack(tp) || tcp_sack_forces_retransmit(sk);
        }
        if (tp->undo_seq && !tp->undo_retrans_left) {
            (void)tcp_undo_after_dsack(sk);
            tcp_keep_open(sk);
            return;
        }
        tcp_detect_losses(sk, flags);
        break;
    case CA_LOSS:
        tcp_process_loss_state(sk, *flags, dup_acks, advanced, rexmit);
        tcp_detect_losses(sk, flags);
        // Goes on only if the loss state was undone or a retransmission was lost again; the latter
        // starts a new recovery from Loss.
        if (icsk->cong_state != CA_OPEN && !(*flags & ACKF_LOST_RETRANS))
            return;
        [[fallthrough]];
    default:
        if (!tcp_is_sack(tp)) {
            if (advanced)
                tcp_reno_sacks_clear(tp);
            if (dup_acks)
                tcp_reno_sack_add(sk, dup_acks);
        }
        if (icsk->cong_state <= CA_DISORDER && tp->undo_seq && !tp->undo_retrans_left)
            (void)tcp_undo_after_dsack(sk);
        tcp_detect_losses(sk, flags);
        // Recovery needs a segment marked lost or, without RACK, as many SACKed segments as
        // reorder_degree: with a degree of 3, 3 + 1 > 3 passes and 2 + 1 does not.
        if (!(tp->segs_lost_out || (!rack_mode(sk) && tp->segs_sacked_out + 1 > tp->reorder_degree))) {
            tcp_try_to_open(sk, *flags);
            return;
        }
        if (icsk->cong_state < CA_CWR && icsk->mtup_probe_size && tp->snd_unacked == tp->mtu_probe_seqs.probe_seq_start) {
            // The path-MTU probe was lost: search below it and resend at the old size.
            icsk->mtup_search_high = icsk->mtup_probe_size - 1;
            icsk->mtup_probe_size = 0;
            count(sk, TCPX_TCPMTUPFail);
            tp->cong_window++;
            tcp_simple_retransmit(sk);
            return;
        }
        tcp_start_recovery(sk, *flags & ACKF_ECE);
        fast_retransmit = true;
    }

    if (!rack_mode(sk) && mark_lost) {
        if (tcp_is_sack(tp)) {
            // With 5 SACKed and a degree of 3, holes below more than 2 SACKed segments are marked.
            // If the difference is negative, a recovery that has just started still marks the
            // head, so there is something to resend.
            int n = int(tp->segs_sacked_out) - int(tp->reorder_degree);
            if (n >= 0)
                tcp_mark_lost_from_head(sk, n, false);
            else if (fast_retransmit)
                tcp_mark_lost_from_head(sk, 1, true);
        }
    }
    *rexmit = TCP_RECOVERY_XMIT_RETRANS;
}

void tcp_timeout_loss(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    net_namespace* net = sock_net(sk);
    u8 state = icsk->cong_state;
    bool new_recovery = state < CA_RECOVERY;

    skbuff* head = tcp_rtx_queue_head(sk);
    // A SACKed head contradicts itself: had the peer kept that data, its cumulative ACK would have
    // covered it.
    bool reneged = head && (TCP_SKB_CB(head)->sack_tags & SEG_SACKED);
    if (reneged) {
        // The peer dropped data it had SACKed: every mark is void.
        count(sk, TCPX_TCPSACKReneging);
        tp->segs_sacked_out = 0;
        tp->sack_reneged = 1;
    } else if (!tcp_is_sack(tp)) {
        tcp_reno_sacks_clear(tp);
    }

    bool rack = rack_mode(sk);
    for (skbuff* skb : tcp_rtx_queue_entries(sk)) {
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        // Reneging condemns the whole queue. Otherwise RACK spares segments sent less than about
        // one RTT ago, except the head, whose timeout brought us here.
        if (reneged)
            cb->sack_tags &= u8(~SEG_SACKED);
        else if (rack && skb != head && tcp_rack_time_left(tp, skb, 0) > 0)
            continue;
        tcp_rack_mark_buffer_lost(sk, skb);
    }
    tcp_verify_left_out(tp);
    tp->lost_hint = nullptr;
    tp->retrans_hint = nullptr;

    // One reduction per episode: repeated timeouts in Loss do not cut the threshold again unless
    // recovery_point was passed or nothing was retransmitted since.
    if (state <= CA_DISORDER || !seq_before(tp->snd_unacked, tp->recovery_point) ||
        (state == CA_LOSS && !icsk->retransmit_count)) {
        tp->slow_start_thresh_prior = tcp_current_ssthresh(sk);
        tp->cong_window_prior = tp->cong_window;
        tp->slow_start_thresh = icsk->cong_ops->ssthresh(sk);
        tcp_ca_event_notify(sk, CAEV_LOSS);
        tp->undo_seq = tp->snd_unacked;
        tp->undo_retrans_left = tp->segs_retrans_out ? s32(tp->segs_retrans_out) : -1;
    }
    // Runs after the marking, which takes lost segments out of the flight. If all ten of ten are
    // lost, the window becomes 1 and a single retransmission goes.
    tp->cong_window = tcp_packets_in_flight(tp) + 1;
    tp->cong_window_acks = 0;
    tp->cong_window_jiffies = u32(jiffies);

    int reordering = READ_ONCE(net->ipv4.sysctl_tcp_reordering);
    if (state <= CA_DISORDER && tp->segs_sacked_out >= u32(reordering) && tp->reorder_degree > u32(reordering))
        tp->reorder_degree = u32(reordering);

    tcp_ca_state_store(sk, CA_LOSS);
    tp->recovery_point = tp->snd_next;
    if (tp->ecn_bits & ECN_ENABLED)
        tp->ecn_bits |= ECN_CWR_QUEUED;

    // Left off while an MTU probe is out, as its size may explain the loss. After Recovery or in
    // Loss it needs an earlier retransmission timeout.
    tp->frto_on = READ_ONCE(net->ipv4.sysctl_tcp_frto) && (new_recovery || icsk->retransmit_count) &&
                  !icsk->mtup_probe_size;
}

void tcp_simple_retransmit(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    u32 mss = tcp_send_mss_now(sk);
    for (skbuff* skb : tcp_rtx_queue_entries(sk)) {
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        // A buffer of one segment is measured by its length, which may be below its MSS; larger
        // buffers are judged by the size of their segments.
        u32 size = tcp_seg_count(skb) == 1 ? skb->len : tcp_seg_mss(skb);
        if (size <= mss || (cb->sack_tags & SEG_SACKED))
            continue;
        // The retransmission was too large as well, so it leaves the outstanding count and the
        // segment can be sent again.
        if (cb->sack_tags & SEG_RETRANS) {
            cb->sack_tags &= u8(~SEG_RETRANS);
            tp->segs_retrans_out -= tcp_seg_count(skb);
        }
        tcp_mark_lost_always(sk, skb);
    }
    tp->lost_hint = nullptr;
    if (!tp->segs_lost_out)
        return;
    if (!tcp_is_sack(tp))
        tcp_reno_reorder_check(sk, 0);
    tcp_verify_left_out(tp);
    // Not a congestion signal: the window stays, only the oversize segments go again.
    if (icsk->cong_state != CA_LOSS) {
        tp->recovery_point = tp->snd_next;
        // Must precede the state change below, because tcp_current_ssthresh chooses its answer by
        // cong_state.
        tp->slow_start_thresh = tcp_current_ssthresh(sk);
        tp->slow_start_thresh_prior = 0;
        tp->undo_seq = 0;
        tcp_ca_state_store(sk, CA_LOSS);
    }
    tcp_retrans_queue_xmit(sk);
}

}  // namespace varnu
