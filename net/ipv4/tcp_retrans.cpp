// Resending data that is already on the retransmission queue: one buffer on request (the
// retransmission timer, loss recovery, a tail loss probe), the walk that resends every
// segment marked lost while the congestion window allows, the merging of small neighbours
// when they go again, and the tail loss probe itself.
//
// Every path runs under the socket lock (the owner, or softirq context with the spin lock
// and no owner). A failure leaves the buffer on the queue with its tags unchanged except
// SEG_EVER_RETRANS; the callers retry later.
#include <net/tcp.h>

#include <net/net_namespace.h>
#include <net/snmp.h>

#include <varnu/bug.h>
#include <varnu/math64.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

// Headroom of the private copy made for a buffer whose data the device could not take as is.
constexpr unsigned RETRANS_COPY_HEADROOM = 320;

u32 window_end(const tcp_sock* tp) { return tp->snd_unacked + tp->snd_window; }

// The transmit loop's test of the peer's window for a buffer's first `mss` bytes.
bool fits_peer_window(const tcp_sock* tp, const skbuff* skb, unsigned mss)
{
    const tcp_seg_cb* cb = TCP_SKB_CB(skb);
    u32 end = skb->len > mss ? cb->seq_start + mss : cb->seq_end;
    return !seq_after(end, window_end(tp));
}

// The transmit loop's per-buffer segment budget: about a millisecond of data at the pacing
// rate, at least the minimum TSO segments, within the device's GSO limits.
unsigned seg_budget(sock* sk, unsigned mss)
{
    u32 bytes = min<u32>(sk->sk_pacing_rate >> sk->sk_pacing_shift, sk->sk_gso_max_size - 1 - MAX_TCP_HEADER_ROOM);
    const tcp_congestion_ops* ca = inet_csk(sk)->cong_ops;
    u32 min_tso = ca && ca->min_tso_segs ? ca->min_tso_segs(sk)
                                          : u32(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_min_tso_segs));
    u32 segs = max(mss ? bytes / mss : 0, min_tso);
    return min<u32>(segs, sk->sk_gso_max_segs);
}

// A queued buffer that leaves the retransmission queue for good: its memory goes back to the
// socket and the writer learns that queued memory shrank.
void rtx_queue_unlink_and_free(sock* sk, skbuff* skb)
{
    list_unlink_init(&skb->tcp_tsorted_link);
    rb_erase(skb_rbnode(skb), &sk->tcp_rtx_queue);
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    sk->sk_wmem_queued -= s32(skb->true_size);
    sk_mem_uncharge(sk, int(skb->true_size));
    skb->tcp_tsorted_link = {nullptr, nullptr};  // no route, no destructor
    __kfree_skb(skb);
}

// A neighbour may be merged into a retransmitted buffer only while it is one whole segment
// that nobody else reads and the peer has not SACKed.
bool may_merge(const skbuff* skb)
{
    if (tcp_skb_pcount(skb) > 1)
        return false;
    if (skb_cloned(skb))
        return false;
    return !(TCP_SKB_CB(skb)->sack_tags & SEG_SACKED);
}

// Moves the next buffer's bytes and sequence space into `to` and frees it: false when the
// bytes could not be moved.
bool merge_next(sock* sk, skbuff* to, skbuff* next)
{
    tcp_sock* tp = tcp_sk(sk);
    BUG_ON(tcp_skb_pcount(to) != 1 || tcp_skb_pcount(next) != 1);

    u32 next_len = next->len;
    if (next_len) {
        if (!skb_is_nonlinear(to) && next_len <= skb_tailroom(to)) {
            if (skb_copy_bits(next, 0, skb_put(to, next_len), int(next_len)))
                return false;
        } else if (!tcp_skb_shift_checked(to, next, 1, next_len)) {
            return false;
        }
    }

    if (next == tp->sack_highest)
        tp->sack_highest = to;
    tcp_seg_cb* tcb = TCP_SKB_CB(to);
    const tcp_seg_cb* ncb = TCP_SKB_CB(next);
    tcb->seq_end = ncb->seq_end;
    tcb->hdr_flags |= ncb->hdr_flags;  // PSH and FIN move over
    tcb->sack_tags |= ncb->sack_tags & SEG_EVER_RETRANS;
    tcb->end_of_record = ncb->end_of_record;

    tp->lost_hint = nullptr;
    if (tp->retrans_hint == next)
        tp->retrans_hint = to;

    tcp_seg_count_adjust(sk, next, tcp_skb_pcount(next));
    tcp_merge_tx_tstamp(to, next);
    rtx_queue_unlink_and_free(sk, next);
    return true;
}

