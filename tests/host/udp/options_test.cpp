// Socket options of levels 17 and 136, the encapsulation switch, the send checks that come
// before any datagram is built, the /proc/net/udp lines, ICMP errors through the real ICMP
// receive path, and UDP-Lite's coverage rules.
#include "udp_fixture.h"

#include <varnu/seq_file.h>

namespace udptest {
namespace {

using OptionsTest = UdpTest;

int set(sock* sk, int level, int option, int value, unsigned len = 4)
{
    return udp_option_set(sk, level, option, reinterpret_cast<char*>(&value), len);
}

int get(sock* sk, int level, int option, int* value, int* len)
{
    return udp_option_get(sk, level, option, reinterpret_cast<char*>(value), len);
}

TEST_F(OptionsTest, SetAndGetFollowTheTable)
{
    sock* sk = make();
    struct row {
        int option, value, set_result, read_back;
    } rows[] = {
        {UDP_OPT_CORK, 5, 0, 1},
        {UDP_OPT_SEGMENT, 1400, 0, 1400},
        {UDP_OPT_SEGMENT, 65536, -EINVAL, 1400},
        {UDP_OPT_SEGMENT, -1, -EINVAL, 1400},
        {UDP_OPT_SEGMENT, 0, 0, 0},
        {UDP_OPT_NO_CSUM6_TX, 7, 0, 1},
        {UDP_OPT_NO_CSUM6_RX, 1, 0, 1},
        {UDP_OPT_ENCAP, 4, -ENOPROTOOPT, 0},
        {UDPLITE_OPT_SEND_COVERAGE, 20, -ENOPROTOOPT, 0},
        {UDPLITE_OPT_RECV_COVERAGE, 20, -ENOPROTOOPT, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(set(sk, SOL_UDP, r.option, r.value), r.set_result) << r.option << "=" << r.value;
        int v = -1, len = 4;
        EXPECT_EQ(get(sk, SOL_UDP, r.option, &v, &len), 0) << r.option;
        EXPECT_EQ(v, r.read_back) << r.option;
        EXPECT_EQ(len, 4);
    }
    EXPECT_EQ(set(sk, SOL_UDP, UDP_OPT_CORK, 1, 3), -EINVAL) << "shorter than an integer";
    EXPECT_EQ(set(sk, SOL_UDP, 99, 1), -ENOPROTOOPT);
    int v, len = 4;
    EXPECT_EQ(get(sk, SOL_UDP, 99, &v, &len), -ENOPROTOOPT);
}

TEST_F(OptionsTest, GetCopiesAtMostTheValueAndWritesTheLengthBack)
{
    sock* sk = make();
    ASSERT_EQ(set(sk, SOL_UDP, UDP_OPT_SEGMENT, 0x1234), 0);
    int expect_bytes = 0x1234;
    unsigned char out[4] = {0xaa, 0xaa, 0xaa, 0xaa};
    int len = 2;
    ASSERT_EQ(udp_option_get(sk, SOL_UDP, UDP_OPT_SEGMENT, reinterpret_cast<char*>(out), &len), 0);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(memcmp(out, &expect_bytes, 2), 0) << "the first two bytes as the value lies in memory";
    EXPECT_EQ(out[2], 0xaa);
    len = -1;
    int v = 0;
    ASSERT_EQ(get(sk, SOL_UDP, UDP_OPT_SEGMENT, &v, &len), 0);
    EXPECT_EQ(len, 4) << "a negative length reads as large";
    EXPECT_EQ(v, 0x1234);
}

TEST_F(OptionsTest, TheSwitchGoesUpOncePerSocketAndDownAtDestroy)
{
    sock* a = make();
    sock* b = make();
    ASSERT_EQ(set(a, SOL_UDP, UDP_OPT_ENCAP, 3), 0);
    ASSERT_EQ(set(a, SOL_UDP, UDP_OPT_ENCAP, 3), 0);
    int v = 0, len = 4;
    ASSERT_EQ(get(a, SOL_UDP, UDP_OPT_ENCAP, &v, &len), 0);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(static_key_count(&udp_encap_needed), 1);
    ASSERT_EQ(set(b, SOL_UDP, UDP_OPT_GRO, 1), 0);
    ASSERT_EQ(set(b, SOL_UDP, UDP_OPT_GRO, 1), 0);
    ASSERT_EQ(set(a, SOL_UDP, UDP_OPT_GRO, 1), 0);
    EXPECT_EQ(static_key_count(&udp_encap_needed), 2);
    close(b);
    EXPECT_EQ(static_key_count(&udp_encap_needed), 1);
    close(a);
    EXPECT_EQ(static_key_count(&udp_encap_needed), 0);
}

TEST_F(OptionsTest, LiteCoverageOptionsClampTheirValues)
{
    sock* sk = make(true);
    struct row {
        int option, value, stored;
    } rows[] = {
        {UDPLITE_OPT_SEND_COVERAGE, 1, 8},      {UDPLITE_OPT_SEND_COVERAGE, -5, 8},
        {UDPLITE_OPT_SEND_COVERAGE, 70000, 65535}, {UDPLITE_OPT_SEND_COVERAGE, 0, 0},
        {UDPLITE_OPT_RECV_COVERAGE, 20, 20},
    };
    for (const row& r : rows) {
        ASSERT_EQ(set(sk, SOL_UDPLITE, r.option, r.value), 0);
        int v = -1, len = 4;
        ASSERT_EQ(get(sk, SOL_UDPLITE, r.option, &v, &len), 0);
        EXPECT_EQ(v, r.stored) << r.value;
    }
    EXPECT_EQ(udp_sk(sk)->lite_flags, UDPLITE_SOCK | UDPLITE_SEND_COVERAGE_SET | UDPLITE_RECV_COVERAGE_SET);
}

TEST_F(OptionsTest, SendRefusesBeforeBuildingAnything)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, 0, 5500), 0);
    bytes data(16);
    kernel_vec v{data.data(), data.size()};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = cpu_to_be16(9);
    to.sin_addr.s_addr = PEER;
    auto send = [&](size_t length, unsigned flags, bool with_address, int namelen = 16, u16 family = AF_INET,
                    u16 port = 9) {
        msg_header m{};
        to.sin_family = family;
        to.sin_port = cpu_to_be16(port);
        if (with_address) {
            m.msg_name = &to;
            m.msg_namelen = namelen;
        }
        m.msg_flags = flags;
        iov_iter_kvec(&m.msg_iter, ITER_DIR_OUT, &v, 1, data.size());
        return udp_sendmsg(sk, &m, length);
    };
    EXPECT_EQ(send(65536, 0, true), -EMSGSIZE);
    EXPECT_EQ(send(16, MSG_OOB, true), -EOPNOTSUPP);
    EXPECT_EQ(send(16, 0, false), -EDESTADDRREQ) << "no address on an unconnected socket";
    EXPECT_EQ(send(16, 0, true, 8), -EINVAL) << "short address";
    EXPECT_EQ(send(16, 0, true, 16, 10), -EAFNOSUPPORT);
    EXPECT_EQ(send(16, 0, true, 16, AF_INET, 0), -EINVAL) << "port 0";
    // The route is looked up for real: a broadcast one needs the broadcast option.
    to.sin_addr.s_addr = BCAST;
    EXPECT_EQ(send(16, 0, true), -EACCES);
    EXPECT_EQ(udp_stat(UDP_CNT_SNDBUF_ERRORS), 0u);
    sock_set_flag(sk, SOCK_BROADCAST);
    EXPECT_EQ(send(0, 0x10, true), 0) << "a probe of length 0 ends at the route";
}

