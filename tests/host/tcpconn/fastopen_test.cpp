// Fast Open: the server cookie over the SYN's addresses, the key contexts (install, read back,
// listener over namespace, backup), the server's decision for cookies that match only the
// backup key or have the wrong length, and the pause of active Fast Open after black holes.
#include "tcpconn_fixture.h"

#include <host_sock_ops.h>

#include <varnu/rcupdate.h>
#include <varnu/slab.h>

namespace tcpconntest {
namespace {

// Keys and the pause count live in init_net, which outlasts a test, so they are cleared here. The
// barrier comes after the keys are dropped and before the base tear-down, so that pending RCU
// callbacks have run by then.
struct FastOpenTest : TcpConnTest {
    void TearDown() override
    {
        tcp_fastopen_netns_keys_drop(&init_net);
        atomic_set(&init_net.ipv4.tfo_disable_count, 0);
        rcu_barrier();
        TcpConnTest::TearDown();
    }
};

const u8 KEY_A[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const u8 KEY_B[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// A packet with a network header of `net` bytes (IPv4 or IPv6 addresses at their places).
skbuff* packet_with(const bytes& net)
{
    // The buffer is exactly as long as the bytes given, and the caller frees it.
    skbuff* skb = alloc_skb(unsigned(net.size()), GFP_KERNEL);
    memcpy(skb_put(skb, unsigned(net.size())), net.data(), net.size());
    skb_reset_network_header(skb);
    return skb;
}

// Only the version and header length byte and the two addresses are filled in, source at offset 12
// and destination at 16; the cookie covers nothing else of the header.
bytes ipv4_addrs(u32 s, u32 d)
{
    bytes h(20, 0);
    h[0] = 0x45;
    put_unaligned_be32(s, &h[12]);
    put_unaligned_be32(d, &h[16]);
    return h;
}

// Source in bytes 8 to 23, destination in 24 to 39. Only the first and last byte of each address
// are set, so ipv6_addrs(2, 1) is 2000::2 to 2000::1.
bytes ipv6_addrs(u8 s_last, u8 d_last)
{
    bytes h(40, 0);
    h[0] = 0x60;
    h[8] = 0x20;
    h[23] = s_last;
    h[24] = 0x20;
    h[39] = d_last;
    return h;
}

// Makes a cookie directly, without the server's decision around it. The key goes into slot 1 and
// the call names index 1, so the choice of slot is exercised too. The length starts at -1, meaning
// no cookie, and keeps that value when the family is not supported.
tfo_cookie make(u16 family, const bytes& net, const u8* key_bytes, bool* ok = nullptr,
                const request_sock_methods* methods = nullptr)
{
    request_sock req{};
    req_to_sk(&req)->sk_family = family;
    req.req_methods = methods;
    skbuff* skb = packet_with(net);
    siphash_key_t key = siphash_key_from_bytes(key_bytes);
    tcp_fastopen_keys ctx{};
    ctx.key[1][0] = key.key[0];
    ctx.key[1][1] = key.key[1];
    ctx.key_count = 2;
    tfo_cookie foc{};
    foc.cookie_len = -1;
    bool made = tcp_fastopen_cookie_make(&req, skb, &ctx, 1, &foc);
    if (ok)
        *ok = made;
    kfree_skb(skb);
    return foc;
}

TEST_F(FastOpenTest, CookieIsTheKeyedHashOfTheAddresses)
{
    bytes v4 = ipv4_addrs(0x0a000002, 0x0a000001);
    tfo_cookie c = make(AF_INET, v4, KEY_A);
    ASSERT_EQ(c.cookie_len, 8);
    siphash_key_t key = siphash_key_from_bytes(KEY_A);
    // The two addresses lie side by side, so 8 bytes from offset 12 take in source and destination
    // in one run; for IPv6 it is 32 bytes from offset 8.
    u64 expected = __siphash_unaligned(&v4[12], 8, &key);
    EXPECT_EQ(get_unaligned_le64(c.cookie_bytes), expected) << "little-endian hash of source then destination";
    EXPECT_NE(memcmp(make(AF_INET, v4, KEY_B).cookie_bytes, c.cookie_bytes, 8), 0) << "another key";
    EXPECT_NE(memcmp(make(AF_INET, ipv4_addrs(0x0a000001, 0x0a000002), KEY_A).cookie_bytes, c.cookie_bytes, 8), 0);

    tfo_cookie c6 = make(AF_INET6, ipv6_addrs(2, 1), KEY_A);
    ASSERT_EQ(c6.cookie_len, 8);
    bytes v6 = ipv6_addrs(2, 1);
    EXPECT_EQ(get_unaligned_le64(c6.cookie_bytes), __siphash_unaligned(&v6[8], 32, &key)) << "all 32 address bytes";
    EXPECT_NE(memcmp(make(AF_INET6, ipv6_addrs(1, 2), KEY_A).cookie_bytes, c6.cookie_bytes, 8), 0) << "swapped";

    // An IPv4 SYN on an IPv6 listener: the request has the listener's family and IPv4's
    // operations, and the SYN's IPv4 addresses are hashed.
    request_sock_methods v4_methods{};
    // The family of the operations decides, not that of the socket: the result must equal the
    // cookie of the plain IPv4 request.
    v4_methods.family = AF_INET;
    EXPECT_EQ(get_unaligned_le64(make(AF_INET6, v4, KEY_A, nullptr, &v4_methods).cookie_bytes), expected);

    bool ok = true;
    // An address family that is neither IPv4 nor IPv6 makes no cookie.
    EXPECT_EQ(make(AF_UNIX, v4, KEY_A, &ok).cookie_len, -1);
    EXPECT_FALSE(ok);
}

TEST_F(FastOpenTest, KeysReadBackAsInstalled)
{
    // Room for two 16-byte keys, primary first. The read returns how many keys there are, so 0
    // means that no context is installed.
    u8 out[32];
    EXPECT_EQ(tcp_fastopen_read_keys(&init_net, nullptr, out), 0) << "none yet";
    ASSERT_EQ(tcp_fastopen_install_keys(&init_net, nullptr, KEY_A, nullptr), 0);
    ASSERT_EQ(tcp_fastopen_read_keys(&init_net, nullptr, out), 1);
    EXPECT_EQ(memcmp(out, KEY_A, 16), 0);
    // An install replaces the whole context: the former primary survives only because it is passed
    // again as the backup.
    ASSERT_EQ(tcp_fastopen_install_keys(&init_net, nullptr, KEY_B, KEY_A), 0);
    ASSERT_EQ(tcp_fastopen_read_keys(&init_net, nullptr, out), 2);
    EXPECT_EQ(memcmp(out, KEY_B, 16), 0);
    EXPECT_EQ(memcmp(out + 16, KEY_A, 16), 0);

    // init-once leaves an installed key alone.
    tcp_fastopen_keys_init_once(&init_net);
    ASSERT_EQ(tcp_fastopen_read_keys(&init_net, nullptr, out), 2);
    EXPECT_EQ(memcmp(out, KEY_B, 16), 0);
}

TEST_F(FastOpenTest, InitOnceDrawsAPrimaryKey)
{
    tcp_fastopen_keys_init_once(&init_net);
    u8 out[32];
    // The drawn key cannot be predicted, so only the count is checked: a primary and no backup.
    EXPECT_EQ(tcp_fastopen_read_keys(&init_net, nullptr, out), 1);
}

struct paused_case {
    int pauses;
    unsigned long elapsed;
    bool paused;
};

TEST_F(FastOpenTest, BlackholePauseDoublesUpTo64Times)
{
    // The n-th pause lasts 3600 s times 2^(n-1), at most 64 times: two pauses give 2 hours and
    // seven give 64, while nine would give 256 but stay at 64. The rows sit on both sides of the
    // limit, and at exactly the limit the pause is over.
    paused_case cases[] = {
        {0, 0, false},
        {1, 3600 * HZ - 1, true},
        {1, 3600 * HZ, false},
        {2, 2 * 3600 * HZ - 1, true},
        {2, 2 * 3600 * HZ, false},
        {7, 64 * 3600 * HZ - 1, true},
        {9, 64 * 3600 * HZ - 1, true},
        {9, 64 * 3600 * HZ, false},
    };
    for (auto& c : cases) {
        // A new socket for each row, since the check may set syn_fastopen_probe and the flag must
        // start clear.
        auto tp = std::make_unique<tcp_sock>();
        sock* sk = &tp->inet_conn.icsk_inet.sk;
        sk->sk_net = &init_net;
        atomic_set(&init_net.ipv4.tfo_disable_count, 0);
        for (int i = 0; i < c.pauses; i++)
            tcp_fastopen_active_pause(sk);
        // The clock is moved only after the pauses, which are timed from the last of them, and is
        // put back below so that the next row starts from the same time.
        jiffies += c.elapsed;
        EXPECT_EQ(tcp_fastopen_active_paused(sk), c.paused) << c.pauses << " pauses, " << c.elapsed;
        // Once the time is up a connection probes the path.
        EXPECT_EQ(tp->syn_fastopen_probe, c.pauses > 0 && !c.paused);
        jiffies -= c.elapsed;
    }
}


TEST_F(FastOpenTest, RetransmissionTimeoutsOfAFastOpenSynPause)
{
    // A pause is due at the second timeout, or at the first if the connection expires there. The
    // third timeout adds none, even on expiry, so a connection that paused at its second is not
    // counted twice.
    struct {
        const char* name;
        bool carried_fastopen;
        u8 timeouts;
        bool expired, pauses;
    } cases[] = {
        {"second timeout", true, 2, false, true},
        {"first timeout", true, 1, false, false},
        {"first, connection expired", true, 1, true, true},
        {"third timeout", true, 3, true, false},
        {"no Fast Open in the SYN", false, 2, false, false},
    };
    for (auto& c : cases) {
        atomic_set(&init_net.ipv4.tfo_disable_count, 0);
        auto tp = std::make_unique<tcp_sock>();
        sock* sk = &tp->inet_conn.icsk_inet.sk;
        sk->sk_net = &init_net;
        tp->syn_carried_fastopen = c.carried_fastopen;
        tp->inet_conn.retransmit_count = c.timeouts;
        EXPECT_EQ(tcp_fastopen_active_blackhole_check(sk, c.expired), c.pauses) << c.name;
        EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_disable_count), c.pauses ? 1 : 0) << c.name;
    }
}

TEST_F(FastOpenTest, AGoodProbeEndsThePause)
{
    atomic_set(&init_net.ipv4.tfo_disable_count, 3);
    auto tp = std::make_unique<tcp_sock>();
    sock* sk = &tp->inet_conn.icsk_inet.sk;
    sk->sk_net = &init_net;
    // The SYN carried Fast Open and data arrived, but without the probe flag this does not clear
    // the count. Only the second call, with the flag set, takes it from 3 to 0.
    tp->syn_carried_fastopen = 1;
    tp->stat_data_segs_rcvd = 1;
    tcp_fastopen_active_ofo_check(sk);
    EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_disable_count), 3) << "not a probe";
    tp->syn_fastopen_probe = 1;
    tcp_fastopen_active_ofo_check(sk);
    EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_disable_count), 0);
}

