// The SACK scoreboard: the tags of the retransmission queue's buffers and the socket's SACKed,
// lost and retransmitted counts. An ACK's SACK blocks are checked (D-SACK detection, stale and
// malformed blocks), sorted and applied to the queue; buffers are split at MSS boundaries so
// that tags stay exact per segment, and SACKed data is shifted into the preceding SACKed
// buffer so that a peer that SACKs segment by segment does not lengthen the queue. Peers
// without SACK get an emulation from duplicate ACKs. Reordering is measured on the way.
//
// Everything runs under the socket's owner. The blocks of the previous ACK (sack_in_cache)
// let an ACK that repeats most of them skip ranges already tagged.
#include <net/tcp.h>

#include <net/ip.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

constexpr int TCP_SACK_BLOCKS_MAX = 4;
// Both shift limits are tested against the size the receiving buffer would reach, not against the
// piece that moves.
constexpr u32 SHIFT_BYTES_LIMIT = 65535U * 8;
constexpr u32 SHIFT_SEGS_LIMIT = 65535;

void count(sock* sk, tcp_ext_counter c)
{
    tcp_ext_count(sock_net(sk), c);
}

// The size of one segment of the buffer.
u32 tcp_seg_size(const skbuff* skb)
{
    return tcp_seg_count(skb) == 1 ? skb->len : tcp_seg_mss(skb);
}

// Warns when the counts contradict each other and repairs nothing. A count decremented once too
// often wraps to a huge value, which the cast to s32 turns into a negative one. Lost plus SACKed
// is compared with the segments in flight just for callers that have finished tagging.
void tcp_scoreboard_check(const tcp_sock* tp, bool after_tagging)
{
    if (after_tagging)
        WARN_ON(tp->segs_lost_out + tp->segs_sacked_out > tp->segs_in_flight);
    WARN_ON(s32(tp->segs_sacked_out) < 0);
    WARN_ON(s32(tp->segs_lost_out) < 0);
    WARN_ON(s32(tp->segs_retrans_out) < 0);
    WARN_ON(s32(tcp_packets_in_flight(tp)) < 0);
}

// D-SACK (RFC 2883): the first block reports data below the ACK, or a duplicate inside the
// second block.
bool tcp_sack_check_dsack(sock* sk, u32 ack_num, const tcp_sack_range* sp, int num, u32 prior_unacked)
{
    tcp_sock* tp = tcp_sk(sk);
    bool dup = false;
    // Needs the blocks in wire order, since a D-SACK is reported in the first one; the caller
    // therefore runs this before it drops or sorts any. With ACK 5000, a first block 3000-4000 is
    // a duplicate by this test.
    if (seq_before(sp[0].start_seq, ack_num)) {
        dup = true;
        count(sk, TCPX_TCPDSACKRecv);
    } else if (num > 1 && !seq_after(sp[0].end_seq, sp[1].end_seq) && !seq_before(sp[0].start_seq, sp[1].start_seq)) {
        dup = true;
        count(sk, TCPX_TCPDSACKOfoRecv);
    }
    if (!dup)
        return false;
    tp->peer_opts.sack_bits |= TCP_DSACK_SEEN;
    tp->rack_state.dsack_since_adjust = 1;
    tp->stat_dsack_rcvd++;
    tp->delivered_segs++;  // a spurious retransmission was delivered
    // The duplicate pays off one retransmission of the current episode if it ends above undo_seq
    // and not above the previous ACK. The test for a positive count keeps it from going below
    // zero.
    if (tp->undo_seq && tp->undo_retrans_left > 0 && !seq_after(sp[0].end_seq, prior_unacked) &&
        seq_after(sp[0].end_seq, tp->undo_seq))
        tp->undo_retrans_left--;
    return true;
}

