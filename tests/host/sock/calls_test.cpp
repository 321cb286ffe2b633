// The socket system calls over the test family: creation checks and descriptors, pairs,
// addresses in and out (truncation, lengths), the message calls with their vector and control
// limits, the multi-message calls, listen's backlog cut and the multiplexed call's table.
#include "sock_fixture.h"

#include <host_kmod.h>
#include <host_uaccess.h>

#include <uapi/varnu/socket.h>
#include <varnu/pipe.h>
#include <varnu/socket.h>

namespace varnu {
namespace {

using socktest::AF_TESTDG;
using socktest::SockTest;
using socktest::testdg_family;

// One refused creation: the arguments for sys_socket, whose protocol is 0 throughout, and the
// error expected. The text in what is printed on a mismatch, so a failing row can be told from its
// neighbours.
struct create_case {
    const char* what;
    int family, type;
    long result;
};

TEST_F(SockTest, CreationChecksFamilyTypeAndFlags)
{
    const create_case cases[] = {
        {"family 45", 45, SOCK_DGRAM, -EAFNOSUPPORT},
        {"negative family", -1, SOCK_DGRAM, -EAFNOSUPPORT},
        {"type 11", AF_TESTDG, 11, -EINVAL},
        {"unknown type flag", AF_TESTDG, SOCK_DGRAM | 0x1000, -EINVAL},
        {"type the family refuses", AF_TESTDG, SOCK_STREAM, -ESOCKTNOSUPPORT},
        {"empty family slot", 40, SOCK_DGRAM, -EAFNOSUPPORT},
    };
    for (const create_case& c : cases)
        EXPECT_EQ(sys_socket(c.family, c.type, 0), c.result) << c.what;
    // A refusal must also undo the accounting: had one of the rows left a half-made socket behind,
    // the namespace's count would not be back at 0.
    EXPECT_EQ(sock_inuse_get(&init_net), 0);
}

TEST_F(SockTest, AnEmptySlotAsksForTheFamilyModuleOnce)
{
    // The counter is global and may already have moved in other tests, so the check is on the
    // difference: exactly one request for one failed call.
    int before = host::module_requests;
    EXPECT_EQ(sys_socket(40, SOCK_DGRAM, 0), -EAFNOSUPPORT);
    EXPECT_EQ(host::module_requests, before + 1);
    EXPECT_STREQ(host::last_module_request, "net-pf-40");
}

TEST_F(SockTest, AFailedCreateReleasesTheSocket)
{
    // The forced failure has to be used up by the next creation, because make() below must succeed
    // without the setting being cleared here.
    testdg_family::fail_create = -ENOMEM;
    EXPECT_EQ(sys_socket(AF_TESTDG, SOCK_DGRAM, 0), -ENOMEM);
    // The descriptor was never reserved: the next socket takes 0.
    EXPECT_EQ(make(), 0);
}

TEST_F(SockTest, SocketFlagsReachTheDescriptorAndTheFile)
{
    // The two flags travel in the type argument, or-ed with the socket type. The plain socket made
    // further down is the control: it must not inherit close-on-exec.
    int fd = int(sys_socket(AF_TESTDG, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(get_close_on_exec(unsigned(fd)));
    EXPECT_TRUE(sock_of(fd)->file->f_flags & O_NONBLOCK);
    int plain = make();
    EXPECT_FALSE(get_close_on_exec(unsigned(plain)));
    // Both sockets are still open, so the namespace's total and the protocol's own count must
    // agree on 2.
    EXPECT_EQ(sock_inuse_get(&init_net), 2);
    EXPECT_EQ(sock_prot_inuse_get(&init_net, &testdg_family::prot), 2);
}

TEST_F(SockTest, SocketpairWritesBothNumbersAndConnectsThePair)
{
    auto [a, b] = pair();
    EXPECT_EQ(sys_send(a, const_cast<char*>("hello"), 5, 0), 5);
    char buf[16] = {};
    EXPECT_EQ(sys_recv(b, buf, sizeof(buf), MSG_DONTWAIT), 5);
    EXPECT_STREQ(buf, "hello");
    // Data crosses to the other end and is not echoed: the sender's own queue is still empty.
    EXPECT_EQ(sys_recv(a, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);

    int fds[2] = {-1, -1};
    {
        // While the window is in scope the array cannot be accessed, so storing the descriptor
        // numbers fails. It closes before the next call, which needs to write to the same array.
        host::fault_window w(fds, sizeof(fds));
        EXPECT_EQ(sys_socketpair(AF_TESTDG, SOCK_DGRAM, 0, fds), -EFAULT);
    }
    EXPECT_EQ(sys_socketpair(45, SOCK_DGRAM, 0, fds), -EAFNOSUPPORT);
    EXPECT_EQ(fds[0], 2);  // written before the sockets were made, then given back
    EXPECT_EQ(sys_socketpair(AF_TESTDG, SOCK_DGRAM | 0x40000, 0, fds), -EINVAL);
    // The pair holds 0 and 1. Getting 2 here shows that none of the three failed calls kept a
    // descriptor, whether it failed on the array, the family or the flags.
    EXPECT_EQ(make(), 2);
}

TEST_F(SockTest, DescriptorsThatAreNotSockets)
{
    int fds[2];
    ASSERT_EQ(sys_pipe2(fds, 0), 0);
    EXPECT_EQ(sys_bind(fds[0], nullptr, 0), -ENOTSOCK);
    EXPECT_EQ(sys_listen(fds[0], 1), -ENOTSOCK);
    EXPECT_EQ(sys_bind(77, nullptr, 0), -EBADF);
    EXPECT_EQ(sys_setsockopt(77, SOL_SOCKET, SO_DEBUG, nullptr, -1), -EINVAL);  // before the lookup
    // The order is the reverse of the setsockopt case: the descriptor is looked up before the null
    // length pointer is touched, so the answer is -EBADF and not -EFAULT.
    EXPECT_EQ(sys_getsockopt(77, SOL_SOCKET, SO_DEBUG, nullptr, nullptr), -EBADF);
}

TEST_F(SockTest, BindConnectAndTheAddressesOut)
{
    int srv = make(), cli = make();
    // Two family bytes, then the name without its terminating zero: 2 + 6 = 8, the length passed
    // to bind and expected back from getpeername.
    const char name[] = "\x29\x00server";
    EXPECT_EQ(sys_bind(srv, (sockaddr*)name, 8), 0);
    EXPECT_EQ(sys_bind(cli, (sockaddr*)name, 8), -EADDRINUSE);
    // Address lengths run from 0 to 128, so 129 is the first one too long. These refusals leave
    // the client unbound, and the bind to its own name after them still succeeds.
    EXPECT_EQ(sys_bind(cli, (sockaddr*)name, 129), -EINVAL);
    EXPECT_EQ(sys_bind(cli, (sockaddr*)name, -1), -EINVAL);
    EXPECT_EQ(sys_bind(cli, (sockaddr*)"\x29\x00me", 4), 0);
    EXPECT_EQ(sys_connect(cli, (sockaddr*)name, 8), 0);

    // A short user buffer gets a truncated address and the full length.
    char out[16];
    // The filler shows where the copy stops: with a length of 4 the bytes 0x29, 0, s and e arrive,
    // and the fifth must still be the filler.
    memset(out, '#', sizeof(out));
    int len = 4;
    EXPECT_EQ(sys_getpeername(cli, (sockaddr*)out, &len), 0);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(std::string(out, 5), std::string("\x29\x00se#", 5));
    len = -1;
    EXPECT_EQ(sys_getsockname(cli, (sockaddr*)out, &len), -EINVAL);
    len = 16;
    EXPECT_EQ(sys_getsockname(cli, (sockaddr*)out, &len), 0);
    EXPECT_EQ(len, 4);

    // The server was never connected, so it names its target. The client then sees the server's
    // 8-byte bound address as the sender.
    EXPECT_EQ(sys_sendto(srv, const_cast<char*>("ping"), 4, 0, (sockaddr*)"\x29\x00me", 4), 4);
    char buf[8] = {};
    char from[32] = {};
    int fromlen = sizeof(from);
    EXPECT_EQ(sys_recvfrom(cli, buf, sizeof(buf), MSG_DONTWAIT, (sockaddr*)from, &fromlen), 4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(fromlen, 8);
    EXPECT_EQ(std::string(from + 2, 6), "server");
    EXPECT_EQ(sys_shutdown(cli, SHUT_WR), 0);
    EXPECT_EQ(sys_send(cli, buf, 1, 0), -EPIPE);
}

TEST_F(SockTest, AcceptChecksItsFlagsAndUndoesItsFileOnFailure)
{
    int fd = make();
    EXPECT_EQ(sys_accept4(fd, nullptr, nullptr, 0x1), -EINVAL);
    EXPECT_EQ(sys_accept4(77, nullptr, nullptr, 0), -EBADF);
    // The family cannot accept: the new socket, its file and its descriptor all go again.
    EXPECT_EQ(sys_accept4(fd, nullptr, nullptr, SOCK_CLOEXEC), -EOPNOTSUPP);
    EXPECT_EQ(sys_accept(fd, nullptr, nullptr), -EOPNOTSUPP);
    // The next number in sequence proves that neither refused accept left a descriptor reserved.
    EXPECT_EQ(make(), fd + 1);
}

TEST_F(SockTest, ListenCutsTheBacklogToTheNamespaceMaximum)
{
    int fd = make();
    // The maximum here is 4096, tested at the limit and one above it. A negative backlog is not an
    // error: it ends as the maximum, like a very large one.
    const std::pair<int, int> cases[] = {{5, 5}, {4096, 4096}, {4097, 4096}, {-1, 4096}};
    for (auto [asked, got] : cases) {
        ASSERT_EQ(sys_listen(fd, asked), 0);
        EXPECT_EQ(testdg_family::last_backlog, got) << asked;
    }
}

TEST_F(SockTest, RecvmsgTakesANameLengthOf1000As128AndReportsFlags)
{
    auto [a, b] = pair();
    const char bname[] = "\x29\x00b";
    ASSERT_EQ(sys_bind(a, (sockaddr*)bname, 3), 0);
    ASSERT_EQ(sys_send(a, const_cast<char*>("0123456789"), 10, 0), 10);
    // Smaller than the 10-byte datagram on purpose: 4 bytes are returned and the loss is reported
    // through MSG_TRUNC.
    char data[4];
    iovec iov = {data, sizeof(data)};
    char name[200];
    user_msg_header h = {name, 1000, &iov, 1, nullptr, 0, 0};
    EXPECT_EQ(sys_recvmsg(b, &h, MSG_DONTWAIT), 4);
    EXPECT_EQ(h.name_len, 3);
    EXPECT_EQ(h.flags & MSG_TRUNC, unsigned(MSG_TRUNC));
    EXPECT_EQ(h.control_len, 0u);
    // The queue is empty by now, so -EINVAL instead of -EAGAIN shows that the name length is
    // checked before anything is received.
    h.name_len = -1;
    EXPECT_EQ(sys_recvmsg(b, &h, MSG_DONTWAIT), -EINVAL);
}

TEST_F(SockTest, SendmsgVectorAndControlLimits)
{
    auto [a, b] = pair();
    // One entry over the limit of 1024. With one byte per entry, the later send of 1024 entries
    // returns 1024, so its result also proves that the whole vector was used.
    std::vector<iovec> iov(1025, iovec{const_cast<char*>("x"), 1});
    user_msg_header h = {nullptr, 0, iov.data(), 1025, nullptr, 0, 0};
    EXPECT_EQ(sys_sendmsg(a, &h, 0), -EMSGSIZE);
    h.iov_len = 1024;
    EXPECT_EQ(sys_sendmsg(a, &h, 0), 1024);

    // 32 control bytes fit the call's own buffer; 40 are charged to option memory.
    char control[64] = {};
    h.iov_len = 1;
    h.control = control;
    h.control_len = 32;
    EXPECT_EQ(sys_sendmsg(a, &h, 0), 1);
    EXPECT_EQ(testdg_family::omem_seen, 0);
    h.control_len = 40;
    EXPECT_EQ(sys_sendmsg(a, &h, 0), 1);
    EXPECT_EQ(testdg_family::omem_seen, 40);
    // The charge lasts only as long as the call: the family saw 40 bytes during the send, and none
    // remain afterwards.
    EXPECT_EQ(atomic_read(&sk_of(a)->sk_omem_alloc), 0);
    h.control_len = 20000;  // over the option-memory limit
    EXPECT_EQ(sys_sendmsg(a, &h, 0), -ENOBUFS);
    // This length does not fit a signed int. It must be refused like any other oversized one, not
    // slip under the limit as a negative number.
    h.control_len = 0x80000000u;
    EXPECT_EQ(sys_sendmsg(a, &h, 0), -ENOBUFS);
    {
        host::fault_window w(control, sizeof(control));
        h.control_len = 8;
        EXPECT_EQ(sys_sendmsg(a, &h, 0), -EFAULT);
    }
    // The header's own end-of-record flag counts only in sendmmsg.
    h.control_len = 0;
    h.flags = MSG_EOR;
    // The earlier sends in this test were recorded too; clearing the list makes entry 0 the send
    // below.
    testdg_family::send_flags.clear();
    EXPECT_EQ(sys_sendmsg(a, &h, 0), 1);
    EXPECT_EQ(testdg_family::send_flags.at(0) & MSG_EOR, 0u);
}

TEST_F(SockTest, SendmmsgCutsTheCountAndTheLastGoesWithoutTheBatchFlag)
{
    auto [a, b] = pair();
    // Nobody reads from b, so its receive buffer and the family's memory limits are raised to hold
    // 1024 queued datagrams. Otherwise the batch could end early for lack of room and not because
    // of the count. The limits are shared by the whole family, hence the saved copy.
    sk_of(b)->sk_rcvbuf = 0x7FFFFFFF;
    const long limits[3] = {testdg_family::mem_limits[0], testdg_family::mem_limits[1], testdg_family::mem_limits[2]};
    for (long& l : testdg_family::mem_limits)
        l = 1 << 20;
    std::vector<user_mmsg_header> v(2000);
    iovec iov = {const_cast<char*>("d"), 1};
    for (auto& e : v)
        e.hdr = {nullptr, 0, &iov, 1, nullptr, 0, MSG_EOR};
    EXPECT_EQ(sys_sendmmsg(a, v.data(), 2000, 0), 1024);
    ASSERT_EQ(testdg_family::send_flags.size(), 1024u);
    EXPECT_EQ(testdg_family::send_flags[0], unsigned(MSG_BATCH | MSG_EOR));
    // The batch flag says that more follows, so it is missing from the last message really sent,
    // index 1023, although the caller asked for 2000. The header's end-of-record flag is passed on
    // in both messages checked.
    EXPECT_EQ(testdg_family::send_flags[1023], unsigned(MSG_EOR));
    EXPECT_EQ(v[1023].len, 1u);
    // Entries beyond the cut are not written: the length is still the 0 the vector was created
    // with.
    EXPECT_EQ(v[1024].len, 0u);
    for (int i = 0; i < 3; i++)
        testdg_family::mem_limits[i] = limits[i];
}

TEST_F(SockTest, RecvmmsgStopsAtAnEmptyQueueWithoutKeepingTheError)
{
    auto [a, b] = pair();
    ASSERT_EQ(sys_send(a, const_cast<char*>("one"), 3, 0), 3);
    ASSERT_EQ(sys_send(a, const_cast<char*>("two!"), 4, 0), 4);
    char bufs[5][8];
    iovec iov[5];
    user_mmsg_header v[5] = {};
    for (int i = 0; i < 5; i++) {
        iov[i] = {bufs[i], sizeof(bufs[i])};
        v[i].hdr = {nullptr, 0, &iov[i], 1, nullptr, 0, 0};
    }
    // Five slots but two datagrams: the third receive finds nothing, and the call reports the 2 it
    // has. Only when the first receive fails, as in the repeat below, is -EAGAIN itself returned.
    EXPECT_EQ(sys_recvmmsg(b, v, 5, MSG_DONTWAIT, nullptr), 2);
    EXPECT_EQ(v[0].len, 3u);
    EXPECT_EQ(v[1].len, 4u);
    EXPECT_EQ(sk_of(b)->sk_err, 0);
    EXPECT_EQ(sys_recvmmsg(b, v, 5, MSG_DONTWAIT, nullptr), -EAGAIN);

    // A pending error is answered at once.
    sk_of(b)->sk_err = ECONNRESET;
    EXPECT_EQ(sys_recvmmsg(b, v, 5, MSG_DONTWAIT, nullptr), -ECONNRESET);
    EXPECT_EQ(sk_of(b)->sk_err, 0);
    // Nanoseconds must stay below 1000000000, so this is the smallest invalid value. It has to be
    // refused up front, since the call may wait and the queue is empty.
    timespec32_record bad = {0, 1000000000};
    EXPECT_EQ(sys_recvmmsg(b, v, 5, 0, &bad), -EINVAL);
}

struct socketcall_case {
    int call;
    long result;
};

TEST_F(SockTest, TheMultiplexedCallCopiesExactlyTheWordsOfEachCall)
{
    // Valid numbers are 1 to 20. The null argument block shows that the number is checked before
    // any word is read, as the answer is not -EFAULT.
    EXPECT_EQ(sys_socketcall(0, nullptr), -EINVAL);
    EXPECT_EQ(sys_socketcall(21, nullptr), -EINVAL);

    // Six words, the ones past a call's count unreadable: each call reads only its own.
    static const u8 bytes[21] = {0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16, 24, 24, 8, 20, 20, 12, 12, 16, 20, 16};
    for (int call = 1; call <= 20; call++) {
        // The seventh word keeps the unreadable window from being empty: for a call of six words
        // it still covers 28 - 24 = 4 bytes.
        u32 words[7] = {77, 0, 0, 0, 0, 0, 0};  // descriptor 77 is not open
        if (call == SOCKCALL_SOCKET)
            words[0] = 45;
        if (call == SOCKCALL_SOCKETPAIR)
            words[1] = SOCK_DGRAM | 0x40000;  // refused before the array is written
        u8* raw = reinterpret_cast<u8*>(words);
        host::fault_window w(raw + bytes[call], sizeof(words) - bytes[call]);
        long r = sys_socketcall(call, reinterpret_cast<unsigned long*>(words));
        // Most calls take a descriptor first and fail on 77. The two that create sockets take a
        // family there and need a refusal of their own. A call that read one word too many would
        // answer -EFAULT instead.
        long expected = call == SOCKCALL_SOCKET ? -EAFNOSUPPORT : call == SOCKCALL_SOCKETPAIR ? -EINVAL : -EBADF;
        EXPECT_EQ(r, expected) << "call " << call;
    }
    {
        // These arguments would create a socket, so the unreadable block is the one reason left to
        // fail.
        u32 words[3] = {AF_TESTDG, SOCK_DGRAM, 0};
        host::fault_window w(words, sizeof(words));
        EXPECT_EQ(sys_socketcall(SOCKCALL_SOCKET, reinterpret_cast<unsigned long*>(words)), -EFAULT);
    }
}

TEST_F(SockTest, TheMultiplexedCallReachesEachCall)
{
    u32 w[6] = {AF_TESTDG, SOCK_DGRAM, 0};
    long fd = sys_socketcall(SOCKCALL_SOCKET, reinterpret_cast<unsigned long*>(w));
    ASSERT_GE(fd, 0);
    int pairfds[2];
    u32 p[4] = {AF_TESTDG, SOCK_DGRAM, 0, u32(reinterpret_cast<uintptr_t>(pairfds))};
    // Pointers pass through 32-bit words here, so the calls that take an address can run only
    // where a pointer has 4 bytes; elsewhere it would be cut.
    if (sizeof(void*) == 4) {
        ASSERT_EQ(sys_socketcall(SOCKCALL_SOCKETPAIR, reinterpret_cast<unsigned long*>(p)), 0);
        char msg[] = "via socketcall";
        u32 s[4] = {u32(pairfds[0]), u32(reinterpret_cast<uintptr_t>(msg)), 14, 0};
        EXPECT_EQ(sys_socketcall(SOCKCALL_SEND, reinterpret_cast<unsigned long*>(s)), 14);
    }
    u32 l[2] = {u32(fd), u32(-1)};
    EXPECT_EQ(sys_socketcall(SOCKCALL_LISTEN, reinterpret_cast<unsigned long*>(l)), 0);
    EXPECT_EQ(testdg_family::last_backlog, 4096);
    // The ways to shut down are 0, 1 and 2, so 7 is refused; the error shows that the second word
    // reached the call.
    u32 sh[2] = {u32(fd), 7};
    EXPECT_EQ(sys_socketcall(SOCKCALL_SHUTDOWN, reinterpret_cast<unsigned long*>(sh)), -EINVAL);
}

}  // namespace
}  // namespace varnu