// The server's decision for a SYN, over a listener of the test's own whose family operations
// make a bare child socket that shares them, as a clone of the listener does.
std::unique_ptr<tcp_sock> child_made;
// Counts the children made in a test. child_made holds only the newest, so making another frees
// the one before; drop_child() has to stop that one's timer first.
int children;

// Does nothing: the tests check that the timer is armed and never let it fire.
void child_timer(wheel_timer*) {}
int rebuild_header_stub(sock*) { return 0; }
// Declared ahead because make_child stores the table's address while the table's initialiser names
// make_child.
extern const inet_csk_af_ops child_af_ops;

sock* make_child(const sock* listener, skbuff*, request_sock*, dst*, request_sock*, bool* own_req)
{
    children++;
    child_made = std::make_unique<tcp_sock>();
    sock* c = &child_made->inet_conn.icsk_inet.sk;
    c->sk_net = &init_net;
    c->sk_cgrp_data = listener->sk_cgrp_data;  // a clone stays in the listener's group
    refcount_set(&c->sk_refcnt, 1);
    child_made->inet_conn.af_ops = &child_af_ops;
    // The server's path arms this timer for the SYN-ACK, so it must be set up before the child is
    // returned.
    timer_setup(&child_made->inet_conn.retransmit_timer, child_timer, 0);
    *own_req = true;
    return c;
}

