// Receive control messages, send control messages and the error queue.
#include "inet_fixture.h"

namespace inettest {
namespace {

using Cmsg = Fixture;

// A received UDP-like packet as a socket gets it: network header at the IPv4 header, data at
// the transport header, the route borrowed.
skbuff* delivered_packet(Fixture& f, const bytes& payload, u8 ttl, u8 tos, const bytes& options = {})
{
    bytes p = ipouttest::ipv4_packet(addr(10, 0, 0, 2), addr(10, 0, 0, 1), IPPROTO_UDP, ttl, false, payload, tos);
    if (!options.empty()) {
        // Rebuild with the options in the header.
        bytes withopt(20 + options.size() + payload.size());
        memcpy(withopt.data(), p.data(), 20);
        withopt[0] = u8(0x40 | ((20 + options.size()) / 4));
        // Example: 4 option bytes and 8 of payload give a 24-byte header, so the first byte is
        // 0x46 and the total length 32. The options must be a multiple of 4 long, because the
        // header length counts words.
        put_unaligned_be16(u16(withopt.size()), &withopt[2]);
        memcpy(&withopt[20], options.data(), options.size());
        memcpy(&withopt[20 + options.size()], payload.data(), payload.size());
        // The checksum covers the new length and the options, so it is cleared and computed again
        // once they are in place.
        withopt[10] = withopt[11] = 0;
        ip_send_check(withopt.data());
        p = withopt;
    }
    skbuff* skb = f.delivered(p, &f.local_in.rt);
    ipv4_cb(skb)->iif = f.dev->ifindex;  // as the receive path leaves it
    return skb;
}

TEST_F(Cmsg, ReceiveMessagesInBitOrder)
{
    socket* so = dgram();
    for (int opt : {IP_PKTINFO, IP_RECVTTL, IP_RECVTOS, IP_RECVORIGDSTADDR})
        ASSERT_EQ(setint(so, opt, 1), 0);
    // Source port 0x1234, destination port 0x0035 (53), length 12 for the 8-byte header and
    // "abcd", and no checksum.
    const bytes udp = {0x12, 0x34, 0x00, 0x35, 0, 12, 0, 0, 'a', 'b', 'c', 'd'};
    skbuff* skb = delivered_packet(*this, udp, 42, 0x28);
    // This has to come before the receive call: it keeps the arrival interface and local address
    // with the packet, and the IP_PKTINFO message is built from them after the route is gone.
    ip_prepare_pktinfo(so->sk, skb);
    EXPECT_EQ(skb_dst(skb), nullptr) << "the route is dropped once the information is kept";

    kmsg m;
    ip_cmsg_recv_offset(&m.m, so->sk, skb, 0, 0);
    auto c = m.cmsgs();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].type, IP_PKTINFO);
    // Three 4-byte fields: the interface, the local address and the header's destination. The last
    // two agree here because the packet was sent to our own unicast address.
    ASSERT_EQ(c[0].data.size(), 12u);
    s32 ifindex;
    u32 local_addr, daddr;
    memcpy(&ifindex, &c[0].data[0], 4);
    memcpy(&local_addr, &c[0].data[4], 4);
    memcpy(&daddr, &c[0].data[8], 4);
    EXPECT_EQ(ifindex, dev->ifindex);
    EXPECT_EQ(local_addr, addr(10, 0, 0, 1));
    EXPECT_EQ(daddr, addr(10, 0, 0, 1));
    EXPECT_EQ(c[1].type, IP_TTL);
    // The TTL is delivered as a 4-byte int, the TOS below as a single byte.
    ASSERT_EQ(c[1].data.size(), 4u);
    int ttl;
    memcpy(&ttl, c[1].data.data(), 4);
    EXPECT_EQ(ttl, 42);
    EXPECT_EQ(c[2].type, IP_TOS);
    EXPECT_EQ(c[2].data, bytes{0x28});
    EXPECT_EQ(c[3].type, IP_ORIGDSTADDR);
    ASSERT_EQ(c[3].data.size(), 16u);
    sockaddr_in orig;
    memcpy(&orig, c[3].data.data(), 16);
    EXPECT_EQ(orig.sin_family, AF_INET);
    EXPECT_EQ(orig.sin_addr.s_addr, addr(10, 0, 0, 1));
    EXPECT_EQ(orig.sin_port, cpu_to_be16(0x35)) << "the destination port, the second word";
    for (const auto& x : c)
        EXPECT_EQ(x.level, IPPROTO_IP);
    kfree_skb(skb);
}