// Merges the buffers after `to` into it while they fit in `space` bytes and the window.
void merge_on_retrans(sock* sk, skbuff* to, int space)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_retrans_collapse))
        return;
    if (TCP_SKB_CB(to)->hdr_flags & TCPHDR_SYN)
        return;

    skbuff* skb = to;
    while (skb) {
        skbuff* next = tcp_rtx_next(skb);
        if (!may_merge(skb) || TCP_SKB_CB(to)->end_of_record)
            break;
        space -= int(skb->len);
        if (skb != to) {
            if (space < 0 || seq_after(TCP_SKB_CB(skb)->seq_end, window_end(tp)))
                break;
            if (!merge_next(sk, to, skb))
                break;
        }
        skb = next;
    }
}

}  // namespace

bool tcp_seg_in_host_queue(const sock* sk, const skbuff* skb)
{
    if (skb->fclone_state != FCLONE_PRIMARY)
        return false;
    const skbuff_fclone_pair* pair = container_of(skb, &skbuff_fclone_pair::primary);
    if (atomic_read(&pair->pair_refs) >= 2 && READ_ONCE(pair->companion.sk) == sk) {
        tcp_ext_count(sock_net(sk), TCPX_TCPSpuriousRtxHostQueues);
        return true;
    }
    return false;
}

