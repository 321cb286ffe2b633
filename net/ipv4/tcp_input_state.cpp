// TCP receive outside ESTABLISHED's fast path: the connection states (LISTEN, SYN-SENT, the
// synchronised states and closing), the acceptability checks every segment of a synchronised
// connection passes (timestamps, sequence window, RST and SYN hardening), the reaction to a
// valid RST and to a FIN, urgent data, and the start of data transfer.
//
// Runs with the socket owned; LISTEN's connection requests run with bottom halves disabled
// because the backlog may reach them.
#include "tcp_input_internal.h"

#include <asm/tail_call.h>

#include <net/snmp.h>
#include <varnu/bottom_half.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/bug.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/timekeeping.h>

namespace varnu {

namespace {

constexpr u32 TCPF_CLOSE_WAIT_LAST_ACK_CLOSING =
    (1u << TCP_ST_CLOSE_WAIT) | (1u << TCP_ST_LAST_ACK) | (1u << TCP_ST_CLOSING);
// The assertion ties the mask to the state numbers 8, 9 and 11 (0x100 + 0x200 + 0x800);
// renumbering the states stops the build here.
static_assert(TCPF_CLOSE_WAIT_LAST_ACK_CLOSING == 0xb00);

// In these three states the peer's FIN has been taken, so `rcv_next` stands one past it and
// `rcv_next - 1` is the FIN's own number. The reset checks below rely on that.
bool tcp_in_closing_states(const sock* sk) { return (1u << sk->sk_state) & TCPF_CLOSE_WAIT_LAST_ACK_CLOSING; }

// Whether `seq` is the highest right edge of the SACK blocks we send.
bool tcp_rst_at_sack_edge(const tcp_sock* tp, u32 seq)
{
    if (!tcp_sack_on(tp) || !tp->peer_opts.sack_out_count)
        return false;
    // Every block is compared, so the order of the array does not matter: right edges 5000, 9000
    // and 7000 give 9000, and only a reset numbered exactly 9000 matches.
    u32 high = tp->sack_out[0].end_seq;
    for (u32 i = 1; i < tp->peer_opts.sack_out_count; i++)
        if (seq_after(tp->sack_out[i].end_seq, high))
            high = tp->sack_out[i].end_seq;
    return seq == high;
}

// RFC 7323: a pure ACK that only repeats an old timestamp while the window is unchanged may
// be reordered, not a replay.
bool tcp_disordered_ack(const sock* sk, const skbuff* skb)
{
    const tcp_sock* tp = tcp_sk(sk);
    const tcp_seg_cb* cb = TCP_SKB_CB(skb);
    u32 seq = cb->seq_start;
    u32 ack = cb->ack_num;
    // Only an empty segment exactly at `rcv_next` that acknowledges nothing new qualifies.
    // Anything carrying data, a SYN or a FIN has `seq_end` beyond `seq_start` and stays subject to
    // PAWS.
    if (!(cb->hdr_flags & TCPHDR_ACK) || seq != cb->seq_end || seq != tp->rcv_next || ack != tp->snd_unacked)
        return false;
    u32 nwin = u32(tcp_hdr_window(skb)) << tp->peer_opts.wscale_peer;
    // An ACK that would change the send window is not a harmless repeat. Returning false makes
    // `tcp_paws_fails` reject it, so an old timestamp cannot alter the window.
    bool updates = seq_after(ack, tp->snd_unacked) || seq_after(seq, tp->snd_wnd_seq) ||
                   (seq == tp->snd_wnd_seq && nwin > tp->snd_window);
    if (updates)
        return false;
    // The gap is how far the timestamp lies behind the newest one stored, and about one RTO of it
    // is tolerated. With HZ at 1000 and an RTO of 200 jiffies the limit is 200 * 1024 / 1000 = 204
    // ticks. The product is taken in 64 bits so that a long RTO cannot overflow it.
    u32 gap = tp->peer_opts.ts_recent_val - tp->peer_opts.ts_val_in;
    return u64(gap) <= u64(inet_csk(sk)->rto_jiffies) * 1024 / HZ;
}

bool tcp_paws_fails(const sock* sk, const skbuff* skb)
{
    const tcp_peer_options& o = tcp_sk(sk)->peer_opts;
    // The signed difference keeps the comparison right across a wrap of the peer's clock. One tick
    // backwards still passes: stored 1000 with 999 arriving is accepted, 998 goes on to the checks
    // below.
    if (s32(o.ts_recent_val - o.ts_val_in) <= 1)
        return false;
    // After this long without a stored timestamp the signed comparison says nothing about age,
    // because the peer's clock may have advanced by half its range. The segment passes instead of
    // blocking an idle connection.
    if (s32(ktime_get_seconds()) - o.ts_recent_secs >= TCP_PAWS_VALID_SECS)
        return false;
    // Zero stands for no timestamp recorded, so there is nothing to compare with.
    if (o.ts_recent_val == 0)
        return false;
    return !tcp_disordered_ack(sk, skb);
}

bool tcp_seq_acceptable(const tcp_sock* tp, u32 seq, u32 end_seq)
{
    // Both edges are inclusive. With base 1000, window 4000 and `rcv_next` 1500 the offered window
    // is 3500 and the right edge 5000: a segment ending at 1000 or starting at 5000 passes, one
    // starting at 5001 does not. With a zero window a segment at `rcv_next` still passes, so
    // window probes reach the ACK processing.
    return !seq_before(end_seq, tp->rcv_wnd_base) && !seq_after(seq, tp->rcv_next + tcp_offered_window(tp));
}

// Reads the options of a segment of a synchronised connection, the aligned timestamp first.
void tcp_established_options(sock* sk, const skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 hlen = tcp_hdr_len(skb);
    // A bare 20-byte header has no options. The flag must be cleared, or values left by an earlier
    // segment would be taken for this one's.
    if (hlen == 20) {
        tp->peer_opts.ts_seen = 0;
        return;
    }
    const u8* h = tcp_hdr_bytes(skb);
    // The word is two NOPs followed by option kind 8 of length 10. Those 12 bytes fill a 32-byte
    // header, so nothing else can follow and the general parser is not needed.
    if (tp->peer_opts.ts_on && hlen == 32 && get_unaligned_be32(h + 20) == 0x0101080Au) {
        tp->peer_opts.ts_seen = 1;
        tp->peer_opts.ts_val_in = get_unaligned_be32(h + 24);
        tp->peer_opts.ts_echo_in = get_unaligned_be32(h + 28);
    } else {
        tcp_parse_options(sock_net(sk), const_cast<skbuff*>(skb), &tp->peer_opts, 1, nullptr);
    }
    // The peer echoes our value with the connection's offset added; removing it makes the echo
    // comparable with `tcp_clock_ms`. A zero echo means none was given and must stay zero.
    if (tp->peer_opts.ts_seen && tp->peer_opts.ts_echo_in)
        tp->peer_opts.ts_echo_in -= tp->tsval_offset;
}

void tcp_store_ts_recent(tcp_sock* tp)
{
    tp->peer_opts.ts_recent_val = tp->peer_opts.ts_val_in;
    // The time of storing goes with the value, since `tcp_paws_fails` stops trusting a timestamp
    // by its age.
    tp->peer_opts.ts_recent_secs = s32(ktime_get_seconds());
}

void tcp_clear_parsed(tcp_sock* tp, u16 saved_clamp)
{
    // Undoes what parsing a rejected segment wrote, so that the connection still waiting in
    // SYN-SENT does not keep options of an answer it refused. The MSS clamp returns to the value
    // saved before the parse.
    tp->peer_opts.ts_seen = 0;
    tp->peer_opts.ts_on = 0;
    tp->peer_opts.wscale_on = 0;
    tp->peer_opts.sack_bits = 0;
    tp->peer_opts.wscale_peer = 0;
    tp->peer_opts.mss_peer_clamp = saved_clamp;
}

// The handshake's answer in SYN-SENT: <0 continue with urgent data and pending output,
// 0 consumed, 1 the caller answers with a reset.
int tcp_syn_sent_process(sock* sk, skbuff* skb)
{
    // With 0 the buffer has been freed here; with 1 or -1 it still belongs to the caller. Every
    // new return has to keep to this.
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    const tcp_seg_cb* cb = TCP_SKB_CB(skb);
    u8 fl = cb->hdr_flags;
    u16 saved_clamp = tp->peer_opts.mss_peer_clamp;
    tfo_cookie foc = {};
    foc.cookie_len = -1;

    tcp_parse_options(sock_net(sk), skb, &tp->peer_opts, 0, &foc);
    if (tp->peer_opts.ts_seen && tp->peer_opts.ts_echo_in && tp->tsval_offset)
        tp->peer_opts.ts_echo_in -= tp->tsval_offset;

    if (fl & TCPHDR_ACK) {
        // The ACK must cover at least the SYN and nothing unsent. For a SYN numbered 1000 with no
        // data only 1001 is accepted; with 500 bytes of data on it, 1001 to 1501.
        bool bad_ack = !seq_after(cb->ack_num, tp->snd_unacked) || seq_after(cb->ack_num, tp->snd_next);
        bool paws = false;
        if (!bad_ack && tp->peer_opts.ts_seen && tp->peer_opts.ts_echo_in) {
            u32 e = tp->peer_opts.ts_echo_in;
            // The echo must come from a SYN of this connect, so it cannot lie before
            // `retrans_first_time` or after the present clock.
            paws = seq_before(e, tp->retrans_first_time) || seq_after(e, tcp_clock_ms(tp));
            if (paws)
                tcp_ext_count(sock_net(sk), TCPX_PAWSActive);
        }
        if (bad_ack || paws) {
            // A wrong ACK usually comes from a stale connection at the peer, which our reset ends.
            // The short timer then sends the SYN again soon, without waiting out the full timeout,
            // unless it has already been retransmitted.
            if (bad_ack && icsk->retransmit_count == 0)
                tcp_xmit_timer_arm(sk, TCP_EVENT_RETRANS, 2, TCP_RTO_MAX);
            tcp_clear_parsed(tp, saved_clamp);
            return 1;
        }
        // A reset ends the connect only here, after its ACK proved to cover our SYN. One without
        // an ACK is dropped further down.
        if (fl & TCPHDR_RST) {
            tcp_rst_received(sk);
            tcp_drop(sk, skb);
            return 0;
        }
        if (!(fl & TCPHDR_SYN)) {
            tcp_clear_parsed(tp, saved_clamp);
            tcp_drop(sk, skb);
            return 0;
        }

        // An acceptable SYN-ACK.
        if ((tp->ecn_bits & ECN_ENABLED) && (!(fl & TCPHDR_ECE) || (fl & TCPHDR_CWR)))
            tp->ecn_bits &= u8(~ECN_ENABLED);
        tp->snd_wnd_seq = cb->seq_start;
        // An echo of the first stamp shows that the original SYN arrived and its retransmission
        // was needless. With `undo_seq` zero, `tcp_transfer_start` does not cut the initial window
        // to 1. This has to precede the ACK processing, which clears the stamp.
        if (tp->peer_opts.ts_seen && tp->retrans_first_time && tp->peer_opts.ts_echo_in == tp->retrans_first_time)
            tp->undo_seq = 0;
        // The SYN's data went through when the SYN-ACK covers more than the SYN itself
        // (`snd_unacked` is still the SYN's sequence): Fast Open's count of the open and its
        // cookie cache rely on it.
        if (tp->syn_carried_data && seq_after(cb->ack_num, tp->snd_unacked + 1))
            tp->syn_data_was_acked = 1;
        // Taken before the ACK is processed: acknowledging the SYN clears its retransmission
        // state, and Fast Open's cache records whether the first SYN was lost.
        bool syn_retransmitted = tp->stat_retrans_total != 0;
        (void)tcp_process_ack(sk, skb, ACKF_SLOWPATH);

        // The SYN takes one sequence number, so the peer's data starts at `seq_start + 1`.
        tp->rcv_next = tp->rcv_wnd_base = cb->seq_start + 1;
        // The window of a segment with SYN is never scaled, hence no shift here, unlike in
        // SYN-RECV's completion.
        tp->snd_window = tcp_hdr_window(skb);
        // Scaling needs both sides. Without the peer's option both shifts are zero, and the
        // receive window must fit the 16-bit header field.
        if (!tp->peer_opts.wscale_on) {
            tp->peer_opts.wscale_peer = tp->peer_opts.wscale_own = 0;
            if (tp->rcv_window_clamp > 65535)
                tp->rcv_window_clamp = 65535;
        }
        // Timestamps cost 12 bytes in each segment: the header grows from 20 to 32 and an
        // advertised MSS of 1460 becomes 1448.
        if (tp->peer_opts.ts_seen) {
            tp->peer_opts.ts_on = 1;
            tp->seg_hdr_bytes = 32;
            tp->advertised_mss -= 12;
            tcp_store_ts_recent(tp);
        } else {
            tp->seg_hdr_bytes = 20;
        }
        tcp_sync_mss(sk, icsk->pmtu_seen);
        tcp_initialize_rcv_mss(sk);
        tp->rcv_read_seq = tp->rcv_next;
        // Comes after the header size, the window and the scale are set, because the prediction
        // word is built from them.
        tcp_active_open_done(sk, skb);

        bool fastopen_failed = (tp->syn_carried_fastopen || tp->syn_carried_data) &&
                               !tcp_fastopen_synack_process(sk, syn_retransmitted, &foc);
        if (!sock_flag(sk, SOCK_DEAD)) {
            sk->sk_state_change(sk);
            tcp_wake_async(sk, SOCK_WAKE_IO, TCP_POLL_OUT);
        }
        if (fastopen_failed)
            return -1;
        // When data is likely to follow at once, the handshake's ACK waits to travel with it. The
        // delayed-ACK timer limits the wait in case nothing is written.
        if (sk->sk_write_pending || icsk->accept_queue.defer_accept || icsk->ack_pingpong >= 3) {
            icsk->ack_pending |= ICSK_ACK_SCHED;
            tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
            tcp_xmit_timer_arm(sk, TCP_EVENT_DELACK, TCP_DELACK_MAX, TCP_RTO_MAX);
            tcp_drop(sk, skb);
            return 0;
        }
        tcp_ack_now(sk);
        return -1;
    }

    if (fl & TCPHDR_RST) {
        tcp_clear_parsed(tp, saved_clamp);
        tcp_drop(sk, skb);
        return 0;
    }
    // Stricter than `tcp_paws_fails`: a timestamp even one tick older than a recent stored one
    // drops the segment.
    if (tp->peer_opts.ts_recent_val && tp->peer_opts.ts_seen && s32(tp->peer_opts.ts_recent_val - tp->peer_opts.ts_val_in) > 0 &&
        s32(ktime_get_seconds()) - tp->peer_opts.ts_recent_secs < TCP_PAWS_VALID_SECS) {
        tcp_clear_parsed(tp, saved_clamp);
        tcp_drop(sk, skb);
        return 0;
    }
    if (fl & TCPHDR_SYN) {
        // Simultaneous open (or a connect to ourselves).
        tcp_set_state(sk, TCP_ST_SYN_RECV);
        if (tp->peer_opts.ts_seen) {
            // The 12 bytes are not taken off `advertised_mss` here; that happens when the socket
            // leaves SYN-RECV, and doing it twice would shrink it by 24.
            tp->peer_opts.ts_on = 1;
            tcp_store_ts_recent(tp);
            tp->seg_hdr_bytes = 32;
        } else {
            tp->seg_hdr_bytes = 20;
        }
        tp->rcv_next = tp->rcv_read_seq = tp->rcv_wnd_base = cb->seq_start + 1;
        tp->snd_window = tcp_hdr_window(skb);
        tp->snd_wnd_seq = cb->seq_start;
        tp->peer_window_max = tp->snd_window;
        // A SYN asks for ECN with ECE and CWR together, whereas a SYN-ACK agrees with ECE alone,
        // so the two tests differ.
        if ((tp->ecn_bits & ECN_ENABLED) && !((fl & TCPHDR_ECE) && (fl & TCPHDR_CWR)))
            tp->ecn_bits &= u8(~ECN_ENABLED);
        tcp_mtup_init(sk);
        tcp_sync_mss(sk, icsk->pmtu_seen);
        tcp_initialize_rcv_mss(sk);
        (void)tcp_send_synack(sk);
        tcp_drop(sk, skb);
        return 0;
    }
    tcp_clear_parsed(tp, saved_clamp);
    tcp_drop(sk, skb);
    return 0;
}

// FIN-WAIT-1 when our FIN is acknowledged: <0 continue, 0 consumed, 1 reset.
int tcp_fin_wait1_acked(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    const tcp_seg_cb* cb = TCP_SKB_CB(skb);
    net_namespace* n = sock_net(sk);

    tcp_set_state(sk, TCP_ST_FIN_WAIT2);
    WRITE_ONCE(sk->sk_shutdown, u8(sk->sk_shutdown | SEND_SHUTDOWN));
    tcp_confirm_neighbour(sk);
    // While an application still holds the socket there is no limit on FIN-WAIT-2: it is woken and
    // the segment is processed further. Everything below concerns a socket nobody holds.
    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_state_change(sk);
        return -1;
    }
    if (tp->fin_wait2_timeout < 0) {
        tcp_done(sk);
        tcp_ext_count(n, TCPX_TCPAbortOnData);
        return 1;
    }
    // The FIN's own number is not data. At `rcv_next` 100 a bare FIN ends at 101, giving 100, and
    // passes; 10 bytes with a FIN give 110 and abort the connection, as no reader is left.
    u32 data_end = cb->seq_end - ((cb->hdr_flags & TCPHDR_FIN) ? 1 : 0);
    if (cb->seq_start != cb->seq_end && seq_after(data_end, tp->rcv_next)) {
        if (tp->syn_carried_fastopen && (cb->hdr_flags & TCPHDR_FIN))
            tcp_fastopen_active_pause(sk);
        tcp_done(sk);
        tcp_ext_count(n, TCPX_TCPAbortOnData);
        return 1;
    }
    s32 tmo = tp->fin_wait2_timeout ? tp->fin_wait2_timeout : n->ipv4.sysctl_tcp_fin_timeout;
    u32 rto = inet_csk(sk)->rto_jiffies;
    // The floor is 3.5 RTOs, so that a lost FIN can be sent again in time: an RTO of 200 jiffies
    // gives 800 - 100 = 700.
    s32 least = s32(rto * 4 - rto / 2);
    if (tmo < least)
        tmo = least;
    // A long wait keeps the full socket for just the part beyond the TIME-WAIT length. The full
    // socket also stays when this segment's FIN has yet to be processed or a user owns it;
    // otherwise the small time-wait entry takes over at once.
    if (tmo > s32(TCP_TIMEWAIT_LEN)) {
        inet_csk_reset_keepalive_timer(sk, u32(tmo) - TCP_TIMEWAIT_LEN);
    } else if ((cb->hdr_flags & TCPHDR_FIN) || sock_owned_by_user(sk)) {
        inet_csk_reset_keepalive_timer(sk, u32(tmo));
    } else {
        tcp_time_wait(sk, TCP_ST_FIN_WAIT2, tmo);
        tcp_drop(sk, skb);
        return 0;
    }
    return -1;
}

void tcp_send_pending_and_ack(sock* sk)
{
    // Data goes first because it carries the ACK along; a separate one is considered only if it is
    // still scheduled afterwards.
    tcp_data_send_check(sk);
    if (inet_csk(sk)->ack_pending & ICSK_ACK_SCHED)
        tcp_ack_now_or_later(sk, true);
}

}  // namespace