TEST_F(Cmsg, PacketInfoIsKeptOnlyWhenWanted)
{
    // The call and the receive path's in-line form alike: a socket that asked gets the arrival
    // interface and local address, one that did not an empty record (it may ask before it
    // reads); either way the route is dropped before the datagram is queued.
    struct info_case {
        const char* name;
        bool wanted;
        bool in_line;
    };
    // The fourth combination, wanted through the call, is what ReceiveMessagesInBitOrder goes
    // through.
    const info_case cases[] = {
        {"not wanted, the call", false, false},
        {"not wanted, in line", false, true},
        {"wanted, in line", true, true},
    };
    for (const info_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new socket, so an option set in one cannot carry over to the next.
        socket* so = dgram();
        if (c.wanted)
            ASSERT_EQ(setint(so, IP_PKTINFO, 1), 0);
        skbuff* skb = delivered_packet(*this, bytes(8, 0), 64, 0);
        if (c.in_line)
            ip_prepare_pktinfo_inline(so->sk, skb);
        else
            ip_prepare_pktinfo(so->sk, skb);
        EXPECT_EQ(skb_dst(skb), nullptr) << "the route is dropped";
        s32 ifindex;
        u32 specific_dst;
        // The record is read straight from the packet's control area: the interface index in the
        // first 4 bytes, the local address in the next 4.
        memcpy(&ifindex, skb->control, 4);
        memcpy(&specific_dst, skb->control + 4, 4);
        EXPECT_EQ(ifindex, c.wanted ? dev->ifindex : 0);
        EXPECT_EQ(specific_dst, c.wanted ? addr(10, 0, 0, 1) : 0u);
        kfree_skb(skb);
    }
}

TEST_F(Cmsg, ReceivedOptionsAndChecksum)
{
    socket* so = dgram();
    ASSERT_EQ(setint(so, IP_RECVOPTS, 1), 0);
    ASSERT_EQ(setint(so, IP_CHECKSUM, 1), 0);
    // Three no-ops and the end marker fill exactly one header word.
    const bytes opts = {IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_END};
    skbuff* skb = delivered_packet(*this, bytes(8, 1), 64, 0, opts);
    // delivered_packet writes the options into the header but does not set this length, so the
    // test fills it in as option parsing would.
    ipv4_cb(skb)->opt.optlen = 4;
    // CSUM_COMPLETE says that csum holds a sum over the packet's data. The value is arbitrary, and
    // with no bytes to take off it has to arrive unchanged.
    skb->hdr.ip_summed = CSUM_COMPLETE;
    skb->hdr.csum = 0x12345678;
    kmsg m;
    ip_cmsg_recv_offset(&m.m, so->sk, skb, 0, 0);
    auto c = m.cmsgs();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].type, IP_RECVOPTS);
    EXPECT_EQ(c[0].data, opts);
    EXPECT_EQ(c[1].type, IP_CHECKSUM);
    ASSERT_EQ(c[1].data.size(), 4u);
    u32 sum;
    memcpy(&sum, c[1].data.data(), 4);
    EXPECT_EQ(sum, 0x12345678u);

    // The bytes past the first tlen of the transport data come off the sum.
    kmsg m2;
    ip_cmsg_recv_offset(&m2.m, so->sk, skb, 4, 4);
    auto c2 = m2.cmsgs();
    ASSERT_EQ(c2.size(), 2u);
    memcpy(&sum, c2[1].data.data(), 4);
    const u8 ones[4] = {1, 1, 1, 1};
    // The payload is eight bytes of 1: the first 4 stay in the sum and the last 4 are taken off.
    // Adding those back must give the original. Both sides are folded to 16 bits because equal
    // one's complement sums can differ in their 32-bit form.
    EXPECT_EQ(csum_fold(csum_add(sum, csum_partial(ones, 4, 0))), csum_fold(0x12345678u));
    kfree_skb(skb);
}