int tcp_retrans_one(sock* sk, skbuff* skb, int segs)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* net = sock_net(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);

    // Whatever the probe would have told us is lost in the retransmission.
    if (icsk->mtup_probe_size)
        icsk->mtup_probe_size = 0;

    // A quarter of headroom stays for the copies and tunnels below us.
    s64 queued = sk->sk_wmem_queued;
    if (s64(refcount_read(&sk->sk_wmem_alloc)) > min<s64>(queued + (queued >> 2), sk->sk_sndbuf))
        return -EAGAIN;

    if (tcp_seg_in_host_queue(sk, skb))
        return -EBUSY;

    if (seq_before(cb->seq_start, tp->snd_unacked)) {
        if (WARN_ON_ONCE(seq_before(cb->seq_end, tp->snd_unacked)))
            return -EINVAL;
        if (tcp_trim_acked_head(sk, skb, tp->snd_unacked - cb->seq_start))
            return -ENOMEM;
    }

    if (icsk->af_ops->rebuild_header(sk))
        return -EHOSTUNREACH;

    unsigned cur_mss = tcp_send_mss_now(sk);

    // The peer shrank its window: only the segment at its left edge still goes (and probes
    // the zero window).
    if (!seq_before(cb->seq_start, window_end(tp)) && cb->seq_start != tp->snd_unacked)
        return -EAGAIN;

    unsigned len = cur_mss * unsigned(segs);
    if (skb->len > len) {
        if (tcp_split_seg(sk, TCP_FRAG_IN_RTX_QUEUE, skb, len, cur_mss, GFP_ATOMIC))
            return -ENOMEM;
    } else {
        if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
            return -ENOMEM;
        // Counted again whatever the count was: a single segment sent before the path
        // narrowed may now be longer than one MSS, and must go as several.
        int before_count = tcp_skb_pcount(skb);
        tcp_seg_count_set(skb, cur_mss);
        int diff = before_count - tcp_skb_pcount(skb);
        if (diff)
            tcp_seg_count_adjust(sk, skb, diff);
        if (skb->len < cur_mss)
            merge_on_retrans(sk, skb, int(cur_mss));
    }

    // RFC 3168 6.1.1.1: a retransmitted SYN falls back to no ECN.
    constexpr u8 syn_ecn = TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR;
    if ((cb->hdr_flags & syn_ecn) == syn_ecn && READ_ONCE(net->ipv4.sysctl_tcp_ecn_fallback))
        cb->hdr_flags &= u8(~(TCPHDR_ECE | TCPHDR_CWR));

    unsigned sent_segs = unsigned(tcp_skb_pcount(skb));
    tcp_count_add(net, TCP_CNT_RETRANS_SEGS, sent_segs);
    if (cb->hdr_flags & TCPHDR_SYN)
        tcp_ext_count(net, TCPX_TCPSynRetrans);
    tp->stat_retrans_total += sent_segs;
    tp->stat_bytes_retrans += skb->len;

    int err;
    if ((reinterpret_cast<uintptr_t>(skb->data) & 3) || skb_headroom(skb) >= 0xFFFF) {
        // The device needs aligned data and a headroom its 16-bit fields can describe: send
        // a private copy, leaving the queued buffer as it is.
        // The copy must not take the queue link for a route and a destructor.
        list_head link = skb->tcp_tsorted_link;
        skb->tcp_tsorted_link = {nullptr, nullptr};
        skbuff* copy = __pskb_copy_fclone(skb, RETRANS_COPY_HEADROOM, GFP_ATOMIC, false);
        skb->tcp_tsorted_link = link;
        err = copy ? tcp_xmit_seg(sk, copy, 0, GFP_ATOMIC, tp->rcv_next) : -ENOBUFS;
        if (!err) {
            tcp_pace_after_send(sk, skb, tp->next_departure_ns);
            tcp_rate_on_send(sk, skb);
        }
    } else {
        err = tcp_xmit_seg(sk, skb, 1, GFP_ATOMIC, tp->rcv_next);
    }

    // No RTT sample may come from a send that may never have happened.
    cb->sack_tags |= SEG_EVER_RETRANS;

    if (tp->sock_ops_cb_mask & TCP_SOCK_OPS_RETRANS_CB_FLAG)
        tcp_sock_ops_event(sk, TCP_SOCK_OPS_RETRANS_CB, cb->seq_start, sent_segs, u32(err));

    if (err && err != -EBUSY)
        tcp_ext_count_add(net, TCPX_TCPRetransFail, sent_segs);
    return err;
}

int tcp_retrans_seg(sock* sk, skbuff* skb, int segs)
{
    tcp_sock* tp = tcp_sk(sk);
    int err = tcp_retrans_one(sk, skb, segs);
    if (!err) {
        TCP_SKB_CB(skb)->sack_tags |= SEG_RETRANS | SEG_REPAIRED | SEG_EVER_RETRANS;
        tp->segs_retrans_out += u32(tcp_skb_pcount(skb));
    }
    if (!tp->retrans_first_time)
        tp->retrans_first_time = u32(div_u64(skb->stamp, NSEC_PER_MSEC));
    if (tp->undo_retrans_left < 0)
        tp->undo_retrans_left = 0;
    tp->undo_retrans_left += tcp_skb_pcount(skb);
    return err;
}

