// Data between Unix sockets: the three types over pairs and through a listener, datagram
// delivery to full receivers, sizes, shutdown with its broken pipe, the queue ioctls, and a
// large stream transfer checked by sum.
#include "unix_fixture.h"

#include <uapi/varnu/filter.h>
#include <uapi/varnu/ioctls.h>
#include <uapi/varnu/signal.h>
#include <varnu/dirops.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/gfp.h>
#include <varnu/mm_types.h>
#include <varnu/pipe.h>
#include <varnu/read_write.h>
#include <varnu/splice.h>

namespace varnu {
namespace {

using unixtest::UnixTest;

TEST_F(UnixTest, CreateChecksProtocolAndType)
{
    EXPECT_EQ(sys_socket(AF_UNIX, SOCK_STREAM, 2), -EPROTONOSUPPORT);
    EXPECT_EQ(sys_socket(AF_UNIX, SOCK_RDM, 0), -ESOCKTNOSUPPORT);
    // Protocol 1 is accepted beside 0, while 2 is refused above.
    int raw = int(sys_socket(AF_UNIX, SOCK_RAW, 1));
    ASSERT_GE(raw, 0);
    EXPECT_EQ(sk_of(raw)->sk_type, SOCK_DGRAM) << "raw is datagram here";
}

TEST_F(UnixTest, PairsOfEachTypeCarryMessages)
{
    for (int type : {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET}) {
        auto [a, b] = pair(type);
        EXPECT_EQ(send(a, "one"), 3) << type;
        EXPECT_EQ(send(a, "two!"), 4) << type;
        if (type == SOCK_STREAM) {
            EXPECT_EQ(recv(b, 16), "onetwo!") << "a stream joins the sends";
        } else {
            EXPECT_EQ(recv(b, 16), "one") << type;
            // Two of the record's four bytes are read. The empty queue found below proves that the
            // other two were discarded and not kept for the next read.
            received r = recv_with(b, 2, 0);
            EXPECT_EQ(r.result, 2) << type;
            EXPECT_TRUE(r.flags & MSG_TRUNC) << "the rest of a record is dropped";
        }
        // The fixture's recv turns a failure into the text "error" and the code, so data and
        // errors can be compared in the same way.
        EXPECT_EQ(recv(b, 16), "error " + std::to_string(-EAGAIN)) << type;
        close(a);
        close(b);
    }
}

TEST_F(UnixTest, ListenerConnectAcceptAndBacklog)
{
    // The sockets are non-blocking so that a full backlog or an empty accept queue answers -EAGAIN
    // at once; a blocking call would wait with no other thread to wake it.
    int srv = int(sys_socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0));
    EXPECT_EQ(sys_listen(srv, 1), -EINVAL) << "unbound";
    ASSERT_EQ(bind(srv, abstract_addr("srv")), 0);
    ASSERT_EQ(sys_listen(srv, 0), 0);
    int c1 = int(sys_socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0));
    int c2 = int(sys_socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0));
    int c3 = int(sys_socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0));
    EXPECT_EQ(connect(c1, abstract_addr("srv")), 0);
    // Backlog 0 admits one request; the next finds the queue above it.
    EXPECT_EQ(connect(c2, abstract_addr("srv")), -EAGAIN);
    EXPECT_EQ(connect(c3, abstract_addr("nobody")), -ECONNREFUSED);
    int stream = mk(SOCK_STREAM);
    EXPECT_EQ(connect(stream, abstract_addr("srv")), -ECONNREFUSED) << "names are per type";
    int fionread = 0;
    // A listener has no data of its own to count, so the query is refused. The accepted socket
    // answers it below.
    EXPECT_EQ(sys_ioctl(unsigned(srv), FIONREAD, (unsigned long)&fionread), -EINVAL);

    int acc = int(sys_accept(srv, nullptr, nullptr));
    ASSERT_GE(acc, 0);
    EXPECT_EQ(send(c1, "hello"), 5);
    EXPECT_EQ(sys_ioctl(unsigned(acc), FIONREAD, (unsigned long)&fionread), 0);
    EXPECT_EQ(fionread, 5);
    EXPECT_EQ(recv(acc, 16), "hello");
    EXPECT_EQ(send(acc, "back"), 4);
    EXPECT_EQ(recv(c1, 16), "back");
    EXPECT_EQ(connect(c1, abstract_addr("srv")), -EISCONN);
    // The one admitted request was taken by the accept above, and the refused connect of c2 left
    // nothing behind in the queue.
    EXPECT_EQ(sys_accept(srv, nullptr, nullptr), -EAGAIN) << "no request waiting";
}