// Builds a control buffer message by message: a 12-byte header of length, level and type, then the
// data, padded to 4 bytes. parse only lends the buffer to the parser, so one buffer can be parsed
// several times.
struct send_cmsg {
    bytes buf;
    void add(int level, int type, const bytes& data, int len_override = -1)
    {
        size_t at = buf.size();
        // An override changes only the length written in the header. The data is still laid out in
        // full, so a test can make the two disagree.
        unsigned len = len_override >= 0 ? unsigned(len_override) : unsigned(12 + data.size());
        // One byte of data gives a length of 13, but 16 bytes are taken so that the next header
        // starts on a 4-byte boundary.
        buf.resize(at + ((12 + data.size() + 3) & ~size_t(3)));
        user_cmsg_header h = {len, level, type};
        memcpy(&buf[at], &h, 12);
        memcpy(&buf[at + 12], data.data(), data.size());
    }
    int parse(sock* sk, ip_tx_params* p, bool allow_ipv6 = false)
    {
        msg_header m{};
        m.msg_control = buf.data();
        m.msg_controllen = buf.size();
        return ip_parse_send_cmsgs(sk, &m, p, allow_ipv6);
    }
};

// Copies the int just as it lies in memory.
bytes le_int(int v)
{
    bytes b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

TEST_F(Cmsg, SendMessagesFillTheParameters)
{
    socket* so = dgram();
    send_cmsg c;
    struct {
        s32 ifindex;
        u32 local_addr, addr;
    } info = {dev->ifindex, addr(10, 0, 0, 1), 0};
    c.add(IPPROTO_IP, IP_PKTINFO, bytes(reinterpret_cast<u8*>(&info), reinterpret_cast<u8*>(&info) + 12));
    c.add(IPPROTO_IP, IP_TTL, le_int(9));
    c.add(IPPROTO_IP, IP_TOS, bytes{0x10});
    c.add(99, 1, bytes{1, 2, 3, 4});  // other levels are skipped
    ip_tx_params p{};
    // Starts at -1, outside the range of a TOS byte, so the 0x10 below must come from the message.
    p.tos = -1;
    ASSERT_EQ(c.parse(so->sk, &p), 0);
    EXPECT_EQ(p.out_ifindex, dev->ifindex);
    EXPECT_EQ(p.opt_addr, addr(10, 0, 0, 1));
    EXPECT_EQ(p.ttl, 9);
    EXPECT_EQ(p.tos, 0x10);
    // The priority follows from the TOS: 0x10 & 0x1E is 0x10, and shifted right by one it picks
    // entry 8 of the table.
    EXPECT_EQ(p.priority, ip_tos2prio[(0x10 & 0x1E) >> 1]);

    // An IPv4-mapped IPv6 packet info, when allowed.
    send_cmsg v6;
    // A 16-byte address and a 4-byte interface index. The mapped form is ten zero bytes, two of
    // 0xff and then the IPv4 address.
    bytes in6(20, 0);
    in6[10] = in6[11] = 0xff;
    u32 a = addr(10, 0, 0, 1);
    memcpy(&in6[12], &a, 4);
    s32 idx = dev->ifindex;
    memcpy(&in6[16], &idx, 4);
    v6.add(IPPROTO_IPV6, 50, in6);
    ip_tx_params q{};
    ASSERT_EQ(v6.parse(so->sk, &q, true), 0);
    EXPECT_EQ(q.out_ifindex, dev->ifindex);
    EXPECT_EQ(q.opt_addr, a);
    // One cleared 0xff byte is enough to make this an ordinary IPv6 address. The same buffer then
    // fails or passes depending only on whether IPv6 messages are allowed.
    in6[10] = 0;
    send_cmsg v6bad;
    v6bad.add(IPPROTO_IPV6, 50, in6);
    EXPECT_EQ(v6bad.parse(so->sk, &q, true), -EINVAL) << "not IPv4-mapped";
    EXPECT_EQ(v6bad.parse(so->sk, &q, false), 0) << "skipped when not allowed";
}

TEST_F(Cmsg, SendMessageErrors)
{
    socket* so = dgram();
    // Each row has one defect. The TTL values 0 and 256 lie just outside 1 to 255. The last two
    // rows carry proper data and lie only in the header: the buffer is 16 bytes, its length field
    // says 11 or 40.
    struct row {
        const char* what;
        int type;
        bytes data;
        int len;  // -1: header and data
    } rows[] = {
        {"packet info of 20 bytes total", IP_PKTINFO, bytes(8, 0), -1},
        {"TTL 0", IP_TTL, le_int(0), -1},
        {"TTL 256", IP_TTL, le_int(256), -1},
        {"TTL of one byte", IP_TTL, bytes{5}, -1},
        {"TOS of two bytes", IP_TOS, bytes{1, 2}, -1},
        {"TOS 256", IP_TOS, le_int(256), -1},
        {"an unknown type", 77, le_int(1), -1},
        {"a header shorter than 12", IP_TTL, le_int(1), 11},
        {"a length past the buffer", IP_TTL, le_int(1), 40},
    };
    for (const row& r : rows) {
        send_cmsg c;
        c.add(IPPROTO_IP, r.type, r.data, r.len);
        ip_tx_params p{};
        EXPECT_EQ(c.parse(so->sk, &p), -EINVAL) << r.what;
    }
    send_cmsg tiny;
    // With 11 bytes there is no room for a header, so parsing succeeds with no messages. A
    // complete header that claims a length of 11 is an error instead.
    tiny.buf = bytes(11, 0);
    ip_tx_params p{};
    EXPECT_EQ(tiny.parse(so->sk, &p), 0) << "a buffer shorter than a header holds nothing";
}

TEST_F(Cmsg, ReplyOptionsBecomeTheParametersOptions)
{
    socket* so = dgram();
    send_cmsg c;
    // A no-op, the end marker and two bytes of padding give the option length of 4 checked below.
    c.add(IPPROTO_IP, IP_RETOPTS, bytes{IPOPT_NOOP, IPOPT_END, 0, 0});
    ip_tx_params p{};
    ASSERT_EQ(c.parse(so->sk, &p), 0);
    ASSERT_NE(p.options, nullptr);
    EXPECT_EQ(p.options->optlen, 4);
    // Parsing allocated the options and the caller owns them. p.options points at the opt member
    // inside the holder, so the holder's address has to be worked out before it can be freed.
    ip_options_holder_free(container_of(p.options, &ipv4_options_holder::opt));
    rcu_barrier();
}

using ErrorQueue = Fixture;

TEST_F(ErrorQueue, LocalErrorReadBackWithItsAddress)
{
    socket* so = dgram();
    // Without IP_RECVERR the error is dropped without a trace. The same call is repeated once the
    // option is on.
    ip_queue_local_error(so->sk, EMSGSIZE, addr(10, 0, 0, 2), cpu_to_be16(9), 1400);
    EXPECT_EQ(so->sk->sk_error_queue.qlen, 0u) << "only sockets that asked for errors get them";
    ASSERT_EQ(setint(so, IP_RECVERR, 1), 0);
    ip_queue_local_error(so->sk, EMSGSIZE, addr(10, 0, 0, 2), cpu_to_be16(9), 1400);
    ASSERT_EQ(so->sk->sk_error_queue.qlen, 1u);

    kmsg m;
    int alen = 0;
    ASSERT_EQ(inet_recv_error_queue(so->sk, &m.m, 100, &alen), 0) << "no data";
    EXPECT_EQ(alen, 16);
    EXPECT_EQ(m.name.sin_family, AF_INET);
    EXPECT_EQ(m.name.sin_addr.s_addr, addr(10, 0, 0, 2));
    EXPECT_EQ(m.name.sin_port, cpu_to_be16(9));
    EXPECT_TRUE(m.m.msg_flags & MSG_ERRQUEUE);
    auto c = m.cmsgs();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].level, IPPROTO_IP);
    EXPECT_EQ(c[0].type, IP_RECVERR);
    // 16 bytes of error information and a 16-byte socket address for the offender.
    ASSERT_EQ(c[0].data.size(), 32u);
    sock_error_info ee;
    memcpy(&ee, c[0].data.data(), sizeof(ee));
    EXPECT_EQ(ee.err_errno, unsigned(EMSGSIZE));
    EXPECT_EQ(ee.err_origin, EXTERR_ORIGIN_LOCAL);
    EXPECT_EQ(ee.err_info, 1400u);
    EXPECT_EQ(bytes(c[0].data.begin() + 16, c[0].data.end()), bytes(16, 0)) << "no offender for local errors";

    kmsg empty;
    // The first read took the entry off the queue, so nothing is left.
    EXPECT_EQ(inet_recv_error_queue(so->sk, &empty.m, 100, &alen), -EAGAIN);
}

