// Cutting, trimming and recounting the buffers of a TCP socket's write and retransmission
// queues. Every caller holds the socket lock; the queues and the in-flight counters change
// together, so a cut of an already sent buffer keeps `segs_in_flight` equal to the sum of the
// sent buffers' segment counts.
#include <net/tcp.h>
#include <net/ip.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/panic.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

// Twice the accounted size of a buffer holding 64 KiB: how far the queued memory may run past
// the send buffer before a cut in the middle of the retransmission queue is refused.
constexpr s32 RTX_SPLIT_SLACK = 2 * 65984;
constexpr u8 TXF_TSTAMP_ANY = TXF_SW_TSTAMP | TXF_HW_TSTAMP | TXF_SCHED_TSTAMP;
constexpr s32 FORWARD_RECLAIM_MARK = 2 << 20;
constexpr s32 FORWARD_RECLAIM_STEP = 1 << 20;

bool wants_tx_tstamp(const skbuff* skb)
{
    return TCP_SKB_CB(skb)->tstamp_on_ack || (skb_shinfo(skb)->txflags & TXF_TSTAMP_ANY);
}

// The buffer's head is private afterwards, so its linear bytes may be moved or dropped.
int unshare_head(skbuff* skb, gfp_t gfp)
{
    if (!skb_cloned(skb))
        return 0;
    return pskb_expand_head(skb, 0, 0, gfp) ? -ENOMEM : 0;
}

// The sequence numbers, flags and timestamp request of the part beyond `len` move to `buff`.
void split_control(skbuff* skb, skbuff* buff, u32 len)
{
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    tcp_seg_cb* ncb = TCP_SKB_CB(buff);
    ncb->seq_start = cb->seq_start + len;
    ncb->seq_end = cb->seq_end;
    cb->seq_end = ncb->seq_start;
    u8 flags = cb->hdr_flags;
    cb->hdr_flags = u8(flags & ~(TCPHDR_FIN | TCPHDR_PSH));
    ncb->hdr_flags = flags;
    ncb->end_of_record = cb->end_of_record;
    cb->end_of_record = 0;
    skb->hdr.ip_summed = CSUM_PARTIAL;
    buff->hdr.ip_summed = CSUM_PARTIAL;
}

void charge_queued(sock* sk, skbuff* buff)
{
    sk->sk_wmem_queued += s32(buff->true_size);
    sk_mem_charge(sk, int(buff->true_size));
}

void move_true_size(skbuff* from, skbuff* to, u32 bytes)
{
    to->true_size += bytes;
    from->true_size -= bytes;
}

bool is_rtx_edge(sock* sk, skbuff* skb)
{
    rb_root* rtx = &sk->tcp_rtx_queue;
    return skb_rbnode(skb) == rb_first(rtx) || skb_rbnode(skb) == rb_last(rtx);
}

}  // namespace

void tcp_free_queued_buf(sock* sk, skbuff* skb)
{
    sk->sk_wmem_queued -= s32(skb->true_size);
    sk_mem_uncharge(sk, int(skb->true_size));
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    // The send-time link is not a route and an owner to release.
    skb->dst_ref = 0;
    skb->destructor = nullptr;
    kfree_skb(skb);
}

void tcp_seg_count_set(skbuff* skb, unsigned mss)
{
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    if (skb->len <= mss) {
        cb->gso_count = 1;
        cb->gso_mss = 0;
    } else {
        cb->gso_count = div_round_up(skb->len, u32(mss));
        cb->gso_mss = u16(mss);
    }
}

int tcp_seg_count_init(skbuff* skb, unsigned mss)
{
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    if (cb->gso_count == 0 || (cb->gso_count > 1 && cb->gso_mss != mss))
        tcp_seg_count_set(skb, mss);
    return cb->gso_count;
}

