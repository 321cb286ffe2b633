// The timers' arithmetic: the modelled retry time that decides when a connection gives up,
// the user-timeout clamp of probe timeouts, the common arming routine with its paced variant,
// and when and for how long the tail loss probe is armed.
#include "tcptimer_fixture.h"

namespace tcptimertest {
namespace {

using TimerRulesTest = TcpTimerTest;

TEST_F(TimerRulesTest, RetryTimeModelGivesUpAtTheModelledDuration)
{
    struct row {
        const char* what;
        u8 state;
        unsigned boundary;
        unsigned timeout_ms;
        u32 elapsed_ms;
        bool exceeded;
    } rows[] = {
        // 15 doublings of 200 ms capped at 120 s: 1023 x 50 + 6 x 30000 jiffies = 924.6 s.
        {"retries2 just before", TCP_ST_ESTABLISHED, 15, 0, 924599, false},
        {"retries2 at", TCP_ST_ESTABLISHED, 15, 0, 924600, true},
        // 15 x 50 jiffies = 3 s.
        {"retries1 just before", TCP_ST_ESTABLISHED, 3, 0, 2999, false},
        {"retries1 at", TCP_ST_ESTABLISHED, 3, 0, 3000, true},
        // Opening: base 1 s, threshold 6: 127 x 250 jiffies = 127 s.
        {"syn retries at the threshold", TCP_ST_SYN_SENT, 6, 0, 126999, false},
        {"syn retries at the threshold, reached", TCP_ST_SYN_SENT, 6, 0, 127000, true},
        // Past the threshold each retry adds the maximum RTO: 31750 + 2 x 30000 jiffies.
        {"syn past the threshold", TCP_ST_SYN_RECV, 8, 0, 366999, false},
        {"syn past the threshold, reached", TCP_ST_SYN_RECV, 8, 0, 367000, true},
        // A user timeout replaces the model.
        {"user timeout before", TCP_ST_ESTABLISHED, 15, 10000, 9999, false},
        {"user timeout at", TCP_ST_ESTABLISHED, 15, 10000, 10000, true},
        // A million retries model 950 years: 11.6 days are nowhere near, however it is counted.
        {"an absurd limit is never reached early", TCP_ST_ESTABLISHED, 1000000, 0, 1000000000, false},
    };
    for (const row& r : rows) {
        sk->sk_state = r.state;
        icsk->retransmit_count = 1;
        tp->retrans_first_time = u32(tp->clock_us / 1000) - r.elapsed_ms;
        EXPECT_EQ(tcp_retry_time_exceeded(sk, r.boundary, r.timeout_ms), r.exceeded) << r.what;
    }
}

TEST_F(TimerRulesTest, RetryTimeIsNeverExceededWithoutARetransmissionAndCountsAcrossAWrap)
{
    tp->retrans_first_time = 1;
    icsk->retransmit_count = 0;
    EXPECT_FALSE(tcp_retry_time_exceeded(sk, 3, 0)) << "no retransmission yet";

    // The millisecond clock wrapped since the first retransmission 3 s ago.
    icsk->retransmit_count = 1;
    set_ms(1000);
    tp->retrans_first_time = u32(1000u - 3000u);
    EXPECT_TRUE(tcp_retry_time_exceeded(sk, 3, 0));
    tp->retrans_first_time = u32(1000u - 2996u);
    EXPECT_FALSE(tcp_retry_time_exceeded(sk, 3, 0));
}

TEST_F(TimerRulesTest, ProbeTimeoutsAreClampedToTheUserTimeLeft)
{
    struct row {
        const char* what;
        u32 user_timeout_ms;
        s32 probing_for;  // jiffies since the first unanswered probe; 0 = none
        u32 when;
        u32 expected;
    } rows[] = {
        {"no user timeout", 0, 100, 500, 500},
        {"no probe yet", 10000, 0, 500, 500},
        {"plenty left", 10000, 100, 500, 500},
        {"less left than asked", 10000, 2300, 500, 200},
        {"at least two jiffies", 10000, 2499, 500, 2},
        {"already passed: unchanged, the timer aborts", 10000, 2600, 500, 500},
        {"first probe in the future counts as none elapsed", 10000, -10, 3000, 2500},
    };
    for (const row& r : rows) {
        icsk->user_timeout = r.user_timeout_ms;
        icsk->zero_probe_since = r.probing_for ? u32(jiffies) - u32(r.probing_for) : 0;
        EXPECT_EQ(tcp_probe_user_timeout_clamp(sk, r.when), r.expected) << r.what;
    }
}

TEST_F(TimerRulesTest, ArmingTheRetransmitTimerRecordsTheEventAndHoldsTheSocketOnce)
{
    u32 refs = refcount_read(&sk->sk_refcnt);
    tcp_xmit_timer_arm(sk, TCP_EVENT_RETRANS, 300, TCP_RTO_MAX);
    EXPECT_EQ(icsk->pending_event, TCP_EVENT_RETRANS);
    EXPECT_EQ(event_in(), 300);
    EXPECT_TRUE(retransmit_timer_armed());
    EXPECT_EQ(icsk->retransmit_timer.expires, icsk->event_due_jiffies);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs + 1);

