// Small queues, pacing and the work a socket owner's release runs: the limit and when a
// sender is throttled, the destructor that queues a throttled socket for the tasklet once,
// the advance of the next departure, the pace timer, and deferred timer, small-queue and
// path-MTU work that runs exactly once on release.
#include "tcptimer_fixture.h"

namespace tcptimertest {
namespace {

struct SmallQueueTest : TcpTimerTest {
    task_struct* saved_ksoftirqd = nullptr;
    void SetUp() override
    {
        TcpTimerTest::SetUp();
        saved_ksoftirqd = ksoftirqd;
        ksoftirqd = nullptr;
        set_softirq_pending(0);
        softirq_boot_init();
        tcp_smallq_init();
    }
    void TearDown() override
    {
        ksoftirqd = saved_ksoftirqd;
        TcpTimerTest::TearDown();
    }

    // Transmit memory as if `bytes` of sent buffers were still in the device.
    void in_device(u32 bytes) { refcount_set(&sk->sk_wmem_alloc, 1 + bytes); }

    // A sent clone of `size` accounted bytes, charged to the socket.
    skbuff* sent_clone(u32 size)
    {
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        skb->true_size = size;
        skb->sk = sk;
        skb->destructor = tcp_tx_buf_free;
        return skb;
    }
    // The device is done with it.
    void complete(skbuff* skb)
    {
        skb->destructor(skb);
        skb->destructor = nullptr;
        skb->sk = nullptr;
        kfree_skb(skb);
    }
    void run_tasklets()
    {
        local_bh_disable();
        local_bh_enable();
    }
};

TEST_F(SmallQueueTest, TheLimitIsTwoBuffersOrAMillisecondOfDataAndThrottlesOnlyWithDataOut)
{
    struct row {
        const char* what;
        u32 pacing_status;
        u32 pacing_rate;
        int limit_output_bytes;
        u32 size;
        int shift;
        u32 tx_delay_us;
        u32 in_device;
        bool over;
    } rows[] = {
        {"two buffers: at the limit", SK_PACING_OFF, 0, 1048576, 1000, 0, 0, 2000, false},
        {"two buffers: over", SK_PACING_OFF, 0, 1048576, 1000, 0, 0, 2001, true},
        {"the walk's shift doubles it", SK_PACING_OFF, 0, 1048576, 1000, 1, 0, 3000, false},
        // 10 MB/s >> 10 = 9765 bytes, cut to the namespace's limit without pacing.
        {"a millisecond at 10 MB/s, clamped", SK_PACING_OFF, 10000000, 4000, 1000, 0, 0, 5000, true},
        {"a millisecond at 10 MB/s, paced below TCP", SK_PACING_BY_QDISC, 10000000, 4000, 1000, 0, 0, 5000, false},
        {"a millisecond at 10 MB/s, paced", SK_PACING_BY_TCP, 10000000, 4000, 1000, 0, 0, 9766, true},
        // 1 ms of transmit delay at 10 MB/s: (10^7 x 1000) >> 19 = 19073 more bytes.
        {"transmit delay widens it", SK_PACING_BY_TCP, 10000000, 4000, 1000, 0, 1000, 28838, false},
        {"transmit delay widens it, over", SK_PACING_BY_TCP, 10000000, 4000, 1000, 0, 1000, 28839, true},
    };
    atomic_inc(&tcp_tx_delay_enabled.enabled);
    skbuff* out = queue_sent(1, 100);
    for (const row& r : rows) {
        sk->sk_pacing_status = r.pacing_status;
        sk->sk_pacing_rate = r.pacing_rate;
        init_net.ipv4.sysctl_tcp_limit_output_bytes = r.limit_output_bytes;
        tp->tx_delay_us = r.tx_delay_us;
        sk->sk_tsq_flags = 0;
        in_device(r.in_device - 1);  // the unit counts too
        EXPECT_EQ(tcp_smallq_over_limit(sk, r.size, r.shift), r.over) << r.what;
        EXPECT_EQ((sk->sk_tsq_flags >> SMALLQ_THROTTLED) & 1, r.over ? 1u : 0u) << r.what;
    }
    atomic_dec(&tcp_tx_delay_enabled.enabled);

    // Nothing sent that could complete and restart us: never throttled.
    rb_erase(skb_rbnode(out), &sk->tcp_rtx_queue);
    list_unlink_init(&out->tcp_tsorted_link);
    out->tcp_tsorted_link = {nullptr, nullptr};
    kfree_skb(out);
    sk->sk_tsq_flags = 0;
    in_device(1 << 20);
    EXPECT_FALSE(tcp_smallq_over_limit(sk, 1000, 0));
    EXPECT_EQ(sk->sk_tsq_flags, 0u);
    in_device(0);
}

TEST_F(SmallQueueTest, AThrottledSocketIsQueuedOnceAndTheTaskletRestartsIt)
{
    skbuff* a = sent_clone(1000);
    skbuff* b = sent_clone(1000);
    skbuff* c = sent_clone(1000);
    in_device(3000);
    set_bit(SMALLQ_THROTTLED, &sk->sk_tsq_flags);
    sk->sk_lock.owned = 1;  // the tasklet finds the socket owned and leaves it to the release

    complete(a);
    EXPECT_EQ(sk->sk_tsq_flags, 1u << SMALLQ_QUEUED) << "queued by the first completion";
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1u + 2000 + 1) << "one unit kept for the list";
    complete(b);
    EXPECT_EQ(sk->sk_tsq_flags, 1u << SMALLQ_QUEUED);
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1u + 1000 + 1) << "not queued twice";

