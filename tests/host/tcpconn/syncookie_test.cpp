// SYN cookies: the MSS table, the age window of a cookie, tampering, the options carried in
// the SYN-ACK timestamp and their decoding from the ACK's echo.
#include "tcpconn_fixture.h"

#include "../../../net/ipv4/tcp_conn_internal.h"

#include <varnu/jump_label.h>
#include <varnu/timekeeping.h>
#include <varnu/workqueue.h>

#include <host_hooks.h>

namespace tcpconntest {
namespace {

// The cookie secrets are drawn at the first hash, inside a run-once site whose key is
// switched off from the system workqueue: done (and its work run) before the case counts
// allocations.
struct SyncookieTest : TcpConnTest {
    void SetUp() override
    {
        TcpConnTest::SetUp();
        workqueue_host_setup();
        // The key is marked initialised for the length of the hash and of the work it queues, then
        // gets its earlier value back, so the next case does not inherit it.
        bool was = static_key_initialized;
        static_key_initialized = true;
        (void)tcp_cookie_hash(1, 2, 3, 4, 0, 0);
        workqueue_host_run_pending();
        static_key_initialized = was;
        // Sampled last: whatever the first hash and the queued work allocate or free is already
        // part of the baseline.
        live_before = host::alloc_live;
    }
};

struct syn_headers {
    ipv4_hdr iph{};
    bytes th;
    syn_headers(u32 isn = 0x12345678)
    {
        iph.ver_ihl = 0x45;
        iph.saddr = cpu_to_be32(0x0a000002);
        iph.daddr = cpu_to_be32(0x0a000001);
        th = tcp_header_bytes({}, 0x02, 40000, 80, isn);
    }
    // Points into th, so it is valid while this object lives and th is not resized.
    const tcp_header* tcp() const { return reinterpret_cast<const tcp_header*>(th.data()); }
    // The handshake's ACK: sequence ISN + 1.
    syn_headers ack() const
    {
        syn_headers a = *this;
        // Bytes 4 to 7 hold the sequence number in network order: 0x12345678 becomes 0x12345679.
        // The change goes into a copy, leaving the SYN usable for further cookies.
        put_unaligned_be32(get_unaligned_be32(&th[4]) + 1, &a.th[4]);
        return a;
    }
};

TEST_F(SyncookieTest, MssRoundsDownToTheTable)
{
    // A value between two entries takes the lower one: 1459 gives 1440, and 1299 drops all the way
    // to 536. Below the smallest entry there is nothing lower, so 100 gives 536.
    struct {
        u16 in, out;
    } cases[] = {{9000, 1460}, {1460, 1460}, {1459, 1440}, {1440, 1440}, {1300, 1300}, {1299, 536}, {536, 536}, {100, 536}};
    syn_headers s;
    for (auto& c : cases) {
        u16 mss = c.in;
        // mss is read as the peer's value and overwritten with the table entry that the cookie
        // encodes; the check must later return that same entry.
        u32 cookie = __cookie_v4_init_sequence(&s.iph, s.tcp(), &mss);
        EXPECT_EQ(mss, c.out) << c.in;
        syn_headers a = s.ack();
        EXPECT_EQ(__cookie_v4_check(&a.iph, a.tcp(), cookie), c.out) << c.in;
    }
}

TEST_F(SyncookieTest, AcceptedInItsMinuteAndTheNextOnly)
{
    jiffies_64 = u64(60 * HZ) * 1000 + 17;  // early in minute 1000
    syn_headers s;
    u16 mss = 1460;
    u32 cookie = __cookie_v4_init_sequence(&s.iph, s.tcp(), &mss);
    syn_headers a = s.ack();
    // 17 + 60 * HZ - 20 leaves the clock three ticks before the end of minute 1000. The two
    // full-minute steps below keep that offset, so they land late in minutes 1001 and 1002.
    jiffies_64 += 60 * HZ - 20;  // late in the same minute
    EXPECT_EQ(__cookie_v4_check(&a.iph, a.tcp(), cookie), 1460);
    jiffies_64 += 60 * HZ;  // minute 1001
    EXPECT_EQ(__cookie_v4_check(&a.iph, a.tcp(), cookie), 1460);
    jiffies_64 += 60 * HZ;  // minute 1002
    EXPECT_EQ(__cookie_v4_check(&a.iph, a.tcp(), cookie), 0);
    // An absolute time, one minute before the cookie was made: a negative age has to be refused
    // like one that is too old.
    jiffies_64 = u64(60 * HZ) * 999;  // from the future
    EXPECT_EQ(__cookie_v4_check(&a.iph, a.tcp(), cookie), 0);
}

TEST_F(SyncookieTest, TamperedCookiesAndOtherFlowsFail)
{
    syn_headers s;
    u16 mss = 1460;  // index 3: adding 1 to the low bits gives index 4
    u32 cookie = __cookie_v4_init_sequence(&s.iph, s.tcp(), &mss);
    syn_headers a = s.ack();
    EXPECT_EQ(__cookie_v4_check(&a.iph, a.tcp(), cookie + 1), 0) << "index 4";
    EXPECT_EQ(__cookie_v4_check(&a.iph, a.tcp(), cookie ^ 0x00100000), 0) << "inner hash";

    // Each copy starts again from the good ACK and changes one field, so a refusal can come from
    // that field alone. The source port is in bytes 0 and 1 of the header.
    syn_headers other_port = a;
    put_unaligned_be16(40001, &other_port.th[0]);
    EXPECT_EQ(__cookie_v4_check(&other_port.iph, other_port.tcp(), cookie), 0);
    syn_headers other_addr = a;
    other_addr.iph.saddr = cpu_to_be32(0x0a000003);
    EXPECT_EQ(__cookie_v4_check(&other_addr.iph, other_addr.tcp(), cookie), 0);
}

TEST_F(SyncookieTest, TimestampCarriesTheOptionsAndNeverRunsAhead)
{
    // The low four bits hold the peer's window scale, with 15 for no scaling, which is free
    // because a scale ends at 14. SACK adds 16 and ECN adds 32. In the last row the scale 9 is
    // dropped because scaling was not agreed, giving 15 + 16.
    struct {
        bool wscale_ok, sack, ecn;
        u8 wscale;
        u32 options;
    } opts[] = {
        {false, false, false, 0, 15},
        {true, true, true, 7, 7 + 16 + 32},
        {true, false, false, 0, 0},
        {false, true, false, 9, 15 + 16},
    };
    for (auto& c : opts) {
        request_sock req{};
        req.req_wscale_ok = c.wscale_ok;
        req.req_wscale_peer = c.wscale;
        req.req_sack_ok = c.sack;
        req.req_ecn_ok = c.ecn;
        EXPECT_EQ(tcp_cookie_ts_options(&req), c.options);
    }
    // The options replace the low six bits of the clock, so time falls into slots of 64. At 64010
    // with options 15 the slot gives 64015, which is ahead, and the result is 64015 - 64 = 63951.
    // At 10 a step back would go below zero, so 15 stands although it is ahead of the clock.
    struct {
        u64 now;
        u32 options;
        u64 ts;
    } at[] = {
        {64 * 1000 + 50, 15, 64 * 1000 + 15},   // the slot's own value is behind the clock
        {64 * 1000 + 10, 15, 64 * 999 + 15},    // it would be ahead: one slot back
        {64 * 1000 + 55, 55, 64 * 1000 + 55},   // exactly now
        {10, 15, 15},                           // the first slot: nothing to step back to
    };
    for (auto& c : at) {
        u64 ts = tcp_cookie_ts_at(c.now, c.options);
        EXPECT_EQ(ts, c.ts) << c.now;
        EXPECT_EQ(ts & 63, c.options);
    }
    request_sock req{};
    EXPECT_EQ(tcp_cookie_ts_encode(&req) % 1000000, 0u) << "whole milliseconds, in nanoseconds";
}

TEST_F(SyncookieTest, TimestampDecodeRestoresOrRefuses)
{
    // 0x1000 is a multiple of 64, so it stands for the clock part and adds nothing to the six
    // option bits.
    struct {
        const char* name;
        bool ts_seen;
        u32 echo;
        int timestamps, sack, wscaling;
        bool ok;
        u8 sack_bits, wscale_on, wscale_peer;
    } cases[] = {
        {"no timestamp: nothing", false, 0, 1, 1, 1, true, 0, 0, 0},
        {"scale 7, SACK", true, 0x1000 | 16 | 7, 1, 1, 1, true, TCP_SACK_SEEN, 1, 7},
        {"no window scaling asked", true, 0x1000 | 15, 1, 1, 1, true, 0, 0, 0},
        {"timestamps off since", true, 0x1000 | 7, 0, 1, 1, false, 0, 0, 0},
        {"SACK off since", true, 0x1000 | 16 | 15, 1, 0, 1, false, TCP_SACK_SEEN, 0, 0},
        {"window scaling off since", true, 0x1000 | 3, 1, 1, 0, false, 0, 1, 3},
    };
    for (auto& c : cases) {
        init_net.ipv4.sysctl_tcp_timestamps = c.timestamps;
        init_net.ipv4.sysctl_tcp_sack = c.sack;
        init_net.ipv4.sysctl_tcp_window_scaling = c.wscaling;
        tcp_peer_options o{};
        o.ts_seen = c.ts_seen;
        o.ts_echo_in = c.echo;
        o.wscale_own = 5;
        // Stale values that the decode has to clear: without a timestamp the cookie can vouch for
        // none of these options, and the row expects all three as 0.
        if (!c.ts_seen) {
            o.sack_bits = TCP_SACK_SEEN;
            o.wscale_on = 1;
            o.wscale_peer = 9;
        }
        EXPECT_EQ(cookie_timestamp_decode(&init_net, &o), c.ok) << c.name;
        // After a refusal the fields are not compared, so the last three columns of those rows
        // have no effect.
        if (!c.ok)
            continue;
        EXPECT_EQ(o.sack_bits, c.sack_bits) << c.name;
        EXPECT_EQ(o.wscale_on, c.wscale_on) << c.name;
        EXPECT_EQ(o.wscale_peer, c.wscale_peer) << c.name;
        EXPECT_EQ(o.wscale_own, 5) << c.name << ": our own scale is kept";
    }
}


// When a cookie ACK is looked at at all: cookies on, an ACK without RST, and a SYN-queue
// overflow from 1 s before to 120 s before now. A bad cookie inside that window is counted
// and the segment stays the listener's.
struct CookieAcceptTest : SyncookieTest {
    std::unique_ptr<tcp_sock> tp = std::make_unique<tcp_sock>();
    // The socket is embedded in tp, so an overflow recorded through it can be read back from
    // tp->peer_opts.
    sock* listener() { return &tp->inet_conn.icsk_inet.sk; }

