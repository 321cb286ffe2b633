// TCP receive in ESTABLISHED: header prediction and the fast path, queueing of in-order data
// (merged into the tail buffer where possible) and of early data in the out-of-order tree,
// the SACK and D-SACK blocks we send, and the decision to acknowledge now, later, or to
// withhold the ACK while out-of-order data keeps arriving.
//
// Runs with the socket owned (softirq receive or the owner's backlog processing); the
// SACK-compression timer takes its own socket reference.
#include "tcp_input_internal.h"

#include <asm/tail_call.h>

#include <net/dst.h>

#include <net/snmp.h>
#include <varnu/bug.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/timekeeping.h>
#include <varnu/printk.h>
#include <varnu/random.h>

namespace varnu {

namespace {

constexpr u32 TCP_MIN_RCVMSS = TCP_MIN_MSS;
constexpr u32 TCP_DEFAULT_MSS = TCP_MSS_DEFAULT;

// D-SACK goes out only when the connection uses SACK and the namespace's sysctl permits it;
// tcp_dsack_record relies on this test to leave the pending range alone otherwise.
bool tcp_dsack_allowed(const sock* sk)
{
    return tcp_sack_on(tcp_sk(sk)) && sock_net(sk)->ipv4.sysctl_tcp_dsack;
}

// The queues hold no route: a queued segment must not pin one.
void tcp_skb_route_drop(skbuff* skb)
{
    // A set low bit marks a route borrowed without a reference, so only an even, nonzero value is
    // released. The field is cleared in either case.
    if (skb->dst_ref && !(skb->dst_ref & 1))
        dst_release(skb_dst(skb));
    skb->dst_ref = 0;
}

void tcp_ack_schedule(sock* sk) { inet_csk(sk)->ack_pending |= ICSK_ACK_SCHED; }

void tcp_sock_rehash_check(sock* sk, u32 seq)
{
    tcp_sock* tp = tcp_sk(sk);
    // The same old data again, answered with the same D-SACK before: our ACKs may be lost
    // on their path, so a new hash lets the route choose another.
    if (seq == tp->dsack_out[0].start_seq && sk->sk_txhash) {
        u32 h;
        // Zero is redrawn because the test above takes a zero hash to mean that there is none,
        // which would switch off later rehashing.
        do
            h = get_random_u32();
        while (!h);
        sk->sk_txhash = h;
    }
}

// Drops the blocks that the advance of rcv_next has swallowed and closes the gaps, keeping the
// order. With rcv_next at 5000, a block 4000..5000 goes and 6000..7000 stays. It must run after
// tcp_ooo_drain has moved rcv_next; an empty tree means that no block can be left.
void tcp_sack_remove_covered(tcp_sock* tp)
{
    if (rb_empty_root(&tp->ooo_tree)) {
        tp->peer_opts.sack_out_count = 0;
        return;
    }
    u32 n = tp->peer_opts.sack_out_count;
    u32 kept = 0;
    for (u32 i = 0; i < n; i++) {
        if (!seq_after(tp->sack_out[i].start_seq, tp->rcv_next)) {
            // A block reaching across rcv_next would mean that the blocks and the drained tree
            // disagree.
            WARN_ON(seq_after(tp->sack_out[i].end_seq, tp->rcv_next));
            continue;
        }
        tp->sack_out[kept++] = tp->sack_out[i];
    }
    tp->peer_opts.sack_out_count = u8(kept);
}

// Ranges that merely touch count as meeting: 100..200 and 200..300 do, 100..200 and 201..300 do
// not. The comparisons survive sequence number wraparound.
bool tcp_ranges_meet(u32 s1, u32 e1, u32 s2, u32 e2) { return !seq_after(s1, e2) && !seq_after(s2, e1); }

// Keeps sack_out ordered by recency, with the block holding the latest segment first, as SACK
// requires. Given blocks 3000..4000 and 1000..2000, adding 2000..3000 grows the first to
// 2000..4000; that now touches the second, and a single block 1000..4000 remains.
void tcp_sack_blocks_add(sock* sk, u32 seq, u32 end_seq)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_sack_range* sp = tp->sack_out;
    u32 n = tp->peer_opts.sack_out_count;
    if (!n) {
        sp[0] = {seq, end_seq};
        tp->peer_opts.sack_out_count = 1;
        return;
    }
    for (u32 i = 0; i < n; i++) {
        if (tcp_ranges_meet(seq, end_seq, sp[i].start_seq, sp[i].end_seq)) {
            tcp_sack_range r = {seq_before(seq, sp[i].start_seq) ? seq : sp[i].start_seq,
                                seq_after(end_seq, sp[i].end_seq) ? end_seq : sp[i].end_seq};
            // Blocks newer than the grown one shift down a place, over its old slot, to free the
            // front.
            for (; i > 0; i--)
                sp[i] = sp[i - 1];
            sp[0] = r;
            // Blocks the grown first one now reaches melt into it.
            for (u32 j = 1; j < n;) {
                if (tcp_ranges_meet(sp[0].start_seq, sp[0].end_seq, sp[j].start_seq, sp[j].end_seq)) {
                    if (seq_before(sp[j].start_seq, sp[0].start_seq))
                        sp[0].start_seq = sp[j].start_seq;
                    if (seq_after(sp[j].end_seq, sp[0].end_seq))
                        sp[0].end_seq = sp[j].end_seq;
                    for (u32 k = j; k + 1 < n; k++)
                        sp[k] = sp[k + 1];
                    n--;
                } else {
                    // j advances only when nothing was removed; after a removal the next block has
                    // slid into slot j and still needs its test.
                    j++;
                }
            }
            tp->peer_opts.sack_out_count = u8(n);
            return;
        }
    }
    if (n >= TCP_MAX_SACKS) {
        // The last block is about to be pushed out of the list. If ACKs are being withheld, one
        // goes out first, while that block is still in the list.
        if (tp->sack_compress_count > 3)
            tcp_ack_now(sk);
        n = TCP_MAX_SACKS - 1;
    }
    for (u32 i = n; i > 0; i--)
        sp[i] = sp[i - 1];
    sp[0] = {seq, end_seq};
    tp->peer_opts.sack_out_count = u8(n + 1);
}

// The estimate is kept in eighths of a microsecond. Timestamp samples are averaged with weight
// 1/8: an old value of 80000 (10 ms) and a sample of 18000 us give 80000 - 10000 + 18000 = 88000,
// or 11 ms. Samples timed over a window can only lower the estimate, since they may include time
// in which the sender was idle.
void tcp_rcv_rtt_sample(tcp_sock* tp, u32 sample_us, bool from_ts)
{
    u32 old = tp->rcv_rtt.rtt_us;
    if (!sample_us)
        sample_us = 1;
    if (!old) {
        tp->rcv_rtt.rtt_us = sample_us << 3;
    } else if (from_ts) {
        tp->rcv_rtt.rtt_us = old - (old >> 3) + sample_us;
    } else {
        u32 s8 = sample_us << 3;
        tp->rcv_rtt.rtt_us = s8 < old ? s8 : old;
    }
}

void tcp_rcv_rtt_from_ts(sock* sk, const skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 echo = tp->peer_opts.ts_echo_in;
    // One sample per echoed value: later segments with the same echo would measure the peer's
    // sending gaps on top of the round trip.
    if (!tp->peer_opts.ts_seen || echo == tp->rcv_rtt_last_echo)
        return;
    tp->rcv_rtt_last_echo = echo;
    // A segment below the MSS estimate may have waited at the sender for more data, which would
    // inflate the sample.
    if (TCP_SKB_CB(skb)->seq_end - TCP_SKB_CB(skb)->seq_start < inet_csk(sk)->ack_rcv_mss)
        return;
    u32 delta = tcp_clock_ms(tp) - echo;
    // The bound keeps the conversion to microseconds below 2^31 and rejects echoes that lie in the
    // future, whose difference wraps to a huge value.
    if (delta < 2147483u)
        tcp_rcv_rtt_sample(tp, (delta ? delta : 1) * 1000, true);
}

// Estimates the round trip without timestamps, as the time taken to receive one full window. With
// rcv_next at 1000 and a window of 5000 the mark is 6000; when rcv_next gets there, the elapsed
// time is the sample and a new mark is set. The first call only sets the mark.
void tcp_rcv_rtt_from_data(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->rcv_rtt.time == 0) {
        tp->rcv_rtt.seq = tp->rcv_next + tp->rcv_window;
        tp->rcv_rtt.time = tp->clock_us;
        return;
    }
    if (seq_before(tp->rcv_next, tp->rcv_rtt.seq))
        return;
    u64 d = tp->clock_us - tp->rcv_rtt.time;
    tcp_rcv_rtt_sample(tp, d > 0xffffffffull ? 0xffffffffu : u32(d), false);
    tp->rcv_rtt.seq = tp->rcv_next + tp->rcv_window;
    tp->rcv_rtt.time = tp->clock_us;
}

