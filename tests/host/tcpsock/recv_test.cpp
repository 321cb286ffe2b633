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

// Drives the receive side of one TCP socket without a peer: bytes go onto the receive queue at
// chosen sequence numbers and are then read, peeked at, counted, polled for or spliced into a
// pipe. The tests that queue data first set tp->rcv_read_seq to the sequence number of the first
// queued byte, because what counts as readable is measured from there, and most then check how far
// it moved. The paged splice test at the end builds its buffers with receive_paged and empties the
// pipe with drain_pipe, to follow each page from the socket to the pipe and back to the allocator.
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

    // The peek left the position at 100, so this read starts over: 6 bytes finish the first buffer
    // and 2 come from the second, which ends at 111 and keeps 3.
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
    // Two bytes and the FIN cover sequence numbers 0 to 2, so reading the data moves the position
    // to 3. The read after that returns 0 for end of stream, where an open connection with an
    // empty queue gives -EAGAIN.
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
    // urg_state holds the valid flag and the urgent byte itself. The queue has 'b' at sequence 1,
    // so getting '!' back shows that an out-of-band read takes its byte from here and not from the
    // queue.
    tp->urg_state = URG_VALID | '!';
    tp->rcv_urg_seq = 1;

    std::vector<u8> out;
    EXPECT_EQ(read(&out, 1, 0x40 | 0x1 /* out of band */), 1);
    EXPECT_EQ(text(out), "!");
    EXPECT_EQ(read(&out, 1, 0x40 | 0x1), -EINVAL) << "already consumed";

    sock_set_flag(sk, SOCK_URGINLINE);
    // A fresh unread byte is stored again, so the error that follows comes from the inline option
    // and not from the byte having been consumed.
    tp->urg_state = URG_VALID | '?';
    EXPECT_EQ(read(&out, 1, 0x40 | 0x1), -EINVAL) << "inline urgent data is not out of band";
}