const inet_csk_af_ops child_af_ops = {
    .rebuild_header = rebuild_header_stub, .syn_recv_sock = make_child, .net_header_len = 20};

// Runs the server's decision on one prepared SYN. The request is a member of the fixture, not a
// heap block, so the tests leave its references alone and never put it. The child is held at file
// level and must go before the base tear-down.
struct TryAcceptTest : FastOpenTest {
    std::unique_ptr<tcp_sock> tp = std::make_unique<tcp_sock>();
    request_sock req{};
    skbuff* syn_skb = nullptr;

    sock* listener() { return &tp->inet_conn.icsk_inet.sk; }

    void SetUp() override
    {
        FastOpenTest::SetUp();
        children = 0;
        for (unsigned i = 0; i < EXT_CNT_COUNT; i++)
            init_net.ipv4.ext_counters[i] = 0;
        init_net.ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ON | TFO_SERVER_ON;
        sock* sk = listener();
        sk->sk_net = &init_net;
        sk->sk_state = TCP_ST_LISTEN;
        tp->inet_conn.af_ops = &child_af_ops;
        // Room for five pending requests, so the limit matters only in the tests that change it.
        tp->inet_conn.accept_queue.fastopenq.max_qlen = 5;
        req.common.sk_family = AF_INET;
        bytes pkt = ipv4_addrs(0x0a000002, 0x0a000001);
        bytes th = tcp_header_bytes({}, TCPHDR_SYN);
        // The TCP header follows the 20-byte IPv4 header directly, which is why the transport
        // header is set at offset 20.
        pkt.insert(pkt.end(), th.begin(), th.end());
        syn_skb = packet_with(pkt);
        skb_set_transport_header(syn_skb, 20);
        TCP_SKB_CB(syn_skb)->seq_start = 1000;
        // The SYN itself takes one sequence number, so an end one above the start means an empty
        // segment, and a child expects 1001 next.
        TCP_SKB_CB(syn_skb)->seq_end = 1001;  // no data
    }

