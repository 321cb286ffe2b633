// Whole connections between two real TCP endpoints in their own namespaces, one table of
// scenarios: each runs its exchange over the tap and checks the segments on the wire and the
// counters, both namespaces' together and each one's own.
#include <gtest/gtest.h>

#include "tcpnet_fixture.h"

#include <host_sock_ops.h>

#include <algorithm>
#include <functional>

#include <net/tcp_metrics.h>
#include <uapi/varnu/socket.h>
#include <uapi/varnu/tcp.h>

namespace tcpnettest {
namespace {

struct scenario {
    const char* name;
    std::function<void(TcpNetTest&)> run;
};
void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }

// The flags of each segment of a trace, "c S", "s SA", ... in order.
std::vector<std::string> flags_of(const std::vector<segment>& trace)
{
    std::vector<std::string> out;
    for (const segment& s : trace) {
        std::string f = s.dir == from::client ? "c " : "s ";
        if (s.flags & SYN)
            f += 'S';
        if (s.flags & FIN)
            f += 'F';
        if (s.flags & RST)
            f += 'R';
        if (s.flags & ACK)
            f += 'A';
        out.push_back(f);
    }
    return out;
}

void handshake(TcpNetTest& t)
{
    auto [c, s] = t.established();
    ASSERT_NE(s, nullptr);
    using v = std::vector<std::string>;
    EXPECT_EQ(flags_of(t.trace), (v{"c S", "s SA", "c A"})) << describe(t.trace);
    const segment& syn = t.trace[0];
    EXPECT_EQ(syn.seq, 0u);
    EXPECT_EQ(syn.len, 0u);
    EXPECT_EQ(syn.mss, t.mss() + 12) << "the SYN offers the MTU less the IP and TCP headers";
    EXPECT_TRUE(syn.sack_ok);
    EXPECT_TRUE(syn.timestamps);
    EXPECT_GE(syn.wscale, 0);
    const segment& synack = t.trace[1];
    EXPECT_EQ(synack.ack, 1u) << "the SYN-ACK acknowledges the SYN";
    EXPECT_TRUE(synack.sack_ok);
    EXPECT_GE(synack.wscale, 0);
    EXPECT_EQ(t.trace[2].seq, 1u);
    EXPECT_EQ(t.trace[2].ack, 1u);
    EXPECT_EQ(TcpNetTest::state(s), TCP_ST_ESTABLISHED);
    EXPECT_EQ(t.tcp(TCP_CNT_ACTIVE_OPENS), 1u);
    EXPECT_EQ(t.tcp(TCP_CNT_PASSIVE_OPENS), 1u);
    EXPECT_EQ(t.tcp(TCP_CNT_CURR_ESTAB), 2u);
    EXPECT_EQ(t.tcp(TCP_CNT_OUT_SEGS), 3u);
    EXPECT_EQ(t.tcp(TCP_CNT_IN_SEGS), 3u);
    // Each namespace counts its own end.
    EXPECT_EQ(t.tcp(from::client, TCP_CNT_ACTIVE_OPENS), 1u);
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_PASSIVE_OPENS), 1u);
    EXPECT_EQ(t.tcp(from::client, TCP_CNT_CURR_ESTAB), 1u);
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_CURR_ESTAB), 1u);
    EXPECT_EQ(t.tcp(from::client, TCP_CNT_OUT_SEGS), 2u);
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_IN_SEGS), 2u);
}

// The first `n` bytes of a stream the fixture's sends wrote, as the receiver must read them.
std::vector<u8> pattern(size_t n)
{
    std::vector<u8> p(n);
    for (size_t i = 0; i < n; i++)
        p[i] = u8(i * 7 + 3);
    return p;
}

// Everything the socket has to read now, in one buffer.
std::vector<u8> read_all(TcpNetTest& t, socket* so)
{
    std::vector<u8> all, got;
    while (t.recv(so, 1 << 16, &got) > 0)
        all.insert(all.end(), got.begin(), got.end());
    return all;
}

// The client's data segments (payload, SYN excluded) in the order they left.
std::vector<segment> data_of(const TcpNetTest& t, from dir)
{
    std::vector<segment> out;
    for (const segment& s : t.sent_by(dir))
        if (s.len && !(s.flags & SYN))
            out.push_back(s);
    return out;
}

// Five full segments from the client; the n-th segment the client sends (counted with the
// SYN and the handshake's ACK) meets `rule`. The server must read all of it, in order.
void five_segments_with(TcpNetTest& t, tap_rule rule, TcpNetTest::pair* out = nullptr)
{
    const u32 MSS = t.mss();
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    t.rules.push_back(rule);
    ASSERT_EQ(t.send(p.client, 5 * MSS), int(5 * MSS));
    t.advance(400);
    EXPECT_EQ(read_all(t, p.server), pattern(5 * MSS)) << describe(t.trace);
    if (out)
        *out = p;
}

void loss_recovered_by_sack(TcpNetTest& t)
{
    const u32 MSS = t.mss();
    // The second data segment (seq 1 + MSS) is lost.
    five_segments_with(t, {from::client, 4, act::drop});
    std::vector<segment> data = data_of(t, from::client);
    ASSERT_EQ(data.size(), 6u) << describe(t.trace);
    EXPECT_TRUE(data[1].dropped);
    EXPECT_EQ(data[5].seq, 1 + MSS) << "the lost segment, and only it, is sent again";
    EXPECT_EQ(data[5].len, MSS);
    EXPECT_LT(data[5].at_jiffies - data[1].at_jiffies, 50u) << "recovered before the retransmission timeout";
    // The server's duplicate ACKs name what arrived beyond the hole.
    bool sack_seen = false;
    for (const segment& s : t.sent_by(from::server))
        for (const auto& b : s.sacks)
            if (s.ack == 1 + MSS && b.first == 1 + 2 * MSS && b.second == 1 + 5 * MSS)
                sack_seen = true;
    EXPECT_TRUE(sack_seen) << describe(t.trace);
    EXPECT_EQ(t.trace.back().ack, 1 + 5 * MSS) << "the last ACK covers everything";
    EXPECT_EQ(t.tcp(TCP_CNT_RETRANS_SEGS), 1u);
    EXPECT_EQ(t.ext(TCPX_TCPSackRecovery), 1u);
    EXPECT_EQ(t.ext(TCPX_TCPTimeouts), 0u);
    EXPECT_GE(t.ext(TCPX_TCPOFOQueue), 1u) << "the server queued the segments after the hole";
    EXPECT_EQ(t.tcp(from::client, TCP_CNT_RETRANS_SEGS), 1u);
    EXPECT_EQ(t.ext(from::client, TCPX_TCPSackRecovery), 1u);
    EXPECT_EQ(t.ext(from::client, TCPX_TCPOFOQueue), 0u);
}

void corrupted_segment_is_dropped_and_resent(TcpNetTest& t)
{
    // The second data segment arrives with a bad checksum: the server counts and drops it, and
    // it is recovered like a loss.
    five_segments_with(t, {from::client, 4, act::corrupt});
    EXPECT_EQ(t.tcp(TCP_CNT_IN_CSUM_ERRORS), 1u);
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_IN_CSUM_ERRORS), 1u);
    EXPECT_EQ(t.tcp(TCP_CNT_IN_ERRS), 1u);
    EXPECT_EQ(t.tcp(TCP_CNT_RETRANS_SEGS), 1u) << describe(t.trace);
    EXPECT_EQ(t.ext(TCPX_TCPSackRecovery), 1u);
}

void duplicate_is_reported_by_dsack(TcpNetTest& t)
{
    const u32 MSS = t.mss();
    // The first data segment arrives twice.
    five_segments_with(t, {from::client, 3, act::duplicate});
    bool dsack = false;
    for (const segment& s : t.sent_by(from::server))
        for (const auto& b : s.sacks)
            if (b.first == 1 && b.second == 1 + MSS && seq_before(b.first, s.ack))
                dsack = true;
    EXPECT_TRUE(dsack) << "the server reports the duplicate below its ACK\n" << describe(t.trace);
    EXPECT_EQ(t.ext(TCPX_TCPDSACKOldSent), 1u);
    EXPECT_EQ(t.ext(from::server, TCPX_TCPDSACKOldSent), 1u);
    EXPECT_EQ(t.ext(TCPX_TCPDSACKRecv), 1u);
    EXPECT_EQ(t.ext(from::client, TCPX_TCPDSACKRecv), 1u);
    EXPECT_EQ(t.tcp(TCP_CNT_RETRANS_SEGS), 0u) << "a duplicate is no loss";
}

