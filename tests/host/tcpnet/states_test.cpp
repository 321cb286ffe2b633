// A FIN, and a reset, arriving in each state of a connection: two tables, one row per state.
// Each row brings real endpoints into its state with the tap's rules (a lost ACK or FIN keeps
// an end waiting), lets the segment arrive and checks the state it leaves, what answers it and
// the counters of the namespace it reached. Only segments no peer could send in that state
// (a FIN or a blind reset in SYN-SENT, a reset to a TIME-WAIT record) are injected.
#include <gtest/gtest.h>

#include "tcpnet_fixture.h"

#include <functional>

#include <uapi/varnu/socket.h>

namespace tcpnettest {
namespace {

using state_case = std::function<void(TcpNetTest&)>;
struct row {
    const char* name;
    state_case run;
};

// "c FA", "s A", ... of the segments from `first` on.
std::vector<std::string> flags_since(const TcpNetTest& t, size_t first)
{
    std::vector<std::string> out;
    for (size_t i = first; i < t.trace.size(); i++) {
        const segment& s = t.trace[i];
        std::string f = s.dir == from::client ? "c " : "s ";
        for (auto [bit, c] : {std::pair{SYN, 'S'}, {FIN, 'F'}, {RST, 'R'}, {ACK, 'A'}})
            if (s.flags & bit)
                f += c;
        out.push_back(f);
    }
    return out;
}
using flags = std::vector<std::string>;

// The next segment `side` sends is lost, and the `count` - 1 after it.
void lose_next(TcpNetTest& t, from side, unsigned count = 1)
{
    t.rules.push_back({side, unsigned(t.sent_by(side).size()) + 1, act::drop, count});
}

unsigned fins_from(const TcpNetTest& t, from side)
{
    unsigned n = 0;
    for (const segment& s : t.sent_by(side))
        n += s.has(FIN);
    return n;
}

int shut_wr(socket* so) { return kernel_sock_shutdown(so, SHUT_WR); }

// A zero linger time: closing sends a reset where the state allows one.
void abort_now(TcpNetTest& t, socket* so)
{
    sock_linger_value now{1, 0};
    ASSERT_EQ(kernel_setsockopt(so, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&now), sizeof(now)), 0);
    t.close(so);
}

// A TIME-WAIT record's life after the segment that last armed it: 60 s, which the timer
// wheel rounds up by an eighth at the most.
void lives_60s_more(TcpNetTest& t, from side)
{
    u32 tw = t.ext(side, TCPX_TW);
    t.advance(60 * 250 - 100);
    EXPECT_EQ(t.tw_count(side), 1) << "the record was re-armed";
    EXPECT_EQ(t.ext(side, TCPX_TW), tw);
    t.advance(60 * 250 / 8 + 100);
    EXPECT_EQ(t.tw_count(side), 0);
    EXPECT_EQ(t.ext(side, TCPX_TW), tw + 1);
}

// ---- a FIN arriving ----

void fin_in_syn_sent(TcpNetTest& t)
{
    socket* lso = t.listener();
    lose_next(t, from::server);  // the SYN-ACK
    socket* c = t.stream_socket();
    ASSERT_EQ(t.connect(c), -EINPROGRESS);
    t.advance(5);
    ASSERT_EQ(TcpNetTest::state(c), TCP_ST_SYN_SENT);
    size_t before = t.trace.size();
    t.inject(from::server, SERVER_PORT, c->sk->sk_num, 777, TcpNetTest::tcp_of(c)->snd_next, FIN | ACK);
    t.advance(5);
    EXPECT_EQ(TcpNetTest::state(c), TCP_ST_SYN_SENT) << "a FIN without SYN is dropped";
    EXPECT_EQ(t.trace.size(), before) << "unanswered\n" << describe(t.trace);
    // The SYN-ACK comes again; the FIN left nothing behind.
    socket* s = nullptr;
    ASSERT_TRUE(t.advance_until([&] { return (s = t.accept(lso)) != nullptr; }, 2 * 250)) << describe(t.trace);
    EXPECT_EQ(TcpNetTest::state(c), TCP_ST_ESTABLISHED);
    EXPECT_EQ(t.recv(c, 100), -EAGAIN) << "no end of stream";
}

void fin_in_syn_recv(TcpNetTest& t)
{
    // The handshake's ACK is lost: the server holds a request when the client's FIN (which
    // acknowledges the SYN-ACK as well) arrives. It makes the child, which takes the FIN.
    socket* lso = t.listener();
    t.rules.push_back({from::client, 2, act::drop});
    socket* c = t.stream_socket();
    ASSERT_EQ(t.connect(c), -EINPROGRESS);
    t.advance(3);
    ASSERT_EQ(TcpNetTest::state(c), TCP_ST_ESTABLISHED);
    ASSERT_EQ(t.accept(lso), nullptr) << "the server has a request only";
    EXPECT_EQ(inet_csk_reqsk_queue_len(lso->sk), 1);
    size_t before = t.trace.size();
    ASSERT_EQ(shut_wr(c), 0);
    t.advance(20);
    socket* s = t.accept(lso);
    ASSERT_NE(s, nullptr) << describe(t.trace);
    EXPECT_EQ(TcpNetTest::state(s), TCP_ST_CLOSE_WAIT);
    EXPECT_EQ(t.recv(s, 100), 0) << "end of stream";
    EXPECT_EQ(flags_since(t, before), (flags{"c FA", "s A"})) << describe(t.trace);
    EXPECT_EQ(t.trace.back().ack, 2u) << "the FIN is acknowledged";
    EXPECT_EQ(TcpNetTest::state(c), TCP_ST_FIN_WAIT2);
    EXPECT_EQ(inet_csk_reqsk_queue_len(lso->sk), 0);
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_PASSIVE_OPENS), 1u);
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_CURR_ESTAB), 0u) << "CLOSE-WAIT is not counted as established";
}

