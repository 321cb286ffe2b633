// The TCP transmit engine: the option layout, the one primitive through which every segment
// leaves (`tcp_xmit_seg`), and the write-queue loop that decides what may leave now, with the
// chronographs and congestion-window validation around it.
//
// Everything runs under the socket lock (owner or softirq with the spin lock held).
#include <net/tcp.h>
#include "tcp_out_private.h"
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/jiffies.h>
#include <varnu/netdev_path.h>
#include <varnu/kernel.h>
#include <varnu/panic.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/byteorder.h>

namespace varnu {

namespace {

// Limit on the send memory still outstanding when tcp_xmit_seg decides whether a segment may
// change its transmit queue.
constexpr u32 ONE_BYTE_BUFFER_SIZE = 449;
constexpr u8 ECN_ECT0 = 2;
constexpr u8 ECN_TOS_MASK = 3;
constexpr u16 FO_EXP_MAGIC = 0xF989;
constexpr u8 OPT_KIND_FASTOPEN = 34;
constexpr u8 OPT_KIND_EXP = 254;
constexpr u32 GSO_TCP_ECN = 0x4;
// In jiffies, because ack_ato is compared with differences of jiffies in data_sent_event.
constexpr u32 ACK_ATO_MIN = 10;
u32 ms_of_ns(u64 ns) { return u32(ns_to_ms(ns)); }

// Length before padding: kind and length take 2 bytes, and the experimental form adds a 2-byte
// magic. An 8-byte cookie gives 10 or 12. An empty one, which asks the server for a cookie, gives
// 2 or 4. cookie_len must not be negative here; callers test that first and round the result up to
// 4.
unsigned fastopen_option_len(const tfo_cookie* c)
{
    return unsigned(c->cookie_len) + (c->cookie_exp ? 4 : 2);
}

// Estimate of the segments still in the network: 10 sent, 2 SACKed, 3 lost and 1 retransmitted
// give 6. The arithmetic is unsigned, so counters that disagree would wrap to a huge value and
// shut the congestion window.
u32 in_flight(const tcp_sock* tp)
{
    return tp->segs_in_flight - tp->segs_sacked_out - tp->segs_lost_out + tp->segs_retrans_out;
}

// SYN options of an active open; the option bytes.
unsigned syn_options(sock* sk, skbuff* skb, tcp_opt_set* opts)
{
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* net = sock_net(sk);
    unsigned remaining = TCP_OPTION_ROOM;

    unsigned mss = tp->advertised_mss;
    if (dst* d = sk->sk_dst_cache) {
        // The route can only lower the advertised MSS, and zero means it has no say. The lower
        // value is also stored in the socket, so later readers agree with what the SYN announced.
        u32 metric = tcp_route_metric(d, TCP_METRIC_ADVMSS);
        if (metric && metric < mss) {
            mss = metric;
            tp->advertised_mss = u16(metric);
        }
    }
    opts->mss = u16(mss);
    remaining -= 4;

    // The option is 10 bytes but is budgeted as 12. The two spare bytes hold either SACK-permitted
    // or two NOPs, which is why SACK costs 4 bytes below only when there is no timestamp.
    if (net->ipv4.sysctl_tcp_timestamps) {
        opts->options |= OPT_TSTAMP;
        opts->tsval = ms_of_ns(skb->stamp) + tp->tsval_offset;
        opts->tsecr = tp->peer_opts.ts_recent_val;
        remaining -= 12;
    }
    if (net->ipv4.sysctl_tcp_window_scaling) {
        opts->options |= OPT_WSCALE;
        opts->ws = u8(tp->peer_opts.wscale_own);
        remaining -= 4;
    }
    if (net->ipv4.sysctl_tcp_sack) {
        opts->options |= OPT_SACK_PERM;
        if (!(opts->options & OPT_TSTAMP))
            remaining -= 4;
    }
    // A negative length means no Fast Open option, while zero still sends one as a cookie request.
    // With MSS, timestamp and window scale present 20 bytes remain, so a 16-byte cookie (18,
    // padded to 20) just fits. A cookie that does not fit is left out and the SYN goes without it.
    if (tcp_fastopen_send* fo = tp->fastopen_send; fo && fo->cookie.cookie_len >= 0) {
        unsigned need = round_up(fastopen_option_len(&fo->cookie), 4u);
        if (need <= remaining) {
            opts->fastopen_cookie = &fo->cookie;
            opts->options |= OPT_FO_COOKIE;
            remaining -= need;
            tp->syn_carried_fastopen = 1;
            tp->syn_carried_fastopen_exp = fo->cookie.cookie_exp ? 1 : 0;
        }
    }
    return TCP_OPTION_ROOM - remaining;
}

// ECN marks of a non-SYN segment: ECT(0) on new data and CWR once, plain TOS elsewhere.
void ecn_send(sock* sk, skbuff* skb, u8* th_flags, unsigned header_len)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!(tp->ecn_bits & ECN_ENABLED))
        return;
    inet_sock* inet = inet_sk(sk);
    // New data is told from a retransmission by snd_next, which the write loop advances only after
    // tcp_xmit_seg has returned. Advancing it earlier would make every first transmission look
    // like a repeat and lose its ECT mark.
    if (skb->len != header_len && !seq_before(TCP_SKB_CB(skb)->seq_start, tp->snd_next)) {
        inet->tos = u8((inet->tos & ~ECN_TOS_MASK) | ECN_ECT0);
        if (tp->ecn_bits & ECN_CWR_QUEUED) {
            tp->ecn_bits &= u8(~ECN_CWR_QUEUED);
            *th_flags |= TCPHDR_CWR;
            // Tells segmentation that the header carries CWR, which belongs on the first resulting
            // segment only.
            skb_shinfo(skb)->gso_type |= GSO_TCP_ECN;
        }
    } else if (!tcp_out_ca_wants_ecn(sk)) {
        inet->tos &= u8(~ECN_TOS_MASK);
    }
    if (tp->ecn_bits & ECN_CWR_DEMANDED)
        *th_flags |= TCPHDR_ECE;
}