void reordering_is_absorbed(TcpNetTest& t)
{
    const u32 MSS = t.mss();
    // The first data segment is overtaken by the next two.
    five_segments_with(t, {from::client, 3, act::hold, 1, 2});
    EXPECT_GE(t.ext(TCPX_TCPOFOQueue), 1u);
    EXPECT_EQ(t.tcp(TCP_CNT_RETRANS_SEGS), 0u) << "two duplicate ACKs are not a loss\n" << describe(t.trace);
    bool sack_seen = false;
    for (const segment& s : t.sent_by(from::server))
        if (s.ack == 1 && !s.sacks.empty() && s.sacks[0].first == 1 + MSS)
            sack_seen = true;
    EXPECT_TRUE(sack_seen) << describe(t.trace);
}

void orderly_close_both_ways(TcpNetTest& t)
{
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    size_t before = t.trace.size();
    ASSERT_EQ(kernel_sock_shutdown(p.client, SHUT_WR), 0);
    t.advance(20);
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_FIN_WAIT2) << "the FIN is acknowledged, late at the most";
    EXPECT_EQ(TcpNetTest::state(p.server), TCP_ST_CLOSE_WAIT);
    EXPECT_EQ(t.recv(p.server, 100), 0) << "end of stream";
    t.close(p.server);
    t.advance(5);
    using v = std::vector<std::string>;
    std::vector<segment> closing(t.trace.begin() + long(before), t.trace.end());
    EXPECT_EQ(flags_of(closing), (v{"c FA", "s A", "s FA", "c A"})) << describe(t.trace);
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_CLOSE) << "the connection lives on in a TIME-WAIT record";
    EXPECT_EQ(t.tcp(TCP_CNT_CURR_ESTAB), 0u);
    // The record keeps the port for 60 s (the timer wheel rounds so long a delay up by an
    // eighth at the most), then goes.
    t.advance(60 * 250 - 100);
    EXPECT_EQ(t.ext(TCPX_TW), 0u);
    t.advance(60 * 250 / 8 + 100);
    EXPECT_EQ(t.ext(TCPX_TW), 1u);
}

void close_with_unread_data_resets(TcpNetTest& t)
{
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(t.send(p.client, 100), 100);
    t.advance(5);
    t.close(p.server);  // 100 bytes never read
    t.advance(5);
    const segment& last = t.trace.back();
    EXPECT_EQ(last.dir, from::server);
    EXPECT_TRUE(last.has(RST)) << describe(t.trace);
    EXPECT_EQ(last.seq, 1u);
    EXPECT_EQ(t.recv(p.client, 100), -ECONNRESET);
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_CLOSE);
    EXPECT_EQ(t.ext(TCPX_TCPAbortOnClose), 1u);
    EXPECT_EQ(t.ext(from::server, TCPX_TCPAbortOnClose), 1u);
    EXPECT_EQ(t.tcp(TCP_CNT_OUT_RSTS), 1u);
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_OUT_RSTS), 1u);
    EXPECT_EQ(t.tcp(TCP_CNT_ESTAB_RESETS), 2u) << "both ends left ESTABLISHED by a reset";
    EXPECT_EQ(t.tcp(from::client, TCP_CNT_ESTAB_RESETS), 1u);
}

void connect_to_a_closed_port_is_refused(TcpNetTest& t)
{
    socket* c = t.stream_socket();
    ASSERT_EQ(t.connect(c, SERVER_PORT + 1), -EINPROGRESS);
    t.advance(5);
    using v = std::vector<std::string>;
    EXPECT_EQ(flags_of(t.trace), (v{"c S", "s RA"})) << describe(t.trace);
    EXPECT_EQ(t.trace[1].ack, 1u);
    EXPECT_EQ(TcpNetTest::state(c), TCP_ST_CLOSE);
    EXPECT_EQ(c->sk->sk_err, ECONNREFUSED);
    EXPECT_EQ(t.tcp(TCP_CNT_ATTEMPT_FAILS), 1u);
    EXPECT_EQ(t.tcp(from::client, TCP_CNT_ATTEMPT_FAILS), 1u);
    EXPECT_EQ(t.tcp(TCP_CNT_OUT_RSTS), 1u);
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_OUT_RSTS), 1u) << "the server's control socket answers";
}

// The handshake with the n-th segment of one direction lost: it completes all the same, a
// retransmission after the initial one-second timeout standing in for the lost segment.
void handshake_with_loss(TcpNetTest& t, from dir, u32 timeouts)
{
    t.rules.push_back({dir, 1, act::drop});
    auto p = t.established();
    ASSERT_NE(p.server, nullptr) << describe(t.trace);
    std::vector<segment> syns;
    for (const segment& s : t.trace)
        if (s.has(SYN) && s.dir == dir)
            syns.push_back(s);
    ASSERT_GE(syns.size(), 2u) << describe(t.trace);
    EXPECT_TRUE(syns[0].dropped);
    EXPECT_EQ(syns[1].seq, syns[0].seq) << "the same SYN again";
    // After one second, which the timer wheel rounds up by an eighth at the most.
    EXPECT_GE(syns[1].at_jiffies - syns[0].at_jiffies, 250u) << describe(t.trace);
    EXPECT_LE(syns[1].at_jiffies - syns[0].at_jiffies, 250u + 250 / 8) << describe(t.trace);
    EXPECT_EQ(t.ext(TCPX_TCPTimeouts), timeouts);
    EXPECT_EQ(t.ext(from::client, TCPX_TCPTimeouts), 1u) << "the SYN's timer ran out";
    if (dir == from::client)
        EXPECT_EQ(t.tcp(TCP_CNT_RETRANS_SEGS), 1u);
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_ESTABLISHED);
    t.advance(250 * 4);  // the SYN-ACKs that crossed the client's second SYN are answered
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_PASSIVE_OPENS), 1u) << "one passive open\n" << describe(t.trace);
    EXPECT_EQ(t.tcp(from::client, TCP_CNT_ACTIVE_OPENS), 1u);
}
void lost_syn(TcpNetTest& t) { handshake_with_loss(t, from::client, 1); }
// Both timers run out: the client's SYN one and the listener's SYN-ACK one.
void lost_syn_ack(TcpNetTest& t) { handshake_with_loss(t, from::server, 2); }

void retransmission_backs_off_and_gives_up(TcpNetTest& t)
{
    t.net_of(from::client)->ipv4.sysctl_tcp_retries2 = 4;
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    t.rules.push_back({from::client, 3, act::drop, 1000});  // the wire is cut
    ASSERT_EQ(t.send(p.client, 100), 100);
    t.advance(60 * 250);
    std::vector<segment> data = data_of(t, from::client);
    // The first send, the tail loss probe, then four retransmissions on the timer.
    ASSERT_EQ(data.size(), 6u) << describe(t.trace);
    for (size_t i = 3; i < data.size(); i++) {
        // Each timeout doubles the last (to the wheel's rounding of the longer one).
        double ratio = double(data[i].at_jiffies - data[i - 1].at_jiffies) /
                       double(data[i - 1].at_jiffies - data[i - 2].at_jiffies);
        EXPECT_NEAR(ratio, 2.0, 0.13) << "retransmission " << i << "\n" << describe(t.trace);
    }
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_CLOSE);
    EXPECT_EQ(p.client->sk->sk_err, ETIMEDOUT);
    EXPECT_EQ(t.ext(TCPX_TCPLossProbes), 1u);
    EXPECT_EQ(t.ext(TCPX_TCPAbortOnTimeout), 1u);
    EXPECT_EQ(t.ext(from::client, TCPX_TCPAbortOnTimeout), 1u);
    EXPECT_EQ(t.tcp(TCP_CNT_RETRANS_SEGS), 5u);
    EXPECT_EQ(t.tcp(from::client, TCP_CNT_RETRANS_SEGS), 5u);
}

void tail_loss_is_probed(TcpNetTest& t)
{
    const u32 MSS = t.mss();
    // The last of five segments is lost: no ACK beyond it comes, and the probe resends it
    // well before the retransmission timeout.
    five_segments_with(t, {from::client, 7, act::drop});
    std::vector<segment> data = data_of(t, from::client);
    ASSERT_EQ(data.size(), 6u) << describe(t.trace);
    EXPECT_TRUE(data[4].dropped);
    EXPECT_EQ(data[5].seq, 1 + 4 * MSS);
    // Two round trips and the longest delayed ACK (one segment in flight): 216 ms.
    EXPECT_LT(data[5].at_jiffies - data[4].at_jiffies, 60u) << describe(t.trace);
    EXPECT_EQ(t.ext(TCPX_TCPLossProbes), 1u);
    EXPECT_EQ(t.ext(TCPX_TCPTimeouts), 0u);
}