void fin_in_established(TcpNetTest& t)
{
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(t.send(p.client, 100), 100);
    size_t before = t.trace.size();
    ASSERT_EQ(shut_wr(p.client), 0);
    t.advance(20);
    EXPECT_EQ(TcpNetTest::state(p.server), TCP_ST_CLOSE_WAIT);
    EXPECT_EQ(t.recv(p.server, 1000), 100) << "the data before the FIN";
    EXPECT_EQ(t.recv(p.server, 1000), 0) << "then end of stream";
    EXPECT_EQ(t.send(p.server, 50), 50) << "the server may still send";
    t.advance(20);
    EXPECT_EQ(t.recv(p.client, 1000), 50);
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_FIN_WAIT2);
    std::vector<segment> answers;
    for (const segment& s : std::vector<segment>(t.trace.begin() + long(before), t.trace.end()))
        if (s.dir == from::server)
            answers.push_back(s);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().ack, 102u) << "the FIN takes one sequence number\n" << describe(t.trace);
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_CURR_ESTAB), 0u);
}

void fin_in_fin_wait1(TcpNetTest& t)
{
    // The client's FIN is lost; the server's FIN, which acknowledges nothing new, finds the
    // client in FIN-WAIT-1: simultaneous close.
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    size_t before = t.trace.size();
    lose_next(t, from::client);
    ASSERT_EQ(shut_wr(p.client), 0);
    t.advance(1);
    ASSERT_EQ(TcpNetTest::state(p.client), TCP_ST_FIN_WAIT1);
    ASSERT_EQ(shut_wr(p.server), 0);
    t.advance(3);
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_CLOSING) << describe(t.trace);
    EXPECT_EQ(flags_since(t, before), (flags{"c FA", "s FA", "c A"})) << describe(t.trace);
    EXPECT_EQ(t.trace.back().ack, 2u) << "the client acknowledges the server's FIN at once";
    EXPECT_EQ(TcpNetTest::state(p.server), TCP_ST_FIN_WAIT2);
    // The client's FIN goes again on its timer; both ends end in TIME-WAIT.
    t.advance(2 * 250);
    EXPECT_EQ(fins_from(t, from::client), 2u) << describe(t.trace);
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_CLOSE);
    EXPECT_EQ(TcpNetTest::state(p.server), TCP_ST_CLOSE);
    EXPECT_EQ(t.tw_count(from::client), 1);
    EXPECT_EQ(t.tw_count(from::server), 1);
}