    static void drop_child()
    {
        if (!child_made)
            return;
        // The timer is embedded in the child, so it has to leave the wheel before the memory is
        // freed.
        sk_stop_timer(&child_made->inet_conn.icsk_inet.sk, &child_made->inet_conn.retransmit_timer);
        child_made.reset();
    }

    void TearDown() override
    {
        drop_child();
        kfree_skb(syn_skb);
        FastOpenTest::TearDown();
    }

    tfo_cookie cookie_under(const u8* key_bytes)
    {
        // The addresses must be those of the SYN built in SetUp, or the server would not recognise
        // the cookie.
        tfo_cookie c = make(AF_INET, ipv4_addrs(0x0a000002, 0x0a000001), key_bytes);
        return c;
    }
    sock* try_accept(tfo_cookie* foc) { return tcp_fastopen_try_accept(listener(), syn_skb, &req, foc, nullptr); }
    u32 ext(tcp_ext_counter c) { return tcp_ext_counter_read(&init_net, c); }
};

TEST_F(TryAcceptTest, LimitZeroMeansNoFastOpenAndNoCookie)
{
    // A key is installed, so the missing cookie below comes from the limit of zero and not from
    // the lack of a key.
    ASSERT_EQ(tcp_fastopen_install_keys(&init_net, nullptr, KEY_A, nullptr), 0);
    tp->inet_conn.accept_queue.fastopenq.max_qlen = 0;
    tfo_cookie foc{};
    foc.cookie_len = 0;
    EXPECT_EQ(try_accept(&foc), nullptr);
    EXPECT_EQ(foc.cookie_len, -1);
    EXPECT_EQ(ext(TCPX_TCPFastOpenCookieReqd), 1u);
    EXPECT_EQ(children, 0);
}

