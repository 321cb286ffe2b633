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
        bool was = static_key_initialized;
        static_key_initialized = true;
        (void)tcp_cookie_hash(1, 2, 3, 4, 0, 0);
        workqueue_host_run_pending();
        static_key_initialized = was;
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
    const tcp_header* tcp() const { return reinterpret_cast<const tcp_header*>(th.data()); }
    // The handshake's ACK: sequence ISN + 1.
    syn_headers ack() const
    {
        syn_headers a = *this;
        put_unaligned_be32(get_unaligned_be32(&th[4]) + 1, &a.th[4]);
        return a;
    }
};

TEST_F(SyncookieTest, MssRoundsDownToTheTable)
{
    struct {
        u16 in, out;
    } cases[] = {{9000, 1460}, {1460, 1460}, {1459, 1440}, {1440, 1440}, {1300, 1300}, {1299, 536}, {536, 536}, {100, 536}};
    syn_headers s;
    for (auto& c : cases) {
        u16 mss = c.in;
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
    jiffies_64 += 60 * HZ - 20;  // late in the same minute
    EXPECT_EQ(__cookie_v4_check(&a.iph, a.tcp(), cookie), 1460);
    jiffies_64 += 60 * HZ;  // minute 1001
    EXPECT_EQ(__cookie_v4_check(&a.iph, a.tcp(), cookie), 1460);
    jiffies_64 += 60 * HZ;  // minute 1002
    EXPECT_EQ(__cookie_v4_check(&a.iph, a.tcp(), cookie), 0);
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

    syn_headers other_port = a;
    put_unaligned_be16(40001, &other_port.th[0]);
    EXPECT_EQ(__cookie_v4_check(&other_port.iph, other_port.tcp(), cookie), 0);
    syn_headers other_addr = a;
    other_addr.iph.saddr = cpu_to_be32(0x0a000003);
    EXPECT_EQ(__cookie_v4_check(&other_addr.iph, other_addr.tcp(), cookie), 0);
}

TEST_F(SyncookieTest, TimestampCarriesTheOptionsAndNeverRunsAhead)
{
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
        if (!c.ts_seen) {
            o.sack_bits = TCP_SACK_SEEN;
            o.wscale_on = 1;
            o.wscale_peer = 9;
        }
        EXPECT_EQ(cookie_timestamp_decode(&init_net, &o), c.ok) << c.name;
        if (!c.ok)
            continue;
        EXPECT_EQ(o.sack_bits, c.sack_bits) << c.name;
        EXPECT_EQ(o.wscale_on, c.wscale_on) << c.name;
        EXPECT_EQ(o.wscale_peer, c.wscale_peer) << c.name;
        EXPECT_EQ(o.wscale_own, 5) << c.name << ": our own scale is kept";
    }
}

}  // namespace
}  // namespace tcpconntest