// Runs for each outgoing segment with the ACK flag, data or not, since both acknowledge. `segs` is
// the GSO count, so a large packet uses up several quick ACKs.
void ack_sent_event(sock* sk, u32 ack, unsigned segs)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    // The first three held-back ACKs are not counted as compressed: a count of 10 adds 7 to the
    // statistic and is put back to 3. The timer is cancelled because this segment already carries
    // the news.
    if (tp->sack_compress_count > 3) {
        tcp_ext_count_add(sock_net(sk), TCPX_TCPAckCompressed, tp->sack_compress_count - 3u);
        tp->sack_compress_count = 3;
        tcp_hrtimer_cancel_put(sk, &tp->sack_compress_timer);
    }
    // An ACK for another number than rcv_next (an answer out of turn) leaves the delayed-ACK
    // state alone.
    if (ack != tp->rcv_next)
        return;
    // The quick-ACK budget goes from 5 to 3 after 2 segments. The comparison comes first so that
    // the subtraction cannot go below zero; once the budget is spent, the delay starts again from
    // its minimum.
    if (icsk->ack_quick) {
        if (segs >= icsk->ack_quick) {
            icsk->ack_quick = 0;
            icsk->ack_ato = ACK_ATO_MIN;
        } else {
            icsk->ack_quick = u8(icsk->ack_quick - segs);
        }
    }
    icsk->ack_pending = 0;
    icsk->ack_blocked = 0;
}

void data_sent_event(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    u32 now = u32(jiffies);
    // The write loop adds a segment to the in-flight count only after sending it, so zero here
    // means that transmission starts from an empty network.
    if (in_flight(tp) == 0)
        tcp_out_ca_event(sk, CAEV_TX_START);
    // A reply that follows the peer's data closely: the connection looks interactive.
    if (s32(tp->last_data_sent_jiffies - icsk->ack_last_rcv) < 0 && s32(now - icsk->ack_last_rcv) < s32(icsk->ack_ato)) {
        // Counts once per received burst, because the send time stored below is then no longer
        // older than the last receive. It stops at 255 instead of wrapping.
        if (icsk->ack_pingpong < 255)
            icsk->ack_pingpong++;
    }
    tp->last_data_sent_jiffies = now;
}

}  // namespace

// Writes whole 32-bit words in a fixed order; what it writes must fill exactly the size computed
// by the function that filled `opts`. `tp` is touched only when there are SACK blocks, so a
// SYN-ACK can pass null.
void tcp_write_options_all(u32* ptr, tcp_sock* tp, tcp_opt_set* opts)
{
    u8* area = reinterpret_cast<u8*>(ptr);
    u32 flags = opts->options;
    auto put = [&area](u32 w) {
        put_unaligned_be32(w, area);
        area += 4;
    };
    // Kind 2, length 4 and the value: an MSS of 1460 becomes 0x020405B4. Data segments leave the
    // field zero and skip the option.
    if (opts->mss)
        put(0x02040000u | opts->mss);
    if (flags & OPT_TSTAMP) {
        // SACK-permitted (4, 2) takes the place of the two NOPs that would otherwise align the
        // timestamp (8, 10). Its flag is cleared so that it is not written again below.
        if (flags & OPT_SACK_PERM) {
            put(0x0402080Au);
            flags &= ~OPT_SACK_PERM;
        } else {
            put(0x0101080Au);
        }
        put(opts->tsval);
        put(opts->tsecr);
    }
    if (flags & OPT_SACK_PERM)
        put(0x01010402u);
    if (flags & OPT_WSCALE)
        put(0x01030300u | opts->ws);
    // A due DSACK goes first and shifts the others: three blocks are then dsack_out[0],
    // sack_out[0] and sack_out[1], with an option length of 26. Clearing dsack_due makes it
    // reported once.
    if (opts->num_sack_blocks) {
        bool dsack = tp->peer_opts.dsack_due;
        put(0x01010500u | (2u + 8u * opts->num_sack_blocks));
        for (unsigned i = 0; i < opts->num_sack_blocks; i++) {
            const tcp_sack_range& r = !dsack ? tp->sack_out[i] : i == 0 ? tp->dsack_out[0] : tp->sack_out[i - 1];
            put(r.start_seq);
            put(r.end_seq);
        }
        tp->peer_opts.dsack_due = 0;
    }
    if ((flags & OPT_FO_COOKIE) && opts->fastopen_cookie) {
        const tfo_cookie* c = opts->fastopen_cookie;
        unsigned len = fastopen_option_len(c);
        u8* p = area;
        if (c->cookie_exp) {
            put_unaligned_be32((u32(OPT_KIND_EXP) << 24) | (len << 16) | FO_EXP_MAGIC, p);
            p += 4;
        } else {
            *p++ = OPT_KIND_FASTOPEN;
            *p++ = u8(len);
        }
        memcpy(p, c->cookie_bytes, size_t(c->cookie_len));
        p += c->cookie_len;
        // Two NOPs complete the word: an 8-byte cookie has length 10 and the area advances by 12.
        if ((len & 3) == 2) {
            *p++ = 1;
            *p++ = 1;
        }
        area += round_up(len, 4u);
    }
}