TEST_F(UnixTest, DatagramToAFullReceiver)
{
    int rcv = mk(SOCK_DGRAM);
    ASSERT_EQ(bind(rcv, abstract_addr("rcv")), 0);
    // The limit is compared with "above", so 1 admits two datagrams. With one queued, 1 is not
    // above 1 and "b" goes in; with two queued, "c" is refused.
    sk_of(rcv)->sk_max_ack_backlog = 1;
    int snd = mk(SOCK_DGRAM);
    addr to = abstract_addr("rcv");
    EXPECT_EQ(send_with(snd, "a", {}, MSG_DONTWAIT, &to), 1);
    EXPECT_EQ(send_with(snd, "b", {}, MSG_DONTWAIT, &to), 1);
    EXPECT_EQ(send_with(snd, "c", {}, MSG_DONTWAIT, &to), -EAGAIN) << "the queue is above its limit";
    // A receiver connected back to the sender takes it anyway.
    ASSERT_EQ(connect(rcv, abstract_addr("snd")), -ECONNREFUSED);
    // The sender gets its name only here, which is why the connect just above had nobody to reach.
    ASSERT_EQ(bind(snd, abstract_addr("snd")), 0);
    ASSERT_EQ(connect(rcv, abstract_addr("snd")), 0);
    // Two datagrams are still queued, so the receiver is as full as before. What changed is that
    // its peer is now the sender.
    EXPECT_EQ(send_with(snd, "c", {}, MSG_DONTWAIT, &to), 1);
    for (const char* want : {"a", "b", "c"})
        EXPECT_EQ(recv(rcv, 4), want);
    // A third socket may not send to a receiver connected elsewhere.
    int third = mk(SOCK_DGRAM);
    // The queue was emptied above, so a full receiver is not the reason for this refusal.
    EXPECT_EQ(send_with(third, "x", {}, MSG_DONTWAIT, &to), -EPERM);
}

// A datagram meets the receiver's socket filter: the program's answer trims it (never below a
// byte) or drops it, and a dropped one still counts as sent.
TEST_F(UnixTest, DatagramsPassTheReceiversFilter)
{
    auto [a, b] = pair(SOCK_DGRAM);
    struct {
        unsigned keep;
        const char* want;
    } const cases[] = {{2, "he"}, {0, "error -11"}, {100, "hello"}};
    // Attaching a filter replaces the previous one: the last row lets "hello" through whole
    // although the row before dropped it. Keeping 100 of 5 bytes leaves the datagram as it is.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        classic_insn ret = {0x06, 0, 0, c.keep};  // return keep
        classic_prog_desc prog = {1, &ret};
        ASSERT_EQ(sys_setsockopt(b, SOL_SOCKET, SO_ATTACH_CLASSIC_FILTER, reinterpret_cast<char*>(&prog), sizeof prog), 0);
        EXPECT_EQ(send(a, "hello"), 5);
        EXPECT_EQ(recv(b, 16), c.want);
    }
}

TEST_F(UnixTest, DatagramSizeLimitAndUnconnectedSend)
{
    auto [a, b] = pair(SOCK_DGRAM);
    // The largest datagram is 32 bytes less than the send buffer. One byte more is refused
    // outright, since waiting could never make room for it.
    int sndbuf = sk_of(a)->sk_sndbuf;
    std::string big(size_t(sndbuf - 32) + 1, 'x');
    EXPECT_EQ(send(a, big), -EMSGSIZE);
    std::string most(20000, 'y');  // past the linear limit: the rest goes to pages
    EXPECT_EQ(send(a, most), 20000);
    EXPECT_EQ(recv(b, 30000), most);
    int lone = mk(SOCK_DGRAM);
    EXPECT_EQ(send(lone, "x"), -ENOTCONN);
    // The same socket just failed with -ENOTCONN, so the out-of-band flag is checked before the
    // missing peer.
    EXPECT_EQ(send_with(lone, "x", {}, MSG_DONTWAIT | MSG_OOB), -EOPNOTSUPP);
}