TEST_F(OptionsTest, SegmentControlMessagesAreParsedStrictly)
{
    sock* sk = make();
    struct alignas(4) {
        user_cmsg_header h;
        u16 value;
        u16 pad;
    } c{};
    msg_header m{};
    m.msg_control = &c;
    m.msg_controllen = sizeof(c);
    u16 seg = 0;
    c.h = {14, SOL_UDP, UDP_OPT_SEGMENT};
    c.value = 1000;
    EXPECT_EQ(udp_cmsg_send(sk, &m, &seg), 0);
    EXPECT_EQ(seg, 1000);
    c.h = {16, SOL_UDP, UDP_OPT_SEGMENT};
    EXPECT_EQ(udp_cmsg_send(sk, &m, &seg), -EINVAL) << "length other than 14";
    c.h = {14, SOL_UDP, 7};
    EXPECT_EQ(udp_cmsg_send(sk, &m, &seg), -EINVAL) << "unknown UDP message";
    c.h = {16, 0, 1};
    EXPECT_EQ(udp_cmsg_send(sk, &m, &seg), 1) << "IPv4 messages are left to the IPv4 parser";
    c.h = {40, SOL_UDP, UDP_OPT_SEGMENT};
    EXPECT_EQ(udp_cmsg_send(sk, &m, &seg), -EINVAL) << "longer than the buffer";
}

std::string proc_text(udp_socket_table* table)
{
    static char buf[16384];
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    udp_seq_afinfo info{AF_INET, table};
    udp_iter_state st{&init_net, 0, &info};
    m.private_ = &st;
    s64 pos = 0;
    void* v = udp_seq_start(&m, &pos);
    while (v) {
        EXPECT_EQ(udp_proc_show(&m, v), 0);
        v = udp_seq_next(&m, v, &pos);
    }
    udp_seq_stop(&m, v);
    return std::string(buf, m.count);
}

