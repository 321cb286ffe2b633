// Data queueing in ESTABLISHED: in-order and out-of-order queues, the SACK and D-SACK blocks
// we send, zero-window drops, the ACK decision and SACK compression, and the fast path.
#include "tcpin_fixture.h"

#include <host_random.h>

namespace varnu::tcpintest {
namespace {

TEST_F(TcpIn, InOrderDataIsQueuedAndMergedIntoTheTail)
{
    tcp_data_accept(sk, data(5000, 100));
    tcp_data_accept(sk, data(5100, 50));
    EXPECT_EQ(tp->rcv_next, 5150u);
    EXPECT_EQ(tp->stat_bytes_rcvd, 150u);
    bytes want(150);
    for (u32 i = 0; i < 150; i++)
        want[i] = u8(5000 + i);
    EXPECT_EQ(queued_bytes(), want);
    EXPECT_TRUE(inet_csk(sk)->ack_pending & ICSK_ACK_SCHED);
    EXPECT_GE(calls.data_ready, 1);
}

TEST_F(TcpIn, SegmentFillingTheOnlyHoleEmptiesTheTreeAndAsksForAnAckNow)
{
    sack_on();
    tcp_data_accept(sk, data(5100, 100));
    tcp_data_accept(sk, data(5200, 100));
    EXPECT_EQ(tp->rcv_next, 5000u);
    EXPECT_EQ(ooo_ranges(), (std::vector<range>{{5100, 5300}})) << "adjacent early data is merged";
    EXPECT_EQ(sack_blocks(), (std::vector<range>{{5100, 5300}}));
    EXPECT_EQ(tp->fastpath_word, 0u);
    EXPECT_EQ(ext(TCPX_TCPOFOQueue), 2u);

    tcp_data_accept(sk, data(5000, 100));
    EXPECT_EQ(tp->rcv_next, 5300u);
    EXPECT_TRUE(rb_empty_root(&tp->ooo_tree));
    EXPECT_EQ(tp->ooo_last, nullptr);
    EXPECT_EQ(tp->peer_opts.sack_out_count, 0);
    EXPECT_TRUE(inet_csk(sk)->ack_pending & ICSK_ACK_NOW);
    EXPECT_EQ(queued_bytes().size(), 300u);
}

TEST_F(TcpIn, RetransmissionOfReceivedDataGivesDsackAndQuickAcks)
{
    sack_on();
    tcp_data_accept(sk, data(5000, 200));
    tcp_data_accept(sk, data(5000, 100));
    EXPECT_TRUE(tp->peer_opts.dsack_due);
    EXPECT_EQ(tp->dsack_out[0].start_seq, 5000u);
    EXPECT_EQ(tp->dsack_out[0].end_seq, 5100u);
    EXPECT_EQ(ext(TCPX_TCPDSACKOldSent), 1u);
    EXPECT_EQ(ext(TCPX_DelayedACKLost), 1u);
    EXPECT_EQ(inet_csk(sk)->ack_pingpong, 0);
    EXPECT_GT(inet_csk(sk)->ack_quick, 0);
    EXPECT_LE(inet_csk(sk)->ack_quick, 16);
    EXPECT_EQ(tp->rcv_next, 5200u);
}

TEST_F(TcpIn, RepeatedOldDataRehashesTheFlow)
{
    sack_on();
    sk->sk_txhash = 0x1111;
    tcp_data_accept(sk, data(5000, 200));
    tcp_data_accept(sk, data(5000, 100));
    EXPECT_EQ(sk->sk_txhash, 0x1111u) << "one duplicate is ordinary";
    const u8 fresh[4] = {0x5a, 0x5a, 0x5a, 0x5a};
    random_test_queue(fresh, sizeof(fresh));
    tcp_data_accept(sk, data(5000, 100));
    EXPECT_EQ(sk->sk_txhash, 0x5a5a5a5au) << "the same D-SACK again: try another path";
}

TEST_F(TcpIn, DsackNeedsSackAndTheSetting)
{
    tcp_data_accept(sk, data(5000, 200));
    tcp_data_accept(sk, data(5000, 100));  // no SACK negotiated
    EXPECT_FALSE(tp->peer_opts.dsack_due);
    sack_on();
    init_net.ipv4.sysctl_tcp_dsack = 0;
    tcp_data_accept(sk, data(5000, 100));
    EXPECT_FALSE(tp->peer_opts.dsack_due);
    EXPECT_EQ(ext(TCPX_DelayedACKLost), 2u);
}

TEST_F(TcpIn, OverlappingSegmentQueuesTheNewPartAndReportsTheOld)
{
    sack_on();
    tcp_data_accept(sk, data(5000, 100));
    tcp_data_accept(sk, data(5050, 100));
    EXPECT_EQ(tp->rcv_next, 5150u);
    EXPECT_EQ(tp->dsack_out[0].start_seq, 5050u);
    EXPECT_EQ(tp->dsack_out[0].end_seq, 5100u);
    bytes q = queued_bytes();
    // The reader sees each sequence number once: the second buffer starts 50 bytes in.
    ASSERT_EQ(sk->sk_receive_queue.qlen, 2u);
    EXPECT_EQ(q.size(), 200u);
}

TEST_F(TcpIn, FifthDisjointHoleForgetsTheOldestSackBlock)
{
    sack_on();
    for (u32 i = 0; i < 5; i++)
        tcp_data_accept(sk, data(6000 + i * 200, 100));
    EXPECT_EQ(sack_blocks(), (std::vector<range>{{6800, 6900}, {6600, 6700}, {6400, 6500}, {6200, 6300}}));
    EXPECT_EQ(ooo_ranges().size(), 5u);
}

TEST_F(TcpIn, SackBlocksGrowAndMergeMostRecentFirst)
{
    sack_on();
    tcp_data_accept(sk, data(6000, 100));
    tcp_data_accept(sk, data(6200, 100));
    tcp_data_accept(sk, data(6100, 100));  // bridges both, merged into the node it continues
    EXPECT_EQ(sack_blocks(), (std::vector<range>{{6000, 6300}}));
    EXPECT_EQ(ooo_ranges(), (std::vector<range>{{6000, 6200}, {6200, 6300}}));
}

TEST_F(TcpIn, SegmentWithTheSameStartAndMoreDataReplacesTheNode)
{
    sack_on();
    tcp_data_accept(sk, data(6000, 100));
    tcp_data_accept(sk, data(7000, 100));  // ooo_last, so the next goes through the search
    tcp_data_accept(sk, data(6000, 300));
    EXPECT_EQ(ooo_ranges(), (std::vector<range>{{6000, 6300}, {7000, 7100}}));
    EXPECT_TRUE(tp->peer_opts.dsack_due);
    EXPECT_EQ(tp->dsack_out[0].start_seq, 6000u);
    EXPECT_EQ(tp->dsack_out[0].end_seq, 6100u);
    EXPECT_EQ(ext(TCPX_TCPOFOMerge), 1u);
    EXPECT_EQ(ext(TCPX_TCPDSACKOfoSent), 1u);
}

TEST_F(TcpIn, EarlyDataAlreadyHeldIsDroppedAsDuplicate)
{
    sack_on();
    tcp_data_accept(sk, data(6000, 300));
    tcp_data_accept(sk, data(7000, 100));
    tcp_data_accept(sk, data(6100, 100));
    EXPECT_EQ(ooo_ranges(), (std::vector<range>{{6000, 6300}, {7000, 7100}}));
    EXPECT_EQ(tp->dsack_out[0].start_seq, 6100u);
    EXPECT_EQ(tp->dsack_out[0].end_seq, 6200u);
    EXPECT_EQ(ext(TCPX_TCPOFOMerge), 1u);
}

TEST_F(TcpIn, SegmentCoveringLaterNodesSwallowsThem)
{
    sack_on();
    tcp_data_accept(sk, data(6100, 50));
    tcp_data_accept(sk, data(6200, 50));
    tcp_data_accept(sk, data(6400, 100));
    tcp_data_accept(sk, data(6050, 400));  // covers 6100-6150 and 6200-6250, ends inside 6400-6500
    EXPECT_EQ(ooo_ranges(), (std::vector<range>{{6050, 6450}, {6400, 6500}}));
    EXPECT_EQ(tp->ooo_last, rb_to_skb(rb_last(&tp->ooo_tree)));
    EXPECT_EQ(ext(TCPX_TCPOFOMerge), 2u);
    EXPECT_EQ(sack_blocks(), (std::vector<range>{{6050, 6500}}));
}

TEST_F(TcpIn, ZeroWindowDropsInOrderDataButStillAcknowledges)
{
    tp->rcv_window = 0;
    tcp_data_accept(sk, data(5000, 100));
    EXPECT_EQ(tp->rcv_next, 5000u);
    EXPECT_EQ(ext(TCPX_TCPZeroWindowDrop), 1u);
    EXPECT_TRUE(inet_csk(sk)->ack_pending & ICSK_ACK_SCHED);
    EXPECT_GT(inet_csk(sk)->ack_quick, 0);
    EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
    EXPECT_TRUE(skb_list_empty(&sk->sk_receive_queue));
}

TEST_F(TcpIn, DataBeyondTheWindowIsDropped)
{
    tcp_data_accept(sk, data(5000 + 65535, 100));
    EXPECT_TRUE(rb_empty_root(&tp->ooo_tree));
    EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
    EXPECT_TRUE(inet_csk(sk)->ack_pending & ICSK_ACK_SCHED);
}

TEST_F(TcpIn, FinInOrderAfterDrainingEndsTheStream)
{
    sack_on();
    tcp_data_accept(sk, data(5100, 100, TCPHDR_ACK | TCPHDR_FIN));
    tcp_data_accept(sk, data(5000, 100));
    EXPECT_EQ(tp->rcv_next, 5201u) << "the FIN takes one sequence number";
    EXPECT_EQ(sk->sk_state, TCP_ST_CLOSE_WAIT);
    EXPECT_TRUE(sk->sk_shutdown & RCV_SHUTDOWN);
}

TEST_F(TcpIn, SackCompressionWithholdsTheFourthAck)
{
    sack_on();
    tcp_data_accept(sk, data(6000, 100));  // keeps the tree non-empty
    inet_csk(sk)->ack_quick = 0;
    inet_csk(sk)->ack_pingpong = 3;
    inet_csk(sk)->ack_pending = 0;
    tp->sack_compress_rcv_next = tp->rcv_next;
    tp->sack_compress_count = 3;
    tp->rcv_rtt.rtt_us = 8 * 10000;

    tcp_ack_now_or_later(sk, true);
    EXPECT_EQ(tp->sack_compress_count, 4);
    EXPECT_TRUE(hrtimer_is_queued(&tp->sack_compress_timer)) << "the ACK waits for the timer";
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 2u) << "the timer holds the socket";
    hrtimer_cancel(&tp->sack_compress_timer);
    __sock_put(sk);