void tcp_seg_count_adjust(sock* sk, skbuff* skb, int decr)
{
    tcp_sock* tp = tcp_sk(sk);
    const tcp_seg_cb* cb = TCP_SKB_CB(skb);
    tp->segs_in_flight -= decr;
    if (cb->sack_tags & SEG_SACKED)
        tp->segs_sacked_out -= decr;
    if (cb->sack_tags & SEG_RETRANS)
        tp->segs_retrans_out -= decr;
    if (cb->sack_tags & SEG_LOST)
        tp->segs_lost_out -= decr;
    // Without SACK the "sacked" count is the duplicate-ACK estimate, never below zero.
    if (tp->peer_opts.sack_bits == 0 && decr > 0)
        tp->segs_sacked_out -= min(tp->segs_sacked_out, u32(decr));
    if (tp->lost_hint && (cb->sack_tags & SEG_SACKED) && seq_before(cb->seq_start, TCP_SKB_CB(tp->lost_hint)->seq_start))
        tp->lost_hint_count -= decr;
    WARN_ON(tp->segs_in_flight < tp->segs_sacked_out + tp->segs_lost_out);
}

void tcp_split_tx_tstamp(skbuff* skb, skbuff* buff)
{
    skbuff_shared_info* sh = skb_shinfo(skb);
    if (!wants_tx_tstamp(skb) || seq_before(sh->ts_key, TCP_SKB_CB(buff)->seq_start))
        return;
    skbuff_shared_info* sh2 = skb_shinfo(buff);
    u8 bits = sh->txflags & TXF_TSTAMP_ANY;
    sh->txflags &= u8(~bits);
    sh2->txflags |= bits;
    sh2->ts_key = sh->ts_key;
    sh->ts_key = 0;
    TCP_SKB_CB(buff)->tstamp_on_ack = TCP_SKB_CB(skb)->tstamp_on_ack;
    TCP_SKB_CB(skb)->tstamp_on_ack = 0;
}

void tcp_merge_tx_tstamp(skbuff* to, const skbuff* from)
{
    if (!wants_tx_tstamp(from))
        return;
    const skbuff_shared_info* sh = skb_shinfo(from);
    skbuff_shared_info* sh2 = skb_shinfo(to);
    sh2->txflags |= sh->txflags & TXF_TSTAMP_ANY;
    sh2->ts_key = sh->ts_key;
    TCP_SKB_CB(to)->tstamp_on_ack |= TCP_SKB_CB(from)->tstamp_on_ack;
}

int tcp_split_seg(sock* sk, tcp_queue queue, skbuff* skb, u32 len, unsigned mss, gfp_t gfp)
{
    tcp_sock* tp = tcp_sk(sk);
    if (WARN_ON(len > skb->len))
        return -EINVAL;
    if (queue == TCP_FRAG_IN_RTX_QUEUE && sk->sk_wmem_queued / 2 > sk->sk_sndbuf + RTX_SPLIT_SLACK && !is_rtx_edge(sk, skb)) {
        tcp_ext_count(sock_net(sk), TCPX_TCPWqueueTooBig);
        return -ENOMEM;
    }
    if (unshare_head(skb, gfp))
        return -ENOMEM;

    u32 headlen = skb_headlen(skb);
    u32 nsize = headlen > len ? headlen - len : 0;
    skbuff* buff = tcp_send_buf_alloc(sk, nsize, gfp, true);
    if (!buff)
        return -ENOMEM;
    charge_queued(sk, buff);
    // The new buffer's own allocation covers its linear bytes; the paged bytes it takes over
    // were charged to the old one.
    move_true_size(skb, buff, skb->len - len - nsize);

    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    tcp_seg_cb* ncb = TCP_SKB_CB(buff);
    split_control(skb, buff, len);
    ncb->sack_tags = cb->sack_tags;
    skb_split(skb, buff, len);
    buff->stamp = skb->stamp;
    tcp_split_tx_tstamp(skb, buff);

    int old_count = int(cb->gso_count);
    tcp_seg_count_set(skb, mss);
    tcp_seg_count_set(buff, mss);
    ncb->tx.tx_inflight_bytes = cb->tx.tx_inflight_bytes;
    ncb->tx.tx_app_limited = cb->tx.tx_app_limited;
    ncb->tx.tx_delivered = cb->tx.tx_delivered;
    ncb->tx.tx_phase_first_us = cb->tx.tx_phase_first_us;
    ncb->tx.tx_delivered_at_us = cb->tx.tx_delivered_at_us;

    // An already sent buffer stays counted in flight: only a change of the total moves the
    // counters.
    if (!seq_after(ncb->seq_end, tp->snd_next)) {
        int diff = old_count - int(cb->gso_count) - int(ncb->gso_count);
        if (diff)
            tcp_seg_count_adjust(sk, skb, diff);
    }

    if (queue == TCP_FRAG_IN_RTX_QUEUE) {
        list_push_front(tcp_sent_link(buff), tcp_sent_link(skb));
        tcp_rb_insert(&sk->tcp_rtx_queue, buff);
    } else {
        skb_append(skb, buff, &sk->sk_write_queue);
    }
    return 0;
}

