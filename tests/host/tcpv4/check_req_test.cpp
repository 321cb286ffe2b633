// What a segment does to a request socket waiting for the handshake's last ACK: the answers
// sent from the request, the listener handed back for a RST, and a child that cannot be made
// because the accept queue is full.
#include <gtest/gtest.h>

#include "tcpv4_fixture.h"

#include <varnu/slab.h>

namespace tcpv4test {
namespace {

// A SYN takes up one sequence number, so the handshake's valid last ACK carries sequence 1001 and
// acknowledges 5001. The tests shift one of these values to break a single condition.
constexpr u32 PEER_ISN = 1000;
constexpr u32 OUR_ISN = 5000;

// The listener and the request are built by hand instead of through a received SYN. Both start
// zeroed, so a field matters only if SetUp or the test itself sets it.
struct CheckReqTest : Tcpv4Test {
    tcp_sock* ltp = nullptr;
    sock* listener = nullptr;
    request_sock* req = nullptr;

    void SetUp() override
    {
        Tcpv4Test::SetUp();
        // Allocated as a whole tcp_sock because the code under test reaches the connection fields
        // behind the sock through inet_csk().
        ltp = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
        ASSERT_NE(ltp, nullptr);
        listener = reinterpret_cast<sock*>(ltp);
        listener->sk_net = &init_net;
        listener->sk_family = AF_INET;
        listener->sk_state = TCP_ST_LISTEN;
        listener->sk_num = 80;
        listener->sk_max_ack_backlog = 4;
        refcount_set(&listener->sk_refcnt, 1);
        inet_csk(listener)->af_ops = &ipv4_specific;

        // The size comes from the protocol's ops, which leaves room for what TCP keeps behind the
        // generic request_sock.
        req = static_cast<request_sock*>(kzalloc(tcp_request_ops.obj_size, GFP_KERNEL));
        ASSERT_NE(req, nullptr);
        req->common.sk_net = &init_net;
        req->common.sk_family = AF_INET;
        req->common.sk_state = TCP_ST_NEW_SYN_RECV;
        req->common.sk_rcv_saddr = LOCAL;
        req->common.sk_daddr = PEER;
        req->common.rsk_listener = listener;
        // With the next expected sequence at 1001, the offered window ends at 1001 + 65535 =
        // 66536.
        req->common.rsk_rcv_wnd = 65535;
        refcount_set(&req->common.sk_refcnt, 1);
        req->req_rcv_isn = PEER_ISN;
        req->req_snt_isn = OUR_ISN;
        req->req_rcv_next = PEER_ISN + 1;
        req->req_methods = &tcp_request_ops;
        // The setting lives in the global init_net and would leak into other tests, so it is
        // cleared here and again in TearDown.
        init_net.ipv4.sysctl_tcp_abort_on_overflow = 0;
    }
    void TearDown() override
    {
        // Both objects are freed directly, whatever their reference counts say, so a test must not
        // let the last reference be dropped.
        kfree(req);
        kfree(ltp);
        init_net.ipv4.sysctl_tcp_abort_on_overflow = 0;
        Tcpv4Test::TearDown();
    }

    // Runs one segment against the request and returns the verdict: the listener, or null when the
    // segment was answered or dropped. The buffer stays the caller's and is freed here in either
    // case.
    sock* check(const seg_desc& s)
    {
        bytes seg = tcp_segment(s);
        skbuff* skb = delivered(ipouttest::ipv4_packet(PEER, LOCAL, IPPROTO_TCP, 64, false, seg), &local_in.rt);
        tcp_v4_cb_fill(skb, ip_hdr(skb), reinterpret_cast<const tcp_header*>(skb->data));
        bool stolen = false;
        sock* r = tcp_check_req(listener, skb, req, false, &stolen);
        EXPECT_FALSE(stolen);
        kfree_skb(skb);
        return r;
    }
    static u32 ext(tcp_ext_counter c) { return init_net.ipv4.ext_counters[c]; }
};

TEST_F(CheckReqTest, WrongAcknowledgmentHandsBackTheListener)
{
    EXPECT_EQ(check({4000, 80, PEER_ISN + 1, OUR_ISN + 7, ACK, 0, 5}), listener) << "the caller answers with RST";
    EXPECT_TRUE(replies().empty());
}

TEST_F(CheckReqTest, OutOfWindowSegmentIsAckedFromTheRequest)
{
    // Sequence 101001 lies far beyond the window's end at 66536, while the acknowledgment of 5001
    // is right, so only the window check can fail.
    EXPECT_EQ(check({4000, 80, PEER_ISN + 1 + 100000, OUR_ISN + 1, ACK, 10, 5}), nullptr);
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].flags(), ACK);
    EXPECT_EQ(r[0].seq(), OUR_ISN + 1) << "a listener's request speaks from after its SYN";
    EXPECT_EQ(r[0].ack(), PEER_ISN + 1);
}

