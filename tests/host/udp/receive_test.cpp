// Reception through the real IPv4 receive path: checksums, short packets, unbound ports and
// the ICMP they answer with, the receive buffer limit, broadcast to every matching socket;
// then reading: truncation, peeking, the two queues, the queue-size ioctls.
#include "udp_fixture.h"

namespace udptest {
namespace {

using ReceiveTest = UdpTest;

// The 100 payload bytes travel as a complete IPv4 packet from PEER to LOCAL, so the source that
// read() reports must come from the headers: the address from the IP header, port 4321 from the
// UDP header. The room of 200 is larger than the datagram, which is why MSG_TRUNC has to stay
// clear.
TEST_F(ReceiveTest, ADatagramReachesItsSocketAndIsReadWithItsSource)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, 0, 5400), 0);
    bytes payload = payload_of(100);
    receive_udp(4321, 5400, payload);
    EXPECT_EQ(queued(sk), 1);
    read_result r = read(sk, 200);
    EXPECT_EQ(r.ret, 100);
    EXPECT_EQ(r.data, payload);
    EXPECT_EQ(r.from.sin_family, AF_INET);
    EXPECT_EQ(r.from.sin_port, cpu_to_be16(4321));
    EXPECT_EQ(r.from.sin_addr.s_addr, PEER);
    EXPECT_EQ(r.from_len, 16);
    EXPECT_EQ(r.flags & MSG_TRUNC, 0u);
    EXPECT_EQ(udp_stat(UDP_CNT_IN_DATAGRAMS), 1u);
    EXPECT_EQ(sk_rmem_alloc_get(sk), 0) << "the read returned the datagram's memory";
    // The fixture's read asks not to wait, so an empty queue gives -EAGAIN at once instead of
    // blocking the test.
    EXPECT_EQ(read(sk, 10).ret, -EAGAIN);
}

// Each row gets cleared counters and a fresh socket on port 5401. The close at the end of the loop
// matters: reuse is not set, so a socket left bound would make the next row's bind fail.
TEST_F(ReceiveTest, ChecksumsAndLengthsAreCheckedOnArrival)
{
    struct row {
        const char* what;
        size_t payload;
        // A real checksum has 16 bits, so 0xffffffff cannot collide with one; udp_datagram takes
        // it as the request to compute the sum. A value of 0 goes out as it is and means that the
        // sender made no checksum.
        u32 check;       // 0xffffffff: correct
        // The datagrams here are 8 + 20 = 28 bytes long. A length field of 40 claims more than
        // arrived, and 6 cannot even hold the 8-byte header. Both count as input errors but not as
        // checksum errors.
        int length;      // -1: correct
        bool queued;
        u32 in_errors, csum_errors;
    } rows[] = {
        {"good", 20, 0xffffffff, -1, true, 0, 0},
        {"zero checksum is not checked", 20, 0, -1, true, 0, 0},
        {"bad checksum, short datagram", 20, 0x1234, -1, false, 1, 1},
        {"length beyond the packet", 20, 0xffffffff, 40, false, 1, 0},
        {"length below the header", 20, 0xffffffff, 6, false, 1, 0},
    };
    for (const row& r : rows) {
        memset(init_net.ipv4.udp_counters, 0, sizeof(init_net.ipv4.udp_counters));
        sock* sk = make();
        ASSERT_EQ(bind(sk, 0, 5401), 0);
        receive(udp_datagram(PEER, LOCAL, 9, 5401, payload_of(r.payload), 17, r.check, r.length));
        EXPECT_EQ(queued(sk), r.queued ? 1 : 0) << r.what;
        EXPECT_EQ(udp_stat(UDP_CNT_IN_ERRORS), r.in_errors) << r.what;
        EXPECT_EQ(udp_stat(UDP_CNT_IN_CSUM_ERRORS), r.csum_errors) << r.what;
        // The port is bound in all rows, so a refused datagram is dropped without an ICMP answer.
        EXPECT_TRUE(icmp_out.empty()) << r.what;
        close(sk);
    }
}