    // Re-armed while pending: another event, no second reference; the maximum bounds it.
    tcp_xmit_timer_arm(sk, TCP_EVENT_PROBE0, 90000, TCP_RTO_MAX);
    EXPECT_EQ(icsk->pending_event, TCP_EVENT_PROBE0);
    EXPECT_EQ(event_in(), long(TCP_RTO_MAX));
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs + 1);

    // The delayed-ACK kind arms the other timer and is never stored as the pending event.
    tcp_xmit_timer_arm(sk, TCP_EVENT_DELACK, 20, TCP_DELACK_MAX);
    EXPECT_EQ(icsk->pending_event, TCP_EVENT_PROBE0);
    EXPECT_TRUE(icsk->ack_pending & ICSK_ACK_TIMER);
    EXPECT_EQ(icsk->ack_due, u32(jiffies) + 20);
    EXPECT_TRUE(timer_pending(&icsk->delack_timer));
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs + 2);
}

TEST_F(TimerRulesTest, PacedArmingWaitsForTheNextDeparture)
{
    struct row {
        const char* what;
        s64 departure_in_ns;  // of the buffer, or of the next departure without one
        bool with_buffer;
        unsigned long max_when;
        long expected;
    } rows[] = {
        {"next departure 40 ms ahead", 40000000, false, TCP_RTO_MAX, 50 + 10},
        {"buffer leaving 40 ms ahead", 40000000, true, TCP_RTO_MAX, 50 + 10},
        {"departure passed", -40000000, false, TCP_RTO_MAX, 50},
        {"the delay counts against the maximum", 40000000, false, 55, 55},
    };
    for (const row& r : rows) {
        skbuff* skb = make_buffer(1, 10);
        u64 departure = tp->clock_cache_ns + u64(r.departure_in_ns);
        skb->stamp = r.with_buffer ? departure : 0;
        tp->next_departure_ns = r.with_buffer ? 0 : departure;
        tcp_xmit_timer_arm_paced(sk, TCP_EVENT_RETRANS, 50, r.max_when, r.with_buffer ? skb : nullptr);
        EXPECT_EQ(event_in(), r.expected) << r.what;
        kfree_skb(skb);
    }
}

TEST_F(TimerRulesTest, ProbeTimerCheckArmsTheZeroWindowProbeOnlyWhenIdle)
{
    icsk->rto_jiffies = 20;
    tcp_probe_timer_check(sk);
    EXPECT_EQ(icsk->pending_event, TCP_EVENT_PROBE0);
    EXPECT_EQ(event_in(), long(TCP_RTO_MIN)) << "never sooner than the minimum RTO";

    icsk->pending_event = TCP_EVENT_RETRANS;
    icsk->event_due_jiffies = u32(jiffies) + 7;
    tcp_probe_timer_check(sk);
    EXPECT_EQ(icsk->pending_event, TCP_EVENT_RETRANS) << "another event is pending";
    EXPECT_EQ(event_in(), 7);
}