TEST_F(CheckReqTest, ResetEndsTheRequestWithoutAnswer)
{
    EXPECT_EQ(check({4000, 80, PEER_ISN + 1, 0, RST, 0, 5}), nullptr);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(tcp_stat(TCP_CNT_ATTEMPT_FAILS), 1u);
    EXPECT_EQ(ext(TCPX_EmbryonicRsts), 1u);
}

TEST_F(CheckReqTest, BareAckWaitsDuringDeferredAccept)
{
    // The ACK carries no payload, so deferral only notes it in req_acked and keeps the request
    // waiting for data.
    inet_csk(listener)->accept_queue.defer_accept = 2;
    EXPECT_EQ(check({4000, 80, PEER_ISN + 1, OUR_ISN + 1, ACK, 0, 5}), nullptr);
    EXPECT_EQ(ext(TCPX_TCPDeferAcceptDrop), 1u);
    EXPECT_EQ(req->req_acked, 1);
    EXPECT_EQ(ext(TCPX_ListenOverflows), 0u) << "no child was attempted";
}

TEST_F(CheckReqTest, FullAcceptQueueDropsSilentlyOrResets)
{
    listener->sk_ack_backlog = 5;  // above its maximum of 4
    EXPECT_EQ(check({4000, 80, PEER_ISN + 1, OUR_ISN + 1, ACK, 0, 5}), nullptr);
    EXPECT_EQ(ext(TCPX_ListenOverflows), 1u);
    EXPECT_EQ(ext(TCPX_ListenDrops), 1u);
    EXPECT_EQ(atomic_read(&listener->sk_drops), 1);
    EXPECT_EQ(req->req_acked, 1) << "the peer's retransmission will retry";
    EXPECT_TRUE(replies().empty());

    init_net.ipv4.sysctl_tcp_abort_on_overflow = 1;
    // The same request can be tried again because the first drop left it in place. Only the
    // setting differs, and it turns the silent drop into a RST.
    EXPECT_EQ(check({4000, 80, PEER_ISN + 1, OUR_ISN + 1, ACK, 0, 5}), nullptr);
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].flags(), RST);
    EXPECT_EQ(r[0].seq(), OUR_ISN + 1);
    EXPECT_EQ(ext(TCPX_EmbryonicRsts), 1u);
}

}  // namespace
}  // namespace tcpv4test

namespace tcpv4test {
namespace {

// An ICMP error quoting our SYN-ACK: only one that quotes the request's own initial sequence
// may end it, and only when the error is hard.
TEST_F(CheckReqTest, IcmpErrorOnRequest)
{
    struct {
        const char* what;
        // The first row sets abort as well, so the mismatch of 5009 against 5000 is all that
        // protects the request.
        u32 seq;
        bool abort;
        u32 out_of_window, listen_drops;
    } cases[] = {
        {"another sequence", OUR_ISN + 9, true, 1, 0},
        {"soft error", OUR_ISN, false, 0, 0},
        {"hard error", OUR_ISN, true, 0, 1},
    };
    for (const auto& c : cases) {
        // Counters add up across calls, so they are cleared for each row to keep the expected
        // values absolute.
        memset(init_net.ipv4.ext_counters, 0, sizeof(init_net.ipv4.ext_counters));
        atomic_set(&listener->sk_drops, 0);
        // Each call consumes one reference. The request was never put in a table, so even the hard
        // error leaves the second one, and the memory survives for the next row.
        refcount_set(&req->common.sk_refcnt, 2);  // the lookup's reference and the table's
        tcp_req_err(req_to_sk(req), c.seq, c.abort);
        EXPECT_EQ(refcount_read(&req->common.sk_refcnt), 1u) << c.what << ": the lookup's reference is dropped";
        EXPECT_EQ(ext(TCPX_OutOfWindowIcmps), c.out_of_window) << c.what;
        EXPECT_EQ(ext(TCPX_ListenDrops), c.listen_drops) << c.what;
        EXPECT_EQ(u32(atomic_read(&listener->sk_drops)), c.listen_drops) << c.what;
    }
}

}  // namespace
}  // namespace tcpv4test