// True means the answer is to be withheld. Segments with data and no SYN are not limited.
bool tcp_oow_answer_limited(net_namespace* n, const skbuff* skb, int counter, u32* last)
{
    const tcp_seg_cb* cb = TCP_SKB_CB(skb);
    if (cb->seq_start != cb->seq_end && !(cb->hdr_flags & TCPHDR_SYN))
        return false;
    u32 now = u32(jiffies);
    if (*last) {
        // With a limit of 500 jiffies and the last answer at 10000, a segment at 10300 is
        // suppressed and one at 10500 answered. A suppressed one leaves `*last` alone, so a steady
        // stream cannot prolong the silence. A negative difference counts as expired.
        s32 elapsed = s32(now - *last);
        if (elapsed >= 0 && elapsed < n->ipv4.sysctl_tcp_invalid_ratelimit) {
            tcp_ext_count(n, tcp_ext_counter(counter));
            return true;
        }
    }
    *last = now;
    return false;
}

namespace {

// What the check does with a segment that is not plainly acceptable: answers, resets and
// drops, or lets a reset that failed PAWS on to the sequence checks. Out of line, with its
// many calls, so that the plain case keeps a small frame.
__noinline bool segment_precheck_rest(sock* sk, skbuff* skb, int syn_inerr, bool paws_failed)
{
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* n = sock_net(sk);
    const tcp_seg_cb* cb = TCP_SKB_CB(skb);
    u8 fl = cb->hdr_flags;

    // An old duplicate is answered with an ACK showing our state. A reset goes on instead, since
    // its sequence number decides whether it counts.
    if (paws_failed && !(fl & TCPHDR_RST)) {
        tcp_ext_count(n, TCPX_PAWSEstab);
        if (!tcp_oow_answer_limited(n, skb, TCPX_TCPACKSkippedPAWS, &tp->last_oow_ack_jiffies))
            tcp_dup_ack_send(sk, skb);
        tcp_drop(sk, skb);
        return false;
    }

    if (!tcp_seq_acceptable(tp, cb->seq_start, cb->seq_end)) {
        if (!(fl & TCPHDR_RST)) {
            if (fl & TCPHDR_SYN)
                goto syn_challenge;
            // The ACK tells a peer that lost our earlier one where we stand; the limit keeps two
            // confused ends from answering each other without pause.
            if (!tcp_oow_answer_limited(n, skb, TCPX_TCPACKSkippedSeq, &tp->last_oow_ack_jiffies))
                tcp_dup_ack_send(sk, skb);
        } else if (tcp_in_closing_states(sk) && cb->seq_start == tp->rcv_next - 1) {
            tcp_rst_received(sk);
        }
        tcp_drop(sk, skb);
        return false;
    }

    if (fl & TCPHDR_RST) {
        // An exact match is required, except for a reset numbered like the FIN already received
        // (FIN at 5000, `rcv_next` 5001, reset at 5000) or at the highest SACK edge, where a peer
        // may stand whose earlier data was lost.
        if (cb->seq_start == tp->rcv_next || (tcp_in_closing_states(sk) && cb->seq_start == tp->rcv_next - 1) ||
            tcp_rst_at_sack_edge(tp, cb->seq_start)) {
            tcp_rst_received(sk);
        } else {
            if (tp->syn_carried_fastopen && tp->stat_data_segs_rcvd == 0 && sk->sk_state == TCP_ST_ESTABLISHED)
                tcp_fastopen_active_pause(sk);
            // A reset merely inside the window does not close the connection. A peer that really
            // has none answers the challenge with a reset at the exact number.
            tcp_challenge_ack(sk, skb);
        }
        tcp_drop(sk, skb);
        return false;
    }

    if (fl & TCPHDR_SYN) {
    // SYNs outside the window jump here too, so that any SYN on a synchronised connection gets the
    // same challenge.
    syn_challenge:
        if (syn_inerr)
            tcp_count(n, TCP_CNT_IN_ERRS);
        tcp_ext_count(n, TCPX_TCPSYNChallenge);
        tcp_challenge_ack(sk, skb);
        tcp_drop(sk, skb);
        return false;
    }
    return true;
}

}  // namespace

