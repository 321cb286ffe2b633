// One segment through tcp_xmit_seg: the header it gets, the window and urgent fields, the
// GSO marks, ECN, the ACK and data bookkeeping, and what a congested network layer means.
#include "tcpout_fixture.h"

namespace tcpouttest {
namespace {

using Xmit = TcpOut;

TEST_F(Xmit, HeaderFieldsAndTheQueuedBufferStaysWithClone)
{
    tp->rcv_next = 0xABCD0001;
    skbuff* skb = queue_data(300, TCPHDR_ACK | TCPHDR_PSH);
    TCP_SKB_CB(skb)->gso_count = 1;
    ASSERT_EQ(tcp_xmit_seg(sk, skb, true, GFP_KERNEL, tp->rcv_next), 0);
    ASSERT_EQ(sent.size(), 1u);
    const sent_packet& p = sent[0];
    EXPECT_EQ(p.sport, 40000);
    EXPECT_EQ(p.dport, 80);
    EXPECT_EQ(p.seq, 1000u);
    EXPECT_EQ(p.ack, 0xABCD0001u);
    EXPECT_EQ(p.header_len, 20u);
    EXPECT_EQ(p.flags, TCPHDR_ACK | TCPHDR_PSH);
    EXPECT_EQ(p.payload_len, 300u);
    EXPECT_EQ(checks, 1) << "the family prepares the checksum";
    EXPECT_EQ(write_queue().size(), 1u) << "a clone left; the buffer stays queued";
    EXPECT_EQ(skb->len, 300u) << "the queued buffer has no header pushed";
    EXPECT_EQ(tcp_counter_read(&init_net, TCP_CNT_OUT_SEGS), 1u);
    EXPECT_EQ(tp->stat_bytes_sent, 300u);
    EXPECT_EQ(tp->stat_data_segs_sent, 1u);
}

TEST_F(Xmit, SynWindowIsNeverScaledAndCappedAt65535)
{
    tp->rcv_window = 70000;
    tp->peer_opts.wscale_own = 7;
    skbuff* syn = queue_data(0, TCPHDR_SYN);
    TCP_SKB_CB(syn)->seq_end++;
    TCP_SKB_CB(syn)->gso_count = 1;
    ASSERT_EQ(tcp_xmit_seg(sk, syn, true, GFP_KERNEL, 0), 0);
    EXPECT_EQ(sent[0].window, 65535);
}

struct urgent_case {
    const char* name;
    u32 urg_ahead;   // snd_urg_ptr - seq_start
    u32 next_ahead;  // snd_next - seq_start
    bool urg;
    u16 ptr;
};

TEST_F(Xmit, UrgentPointer)
{
    const urgent_case cases[] = {
        {"within 64 KiB", 500, 1000, true, 500},
        {"far ahead, window end beyond 0xFFFF", 70000, 1000, true, 0xFFFF},
        {"far ahead, snd_next already past 0xFFFF", 70000, 0x10000, false, 0},
    };
    for (const urgent_case& c : cases) {
        sent.clear();
        skbuff* skb = queue_data(100);
        TCP_SKB_CB(skb)->gso_count = 1;
        u32 start = TCP_SKB_CB(skb)->seq_start;
        tp->snd_unacked = start - 1;
        tp->snd_urg_ptr = start + c.urg_ahead;
        tp->snd_next = start + c.next_ahead;
        ASSERT_EQ(tcp_xmit_seg(sk, skb, true, GFP_KERNEL, 0), 0) << c.name;
        EXPECT_EQ((sent[0].flags & TCPHDR_URG) != 0, c.urg) << c.name;
        EXPECT_EQ(sent[0].urg_ptr, c.ptr) << c.name;
    }
}

TEST_F(Xmit, GsoPacketCarriesPushButTheQueuedBufferKeepsItsFlags)
{
    skbuff* skb = queue_data(2000, TCPHDR_ACK);
    tcp_seg_count_init(skb, 1000);
    ASSERT_EQ(TCP_SKB_CB(skb)->gso_count, 2u);
    ASSERT_EQ(tcp_xmit_seg(sk, skb, true, GFP_KERNEL, 0), 0);
    EXPECT_EQ(sent[0].flags, TCPHDR_ACK | TCPHDR_PSH);
    EXPECT_EQ(sent[0].gso_segs, 2);
    EXPECT_EQ(sent[0].gso_size, 1000);
    EXPECT_EQ(TCP_SKB_CB(skb)->hdr_flags, TCPHDR_ACK);
    EXPECT_EQ(tp->stat_segs_sent, 2u);
}

TEST_F(Xmit, PureAckIsConsumedAndClearsTheDelayedAckState)
{
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->ack_pending = 0x3;
    icsk->ack_quick = 1;
    icsk->ack_ato = 40;
    tp->rcv_next = 5000;
    tcp_ack_now(sk);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ack, 5000u);
    EXPECT_EQ(sent[0].payload_len, 0u);
    EXPECT_TRUE(sent[0].pure_ack_destructor);
    EXPECT_EQ(icsk->ack_pending, 0u);
    EXPECT_EQ(icsk->ack_quick, 0u);
    EXPECT_EQ(icsk->ack_ato, 10u);
    EXPECT_EQ(tcp_counter_read(&init_net, TCP_CNT_OUT_SEGS), 1u) << "a segment without sequence space counts";
}

TEST_F(Xmit, AckForAnotherNumberLeavesTheDelayedAckStateAlone)
{
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->ack_pending = 0x3;
    tp->rcv_next = 5000;
    __tcp_send_ack(sk, 4000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ack, 4000u);
    EXPECT_EQ(icsk->ack_pending, 0x3u);
}

TEST_F(Xmit, CompressedSacksAreCountedDownToThree)
{
    tp->sack_compress_count = 7;
    tcp_ack_now(sk);
    EXPECT_EQ(tp->sack_compress_count, 3u);
    EXPECT_EQ(ext(TCPX_TCPAckCompressed), 4u);
}

TEST_F(Xmit, CongestionNotifiedCountsAsSuccessOtherCodesDoNot)
{
    skbuff* skb = queue_data(100);
    TCP_SKB_CB(skb)->gso_count = 1;
    xmit_result = NET_XMIT_CN;
    EXPECT_EQ(tcp_xmit_seg(sk, skb, true, GFP_KERNEL, 0), 0);
    xmit_result = 1;  // dropped
    EXPECT_EQ(tcp_xmit_seg(sk, skb, true, GFP_KERNEL, 0), 1);
    xmit_result = -ENOBUFS;
    EXPECT_EQ(tcp_xmit_seg(sk, skb, true, GFP_KERNEL, 0), -ENOBUFS);
    EXPECT_EQ(write_queue().size(), 1u) << "failures leave the buffer queued";
}

TEST_F(Xmit, FailedCloneLeavesTheBufferQueued)
{
    skbuff* skb = queue_data(100);
    TCP_SKB_CB(skb)->gso_count = 1;
    // An earlier transmission still holds the data: the next one needs a private copy.
    skbuff* in_device = skb_clone(skb, GFP_KERNEL);
    host::alloc_fail_after = 0;
    int r = tcp_xmit_seg(sk, skb, true, GFP_ATOMIC, 0);
    host::alloc_fail_after = -1;
    EXPECT_EQ(r, -ENOBUFS);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(write_queue().size(), 1u);
    // With memory the copy goes out and the queued buffer is untouched.
    ASSERT_EQ(tcp_xmit_seg(sk, skb, true, GFP_ATOMIC, 0), 0);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(skb->len, 100u);
    kfree_skb(in_device);
}

TEST_F(Xmit, EcnMarksNewDataAndSendsCwrOnce)
{
    tp->ecn_bits = ECN_ENABLED | ECN_CWR_QUEUED | ECN_CWR_DEMANDED;
    skbuff* skb = queue_data(100);
    TCP_SKB_CB(skb)->gso_count = 1;
    ASSERT_EQ(tcp_xmit_seg(sk, skb, true, GFP_KERNEL, 0), 0);
    EXPECT_EQ(sent[0].flags & (TCPHDR_CWR | TCPHDR_ECE), TCPHDR_CWR | TCPHDR_ECE);
    EXPECT_EQ(sent[0].tos & 3, 2) << "ECT(0)";
    EXPECT_NE(sent[0].gso_type & 0x4, 0u);
    EXPECT_EQ(tp->ecn_bits & ECN_CWR_QUEUED, 0u);

    // The same bytes again are a retransmission: no ECT, no second CWR.
    tp->snd_next = TCP_SKB_CB(skb)->seq_end;
    ASSERT_EQ(tcp_xmit_seg(sk, skb, true, GFP_KERNEL, 0), 0);
    EXPECT_EQ(sent[1].flags & TCPHDR_CWR, 0);
    EXPECT_EQ(sent[1].tos & 3, 0);
    EXPECT_NE(sent[1].flags & TCPHDR_ECE, 0) << "the echo continues until CWR arrives";
}

TEST_F(Xmit, DataAfterPeerDataMakesTheConnectionInteractive)
{
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->ack_ato = 20;
    icsk->ack_last_rcv = u32(jiffies) - 5;
    tp->last_data_sent_jiffies = u32(jiffies) - 50;
    skbuff* skb = queue_data(10);
    TCP_SKB_CB(skb)->gso_count = 1;
    ASSERT_EQ(tcp_xmit_seg(sk, skb, true, GFP_KERNEL, 0), 0);
    EXPECT_EQ(icsk->ack_pingpong, 1u);
    EXPECT_EQ(tp->last_data_sent_jiffies, u32(jiffies));
    ASSERT_EQ(tcp_xmit_seg(sk, skb, true, GFP_KERNEL, 0), 0);
    EXPECT_EQ(icsk->ack_pingpong, 1u) << "no new data from the peer since the last send";
}

}  // namespace
}  // namespace tcpouttest