int tcp_split_paged(sock* sk, skbuff* skb, u32 len, unsigned mss, gfp_t gfp)
{
    // Only buffers without linear data come here, so the cut never needs an unshare.
    if (WARN_ON(len > skb->len || skb_headlen(skb) != 0))
        return -EINVAL;
    skbuff* buff = tcp_send_buf_alloc(sk, 0, gfp, true);
    if (!buff)
        return -ENOMEM;
    charge_queued(sk, buff);
    move_true_size(skb, buff, skb->len - len);
    split_control(skb, buff, len);
    TCP_SKB_CB(buff)->sack_tags = 0;
    skb_split(skb, buff, len);
    tcp_split_tx_tstamp(skb, buff);
    tcp_seg_count_set(skb, mss);
    tcp_seg_count_set(buff, mss);
    skb_append(skb, buff, &sk->sk_write_queue);
    return 0;
}

int tcp_trim_front(skbuff* skb, int length)
{
    u32 len = u32(length);
    u32 headlen = skb_headlen(skb);
    u32 linear = min(len, headlen);
    if (linear) {
        skb->data += linear;
        skb->len -= linear;
    }
    if (len <= headlen)
        return 0;
    u32 eat = len - headlen;
    u32 rest = eat;
    skbuff_shared_info* sh = skb_shinfo(skb);
    unsigned k = 0;
    for (unsigned i = 0; i < sh->nr_frags; i++) {
        u32 size = sh->frags[i].frag_size;
        if (size <= rest) {
            put_page(sh->frags[i].frag_page);
            rest -= size;
            continue;
        }
        sh->frags[k] = sh->frags[i];
        if (rest) {
            sh->frags[k].frag_off += rest;
            sh->frags[k].frag_size -= rest;
            rest = 0;
        }
        k++;
    }
    sh->nr_frags = u8(k);
    skb->paged_len -= eat;
    skb->len = skb->paged_len;
    skb->tail = skb->data;
    return int(eat);
}

int tcp_trim_acked_head(sock* sk, skbuff* skb, u32 len)
{
    if (unshare_head(skb, GFP_ATOMIC))
        return -ENOMEM;
    u32 freed = u32(tcp_trim_front(skb, int(len)));
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    cb->seq_start += len;
    skb->hdr.ip_summed = CSUM_PARTIAL;
    if (freed) {
        skb->true_size -= freed;
        sk->sk_wmem_queued -= s32(freed);
        sk_mem_uncharge(sk, int(freed));
        if (sk_has_account(sk) && sk->sk_forward_alloc >= FORWARD_RECLAIM_MARK)
            __sk_mem_reclaim(sk, FORWARD_RECLAIM_STEP);
        sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
        if (cb->gso_count > 1)
            tcp_seg_count_set(skb, cb->gso_mss);
    }
    return 0;
}

}  // namespace varnu
