// Packet sockets over a pair of test devices: creation and binding, raw and cooked receive
// with the link-layer address they report, sending both ways, outgoing frames, statistics,
// the packet-type mask, memberships and socket filters on receive.
#include "packet_fixture.h"

#include <net/sock_filter.h>
#include <varnu/read_write.h>

#include "../../../net/packet/internal.h"
#include <varnu/errno.h>
#include <varnu/filter.h>

namespace varnu::packettest {
namespace {

// Drives packet sockets through the system-call entry points over the fixture's two devices, a and
// b, and compares bytes, lengths and error codes. Inbound traffic is handed to a device with
// receive and read back with recv; outbound traffic goes through sys_sendto and is inspected in
// the shared list sent. Lengths rest on the 14-byte Ethernet header, which raw sockets count and
// cooked ones do not. A socket has to be hooked, by its creation protocol or by a bind, before a
// frame arrives, or that frame is not queued for it. Filters are small instruction vectors passed
// to attach.
constexpr ::classic_insn I(u16 code, u32 k = 0, u8 jt = 0, u8 jf = 0) { return ::classic_insn{code, jt, jf, k}; }

// A copy of two fields of the socket's internal state, taken at one moment. It does not follow
// later changes, so a test takes a new one after each device event.
struct packet_sock_state {
    u32 hooked;
    s32 bound_ifindex;
};

class SocketTest : public PacketTest {
protected:
    // Reaches past the system calls into the socket's private data, because the hook state has no
    // option to read it in these tests. The descriptor must be an open packet socket, since the
    // lookup result is dereferenced directly.
    static packet_sock_state state_of(int fd)
    {
        pkt_sock* po = pkt_sk(sock_of(fd)->sk);
        return {po->hooked, po->bound_ifindex};
    }
    // The lookup takes a reference on the file and it is dropped again before returning. The
    // pointer therefore stays usable just as long as the descriptor is open, and must not be kept
    // past a close. A failed lookup gives null.
    static socket* sock_of(int fd)
    {
        int err = 0;
        socket* s = sockfd_lookup(fd, &err);
        if (s)
            fput(s->file);
        return s;
    }
    // Builds a frame from a to b's own address, so b sees it as meant for this host. The length is
    // the payload plus 14: to_b(20) is 34 bytes for a raw socket and 20 for a cooked one.
    std::vector<u8> to_b(unsigned payload, u8 seed = 0, u16 type = ETH_P_TEST)
    {
        return eth_frame(b->dev_addr, a->dev_addr, type, payload, seed);
    }
    // The descriptor holds a 16-bit count and a pointer into the caller's vector, so the vector
    // must stay unchanged during the call and hold at most 65535 instructions. The system call's
    // result is returned as is, which lets tests check refusals.
    static long attach(int fd, std::vector<::classic_insn>& prog)
    {
        classic_prog_desc d{u16(prog.size()), prog.data()};
        return sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_CLASSIC_FILTER, reinterpret_cast<char*>(&d), sizeof(d));
    }
};

TEST_F(SocketTest, CreateRefusesOtherTypes)
{
    EXPECT_EQ(sys_socket(AF_PACKET, SOCK_STREAM, 0), -ESOCKTNOSUPPORT);
    EXPECT_EQ(sys_socket(AF_PACKET, 5, 0), -ESOCKTNOSUPPORT);
    for (int type : {SOCK_RAW, SOCK_DGRAM, SOCK_PACKET})
        EXPECT_GE(sock(type, 0), 0) << type;
}

TEST_F(SocketTest, BindErrors)
{
    int fd = sock(SOCK_RAW, 0);
    sockaddr_ll good = ll(b, ETH_P_TEST);
    sockaddr_ll wrong_family = good;
    wrong_family.sll_family = AF_UNIX;
    sockaddr_ll no_dev = ll(nullptr, ETH_P_TEST);
    no_dev.sll_ifindex = 999;
    // The length is a separate column so that 19 against 20 tests the length check with an
    // otherwise valid address. All rows use one socket in order, so the last row also shows that
    // three refused binds leave it bindable.
    struct {
        const char* what;
        sockaddr_ll addr;
        int len;
        long want;
    } cases[] = {
        {"short", good, 19, -EINVAL},
        {"family", wrong_family, 20, -EINVAL},
        {"unknown index", no_dev, 20, -ENODEV},
        {"good", good, 20, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(bind_to(fd, c.addr, c.len), c.want) << c.what;
}

TEST_F(SocketTest, ProtocolZeroReceivesNothingUntilBound)
{
    int fd = sock(SOCK_RAW, 0);
    receive(b, to_b(20));
    long r = 0;
    EXPECT_TRUE(recv(fd, nullptr, &r).empty());
    EXPECT_EQ(r, -EAGAIN);
    // The frame received before this bind was not stored for later: the single read that follows
    // returns the 34 bytes of the second frame.
    ASSERT_EQ(bind_to(fd, ll(b, ETH_P_TEST)), 0);
    receive(b, to_b(20));
    EXPECT_EQ(recv(fd).size(), 34u);
}

TEST_F(SocketTest, RawAndCookedReceiveWithAddress)
{
    int raw = sock(SOCK_RAW, ETH_P_TEST);
    int cooked = sock(SOCK_DGRAM, ETH_P_TEST);
    int other = sock(SOCK_RAW, ETH_P_OTHER);
    // The sockets above are left unbound, as a nonzero protocol at creation is enough to receive
    // from b. This one starts with protocol 0 and takes both protocol and device from the bind, so
    // it is not hooked to other devices in between.
    int on_a = sock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(on_a, ll(a, ETH_P_TEST)), 0);
    std::vector<u8> frame = to_b(40, 7);
    receive(b, frame);

    sockaddr_ll from{};
    std::vector<u8> got = recv(raw, &from);
    EXPECT_EQ(got, frame) << "raw: the whole frame, link-layer header included";
    std::vector<u8> payload(frame.begin() + 14, frame.end());
    sockaddr_ll cfrom{};
    EXPECT_EQ(recv(cooked, &cfrom), payload) << "cooked: from the network header";
    for (const sockaddr_ll* s : {&from, &cfrom}) {
        EXPECT_EQ(s->sll_family, AF_PACKET);
        EXPECT_EQ(s->sll_protocol, be(ETH_P_TEST));
        EXPECT_EQ(s->sll_ifindex, b->ifindex);
        EXPECT_EQ(s->sll_hatype, HWTYPE_ETHER);
        EXPECT_EQ(s->sll_pkttype, PKT_TYPE_HOST);
        EXPECT_EQ(s->sll_halen, 6);
        EXPECT_EQ(memcmp(s->sll_addr, a->dev_addr, 6), 0) << "the sender's address";
    }
    EXPECT_TRUE(recv(other).empty()) << "another protocol";
    EXPECT_TRUE(recv(on_a).empty()) << "another device";
}

TEST_F(SocketTest, LongHardwareAddressesAreCutToTheRecord)
{
    // A device whose header parse yields a 20-byte address: the address record holds 8.
    static const header_ops long_addr = [] {
        // Copying the Ethernet table changes parse alone and leaves the other operations working.
        // The result is static because the device keeps a pointer to it while the frame is
        // received and read.
        header_ops o = eth_header_ops;
        o.parse = [](const skbuff*, u8* haddr) {
            memset(haddr, 0xab, 20);
            return 20;
        };
        return o;
    }();
    b->header_ops = &long_addr;
    int fd = sock(SOCK_DGRAM, ETH_P_TEST);
    receive(b, to_b(10));
    sockaddr_ll from{};
    std::vector<u8> got = recv(fd, &from);
    // Put back only after the read, so the substitute parse is in place for both the queueing and
    // the reading of the frame.
    b->header_ops = &eth_header_ops;
    EXPECT_EQ(got.size(), 10u);
    EXPECT_EQ(from.sll_halen, 8);
    EXPECT_EQ(from.sll_addr[7], 0xab);
}

TEST_F(SocketTest, TruncatedReadReportsTheFrameLength)
{
    int fd = sock(SOCK_DGRAM, ETH_P_TEST);
    receive(b, to_b(100));
    long r = 0;
    // The frame is 114 bytes, but a cooked socket counts from the network header, so the whole
    // length is 100. The return value and the bytes copied differ here: 100 against the 30 that
    // fit.
    std::vector<u8> got = recv(fd, nullptr, &r, 30, MSG_TRUNC);
    EXPECT_EQ(r, 100) << "MSG_TRUNC returns the whole length";
    EXPECT_EQ(got.size(), 30u);
    // There is no MSG_DONTWAIT in this call and the one queued frame has been read, so the flag
    // must be refused before any waiting for data.
    EXPECT_EQ(sys_recvfrom(fd, nullptr, 0, MSG_OOB, nullptr, nullptr), -EINVAL);
}

TEST_F(SocketTest, ErrorQueueIsReadApart)
{
    int fd = sock(SOCK_RAW, ETH_P_TEST);
    long r = 0;
    EXPECT_TRUE(recv(fd, nullptr, &r, 64, MSG_ERRQUEUE).empty());
    EXPECT_EQ(r, -EAGAIN);
    skbuff* e = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(e, nullptr);
    memset(skb_put(e, 12), 0x7e, 12);
    // The buffer now belongs to the error queue, so the test does not free it. Its length is the
    // 12 bytes put, not the 64 allocated, and it differs from the 19-byte frame received next,
    // which tells the two queues apart.
    skb_queue_tail(&sock_of(fd)->sk->sk_error_queue, e);
    receive(b, to_b(5));
    std::vector<u8> got = recv(fd, nullptr, &r, 64, MSG_ERRQUEUE);
    EXPECT_EQ(got, std::vector<u8>(12, 0x7e));
    EXPECT_EQ(recv(fd).size(), 19u) << "the receive queue is untouched";
}

TEST_F(SocketTest, SendRawAndCooked)
{
    int raw = sock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(raw, ll(a, ETH_P_TEST)), 0);
    std::vector<u8> frame = eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, 30, 3);
    EXPECT_EQ(sys_sendto(raw, frame.data(), frame.size(), 0, nullptr, 0), long(frame.size()));
    ASSERT_EQ(sent.size(), 1u);
    // The bytes are copied out with skb_copy_bits rather than read through a data pointer, so the
    // comparison holds however the buffer is laid out.
    std::vector<u8> wire_bytes(sent[0]->len);
    ASSERT_EQ(skb_copy_bits(sent[0], 0, wire_bytes.data(), int(sent[0]->len)), 0);
    EXPECT_EQ(wire_bytes, frame);
    EXPECT_EQ(sent[0]->hdr.proto, be(ETH_P_TEST)) << "taken from the header";

