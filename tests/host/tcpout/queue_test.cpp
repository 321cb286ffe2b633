// The transmit loop over the write queue: congestion quota, the peer's window, Nagle and
// Minshall, TSO deferral and cutting, and the bookkeeping after sending (in flight, window
// validation, idle restart, chronographs).
#include "tcpout_fixture.h"

namespace tcpouttest {
namespace {

constexpr unsigned MSS = 1000;

struct Queue : TcpOut {
    void SetUp() override
    {
        TcpOut::SetUp();
        tp->cur_mss = MSS;
        // The last departure was 2 ms ago (the clock reads 0 here): TSO deferral holds
        // nothing back unless a case asks for it.
        tp->next_departure_ns = ~0ull - 2000000 + 1;
    }
    bool push(unsigned nagle = NAGLE_OFF, int mode = 0) { return tcp_xmit_queue(sk, MSS, nagle, mode, GFP_KERNEL); }
    // The retransmission queue holds `segs` sent segments of their own.
    void in_flight(u32 segs)
    {
        for (u32 i = 0; i < segs; i++)
            queue_data(MSS);
        EXPECT_FALSE(tcp_xmit_queue(sk, MSS, NAGLE_PUSH, 0, GFP_KERNEL));
        EXPECT_EQ(sent.size(), segs);
        sent.clear();
    }
};

TEST_F(Queue, SentBuffersMoveToTheRetransmissionQueue)
{
    queue_data(500);
    queue_data(700);
    EXPECT_FALSE(push(NAGLE_PUSH));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].seq, 1000u);
    EXPECT_EQ(sent[1].seq, 1500u);
    EXPECT_TRUE(write_queue().empty());
    EXPECT_EQ(rtx_queue().size(), 2u);
    EXPECT_EQ(tp->snd_next, 2200u);
    EXPECT_EQ(tp->segs_in_flight, 2u);
    EXPECT_EQ(tp->snd_small_end, 2200u) << "both were short segments";
    EXPECT_EQ(ext(TCPX_TCPOrigDataSent), 2u);
}

TEST_F(Queue, FinOfOneSegmentGoesOutWithAFullWindow)
{
    in_flight(10);
    ASSERT_EQ(tp->segs_in_flight, 10u);
    queue_data(100);
    push();
    EXPECT_TRUE(sent.empty()) << "data waits for the window";
    drop_write_queue();
    tp->snd_write_end = tp->snd_next;
    queue_data(0, TCPHDR_ACK | TCPHDR_FIN);
    push();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags & TCPHDR_FIN, TCPHDR_FIN);
}

TEST_F(Queue, CorkHoldsOnlyAPartialTail)
{
    queue_data(500);
    EXPECT_TRUE(push(NAGLE_CORK)) << "nothing in flight, data waiting";
    EXPECT_TRUE(sent.empty());
    queue_data(500);
    push(NAGLE_CORK);
    ASSERT_EQ(sent.size(), 1u) << "the first buffer is no longer the tail";
    EXPECT_EQ(sent[0].payload_len, 500u);
    EXPECT_EQ(write_queue().size(), 1u);
}

TEST_F(Queue, MinshallHoldsASecondSmallSegmentUntilTheFirstIsAcknowledged)
{
    queue_data(100);
    push(0);
    ASSERT_EQ(sent.size(), 1u);
    queue_data(100);
    push(0);
    EXPECT_EQ(sent.size(), 1u) << "a small segment is still unacknowledged";
    tp->snd_unacked = tp->snd_small_end;  // acknowledged
    tp->segs_in_flight = 0;
    push(0);
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(Queue, CongestionQuotaCutsABigBuffer)
{
    tp->cong_window = 6;
    queue_data(10 * MSS);
    push();
    // Half the window at once, then the rest of the window.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload_len, 3 * MSS);
    EXPECT_EQ(sent[0].gso_segs, 3);
    EXPECT_EQ(sent[1].seq, 1000 + 3 * MSS);
    EXPECT_EQ(sent[1].gso_segs, 3);
    EXPECT_EQ(tp->segs_in_flight, 6u);
    std::vector<skbuff*> q = write_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->len, 4 * MSS);
    EXPECT_EQ(tp->cong_window_bound, 1u) << "the window limited sending";
}

