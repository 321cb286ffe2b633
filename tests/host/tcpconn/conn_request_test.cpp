// A SYN on a listener: the request built from it, the SYN-flood policy with its one warning,
// cookies when the SYN queue is full or always, and drops when the accept queue is full. The
// address family's request operations are the test's own table, which records what it was
// asked to send.
#include "tcpconn_fixture.h"

#include <host_console.h>
#include <host_sock_ops.h>
#include <net/dst.h>
#include <net/tcp_metrics.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>

namespace tcpconntest {
namespace {

constexpr u32 PEER = 0x0a000002;
constexpr u32 LOCAL = 0x0a000001;

struct sent_synack {
    tcp_synack_type kind;
    u16 mss;
    u8 wscale_peer;
    bool wscale_ok, sack_ok, ts_ok, ts_carries_opts;
    u32 rcv_isn, snt_isn;
    u16 local_port;
};

std::vector<sent_synack> synacks;
request_sock* last_request;
// The route the requests get: a 1460-byte advertised MSS, the default (empty) metrics, a device
// in the initial namespace. Each lookup hands out a reference; the entry itself is the test's
// and never freed.
unsigned route_advmss(const dst*) { return 1460; }
unsigned route_mtu(const dst*) { return 1500; }
const dst_family_ops test_route_ops = {.family = AF_INET, .advertised_mss = route_advmss, .path_mtu = route_mtu};
dst test_route;
void reset_test_route(net_device* dev)
{
    test_route = dst{};
    test_route.netdev = dev;
    test_route.family_ops = &test_route_ops;
    test_route.metrics_word = reinterpret_cast<unsigned long>(dst_default_metrics.metrics) | DST_METRICS_READ_ONLY;
    atomic_set(&test_route.refcnt, 1);
}

u32 fake_cookie_seq(const skbuff*, u16* mssp)
{
    *mssp = 1460;
    return 0xc0c0c0c0;
}
void fake_init_req(request_sock* req, const sock*, skbuff*)
{
    req->common.sk_daddr = cpu_to_be32(PEER);
    req->common.sk_rcv_saddr = cpu_to_be32(LOCAL);
}
dst* fake_route_req(const sock*, ipv4_flow*, request_sock*)
{
    atomic_inc(&test_route.refcnt);
    return &test_route;
}
u32 fake_init_seq(const skbuff*) { return 0x5eed0000; }
u32 fake_ts_off(const net_namespace*, const skbuff*) { return 77; }
int fake_send_synack(const sock*, dst*, ipv4_flow*, request_sock* req, tfo_cookie*, tcp_synack_type kind)
{
    last_request = req;
    synacks.push_back({kind, req->req_mss, u8(req->req_wscale_peer), bool(req->req_wscale_ok), bool(req->req_sack_ok),
                       bool(req->req_ts_ok), bool(req->ts_carries_opts), req->req_rcv_isn, req->req_snt_isn,
                       req->common.sk_num});
    return 0;
}

const tcp_request_af_ops fake_af_ops = {
    .mss_clamp = 1460,
    .cookie_init_seq = fake_cookie_seq,
    .init_req = fake_init_req,
    .route_req = fake_route_req,
    .init_seq = fake_init_seq,
    .init_ts_off = fake_ts_off,
    .send_synack = fake_send_synack,
};

struct ConnRequestTest : TcpConnTest {
    std::unique_ptr<tcp_sock> tp = std::make_unique<tcp_sock>();
    request_sock_methods ops{};
    char cache_name[32] = "request_sock_TCP";
    std::vector<request_sock*> hashed;
    test_tables tables;
    std::unique_ptr<net_device> route_dev = std::make_unique<net_device>();

    sock* listener() { return &tp->inet_conn.icsk_inet.sk; }

