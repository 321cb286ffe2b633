// The active open and the SYN-ACKs: what a connecting socket takes from its route, the SYN it
// sends (options, ECN request, window), and the SYN-ACK built for a request.
#include "tcpout_fixture.h"

namespace tcpouttest {
namespace {

constexpr u32 ISN = 0x10000000;

// A route with a 1500-byte path MTU whose metrics the case sets.
struct Connect : TcpOut {
    // The route operations are plain function pointers and get no fixture, so the MTU they report
    // is a static member. It outlives a case, which is why SetUp puts it back to 1500.
    static unsigned route_mtu(const dst*) { return current_mtu; }
    static unsigned route_advmss(const dst*) { return current_mtu - 40; }
    static inline unsigned current_mtu = 1500;

    dst_family_ops route_ops{};
    dst route{};
    u32 metrics[DST_METRIC_COUNT] = {};  // route attribute n at index n - 1

    void SetUp() override
    {
        TcpOut::SetUp();
        current_mtu = 1500;
        route_ops.path_mtu = route_mtu;
        route_ops.advertised_mss = route_advmss;
        route.family_ops = &route_ops;
        // The word holds the address of the metrics array with a flag in its low bits, which the
        // alignment of a u32 array leaves free.
        route.metrics_word = reinterpret_cast<unsigned long>(metrics) | DST_METRICS_READ_ONLY;
        atomic_set(&route.refcnt, 1000);  // never the last reference
        sk->sk_dst_cache = &route;
        sk->sk_state = TCP_ST_SYN_SENT;
        tp->snd_write_end = ISN;
        tp->cur_mss = 0;
        tp->advertised_mss = 0;
        tp->rcv_window = 0;
        tp->rcv_window_clamp = 0;
        tp->peer_opts.mss_peer_clamp = 1460;
    }
    void TearDown() override
    {
        // The route is a member of the fixture and not a heap object, so the socket lets go of it
        // before the base teardown runs.
        sk->sk_dst_cache = nullptr;
        TcpOut::TearDown();
    }
};

TEST_F(Connect, SynTakesItsSettingsFromTheRouteAndTheNamespace)
{
    ASSERT_EQ(tcp_connect(sk), 0);
    ASSERT_EQ(sent.size(), 1u);
    const sent_packet& syn = sent[0];
    EXPECT_EQ(syn.seq, ISN);
    EXPECT_EQ(syn.flags, TCPHDR_SYN) << "tcp_ecn 2 only accepts ECN";
    EXPECT_EQ(syn.header_len, 40u);
    // Kind 2, length 4, then 0x05B4 = 1460, the route's 1500 less 40 bytes of headers.
    EXPECT_EQ(word(syn.options, 0), 0x020405B4u);
    // A NOP, then kind 3, length 3 and the shift. Bytes 4 to 15 between the MSS and this word hold
    // SACK-permitted and the timestamps.
    EXPECT_EQ(word(syn.options, 16), 0x01030300u | tp->peer_opts.wscale_own);
    // A shift of 6 reaches 65535 << 6 = 4194240 bytes, short of 6291456; a shift of 7 reaches
    // 8388480.
    EXPECT_EQ(tp->peer_opts.wscale_own, 7u) << "room for a 6 MiB receive buffer";
    EXPECT_EQ(syn.window, tp->rcv_window);
    EXPECT_EQ(tp->seg_hdr_bytes, 32u);
    // 1500 less 20 bytes of IP header and the 32-byte TCP header, which counts 12 bytes of
    // timestamps.
    EXPECT_EQ(tp->cur_mss, 1448u);
    EXPECT_EQ(tp->snd_unacked, ISN);
    // A SYN carries no data but takes one sequence number.
    EXPECT_EQ(tp->snd_next, ISN + 1);
    EXPECT_EQ(tp->snd_write_end, ISN + 1);
    EXPECT_EQ(tp->segs_in_flight, 1u);
    EXPECT_EQ(rtx_queue().size(), 1u) << "the SYN waits for its acknowledgment";
    EXPECT_EQ(inet_csk(sk)->rto_jiffies, 250u);
    EXPECT_EQ(tcp_counter_read(&init_net, TCP_CNT_ACTIVE_OPENS), 1u);
}

// One socket connects once for each row, so the loop empties the retransmission queue and rewinds
// the write end to ISN before the next SYN. A request means that ECE and CWR are both set on the
// SYN and that the socket remembers it in ecn_bits.
TEST_F(Connect, EcnIsRequestedBySettingOrRouteFeature)
{
    struct ecn_case {
        const char* name;
        int setting;
        u32 features;
        bool requested;
    };
    const ecn_case cases[] = {
        {"accept only", 2, 0, false},
        {"request", 1, 0, true},
        {"off", 0, 0, false},
        {"route feature", 2, 0x1, true},
    };
    for (const ecn_case& c : cases) {
        sent.clear();
        drop_rtx_queue();
        tp->snd_write_end = ISN;
        init_net.ipv4.sysctl_tcp_ecn = c.setting;
        // Bit 0x1 of this attribute asks for ECN on the route, even where the setting only accepts
        // it.
        metrics[12 - 1] = c.features;  // features
        ASSERT_EQ(tcp_connect(sk), 0) << c.name;
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ((sent[0].flags & (TCPHDR_ECE | TCPHDR_CWR)) == (TCPHDR_ECE | TCPHDR_CWR), c.requested) << c.name;
        EXPECT_EQ((tp->ecn_bits & ECN_ENABLED) != 0, c.requested) << c.name;
    }
}

TEST_F(Connect, RouteMetricsAndTheUsersMssLimitTheAdvertisedMss)
{
    // The metric replaces the 1460 that route_advmss would give. The user's 1000 is lower still
    // and wins: 0x03E8 in the option is 1000.
    metrics[8 - 1] = 1200;  // advertised MSS
    tp->peer_opts.mss_user = 1000;
    ASSERT_EQ(tcp_connect(sk), 0);
    EXPECT_EQ(tp->advertised_mss, 1000u);
    EXPECT_EQ(word(sent[0].options, 0), 0x020403E8u);
    EXPECT_EQ(tp->peer_opts.mss_peer_clamp, 1000u) << "the user's limit also bounds what we send";
}

TEST_F(Connect, WithoutARouteTheConnectFails)
{
    sk->sk_dst_cache = nullptr;
    EXPECT_EQ(tcp_connect(sk), -EHOSTUNREACH);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Connect, WithoutMemoryForTheSynTheConnectFails)
{
    // Zero makes the next allocation fail and -1 turns failures off again. The result is kept in a
    // variable so that the checks run with allocation working.
    host::alloc_fail_after = 0;
    int r = tcp_connect(sk);
    host::alloc_fail_after = -1;
    EXPECT_EQ(r, -ENOBUFS);
    EXPECT_TRUE(rtx_queue().empty());
    EXPECT_EQ(memory_pressure, 1u) << "a failed allocation puts TCP under memory pressure";
}

TEST_F(Connect, SendMssFollowsARouteMtuChange)
{
    ASSERT_EQ(tcp_connect(sk), 0);
    // The connect left seg_hdr_bytes at 32, with room for timestamps. With this flag the options
    // of a data segment take the same 12 bytes, so the MSS needs no correction.
    tp->peer_opts.ts_on = 1;  // as the SYN-ACK negotiated
    EXPECT_EQ(tcp_send_mss_now(sk), 1448u);
    current_mtu = 1400;
    // 1400 - 20 - 32 = 1348. The new MTU is noticed when the send MSS is asked for, with no other
    // call in between.
    EXPECT_EQ(tcp_send_mss_now(sk), 1348u);
    EXPECT_EQ(inet_csk(sk)->pmtu_seen, 1400u);
}

// A request as the listener's SYN handling leaves it.
struct Synack : Connect {
    request_sock* req = nullptr;
    // Stands in for the address family's sender. It notes the hash the request holds at the moment
    // of sending and returns the result the case chose.
    static int resend(const sock* s, dst*, ipv4_flow*, request_sock* r, tfo_cookie*, tcp_synack_type)
    {
        static_cast<Synack*>(current)->resent_hash = r->req_txhash;
        return static_cast<Synack*>(current)->resend_result;
    }
    tcp_request_af_ops req_ops{};
    u32 resent_hash = 0;
    int resend_result = 0;