bool tcp_segment_precheck(sock* sk, skbuff* skb, const tcp_header*, int syn_inerr)
{
    tcp_sock* tp = tcp_sk(sk);
    const tcp_seg_cb* cb = TCP_SKB_CB(skb);

    // Must come first: the PAWS test reads the timestamp stored by it. When this function returns
    // false the buffer has already been freed.
    tcp_established_options(sk, skb);
    bool paws_failed = tp->peer_opts.ts_seen && tcp_paws_fails(sk, skb);
    // The plain case: PAWS passes, the sequence is in the window, no reset and no SYN.
    if (!paws_failed && tcp_seq_acceptable(tp, cb->seq_start, cb->seq_end) &&
        !(cb->hdr_flags & (TCPHDR_RST | TCPHDR_SYN)))
        return true;
    return segment_precheck_rest(sk, skb, syn_inerr, paws_failed);
}

void tcp_rst_received(sock* sk)
{
    switch (sk->sk_state) {
    case TCP_ST_CLOSE:
        return;
    case TCP_ST_SYN_SENT:
        // The error is stored before `tcp_done`, so whoever then finds the socket closed can read
        // the reason.
        WRITE_ONCE(sk->sk_err, ECONNREFUSED);
        break;
    case TCP_ST_CLOSE_WAIT:
        // The peer had already finished sending, so the reset concerns our writes, which fail with
        // EPIPE.
        WRITE_ONCE(sk->sk_err, EPIPE);
        break;
    default:
        WRITE_ONCE(sk->sk_err, ECONNRESET);
        break;
    }
    tcp_purge_send_queues(sk);
    tcp_done(sk);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_error_report(sk);
}

