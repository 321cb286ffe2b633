// Loss-recovery cases: one bare TCP socket with Reno, SACK negotiated, an MSS of 1000 and a
// 10 ms minimum RTT; a retransmission queue built from payload-less buffers that carry only
// what the scoreboard reads (sequence range, length, segment count, tags, send time). The
// namespace settings the code reads are set for each case and put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <varnu/byteorder.h>
#include <varnu/gfp.h>
#include <varnu/jiffies.h>

#include <cstdlib>
#include <vector>

namespace tcprecovtest {

using namespace varnu;

constexpr u32 MSS = 1000;
constexpr u32 ISS = 100000;

struct RecovTest : ::testing::Test {
    sock* sk = nullptr;
    tcp_sock* tp = nullptr;
    inet_connection_sock* icsk = nullptr;
    int saved_recovery = 0, saved_reordering = 0, saved_max_reordering = 0, saved_frto = 0;
    u32 counters_before[EXT_CNT_COUNT];
    std::vector<skbuff*> acks;

    void SetUp() override
    {
        skbuff_caches_init();  // once: it keeps the caches it made
        ipv4_net_state& v4 = init_net.ipv4;
        saved_recovery = v4.sysctl_tcp_recovery;
        saved_reordering = v4.sysctl_tcp_reordering;
        saved_max_reordering = v4.sysctl_tcp_max_reordering;
        saved_frto = v4.sysctl_tcp_frto;
        v4.sysctl_tcp_recovery = 0;  // duplicate-ACK counting unless a case turns RACK on
        v4.sysctl_tcp_reordering = 3;
        v4.sysctl_tcp_max_reordering = 300;
        v4.sysctl_tcp_frto = 2;
        memcpy(counters_before, v4.ext_counters, sizeof(counters_before));

        tp = static_cast<tcp_sock*>(calloc(1, sizeof(tcp_sock)));
        sk = tcp_to_sk(tp);
        icsk = inet_csk(sk);
        static proto bare_prot{};  // no memory accounting
        sk->sk_net = &init_net;
        sk->sk_prot = &bare_prot;
        sk->sk_state = TCP_ST_ESTABLISHED;
        sk->tcp_rtx_queue = RB_ROOT;
        skb_list_init(&sk->sk_write_queue);
        list_init(&tp->sent_time_order);
        refcount_set(&sk->sk_refcnt, 1);
        tcp_timers_init(sk);  // the scoreboard arms the reordering timer
        icsk->cong_ops = &tcp_reno;
        icsk->rto_jiffies = 250;
        tp->peer_opts.sack_bits = TCP_SACK_SEEN;
        tp->cur_mss = MSS;
        tp->reorder_degree = 3;
        tp->cong_window = 20;
        tp->slow_start_thresh = TCP_INFINITE_SSTHRESH;
        tp->cong_window_clamp = 0xffffffff;
        tp->snd_unacked = tp->snd_next = ISS;
        tp->undo_retrans_left = -1;
        tp->rack_state.reo_window_steps = 1;
        tp->rtt_smoothed = 8 * 20000;
        minmax_reset(&tp->rtt_floor, 0, 10000);
        tp->clock_us = 1000000;
    }

    void TearDown() override
    {
        inet_csk_clear_xmit_timers(sk);
        if (hrtimer_cancel(&tp->pace_timer))
            __sock_put(sk);
        if (hrtimer_cancel(&tp->sack_compress_timer))
            __sock_put(sk);
        EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u) << "a timer still holds the socket";
        while (skbuff* skb = tcp_rtx_queue_head(sk)) {
            tcp_rtx_queue_unlink(sk, skb);
            drop(skb);
        }
        for (skbuff* a : acks)
            kfree_skb(a);
        acks.clear();
        free(tp);
        tp = nullptr;
        ipv4_net_state& v4 = init_net.ipv4;
        v4.sysctl_tcp_recovery = saved_recovery;
        v4.sysctl_tcp_reordering = saved_reordering;
        v4.sysctl_tcp_max_reordering = saved_max_reordering;
        v4.sysctl_tcp_frto = saved_frto;
    }

    static void drop(skbuff* skb)
    {
        skb->dst_ref = 0;
        skb->destructor = nullptr;
        kfree_skb(skb);
    }

    // Queues `segs` segments of MSS bytes sent at `sent_us` as one buffer at snd_next. A
    // paged buffer holds its payload in a page fragment, as sent data does, so that SACK
    // shifting can move it; the others only claim a length.
    skbuff* send(u32 segs = 1, u64 sent_us = 0, u8 tags = 0, bool paged = false)
    {
        skbuff* skb = alloc_skb(0, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        memset(cb, 0, sizeof(*cb));
        if (paged)
            skb_add_rx_frag(skb, 0, alloc_page(GFP_KERNEL), 0, int(segs * MSS), 4096);
        else
            skb->len = segs * MSS;
        cb->seq_start = tp->snd_next;
        cb->seq_end = tp->snd_next + segs * MSS;
        cb->gso_count = u16(segs);
        cb->gso_mss = u16(MSS);
        cb->sack_tags = tags;
        cb->tx.tx_delivered_at_us = 1;
        skb->stamp = sent_us * 1000;
        list_push_back(tcp_sent_link(skb), &tp->sent_time_order);
        tcp_rtx_queue_insert(sk, skb);
        tp->segs_in_flight += segs;
        if (tags & SEG_RETRANS)
            tp->segs_retrans_out += segs;
        tp->snd_next = cb->seq_end;
        return skb;
    }

    // The i-th segment's first sequence number.
    static u32 seg(u32 i) { return ISS + i * MSS; }

    // An ACK segment for `ack` carrying SACK `blocks` (start, end pairs), as the option parser
    // leaves it: the option's offset in the header in sack_tags.
    const skbuff* ack_with_sack(u32 ack, const std::vector<std::pair<u32, u32>>& blocks)
    {
        skbuff* a = alloc_skb(64, GFP_KERNEL);
        EXPECT_NE(a, nullptr);
        acks.push_back(a);
        u8* h = a->data;
        memset(h, 0, 64);
        a->hdr.trans_off = u16(a->data - a->head);
        h[20] = TCPOPT_SACK;
        h[21] = u8(2 + 8 * blocks.size());
        for (size_t i = 0; i < blocks.size(); i++) {
            put_unaligned_be32(blocks[i].first, h + 22 + 8 * i);
            put_unaligned_be32(blocks[i].second, h + 26 + 8 * i);
        }
        tcp_seg_cb* cb = TCP_SKB_CB(a);
        memset(cb, 0, sizeof(*cb));
        cb->ack_num = ack;
        cb->sack_tags = 20;
        return a;
    }

    int tag(const skbuff* ack, tcp_sacktag_state* state = nullptr)
    {
        tcp_sacktag_state local{};
        tcp_rate_sample rs{};
        if (!state)
            state = &local;
        state->rate = &rs;
        return tcp_sack_tag_queue(sk, ack, tp->snd_unacked, state);
    }

    u32 counted(tcp_ext_counter c) const { return init_net.ipv4.ext_counters[c] - counters_before[c]; }
    u8 tags_of(u32 i) { return TCP_SKB_CB(tcp_rtx_queue_find(sk, seg(i)))->sack_tags; }
};

}  // namespace tcprecovtest