// Sizes the options of a non-SYN segment and fills in their values. `skb` may be null when only
// the size matters; the timestamp value is then zero.
unsigned tcp_data_options_size(sock* sk, skbuff* skb, tcp_opt_set* opts)
{
    tcp_sock* tp = tcp_sk(sk);
    opts->options = 0;
    if (tp->peer_opts.ts_on) {
        opts->options |= OPT_TSTAMP;
        opts->tsval = skb ? ms_of_ns(skb->stamp) + tp->tsval_offset : 0;
        opts->tsecr = tp->peer_opts.ts_recent_val;
    }
    unsigned blocks;
    // With a timestamp (40 - 12 - 4) / 8 allows 3 SACK blocks, which fill all 40 bytes; without
    // one 4 fit.
    unsigned size = tcp_data_option_bytes(tp, &blocks);
    if (blocks)
        opts->num_sack_blocks = u8(blocks);
    return size;
}

// With `clone_it` the caller's buffer stays queued and a copy goes down the stack; without it the
// buffer itself is given away. Returns 0 when sent, a negative error, or a positive code from the
// network layer. The caller moves the queue and snd_next, and only on 0.
int tcp_xmit_seg(sock* sk, skbuff* skb, int clone_it, gfp_t gfp, u32 rcv_next)
{
    BUG_ON(!skb || !TCP_SKB_CB(skb)->gso_count);
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    inet_sock* inet = inet_sk(sk);
    net_namespace* net = sock_net(sk);
    skbuff* oskb = nullptr;

    u64 prior = tp->next_departure_ns;
    // A departure time never moves backwards: it is the later of the pacing deadline and now. The
    // stamp is set before cloning, so the queued buffer and the copy carry the same time.
    tp->next_departure_ns = max(tp->next_departure_ns, tp->clock_cache_ns);
    skb->stamp = tp->next_departure_ns;

    if (clone_it) {
        oskb = skb;
        TCP_SKB_CB(skb)->tx.tx_inflight_bytes = TCP_SKB_CB(skb)->seq_end - tp->snd_unacked;
        list_head saved = tcp_sent_link_set_aside(skb);
        // A buffer that is still cloned has an earlier transmission below using its header room.
        // It gets a private header copy, since writing into the shared room would corrupt that
        // packet.
        skbuff* copy = skb_cloned(skb) ? __pskb_copy_fclone(skb, int(skb_headroom(skb)), gfp, true) : skb_clone(skb, gfp);
        // Restored before the failure test, so that a failed allocation still leaves the queued
        // buffer on the send-time list.
        tcp_sent_link_restore(oskb, saved);
        if (!copy)
            return -ENOBUFS;
        copy->dev = nullptr;
        skb = copy;
    }

    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    tcp_opt_set opts{};
    u8 flags = cb->hdr_flags;
    unsigned opt_size;
    if (flags & TCPHDR_SYN) {
        opt_size = syn_options(sk, skb, &opts);
    } else {
        opt_size = tcp_data_options_size(sk, skb, &opts);
        // A GSO packet always asks the receiver to push; the queued buffer keeps its flags.
        if (cb->gso_count > 1)
            flags |= TCPHDR_PSH;
    }
    unsigned header_len = 20 + opt_size;

    // Read before this segment is charged, so it measures older packets only. With almost nothing
    // outstanding, moving to another transmit queue can hardly reorder the flow.
    skb->hdr.queue_switch_ok = sk_wmem_alloc_get(sk) < s32(ONE_BYTE_BUFFER_SIZE) ? 1 : 0;
    skb->from_reserves = 0;

    skb_push(skb, header_len);
    skb_reset_transport_header(skb);
    // Any earlier owner is released before the socket and destructor are set; the charge to
    // sk_wmem_alloc below is what the new destructor gives back.
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = skb->true_size == TCP_PURE_ACK_SIZE ? __sock_wfree : tcp_tx_buf_free;
    if (sk->sk_txhash) {
        skb->hdr.hash = sk->sk_txhash;
        skb->hdr.hash_l4 = 1;
        skb->hdr.hash_sw = 0;
    }
    refcount_add(skb->true_size, &sk->sk_wmem_alloc);
    skb->hdr.neigh_confirm = sk->sk_dst_pending_confirm ? 1 : 0;

    // Trimmed heads leave the header at any byte offset: it is written bytewise.
    u8* th = skb->data;
    memcpy(th, &inet->source_port, 2);  // both ports are kept in network order
    memcpy(th + 2, &sk->sk_dport, 2);
    put_unaligned_be32(cb->seq_start, th + 4);
    put_unaligned_be32(rcv_next, th + 8);
    // Header length in 32-bit words in the upper four bits: 32 bytes give 8, stored as 0x80.
    th[12] = u8((header_len / 4) << 4);
    th[13] = flags;
    put_unaligned_be16(0, th + 16);
    u16 urg_ptr = 0;
    // The pointer is an offset from this segment's start and has 16 bits. Urgent data ending at
    // 1500 in a segment starting at 1000 gives 500. An end further off is shown as 0xFFFF, but
    // only when that reach passes snd_next.
    if (tp->snd_urg_ptr != tp->snd_unacked && seq_before(cb->seq_start, tp->snd_urg_ptr)) {
        if (seq_before(tp->snd_urg_ptr, cb->seq_start + 0x10000)) {
            urg_ptr = u16(tp->snd_urg_ptr - cb->seq_start);
            th[13] |= TCPHDR_URG;
        } else if (seq_after(cb->seq_start + 0xFFFF, tp->snd_next)) {
            urg_ptr = 0xFFFF;
            th[13] |= TCPHDR_URG;
        }
    }
    put_unaligned_be16(urg_ptr, th + 18);

    tcp_write_options(reinterpret_cast<u32*>(th + 20), tp, &opts);
    // A plain assignment, so it must come before ecn_send, which adds a bit to the same field.
    skb_shinfo(skb)->gso_type = u32(sk->sk_gso_type);
    if (flags & TCPHDR_SYN) {
        // The window of a SYN is not scaled, so it is capped at 65535.
        put_unaligned_be16(u16(min(tp->rcv_window, 65535u)), th + 14);
    } else {
        put_unaligned_be16(tcp_window_to_send(sk), th + 14);
        ecn_send(sk, skb, &th[13], header_len);
    }

    // Comes after the options, window and ECN flags, so that the header is final when its checksum
    // is prepared.
    icsk->af_ops->send_check(sk, skb);

    if (flags & TCPHDR_ACK)
        ack_sent_event(sk, rcv_next, cb->gso_count);
    if (skb->len != header_len) {
        data_sent_event(sk);
        tp->stat_data_segs_sent += cb->gso_count;
        tp->stat_bytes_sent += skb->len - header_len;
    }
    // Retransmitted data is left out of this counter, while segments that take no sequence space
    // are counted. It relies on snd_next not having moved yet.
    if (seq_after(cb->seq_end, tp->snd_next) || cb->seq_start == cb->seq_end)
        tcp_count_add(net, TCP_CNT_OUT_SEGS, cb->gso_count);
    tp->stat_segs_sent += cb->gso_count;

    // `cb` points into the control area, so its last values are taken before the memset clears
    // them.
    skb_shinfo(skb)->gso_segs = u16(cb->gso_count);
    skb_shinfo(skb)->gso_size = cb->gso_mss;
    // The network layer owns the first 24 bytes of the control area from here on.
    memset(skb->control, 0, 24);

    // Delays only the outgoing packet; when it is a clone, the queued buffer keeps its undelayed
    // stamp.
    if (static_branch_unlikely(&tcp_tx_delay_enabled) && tp->tx_delay_us)
        skb->stamp += u64(tp->tx_delay_us) * 1000;

    int err = icsk->af_ops->queue_xmit(sk, skb, &inet->cork.fl);
    // A positive code is congestion on this host, so the window is reduced. NET_XMIT_CN does not
    // mean that this packet was lost and counts as success; any other code makes the write loop
    // keep the segment queued.
    if (err > 0) {
        tcp_enter_cwr(sk);
        if (err == NET_XMIT_CN)
            err = 0;
    }
    if (err == 0 && oskb) {
        tcp_pace_after_send(sk, oskb, prior);
        tcp_rate_on_send(sk, oskb);
    }
    return err;
}
EXPORT_SYMBOL(tcp_xmit_seg);