void tcp_fin(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);

    icsk->ack_pending |= ICSK_ACK_SCHED;
    WRITE_ONCE(sk->sk_shutdown, u8(sk->sk_shutdown | RCV_SHUTDOWN));
    sock_set_flag(sk, SOCK_DONE);

    switch (sk->sk_state) {
    case TCP_ST_SYN_RECV:
    case TCP_ST_ESTABLISHED:
        tcp_set_state(sk, TCP_ST_CLOSE_WAIT);
        // The same level that SYN-SENT tests for: the FIN's ACK may wait for our own data or FIN.
        icsk->ack_pingpong = 3;
        break;
    // A repeated FIN changes no state; the ACK scheduled above answers it.
    case TCP_ST_CLOSE_WAIT:
    case TCP_ST_CLOSING:
    case TCP_ST_LAST_ACK:
        break;
    // Both sides closed at once and our FIN is not acknowledged yet, so CLOSING waits for that
    // ACK.
    case TCP_ST_FIN_WAIT1:
        tcp_ack_now(sk);
        tcp_set_state(sk, TCP_ST_CLOSING);
        break;
    case TCP_ST_FIN_WAIT2:
        tcp_ack_now(sk);
        tcp_time_wait(sk, TCP_ST_TIME_WAIT, TCP_TIMEWAIT_LEN);
        break;
    default:
        pr_err("TCP: %s: Impossible, sk->sk_state=%d\n", "tcp_fin", sk->sk_state);
        break;
    }

    // Nothing valid follows a FIN, so the out-of-order data goes. The cached last buffer and the
    // SACK blocks describe that tree and must be reset with it.
    skb_rbtree_free_all(&tp->ooo_tree);
    tp->ooo_last = nullptr;
    if (tcp_sack_on(tp))
        tcp_sack_blocks_reset(tp);
    tcp_return_whole_pages(sk);

    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_state_change(sk);
        {
            bool hup = sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_ST_CLOSE;
            tcp_wake_async(sk, SOCK_WAKE_WAITD, hup ? TCP_POLL_HUP : TCP_POLL_IN);
        }
    }
}