TEST_F(OptionsTest, ProcListsEachSocketOnAFixedWidthLine)
{
    sock* dns = make();
    sock* conn = make();
    ASSERT_EQ(bind(dns, 0, 53), 0);
    ASSERT_EQ(bind(conn, LOCAL, 40000), 0);
    connect_to(conn, PEER, 9);
    std::string text = proc_text(&udp_table);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 3u) << text;
    for (const std::string& l : lines)
        EXPECT_EQ(l.size(), 127u) << l;
    EXPECT_EQ(lines[0].rfind("   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                             "timeout inode ref pointer drops",
                             0),
              0u);
    EXPECT_EQ(lines[1].rfind("   53: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0 ", 0),
              0u)
        << lines[1];
    char local[16], remote[16];
    ::snprintf(local, sizeof(local), "%08X:%04X", LOCAL, 40000u);
    ::snprintf(remote, sizeof(remote), "%08X:%04X", PEER, 9u);
    EXPECT_NE(lines[2].find(std::string(local) + " " + remote + " 01 "), std::string::npos) << lines[2];
    EXPECT_EQ(lines[2].rfind("   64: ", 0), 0u) << "slot 40000 of 256";
    EXPECT_EQ(proc_text(&udplite_table).find('\n'), proc_text(&udplite_table).size() - 1) << "only the heading";
}

// An ICMP error about a datagram 10.0.0.1:`sport` -> 10.0.0.2:`dport`, as it arrives.
void deliver_icmp_error(UdpTest& t, u8 type, u8 code, u16 sport, u16 dport)
{
    bytes quoted = ipouttest::ipv4_packet(LOCAL, PEER, 17, 64, false, udp_datagram(LOCAL, PEER, sport, dport, payload_of(8)));
    bytes icmp = ipouttest::icmp_message(type, code, 0, quoted);
    t.receive(icmp, PEER, LOCAL, 1);
}

struct IcmpErrorTest : UdpTest {
    void SetUp() override
    {
        UdpTest::SetUp();
        installed = inet_add_protocol(&icmp_protocol, 1) == 0;
    }
    void TearDown() override
    {
        if (installed)
            EXPECT_EQ(inet_del_protocol(&icmp_protocol, 1), 0);
        UdpTest::TearDown();
    }
    bool installed = false;
};

TEST_F(IcmpErrorTest, HardErrorsReachConnectedSocketsOnly)
{
    sock* connected = make();
    sock* open_sk = make();
    ASSERT_EQ(bind(connected, LOCAL, 5600), 0);
    connect_to(connected, PEER, 9);
    ASSERT_EQ(bind(open_sk, 0, 5601), 0);

    deliver_icmp_error(*this, ICMP_MSG_SOURCE_QUENCH, 0, 5600, 9);
    EXPECT_EQ(connected->sk_err, 0) << "source quench is ignored";
    deliver_icmp_error(*this, ICMP_MSG_UNREACHABLE, ICMP_UNREACH_PORT, 5600, 9);
    EXPECT_EQ(connected->sk_err, ECONNREFUSED);
    connected->sk_err = 0;
    deliver_icmp_error(*this, ICMP_MSG_UNREACHABLE, ICMP_UNREACH_NET, 5601, 9);
    EXPECT_EQ(open_sk->sk_err, 0) << "no trace on an unconnected socket without error reporting";
    deliver_icmp_error(*this, ICMP_MSG_TIME_EXCEEDED, 0, 5600, 9);
    EXPECT_EQ(connected->sk_err, 0) << "soft errors need error reporting";
    u64 in_errors = icmp_stats().in_errors;
    deliver_icmp_error(*this, ICMP_MSG_UNREACHABLE, ICMP_UNREACH_PORT, 5999, 9);
    EXPECT_EQ(icmp_stats().in_errors, in_errors + 1) << "an error for no socket counts";
}

using LiteTest = UdpTest;

