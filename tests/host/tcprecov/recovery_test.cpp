// The congestion state machine: entering recovery, proportional rate reduction, undo, the
// retransmission timeout with F-RTO, and window reduction for ECN.
#include "tcprecov_fixture.h"

namespace tcprecovtest {
namespace {

// Every test starts with segments 0 to 5 outstanding, the oldest sent 5000 µs ago. The tests set
// the connection's fields as the ACK processing would have left them and then run the state
// machine alone.
struct StateTest : RecovTest {
    int rexmit = 0;

    void SetUp() override
    {
        RecovTest::SetUp();
        for (int i = 0; i < 6; i++)
            send(1, u64(tp->clock_us) - 5000 + u64(i) * 10);
    }

    void ack(u32 prior, int dups, int flags)
    {
        // Without the reset, a request to retransmit from an earlier ACK would look like the
        // answer to this one. The machine may also change the flags, but it changes this
        // function's copy and not the caller's.
        rexmit = 0;
        tcp_loss_state_machine(sk, prior, dups, &flags, &rexmit);
    }

    // Segments 1..n SACKed above the hole at segment 0, then the dubious ACK.
    void sack_above_hole(u32 n)
    {
        // The scoreboard must be updated first, because the state machine decides from the counts
        // it leaves. The ACK does not advance, so it comes in as one duplicate.
        tag(ack_with_sack(seg(0), {{seg(1), seg(1 + n)}}));
        ack(seg(0), 1, ACKF_DATA_SACKED);
    }
};

TEST_F(StateTest, DuplicateThresholdStartsRecoveryWithoutRack)
{
    struct row {
        u32 sacked;
        int rack;
        u8 state;
    } rows[] = {{2, 0, CA_DISORDER}, {3, 0, CA_RECOVERY}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.sacked);
        // Recovery entered in one row would carry over to the next, so the whole fixture is
        // rebuilt. The checks after the loop look at the state the last row left, which must
        // therefore remain the one that enters recovery.
        StateTest::TearDown();
        StateTest::SetUp();
        init_net.ipv4.sysctl_tcp_recovery = r.rack;
        sack_above_hole(r.sacked);
        EXPECT_EQ(icsk->cong_state, r.state);
    }
    // The last row: a SACK recovery, Reno's threshold, the head marked for retransmission.
    EXPECT_EQ(counted(TCPX_TCPSackRecovery), 1u);
    // Half of the window of 20, which is kept beside it for rate reduction. The recovery point is
    // the end of what was sent so far, so data sent from here on does not prolong this episode.
    EXPECT_EQ(tp->slow_start_thresh, 10u);
    EXPECT_EQ(tp->cong_window_prior, 20u);
    EXPECT_EQ(tp->recovery_point, seg(6));
    EXPECT_EQ(tp->undo_seq, seg(0));
    EXPECT_EQ(tags_of(0), SEG_LOST);
    EXPECT_EQ(tp->segs_lost_out, 1u);
    EXPECT_EQ(rexmit, TCP_RECOVERY_XMIT_RETRANS);
}

TEST_F(StateTest, WithRackOnlyTheTimeRuleMarksLosses)
{
    init_net.ipv4.sysctl_tcp_recovery = TCP_RACK_LOSS_DETECTION;
    tp->reorder_events = 1;  // reordering seen: a window of a quarter of the minimum RTT
    sack_above_hole(3);
    EXPECT_EQ(icsk->cong_state, CA_DISORDER) << "segment 0 still has time";
    EXPECT_EQ(tp->segs_lost_out, 0u);

    // Segment 0 may take 4970 + 2500 = 7470 µs. It was 5000 µs old at the first ACK and is 8000 µs
    // old now.
    tp->clock_us += 3000;  // past RTT + window since segment 0 left
    tp->rack_state.xmit_time_advanced = 1;
    ack(seg(0), 1, 0);
    EXPECT_EQ(icsk->cong_state, CA_RECOVERY);
    EXPECT_EQ(tags_of(0), SEG_LOST);
}

TEST_F(StateTest, SackMarksTheHolesBelowTheReorderingDegree)
{
    for (int i = 0; i < 2; i++)
        send();  // segments 6 and 7
    // Holes at 0, 2 and 6; five SACKed segments.
    tag(ack_with_sack(seg(0), {{seg(1), seg(2)}, {seg(3), seg(6)}, {seg(7), seg(8)}}));
    ASSERT_EQ(tp->segs_sacked_out, 5u);
    // The walk counts SACKed segments from the head and stops at the one that would pass the limit
    // of 2. It marks 0, counts 1, marks 2, counts 3 and stops at 4, which is the place the hint
    // keeps.
    tcp_mark_lost_from_head(sk, 5 - 3, false);
    EXPECT_EQ(tags_of(0), SEG_LOST);
    EXPECT_EQ(tags_of(2), SEG_LOST);
    EXPECT_EQ(tags_of(6), 0) << "above the third SACKed segment from the head";
    EXPECT_EQ(tp->segs_lost_out, 2u);
    EXPECT_EQ(tp->lost_segs_total, 2u);
    EXPECT_EQ(tp->lost_hint, tcp_rtx_queue_find(sk, seg(4)));
    EXPECT_EQ(tp->retrans_hint, tcp_rtx_queue_head(sk));

    // The next call goes on from the hint.
    tcp_mark_lost_from_head(sk, 4, false);
    // With a limit of 4 the walk goes on from segment 4, counts 4 and 5, marks the hole at 6 and
    // stops at 7, the fifth SACKed one.
    EXPECT_EQ(tags_of(6), SEG_LOST);
    EXPECT_EQ(tp->segs_lost_out, 3u);
}

TEST_F(StateTest, ProportionalRateReduction)
{
    // Above the threshold the window lets out ceil(ssthresh × delivered / prior) less what was
    // already sent, so row two gives 1 - 1 = 0 and stays at 15. Below it, the window may grow by
    // what was delivered, up to the gap to the threshold: 6 + 2 = 8, and one more if
    // retransmissions are getting through.
    struct row {
        const char* what;
        u32 ssthresh, prior, in_flight, sent;
        int delivered, flags;
        u32 cwnd;
    } rows[] = {
        {"above the threshold: ceil(10 × 2 / 20)", 10, 20, 15, 0, 2, 0, 16},
        {"above, the share already sent", 10, 20, 15, 1, 1, 0, 15},
        {"below: up to what was delivered", 10, 20, 6, 0, 2, 0, 8},
        {"below, retransmissions acknowledged: one more", 10, 20, 6, 0, 2, ACKF_RETRANS_ACKED, 9},
        {"below, a retransmission lost again", 10, 20, 6, 0, 2, ACKF_RETRANS_ACKED | ACKF_LOST_RETRANS, 8},
        {"nothing delivered: no change", 10, 20, 6, 0, 0, 0, 33},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tp->slow_start_thresh = r.ssthresh;
        tp->cong_window_prior = r.prior;
        tp->segs_in_flight = r.in_flight;
        tp->prr_sent_segs = r.sent;
        tp->prr_delivered_segs = 0;
        // None of the calculated rows can end at 33, so finding it again in the last row proves
        // that the window was left alone.
        tp->cong_window = 33;
        tcp_prr_window(sk, r.delivered, r.flags);
        EXPECT_EQ(tp->cong_window, r.cwnd);
    }
}

TEST_F(StateTest, DsackForEveryRetransmissionUndoesUnlessEceCame)
{
    // Both rows end recovery, clear the undo mark and count a D-SACK undo. The difference lies in
    // the window: an ECN echo is a sign of congestion in its own right, so the reduced window and
    // threshold stay although no retransmission was needed.
    struct row {
        int flags;
        u32 cwnd, ssthresh;
    } rows[] = {{ACKF_DSACK, 20, TCP_INFINITE_SSTHRESH}, {ACKF_DSACK | ACKF_ECE, 12, 10}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.flags);
        StateTest::TearDown();
        StateTest::SetUp();
        sack_above_hole(3);
        ASSERT_EQ(icsk->cong_state, CA_RECOVERY);
        tp->cong_window = 12;      // as rate reduction left it
        tp->undo_retrans_left = 0;  // every retransmission reported as a duplicate
        ack(seg(0), 1, r.flags);
        EXPECT_EQ(tp->cong_window, r.cwnd);
        EXPECT_EQ(tp->slow_start_thresh, r.ssthresh);
        EXPECT_EQ(icsk->cong_state, CA_DISORDER);
        EXPECT_EQ(tp->undo_seq, 0u);
        EXPECT_EQ(counted(TCPX_TCPDSACKUndo), 1u);
    }
}