void fin_in_fin_wait2(TcpNetTest& t)
{
    // The client shut down only: its socket stays in FIN-WAIT-2, the FIN moves it on.
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(shut_wr(p.client), 0);
    t.advance(20);
    ASSERT_EQ(TcpNetTest::state(p.client), TCP_ST_FIN_WAIT2);
    EXPECT_EQ(t.tw_count(from::client), 0) << "a socket still open is no record";
    size_t before = t.trace.size();
    ASSERT_EQ(shut_wr(p.server), 0);
    t.advance(3);
    EXPECT_EQ(flags_since(t, before), (flags{"s FA", "c A"})) << describe(t.trace);
    EXPECT_EQ(t.trace.back().ack, 2u);
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_CLOSE) << "a TIME-WAIT record took its place";
    EXPECT_EQ(t.tw_count(from::client), 1);
    EXPECT_EQ(TcpNetTest::state(p.server), TCP_ST_CLOSE);
    EXPECT_EQ(t.recv(p.client, 100), 0);
    lives_60s_more(t, from::client);
}

void fin_in_fin_wait2_record(TcpNetTest& t)
{
    // The client closed: the orphan waits in a FIN-WAIT-2 record for tcp_fin_timeout (5 s
    // here). The server's FIN turns it into TIME-WAIT, answered and armed for 60 s.
    t.net_of(from::client)->ipv4.sysctl_tcp_fin_timeout = 5 * 250;
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    t.close(p.client);
    t.advance(250);
    ASSERT_EQ(t.tw_count(from::client), 1);
    size_t before = t.trace.size();
    t.close(p.server);
    t.advance(3);
    EXPECT_EQ(flags_since(t, before), (flags{"s FA", "c A"})) << describe(t.trace);
    EXPECT_EQ(t.trace.back().ack, 2u);
    t.advance(10 * 250);
    EXPECT_EQ(t.tw_count(from::client), 1) << "past tcp_fin_timeout: the record is in TIME-WAIT now";
    t.advance(50 * 250 - 100);
    EXPECT_EQ(t.tw_count(from::client), 1);
    t.advance(60 * 250 / 8 + 100);
    EXPECT_EQ(t.tw_count(from::client), 0);
    EXPECT_EQ(t.ext(from::client, TCPX_TW), 1u);
}

void fin_in_fin_wait2_record_same_poll(TcpNetTest& t)
{
    // The client closed; the server's ACK of its FIN and the server's own FIN reach it in one
    // poll. The ACK turns the orphan into its FIN-WAIT-2 record while the FIN waits behind it,
    // already matched to the socket by the receive path: the FIN still reaches the record,
    // which answers it at once and holds TIME-WAIT.
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    t.rules.push_back({from::server, unsigned(t.sent_by(from::server).size()) + 1, act::batch});
    size_t before = t.trace.size();
    t.close(p.client);
    t.advance(50);
    ASSERT_EQ(flags_since(t, before), (flags{"c FA", "s A"})) << describe(t.trace);
    ASSERT_EQ(t.tw_count(from::client), 0) << "the ACK waits for the FIN: no record yet";
    t.close(p.server);
    t.advance(3);
    EXPECT_EQ(flags_since(t, before), (flags{"c FA", "s A", "s FA", "c A"})) << describe(t.trace);
    EXPECT_EQ(t.trace.back().ack, 2u);
    EXPECT_EQ(t.tw_count(from::client), 1);
    t.advance(5 * 250);
    EXPECT_EQ(fins_from(t, from::server), 1u) << "the FIN was taken: no repeat\n" << describe(t.trace);
}