TEST_F(ErrorQueue, IcmpErrorCarriesTypeCodeOffenderAndQuotedDestination)
{
    socket* so = dgram();
    ASSERT_EQ(setint(so, IP_RECVERR, 1), 0);
    // Port unreachable from 10.0.0.2 about our datagram 10.0.0.1:40000 -> 10.0.0.2:53.
    const bytes udp = {0x9c, 0x40, 0x00, 0x35, 0, 12, 0, 0, 'p', 'i', 'n', 'g'};
    const bytes quoted = ipouttest::ipv4_packet(addr(10, 0, 0, 1), addr(10, 0, 0, 2), IPPROTO_UDP, 64, false, udp);
    const bytes icmp = ipouttest::icmp_message(3, 3, 0, quoted);
    const bytes outer = ipouttest::ipv4_packet(addr(10, 0, 0, 2), addr(10, 0, 0, 1), IPPROTO_ICMP, 64, false, icmp);
    skbuff* skb = delivered(outer, &local_in.rt);
    // The packet's data starts at the ICMP header here, so the payload "ping" begins 36 bytes in.
    u8* payload = skb->data + 8 + 20 + 8;  // past the ICMP, quoted IPv4 and UDP headers
    ip_queue_icmp_error(so->sk, skb, ECONNREFUSED, cpu_to_be16(53), 0, payload);
    // The caller keeps its own reference and drops it before the read, so the queued entry must
    // not depend on it.
    kfree_skb(skb);
    ASSERT_EQ(so->sk->sk_error_queue.qlen, 1u);

    // Switched on after the error was queued: the options that count are those set at the time of
    // reading.
    ASSERT_EQ(setint(so, IP_RECVTTL, 1), 0);
    kmsg m;
    int alen = 0;
    // Four bytes of payload are queued and the reader has room for two, so it gets two and
    // MSG_TRUNC.
    ASSERT_EQ(inet_recv_error_queue(so->sk, &m.m, 2, &alen), 2) << "the payload, truncated";
    EXPECT_TRUE(m.m.msg_flags & MSG_TRUNC);
    EXPECT_EQ(bytes(m.data, m.data + 2), (bytes{'p', 'i'}));
    EXPECT_EQ(m.name.sin_addr.s_addr, addr(10, 0, 0, 2)) << "the quoted destination";
    EXPECT_EQ(m.name.sin_port, cpu_to_be16(53));
    auto c = m.cmsgs();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].type, IP_TTL) << "the entry's own receive messages come first";
    EXPECT_EQ(c[1].type, IP_RECVERR);
    sock_error_info ee;
    memcpy(&ee, c[1].data.data(), sizeof(ee));
    EXPECT_EQ(ee.err_errno, unsigned(ECONNREFUSED));
    EXPECT_EQ(ee.err_origin, EXTERR_ORIGIN_ICMP);
    EXPECT_EQ(ee.err_type, 3);
    EXPECT_EQ(ee.err_code, 3);
    sockaddr_in offender;
    // The offender follows the 16 bytes of error information. It equals the address in the name
    // because the destination host itself sent the ICMP message.
    memcpy(&offender, c[1].data.data() + 16, 16);
    EXPECT_EQ(offender.sin_family, AF_INET);
    EXPECT_EQ(offender.sin_addr.s_addr, addr(10, 0, 0, 2)) << "the sender of the ICMP message";
}