// Tracks the peer's segment size in ack_rcv_mss, which the delayed-ACK decision, quick ACKs and
// the reader wakeup all depend on. It rises at once, but falls only after two suitable segments of
// the same size in a row, so that one short segment doesn't shrink it.
void tcp_rcv_mss_measure(sock* sk, const skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    // A segment merged on receive carries the size of its original parts in gso_size; its full
    // length would overstate the MSS.
    u32 len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;

    if (len >= icsk->ack_rcv_mss) {
        // Capped at the MSS we advertised, which also keeps the value within its 16-bit field.
        icsk->ack_rcv_mss = u16(len < tp->advertised_mss ? len : tp->advertised_mss);
        if (len > u32(icsk->ack_rcv_mss) + 40) {
            static bool warned;
            const net_device* dev = skb->dev;
            if (!warned && !(dev && len < dev->mtu)) {
                warned = true;
                pr_warn("TCP: %s: Driver has suspect GRO implementation, TCP performance may be compromised.\n",
                        dev ? dev->name : "Unknown driver");
            }
        }
        return;
    }
    // Header bytes are added back for the size tests. Below, the connection's usual header length
    // is taken off again, so extra options in a segment count towards its size and don't look like
    // a smaller MSS.
    len += skb->data - skb_transport_header(skb);
    u8 fl = TCP_SKB_CB(skb)->hdr_flags;
    if (len >= TCP_DEFAULT_MSS + 20 ||
        (len >= TCP_MIN_RCVMSS + 20 && !(fl & (TCPHDR_FIN | TCPHDR_SYN | TCPHDR_PSH | TCPHDR_URG)))) {
        len -= tp->seg_hdr_bytes;
        bool same = len == icsk->ack_last_seg_size;
        icsk->ack_last_seg_size = u16(len);
        if (same) {
            icsk->ack_rcv_mss = u16(len);
            return;
        }
    }
    // Reached by a short segment that didn't settle the MSS. The first one sets ICSK_ACK_PUSHED,
    // and a second one, while that is still set, adds ICSK_ACK_PUSHED2; hence the test before the
    // set.
    if (icsk->ack_pending & ICSK_ACK_PUSHED)
        icsk->ack_pending |= ICSK_ACK_PUSHED2;
    icsk->ack_pending |= ICSK_ACK_PUSHED;
}

// Appends to the out-of-order tree in order; `skb` becomes the new rightmost node.
void tcp_ooo_link_after(tcp_sock* tp, skbuff* parent, skbuff* skb)
{
    rb_node* p = skb_rbnode(parent);
    rb_link_node(skb_rbnode(skb), p, &p->rb_right);
    rb_insert_color(skb_rbnode(skb), &tp->ooo_tree);
}