TEST_F(TimerRulesTest, TailProbeIsArmedOnlyInOpenSackConnectionsWithDataOut)
{
    struct row {
        const char* what;
        void (*set)(TcpTimerTest*);
    } rows[] = {
        {"passive Fast Open child", [](TcpTimerTest* t) { t->tp->fastopen_req_sock = reinterpret_cast<request_sock*>(t); }},
        {"early retransmit mode 2", [](TcpTimerTest*) { init_net.ipv4.sysctl_tcp_early_retrans = 2; }},
        {"early retransmit off", [](TcpTimerTest*) { init_net.ipv4.sysctl_tcp_early_retrans = 0; }},
        {"nothing in flight", [](TcpTimerTest* t) { t->tp->segs_in_flight = 0; }},
        {"no SACK", [](TcpTimerTest* t) { t->tp->peer_opts.sack_bits = 0; }},
        {"in recovery", [](TcpTimerTest* t) { t->icsk->cong_state = CA_RECOVERY; }},
        {"in loss", [](TcpTimerTest* t) { t->icsk->cong_state = CA_LOSS; }},
    };
    for (const row& r : rows) {
        tp->segs_in_flight = 2;
        tp->peer_opts.sack_bits = TCP_SACK_SEEN;
        icsk->cong_state = CA_OPEN;
        tp->fastopen_req_sock = nullptr;
        init_net.ipv4.sysctl_tcp_early_retrans = 3;
        icsk->pending_event = 0;
        r.set(this);
        EXPECT_FALSE(tcp_arm_tail_probe(sk, true)) << r.what;
        EXPECT_EQ(icsk->pending_event, 0) << r.what;
    }
    tp->fastopen_req_sock = nullptr;
}

TEST_F(TimerRulesTest, TailProbeFiresTwoRoundTripsOutButNeverAfterTheRto)
{
    struct row {
        const char* what;
        u32 srtt_ms;  // 0: no sample
        u32 in_flight;
        u8 cong_state;
        bool advancing;
        u32 head_sent_ms_ago;
        long expected;
    } rows[] = {
        // 2 x 100 ms = 50 jiffies, plus room for a delayed ACK with one segment out.
        {"one segment out", 100, 1, CA_OPEN, true, 0, 100},
        {"several out", 100, 2, CA_CWR, true, 0, 52},
        {"no sample: one second", 0, 2, CA_OPEN, true, 0, 250},
        // 2 x 600 ms = 300 jiffies + 2, but the RTO of 250 jiffies fires first.
        {"capped by the RTO", 600, 2, CA_OPEN, true, 0, 250},
        // The RTO runs from the head's departure 600 ms ago: 400 ms = 100 jiffies left.
        {"RTO already running", 200, 2, CA_OPEN, false, 600, 100},
        // A head that left at the cached clock reading: its full RTO of 250 jiffies is left.
        {"RTO just started", 200, 2, CA_OPEN, false, 0, 102},
    };
    for (const row& r : rows) {
        tp->rtt_smoothed = r.srtt_ms * 1000 * 8;
        tp->segs_in_flight = r.in_flight;
        tp->peer_opts.sack_bits = TCP_SACK_SEEN;
        icsk->cong_state = r.cong_state;
        icsk->rto_jiffies = 250;
        skbuff* head = queue_sent(1000, 100, 0, tp->clock_cache_ns - u64(r.head_sent_ms_ago) * 1000000);
        tp->segs_in_flight = r.in_flight;
        EXPECT_TRUE(tcp_arm_tail_probe(sk, r.advancing)) << r.what;
        EXPECT_EQ(icsk->pending_event, TCP_EVENT_TAIL_PROBE) << r.what;
        EXPECT_EQ(event_in(), r.expected) << r.what;
        rb_erase(skb_rbnode(head), &sk->tcp_rtx_queue);
        list_unlink_init(&head->tcp_tsorted_link);
        head->tcp_tsorted_link = {nullptr, nullptr};
        kfree_skb(head);
    }

    init_net.ipv4.sysctl_tcp_early_retrans = 4;
    tp->rtt_smoothed = 0;
    EXPECT_TRUE(tcp_arm_tail_probe(sk, true));
}

}  // namespace
}  // namespace tcptimertest