namespace {

// A segment with the urgent flag, or a connection waiting for its urgent byte.
[[gnu::noinline]] void tcp_urgent_check_marked(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    const tcp_seg_cb* cb = TCP_SKB_CB(skb);

    if (cb->hdr_flags & TCPHDR_URG) {
        u32 ptr = tcp_hdr_urg_ptr(skb);
        // By default the pointer is taken as one past the urgent byte. At sequence 1000 with
        // pointer 5 the byte is 1004; with `sysctl_tcp_stdurg` it is 1005.
        if (ptr && !sock_net(sk)->ipv4.sysctl_tcp_stdurg)
            ptr--;
        ptr += cb->seq_start;
        bool ignore = seq_after(tp->rcv_read_seq, ptr) || seq_before(ptr, tp->rcv_next) ||
                      (tp->urg_state && !seq_after(ptr, tp->rcv_urg_seq));
        if (!ignore) {
            sk_send_sigurg(sk);
            // The reader stands right at the previous urgent byte, which was kept out of the
            // stream. It is stepped over before the mark moves, or it would turn up as ordinary
            // data. The first buffer goes if that was its last byte.
            if (tp->rcv_urg_seq == tp->rcv_read_seq && tp->urg_state && !sock_flag(sk, SOCK_URGINLINE) &&
                tp->rcv_read_seq != tp->rcv_next) {
                tp->rcv_read_seq++;
                skbuff* first = skb_list_empty(&sk->sk_receive_queue) ? nullptr : sk->sk_receive_queue.next;
                if (first && !seq_before(tp->rcv_read_seq, TCP_SKB_CB(first)->seq_end)) {
                    skb_unlink(first, &sk->sk_receive_queue);
                    kfree_skb(first);
                }
            }
            tp->urg_state = URG_NOT_YET;
            WRITE_ONCE(tp->rcv_urg_seq, ptr);
            // No real header has a zero data offset, so a zero word never matches and segments
            // take the slow path, where the urgent byte is looked for.
            tp->fastpath_word = 0;
        }
    }

    if (tp->urg_state == URG_NOT_YET) {
        // The offset counts from the TCP header: 32 header bytes, sequence 1000 and urgent byte
        // 1004 give 36. A SYN uses a number but no byte, hence the step back.
        u32 off = tp->rcv_urg_seq - cb->seq_start + tcp_hdr_len(skb);
        if (cb->hdr_flags & TCPHDR_SYN)
            off--;
        u32 payload_end = tcp_hdr_len(skb) + (cb->seq_end - cb->seq_start);
        // When the byte lies beyond this segment the state stays URG_NOT_YET, and the following
        // segments are searched.
        if (off < skb->len && off < payload_end) {
            u8 byte;
            if (skb_copy_bits(skb, int(off) + skb_transport_offset(skb), &byte, 1) == 0) {
                // Flag and byte share one 16-bit word, so a reader sees both or neither.
                WRITE_ONCE(tp->urg_state, u16(URG_VALID | byte));
                if (!sock_flag(sk, SOCK_DEAD))
                    sk->sk_data_ready(sk);
            }
        }
    }
}

}  // namespace

