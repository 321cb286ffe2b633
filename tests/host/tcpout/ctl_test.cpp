// Control segments: the delayed ACK's timing, the sequence number of ACKs and resets, the FIN
// (queued, merged, or a buffer of its own), resets and window probes, and the active open.
#include "tcpout_fixture.h"

namespace tcpouttest {
namespace {

using Ctl = TcpOut;

// The smoothed RTT is stored as eight times its value in microseconds, and a jiffy here is 4 ms.
// The ATO of 100 jiffies is cut to the RTT of 20.
TEST_F(Ctl, DelayedAckOnAnInteractiveConnectionFollowsTheRtt)
{
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->ack_ato = 100;
    icsk->ack_pingpong = 3;
    tp->rtt_smoothed = 80000 * 8;  // 80 ms = 20 jiffies
    tcp_schedule_delack(sk);
    EXPECT_EQ(icsk->ack_due, u32(jiffies) + 20);
    EXPECT_EQ(icsk->ack_pending & 0x3, 0x3);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Ctl, DelayedAckCaps)
{
    struct ato_case {
        const char* name;
        u32 ato;
        u8 pingpong;
        u8 pending;
        u32 srtt;
        u32 due;
    };
    // At 250 jiffies a second, an ATO of 400 is 1.6 s. It is cut to 125 (500 ms), or to 50 (200
    // ms) for pushed data. In the last row the RTT is 1 ms, less than a jiffy, so the cap is
    // raised to the floor of 10 (40 ms).
    const ato_case cases[] = {
        {"floor ATO is used as is", 10, 0, 0, 0, 10},
        {"bulk: half a second at most", 400, 0, 0, 0, 125},
        {"pushed data: 200 ms at most", 400, 0, 0x4, 0, 50},
        {"tiny RTT still waits the floor", 400, 0, 0, 8 * 1000, 10},
    };
    for (const ato_case& c : cases) {
        inet_connection_sock* icsk = inet_csk(sk);
        // Overwriting the bits drops the timer state of the previous row; otherwise its earlier
        // deadline could be kept and hide this row's result.
        icsk->ack_pending = c.pending;
        icsk->ack_ato = c.ato;
        icsk->ack_pingpong = c.pingpong;
        tp->rtt_smoothed = c.srtt;
        tcp_schedule_delack(sk);
        EXPECT_EQ(icsk->ack_due - u32(jiffies), c.due) << c.name;
    }
}

TEST_F(Ctl, DelayedAckDueSoonIsSentAtOnce)
{
    inet_connection_sock* icsk = inet_csk(sk);
    // A quarter of 40 is 10 jiffies. A running timer due in 5 is not worth waiting for, while the
    // one due in 30 further down is left to run.
    icsk->ack_ato = 40;
    icsk->ack_pending = 0x3;
    icsk->ack_due = u32(jiffies) + 5;  // within a quarter of 40
    tcp_schedule_delack(sk);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(icsk->ack_pending, 0u);

    // Armed further out: the earlier of the two times is kept.
    icsk->ack_pending = 0x3;
    // A fresh delay would end 40 jiffies from now, so the 30 already armed is earlier and stays.
    icsk->ack_due = u32(jiffies) + 30;
    tcp_schedule_delack(sk);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(icsk->ack_due, u32(jiffies) + 30);
}

TEST_F(Ctl, AckAndResetSequenceStayInsideThePeersWindow)
{
    tp->snd_unacked = 1000;
    tp->snd_next = 5000;
    tp->snd_window = 2000;  // closed below snd_next
    tcp_send_abort_rst(sk, GFP_KERNEL);
    ASSERT_EQ(sent.size(), 1u);
    // The peer's window ends at 1000 + 2000 = 3000. A segment at snd_next, 5000, would lie outside
    // it and could be dropped, so the window's end is used.
    EXPECT_EQ(sent[0].seq, 3000u);
    EXPECT_EQ(sent[0].flags, TCPHDR_ACK | TCPHDR_RST);
    EXPECT_EQ(tcp_counter_read(&init_net, TCP_CNT_OUT_RSTS), 1u);

    tp->snd_window = 8000;
    tcp_ack_now(sk);
    // The window now ends at 9000, beyond snd_next, so snd_next is used as it is.
    EXPECT_EQ(sent[1].seq, 5000u);

    // A scaled window that the shift rounds away still allows snd_next.
    tp->snd_window = 3990;
    // The window ends at 4990, 10 bytes short of snd_next. With a shift of 4 the window is known
    // in steps of 16 bytes, so a gap of 10 may be mere rounding.
    tp->peer_opts.wscale_on = 1;
    tp->peer_opts.wscale_own = 4;
    tcp_ack_now(sk);
    EXPECT_EQ(sent[2].seq, 5000u);
}

TEST_F(Ctl, ResetThatCannotBeBuiltOrSentIsCounted)
{
    host::alloc_fail_after = 0;
    tcp_send_abort_rst(sk, GFP_ATOMIC);
    host::alloc_fail_after = -1;
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(ext(TCPX_TCPAbortFailed), 1u);
    xmit_result = -EHOSTUNREACH;
    tcp_send_abort_rst(sk, GFP_KERNEL);
    EXPECT_EQ(ext(TCPX_TCPAbortFailed), 2u);
    // The counter takes in both attempts, the one that got no buffer as well as the one that
    // failed to send.
    EXPECT_EQ(tcp_counter_read(&init_net, TCP_CNT_OUT_RSTS), 2u);
}

TEST_F(Ctl, AckWithoutMemoryFallsBackToTheTimer)
{
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->ack_ato = 80;
    host::alloc_fail_after = 0;
    tcp_ack_now(sk);
    host::alloc_fail_after = -1;
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(icsk->ack_pending & 0x3, 0x3);
    // The ATO starts again from its floor, but the timer is armed for 50 jiffies (200 ms), which
    // leaves memory some time to come back.
    EXPECT_EQ(icsk->ack_ato, 10u);
    EXPECT_EQ(icsk->ack_due, u32(jiffies) + 50);
}

TEST_F(Ctl, FinJoinsTheUnsentTail)
{
    skbuff* tail = queue_data(100);
    // Queueing the FIN also pushes the queue, and an open window would send the tail at once.
    tp->snd_window = 0;  // keep it queued
    tcp_queue_fin(sk);
    EXPECT_NE(TCP_SKB_CB(tail)->hdr_flags & TCPHDR_FIN, 0);
    // The data covers 1000 to 1100 and the FIN takes one number more.
    EXPECT_EQ(TCP_SKB_CB(tail)->seq_end, 1101u);
    EXPECT_EQ(tp->snd_write_end, 1101u);
    EXPECT_EQ(write_queue().size(), 1u);
}

TEST_F(Ctl, FinUnderMemoryPressureJoinsTheLastSentBuffer)
{
    skbuff* skb = queue_data(100);
    // These steps leave the buffer as a transmission would: one segment counted, held on the
    // retransmission queue, and snd_next past its data.
    tcp_seg_count_init(skb, 1000);
    skb_unlink(skb, &sk->sk_write_queue);
    tcp_rb_insert(&sk->tcp_rtx_queue, skb);
    tp->snd_next = 1100;
    memory_pressure = 1;
    tcp_queue_fin(sk);
    EXPECT_TRUE(sent.empty()) << "the FIN waits for the retransmission";
    EXPECT_NE(TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN, 0);
    // The buffer counts as sent, so snd_next moves past the FIN too, although no packet has
    // carried it yet.
    EXPECT_EQ(tp->snd_next, 1101u);
    EXPECT_EQ(tp->snd_write_end, 1101u);
}

TEST_F(Ctl, FinWithoutMemoryStillJoinsTheLastSentBuffer)
{
    skbuff* skb = queue_data(100);
    tcp_seg_count_init(skb, 1000);
    skb_unlink(skb, &sk->sk_write_queue);
    tcp_rb_insert(&sk->tcp_rtx_queue, skb);
    tp->snd_next = 1100;
    // There is no memory pressure beforehand, so a separate FIN buffer is tried first. The last
    // sent buffer takes the FIN when that allocation fails.
    host::alloc_fail_after = 0;
    tcp_queue_fin(sk);
    host::alloc_fail_after = -1;
    EXPECT_NE(TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN, 0) << "the close is not lost";
    EXPECT_EQ(tp->snd_next, 1101u);
    EXPECT_TRUE(write_queue().empty());
}

TEST_F(Ctl, FinOnAnEmptyQueueIsABufferOfItsOwn)
{
    tcp_queue_fin(sk);
    EXPECT_EQ(sk->sk_forward_alloc, 4096) << "the FIN's memory is charged whatever the limits";
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, TCPHDR_ACK | TCPHDR_FIN);
    EXPECT_EQ(sent[0].seq, 1000u);
    EXPECT_EQ(tp->snd_next, 1001u);
    EXPECT_EQ(rtx_queue().size(), 1u);
}

TEST_F(Ctl, WindowProbeUsesAnOldSequenceNumber)
{
    tp->rcv_next = 777;
    tcp_window_probe_now(sk);
    ASSERT_EQ(sent.size(), 1u);
    // This number is already acknowledged, so the peer answers with an ACK that tells its current
    // window.
    EXPECT_EQ(sent[0].seq, tp->snd_unacked - 1);
    // Set one below rcv_next so that the peer's answer is accepted as a window update.
    EXPECT_EQ(tp->snd_wnd_seq, 776u);
    EXPECT_EQ(ext(TCPX_TCPWinProbe), 1u);

    sk->sk_state = TCP_ST_CLOSE_WAIT;
    tcp_window_probe_now(sk);
    EXPECT_EQ(sent.size(), 1u) << "only in ESTABLISHED";
}

TEST_F(Ctl, ProbeOrPushSendsWhatTheWindowAllows)
{
    tp->snd_window = 300;
    queue_data(1000);
    EXPECT_EQ(tcp_probe_or_push(sk, TCPX_TCPWinProbe), 0);
    ASSERT_EQ(sent.size(), 1u);
    // The 1000-byte buffer is cut at the window: 300 bytes go out and 700 stay queued from 1300
    // on. The push mark still covers the whole buffer, up to 2000.
    EXPECT_EQ(sent[0].payload_len, 300u);
    EXPECT_NE(sent[0].flags & TCPHDR_PSH, 0);
    EXPECT_EQ(tp->snd_next, 1300u);
    EXPECT_EQ(tp->snd_pushed_end, 2000u);
    EXPECT_EQ(write_queue().size(), 1u);

    // Window closed: a probe with the old sequence number instead, urgent data first.
    tp->snd_unacked = 1300;
    tp->snd_window = 0;
    // The urgent pointer lies ahead of snd_unacked, so a probe at 1300 goes out first, followed by
    // the ordinary one at 1299.
    tp->snd_urg_ptr = 1400;
    EXPECT_EQ(tcp_probe_or_push(sk, TCPX_TCPWinProbe), 0);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].seq, 1300u);
    EXPECT_EQ(sent[2].seq, 1299u);

    sk->sk_state = TCP_ST_CLOSE;
    EXPECT_EQ(tcp_probe_or_push(sk, TCPX_TCPWinProbe), -1);
}