// Decides whether a block can describe data in the queue. With snd_unacked 1000 and snd_next 5000,
// 2000-3000 passes, 4000-6000 ends beyond what was sent, and 3000-3000 is empty.
bool tcp_sack_block_valid(const tcp_sock* tp, bool dup_sack, u32 start, u32 end)
{
    if (seq_after(end, tp->snd_next) || !seq_before(start, end))
        return false;
    // Not implied by the tests above: sequence comparison is modular, so a start very far from the
    // end can still compare as before it.
    if (!seq_before(start, tp->snd_next))
        return false;
    // A block that starts exactly at snd_unacked is refused as ordinary SACK, because a receiver
    // holding that data would have moved its cumulative ACK instead.
    if (seq_after(start, tp->snd_unacked))
        return true;
    if (!dup_sack || !tp->undo_seq)
        return false;
    // A D-SACK below snd_unacked counts only for the current recovery episode.
    if (seq_after(end, tp->snd_unacked))
        return false;
    if (!seq_before(start, tp->undo_seq))
        return true;
    if (!seq_after(end, tp->undo_seq))
        return false;
    // What is left straddles undo_seq. It is accepted if it is no longer than the largest window
    // the peer has offered.
    return !seq_before(start, end - tp->peer_window_max);
}

// The buffer that holds `seq`, from `skb` on or by a search of the queue's tree.
skbuff* tcp_sack_skip(sock* sk, skbuff* skb, u32 seq)
{
    // Walks go forward, so a buffer that ends after `seq` is kept even when it starts above it;
    // tcp_sack_tag_queue relies on this to resume a block past a cached range. Otherwise the tree
    // is searched, which gives null when no buffer holds `seq`.
    if (skb && seq_after(TCP_SKB_CB(skb)->seq_end, seq))
        return skb;
    return tcp_rtx_queue_find(sk, seq);
}

bool tcp_sack_can_shift(const skbuff* skb)
{
    // Only page fragments move between buffers.
    return !skb_headlen(skb) && skb->paged_len;
}

skbuff* tcp_sack_walk_dsack(sock* sk, skbuff* skb, const tcp_sack_range* next_dup, tcp_sacktag_state* state,
                            u32 skip_to)
{
    // The caller is about to jump to `skip_to`. A D-SACK block that starts below that point would
    // be passed over, so it is walked first, as a duplicate in its own right.
    if (!next_dup || !seq_before(next_dup->start_seq, skip_to))
        return skb;
    skb = tcp_sack_skip(sk, skb, next_dup->start_seq);
    return tcp_sack_walk(sk, skb, nullptr, state, next_dup->start_seq, next_dup->end_seq, true);
}

}  // namespace

// ---- The retransmission queue's tree ----

skbuff* tcp_rtx_queue_find(sock* sk, u32 seq)
{
    // Buffers cover half-open ranges: with 1000-2000 and 2000-3000 queued, sequence 2000 finds the
    // second. Null means the sequence lies outside every queued buffer.
    rb_node* n = sk->tcp_rtx_queue.node;
    while (n) {
        skbuff* skb = rb_to_skb(n);
        const tcp_seg_cb* cb = TCP_SKB_CB(skb);
        if (seq_before(seq, cb->seq_start))
            n = n->rb_left;
        else if (!seq_before(seq, cb->seq_end))
            n = n->rb_right;
        else
            return skb;
    }
    return nullptr;
}

