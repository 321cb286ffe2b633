// The datagram helpers: peeking with and without an offset, zero-length datagrams, the
// non-blocking and connection-state ends of a wait, copies that fault, the poll mask, and the
// stream error helper.
#include "sock_fixture.h"

#include <host_uaccess.h>

#include <uapi/varnu/poll.h>
#include <varnu/checksum.h>

namespace varnu {
namespace {

using socktest::SockTest;

struct DgramTest : SockTest {
    int a = -1, b = -1;
    void SetUp() override
    {
        SockTest::SetUp();
        std::tie(a, b) = pair();
    }
    void put(const std::string& s) { ASSERT_EQ(sys_send(a, const_cast<char*>(s.data()), s.size(), 0), long(s.size())); }
    std::string get(unsigned flags = 0, size_t n = 64)
    {
        std::string out(n, '\0');
        long r = sys_recv(b, out.data(), n, flags | MSG_DONTWAIT);
        if (r < 0)
            return "error " + std::to_string(r);
        out.resize(size_t(r));
        return out;
    }
};

TEST_F(DgramTest, PeeksWithoutAnOffsetSeeTheSameDatagram)
{
    put("first");
    put("second");
    EXPECT_EQ(get(MSG_PEEK), "first");
    EXPECT_EQ(get(MSG_PEEK), "first");
    EXPECT_EQ(get(), "first");
    EXPECT_EQ(get(), "second");
    EXPECT_EQ(get(), "error " + std::to_string(-EAGAIN));
}

TEST_F(DgramTest, APeekOffsetWalksOnAndConsumingMovesItBack)
{
    put("first");
    put("second");
    int off = 0;
    ASSERT_EQ(sys_setsockopt(b, SOL_SOCKET, SO_PEEK_OFFSET, reinterpret_cast<char*>(&off), 4), 0);
    EXPECT_EQ(get(MSG_PEEK), "first");
    EXPECT_EQ(sk_of(b)->sk_peek_off, 5);
    EXPECT_EQ(get(MSG_PEEK), "second");
    EXPECT_EQ(sk_of(b)->sk_peek_off, 11);
    EXPECT_EQ(get(), "first");
    EXPECT_EQ(sk_of(b)->sk_peek_off, 6);
    EXPECT_EQ(get(MSG_PEEK), "error " + std::to_string(-EAGAIN));  // past the queued bytes
    EXPECT_EQ(get(), "second");
    EXPECT_EQ(sk_of(b)->sk_peek_off, 0);
}

TEST_F(DgramTest, AZeroLengthDatagramCanBePeekedThenReceived)
{
    put("");
    put("x");
    EXPECT_EQ(get(MSG_PEEK), "");
    EXPECT_EQ(get(MSG_PEEK), "");
    EXPECT_EQ(get(), "");
    EXPECT_EQ(get(), "x");
    // With peek offsets a peeked empty datagram is passed over, so the offset moves on.
    put("");
    put("y");
    int off = 0;
    ASSERT_EQ(sys_setsockopt(b, SOL_SOCKET, SO_PEEK_OFFSET, reinterpret_cast<char*>(&off), 4), 0);
    EXPECT_EQ(get(MSG_PEEK), "");
    EXPECT_EQ(get(MSG_PEEK), "y");
    EXPECT_EQ(get(), "");
    EXPECT_EQ(get(), "y");
}

TEST_F(DgramTest, WaitsEndOnShutdownAndOnAClosedConnectionBasedSocket)
{
    sock* sk = sk_of(b);
    sk->sk_rcvtimeo = 10;
    sk->sk_shutdown |= RCV_SHUTDOWN;
    char c;
    EXPECT_EQ(sys_recv(b, &c, 1, 0), 0);  // a shut receive side: no error, nothing read
    sk->sk_shutdown = 0;
    sk->sk_type = SOCK_SEQPACKET;
    sk->sk_state = TCP_CLOSE;
    EXPECT_EQ(sys_recv(b, &c, 1, 0), -ENOTCONN);
    sk->sk_type = SOCK_DGRAM;
    sk->sk_err = EPIPE;
    EXPECT_EQ(sys_recv(b, &c, 1, 0), -EPIPE);
}

TEST_F(DgramTest, AFaultingCopyLeavesTheIteratorWhereItWas)
{
    put("0123456789");
    skbuff* skb = sk_of(b)->sk_receive_queue.next;
    char out[10];
    iovec iov[2] = {{out, 4}, {out + 4, 6}};
    iov_iter it;
    iov_iter_init(&it, ITER_DIR_IN, iov, 2, 10);
    {
        host::fault_window w(out + 6, 4);
        EXPECT_EQ(skb_copy_datagram_iter(skb, 0, &it, 10), -EFAULT);
    }
    EXPECT_EQ(iov_iter_count(&it), 10u);
    // A full iterator is no fault: the copy ends with what fitted.
    iov_iter_init(&it, ITER_DIR_IN, iov, 1, 4);
    EXPECT_EQ(skb_copy_datagram_iter(skb, 2, &it, 8), 0);
    EXPECT_EQ(std::string(out, 4), "2345");
}

TEST_F(DgramTest, ThePollMask)
{
    socket* so = sock_of(b);
    EXPECT_EQ(datagram_poll(nullptr, so, nullptr), unsigned(POLLOUT | POLLWRNORM | POLLWRBAND));
    put("x");
    EXPECT_EQ(datagram_poll(nullptr, so, nullptr) & (POLLIN | POLLRDNORM), unsigned(POLLIN | POLLRDNORM));
    so->sk->sk_shutdown = SHUTDOWN_MASK;
    EXPECT_EQ(datagram_poll(nullptr, so, nullptr) & (POLLHUP | POLLRDHUP), unsigned(POLLHUP | POLLRDHUP));
    so->sk->sk_shutdown = 0;
    so->sk->sk_sndbuf = 2;  // the base charge is over half of it
    so->sk->sk_type = SOCK_SEQPACKET;
    so->sk->sk_state = TCP_SYN_SENT;
    unsigned mask = datagram_poll(nullptr, so, nullptr);
    EXPECT_EQ(mask & POLLOUT, 0u);
    so->sk->sk_state = TCP_ESTABLISHED;
    so->sk->sk_type = SOCK_DGRAM;
    EXPECT_EQ(datagram_poll(nullptr, so, nullptr) & POLLOUT, 0u);
    EXPECT_TRUE(test_bit(SOCKWQ_ASYNC_NOSPACE, &so->wq.wq_flags));
}

TEST_F(DgramTest, TheStreamErrorHelper)
{
    sock* sk = sk_of(a);
    EXPECT_EQ(sk_stream_error(sk, MSG_NOSIGNAL, -EPIPE), -EPIPE);
    EXPECT_FALSE(sigismember(&current->pending.signal, SIGPIPE));
    sk->sk_err = ECONNRESET;
    EXPECT_EQ(sk_stream_error(sk, 0, -EPIPE), -ECONNRESET);
    EXPECT_FALSE(sigismember(&current->pending.signal, SIGPIPE));
    EXPECT_EQ(sk_stream_error(sk, 0, -EPIPE), -EPIPE);
    EXPECT_TRUE(sigismember(&current->pending.signal, SIGPIPE));
    EXPECT_EQ(sk_stream_error(sk, 0, -EAGAIN), -EAGAIN);
}

}  // namespace
}  // namespace varnu