    int cooked = sock(SOCK_DGRAM, 0);
    std::vector<u8> payload(25, 0x5a);
    // This socket is neither bound nor given a protocol, so the device, the protocol and the
    // destination all come from this address. The built frame is 14 + 25 = 39 bytes, with the
    // protocol in network order at bytes 12 and 13.
    sockaddr_ll to = ll(a, ETH_P_OTHER, b->dev_addr);
    EXPECT_EQ(sys_sendto(cooked, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              25);
    ASSERT_EQ(sent.size(), 2u);
    std::vector<u8> built(sent[1]->len);
    ASSERT_EQ(skb_copy_bits(sent[1], 0, built.data(), int(sent[1]->len)), 0);
    ASSERT_EQ(built.size(), 39u);
    EXPECT_EQ(memcmp(built.data(), b->dev_addr, 6), 0) << "destination from the address";
    EXPECT_EQ(memcmp(built.data() + 6, a->dev_addr, 6), 0);
    EXPECT_EQ(built[12], 0x88);
    EXPECT_EQ(built[13], 0xb6);

    // Across the wire, a cooked socket on the far side reads the payload back.
    int far = sock(SOCK_DGRAM, ETH_P_OTHER);
    ASSERT_EQ(bind_to(far, ll(b, ETH_P_OTHER)), 0);
    // The far socket has to be bound before this step to get the frame. The raw frame sent earlier
    // carries ETH_P_TEST, so it cannot be the one read here.
    wire(b);
    std::vector<u8> got = recv(far);
    EXPECT_EQ(got, payload);
}

TEST_F(SocketTest, DirectSendReachesTheDriver)
{
    int fd = sock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(fd, ll(a, ETH_P_TEST)), 0);
    int on = 1;
    ASSERT_EQ(setopt(fd, PKTOPT_DIRECT_SEND, on), 0);
    std::vector<u8> frame = eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, 30, 4);
    EXPECT_EQ(sys_sendto(fd, frame.data(), frame.size(), 0, nullptr, 0), long(frame.size()));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->len, frame.size());
    EXPECT_EQ(sent[0]->queue_index, 0);
}