TEST_F(TcpSockTest, AReadAtTheUrgentMarkSkipsTheUrgentByte)
{
    tp->rcv_read_seq = 10;
    receive(10, bytes_of("Xdata"));
    tp->urg_state = URG_VALID | 'X';
    // The mark equals the read position, which is the case SIOCATMARK answers with 1. The read
    // then steps over 'X' without returning it, so 10 bytes asked for yield 4 of the 5 queued.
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
    // Sequence 3 is the 'U'. Both the peek length and the read end at sequences 0 to 2, although
    // "def" is already queued behind the mark.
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
    // TIOCOUTQ counts what is not yet acknowledged, 1800 - 1000 = 800, and SIOCOUTQNSD what is not
    // yet sent, 1800 - 1500 = 300. In SYN_SENT the answer is 0 even with these same counters.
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
        // Reset for each case: a failing query must leave the caller's integer alone, which the
        // table expects as -1.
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

    // At window scale 1 half the buffer counts as window, so a mark of 10000 needs a buffer of
    // 20000 and the old 4096 has to grow.
    EXPECT_EQ(tcp_set_rcvlowat(sk, 10000), 0);
    EXPECT_EQ(sk->sk_rcvlowat, 10000);
    EXPECT_EQ(sk->sk_rcvbuf, 20000);
    EXPECT_EQ(tp->rcv_window_clamp, 10000u) << "half the space at window scale 1";

    // With the size locked by the user the buffer may not grow, so the mark gives way instead:
    // 50000 is cut to 20000 / 2 = 10000.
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
    // The state stays SYN_SENT, so the flag alone turns the socket writable. A caller waiting for
    // EPOLLOUT could otherwise never make the write that a deferred connect waits for.
    inet_set_flag(sk, inet_flag::connect_deferred, true);
    EXPECT_NE(tcp_poll(nullptr, &so, nullptr) & EPOLLOUT, 0u);
    // The socket object lives on this stack frame while sk belongs to the fixture, so the pointer
    // must be cleared before the frame goes.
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
    // A window this far above the 536-byte segment size is nowhere near closed, which leaves the
    // queue length against the low-water mark to decide EPOLLIN in both polls.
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
    // The pipe has no open file behind it, so its reader is counted by hand; a pipe without
    // readers would refuse the data.
    p->readers = 1;

    // A stream has no offset to splice from, so a nonzero position is refused. Nothing is consumed
    // by that: the next call still delivers from the first byte.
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

// Takes every buffer out of the pipe as a reader would: their bytes, in order.
std::string drain_pipe(pipe* p)
{
    std::string out;
    // Slots form a ring, so the index is advanced through pipe_slot_index to wrap at the end.
    for (; p->nrbufs; p->nrbufs--, p->curbuf = pipe_slot_index(p, p->curbuf + 1)) {
        pipe_buffer* b = &p->bufs[p->curbuf];
        EXPECT_EQ(b->ops->confirm(p, b), 0);
        out.append(static_cast<char*>(page_address(b->page)) + b->offset, b->len);
        // Releasing may free the page, so its bytes are copied out first. Clearing ops afterwards
        // keeps the same page from being released again through this slot.
        b->ops->release(p, b);
        b->ops = nullptr;
    }
    return out;
}

// A received buffer whose `head` bytes are linear and whose fragments each hold one string on
// a page of its own, charged to the socket as the receive path charges it.
skbuff* receive_paged(sock* sk, tcp_sock* tp, u32 seq, const char* head, std::vector<std::string> frags,
                      std::vector<page*>* pages)
{
    size_t hlen = strlen(head);
    skbuff* skb = alloc_skb(unsigned(hlen) + 64, GFP_KERNEL);
    skb_reserve_room(skb, 32);
    memcpy(skb_put(skb, unsigned(hlen)), head, hlen);
    unsigned total = unsigned(hlen);
    for (size_t i = 0; i < frags.size(); i++) {
        page* pg = alloc_page(GFP_KERNEL);
        memcpy(static_cast<char*>(page_address(pg)) + 100, frags[i].data(), frags[i].size());
        skb_add_rx_frag(skb, int(i), pg, 100, int(frags[i].size()), PAGE_SIZE);
        // Only the pointer is recorded, with no reference taken: the page belongs to the buffer
        // and later to the pipe, and the pointer is good only while one of them holds it.
        pages->push_back(pg);
        total += unsigned(frags[i].size());
    }
    memset(skb->control, 0, sizeof(skb->control));
    TCP_SKB_CB(skb)->seq_start = seq;
    TCP_SKB_CB(skb)->seq_end = seq + total;
    TCP_SKB_CB(skb)->hdr_flags = TCPHDR_ACK;
    // Charging comes after the fragments are added, so that the buffer's size already includes
    // their pages.
    skb_set_owner_r(skb, sk);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    tp->rcv_next = seq + total;
    return skb;
}

TEST_F(TcpSockTest, SpliceHandsReceivedPagesToAPartlyFullPipeByReference)
{
    socket so{};
    so.sk = sk;
    tp->rcv_read_seq = 0;
    std::vector<page*> frag_pages;
    sk->sk_forward_alloc = 1 << 20;  // room for the charges below without the memory accounting
    receive_paged(sk, tp, 0, "head1|", {"frag1a|", "frag1b|", "frag1c|"}, &frag_pages);
    // The first buffer holds 6 + 3 * 7 = 27 bytes, so this one starts at 27 and the stream runs on
    // without a gap. Its 19 bytes bring the total to 46.
    receive_paged(sk, tp, 27, "head2|", {"frag2a|", "frag2b"}, &frag_pages);
    const std::string sent = "head1|frag1a|frag1b|frag1c|head2|frag2a|frag2b";
    ASSERT_GT(sk_rmem_alloc_get(sk), 0);

    pipe* p = alloc_pipe();
    ASSERT_NE(p, nullptr);
    p->readers = 1;
    // Another writer's data fills all but three slots.
    std::string before;
    while (p->nrbufs < p->buffers - 3) {
        // The next free slot lies nrbufs places after the oldest one, wrapping round the ring.
        pipe_buffer* b = &p->bufs[pipe_slot_index(p, p->curbuf + p->nrbufs)];
        b->page = alloc_page(GFP_KERNEL);
        b->offset = 0;
        b->len = 2;
        memcpy(page_address(b->page), "w.", 2);
        b->ops = &nosteal_pipe_buf_ops;
        b->flags = 0;
        p->nrbufs++;
        before += "w.";
    }

    s64 pos = 0;
    // Three slots: the first buffer's head (copied into the socket's own page fragment, since
    // it is not a page of its own) and its first two fragments, by reference.
    ASSERT_EQ(tcp_splice_read(&so, &pos, p, 1000, SPLICE_F_NONBLOCK), 6 + 7 + 7);
    EXPECT_EQ(tp->rcv_read_seq, 20u);
    ASSERT_EQ(p->nrbufs, p->buffers);
    // The three newest slots are the last ones counted from curbuf, the copied head first and the
    // two fragments after it.
    pipe_buffer* head = &p->bufs[pipe_slot_index(p, p->curbuf + p->buffers - 3)];
    EXPECT_EQ(head->page, sk->sk_frag.frag_page);
    for (unsigned i = 0; i < 2; i++) {
        pipe_buffer* b = &p->bufs[pipe_slot_index(p, p->curbuf + p->buffers - 2 + i)];
        EXPECT_EQ(b->page, frag_pages[i]) << "fragment " << i << " is handed over, not copied";
        EXPECT_EQ(b->offset, 100u);
        EXPECT_EQ(b->ops, &nosteal_pipe_buf_ops);
    }
    // "frag1c|" and the whole second buffer are still queued, so this -EAGAIN comes from the lack
    // of slots and not from an empty socket.
    EXPECT_EQ(tcp_splice_read(&so, &pos, p, 1000, SPLICE_F_NONBLOCK), -EAGAIN) << "the pipe is full";

    std::string got = drain_pipe(p);
    EXPECT_EQ(got, before + sent.substr(0, 20));
    // The rest over two more splices, each stopping at what was asked.
    ASSERT_EQ(tcp_splice_read(&so, &pos, p, 10, SPLICE_F_NONBLOCK), 10);
    // The 10 bytes before took "frag1c|" and "hea", so this splice resumes inside the second
    // buffer's head and moves "d2|", "frag2a|" and "frag2b": 3 + 7 + 6 = 16, which is 46 - 30.
    ASSERT_EQ(tcp_splice_read(&so, &pos, p, 1000, SPLICE_F_NONBLOCK), int(sent.size()) - 30);
    EXPECT_TRUE(skb_list_empty(&sk->sk_receive_queue));
    EXPECT_EQ(sk_rmem_alloc_get(sk), 0) << "the buffers are gone once their pages are the pipe's";
    EXPECT_GT(page_count(frag_pages.back()), 0) << "the pipe still holds the last fragment";
    // Reading the pipe releases the pages: only the socket's page fragment stays.
    got += drain_pipe(p);
    EXPECT_EQ(got, before + sent);
    // Counted before free_pipe, so the releases in drain_pipe must account for every page, the
    // filler ones included; one leftover reference on a fragment would show here.
    EXPECT_EQ(host::pages_live(), long(sk->sk_frag.size / PAGE_SIZE));
    free_pipe(p);
}

}  // namespace
}  // namespace varnu::tcpsocktest