void fin_in_close_wait(TcpNetTest& t)
{
    // The server's ACK of the FIN is lost: the FIN comes again into CLOSE-WAIT, changes
    // nothing there and is acknowledged again.
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    lose_next(t, from::server);
    ASSERT_EQ(shut_wr(p.client), 0);
    t.advance(20);
    ASSERT_EQ(TcpNetTest::state(p.server), TCP_ST_CLOSE_WAIT);
    ASSERT_EQ(TcpNetTest::state(p.client), TCP_ST_FIN_WAIT1);
    EXPECT_EQ(t.recv(p.server, 100), 0);
    size_t before = t.trace.size();
    ASSERT_TRUE(t.advance_until([&] { return fins_from(t, from::client) == 2; }, 2 * 250)) << describe(t.trace);
    t.advance(3);
    EXPECT_EQ(flags_since(t, before), (flags{"c FA", "s A"})) << describe(t.trace);
    EXPECT_EQ(t.trace.back().ack, 2u);
    EXPECT_EQ(TcpNetTest::state(p.server), TCP_ST_CLOSE_WAIT);
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_FIN_WAIT2);
    EXPECT_EQ(t.recv(p.server, 100), 0) << "still the one end of stream";
    EXPECT_EQ(t.ext(from::server, TCPX_TCPDSACKOldSent), 1u) << "the repeated FIN is reported";
}

void fin_in_closing(TcpNetTest& t)
{
    // The FINs cross and both ACKs are lost: both ends wait in CLOSING. Each one's repeated
    // FIN acknowledges the other's, which takes the receiver to TIME-WAIT.
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    unsigned nc = unsigned(t.sent_by(from::client).size()), ns = unsigned(t.sent_by(from::server).size());
    t.rules.push_back({from::client, nc + 2, act::drop});
    t.rules.push_back({from::server, ns + 2, act::drop});
    ASSERT_EQ(shut_wr(p.client), 0);
    ASSERT_EQ(shut_wr(p.server), 0);
    t.advance(10);
    ASSERT_EQ(TcpNetTest::state(p.client), TCP_ST_CLOSING) << describe(t.trace);
    ASSERT_EQ(TcpNetTest::state(p.server), TCP_ST_CLOSING);
    t.advance(2 * 250);
    EXPECT_GE(fins_from(t, from::client), 2u) << describe(t.trace);
    for (const segment& s : t.trace)
        if (s.has(FIN) && s.ack == 2)
            EXPECT_FALSE(s.dropped) << "a repeated FIN acknowledges the other's";
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_CLOSE);
    EXPECT_EQ(TcpNetTest::state(p.server), TCP_ST_CLOSE);
    EXPECT_EQ(t.tw_count(from::client), 1);
    EXPECT_EQ(t.tw_count(from::server), 1);
}

void fin_in_last_ack(TcpNetTest& t)
{
    // The server's ACK and its own FIN are lost: the client's repeated FIN finds the server
    // in LAST-ACK, which stays there (its FIN is not acknowledged) and answers with an ACK.
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    lose_next(t, from::server, 2);
    ASSERT_EQ(shut_wr(p.client), 0);
    t.advance(20);
    ASSERT_EQ(TcpNetTest::state(p.server), TCP_ST_CLOSE_WAIT);
    ASSERT_EQ(shut_wr(p.server), 0);
    t.advance(1);
    ASSERT_EQ(TcpNetTest::state(p.server), TCP_ST_LAST_ACK) << describe(t.trace);
    size_t before = t.trace.size();
    ASSERT_TRUE(t.advance_until([&] { return fins_from(t, from::client) == 2; }, 2 * 250)) << describe(t.trace);
    t.advance(2);
    EXPECT_EQ(flags_since(t, before), (flags{"c FA", "s A"})) << describe(t.trace);
    EXPECT_EQ(TcpNetTest::state(p.server), TCP_ST_LAST_ACK);
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_FIN_WAIT2);
    // The server's FIN goes again: the client's ACK of it closes the server.
    ASSERT_TRUE(t.advance_until([&] { return TcpNetTest::state(p.server) == TCP_ST_CLOSE; }, 2 * 250))
        << describe(t.trace);
    EXPECT_EQ(fins_from(t, from::server), 2u);
    EXPECT_EQ(t.tw_count(from::client), 1);
    EXPECT_EQ(t.tw_count(from::server), 0) << "LAST-ACK leaves no record";
}