TEST_F(SocketTest, SendErrors)
{
    int unbound = sock(SOCK_RAW, 0);
    std::vector<u8> frame = eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, 30);
    EXPECT_EQ(sys_sendto(unbound, frame.data(), frame.size(), 0, nullptr, 0), -ENXIO);
    sockaddr_ll to = ll(a, ETH_P_TEST);
    EXPECT_EQ(sys_sendto(unbound, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), 19), -EINVAL);
    EXPECT_EQ(sys_sendto(unbound, frame.data(), 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), -EINVAL)
        << "shorter than the minimum header";
    // One byte over the usual Ethernet payload of 1500, so the frame is 1515 bytes with its
    // header. The address is complete and names a device, which leaves the size as the reason for
    // the refusal.
    std::vector<u8> big = eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, 1501);
    EXPECT_EQ(sys_sendto(unbound, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), -EMSGSIZE);
    int cooked = sock(SOCK_DGRAM, 0);
    sockaddr_ll short_addr = ll(a, ETH_P_TEST, b->dev_addr);
    short_addr.sll_halen = 0;
    // With 6-byte device addresses the least length is 12 + 6 = 18, and 14 is passed. The 10 data
    // bytes are no problem in themselves, since a cooked send has no link-layer header in its
    // data.
    EXPECT_EQ(sys_sendto(cooked, frame.data(), 10, 0, reinterpret_cast<sockaddr*>(&short_addr), 14), -EINVAL)
        << "shorter than 12 + the device's address length";
    rtnl_lock();
    dev_close(a);
    rtnl_unlock();
    // The same arguments as a valid send, with the device closed under the rtnl lock just before,
    // so the device state alone decides the error.
    EXPECT_EQ(sys_sendto(unbound, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              -ENETDOWN);
    EXPECT_TRUE(sent.empty());
}