void keepalive_probes_an_idle_connection(TcpNetTest& t)
{
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(TcpNetTest::setopt(p.client, IPPROTO_TCP, TCP_OPT_KEEP_IDLE, 10), 0);
    ASSERT_EQ(TcpNetTest::setopt(p.client, SOL_SOCKET, SO_KEEPALIVE, 1), 0);
    size_t before = t.trace.size();
    t.advance(10 * 250 + 10 * 250 / 8);
    std::vector<segment> after(t.trace.begin() + long(before), t.trace.end());
    ASSERT_EQ(after.size(), 2u) << describe(t.trace);
    EXPECT_EQ(after[0].dir, from::client);
    EXPECT_EQ(after[0].seq, 0u) << "the probe repeats the last byte acknowledged";
    EXPECT_EQ(after[0].len, 0u);
    EXPECT_EQ(after[1].dir, from::server);
    EXPECT_EQ(after[1].ack, 1u);
    EXPECT_EQ(t.ext(TCPX_TCPKeepAlive), 1u);
    EXPECT_EQ(t.ext(from::client, TCPX_TCPKeepAlive), 1u);
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_ESTABLISHED);
}

void simultaneous_open(TcpNetTest& t)
{
    // Two sockets connect to each other; their SYNs cross on the wire.
    constexpr u16 CLIENT_PORT = 20001;
    socket* a = t.stream_socket();
    socket* b = t.stream_socket(from::server);
    ASSERT_EQ(t.bind(a, CLIENT_PORT), 0);
    ASSERT_EQ(t.bind(b, SERVER_PORT), 0);
    ASSERT_EQ(t.connect(a, SERVER_PORT), -EINPROGRESS);
    ASSERT_EQ(t.connect(b, CLIENT_PORT, from::client), -EINPROGRESS);
    t.advance(10);
    ASSERT_GE(t.trace.size(), 4u) << describe(t.trace);
    using v = std::vector<std::string>;
    std::vector<segment> first(t.trace.begin(), t.trace.begin() + 4);
    std::vector<std::string> flags = flags_of(first);
    std::sort(flags.begin() + 2, flags.end());  // the two answers leave in the same tick
    EXPECT_EQ(flags, (v{"c S", "s S", "c SA", "s SA"})) << describe(t.trace);
    for (size_t i = 2; i < 4; i++) {
        EXPECT_EQ(first[i].seq, 0u) << "the SYN-ACK repeats the socket's own SYN";
        EXPECT_EQ(first[i].ack, 1u);
    }
    EXPECT_EQ(TcpNetTest::state(a), TCP_ST_ESTABLISHED) << describe(t.trace);
    EXPECT_EQ(TcpNetTest::state(b), TCP_ST_ESTABLISHED);
    EXPECT_EQ(t.tcp(TCP_CNT_ACTIVE_OPENS), 2u);
    EXPECT_EQ(t.tcp(TCP_CNT_CURR_ESTAB), 2u);
    // Data flows both ways afterwards.
    ASSERT_EQ(t.send(a, 300), 300);
    ASSERT_EQ(t.send(b, 200), 200);
    t.advance(20);
    EXPECT_EQ(read_all(t, b), pattern(300));
    EXPECT_EQ(read_all(t, a), pattern(200));
}

void zero_window_is_probed(TcpNetTest& t)
{
    socket* lso = t.listener(8, 4096);
    socket* c = t.stream_socket();
    ASSERT_EQ(t.connect(c), -EINPROGRESS);
    socket* s = nullptr;
    ASSERT_TRUE(t.advance_until([&] { return (s = t.accept(lso)) != nullptr; }, 100));
    constexpr size_t total = 64 * 1024;
    int first = t.send(c, total);  // what the send buffer takes now
    ASSERT_GT(first, 0);
    t.advance(20 * 250);  // the server reads nothing for 20 s
    bool zero_seen = false;
    for (const segment& seg : t.sent_by(from::server))
        if (seg.window == 0)
            zero_seen = true;
    EXPECT_TRUE(zero_seen) << describe(t.trace);
    u32 probes = t.ext(TCPX_TCPWinProbe);
    EXPECT_GE(probes, 2u) << "the persist timer probes the closed window";
    EXPECT_GE(t.ext(TCPX_TCPToZeroWindowAdv), 1u);
    EXPECT_EQ(TcpNetTest::state(c), TCP_ST_ESTABLISHED) << "probes answered keep the connection";
    // Reading opens the window and the rest of the data comes.
    std::vector<u8> all;
    size_t sent = size_t(first);
    for (int i = 0; i < 400 && all.size() < total; i++) {
        std::vector<u8> got = read_all(t, s);
        all.insert(all.end(), got.begin(), got.end());
        if (sent < total) {
            int n = t.send(c, total - sent);
            if (n > 0)
                sent += size_t(n);
        }
        t.advance(5);
    }
    EXPECT_EQ(all, pattern(total));
    EXPECT_GE(t.ext(TCPX_TCPFromZeroWindowAdv), 1u);
}

void syn_flood_answered_with_cookies(TcpNetTest& t)
{
    socket* lso = t.listener(2);
    // Three clients at once; the first two complete nothing (their ACKs are lost), so the
    // third SYN finds the request queue full.
    t.rules.push_back({from::client, 4, act::drop, 2});
    socket* c[3];
    for (socket*& so : c) {
        so = t.stream_socket();
        ASSERT_EQ(t.connect(so), -EINPROGRESS);
    }
    t.advance(10);
    // The request sockets' cache is that of the family whose SYN came (IPv4's too for an IPv6
    // listener's IPv4 peer).
    std::string line = std::string("TCP: request_sock_") + (t.v6() ? "TCPv6" : "TCP") +
                       ": Possible SYN flooding on port 5001. Sending cookies.  Check SNMP counters.\n";
    EXPECT_NE(t.log.find(line), std::string::npos) << t.log;
    EXPECT_EQ(t.ext(TCPX_TCPReqQFullDoCookies), 1u);
    EXPECT_EQ(t.ext(TCPX_SyncookiesSent), 1u);
    EXPECT_EQ(t.ext(TCPX_SyncookiesRecv), 1u) << "the third client's ACK carries a valid cookie";
    EXPECT_EQ(t.ext(from::server, TCPX_SyncookiesSent), 1u);
    EXPECT_EQ(t.ext(from::server, TCPX_SyncookiesRecv), 1u);
    socket* s = t.accept(lso);
    ASSERT_NE(s, nullptr) << "the cookie's connection is accepted\n" << describe(t.trace);
    EXPECT_EQ(s->sk->sk_dport, cpu_to_be16(c[2]->sk->sk_num)) << "it is the third client's";
    ASSERT_EQ(t.send(c[2], 500), 500);
    t.advance(5);
    EXPECT_EQ(read_all(t, s), pattern(500));
}