    u32 refs = refcount_read(&sk->sk_refcnt);
    run_tasklets();
    EXPECT_EQ(sk->sk_tsq_flags, 1u << DEFER_SMALL_QUEUE);
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1u + 1000) << "the list's unit went";
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs + 1) << "the deferral holds the socket";

    tcp_release_cb(sk);
    EXPECT_EQ(sk->sk_tsq_flags, 0u);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs);

    complete(c);
    EXPECT_EQ(sk->sk_tsq_flags, 0u) << "not throttled any more";
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1u);
}

TEST_F(SmallQueueTest, InTheSoftirqThreadOnlyACompletionBelowOneSmallBufferQueues)
{
    ksoftirqd = current;
    skbuff* a = sent_clone(1000);
    skbuff* b = sent_clone(1000);
    in_device(1000 + 1000);
    set_bit(SMALLQ_THROTTLED, &sk->sk_tsq_flags);

    complete(a);
    EXPECT_EQ(sk->sk_tsq_flags, 1u << SMALLQ_THROTTLED) << "1000 bytes still in the device";
    complete(b);
    EXPECT_EQ(sk->sk_tsq_flags, 1u << SMALLQ_QUEUED);
    ksoftirqd = nullptr;
    sk->sk_state = TCP_ST_CLOSE;  // nothing to send
    run_tasklets();
    EXPECT_EQ(sk->sk_tsq_flags, 0u);
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1u);
}

