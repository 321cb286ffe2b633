// Retransmission: the refusals that come before a segment is built (send memory, a copy
// still in the host, a buffer already acknowledged, no route), the bookkeeping of every
// attempt, the walk over lost segments (where it stops and where it resumes), and the tail
// loss probe's outstanding-probe and empty-queue rules.
#include "tcptimer_fixture.h"

namespace tcptimertest {
namespace {

using RetransTest = TcpTimerTest;

TEST_F(RetransTest, ARetransmissionIsRefusedBeforeAnySegmentIsBuilt)
{
    struct row {
        const char* what;
        s32 wmem_queued;
        u32 in_device;
        u32 seq_start, seq_end;
        int expected;
    } rows[] = {
        // Transmit memory over queued + a quarter (1000 + 250).
        {"no headroom for copies", 1000, 1251, 5000, 5100, -EAGAIN},
        {"no headroom: the send buffer bounds it", 1000000, 16385, 5000, 5100, -EAGAIN},
        {"already acknowledged", 1000, 0, 4000, 4500, -EINVAL},
        {"no route", 1000, 1250, 5000, 5100, -EHOSTUNREACH},
    };
    for (const row& r : rows) {
        tp->snd_unacked = 5000;
        tp->snd_window = 65535;
        sk->sk_sndbuf = 16384;
        skbuff* skb = queue_sent(r.seq_start, r.seq_end - r.seq_start, SEG_LOST);
        sk->sk_wmem_queued = r.wmem_queued;
        refcount_set(&sk->sk_wmem_alloc, r.in_device ? r.in_device : 1);
        icsk->mtup_probe_size = 1200;
        EXPECT_EQ(tcp_retrans_one(sk, skb, 1), r.expected) << r.what;
        EXPECT_EQ(icsk->mtup_probe_size, 0) << "an outstanding MTU probe proves nothing now: " << r.what;
        EXPECT_EQ(TCP_SKB_CB(skb)->sack_tags, SEG_LOST) << "the buffer is left as it was: " << r.what;
        EXPECT_EQ(ext("TCPRetransFail"), 0u) << r.what;
        EXPECT_EQ(tcp_counter_read(&init_net, TCP_CNT_RETRANS_SEGS), 0u) << r.what;
        refcount_set(&sk->sk_wmem_alloc, 1);
        fresh();
    }
}

TEST_F(RetransTest, ACopyStillInTheHostIsNotSentAgain)
{
    skbuff* skb = alloc_skb_fclone(200 + MAX_TCP_HEADER_ROOM, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_reserve_room(skb, MAX_TCP_HEADER_ROOM);
    memset(skb_put(skb, 200), 1, 200);
    TCP_SKB_CB(skb)->seq_start = 5000;
    TCP_SKB_CB(skb)->seq_end = 5200;
    TCP_SKB_CB(skb)->gso_count = 1;
    tp->snd_unacked = 5000;
    tp->snd_window = 65535;
    sk->sk_wmem_queued = s32(skb->true_size);
    EXPECT_FALSE(tcp_seg_in_host_queue(sk, skb)) << "never sent";

    skbuff* in_qdisc = skb_clone(skb, GFP_KERNEL);
    ASSERT_NE(in_qdisc, nullptr);
    in_qdisc->sk = sk;
    EXPECT_EQ(tcp_retrans_one(sk, skb, 1), -EBUSY);
    EXPECT_EQ(ext("TCPSpuriousRtxHostQueues"), 1u);
    EXPECT_EQ(ext("TCPRetransFail"), 0u) << "a copy in the host is no failure";

    // A clone of another socket's (or none left) does not hold it back.
    in_qdisc->sk = nullptr;
    EXPECT_FALSE(tcp_seg_in_host_queue(sk, skb));
    kfree_skb(in_qdisc);
    EXPECT_FALSE(tcp_seg_in_host_queue(sk, skb));
    kfree_skb(skb);
}

TEST_F(RetransTest, EveryAttemptStartsTheEpisodeAndRaisesTheUndoBudget)
{
    struct row {
        const char* what;
        u32 first_time;
        s32 undo_before;
        u16 gso_count;
        u32 first_time_after;
        s32 undo_after;
    } rows[] = {
        {"first of the episode: from the departure, 8 s", 0, -1, 1, 8000, 1},
        {"episode already started", 1234, 2, 3, 1234, 5},
    };
    for (const row& r : rows) {
        tp->snd_unacked = 5000;
        tp->snd_window = 65535;
        skbuff* skb = queue_sent(5000, 300, SEG_LOST, 8000000000ull);
        TCP_SKB_CB(skb)->gso_count = r.gso_count;
        tp->retrans_first_time = r.first_time;
        tp->undo_retrans_left = r.undo_before;
        EXPECT_EQ(tcp_retrans_seg(sk, skb, 1), -EHOSTUNREACH) << r.what;
        EXPECT_EQ(tp->retrans_first_time, r.first_time_after) << r.what;
        EXPECT_EQ(tp->undo_retrans_left, r.undo_after) << r.what;
        EXPECT_EQ(TCP_SKB_CB(skb)->sack_tags, SEG_LOST) << "a failure tags nothing: " << r.what;
        EXPECT_EQ(tp->segs_retrans_out, 0u) << r.what;
        fresh();
    }
}

// Lost buffers of 100 bytes from 1000 on, per `tags`; the walk's only attempt fails (no
// route), so the MTU-probe mark shows whether a retransmission was tried at all.
struct WalkTest : TcpTimerTest {
    std::vector<skbuff*> bufs;
    void queue(std::initializer_list<u8> tags)
    {
        u32 seq = 1000;
        tp->snd_unacked = seq;
        tp->snd_window = 65535;
        for (u8 t : tags) {
            bufs.push_back(queue_sent(seq, 100, t));
            seq += 100;
        }
        tp->snd_next = seq;
        icsk->mtup_probe_size = 1200;
    }
    bool attempted() const { return icsk->mtup_probe_size == 0; }
};

TEST_F(WalkTest, TheWalkStopsWhenEveryLostSegmentIsOutOrTheWindowIsFull)
{
    queue({SEG_LOST, SEG_LOST | SEG_RETRANS});
    tp->segs_retrans_out = tp->segs_lost_out;
    tcp_retrans_queue_xmit(sk);
    EXPECT_FALSE(attempted()) << "as many retransmissions out as segments lost";
    fresh();
    bufs.clear();

    queue({SEG_LOST, SEG_LOST, SEG_LOST});
    tp->cong_window = 3;  // in flight: 3 - 3 lost + 0 retransmitted = 0
    tp->segs_sacked_out = 0;
    tp->segs_in_flight = 6;  // three more outside the queue keep the window full
    tcp_retrans_queue_xmit(sk);
    EXPECT_FALSE(attempted()) << "the congestion window is full";

    tp->segs_in_flight = 0;
    tcp_retrans_queue_xmit(sk);
    EXPECT_FALSE(attempted()) << "nothing in flight: nothing to resend";
}

TEST_F(WalkTest, TheWalkSkipsWhatIsOutAndRemembersWhereToResume)
{
    struct row {
        const char* what;
        std::initializer_list<u8> tags;
        int hint;  // index of the buffer the next walk starts from
    } rows[] = {
        // A buffer neither lost, retransmitted nor SACKed is a hole: the hint stays before it.
        {"a hole first", {0, SEG_LOST, SEG_LOST}, 0},
        {"SACKed first: no hole", {SEG_SACKED, SEG_LOST, SEG_LOST}, 1},
        {"already resent first", {SEG_LOST | SEG_RETRANS, SEG_LOST, SEG_LOST}, 1},
        {"lost at once", {SEG_LOST, SEG_LOST}, 0},
    };
    for (const row& r : rows) {
        queue(r.tags);
        tcp_retrans_queue_xmit(sk);
        EXPECT_TRUE(attempted()) << r.what;
        EXPECT_EQ(tp->retrans_hint, bufs[size_t(r.hint)]) << r.what;
        EXPECT_EQ(ext("TCPFastRetrans"), 0u) << "nothing went out: " << r.what;
        fresh();
        bufs.clear();
    }

    // A later walk starts at the hint: the buffers before it are not looked at again.
    queue({SEG_LOST, SEG_SACKED, SEG_LOST});
    tp->retrans_hint = bufs[1];
    tcp_retrans_queue_xmit(sk);
    EXPECT_TRUE(attempted());
    EXPECT_EQ(tp->retrans_hint, bufs[2]);
}

TEST_F(RetransTest, ATailProbeWaitsForTheOutstandingOneAndReportsAnEmptyQueue)
{
    // A probe is out: nothing is sent, and with nothing in flight no event stays armed.
    tp->tail_probe_seq = 7000;
    icsk->pending_event = TCP_EVENT_TAIL_PROBE;
    icsk->mtup_probe_size = 1200;
    tcp_send_tail_probe(sk);
    EXPECT_EQ(icsk->pending_event, 0);
    EXPECT_EQ(icsk->mtup_probe_size, 1200);
    EXPECT_EQ(ext("TCPLossProbes"), 0u);

    // Segments counted in flight but none queued: reported once, the probe timer cancelled.
    tp->tail_probe_seq = 0;
    tp->segs_in_flight = 2;
    icsk->pending_event = TCP_EVENT_TAIL_PROBE;
    tcp_send_tail_probe(sk);
    EXPECT_EQ(icsk->pending_event, 0);
    EXPECT_NE(log.find("invalid inflight: 2 state 1 cwnd 10 mss"), std::string::npos) << log;
}

TEST_F(RetransTest, AFailedTailProbeIsNotCounted)
{
    tp->snd_unacked = 1000;
    tp->snd_window = 65535;
    queue_sent(1000, 100);
    tp->snd_next = 1100;
    tcp_send_tail_probe(sk);
    EXPECT_EQ(tp->tail_probe_seq, 0u);
    EXPECT_EQ(tp->tail_probe_was_rtx, 0);
    EXPECT_EQ(ext("TCPLossProbes"), 0u);
}

}  // namespace
}  // namespace tcptimertest
