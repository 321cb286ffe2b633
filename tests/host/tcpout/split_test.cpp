// Cutting a queued buffer in two, dropping acknowledged bytes from its front and keeping the
// segment counts and in-flight counters consistent.
#include "tcpout_fixture.h"

namespace tcpouttest {
namespace {

using Split = TcpOut;

TEST_F(Split, FinPushAndRecordEndMoveToTheSecondPart)
{
    skbuff* skb = queue_data(3000, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN);
    TCP_SKB_CB(skb)->end_of_record = 1;
    s32 queued = sk->sk_wmem_queued;
    ASSERT_EQ(tcp_split_seg(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, 1000, 1000, GFP_KERNEL), 0);
    std::vector<skbuff*> q = write_queue();
    ASSERT_EQ(q.size(), 2u);
    skbuff* second = q[1];
    EXPECT_EQ(TCP_SKB_CB(skb)->hdr_flags, TCPHDR_ACK);
    EXPECT_EQ(TCP_SKB_CB(second)->hdr_flags, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN);
    EXPECT_EQ(TCP_SKB_CB(skb)->end_of_record, 0u);
    EXPECT_EQ(TCP_SKB_CB(second)->end_of_record, 1u);
    EXPECT_EQ(TCP_SKB_CB(skb)->seq_start, 1000u);
    EXPECT_EQ(TCP_SKB_CB(skb)->seq_end, 2000u);
    EXPECT_EQ(TCP_SKB_CB(second)->seq_start, 2000u);
    EXPECT_EQ(TCP_SKB_CB(second)->seq_end, 4001u);
    EXPECT_EQ(skb->len, 1000u);
    EXPECT_EQ(second->len, 2000u);
    EXPECT_EQ(second->data[0], u8(1000 * 7 + 1)) << "the bytes after the cut moved";
    EXPECT_EQ(TCP_SKB_CB(skb)->gso_count, 1u);
    EXPECT_EQ(TCP_SKB_CB(second)->gso_count, 2u);
    EXPECT_EQ(sk->sk_wmem_queued, queued + s32(second->true_size)) << "only the new buffer is charged";
}

TEST_F(Split, CutBeyondTheBufferIsRefused)
{
    skbuff* skb = queue_data(100);
    EXPECT_EQ(tcp_split_seg(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, 101, 1000, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(write_queue().size(), 1u);
    EXPECT_EQ(TCP_SKB_CB(skb)->seq_end, 1100u);
}

TEST_F(Split, AllocationFailureLeavesTheBufferWhole)
{
    skbuff* skb = queue_data(2000, TCPHDR_ACK | TCPHDR_FIN);
    host::alloc_fail_after = 0;
    int r = tcp_split_seg(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, 1000, 1000, GFP_ATOMIC);
    host::alloc_fail_after = -1;
    EXPECT_EQ(r, -ENOMEM);
    EXPECT_EQ(skb->len, 2000u);
    EXPECT_EQ(TCP_SKB_CB(skb)->hdr_flags, TCPHDR_ACK | TCPHDR_FIN);
    EXPECT_EQ(ext(TCPX_TCPWqueueTooBig), 0u);
}

// Three sent buffers in the retransmission tree (and the send-time list), as the transmit
// loop leaves them.
struct SplitRtx : TcpOut {
    std::vector<skbuff*> sent_bufs;
    void send_three(u32 len, unsigned mss)
    {
        for (int i = 0; i < 3; i++) {
            skbuff* skb = queue_data(len);
            tcp_seg_count_init(skb, mss);
            skb_unlink(skb, &sk->sk_write_queue);
            tcp_rb_insert(&sk->tcp_rtx_queue, skb);
            list_push_back(tcp_sent_link(skb), &tp->sent_time_order);
            tp->segs_in_flight += TCP_SKB_CB(skb)->gso_count;
            sent_bufs.push_back(skb);
        }
        tp->snd_next = tp->snd_write_end;
    }
};

TEST_F(SplitRtx, MiddleOfAnOversizedQueueIsRefusedEdgesAreNot)
{
    send_three(1000, 1000);
    sk->sk_sndbuf = 4096;
    sk->sk_wmem_queued = 2 * (4096 + 131968) + 2;
    EXPECT_EQ(tcp_split_seg(sk, TCP_FRAG_IN_RTX_QUEUE, sent_bufs[1], 500, 500, GFP_KERNEL), -ENOMEM);
    EXPECT_EQ(ext(TCPX_TCPWqueueTooBig), 1u);
    EXPECT_EQ(tcp_split_seg(sk, TCP_FRAG_IN_RTX_QUEUE, sent_bufs[0], 500, 500, GFP_KERNEL), 0);
    EXPECT_EQ(tcp_split_seg(sk, TCP_FRAG_IN_RTX_QUEUE, sent_bufs[2], 500, 500, GFP_KERNEL), 0);
    EXPECT_EQ(rtx_queue().size(), 5u);
    sk->sk_wmem_queued = 0;
}

TEST_F(SplitRtx, SentBufferKeepsInFlightUnlessTheTotalChanges)
{
    send_three(3000, 1000);
    ASSERT_EQ(tp->segs_in_flight, 9u);
    skbuff* b = sent_bufs[0];
    ASSERT_EQ(tcp_split_seg(sk, TCP_FRAG_IN_RTX_QUEUE, b, 1000, 1000, GFP_KERNEL), 0);
    EXPECT_EQ(TCP_SKB_CB(b)->gso_count, 1u);
    std::vector<skbuff*> q = rtx_queue();
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[1]->len, 2000u);
    EXPECT_EQ(TCP_SKB_CB(q[1])->gso_count, 2u);
    EXPECT_EQ(tp->segs_in_flight, 9u);
    EXPECT_EQ(tcp_sent_link(b)->next, tcp_sent_link(q[1])) << "the second part follows in send-time order";

    // A smaller MSS recounts both parts: 2000 at 700 = 3 segments, 1000 at 700 = 2.
    skbuff* c = sent_bufs[1];
    TCP_SKB_CB(c)->sack_tags = SEG_SACKED | SEG_LOST;
    tp->segs_sacked_out = 3;
    tp->segs_lost_out = 3;
    tp->peer_opts.sack_bits = 1;
    ASSERT_EQ(tcp_split_seg(sk, TCP_FRAG_IN_RTX_QUEUE, c, 2000, 700, GFP_KERNEL), 0);
    EXPECT_EQ(tp->segs_in_flight, 9u + 2u);
    EXPECT_EQ(tp->segs_sacked_out, 5u);
    EXPECT_EQ(tp->segs_lost_out, 5u);
}

TEST_F(Split, PagedSplitMovesTheFragmentsAndAccountedSize)
{
    skbuff* skb = queue_paged({1000, 1000, 1000}, TCPHDR_ACK | TCPHDR_PSH);
    u32 before = skb->true_size;
    ASSERT_EQ(tcp_split_paged(sk, skb, 1500, 500, GFP_KERNEL), 0);
    std::vector<skbuff*> q = write_queue();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(skb->len, 1500u);
    EXPECT_EQ(q[1]->len, 1500u);
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2u);
    EXPECT_EQ(skb_shinfo(q[1])->nr_frags, 2u);
    EXPECT_EQ(skb->true_size, before - 1500);
    EXPECT_EQ(TCP_SKB_CB(skb)->hdr_flags, TCPHDR_ACK);
    EXPECT_EQ(TCP_SKB_CB(q[1])->hdr_flags, TCPHDR_ACK | TCPHDR_PSH);
    EXPECT_EQ(TCP_SKB_CB(skb)->gso_count, 3u);
    EXPECT_EQ(TCP_SKB_CB(q[1])->gso_count, 3u);
}

TEST_F(Split, TrimFrontTakesLinearBytesThenFragments)
{
    skbuff* skb = alloc_skb(100, GFP_KERNEL);
    skb_put(skb, 60);
    for (int i = 0; i < 2; i++)
        skb_add_rx_frag(skb, i, alloc_page(GFP_KERNEL), 0, 1000, 4096);
    EXPECT_EQ(tcp_trim_front(skb, 100), 40u);
    EXPECT_EQ(skb_headlen(skb), 0u);
    ASSERT_EQ(skb_shinfo(skb)->nr_frags, 2u);
    EXPECT_EQ(skb_shinfo(skb)->frags[0].frag_size, 960u);
    EXPECT_EQ(skb_shinfo(skb)->frags[0].frag_off, 40u);
    EXPECT_EQ(skb_shinfo(skb)->frags[1].frag_size, 1000u);
    EXPECT_EQ(skb->len, 1960u);

    EXPECT_EQ(tcp_trim_front(skb, 1000), 1000u) << "a used-up fragment is released";
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1u);
    EXPECT_EQ(skb->len, 960u);
    kfree_skb(skb);

