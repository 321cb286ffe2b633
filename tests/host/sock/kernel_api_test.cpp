// The in-kernel socket interface (kernel buffers through the user-pointer paths) and the
// asynchronous notification of a socket file's owner.
#include "sock_fixture.h"

#include <varnu/pid.h>

namespace varnu {
namespace {

using socktest::AF_TESTDG;
using socktest::SockTest;

TEST_F(SockTest, KernelSocketsSendReceiveAndTakeOptionsFromKernelBuffers)
{
    socket *a = nullptr, *b = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_TESTDG, SOCK_DGRAM, 0, &a), 0);
    ASSERT_EQ(sock_create_kern(&init_net, AF_TESTDG, SOCK_DGRAM, 0, &b), 0);
    ASSERT_EQ(a->ops->socketpair(a, b), 0);

    char text[] = "kernel datagram";
    kernel_vec out = {text, sizeof(text)};
    msg_header m = {};
    EXPECT_EQ(kernel_sendmsg(a, &m, &out, 1, sizeof(text)), int(sizeof(text)));
    char got[32] = {};
    kernel_vec in = {got, sizeof(got)};
    msg_header r = {};
    EXPECT_EQ(kernel_recvmsg(b, &r, &in, 1, sizeof(got), MSG_DONTWAIT), int(sizeof(text)));
    EXPECT_STREQ(got, text);
    EXPECT_FALSE(uaccess_kernel()) << "the address limit is restored";

    int size = 5000;
    EXPECT_EQ(kernel_setsockopt(b, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), 4), 0);
    int value = 0, len = 4;
    EXPECT_EQ(kernel_getsockopt(b, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&value), &len), 0);
    EXPECT_EQ(value, 10000);
    EXPECT_EQ(kernel_setsockopt(b, 0, 1, reinterpret_cast<char*>(&size), 4), -EOPNOTSUPP);
    EXPECT_FALSE(uaccess_kernel());

    EXPECT_EQ(kernel_sock_shutdown(a, SHUT_WR), 0);
    EXPECT_EQ(kernel_sendmsg(a, &m, &out, 1, sizeof(text)), -EPIPE);
    EXPECT_EQ(kernel_listen(a, 3), 0);
    socket* accepted = reinterpret_cast<socket*>(1);
    EXPECT_EQ(kernel_accept(a, &accepted, 0), -EOPNOTSUPP);
    EXPECT_EQ(accepted, nullptr);
    EXPECT_EQ(kernel_sock_ip_overhead(a->sk), 0u);
    sock_release(a);
    sock_release(b);
}

// Asynchronous notification: the file joins and leaves the socket's list and the sock's flag
// follows; a space wake-up notifies only after a sender found no space, and clears that mark.
// (Which task the signal reaches is the file owner's business, tested with fcntl.)
TEST_F(SockTest, AsynchronousNotificationFollowsTheFileAndTheNoSpaceMark)
{
    auto [a, b] = pair();
    socket* so = sock_of(b);
    filp* file = so->file;
    EXPECT_EQ(sock_wake_async(&so->wq, SOCK_WAKE_IO, 1), -1);  // nobody asked
    EXPECT_EQ(sock_wake_async(nullptr, SOCK_WAKE_IO, 1), -1);
    ASSERT_EQ(file->f_op->fasync(b, file, 1), 0);
    EXPECT_NE(so->wq.fasync_list, nullptr);
    EXPECT_TRUE(sock_flag(so->sk, SOCK_FASYNC));
    ASSERT_EQ(sys_send(a, const_cast<char*>("x"), 1, 0), 1);  // data ready with the list set

    EXPECT_EQ(sock_wake_async(&so->wq, SOCK_WAKE_SPACE, 2), 0);
    set_bit(SOCKWQ_ASYNC_NOSPACE, &so->wq.wq_flags);
    EXPECT_EQ(sock_wake_async(&so->wq, SOCK_WAKE_SPACE, 2), 0);
    EXPECT_FALSE(test_bit(SOCKWQ_ASYNC_NOSPACE, &so->wq.wq_flags));

    ASSERT_EQ(file->f_op->fasync(b, file, 0), 0);
    EXPECT_EQ(so->wq.fasync_list, nullptr);
    EXPECT_FALSE(sock_flag(so->sk, SOCK_FASYNC));
    EXPECT_EQ(sock_wake_async(&so->wq, SOCK_WAKE_SPACE, 2), -1);
    // A socket file without a sock refuses the list.
    socket* bare = so;
    sock* sk = bare->sk;
    bare->sk = nullptr;
    EXPECT_EQ(file->f_op->fasync(b, file, 1), -EINVAL);
    bare->sk = sk;
}

}  // namespace
}  // namespace varnu