TEST_F(SmallQueueTest, TheTaskletServesTheMostRecentlyQueuedSocketFirst)
{
    // Two sockets, each throttled with one buffer out; the tasklet finds both owned and
    // leaves its visit as the small-queue deferral of each.
    sock* other = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &fixture_prot, 1);
    ASSERT_NE(other, nullptr);
    sock_init_data(nullptr, other);
    list_init(&tcp_sk(other)->small_queue_link);

    skbuff* mine = sent_clone(600);
    skbuff* theirs = alloc_skb(64, GFP_KERNEL);
    theirs->true_size = 600;
    theirs->sk = other;
    theirs->destructor = tcp_tx_buf_free;
    in_device(600);
    refcount_set(&other->sk_wmem_alloc, 601);
    set_bit(SMALLQ_THROTTLED, &sk->sk_tsq_flags);
    set_bit(SMALLQ_THROTTLED, &other->sk_tsq_flags);
    sk->sk_lock.owned = 1;
    other->sk_lock.owned = 1;

    complete(mine);
    theirs->destructor(theirs);
    theirs->destructor = nullptr;
    theirs->sk = nullptr;
    kfree_skb(theirs);
    // The list is now [other, sk]: the tasklet takes other first. Both end up deferred.
    EXPECT_EQ(tcp_sk(sk)->small_queue_link.prev, &tcp_sk(other)->small_queue_link);
    run_tasklets();
    EXPECT_TRUE(test_bit(DEFER_SMALL_QUEUE, &sk->sk_tsq_flags));
    EXPECT_TRUE(test_bit(DEFER_SMALL_QUEUE, &other->sk_tsq_flags));
    tcp_release_cb(sk);
    tcp_release_cb(other);
    EXPECT_EQ(refcount_read(&other->sk_refcnt), 1u);
    EXPECT_EQ(refcount_read(&other->sk_wmem_alloc), 1u);
    sock_put(other);
}

TEST_F(SmallQueueTest, PacingMovesTheNextDepartureByTheBufferTimeLessTheCreditTaken)
{
    struct row {
        const char* what;
        u32 pacing_status;
        u32 rate;
        u32 data_segs_sent;
        u64 late_ns;  // how long after its planned departure the buffer left
        u64 advance_ns;
    } rows[] = {
        // 1448 bytes at 1,000,000 bytes/s: 1.448 ms.
        {"on time", SK_PACING_BY_TCP, 1000000, 10, 0, 1448000},
        {"late by 0.5 ms", SK_PACING_BY_TCP, 1000000, 10, 500000, 948000},
        {"late by more than half", SK_PACING_BY_TCP, 1000000, 10, 1000000, 724000},
        {"paced below TCP counts too", SK_PACING_BY_QDISC, 1000000, 10, 0, 1448000},
        {"no pacing", SK_PACING_OFF, 1000000, 10, 0, 0},
        {"no rate", SK_PACING_BY_TCP, 0, 10, 0, 0},
        {"rate unlimited", SK_PACING_BY_TCP, ~0u, 10, 0, 0},
        {"before ten data segments", SK_PACING_BY_TCP, 1000000, 9, 0, 0},
    };
    skbuff* first = queue_sent(1, 1448);
    skbuff* second = queue_sent(1449, 1448);
    for (const row& r : rows) {
        sk->sk_pacing_status = r.pacing_status;
        sk->sk_pacing_rate = r.rate;
        tp->stat_data_segs_sent = r.data_segs_sent;
        const u64 planned = 5000000000ull;
        tp->next_departure_ns = planned + r.late_ns;
        tcp_pace_after_send(sk, first, planned);
        EXPECT_EQ(tp->next_departure_ns - planned - r.late_ns, r.advance_ns) << r.what;
        EXPECT_EQ(tp->sent_time_order.prev, &first->tcp_tsorted_link) << "moved to the end: " << r.what;
        std::swap(first, second);
    }
}

TEST_F(SmallQueueTest, ThePaceTimerWaitsForTheNextDepartureHoldingTheSocket)
{
    u32 refs = refcount_read(&sk->sk_refcnt);
    tp->next_departure_ns = tp->clock_cache_ns;
    EXPECT_FALSE(tcp_pace_wait(sk)) << "due now";
    EXPECT_FALSE(hrtimer_is_queued(&tp->pace_timer));

    tp->next_departure_ns = tp->clock_cache_ns + 1000000;
    EXPECT_TRUE(tcp_pace_wait(sk));
    EXPECT_TRUE(hrtimer_is_queued(&tp->pace_timer));
    EXPECT_EQ(tp->pace_timer.node.expires, s64(tp->next_departure_ns));
    EXPECT_TRUE(tcp_pace_wait(sk));
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs + 1) << "one reference while queued";

    // It fires while the user owns the socket: the send is left to the release.
    ASSERT_EQ(hrtimer_cancel(&tp->pace_timer), 1);
    sk->sk_lock.owned = 1;
    EXPECT_EQ(tcp_pace_timer_fire(&tp->pace_timer), HRTIMER_STOP);
    EXPECT_EQ(sk->sk_tsq_flags, 1u << DEFER_SMALL_QUEUE);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs + 1) << "the timer's went, the deferral's came";
    tcp_release_cb(sk);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs);
}