TEST_F(Queue, PeerWindowCutHonoursNagle)
{
    struct rwnd_case {
        const char* name;
        unsigned nagle;
        u32 sent;
    };
    const rwnd_case cases[] = {{"Nagle holds the partial segment", NAGLE_CORK, 2 * MSS},
                               {"Nagle off", NAGLE_OFF, 2 * MSS + MSS / 2}};
    for (const rwnd_case& c : cases) {
        sent.clear();
        drop_write_queue();
        set_seq(1000);
        tp->snd_window = 2 * MSS + MSS / 2;
        queue_data(10 * MSS);
        push(c.nagle);
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].payload_len, c.sent) << c.name;
        drop_rtx_queue();
    }
}

TEST_F(Queue, PeerWindowStopsTheLoopAndStartsTheChronograph)
{
    tp->snd_window = 500;
    queue_data(MSS);
    EXPECT_TRUE(push()) << "nothing in flight, data waiting: arm the probe timer";
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(tp->chrono_kind, TCP_CHRONO_RWND_LIMITED);
}

TEST_F(Queue, EmptyBufferAtTheHeadStopsTheLoop)
{
    queue_data(0);
    queue_data(100);
    push();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(write_queue().size(), 2u);
}

TEST_F(Queue, PushOneSendsASingleBuffer)
{
    queue_data(MSS);
    queue_data(MSS);
    tcp_push_single(sk, MSS);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Queue, TailLossProbeModeSendsWithoutWindow)
{
    in_flight(10);
    queue_data(MSS);
    push(NAGLE_OFF, 2);
    EXPECT_EQ(sent.size(), 1u);
}

// The first segment out arms one timer, as a pass that armed the retransmission timer for it
// and then the tail probe would leave it: the probe where it may be armed (selective
// acknowledgements, probes on, not the probe's own send), the retransmission otherwise; the
// socket is held once. A later segment behind a pending retransmission leaves it alone.
TEST_F(Queue, FirstSegmentOutLeavesTheTailProbeOrTheRetransmissionArmed)
{
    inet_connection_sock* icsk = inet_csk(sk);
    struct restore {
        int early_retrans = init_net.ipv4.sysctl_tcp_early_retrans;
        ~restore() { init_net.ipv4.sysctl_tcp_early_retrans = early_retrans; }
    } restore_after;
    tp->next_departure_ns = 0;  // no pacing delay on the deadlines
    icsk->rto_jiffies = 1000;
    struct {
        const char* what;
        int early_retrans;
        bool sack;
        int mode;
        u8 event;
        u32 due;
    } cases[] = {
        {"the tail probe", 3, true, 0, TCP_EVENT_TAIL_PROBE, TCP_TIMEOUT_INIT},
        {"no selective acknowledgements", 3, false, 0, TCP_EVENT_RETRANS, 1000},
        {"tail probes off", 0, true, 0, TCP_EVENT_RETRANS, 1000},
        {"the probe's own send", 3, true, TCP_PUSH_TAIL_PROBE, TCP_EVENT_RETRANS, 1000},
    };
    for (auto& c : cases) {
        init_net.ipv4.sysctl_tcp_early_retrans = c.early_retrans;
        tp->peer_opts.sack_bits = c.sack ? TCP_SACK_SEEN : 0;
        icsk->pending_event = 0;
        queue_data(MSS);
        push(NAGLE_OFF, c.mode);
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(icsk->pending_event, c.event) << c.what;
        EXPECT_TRUE(timer_pending(&icsk->retransmit_timer)) << c.what;
        EXPECT_EQ(icsk->retransmit_timer.expires, u32(jiffies) + c.due) << c.what;
        EXPECT_EQ(icsk->event_due_jiffies, u32(jiffies) + c.due) << c.what;
        EXPECT_EQ(refcount_read(&sk->sk_refcnt), 2u) << c.what << ": one hold for the pending timer";
        if (c.event == TCP_EVENT_RETRANS && c.mode == 0 && !c.sack) {
            jiffies += 10;
            queue_data(MSS);
            push();
            EXPECT_EQ(sent.size(), 2u);
            EXPECT_EQ(icsk->retransmit_timer.expires, u32(jiffies) - 10 + c.due) << "behind one in flight";
            jiffies -= 10;
        }
        inet_csk_clear_xmit_timers(sk);
        drop_rtx_queue();
        sent.clear();
    }
}