    void SetUp() override
    {
        TcpConnTest::SetUp();
        synacks.clear();
        last_request = nullptr;
        // The peer-metrics table the SYN-queue policy asks, empty: no peer is proven.
        static bool metrics_table = [] {
            long before = host::alloc_live;
            bool ok = tcpm_net_init(&init_net) == 0;
            host::alloc_live = before;  // the table lives for the whole run
            return ok;
        }();
        ASSERT_TRUE(metrics_table);
        route_dev->namespace_ = &init_net;
        reset_test_route(route_dev.get());
        for (unsigned i = 0; i < EXT_CNT_COUNT; i++)
            init_net.ipv4.ext_counters[i] = 0;
        ops.family = AF_INET;
        // 232 bytes on the image; the host's pointers are wider.
        ops.obj_size = u32(sizeof(request_sock) > TCP_REQUEST_SOCK_SIZE ? sizeof(request_sock) : TCP_REQUEST_SOCK_SIZE);
        ops.slab = kmem_cache_create(cache_name, ops.obj_size, 0, 0, nullptr);
        ops.slab_name = cache_name;
        sock* sk = listener();
        sk->sk_net = &init_net;
        sk->sk_prot = &tables.prot;
        sk->sk_family = AF_INET;
        sk->sk_state = TCP_ST_LISTEN;
        sk->sk_num = 80;
        sk->sk_max_ack_backlog = 4;
        refcount_set(&sk->sk_refcnt, 1);
        reset_net_ratelimit();
    }

    void TearDown() override
    {
        // Requests the listener kept: out of the SYN queue and their timer stopped, which
        // releases them (the table's reference by hand when no lookup table took them).
        for (request_sock* req : hashed) {
            bool untabled = hlist_nulls_unhashed(&req->common.sk_node);
            inet_csk_reqsk_queue_drop(listener(), req);
            if (untabled)
                reqsk_put(req);
        }
        kmem_cache_destroy(ops.slab);
        tcpm_flush(&init_net);
        rcu_barrier();
        TcpConnTest::TearDown();
    }

