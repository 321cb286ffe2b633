// State changes and the ends of a connection: the close/shutdown state table, the counters a
// state change keeps, send shutdown, disconnect's reset of the connection state, the
// memory-pressure flag, the orphan test and the start-up memory limits.
#include "tcpsock_fixture.h"

#include <net/ipv4_sysctl.h>
#include <varnu/jiffies.h>

namespace varnu::tcpsocktest {
namespace {

// Puts the fixture's socket into a chosen state by writing its fields directly, calls one function
// of the closing path and compares the fields, counters and sent flags it leaves. Writing sk_state
// by hand skips the side effects of tcp_set_state, so a case starts from a known point without
// moving a counter. Counters are shared by the namespace and are therefore compared with a value
// read beforehand. The jiffies clock and the orphan limits are globals too, and the cases that
// change them put them back. Times are in ticks of 4 ms, so 250 ticks are one second.
struct next_state_case {
    u8 from;
    u8 to;
    bool fin;
};

TEST_F(TcpSockTest, CloseAndShutdownFollowTheStateTable)
{
    // Three states owe the peer a FIN: ESTABLISHED and SYN_RECV, which go to FIN_WAIT1, and
    // CLOSE_WAIT, which goes to LAST_ACK. States whose FIN is already out (FIN_WAIT1, FIN_WAIT2,
    // LAST_ACK, CLOSING) map to themselves with no FIN, so closing twice does not send a second
    // one.
    const next_state_case table[] = {
        {0, TCP_ST_CLOSE, false},
        {TCP_ST_ESTABLISHED, TCP_ST_FIN_WAIT1, true},
        {TCP_ST_SYN_SENT, TCP_ST_CLOSE, false},
        {TCP_ST_SYN_RECV, TCP_ST_FIN_WAIT1, true},
        {TCP_ST_FIN_WAIT1, TCP_ST_FIN_WAIT1, false},
        {TCP_ST_FIN_WAIT2, TCP_ST_FIN_WAIT2, false},
        {TCP_ST_TIME_WAIT, TCP_ST_CLOSE, false},
        {TCP_ST_CLOSE, TCP_ST_CLOSE, false},
        {TCP_ST_CLOSE_WAIT, TCP_ST_LAST_ACK, true},
        {TCP_ST_LAST_ACK, TCP_ST_LAST_ACK, false},
        {TCP_ST_LISTEN, TCP_ST_CLOSE, false},
        {TCP_ST_CLOSING, TCP_ST_CLOSING, false},
        {TCP_ST_NEW_SYN_RECV, TCP_ST_CLOSE, false},
    };
    for (const next_state_case& c : table) {
        // Set again for each row, because the call below overwrites sk_state with the next state.
        sk->sk_state = c.from;
        EXPECT_EQ(tcp_close_next_state(sk) != 0, c.fin) << "from " << unsigned(c.from);
        EXPECT_EQ(sk->sk_state, c.to) << "from " << unsigned(c.from);
    }
}

TEST_F(TcpSockTest, StateChangesKeepTheEstablishedCounters)
{
    net_namespace* net = &init_net;
    sk->sk_state = TCP_ST_SYN_SENT;
    // Read after the forced SYN_SENT, so the two counts are the base for the changes made through
    // tcp_set_state alone.
    u32 estab = tcp_counter_read(net, TCP_CNT_CURR_ESTAB);
    u32 resets = tcp_counter_read(net, TCP_CNT_ESTAB_RESETS);

    tcp_set_state(sk, TCP_ST_ESTABLISHED);
    EXPECT_EQ(tcp_counter_read(net, TCP_CNT_CURR_ESTAB), estab + 1);
    tcp_set_state(sk, TCP_ST_ESTABLISHED);
    EXPECT_EQ(tcp_counter_read(net, TCP_CNT_CURR_ESTAB), estab + 1) << "already established";

    tcp_set_state(sk, TCP_ST_CLOSE);
    EXPECT_EQ(tcp_counter_read(net, TCP_CNT_CURR_ESTAB), estab);
    EXPECT_EQ(tcp_counter_read(net, TCP_CNT_ESTAB_RESETS), resets + 1);
    EXPECT_EQ(test_protocol::unhash_calls, 1) << "a closed socket leaves the tables";

    // Forcing the state leaves the established count untouched, so the step below checks the reset
    // count alone: a close from FIN_WAIT1 is an orderly end and must not add to it.
    sk->sk_state = TCP_ST_FIN_WAIT1;
    tcp_set_state(sk, TCP_ST_CLOSE);
    EXPECT_EQ(tcp_counter_read(net, TCP_CNT_ESTAB_RESETS), resets + 1) << "not a reset of an established one";
}

TEST_F(TcpSockTest, OnlySendShutdownActs)
{
    sk->sk_state = TCP_ST_ESTABLISHED;
    // Ending the receive direction has nothing to tell the peer in TCP, so the state must stay as
    // it is.
    tcp_shutdown(sk, RCV_SHUTDOWN);
    EXPECT_EQ(sk->sk_state, TCP_ST_ESTABLISHED);

    sk->sk_state = TCP_ST_CLOSE_WAIT;
    tcp_shutdown(sk, SEND_SHUTDOWN);
    EXPECT_EQ(sk->sk_state, TCP_ST_LAST_ACK);

    sk->sk_state = TCP_ST_FIN_WAIT2;
    // The mask includes the send direction, so the call is not turned away for its direction; it
    // is the state, whose FIN has already gone out, that leaves nothing to do.
    tcp_shutdown(sk, SHUTDOWN_MASK);
    EXPECT_EQ(sk->sk_state, TCP_ST_FIN_WAIT2) << "not a state that sends a FIN";
}

TEST_F(TcpSockTest, DisconnectResetsTheConnectionForReuse)
{
    sk->sk_state = TCP_ST_ESTABLISHED;
    // The next connection starts at the old write end plus the largest window plus 2. Here
    // 0xfffff000 + 0xffe + 2 is 2^32, which is 0 in 32 bits, so the replacement by 1 is exercised.
    tp->snd_write_end = 0xfffff000;
    tp->peer_window_max = 0xffe;  // wraps the new start to 0, which becomes 1
    tp->rtt_smoothed = 800;
    tp->cong_window = 40;
    tp->slow_start_thresh = 12;
    tp->rcv_next = 5000;
    tp->rcv_read_seq = 4000;
    tp->urg_state = URG_VALID | 'x';
    tp->stat_bytes_sent = 123;
    tp->app_limited_until = 0;
    inet_csk(sk)->rto_jiffies = 1000;
    inet_csk(sk)->rto_backoff = 3;
    sk->sk_shutdown = SHUTDOWN_MASK;
    sk->sk_dport = 80;
    // Unread data at the read position gives the disconnect something to throw away; without it
    // the empty-queue check below would hold even if nothing were purged.
    receive(4000, bytes_of("pending"));

    EXPECT_EQ(tcp_disconnect(sk, 0), 0);
    EXPECT_EQ(sk->sk_state, TCP_ST_CLOSE);
    EXPECT_EQ(sk->sk_err, ECONNRESET);
    ASSERT_EQ(test_family::sent_flags.size(), 1u) << "an established connection is reset";
    EXPECT_TRUE(test_family::sent_flags[0] & TCPHDR_RST);
    EXPECT_TRUE(skb_list_empty(&sk->sk_receive_queue));
    // The read position, seeded 1000 behind, has to catch up with rcv_next, or the reused socket
    // would still count the purged bytes as unread.
    EXPECT_EQ(tp->rcv_read_seq, tp->rcv_next);
    EXPECT_EQ(tp->urg_state, 0);
    EXPECT_EQ(tp->snd_write_end, 1u) << "beyond what the old peer may accept, never 0";
    EXPECT_EQ(tp->rtt_smoothed, 0u);
    // One second in microseconds, the starting deviation of a connection with no samples, rather
    // than 0 like the smoothed time.
    EXPECT_EQ(tp->rtt_dev, 1000000u);
    EXPECT_EQ(tp->cong_window, TCP_INIT_CWND);
    EXPECT_EQ(tp->slow_start_thresh, TCP_INFINITE_SSTHRESH);
    EXPECT_EQ(inet_csk(sk)->rto_jiffies, TCP_TIMEOUT_INIT);
    EXPECT_EQ(inet_csk(sk)->rto_backoff, 0);
    EXPECT_EQ(inet_csk(sk)->ack_rcv_mss, TCP_MIN_MSS);
    EXPECT_EQ(tp->stat_bytes_sent, 0u);
    // Seeded with 0 above, so all ones here shows that the reset writes this field and does not
    // merely clear it.
    EXPECT_EQ(tp->app_limited_until, 0xffffffffu);
    EXPECT_EQ(sk->sk_shutdown, 0);
    EXPECT_EQ(sk->sk_dport, 0);
    EXPECT_FALSE(sock_flag(sk, SOCK_DONE));
}

TEST_F(TcpSockTest, DisconnectOfAConnectingSocketReportsAResetWithoutSendingOne)
{
    sk->sk_state = TCP_ST_SYN_SENT;
    tp->snd_write_end = 100;
    tp->peer_window_max = 1000;
    EXPECT_EQ(tcp_disconnect(sk, 0), 0);
    EXPECT_EQ(sk->sk_err, ECONNRESET);
    EXPECT_TRUE(test_family::sent_flags.empty());
    // 100 + 1000 + 2, the same sum as in the case above but without the wrap.
    EXPECT_EQ(tp->snd_write_end, 1102u);
}

TEST_F(TcpSockTest, MemoryPressureStartsNeverAtZeroAndCountsItsTime)
{
    unsigned long saved_jiffies = jiffies;
    tcp_memory_pressure = 0;
    u32 entered = ext(TCPX_TCPMemoryPressures);
    u32 chrono = ext(TCPX_TCPMemoryPressuresChrono);

    // The pressure flag doubles as the start time of the episode. A start at tick 0 is stored as
    // the tick before it, which wraps to 0xffffffff.
    jiffies = 0;
    tcp_enter_memory_pressure(sk);
    EXPECT_EQ(tcp_memory_pressure, 0xffffffffUL) << "0 would read as no pressure";
    EXPECT_EQ(ext(TCPX_TCPMemoryPressures), entered + 1);
    // A second entry at a later tick must keep the first start time, or the episode would be
    // measured too short.
    jiffies = 10;
    tcp_enter_memory_pressure(sk);
    EXPECT_EQ(tcp_memory_pressure, 0xffffffffUL);
    EXPECT_EQ(ext(TCPX_TCPMemoryPressures), entered + 1) << "counted once per episode";

    // Unsigned subtraction carries over the wrap: 249 - 0xffffffff = 250 ticks, and at 4 ms each
    // the counter grows by 1000 ms.
    jiffies = 249;  // 250 ticks after 0xffffffff
    tcp_leave_memory_pressure(sk);
    EXPECT_EQ(tcp_memory_pressure, 0UL);
    EXPECT_EQ(ext(TCPX_TCPMemoryPressuresChrono), chrono + 1000);
    // With the flag already 0 there is no start time to measure from, so a repeated leave must add
    // nothing.
    tcp_leave_memory_pressure(sk);
    EXPECT_EQ(ext(TCPX_TCPMemoryPressuresChrono), chrono + 1000);
    jiffies = saved_jiffies;
}

TEST_F(TcpSockTest, OrphanTestKillsForTooManyOrphansOrTooLittleMemory)
{
    s64 saved_orphans = tcp_orphan_count;
    int saved_max = sysctl_tcp_max_orphans;
    unsigned long saved_limit = sysctl_tcp_mem[2];
    long saved_allocated = atomic_read(&tcp_memory_allocated);

    sysctl_tcp_max_orphans = 8;
    sysctl_tcp_mem[2] = 100;
    // 50 pages lie under the limit of 100, so the orphan count alone decides the next two checks:
    // 5 << 0 = 5 stays within 8, while 5 << 1 = 10 exceeds it.
    atomic_set(&tcp_memory_allocated, 50);
    tcp_orphan_count = 5;
    EXPECT_FALSE(tcp_orphan_memory_check(sk, 0));
    EXPECT_TRUE(tcp_orphan_memory_check(sk, 1)) << "the shift weighs the orphans";

    // Now the orphans are out of the way and the memory is one page over its limit. That is not
    // enough by itself: the socket must also have more than 4480 bytes queued, so 4480 is kept and
    // 4481 is killed.
    tcp_orphan_count = 0;
    atomic_set(&tcp_memory_allocated, 101);
    sk->sk_wmem_queued = 4480;
    EXPECT_FALSE(tcp_orphan_memory_check(sk, 0)) << "little queued: kept";
    sk->sk_wmem_queued = 4481;
    EXPECT_TRUE(tcp_orphan_memory_check(sk, 0));

    tcp_orphan_count = saved_orphans;
    sysctl_tcp_max_orphans = saved_max;
    sysctl_tcp_mem[2] = saved_limit;
    atomic_set(&tcp_memory_allocated, saved_allocated);
}

TEST(TcpStart, MemoryLimitsFollowTheFreePages)
{
    struct limits_case {
        unsigned long pages;
        unsigned long mem[3];
        int wmem_max;
        int rmem_max;
    };
    // The middle limit is pages / 16 with a floor of 128; the lower one is a quarter of it,
    // rounded down, times 3, and the upper one twice the lower. For 100000 pages: 6250, then 1562
    // * 3 = 4686, then 9372. The buffer maximum is 1/128 of the memory in bytes, 100000 * 4096 /
    // 128 = 3200000. For 1000 pages that gives 32000, so both floors apply; for 1000000 it gives
    // 32000000, so both caps do.
    const limits_case table[] = {
        {1000, {96, 128, 192}, 65536, 131072},                        // the floors
        {100000, {4686, 6250, 9372}, 3200000, 3200000},               // 1/128 of the memory
        {1000000, {46875, 62500, 93750}, 4 << 20, 6 << 20},           // the caps
    };
    for (const limits_case& c : table) {
        unsigned long mem[3];
        int wmem[3], rmem[3];
        tcp_memory_defaults(c.pages, mem, wmem, rmem);
        EXPECT_EQ(mem[0], c.mem[0]) << c.pages;
        EXPECT_EQ(mem[1], c.mem[1]) << c.pages;
        EXPECT_EQ(mem[2], c.mem[2]) << c.pages;
        EXPECT_EQ(wmem[0], 4096);
        EXPECT_EQ(wmem[1], 16384);
        EXPECT_EQ(wmem[2], c.wmem_max) << c.pages;
        EXPECT_EQ(rmem[0], 4096);
        EXPECT_EQ(rmem[1], 131072);
        EXPECT_EQ(rmem[2], c.rmem_max) << c.pages;
    }
}

TEST_F(TcpSockTest, FinWait2LifetimeIsAtLeastThreeAndAHalfTimeouts)
{
    init_net.ipv4.sysctl_tcp_fin_timeout = 15000;
    inet_csk(sk)->rto_jiffies = 250;
    tp->fin_wait2_timeout = 0;
    EXPECT_EQ(tcp_fin_wait2_lifetime(sk), 15000) << "the namespace's 60 s";
    // 500 ticks are 2 s, but 3.5 * 250 = 875 ticks is longer and wins. With 30000 ticks the
    // socket's own value is the longer one and stands.
    tp->fin_wait2_timeout = 500;
    EXPECT_EQ(tcp_fin_wait2_lifetime(sk), 875) << "3.5 RTO beats 2 s";
    tp->fin_wait2_timeout = 30000;
    EXPECT_EQ(tcp_fin_wait2_lifetime(sk), 30000);
}

}  // namespace
}  // namespace varnu::tcpsocktest
