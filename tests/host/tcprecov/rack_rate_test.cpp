// RACK's time rule and reordering window, and delivery-rate samples.
#include "tcprecov_fixture.h"

namespace tcprecovtest {
namespace {

TEST_F(RecovTest, WithoutReorderingASegmentSentBeforeASackedOneIsLostAfterOneRtt)
{
    // Segment i leaves at now - 5000 + 10 × i, and the SACK covers segments 1 to 3. The newest
    // delivered one, segment 3, left 4970 µs ago, which becomes the RTT sample. Segment 0 left
    // 5000 µs ago, so with a window of 0 its time ran out 30 µs ago.
    init_net.ipv4.sysctl_tcp_recovery = TCP_RACK_LOSS_DETECTION;
    u64 now = tp->clock_us;
    for (int i = 0; i < 5; i++)
        send(1, now - 5000 + u64(i) * 10);
    tag(ack_with_sack(seg(0), {{seg(1), seg(4)}}));
    // Reaching the reordering degree matters: with this many segments SACKed and no reordering
    // seen, the scan grants no extra waiting time.
    ASSERT_GE(tp->segs_sacked_out, tp->reorder_degree);
    EXPECT_EQ(tp->rack_state.rtt_sample_us, 4970u);
    EXPECT_EQ(tp->rack_state.last_end_seq, seg(4));
    EXPECT_TRUE(tcp_rack_time_left(tp, tcp_rtx_queue_head(sk), 0) < 0) << "sent 30 µs before the newest SACKed";

    EXPECT_FALSE(tcp_rack_detect(sk)) << "nothing left to wait for";
    EXPECT_EQ(tags_of(0), SEG_LOST);
    EXPECT_EQ(tags_of(4), 0) << "sent after the newest delivered segment";
    EXPECT_EQ(tp->segs_lost_out, 1u);
    // A lost segment leaves the send-time list, so later scans do not judge it again until it is
    // sent once more.
    EXPECT_TRUE(list_empty(tcp_sent_link(tcp_rtx_queue_head(sk))));
    // The scan clears this flag, and the next call returns at once because of it. The following
    // tests set it by hand to get a second scan without a new SACK.
    EXPECT_FALSE(tp->rack_state.xmit_time_advanced);
    EXPECT_FALSE(tcp_rack_detect(sk)) << "no new delivery, no scan";
}

TEST_F(RecovTest, ReorderingWindowGivesTheSegmentTime)
{
    init_net.ipv4.sysctl_tcp_recovery = TCP_RACK_LOSS_DETECTION;
    // Same segments and SACK as in the test above, but with reordering on record the window
    // applies even though three segments are SACKed. Segment 0 may take 4970 + 2500 = 7470 µs and
    // has used 5000, so a timer is armed for the rest.
    tp->reorder_events = 1;
    u64 now = tp->clock_us;
    for (int i = 0; i < 5; i++)
        send(1, now - 5000 + u64(i) * 10);
    tag(ack_with_sack(seg(0), {{seg(1), seg(4)}}));
    EXPECT_TRUE(tcp_rack_detect(sk)) << "the reordering timer waits out 2500 µs less 30";
    EXPECT_EQ(tags_of(0), 0);
    EXPECT_EQ(icsk->pending_event, TCP_EVENT_REORDER);
    EXPECT_TRUE(timer_pending(&icsk->retransmit_timer));
    // Three steps of 2500 µs allow 4970 + 7500 = 12470 µs. Segment 0 is 11000 µs old after the
    // first advance of the clock, still in time, and 13000 µs old after the second, so it is lost.
    tp->rack_state.reo_window_steps = 3;
    tp->rack_state.xmit_time_advanced = 1;
    tp->clock_us += 6000;
    EXPECT_TRUE(tcp_rack_detect(sk)) << "three quarters of the minimum RTT";
    EXPECT_EQ(tags_of(0), 0);
    tp->clock_us += 2000;
    tp->rack_state.xmit_time_advanced = 1;
    EXPECT_FALSE(tcp_rack_detect(sk));
    EXPECT_EQ(tags_of(0), SEG_LOST);
}

TEST_F(RecovTest, RetransmissionAckedFasterThanTheMinimumRttDoesNotAdvanceRack)
{
    // The minimum RTT here is 10000 µs. An ACK 5000 µs after a retransmission probably answers the
    // first transmission, so its send time proves nothing about later segments. A segment sent
    // once has no such doubt and counts even at 5000 µs, and at 15000 µs the retransmission is
    // believed.
    struct row {
        u8 tags;
        u32 rtt;
        bool advances;
    } rows[] = {
        {SEG_RETRANS, 5000, false},
        {SEG_EVER_RETRANS, 5000, false},
        {0, 5000, true},
        {SEG_RETRANS, 15000, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.tags) << " " << r.rtt);
        // Each row starts from an empty state, because a send time kept from an earlier row would
        // decide whether the next one counts as newer.
        tp->rack_state = {};
        tcp_rack_note_delivery(sk, r.tags, seg(1), tp->clock_us - r.rtt);
        EXPECT_EQ(bool(tp->rack_state.xmit_time_advanced), r.advances);
        EXPECT_EQ(tp->rack_state.rtt_sample_us, r.advances ? r.rtt : 0u);
        EXPECT_EQ(tp->rack_state.xmit_time_us, r.advances ? tp->clock_us - r.rtt : 0u);
    }
}

TEST_F(RecovTest, LostRetransmissionIsTakenBack)
{
    skbuff* skb = send(2, 0, SEG_RETRANS | SEG_EVER_RETRANS);
    // Both counts move by the two segments in the buffer, not by one per buffer. SEG_EVER_RETRANS
    // stays, since a later ACK for this data is still ambiguous.
    tcp_rack_mark_buffer_lost(sk, skb);
    EXPECT_EQ(TCP_SKB_CB(skb)->sack_tags, SEG_LOST | SEG_EVER_RETRANS);
    EXPECT_EQ(tp->segs_retrans_out, 0u);
    EXPECT_EQ(tp->segs_lost_out, 2u);
    EXPECT_EQ(counted(TCPX_TCPLostRetransmit), 2u);
}

TEST_F(RecovTest, DsackWidensTheWindowAndSixteenRecoveriesShrinkItBack)
{
    tcp_rate_sample rs{};
    tp->delivered_segs = 100;
    // prior_delivered is the delivery count noted when the acknowledged segment was sent.
    // Comparing it with the count at the last adjustment tells whether a round trip has passed, so
    // the window widens by at most one step per round trip.
    tp->rack_state.dsack_since_adjust = 1;
    rs.prior_delivered = 100;
    tcp_rack_window_adjust(sk, &rs);
    EXPECT_EQ(tp->rack_state.reo_window_steps, 2);
    EXPECT_EQ(tp->rack_state.reo_window_persist, 16);
    EXPECT_EQ(tp->rack_state.delivered_at_adjust, 100u);

    // A D-SACK within the same round trip does not count again.
    tp->rack_state.dsack_since_adjust = 1;
    // 99 is below the 100 noted at the last adjustment, so this segment was sent before it. The
    // D-SACK is dropped, not kept for later: otherwise the first pass of the loop, with 120, would
    // widen the window to 3.
    rs.prior_delivered = 99;
    tcp_rack_window_adjust(sk, &rs);
    EXPECT_EQ(tp->rack_state.reo_window_steps, 2);

    // Each recovery that ends without an undo uses up one of the 16. After pass 14 one is left and
    // the step stays 2; after pass 15 none is left and the adjustment puts it back to 1. The state
    // is set on each pass because ending the recovery leaves it open.
    for (int i = 0; i < 16; i++) {
        icsk->cong_state = CA_RECOVERY;
        EXPECT_FALSE(tcp_undo_on_recovery_end(sk));
        rs.prior_delivered = 120;
        tcp_rack_window_adjust(sk, &rs);
        EXPECT_EQ(tp->rack_state.reo_window_steps, i < 15 ? 2 : 1) << i;
    }
    EXPECT_EQ(icsk->cong_state, CA_OPEN);
}

TEST_F(RecovTest, StaticWindowSettingIgnoresDsacks)
{
    // With a D-SACK pending, the same call widened the window in the test above; the static bit
    // alone keeps it at one step.
    init_net.ipv4.sysctl_tcp_recovery = TCP_RACK_LOSS_DETECTION | TCP_RACK_STATIC_REO_WND;
    tcp_rate_sample rs{};
    rs.prior_delivered = 10;
    tp->rack_state.dsack_since_adjust = 1;
    tcp_rack_window_adjust(sk, &rs);
    EXPECT_EQ(tp->rack_state.reo_window_steps, 1);
}

TEST_F(RecovTest, RateSampleIntervals)
{
    // The interval is the longer of the send interval and the time since the prior delivery, so
    // ACKs that arrive bunched together do not inflate the rate. A result of -1 marks a sample
    // that must not be used, such as 5000 µs against a minimum RTT of 10000.
    struct row {
        const char* what;
        u64 prior_at_ago;  // µs before now; 0: no prior delivery time
        u32 send_interval;
        s32 interval;
    } rows[] = {
        {"no prior delivery", 0, 0, -1},
        {"shorter than the minimum RTT", 5000, 0, -1},
        {"the ACK interval", 20000, 0, 20000},
        {"the longer send interval", 20000, 30000, 30000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tcp_rate_sample rs{};
        tp->delivered_segs = 50;
        rs.prior_delivered = 40;
        rs.prior_delivered_at_us = r.prior_at_ago ? tp->clock_us - r.prior_at_ago : 0;
        rs.send_interval_us = r.send_interval;
        tcp_rate_sample_build(sk, 3, 1, false, &rs);
        EXPECT_EQ(rs.interval_us, r.interval);
        EXPECT_EQ(rs.acked_sacked, 3u);
        EXPECT_EQ(rs.losses, 1);
        if (r.interval > 0) {
            // 50 delivered now less 40 at the time of sending. The last row's 10 in 30 ms is
            // slower than the 10 in 20 ms saved before it, yet replaces it, because it is not
            // limited by the application.
            EXPECT_EQ(rs.delivered, 10);
            EXPECT_EQ(tp->rate_sample_segs, 10u);
            EXPECT_EQ(tp->rate_sample_us, u32(r.interval));
        }
    }
    EXPECT_EQ(tp->delivered_at_us, tp->clock_us);
}

TEST_F(RecovTest, SlowerApplicationLimitedSampleIsNotSaved)
{
    tp->rate_sample_segs = 10;
    tp->rate_sample_us = 20000;
    tp->delivered_segs = 45;
    tcp_rate_sample rs{};
    rs.prior_delivered = 40;
    rs.prior_delivered_at_us = tp->clock_us - 20000;
    rs.is_app_limited = true;
    tcp_rate_sample_build(sk, 5, 0, false, &rs);
    EXPECT_EQ(tp->rate_sample_segs, 10u) << "5 in 20 ms is slower than 10 in 20 ms";
    // The same slow sample is saved once it is no longer application-limited: then the low rate
    // says something about the path and not about a sender with little to send.
    rs.is_app_limited = false;
    rs.interval_us = 0;
    tcp_rate_sample_build(sk, 5, 0, false, &rs);
    EXPECT_EQ(tp->rate_sample_segs, 5u);
}

TEST_F(RecovTest, SendAfterIdleStartsTheSendInterval)
{
    tp->delivered_segs = 7;
    skbuff* skb = send(1, 2000000);
    // Nothing in flight is what marks the start of a new sending phase. Both times then move to
    // this send, so the idle time before it does not count as time spent sending or delivering.
    tp->segs_in_flight = 0;
    tcp_rate_on_send(sk, skb);
    EXPECT_EQ(tp->phase_first_tx_us, 2000000u);
    EXPECT_EQ(tp->delivered_at_us, 2000000u);
    EXPECT_EQ(TCP_SKB_CB(skb)->tx.tx_delivered, 7u);

    skbuff* later = send(1, 2000400);
    tcp_rate_on_send(sk, later);
    EXPECT_EQ(TCP_SKB_CB(later)->tx.tx_phase_first_us, 2000000u);
    // The delivery count moves on after the segment was sent, and the sample must still report the
    // 7 stored in the segment. The send interval runs from the start of the phase to this segment:
    // 2000400 - 2000000 = 400.
    tp->delivered_segs = 8;
    tcp_rate_sample rs{};
    TCP_SKB_CB(later)->sack_tags = SEG_SACKED;
    tcp_rate_on_delivery(sk, later, &rs, tcp_seg_sent_us(later));
    EXPECT_EQ(rs.send_interval_us, 400u);
    EXPECT_EQ(rs.prior_delivered, 7u);
    EXPECT_EQ(TCP_SKB_CB(later)->tx.tx_delivered_at_us, 0u) << "counted once, at its SACK";
}

}  // namespace
}  // namespace tcprecovtest