// ---- The write queue ----

namespace {

// Closes the running period and opens the next. Kind 0 is "none" and has no total, hence the index
// of kind - 1.
void chrono_set(tcp_sock* tp, unsigned kind)
{
    u32 now = u32(jiffies);
    if (tp->chrono_kind > 0)
        tp->chrono_totals[tp->chrono_kind - 1] += now - tp->chrono_since;
    tp->chrono_since = now;
    tp->chrono_kind = kind & 3;
}

bool in_window_reduction(sock* sk)
{
    unsigned s = inet_csk(sk)->cong_state;
    return s == CA_CWR || s == CA_RECOVERY;
}

u32 current_ssthresh(sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (in_window_reduction(sk))
        return tp->slow_start_thresh;
    // Remembers three quarters of the window: 20 segments give 10 + 5 = 15. During a reduction the
    // threshold has already been lowered and is returned as it is.
    return max(tp->slow_start_thresh, (tp->cong_window >> 1) + (tp->cong_window >> 2));
}

u32 initial_cwnd(sock* sk)
{
    u32 w = 0;
    if (dst* d = sk->sk_dst_cache)
        w = tcp_route_metric(d, TCP_METRIC_INITCWND);
    if (!w)
        w = 10;
    return min(w, tcp_sk(sk)->cong_window_clamp);
}

bool urgent_mode(const tcp_sock* tp) { return tp->snd_urg_ptr != tp->snd_unacked; }

// Minshall's rule: a small segment already sent and not yet acknowledged.
bool small_unacked(const tcp_sock* tp)
{
    return seq_after(tp->snd_small_end, tp->snd_unacked) && !seq_after(tp->snd_small_end, tp->snd_next);
}

// Assumes a segment shorter than the MSS; callers check that. Cork holds it unconditionally, plain
// Nagle (0) only behind a small unacknowledged segment, and NAGLE_OFF alone does not hold.
bool nagle_holds(const tcp_sock* tp, unsigned nagle)
{
    return (nagle & NAGLE_CORK) || (!nagle && tp->segs_in_flight && small_unacked(tp));
}

bool nagle_allows(const tcp_sock* tp, const skbuff* skb, unsigned mss, unsigned nagle)
{
    if (nagle & NAGLE_PUSH)
        return true;
    if (urgent_mode(tp) || (TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN))
        return true;
    if (skb->len >= mss)
        return true;
    return !nagle_holds(tp, nagle);
}

bool is_write_tail(sock* sk, const skbuff* skb)
{
    return skb == sk->sk_write_queue.prev;
}

skbuff* send_head(sock* sk)
{
    return skb_list_empty(&sk->sk_write_queue) ? nullptr : sk->sk_write_queue.next;
}

// At most half the window leaves at once, to keep bursts short: a window of 10 with 4 in flight
// gives min(5, 6) = 5. A lone FIN may go even when the window is full.
u32 cwnd_quota(const tcp_sock* tp, const skbuff* skb, u32 count)
{
    if ((TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN) && count == 1)
        return 1;
    u32 f = in_flight(tp);
    if (f >= tp->cong_window)
        return 0;
    return min(max(tp->cong_window / 2, 1u), tp->cong_window - f);
}

// Bytes of the buffer to send now. For a 4500-byte tail, an MSS of 1000, 10 segments allowed and
// 8000 bytes of window, the result is 4500, or 4000 when Nagle holds back the last 500. The result
// may exceed the buffer's length; the caller then does not split.
u32 split_point(sock* sk, const skbuff* skb, unsigned mss, u32 max_segs, unsigned nagle)
{
    const tcp_sock* tp = tcp_sk(sk);
    u32 window = tp->snd_unacked + tp->snd_window - TCP_SKB_CB(skb)->seq_start;
    u32 cap = mss * max_segs;
    if (cap <= window && !is_write_tail(sk, skb))
        return cap;
    u32 needed = min(skb->len, window);
    if (cap <= needed)
        return cap;
    u32 partial = needed % mss;
    if (partial && nagle_holds(tp, nagle))
        return needed - partial;
    return needed;
}

enum class defer_verdict { send, defer, defer_cwnd, defer_rwnd };

defer_verdict tso_should_defer(sock* sk, skbuff* skb, u32 seg_budget)
{
    tcp_sock* tp = tcp_sk(sk);
    unsigned state = inet_csk(sk)->cong_state;
    if (state == CA_RECOVERY || state == CA_LOSS)
        return defer_verdict::send;
    // More than a millisecond has passed since the last departure, so waiting would only add idle
    // time. The difference is signed because pacing may put that departure in the future.
    if (s64(tp->clock_cache_ns - tp->next_departure_ns - 1000000) > 0)
        return defer_verdict::send;
    u32 f = in_flight(tp);
    BUG_ON(TCP_SKB_CB(skb)->gso_count <= 1 || f >= tp->cong_window);
    u32 rwnd_room = tp->snd_unacked + tp->snd_window - TCP_SKB_CB(skb)->seq_start;
    u32 cwnd_room = (tp->cong_window - f) * tp->cur_mss;
    u32 limit = min(rwnd_room, cwnd_room);
    if (limit >= seg_budget * tp->cur_mss)
        return defer_verdict::send;
    if (!is_write_tail(sk, skb) && limit >= skb->len)
        return defer_verdict::send;
    int d = sock_net(sk)->ipv4.sysctl_tcp_tso_win_divisor;
    // With a divisor of 3 and 30 segments of usable window, 10 sendable segments are enough to go
    // now.
    if (d) {
        u32 chunk = min(tp->snd_window, tp->cong_window * tp->cur_mss) / u32(d);
        if (limit >= chunk)
            return defer_verdict::send;
    } else if (limit > 3 * tp->cur_mss) {
        return defer_verdict::send;
    }
    // Deferring counts on an ACK to restart sending, so with nothing outstanding it would stall.
    rb_node* first = rb_first(&sk->tcp_rtx_queue);
    if (!first)
        return defer_verdict::send;
    // rtt_smoothed holds eight times the RTT, so shifting by 4 gives half of it. If the oldest
    // segment left more recently than that, its ACK is too far off to wait for.
    if (s64(tp->clock_cache_ns - rb_to_skb(first)->stamp) < s64((tp->rtt_smoothed >> 4) * 1000ull))
        return defer_verdict::send;
    if (cwnd_room < rwnd_room) {
        if (cwnd_room <= skb->len)
            return defer_verdict::defer_cwnd;
    } else if (rwnd_room <= skb->len) {
        return defer_verdict::defer_rwnd;
    }
    if ((TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN) || TCP_SKB_CB(skb)->end_of_record)
        return defer_verdict::send;
    return defer_verdict::defer;
}

// Application-limited windows shrink toward what was used (RFC 2861).
void cwnd_application_limited(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    // The window decays only if the application was what held sending back; a full send buffer is
    // another cause. From 40 segments with 10 used it falls to 25, and the threshold keeps at
    // least 30 for the way back.
    if (inet_csk(sk)->cong_state == CA_OPEN && sk->sk_socket && !test_bit(SOCKWQ_NOSPACE_BIT, &sk->sk_socket->flags)) {
        u32 used = max(tp->cong_window_used, initial_cwnd(sk));
        if (used < tp->cong_window) {
            tp->slow_start_thresh = current_ssthresh(sk);
            tp->cong_window = (tp->cong_window + used) >> 1;
        }
        tp->cong_window_used = 0;
    }
    tp->cong_window_jiffies = u32(jiffies);
}

void cwnd_validate(sock* sk, bool window_limited)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!seq_before(tp->snd_unacked, tp->segs_in_flight_max_seq) || tp->segs_in_flight > tp->segs_in_flight_max ||
        window_limited) {
        tp->segs_in_flight_max = tp->segs_in_flight;
        tp->cong_window_bound = window_limited ? 1 : 0;
        tp->segs_in_flight_max_seq = tp->snd_next;
    }
    // In slow start the window counts as used when more than half of it was in flight: 20 segments
    // need at least 11.
    bool fully_used = tp->cong_window < tp->slow_start_thresh ? tp->cong_window < 2 * tp->segs_in_flight_max
                                                               : tp->cong_window_bound;
    if (fully_used) {
        tp->cong_window_used = 0;
        tp->cong_window_jiffies = u32(jiffies);
        return;
    }
    tp->cong_window_used = max(tp->cong_window_used, tp->segs_in_flight);
    const tcp_congestion_ops* ca = inet_csk(sk)->cong_ops;
    if (sock_net(sk)->ipv4.sysctl_tcp_slow_start_after_idle &&
        s32(u32(jiffies) - tp->cong_window_jiffies) >= s32(inet_csk(sk)->rto_jiffies) && !(ca && ca->cong_control))
        cwnd_application_limited(sk);
    if (skb_list_empty(&sk->sk_write_queue) && sk->sk_socket && test_bit(SOCKWQ_NOSPACE_BIT, &sk->sk_socket->flags) &&
        ((1u << sk->sk_state) & ((1u << TCP_ST_ESTABLISHED) | (1u << TCP_ST_CLOSE_WAIT))))
        tcp_chrono_begin(sk, TCP_CHRONO_SNDBUF_LIMITED);
}