// Takes ownership of `skb` on every path: it is linked into the tree, merged into a neighbour or
// dropped. `skb` is set to null once it is gone, and the code at `keep` depends on that. Nodes
// stay sorted by start; partial overlaps are left in place and are sorted out by tcp_ooo_drain.
void tcp_ooo_insert(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* n = sock_net(sk);
    u32 seq = TCP_SKB_CB(skb)->seq_start;
    u32 end_seq = TCP_SKB_CB(skb)->seq_end;
    bool stolen;

    tcp_ecn_ce_check(sk, skb);
    if (tcp_rmem_make_room(sk, skb, skb->true_size) < 0) {
        tcp_ext_count(n, TCPX_TCPOFODrop);
        tcp_drop(sk, skb);
        return;
    }
    // Turns header prediction off while there is a hole, so that segments take the slow path;
    // tcp_fastpath_check restores it when the tree is empty again.
    tp->fastpath_word = 0;
    tcp_ack_schedule(sk);
    tp->stat_ooo_rcvd += tcp_gso_segs(skb);
    tcp_ext_count(n, TCPX_TCPOFOQueue);

    if (rb_empty_root(&tp->ooo_tree)) {
        if (tcp_sack_on(tp)) {
            tp->peer_opts.sack_out_count = 1;
            tp->sack_out[0] = {seq, end_seq};
        }
        rb_link_node(skb_rbnode(skb), nullptr, &tp->ooo_tree.node);
        rb_insert_color(skb_rbnode(skb), &tp->ooo_tree);
        tp->ooo_last = skb;
        goto keep;
    }

    // The common case after a loss: the segment continues the rightmost one, and no tree walk is
    // needed.
    if (tcp_ooo_coalesce(sk, tp->ooo_last, skb, &stolen)) {
    coalesced:
        // Without SACK the window stays as it is, because the peer recognises a loss from
        // duplicate ACKs, and an ACK that changes the window is not counted as one. The lengths
        // must be read before the segment is freed.
        if (tcp_sack_on(tp))
            tcp_rcv_window_grow(sk, int(skb->len), int(skb->true_size));
        kfree_skb_partial(skb, stolen);
        skb = nullptr;
        goto add_sack;
    }

    // Starts at or beyond the end of the rightmost node, so it can be linked there directly.
    if (!seq_before(seq, TCP_SKB_CB(tp->ooo_last)->seq_end)) {
        tcp_ooo_link_after(tp, tp->ooo_last, skb);
        tp->ooo_last = skb;
    } else {
        rb_node** p = &tp->ooo_tree.node;
        rb_node* parent = nullptr;
        bool replaced = false;
        // Walks down by start sequence. An overlap at the front is reported as D-SACK and the walk
        // goes right, unless the new segment adds nothing (dropped) or has the same start and
        // reaches further (replaces the node). Example: with node 1000..2000, a new 1200..1800 is
        // dropped, 1500..2500 goes right with D-SACK 1500..2000, and 1000..2500 replaces it.
        while (*p) {
            parent = *p;
            skbuff* s1 = rb_to_skb(parent);
            if (seq_before(seq, TCP_SKB_CB(s1)->seq_start)) {
                p = &parent->rb_left;
                continue;
            }
            if (seq_before(seq, TCP_SKB_CB(s1)->seq_end)) {
                if (!seq_after(end_seq, TCP_SKB_CB(s1)->seq_end)) {
                    // Nothing new.
                    tcp_ext_count(n, TCPX_TCPOFOMerge);
                    tcp_drop(sk, skb);
                    skb = nullptr;
                    tcp_dsack_record(sk, seq, end_seq);
                    goto add_sack;
                }
                if (seq_after(seq, TCP_SKB_CB(s1)->seq_start)) {
                    tcp_dsack_record(sk, seq, TCP_SKB_CB(s1)->seq_end);
                } else {
                    // Same start, more data: this segment takes the node's place.
                    rb_replace_node(parent, skb_rbnode(skb), &tp->ooo_tree);
                    tcp_dsack_widen(sk, seq, TCP_SKB_CB(s1)->seq_end);
                    tcp_ext_count(n, TCPX_TCPOFOMerge);
                    tcp_drop(sk, s1);
                    replaced = true;
                    break;
                }
            } else if (tcp_ooo_coalesce(sk, s1, skb, &stolen)) {
                goto coalesced;
            }
            p = &parent->rb_right;
        }
        if (!replaced) {
            rb_link_node(skb_rbnode(skb), parent, p);
            rb_insert_color(skb_rbnode(skb), &tp->ooo_tree);
        }
        // Drop what the new segment fully covers.
        rb_node* nx;
        // Successors wholly inside the new segment are erased. The first one that reaches past its
        // end is kept, and only the shared part is reported: new 1000..2500 against 2000..3000
        // gives 2000..2500.
        while ((nx = rb_next(skb_rbnode(skb))) != nullptr) {
            skbuff* s1 = rb_to_skb(nx);
            if (!seq_after(end_seq, TCP_SKB_CB(s1)->seq_start))
                break;
            if (seq_before(end_seq, TCP_SKB_CB(s1)->seq_end)) {
                tcp_dsack_widen(sk, TCP_SKB_CB(s1)->seq_start, end_seq);
                break;
            }
            rb_erase(nx, &tp->ooo_tree);
            tcp_dsack_widen(sk, TCP_SKB_CB(s1)->seq_start, TCP_SKB_CB(s1)->seq_end);
            tcp_ext_count(n, TCPX_TCPOFOMerge);
            tcp_drop(sk, s1);
        }
        // The old rightmost node may just have been freed, so ooo_last has to be set again
        // whenever nothing follows the new segment.
        if (!rb_next(skb_rbnode(skb)))
            tp->ooo_last = skb;
    }

add_sack:
    // The original range is used, even if the segment was merged or dropped, so that the first
    // SACK block covers the segment that just came.
    if (tcp_sack_on(tp))
        tcp_sack_blocks_add(sk, seq, end_seq);
keep:
    if (skb) {
        if (tcp_sack_on(tp))
            tcp_rcv_window_grow(sk, int(skb->len), int(skb->true_size));
        skb_set_owner_r(skb, sk);
    }
}

