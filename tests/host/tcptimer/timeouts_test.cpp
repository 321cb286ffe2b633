// What the timers do when they fire: the retransmission timeout with its backoff, thin-stream
// linear timeouts, user timeout and give-up rules, the shrunk-window case and the Fast Open
// SYN-ACK resend; the zero-window probe timer; the keepalive timer; the delayed ACK.
#include "tcptimer_fixture.h"

#include "../../../net/ipv4/tcp_input_internal.h"

namespace tcptimertest {
namespace {

using TimeoutTest = TcpTimerTest;

// One buffer out, sent 100 ms ago; the retransmission timeout due now.
void rto_due(TcpTimerTest* t)
{
    // The departure stamp matters: the first timeout of an episode takes it as the episode's
    // start, 100 ms before now.
    t->queue_sent(5000, 100, 0, t->tp->clock_cache_ns - 100000000);
    t->tp->snd_unacked = 5000;
    t->tp->snd_next = 5100;
    t->tp->snd_window = 65535;
    // No wheel timer is queued; the cases call tcp_xmit_timer_work directly, and it acts on the
    // event just when the due time has come. A case that fires the timer twice must therefore set
    // the due time again.
    t->icsk->pending_event = TCP_EVENT_RETRANS;
    t->icsk->event_due_jiffies = u32(jiffies);
}

// The backoff is applied although the fixture's header rebuild fails and no segment leaves. The
// RTO goes from 250 to 500 jiffies, and later from 20000 to 30000 (120 s) instead of 40000.
TEST_F(TimeoutTest, EachTimeoutDoublesTheRtoUpToTwoMinutes)
{
    rto_due(this);
    // A negative count is taken as 0 before the new retransmission is added, so -1 ends at 1 below
    // and not at 0.
    tp->undo_retrans_left = -1;
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(ext("TCPTimeouts"), 1u);
    EXPECT_EQ(icsk->retransmit_count, 1);
    EXPECT_EQ(icsk->rto_backoff, 1);
    EXPECT_EQ(icsk->rto_jiffies, 500u);
    EXPECT_EQ(icsk->pending_event, TCP_EVENT_RETRANS);
    EXPECT_EQ(event_in(), 500);
    // The episode starts at the buffer's departure, and one more retransmission may be undone.
    const u32 departed_ms = u32(tp->clock_us / 1000) - 100;
    EXPECT_EQ(tp->retrans_first_time, departed_ms);
    EXPECT_EQ(tp->undo_retrans_left, 1);

    icsk->rto_jiffies = 20000;
    icsk->event_due_jiffies = u32(jiffies);
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(icsk->rto_jiffies, TCP_RTO_MAX);
    EXPECT_EQ(event_in(), long(TCP_RTO_MAX));
    EXPECT_EQ(icsk->retransmit_count, 2);
    EXPECT_EQ(tp->retrans_first_time, departed_ms) << "kept for the whole episode";
}

// Both counts are 8 bits wide, so one more step from 255 would wrap to 0. The retry limit is
// raised far out of reach to keep the give-up rules from ending the connection first.
TEST_F(TimeoutTest, RetryCountsStopAtTheirTopInsteadOfStartingOver)
{
    init_net.ipv4.sysctl_tcp_retries2 = 100000;
    rto_due(this);
    icsk->retransmit_count = 255;
    icsk->rto_backoff = 255;
    // With the episode starting now, no elapsed time counts towards giving up.
    tp->retrans_first_time = u32(tp->clock_us / 1000);
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(icsk->retransmit_count, 255) << "a count of 0 would mean no retransmission yet";
    EXPECT_EQ(icsk->rto_backoff, 255);
    EXPECT_EQ(sk->sk_err, 0);
    fresh();

    init_net.ipv4.sysctl_tcp_retries2 = 100000;
    queue_unsent(1000, 100);
    icsk->pending_event = TCP_EVENT_PROBE0;
    icsk->event_due_jiffies = u32(jiffies);
    icsk->probes_out_count = 255;
    icsk->rto_backoff = 255;
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(icsk->probes_out_count, 255);
    EXPECT_EQ(icsk->rto_backoff, 255);
    // A backoff of 255 is far wider than any integer shift, yet the timeout still comes out at the
    // maximum.
    EXPECT_EQ(event_in(), long(TCP_RTO_MAX));
}

// The due time, not the call, decides whether the event runs: 40 jiffies early, the work queues
// the timer for the remaining time and counts no timeout.
TEST_F(TimeoutTest, AnEventNotYetDueOnlyRearmsAndNothingRunsWhenClosedOrIdle)
{
    rto_due(this);
    icsk->event_due_jiffies = u32(jiffies) + 40;
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(ext("TCPTimeouts"), 0u);
    EXPECT_TRUE(retransmit_timer_armed());
    EXPECT_EQ(icsk->retransmit_timer.expires, u32(jiffies) + 40);

    struct row {
        const char* what;
        u8 state;
        u8 event;
    } rows[] = {
        {"closed", TCP_ST_CLOSE, TCP_EVENT_RETRANS},
        {"listening", TCP_ST_LISTEN, TCP_EVENT_RETRANS},
        {"no event", TCP_ST_ESTABLISHED, 0},
    };
    // The buffer is still out and the event is due, so the state or the missing event is what
    // holds the timeout back. The rows share one socket, as none of them should change a count.
    for (const row& r : rows) {
        sk->sk_state = r.state;
        icsk->pending_event = r.event;
        icsk->event_due_jiffies = u32(jiffies);
        tcp_xmit_timer_work(sk);
        EXPECT_EQ(ext("TCPTimeouts"), 0u) << r.what;
        EXPECT_EQ(icsk->retransmit_count, 0) << r.what;
    }
}

// A thin stream's RTO is computed afresh from the round-trip estimate instead of doubled: 100 ms +
// 200 ms = 300 ms, which is 75 jiffies of 4 ms. From the seventh retransmission doubling resumes,
// giving 150.
TEST_F(TimeoutTest, ThinStreamsKeepALinearRtoForSixRetransmissions)
{
    rto_due(this);
    init_net.ipv4.sysctl_tcp_thin_linear_timeouts = 1;
    // The fixture leaves this threshold infinite, the mark of a connection still in its initial
    // slow start. A finite value takes the socket out of that phase.
    tp->slow_start_thresh = 20;
    // The smoothed round-trip time is stored multiplied by 8, in microseconds.
    tp->rtt_smoothed = 100000 * 8;  // 100 ms
    tp->rtt_var = 200000;           // 200 ms
    for (int i = 1; i <= 6; i++) {
        icsk->event_due_jiffies = u32(jiffies);
        tcp_xmit_timer_work(sk);
        EXPECT_EQ(icsk->rto_jiffies, 75u) << "srtt + variance, retransmission " << i;
        EXPECT_EQ(icsk->rto_backoff, 0) << i;
    }
    icsk->event_due_jiffies = u32(jiffies);
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(icsk->rto_jiffies, 150u) << "the seventh backs off again";

    // Not thin: more than three segments out.
    icsk->retransmit_count = 0;
    icsk->rto_jiffies = 250;
    // Just the counter is raised; the tree still holds one buffer. With the retransmission count
    // back at 0, the four segments are what makes the RTO double from 250 to 500.
    tp->segs_in_flight = 4;
    icsk->event_due_jiffies = u32(jiffies);
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(icsk->rto_jiffies, 500u);
}

// An established connection is judged by time and a connecting one by its number of SYNs. The
// 924.6 s for 15 retries are ten waits doubling from 200 ms to 102.4 s, together 204.6 s, and six
// of 120 s. So a count of 5 gives up at that time, while 14 goes on one millisecond earlier.
TEST_F(TimeoutTest, AnUnansweredConnectionGivesUpWithEtimedout)
{
    struct row {
        const char* what;
        u8 state;
        u8 retransmit_count;
        // 0 falls back to sysctl_tcp_syn_retries, which the fixture sets to 6.
        u8 syn_retry_limit;
        // The fifth SYN row shows that time does not matter there: 1000 s have passed and another
        // SYN is still allowed.
        u32 since_first_ms;
        int soft_error;
        bool aborted;
    } rows[] = {
        {"established, 924.6 s after the first retransmission", TCP_ST_ESTABLISHED, 5, 0, 924600, 0, true},
        {"established, just before", TCP_ST_ESTABLISHED, 14, 0, 924599, 0, false},
        {"the soft error is reported instead", TCP_ST_ESTABLISHED, 5, 0, 924600, EHOSTUNREACH, true},
        {"the sixth SYN retransmission timed out", TCP_ST_SYN_SENT, 6, 0, 0, 0, true},
        {"the fifth: one more SYN", TCP_ST_SYN_SENT, 5, 0, 1000000, 0, false},
        {"the socket's own SYN limit", TCP_ST_SYN_SENT, 2, 2, 0, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rto_due(this);
        sk->sk_state = r.state;
        sk->sk_err = 0;
        sk->sk_err_soft = r.soft_error;
        icsk->retransmit_count = r.retransmit_count;
        icsk->syn_retry_limit = r.syn_retry_limit;
        icsk->rto_jiffies = 250;
        tp->retrans_first_time = u32(tp->clock_us / 1000) - r.since_first_ms;
        error_reports = 0;
        u32 aborts = ext("TCPAbortOnTimeout");
        tcp_xmit_timer_work(sk);
        EXPECT_EQ(ext("TCPAbortOnTimeout") - aborts, r.aborted ? 1u : 0u);
        if (r.aborted) {
            // A soft error recorded earlier tells the user more than a plain timeout, so it takes
            // precedence over ETIMEDOUT.
            EXPECT_EQ(sk->sk_err, r.soft_error ? r.soft_error : ETIMEDOUT);
            EXPECT_EQ(error_reports, 1);
            // The give-up check comes before the count is raised, so an aborted connection keeps
            // its old count.
            EXPECT_EQ(icsk->retransmit_count, r.retransmit_count) << "nothing more was sent";
        } else {
            EXPECT_EQ(sk->sk_err, 0);
            EXPECT_EQ(icsk->retransmit_count, r.retransmit_count + 1);
            EXPECT_EQ(icsk->rto_jiffies, 500u);
        }
        sk_stop_timer(sk, &icsk->retransmit_timer);
        fresh();
    }
}

// The next timeout is the smaller of the doubled RTO and the time left. With 4000 of 5000 ms used,
// 1000 ms or 250 jiffies remain, less than the doubled 500; with 1000 used, 1000 jiffies remain
// and 500 stands.
TEST_F(TimeoutTest, TheRtoIsClampedToTheUserTimeoutLeft)
{
    struct row {
        const char* what;
        u32 since_first_ms;
        u8 retransmit_count;
        long expected;
    } rows[] = {
        {"4 s of 5 used: 1 s left", 4000, 1, 250},
        {"plenty left: the doubled RTO", 1000, 1, 500},
        {"nothing left, first timeout: fire at once", 6000, 0, 1},
    };
    for (const row& r : rows) {
        rto_due(this);
        icsk->user_timeout = 5000;
        // A count of 0 keeps the last row alive: the user timeout has passed, but with no
        // retransmission made yet the connection is not ended, and the timer is set one jiffy
        // ahead.
        icsk->retransmit_count = r.retransmit_count;
        icsk->rto_jiffies = 250;
        tp->retrans_first_time = u32(tp->clock_us / 1000) - r.since_first_ms;
        tcp_xmit_timer_work(sk);
        EXPECT_EQ(sk->sk_err, 0) << r.what;
        EXPECT_EQ(event_in(), r.expected) << r.what;
        sk_stop_timer(sk, &icsk->retransmit_timer);
        fresh();
    }
}

// Data is in flight but the window has closed to 0, so the handler backs off without counting a
// timeout or a retransmission. The retry limits then have nothing to reach, and the peer's silence
// is what ends the connection.
TEST_F(TimeoutTest, AShrunkWindowProbesForeverWhileThePeerAnswers)
{
    rto_due(this);
    tp->snd_window = 0;
    // Silence of exactly the maximum RTO is still tolerated; one jiffy more, as set further down,
    // ends it.
    tp->last_ack_rcvd_jiffies = u32(jiffies) - TCP_RTO_MAX;
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(ext("TCPTimeouts"), 0u) << "not a timeout: a probe";
    EXPECT_EQ(icsk->retransmit_count, 0);
    EXPECT_EQ(icsk->rto_jiffies, 500u);
    EXPECT_EQ(event_in(), 500);
    EXPECT_EQ(sk->sk_err, 0);

    // Silent for longer than the maximum RTO: the connection ends.
    icsk->event_due_jiffies = u32(jiffies);
    tp->last_ack_rcvd_jiffies = u32(jiffies) - TCP_RTO_MAX - 1;
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(sk->sk_err, ETIMEDOUT);
    EXPECT_EQ(ext("TCPAbortOnTimeout"), 1u);
}

// The counter depends on the congestion state the timeout interrupts and, for recovery and
// disorder, on whether the peer does SACK. An open state with a SACKed segment counts as a SACK
// failure too.
TEST_F(TimeoutTest, TheFirstTimeoutCountsTheRecoveryThatFailed)
{
    struct row {
        u8 cong_state;
        bool sack;
        u32 sacked_out;
        const char* counter;
    } rows[] = {
        {CA_RECOVERY, true, 0, "TCPSackRecoveryFail"},
        {CA_RECOVERY, false, 0, "TCPRenoRecoveryFail"},
        {CA_LOSS, true, 0, "TCPLossFailures"},
        {CA_DISORDER, true, 0, "TCPSackFailures"},
        {CA_DISORDER, false, 0, "TCPRenoFailures"},
        {CA_OPEN, true, 1, "TCPSackFailures"},
    };
    for (const row& r : rows) {
        rto_due(this);
        icsk->cong_state = r.cong_state;
        tp->peer_opts.sack_bits = r.sack ? TCP_SACK_SEEN : 0;
        for (u32 i = 0; i < r.sacked_out; i++)  // SACKed buffers after the one due
            queue_sent(tp->snd_next, 100, SEG_SACKED), tp->snd_next += 100;
        tcp_xmit_timer_work(sk);
        EXPECT_EQ(ext(r.counter), 1u) << r.counter;
        sk_stop_timer(sk, &icsk->retransmit_timer);
        fresh();
    }
    // Only the first timeout of an episode counts.
    rto_due(this);
    // The state matches the row that counted TCPLossFailures above; the retransmission count of 1
    // is the difference that keeps the counter at 0.
    icsk->cong_state = CA_LOSS;
    icsk->retransmit_count = 1;
    tp->retrans_first_time = u32(tp->clock_us / 1000);
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(ext("TCPLossFailures"), 0u);
}

// While a Fast Open child waits in SYN_RECV, its timeout resends the request's SYN-ACK, and the
// limit is checked against the request's own timeout count. The interval is 1 s shifted by that
// count, so the first timeout gives 2 s, or 500 jiffies.
TEST_F(TimeoutTest, AFastOpenChildResendsItsSynAckUntilTheLimit)
{
    request_sock_methods methods{};
    methods.syn_ack_timeout = tcp_syn_ack_timeout;
    methods.rtx_syn_ack = [](const sock*, request_sock*) { return 0; };  // the SYN-ACK goes out
    // The listener the request belongs to, with the request counted in its Fast Open queue;
    // the child is not accepted yet.
    sock* listener = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &fixture_prot, 1);
    ASSERT_NE(listener, nullptr);
    sock_init_data(nullptr, listener);
    listener->sk_state = TCP_ST_LISTEN;
    inet_fastopen_queue* fastopenq = &inet_csk(listener)->accept_queue.fastopenq;
    // The queue starts at 1 so that the release of the request can be seen as a drop to 0 at the
    // end.
    fastopenq->qlen = 1;
    request_sock req{};
    req.common.sk_net = &init_net;
    req.common.rsk_listener = listener;
    req.req_methods = &methods;
    // Request and child point at each other: the timer reaches the request through
    // fastopen_req_sock, and the request names its child here.
    req.req_child = sk;
    req.fastopen_listener = true;
    tp->fastopen_req_sock = &req;
    sk->sk_state = TCP_ST_SYN_RECV;
    icsk->pending_event = TCP_EVENT_RETRANS;
    icsk->event_due_jiffies = u32(jiffies);

    tcp_xmit_timer_work(sk);
    EXPECT_EQ(ext("TCPTimeouts"), 1u) << "counted by the request's timeout hook";
    EXPECT_EQ(req.req_timeouts, 1);
    EXPECT_EQ(req.synack_resends, 1);
    EXPECT_EQ(icsk->retransmit_count, 1);
    EXPECT_EQ(tp->retrans_first_time, u32(tp->clock_us / 1000));
    EXPECT_EQ(event_in(), 500) << "1 s doubled per timeout";

    // A socket's own large limit: the resend interval stays at the maximum RTO.
    icsk->syn_retry_limit = 120;
    req.req_timeouts = 100;
    icsk->event_due_jiffies = u32(jiffies);
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(req.req_timeouts, 101);
    EXPECT_EQ(req.synack_resends, 2);
    EXPECT_EQ(event_in(), long(TCP_RTO_MAX));
    EXPECT_EQ(sk->sk_err, 0);

    // "tcp_synack_retries" 5 allows six timeouts.
    icsk->syn_retry_limit = 0;
    req.req_timeouts = 6;
    icsk->event_due_jiffies = u32(jiffies);
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(sk->sk_err, ETIMEDOUT);
    // The limit is tested before anything is counted or sent, so both counts keep their values.
    EXPECT_EQ(req.req_timeouts, 6);
    EXPECT_EQ(req.synack_resends, 2) << "no SYN-ACK once it gives up";
    EXPECT_EQ(sk->sk_state, TCP_ST_CLOSE);
    EXPECT_EQ(tp->fastopen_req_sock, nullptr) << "the dead child lets go of its request";
    EXPECT_EQ(fastopenq->qlen, 0);
    // The request lives on this function's stack. Clearing the pointer keeps teardown from
    // following it even when the expectation above has failed.
    tp->fastopen_req_sock = nullptr;
    // The listener is this case's own; TearDown releases just the fixture's socket.
    sock_put(listener);
}

// A zero-window peer: unsent data, nothing in flight, the probe timer due now.
void probe_due(TcpTimerTest* t)
{
    // The buffer goes on the write queue and not on the retransmission tree, which makes the timer
    // a probe timer and gives it something to probe with.
    t->queue_unsent(1000, 100);
    t->icsk->pending_event = TCP_EVENT_PROBE0;
    t->icsk->event_due_jiffies = u32(jiffies);
}

// The first probe starts the episode clock and raises the backoff to 1, so the next is due after
// 250 << 1 = 500 jiffies. At a backoff of 15 the shift would give 8192000, which is cut to 30000.
TEST_F(TimeoutTest, ZeroWindowProbesBackOffToTheMaximumAndNeverGiveUpWhileAnswered)
{
    probe_due(this);
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(icsk->zero_probe_since, u32(jiffies));
    EXPECT_EQ(icsk->probes_out_count, 1);
    EXPECT_EQ(icsk->rto_backoff, 1);
    EXPECT_EQ(icsk->pending_event, TCP_EVENT_PROBE0);
    EXPECT_EQ(event_in(), 500);

    // The backoff stops at "tcp_retries2" doublings; the timeout at two minutes.
    icsk->rto_backoff = 15;
    icsk->probes_out_count = 3;
    icsk->event_due_jiffies = u32(jiffies);
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(icsk->rto_backoff, 15);
    EXPECT_EQ(event_in(), long(TCP_RTO_MAX));
    EXPECT_EQ(sk->sk_err, 0);

    // An answered probe resets the count (ACK processing); unanswered ones reach the limit.
    icsk->probes_out_count = 15;
    icsk->event_due_jiffies = u32(jiffies);
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(sk->sk_err, ETIMEDOUT);
}

// Unlike the neighbouring cases, nothing is queued here. The handler then clears the episode, so a
// later closed window starts with a fresh count and a fresh start time.
TEST_F(TimeoutTest, ZeroWindowProbingStopsWhenNothingIsLeftToProbeWith)
{
    icsk->probes_out_count = 4;
    icsk->zero_probe_since = u32(jiffies) - 100;
    icsk->pending_event = TCP_EVENT_PROBE0;
    icsk->event_due_jiffies = u32(jiffies);
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(icsk->probes_out_count, 0);
    EXPECT_EQ(icsk->zero_probe_since, 0u);
    EXPECT_EQ(icsk->pending_event, 0);
    EXPECT_FALSE(retransmit_timer_armed());
}

TEST_F(TimeoutTest, ZeroWindowProbingEndsWithTheUserTimeout)
{
    probe_due(this);
    icsk->user_timeout = 10000;  // 2500 jiffies
    // 2400 of the 2500 jiffies are used. The RTO set next is already the maximum, so the 100
    // expected below can come just from the clamp.
    icsk->zero_probe_since = u32(jiffies) - 2400;
    icsk->rto_jiffies = 30000;
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(sk->sk_err, 0);
    EXPECT_EQ(event_in(), 100) << "the probe timeout is clamped to the 100 jiffies left";

    // Now 2500 jiffies have passed since probing began, which uses up the user timeout exactly,
    // and that is enough to abort.
    advance(100);
    icsk->event_due_jiffies = u32(jiffies);
    tcp_xmit_timer_work(sk);
    EXPECT_EQ(sk->sk_err, ETIMEDOUT);
    EXPECT_EQ(ext("TCPAbortOnTimeout"), 1u);
}

// With an RTO of 250 jiffies, a backoff of 7 gives 32000, past the maximum of 30000, while 6 gives
// 16000. With the retries setting at 10, a backoff of 7 is kept although its RTO is past the
// maximum, and 10 is aborted.
TEST_F(TimeoutTest, AnOrphanProbingAZeroWindowIsAbortedOnceItsRtoReachedTheMaximum)
{
    struct row {
        const char* what;
        int orphan_retries;
        u8 backoff;
        bool aborted;
    } rows[] = {
        {"1 s << 7 reached 2 minutes, default retries", 0, 7, true},
        {"still below 2 minutes", 0, 6, false},
        {"retries 10, backoff 7", 10, 7, false},
        {"retries 10, backoff 10", 10, 10, true},
    };
    for (const row& r : rows) {
        probe_due(this);
        // An orphan: counted as one, and holding the reference that destroying it drops.
        sock_set_flag(sk, SOCK_DEAD);
        orphans = 1;
        sock_hold(sk);
        init_net.ipv4.sysctl_tcp_orphan_retries = r.orphan_retries;
        icsk->rto_jiffies = 250;
        icsk->rto_backoff = r.backoff;
        // A nonzero start time marks probing as already under way, since 0 stands for no episode.
        icsk->zero_probe_since = u32(jiffies) - 1;
        tcp_xmit_timer_work(sk);
        EXPECT_EQ(sk->sk_err == ETIMEDOUT, r.aborted) << r.what;
        EXPECT_EQ(icsk->probes_out_count, r.aborted ? 0 : 1) << r.what;
        EXPECT_EQ(destroy_calls, r.aborted ? 1 : 0) << r.what;
        EXPECT_EQ(orphans, r.aborted ? 0 : 1) << r.what;
        // An aborted orphan has dropped the extra reference when it was destroyed. A surviving one
        // still holds it, and TearDown expects a count of exactly 1.
        if (!r.aborted)
            sock_put(sk);
        sk_stop_timer(sk, &icsk->retransmit_timer);
        fresh();
    }
}

// The keepalive timer fires: the handler drops the timer's reference, taken here.
void keepalive_fires(TcpTimerTest* t)
{
    // A queued timer owns a reference that its handler releases. Calling the handler without this
    // would take away the fixture's own.
    sock_hold(t->sk);
    tcp_keepalive_expire(&t->sk->sk_timer);
}

// Idle time is measured against two hours, 1800000 jiffies, for the first probe. When nine probes
// are unanswered the connection is reset and the count stays at 9. A user timeout takes over that
// decision, but not before one probe is out: 20 s with one probe aborts, 5 s with none sends the
// first.
TEST_F(TimeoutTest, KeepaliveProbesAnIdleConnectionAndResetsItAfterTheLastProbe)
{
    struct row {
        const char* what;
        u32 idle_jiffies;
        u8 probes_out;
        u32 user_timeout_ms;
        bool keepalive;
        bool owned;
        u8 probes_after;
        bool aborted;
    } rows[] = {
        {"idle less than two hours", 7200 * 250 - 1, 0, 0, true, false, 0, false},
        {"two hours idle: first probe", 7200 * 250, 0, 0, true, false, 1, false},
        {"eighth probe unanswered: ninth goes", 7200 * 250 + 8 * 75 * 250, 8, 0, true, false, 9, false},
        {"ninth unanswered: reset", 7200 * 250 + 9 * 75 * 250, 9, 0, true, false, 9, true},
        {"user timeout passed after a probe", 7200 * 250, 1, 20000, true, false, 1, true},
        {"user timeout passed but no probe yet", 7200 * 250, 0, 5000, true, false, 1, false},
        {"keepalive off", 7200 * 250, 0, 0, false, false, 0, false},
        {"user owns the socket", 7200 * 250, 0, 0, true, true, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sock_valbool_flag(sk, SOCK_KEEPOPEN, r.keepalive);
        // With the socket owned by a user, the handler must leave the connection's state alone, so
        // no probe is counted.
        sk->sk_lock.owned = r.owned;
        icsk->probes_out_count = r.probes_out;
        icsk->user_timeout = r.user_timeout_ms;
        // The idle times exceed the 1000000 jiffies on the clock, so these 32-bit stamps wrap
        // below zero; an unsigned subtraction from the clock still yields the idle time. Both
        // stamps go back alike.
        tp->last_ack_rcvd_jiffies = u32(jiffies) - r.idle_jiffies;
        icsk->ack_last_rcv = u32(jiffies) - r.idle_jiffies;
        keepalive_fires(this);
        EXPECT_EQ(icsk->probes_out_count, r.probes_after);
        EXPECT_EQ(sk->sk_err, r.aborted ? ETIMEDOUT : 0);
        EXPECT_EQ(ext("TCPAbortOnTimeout"), r.aborted ? 1u : 0u);
        sk->sk_lock.owned = 0;
        fresh();
    }
}

TEST_F(TimeoutTest, KeepaliveWaitsWhileDataIsOutAndComplainsOnAListener)
{
    sock_set_flag(sk, SOCK_KEEPOPEN);
    // 8000 s is beyond the two-hour limit, so a probe would be due here if no segment were in
    // flight.
    tp->last_ack_rcvd_jiffies = icsk->ack_last_rcv = u32(jiffies) - 8000 * 250;
    tp->segs_in_flight = 1;
    keepalive_fires(this);
    EXPECT_EQ(icsk->probes_out_count, 0) << "the retransmission timer watches this connection";

    tp->segs_in_flight = 0;
    sk->sk_state = TCP_ST_LISTEN;
    keepalive_fires(this);
    EXPECT_EQ(icsk->probes_out_count, 0);
    EXPECT_NE(log.find("Hmm... keepalive on a LISTEN ???"), std::string::npos) << log;
}

// A timer-driven ACK means the timeout guess was off. An interactive socket (3) leaves ping-pong
// and returns to the minimum timeout; the others double it up to the RTO, so 40 becomes 80, and
// 200 becomes 250 rather than 400.
TEST_F(TimeoutTest, ADelayedAckGoesOutAndTheAckTimeoutAdapts)
{
    struct row {
        const char* what;
        u8 pingpong;
        u32 ato;
        u32 rto;
        u8 pingpong_after;
        u32 ato_after;
    } rows[] = {
        {"interactive: leave ping-pong, ACK quickly", 3, 40, 250, 0, TCP_ATO_MIN},
        {"bulk: the timeout doubles", 0, 40, 250, 0, 80},
        {"bounded by the RTO", 1, 200, 250, 1, 250},
    };
    for (const row& r : rows) {
        icsk->ack_pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
        icsk->ack_due = u32(jiffies);
        icsk->ack_pingpong = r.pingpong;
        icsk->ack_ato = r.ato;
        icsk->rto_jiffies = r.rto;
        // The rows share one socket and the counter keeps running, so the difference is checked.
        // It stands at 3 after the loop.
        u32 sent = ext("DelayedACKs");
        segments_sent = 0;
        last_sent_flags = 0;
        tcp_delack_work(sk);
        EXPECT_EQ(ext("DelayedACKs") - sent, 1u) << r.what;
        EXPECT_EQ(segments_sent, 1) << r.what;
        EXPECT_EQ(last_sent_flags, TCPHDR_ACK) << "a bare ACK: " << r.what;
        EXPECT_FALSE(icsk->ack_pending & ICSK_ACK_TIMER) << r.what;
        EXPECT_EQ(icsk->ack_pingpong, r.pingpong_after) << r.what;
        EXPECT_EQ(icsk->ack_ato, r.ato_after) << r.what;
    }

    // Not due yet: re-armed for its time, nothing sent.
    icsk->ack_pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    icsk->ack_due = u32(jiffies) + 8;
    tcp_delack_work(sk);
    EXPECT_TRUE(icsk->ack_pending & ICSK_ACK_TIMER);
    EXPECT_TRUE(timer_pending(&icsk->delack_timer));
    EXPECT_EQ(icsk->delack_timer.expires, u32(jiffies) + 8);
    EXPECT_EQ(ext("DelayedACKs"), 3u);
    EXPECT_EQ(segments_sent, 1) << "nothing more went out";

    // The timer bit clear: the ACK went some other way.
    sk_stop_timer(sk, &icsk->delack_timer);
    // The ACK is still scheduled and its time has come, but without the timer bit the work sends
    // nothing.
    icsk->ack_pending = ICSK_ACK_SCHED;
    icsk->ack_due = u32(jiffies);
    tcp_delack_work(sk);
    EXPECT_EQ(ext("DelayedACKs"), 3u);
}

// An ACK that leaves nothing in flight ends the retransmission event but may leave the wheel
// timer queued: that timer then fires to no effect, the next event armed gets exactly its own
// due time, and the socket is held once whatever the order.
TEST_F(TimeoutTest, AnEndedEventsTimerFiresToNoEffectAndTheNextEventGetsItsOwnDueTime)
{
    rto_due(this);
    // Arming queues the wheel timer, which takes a reference on the socket; clearing the event
    // next need not give it back.
    tcp_xmit_timer_arm(sk, TCP_EVENT_RETRANS, 40, TCP_RTO_MAX);
    tcp_event_timer_clear(sk, TCP_EVENT_RETRANS);
    EXPECT_EQ(icsk->pending_event, TCP_EVENT_NONE);
    advance(40);
    // The case plays the timer wheel: it takes the timer off the queue and runs the handler by
    // hand. If clearing had already stopped the timer, there is nothing to run, and the
    // expectations hold either way.
    if (del_timer(&icsk->retransmit_timer))
        tcp_xmit_timer_expire(&icsk->retransmit_timer);
    EXPECT_EQ(segments_sent, 0);
    EXPECT_EQ(ext("TCPTimeouts"), 0u);
    EXPECT_EQ(icsk->retransmit_count, 0);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u) << "the fired timer's reference was not dropped";

    // Ended with the timer still queued, then armed again: earlier and later than before.
    for (u32 due : {30u, 90u}) {
        // The event is armed at 60, ended, then armed at 30 or 90, so the queued timer has to move
        // both ways. Re-arming a queued timer must not take a second reference, hence a count of 2
        // and not 3.
        tcp_xmit_timer_arm(sk, TCP_EVENT_RETRANS, 60, TCP_RTO_MAX);
        tcp_event_timer_clear(sk, TCP_EVENT_RETRANS);
        tcp_xmit_timer_arm(sk, TCP_EVENT_RETRANS, due, TCP_RTO_MAX);
        EXPECT_EQ(icsk->pending_event, TCP_EVENT_RETRANS) << due;
        EXPECT_EQ(event_in(), long(due)) << due;
        ASSERT_TRUE(retransmit_timer_armed()) << due;
        EXPECT_EQ(icsk->retransmit_timer.expires, u32(jiffies) + due) << due;
        EXPECT_EQ(refcount_read(&sk->sk_refcnt), 2u) << due << ": one reference for the queued timer";
    }
    // The clock stood still during the loop, so 90 jiffies bring it exactly to the due time armed
    // last.
    advance(90);
    ASSERT_EQ(del_timer(&icsk->retransmit_timer), 1);
    tcp_xmit_timer_expire(&icsk->retransmit_timer);
    EXPECT_EQ(ext("TCPTimeouts"), 1u) << "the event armed last fires";
    EXPECT_EQ(icsk->retransmit_count, 1);

    // Ending the socket's timers stops the one left queued and drops its reference.
    tcp_xmit_timer_arm(sk, TCP_EVENT_RETRANS, 60, TCP_RTO_MAX);
    tcp_event_timer_clear(sk, TCP_EVENT_RETRANS);
    // Clearing one event may leave the timer queued, but ending the socket's timers must take it
    // off and release its reference, or the socket could not be freed.
    inet_csk_clear_xmit_timers(sk);
    EXPECT_FALSE(retransmit_timer_armed());
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);
}

}  // namespace
}  // namespace tcptimertest
