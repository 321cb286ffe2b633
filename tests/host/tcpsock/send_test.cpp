// Queueing a user's data: the size goal, how writes fill and split buffers on the write queue
// (the record end, the push marks of more-to-come and plain writes), and the errors of a
// socket that cannot send.
#include "tcpsock_fixture.h"


namespace varnu::tcpsocktest {
namespace {

class TcpSendTest : public TcpSockTest {
protected:
    void SetUp() override
    {
        TcpSockTest::SetUp();
        sk->sk_gso_max_size = 65536;
        sk->sk_gso_max_segs = 64;
        sk->sk_sndbuf = 1 << 20;
        tp->seg_hdr_bytes = 20;
        tp->peer_window_max = 1 << 20;
        tp->snd_write_end = tp->snd_pushed_end = tp->snd_next = tp->snd_unacked = 1000;
    }

    int write(size_t n, unsigned flags = 0x40 /* non-blocking */)
    {
        std::vector<u8> data(n, 'd');
        iovec iov{data.data(), n};
        msg_header msg{};
        iov_iter_init(&msg.msg_iter, ITER_DIR_OUT, &iov, 1, n);
        msg.msg_flags = flags;
        return tcp_sendmsg(sk, &msg, n);
    }

    std::vector<skbuff*> queued()
    {
        std::vector<skbuff*> v;
        for (skbuff* s = skb_list_first(&sk->sk_write_queue); s; s = skb_list_next(s, &sk->sk_write_queue))
            v.push_back(s);
        return v;
    }
};

TEST_F(TcpSendTest, SizeGoalFollowsTheDeviceAndThePeerWindow)
{
    struct goal_case {
        const char* what;
        unsigned gso_max_size;
        u16 gso_max_segs;
        u32 peer_window_max;
        unsigned flags;
        int goal;
    };
    const goal_case table[] = {
        {"device limit", 65536, 64, 1 << 20, 0, 64000},  // 65 whole segments fit; the device takes 64
        {"half the peer's window", 65536, 64, 20000, 0, 10000},
        {"a tiny window bounds by itself", 65536, 64, 500, 0, 1000},  // never below one MSS
        {"the device's segment count", 65536, 8, 1 << 20, 0, 8000},
        {"urgent data: one MSS", 65536, 64, 1 << 20, 0x1, 1000},
    };
    for (const goal_case& c : table) {
        sk->sk_gso_max_size = c.gso_max_size;
        sk->sk_gso_max_segs = c.gso_max_segs;
        tp->peer_window_max = c.peer_window_max;
        tp->gso_seg_limit = 0;
        int goal = 0;
        EXPECT_EQ(tcp_mss_for_send(sk, &goal, c.flags), 1000) << c.what;
        EXPECT_EQ(goal, c.goal) << c.what;
    }
}

TEST_F(TcpSendTest, WritesFillTheTailUntilARecordEnds)
{
    ASSERT_EQ(write(300), 300);
    ASSERT_EQ(write(200), 200);
    auto q = queued();
    ASSERT_EQ(q.size(), 1u) << "a short tail takes the next write";
    EXPECT_EQ(TCP_SKB_CB(q[0])->seq_start, 1000u);
    EXPECT_EQ(TCP_SKB_CB(q[0])->seq_end, 1500u);
    EXPECT_EQ(tp->snd_write_end, 1500u);

    ASSERT_EQ(write(100, 0x40 | 0x80 /* end of record */), 100);
    ASSERT_EQ(write(100), 100);
    q = queued();
    ASSERT_EQ(q.size(), 2u) << "nothing is merged after a record's end";
    EXPECT_EQ(TCP_SKB_CB(q[0])->end_of_record, 1);
    EXPECT_EQ(TCP_SKB_CB(q[1])->seq_start, 1600u);
    EXPECT_EQ(q[1]->len, 100u);
}

TEST_F(TcpSendTest, MoreToComeLeavesTheTailUnpushed)
{
    ASSERT_EQ(write(300, 0x40 | 0x8000 /* more to come */), 300);
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(TCP_SKB_CB(q[0])->hdr_flags & TCPHDR_PSH, 0);
    EXPECT_EQ(tp->snd_pushed_end, 1000u);

    ASSERT_EQ(write(300), 300);
    EXPECT_NE(TCP_SKB_CB(q[0])->hdr_flags & TCPHDR_PSH, 0) << "the last write pushes";
    EXPECT_EQ(tp->snd_pushed_end, 1600u);
}

TEST_F(TcpSendTest, ASocketThatCannotSendFailsWithBrokenPipe)
{
    sk->sk_shutdown = SEND_SHUTDOWN;
    EXPECT_EQ(write(10, 0x40 | 0x4000 /* no signal */), -EPIPE);
    sk->sk_shutdown = 0;

    sk->sk_state = TCP_ST_CLOSE;
    EXPECT_EQ(write(10, 0x40 | 0x4000), -EPIPE) << "never connected";
    EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace varnu::tcpsocktest