// Moves what the out-of-order tree now continues into the receive queue.
void tcp_ooo_drain(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 dsack_high = tp->rcv_next;
    rb_node* p = rb_first(&tp->ooo_tree);
    while (p) {
        skbuff* skb = rb_to_skb(p);
        // Nodes are sorted by start, so the first one beyond rcv_next ends the run: the hole
        // before it is still open.
        if (seq_after(TCP_SKB_CB(skb)->seq_start, tp->rcv_next))
            break;
        // The part of a node below the rcv_next of entry had already arrived by another segment.
        // With rcv_next at 3000, a node 2000..4000 gives D-SACK 2000..3000.
        if (seq_before(TCP_SKB_CB(skb)->seq_start, dsack_high)) {
            u32 dsack = dsack_high;
            if (seq_before(TCP_SKB_CB(skb)->seq_end, dsack_high))
                dsack_high = TCP_SKB_CB(skb)->seq_end;
            tcp_dsack_widen(sk, TCP_SKB_CB(skb)->seq_start, dsack);
        }
        // The successor has to be fetched before the erase, which destroys the node's links.
        p = rb_next(p);
        rb_erase(skb_rbnode(skb), &tp->ooo_tree);
        if (!seq_after(TCP_SKB_CB(skb)->seq_end, tp->rcv_next)) {
            tcp_drop(sk, skb);
            continue;
        }
        // Read before the append, since merging may free the segment. Nothing can follow a FIN in
        // the stream, so the loop ends there.
        bool fin = TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN;
        bool stolen;
        if (tcp_rcvq_append(sk, skb, &stolen))
            kfree_skb_partial(skb, stolen);
        if (fin) {
            tcp_fin(sk);
            break;
        }
    }
    // ooo_last must not point at a segment that has left the tree.
    if (rb_empty_root(&tp->ooo_tree))
        tp->ooo_last = nullptr;
}

// Drops a segment but makes sure it is answered: quick-ACK mode plus the scheduled flag lets
// tcp_ack_now_or_later send at once. Plain duplicates come through here as well, since the peer
// evidently missed an earlier ACK.
void tcp_out_of_window(sock* sk, skbuff* skb)
{
    tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
    tcp_ack_schedule(sk);
    tcp_drop(sk, skb);
}

// Queues an in-order segment (returns false when it was dropped).
bool tcp_queue_in_order(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* n = sock_net(sk);

    // With nothing queued for the reader the memory is charged regardless of limits, so that the
    // connection can still make progress; otherwise room must be found.
    if (skb_list_empty(&sk->sk_receive_queue)) {
        tcp_force_mem_charge(sk, int(skb->true_size));
    } else if (tcp_rmem_make_room(sk, skb, skb->true_size) < 0) {
        tcp_ext_count(n, TCPX_TCPRcvQDrop);
        tcp_drop(sk, skb);
        return false;
    }
    bool stolen;
    bool had_payload = TCP_SKB_CB(skb)->seq_start != TCP_SKB_CB(skb)->seq_end;
    // The flags are saved now, because after the append the segment may be merged. A merged `skb`
    // is freed only near the end, after tcp_data_event has read its lengths.
    bool fin = TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN;
    bool merged = tcp_rcvq_append(sk, skb, &stolen);
    if (had_payload)
        tcp_data_event(sk, skb);
    if (fin)
        tcp_fin(sk);
    // The new data may have closed the hole in front of the tree. If that empties the tree, the
    // ACK goes out at once, so the sender can leave loss recovery early.
    if (!rb_empty_root(&tp->ooo_tree)) {
        tcp_ooo_drain(sk);
        if (rb_empty_root(&tp->ooo_tree))
            inet_csk(sk)->ack_pending |= ICSK_ACK_NOW;
    }
    // Runs after the drain, which may have moved rcv_next past whole blocks.
    if (tp->peer_opts.sack_out_count)
        tcp_sack_remove_covered(tp);
    tcp_fastpath_check(sk);
    if (merged)
        kfree_skb_partial(skb, stolen);
    if (!sock_flag(sk, SOCK_DEAD))
        tcp_data_ready_check(sk);
    return true;
}

void tcp_send_pending(sock* sk) { tcp_data_send_check(sk); }

// The prediction's timestamp: the aligned layout only, and never older than the recent one.
bool tcp_fast_timestamp(tcp_sock* tp, const skbuff* skb)
{
    const u8* h = tcp_hdr_bytes(skb);
    if (get_unaligned_be32(h + 20) != 0x0101080Au)
        return false;
    tp->peer_opts.ts_seen = 1;
    tp->peer_opts.ts_val_in = get_unaligned_be32(h + 24);
    u32 echo = get_unaligned_be32(h + 28);
    tp->peer_opts.ts_echo_in = echo ? echo - tp->tsval_offset : 0;
    return s32(tp->peer_opts.ts_val_in - tp->peer_opts.ts_recent_val) >= 0;
}

void tcp_store_recent_if_edge(tcp_sock* tp)
{
    // Stored only when everything received so far has been acknowledged. During a delayed ACK the
    // first segment's timestamp is therefore kept, and the peer's round-trip sample includes our
    // delay. It must run before rcv_next is advanced.
    if (tp->peer_opts.ts_seen && tp->rcv_next == tp->rcv_wnd_base) {
        tp->peer_opts.ts_recent_val = tp->peer_opts.ts_val_in;
        tp->peer_opts.ts_recent_secs = s32(ktime_get_seconds());
    }
}

// An in-order segment is queued, unless the window offered to the peer is closed.
void tcp_queue_unless_window_closed(sock* sk, skbuff* skb)
{
    if (tcp_offered_window(tcp_sk(sk)) == 0) {
        tcp_ext_count(sock_net(sk), TCPX_TCPZeroWindowDrop);
        tcp_out_of_window(sk, skb);
        return;
    }
    (void)tcp_queue_in_order(sk, skb);
}

}  // namespace