// More connects than a listener's backlog before anything is accepted: every client gets
// its SYN-ACK, the handshakes that find the accept queue full wait (their ACKs dropped and
// counted, no reset while tcp_abort_on_overflow is 0), and each completes once accept()
// makes room; each passive open counts once, however often its SYN-ACK went out. Past the
// request queue's four the SYNs are answered with cookies, and the ACKs that bring them back
// are the ones refused for a while. A plain client (no timestamps, SACK or window scaling,
// as minimal user-mode stacks are) leaves the cookie no options to carry. A listener that
// accepts only `accept_after` ticks later refuses every retransmission of the clients' data
// until then, and the SYN-ACKs of the waiting requests go out again.
void accept_queue_overflow(TcpNetTest& t, bool plain_client, u32 accept_after = 0)
{
    constexpr int CLIENTS = 16;
    if (plain_client) {
        ipv4_net_state& v = t.net_of(from::client)->ipv4;
        v.sysctl_tcp_timestamps = 0;
        v.sysctl_tcp_sack = 0;
        v.sysctl_tcp_window_scaling = 0;
    }
    socket* lso = t.listener(4);
    socket* c[CLIENTS];
    for (socket*& so : c) {
        so = t.stream_socket();
        ASSERT_EQ(t.connect(so), -EINPROGRESS);
    }
    t.advance(10);
    ASSERT_FALSE(t.trace.empty());
    EXPECT_EQ(t.trace[0].timestamps, !plain_client);
    EXPECT_EQ(t.trace[0].sack_ok, !plain_client);
    EXPECT_GE(t.ext(from::server, TCPX_ListenOverflows), 1u);
    EXPECT_GE(t.ext(from::server, TCPX_SyncookiesSent), 1u);
    for (socket* so : c)
        ASSERT_EQ(t.send(so, 100), 100);
    if (accept_after) {
        const u32 refused = t.ext(from::server, TCPX_ListenOverflows);
        t.advance(accept_after);
        EXPECT_GT(t.ext(from::server, TCPX_ListenOverflows), refused) << "the retransmitted data was refused";
        EXPECT_GE(t.ext(from::server, TCPX_TCPSynRetrans), 1u) << "the refused handshakes send their SYN-ACKs again";
    }
    std::vector<socket*> accepted;
    t.advance_until(
        [&] {
            while (socket* s = t.accept(lso))
                accepted.push_back(s);
            return accepted.size() == size_t(CLIENTS);
        },
        60 * 250);
    EXPECT_EQ(accepted.size(), size_t(CLIENTS)) << describe(t.trace);
    // A handshake completed by the ACK of a repeated SYN-ACK gets its data when the client
    // sends it again.
    std::vector<std::vector<u8>> got(accepted.size());
    t.advance_until(
        [&] {
            bool all = true;
            for (size_t i = 0; i < accepted.size(); i++) {
                std::vector<u8> more = read_all(t, accepted[i]);
                got[i].insert(got[i].end(), more.begin(), more.end());
                all = all && got[i].size() >= 100;
            }
            return all;
        },
        60 * 250);
    for (const std::vector<u8>& g : got)
        EXPECT_EQ(g, pattern(100));
    for (const segment& seg : t.trace)
        EXPECT_FALSE(seg.flags & RST) << "no handshake is reset\n" << describe(t.trace);
    for (socket* so : c)
        EXPECT_EQ(TcpNetTest::state(so), TCP_ST_ESTABLISHED);
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_PASSIVE_OPENS), u32(CLIENTS));
    EXPECT_EQ(t.tcp(from::client, TCP_CNT_ACTIVE_OPENS), u32(CLIENTS));
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_ATTEMPT_FAILS), 0u);
    EXPECT_GE(t.ext(from::server, TCPX_SyncookiesRecv), 1u);
    EXPECT_EQ(t.ext(from::server, TCPX_SyncookiesFailed), 0u);
}

void accept_queue_overflow_waits_for_room(TcpNetTest& t) { accept_queue_overflow(t, false); }

void accept_queue_overflow_with_a_plain_client(TcpNetTest& t) { accept_queue_overflow(t, true); }

void accept_queue_overflow_until_a_late_accept(TcpNetTest& t) { accept_queue_overflow(t, true, 20 * HZ); }

// The cookie handshakes that find the accept queue full wait in the SYN queue: eleven of the
// sixteen (four requests and the first cookie fill the queue of four), no more than
// tcp_max_syn_backlog, and none with tcp_abort_on_overflow set.
void cookie_handshakes_kept(TcpNetTest& t, int abort_on_overflow, int max_syn_backlog, int kept)
{
    ipv4_net_state& v = t.net_of(from::server)->ipv4;
    v.sysctl_tcp_abort_on_overflow = abort_on_overflow;
    v.sysctl_tcp_max_syn_backlog = max_syn_backlog;
    socket* lso = t.listener(4);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(t.connect(t.stream_socket()), -EINPROGRESS);
    t.advance(10);
    EXPECT_EQ(t.ext(from::server, TCPX_SyncookiesRecv), 12u) << describe(t.trace);
    EXPECT_EQ(lso->sk->sk_ack_backlog, 5u);
    EXPECT_EQ(inet_csk_reqsk_queue_len(lso->sk), kept);
}

void cookie_handshakes_kept_as_requests(TcpNetTest& t) { cookie_handshakes_kept(t, 0, 128, 11); }

void cookie_handshakes_kept_up_to_the_syn_backlog(TcpNetTest& t) { cookie_handshakes_kept(t, 0, 6, 6); }

void cookie_handshakes_not_kept_when_aborting(TcpNetTest& t) { cookie_handshakes_kept(t, 1, 128, 0); }

void window_scaling_and_buffer_growth(TcpNetTest& t)
{
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    const segment syn = t.trace[0];
    const segment synack = t.trace[1];
    ASSERT_GT(syn.wscale, 0);
    ASSERT_GT(synack.wscale, 0);
    EXPECT_EQ(TcpNetTest::tcp_of(p.client)->peer_opts.wscale_peer, synack.wscale);
    EXPECT_EQ(TcpNetTest::tcp_of(p.server)->peer_opts.wscale_peer, syn.wscale);
    int rcvbuf_before = p.server->sk->sk_rcvbuf;
    // A bulk transfer the server keeps reading: the window it offers and its buffer grow.
    constexpr size_t chunk = 16 * 1024;
    size_t got = 0, sent = 0;
    for (int i = 0; i < 400; i++) {
        // A full send buffer only waits for ACKs: the transfer goes on.
        int n = t.send(p.client, chunk);
        ASSERT_TRUE(n > 0 || n == -EAGAIN) << n;
        if (n > 0)
            sent += size_t(n);
        t.advance(1);
        got += read_all(t, p.server).size();
    }
    t.advance(50);
    got += read_all(t, p.server).size();
    EXPECT_GT(sent, 64u * chunk) << "a bulk transfer, not a few sends";
    EXPECT_EQ(got, sent);
    std::vector<segment> acks = t.sent_by(from::server);
    ASSERT_GT(acks.size(), 10u);
    u32 first = u32(acks[2].window) << syn.wscale, widest = 0;
    for (const segment& a : acks)
        widest = std::max(widest, u32(a.window) << syn.wscale);
    EXPECT_GT(widest, first) << "the offered window grows past the initial one";
    EXPECT_GT(widest, 65535u) << "a window only scaling can express";
    EXPECT_GT(p.server->sk->sk_rcvbuf, rcvbuf_before) << "the receive buffer grows with the flow";
}

// A client that opens with Fast Open. With a cookie of the server's cached, connect defers
// the SYN to the first send; without, it sends a SYN that asks for one.
socket* fastopen_client(TcpNetTest& t, bool cookie_cached)
{
    socket* c = t.stream_socket();
    EXPECT_EQ(TcpNetTest::setopt(c, IPPROTO_TCP, TCP_OPT_FASTOPEN_CONNECT, 1), 0);
    EXPECT_EQ(t.connect(c), cookie_cached ? 0 : -EINPROGRESS);
    t.advance(1);
    return c;
}

void fast_open_without_then_with_a_cookie(TcpNetTest& t)
{
    t.both([](ipv4_net_state& v) { v.sysctl_tcp_fastopen = TFO_CLIENT_ON | TFO_SERVER_ON; });
    socket* lso = t.stream_socket(from::server);
    ASSERT_EQ(t.bind(lso, SERVER_PORT), 0);
    ASSERT_EQ(TcpNetTest::setopt(lso, IPPROTO_TCP, TCP_OPT_FASTOPEN, 8), 0);
    ASSERT_EQ(kernel_listen(lso, 8), 0);

    // The first connection asks for a cookie; its data waits for the handshake.
    socket* c1 = fastopen_client(t, false);
    t.advance(10);
    ASSERT_EQ(t.send(c1, 100), 100);
    t.advance(10);
    ASSERT_GE(t.trace.size(), 4u) << describe(t.trace);
    EXPECT_TRUE(t.trace[0].has(SYN));
    EXPECT_EQ(t.trace[0].fastopen, 0) << "a cookie request\n" << describe(t.trace);
    EXPECT_EQ(t.trace[0].len, 0u);
    EXPECT_GE(t.trace[1].fastopen, int(TCP_FASTOPEN_COOKIE_MIN)) << "the SYN-ACK brings a cookie";
    EXPECT_EQ(t.ext(TCPX_TCPFastOpenCookieReqd), 1u);
    EXPECT_EQ(t.ext(TCPX_TCPFastOpenPassive), 0u);
    socket* s1 = t.accept(lso);
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(read_all(t, s1), pattern(100));

    // The second carries its data and the cookie in the SYN: the server takes the data before
    // the handshake ends.
    size_t before = t.trace.size();
    socket* c2 = fastopen_client(t, true);
    EXPECT_EQ(t.trace.size(), before) << "no SYN before the data";
    t.rules.push_back({from::client, unsigned(t.sent_by(from::client).size()) + 2, act::delay, 1, 20});  // the final ACK
    ASSERT_EQ(t.send(c2, 100), 100);
    t.advance(3);
    ASSERT_GT(t.trace.size(), before + 1);
    const segment syn = t.trace[before];
    EXPECT_TRUE(syn.has(SYN));
    EXPECT_EQ(syn.len, 100u) << describe(t.trace);
    EXPECT_GE(syn.fastopen, int(TCP_FASTOPEN_COOKIE_MIN));
    const segment synack = t.trace[before + 1];
    EXPECT_EQ(synack.ack, 101u) << "the SYN-ACK acknowledges the data";
    socket* s2 = t.accept(lso);
    ASSERT_NE(s2, nullptr) << "the child is accepted before the handshake's ACK";
    EXPECT_EQ(TcpNetTest::state(s2), TCP_ST_SYN_RECV);
    EXPECT_EQ(read_all(t, s2), pattern(100));
    EXPECT_EQ(t.ext(TCPX_TCPFastOpenPassive), 1u);
    EXPECT_EQ(t.ext(from::server, TCPX_TCPFastOpenPassive), 1u);
    t.advance(30);
    EXPECT_EQ(TcpNetTest::state(s2), TCP_ST_ESTABLISHED);
    EXPECT_EQ(t.tcp(TCP_CNT_RETRANS_SEGS), 0u) << "the SYN's data needs no second sending";
    EXPECT_EQ(TcpNetTest::state(c2), TCP_ST_ESTABLISHED);
    // The client saw its SYN's data acknowledged by the SYN-ACK.
    EXPECT_EQ(t.ext(from::client, TCPX_TCPFastOpenActive), 1u);
    EXPECT_EQ(t.ext(from::client, TCPX_TCPFastOpenActiveFail), 0u);
    EXPECT_EQ(t.ext(from::server, TCPX_TCPFastOpenActive), 0u);
}