void tcp_rtx_queue_insert(sock* sk, skbuff* skb)
{
    // Descends to the empty link where the buffer belongs by its start; a start equal to an
    // existing one goes to the right. The rebalancing needs the node linked first.
    rb_node** link = &sk->tcp_rtx_queue.node;
    rb_node* parent = nullptr;
    u32 seq = TCP_SKB_CB(skb)->seq_start;
    while (*link) {
        parent = *link;
        link = seq_before(seq, TCP_SKB_CB(rb_to_skb(parent))->seq_start) ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(skb_rbnode(skb), parent, link);
    rb_insert_color(skb_rbnode(skb), &sk->tcp_rtx_queue);
}

// Takes the buffer out of the tree and nothing more. Hints, the sent-time list and the memory
// charge are handled by tcp_rtx_queue_unlink_and_free.
void tcp_rtx_queue_unlink(sock* sk, skbuff* skb)
{
    rb_erase(skb_rbnode(skb), &sk->tcp_rtx_queue);
}

void tcp_rtx_queue_unlink_and_free(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    // Read before the node is erased, since the tree links are needed to find the successor. None
    // of the socket's three buffer pointers may keep pointing at the freed buffer: two are
    // cleared, and sack_highest moves on to this successor, or to null at the end.
    skbuff* next = tcp_rtx_queue_next(skb);
    if (tp->retrans_hint == skb)
        tp->retrans_hint = nullptr;
    if (tp->lost_hint == skb)
        tp->lost_hint = nullptr;
    if (tp->sack_highest == skb)
        tp->sack_highest = next;
    tcp_sent_time_unlink(skb);
    tcp_rtx_queue_unlink(sk, skb);
    // The link words are the route reference and destructor again.
    skb->dst_ref = 0;
    skb->destructor = nullptr;
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    // The charge is returned before the release, because the release may free the buffer and
    // true_size with it.
    sk->sk_wmem_queued -= int(skb->true_size);
    sk_mem_uncharge(sk, int(skb->true_size));
    tcp_tx_buf_release(sk, skb);
}

// Returns the new tags instead of storing them, because tcp_sack_shifted tags a range that has
// just moved into another buffer and discards the result. `segs` must match the range start-end
// exactly, since the socket's counts move by it.
u8 tcp_sack_tag_one(sock* sk, tcp_sacktag_state* state, u8 tags, u32 start, u32 end, bool dup_sack, u32 segs,
                    u64 sent_us)
{
    tcp_sock* tp = tcp_sk(sk);
    if (dup_sack && (tags & SEG_RETRANS)) {
        if (tp->undo_seq && tp->undo_retrans_left > 0 && seq_after(end, tp->undo_seq))
            tp->undo_retrans_left--;
        if ((tags & SEG_SACKED) && seq_before(start, state->reord))
            state->reord = start;
    }
    // Data at or below snd_unacked is covered by the cumulative ACK, so it must not enter the
    // SACKed count as well.
    if (!seq_after(end, tp->snd_unacked))
        return tags;

    // A range that is already SACKed skips all the counting, so a block the peer repeats does not
    // add to segs_sacked_out or delivered_segs a second time.
    if (!(tags & SEG_SACKED)) {
        tcp_rack_note_delivery(sk, tags, end, sent_us);
        if (tags & SEG_RETRANS) {
            // A retransmission not yet marked lost stays in flight.
            if (tags & SEG_LOST) {
                // The SACK settles both the loss and the retransmission. With 3 segments, 5 lost
                // and 4 retransmitted become 2 and 1.
                tags &= u8(~(SEG_LOST | SEG_RETRANS));
                tp->segs_lost_out -= segs;
                tp->segs_retrans_out -= segs;
            }
        } else {
            if (!(tags & SEG_WAS_RETRANS)) {
                // A segment that was sent once and is SACKed below the highest SACK arrived late,
                // which is reordering. A retransmitted one proves nothing, as either copy may have
                // arrived. The lowest such start is kept for tcp_sack_reorder_check.
                if (seq_before(start, tcp_highest_sack_seq(tp)) && seq_before(start, state->reord))
                    state->reord = start;
                if (!seq_after(end, tp->recovery_point))
                    state->flag |= ACKF_ORIG_SACKED;
                // Zero stands for "not set yet", so the first send time is kept while the last is
                // overwritten by each newly SACKed segment that was sent once.
                if (!state->first_sackt_us)
                    state->first_sackt_us = sent_us;
                state->last_sackt_us = sent_us;
            }
            if (tags & SEG_LOST) {
                tags &= u8(~SEG_LOST);
                tp->segs_lost_out -= segs;
            }
        }
        tags |= SEG_SACKED;
        state->flag |= ACKF_DATA_SACKED;
        tp->segs_sacked_out += segs;
        tp->delivered_segs += segs;
        // lost_hint_count follows the SACKed segments in front of lost_hint. The comparison is
        // strict, so data SACKed in the hint's own buffer is not added here.
        if (tp->lost_hint && seq_before(start, TCP_SKB_CB(tp->lost_hint)->seq_start))
            tp->lost_hint_count += s32(segs);
    }
    // Still tagged as retransmitted, so it was not also marked lost above. The D-SACK shows that a
    // duplicate has arrived, so the retransmission no longer counts as outstanding.
    if (dup_sack && (tags & SEG_RETRANS)) {
        tags &= u8(~SEG_RETRANS);
        tp->segs_retrans_out -= segs;
    }
    return tags;
}

// Returns 1 when `skb`, possibly shortened by a split, is wholly covered, 0 when it is not, and a
// negative error. When the block starts inside, the split leaves the uncovered head in `skb` and
// the result is 0; the walk then meets the covered part as the next buffer.
int tcp_sack_match_buffer(sock* sk, skbuff* skb, u32 start, u32 end)
{
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    bool in_sack = !seq_after(start, cb->seq_start) && !seq_before(end, cb->seq_end);
    if (in_sack)
        return 1;
    // A single segment is not split, so one that is covered in part stays untagged.
    if (tcp_seg_count(skb) <= 1 || !seq_after(cb->seq_end, start))
        return 0;
    u32 mss = tcp_seg_mss(skb);
    u32 split;
    bool head_covered = !seq_after(start, cb->seq_start);
    if (!head_covered) {
        // The block starts inside: split where it starts, rounded up to whole segments.
        split = start - cb->seq_start;
        // With an MSS of 1000, a block starting 300 bytes in splits at 1000, and one starting 1500
        // bytes in splits at 2000. The partly covered segment stays in the untagged head.
        split = split < mss ? mss : ((split + mss - 1) / mss) * mss;
    } else {
        split = end - cb->seq_start;
        // Less than one whole segment is covered at the front, so no exact tag is possible.
        if (split < mss)
            return -EINVAL;
        // Rounded down here: with an MSS of 1000 and 2700 bytes covered, 2000 are split off and
        // tagged, and the other 700 wait for a later SACK.
        split = (split / mss) * mss;
    }
    // Rounding up can pass the end: a 2500-byte buffer with an MSS of 1000 and a block starting at
    // 2200 gives 3000, so there is nothing to split.
    if (split >= skb->len)
        return 0;
    int err = tcp_split_seg(sk, TCP_FRAG_IN_RTX_QUEUE, skb, split, mss, GFP_ATOMIC);
    if (err < 0)
        return err;
    return head_covered ? 1 : 0;
}

// The limits are tested before anything moves, so a refusal leaves both buffers as they were and
// the caller can tag in place.
bool tcp_skb_shift_checked(skbuff* to, skbuff* from, u32 pcount, u32 len)
{
    if (to->len + len >= SHIFT_BYTES_LIMIT)
        return false;
    if (tcp_seg_count(to) + pcount > SHIFT_SEGS_LIMIT)
        return false;
    return skb_shift_frags(to, from, int(len)) == int(len);
}

// After `len` bytes (`pcount` segments) moved from skb into prev: true when skb was emptied
// and is gone.
bool tcp_sack_shifted(sock* sk, skbuff* prev, skbuff* skb, tcp_sacktag_state* state, u32 pcount, u32 len,
                      u32 mss, bool dup_sack)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* pcb = TCP_SKB_CB(prev);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    u32 start = cb->seq_start;
    u32 end = start + len;

    // The moved range is tagged as its own buffer would have been.
    u64 sent_us = tcp_seg_sent_us(skb);
    (void)tcp_sack_tag_one(sk, state, cb->sack_tags, start, end, dup_sack, pcount, sent_us);
    tcp_rate_on_delivery(sk, skb, state->rate, sent_us);
    // The start of the range equals the hint's own start, so the strict comparison in
    // tcp_sack_tag_one did not count these segments.
    if (skb == tp->lost_hint)
        tp->lost_hint_count += s32(pcount);

    // The sequence numbers may move only after the tagging. If skb is lost_hint, an earlier
    // advance would put `start` before the hint, and the same segments would be counted twice.
    pcb->seq_end += len;
    cb->seq_start += len;
    WARN_ON(tcp_seg_count(skb) < pcount);
    tcp_seg_count_store(prev, tcp_seg_count(prev) + pcount);
    tcp_seg_count_store(skb, tcp_seg_count(skb) >= pcount ? tcp_seg_count(skb) - pcount : 0);
    // A single-segment buffer may carry no MSS. Now that prev holds several segments, it needs one
    // to describe their size.
    if (!tcp_seg_mss(prev))
        pcb->gso_mss = u16(mss);
    if (tcp_seg_count(skb) <= 1)
        cb->gso_mss = 0;
    // The merged buffer has one retransmission history, so it inherits the mark. Without it,
    // resent data could later pass for data sent once.
    pcb->sack_tags |= cb->sack_tags & SEG_EVER_RETRANS;

    if (skb->len) {
        count(sk, TCPX_TCPSackShifted);
        return false;
    }

    // Emptied: prev takes its place.
    if (skb == tp->retrans_hint)
        tp->retrans_hint = prev;
    if (skb == tp->lost_hint) {
        tp->lost_hint = prev;
        // With the hint on prev, prev's segments no longer lie in front of it. If prev held 3
        // segments and skb 2, a count of 3 went to 5 above and drops to 0 here.
        tp->lost_hint_count -= s32(tcp_seg_count(prev));
    }
    pcb->hdr_flags |= cb->hdr_flags;
    pcb->end_of_record = cb->end_of_record;
    // A FIN takes one sequence number but no byte of payload, so adding `len` did not cover it.
    if (cb->hdr_flags & TCPHDR_FIN)
        pcb->seq_end++;
    if (skb == tp->sack_highest)
        tp->sack_highest = tcp_rtx_queue_next(skb);
    tcp_merge_tx_tstamp(prev, skb);
    pcb->tx.tx_delivered_at_us = 0;
    tcp_rtx_queue_unlink_and_free(sk, skb);
    count(sk, TCPX_TCPSackMerged);
    return true;
}