// Allows enough immediate ACKs for about half the window, at one per two segments at most: a
// window of 65535 and an MSS of 1460 give 65535 / 2920 = 22, before the limit. An existing larger
// budget is never reduced.
void tcp_grow_quickack(sock* sk, u32 limit)
{
    inet_connection_sock* icsk = inet_csk(sk);
    u32 mss = icsk->ack_rcv_mss;
    u32 q = mss ? tcp_sk(sk)->rcv_window / (2 * mss) : 0;
    if (!q)
        q = 2;
    if (q > limit)
        q = limit;
    if (q > icsk->ack_quick)
        icsk->ack_quick = u8(q);
}

// Clearing ack_pingpong matters as much as the budget: tcp_ack_now_or_later honours ack_quick only
// while ack_pingpong is below 3.
void tcp_enter_quickack_mode(sock* sk, unsigned limit)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_grow_quickack(sk, limit);
    icsk->ack_pingpong = 0;
    icsk->ack_ato = TCP_ATO_MIN;
}

// Prediction is enabled only with no hole, an open window, buffer space left and no urgent data,
// because the fast path checks none of these itself.
void tcp_fastpath_check(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (rb_empty_root(&tp->ooo_tree) && tp->rcv_window && sk_rmem_alloc_get(sk) < sk->sk_rcvbuf && !tp->urg_state)
        tcp_fastpath_set(tp, tp->snd_window);
}

void tcp_sack_blocks_reset(tcp_sock* tp)
{
    tp->peer_opts.sack_out_count = 0;
    tp->peer_opts.dsack_due = 0;
}

// Starts from the smallest of several bounds, but no lower than the minimum MSS. A low guess is
// corrected by the first larger segment in tcp_rcv_mss_measure, while one too high would make us
// wait too long before acknowledging.
void tcp_initialize_rcv_mss(sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    u32 h = tp->advertised_mss;
    if (tp->cur_mss < h)
        h = tp->cur_mss;
    if (tp->rcv_window / 2 < h)
        h = tp->rcv_window / 2;
    if (TCP_DEFAULT_MSS < h)
        h = TCP_DEFAULT_MSS;
    inet_csk(sk)->ack_rcv_mss = u16(h > TCP_MIN_RCVMSS ? h : TCP_MIN_RCVMSS);
}

// Replaces the pending range. The counter tells duplicates of data already in sequence from
// duplicates of data still in the out-of-order tree.
void tcp_dsack_record(sock* sk, u32 seq, u32 end_seq)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tcp_dsack_allowed(sk))
        return;
    tcp_ext_count(sock_net(sk), seq_before(seq, tp->rcv_next) ? TCPX_TCPDSACKOldSent : TCPX_TCPDSACKOfoSent);
    tp->peer_opts.dsack_due = 1;
    tp->dsack_out[0] = {seq, end_seq};
}

// One ACK reports one duplicate range, so a second range is joined if it meets the first and is
// otherwise left out.
void tcp_dsack_widen(sock* sk, u32 seq, u32 end_seq)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->peer_opts.dsack_due) {
        tcp_dsack_record(sk, seq, end_seq);
        return;
    }
    tcp_sack_range* d = &tp->dsack_out[0];
    if (tcp_ranges_meet(seq, end_seq, d->start_seq, d->end_seq)) {
        if (seq_before(seq, d->start_seq))
            d->start_seq = seq;
        if (seq_after(end_seq, d->end_seq))
            d->end_seq = end_seq;
    }
}

void tcp_dup_ack_send(sock* sk, const skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    const tcp_seg_cb* cb = TCP_SKB_CB(skb);
    if (cb->seq_end != cb->seq_start && seq_before(cb->seq_start, tp->rcv_next)) {
        tcp_ext_count(sock_net(sk), TCPX_DelayedACKLost);
        tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
        if (tcp_dsack_allowed(sk)) {
            // Must come before the record, which overwrites the start sequence that the rehash
            // test compares with.
            tcp_sock_rehash_check(sk, cb->seq_start);
            // Only the part already received is a duplicate: with rcv_next at 5000, a segment
            // 4000..6000 reports 4000..5000.
            u32 end = seq_after(cb->seq_end, tp->rcv_next) ? tp->rcv_next : cb->seq_end;
            tcp_dsack_record(sk, cb->seq_start, end);
        }
    }
    tcp_ack_now(sk);
}

// Holds back the wakeup until sk_rcvlowat bytes are readable. It wakes the reader early under
// memory pressure, with the buffer above 7/8 full, at the end of the stream, or when the offered
// window is down to one MSS; waiting then could stall, as the missing bytes might never fit.
void tcp_data_ready_check(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 avail = tp->rcv_next - tp->rcv_read_seq;
    bool pressure = tcp_proto_pressure(sk) || sk_rmem_alloc_get(sk) > (sk->sk_rcvbuf >> 3) * 7;
    if (avail < u32(sk->sk_rcvlowat > 0 ? sk->sk_rcvlowat : 1) && !pressure && !sock_flag(sk, SOCK_DONE) &&
        tcp_offered_window(tp) > inet_csk(sk)->ack_rcv_mss)
        return;
    sk->sk_data_ready(sk);
}

namespace {

[[gnu::noinline]] void tcp_ecn_ce_check_enabled(sock* sk, const skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    const tcp_congestion_ops* ca = inet_csk(sk)->cong_ops;
    bool notify = ca && (ca->flags & TCP_CA_WANTS_ECN) && ca->cwnd_event;
    switch (TCP_SKB_CB(skb)->dsfield & 3) {
    case 0:
        // Despite its name the bit is set for any ECN-marked segment, not just for congestion. An
        // unmarked segment after marked ones is probably a retransmission, so it is acknowledged
        // quickly.
        if (tp->ecn_bits & ECN_CE_SEEN)
            tcp_enter_quickack_mode(sk, 2);
        break;
    case 3:
        if (notify)
            ca->cwnd_event(sk, CAEV_ECN_IS_CE);
        // Quick ACKs are started only by the first congestion mark; until ECN_CWR_DEMANDED is
        // cleared, further marks just notify the congestion control.
        if (!(tp->ecn_bits & ECN_CWR_DEMANDED)) {
            tcp_enter_quickack_mode(sk, 2);
            tp->ecn_bits |= ECN_CWR_DEMANDED;
        }
        tp->ecn_bits |= ECN_CE_SEEN;
        break;
    default:
        if (notify)
            ca->cwnd_event(sk, CAEV_ECN_NO_CE);
        tp->ecn_bits |= ECN_CE_SEEN;
        break;
    }
}

}  // namespace