TEST_F(UnixTest, ShutdownGivesEofAndBrokenPipe)
{
    auto [a, b] = pair(SOCK_STREAM);
    ASSERT_EQ(sys_shutdown(b, SHUT_RD), 0);
    // The valid values run from 0 to 2, with SHUT_RDWR as the last.
    EXPECT_EQ(sys_shutdown(b, 3), -EINVAL);
    // The pending signals are saved because the failing send below raises a real SIGPIPE on the
    // current task. After they are put back, the pending flag has to be worked out again from the
    // set.
    sigset_t before = current->pending.signal;
    // b's closed receive side is enough to break a's sends, though b itself still exists.
    // MSG_NOSIGNAL keeps the error and leaves out the signal.
    EXPECT_EQ(send(a, "x", MSG_DONTWAIT | MSG_NOSIGNAL), -EPIPE);
    EXPECT_FALSE(sigismember(&current->pending.signal, SIGPIPE));
    EXPECT_EQ(send(a, "x", MSG_DONTWAIT), -EPIPE);
    EXPECT_TRUE(sigismember(&current->pending.signal, SIGPIPE));
    current->pending.signal = before;
    recalc_sigpending();
    EXPECT_EQ(recv(a, 4), "error " + std::to_string(-EAGAIN)) << "a's receive side is still open";
    ASSERT_EQ(sys_shutdown(b, SHUT_WR), 0);
    EXPECT_EQ(recv(a, 4), "") << "the end of data once the peer stopped sending";

    auto [s, t] = pair(SOCK_SEQPACKET);
    ASSERT_EQ(sys_shutdown(s, SHUT_WR), 0);
    EXPECT_EQ(recv(t, 4), "") << "sequenced receive after the peer's shutdown";
    close(s);
    // Here the peer is closed altogether, and a sequenced socket reports that in the same way as a
    // stream.
    EXPECT_EQ(send(t, "x", MSG_DONTWAIT | MSG_NOSIGNAL), -EPIPE);
}

TEST_F(UnixTest, ReleaseWithUnreadDataResetsThePeer)
{
    auto [a, b] = pair(SOCK_STREAM);
    // The bytes are queued at a, which is then closed without reading them. The sender learns of
    // the loss through its pending error.
    EXPECT_EQ(send(b, "unread"), 6);
    close(a);
    int err = 0;
    int len = sizeof(err);
    EXPECT_EQ(sys_getsockopt(b, SOL_SOCKET, SO_ERROR, (char*)&err, &len), 0);
    EXPECT_EQ(err, ECONNRESET);
    // Reading SO_ERROR cleared the error, so this receive no longer reports the reset.
    EXPECT_EQ(recv(b, 4), "") << "then the end of data";
}

TEST_F(UnixTest, BigStreamTransferArrivesWholeInOrder)
{
    auto [a, b] = pair(SOCK_STREAM);
    // The send buffer is raised to 1 MiB so that the whole transfer fits in one send. Nobody reads
    // in the meantime, and a full buffer would leave the send waiting.
    sk_of(a)->sk_sndbuf = 1 << 20;
    std::string data(100000, '\0');
    u32 sum = 0;
    for (size_t i = 0; i < data.size(); i++) {
        // The i / 7 term keeps the pattern from repeating every 256 bytes. Together with the sum,
        // whose multiplication by 31 makes the order count, this shows swapped or repeated pieces.
        data[i] = char((i * 131 + i / 7) & 0xff);
        sum = sum * 31 + u8(data[i]);
    }
    EXPECT_EQ(send(a, data), 100000);
    // Each buffer holds at most 36,608 bytes.
    for (skbuff* skb = sk_of(b)->sk_receive_queue.next;
         skb != reinterpret_cast<skbuff*>(&sk_of(b)->sk_receive_queue); skb = skb->next)
        EXPECT_LE(skb->len, 36608u);
    // 100,000 bytes split into 36,608 + 36,608 + 26,784.
    EXPECT_EQ(sk_of(b)->sk_receive_queue.qlen, 3u);
    std::string got;
    // The first three reads take 1 + 4,095 + 50,000 = 54,096 bytes and the last takes the
    // remaining 45,904. They end inside buffers and run across their borders.
    for (size_t chunk : {1u, 4095u, 50000u, 70000u})
        got += recv(b, chunk);
    ASSERT_EQ(got.size(), data.size());
    u32 got_sum = 0;
    for (char c : got)
        got_sum = got_sum * 31 + u8(c);
    EXPECT_EQ(got_sum, sum);
}