TEST_F(ErrorQueue, PayloadOutsideThePacketQueuesNothing)
{
    socket* so = dgram();
    ASSERT_EQ(setint(so, IP_RECVERR, 1), 0);
    const bytes icmp = ipouttest::icmp_message(3, 3, 0, bytes(28, 0));
    const bytes outer = ipouttest::ipv4_packet(addr(10, 0, 0, 2), addr(10, 0, 0, 1), IPPROTO_ICMP, 64, false, icmp);
    skbuff* skb = delivered(outer, &local_in.rt);
    // One pointer lies a byte past the end of the packet, the other a byte before its start.
    // IP_RECVERR is on, so the empty queue can only come from the range check.
    ip_queue_icmp_error(so->sk, skb, ECONNREFUSED, 0, 0, skb->data + skb->len + 1);
    ip_queue_icmp_error(so->sk, skb, ECONNREFUSED, 0, 0, skb->data - 1);
    EXPECT_EQ(so->sk->sk_error_queue.qlen, 0u);
    kfree_skb(skb);
}

TEST_F(ErrorQueue, CutShortQuoteReportsNoAddress)
{
    socket* so = dgram();
    ASSERT_EQ(setint(so, IP_RECVERR, 1), 0);
    // The ICMP message quotes 4 bytes: the quoted destination would lie past the packet.
    const bytes icmp = ipouttest::icmp_message(3, 3, 0, bytes{0x45, 0, 0, 28});
    const bytes outer = ipouttest::ipv4_packet(addr(10, 0, 0, 2), addr(10, 0, 0, 1), IPPROTO_ICMP, 64, false, icmp);
    skbuff* skb = delivered(outer, &local_in.rt);
    ip_queue_icmp_error(so->sk, skb, ECONNREFUSED, cpu_to_be16(53), 0, skb->data + 8);
    kfree_skb(skb);
    kmsg m;
    // Filled with a pattern so that the zero address below must have been written by the read, not
    // left over.
    memset(&m.name, 0xAA, sizeof(m.name));
    int alen = 0;
    // The 4 quoted bytes are still delivered as data. A destination address would sit at bytes 16
    // to 19 of the quoted header. The port survives because the caller passed it in and it is not
    // read from the packet.
    ASSERT_EQ(inet_recv_error_queue(so->sk, &m.m, 100, &alen), 4);
    EXPECT_EQ(alen, 16);
    EXPECT_EQ(m.name.sin_addr.s_addr, 0u);
    EXPECT_EQ(m.name.sin_port, cpu_to_be16(53));
}

}  // namespace
}  // namespace inettest
