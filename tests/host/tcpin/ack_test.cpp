// ACK processing: the RTT estimator and the RTO it yields, challenge-ACK limits, and the
// classification and window update of incoming ACKs.
#include "tcpin_fixture.h"

namespace varnu::tcpintest {
namespace {

struct FirstSample {
    const char* name;
    s64 rtt_us;
    u32 rto_jiffies;
};

// RTO = m + max(2m, 200 ms), rounded up to the 4 ms tick, never above 120 s.
const FirstSample first_samples[] = {
    {"short_rtt_takes_the_200ms_floor", 10000, 53},
    {"hundred_ms", 100000, 75},
    {"variance_above_the_floor", 150000, 113},
    {"huge_rtt_capped_at_120s", 100000000, 30000},
};

class FirstRtt : public TcpIn, public ::testing::WithParamInterface<FirstSample> {};

TEST_P(FirstRtt, GivesRtoOfSamplePlusVariance)
{
    inet_csk(sk)->rto_backoff = 3;
    s64 m = GetParam().rtt_us;
    EXPECT_TRUE(tcp_rtt_sample_update(sk, ACKF_DATA_ACKED, m, -1, m, nullptr));
    EXPECT_EQ(tp->rtt_smoothed, u32(m) << 3);
    EXPECT_EQ(inet_csk(sk)->rto_jiffies, GetParam().rto_jiffies);
    EXPECT_EQ(inet_csk(sk)->rto_backoff, 0) << "a fresh sample ends the backoff";
    EXPECT_EQ(minmax_get(&tp->rtt_floor), u32(m));
}

INSTANTIATE_TEST_SUITE_P(Rto, FirstRtt, ::testing::ValuesIn(first_samples),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpIn, LaterSamplesSmoothAndNeverExceedTheMaximumRto)
{
    ASSERT_TRUE(tcp_rtt_sample_update(sk, ACKF_DATA_ACKED, 100000, -1, 100000, nullptr));
    // A second equal sample leaves the mean where it was.
    ASSERT_TRUE(tcp_rtt_sample_update(sk, ACKF_DATA_ACKED, 100000, -1, 100000, nullptr));
    EXPECT_EQ(tp->rtt_smoothed, 800000u);
    EXPECT_LE(inet_csk(sk)->rto_jiffies, 75u);

    // One enormous sample moves the mean by an eighth but the RTO stops at 120 s.
    ASSERT_TRUE(tcp_rtt_sample_update(sk, ACKF_DATA_ACKED, 2000000000, -1, 2000000000, nullptr));
    EXPECT_GT(tp->rtt_smoothed, 800000u);
    EXPECT_EQ(inet_csk(sk)->rto_jiffies, TCP_RTO_MAX);
}

TEST_F(TcpIn, WithoutSequenceRttTheTimestampEchoSuppliesIt)
{
    // Karn: only retransmitted data acknowledged, no timestamp: no sample at all.
    u32 rto = inet_csk(sk)->rto_jiffies;
    EXPECT_FALSE(tcp_rtt_sample_update(sk, ACKF_DATA_ACKED | ACKF_RETRANS_ACKED, -1, -1, -1, nullptr));
    EXPECT_EQ(tp->rtt_smoothed, 0u);
    EXPECT_EQ(inet_csk(sk)->rto_jiffies, rto);

    // An echo of this very millisecond counts as 1 ms, not 0.
    tp->peer_opts.ts_seen = 1;
    tp->peer_opts.ts_echo_in = tcp_clock_ms(tp);
    EXPECT_TRUE(tcp_rtt_sample_update(sk, ACKF_DATA_ACKED | ACKF_RETRANS_ACKED, -1, -1, -1, nullptr));
    EXPECT_EQ(tp->rtt_smoothed, 1000u << 3);

    // An echo that acknowledges nothing is no sample.
    tp->rtt_smoothed = 0;
    EXPECT_FALSE(tcp_rtt_sample_update(sk, 0, -1, -1, -1, nullptr));
}

TEST_F(TcpIn, AbsurdTimestampEchoCannotWrapTheEstimator)
{
    tp->peer_opts.ts_seen = 1;
    tp->peer_opts.ts_echo_in = tcp_clock_ms(tp) - 2000000;  // 2000 s ago, still "valid"
    ASSERT_TRUE(tcp_rtt_sample_update(sk, ACKF_DATA_ACKED, -1, -1, -1, nullptr));
    EXPECT_GT(tp->rtt_smoothed, 1000000u << 3) << "the estimate stays huge, not wrapped to small";
    EXPECT_EQ(inet_csk(sk)->rto_jiffies, TCP_RTO_MAX);
}

TEST_F(TcpIn, ChallengeAcksAreLimitedPerSocket)
{
    tcp_challenge_ack(sk, nullptr);
    advance(100);
    tcp_challenge_ack(sk, nullptr);
    EXPECT_EQ(ext(TCPX_TCPChallengeACK), 1u);
    EXPECT_EQ(ext(TCPX_TCPACKSkippedChallenge), 1u);
    ASSERT_EQ(sent.size(), 1u) << "only the first went out";
    EXPECT_EQ(sent[0].flags, TCPHDR_ACK);
    EXPECT_EQ(sent[0].ack, tp->rcv_next);
    advance(25);
    tcp_challenge_ack(sk, nullptr);
    EXPECT_EQ(ext(TCPX_TCPChallengeACK), 2u) << "125 jiffies after the last one another may go";
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(TcpIn, ChallengeAcksAreLimitedHostWidePerSecond)
{
    init_net.ipv4.sysctl_tcp_challenge_ack_limit = 1;  // budget (1 + 1) / 2 + 0 = 1 a second
    ASSERT_EQ(jiffies % HZ, 0u);
    tcp_challenge_ack(sk, nullptr);
    advance(130);  // past the socket's limit, same second
    tcp_challenge_ack(sk, nullptr);
    EXPECT_EQ(ext(TCPX_TCPChallengeACK), 1u);
    EXPECT_EQ(ext(TCPX_TCPACKSkippedChallenge), 0u);
    advance(HZ);
    tcp_challenge_ack(sk, nullptr);
    EXPECT_EQ(ext(TCPX_TCPChallengeACK), 2u) << "a new second brings a new budget";
}

TEST_F(TcpIn, AckOfUnsentDataIsInvalidAndChangesNothing)
{
    Seg s;
    s.seq = tp->rcv_next;
    s.ack = tp->snd_next + 1;
    s.window = 100;
    skbuff* skb = make(s);
    EXPECT_EQ(tcp_process_ack(sk, skb, ACKF_SLOWPATH), -1);
    EXPECT_EQ(tp->snd_window, 65535u);
    EXPECT_EQ(tp->snd_unacked, 9000u);
    kfree_skb(skb);
}

TEST_F(TcpIn, VeryOldAckDrawsAChallengeUnlessTheCallerForbidsIt)
{
    tp->peer_window_max = 1000;
    Seg s;
    s.seq = tp->rcv_next;
    s.ack = tp->snd_unacked - 2000;
    skbuff* skb = make(s);
    EXPECT_EQ(tcp_process_ack(sk, skb, ACKF_SLOWPATH | ACKF_NO_CHALLENGE), -1);
    EXPECT_EQ(ext(TCPX_TCPChallengeACK), 0u);
    EXPECT_EQ(tcp_process_ack(sk, skb, ACKF_SLOWPATH), -1);
    EXPECT_EQ(ext(TCPX_TCPChallengeACK), 1u);

    // Old but within the largest window: ignored, no challenge.
    TCP_SKB_CB(skb)->ack_num = tp->snd_unacked - 500;
    advance(200);
    EXPECT_EQ(tcp_process_ack(sk, skb, ACKF_SLOWPATH), 0);
    EXPECT_EQ(ext(TCPX_TCPChallengeACK), 1u);
    kfree_skb(skb);
}

struct WindowCase {
    const char* name;
    u8 flags;
    u16 window;
    u32 expect;
};

const WindowCase window_cases[] = {
    {"data_segment_scaled", TCPHDR_ACK, 1000, 1000u << 7},
    {"syn_ack_never_scaled", TCPHDR_ACK | TCPHDR_SYN, 1000, 1000},
};

class WindowUpdate : public TcpIn, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowUpdate, TakesTheAdvertisedWindow)
{
    tp->peer_opts.wscale_peer = 7;
    Seg s;
    s.seq = tp->rcv_next + 1;  // newer than the segment that last updated the window
    s.ack = tp->snd_unacked;
    s.flags = GetParam().flags;
    s.window = GetParam().window;
    skbuff* skb = make(s);
    TCP_SKB_CB(skb)->seq_end = TCP_SKB_CB(skb)->seq_start;
    EXPECT_EQ(tcp_process_ack(sk, skb, ACKF_SLOWPATH), 1);
    EXPECT_EQ(tp->snd_window, GetParam().expect);
    EXPECT_EQ(tp->snd_wnd_seq, s.seq);
    EXPECT_EQ(tp->peer_window_max, std::max(65535u, GetParam().expect));
    EXPECT_EQ(ext(TCPX_TCPPureAcks), 1u);
    kfree_skb(skb);
}

INSTANTIATE_TEST_SUITE_P(Ack, WindowUpdate, ::testing::ValuesIn(window_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpIn, OlderSegmentDoesNotShrinkTheWindow)
{
    tp->snd_wnd_seq = tp->rcv_next + 10;
    Seg s;
    s.seq = tp->rcv_next;  // before the segment that set the window
    s.ack = tp->snd_unacked;
    s.window = 10;
    skbuff* skb = make(s);
    EXPECT_EQ(tcp_process_ack(sk, skb, ACKF_SLOWPATH), 1);
    EXPECT_EQ(tp->snd_window, 65535u);
    kfree_skb(skb);
}

// An ACK of snd_una with nothing in flight (the peer's data after all of ours was acknowledged)
// takes the short path; it must leave what the full path leaves, and a D-SACK it carries must
// still be tagged.
TEST_F(TcpIn, AnAckWithNothingInFlightTakesEveryStepOfTheFullPath)
{
    struct row {
        const char* what;
        u8 flags;
        u32 len;
        bool dsack;
        u8 ack_pending;  // of ICSK_ACK_NOW
        u32 pure_acks, dsacks;
    } rows[] = {
        {"a pure ACK", TCPHDR_ACK, 0, false, 0, 1, 0},
        {"data", TCPHDR_ACK, 10, false, 0, 0, 0},
        {"data with the window-reduced mark", TCPHDR_ACK | TCPHDR_CWR, 10, false, ICSK_ACK_NOW, 0, 0},
        {"a pure ACK with a D-SACK block", TCPHDR_ACK, 0, true, 0, 1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        memset(init_net.ipv4.ext_counters, 0, sizeof(init_net.ipv4.ext_counters));
        inet_connection_sock* icsk = inet_csk(sk);
        sack_on();
        tp->ecn_bits = ECN_ENABLED | ECN_CWR_DEMANDED;
        icsk->ack_pending = 0;
        sk->sk_err_soft = EHOSTUNREACH;
        icsk->probes_out_count = 3;
        tp->last_ack_rcvd_jiffies = u32(jiffies) - 100;
        Seg s;
        s.seq = tp->rcv_next;
        s.ack = tp->snd_unacked;
        s.flags = r.flags;
        s.payload.resize(r.len);
        if (r.dsack) {
            // NOP, NOP, SACK of the 100 bytes before snd_una.
            s.options = {1, 1, 5, 10};
            for (u32 v : {tp->snd_unacked - 100, tp->snd_unacked})
                s.options.insert(s.options.end(), {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)});
        }
        skbuff* skb = make(s);
        if (r.dsack)
            TCP_SKB_CB(skb)->sack_tags = 22;  // where option parsing found the SACK option
        EXPECT_EQ(tcp_process_ack(sk, skb, ACKF_SLOWPATH), 1);
        EXPECT_EQ(sk->sk_err_soft, 0);
        EXPECT_EQ(icsk->probes_out_count, 0);
        EXPECT_EQ(tp->last_ack_rcvd_jiffies, u32(jiffies));
        EXPECT_EQ(icsk->ack_pending & ICSK_ACK_NOW, r.ack_pending);
        EXPECT_EQ((tp->ecn_bits & ECN_CWR_DEMANDED) == 0, (r.flags & TCPHDR_CWR) != 0);
        EXPECT_EQ(ext(TCPX_TCPPureAcks), r.pure_acks);
        EXPECT_EQ(ext(TCPX_TCPDSACKRecv), r.dsacks);
        EXPECT_EQ(tp->snd_unacked, s.ack);
        kfree_skb(skb);
    }
}

TEST_F(TcpIn, TimestampBecomesRecentOnlyWhenAskedAndAtTheWindowEdge)
{
    tp->peer_opts.ts_on = 1;
    tp->peer_opts.ts_seen = 1;
    tp->peer_opts.ts_recent_val = 500;
    tp->peer_opts.ts_recent_secs = s32(ktime_get_seconds());
    tp->peer_opts.ts_val_in = 600;
    Seg s;
    s.seq = tp->rcv_next;
    s.ack = tp->snd_unacked;
    skbuff* skb = make(s);
    ASSERT_EQ(tcp_process_ack(sk, skb, ACKF_SLOWPATH), 1);
    EXPECT_EQ(tp->peer_opts.ts_recent_val, 500u) << "not asked for";
    tp->peer_opts.ts_seen = 1;
    ASSERT_EQ(tcp_process_ack(sk, skb, ACKF_SLOWPATH | ACKF_TS_RECENT), 1);
    EXPECT_EQ(tp->peer_opts.ts_recent_val, 600u);
    // An older value does not replace a fresh recent one.
    tp->peer_opts.ts_seen = 1;
    tp->peer_opts.ts_val_in = 550;
    ASSERT_EQ(tcp_process_ack(sk, skb, ACKF_SLOWPATH | ACKF_TS_RECENT), 1);
    EXPECT_EQ(tp->peer_opts.ts_recent_val, 600u);
    kfree_skb(skb);
}

TEST_F(TcpIn, PacingRateFollowsWindowAndRtt)
{
    tp->cur_mss = 1000;
    tp->cong_window = 10;
    tp->slow_start_thresh = 100;  // slow start: 200 %
    tp->rtt_smoothed = 100000 << 3;  // 100 ms
    tcp_pacing_rate_update(sk);
    // 10 segments of 1000 bytes per 100 ms, doubled: 200,000 bytes/s.
    EXPECT_EQ(sk->sk_pacing_rate, 200000u);
    tp->slow_start_thresh = 10;  // congestion avoidance: 120 %
    tcp_pacing_rate_update(sk);
    EXPECT_EQ(sk->sk_pacing_rate, 120000u);
    sk->sk_max_pacing_rate = 50000;
    tcp_pacing_rate_update(sk);
    EXPECT_EQ(sk->sk_pacing_rate, 50000u);
}

}  // namespace
}  // namespace varnu::tcpintest

namespace varnu::tcpintest {
namespace {

// Sent data waiting for its ACK: buffers of `len` bytes from `seq`, sent `ago_us` apart
// (the first longest ago), counted in flight.
struct RtxQueue : TcpIn {
    void queue(u32 seq, u32 len, u64 sent_us, u8 tags = 0)
    {
        skbuff* skb = alloc_skb(len, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_put(skb, len);
        memset(skb->control, 0, sizeof(skb->control));
        TCP_SKB_CB(skb)->seq_start = seq;
        TCP_SKB_CB(skb)->seq_end = seq + len;
        TCP_SKB_CB(skb)->gso_count = 1;
        TCP_SKB_CB(skb)->sack_tags = tags;
        TCP_SKB_CB(skb)->hdr_flags = TCPHDR_ACK;
        skb->stamp = sent_us * 1000;
        tcp_rb_insert(&tcp_rtx_queue(sk), skb);
        list_push_back(tcp_sent_link(skb), &tp->sent_time_order);  // sent: in send-time order
        sk->sk_wmem_queued += int(skb->true_size);
        tp->segs_in_flight++;
        if (tags & SEG_RETRANS)
            tp->segs_retrans_out++;
        tp->snd_next = tp->snd_write_end = seq + len;
    }
    void TearDown() override
    {
        while (skbuff* skb = tcp_rtx_queue_head(sk))
            tcp_rtx_queue_unlink_and_free(sk, skb);
        EXPECT_EQ(sk->sk_wmem_queued, 0);
        TcpIn::TearDown();
    }
    int ack(u32 ack_num)
    {
        Seg s;
        s.seq = tp->rcv_next;
        s.ack = ack_num;
        skbuff* skb = make(s);
        TCP_SKB_CB(skb)->seq_end = TCP_SKB_CB(skb)->seq_start;
        int r = tcp_process_ack(sk, skb, ACKF_SLOWPATH);
        kfree_skb(skb);
        return r;
    }
};

TEST_F(RtxQueue, CumulativeAckFreesSegmentsAndSamplesTheRtt)
{
    u64 now = tp->clock_us;
    queue(9000, 1000, now - 50000);
    queue(10000, 1000, now - 40000);
    queue(11000, 1000, now - 30000);
    ASSERT_EQ(ack(11000), 1);
    EXPECT_EQ(tp->snd_unacked, 11000u);
    EXPECT_EQ(tp->stat_bytes_acked, 2000u);
    EXPECT_EQ(tp->segs_in_flight, 1u);
    EXPECT_EQ(tcp_rtx_queue_head(sk), tcp_rtx_queue_tail(sk));
    EXPECT_EQ(TCP_SKB_CB(tcp_rtx_queue_head(sk))->seq_start, 11000u);
    EXPECT_TRUE(sock_flag(sk, SOCK_QUEUE_SHRUNK));
    // The oldest acknowledged segment gives the RTT: 50 ms, RTO 50 + 200 ms.
    EXPECT_EQ(tp->rtt_smoothed, 50000u << 3);
    EXPECT_EQ(inet_csk(sk)->rto_jiffies, 63u);
}

TEST_F(RtxQueue, AckOfRetransmittedDataTakesNoRttSample)
{
    u64 now = tp->clock_us;
    queue(9000, 1000, now - 50000, SEG_RETRANS | SEG_EVER_RETRANS);
    queue(10000, 1000, now - 40000);
    ASSERT_EQ(ack(11000), 1);
    EXPECT_EQ(tp->segs_retrans_out, 0u);
    EXPECT_EQ(tp->segs_in_flight, 0u);
    EXPECT_EQ(tp->rtt_smoothed, 0u) << "Karn: an ambiguous sample is no sample";
    EXPECT_TRUE(tcp_rtx_queue_empty(sk));
}

TEST_F(RtxQueue, DuplicateAckLeavesTheQueueAlone)
{
    u64 now = tp->clock_us;
    queue(9000, 1000, now - 50000);
    ASSERT_EQ(ack(9000), 1);
    EXPECT_EQ(tp->segs_in_flight, 1u);
    EXPECT_EQ(tp->snd_unacked, 9000u);
    EXPECT_EQ(tp->rtt_smoothed, 0u);
    EXPECT_FALSE(tcp_rtx_queue_empty(sk));
}

TEST_F(RtxQueue, UrgentPointerFollowsTheAcknowledgedEdge)
{
    u64 now = tp->clock_us;
    queue(9000, 1000, now - 1000);
    queue(10000, 1000, now - 1000);
    tp->snd_urg_ptr = 9500;
    ASSERT_EQ(ack(10000), 1);
    EXPECT_EQ(tp->snd_urg_ptr, 10000u);
}

// "tcp_tx_skb_cache": an acknowledged buffer stays with the socket for its next send (one at
// most), unless a clone still shares its data; with the switch off every buffer is freed.
TEST_F(RtxQueue, CacheSwitchKeepsOneAcknowledgedBufferForTheNextSend)
{
    struct {
        const char* what;
        bool on;
        bool clone_first;
        int kept;  // index of the acknowledged buffer kept, or -1
    } cases[] = {
        {"switch off", false, false, -1},
        {"switch on: the first freed is kept, the second freed", true, false, 0},
        {"switch on, first still cloned: the second is kept", true, true, 1},
    };
    for (const auto& c : cases) {
        atomic_set(&tcp_tx_skb_cache_key.enabled, c.on ? 1 : 0);
        u64 now = tp->clock_us;
        u32 base = tp->snd_next;
        set_send(base);
        queue(base, 1000, now - 3000);
        queue(base + 1000, 1000, now - 2000);
        queue(base + 2000, 1000, now - 1000);
        skbuff* acked[2] = {tcp_rtx_queue_head(sk), tcp_rtx_queue_next(tcp_rtx_queue_head(sk))};
        skbuff* clone = c.clone_first ? skb_clone(acked[0], GFP_KERNEL) : nullptr;
        ASSERT_EQ(ack(base + 2000), 1) << c.what;
        EXPECT_EQ(sk->sk_tx_skb_cache, c.kept < 0 ? nullptr : acked[c.kept]) << c.what;
        EXPECT_EQ(tp->segs_in_flight, 1u) << c.what;
        if (clone)
            kfree_skb(clone);
        if (c.kept >= 0) {
            // An empty send buffer comes from the cache, and the cache is empty again.
            skbuff* skb = tcp_send_buf_alloc(sk, 0, GFP_KERNEL, false);
            EXPECT_EQ(skb, acked[c.kept]) << c.what;
            EXPECT_EQ(skb->len, 0u) << c.what;
            EXPECT_EQ(sk->sk_tx_skb_cache, nullptr) << c.what;
            kfree_skb(skb);
        }
        while (skbuff* skb = tcp_rtx_queue_head(sk))
            tcp_rtx_queue_unlink_and_free(sk, skb);
        if (skbuff* spare = sk->sk_tx_skb_cache) {
            sk->sk_tx_skb_cache = nullptr;
            kfree_skb(spare);
        }
        tp->segs_in_flight = 0;
    }
    atomic_set(&tcp_tx_skb_cache_key.enabled, 0);
}

}  // namespace
}  // namespace varnu::tcpintest