// Segments per burst: what the pacing rate sends in one 2^-shift second slice, but not fewer than
// the minimum, so that slow flows still batch. The device's segment limit is applied last and wins
// over that minimum.
u32 tso_segs_budget(sock* sk, unsigned mss)
{
    u32 rate = sk->sk_pacing_rate;
    u32 bytes = min(rate >> sk->sk_pacing_shift, sk->sk_gso_max_size - 1 - MAX_TCP_HEADER_ROOM);
    const tcp_congestion_ops* ca = inet_csk(sk)->cong_ops;
    u32 min_tso = ca && ca->min_tso_segs ? ca->min_tso_segs(sk) : u32(sock_net(sk)->ipv4.sysctl_tcp_min_tso_segs);
    u32 segs = max(bytes / mss, min_tso);
    return min(segs, u32(sk->sk_gso_max_segs));
}

// Repair mode on the send queue: the data counts as sent without leaving.
void repair_mark_sent(sock* sk, skbuff* skb, unsigned mss)
{
    tcp_sock* tp = tcp_sk(sk);
    tp->next_departure_ns = tp->clock_cache_ns;
    skb->stamp = tp->clock_cache_ns;
    list_head* link = tcp_sent_link(skb);
    if (link->next)
        list_unlink(link);
    list_push_back(link, &tp->sent_time_order);
    tcp_seg_count_set(skb, mss);
}

}  // namespace