TEST_F(SocketTest, OutgoingFramesSeenByOtherSockets)
{
    int raw_tap = sock(SOCK_RAW, ETH_TYPE_ALL);
    int cooked_tap = sock(SOCK_DGRAM, ETH_TYPE_ALL);
    ASSERT_EQ(bind_to(raw_tap, ll(a, ETH_TYPE_ALL)), 0);
    ASSERT_EQ(bind_to(cooked_tap, ll(a, ETH_TYPE_ALL)), 0);
    int sender = sock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(sender, ll(a, ETH_P_TEST)), 0);
    std::vector<u8> frame = eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, 50, 9);
    ASSERT_EQ(sys_sendto(sender, frame.data(), frame.size(), 0, nullptr, 0), long(frame.size()));
    sockaddr_ll from{};
    EXPECT_EQ(recv(raw_tap, &from), frame);
    EXPECT_EQ(from.sll_pkttype, PKT_TYPE_OUTGOING);
    EXPECT_EQ(recv(cooked_tap).size(), 50u) << "a cooked socket gets an outgoing frame from its network header";
    EXPECT_TRUE(recv(sender).empty()) << "the sender does not see its own frame";
}

TEST_F(SocketTest, StatisticsCountAndClearDrops)
{
    int fd = sock(SOCK_RAW, ETH_P_TEST);
    // The request for one byte does not shut the socket off: of the five frames, which nobody
    // reads meanwhile, between one and four are dropped, so at least one is queued.
    int small = 1;
    ASSERT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), 4), 0);
    for (int i = 0; i < 5; i++)
        receive(b, to_b(1000, u8(i)));
    pkt_stats st{};
    int len = sizeof(st);
    ASSERT_EQ(getopt(fd, PKTOPT_STATS, &st, &len), 0);
    EXPECT_EQ(len, 8);
    // Dropped frames are included in this count, so it is 5 whatever the split between queued and
    // dropped.
    EXPECT_EQ(st.packets, 5u);
    EXPECT_GE(st.drops, 1u) << "the receive buffer filled up";
    EXPECT_LT(st.drops, 5u);
    ASSERT_EQ(getopt(fd, PKTOPT_STATS, &st, &len), 0);
    EXPECT_EQ(st.packets, 0u) << "reading clears";
    EXPECT_EQ(st.drops, 0u);
}

TEST_F(SocketTest, TypeMaskNeverAdmitsLoopback)
{
    int fd = sock(SOCK_RAW, ETH_P_TEST);
    int all = -1;
    ASSERT_EQ(setopt(fd, PKTOPT_RECV_TYPE_MASK, all), 0);
    int mask = 0, len = 4;
    ASSERT_EQ(getopt(fd, PKTOPT_RECV_TYPE_MASK, &mask, &len), 0);
    // All 32 bits were set and bit 5 comes back clear: 0xffffffff without 0x20 is 0xffffffdf.
    EXPECT_EQ(u32(mask), 0xffffffdfu);
    // The mask admits the packet types whose bit is set. The one bit set here is for frames
    // addressed to another host, so the frame to b's address is discarded and the one to a foreign
    // address passes.
    int host_only = 1 << PKT_TYPE_OTHERHOST;
    ASSERT_EQ(setopt(fd, PKTOPT_RECV_TYPE_MASK, host_only), 0);
    receive(b, to_b(10)) ;  // to b's own address: host
    EXPECT_TRUE(recv(fd).empty());
    u8 elsewhere[6] = {0x02, 1, 2, 3, 4, 5};
    receive(b, eth_frame(elsewhere, a->dev_addr, ETH_P_TEST, 10));
    EXPECT_EQ(recv(fd).size(), 24u);
}

TEST_F(SocketTest, GetnameReportsTheBinding)
{
    int fd = sock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(fd, ll(b, ETH_P_TEST)), 0);
    sockaddr_ll name{};
    int len = sizeof(name);
    ASSERT_EQ(sys_getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len), 0);
    // The length reported is the 12 fixed bytes plus the 6 of the device address, not the 20 bytes
    // of the structure passed in.
    EXPECT_EQ(len, 18);
    EXPECT_EQ(name.sll_ifindex, b->ifindex);
    EXPECT_EQ(name.sll_protocol, be(ETH_P_TEST));
    EXPECT_EQ(name.sll_halen, 6);
    EXPECT_EQ(memcmp(name.sll_addr, b->dev_addr, 6), 0);
    EXPECT_EQ(sys_getpeername(fd, reinterpret_cast<sockaddr*>(&name), &len), -EOPNOTSUPP);
}