TEST_F(TryAcceptTest, CookieRequestGetsThePrimaryCookie)
{
    ASSERT_EQ(tcp_fastopen_install_keys(&init_net, nullptr, KEY_A, KEY_B), 0);
    tfo_cookie foc{};
    // Length 0 is a client asking for a cookie, -1 is no cookie option at all, and 8 is a full
    // cookie.
    foc.cookie_len = 0;
    foc.cookie_exp = true;
    EXPECT_EQ(try_accept(&foc), nullptr);
    tfo_cookie primary = cookie_under(KEY_A);
    ASSERT_EQ(foc.cookie_len, 8);
    EXPECT_EQ(memcmp(foc.cookie_bytes, primary.cookie_bytes, 8), 0);
    EXPECT_TRUE(foc.cookie_exp) << "answered in the client's form";
    EXPECT_EQ(children, 0);
}

TEST_F(TryAcceptTest, WrongCookiesFailAndGetTheRightOne)
{
    ASSERT_EQ(tcp_fastopen_install_keys(&init_net, nullptr, KEY_A, nullptr), 0);
    tfo_cookie primary = cookie_under(KEY_A);
    struct {
        const char* name;
        s8 len;
        u8 flip;
    } cases[] = {{"four bytes of the right cookie", 4, 0}, {"eight wrong bytes", 8, 0x80}};
    for (auto& c : cases) {
        // Copied afresh for each row, because the call overwrites the cookie with its answer.
        tfo_cookie foc = primary;
        foc.cookie_len = c.len;
        foc.cookie_bytes[0] ^= c.flip;
        EXPECT_EQ(try_accept(&foc), nullptr) << c.name;
        EXPECT_EQ(foc.cookie_len, 8) << c.name;
        EXPECT_EQ(memcmp(foc.cookie_bytes, primary.cookie_bytes, 8), 0) << c.name;
    }
    EXPECT_EQ(ext(TCPX_TCPFastOpenPassiveFail), 2u);
    EXPECT_EQ(children, 0);
}

TEST_F(TryAcceptTest, BackupKeyCookieMakesAChildAndGetsThePrimary)
{
    // Keys rotated: B is now primary, A the backup the client's cookie was made with.
    ASSERT_EQ(tcp_fastopen_install_keys(&init_net, nullptr, KEY_B, KEY_A), 0);
    // The old cookie is still accepted, but the answer replaces it with one under B, so the client
    // holds a current cookie before A is retired.
    tfo_cookie foc = cookie_under(KEY_A);
    sock* child = try_accept(&foc);
    ASSERT_NE(child, nullptr);
    tfo_cookie primary = cookie_under(KEY_B);
    ASSERT_EQ(foc.cookie_len, 8);
    EXPECT_EQ(memcmp(foc.cookie_bytes, primary.cookie_bytes, 8), 0);
    EXPECT_EQ(ext(TCPX_TCPFastOpenPassiveAltKey), 1u);
    EXPECT_EQ(ext(TCPX_TCPFastOpenPassive), 1u);
    EXPECT_EQ(tp->inet_conn.accept_queue.fastopenq.qlen, 1);
    EXPECT_EQ(tcp_sk(child)->fastopen_req_sock, &req);
    EXPECT_TRUE(req.fastopen_listener);
    EXPECT_EQ(refcount_read(&req.common.sk_refcnt), 2u);
    EXPECT_EQ(tcp_sk(child)->rcv_next, 1001u);
    EXPECT_EQ(req.req_rcv_next, 1001u);
    EXPECT_EQ(tcp_sk(child)->snd_window, 65535u);
    EXPECT_TRUE(timer_pending(&tcp_sk(child)->inet_conn.retransmit_timer)) << "the SYN-ACK resend";
    EXPECT_EQ(tcp_sk(child)->inet_conn.pending_event, TCP_EVENT_RETRANS);

    // The primary's own cookie: a child, and no cookie in the SYN-ACK.
    drop_child();
    tfo_cookie good = primary;
    ASSERT_NE(try_accept(&good), nullptr);
    // The client already has the current cookie, so there is nothing to send.
    EXPECT_EQ(good.cookie_len, -1);
}