TEST_F(ReceiveTest, AShorterLengthFieldTrimsTheDatagram)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, 0, 5402), 0);
    // The length field says 18, the header's 8 bytes and 10 of payload, while 24 bytes arrive
    // after the resize. The checksum is 0, so the outcome depends on trimming alone.
    bytes d = udp_datagram(PEER, LOCAL, 9, 5402, payload_of(10), 17, 0, 18);
    d.resize(d.size() + 6, 0xee);  // trailing bytes past the UDP length
    receive(d);
    // The room must exceed the 16 bytes that would be delivered untrimmed; otherwise a result of
    // 10 would not prove that the tail was cut.
    read_result r = read(sk, 100);
    EXPECT_EQ(r.ret, 10);
}

TEST_F(ReceiveTest, AnUnboundPortIsAnsweredWithPortUnreachable)
{
    receive_udp(9, 5403, payload_of(12));
    EXPECT_EQ(udp_stat(UDP_CNT_NO_PORTS), 1u);
    ASSERT_EQ(icmp_out.size(), 1u);
    EXPECT_EQ(icmp_out[0].type(), ICMP_MSG_UNREACHABLE);
    EXPECT_EQ(icmp_out[0].code(), ICMP_UNREACH_PORT);
    EXPECT_EQ(icmp_out[0].ip()->daddr, PEER);
    bytes body = icmp_out[0].body();
    // The ICMP body quotes the offending packet: 20 bytes of IP header, then 8 of UDP header.
    // Offset 22 is therefore the destination port, two bytes into the UDP header.
    ASSERT_GE(body.size(), 28u);
    EXPECT_EQ(get_unaligned_be16(&body[22]), 5403) << "the quoted UDP header";
    // With a bad checksum nothing is sent.
    icmp_out.clear();
    receive(udp_datagram(PEER, LOCAL, 9, 5403, payload_of(12), 17, 0x4321));
    EXPECT_TRUE(icmp_out.empty());
    // The count is still 1 from the first datagram: a bad checksum is counted as such and not as a
    // missing port.
    EXPECT_EQ(udp_stat(UDP_CNT_NO_PORTS), 1u);
    EXPECT_EQ(udp_stat(UDP_CNT_IN_CSUM_ERRORS), 1u);
}

TEST_F(ReceiveTest, AFullReceiveBufferDropsButAnEmptyOneTakesAnySize)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, 0, 5404), 0);
    // 1400 bytes exceed this limit on their own. The first datagram gets in because nothing is
    // charged yet; the second, though smaller, finds the limit already passed.
    sk->sk_rcvbuf = 1024;
    receive_udp(9, 5404, payload_of(1400));
    EXPECT_EQ(queued(sk), 1) << "the first datagram is taken whatever its size";
    receive_udp(9, 5404, payload_of(100));
    EXPECT_EQ(queued(sk), 1);
    // One dropped datagram shows up in three places: the buffer error counter, the general input
    // error counter and the socket's own drop count.
    EXPECT_EQ(udp_stat(UDP_CNT_RCVBUF_ERRORS), 1u);
    EXPECT_EQ(udp_stat(UDP_CNT_IN_ERRORS), 1u);
    EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
    EXPECT_EQ(read(sk, 2000).ret, 1400);
    // The flag has to be set before the next datagram arrives, because the drop count is stored
    // with a datagram when it is queued, not when it is read.
    sock_set_flag(sk, SOCK_RXQ_OVFL);  // SO_WANT_DROP_COUNT
    receive_udp(9, 5404, payload_of(100));
    read_result r = read(sk, 2000, 0, 64);
    EXPECT_EQ(r.ret, 100) << "room again once read";
    // The drop so far rides with the next datagram as a control message.
    ASSERT_EQ(r.control.size(), CMSG_SPACE_FOR(4));
    user_cmsg_header h;
    memcpy(&h, r.control.data(), sizeof(h));
    EXPECT_EQ(h.level, SOL_SOCKET);
    EXPECT_EQ(h.type, SO_WANT_DROP_COUNT);
    u32 drops;
    memcpy(&drops, r.control.data() + sizeof(h), 4);
    EXPECT_EQ(drops, 1u);
}