TEST_F(SocketTest, MembershipsAreCountedAndUndoneOnClose)
{
    int fd = sock(SOCK_RAW, ETH_P_TEST);
    packet_membership_request mr{};
    mr.mr_ifindex = b->ifindex;
    mr.mr_type = PKT_MEMBERSHIP_PROMISC;
    const unsigned before = b->promiscuity;
    ASSERT_EQ(setopt(fd, PKTOPT_JOIN, mr), 0);
    ASSERT_EQ(setopt(fd, PKTOPT_JOIN, mr), 0);
    EXPECT_EQ(b->promiscuity, before + 1) << "one record with count 2";
    ASSERT_EQ(setopt(fd, PKTOPT_LEAVE, mr), 0);
    EXPECT_EQ(b->promiscuity, before + 1) << "one drop leaves it";
    EXPECT_EQ(setopt(fd, PKTOPT_JOIN, mr, 15), -EINVAL);
    packet_membership_request bad = mr;
    bad.mr_ifindex = 999;
    EXPECT_EQ(setopt(fd, PKTOPT_JOIN, bad), -ENODEV);
    bad = mr;
    // One more than the 6 bytes of the device's address; the request is otherwise the one accepted
    // above.
    bad.mr_alen = 7;
    EXPECT_EQ(setopt(fd, PKTOPT_JOIN, bad), -EINVAL);
    (void)sys_close(unsigned(fd));
    // The test's one descriptor was closed by hand just above, so the list must not keep it. Two
    // joins and one leave left a count of 1, which the close has to undo without a second leave.
    fds.clear();
    settle();
    EXPECT_EQ(b->promiscuity, before) << "release undoes the membership";
}

TEST_F(SocketTest, OptionArguments)
{
    int raw = sock(SOCK_RAW, 0);
    int cooked = sock(SOCK_DGRAM, 0);
    int one = 1, three = 3;
    // Value and length are separate columns, so a row can fail on either: 3 is out of range at
    // full length, while 1 is refused when 3 bytes are given. The direct-send row must succeed,
    // because its value is read back below.
    struct {
        int fd, level, opt;
        int* val;
        int len;
        long want;
    } cases[] = {
        {raw, SOL_SOCKET + 1, PKTOPT_AUX_INFO, &one, 4, -ENOPROTOOPT},
        {raw, SOL_PACKET, 99, &one, 4, -ENOPROTOOPT},
        {raw, SOL_PACKET, PKTOPT_RING_FORMAT, &three, 4, -EINVAL},
        {raw, SOL_PACKET, PKTOPT_RING_FORMAT, &one, 3, -EINVAL},
        {raw, SOL_PACKET, PKTOPT_NO_OUTGOING, &three, 4, -EINVAL},
        {cooked, SOL_PACKET, PKTOPT_VIRTUAL_NET_HEADER, &one, 4, -EINVAL},
        {raw, SOL_PACKET, PKTOPT_AUX_INFO, &one, 4, 0},
        {raw, SOL_PACKET, PKTOPT_DIRECT_SEND, &one, 4, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(sys_setsockopt(c.fd, c.level, c.opt, reinterpret_cast<char*>(c.val), c.len), c.want) << c.opt;
    int v = 0, len = 4;
    ASSERT_EQ(getopt(raw, PKTOPT_DIRECT_SEND, &v, &len), 0);
    EXPECT_EQ(v, 1);
    // The variable works both ways: it carries the format number in and the header size out. Both
    // it and the length are therefore set again before a later call relies on them.
    int ver = 2;
    len = 4;
    ASSERT_EQ(sys_getsockopt(raw, SOL_PACKET, PKTOPT_FRAME_HEADER_SIZE, reinterpret_cast<char*>(&ver), &len), 0);
    EXPECT_EQ(ver, 48);
    ver = 3;
    EXPECT_EQ(sys_getsockopt(raw, SOL_PACKET, PKTOPT_FRAME_HEADER_SIZE, reinterpret_cast<char*>(&ver), &len), -EINVAL);
    len = -1;
    EXPECT_EQ(getopt(raw, PKTOPT_RING_FORMAT, &v, &len), -EINVAL);
    len = 4;
    EXPECT_EQ(getopt(raw, PKTOPT_ROLLOVER_COUNTS, &v, &len), -EINVAL) << "no rollover state";
}

TEST_F(SocketTest, VirtualNetHeaderLeadsTheData)
{
    int fd = sock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(fd, ll(a, ETH_P_TEST)), 0);
    int on = 1;
    ASSERT_EQ(setopt(fd, PKTOPT_VIRTUAL_NET_HEADER, on), 0);
    std::vector<u8> frame = eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, 40);
    pkt_vnet_hdr vh{};
    vh.flags = PKT_VNET_NEEDS_CSUM;
    // The checksum starts right after the Ethernet header and its field lies 6 bytes further, at
    // 14 + 6 = 20. That is why bytes 20 and 21 are the ones examined below.
    vh.csum_start = 14;
    vh.csum_offset = 6;
    std::vector<u8> msg(sizeof(vh));
    memcpy(msg.data(), &vh, sizeof(vh));
    msg.insert(msg.end(), frame.begin(), frame.end());
    EXPECT_EQ(sys_sendto(fd, msg.data(), msg.size(), 0, nullptr, 0), long(msg.size()));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->len, frame.size()) << "the header is not part of the frame";
    // The device has no checksum offload: the core filled the field the header named, the
    // one's complement of the sum from csum_start on.
    std::vector<u8> out(sent[0]->len);
    ASSERT_EQ(skb_copy_bits(sent[0], 0, out.data(), int(out.size())), 0);
    u32 sum = 0;
    // Adds big-endian 16-bit words from the checksum start, with a zero for a missing last byte.
    // The field's own two bytes are included with the values they had when sent.
    for (size_t i = 14; i < frame.size(); i += 2)
        sum += u32(frame[i] << 8 | (i + 1 < frame.size() ? frame[i + 1] : 0));
    // Folding can carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, and then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(u16(out[20] << 8 | out[21]), u16(~sum));
    // With the two checksum bytes set back, comparing the whole frame shows that nothing else was
    // altered.
    out[20] = frame[20];
    out[21] = frame[21];
    EXPECT_EQ(out, frame);
    EXPECT_EQ(sys_sendto(fd, msg.data(), 9, 0, nullptr, 0), -EINVAL) << "shorter than the header";
    // Each refusal below changes one field and clears the previous one. Here the header length of
    // 100 exceeds the 54 bytes of frame that follow the 10-byte header.
    vh.flags = 0;
    vh.hdr_len = 100;
    memcpy(msg.data(), &vh, sizeof(vh));
    EXPECT_EQ(sys_sendto(fd, msg.data(), msg.size(), 0, nullptr, 0), -EINVAL) << "header length past the data";
    vh.hdr_len = 0;
    vh.gso_type = 3;
    memcpy(msg.data(), &vh, sizeof(vh));
    EXPECT_EQ(sys_sendto(fd, msg.data(), msg.size(), 0, nullptr, 0), -EINVAL) << "unknown segmentation type";

    int rx = sock(SOCK_RAW, ETH_P_TEST);
    ASSERT_EQ(setopt(rx, PKTOPT_VIRTUAL_NET_HEADER, on), 0);
    receive(b, to_b(20));
    std::vector<u8> got = recv(rx);
    ASSERT_EQ(got.size(), 10u + 34u) << "the header, then the frame";
    EXPECT_EQ(got[0], 0) << "no checksum asked for";
    EXPECT_EQ(got[10 + 12], 0x88);
}