    void SetUp() override
    {
        Connect::SetUp();
        sk->sk_state = TCP_ST_LISTEN;
        // Zeroed memory leaves each option flag off, so a case turns on just what its request
        // negotiated.
        req = static_cast<request_sock*>(calloc(1, sizeof(request_sock)));
        req->common.sk_num = 80;
        req->common.sk_dport = cpu_to_be16(33000);
        // Larger than the 16-bit window field, so that the cap at 65535 shows.
        req->common.rsk_rcv_wnd = 100000;
        req->req_snt_isn = 0x55;
        req->req_rcv_next = 0x77;
        req->req_txhash = 0x1234;
        req->req_ts_off = 1000;
        req->req_ts_recent = 0xABCD;
        req_ops.send_synack = resend;
        req->req_af_methods = &req_ops;
    }
    void TearDown() override
    {
        free(req);
        Connect::TearDown();
    }
    // The upper four bits of byte 12 give the header length in 32-bit words: 10 means 40 bytes,
    // options included.
    bytes header_of(skbuff* skb)
    {
        const u8* th = skb->data;
        return bytes(th, th + (th[12] >> 4) * 4);
    }
};

TEST_F(Synack, OptionsFollowWhatTheRequestNegotiated)
{
    req->req_wscale_ok = 1;
    req->req_wscale_own = 9;
    req->req_ts_ok = 1;
    req->req_sack_ok = 1;
    req->req_ecn_ok = 1;
    skbuff* skb = tcp_make_synack(sk, &route, req, nullptr, TCP_SYNACK_COOKIE);
    ASSERT_NE(skb, nullptr);
    bytes h = header_of(skb);
    // 20 bytes of header, 4 of MSS, 12 of SACK-permitted with timestamps and 4 of window scale.
    ASSERT_EQ(h.size(), 40u);
    EXPECT_EQ(get_unaligned_be16(&h[0]), 80);
    EXPECT_EQ(get_unaligned_be16(&h[2]), 33000);
    EXPECT_EQ(word(h, 4), 0x55u);
    EXPECT_EQ(word(h, 8), 0x77u);
    // ECE without CWR is how a SYN-ACK accepts ECN; both together would be a request.
    EXPECT_EQ(h[13], TCPHDR_SYN | TCPHDR_ACK | TCPHDR_ECE);
    // The window of a SYN-ACK is never scaled, so the shift of 9 plays no part and 100000 is cut
    // to 65535.
    EXPECT_EQ(get_unaligned_be16(&h[14]), 65535) << "unscaled, capped";
    EXPECT_EQ(word(h, 20), 0x020405B4u);
    // SACK-permitted (4, 2) fills the two bytes that would otherwise be NOPs before the timestamp
    // option (8, 10). The echoed req_ts_recent follows at byte 32, after the timestamp value.
    EXPECT_EQ(word(h, 24), 0x0402080Au);
    EXPECT_EQ(word(h, 32), 0xABCDu);
    EXPECT_EQ(word(h, 36), 0x01030309u);
    EXPECT_EQ(skb->hdr.hash, 0x1234u);
    EXPECT_EQ(tcp_counter_read(&init_net, TCP_CNT_OUT_SEGS), 1u);
    kfree_skb(skb);
}

TEST_F(Synack, BareRequestGetsOnlyTheMss)
{
    skbuff* skb = tcp_make_synack(sk, &route, req, nullptr, TCP_SYNACK_COOKIE);
    ASSERT_NE(skb, nullptr);
    bytes h = header_of(skb);
    ASSERT_EQ(h.size(), 24u);
    EXPECT_EQ(h[13], TCPHDR_SYN | TCPHDR_ACK);
    kfree_skb(skb);
}

TEST_F(Synack, ResendTakesANewFlowHashAndCounts)
{
    ASSERT_EQ(tcp_rtx_synack(sk, req), 0);
    EXPECT_NE(resent_hash, 0u);
    // The request keeps the hash that the callback saw, so it was settled before the send.
    EXPECT_EQ(req->req_txhash, resent_hash);
    EXPECT_EQ(tcp_counter_read(&init_net, TCP_CNT_RETRANS_SEGS), 1u);
    EXPECT_EQ(ext(TCPX_TCPSynRetrans), 1u);

    resend_result = -ENOMEM;
    EXPECT_EQ(tcp_rtx_synack(sk, req), -ENOMEM);
    EXPECT_EQ(tcp_counter_read(&init_net, TCP_CNT_RETRANS_SEGS), 1u) << "a failed resend is not counted";
}

}  // namespace
}  // namespace tcpouttest