// Null tells the walk to tag the buffer in place, `skb` itself to leave it and go on, and any
// other result is the preceding buffer, which has absorbed data and from which the walk continues.
skbuff* tcp_sack_shift(sock* sk, skbuff* skb, tcp_sacktag_state* state, u32 start, u32 end, bool dup_sack)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);

    // Such a buffer keeps its retransmitted tag when SACKed. Merged into a plainly SACKed one, the
    // tag would be lost while segs_retrans_out still counted it.
    if (!dup_sack && (cb->sack_tags & (SEG_RETRANS | SEG_LOST)) == SEG_RETRANS)
        return nullptr;
    if (!tcp_sack_can_shift(skb))
        return nullptr;
    if (!seq_after(cb->seq_end, tp->snd_unacked))
        return nullptr;
    skbuff* prev = tcp_rtx_queue_prev(skb);
    if (!prev)
        return nullptr;
    tcp_seg_cb* pcb = TCP_SKB_CB(prev);
    // The preceding buffer must be SACKed and carry no other tag, as one set of tags will describe
    // both. It must not end a record either, or the boundary would vanish inside it.
    if ((pcb->sack_tags & SEG_TAGBITS) != SEG_SACKED || pcb->end_of_record)
        return nullptr;

    u32 len, pcount, mss;
    if (!seq_after(start, cb->seq_start) && !seq_before(end, cb->seq_end)) {
        len = skb->len;
        pcount = tcp_seg_count(skb);
        mss = tcp_seg_size(skb);
        // One buffer has one MSS for all its segments, so segments of another size cannot join it.
        if (mss != tcp_seg_size(prev))
            return nullptr;
    } else {
        // A block that starts inside the buffer leaves it alone: the split does that part.
        if (!seq_after(cb->seq_end, start) || seq_after(start, cb->seq_start))
            return skb;
        mss = state->mss_now;
        if (!mss || (tcp_seg_count(skb) > 1 && tcp_seg_mss(skb) != mss))
            return nullptr;
        len = end - cb->seq_start;
        pcount = len / mss;
        if (!pcount)
            return skb;
        len = pcount * mss;
    }
    // tcp_sack_tag_one ignores a range that ends at or below snd_unacked. Moving it would put
    // bytes into a SACKed buffer that were never counted as SACKed.
    if (!seq_after(cb->seq_start + len, tp->snd_unacked))
        return nullptr;
    if (!tcp_skb_shift_checked(prev, skb, pcount, len))
        return nullptr;
    if (!tcp_sack_shifted(sk, prev, skb, state, pcount, len, mss, dup_sack))
        return prev;

    // The hole closed: the following SACKed buffer may join too.
    skbuff* next = tcp_rtx_queue_next(prev);
    if (!next || (TCP_SKB_CB(next)->sack_tags & SEG_TAGBITS) != SEG_SACKED || !tcp_sack_can_shift(next) ||
        tcp_seg_size(next) != tcp_seg_size(prev))
        return prev;
    pcount = tcp_seg_count(next);
    len = next->len;
    if (tcp_skb_shift_checked(prev, next, pcount, len))
        (void)tcp_sack_shifted(sk, prev, next, state, pcount, len, mss, false);
    return prev;
}

