// Reading a connection: in-order reads across buffers, peeking, end of stream, the urgent
// byte out of band and in the stream, the queue-size queries and the low-water mark.
#include "tcpsock_fixture.h"

#include <uapi/varnu/ioctls.h>
#include <varnu/mm.h>
#include <varnu/pipe.h>
#include <varnu/poll.h>
#include <varnu/splice.h>

namespace varnu::tcpsocktest {
namespace {

std::string text(const std::vector<u8>& v) { return std::string(v.begin(), v.end()); }

TEST_F(TcpSockTest, ReadsConsumeAcrossBuffersAndPeekDoesNot)
{
    tp->rcv_read_seq = 100;
    receive(100, bytes_of("hello "));
    receive(106, bytes_of("world"));

    std::vector<u8> out;
    EXPECT_EQ(read(&out, 4, 0x40 | 0x2 /* peek */), 4);
    EXPECT_EQ(text(out), "hell");
    EXPECT_EQ(tp->rcv_read_seq, 100u) << "a peek consumes nothing";

    EXPECT_EQ(read(&out, 8), 8);
    EXPECT_EQ(text(out), "hello wo");
    EXPECT_EQ(tp->rcv_read_seq, 108u);
    EXPECT_EQ(skb_list_empty(&sk->sk_receive_queue), false);

    EXPECT_EQ(read(&out, 100), 3);
    EXPECT_EQ(text(out), "rld");
    EXPECT_TRUE(skb_list_empty(&sk->sk_receive_queue)) << "read buffers are freed";

    EXPECT_EQ(read(&out, 10), -EAGAIN) << "nothing left, non-blocking";
}

TEST_F(TcpSockTest, EndOfStreamReadsAsZeroAndIsNotCountedAsData)
{
    tp->rcv_read_seq = 0;
    receive(0, bytes_of("ab"), true);

    int n = -1;
    ASSERT_EQ(tcp_ioctl(sk, int(FIONREAD), reinterpret_cast<unsigned long>(&n)), 0);
    EXPECT_EQ(n, 2) << "the FIN takes a sequence number, not a byte";

    std::vector<u8> out;
    EXPECT_EQ(read(&out, 10), 2);
    EXPECT_EQ(tp->rcv_read_seq, 3u) << "past the FIN";
    EXPECT_EQ(read(&out, 10), 0);
}

TEST_F(TcpSockTest, OutOfBandByteReadsOnce)
{
    tp->rcv_read_seq = 0;
    receive(0, bytes_of("ab"));
    tp->urg_state = URG_VALID | '!';
    tp->rcv_urg_seq = 1;

    std::vector<u8> out;
    EXPECT_EQ(read(&out, 1, 0x40 | 0x1 /* out of band */), 1);
    EXPECT_EQ(text(out), "!");
    EXPECT_EQ(read(&out, 1, 0x40 | 0x1), -EINVAL) << "already consumed";

    sock_set_flag(sk, SOCK_URGINLINE);
    tp->urg_state = URG_VALID | '?';
    EXPECT_EQ(read(&out, 1, 0x40 | 0x1), -EINVAL) << "inline urgent data is not out of band";
}

TEST_F(TcpSockTest, AReadAtTheUrgentMarkSkipsTheUrgentByte)
{
    tp->rcv_read_seq = 10;
    receive(10, bytes_of("Xdata"));
    tp->urg_state = URG_VALID | 'X';
    tp->rcv_urg_seq = 10;

    int at_mark = -1;
    ASSERT_EQ(tcp_ioctl(sk, 0x8905 /* SIOCATMARK */, reinterpret_cast<unsigned long>(&at_mark)), 0);
    EXPECT_EQ(at_mark, 1);

    std::vector<u8> out;
    EXPECT_EQ(read(&out, 10), 4);
    EXPECT_EQ(text(out), "data");
    EXPECT_EQ(tp->urg_state, 0) << "the mark is passed";
}

TEST_F(TcpSockTest, AReadStopsBeforeTheUrgentByte)
{
    tp->rcv_read_seq = 0;
    receive(0, bytes_of("abcUdef"));
    tp->urg_state = URG_VALID | 'U';
    tp->rcv_urg_seq = 3;

    socket so{};
    so.sk = sk;
    EXPECT_EQ(tcp_peek_len(&so), 3) << "readable up to the urgent byte";

    std::vector<u8> out;
    EXPECT_EQ(read(&out, 10), 3);
    EXPECT_EQ(text(out), "abc");
}

TEST_F(TcpSockTest, QueueQueriesAnswerPerState)
{
    tp->snd_unacked = 1000;
    tp->snd_next = 1500;
    tp->snd_write_end = 1800;
    struct query_case {
        u8 state;
        unsigned cmd;
        int result;
        int answer;
    };
    const query_case table[] = {
        {TCP_ST_ESTABLISHED, TIOCOUTQ, 0, 800},
        {TCP_ST_ESTABLISHED, 0x894b /* SIOCOUTQNSD */, 0, 300},
        {TCP_ST_SYN_SENT, TIOCOUTQ, 0, 0},
        {TCP_ST_LISTEN, TIOCOUTQ, -EINVAL, -1},
        {TCP_ST_LISTEN, FIONREAD, -EINVAL, -1},
        {TCP_ST_ESTABLISHED, 0x1234, -ENOIOCTLCMD, -1},
    };
    for (const query_case& c : table) {
        sk->sk_state = c.state;
        int answer = -1;
        EXPECT_EQ(tcp_ioctl(sk, int(c.cmd), reinterpret_cast<unsigned long>(&answer)), c.result) << c.cmd;
        EXPECT_EQ(answer, c.answer) << c.cmd;
    }
}

TEST_F(TcpSockTest, LowWaterMarkIsAtLeastOneAndGrowsTheBuffer)
{
    init_net.ipv4.sysctl_tcp_rmem[2] = 6 << 20;
    init_net.ipv4.sysctl_tcp_adv_win_scale = 1;
    sk->sk_rcvbuf = 4096;
    EXPECT_EQ(tcp_set_rcvlowat(sk, 0), 0);
    EXPECT_EQ(sk->sk_rcvlowat, 1);

    EXPECT_EQ(tcp_set_rcvlowat(sk, 10000), 0);
    EXPECT_EQ(sk->sk_rcvlowat, 10000);
    EXPECT_EQ(sk->sk_rcvbuf, 20000);
    EXPECT_EQ(tp->rcv_window_clamp, 10000u) << "half the space at window scale 1";

    sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    EXPECT_EQ(tcp_set_rcvlowat(sk, 50000), 0);
    EXPECT_EQ(sk->sk_rcvlowat, 10000) << "capped at half a locked buffer";
    EXPECT_EQ(sk->sk_rcvbuf, 20000);
}

TEST_F(TcpSockTest, ADeferredFastOpenConnectPollsWritable)
{
    socket so{};
    so.sk = sk;
    sk->sk_socket = &so;
    sk->sk_state = TCP_ST_SYN_SENT;
    EXPECT_EQ(tcp_poll(nullptr, &so, nullptr) & EPOLLOUT, 0u);
    inet_set_flag(sk, inet_flag::connect_deferred, true);
    EXPECT_NE(tcp_poll(nullptr, &so, nullptr) & EPOLLOUT, 0u);
    sk->sk_socket = nullptr;
}

TEST_F(TcpSockTest, PollReportsDataAtTheLowWaterMark)
{
    socket so{};
    so.sk = sk;
    sk->sk_socket = &so;
    sk->sk_sndbuf = 100000;
    tp->rcv_read_seq = 0;
    receive(0, bytes_of("abc"));
    sk->sk_rcvlowat = 4;
    tp->rcv_window = 100000;
    inet_csk(sk)->ack_rcv_mss = 536;
    unsigned mask = tcp_poll(nullptr, &so, nullptr);
    EXPECT_EQ(mask & EPOLLIN, 0u) << "3 bytes under a mark of 4";
    EXPECT_NE(mask & EPOLLOUT, 0u);
    sk->sk_rcvlowat = 3;
    EXPECT_NE(tcp_poll(nullptr, &so, nullptr) & EPOLLIN, 0u);
    sk->sk_socket = nullptr;
}

TEST_F(TcpSockTest, SpliceMovesReceivedBytesIntoAPipe)
{
    socket so{};
    so.sk = sk;
    tp->rcv_read_seq = 0;
    receive(0, bytes_of("spliced"));
    pipe* p = alloc_pipe();
    ASSERT_NE(p, nullptr);

    s64 pos = 1;
    EXPECT_EQ(tcp_splice_read(&so, &pos, p, 4, SPLICE_F_NONBLOCK), -ESPIPE);
    pos = 0;
    EXPECT_EQ(tcp_splice_read(&so, &pos, p, 4, SPLICE_F_NONBLOCK), 4);
    EXPECT_EQ(tp->rcv_read_seq, 4u);
    ASSERT_GE(p->nrbufs, 1u);
    pipe_buffer* b = &p->bufs[p->curbuf];
    EXPECT_EQ(std::string(static_cast<char*>(page_address(b->page)) + b->offset, b->len), "spli");

    EXPECT_EQ(tcp_splice_read(&so, &pos, p, 100, SPLICE_F_NONBLOCK), 3);
    EXPECT_EQ(tcp_splice_read(&so, &pos, p, 100, SPLICE_F_NONBLOCK), -EAGAIN) << "nothing left";
    free_pipe(p);
}

}  // namespace
}  // namespace varnu::tcpsocktest