TEST_F(UnixTest, StreamPeekOffsetAndWaitAll)
{
    auto [a, b] = pair(SOCK_STREAM);
    EXPECT_EQ(send(a, "abc"), 3);
    EXPECT_EQ(send(a, "def"), 3);
    // Setting the offset to 0 turns on the moving peek position, which the two peeks below advance
    // to 2 and then to 5.
    ASSERT_EQ(sk_of(b)->sk_socket->ops->set_peek_off(sk_of(b), 0), 0);
    EXPECT_EQ(recv(b, 2, MSG_DONTWAIT | MSG_PEEK), "ab");
    EXPECT_EQ(recv(b, 3, MSG_DONTWAIT | MSG_PEEK), "cde") << "a peek goes on where the last one ended";
    EXPECT_EQ(recv(b, 4), "abcd");
    // The read removed 4 bytes from the front, and the offset moved back with them: 5 - 4 = 1.
    EXPECT_EQ(sk_of(b)->sk_peek_off, 1);
    EXPECT_EQ(recv(b, 4, MSG_DONTWAIT | MSG_WAITALL), "ef") << "non-blocking: what there is";
}

}  // namespace
}  // namespace varnu

namespace varnu {
namespace {

using unixtest::UnixTest;

TEST_F(UnixTest, SendpageAppendsToThePeersTailBuffer)
{
    auto [a, b] = pair(SOCK_STREAM);
    page* pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    memcpy(page_address(pg), "0123456789", 10);
    socket* so = sk_of(a)->sk_socket;
    // The page ranges are 0 to 3, 4 to 6 and 7 to 9, with "ab" sent in between. The received text
    // shows each range at its place in the stream.
    EXPECT_EQ(kernel_sendpage(so, pg, 0, 4, 0), 4);
    EXPECT_EQ(kernel_sendpage(so, pg, 4, 3, 0), 3);
    EXPECT_EQ(sk_of(b)->sk_receive_queue.qlen, 1u) << "the second range joined the first buffer";
    EXPECT_EQ(send(a, "ab"), 2);
    EXPECT_EQ(kernel_sendpage(so, pg, 7, 3, 0), 3);
    EXPECT_EQ(sk_of(b)->sk_receive_queue.qlen, 2u) << "a page after sent bytes joins their buffer";
    EXPECT_EQ(recv(b, 64), "0123456ab789");
    // Gives back the test's own reference to the page, now that the receiver has read the bytes.
    put_page(pg);

    ASSERT_EQ(sys_shutdown(b, SHUT_RD), 0);
    page* other = alloc_page(GFP_KERNEL);
    ASSERT_NE(other, nullptr);
    // The peer no longer receives, yet the unsupported flag is what gets reported, so flags are
    // checked before the state of the connection.
    EXPECT_EQ(kernel_sendpage(so, other, 0, 1, MSG_OOB), -EOPNOTSUPP);
    EXPECT_EQ(kernel_sendpage(so, other, 0, 1, MSG_NOSIGNAL), -EPIPE);
    put_page(other);
}

}  // namespace
}  // namespace varnu