namespace varnu {
namespace {

using socktest::SockTest;

// The stream helpers' paths that end without sleeping, on a socket of the test family taken
// for a stream one.
struct StreamTest : SockTest {
    sock* sk = nullptr;
    void SetUp() override
    {
        SockTest::SetUp();
        sk = sk_of(make());
        sk->sk_type = SOCK_STREAM;
        lock_sock(sk);
    }
    void TearDown() override
    {
        release_sock(sk);
        SockTest::TearDown();
    }
};

TEST_F(StreamTest, WaitingForAConnection)
{
    long timeo = 100;
    sk->sk_state = TCP_CLOSE;
    EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -EPIPE);
    sk->sk_state = TCP_SYN_SENT;
    sk->sk_err = ECONNREFUSED;
    EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -ECONNREFUSED);
    timeo = 0;
    EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -EAGAIN);
    EXPECT_EQ(sk->sk_write_pending, 0);
}

TEST_F(StreamTest, WaitingForSendMemory)
{
    sk->sk_sndbuf = 4480;
    sk->sk_wmem_queued = 5000;  // over the buffer: no memory
    long timeo = 0;
    EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EAGAIN);
    EXPECT_TRUE(test_bit(SOCKWQ_NOSPACE_BIT, &sk->sk_socket->flags));
    timeo = 50;
    sk->sk_shutdown = SEND_SHUTDOWN;
    EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EPIPE);
    sk->sk_shutdown = 0;
    sk->sk_wmem_queued = 0;

    // Room again: the wake-up clears the no-space flag.
    sk_stream_write_space(sk);
    EXPECT_FALSE(test_bit(SOCKWQ_NOSPACE_BIT, &sk->sk_socket->flags));
}