__noinline void tcp_ecn_ce_check(sock* sk, const skbuff* skb)
{
    // No frame for a connection without ECN.
    if (!(tcp_sk(sk)->ecn_bits & ECN_ENABLED))
        return;
    return tail_call<tcp_ecn_ce_check_enabled>(sk, skb);
}

// Updates the receive-side estimates for each accepted data segment. Callers append first, so
// rcv_next already includes this segment, and must keep `skb` alive through the call. The MSS is
// measured before tcp_grow_quickack divides by it.
void tcp_data_event(sock* sk, skbuff* skb)
{
    inet_connection_sock* icsk = inet_csk(sk);
    u32 now = u32(jiffies);

    tcp_ack_schedule(sk);
    tcp_rcv_mss_measure(sk, skb);
    tcp_rcv_rtt_from_data(sk);

    if (!icsk->ack_ato) {
        tcp_grow_quickack(sk, TCP_MAX_QUICKACKS);
        icsk->ack_ato = TCP_ATO_MIN;
    } else {
        // Adapts the delayed-ACK timeout to the gap between segments. Very short gaps pull it
        // towards TCP_ATO_MIN; a gap below the timeout gives half the old value plus the gap, so
        // 100 and a gap of 60 become 110 unless the RTO is lower. Gaps between the timeout and the
        // RTO change nothing.
        s32 m = s32(now - icsk->ack_last_rcv);
        if (m <= int(TCP_ATO_MIN) / 2) {
            icsk->ack_ato = (icsk->ack_ato >> 1) + TCP_ATO_MIN / 2;
        } else if (m < s32(icsk->ack_ato)) {
            u32 a = (icsk->ack_ato >> 1) + u32(m);
            icsk->ack_ato = a < icsk->rto_jiffies ? a : icsk->rto_jiffies;
        } else if (m > s32(icsk->rto_jiffies)) {
            // After a silence longer than the RTO the sender has probably fallen back to a small
            // window and needs quick ACKs to grow it again.
            tcp_grow_quickack(sk, TCP_MAX_QUICKACKS);
            tcp_return_whole_pages(sk);
        }
    }
    icsk->ack_last_rcv = now;
    tcp_ecn_ce_check(sk, skb);
    if (skb->len >= 128)
        tcp_rcv_window_grow(sk, int(skb->len), int(skb->true_size));
}

// Merges only exactly adjacent ranges. On success the memory growth is charged to the socket, and
// `to` takes over the end, ACK number, flags (so a FIN is not lost) and latest timestamp. The
// caller must then release `from` with kfree_skb_partial, passing `stolen`.
bool tcp_rcv_coalesce(sock* sk, skbuff* to, skbuff* from, bool* stolen)
{
    int delta;
    *stolen = false;
    if (TCP_SKB_CB(from)->seq_start != TCP_SKB_CB(to)->seq_end)
        return false;
    if (!skb_try_coalesce(to, from, stolen, &delta))
        return false;
    atomic_add(delta, &sk->sk_backlog.rmem_alloc);
    sk_mem_charge(sk, delta);
    tcp_ext_count(sock_net(sk), TCPX_TCPRcvCoalesce);
    TCP_SKB_CB(to)->seq_end = TCP_SKB_CB(from)->seq_end;
    TCP_SKB_CB(to)->ack_num = TCP_SKB_CB(from)->ack_num;
    TCP_SKB_CB(to)->hdr_flags |= TCP_SKB_CB(from)->hdr_flags;
    if (TCP_SKB_CB(from)->rx_tstamp_present) {
        TCP_SKB_CB(to)->rx_tstamp_present = 1;
        to->stamp = from->stamp;
    }
    return true;
}

bool tcp_ooo_coalesce(sock* sk, skbuff* to, skbuff* from, bool* stolen)
{
    u32 segs = tcp_gso_segs(to) + tcp_gso_segs(from);
    if (!tcp_rcv_coalesce(sk, to, from, stolen))
        return false;
    // gso_segs has 16 bits, so the sum saturates: 40000 + 30000 is stored as 65535.
    skb_shinfo(to)->gso_segs = u16(segs > 65535 ? 65535 : segs);
    return true;
}

// Returns nonzero if the data went into the tail, in which case the caller still has to free
// `skb`; otherwise the queue owns it. rcv_next advances either way.
int tcp_rcvq_append(sock* sk, skbuff* skb, bool* stolen)
{
    tcp_sock* tp = tcp_sk(sk);
    skbuff* tail = skb_list_empty(&sk->sk_receive_queue) ? nullptr : sk->sk_receive_queue.prev;
    *stolen = false;
    bool merged = tail && tcp_rcv_coalesce(sk, tail, skb, stolen);
    // Counts only new bytes, so it has to precede the update of rcv_next: with rcv_next at 1000, a
    // segment 800..1500 adds 500.
    tp->stat_bytes_rcvd += u32(TCP_SKB_CB(skb)->seq_end - tp->rcv_next);
    WRITE_ONCE(tp->rcv_next, TCP_SKB_CB(skb)->seq_end);
    if (!merged) {
        skb_queue_tail(&sk->sk_receive_queue, skb);
        skb_set_owner_r(skb, sk);
    }
    return merged;
}

void tcp_data_send_check(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_send_head(sk))
        tcp_push_pending(sk, tcp_send_mss_now(sk), tp->nagle_bits);
    tcp_write_space_check(sk);
}