TEST_F(SocketTest, DeviceDownUnhooksAndUpRehooks)
{
    int fd = sock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(fd, ll(b, ETH_P_TEST)), 0);
    packet_sock_state st = state_of(fd);
    EXPECT_EQ(st.hooked, 1u);
    rtnl_lock();
    dev_close(b);
    rtnl_unlock();
    EXPECT_EQ(state_of(fd).hooked, 0u);
    int err = 0, len = 4;
    // Reading SO_ERROR hands over the pending error and clears it, so a later read does not report
    // this event again.
    ASSERT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len), 0);
    EXPECT_EQ(err, ENETDOWN) << "the socket is told";
    up(b);
    EXPECT_EQ(state_of(fd).hooked, 1u);
    receive(b, to_b(10));
    EXPECT_EQ(recv(fd).size(), 24u) << "receiving again";
    // Binding to a device that is down reports it at once and stays unhooked.
    int other = sock(SOCK_RAW, 0);
    rtnl_lock();
    dev_close(a);
    rtnl_unlock();
    // The bind itself succeeds on a closed device; the failure shows in the unhooked state and in
    // SO_ERROR, not in the return value.
    EXPECT_EQ(bind_to(other, ll(a, ETH_P_TEST)), 0);
    EXPECT_EQ(state_of(other).hooked, 0u);
    len = 4;
    ASSERT_EQ(sys_getsockopt(other, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len), 0);
    EXPECT_EQ(err, ENETDOWN);
    // Unregistering the bound device leaves the socket bound to index -1.
    drop(a);
    a = nullptr;
    // The index becomes -1 and not 0, because 0 stands for any device in a packet address.
    EXPECT_EQ(state_of(other).bound_ifindex, -1);
    sockaddr_ll name{};
    len = sizeof(name);
    ASSERT_EQ(sys_getsockname(other, reinterpret_cast<sockaddr*>(&name), &len), 0);
    EXPECT_EQ(name.sll_ifindex, -1);
}

