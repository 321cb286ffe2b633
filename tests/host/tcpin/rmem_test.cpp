// Receive memory: window from space, window growth, receive-buffer autotuning, the buffers of
// a new connection, pruning of out-of-order data and collapsing of bloated queues.
#include "tcpin_fixture.h"

namespace varnu::tcpintest {
namespace {

TEST_F(TcpIn, WindowFromSpaceFollowsTheScaleSetting)
{
    struct Case {
        int scale, space, window;
    } cases[] = {{1, 131072, 65536}, {2, 131072, 98304}, {-2, 131072, 32768}, {0, 131072, 131072}};
    for (const Case& c : cases) {
        init_net.ipv4.sysctl_tcp_adv_win_scale = c.scale;
        EXPECT_EQ(tcp_win_from_space(sk, c.space), c.window) << "scale " << c.scale;
    }
}

struct GrowCase {
    const char* name;
    u32 ceiling;
    u32 len;
    u32 true_size;
    u32 expect;
};

const GrowCase grow_cases[] = {
    // Payload dominates the memory: two advertised MSS.
    {"efficient_segment", 10000, 1000, 1500, 12920},
    // Half the memory is overhead: two receive MSS (1000 here).
    {"bloated_segment", 10000, 1000, 4000, 12000},
    // Far too bloated for a threshold this high: no growth.
    {"hopeless_segment", 60000, 1000, 1u << 20, 60000},
    // Growth never passes the free space (65536 of the 131072-byte buffer).
    {"capped_by_free_space", 64000, 1000, 1500, 65535},
};

class WindowGrow : public TcpIn, public ::testing::WithParamInterface<GrowCase> {};

TEST_P(WindowGrow, RaisesTheThresholdAsMemoryAllows)
{
    const GrowCase& c = GetParam();
    tp->rcv_window_ceiling = c.ceiling;
    inet_csk(sk)->ack_quick = 0;
    tcp_rcv_window_grow(sk, c.len, c.true_size);
    EXPECT_EQ(tp->rcv_window_ceiling, c.expect);
    EXPECT_EQ(inet_csk(sk)->ack_quick & 1, c.expect != c.ceiling ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rmem, WindowGrow, ::testing::ValuesIn(grow_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reader consumed `copied` bytes in one receiver RTT after `space` in the previous one.
void autotune_after(TcpIn& t, u32 space, u32 copied)
{
    t.tp->clock_us = 1000000;
    t.tp->rcv_rtt.rtt_us = 64;  // 8 µs
    t.tp->rcv_buf_tuning.space = space;
    t.tp->rcv_buf_tuning.seq = 100000;
    t.tp->rcv_buf_tuning.time = 0;
    t.tp->rcv_read_seq = 100000 + copied;
    tcp_rcvbuf_autotune(t.sk);
}

TEST_F(TcpIn, ReaderDoublingItsPaceGrowsTheReceiveBuffer)
{
    autotune_after(*this, 10000, 20000);
    // rcvwin = 2 * 20000 + 16 * 1460 = 63360, doubled growth 126720: 190080 bytes of window,
    // 130 segments of 2996 bytes of memory each.
    EXPECT_EQ(sk->sk_rcvbuf, 389480);
    EXPECT_EQ(tp->rcv_window_clamp, 194740u);
    EXPECT_EQ(tp->rcv_buf_tuning.space, 20000u);
    EXPECT_EQ(tp->rcv_buf_tuning.seq, 120000u);
    EXPECT_EQ(tp->rcv_buf_tuning.time, tp->clock_us);
}

TEST_F(TcpIn, AutotuningStopsAtTheMaximumAndLeavesALockedBufferAlone)
{
    init_net.ipv4.sysctl_tcp_rmem[2] = 200000;
    autotune_after(*this, 10000, 20000);
    EXPECT_EQ(sk->sk_rcvbuf, 200000);
    EXPECT_EQ(tp->rcv_window_clamp, 100000u);

    sk->sk_rcvbuf = 131072;
    tp->rcv_window_clamp = 65535;
    sk->sk_userlocks = SOCK_RCVBUF_LOCK;
    autotune_after(*this, 10000, 40000);
    EXPECT_EQ(sk->sk_rcvbuf, 131072);
    EXPECT_EQ(tp->rcv_window_clamp, 65535u);
    EXPECT_EQ(tp->rcv_buf_tuning.space, 40000u) << "the measurement goes on";
}

TEST_F(TcpIn, AutotuningWaitsForAReceiverRtt)
{
    tp->clock_us = 1000000;
    tp->rcv_rtt.rtt_us = 0;  // no estimate yet
    tp->rcv_buf_tuning = {};
    tp->rcv_read_seq = 50000;
    tcp_rcvbuf_autotune(sk);
    EXPECT_EQ(tp->rcv_buf_tuning.seq, 0u);
    EXPECT_EQ(sk->sk_rcvbuf, 131072);
}

TEST_F(TcpIn, NewConnectionBuffersLeaveRoomForTheApplication)
{
    tp->rcv_window_clamp = 100000;
    tp->rcv_window_ceiling = 70000;
    tcp_buffers_init(sk);
    // window(131072) = 65536, then one advertised MSS kept back.
    EXPECT_EQ(tp->rcv_window_clamp, 64076u);
    EXPECT_EQ(tp->rcv_window_ceiling, 64076u);
    EXPECT_EQ(tp->rcv_buf_tuning.space, 14600u);
    // Ten segments of 2048 + 192 bytes, twice over.
    EXPECT_EQ(sk->sk_sndbuf, 44800);
}

TEST_F(TcpIn, SendBufferGrowthStopsAtTheMaximum)
{
    init_net.ipv4.sysctl_tcp_wmem[2] = 30000;
    tcp_sndbuf_grow(sk);
    EXPECT_EQ(sk->sk_sndbuf, 30000);
    sk->sk_sndbuf = 100000;
    tcp_sndbuf_grow(sk);
    EXPECT_EQ(sk->sk_sndbuf, 100000) << "never shrinks";
}

TEST_F(TcpIn, PruningDropsOutOfOrderDataFromTheTopAndForgetsSack)
{
    sack_on();
    for (u32 i = 0; i < 4; i++)
        tcp_data_accept(sk, data(6000 + i * 1000, 500));
    ASSERT_EQ(ooo_ranges().size(), 4u);
    ASSERT_EQ(tp->peer_opts.sack_out_count, 4);
    sk->sk_rcvbuf = sk_rmem_alloc_get(sk) - 1;

    EXPECT_TRUE(tcp_ooo_prune(sk));
    EXPECT_EQ(ooo_ranges(), (std::vector<range>{{6000, 6500}, {7000, 7500}, {8000, 8500}}));
    EXPECT_EQ(tp->ooo_last, rb_to_skb(rb_last(&tp->ooo_tree)));
    EXPECT_EQ(tp->peer_opts.sack_out_count, 0);
    EXPECT_LE(sk_rmem_alloc_get(sk), sk->sk_rcvbuf);
    EXPECT_EQ(ext(TCPX_OfoPruned), 1u);

    skb_rbtree_free_all(&tp->ooo_tree);
    tp->ooo_last = nullptr;
    EXPECT_FALSE(tcp_ooo_prune(sk)) << "nothing to prune";
}

TEST_F(TcpIn, MakeRoomWithinTheBufferPrunesNothing)
{
    skbuff* skb = data(5000, 100);
    EXPECT_EQ(tcp_rmem_make_room(sk, skb, skb->true_size), 0);
    EXPECT_EQ(ext(TCPX_PruneCalled), 0u);
    kfree_skb(skb);
}

// Ten in-order buffers of 1000 bytes, each far larger in memory than in data.
void queue_bloated(TcpIn& t)
{
    u32 seq = t.tp->rcv_next;
    for (int i = 0; i < 10; i++) {
        skbuff* skb = t.data(seq, 1000);
        skb_pull(skb, 20);
        skb_queue_tail(&t.sk->sk_receive_queue, skb);
        skb_set_owner_r(skb, t.sk);
        seq += 1000;
    }
    t.tp->rcv_next = seq;
}

TEST_F(TcpIn, BloatedReceiveQueueIsCollapsedIntoCompactBuffers)
{
    queue_bloated(*this);
    bytes before = queued_bytes();
    int mem_before = sk_rmem_alloc_get(sk);
    tcp_collapse_range(sk, &sk->sk_receive_queue, sk->sk_receive_queue.next, nullptr, tp->rcv_read_seq, tp->rcv_next);
    std::vector<u32> lens;
    for (skbuff* skb = sk->sk_receive_queue.next; skb != reinterpret_cast<skbuff*>(&sk->sk_receive_queue);
         skb = skb->next)
        lens.push_back(skb->len);
    EXPECT_EQ(lens, (std::vector<u32>{3840, 3840, 2320}));
    EXPECT_EQ(queued_bytes(), before);
    EXPECT_EQ(ext(TCPX_TCPRcvCollapsed), 10u);
    EXPECT_LT(sk_rmem_alloc_get(sk), mem_before);
    EXPECT_EQ(TCP_SKB_CB(sk->sk_receive_queue.prev)->seq_end, tp->rcv_next);
}

TEST_F(TcpIn, MakeRoomCollapsesAnOverfullQueue)
{
    queue_bloated(*this);
    sk->sk_userlocks = SOCK_RCVBUF_LOCK;  // the buffer cannot simply grow to fit
    sk->sk_rcvbuf = sk_rmem_alloc_get(sk) - 1;
    skbuff* skb = data(tp->rcv_next, 100);
    EXPECT_EQ(tcp_rmem_make_room(sk, skb, skb->true_size), 0);
    EXPECT_EQ(ext(TCPX_PruneCalled), 1u);
    EXPECT_EQ(sk->sk_receive_queue.qlen, 3u);
    EXPECT_EQ(ext(TCPX_RcvPruned), 0u);
    kfree_skb(skb);
}

TEST_F(TcpIn, MakeRoomFailsWhenNothingCanBeFreed)
{
    // One compact buffer already over a tiny receive buffer: nothing to collapse or prune.
    skbuff* big = data(tp->rcv_next, 3000);
    skb_pull(big, 20);
    skb_queue_tail(&sk->sk_receive_queue, big);
    skb_set_owner_r(big, sk);
    tp->rcv_next += 3000;
    sk->sk_userlocks = SOCK_RCVBUF_LOCK;
    sk->sk_rcvbuf = 1000;
    skbuff* skb = data(tp->rcv_next, 100);
    EXPECT_EQ(tcp_rmem_make_room(sk, skb, skb->true_size), -1);
    EXPECT_EQ(ext(TCPX_RcvPruned), 1u);
    EXPECT_EQ(tp->fastpath_word, 0u);
    EXPECT_EQ(tp->rcv_window_ceiling, 2u * tp->advertised_mss) << "the window was clamped";
    kfree_skb(skb);
}

}  // namespace
}  // namespace varnu::tcpintest

namespace varnu::tcpintest {
namespace {

TEST_F(TcpIn, FreedSendRoomWakesAWaitingWriterAndGrowsTheBuffer)
{
    socket so = {};
    sk->sk_socket = &so;
    set_bit(SOCKWQ_NOSPACE_BIT, &so.flags);

    tcp_write_space_check(sk);
    EXPECT_EQ(calls.write_space, 0) << "nothing was freed";

    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    tcp_write_space_check(sk);
    EXPECT_EQ(calls.write_space, 1);
    EXPECT_FALSE(sock_flag(sk, SOCK_QUEUE_SHRUNK));
    EXPECT_EQ(sk->sk_sndbuf, 44800) << "the window may be filled: room for it";

    sk->sk_userlocks = SOCK_SNDBUF_LOCK;
    sk->sk_sndbuf = 16384;
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    tcp_write_space_check(sk);
    EXPECT_EQ(calls.write_space, 2);
    EXPECT_EQ(sk->sk_sndbuf, 16384) << "a size the user set stays";
    sk->sk_socket = nullptr;
}

}  // namespace
}  // namespace varnu::tcpintest