void fin_in_time_wait(TcpNetTest& t)
{
    // The client's last ACK is lost and the server's repeated FINs with it for ten seconds:
    // the FIN that then reaches the client's TIME-WAIT record is answered, and the record
    // waits 60 s from then, not from its start.
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(shut_wr(p.client), 0);
    t.advance(20);
    lose_next(t, from::client);
    ASSERT_EQ(shut_wr(p.server), 0);
    t.advance(5);
    ASSERT_EQ(t.tw_count(from::client), 1);
    ASSERT_EQ(TcpNetTest::state(p.server), TCP_ST_LAST_ACK);
    lose_next(t, from::server, 1000);
    t.advance(10 * 250);
    t.rules.clear();
    size_t before = t.trace.size();
    ASSERT_TRUE(t.advance_until([&] { return TcpNetTest::state(p.server) == TCP_ST_CLOSE; }, 20 * 250))
        << describe(t.trace);
    EXPECT_EQ(flags_since(t, before), (flags{"s FA", "c A"})) << describe(t.trace);
    EXPECT_EQ(t.trace.back().ack, 2u) << "the record acknowledges the FIN";
    EXPECT_EQ(t.trace.back().seq, 2u);
    lives_60s_more(t, from::client);
}

const row fin_rows[] = {
    {"SynSent", fin_in_syn_sent},
    {"SynRecv", fin_in_syn_recv},
    {"Established", fin_in_established},
    {"FinWait1", fin_in_fin_wait1},
    {"FinWait2", fin_in_fin_wait2},
    {"FinWait2Record", fin_in_fin_wait2_record},
    {"FinWait2RecordSamePoll", fin_in_fin_wait2_record_same_poll},
    {"CloseWait", fin_in_close_wait},
    {"Closing", fin_in_closing},
    {"LastAck", fin_in_last_ack},
    {"TimeWait", fin_in_time_wait},
};

// ---- a reset arriving ----
// ESTABLISHED, FIN-WAIT-1, FIN-WAIT-2 and CLOSE-WAIT are the scenario table's
// ResetInEverySynchronisedState.

void reset_in_syn_sent(TcpNetTest& t)
{
    // A reset whose ACK is not the SYN's is ignored, but the SYN goes again two ticks later;
    // the closed port's reset to it refuses the connection.
    socket* c = t.stream_socket();
    lose_next(t, from::server);  // the first answer
    ASSERT_EQ(t.connect(c, SERVER_PORT + 1), -EINPROGRESS);
    t.advance(3);
    ASSERT_EQ(TcpNetTest::state(c), TCP_ST_SYN_SENT);
    u64 at = jiffies_64;
    t.inject(from::server, SERVER_PORT + 1, c->sk->sk_num, 0, TcpNetTest::tcp_of(c)->snd_next + 1000, RST | ACK);
    EXPECT_EQ(TcpNetTest::state(c), TCP_ST_SYN_SENT) << "a blind reset does not close";
    t.advance(5);
    std::vector<segment> syns;
    for (const segment& s : t.sent_by(from::client))
        if (s.has(SYN))
            syns.push_back(s);
    ASSERT_EQ(syns.size(), 2u) << describe(t.trace);
    EXPECT_LE(syns[1].at_jiffies - at, 3u) << "the SYN is retried soon, not after a second";
    EXPECT_EQ(TcpNetTest::state(c), TCP_ST_CLOSE);
    EXPECT_EQ(c->sk->sk_err, ECONNREFUSED);
    EXPECT_EQ(t.tcp(from::client, TCP_CNT_ATTEMPT_FAILS), 1u);
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_OUT_RSTS), 2u);
}