using DeferredWorkTest = TcpTimerTest;

TEST_F(DeferredWorkTest, TimerWorkArrivingWhileOwnedRunsOnceOnRelease)
{
    u32 refs = refcount_read(&sk->sk_refcnt);
    queue_sent(5000, 100);
    tp->snd_unacked = 5000;
    tp->snd_window = 65535;
    tcp_xmit_timer_arm(sk, TCP_EVENT_RETRANS, 0, TCP_RTO_MAX);
    tcp_xmit_timer_arm(sk, TCP_EVENT_DELACK, 0, TCP_DELACK_MAX);
    icsk->ack_pending |= ICSK_ACK_SCHED;
    sk->sk_lock.owned = 1;

    // Both timers fire (each handler drops its timer's reference).
    ASSERT_EQ(del_timer(&icsk->retransmit_timer), 1);
    tcp_xmit_timer_expire(&icsk->retransmit_timer);
    ASSERT_EQ(del_timer(&icsk->delack_timer), 1);
    tcp_delack_expire(&icsk->delack_timer);
    // A second retransmit expiry while still owned takes no second reference.
    sock_hold(sk);
    tcp_xmit_timer_expire(&icsk->retransmit_timer);
    tcp_defer_to_owner(sk, DEFER_MTU_REDUCED);

    EXPECT_EQ(ext("TCPTimeouts"), 0u);
    EXPECT_EQ(ext("DelayedACKs"), 0u);
    EXPECT_EQ(ext("DelayedACKLocked"), 1u);
    EXPECT_EQ(icsk->ack_blocked, 1) << "the next scheduling sends at once";
    EXPECT_EQ(sk->sk_tsq_flags, (1u << DEFER_WRITE_TIMER) | (1u << DEFER_DELACK_TIMER) | (1u << DEFER_MTU_REDUCED));
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs + 3);

    EXPECT_EQ(segments_sent, 0);
    tcp_release_cb(sk);
    EXPECT_EQ(ext("TCPTimeouts"), 1u);
    EXPECT_EQ(ext("DelayedACKs"), 1u);
    EXPECT_EQ(segments_sent, 1) << "the delayed ACK went out on release";
    EXPECT_EQ(mtu_reduced_calls, 1);
    EXPECT_EQ(sk->sk_tsq_flags, 0u);
    EXPECT_EQ(sk->sk_lock.owned, 0) << "the work ran as if the owner had gone";
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs + 1) << "only the re-armed retransmit timer's";

    tcp_release_cb(sk);
    EXPECT_EQ(ext("TCPTimeouts"), 1u);
    EXPECT_EQ(mtu_reduced_calls, 1);
}

TEST_F(DeferredWorkTest, ACompressedAckTimerSendsOrDefers)
{
    u32 refs = refcount_read(&sk->sk_refcnt);
    sock_hold(sk);  // the timer's
    sk->sk_lock.owned = 1;
    EXPECT_EQ(tcp_sack_compress_fire(&tp->sack_compress_timer), HRTIMER_STOP);
    EXPECT_EQ(sk->sk_tsq_flags, 1u << DEFER_DELACK_TIMER);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs + 1);
    sk->sk_lock.owned = 0;
    tcp_release_cb(sk);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs);

    sock_hold(sk);
    tcp_sack_compress_fire(&tp->sack_compress_timer);
    EXPECT_EQ(sk->sk_tsq_flags, 0u);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs);
}

}  // namespace
}  // namespace tcptimertest