namespace {

// A segment that is not the next in order: a duplicate, one beyond the window, one that
// overlaps what came, or one for the out-of-order queue. Out of line, so that the segments
// in order keep a small frame.
__noinline void data_accept_out_of_order(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* n = sock_net(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);

    // Entirely old data. The rehash test needs the previous D-SACK, so it precedes the record.
    if (!seq_after(cb->seq_end, tp->rcv_next)) {
        tcp_sock_rehash_check(sk, cb->seq_start);
        tcp_ext_count(n, TCPX_DelayedACKLost);
        tcp_dsack_record(sk, cb->seq_start, cb->seq_end);
        tcp_out_of_window(sk, skb);
        return;
    }
    // With a closed window this turns away everything that starts at or after rcv_next.
    if (!seq_before(cb->seq_start, tp->rcv_next + tcp_offered_window(tp))) {
        tcp_out_of_window(sk, skb);
        return;
    }
    if (seq_before(cb->seq_start, tp->rcv_next)) {
        // The old front part is reported and the whole segment is queued; its sequence numbers let
        // the reader skip the overlap.
        tcp_dsack_record(sk, cb->seq_start, tp->rcv_next);
        tcp_queue_unless_window_closed(sk, skb);
        return;
    }
    tcp_ooo_insert(sk, skb);
}

}  // namespace

// Consumes `skb` on every path, so callers must not touch it afterwards. A segment that occupies
// no sequence space has done its work in tcp_process_ack and is released without counting as a
// drop.
void tcp_data_accept(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);

    if (cb->seq_start == cb->seq_end) {
        consume_skb(skb);
        return;
    }
    tcp_skb_route_drop(skb);
    skb_pull(skb, tcp_hdr_len(skb));
    tp->peer_opts.dsack_due = 0;

    if (cb->seq_start == tp->rcv_next) {
        tcp_queue_unless_window_closed(sk, skb);
        return;
    }
    data_accept_out_of_order(sk, skb);
}

// Sends at once if more than one MSS is unacknowledged and either the reader still waits for more
// or the window would not shrink, or if quick ACKs are in force. Failing that, the ACK is delayed,
// or compressed while the out-of-order tree holds data.
void tcp_ack_now_or_later(sock* sk, int ooo_possible)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    net_namespace* n = sock_net(sk);

    u32 unread = tp->rcv_next - tp->rcv_read_seq;
    bool over_mss = tp->rcv_next - tp->rcv_wnd_base > icsk->ack_rcv_mss;
    if ((over_mss && (unread < u32(sk->sk_rcvlowat > 0 ? sk->sk_rcvlowat : 1) ||
                      tcp_rcv_window_compute(sk) >= tp->rcv_window)) ||
        tcp_route_quickack(sk) || (icsk->ack_quick && icsk->ack_pingpong < 3) || (icsk->ack_pending & ICSK_ACK_NOW)) {
        tcp_ack_now(sk);
        return;
    }
    if (!ooo_possible || rb_empty_root(&tp->ooo_tree)) {
        tcp_schedule_delack(sk);
        return;
    }
    if (!tcp_sack_on(tp) || tp->sack_compress_count >= u32(n->ipv4.sysctl_tcp_comp_sack_nr)) {
        tcp_ack_now(sk);
        return;
    }
    // rcv_next moved, so this is a new hole: the ACKs withheld for the last one are counted and
    // the series restarts. The first three ACKs of a series go out immediately, because the peer's
    // fast retransmit commonly waits for three duplicates; the fourth is the first to be withheld.
    if (tp->sack_compress_rcv_next != tp->rcv_next) {
        tp->sack_compress_rcv_next = tp->rcv_next;
        if (tp->sack_compress_count > 3)
            tcp_ext_count_add(n, TCPX_TCPAckCompressed, tp->sack_compress_count - 3u);
        tp->sack_compress_count = 1;
        tcp_ack_now(sk);
        return;
    }
    if (++tp->sack_compress_count <= 3) {
        tcp_ack_now(sk);
        return;
    }
    // An armed timer already covers this segment. Returning before sock_hold keeps it at one
    // reference per arming.
    if (hrtimer_is_queued(&tp->sack_compress_timer))
        return;
    u64 rtt8 = tp->rcv_rtt.rtt_us;
    if (tp->rtt_smoothed && tp->rtt_smoothed < rtt8)
        rtt8 = tp->rtt_smoothed;
    // rtt8 is in eighths of a microsecond, so times 125 gives nanoseconds, and the division by 20
    // takes 5 percent. A round trip of 10 ms is 80000, and 80000 * 125 / 20 = 500000 ns, or 0.5
    // ms.
    u64 delay = rtt8 * 125 / 20;
    if (delay > n->ipv4.sysctl_tcp_comp_sack_delay_ns)
        delay = n->ipv4.sysctl_tcp_comp_sack_delay_ns;
    sock_hold(sk);
    hrtimer_start(&tp->sack_compress_timer, s64(delay), HRTIMER_RELATIVE | HRTIMER_PINNED | HRTIMER_SOFT);
}

// Puts user-supplied bytes into the receive queue as if they had arrived at rcv_next. It may take
// less than asked and returns the number of bytes taken, so the caller has to loop.
int tcp_repair_rcvq_append(sock* sk, msg_header* msg, size_t size)
{
    tcp_sock* tp = tcp_sk(sk);
    if (size == 0)
        return 0;
    size_t data_len = 0;
    if (size > size_t(TCP_PAGE)) {
        size_t pages = size / TCP_PAGE;
        if (pages > 17) {
            pages = 17;
            // At most 17 whole pages go into fragments and the remainder into the linear part.
            // With 4096-byte pages, a size of 100000 becomes 17 * 4096 + 1696 = 71328.
            size = pages * TCP_PAGE + (size % TCP_PAGE);
        }
        data_len = pages * TCP_PAGE;
    }
    int err = -ENOMEM;
    skbuff* skb = alloc_skb_with_frags(size - data_len, data_len, 0, &err, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    skb_put(skb, unsigned(size - data_len));
    skb->paged_len = u32(data_len);
    skb->len = u32(size);
    if (tcp_rmem_make_room(sk, skb, skb->true_size) < 0) {
        tcp_ext_count(sock_net(sk), TCPX_TCPRcvQDrop);
        kfree_skb(skb);
        return -ENOMEM;
    }
    err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, int(size));
    if (err) {
        kfree_skb(skb);
        return err;
    }
    TCP_SKB_CB(skb)->seq_start = tp->rcv_next;
    TCP_SKB_CB(skb)->seq_end = tp->rcv_next + u32(size);
    TCP_SKB_CB(skb)->ack_num = tp->snd_unacked - 1;
    bool stolen;
    if (tcp_rcvq_append(sk, skb, &stolen))
        kfree_skb_partial(skb, stolen);
    return int(size);
}