void reset_in_syn_recv(TcpNetTest& t)
{
    // The handshake's ACK is lost and the client aborts: its reset removes the server's
    // request, and nothing answers it.
    socket* lso = t.listener();
    t.rules.push_back({from::client, 2, act::drop});
    socket* c = t.stream_socket();
    ASSERT_EQ(t.connect(c), -EINPROGRESS);
    t.advance(3);
    ASSERT_EQ(inet_csk_reqsk_queue_len(lso->sk), 1);
    size_t before = t.trace.size();
    abort_now(t, c);
    t.advance(3 * 250);  // well past the SYN-ACK's timer
    EXPECT_EQ(flags_since(t, before), (flags{"c RA"})) << describe(t.trace);
    EXPECT_EQ(inet_csk_reqsk_queue_len(lso->sk), 0) << "the request is gone";
    EXPECT_EQ(t.accept(lso), nullptr);
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_ATTEMPT_FAILS), 1u);
    EXPECT_EQ(t.ext(from::server, TCPX_EmbryonicRsts), 1u);
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_OUT_RSTS), 0u);
    EXPECT_EQ(t.tcp(from::client, TCP_CNT_ESTAB_RESETS), 1u);
}

void reset_in_closing(TcpNetTest& t)
{
    // The client's FIN and its ACK of the server's FIN are lost: the client waits in CLOSING,
    // the server in FIN-WAIT-1, whose abort resets the client.
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    lose_next(t, from::client, 2);
    ASSERT_EQ(shut_wr(p.client), 0);
    t.advance(1);
    ASSERT_EQ(shut_wr(p.server), 0);
    t.advance(3);
    ASSERT_EQ(TcpNetTest::state(p.client), TCP_ST_CLOSING) << describe(t.trace);
    ASSERT_EQ(TcpNetTest::state(p.server), TCP_ST_FIN_WAIT1);
    size_t before = t.trace.size();
    abort_now(t, p.server);
    t.advance(3);
    EXPECT_EQ(flags_since(t, before), (flags{"s RA"})) << describe(t.trace);
    EXPECT_EQ(t.trace.back().seq, 2u) << "after the server's FIN";
    EXPECT_EQ(TcpNetTest::state(p.client), TCP_ST_CLOSE);
    EXPECT_EQ(p.client->sk->sk_err, ECONNRESET);
    EXPECT_EQ(t.tw_count(from::client), 0);
}

void reset_in_last_ack(TcpNetTest& t)
{
    // The client closed and its FIN-WAIT-2 record ran out (tcp_fin_timeout 5 s) while the
    // server's FIN was lost; the server's repeated FIN finds no one, and the reset that answers
    // it ends the server's LAST-ACK.
    t.net_of(from::client)->ipv4.sysctl_tcp_fin_timeout = 5 * 250;
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    t.close(p.client);
    t.advance(20);
    lose_next(t, from::server, 1000);  // the server's side of the wire is cut
    ASSERT_EQ(shut_wr(p.server), 0);
    t.advance(1);
    ASSERT_EQ(TcpNetTest::state(p.server), TCP_ST_LAST_ACK);
    ASSERT_TRUE(t.advance_until([&] { return t.tw_count(from::client) == 0; }, 7 * 250)) << describe(t.trace);
    t.rules.clear();  // and mended
    ASSERT_TRUE(t.advance_until([&] { return TcpNetTest::state(p.server) == TCP_ST_CLOSE; }, 30 * 250))
        << describe(t.trace);
    EXPECT_EQ(t.trace.back().dir, from::client) << describe(t.trace);
    EXPECT_TRUE(t.trace.back().has(RST));
    EXPECT_EQ(p.server->sk->sk_err, ECONNRESET);
    EXPECT_EQ(t.tcp(from::client, TCP_CNT_OUT_RSTS), 1u);
    EXPECT_EQ(t.tcp(from::server, TCP_CNT_ESTAB_RESETS), 0u) << "LAST-ACK is not established";
}