TEST_F(ReceiveTest, ADatagramQueuedWithoutTheOptionCarriesNoDropCount)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, 0, 5408), 0);
    sk->sk_rcvbuf = 1024;
    receive_udp(9, 5408, payload_of(1400));
    receive_udp(9, 5408, payload_of(100));  // dropped: the buffer is full
    ASSERT_EQ(atomic_read(&sk->sk_drops), 1);
    ASSERT_EQ(read(sk, 2000).ret, 1400);
    // Filling the control area with 0xa5 makes the test meaningful: if queuing left the count's
    // place unwritten, the read below would report the leftover bytes as a drop count.
    control_fill = 0xa5;
    receive_udp(9, 5408, payload_of(100));  // queued while nobody asked for the count
    // Setting the flag between queuing and reading is the point of the case. The read now looks
    // for a count, finds the 0 stored at queuing and writes no control message, although one drop
    // did happen.
    sock_set_flag(sk, SOCK_RXQ_OVFL);
    read_result r = read(sk, 2000, 0, 64);
    EXPECT_EQ(r.ret, 100);
    EXPECT_TRUE(r.control.empty()) << "a datagram queued before the option holds a count of 0";
}

TEST_F(ReceiveTest, BroadcastReachesEveryMatchingSocket)
{
    sock* a = make();
    sock* b = make();
    sock* c = make();
    sock* other_port = make();
    // All three need reuse: two wildcard binds and one to the broadcast address on a single port
    // would otherwise conflict.
    for (sock* s : {a, b, c})
        s->sk_reuse = 1;
    ASSERT_EQ(bind(a, 0, 5405), 0);
    ASSERT_EQ(bind(b, 0, 5405), 0);
    ASSERT_EQ(bind(c, BCAST, 5405), 0);
    ASSERT_EQ(bind(other_port, 0, 5406), 0);
    bytes payload = payload_of(30);
    // BCAST is passed twice: udp_datagram needs it for the pudo header in the checksum, and
    // receive for the IP header and the broadcast packet type.
    receive(udp_datagram(PEER, BCAST, 9, 5405, payload), PEER, BCAST);
    for (sock* s : {a, b, c}) {
        read_result r = read(s, 100);
        EXPECT_EQ(r.ret, 30);
        EXPECT_EQ(r.data, payload);
    }
    EXPECT_EQ(queued(other_port), 0);
    // Nobody is bound to 5407, so the datagram has no receiver and is counted as ignored.
    receive(udp_datagram(PEER, BCAST, 9, 5407, payload), PEER, BCAST);
    EXPECT_EQ(udp_stat(UDP_CNT_IGNORED_MULTI), 1u);
    EXPECT_TRUE(icmp_out.empty()) << "no port unreachable for broadcast";
}

TEST_F(ReceiveTest, ReadingTruncatesAndReportsTheFullLengthOnRequest)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, 0, 5408), 0);
    bytes payload = payload_of(100);
    receive_udp(9, 5408, payload);
    receive_udp(9, 5408, payload);
    read_result r = read(sk, 40);
    EXPECT_EQ(r.ret, 40);
    EXPECT_NE(r.flags & MSG_TRUNC, 0u);
    EXPECT_EQ(r.data, bytes(payload.begin(), payload.begin() + 40));
    // This takes the second datagram. The result is its full length of 100 although 40 bytes were
    // copied, so a result larger than the room is normal with this flag; read() caps the returned
    // data at the room.
    r = read(sk, 40, MSG_TRUNC);
    EXPECT_EQ(r.ret, 100) << "the caller's MSG_TRUNC asks for the datagram's length";
    EXPECT_EQ(queued(sk), 0) << "the rest of a truncated datagram is gone";
}