__noinline void tcp_urgent_check(sock* sk, skbuff* skb, const tcp_header*)
{
    // No frame for the usual segment: no urgent flag and no urgent byte awaited.
    if (!(TCP_SKB_CB(skb)->hdr_flags & TCPHDR_URG) && tcp_sk(sk)->urg_state != URG_NOT_YET)
        return;
    return tail_call<tcp_urgent_check_marked>(sk, skb);
}

void tcp_transfer_start(sock* sk, int event)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_mtup_init(sk);
    inet_csk(sk)->af_ops->rebuild_header(sk);
    tcpm_apply_on_connect(sk);
    // More than one retransmission without proof that they were needless is taken as loss, and
    // sending starts at one segment. Otherwise the route's value or 10 applies, capped by the
    // clamp: 10 with a clamp of 4 gives 4.
    if (tp->stat_retrans_total > 1 && tp->undo_seq) {
        tp->cong_window = 1;
    } else {
        u32 iw = tcp_route_init_cwnd(sk);
        tp->cong_window = iw < tp->cong_window_clamp ? iw : tp->cong_window_clamp;
    }
    tp->cong_window_jiffies = u32(jiffies);
    if (cgroup_bpf_enabled())
        tcp_sock_ops_event(sk, event, 0, 0, 0);
    tcp_cong_start(sk);
    tcp_buffers_init(sk);
}