TEST_F(LiteTest, ReceivedCoverageIsCheckedAndPartialSumsAtReadTime)
{
    sock* sk = make(true);
    ASSERT_EQ(bind(sk, 0, 5700), 0);
    bytes payload = payload_of(40);
    struct row {
        const char* what;
        int coverage;  // the length field
        u32 check;     // 0xffffffff: over the coverage
        bool readable;
        u32 csum_errors;
    } rows[] = {
        {"coverage 0 is the whole datagram", 0, 0xffffffff, true, 0},
        {"partial coverage 16", 16, 0xffffffff, true, 0},
        {"coverage 7", 7, 0xffffffff, false, 1},
        {"coverage beyond the packet: a short packet", 60, 0xffffffff, false, 0},
        {"checksum 0 is never valid", 0, 0, false, 1},
    };
    for (const row& r : rows) {
        memset(init_net.ipv4.udplite_counters, 0, sizeof(init_net.ipv4.udplite_counters));
        int cov = r.coverage == 0 ? -1 : (r.coverage <= 48 ? r.coverage : -1);
        bytes d = udp_datagram(PEER, LOCAL, 9, 5700, payload, 136, r.check, r.coverage, cov);
        receive(d, PEER, LOCAL, 136);
        read_result got = read(sk, 100);
        if (r.readable) {
            EXPECT_EQ(got.ret, 40) << r.what;
            EXPECT_EQ(got.data, payload) << r.what;
        } else {
            EXPECT_EQ(got.ret, -EAGAIN) << r.what;
        }
        EXPECT_EQ(udp_stat(UDP_CNT_IN_CSUM_ERRORS, true), r.csum_errors) << r.what;
        EXPECT_EQ(udp_stat(UDP_CNT_IN_ERRORS, true), r.readable ? 0u : 1u) << r.what;
        EXPECT_EQ(udp_stat(UDP_CNT_IN_CSUM_ERRORS, false), 0u) << "UDP-Lite counts in its own block";
    }
    memset(init_net.ipv4.udplite_counters, 0, sizeof(init_net.ipv4.udplite_counters));
    // Damage past the coverage does not matter; inside it does (found when read).
    bytes d = udp_datagram(PEER, LOCAL, 9, 5700, payload, 136, 0xffffffff, 16, 16);
    d[30] ^= 0xff;
    receive(d, PEER, LOCAL, 136);
    EXPECT_EQ(read(sk, 100).ret, 40);
    d = udp_datagram(PEER, LOCAL, 9, 5700, payload, 136, 0xffffffff, 16, 16);
    d[12] ^= 0xff;
    receive(d, PEER, LOCAL, 136);
    EXPECT_EQ(read(sk, 100).ret, -EAGAIN);
    EXPECT_EQ(udp_stat(UDP_CNT_IN_CSUM_ERRORS, true), 1u);
}

TEST_F(LiteTest, AMinimumReceiveCoverageDropsLessCoveredDatagrams)
{
    sock* strict = make(true);
    ASSERT_EQ(bind(strict, 0, 5701), 0);
    ASSERT_EQ(set(strict, SOL_UDPLITE, UDPLITE_OPT_RECV_COVERAGE, 20), 0);
    bytes payload = payload_of(40);
    receive(udp_datagram(PEER, LOCAL, 9, 5701, payload, 136, 0xffffffff, 16, 16), PEER, LOCAL, 136);
    EXPECT_EQ(queued(strict), 0) << "16 < 20";
    receive(udp_datagram(PEER, LOCAL, 9, 5701, payload, 136, 0xffffffff, 24, 24), PEER, LOCAL, 136);
    EXPECT_EQ(queued(strict), 1);
    ASSERT_EQ(set(strict, SOL_UDPLITE, UDPLITE_OPT_RECV_COVERAGE, 0), 0);
    receive(udp_datagram(PEER, LOCAL, 9, 5701, payload, 136, 0xffffffff, 24, 24), PEER, LOCAL, 136);
    EXPECT_EQ(queued(strict), 1) << "0 asks for full coverage";
    receive(udp_datagram(PEER, LOCAL, 9, 5701, payload, 136, 0xffffffff, 0), PEER, LOCAL, 136);
    EXPECT_EQ(queued(strict), 2) << "a fully covered one is taken";
    EXPECT_EQ(atomic_read(&strict->sk_drops), 2);
    EXPECT_EQ(udp_stat(UDP_CNT_IN_ERRORS, true), 2u);
}

TEST_F(LiteTest, SendCoverageSumsOnlyTheCoveredBytes)
{
    sock* sk = make(true);
    ASSERT_EQ(set(sk, SOL_UDPLITE, UDPLITE_OPT_SEND_COVERAGE, 20), 0);
    for (size_t total : {100u, 12u}) {
        skbuff* skb = alloc_skb(unsigned(total) + 64, GFP_KERNEL);
        skb_reserve_room(skb, 64);
        bytes d = udp_datagram(LOCAL, PEER, 1, 2, payload_of(total - 8));
        memcpy(skb_put(skb, unsigned(total)), d.data(), total);
        skb_reset_transport_header(skb);
        u16 check = udplite_csum_outgoing(sk, skb, LOCAL, PEER);
        unsigned cov = total > 20 ? 20 : unsigned(total);
        EXPECT_EQ(be16_to_cpu(udp_hdr(skb)->len), cov) << total;
        put_unaligned_be16(check, &skb->data[6]);
        u32 sum = csum_partial(skb->data, cov, 0);
        EXPECT_EQ(csum_fold(udp_pseudo_sum(LOCAL, PEER, u32(total), 136, sum)), 0) << "pseudo header with " << total;
        kfree_skb(skb);
    }
}

}  // namespace
}  // namespace udptest