namespace varnu {
namespace {

using unixtest::UnixTest;

// Splice from a stream socket moves its bytes into a pipe: part of a buffer leaves the rest
// for the next read, several buffers go in one call, a pipe's free slots bound the call
// without losing or repeating a byte, and the splice flags make an empty socket answer at once.
TEST_F(UnixTest, SpliceMovesStreamBytesIntoAPipe)
{
    auto [a, b] = pair(SOCK_STREAM);
    int p[2];
    ASSERT_EQ(sys_pipe2(p, 0), 0);
    // Reads once from the pipe, up to max bytes. Failure and end of data both come back as an
    // empty string.
    auto drain = [&](size_t max) {
        std::string got(max, '\0');
        long n = sys_read(unsigned(p[0]), got.data(), max);
        got.resize(n > 0 ? size_t(n) : 0);
        return got;
    };
    EXPECT_EQ(send(a, "hello world"), 11);
    EXPECT_EQ(sys_splice(b, nullptr, p[1], nullptr, 5, 0), 5);
    EXPECT_EQ(drain(64), "hello");
    EXPECT_EQ(recv(b, 64), " world") << "the rest stays in the socket";

    EXPECT_EQ(send(a, "abc"), 3);
    EXPECT_EQ(send(a, "def"), 3);
    // The call asks for 64 bytes but returns with the 6 available; it does not wait for more once
    // it has moved something.
    EXPECT_EQ(sys_splice(b, nullptr, p[1], nullptr, 64, 0), 6) << "both buffers in one call";
    EXPECT_EQ(drain(64), "abcdef");

    // More than the pipe holds: what does not fit stays readable, in order.
    sk_of(a)->sk_sndbuf = 1 << 20;
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char((i * 131 + i / 7) & 0xff);
    EXPECT_EQ(send(a, data), 100000);
    long n = sys_splice(b, nullptr, p[1], nullptr, 100000, 0);
    EXPECT_GT(n, 0);
    // A pipe of 16 slots with at most a page each holds 65,536 bytes, so part of the 100,000 has
    // to stay in the socket.
    EXPECT_LE(n, 16 * 4096) << "no more than the pipe's slots";
    // One byte more than the splice reported is asked for, so an extra byte in the pipe would be
    // noticed.
    std::string got = drain(size_t(n) + 1);
    EXPECT_EQ(got.size(), size_t(n));
    // Takes the rest from the socket. An empty result or an error ends the loop, so lost bytes
    // fail the comparison below instead of looping forever.
    while (got.size() < data.size()) {
        std::string more = recv(b, 100000);
        if (more.empty() || more.rfind("error", 0) == 0)
            break;
        got += more;
    }
    EXPECT_TRUE(got == data) << "every byte once, in order (" << got.size() << " bytes)";

    // Neither the socket nor the pipe was opened non-blocking, so the immediate answer comes from
    // the splice flag.
    EXPECT_EQ(sys_splice(b, nullptr, p[1], nullptr, 64, SPLICE_F_NONBLOCK), -EAGAIN)
        << "an empty socket with the non-blocking splice flag";
    EXPECT_EQ(sys_shutdown(a, SHUT_WR), 0);
    EXPECT_EQ(sys_splice(b, nullptr, p[1], nullptr, 64, 0), 0) << "the end of data";
    close(p[0]);
    close(p[1]);
}

// A splice hands the pipe the sent pages themselves: once they are in the pipe the buffer that
// carried them is gone (the sender's memory is back), and the pipe reads the same bytes.
TEST_F(UnixTest, SpliceHandsTheSentPagesToThePipe)
{
    auto [a, b] = pair(SOCK_STREAM);
    int p[2];
    ASSERT_EQ(sys_pipe2(p, 0), 0);
    std::string data(20000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char((i * 7 + i / 251) & 0xff);
    ASSERT_EQ(send(a, data), 20000);
    ASSERT_EQ(sk_of(b)->sk_receive_queue.qlen, 1u);
    skbuff* skb = sk_of(b)->sk_receive_queue.next;
    ASSERT_GT(skb_shinfo(skb)->nr_frags, 0u);
    // The page pointer is noted before the splice, because the buffer that leads to it is freed
    // there. Later it is only compared, never followed.
    page* sent = skb_shinfo(skb)->frags[skb_shinfo(skb)->nr_frags - 1].frag_page;

    EXPECT_EQ(sys_splice(b, nullptr, p[1], nullptr, 20000, 0), 20000);
    // The sender is charged for the buffer until it is freed. Zero means that the pipe holds on to
    // the pages and not to the buffer.
    EXPECT_EQ(sk_wmem_alloc_get(sk_of(a)), 0) << "the sender's buffer is freed";
    filp* f = fget(unsigned(p[0]));
    ASSERT_NE(f, nullptr);
    pipe* pp = file_to_pipe(f);
    unsigned by_reference = 0;
    // The used slots start at curbuf and may wrap around the ring, so the index goes through
    // pipe_slot_index. A slot counts when it has both the noted page and the operations for pages
    // that must not be stolen.
    for (unsigned i = 0; i < pp->nrbufs; i++) {
        pipe_buffer* buf = &pp->bufs[pipe_slot_index(pp, pp->curbuf + i)];
        if (buf->page == sent && buf->ops == &nosteal_pipe_buf_ops)
            by_reference++;
    }
    fput(f);
    EXPECT_EQ(by_reference, 1u) << "the last sent page is in the pipe, not a copy of it";
    // The extra byte of room would expose a pipe holding more than was sent.
    std::string got(data.size() + 1, '\0');
    EXPECT_EQ(sys_read(unsigned(p[0]), got.data(), got.size()), 20000);
    got.resize(data.size());
    EXPECT_TRUE(got == data);
    close(p[0]);
    close(p[1]);
}

}  // namespace
}  // namespace varnu