TEST_F(Ctl, SimultaneousOpenWithoutASynIsRefused)
{
    EXPECT_EQ(tcp_send_synack(sk), -EFAULT);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Ctl, SimultaneousOpenTurnsTheSynIntoASynAck)
{
    skbuff* syn = queue_data(0, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR);
    // The SYN is built by hand: it has no payload but takes one sequence number and counts as one
    // segment.
    TCP_SKB_CB(syn)->seq_end = TCP_SKB_CB(syn)->seq_start + 1;
    TCP_SKB_CB(syn)->gso_count = 1;
    skb_unlink(syn, &sk->sk_write_queue);
    tcp_rb_insert(&sk->tcp_rtx_queue, syn);
    // Our first SYN is still held below us: the SYN-ACK needs a private copy.
    list_head saved = *tcp_sent_link(syn);
    // The link on the sent list is cleared while the clone is made and then put back. The clone
    // plays the copy a device still holds.
    clear_sent_link(syn);
    skbuff* in_device = skb_clone(syn, GFP_KERNEL);
    *tcp_sent_link(syn) = saved;
    // The highest-SACKed pointer refers to the buffer about to be replaced and has to move to the
    // copy, or it would be left pointing at a buffer that has gone.
    tp->sack_highest = syn;
    ASSERT_EQ(tcp_send_synack(sk), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, TCPHDR_SYN | TCPHDR_ACK) << "no ECN negotiated: ECE and CWR go";
    std::vector<skbuff*> q = rtx_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_NE(q[0], syn) << "the copy took the SYN's place";
    EXPECT_EQ(tp->sack_highest, q[0]);
    EXPECT_EQ(TCP_SKB_CB(q[0])->hdr_flags, TCPHDR_SYN | TCPHDR_ACK);
    kfree_skb(in_device);
}

}  // namespace
}  // namespace tcpouttest