// A Fast Open listener on both ends' Fast Open settings, whose cookie the client holds: one
// connection asked for it and is closed.
void fastopen_listener_with_cookie(TcpNetTest& t, socket** lso)
{
    t.both([](ipv4_net_state& v) { v.sysctl_tcp_fastopen = TFO_CLIENT_ON | TFO_SERVER_ON; });
    *lso = t.stream_socket(from::server);
    ASSERT_EQ(t.bind(*lso, SERVER_PORT), 0);
    ASSERT_EQ(TcpNetTest::setopt(*lso, IPPROTO_TCP, TCP_OPT_FASTOPEN, 8), 0);
    ASSERT_EQ(kernel_listen(*lso, 8), 0);
    socket* c1 = fastopen_client(t, false);
    t.advance(10);
    ASSERT_NE(t.accept(*lso), nullptr);
    ASSERT_GE(t.trace.size(), 2u);
    ASSERT_GE(t.trace[1].fastopen, int(TCP_FASTOPEN_COOKIE_MIN)) << "the cookie the client keeps";
    t.close(c1);
    t.advance(20);
}

void fast_open_data_not_taken(TcpNetTest& t)
{
    // The client holds a cookie, but the server takes no Fast Open any more: its
    // SYN-ACK acknowledges the SYN alone, so the client counts a failed active open and sends
    // the data again after the handshake.
    socket* lso = nullptr;
    ASSERT_NO_FATAL_FAILURE(fastopen_listener_with_cookie(t, &lso));
    t.net_of(from::server)->ipv4.sysctl_tcp_fastopen = 0;  // the server's side turned off

    size_t before = t.trace.size();
    socket* c2 = fastopen_client(t, true);
    ASSERT_EQ(t.send(c2, 100), 100);
    t.advance(250);
    ASSERT_GT(t.trace.size(), before + 2) << describe(t.trace);
    EXPECT_EQ(t.trace[before].len, 100u) << "the SYN carries the data\n" << describe(t.trace);
    EXPECT_EQ(t.trace[before + 1].ack, 1u) << "the SYN-ACK does not take it";
    EXPECT_EQ(TcpNetTest::state(c2), TCP_ST_ESTABLISHED);
    EXPECT_EQ(t.ext(from::client, TCPX_TCPFastOpenActive), 0u);
    EXPECT_EQ(t.ext(from::client, TCPX_TCPFastOpenActiveFail), 1u);
    EXPECT_EQ(t.ext(from::server, TCPX_TCPFastOpenPassive), 0u);
    socket* s2 = t.accept(lso);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(read_all(t, s2), pattern(100)) << "the data came after the handshake\n" << describe(t.trace);
    EXPECT_EQ(t.tcp(from::client, TCP_CNT_RETRANS_SEGS), 1u) << "sent again once, on the retransmission timer";
}

// The client's cached Fast Open state for its connection's destination (all zero when there
// is no entry).
tcpm_fastopen cached_fastopen(socket* so)
{
    tcpm_fastopen fo{};
    rcu_read_lock();
    if (tcpm_entry* e = tcpm_lookup_sock(so->sk, so->sk->sk_dst_cache, false))
        fo = e->fastopen;
    rcu_read_unlock();
    return fo;
}
unsigned syn_losses(const tcpm_fastopen& fo) { return fo.loss_word >> 6; }

// One Fast Open connect that sends 100 bytes, the tap dropping the `drop`-th segment from now
// on of `dir` (0: none), run until the server has read them and the client is established.
// The trace index of its first SYN in `syn`; the client's socket in `c`.
void fastopen_exchange(TcpNetTest& t, socket* lso, from dir, unsigned drop, socket** c, size_t* syn)
{
    *syn = t.trace.size();
    if (drop)
        t.rules.push_back({dir, unsigned(t.sent_by(dir).size()) + drop, act::drop});
    *c = fastopen_client(t, true);
    ASSERT_EQ(t.send(*c, 100), 100);
    socket* s = nullptr;
    std::vector<u8> got;
    ASSERT_TRUE(t.advance_until(
        [&] {
            if (!s)
                s = t.accept(lso);
            if (s) {
                std::vector<u8> more = read_all(t, s);
                got.insert(got.end(), more.begin(), more.end());
            }
            return got.size() >= 100 && TcpNetTest::state(*c) == TCP_ST_ESTABLISHED;
        },
        1000))
        << describe(t.trace);
    EXPECT_EQ(got, pattern(100));
    // The trace may end with the last exchange's final segments.
    while (*syn < t.trace.size() && !(t.trace[*syn].dir == from::client && t.trace[*syn].has(SYN)))
        ++*syn;
    ASSERT_GT(t.trace.size(), *syn);
    const segment& first = t.trace[*syn];
    ASSERT_TRUE(first.has(SYN)) << describe(t.trace);
    EXPECT_EQ(first.len, 100u) << "the SYN carries the data\n" << describe(t.trace);
    EXPECT_GE(first.fastopen, int(TCP_FASTOPEN_COOKIE_MIN)) << "and the cookie";
}

// The SYN-ACK answering a connection's SYN, from the trace index of that SYN on.
const segment* synack_after(const TcpNetTest& t, size_t syn)
{
    for (size_t i = syn; i < t.trace.size(); i++)
        if (t.trace[i].dir == from::server && t.trace[i].has(SYN | ACK) && !t.trace[i].dropped)
            return &t.trace[i];
    return nullptr;
}

void fast_open_syn_loss_is_remembered(TcpNetTest& t)
{
    socket* lso = nullptr;
    ASSERT_NO_FATAL_FAILURE(fastopen_listener_with_cookie(t, &lso));

    // The SYN with the data is lost: the SYN goes again bare, the server acknowledges only it,
    // and the client's cache counts one lost SYN at the time the SYN-ACK came.
    socket* c = nullptr;
    size_t syn = 0;
    ASSERT_NO_FATAL_FAILURE(fastopen_exchange(t, lso, from::client, 1, &c, &syn));
    EXPECT_TRUE(t.trace[syn].dropped);
    ASSERT_GT(t.trace.size(), syn + 1);
    const segment& again = t.trace[syn + 1];
    EXPECT_TRUE(again.has(SYN)) << describe(t.trace);
    EXPECT_EQ(again.len, 0u) << "the data is not in the second SYN";
    EXPECT_EQ(again.fastopen, -1) << "nor the cookie";
    const segment* synack = synack_after(t, syn);
    ASSERT_NE(synack, nullptr);
    EXPECT_EQ(synack->ack, 1u);
    tcpm_fastopen fo = cached_fastopen(c);
    EXPECT_EQ(syn_losses(fo), 1u) << describe(t.trace);
    // Dated when the SYN-ACK came.
    EXPECT_GE(u64(fo.last_syn_loss), synack->at_jiffies);
    EXPECT_LE(u64(fo.last_syn_loss), synack->at_jiffies + t.wire_delay);
    EXPECT_GE(fo.cookie.cookie_len, s8(TCP_FASTOPEN_COOKIE_MIN)) << "the cookie is kept";

    // The next connect comes at once: a recent loss does not keep its data out of the SYN
    // (the cookie alone decides), and a second loss adds to the count.
    ASSERT_NO_FATAL_FAILURE(fastopen_exchange(t, lso, from::client, 1, &c, &syn));
    EXPECT_EQ(syn_losses(cached_fastopen(c)), 2u) << describe(t.trace);

    // A SYN the server answers resets the count.
    ASSERT_NO_FATAL_FAILURE(fastopen_exchange(t, lso, from::client, 0, &c, &syn));
    ASSERT_NE(synack_after(t, syn), nullptr);
    EXPECT_EQ(synack_after(t, syn)->ack, 101u) << "the SYN-ACK takes the data";
    EXPECT_EQ(syn_losses(cached_fastopen(c)), 0u) << describe(t.trace);
}