// A TIME-WAIT record of the client's: the server closed last and its socket is gone.
u16 client_time_wait(TcpNetTest& t)
{
    auto p = t.established();
    EXPECT_NE(p.server, nullptr);
    u16 port = p.client->sk->sk_num;
    t.close(p.client);
    t.advance(20);
    t.close(p.server);
    t.advance(20);
    EXPECT_EQ(t.tw_count(from::client), 1) << describe(t.trace);
    return port;
}

void reset_in_time_wait(TcpNetTest& t)
{
    // In sequence, the reset assassinates the record (tcp_rfc1337 off).
    u16 port = client_time_wait(t);
    size_t before = t.trace.size();
    t.inject(from::server, SERVER_PORT, port, t.flow_isn(SERVER_PORT, port) + 2, 0, RST);
    t.advance(3);
    EXPECT_EQ(t.tw_count(from::client), 0) << "the record is gone";
    EXPECT_EQ(t.trace.size(), before) << "unanswered";
    EXPECT_EQ(t.ext(from::client, TCPX_TW), 0u) << "killed, not run out";
}

void reset_in_time_wait_rfc1337(TcpNetTest& t)
{
    t.net_of(from::client)->ipv4.sysctl_tcp_rfc1337 = 1;
    u16 port = client_time_wait(t);
    size_t before = t.trace.size();
    t.inject(from::server, SERVER_PORT, port, t.flow_isn(SERVER_PORT, port) + 2, 0, RST);
    t.advance(3);
    EXPECT_EQ(t.tw_count(from::client), 1) << "the record ignores it";
    EXPECT_EQ(t.trace.size(), before);
    t.advance(60 * 250 + 60 * 250 / 8);
    EXPECT_EQ(t.ext(from::client, TCPX_TW), 1u) << "and runs out";
}

void reset_in_fin_wait2_record(TcpNetTest& t)
{
    // The client closed; its orphan's FIN-WAIT-2 record takes a reset in sequence and goes.
    auto p = t.established();
    ASSERT_NE(p.server, nullptr);
    u16 port = p.client->sk->sk_num;
    t.close(p.client);
    t.advance(20);
    ASSERT_EQ(t.tw_count(from::client), 1);
    t.inject(from::server, SERVER_PORT, port, t.flow_isn(SERVER_PORT, port) + 1, 0, RST);
    t.advance(3);
    EXPECT_EQ(t.tw_count(from::client), 0);
    // The server's FIN then finds no one: a reset answers it.
    size_t before = t.trace.size();
    ASSERT_EQ(shut_wr(p.server), 0);
    t.advance(3);
    EXPECT_EQ(flags_since(t, before), (flags{"s FA", "c R"})) << describe(t.trace);
    EXPECT_EQ(TcpNetTest::state(p.server), TCP_ST_CLOSE);
}

const row reset_rows[] = {
    {"SynSent", reset_in_syn_sent},
    {"SynRecv", reset_in_syn_recv},
    {"Closing", reset_in_closing},
    {"LastAck", reset_in_last_ack},
    {"FinWait2Record", reset_in_fin_wait2_record},
    {"TimeWait", reset_in_time_wait},
    {"TimeWaitRfc1337", reset_in_time_wait_rfc1337},
};

void PrintTo(const row& r, std::ostream* os) { *os << r.name; }

// Each table runs in every column.
class FinInState : public FamilyTable<row> {};
class ResetInState : public FamilyTable<row> {};

TEST_P(FinInState, Arrives) { row().run(*this); }
TEST_P(ResetInState, Arrives) { row().run(*this); }

INSTANTIATE_TEST_SUITE_P(Table, FinInState, ::testing::Combine(::testing::ValuesIn(fin_rows), every_column()),
                         family_case_name<row>);
INSTANTIATE_TEST_SUITE_P(Table, ResetInState, ::testing::Combine(::testing::ValuesIn(reset_rows), every_column()),
                         family_case_name<row>);

}  // namespace
}  // namespace tcpnettest