namespace {

// Resends segments marked lost, from where the last walk stopped, while the window allows.
void tcp_retrans_queue_walk(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    skbuff* head = tcp_rtx_queue_head(sk);
    if (!head)
        return;

    unsigned max_segs = seg_budget(sk, tcp_send_mss_now(sk));
    skbuff* hole = nullptr;
    for (skbuff* skb = tp->retrans_hint ? tp->retrans_hint : head; skb; skb = tcp_rtx_next(skb)) {
        if (sk->sk_pacing_status == SK_PACING_BY_TCP && tcp_pace_wait(sk))
            break;
        if (!hole)
            tp->retrans_hint = skb;

        s32 segs = s32(tp->cong_window) - s32(tcp_packets_in_flight(tp));
        if (segs <= 0)
            break;
        segs = min<s32>(segs, s32(max_segs));
        u8 sacked = TCP_SKB_CB(skb)->sack_tags;

        if (tp->segs_retrans_out >= tp->segs_lost_out)
            break;
        if (!(sacked & SEG_LOST)) {
            if (!hole && !(sacked & (SEG_RETRANS | SEG_SACKED)))
                hole = skb;
            continue;
        }
        tcp_ext_counter counter = icsk->cong_state == CA_LOSS ? TCPX_TCPSlowStartRetrans : TCPX_TCPFastRetrans;

        if (sacked & (SEG_SACKED | SEG_RETRANS))
            continue;
        if (tcp_smallq_over_limit(sk, skb->true_size, 1))
            break;
        if (tcp_retrans_seg(sk, skb, segs))
            break;

        unsigned pcount = unsigned(tcp_skb_pcount(skb));
        tcp_ext_count_add(sock_net(sk), counter, pcount);
        if (tcp_in_window_reduction(sk))
            tp->prr_sent_segs += pcount;

        if (skb == head && icsk->pending_event != TCP_EVENT_REORDER)
            tcp_xmit_timer_arm_paced(sk, TCP_EVENT_RETRANS, icsk->rto_jiffies, TCP_RTO_MAX, skb);
    }
}

}  // namespace

void tcp_retrans_queue_xmit(sock* sk)
{
    if (!tcp_sk(sk)->segs_in_flight)
        return;
    tcp_retrans_queue_walk(sk);
}

void tcp_send_tail_probe(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    int mss = int(tcp_send_mss_now(sk));
    skbuff* skb;
    int pcount;

    if (tp->tail_probe_seq)
        goto rearm;  // one probe outstanding at a time
    tp->tail_probe_was_rtx = 0;

    skb = tcp_send_head(sk);
    if (skb && fits_peer_window(tp, skb, unsigned(mss))) {
        u32 before_probe = tp->segs_in_flight;
        (void)tcp_xmit_queue(sk, unsigned(mss), NAGLE_OFF, 2, GFP_ATOMIC);
        if (tp->segs_in_flight > before_probe)
            goto probe_sent;
        goto rearm;
    }

    skb = tcp_rtx_queue_tail(sk);
    if (!skb) {
        WARN_ONCE(tp->segs_in_flight, "invalid inflight: %u state %u cwnd %u mss %d\n", tp->segs_in_flight,
                  unsigned(sk->sk_state), tp->cong_window, mss);
        icsk->pending_event = 0;
        return;
    }
    if (tp->tail_probe_seq || tcp_seg_in_host_queue(sk, skb))
        goto rearm;

    pcount = tcp_skb_pcount(skb);
    if (WARN_ON_ONCE(!pcount))
        goto rearm;
    if (pcount > 1 && skb->len > unsigned(pcount - 1) * unsigned(mss)) {
        // Probe with the last MSS only.
        if (tcp_split_seg(sk, TCP_FRAG_IN_RTX_QUEUE, skb, unsigned(pcount - 1) * unsigned(mss), unsigned(mss), GFP_ATOMIC))
            goto rearm;
        skb = tcp_rtx_next(skb);
    }
    if (WARN_ON_ONCE(!skb || !tcp_skb_pcount(skb)))
        goto rearm;
    if (tcp_retrans_one(sk, skb, 1))
        goto rearm;
    tp->tail_probe_was_rtx = 1;

probe_sent:
    tp->tail_probe_seq = tp->snd_next;
    tcp_ext_count(sock_net(sk), TCPX_TCPLossProbes);
    // The re-arm below counts the RTO from now.
    icsk->pending_event = 0;
rearm:
    if (tp->fastopen_req_sock)
        return;
    if (!tp->segs_in_flight)
        icsk->pending_event = 0;
    else
        tcp_retransmit_timer_rearm(sk);
}

}  // namespace varnu
