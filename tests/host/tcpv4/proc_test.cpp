// /proc/net/tcp rows: the fixed line width and the columns that tell a listener's backlog and
// a connection's slow-start threshold.
#include <gtest/gtest.h>

#include "tcpv4_fixture.h"

#include <varnu/seq_file.h>
#include <varnu/slab.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace tcpv4test {
namespace {

// Checks the text that tcp4_proc_show writes, first for single rows and then for a whole listing.
// The single-row tests fill in a zeroed socket, print it into a seq_file over a local buffer,
// split the line at whitespace with this helper and compare columns by index. The listing tests
// link sockets into the real hash tables and walk them with tcp_seq_start, tcp_seq_next and
// tcp_seq_stop, carrying the position and iterator state from one round to the next.
std::vector<std::string> fields(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    // Extraction skips runs of spaces, so the padding yields no empty fields and back() is the
    // last real column.
    for (std::string f; in >> f;)
        out.push_back(f);
    return out;
}

struct ProcTest : ::testing::Test {
    tcp_sock* tp = nullptr;
    sock* sk = nullptr;
    char buf[4096];
    seq_file m{};
    tcp_iter_state st{};

    void SetUp() override
    {
        tp = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
        ASSERT_NE(tp, nullptr);
        sk = reinterpret_cast<sock*>(tp);
        sk->sk_net = &init_net;
        sk->sk_family = AF_INET;
        refcount_set(&sk->sk_refcnt, 2);
        m.buf = buf;
        m.size = sizeof(buf);
        st.net = &init_net;
        // The row printer gets its iterator state through private_; st is a member so that it
        // lives as long as m.
        m.private_ = &st;
    }
    void TearDown() override { kfree(tp); }

    std::string show(void* v)
    {
        // Starts the buffer afresh, so the result holds one row even when a test prints the same
        // socket twice.
        m.count = 0;
        EXPECT_EQ(tcp4_proc_show(&m, v), 0);
        return std::string(buf, m.count);
    }
};

TEST_F(ProcTest, HeaderIsPaddedToTheLineWidth)
{
    std::string line = show(SEQ_HEADER_TOKEN);
    ASSERT_EQ(line.size(), 150u);
    EXPECT_EQ(line.back(), '\n');
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(line.rfind("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                         "inode",
                         0),
              0u);
}

TEST_F(ProcTest, ListenerShowsItsAcceptBacklog)
{
    sk->sk_state = TCP_ST_LISTEN;
    sk->sk_rcv_saddr = addr(10, 0, 0, 1);
    sk->sk_num = 80;
    sk->sk_ack_backlog = 3;
    inet_csk(sk)->accept_queue.fastopenq.max_qlen = 7;
    // The iterator's row number becomes the first column, here "4:".
    st.num = 4;
    std::string line = show(sk);
    ASSERT_EQ(line.size(), 150u) << line;
    auto f = fields(line);
    ASSERT_GE(f.size(), 17u) << line;
    EXPECT_EQ(f[0], "4:");
    // Eight address digits, a colon, four port digits and the terminator take 14 bytes.
    char local[16];
    ::snprintf(local, sizeof(local), "%08X:%04X", addr(10, 0, 0, 1), 80u);
    EXPECT_EQ(f[1], local);
    EXPECT_EQ(f[3], "0A") << "LISTEN";
    EXPECT_EQ(f[4], "00000000:00000003") << "rx_queue is the accept backlog";
    EXPECT_EQ(f.back(), "7") << "the Fast Open queue maximum";
}

TEST_F(ProcTest, ConnectionInSlowStartShowsMinusOne)
{
    sk->sk_state = TCP_ST_ESTABLISHED;
    // The queues are differences: 5000 - 4000 = 1000 (3E8) to send and 900 - 600 = 300 (12C) to
    // read.
    tp->snd_write_end = 5000;
    tp->snd_unacked = 4000;
    tp->rcv_next = 900;
    tp->rcv_read_seq = 600;
    tp->cong_window = 10;
    tp->slow_start_thresh = TCP_INFINITE_SSTHRESH;
    std::string line = show(sk);
    ASSERT_EQ(line.size(), 150u) << line;
    auto f = fields(line);
    EXPECT_EQ(f[3], "01");
    EXPECT_EQ(f[4], "000003E8:0000012C") << "unacknowledged and unread bytes";
    EXPECT_EQ(f.back(), "-1");
    EXPECT_EQ(f[f.size() - 2], "10") << "the congestion window";

    tp->slow_start_thresh = 20;
    EXPECT_EQ(fields(show(sk)).back(), "20");
}

TEST_F(ProcTest, ReadBehindPeerShowsNoNegativeQueue)
{
    sk->sk_state = TCP_ST_ESTABLISHED;
    tp->rcv_next = 100;
    // The plain difference is -100, which would print as FFFFFF9C; the column must be clamped to
    // zero.
    tp->rcv_read_seq = 200;
    EXPECT_EQ(fields(show(sk))[4], "00000000:00000000");
}

}  // namespace
}  // namespace tcpv4test