void fast_open_lost_syn_ack_is_no_syn_loss(TcpNetTest& t)
{
    // The server takes the SYN's data, but its SYN-ACK is lost: the client's SYN goes again,
    // the SYN-ACK that finally comes acknowledges the data, and no SYN loss is recorded.
    socket* lso = nullptr;
    ASSERT_NO_FATAL_FAILURE(fastopen_listener_with_cookie(t, &lso));
    socket* c = nullptr;
    size_t syn = 0;
    ASSERT_NO_FATAL_FAILURE(fastopen_exchange(t, lso, from::server, 1, &c, &syn));
    EXPECT_FALSE(t.trace[syn].dropped);
    EXPECT_GE(t.tcp(from::client, TCP_CNT_RETRANS_SEGS), 1u) << "the SYN went again\n" << describe(t.trace);
    const segment* synack = synack_after(t, syn);
    ASSERT_NE(synack, nullptr);
    EXPECT_EQ(synack->ack, 101u) << describe(t.trace);
    EXPECT_EQ(syn_losses(cached_fastopen(c)), 0u) << describe(t.trace);
    EXPECT_EQ(t.ext(from::client, TCPX_TCPFastOpenActive), 1u);
}

// A connection the client closes first, leaving its port in TIME-WAIT.
void close_from_client(TcpNetTest& t, TcpNetTest::pair p)
{
    t.close(p.client);
    t.advance(20);
    EXPECT_EQ(t.recv(p.server, 100), 0);
    t.close(p.server);
    t.advance(20);
}

void time_wait_port_reused(TcpNetTest& t)
{
    // One local port only: the second connect must take the TIME-WAIT record's.
    ipv4_net_state& v = t.net_of(from::client)->ipv4;
    v.sysctl_ip_local_port_range[0] = 40000;
    v.sysctl_ip_local_port_range[1] = 40000;
    v.sysctl_tcp_tw_reuse = 1;
    socket* lso = t.listener();
    socket* c1 = t.stream_socket();
    ASSERT_EQ(t.connect(c1), -EINPROGRESS);
    socket* s1 = nullptr;
    ASSERT_TRUE(t.advance_until([&] { return (s1 = t.accept(lso)) != nullptr; }, 100));
    close_from_client(t, {c1, s1});
    EXPECT_EQ(t.ext(TCPX_TWRecycled), 0u);
    // Too young a record is not reused (its timestamps would not tell the two apart).
    socket* c2 = t.stream_socket();
    EXPECT_EQ(t.connect(c2), -EADDRNOTAVAIL);
    t.advance(2 * 250);
    socket* c3 = t.stream_socket();
    ASSERT_EQ(t.connect(c3), -EINPROGRESS);
    socket* s3 = nullptr;
    ASSERT_TRUE(t.advance_until([&] { return (s3 = t.accept(lso)) != nullptr; }, 100)) << describe(t.trace);
    EXPECT_EQ(c3->sk->sk_num, 40000);
    EXPECT_EQ(t.ext(TCPX_TWRecycled), 1u);
    EXPECT_EQ(t.ext(from::client, TCPX_TWRecycled), 1u) << "the client's namespace held the record";
    EXPECT_EQ(TcpNetTest::state(c3), TCP_ST_ESTABLISHED);
}

void syn_to_a_time_wait_record_opens_anew(TcpNetTest& t)
{
    // The server closes first, so its side of the tuple waits in TIME-WAIT; a new SYN of the
    // same tuple, with newer timestamps, takes the record's place.
    constexpr u16 CLIENT_PORT = 20005;
    socket* lso = t.listener();
    socket* c1 = t.stream_socket();
    ASSERT_EQ(t.bind(c1, CLIENT_PORT), 0);
    ASSERT_EQ(t.connect(c1), -EINPROGRESS);
    socket* s1 = nullptr;
    ASSERT_TRUE(t.advance_until([&] { return (s1 = t.accept(lso)) != nullptr; }, 100));
    t.close(s1);
    t.advance(20);
    EXPECT_EQ(t.recv(c1, 100), 0);
    t.close(c1);
    t.advance(20);
    ASSERT_EQ(t.tw_count(from::server), 1) << describe(t.trace);
    EXPECT_EQ(t.tw_count(from::client), 0);
    t.advance(250);
    size_t before = t.trace.size();
    socket* c2 = t.stream_socket();
    ASSERT_EQ(t.bind(c2, CLIENT_PORT), 0);
    ASSERT_EQ(t.connect(c2), -EINPROGRESS);
    socket* s2 = nullptr;
    ASSERT_TRUE(t.advance_until([&] { return (s2 = t.accept(lso)) != nullptr; }, 100)) << describe(t.trace);
    std::vector<segment> reopen(t.trace.begin() + long(before), t.trace.end());
    using v = std::vector<std::string>;
    EXPECT_EQ(flags_of(reopen), (v{"c S", "s SA", "c A"})) << describe(t.trace);
    EXPECT_EQ(t.tw_count(from::server), 0) << "the record made way";
    EXPECT_EQ(TcpNetTest::state(c2), TCP_ST_ESTABLISHED);
}

void old_duplicate_rejected_by_paws(TcpNetTest& t)
{
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    // The first data segment lingers on the wire for two seconds; the retransmission gets
    // through meanwhile and later data moves the server's recent timestamp on.
    t.rules.push_back({from::client, 3, act::delay, 1, 2 * 250});
    ASSERT_EQ(t.send(p.client, 100), 100);
    t.advance(250);
    ASSERT_EQ(t.send(p.client, 100), 100);
    t.advance(2 * 250);
    std::vector<segment> data = data_of(t, from::client);
    ASSERT_GE(data.size(), 3u) << describe(t.trace);
    EXPECT_GT(data[2].tsval, data[0].tsval);
    EXPECT_EQ(read_all(t, p.server), pattern(200));
    EXPECT_EQ(t.ext(TCPX_PAWSEstab), 1u) << "the late original is older than what the server saw";
    EXPECT_EQ(t.ext(from::server, TCPX_PAWSEstab), 1u);
    const segment& answer = t.trace.back();
    EXPECT_EQ(answer.dir, from::server) << "a duplicate ACK answers it\n" << describe(t.trace);
    EXPECT_EQ(answer.ack, 201u);
}

void paws_against_a_time_wait_record(TcpNetTest& t)
{
    // The first data segment lingers on the wire for ten seconds; its retransmission gets
    // through and the server, closing first, waits in TIME-WAIT when the original arrives at
    // last, older by its timestamp than the client's FIN the record saw: rejected, counted and
    // answered with an ACK, and the record's 60 s start again. The client, long closed, resets
    // that ACK; tcp_rfc1337 keeps the record from being assassinated.
    t.net_of(from::server)->ipv4.sysctl_tcp_rfc1337 = 1;
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    t.rules.push_back({from::client, 3, act::delay, 1, 10 * 250});
    ASSERT_EQ(t.send(p.client, 100), 100);
    t.advance(250);
    EXPECT_EQ(read_all(t, p.server), pattern(100)) << describe(t.trace);
    t.close(p.server);
    t.advance(20);
    EXPECT_EQ(t.recv(p.client, 100), 0);
    t.close(p.client);
    t.advance(20);
    ASSERT_EQ(t.tw_count(from::server), 1) << describe(t.trace);
    EXPECT_EQ(t.ext(TCPX_PAWSEstab), 0u);
    size_t before = t.trace.size();
    ASSERT_TRUE(t.advance_until([&] { return t.ext(from::server, TCPX_PAWSEstab) == 1; }, 10 * 250))
        << describe(t.trace);
    t.advance(3);
    std::vector<segment> late(t.trace.begin() + long(before), t.trace.end());
    using v = std::vector<std::string>;
    EXPECT_EQ(flags_of(late), (v{"s A", "c R"})) << describe(t.trace);
    ASSERT_EQ(late.size(), 2u);
    EXPECT_EQ(late[0].seq, 2u);
    EXPECT_EQ(late[0].ack, 102u) << "the record's own position: the data and the FIN";
    EXPECT_EQ(t.ext(from::client, TCPX_PAWSEstab), 0u);
    EXPECT_EQ(t.tw_count(from::server), 1) << "the reset is ignored";
    // 60 s from the late segment (the wheel rounds that up by an eighth at the most); from
    // the record's start it would be gone by then.
    t.advance(60 * 250 - 100);
    EXPECT_EQ(t.tw_count(from::server), 1);
    t.advance(60 * 250 / 8 + 100);
    EXPECT_EQ(t.tw_count(from::server), 0);
    EXPECT_EQ(t.ext(from::server, TCPX_TW), 1u);
}