TEST_F(StreamTest, KillingTheQueuesReturnsWholePages)
{
    skbuff* skb = alloc_skb(10, GFP_KERNEL);
    skb_set_owner_r(skb, sk);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    // Two pages were scheduled; the buffer holds part of them.
    sk->sk_forward_alloc = 2 * 4096 - int(skb->true_size);
    atomic_set(&socktest::testdg_family::memory_allocated, 2L);
    sk_stream_kill_queues(sk);
    EXPECT_TRUE(skb_list_empty(&sk->sk_receive_queue));
    EXPECT_EQ(sk->sk_forward_alloc, 0);
    EXPECT_EQ(atomic_read(&socktest::testdg_family::memory_allocated), 0L);
}

}  // namespace
}  // namespace varnu

namespace varnu {
namespace {

using socktest::SockTest;

// A datagram of 8 header bytes and a payload whose ones'-complement sum over everything is
// made 0 (valid) by its last two bytes, or left wrong.
skbuff* summed_datagram(bool valid)
{
    const u8 bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 'p', 'a', 'y', 'l', 'o', 'a', 'd', '!', 0, 0};
    skbuff* skb = alloc_skb(sizeof(bytes), GFP_KERNEL);
    u8* p = skb_put(skb, sizeof(bytes));
    memcpy(p, bytes, sizeof(bytes));
    u16 fix = csum_fold(csum_partial(p, sizeof(bytes), 0));
    if (!valid)
        fix ^= 0x0100;
    p[sizeof(bytes) - 2] = u8(fix >> 8);  // sums read 16-bit words big-endian
    p[sizeof(bytes) - 1] = u8(fix);
    skb->hdr.ip_summed = CSUM_NONE;
    skb->hdr.csum = 0;
    return skb;
}

TEST_F(SockTest, CopyingWithTheSumCatchesABadDatagramAndLeavesTheIterator)
{
    char out[32] = {};
    for (bool valid : {true, false}) {
        skbuff* skb = summed_datagram(valid);
        iovec iov = {out, sizeof(out)};
        msg_header m = {};
        iov_iter_init(&m.msg_iter, ITER_DIR_IN, &iov, 1, sizeof(out));
        EXPECT_EQ(skb_copy_and_csum_datagram_msg(skb, 8, &m), valid ? 0 : -EINVAL) << valid;
        EXPECT_EQ(iov_iter_count(&m.msg_iter), valid ? sizeof(out) - 10 : sizeof(out)) << valid;
        if (valid)
            EXPECT_EQ(std::string(out, 8), "payload!");
        // Room for less than the payload: the whole sum is checked before anything is copied.
        iovec small = {out, 4};
        iov_iter_init(&m.msg_iter, ITER_DIR_IN, &small, 1, 4);
        EXPECT_EQ(skb_copy_and_csum_datagram_msg(skb, 8, &m), valid ? 0 : -EINVAL) << valid;
        EXPECT_EQ(iov_iter_count(&m.msg_iter), valid ? 0u : 4u) << valid;
        kfree_skb(skb);
    }
}

}  // namespace
}  // namespace varnu