namespace tcpv4test {
namespace {

// The whole listing over tables holding a few sockets linked by hand.
struct ProcWalkTest : Tcpv4Test {
    std::vector<tcp_sock*> socks;
    char buf[8192];

    sock* add(int state, u16 port, hlist_nulls_head* chain)
    {
        auto* tp = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
        sock* sk = reinterpret_cast<sock*>(tp);
        sk->sk_net = &init_net;
        sk->sk_family = AF_INET;
        sk->sk_state = u8(state);
        sk->sk_num = port;
        refcount_set(&sk->sk_refcnt, 1);
        // Insertion is at the head, so within a bucket the socket added last is listed first.
        hlist_nulls_add_head_rcu(&sk->sk_node, chain);
        socks.push_back(tp);
        return sk;
    }
    void TearDown() override
    {
        for (tcp_sock* tp : socks)
            kfree(tp);
        Tcpv4Test::TearDown();
    }
    // Reads the listing as a reader would that takes at most `per_read` rows a call: stop
    // where it left off, start again at that position.
    std::vector<std::string> read_all(unsigned per_read)
    {
        seq_file m{};
        m.buf = buf;
        m.size = sizeof(buf);
        tcp_iter_state st{};
        st.net = &init_net;
        m.private_ = &st;
        std::vector<std::string> lines;
        // Kept across rounds together with st: tcp_seq_next advances it and the following
        // tcp_seq_start resumes from it.
        s64 pos = 0;
        // Bounds the loop should the walk never reach its end. Six lines read one at a time need
        // seven rounds, the last finding nothing.
        for (int guard = 0; guard < 100; guard++) {
            void* v = tcp_seq_start(&m, &pos);
            if (!v)
                break;
            // When this stops at per_read, v and pos already stand on the next row, which has not
            // been printed. The next start must come back to that row, or it would be lost or
            // another repeated.
            for (unsigned n = 0; v && n < per_read; n++) {
                m.count = 0;
                EXPECT_EQ(tcp4_proc_show(&m, v), 0);
                lines.emplace_back(buf, m.count);
                v = tcp_seq_next(&m, v, &pos);
            }
            tcp_seq_stop(&m, v);
        }
        return lines;
    }
};

TEST_F(ProcWalkTest, ListsListenersFirstThenEveryEstablishedBucketAndResumes)
{
    add(TCP_ST_ESTABLISHED, 1001, &tcp_hashinfo.ehash[3]);
    add(TCP_ST_ESTABLISHED, 1002, &tcp_hashinfo.ehash[3]);  // the same bucket, linked first
    add(TCP_ST_CLOSE_WAIT, 1003, &tcp_hashinfo.ehash[9]);
    add(TCP_ST_LISTEN, 80, &tcp_hashinfo.listening_hash[20].nulls_head);
    add(TCP_ST_LISTEN, 22, &tcp_hashinfo.listening_hash[5].nulls_head);
    // Another namespace's socket is not shown.
    sock* other = add(TCP_ST_ESTABLISHED, 1004, &tcp_hashinfo.ehash[3]);
    alignas(8) static u8 elsewhere[8];  // only its address is compared
    // Linked last, so it heads bucket 3 and the walk meets it before 1002 and 1001; it must be
    // passed over without using up a row number.
    other->sk_net = reinterpret_cast<net_namespace*>(elsewhere);

    // 100 reads everything in one round, 1 stops after every line, and 2 splits bucket 3 between
    // 1002 and 1001, so resuming in the middle of a chain is covered.
    for (unsigned per_read : {100u, 1u, 2u}) {
        std::vector<std::string> lines = read_all(per_read);
        ASSERT_EQ(lines.size(), 6u) << "header and five rows, read " << per_read << " at a time";
        // Ports in hex, in walk order: listeners 22 (bucket 5) and 80 (bucket 20), then 1002 and
        // 1001 from bucket 3 and 1003 from bucket 9.
        const char* want_ports[] = {"0016", "0050", "03EA", "03E9", "03EB"};
        for (unsigned i = 0; i < 5; i++) {
            auto f = fields(lines[i + 1]);
            EXPECT_EQ(f[0], std::to_string(i) + ":") << "rows count from 0";
            // Skips the eight address digits and the colon, leaving the port.
            EXPECT_EQ(f[1].substr(9), want_ports[i]) << "row " << i << ", read " << per_read << " at a time";
        }
        for (const std::string& l : lines)
            EXPECT_EQ(l.size(), 150u);
    }
}

}  // namespace
}  // namespace tcpv4test