    // Feeds one SYN (with `opts`) from the peer's port `sport`; what the listener kept is
    // noted for the tear-down.
    void syn(const bytes& opts, u16 sport = 40000)
    {
        bytes h = tcp_header_bytes(opts, TCPHDR_SYN, sport, 80, 1000);
        skbuff* skb = tcp_skb_of(h);
        TCP_SKB_CB(skb)->seq_start = 1000;
        TCP_SKB_CB(skb)->seq_end = 1001;
        TCP_SKB_CB(skb)->tw_isn_hint = 0;
        int qlen = inet_csk_reqsk_queue_len(listener());
        EXPECT_EQ(tcp_conn_request(&ops, &fake_af_ops, listener(), skb), 0);
        if (inet_csk_reqsk_queue_len(listener()) > qlen)
            hashed.push_back(last_request);
        kfree_skb(skb);
    }
    u32 ext(tcp_ext_counter c) { return tcp_ext_counter_read(&init_net, c); }
};

const bytes SYN_OPTS = {2, 4, 0x05, 0x78, 1, 3, 3, 7, 4, 2, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0};  // MSS 1400, ws 7, SACK, TS

TEST_F(ConnRequestTest, RequestTakesTheSynsOptionsAndJoinsTheSynQueue)
{
    syn(SYN_OPTS);
    ASSERT_EQ(synacks.size(), 1u);
    const sent_synack& s = synacks[0];
    EXPECT_EQ(s.kind, TCP_SYNACK_NORMAL);
    EXPECT_EQ(s.mss, 1400);
    EXPECT_TRUE(s.wscale_ok);
    EXPECT_EQ(s.wscale_peer, 7);
    EXPECT_TRUE(s.sack_ok);
    EXPECT_TRUE(s.ts_ok);
    EXPECT_EQ(s.rcv_isn, 1000u);
    EXPECT_EQ(s.snt_isn, 0x5eed0000u);
    EXPECT_EQ(s.local_port, 80);
    ASSERT_EQ(hashed.size(), 1u);
    EXPECT_EQ(inet_csk_reqsk_queue_len(listener()), 1);
    EXPECT_EQ(atomic_read(&inet_csk(listener())->accept_queue.young), 1);
    EXPECT_EQ(last_request->req_ts_off, 77u);
    EXPECT_EQ(last_request->req_rcv_next, 1001u);
    EXPECT_NE(last_request->req_txhash, 0u);
    EXPECT_TRUE(timer_pending(&last_request->synack_timer));
    EXPECT_EQ(reqsk_listener(last_request), listener()) << "the request holds the listener";
    EXPECT_EQ(refcount_read(&listener()->sk_refcnt), 2u);
    // The table's and the timer's references remain after the caller's was dropped.
    EXPECT_EQ(refcount_read(&last_request->common.sk_refcnt), 2u);
}

TEST_F(ConnRequestTest, FloodWarningOnceWithTheListenersPort)
{
    struct {
        int syncookies;
        const char* verdict;
        tcp_ext_counter counted;
        tcp_synack_type answer;
        size_t answers;
    } cases[] = {
        {1, "Sending cookies", TCPX_TCPReqQFullDoCookies, TCP_SYNACK_COOKIE, 2},
        {0, "Dropping request", TCPX_TCPReqQFullDrop, TCP_SYNACK_NORMAL, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        init_net.ipv4.sysctl_tcp_syncookies = c.syncookies;
        inet_csk(listener())->accept_queue.synflood_warned = 0;
        for (unsigned i = 0; i < EXT_CNT_COUNT; i++)
            init_net.ipv4.ext_counters[i] = 0;
        synacks.clear();
        host::console_capture con;
        listener()->sk_max_ack_backlog = 0;  // the SYN queue counts as full
        syn(SYN_OPTS, 40001);
        syn(SYN_OPTS, 40002);
        std::string msg = std::string("TCP: request_sock_TCP: Possible SYN flooding on port 80. ") + c.verdict +
                          ".  Check SNMP counters.\n";
        EXPECT_EQ(con.count(msg), 1) << con.text();
        EXPECT_EQ(ext(c.counted), 2u);
        ASSERT_EQ(synacks.size(), c.answers);
        for (auto& s : synacks)
            EXPECT_EQ(s.kind, c.answer);
        EXPECT_EQ(inet_csk_reqsk_queue_len(listener()), 0) << "nothing kept";
        EXPECT_EQ(ext(TCPX_SyncookiesSent), c.syncookies ? 2u : 0u);
        EXPECT_EQ(ext(TCPX_ListenDrops), c.syncookies ? 0u : 2u);
    }
}

TEST_F(ConnRequestTest, AlwaysCookiesKeepNothingAndDoNotWarn)
{
    init_net.ipv4.sysctl_tcp_syncookies = 2;
    host::console_capture con;
    syn(SYN_OPTS);
    syn({2, 4, 0x05, 0x78});  // no timestamp: the cookie cannot carry options
    EXPECT_FALSE(con.has("Possible SYN flooding")) << con.text();
    ASSERT_EQ(synacks.size(), 2u);
    EXPECT_EQ(synacks[0].kind, TCP_SYNACK_COOKIE);
    EXPECT_EQ(synacks[0].snt_isn, 0xc0c0c0c0u);
    EXPECT_EQ(synacks[0].mss, 1460) << "the cookie's MSS";
    EXPECT_TRUE(synacks[0].ts_carries_opts);
    EXPECT_TRUE(synacks[0].sack_ok);
    EXPECT_FALSE(synacks[1].ts_carries_opts);
    EXPECT_FALSE(synacks[1].sack_ok);
    EXPECT_FALSE(synacks[1].wscale_ok);
    EXPECT_EQ(inet_csk_reqsk_queue_len(listener()), 0);
    EXPECT_EQ(ext(TCPX_SyncookiesSent), 2u);
    EXPECT_EQ(refcount_read(&listener()->sk_refcnt), 1u) << "cookie requests hold no listener";
}

TEST_F(ConnRequestTest, FullAcceptQueueDropsEvenWithCookies)
{
    listener()->sk_ack_backlog = 5;  // above the backlog of 4
    syn(SYN_OPTS);
    init_net.ipv4.sysctl_tcp_syncookies = 2;
    syn(SYN_OPTS);
    EXPECT_TRUE(synacks.empty());
    EXPECT_EQ(ext(TCPX_ListenOverflows), 2u);
    EXPECT_EQ(ext(TCPX_ListenDrops), 2u);
    EXPECT_EQ(atomic_read(&listener()->sk_drops), 2);
    listener()->sk_ack_backlog = 0;
}

TEST_F(ConnRequestTest, WithoutCookiesTheLastQuarterIsForProvenPeers)
{
    init_net.ipv4.sysctl_tcp_syncookies = 0;
    init_net.ipv4.sysctl_tcp_max_syn_backlog = 8;
    listener()->sk_max_ack_backlog = 100;
    // Seven requests leave one slot of eight: fewer than a quarter free, the eighth is dropped.
    for (u16 i = 0; i < 8; i++)
        syn(SYN_OPTS, u16(41000 + i));
    EXPECT_EQ(inet_csk_reqsk_queue_len(listener()), 7);
    EXPECT_EQ(synacks.size(), 7u);
    EXPECT_EQ(ext(TCPX_ListenDrops), 1u);

    // Once an earlier connection left an RTT for the pair, the peer is proven and kept.
    auto earlier = std::make_unique<tcp_sock>();
    sock* esk = &earlier->inet_conn.icsk_inet.sk;
    esk->sk_family = AF_INET;
    esk->sk_net = &init_net;
    esk->sk_rcv_saddr = cpu_to_be32(LOCAL);
    esk->sk_daddr = cpu_to_be32(PEER);
    rcu_read_lock();
    tcpm_entry* e = tcpm_lookup_sock(esk, &test_route, true);
    if (e)
        e->vals[TCPM_RTT] = 100000;
    rcu_read_unlock();
    ASSERT_NE(e, nullptr);
    syn(SYN_OPTS, 41100);
    EXPECT_EQ(inet_csk_reqsk_queue_len(listener()), 8);
    EXPECT_EQ(synacks.size(), 8u);
    EXPECT_EQ(ext(TCPX_ListenDrops), 1u);
}

// The listener's socket-operations program answers for the request: its initial receive
// window (in segments, the space growing to hold them) and its SYN-ACK timeout.
TEST_F(ConnRequestTest, TheListenersProgramSetsTheRequestsWindowAndTimeout)
{
    const int scale = init_net.ipv4.sysctl_tcp_adv_win_scale;
    init_net.ipv4.sysctl_tcp_adv_win_scale = 1;  // half the buffer is window
    listener()->sk_max_ack_backlog = 100;
    struct row {
        const char* what;
        bool program;
        u32 verdict;
        u32 rwnd_segs, timeout;
        int rcvbuf;
        u32 window;
        u32 timer_in;
    } rows[] = {
        {"no program: the route's (none) and the buffer's 4096 bytes", false, 1, 0, 0, 8192, 2 * 1460, 250},
        {"no answer", true, 1, 0, 0, 8192, 2 * 1460, 250},
        {"ten segments, more than the buffer holds", true, 1, 10, 500, 8192, 10 * 1460, 500},
        {"two segments of a large buffer", true, 1, 2, 100, 131072, 2 * 1460, 100},
        {"a program that refuses answers nothing", true, 0, 10, 500, 8192, 2 * 1460, 250},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        host::sock_ops_recorder prog;
        if (r.program)
            prog.attach(listener());
        if (r.rwnd_segs)
            prog.reply[TCP_SOCK_OPS_RWND_INIT] = r.rwnd_segs;
        if (r.timeout)
            prog.reply[TCP_SOCK_OPS_TIMEOUT_INIT] = r.timeout;
        prog.verdict = r.verdict;
        listener()->sk_rcvbuf = r.rcvbuf;
        size_t before = hashed.size();
        syn({}, u16(42000 + hashed.size()));
        ASSERT_EQ(hashed.size(), before + 1);
        request_sock* req = hashed.back();
        EXPECT_EQ(req->common.rsk_rcv_wnd, r.window);
        EXPECT_EQ(req->synack_timer.expires - u32(jiffies), r.timer_in);
        if (r.program) {
            std::vector<host::sock_ops_event> asked = {{TCP_SOCK_OPS_RWND_INIT, {0, 0, 0}},
                                                       {TCP_SOCK_OPS_TIMEOUT_INIT, {0, 0, 0}}};
            EXPECT_EQ(prog.events, asked);
        }
    }
    init_net.ipv4.sysctl_tcp_adv_win_scale = scale;
}

}  // namespace
}  // namespace tcpconntest