void tcp_active_open_done(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_set_state(sk, TCP_ST_ESTABLISHED);
    icsk->ack_last_rcv = u32(jiffies);
    if (skb) {
        icsk->af_ops->sk_rx_dst_set(sk, skb);
        sk->sk_napi_id = skb->hdr.napi_id;
    }
    tcp_transfer_start(sk, TCP_SOCK_OPS_ACTIVE_ESTABLISHED);
    tp->last_data_sent_jiffies = u32(jiffies);
    if (sock_flag(sk, SOCK_KEEPOPEN)) {
        u32 idle = tp->keepalive_idle_jiffies ? tp->keepalive_idle_jiffies
                                              : u32(sock_net(sk)->ipv4.sysctl_tcp_keepalive_time);
        inet_csk_reset_keepalive_timer(sk, idle);
    }
    // The SYN-ACK's window was unscaled. Without scaling it can predict the next header directly;
    // with scaling the next segment's field would differ, so prediction stays off for now.
    if (!tp->peer_opts.wscale_peer)
        tcp_fastpath_set(tp, tp->snd_window);
    else
        tp->fastpath_word = 0;
}

void tcp_synack_rtt_sample(sock* sk, request_sock* req)
{
    tcp_sock* tp = tcp_sk(sk);
    long rtt = -1;
    // Once the SYN-ACK has been resent, the ACK could belong to either copy, so no sample is taken
    // and -1 is passed.
    if (req && !req->synack_resends && req->synack_sent_us)
        rtt = long(tp->clock_us - req->synack_sent_us);
    tcp_rtt_sample_update(sk, ACKF_SYN_ACKED, rtt, -1, rtt, nullptr);
}

void tcp_fastopen_synrecv_done(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->cong_state == CA_LOSS)
        tcp_undo_loss_state(sk, true);
    tp->retrans_first_time = 0;
    icsk->retransmit_count = 0;
    tcp_fastopen_req_release(sk);
    // The timer may still be armed for the SYN-ACK. With the request gone it is either cleared or
    // set anew for data sent before the handshake ended.
    if (!tp->fastopen_req_sock) {
        if (!tp->segs_in_flight)
            tcp_event_timer_clear(sk, TCP_EVENT_RETRANS);
        else
            tcp_retransmit_timer_rearm(sk);
    }
}