TEST_F(SocketTest, DeviceNameSockets)
{
    int fd = sock(SOCK_PACKET, ETH_P_TEST);
    // Two family bytes, left zero, then 14 bytes for the name. The zero fill terminates the name,
    // and the full 16 bytes must be passed.
    u8 bind_addr[16] = {};
    memcpy(bind_addr + 2, b->name, strlen(b->name));
    EXPECT_EQ(sys_bind(fd, reinterpret_cast<sockaddr*>(bind_addr), 15), -EINVAL);
    ASSERT_EQ(sys_bind(fd, reinterpret_cast<sockaddr*>(bind_addr), 16), 0);
    std::vector<u8> frame = to_b(30);
    receive(b, frame);
    std::vector<u8> buf(256);
    sockaddr_pkt from{};
    int flen = sizeof(from);
    long n = sys_recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    ASSERT_EQ(n, long(frame.size())) << "with the link-layer header";
    EXPECT_EQ(flen, 18);
    EXPECT_EQ(from.spkt_family, HWTYPE_ETHER) << "the device's hardware type";
    EXPECT_STREQ(reinterpret_cast<char*>(from.spkt_device), b->name);
    EXPECT_EQ(from.spkt_protocol, be(ETH_P_TEST));
    u8 name[16];
    int len = sizeof(name);
    ASSERT_EQ(sys_getsockname(fd, reinterpret_cast<sockaddr*>(name), &len), 0);
    EXPECT_EQ(len, 16);
    EXPECT_STREQ(reinterpret_cast<char*>(name + 2), b->name);

    sockaddr_pkt to{};
    memcpy(to.spkt_device, a->name, strlen(a->name));
    to.spkt_protocol = be(ETH_P_TEST);
    // The socket is bound to b, yet a send without an address is refused: the device is taken from
    // the address. The next send names a and leaves through a despite the binding.
    EXPECT_EQ(sys_sendto(fd, frame.data(), frame.size(), 0, nullptr, 0), -ENOTCONN);
    EXPECT_EQ(sys_sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              long(frame.size()));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->len, frame.size());
    EXPECT_EQ(sent[0]->hdr.proto, be(ETH_P_TEST));
    sockaddr_pkt nodev{};
    memcpy(nodev.spkt_device, "nosuch", 6);
    EXPECT_EQ(sys_sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&nodev), sizeof(nodev)),
              -ENODEV);
}

TEST_F(SocketTest, ReadableBytesIoctl)
{
    int fd = sock(SOCK_DGRAM, ETH_P_TEST);
    // Starts at -1 so that the 0 expected for an empty queue must have been written by the call.
    int n = -1;
    ASSERT_EQ(sys_ioctl(unsigned(fd), 0x4004667f, reinterpret_cast<unsigned long>(&n)), 0);
    EXPECT_EQ(n, 0);
    receive(b, to_b(33));
    receive(b, to_b(70));
    ASSERT_EQ(sys_ioctl(unsigned(fd), 0x4004667f, reinterpret_cast<unsigned long>(&n)), 0);
    EXPECT_EQ(n, 33) << "the first frame's length";
}

// ---- socket filters ----

TEST_F(SocketTest, FilterTrimsAndDropsOnReceive)
{
    int fd = sock(SOCK_RAW, ETH_P_TEST);
    std::vector<::classic_insn> keep10 = {I(CL_RET_K, 10)};
    ASSERT_EQ(attach(fd, keep10), 0);
    int aux = 1;
    ASSERT_EQ(setopt(fd, PKTOPT_AUX_INFO, aux), 0);
    receive(b, to_b(100));
    // The auxiliary data still tells the frame's whole length.
    u8 data[200];
    alignas(8) u8 control[64] = {};
    iovec iov = {data, sizeof(data)};
    user_msg_header mh{};
    mh.iov = &iov;
    mh.iov_len = 1;
    mh.control = control;
    mh.control_len = sizeof(control);
    ASSERT_EQ(sys_recvmsg(fd, &mh, MSG_DONTWAIT), 10) << "the filter's result is the captured length";
    // Exactly one control message is expected, its header and padding included, so the auxiliary
    // data can be read at the start of the buffer.
    ASSERT_EQ(mh.control_len, unsigned(CMSG_SPACE_FOR(sizeof(pkt_auxdata))));
    user_cmsg_header ch;
    memcpy(&ch, control, sizeof(ch));
    EXPECT_EQ(ch.level, SOL_PACKET);
    EXPECT_EQ(ch.type, PKT_AUXDATA_TYPE);
    EXPECT_EQ(ch.len, CMSG_HEADER_LEN + sizeof(pkt_auxdata));
    pkt_auxdata ad;
    memcpy(&ad, control + CMSG_HEADER_LEN, sizeof(ad));
    EXPECT_EQ(ad.frame_len, 114u);
    EXPECT_EQ(ad.snap_len, 10u);
    EXPECT_EQ(ad.net_off, 14) << "a raw socket's data starts at the link-layer header";
    EXPECT_EQ(ad.status & FRAME_USER, FRAME_USER);
    std::vector<::classic_insn> drop = {I(CL_RET_K, 0)};
    ASSERT_EQ(attach(fd, drop), 0) << "replacing";
    receive(b, to_b(100));
    EXPECT_TRUE(recv(fd).empty());
    std::vector<::classic_insn> all = {I(CL_RET_K, 0xffffffff)};
    ASSERT_EQ(attach(fd, all), 0);
    receive(b, to_b(100));
    EXPECT_EQ(recv(fd).size(), 114u) << "a result past the frame keeps it whole";
}