void tcp_chrono_begin(sock* sk, tcp_chrono kind)
{
    tcp_sock* tp = tcp_sk(sk);
    if (kind > tp->chrono_kind)
        chrono_set(tp, kind);
}

// With both queues empty the clock stops altogether; otherwise only the kind now running can be
// ended, and its time passes to BUSY.
void tcp_chrono_end(sock* sk, tcp_chrono kind)
{
    tcp_sock* tp = tcp_sk(sk);
    if (skb_list_empty(&sk->sk_write_queue) && rb_empty_root(&sk->tcp_rtx_queue))
        chrono_set(tp, TCP_CHRONO_NONE);
    else if (kind == tp->chrono_kind)
        chrono_set(tp, TCP_CHRONO_BUSY);
}

namespace {

// Moves a sent buffer to the retransmission queue; true when the retransmission timer is
// due to be armed for it (the first segment in flight, or new data behind a tail probe).
bool move_to_rtx_queue(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    u32 prior = tp->segs_in_flight;
    bool rearm = false;
    tp->snd_next = TCP_SKB_CB(skb)->seq_end;
    skb_unlink(skb, &sk->sk_write_queue);
    tcp_rb_insert(&sk->tcp_rtx_queue, skb);
    if (!tp->sack_highest)
        tp->sack_highest = skb;
    tp->segs_in_flight += TCP_SKB_CB(skb)->gso_count;
    if (prior == 0 || icsk->pending_event == TCP_EVENT_TAIL_PROBE) {
        // While a passive Fast Open request is pending, the timer serves its SYN-ACK and must be
        // left alone.
        if (!tp->fastopen_req_sock) {
            if (!tp->segs_in_flight)
                icsk->pending_event = 0;
            else
                rearm = true;
        }
    }
    tcp_ext_count_add(sock_net(sk), TCPX_TCPOrigDataSent, TCP_SKB_CB(skb)->gso_count);
    return rearm;
}

}  // namespace