    skbuff* lin = alloc_skb(100, GFP_KERNEL);
    skb_put(lin, 80);
    EXPECT_EQ(tcp_trim_front(lin, 30), 0u);
    EXPECT_EQ(lin->len, 50u);
    kfree_skb(lin);
}

TEST_F(Split, TrimAckedHeadReturnsMemoryAndRecounts)
{
    skbuff* skb = queue_paged({1000, 1000, 1000});
    tcp_seg_count_init(skb, 1000);
    s32 queued = sk->sk_wmem_queued;
    u32 truesize = skb->true_size;
    ASSERT_EQ(tcp_trim_acked_head(sk, skb, 1500), 0);
    EXPECT_EQ(TCP_SKB_CB(skb)->seq_start, 2500u);
    EXPECT_EQ(skb->len, 1500u);
    EXPECT_EQ(skb->true_size, truesize - 1500);
    EXPECT_EQ(sk->sk_wmem_queued, queued - 1500);
    EXPECT_TRUE(sock_flag(sk, SOCK_QUEUE_SHRUNK));
    EXPECT_EQ(TCP_SKB_CB(skb)->gso_count, 2u);
}

TEST_F(Split, TimestampRequestFollowsItsByte)
{
    skbuff* skb = queue_data(2000);
    skb_shinfo(skb)->txflags |= TXF_SW_TSTAMP;
    skb_shinfo(skb)->ts_key = TCP_SKB_CB(skb)->seq_start + 1999;
    TCP_SKB_CB(skb)->tstamp_on_ack = 1;
    ASSERT_EQ(tcp_split_seg(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, 1000, 1000, GFP_KERNEL), 0);
    skbuff* second = write_queue()[1];
    EXPECT_EQ(skb_shinfo(skb)->txflags & TXF_SW_TSTAMP, 0);
    EXPECT_NE(skb_shinfo(second)->txflags & TXF_SW_TSTAMP, 0);
    EXPECT_EQ(skb_shinfo(second)->ts_key, TCP_SKB_CB(skb)->seq_start + 1999);
    EXPECT_EQ(TCP_SKB_CB(second)->tstamp_on_ack, 1u);
    EXPECT_EQ(TCP_SKB_CB(skb)->tstamp_on_ack, 0u);

    // A request whose byte stays in the first part does not move.
    skbuff* other = queue_data(2000);
    skb_shinfo(other)->txflags |= TXF_SW_TSTAMP;
    skb_shinfo(other)->ts_key = TCP_SKB_CB(other)->seq_start + 10;
    ASSERT_EQ(tcp_split_seg(sk, TCP_FRAG_IN_WRITE_QUEUE, other, 1000, 1000, GFP_KERNEL), 0);
    EXPECT_NE(skb_shinfo(other)->txflags & TXF_SW_TSTAMP, 0);
}

TEST_F(Split, SegmentCount)
{
    struct count_case {
        u32 len, mss, count, gso_mss;
    };
    const count_case cases[] = {{500, 1000, 1, 0}, {1000, 1000, 1, 0}, {1001, 1000, 2, 1000}, {3000, 1000, 3, 1000}};
    for (const count_case& c : cases) {
        skbuff* skb = queue_data(c.len);
        EXPECT_EQ(tcp_seg_count_init(skb, c.mss), c.count) << c.len;
        EXPECT_EQ(TCP_SKB_CB(skb)->gso_mss, c.gso_mss) << c.len;
    }
    // A count made for another MSS is redone; a single segment is kept.
    skbuff* skb = queue_data(3000);
    tcp_seg_count_init(skb, 1000);
    EXPECT_EQ(tcp_seg_count_init(skb, 600), 5u);
}

}  // namespace
}  // namespace tcpouttest