    // rcv_next moved: the count starts again and the ACK goes at once.
    tp->sack_compress_count = 7;
    tp->rcv_next += 1;
    tcp_ack_now_or_later(sk, true);
    EXPECT_EQ(tp->sack_compress_count, 1);
    EXPECT_EQ(tp->sack_compress_rcv_next, tp->rcv_next);
    EXPECT_EQ(ext(TCPX_TCPAckCompressed), 4u);
    EXPECT_FALSE(hrtimer_is_queued(&tp->sack_compress_timer));
    tp->rcv_next -= 1;
}

struct EcnCase {
    const char* name;
    u8 dsfield;
    u8 bits_before;
    u8 bits_after;
    bool quickack;
};

const EcnCase ecn_cases[] = {
    {"ce_demands_cwr_and_acks_quickly", 3, ECN_ENABLED, ECN_ENABLED | ECN_CWR_DEMANDED | ECN_CE_SEEN, true},
    {"ce_again_while_demanded", 3, ECN_ENABLED | ECN_CWR_DEMANDED | ECN_CE_SEEN,
     ECN_ENABLED | ECN_CWR_DEMANDED | ECN_CE_SEEN, false},
    {"ect0_marks_the_flow", 2, ECN_ENABLED, ECN_ENABLED | ECN_CE_SEEN, false},
    {"not_ect_after_ce_is_a_retransmission", 0, ECN_ENABLED | ECN_CE_SEEN, ECN_ENABLED | ECN_CE_SEEN, true},
    {"without_ecn_nothing_happens", 3, 0, 0, false},
};

class EcnMark : public TcpIn, public ::testing::WithParamInterface<EcnCase> {};

TEST_P(EcnMark, UpdatesTheEchoState)
{
    tp->ecn_bits = GetParam().bits_before;
    inet_csk(sk)->ack_quick = 0;
    Seg s;
    s.seq = tp->rcv_next;
    s.dsfield = GetParam().dsfield;
    skbuff* skb = make(s);
    tcp_ecn_ce_check(sk, skb);
    EXPECT_EQ(tp->ecn_bits, GetParam().bits_after);
    EXPECT_EQ(inet_csk(sk)->ack_quick > 0, GetParam().quickack);
    kfree_skb(skb);
}

INSTANTIATE_TEST_SUITE_P(Data, EcnMark, ::testing::ValuesIn(ecn_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpIn, QuickAckModeIsBoundedByWindowAndLimit)
{
    inet_csk(sk)->ack_rcv_mss = 1000;
    tp->rcv_window = 65535;  // 32 segments of two MSS
    inet_csk(sk)->ack_pingpong = 5;
    tcp_enter_quickack_mode(sk, 16);
    EXPECT_EQ(inet_csk(sk)->ack_quick, 16);
    EXPECT_EQ(inet_csk(sk)->ack_pingpong, 0);
    EXPECT_EQ(inet_csk(sk)->ack_ato, TCP_ATO_MIN);
    inet_csk(sk)->ack_quick = 0;
    tp->rcv_window = 6000;
    tcp_enter_quickack_mode(sk, 16);
    EXPECT_EQ(inet_csk(sk)->ack_quick, 3);
    inet_csk(sk)->ack_quick = 0;
    tp->rcv_window = 100;
    tcp_enter_quickack_mode(sk, 16);
    EXPECT_EQ(inet_csk(sk)->ack_quick, 2) << "a tiny window still gets two";
}

TEST_F(TcpIn, ReceiveMssEstimateStaysWithinBounds)
{
    struct Case {
        u32 advmss, mss, wnd;
        u16 expect;
    } cases[] = {{1460, 1460, 65535, 536}, {1460, 1460, 400, 200}, {1460, 1460, 100, 88}, {300, 1460, 65535, 300}};
    for (const Case& c : cases) {
        tp->advertised_mss = u16(c.advmss);
        tp->cur_mss = c.mss;
        tp->rcv_window = c.wnd;
        tcp_initialize_rcv_mss(sk);
        EXPECT_EQ(inet_csk(sk)->ack_rcv_mss, c.expect) << c.advmss << " " << c.wnd;
    }
}

TEST_F(TcpIn, PredictedPureAckTakesTheFastPath)
{
    tp->peer_opts.wscale_peer = 0;
    tcp_fastpath_set(tp, tp->snd_window);
    tp->snd_next = 9500;
    Seg s;
    s.seq = tp->rcv_next;
    s.ack = 9200;
    s.window = u16(tp->snd_window);
    tcp_rcv_established(sk, make(s));
    EXPECT_EQ(tp->snd_unacked, 9200u);
    EXPECT_EQ(ext(TCPX_TCPHPAcks), 1u);
    EXPECT_EQ(ext(TCPX_TCPPureAcks), 0u);
}

struct TsCase {
    const char* name;
    u32 tsval;
    bool fast;
};

const TsCase ts_cases[] = {
    {"newer_timestamp_stays_on_the_fast_path", 700, true},
    {"older_timestamp_leaves_it_and_fails_paws", 500, false},
};

class FastPathTimestamp : public TcpIn, public ::testing::WithParamInterface<TsCase> {};

TEST_P(FastPathTimestamp, PureAckWithTimestamp)
{
    tp->seg_hdr_bytes = 32;
    tp->peer_opts.ts_on = 1;
    tp->peer_opts.ts_recent_val = 600;
    tp->peer_opts.ts_recent_secs = s32(ktime_get_seconds());
    tp->peer_opts.wscale_peer = 0;
    tcp_fastpath_set(tp, tp->snd_window);
    tp->snd_next = 9500;
    u32 v = GetParam().tsval, e = 4242;
    Seg s;
    s.seq = tp->rcv_next;
    s.ack = 9100;
    s.window = u16(tp->snd_window);
    s.options = {1, 1, 8, 10, u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v), u8(e >> 24), u8(e >> 16), u8(e >> 8), u8(e)};
    tcp_rcv_established(sk, make(s));
    if (GetParam().fast) {
        EXPECT_EQ(ext(TCPX_TCPHPAcks), 1u);
        EXPECT_EQ(tp->snd_unacked, 9100u);
        EXPECT_EQ(tp->peer_opts.ts_recent_val, 700u);
        EXPECT_EQ(tp->rcv_rtt_last_echo, 4242u);
    } else {
        EXPECT_EQ(ext(TCPX_TCPHPAcks), 0u);
        EXPECT_EQ(ext(TCPX_PAWSEstab), 1u);
        EXPECT_EQ(tp->snd_unacked, 9000u) << "a replayed segment's ACK is not taken";
        EXPECT_EQ(tp->peer_opts.ts_recent_val, 600u);
    }
}

INSTANTIATE_TEST_SUITE_P(Data, FastPathTimestamp, ::testing::ValuesIn(ts_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpIn, PredictedDataSegmentIsQueuedWithoutTheSlowPath)
{
    tp->peer_opts.wscale_peer = 0;
    tcp_fastpath_set(tp, tp->snd_window);
    sk->sk_forward_alloc = 1 << 20;
    skbuff* skb = data(5000, 300);
    tcp_rcv_established(sk, skb);
    EXPECT_EQ(ext(TCPX_TCPHPHits), 1u);
    EXPECT_EQ(tp->rcv_next, 5300u);
    EXPECT_EQ(queued_bytes().size(), 300u);
    EXPECT_EQ(tp->snd_wnd_seq, 5000u);
}

TEST_F(TcpIn, UnpredictedSegmentStillReachesTheQueueThroughTheSlowPath)
{
    tp->fastpath_word = 0;
    tcp_rcv_established(sk, data(5000, 300, TCPHDR_ACK | TCPHDR_PSH));
    EXPECT_EQ(ext(TCPX_TCPHPHits), 0u);
    EXPECT_EQ(tp->rcv_next, 5300u);
}

TEST_F(TcpIn, DuplicateAckAnswerCarriesDsackForTheOldPart)
{
    sack_on();
    skbuff* skb = data(4900, 200);  // 4900-5100, rcv_next 5000
    tcp_dup_ack_send(sk, skb);
    EXPECT_EQ(tp->dsack_out[0].start_seq, 4900u);
    EXPECT_EQ(tp->dsack_out[0].end_seq, 5000u);
    EXPECT_EQ(ext(TCPX_DelayedACKLost), 1u);
    kfree_skb(skb);
}

TEST_F(TcpIn, RbInsertKeepsSequenceOrderWithEqualKeysToTheRight)
{
    rb_root root = {};
    skbuff* a = data(300, 10);
    skbuff* b = data(100, 10);
    skbuff* c = data(300, 20);
    tcp_rb_insert(&root, a);
    tcp_rb_insert(&root, b);
    tcp_rb_insert(&root, c);
    std::vector<skbuff*> order;
    for (rb_node* n = rb_first(&root); n; n = rb_next(n))
        order.push_back(rb_to_skb(n));
    EXPECT_EQ(order, (std::vector<skbuff*>{b, a, c}));
    skb_rbtree_free_all(&root);
}

}  // namespace
}  // namespace varnu::tcpintest