void tcp_new_data_sent(sock* sk, skbuff* skb)
{
    if (move_to_rtx_queue(sk, skb))
        tcp_retransmit_timer_rearm(sk);
}

// Sends from the head of the queue until a limit stops it. Returns true only when nothing is in
// flight but data waits: no ACK will then restart sending, so the caller must see to a probe
// timer. A nonzero `single_push` sends at most one buffer and skips MTU probing and deferral.
bool tcp_xmit_queue(sock* sk, unsigned mss, int nonagle, int single_push, gfp_t gfp)
{
    tcp_sock* tp = tcp_sk(sk);
    unsigned nagle = unsigned(nonagle);
    u32 sent = 0;
    bool rwnd_limited = false;
    bool window_limited = false;

    tcp_clock_refresh(sk);
    if (!single_push) {
        int r = tcp_mtu_probe_try(sk);
        if (r == 0)
            return false;
        if (r > 0)
            sent = 1;
    }
    u32 seg_budget = tso_segs_budget(sk, mss);
    // The retransmission timer that a sent segment calls for is armed once, after the loop,
    // and only when no tail probe takes the same timer: arming it and re-arming it at once
    // for the probe's earlier deadline would leave the same state.
    bool rearm = false;

    while (skbuff* skb = send_head(sk)) {
        if (tp->repair_on && tp->repair_queue_sel == TCP_REPAIR_SEND_QUEUE) {
            repair_mark_sent(sk, skb, mss);
            goto sent_one;
        }
        {
            if (sk->sk_pacing_status == SK_PACING_TCP && tcp_pace_wait(sk))
                break;
            u32 count = tcp_seg_count_init(skb, mss);
            BUG_ON(!count);
            u32 quota = cwnd_quota(tp, skb, count);
            if (!quota) {
                if (single_push != TCP_PUSH_TAIL_PROBE)
                    break;
                // A tail probe may exceed the congestion window by one segment, since it goes out
                // to draw an ACK.
                quota = 1;
            }
            // Only the first MSS has to fit the peer's window; split_point trims the rest.
            u32 end = skb->len > mss ? TCP_SKB_CB(skb)->seq_start + mss : TCP_SKB_CB(skb)->seq_end;
            if (seq_after(end, tp->snd_unacked + tp->snd_window)) {
                rwnd_limited = true;
                break;
            }
            if (count == 1) {
                // Only the tail can still grow, so buffers before it are not held for Nagle.
                if (!nagle_allows(tp, skb, mss, is_write_tail(sk, skb) ? nagle : NAGLE_PUSH))
                    break;
            } else if (!single_push) {
                defer_verdict v = tso_should_defer(sk, skb, seg_budget);
                if (v == defer_verdict::defer_cwnd)
                    window_limited = true;
                if (v == defer_verdict::defer_rwnd)
                    rwnd_limited = true;
                if (v != defer_verdict::send)
                    break;
            }
            u32 limit = mss;
            // In urgent mode one MSS goes at a time, because the urgent pointer is relative to
            // each segment's own start.
            if (count > 1 && !urgent_mode(tp))
                limit = split_point(sk, skb, mss, min(quota, seg_budget), nagle);
            if (skb->len > limit) {
                int err = skb_headlen(skb) == 0 ? tcp_split_paged(sk, skb, limit, mss, gfp)
                                                : tcp_split_seg(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, limit, mss, gfp);
                if (err)
                    break;
            }
            if (tcp_smallq_over_limit(sk, skb->true_size, 0))
                break;
            // An empty buffer has nothing to send yet. A bare FIN passes, as it takes one sequence
            // number.
            if (TCP_SKB_CB(skb)->seq_end == TCP_SKB_CB(skb)->seq_start)
                break;
            if (tcp_xmit_seg(sk, skb, true, gfp, tp->rcv_next))
                break;
        }
    sent_one:
        rearm |= move_to_rtx_queue(sk, skb);
        // Remembers a short last segment for small_unacked: 2500 bytes in 3 segments of 1000
        // qualify.
        if (skb->len < TCP_SKB_CB(skb)->gso_count * mss)
            tp->snd_small_end = TCP_SKB_CB(skb)->seq_end;
        sent += TCP_SKB_CB(skb)->gso_count;
        if (single_push)
            break;
    }

    if (rwnd_limited)
        tcp_chrono_begin(sk, TCP_CHRONO_RWND_LIMITED);
    else
        tcp_chrono_end(sk, TCP_CHRONO_RWND_LIMITED);

    window_limited |= in_flight(tp) >= tp->cong_window;
    if (sent || window_limited)
        cwnd_validate(sk, window_limited);
    if (sent) {
        if (in_window_reduction(sk))
            tp->prr_sent_segs += sent;
        bool probe = single_push != TCP_PUSH_TAIL_PROBE && tcp_arm_tail_probe(sk, false);
        if (rearm && !probe)
            tcp_retransmit_timer_rearm(sk);
        return false;
    }
    return tp->segs_in_flight == 0 && !skb_list_empty(&sk->sk_write_queue);
}