TEST_F(TryAcceptTest, CookielessServerAcceptsADatalessCookieRequest)
{
    // No key is installed here. The same length-0 request that gets only a cookie in the test
    // above makes a child once this bit is set.
    init_net.ipv4.sysctl_tcp_fastopen |= TFO_SERVER_COOKIELESS;
    tfo_cookie foc{};
    foc.cookie_len = 0;
    EXPECT_NE(try_accept(&foc), nullptr);
    EXPECT_EQ(foc.cookie_len, -1) << "no cookie in the SYN-ACK";
    EXPECT_EQ(children, 1);
}

TEST_F(TryAcceptTest, TheChildTellsTheListenersProgramItIsEstablished)
{
    init_net.ipv4.sysctl_tcp_fastopen |= TFO_SERVER_COOKIELESS;
    host::sock_ops_recorder prog;
    // Attached to the listener only. The child reports to it because make_child copies the
    // listener's sk_cgrp_data.
    prog.attach(listener());
    tfo_cookie foc{};
    foc.cookie_len = 0;
    ASSERT_NE(try_accept(&foc), nullptr);
    std::vector<host::sock_ops_event> want = {{TCP_SOCK_OPS_PASSIVE_ESTABLISHED, {0, 0, 0}}};
    EXPECT_EQ(prog.of(TCP_SOCK_OPS_PASSIVE_ESTABLISHED), want);
}

TEST_F(TryAcceptTest, FullQueueOverflowsUntilTheResetHoldEnds)
{
    ASSERT_EQ(tcp_fastopen_install_keys(&init_net, nullptr, KEY_A, nullptr), 0);
    inet_fastopen_queue* fq = &tp->inet_conn.accept_queue.fastopenq;
    fq->max_qlen = 1;
    // One slot, already taken by the held request below, so the queue is full although the cookie
    // is valid.
    fq->qlen = 1;
    // One request a reset left behind, held for another second.
    auto* held = static_cast<request_sock*>(kzalloc(sizeof(request_sock), GFP_KERNEL));
    refcount_set(&held->common.sk_refcnt, 1);
    held->synack_timer.expires = u32(jiffies + HZ);
    // The only entry, so it is both head and tail of the list.
    fq->rskq_rst_head = fq->rskq_rst_tail = held;
    tfo_cookie foc = cookie_under(KEY_A);
    EXPECT_EQ(try_accept(&foc), nullptr);
    EXPECT_EQ(ext(TCPX_TCPFastOpenListenOverflow), 1u);
    EXPECT_EQ(foc.cookie_len, -1);

    // One tick past the hold's end, counted from the same jiffies that set it.
    jiffies += HZ + 1;
    foc = cookie_under(KEY_A);
    EXPECT_NE(try_accept(&foc), nullptr) << "the held request made room";
    EXPECT_EQ(fq->rskq_rst_head, nullptr);
    // The held request left and the new one came in: 1 - 1 + 1 = 1.
    EXPECT_EQ(fq->qlen, 1);
}

}  // namespace
}  // namespace tcpconntest