TEST_F(ReceiveTest, PeekingLeavesTheDatagramAndPeekOffsetsWalkOn)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, 0, 5409), 0);
    // The seeds differ so that the contents tell the two datagrams apart.
    bytes first = payload_of(20, 1), second = payload_of(30, 50);
    receive_udp(9, 5409, first);
    receive_udp(9, 5409, second);
    read_result r = read(sk, 100, MSG_PEEK);
    EXPECT_EQ(r.data, first);
    EXPECT_EQ(queued(sk), 2);
    EXPECT_EQ(udp_stat(UDP_CNT_IN_DATAGRAMS), 0u) << "a peek is not a delivery";
    // With a peek offset two peeks see consecutive data.
    sk->sk_peek_off = 0;
    r = read(sk, 10, MSG_PEEK);
    EXPECT_EQ(r.data, bytes(first.begin(), first.begin() + 10));
    r = read(sk, 10, MSG_PEEK);
    EXPECT_EQ(r.data, bytes(first.begin() + 10, first.end()));
    // The peeks covered bytes 0 to 9 and 10 to 19, which leaves the offset at 20, the end of the
    // first datagram. Consuming those 20 bytes must bring it back to 0, or later peeks would skip
    // data of the second.
    EXPECT_EQ(sk->sk_peek_off, 20);
    r = read(sk, 100);
    EXPECT_EQ(r.data, first);
    EXPECT_EQ(sk->sk_peek_off, 0) << "the read moved the offset back by its length";
    EXPECT_EQ(read(sk, 100).data, second);
}

TEST_F(ReceiveTest, ABadChecksumFoundWhileReadingIsSkipped)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, 0, 5410), 0);
    // Long datagrams are checked only when read.
    receive(udp_datagram(PEER, LOCAL, 9, 5410, payload_of(200), 17, 0x1111));
    bytes good = payload_of(120, 9);
    receive_udp(9, 5410, good);
    // Both are queued, the bad one included, unlike the 20-byte datagram that is refused on
    // arrival in the table above.
    EXPECT_EQ(queued(sk), 2);
    // A single read drops the bad datagram and goes on to the next, so the caller gets 120 bytes
    // and no error. The bad one raises the checksum counter but not the count of delivered
    // datagrams.
    read_result r = read(sk, 500);
    EXPECT_EQ(r.ret, 120);
    EXPECT_EQ(r.data, good);
    EXPECT_EQ(udp_stat(UDP_CNT_IN_CSUM_ERRORS), 1u);
    EXPECT_EQ(udp_stat(UDP_CNT_IN_DATAGRAMS), 1u);
    EXPECT_EQ(sk_rmem_alloc_get(sk), 0);
}

TEST_F(ReceiveTest, InputQueueSizeIsTheNextGoodDatagram)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, 0, 5411), 0);
    int v = -1;
    EXPECT_EQ(udp_ioctl(sk, int(FIONREAD), reinterpret_cast<unsigned long>(&v)), 0);
    EXPECT_EQ(v, 0);
    receive(udp_datagram(PEER, LOCAL, 9, 5411, payload_of(300), 17, 0x2222));  // bad, checked late
    receive_udp(9, 5411, payload_of(100));
    receive_udp(9, 5411, payload_of(200));
    // The query itself verifies the head of the queue: it discards the 300-byte datagram, then
    // reports 100, not the 100 + 200 still waiting.
    EXPECT_EQ(udp_ioctl(sk, int(FIONREAD), reinterpret_cast<unsigned long>(&v)), 0);
    EXPECT_EQ(v, 100) << "the bad one is dropped, the next one counts alone";
    EXPECT_EQ(udp_stat(UDP_CNT_IN_CSUM_ERRORS), 1u);
    EXPECT_EQ(udp_ioctl(sk, int(TIOCOUTQ), reinterpret_cast<unsigned long>(&v)), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(udp_ioctl(sk, 0x1234, reinterpret_cast<unsigned long>(&v)), -ENOIOCTLCMD);
}

TEST_F(ReceiveTest, ReceiveMemoryGoesBackInBulkAndWhollyAtClose)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, 0, 5412), 0);
    for (int i = 0; i < 4; i++)
        receive_udp(9, 5412, payload_of(200));
    int charged = sk_rmem_alloc_get(sk);
    // The charge covers the buffers and their bookkeeping, so it is more than the 800 payload
    // bytes.
    EXPECT_GT(charged, 4 * 200);
    EXPECT_EQ(read(sk, 300).ret, 200);
    // The first read takes one of four datagrams and leaves three on the reader queue. This is why
    // queued() adds the lengths of both queues.
    EXPECT_EQ(udp_sk(sk)->read_queue.qlen, 3u) << "the receive queue moved to the reader queue at once";
    EXPECT_EQ(sk->sk_receive_queue.qlen, 0u);
    EXPECT_GT(udp_sk(sk)->unreleased_memory, 0) << "small reads are returned later, in bulk";
    // The charge has not moved although one datagram is gone: its share waits in
    // unreleased_memory.
    EXPECT_EQ(sk_rmem_alloc_get(sk), charged);
    // Closing with datagrams queued frees them and their charge (the fixture checks the pool).
}