TEST_F(Queue, TsoDeferralWaitsForAThirdOfTheWindow)
{
    tp->snd_window = 30 * MSS;
    tp->cong_window = 30;
    tp->next_departure_ns = 0;  // the last departure is now: deferral allowed
    in_flight(2);
    // The oldest segment in flight left long ago: the next ACK is not imminent.
    rtx_queue()[0]->stamp = 0;
    // 25 segments in flight leave 5 segments of room: below a third of the window (10).
    tp->segs_in_flight = 25;
    queue_data(8 * MSS);
    push();
    EXPECT_TRUE(sent.empty()) << "deferred";
    tp->segs_in_flight = 19;  // 11 segments of room
    push();
    EXPECT_EQ(sent.size(), 1u);
    tp->segs_in_flight = 0;
}

TEST_F(Queue, IdleRestartHalvesPerRtoDownToTheInitialWindow)
{
    tp->cong_window = 40;
    tcp_idle_cwnd_restart(sk, 4 * 250);
    EXPECT_EQ(tp->cong_window, 10u);
    EXPECT_EQ(tp->cong_window_used, 0u);
    EXPECT_EQ(tp->slow_start_thresh, 0x7fffffffu) << "the threshold keeps the larger value";

    tp->cong_window = 40;
    tcp_idle_cwnd_restart(sk, 2 * 250);
    EXPECT_EQ(tp->cong_window, 20u) << "40 -> 20: the second interval is not complete";
}

TEST_F(Queue, ChronographsAccumulatePerKind)
{
    tcp_chrono_begin(sk, TCP_CHRONO_BUSY);
    jiffies += 10;
    tcp_chrono_begin(sk, TCP_CHRONO_SNDBUF_LIMITED);
    jiffies += 5;
    tcp_chrono_begin(sk, TCP_CHRONO_RWND_LIMITED);  // lower kind: no change
    EXPECT_EQ(tp->chrono_kind, TCP_CHRONO_SNDBUF_LIMITED);
    queue_data(10);
    tcp_chrono_end(sk, TCP_CHRONO_SNDBUF_LIMITED);
    EXPECT_EQ(tp->chrono_kind, TCP_CHRONO_BUSY);
    EXPECT_EQ(tp->chrono_totals[0], 10u);
    EXPECT_EQ(tp->chrono_totals[2], 5u);
    drop_write_queue();
    jiffies += 3;
    tcp_chrono_end(sk, TCP_CHRONO_RWND_LIMITED);
    EXPECT_EQ(tp->chrono_kind, TCP_CHRONO_NONE) << "both queues empty";
    EXPECT_EQ(tp->chrono_totals[0], 13u);
}

TEST_F(Queue, UnsentLowWaterMark)
{
    tp->unsent_lowat = 1000;
    tp->snd_write_end = tp->snd_next + 999;
    EXPECT_TRUE(tcp_unsent_below_lowat(sk, 0));
    EXPECT_FALSE(tcp_unsent_below_lowat(sk, 1)) << "a wake-up asks for twice the room";
    tp->unsent_lowat = 0;
    EXPECT_TRUE(tcp_unsent_below_lowat(sk, 0)) << "the namespace default is unlimited";
}

TEST_F(Queue, ClosedSocketPushesNothing)
{
    sk->sk_state = TCP_ST_CLOSE;
    queue_data(100);
    tcp_push_pending(sk, MSS, NAGLE_OFF);
    EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace tcpouttest