    void SetUp() override
    {
        SyncookieTest::SetUp();
        listener()->sk_net = &init_net;
        listener()->sk_state = TCP_ST_LISTEN;
        // The counters belong to the shared init_net; zeroing them lets a case expect an absolute
        // count of 0.
        for (unsigned i = 0; i < EXT_CNT_COUNT; i++)
            init_net.ipv4.ext_counters[i] = 0;
    }
    // The handshake's last segment from 10.0.0.2:40000 with a wrong cookie.
    sock* ack(u8 flags)
    {
        syn_headers s;
        bytes pkt(20, 0);
        memcpy(pkt.data(), &s.iph, 20);
        bytes th = tcp_header_bytes({}, flags, 40000, 80, 0x12345679, 0xbad);
        pkt.insert(pkt.end(), th.begin(), th.end());
        skbuff* skb = alloc_skb(unsigned(pkt.size()), GFP_KERNEL);
        memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
        // The segment is handed straight to the accept function, so both header positions are set
        // here; TCP starts after the 20-byte IPv4 header.
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, 20);
        sock* r = tcp_cookie_v4_accept(listener(), skb);
        // The buffer is still the caller's after the call, and is freed here once.
        kfree_skb(skb);
        return r;
    }
    // ack() returns the listener whether or not the cookie was looked at, so this counter is what
    // tells the two apart.
    u32 failed() { return tcp_ext_counter_read(&init_net, TCPX_SyncookiesFailed); }
};

TEST_F(CookieAcceptTest, OnlyRecentOverflowsOpenTheCookieCheck)
{
    jiffies = 1000000;
    tcp_synq_overflow_record(listener());
    // Both ends of the window are inclusive: exactly 120 * HZ after and exactly HZ before are
    // still checked, one tick further is not.
    struct {
        const char* name;
        long offset;
        bool checked;
    } cases[] = {
        {"just after", 10, true},
        {"120 s after", 120 * HZ, true},
        {"120 s and a tick after", 120 * HZ + 1, false},
        {"1 s before", -long(HZ), true},
        {"more than 1 s before", -long(HZ) - 1, false},
    };
    for (auto& c : cases) {
        // The count adds up over the rows, so each row compares the difference. The overflow is
        // recorded once, and each offset is taken from that time, not from the row before.
        u32 before = failed();
        jiffies = 1000000 + c.offset;
        EXPECT_EQ(ack(TCPHDR_ACK), listener()) << c.name;
        EXPECT_EQ(failed() - before, c.checked ? 1u : 0u) << c.name;
    }
}

TEST_F(CookieAcceptTest, NoCheckWithoutCookiesOrForOtherSegments)
{
    // With an overflow just recorded the time window is open, which leaves the flags or the switch
    // as the reason that no cookie is checked.
    tcp_synq_overflow_record(listener());
    EXPECT_EQ(ack(TCPHDR_ACK | TCPHDR_RST), listener());
    EXPECT_EQ(ack(TCPHDR_SYN), listener());
    init_net.ipv4.sysctl_tcp_syncookies = 0;
    EXPECT_EQ(ack(TCPHDR_ACK), listener());
    EXPECT_EQ(failed(), 0u);
}

TEST_F(CookieAcceptTest, OverflowTimeMovesAtMostOnceASecond)
{
    jiffies = 5000000;
    tcp_synq_overflow_record(listener());
    // For a listener this field holds the overflow time in ticks, not seconds, as the next line
    // shows.
    u32 first = u32(tp->peer_opts.ts_recent_secs);
    EXPECT_EQ(first, 5000000u);
    // Exactly one second later the record stays put; the tick added after that makes the gap HZ +
    // 1, and it moves to the current time.
    jiffies += HZ;
    tcp_synq_overflow_record(listener());
    EXPECT_EQ(u32(tp->peer_opts.ts_recent_secs), first);
    jiffies += 1;
    tcp_synq_overflow_record(listener());
    EXPECT_EQ(u32(tp->peer_opts.ts_recent_secs), 5000000u + HZ + 1);
}

}  // namespace
}  // namespace tcpconntest