TEST_F(ReceiveTest, ReadingEveryDatagramReturnsTheReceiveAndTheProtocolsMemory)
{
    // Large datagrams charge several quanta to the protocol; once the reader has taken them all,
    // the socket holds no receive memory and keeps at most one quantum forward.
    sock* sk = make();
    ASSERT_EQ(bind(sk, 0, 5414), 0);
    // The protocol's counter is shared by its sockets, so the checks below compare differences
    // from this starting value.
    long before = atomic_read(&udp_memory_allocated);
    for (int i = 0; i < 4; i++)
        receive_udp(9, 5414, payload_of(1400));
    // More than one quantum must be charged here, or the later checks could not show that anything
    // was given back.
    ASSERT_GT(atomic_read(&udp_memory_allocated) - before, 1);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(read(sk, 1500).ret, 1400);
    EXPECT_EQ(sk_rmem_alloc_get(sk), 0);
    EXPECT_EQ(udp_sk(sk)->unreleased_memory, 0);
    EXPECT_LE(sk->sk_forward_alloc, SK_MEM_QUANTUM);
    // The division gives 1 when exactly one quantum is kept forward and 0 when less is, so the
    // protocol's count must match whole quanta held by the socket.
    EXPECT_EQ(atomic_read(&udp_memory_allocated) - before, sk->sk_forward_alloc / SK_MEM_QUANTUM)
        << "the quanta beyond the one kept went back to the protocol";
    // One datagram at a time, each larger than a quantum: the read takes it alone from the
    // receive queue and gives its quanta back at once.
    for (int i = 0; i < 3; i++) {
        receive_udp(9, 5414, payload_of(6000));
        ASSERT_GT(atomic_read(&udp_memory_allocated) - before, 1);
        EXPECT_EQ(read(sk, 6100).ret, 6000);
        EXPECT_EQ(sk_rmem_alloc_get(sk), 0);
        EXPECT_EQ(atomic_read(&udp_memory_allocated) - before, sk->sk_forward_alloc / SK_MEM_QUANTUM);
        EXPECT_LE(sk->sk_forward_alloc, SK_MEM_QUANTUM);
    }
}

}  // namespace
}  // namespace udptest

namespace udptest {
namespace {

TEST_F(ReceiveTest, EarlyDemultiplexingHandsAConnectedSocketItsDatagramAndItsReference)
{
    // init_net outlives the case, so the setting is saved here and put back at the end.
    int saved = init_net.ipv4.sysctl_ip_early_demux;
    init_net.ipv4.sysctl_ip_early_demux = 1;
    sock* sk = make();
    ASSERT_EQ(bind(sk, LOCAL, 5413), 0);
    // Early demultiplexing needs the peer's address and port as well as the local ones; datagrams
    // from PEER port 9 fit this socket from here on.
    connect_to(sk, PEER, 9);
    unsigned refs = refcount_read(&sk->sk_refcnt);
    bytes payload = payload_of(50);
    receive_udp(9, 5413, payload);
    receive_udp(9, 5413, payload);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs) << "the demultiplexed socket's reference was dropped";
    EXPECT_EQ(read(sk, 100).data, payload);
    EXPECT_EQ(read(sk, 100).data, payload);
    // Another source is not this socket's: the port answers unreachable.
    receive_udp(10, 5413, payload);
    // The single ICMP message belongs to the datagram from port 10; the two from port 9 were
    // delivered and caused none.
    EXPECT_EQ(icmp_out.size(), 1u);
    // Reception may have left a route cached in the socket. Its reference is dropped here and the
    // pointer cleared, so that the route is not released a second time.
    if (sk->sk_rx_dst) {
        dst_release(sk->sk_rx_dst);
        sk->sk_rx_dst = nullptr;
    }
    init_net.ipv4.sysctl_ip_early_demux = saved;
}

}  // namespace
}  // namespace udptest