int tcp_rcv_state_process(sock* sk, skbuff* skb)
{
    // A result of 1 asks the caller for a reset and leaves it the buffer; with 0 the buffer has
    // been consumed.
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    const tcp_seg_cb* cb = TCP_SKB_CB(skb);
    u8 fl = cb->hdr_flags;
    bool queued = false;

    switch (sk->sk_state) {
    case TCP_ST_CLOSE:
        tcp_drop(sk, skb);
        return 0;
    case TCP_ST_LISTEN:
        if (fl & TCPHDR_ACK)
            return 1;
        if (fl & TCPHDR_RST)
            break;
        if (fl & TCPHDR_SYN) {
            if (fl & TCPHDR_FIN)
                break;
            local_bh_disable();
            int r = icsk->af_ops->conn_request(sk, skb);
            local_bh_enable();
            if (r < 0)
                return 1;
            consume_skb(skb);
            return 0;
        }
        break;
    case TCP_ST_SYN_SENT: {
        tp->peer_opts.ts_seen = 0;
        tcp_clock_refresh(sk);
        int r = tcp_syn_sent_process(sk, skb);
        if (r >= 0)
            return r;
        tcp_urgent_check(sk, skb, tcp_hdr(skb));
        kfree_skb(skb);
        tcp_data_send_check(sk);
        return 0;
    }
    default:
        goto synchronised;
    }
    tcp_drop(sk, skb);
    return 0;

synchronised:
    tcp_clock_refresh(sk);
    tp->peer_opts.ts_seen = 0;
    if (tp->fastopen_req_sock) {
        WARN_ON_ONCE(sk->sk_state != TCP_ST_SYN_RECV && sk->sk_state != TCP_ST_FIN_WAIT1);
        bool lost_race = false;
        if (!tcp_check_req(sk, skb, tp->fastopen_req_sock, true, &lost_race)) {
            tcp_drop(sk, skb);
            return 0;
        }
    }
    if (!(fl & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN))) {
        tcp_drop(sk, skb);
        return 0;
    }
    if (!tcp_segment_precheck(sk, skb, tcp_hdr(skb), 0))
        return 0;

    // The precheck let through neither RST nor SYN, so the ACK flag is certain to be set here.
    if (tcp_process_ack(sk, skb, ACKF_SLOWPATH | ACKF_TS_RECENT | ACKF_NO_CHALLENGE) <= 0) {
        if (sk->sk_state == TCP_ST_SYN_RECV)
            return 1;
        tcp_challenge_ack(sk, skb);
        tcp_drop(sk, skb);
        return 0;
    }

    switch (sk->sk_state) {
    case TCP_ST_SYN_RECV:
        tp->delivered_segs++;
        if (!tp->rtt_smoothed)
            tcp_synack_rtt_sample(sk, tp->fastopen_req_sock);
        // A Fast Open child already transfers data, so its start is not repeated and its read
        // position not reset, as the reader may have moved on.
        if (tp->fastopen_req_sock) {
            tcp_fastopen_synrecv_done(sk);
        } else {
            if (tp->peer_opts.ts_seen && tp->retrans_first_time == tp->peer_opts.ts_echo_in)
                tp->undo_seq = 0;
            tp->retrans_first_time = 0;
            tcp_transfer_start(sk, TCP_SOCK_OPS_PASSIVE_ESTABLISHED);
            WRITE_ONCE(tp->rcv_read_seq, tp->rcv_next);
        }
        tcp_set_state(sk, TCP_ST_ESTABLISHED);
        sk->sk_state_change(sk);
        tcp_wake_async(sk, SOCK_WAKE_IO, TCP_POLL_OUT);
        tp->snd_unacked = cb->ack_num;
        // This ACK is no SYN, so its window is scaled: a field of 500 with shift 7 gives 64000.
        tp->snd_window = u32(tcp_hdr_window(skb)) << tp->peer_opts.wscale_peer;
        tp->snd_wnd_seq = cb->seq_start;
        if (tp->peer_opts.ts_on)
            tp->advertised_mss -= 12;
        if (!(icsk->cong_ops && icsk->cong_ops->cong_control))
            tcp_pacing_rate_update(sk);
        tp->last_data_sent_jiffies = u32(jiffies);
        tcp_initialize_rcv_mss(sk);
        tcp_fastpath_set(tp, tp->snd_window);
        break;
    case TCP_ST_FIN_WAIT1:
        if (tp->fastopen_req_sock)
            tcp_fastopen_synrecv_done(sk);
        // All that was written is acknowledged, and the FIN holds the last number, so the peer has
        // it.
        if (tp->snd_unacked == tp->snd_write_end) {
            int r = tcp_fin_wait1_acked(sk, skb);
            if (r >= 0)
                return r;
        }
        break;
    case TCP_ST_CLOSING:
        if (tp->snd_unacked == tp->snd_write_end) {
            tcp_time_wait(sk, TCP_ST_TIME_WAIT, TCP_TIMEWAIT_LEN);
            tcp_drop(sk, skb);
            return 0;
        }
        break;
    case TCP_ST_LAST_ACK:
        if (tp->snd_unacked == tp->snd_write_end) {
            tcpm_save_on_close(sk);
            tcp_done(sk);
            tcp_drop(sk, skb);
            return 0;
        }
        break;
    }

    // Runs before `tcp_data_accept`, which takes over the buffer.
    tcp_urgent_check(sk, skb, tcp_hdr(skb));

    // The state is read again because the ACK may have moved it, for instance from SYN-RECV to
    // ESTABLISHED, whose first data is then accepted right here.
    switch (sk->sk_state) {
    case TCP_ST_CLOSE_WAIT:
    case TCP_ST_CLOSING:
    case TCP_ST_LAST_ACK:
        // An old segment brings nothing new after the peer's FIN and is dropped below; one at or
        // beyond `rcv_next` is checked for data.
        if (!seq_before(cb->seq_start, tp->rcv_next))
            break;
        [[fallthrough]];
    case TCP_ST_FIN_WAIT1:
    case TCP_ST_FIN_WAIT2: {
        u32 data_end = cb->seq_end - ((fl & TCPHDR_FIN) ? 1 : 0);
        // New data after the receive side was shut has no reader. The connection ends and the peer
        // is told by a reset, so it does not believe the data delivered.
        if ((sk->sk_shutdown & RCV_SHUTDOWN) && cb->seq_start != cb->seq_end &&
            seq_after(data_end, tp->rcv_next)) {
            tcp_ext_count(sock_net(sk), TCPX_TCPAbortOnData);
            tcp_rst_received(sk);
            return 1;
        }
    }
        [[fallthrough]];
    case TCP_ST_ESTABLISHED:
        tcp_data_accept(sk, skb);
        queued = true;
        break;
    }

    // Accepting the data may have processed a FIN and closed the socket, and then there is nothing
    // left to send.
    if (sk->sk_state != TCP_ST_CLOSE)
        tcp_send_pending_and_ack(sk);
    if (!queued)
        tcp_drop(sk, skb);
    return 0;
}

}  // namespace varnu