// Tags the buffers from `skb` up to `end` and returns where it stopped, so the next sorted block
// can go on from there. Null means the queue ran out.
skbuff* tcp_sack_walk(sock* sk, skbuff* skb, const tcp_sack_range* next_dup, tcp_sacktag_state* state, u32 start,
                      u32 end, bool dup_sack_in)
{
    tcp_sock* tp = tcp_sk(sk);
    while (skb) {
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        if (!seq_before(cb->seq_start, end))
            break;
        bool dup_sack = dup_sack_in;
        int in_sack = 0;
        // The D-SACK block may overlap this one. It is tried first, so that a buffer it covers is
        // tagged once, as a duplicate.
        if (next_dup && seq_before(cb->seq_start, next_dup->end_seq)) {
            in_sack = tcp_sack_match_buffer(sk, skb, next_dup->start_seq, next_dup->end_seq);
            if (in_sack > 0)
                dup_sack = true;
        }
        if (in_sack <= 0) {
            skbuff* moved = tcp_sack_shift(sk, skb, state, start, end, dup_sack);
            if (moved) {
                if (moved != skb) {
                    // skb may have been freed by the shift, so the walk goes on from the buffer
                    // that took its data.
                    skb = moved;
                    continue;
                }
                in_sack = 0;
            } else {
                count(sk, TCPX_TCPSackShiftFallback);
                in_sack = tcp_sack_match_buffer(sk, skb, start, end);
            }
        }
        // The split failed or would have cut a segment. The walk ends here, and the rest of the
        // block stays untagged.
        if (in_sack < 0)
            break;
        if (in_sack) {
            u64 sent_us = tcp_seg_sent_us(skb);
            cb->sack_tags = tcp_sack_tag_one(sk, state, cb->sack_tags, cb->seq_start, cb->seq_end, dup_sack,
                                             tcp_seg_count(skb), sent_us);
            tcp_rate_on_delivery(sk, skb, state->rate, sent_us);
            if (cb->sack_tags & SEG_SACKED)
                tcp_sent_time_unlink(skb);
            // sack_highest is the buffer after the highest SACKed one, hence null when the last
            // buffer of the queue is SACKed.
            if (!seq_before(cb->seq_start, tcp_highest_sack_seq(tp)))
                tp->sack_highest = tcp_rtx_queue_next(skb);
        }
        skb = tcp_rtx_queue_next(skb);
    }
    return skb;
}