void simultaneous_close(TcpNetTest& t)
{
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    size_t before = t.trace.size();
    // Both FINs leave in the same tick and cross.
    ASSERT_EQ(kernel_sock_shutdown(p.client, SHUT_WR), 0);
    ASSERT_EQ(kernel_sock_shutdown(p.server, SHUT_WR), 0);
    t.advance(1);
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_CLOSING);
    EXPECT_EQ(TcpNetTest::state(p.server), TCP_ST_CLOSING);
    t.advance(5);
    std::vector<segment> closing(t.trace.begin() + long(before), t.trace.end());
    ASSERT_EQ(closing.size(), 4u) << describe(t.trace);
    std::vector<std::string> flags = flags_of(closing);
    std::sort(flags.begin() + 2, flags.end());  // the two ACKs leave in the same tick
    using v = std::vector<std::string>;
    EXPECT_EQ(flags, (v{"c FA", "s FA", "c A", "s A"})) << describe(t.trace);
    for (size_t i = 2; i < 4; i++) {
        EXPECT_EQ(closing[i].seq, 2u);
        EXPECT_EQ(closing[i].ack, 2u) << "each end acknowledges the other's FIN";
    }
    // Both ends end in TIME-WAIT: the sockets are closed, two records hold the tuple.
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_CLOSE);
    EXPECT_EQ(TcpNetTest::state(p.server), TCP_ST_CLOSE);
    EXPECT_EQ(t.tw_count(from::client), 1);
    EXPECT_EQ(t.tw_count(from::server), 1);
}

void orphan_in_fin_wait2_times_out(TcpNetTest& t)
{
    t.net_of(from::client)->ipv4.sysctl_tcp_fin_timeout = 5 * 250;
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    t.close(p.client);  // the peer never closes its side
    t.advance(20);
    EXPECT_EQ(TcpNetTest::state(p.server), TCP_ST_CLOSE_WAIT);
    EXPECT_EQ(t.tw_count(from::client), 1) << "the orphan waits in a FIN-WAIT-2 record";
    t.advance(5 * 250 + 5 * 250 / 8);
    EXPECT_EQ(t.tw_count(from::client), 0) << "gone after tcp_fin_timeout";
    // The server's late FIN finds no one: a reset answers it.
    t.close(p.server);
    t.advance(5);
    EXPECT_TRUE(t.trace.back().has(RST)) << describe(t.trace);
    EXPECT_EQ(t.trace.back().dir, from::client);
}

// The other end aborts (a zero linger time): the reset it sends closes `victim` in whatever
// state it was, with the error that state gives.
void abort_from(TcpNetTest& t, socket* aborter)
{
    sock_linger_value now{1, 0};
    ASSERT_EQ(kernel_setsockopt(aborter, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&now), sizeof(now)), 0);
    t.close(aborter);
}

struct reset_case {
    const char* name;
    int state;     // the victim's state when the reset arrives
    bool client_shuts_down;  // the client's FIN goes first
    bool victim_is_client;
    int ticks;     // between the FIN and the abort
    int error;
};

const reset_case reset_cases[] = {
    {"Established", TCP_ST_ESTABLISHED, false, true, 0, ECONNRESET},
    {"FinWait1", TCP_ST_FIN_WAIT1, true, true, 2, ECONNRESET},  // before the delayed ACK of the FIN
    {"FinWait2", TCP_ST_FIN_WAIT2, true, true, 20, ECONNRESET},
    {"CloseWait", TCP_ST_CLOSE_WAIT, true, false, 20, EPIPE},
};

void reset_in_every_synchronised_state(TcpNetTest& t)
{
    socket* lso = t.listener();
    for (const reset_case& rc : reset_cases) {
        SCOPED_TRACE(rc.name);
        t.trace.clear();
        auto p = t.established(lso);
        ASSERT_NE(p.server, nullptr);
        if (rc.client_shuts_down) {
            ASSERT_EQ(kernel_sock_shutdown(p.client, SHUT_WR), 0);
            t.advance(u32(rc.ticks));
        }
        socket* victim = rc.victim_is_client ? p.client : p.server;
        socket* aborter = rc.victim_is_client ? p.server : p.client;
        ASSERT_EQ(TcpNetTest::state(victim), rc.state) << describe(t.trace);
        u32 resets = t.tcp(TCP_CNT_OUT_RSTS);
        abort_from(t, aborter);
        t.advance(3);
        const segment& rst = t.trace.back();
        EXPECT_TRUE(rst.has(RST)) << describe(t.trace);
        EXPECT_EQ(t.tcp(TCP_CNT_OUT_RSTS), resets + 1);
        EXPECT_EQ(TcpNetTest::state(victim), TCP_ST_CLOSE);
        EXPECT_EQ(victim->sk->sk_err, rc.error);
        t.close(victim);
    }
}

void keepalive_gives_up_on_a_silent_peer(TcpNetTest& t)
{
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(TcpNetTest::setopt(p.client, IPPROTO_TCP, TCP_OPT_KEEP_IDLE, 10), 0);
    ASSERT_EQ(TcpNetTest::setopt(p.client, IPPROTO_TCP, TCP_OPT_KEEP_INTERVAL, 2), 0);
    ASSERT_EQ(TcpNetTest::setopt(p.client, IPPROTO_TCP, TCP_OPT_KEEP_COUNT, 3), 0);
    ASSERT_EQ(TcpNetTest::setopt(p.client, SOL_SOCKET, SO_KEEPALIVE, 1), 0);
    t.rules.push_back({from::server, 1, act::drop, 1000});  // the peer has gone silent
    t.advance(20 * 250);
    std::vector<segment> probes;
    for (const segment& s : t.sent_by(from::client))
        if (s.seq == 0 && s.len == 0 && !s.has(SYN))
            probes.push_back(s);
    ASSERT_EQ(probes.size(), 3u) << describe(t.trace);
    for (size_t i = 1; i < probes.size(); i++) {
        EXPECT_GE(probes[i].at_jiffies - probes[i - 1].at_jiffies, 2u * 250) << "probe " << i;
        EXPECT_LE(probes[i].at_jiffies - probes[i - 1].at_jiffies, 2u * 250 + 2 * 250 / 8) << "probe " << i;
    }
    EXPECT_TRUE(t.sent_by(from::client).back().has(RST)) << "the connection is reset\n" << describe(t.trace);
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_CLOSE);
    EXPECT_EQ(p.client->sk->sk_err, ETIMEDOUT);
    EXPECT_EQ(t.ext(TCPX_TCPKeepAlive), 3u);
    EXPECT_EQ(t.ext(TCPX_TCPAbortOnTimeout), 1u);
}

void reordering_past_three_duplicates_is_undone(TcpNetTest& t)
{
    // The first data segment is overtaken by the other four: four duplicate ACKs make the
    // client resend it, and the late original shows the resend was not needed.
    five_segments_with(t, {from::client, 3, act::hold, 1, 8});
    EXPECT_EQ(t.tcp(TCP_CNT_RETRANS_SEGS), 1u) << describe(t.trace);
    EXPECT_EQ(t.ext(TCPX_TCPDSACKOldSent), 1u) << "the server reports the second copy";
    EXPECT_EQ(t.ext(TCPX_TCPDSACKRecv), 1u);
    EXPECT_GE(t.ext(TCPX_TCPDSACKUndo) + t.ext(TCPX_TCPFullUndo), 1u)
        << "the window reduction is taken back";
}

