// uartlink-bridge's output queue over a socket pair whose buffers are small: adding more than
// the socket takes never blocks, the rest waits and goes out in order as the peer reads, and a
// peer that went away is reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "../../uartlink/out_queue.h"

using uartlink_bridge::out_queue;

namespace {

struct socket_pair {
    int fd[2] = {-1, -1};
    socket_pair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        int small = 4096;
        EXPECT_EQ(setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        EXPECT_EQ(setsockopt(fd[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
        // The reader does not block either: the test reads what has arrived.
        EXPECT_EQ(fcntl(fd[1], F_SETFL, O_NONBLOCK), 0);
    }
    ~socket_pair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (unsigned char)(seed + i * 131 + (i >> 8));
    return v;
}

// Whatever the reader end holds now.
std::vector<unsigned char> drain(int fd)
{
    std::vector<unsigned char> got;
    unsigned char buf[1000];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        got.insert(got.end(), buf, buf + n);
    return got;
}

TEST(UartlinkBridgeQueue, WritesWhatTheSocketTakesAndTheRestInOrderLater)
{
    socket_pair sp;
    out_queue q;
    // More than the queue keeps written before it compacts.
    auto a = pattern(1500000, 1), b = pattern(5000, 2);
    q.add(a.data(), a.size());
    // A blocking write of this much would hang here: the peer reads nothing yet.
    ASSERT_TRUE(q.flush(sp.fd[0]));
    EXPECT_GT(q.size(), 0u);
    EXPECT_LT(q.size(), a.size());
    // Bytes added while others wait go after them.
    q.add(b.data(), b.size());
    std::vector<unsigned char> got, want = a;
    want.insert(want.end(), b.begin(), b.end());
    for (int rounds = 0; q.size() && rounds < 100000; rounds++) {
        auto chunk = drain(sp.fd[1]);
        got.insert(got.end(), chunk.begin(), chunk.end());
        ASSERT_TRUE(q.flush(sp.fd[0]));
    }
    EXPECT_EQ(q.size(), 0u);
    auto rest = drain(sp.fd[1]);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, want);
    // Once empty, the queue starts over with the next bytes.
    q.add(b.data(), 10);
    ASSERT_TRUE(q.flush(sp.fd[0]));
    EXPECT_EQ(drain(sp.fd[1]), std::vector<unsigned char>(b.begin(), b.begin() + 10));
}

TEST(UartlinkBridgeQueue, APeerThatWentAwayIsReported)
{
    socket_pair sp;
    close(sp.fd[1]);
    sp.fd[1] = -1;
    out_queue q;
    auto a = pattern(100, 3);
    q.add(a.data(), a.size());
    EXPECT_FALSE(q.flush(sp.fd[0]));
}

}  // namespace