int tcp_sack_tag_queue(sock* sk, const skbuff* ack_skb, u32 prior_unacked, tcp_sacktag_state* state)
{
    tcp_sock* tp = tcp_sk(sk);
    const tcp_seg_cb* ack_cb = TCP_SKB_CB(ack_skb);
    // In a received ACK, sack_tags is not a set of tags but the offset of the SACK option from the
    // TCP header.
    const u8* opt = skb_transport_header(ack_skb) + ack_cb->sack_tags;
    // The option has a kind and a length byte, then 8 bytes per block: a length of 26 gives 3
    // blocks.
    int num = (opt[1] - 2) >> 3;
    if (num > TCP_SACK_BLOCKS_MAX)
        num = TCP_SACK_BLOCKS_MAX;

    tcp_sack_range wire[TCP_SACK_BLOCKS_MAX];
    for (int i = 0; i < num; i++) {
        wire[i].start_seq = get_unaligned_be32(opt + 2 + 8 * i);
        wire[i].end_seq = get_unaligned_be32(opt + 6 + 8 * i);
    }

    state->flag = 0;
    // The starting value means "no reordering", since tagging can only lower it.
    state->reord = tp->snd_next;
    if (!tp->segs_sacked_out)
        tp->sack_highest = tcp_rtx_queue_head(sk);

    bool found_dup = num > 0 && tcp_sack_check_dsack(sk, ack_cb->ack_num, wire, num, prior_unacked);
    if (found_dup)
        state->flag |= ACKF_DSACK;

    // Too old for SACK use: the blocks may describe another window.
    if (seq_before(ack_cb->ack_num, prior_unacked - tp->peer_window_max))
        return 0;
    // With no segments in flight there is nothing to tag, but a D-SACK found above is still
    // reported in the flags.
    if (!tp->segs_in_flight) {
        tcp_scoreboard_check(tp, false);
        return state->flag;
    }

    tcp_sack_range sp[TCP_SACK_BLOCKS_MAX];
    int used = 0;
    int first = 0;  // where the D-SACK candidate sits in sp; -1 when it was dropped
    for (int i = 0; i < num; i++) {
        bool dup = i == 0 && found_dup;
        if (!tcp_sack_block_valid(tp, dup, wire[i].start_seq, wire[i].end_seq)) {
            if (dup)
                count(sk, tp->undo_seq ? TCPX_TCPDSACKIgnoredOld : TCPX_TCPDSACKIgnoredNoUndo);
            else if (seq_after(wire[i].end_seq, tp->snd_unacked) || ack_cb->ack_num == tp->snd_unacked)
                count(sk, TCPX_TCPSACKDiscard);  // else the ACKs were reordered: drop it silently
            if (i == 0)
                first = -1;
            continue;
        }
        // The previous ACK already covered this block entirely, so no buffer is left for it to
        // tag.
        if (!seq_after(wire[i].end_seq, prior_unacked)) {
            if (i == 0)
                first = -1;
            continue;
        }
        sp[used++] = wire[i];
    }
    if (first < 0)
        found_dup = false;

    // Sorts the few blocks by start, so that the queue can be walked forward. `first` follows its
    // block through the swaps, or another block would be treated as the D-SACK.
    for (int i = used - 1; i > 0; i--) {
        for (int j = 0; j < i; j++) {
            if (seq_after(sp[j].start_seq, sp[j + 1].start_seq)) {
                tcp_sack_range t = sp[j];
                sp[j] = sp[j + 1];
                sp[j + 1] = t;
                if (j == first)
                    first = j + 1;
                else if (j + 1 == first)
                    first = j;
            }
        }
    }

    state->mss_now = tcp_send_mss_now(sk);
    int cache = TCP_SACK_BLOCKS_MAX;
    // With nothing SACKed, the cached blocks describe no tags, so the cache index stays past the
    // end. Otherwise the zeroed slots at the front are skipped.
    if (tp->segs_sacked_out) {
        for (cache = 0; cache < TCP_SACK_BLOCKS_MAX && !tp->sack_in_cache[cache].start_seq &&
                        !tp->sack_in_cache[cache].end_seq;
             cache++) {
        }
    }

    skbuff* skb = nullptr;
    int i = 0;
    while (i < used) {
        u32 start = sp[i].start_seq;
        u32 end = sp[i].end_seq;
        bool dup = found_dup && i == first;
        const tcp_sack_range* next_dup = found_dup && i + 1 == first ? &sp[i + 1] : nullptr;

        while (cache < TCP_SACK_BLOCKS_MAX && !seq_after(tp->sack_in_cache[cache].end_seq, start))
            cache++;

        // With 3000-5000 cached and a block 2000-7000, the walk covers 2000-3000, jumps to 5000,
        // and the loop returns to the same block with the next cache slot to do 5000-7000. A
        // D-SACK takes no shortcut, because its buffers need handling even when they are already
        // tagged.
        if (cache < TCP_SACK_BLOCKS_MAX && !dup && seq_after(end, tp->sack_in_cache[cache].start_seq)) {
            const tcp_sack_range& c = tp->sack_in_cache[cache];
            if (seq_before(start, c.start_seq)) {
                skb = tcp_sack_skip(sk, skb, start);
                skb = tcp_sack_walk(sk, skb, next_dup, state, start, c.start_seq, dup);
            }
            if (!seq_after(end, c.end_seq)) {
                i++;
                continue;
            }
            skb = tcp_sack_walk_dsack(sk, skb, next_dup, state, c.end_seq);
            // Nothing above the cached range is SACKed yet, so sack_highest is the place to resume
            // and no search is needed.
            if (tcp_highest_sack_seq(tp) == c.end_seq) {
                skb = tp->sack_highest;
                if (!skb)
                    break;
                cache++;
                skb = tcp_sack_walk(sk, skb, next_dup, state, start, end, dup);
                i++;
                continue;
            }
            skb = tcp_sack_skip(sk, skb, c.end_seq);
            cache++;
            continue;
        }

        // A block at or above the highest SACK can start from sack_highest. Null there means that
        // no queued data lies above it.
        if (!seq_before(start, tcp_highest_sack_seq(tp))) {
            skb = tp->sack_highest;
            if (!skb)
                break;
        }
        skb = tcp_sack_skip(sk, skb, start);
        skb = tcp_sack_walk(sk, skb, next_dup, state, start, end, dup);
        i++;
    }

    int slot = 0;
    // Empty slots go to the front, keeping the rest sorted for the next ACK. With 3 blocks used,
    // slot 0 is zeroed and slots 1 to 3 hold them.
    for (; slot < TCP_SACK_BLOCKS_MAX - used; slot++)
        tp->sack_in_cache[slot] = {0, 0};
    for (int j = 0; j < used; j++)
        tp->sack_in_cache[slot++] = sp[j];

    if (inet_csk(sk)->cong_state != CA_LOSS || tp->undo_seq)
        tcp_sack_reorder_check(sk, state->reord, false);

    tcp_scoreboard_check(tp, true);
    return state->flag;
}