TEST_F(StateTest, RenoHoldsRecoveryUntilDataAboveTheRecoveryPoint)
{
    // Without SACK each duplicate ACK stands for one segment that arrived above the hole, so the
    // third one reaches the threshold.
    tp->peer_opts.sack_bits = 0;
    ack(seg(0), 1, 0);
    ack(seg(0), 1, 0);
    ack(seg(0), 1, 0);
    ASSERT_EQ(icsk->cong_state, CA_RECOVERY);
    EXPECT_EQ(counted(TCPX_TCPRenoRecovery), 1u);
    EXPECT_EQ(tags_of(0), SEG_LOST);

    // An ACK exactly at the recovery point may be followed by duplicates caused by the
    // retransmissions themselves. Leaving now could let them start a second, false recovery.
    tp->snd_unacked = tp->recovery_point;
    ack(seg(0), 0, ACKF_UNA_ADVANCED | ACKF_DATA_ACKED);
    EXPECT_EQ(icsk->cong_state, CA_RECOVERY) << "held at the recovery point";
    // The cumulative ACK took the lost segments; one new segment is out.
    tp->segs_lost_out = 0;
    // The queue is not cleaned in this test, so the counts are adjusted by hand. snd_next has to
    // move before snd_unacked may pass the old recovery point.
    tp->segs_in_flight = 1;
    tp->snd_next += MSS;
    tp->snd_unacked = tp->recovery_point + MSS;
    ack(tp->recovery_point, 0, ACKF_UNA_ADVANCED | ACKF_DATA_ACKED);
    EXPECT_EQ(icsk->cong_state, CA_OPEN);
    EXPECT_EQ(tp->cong_window, 10u) << "the reduction ends at the threshold";
}

