// MSS from path MTU and back, the current send MSS, the initial and per-segment receive
// windows, and when path-MTU probing may start.
#include "tcpout_fixture.h"

namespace tcpouttest {
namespace {

using Mss = TcpOut;

struct mtu_case {
    const char* name;
    u16 seg_hdr;
    u16 peer_clamp;
    u16 ip_opts;
    int pmtu;
    int mss;
};

// The expected MSS is the MTU less 40 bytes, capped by the peer's clamp, less IP options, raised
// to at least 48, and last of all less the TCP options. For an MTU of 68 that gives 28, raised to
// 48, then 36 with timestamps. The clamp of 1000 gives 1000 - 12 = 988.
TEST_F(Mss, MtuToMss)
{
    const mtu_case cases[] = {
        {"timestamps, MTU 1500", 32, 1460, 0, 1500, 1448},
        {"no timestamps, MTU 1500", 20, 1460, 0, 1500, 1460},
        {"peer clamp below the path", 32, 1000, 0, 1500, 988},
        {"IP options", 20, 1460, 8, 1500, 1452},
        {"tiny MTU raised to the floor, timestamps", 32, 1460, 0, 68, 36},
        {"tiny MTU raised to the floor", 20, 1460, 0, 68, 48},
    };
    for (const mtu_case& c : cases) {
        tp->seg_hdr_bytes = c.seg_hdr;
        tp->peer_opts.mss_peer_clamp = c.peer_clamp;
        inet_csk(sk)->opt_hdr_len = c.ip_opts;
        EXPECT_EQ(tcp_mtu_to_mss(sk, c.pmtu), c.mss) << c.name;
    }
    tp->seg_hdr_bytes = 32;
    inet_csk(sk)->opt_hdr_len = 0;
    // The way back adds the 32-byte TCP header and 20 bytes of IP header: 1448 + 52 = 1500.
    EXPECT_EQ(tcp_mss_to_mtu(sk, 1448), 1500);
    EXPECT_EQ(tcp_mtu_to_mss_base(sk, 1500), 1460) << "the base keeps the options' room";
}

TEST_F(Mss, SyncBoundsTheMssByHalfThePeersLargestWindow)
{
    tp->seg_hdr_bytes = 32;
    struct window_case {
        u32 peer_max;
        u32 mss;
    };
    // A peer maximum of 0 means no window is known and sets no bound. 1000 is halved to 500, small
    // windows such as 300 and 40 bound the MSS at their full size, and half of 100000 is above the
    // path's 1448.
    const window_case cases[] = {{0, 1448}, {1000, 500}, {300, 300}, {100000, 1448}, {40, 40}};
    for (const window_case& c : cases) {
        tp->peer_window_max = c.peer_max;
        EXPECT_EQ(tcp_sync_mss(sk, 1500), c.mss) << c.peer_max;
        EXPECT_EQ(tp->cur_mss, c.mss);
    }
    EXPECT_EQ(inet_csk(sk)->pmtu_seen, 1500u);
    EXPECT_EQ(inet_csk(sk)->mtup_search_high, 0) << "only a larger search top is lowered";
}

TEST_F(Mss, ProbingLimitsTheMssToTheKnownGoodMtu)
{
    // With 2, probing is on from the start; with 1, it waits for a suspected black hole.
    init_net.ipv4.sysctl_tcp_mtu_probing = 2;
    tp->seg_hdr_bytes = 20;
    tcp_mtup_init(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    EXPECT_EQ(icsk->mtup_enabled, 1);
    // The top of the search is the clamp of 1460 plus 40 bytes of headers. The floor of 1064 is an
    // MSS of 1024 plus the same 40.
    EXPECT_EQ(icsk->mtup_search_high, 1500);
    EXPECT_EQ(icsk->mtup_search_low, 1064);
    EXPECT_EQ(icsk->mtup_probe_time, u32(jiffies));
    // Until a probe succeeds, sending stays at the search floor although the path reports 1500.
    // Only the top follows the path when it falls to 1400.
    EXPECT_EQ(tcp_sync_mss(sk, 1500), 1024u);
    EXPECT_EQ(tcp_sync_mss(sk, 1400), 1024u);
    EXPECT_EQ(icsk->mtup_search_high, 1400);
}

TEST_F(Mss, SendMssShrinksForPendingSackBlocks)
{
    tp->cur_mss = 1448;
    tp->seg_hdr_bytes = 32;
    tp->peer_opts.ts_on = 1;
    EXPECT_EQ(tcp_send_mss_now(sk), 1448u);
    tp->peer_opts.sack_out_count = 2;
    // A SACK option takes 4 bytes, NOPs included, and 8 for each block: 4 + 2 * 8 = 20.
    EXPECT_EQ(tcp_send_mss_now(sk), 1448u - 20u);
    // Three blocks and a D-SACK due: three fit beside the timestamp, the option room full.
    tp->peer_opts.sack_out_count = 3;
    tp->peer_opts.dsack_due = 1;
    // 12 bytes of timestamps and 4 + 3 * 8 = 28 of SACK fill the 40 bytes of option room, so the
    // fourth block has to wait.
    EXPECT_EQ(tcp_send_mss_now(sk), 1448u - 28u);
}

TEST_F(Mss, InitialWindow)
{
    // The clamp is both input and output: 0 asks for the largest possible, and the call writes
    // back the value it chose. It is therefore set again before each call.
    u32 wnd = 0, clamp = 0;
    u8 shift = 0;
    tcp_select_initial_window(sk, 87380, 1460, &wnd, &clamp, 1, &shift, 0);
    EXPECT_EQ(wnd, 65535u);
    EXPECT_EQ(shift, 7);
    // The largest window the field can express with the chosen shift.
    EXPECT_EQ(clamp, 65535u << 7);

    clamp = 100000;
    tcp_select_initial_window(sk, 87380, 1460, &wnd, &clamp, 1, &shift, 0);
    // 100000 bytes do not fit in 65535, but one shift reaches 131070.
    EXPECT_EQ(shift, 1) << "the clamp bounds the space the shift must cover";
    EXPECT_EQ(clamp, 100000u);

    clamp = 0;
    tcp_select_initial_window(sk, 87380, 1460, &wnd, &clamp, 0, &shift, 10);
    // The last argument limits the first window in segments: 10 * 1460 = 14600.
    EXPECT_EQ(wnd, 14600u) << "ten segments";
    EXPECT_EQ(shift, 0);
    EXPECT_EQ(clamp, 65535u);

    init_net.ipv4.sysctl_tcp_workaround_signed_windows = 1;
    clamp = 0;
    tcp_select_initial_window(sk, 87380, 1460, &wnd, &clamp, 0, &shift, 0);
    // The workaround is for peers that read the field as a signed 16-bit number, so the window
    // stops at 32767.
    EXPECT_EQ(wnd, 32767u);

    clamp = 0;
    tcp_select_initial_window(sk, -5, 1460, &wnd, &clamp, 1, &shift, 0);
    EXPECT_EQ(wnd, 0u) << "negative space counts as none";
}

TEST_F(Mss, OfferedWindowNeverShrinksBelowWhatIsStillOpen)
{
    sk->sk_rcvbuf = 131072;
    tp->rcv_window_clamp = 65535;
    tp->rcv_window_ceiling = 65535;
    tp->rcv_next = 5000;
    tp->rcv_wnd_base = 5000;
    tp->rcv_window = 30000;
    // Almost all of the buffer is in use: a zero window is what the space allows.
    atomic_set(&sk->sk_backlog.rmem_alloc, 130000);
    // This call reports what free space allows and does not look at the earlier offer. Honouring
    // that offer is left to tcp_window_to_send.
    EXPECT_EQ(tcp_rcv_window_compute(sk), 0u);
    EXPECT_EQ(inet_csk(sk)->ack_quick, 0u);

    tp->rcv_next = 15000;  // 10000 bytes of the offer were used
    // The earlier offer reached 5000 + 30000 = 35000. With rcv_next at 15000, 20000 bytes of it
    // are still open, and the peer may already be sending them.
    EXPECT_EQ(tcp_window_to_send(sk), 20000);
    EXPECT_EQ(tp->rcv_window, 20000u);
    EXPECT_EQ(tp->rcv_wnd_base, 15000u);
    EXPECT_EQ(ext(TCPX_TCPWantZeroWindowAdv), 1u);
    // No real buffers stand behind this charge, so it is taken back by hand.
    atomic_set(&sk->sk_backlog.rmem_alloc, 0);
}

TEST_F(Mss, NoSegmentSizeYetDoesNotDivideByZero)
{
    inet_csk(sk)->ack_rcv_mss = 0;
    tp->rcv_window = 100;
    EXPECT_EQ(tcp_rcv_window_compute(sk), 65535u) << "the free space as it is";

    u32 wnd = 0, clamp = 0;
    u8 shift = 0;
    // Without a segment size there is nothing to round the space to, so 87380 is just capped at
    // 65535.
    tcp_select_initial_window(sk, 87380, 0, &wnd, &clamp, 0, &shift, 0);
    EXPECT_EQ(wnd, 65535u);
}

TEST_F(Mss, ZeroWindowTransitionsAreCounted)
{
    tp->fastpath_word = 0x12345678;
    tp->rcv_window = 100;
    tp->rcv_wnd_base = tp->rcv_next = 0;
    // The offer of 100 bytes is used up. If any of it were still open, the window could not fall
    // to zero even with a full buffer.
    tp->rcv_next = 100;
    atomic_set(&sk->sk_backlog.rmem_alloc, 131072);
    EXPECT_EQ(tcp_window_to_send(sk), 0);
    // Clearing the word turns off the receive fast path while the window is zero.
    EXPECT_EQ(tp->fastpath_word, 0u);
    EXPECT_EQ(ext(TCPX_TCPToZeroWindowAdv), 1u);
    atomic_set(&sk->sk_backlog.rmem_alloc, 0);
    EXPECT_GT(tcp_window_to_send(sk), 0);
    EXPECT_EQ(ext(TCPX_TCPFromZeroWindowAdv), 1u);
}

TEST_F(Mss, ScaledAndSignedWindowFields)
{
    tp->rcv_window_clamp = 1 << 19;
    tp->rcv_window_ceiling = 1 << 19;
    // The buffer is four times the window wanted, so the clamp and not the free space sets the
    // result.
    sk->sk_rcvbuf = 1 << 21;
    tp->peer_opts.wscale_own = 4;
    EXPECT_EQ(tcp_window_to_send(sk), (1u << 19) >> 4);
    EXPECT_EQ(tp->rcv_window, 1u << 19);
    tp->rcv_window_clamp = tp->rcv_window_ceiling = 1 << 21;
    sk->sk_rcvbuf = 1 << 23;
    // 1 << 21 is 2097152, more than the 65535 << 4 = 1048560 the field can express.
    EXPECT_EQ(tcp_window_to_send(sk), 65535) << "the field saturates at 65535 << shift";

    tp->peer_opts.wscale_own = 0;
    // The earlier, larger offer is forgotten; otherwise it would still be open and keep the window
    // up.
    tp->rcv_window = 0;
    init_net.ipv4.sysctl_tcp_workaround_signed_windows = 1;
    EXPECT_EQ(tcp_window_to_send(sk), 32767);
}

TEST_F(Mss, ProbeIsNotTriedWithASmallWindowOrPendingSacks)
{
    init_net.ipv4.sysctl_tcp_mtu_probing = 2;
    tcp_mtup_init(sk);
    struct gate_case {
        const char* name;
        u32 cwnd;
        u8 sacks;
        u8 dsack;
    };
    const gate_case cases[] = {{"window of 10", 10, 0, 0}, {"SACK blocks pending", 20, 1, 0}, {"D-SACK pending", 20, 0, 1}};
    for (const gate_case& c : cases) {
        tp->cong_window = c.cwnd;
        tp->peer_opts.sack_out_count = c.sacks;
        tp->peer_opts.dsack_due = c.dsack;
        // A result of -1 means that no probe was sent and ordinary sending may go on.
        EXPECT_EQ(tcp_mtu_probe_try(sk), -1) << c.name;
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(Mss, ProbeMergesQueuedBuffersIntoOneLargerSegment)
{
    init_net.ipv4.sysctl_tcp_mtu_probing = 2;
    tp->seg_hdr_bytes = 20;
    tp->cur_mss = 1024;
    tp->peer_opts.mss_peer_clamp = 1460;
    tcp_mtup_init(sk);  // search 1064..1500: the probe is MTU 1282, MSS 1242
    tp->cong_window = 20;
    tp->reorder_degree = 3;
    // The queue holds 6144 bytes, so 4902 bytes, more than four segments, follow the probe. Their
    // acknowledgments are what lets a lost probe be noticed.
    for (int i = 0; i < 6; i++)
        queue_data(1024, i == 5 ? TCPHDR_ACK | TCPHDR_PSH : TCPHDR_ACK);
    ASSERT_EQ(tcp_mtu_probe_try(sk), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload_len, 1242u);
    EXPECT_EQ(sent[0].seq, 1000u);
    EXPECT_EQ(inet_csk(sk)->mtup_probe_size, 1282);
    EXPECT_EQ(tp->mtu_probe_seqs.probe_seq_start, 1000u);
    EXPECT_EQ(tp->mtu_probe_seqs.probe_seq_end, 1000u + 1242u);
    EXPECT_EQ(tp->snd_next, 1000u + 1242u);
    // The probe carries more than one segment's worth of data, so the window gives up one segment
    // for it.
    EXPECT_EQ(tp->cong_window, 19u);
    std::vector<skbuff*> q = write_queue();
    ASSERT_EQ(q.size(), 5u) << "the first buffer was used up, the second in part";
    EXPECT_EQ(TCP_SKB_CB(q[0])->seq_start, 1000u + 1242u);
    // The probe took all 1024 bytes of the first buffer and 218 of the second, which leaves 806.
    EXPECT_EQ(q[0]->len, 2048u - 1242u);
    EXPECT_EQ(rtx_queue().size(), 1u);
}

TEST_F(Mss, FinishedSearchRestartsAfterTheProbeInterval)
{
    init_net.ipv4.sysctl_tcp_mtu_probing = 2;
    tcp_mtup_init(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    tp->cong_window = 20;
    icsk->mtup_search_low = 1496;  // within the threshold of the top: the search is over
    EXPECT_EQ(tcp_mtu_probe_try(sk), -1);
    EXPECT_EQ(icsk->mtup_search_low, 1496);

    // The interval is 600 seconds at 250 jiffies each. Once it has passed, the call opens the
    // range again, but with nothing queued it still sends no probe.
    jiffies += 600 * 250;
    EXPECT_EQ(tcp_mtu_probe_try(sk), -1);
    EXPECT_EQ(icsk->mtup_search_high, 1500);
    EXPECT_EQ(icsk->mtup_search_low, 1040) << "from the MSS in use now";
    EXPECT_EQ(icsk->mtup_probe_time, u32(jiffies));
    EXPECT_TRUE(sent.empty());
}

TEST_F(Mss, BlackholeStepEnablesThenHalvesTheSearchFloor)
{
    init_net.ipv4.sysctl_tcp_mtu_probing = 1;
    tp->seg_hdr_bytes = 20;
    tcp_mtup_init(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    // The step recomputes the MSS from the last path MTU seen, so one has to be set.
    icsk->pmtu_seen = 1500;
    EXPECT_EQ(icsk->mtup_enabled, 0);
    tcp_mtu_blackhole_step(sk);
    EXPECT_EQ(icsk->mtup_enabled, 1);
    EXPECT_EQ(tp->cur_mss, 1024u);
    tcp_mtu_blackhole_step(sk);
    // The first step just enables probing at the floor, an MSS of 1024. The second halves that to
    // 512 and adds 40 bytes of headers again.
    EXPECT_EQ(icsk->mtup_search_low, 512 + 40);
    EXPECT_EQ(tp->cur_mss, 512u);

    init_net.ipv4.sysctl_tcp_mtu_probing = 0;
    tcp_mtu_blackhole_step(sk);
    EXPECT_EQ(icsk->mtup_search_low, 552) << "probing off: nothing changes";
}

}  // namespace
}  // namespace tcpouttest