// A socket-operations program over a whole connection: told that the server listens and that
// each end is established, it asks for every callback, and then sees the retransmissions of
// a lost segment, the timeout between them and each end's state changes to the close.
void socket_operations_program_follows_the_connection(TcpNetTest& t)
{
    host::sock_ops_recorder prog;
    prog.flags_on_established = TCP_SOCK_OPS_RTO_CB_FLAG | TCP_SOCK_OPS_RETRANS_CB_FLAG | TCP_SOCK_OPS_STATE_CB_FLAG;
    socket* lso = t.stream_socket(from::server);
    ASSERT_NE(lso, nullptr);
    prog.attach(lso->sk);
    ASSERT_EQ(t.bind(lso, SERVER_PORT), 0);
    ASSERT_EQ(kernel_listen(lso, 8), 0);
    EXPECT_EQ(prog.of(TCP_SOCK_OPS_TCP_LISTEN_CB, lso->sk).size(), 1u);
    socket* c = t.stream_socket(from::client);
    ASSERT_NE(c, nullptr);
    prog.attach(c->sk);
    EXPECT_EQ(t.connect(c), -EINPROGRESS);
    socket* s = nullptr;
    ASSERT_TRUE(t.advance_until([&] { return (s = t.accept(lso)) != nullptr; }, 250)) << describe(t.trace);
    sock* csk = c->sk;
    sock* ssk = s->sk;
    EXPECT_EQ(prog.of(TCP_SOCK_OPS_ACTIVE_ESTABLISHED, csk).size(), 1u);
    EXPECT_EQ(prog.of(TCP_SOCK_OPS_PASSIVE_ESTABLISHED, ssk).size(), 1u) << "the child is the listener's group's";
    using ev = std::vector<host::sock_ops_event>;
    EXPECT_TRUE(prog.of(TCP_SOCK_OPS_STATE_CB, csk).empty()) << "the client was established before it was told";
    // The child is told before it enters ESTABLISHED.
    const ev child_established = {{TCP_SOCK_OPS_STATE_CB, {TCP_ST_SYN_RECV, TCP_ST_ESTABLISHED, 0}}};
    EXPECT_EQ(prog.of(TCP_SOCK_OPS_STATE_CB, ssk), child_established);

    // The first data segment and its tail loss probe are lost; the timeout's retransmission
    // arrives.
    const u32 first = TcpNetTest::tcp_of(c)->snd_next;
    t.rules.push_back({from::client, 3, act::drop, 2});
    ASSERT_EQ(t.send(c, 100), 100);
    const u32 rto = TcpNetTest::tcp_of(c)->inet_conn.rto_jiffies;
    ASSERT_TRUE(t.advance_until([&] { return TcpNetTest::tcp_of(c)->snd_unacked == first + 100; }, 5 * 250))
        << describe(t.trace);
    EXPECT_EQ(prog.of(TCP_SOCK_OPS_RETRANS_CB, csk), (ev{{TCP_SOCK_OPS_RETRANS_CB, {first, 1, 0}},
                                                          {TCP_SOCK_OPS_RETRANS_CB, {first, 1, 0}}}))
        << describe(t.trace);
    ev timeouts = prog.of(TCP_SOCK_OPS_RTO_CB, csk);
    ASSERT_EQ(timeouts.size(), 1u) << describe(t.trace);
    EXPECT_EQ(timeouts[0].args[0], 0u) << "no retransmission timed out before";
    EXPECT_EQ(timeouts[0].args[2], 0u) << "not given up";
    EXPECT_EQ(timeouts[0].args[1], rto) << "the RTO before the backoff";
    EXPECT_TRUE(prog.of(TCP_SOCK_OPS_RETRANS_CB, ssk).empty());

    EXPECT_EQ(t.recv(s, 200), 100);
    ASSERT_EQ(kernel_sock_shutdown(c, SHUT_WR), 0);
    t.advance(20);
    EXPECT_EQ(t.recv(s, 100), 0);
    t.close(s);
    t.advance(20);
    EXPECT_EQ(prog.of(TCP_SOCK_OPS_STATE_CB, csk), (ev{{TCP_SOCK_OPS_STATE_CB, {TCP_ST_ESTABLISHED, TCP_ST_FIN_WAIT1, 0}},
                                                      {TCP_SOCK_OPS_STATE_CB, {TCP_ST_FIN_WAIT1, TCP_ST_FIN_WAIT2, 0}},
                                                      {TCP_SOCK_OPS_STATE_CB, {TCP_ST_FIN_WAIT2, TCP_ST_CLOSE, 0}}}))
        << "the TIME-WAIT record takes over from a closed socket";
    EXPECT_EQ(prog.of(TCP_SOCK_OPS_STATE_CB, ssk), (ev{{TCP_SOCK_OPS_STATE_CB, {TCP_ST_SYN_RECV, TCP_ST_ESTABLISHED, 0}},
                                                      {TCP_SOCK_OPS_STATE_CB, {TCP_ST_ESTABLISHED, TCP_ST_CLOSE_WAIT, 0}},
                                                      {TCP_SOCK_OPS_STATE_CB, {TCP_ST_CLOSE_WAIT, TCP_ST_LAST_ACK, 0}},
                                                      {TCP_SOCK_OPS_STATE_CB, {TCP_ST_LAST_ACK, TCP_ST_CLOSE, 0}}}));
}

const scenario scenarios[] = {
    {"Handshake", handshake},
    {"LossRecoveredBySack", loss_recovered_by_sack},
    {"CorruptedSegmentDroppedAndResent", corrupted_segment_is_dropped_and_resent},
    {"DuplicateReportedByDsack", duplicate_is_reported_by_dsack},
    {"ReorderingAbsorbed", reordering_is_absorbed},
    {"OrderlyCloseBothWays", orderly_close_both_ways},
    {"CloseWithUnreadDataResets", close_with_unread_data_resets},
    {"ResetInEverySynchronisedState", reset_in_every_synchronised_state},
    {"SimultaneousClose", simultaneous_close},
    {"OrphanInFinWait2TimesOut", orphan_in_fin_wait2_times_out},
    {"ConnectToClosedPortRefused", connect_to_a_closed_port_is_refused},
    {"LostSyn", lost_syn},
    {"LostSynAck", lost_syn_ack},
    {"RtoBacksOffAndGivesUp", retransmission_backs_off_and_gives_up},
    {"TailLossProbe", tail_loss_is_probed},
    {"Keepalive", keepalive_probes_an_idle_connection},
    {"KeepaliveGivesUp", keepalive_gives_up_on_a_silent_peer},
    {"ReorderingPastThreeDuplicatesUndone", reordering_past_three_duplicates_is_undone},
    {"SimultaneousOpen", simultaneous_open},
    {"ZeroWindowProbe", zero_window_is_probed},
    {"SynFloodCookies", syn_flood_answered_with_cookies},
    {"AcceptQueueOverflowWaitsForRoom", accept_queue_overflow_waits_for_room},
    {"AcceptQueueOverflowPlainClient", accept_queue_overflow_with_a_plain_client},
    {"AcceptQueueOverflowLateAccept", accept_queue_overflow_until_a_late_accept},
    {"CookieHandshakesKeptAsRequests", cookie_handshakes_kept_as_requests},
    {"CookieHandshakesKeptUpToTheSynBacklog", cookie_handshakes_kept_up_to_the_syn_backlog},
    {"CookieHandshakesNotKeptWhenAborting", cookie_handshakes_not_kept_when_aborting},
    {"WindowScalingAndBufferGrowth", window_scaling_and_buffer_growth},
    {"FastOpenWithoutThenWithCookie", fast_open_without_then_with_a_cookie},
    {"FastOpenDataNotTaken", fast_open_data_not_taken},
    {"FastOpenSynLossRemembered", fast_open_syn_loss_is_remembered},
    {"FastOpenLostSynAckIsNoSynLoss", fast_open_lost_syn_ack_is_no_syn_loss},
    {"TimeWaitPortReused", time_wait_port_reused},
    {"SynToTimeWaitOpensAnew", syn_to_a_time_wait_record_opens_anew},
    {"PawsRejectsOldDuplicate", old_duplicate_rejected_by_paws},
    {"PawsAgainstTimeWaitRecord", paws_against_a_time_wait_record},
    {"SocketOperationsProgramFollowsTheConnection", socket_operations_program_follows_the_connection},
};

// Every scenario runs in every column: the same exchange, the same trace and counters.
class Scenario : public FamilyTable<scenario> {};

TEST_P(Scenario, RunsAsTraced)
{
    row().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Table, Scenario, ::testing::Combine(::testing::ValuesIn(scenarios), every_column()),
                         family_case_name<scenario>);

}  // namespace
}  // namespace tcpnettest