// Takes the distance from the lowest late segment up to the highest SACK as the extent of
// reordering. With a distance of 4500, an MSS of 1000 and a degree of 3, 4500 exceeds 3000 and the
// degree becomes 5, subject to the sysctl limit.
void tcp_sack_reorder_check(sock* sk, u32 low, unsigned from_timestamps)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 fack = tcp_highest_sack_seq(tp);
    if (!seq_before(low, fack))
        return;
    u32 distance = fack - low;
    u32 mss = tp->cur_mss;
    if (mss && distance > tp->reorder_degree * mss) {
        u32 degree = (distance + mss - 1) / mss;
        u32 limit = u32(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_max_reordering));
        tp->reorder_degree = degree < limit ? degree : limit;
    }
    // Counted even when the degree does not grow.
    tp->reorder_events++;
    count(sk, from_timestamps ? TCPX_TCPTSReorder : TCPX_TCPSACKReorder);
}

// Without SACK, at least one segment must be the hole that causes the duplicate ACKs. With 10 in
// flight, none lost and 10 counted as SACKed, the count is cut to 9 and the excess is read as
// reordering, giving a degree of 10 plus `addend` before the limit.
void tcp_reno_reorder_check(sock* sk, int addend)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 holes = tp->segs_lost_out > 1 ? tp->segs_lost_out : 1;
    if (holes > tp->segs_in_flight)
        holes = tp->segs_in_flight;
    if (tp->segs_sacked_out + holes <= tp->segs_in_flight)
        return;
    tp->segs_sacked_out = tp->segs_in_flight - holes;
    u32 degree = tp->segs_in_flight + u32(addend);
    u32 limit = u32(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_max_reordering));
    tp->reorder_degree = degree < limit ? degree : limit;
    tp->reorder_events++;
    count(sk, TCPX_TCPRenoReorder);
}

// Each duplicate ACK stands for one segment that arrived out of order. Delivery is credited after
// the reordering check, so the part of the count it cut off is not counted as delivered.
void tcp_reno_sack_add(sock* sk, int dup_acks)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 prior = tp->segs_sacked_out;
    tp->segs_sacked_out += u32(dup_acks);
    tcp_reno_reorder_check(sk, 0);
    if (tp->segs_sacked_out > prior)
        tp->delivered_segs += tp->segs_sacked_out - prior;
    tcp_scoreboard_check(tp, true);
}

// A buffer whose data a clone below still shares is freed as ever.
void tcp_tx_buf_release(sock* sk, skbuff* skb)
{
    if (static_branch_unlikely(&tcp_tx_skb_cache_key) && !sk->sk_tx_skb_cache && !skb_cloned(skb)) {
        sk->sk_tx_skb_cache = skb;
        return;
    }
    consume_skb(skb);
}

}  // namespace varnu