void tcp_push_pending(sock* sk, unsigned mss, int nagle)
{
    if (sk->sk_state == TCP_ST_CLOSE)
        return;
    // Only the memory-reserve bit of the socket's flags is kept, as this may run where sleeping is
    // not allowed.
    gfp_t gfp = GFP_ATOMIC | (sk->sk_allocation & __GFP_MEMALLOC);
    if (tcp_xmit_queue(sk, mss, nagle, 0, gfp))
        tcp_probe_timer_check(sk);
}

void tcp_push_single(sock* sk, unsigned mss)
{
    skbuff* skb = send_head(sk);
    BUG_ON(!skb || skb->len < mss);
    (void)tcp_xmit_queue(sk, mss, NAGLE_PUSH, TCP_PUSH_ONE, sk->sk_allocation);
}

// Halves the window for each full RTO of idle time, down to the initial window. With delta 1000,
// RTO 250, a window of 40 and a floor of 10 it goes 20, then 10. The threshold is taken first,
// while the old window is still known.
void tcp_idle_cwnd_restart(sock* sk, s32 delta)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 restart = initial_cwnd(sk);
    u32 cwnd = tp->cong_window;
    tcp_out_ca_event(sk, CAEV_CWND_RESTART);
    tp->slow_start_thresh = current_ssthresh(sk);
    restart = min(restart, cwnd);
    s32 rto = s32(inet_csk(sk)->rto_jiffies);
    while ((delta -= rto) > 0 && cwnd > restart)
        cwnd >>= 1;
    tp->cong_window = max(cwnd, restart);
    tp->cong_window_jiffies = u32(jiffies);
    tp->cong_window_used = 0;
}

bool tcp_unsent_below_lowat(const sock* sk, int wake)
{
    const tcp_sock* tp = tcp_sk(sk);
    u32 lowat = tp->unsent_lowat ? tp->unsent_lowat : sock_net(sk)->ipv4.sysctl_tcp_notsent_lowat;
    u32 unsent = tp->snd_write_end - tp->snd_next;
    // With `wake` 1 the unsent bytes count double, so a sleeping writer is woken only below half
    // the mark and not for each small gap.
    return (unsent << wake) < lowat;
}

}  // namespace varnu