TEST_F(StateTest, TimeoutAfterRenegingClearsEverySackMark)
{
    tag(ack_with_sack(seg(0), {{seg(2), seg(3)}}));
    // A SACKed segment at the head means the peer threw away data it had reported. Its other SACKs
    // can no longer be relied on, so all six segments become lost, segment 2 included. The count
    // of 2 matches the two tags set here.
    TCP_SKB_CB(tcp_rtx_queue_head(sk))->sack_tags = SEG_SACKED;  // the peer SACKed what it now asks for
    tp->segs_sacked_out = 2;
    tcp_timeout_loss(sk);
    EXPECT_EQ(counted(TCPX_TCPSACKReneging), 1u);
    EXPECT_TRUE(tp->sack_reneged);
    EXPECT_EQ(tp->segs_sacked_out, 0u);
    for (u32 i = 0; i < 6; i++)
        EXPECT_EQ(tags_of(i), SEG_LOST) << i;
    EXPECT_EQ(tp->segs_lost_out, 6u);
    EXPECT_EQ(icsk->cong_state, CA_LOSS);
    EXPECT_EQ(tp->cong_window, 1u);
    EXPECT_EQ(tp->slow_start_thresh, 10u);
    // The old threshold is kept so that a timeout found to be spurious can be undone.
    EXPECT_EQ(tp->slow_start_thresh_prior, TCP_INFINITE_SSTHRESH);
    EXPECT_EQ(tp->recovery_point, seg(6));
    EXPECT_TRUE(tp->frto_on);
}

TEST_F(StateTest, FrtoSendsNewDataFirstAndUndoesASpuriousTimeout)
{
    tcp_timeout_loss(sk);
    ASSERT_EQ(icsk->cong_state, CA_LOSS);
    ASSERT_TRUE(tp->frto_on);
    // F-RTO needs something new to send: a buffer in the write queue and a peer window with room
    // for it. The buffer can be empty because nothing is transmitted here.
    skbuff* unsent = alloc_skb(0, GFP_KERNEL);
    skb_queue_tail(&sk->sk_write_queue, unsent);
    tp->snd_window = 100000;

    tp->snd_unacked = seg(1);
    ack(seg(0), 0, ACKF_UNA_ADVANCED | ACKF_DATA_ACKED);
    EXPECT_EQ(rexmit, TCP_RECOVERY_XMIT_NEW_FIRST);
    EXPECT_EQ(icsk->cong_state, CA_LOSS);

    // This ACK reports data that was never retransmitted, so the original transmission got through
    // and the timeout was spurious. The loss tags go, and window and threshold return to their
    // values from before it.
    ack(seg(1), 0, ACKF_ORIG_SACKED | ACKF_DATA_SACKED);
    EXPECT_EQ(icsk->cong_state, CA_OPEN);
    EXPECT_EQ(tp->cong_window, 20u);
    EXPECT_EQ(tp->slow_start_thresh, TCP_INFINITE_SSTHRESH);
    EXPECT_EQ(tp->segs_lost_out, 0u);
    EXPECT_EQ(tags_of(2), 0);
    EXPECT_EQ(counted(TCPX_TCPSpuriousRTOs), 1u);
    EXPECT_EQ(counted(TCPX_TCPLossUndo), 1u);

    // The test owns this buffer and takes it off the queue before freeing it, or the queue would
    // keep a pointer to freed memory.
    skb_unlink(unsent, &sk->sk_write_queue);
    kfree_skb(unsent);
}

TEST_F(StateTest, EcnReductionEndsOnceDataAboveItIsAcknowledged)
{
    tp->ecn_bits = ECN_ENABLED;
    tcp_enter_cwr(sk);
    EXPECT_EQ(icsk->cong_state, CA_CWR);
    EXPECT_EQ(tp->slow_start_thresh, 10u);
    EXPECT_TRUE(tp->ecn_bits & ECN_CWR_QUEUED);
    EXPECT_EQ(tp->undo_seq, 0u) << "not undoable";

    // Reaching the recovery point is not enough. The reduction ends with the first byte beyond it,
    // which shows that data sent after the reduction has arrived, and the window then settles at
    // the threshold.
    tp->snd_unacked = tp->recovery_point;
    ack(seg(0), 0, ACKF_UNA_ADVANCED);
    EXPECT_EQ(icsk->cong_state, CA_CWR);
    tp->snd_next += MSS;
    tp->snd_unacked = tp->recovery_point + 1;
    ack(tp->recovery_point, 0, ACKF_UNA_ADVANCED);
    EXPECT_EQ(icsk->cong_state, CA_OPEN);
    EXPECT_EQ(tp->cong_window, 10u);
}

}  // namespace
}  // namespace tcprecovtest
