// The SACK scoreboard: D-SACK detection, block validation, tagging, reordering and the
// emulation for peers without SACK.
#include "tcprecov_fixture.h"

namespace tcprecovtest {
namespace {

// Segments 0 to 5 are outstanding in every test, sent 10 µs apart, and snd_next is seg(6).
struct SackTest : RecovTest {
    void SetUp() override
    {
        RecovTest::SetUp();
        for (int i = 0; i < 6; i++)
            send(1, 1000 + u64(i) * 10);
    }
};

TEST_F(SackTest, BlocksTagTheirSegmentsAndCountThem)
{
    // The end of a block is exclusive, so this one covers segments 2 and 3. The highest SACK
    // sequence below is likewise the start of the buffer after the last SACKed one.
    int flags = tag(ack_with_sack(seg(0), {{seg(2), seg(4)}}));
    EXPECT_TRUE(flags & ACKF_DATA_SACKED);
    EXPECT_FALSE(flags & ACKF_DSACK);
    EXPECT_EQ(tp->segs_sacked_out, 2u);
    EXPECT_EQ(tp->delivered_segs, 2u);
    EXPECT_EQ(tags_of(1), 0);
    EXPECT_EQ(tags_of(2), SEG_SACKED);
    EXPECT_EQ(tags_of(3), SEG_SACKED);
    EXPECT_EQ(tags_of(4), 0);
    EXPECT_EQ(tcp_highest_sack_seq(tp), seg(4));
    EXPECT_TRUE(list_empty(tcp_sent_link(tcp_rtx_queue_find(sk, seg(2)))))
        << "a SACKed segment leaves the send-time list";

    // The same block again tags nothing new.
    flags = tag(ack_with_sack(seg(0), {{seg(2), seg(4)}}));
    EXPECT_FALSE(flags & ACKF_DATA_SACKED);
    EXPECT_EQ(tp->segs_sacked_out, 2u);
}

TEST_F(SackTest, DuplicateSackDetection)
{
    // A duplicate can be reported only by the first block: it lies below the cumulative ACK, or
    // inside the second block. In the last row segment 4 is outside the second block, so both are
    // ordinary SACKs.
    struct row {
        const char* what;
        std::vector<std::pair<u32, u32>> blocks;
        bool dsack;
        tcp_ext_counter counter;
    } rows[] = {
        {"the only block lies below the ACK", {{seg(0) - 500, seg(0)}}, true, TCPX_TCPDSACKRecv},
        {"the first block inside the second", {{seg(3), seg(4)}, {seg(2), seg(5)}}, true,
         TCPX_TCPDSACKOfoRecv},
        {"two disjoint blocks", {{seg(4), seg(5)}, {seg(2), seg(3)}}, false, TCPX_TCPDSACKRecv},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new snapshot for each row lets counted() report just that row's change, since the
        // counters themselves keep growing.
        memcpy(counters_before, init_net.ipv4.ext_counters, sizeof(counters_before));
        u32 before = tp->stat_dsack_rcvd;
        int flags = tag(ack_with_sack(seg(0), r.blocks));
        EXPECT_EQ(bool(flags & ACKF_DSACK), r.dsack);
        EXPECT_EQ(tp->stat_dsack_rcvd, before + (r.dsack ? 1 : 0));
        EXPECT_EQ(counted(r.counter), r.dsack ? 1u : 0u);
    }
    // The last row had no D-SACK, so these two marks must have stayed from the rows before it.
    EXPECT_TRUE(tp->peer_opts.sack_bits & TCP_DSACK_SEEN);
    EXPECT_TRUE(tp->rack_state.dsack_since_adjust);
}

TEST_F(SackTest, DuplicateInsideTheNextBlockTakesBackTheRetransmission)
{
    skbuff* again = tcp_rtx_queue_find(sk, seg(3));
    // Tag and count are set together; the scoreboard takes the segment off the count when it
    // clears the tag.
    TCP_SKB_CB(again)->sack_tags = SEG_RETRANS | SEG_EVER_RETRANS;
    tp->segs_retrans_out = 1;
    int flags = tag(ack_with_sack(seg(0), {{seg(3), seg(4)}, {seg(2), seg(5)}}));
    EXPECT_TRUE(flags & ACKF_DSACK);
    EXPECT_EQ(TCP_SKB_CB(again)->sack_tags, SEG_SACKED | SEG_EVER_RETRANS);
    EXPECT_EQ(tp->segs_retrans_out, 0u) << "both copies arrived: none is in flight";
    EXPECT_EQ(tp->segs_sacked_out, 3u);
    // Two blocks fill the last two of four slots. They came in the order 3, 2 and are stored by
    // sequence number, so the wide block comes first.
    EXPECT_EQ(tp->sack_in_cache[2].start_seq, seg(2)) << "blocks cached in sequence order";
    EXPECT_EQ(tp->sack_in_cache[3].start_seq, seg(3));
}

TEST_F(SackTest, DuplicateSackCountsDownTheUndoableRetransmissions)
{
    // A D-SACK lowers the count when it reports data above the undo mark that is already
    // acknowledged. Segment 0 qualifies, so 2 becomes 1; at 0 every retransmission has proved
    // needless and the reduction can be undone.
    tp->undo_seq = seg(0);
    tp->undo_retrans_left = 2;
    tp->snd_unacked = seg(2);  // the first two segments were retransmitted and acknowledged
    tag(ack_with_sack(seg(2), {{seg(0), seg(1)}}));
    EXPECT_EQ(tp->undo_retrans_left, 1);
}

TEST_F(SackTest, BlocksPastWhatWasSentAreDiscarded)
{
    int flags = tag(ack_with_sack(seg(0), {{seg(5), seg(6)}}));
    EXPECT_TRUE(flags & ACKF_DATA_SACKED) << "ending exactly at snd_next is valid";
    EXPECT_EQ(counted(TCPX_TCPSACKDiscard), 0u);

    // One byte past snd_next rejects the whole block. It is not cut down to the valid part, so
    // segment 4 stays untagged.
    flags = tag(ack_with_sack(seg(0), {{seg(4), seg(6) + 1}}));
    EXPECT_FALSE(flags & ACKF_DATA_SACKED);
    EXPECT_EQ(counted(TCPX_TCPSACKDiscard), 1u);
    EXPECT_EQ(tags_of(4), 0);

    tag(ack_with_sack(seg(0), {{seg(3), seg(3)}}));
    EXPECT_EQ(counted(TCPX_TCPSACKDiscard), 2u) << "an empty block";
}

TEST_F(SackTest, OnlyFourBlocksOfFiveAreUsed)
{
    for (int i = 0; i < 4; i++)
        send();  // segments 6 to 9
    // TCP has at most 40 bytes for options and five blocks would need 42, so a real header cannot
    // carry this many. The fifth is ignored and segment 9 stays untagged.
    tag(ack_with_sack(seg(0), {{seg(1), seg(2)}, {seg(3), seg(4)}, {seg(5), seg(6)}, {seg(7), seg(8)},
                               {seg(9), seg(10)}}));
    EXPECT_EQ(tp->segs_sacked_out, 4u);
    EXPECT_EQ(tags_of(9), 0);
    EXPECT_EQ(tp->sack_in_cache[0].start_seq, seg(1)) << "the cache holds the four, sorted";
    EXPECT_EQ(tp->sack_in_cache[3].start_seq, seg(7));
}

TEST_F(SackTest, CacheKeepsTheSortedBlocksRightAligned)
{
    tag(ack_with_sack(seg(0), {{seg(4), seg(5)}, {seg(2), seg(3)}}));
    // Unused slots stand at the front as zeros, and the sorted blocks follow up to the last slot.
    EXPECT_EQ(tp->sack_in_cache[0].start_seq, 0u);
    EXPECT_EQ(tp->sack_in_cache[1].end_seq, 0u);
    EXPECT_EQ(tp->sack_in_cache[2].start_seq, seg(2));
    EXPECT_EQ(tp->sack_in_cache[3].start_seq, seg(4));
    // A later ACK that extends a cached block tags only the new part.
    tag(ack_with_sack(seg(0), {{seg(2), seg(4)}, {seg(4), seg(5)}}));
    // Segments 2 and 4 were counted by the first ACK, so just segment 3 is new: 2 + 1 = 3.
    EXPECT_EQ(tp->segs_sacked_out, 3u);
    EXPECT_EQ(tags_of(3), SEG_SACKED);
}

TEST_F(SackTest, TooOldAnAckGivesNoFlagsAtAll)
{
    // The ACK lies 2001 bytes below snd_unacked, more than the largest window the peer ever
    // offered. Its SACK information is too old to use, so the result does not even carry the
    // D-SACK flag.
    tp->peer_window_max = 1000;
    tp->snd_unacked = seg(2);
    int flags = tag(ack_with_sack(seg(0) - 1, {{seg(0) - 500, seg(0)}}));
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(tp->segs_sacked_out, 0u);
}

TEST_F(SackTest, SackOfLostAndRetransmittedSegmentsFixesTheCounts)
{
    // Segment 1 lost, segment 2 lost and retransmitted.
    TCP_SKB_CB(tcp_rtx_queue_find(sk, seg(1)))->sack_tags = SEG_LOST;
    // Each tag goes together with its own count, so this segment comes off both the lost and the
    // retransmitted count. SEG_EVER_RETRANS is history and stays.
    TCP_SKB_CB(tcp_rtx_queue_find(sk, seg(2)))->sack_tags = SEG_LOST | SEG_RETRANS | SEG_EVER_RETRANS;
    tp->segs_lost_out = 2;
    tp->segs_retrans_out = 1;
    tag(ack_with_sack(seg(0), {{seg(1), seg(3)}}));
    EXPECT_EQ(tags_of(1), SEG_SACKED);
    EXPECT_EQ(tags_of(2), SEG_SACKED | SEG_EVER_RETRANS);
    EXPECT_EQ(tp->segs_lost_out, 0u);
    EXPECT_EQ(tp->segs_retrans_out, 0u);
    EXPECT_EQ(tp->segs_sacked_out, 2u);
}

TEST_F(SackTest, FilledHoleBelowTheHighestSackMeasuresReordering)
{
    tag(ack_with_sack(seg(0), {{seg(5), seg(6)}}));
    EXPECT_EQ(tp->reorder_degree, 3u);
    EXPECT_EQ(counted(TCPX_TCPSACKReorder), 0u);
    // Segment 1, never retransmitted, arrives 4 segments below the highest SACK.
    tp->recovery_point = seg(6);
    // The distance runs from the start of segment 1 to the end of the highest SACKed data, seg(6)
    // - seg(1) = 5000. The recovery point set above lies beyond segment 1, so its arrival also
    // counts as that of an original transmission.
    int flags = tag(ack_with_sack(seg(0), {{seg(1), seg(2)}, {seg(5), seg(6)}}));
    EXPECT_EQ(tp->reorder_degree, 5u) << "distance 5000 over MSS 1000";
    EXPECT_EQ(tp->reorder_events, 1u);
    EXPECT_EQ(counted(TCPX_TCPSACKReorder), 1u);
    EXPECT_TRUE(flags & ACKF_ORIG_SACKED);
}

TEST_F(SackTest, ReorderDegreeFollowsTheDistanceUpToTheLimit)
{
    struct row {
        // A distance grows the degree only when it exceeds degree × MSS, and is then rounded up:
        // 4500 gives 5, while 3000 is exactly 3 × 1000 and changes nothing. 12000 would give 12
        // and is cut to the limit of 8.
        u32 degree, distance, limit, want;
    } rows[] = {{3, 4500, 300, 5}, {3, 3000, 300, 3}, {3, 12000, 8, 8}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.distance);
        init_net.ipv4.sysctl_tcp_max_reordering = int(r.limit);
        tp->reorder_degree = r.degree;
        tp->segs_sacked_out = 1;
        tp->sack_highest = tcp_rtx_queue_find(sk, seg(5));
        tcp_sack_reorder_check(sk, seg(5) - r.distance, 0);
        EXPECT_EQ(tp->reorder_degree, r.want);
    }
    // Reordering is counted in each row, also in the one where the degree did not change.
    EXPECT_EQ(tp->reorder_events, 3u);
}

TEST_F(SackTest, MultiSegmentBufferMatchesOnlyWhenCoveredOrSplitAtWholeSegments)
{
    skbuff* big = send(3);  // segments 6, 7 and 8 in one buffer
    EXPECT_EQ(tcp_sack_match_buffer(sk, big, seg(6), seg(9)), 1);
    EXPECT_EQ(tcp_sack_match_buffer(sk, big, seg(9), seg(10)), 0) << "the block lies beyond it";
    // Segments are tagged whole, so a block that ends inside the first one cannot be used. The
    // buffer must come back unsplit, as its end sequence shows.
    EXPECT_EQ(tcp_sack_match_buffer(sk, big, seg(6), seg(6) + 500), -EINVAL) << "less than one MSS of the head";
    EXPECT_EQ(TCP_SKB_CB(big)->seq_end, seg(9));
}

TEST_F(RecovTest, SackedDataJoinsThePrecedingSackedBuffer)
{
    for (int i = 0; i < 4; i++)
        send(1, 0, 0, true);
    tag(ack_with_sack(seg(0), {{seg(1), seg(2)}}));
    // The join needs a SACKed buffer directly before the new data. Without one the segment is
    // tagged in its own buffer.
    EXPECT_EQ(counted(TCPX_TCPSackShiftFallback), 1u) << "segment 0 before it is not SACKed";

    tag(ack_with_sack(seg(0), {{seg(1), seg(3)}}));
    // Segment 2 no longer has a buffer of its own; the lookup finds the one whose range contains
    // it.
    skbuff* joined = tcp_rtx_queue_find(sk, seg(2));
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(TCP_SKB_CB(joined)->seq_start, seg(1));
    EXPECT_EQ(TCP_SKB_CB(joined)->seq_end, seg(3));
    EXPECT_EQ(tcp_seg_count(joined), 2u);
    EXPECT_EQ(joined->len, 2 * MSS);
    EXPECT_EQ(TCP_SKB_CB(joined)->sack_tags, SEG_SACKED);
    EXPECT_EQ(tp->segs_sacked_out, 2u);
    EXPECT_EQ(counted(TCPX_TCPSackMerged), 1u);
    EXPECT_EQ(tcp_rtx_queue_next(joined), tcp_rtx_queue_find(sk, seg(3)));
    // After the first ACK this pointer stood at segment 2's buffer, which the join frees. It has
    // to move on to the next buffer, or it would point to freed memory.
    EXPECT_EQ(tp->sack_highest, tcp_rtx_queue_find(sk, seg(3)));
    std::vector<u32> starts;
    for (skbuff* skb : tcp_rtx_queue_entries(sk))
        starts.push_back(TCP_SKB_CB(skb)->seq_start);
    EXPECT_EQ(starts, (std::vector<u32>{seg(0), seg(1), seg(3)})) << "segment 2's buffer is gone";
}

TEST_F(SackTest, MergeThatWouldPassTheSegmentLimitIsRefused)
{
    skbuff* prev = tcp_rtx_queue_find(sk, seg(0));
    skbuff* next = tcp_rtx_queue_find(sk, seg(1));
    // One more segment would make 65536, which does not fit in 16 bits. The count then goes back
    // to 1 so that the second refusal can come from the length alone.
    tcp_seg_count_store(prev, 65535);
    EXPECT_FALSE(tcp_skb_shift_checked(prev, next, 1, MSS));
    tcp_seg_count_store(prev, 1);
    // Adding one MSS reaches 65535 × 8 exactly, and that is already refused.
    prev->len = 65535 * 8 - MSS;
    EXPECT_FALSE(tcp_skb_shift_checked(prev, next, 1, MSS)) << "524,280 bytes would be reached";
}

TEST_F(RecovTest, RenoDuplicateAcksAreBoundedByTheHoles)
{
    // Duplicate ACKs cannot stand for more segments than are in flight less the holes, where lost
    // segments are holes and at least one is assumed. Row two is held to 10 - 1 = 9 and row three
    // to 10 - 4 = 6. Meeting the bound points to reordering, so the degree rises to the 10 in
    // flight.
    struct row {
        const char* what;
        u32 in_flight, lost, sacked, dups;
        u32 want_sacked, want_degree;
    } rows[] = {
        {"room left", 10, 0, 2, 3, 5, 3},
        {"one hole kept", 10, 0, 8, 3, 9, 10},
        {"lost segments are holes", 10, 4, 5, 3, 6, 10},
    };
    tp->peer_opts.sack_bits = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tp->reorder_degree = 3;
        tp->segs_in_flight = r.in_flight;
        tp->segs_lost_out = r.lost;
        tp->segs_sacked_out = r.sacked;
        u32 delivered = tp->delivered_segs;
        tcp_reno_sack_add(sk, int(r.dups));
        EXPECT_EQ(tp->segs_sacked_out, r.want_sacked);
        EXPECT_EQ(tp->reorder_degree, r.want_degree);
        // Delivered grows by what was really added, not by the number of duplicates: 3, 1 and 1.
        EXPECT_EQ(tp->delivered_segs - delivered, r.want_sacked - r.sacked);
    }
    EXPECT_EQ(counted(TCPX_TCPRenoReorder), 2u);
}

}  // namespace
}  // namespace tcprecovtest