TEST_F(SocketTest, FilterAttachDetachLock)
{
    int fd = sock(SOCK_RAW, ETH_P_TEST);
    // The type is qualified because the fixture's sock() function hides the plain name inside a
    // test body.
    varnu::sock* sk = sock_of(fd)->sk;
    int zero = 0;
    std::vector<::classic_insn> prog = {I(CL_LD_IMM, 1), I(CL_RET_A)};
    std::vector<::classic_insn> bad = {I(CL_LD_IMM, 1)};  // no return at the end
    std::vector<::classic_insn> none;
    EXPECT_EQ(attach(fd, bad), -EINVAL);
    EXPECT_EQ(attach(fd, none), -EINVAL) << "count 0";
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0) << "refusals leave no charge";
    ASSERT_EQ(attach(fd, prog), 0);
    EXPECT_GT(atomic_read(&sk->sk_omem_alloc), 0);
    // Read back: length 0 asks for the count, then the instructions.
    ::classic_insn back[4] = {};
    int len = 0;
    ASSERT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_ATTACH_CLASSIC_FILTER, reinterpret_cast<char*>(back), &len), 0);
    EXPECT_EQ(len, 2);
    // The length counts instructions, not bytes. Room for 1 of the 2 is refused rather than filled
    // with part of the program, while room for 4 succeeds and reports 2.
    len = 1;
    EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_ATTACH_CLASSIC_FILTER, reinterpret_cast<char*>(back), &len), -EINVAL);
    len = 4;
    ASSERT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_ATTACH_CLASSIC_FILTER, reinterpret_cast<char*>(back), &len), 0);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(back[0].code, CL_LD_IMM);
    EXPECT_EQ(back[1].code, CL_RET_A);
    EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_DETACH_PROGRAM, reinterpret_cast<char*>(&zero), 4), 0);
    EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_DETACH_PROGRAM, reinterpret_cast<char*>(&zero), 4), -ENOENT);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    ASSERT_EQ(attach(fd, prog), 0);
    int on = 1, off = 0;
    // The lock goes one way: setting it again is accepted, clearing it is not, and from here on
    // both attach and detach are refused.
    ASSERT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_LOCK_PROGRAM, reinterpret_cast<char*>(&on), 4), 0);
    EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_LOCK_PROGRAM, reinterpret_cast<char*>(&off), 4), -EPERM);
    EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_LOCK_PROGRAM, reinterpret_cast<char*>(&on), 4), 0);
    EXPECT_EQ(attach(fd, prog), -EPERM);
    EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_DETACH_PROGRAM, reinterpret_cast<char*>(&zero), 4), -EPERM);
    classic_prog_desc d{1, prog.data()};
    // The socket is still locked, so -EINVAL instead of -EPERM shows that the length is checked
    // before the lock.
    EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_CLASSIC_FILTER, reinterpret_cast<char*>(&d), 4), -EINVAL)
        << "the descriptor's exact length";
}

TEST_F(SocketTest, FilterChargeLimit)
{
    // The charge is (converted count + 5) * 8 against optmem_max 10240, and the sum must stay
    // strictly below it: a program charged 10232 bytes fits an empty socket, 10240 does not.
    int fd = sock(SOCK_RAW, ETH_P_TEST);
    // Makes n loads with the last replaced by a return, since a program must end in one. n must be
    // at least 1, because back() needs an element.
    auto prog_of = [](unsigned n) {
        std::vector<::classic_insn> p(n, I(CL_LD_IMM, 0));
        p.back() = I(CL_RET_K, 1);
        return p;
    };
    // Null output asks the conversion for the resulting count without storing instructions.
    auto converted = [](std::vector<::classic_insn>& p) {
        unsigned out = 0;
        EXPECT_EQ(classic_prog_convert(p.data(), unsigned(p.size()), nullptr, &out, nullptr), 0);
        return out;
    };
    std::vector<::classic_insn> probe = prog_of(1000);
    const unsigned growth = converted(probe) - 1000;  // the fixed part the conversion adds
    // Taking the fixed growth off makes the converted count 1274, charged (1274 + 5) * 8 = 10232;
    // one instruction more gives 1280 * 8 = 10240. The assertions below confirm that the
    // conversion grows one for one at these sizes.
    std::vector<::classic_insn> fits = prog_of(1274 - growth);
    std::vector<::classic_insn> too_big = prog_of(1275 - growth);
    ASSERT_EQ(filter_prog_size(converted(fits)), 10232u);
    ASSERT_EQ(filter_prog_size(converted(too_big)), 10240u);
    EXPECT_EQ(attach(fd, too_big), -ENOMEM);
    EXPECT_EQ(attach(fd, fits), 0);
    // Replacing needs room for both programs at once, 10232 + 10232 = 20464, so a filter this
    // large has to be detached before another of its size can be attached.
    EXPECT_EQ(attach(fd, fits), -ENOMEM) << "the old filter is still charged while the new one is";
}

}  // namespace
}  // namespace varnu::packettest