// Equal start sequences go to the right, behind the existing node, so insertion order is kept
// among them. Overlaps are not looked for.
void tcp_rb_insert(rb_root* root, skbuff* skb)
{
    rb_node** p = &root->node;
    rb_node* parent = nullptr;
    u32 seq = TCP_SKB_CB(skb)->seq_start;
    while (*p) {
        parent = *p;
        if (seq_before(seq, TCP_SKB_CB(rb_to_skb(parent))->seq_start))
            p = &parent->rb_left;
        else
            p = &parent->rb_right;
    }
    rb_link_node(skb_rbnode(skb), parent, p);
    rb_insert_color(skb_rbnode(skb), root);
}

// Consumes `skb` on every path. A segment matching the predicted header word, next in order and
// not acknowledging unsent data takes the fast path; anything else is fully checked, and then its
// ACK, urgent data and payload are processed in that order.
void tcp_rcv_established(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    net_namespace* n = sock_net(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    u32 len = skb->len;

    tcp_clock_refresh(sk);
    if (!sk->sk_rx_dst)
        icsk->af_ops->sk_rx_dst_set(sk, skb);
    // Reset for each segment, so that a timestamp from an earlier one is not used for this one.
    tp->peer_opts.ts_seen = 0;

    if ((tcp_hdr_word4(skb) & TCP_HP_MASK) == tp->fastpath_word && cb->seq_start == tp->rcv_next &&
        !seq_after(cb->ack_num, tp->snd_next)) {
        u32 hlen = tp->seg_hdr_bytes;
        if (hlen == 32 && !tcp_fast_timestamp(tp, skb))
            goto slow_path;

        if (len <= hlen) {
            if (len < hlen) {
                tcp_count(n, TCP_CNT_IN_ERRS);
                tcp_drop(sk, skb);
                return;
            }
            tcp_store_recent_if_edge(tp);
            (void)tcp_process_ack(sk, skb, 0);
            kfree_skb(skb);
            tcp_send_pending(sk);
            // Marks this echo as used, so that a data segment repeating it later yields no
            // round-trip sample that includes the idle time.
            tp->rcv_rtt_last_echo = tp->peer_opts.ts_echo_in;
            return;
        }

        if (tcp_checksum_complete(skb)) {
            tcp_count(n, TCP_CNT_IN_CSUM_ERRORS);
            tcp_count(n, TCP_CNT_IN_ERRS);
            tcp_drop(sk, skb);
            return;
        }
        // Too little memory is reserved to queue without further checks. The checksum and sequence
        // are already verified, so it joins after those checks; the header is still in place for
        // tcp_data_accept to remove.
        if (int(skb->true_size) > sk->sk_forward_alloc)
            goto step5;
        tcp_store_recent_if_edge(tp);
        tcp_rcv_rtt_from_ts(sk, skb);
        tcp_ext_count(n, TCPX_TCPHPHits);
        skb_pull(skb, hlen);
        bool stolen;
        bool merged = tcp_rcvq_append(sk, skb, &stolen);
        tcp_data_event(sk, skb);
        if (cb->ack_num != tp->snd_unacked) {
            (void)tcp_process_ack(sk, skb, ACKF_DATA);
            tcp_send_pending(sk);
            // Data sent just above may have carried the ACK and cleared the flag, in which case
            // nothing more is due.
            if (icsk->ack_pending & ICSK_ACK_SCHED)
                tcp_ack_now_or_later(sk, false);
        } else {
            // No ACK processing ran, so the sequence of the last window update is advanced here.
            tp->snd_wnd_seq = cb->seq_start;
            tcp_ack_now_or_later(sk, false);
        }
        // Freed only now, because tcp_data_event and the ACK handling still read `skb` and its
        // control block after a merge.
        if (merged)
            kfree_skb_partial(skb, stolen);
        tcp_data_ready_check(sk);
        return;
    }

slow_path:
    if (len < tcp_hdr_len(skb) || tcp_checksum_complete(skb)) {
        tcp_count(n, TCP_CNT_IN_CSUM_ERRORS);
        tcp_count(n, TCP_CNT_IN_ERRS);
        tcp_drop(sk, skb);
        return;
    }
    if (!(cb->hdr_flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN))) {
        tcp_drop(sk, skb);
        return;
    }
    // On failure the segment is not freed here: the precheck has already dealt with it.
    if (!tcp_segment_precheck(sk, skb, tcp_hdr(skb), 1))
        return;

step5:
    if (tcp_process_ack(sk, skb, ACKF_SLOWPATH | ACKF_TS_RECENT) < 0) {
        tcp_drop(sk, skb);
        return;
    }
    tcp_rcv_rtt_from_ts(sk, skb);
    tcp_urgent_check(sk, skb, tcp_hdr(skb));
    tcp_data_accept(sk, skb);
    tcp_send_pending(sk);
    // `true`, since on this path the out-of-order tree may hold data and the ACK may be
    // compressed.
    if (icsk->ack_pending & ICSK_ACK_SCHED)
        tcp_ack_now_or_later(sk, true);
}

}  // namespace varnu
