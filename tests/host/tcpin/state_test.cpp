// Segment validation of synchronised connections (RST and SYN hardening, sequence window,
// PAWS), the reaction to RST and FIN, urgent data, and the SYN-SENT answers.
#include "tcpin_fixture.h"

namespace varnu::tcpintest {
namespace {

struct RstCase {
    const char* name;
    u8 state;
    s32 seq_from_rcv_next;
    bool sack_edge;  // a SACK block ends at the RST's sequence
    bool resets;
    s32 error;
};

// RFC 5961: only an exact RST resets; anything else in the window draws a challenge ACK.
const RstCase rst_cases[] = {
    {"exact_in_established", TCP_ST_ESTABLISHED, 0, false, true, ECONNRESET},
    {"one_below_in_close_wait", TCP_ST_CLOSE_WAIT, -1, false, true, EPIPE},
    {"one_below_in_last_ack", TCP_ST_LAST_ACK, -1, false, true, ECONNRESET},
    {"one_below_in_established", TCP_ST_ESTABLISHED, -1, false, false, 0},
    {"inside_window_not_exact", TCP_ST_ESTABLISHED, 100, false, false, 0},
    {"at_highest_sack_edge", TCP_ST_ESTABLISHED, 3000, true, true, ECONNRESET},
};

class RstCheck : public TcpIn, public ::testing::WithParamInterface<RstCase> {};

TEST_P(RstCheck, ResetsOrChallenges)
{
    const RstCase& c = GetParam();
    sk->sk_state = c.state;
    tp->rcv_wnd_base = tp->rcv_next - 100;  // data arrived since the last window we sent
    if (c.sack_edge) {
        sack_on();
        tp->peer_opts.sack_out_count = 2;
        tp->sack_out[0] = {tp->rcv_next + 1000, tp->rcv_next + 2000};
        tp->sack_out[1] = {tp->rcv_next + 2500, tp->rcv_next + 3000};
    }
    Seg s;
    s.seq = tp->rcv_next + u32(c.seq_from_rcv_next);
    s.ack = tp->snd_unacked;
    s.flags = TCPHDR_RST | TCPHDR_ACK;
    EXPECT_FALSE(tcp_segment_precheck(sk, make(s), nullptr, 1));
    EXPECT_EQ(sk->sk_err, c.error);
    EXPECT_EQ(calls.error_report, c.resets ? 1 : 0);
    EXPECT_EQ(ext(TCPX_TCPChallengeACK), c.resets ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Precheck, RstCheck, ::testing::ValuesIn(rst_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpIn, SynOnASynchronisedConnectionIsChallengedAndChangesNothing)
{
    Seg s;
    s.seq = tp->rcv_next;
    s.ack = tp->snd_unacked;
    s.flags = TCPHDR_SYN | TCPHDR_ACK;
    EXPECT_FALSE(tcp_segment_precheck(sk, make(s), nullptr, 1));
    EXPECT_EQ(ext(TCPX_TCPSYNChallenge), 1u);
    EXPECT_EQ(ext(TCPX_TCPChallengeACK), 1u);
    EXPECT_EQ(tcp_counter_read(&init_net, TCP_CNT_IN_ERRS), 1u);
    EXPECT_EQ(sk->sk_state, TCP_ST_ESTABLISHED);
    EXPECT_EQ(sk->sk_err, 0);
    EXPECT_EQ(tp->rcv_next, 5000u);
}

TEST_F(TcpIn, SegmentOutsideTheWindowIsAnsweredAtMostOncePerLimit)
{
    Seg s;
    s.seq = tp->rcv_next + 70000;  // beyond the offered 65535
    s.ack = tp->snd_unacked;
    EXPECT_FALSE(tcp_segment_precheck(sk, make(s), nullptr, 0));
    EXPECT_EQ(ext(TCPX_TCPACKSkippedSeq), 0u);
    EXPECT_EQ(tp->last_oow_ack_jiffies, u32(jiffies)) << "the answer was sent";
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, TCPHDR_ACK);
    EXPECT_EQ(sent[0].ack, tp->rcv_next) << "the answer names the byte we expect";
    advance(10);
    EXPECT_FALSE(tcp_segment_precheck(sk, make(s), nullptr, 0));
    EXPECT_EQ(ext(TCPX_TCPACKSkippedSeq), 1u);
    EXPECT_EQ(sent.size(), 1u) << "the second answer is held back";

    // In window: processing continues.
    s.seq = tp->rcv_next;
    skbuff* ok = make(s);
    EXPECT_TRUE(tcp_segment_precheck(sk, ok, nullptr, 0));
    kfree_skb(ok);
}

TEST_F(TcpIn, OldTimestampFailsPawsUnlessItIsAReset)
{
    tp->peer_opts.ts_on = 1;
    tp->peer_opts.ts_recent_val = 1000;
    tp->peer_opts.ts_recent_secs = s32(ktime_get_seconds());
    bytes ts = {1, 1, 8, 10, 0, 0, 0, 100, 0, 0, 0, 0};  // value 100, far behind 1000
    Seg s;
    s.seq = tp->rcv_next;
    s.ack = tp->snd_unacked;
    s.options = ts;
    s.payload = bytes(10, 0xab);
    EXPECT_FALSE(tcp_segment_precheck(sk, make(s), nullptr, 0));
    EXPECT_EQ(ext(TCPX_PAWSEstab), 1u);

    s.flags = TCPHDR_RST | TCPHDR_ACK;
    s.payload.clear();
    EXPECT_FALSE(tcp_segment_precheck(sk, make(s), nullptr, 0));
    EXPECT_EQ(ext(TCPX_PAWSEstab), 1u);
    EXPECT_EQ(sk->sk_err, ECONNRESET) << "a reset is accepted despite PAWS";
}

TEST_F(TcpIn, OutOfWindowAnswerLimitSparesDataSegments)
{
    u32 last = 0;
    skbuff* pure = make(Seg{.seq = 1, .ack = 2});
    skbuff* with_data = data(1, 10);
    EXPECT_FALSE(tcp_oow_answer_limited(&init_net, pure, TCPX_TCPACKSkippedSeq, &last));
    EXPECT_TRUE(tcp_oow_answer_limited(&init_net, pure, TCPX_TCPACKSkippedSeq, &last));
    EXPECT_FALSE(tcp_oow_answer_limited(&init_net, with_data, TCPX_TCPACKSkippedSeq, &last));
    EXPECT_EQ(ext(TCPX_TCPACKSkippedSeq), 1u);
    kfree_skb(pure);
    kfree_skb(with_data);
}

TEST_F(TcpIn, UrgentPointerPointsPastTheUrgentByte)
{
    set_receive(1000);
    Seg s;
    s.seq = 1000;
    s.ack = tp->snd_unacked;
    s.flags = TCPHDR_ACK | TCPHDR_URG;
    s.urg = 5;
    s.payload = {'a', 'b', 'c', 'd', 'U', 'f'};
    skbuff* skb = make(s);
    tcp_urgent_check(sk, skb, nullptr);
    EXPECT_EQ(tp->rcv_urg_seq, 1004u);
    EXPECT_EQ(tp->urg_state, u16(URG_VALID | 'U'));
    EXPECT_EQ(tp->fastpath_word, 0u);
    EXPECT_EQ(calls.data_ready, 1);

    // An older pointer than the one recorded is ignored.
    s.urg = 3;
    skbuff* older = make(s);
    tcp_urgent_check(sk, older, nullptr);
    EXPECT_EQ(tp->rcv_urg_seq, 1004u);
    kfree_skb(skb);
    kfree_skb(older);
}

TEST_F(TcpIn, UrgentByteNotYetArrivedWaits)
{
    set_receive(1000);
    Seg s;
    s.seq = 1000;
    s.ack = tp->snd_unacked;
    s.flags = TCPHDR_ACK | TCPHDR_URG;
    s.urg = 50;  // beyond this segment's 6 bytes
    s.payload = bytes(6, 'x');
    skbuff* skb = make(s);
    tcp_urgent_check(sk, skb, nullptr);
    EXPECT_EQ(tp->urg_state, URG_NOT_YET);
    EXPECT_EQ(tp->rcv_urg_seq, 1049u);
    kfree_skb(skb);

    // The segment that carries it stores the byte.
    Seg later;
    later.seq = 1040;
    later.ack = tp->snd_unacked;
    later.payload = bytes(20, 'y');
    later.payload[9] = '!';
    skbuff* l = make(later);
    tcp_urgent_check(sk, l, nullptr);
    EXPECT_EQ(tp->urg_state, u16(URG_VALID | '!'));
    kfree_skb(l);
}

struct FinCase {
    const char* name;
    u8 from;
    u8 to;
    bool interactive;
    bool acks_at_once;  // a simultaneous close answers the FIN at once; others schedule the ACK
};

const FinCase fin_cases[] = {
    {"established_to_close_wait", TCP_ST_ESTABLISHED, TCP_ST_CLOSE_WAIT, true, false},
    {"syn_recv_to_close_wait", TCP_ST_SYN_RECV, TCP_ST_CLOSE_WAIT, true, false},
    {"fin_wait1_to_closing", TCP_ST_FIN_WAIT1, TCP_ST_CLOSING, false, true},
    {"retransmitted_fin_in_close_wait", TCP_ST_CLOSE_WAIT, TCP_ST_CLOSE_WAIT, false, false},
};

class FinTransition : public TcpIn, public ::testing::WithParamInterface<FinCase> {};

TEST_P(FinTransition, MovesStateAndShutsTheReceiveSide)
{
    sk->sk_state = GetParam().from;
    sack_on();
    tp->peer_opts.sack_out_count = 1;
    tp->sack_out[0] = {6000, 7000};
    tcp_rb_insert(&tp->ooo_tree, data(6000, 1000));
    tp->ooo_last = rb_to_skb(rb_last(&tp->ooo_tree));
    tcp_fin(sk);
    EXPECT_EQ(sk->sk_state, GetParam().to);
    EXPECT_TRUE(sk->sk_shutdown & RCV_SHUTDOWN);
    EXPECT_TRUE(sock_flag(sk, SOCK_DONE));
    if (GetParam().acks_at_once) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].flags, TCPHDR_ACK);
        EXPECT_EQ(sent[0].ack, tp->rcv_next);
        EXPECT_EQ(sent[0].payload_len, 0u);
        EXPECT_FALSE(inet_csk(sk)->ack_pending & ICSK_ACK_SCHED) << "the ACK sent is no longer due";
    } else {
        EXPECT_TRUE(sent.empty());
        EXPECT_TRUE(inet_csk(sk)->ack_pending & ICSK_ACK_SCHED);
    }
    EXPECT_EQ(inet_csk(sk)->ack_pingpong >= 3, GetParam().interactive);
    EXPECT_TRUE(rb_empty_root(&tp->ooo_tree)) << "data after a FIN is dropped";
    EXPECT_EQ(tp->ooo_last, nullptr);
    EXPECT_EQ(tp->peer_opts.sack_out_count, 0);
    EXPECT_EQ(calls.state_change, 1);
}

INSTANTIATE_TEST_SUITE_P(Fin, FinTransition, ::testing::ValuesIn(fin_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpIn, SynSentAnswersAnUnacceptableSynAckWithReset)
{
    sk->sk_state = TCP_ST_SYN_SENT;
    tp->snd_unacked = 9000;  // our ISN
    tp->snd_next = 9001;
    Seg s;
    s.seq = 77;
    s.ack = 9000;  // acknowledges nothing of ours
    s.flags = TCPHDR_SYN | TCPHDR_ACK;
    skbuff* skb = make(s);
    EXPECT_EQ(tcp_rcv_state_process(sk, skb), 1);
    EXPECT_EQ(sk->sk_state, TCP_ST_SYN_SENT);
    kfree_skb(skb);

    s.ack = 9002;  // beyond what we sent
    skb = make(s);
    EXPECT_EQ(tcp_rcv_state_process(sk, skb), 1);
    kfree_skb(skb);
}

TEST_F(TcpIn, SynSentAcceptableResetRefusesTheConnection)
{
    sk->sk_state = TCP_ST_SYN_SENT;
    tp->snd_unacked = 9000;
    tp->snd_next = 9001;
    Seg s;
    s.seq = 0;
    s.ack = 9001;
    s.flags = TCPHDR_RST | TCPHDR_ACK;
    EXPECT_EQ(tcp_rcv_state_process(sk, make(s)), 0);
    EXPECT_EQ(sk->sk_err, ECONNREFUSED);
    EXPECT_EQ(calls.error_report, 1);
}

TEST_F(TcpIn, ListenResetsAnAckAndDropsAReset)
{
    sk->sk_state = TCP_ST_LISTEN;
    skbuff* ack = make(Seg{.seq = 1, .ack = 2, .flags = TCPHDR_ACK});
    EXPECT_EQ(tcp_rcv_state_process(sk, ack), 1);
    kfree_skb(ack);
    EXPECT_EQ(tcp_rcv_state_process(sk, make(Seg{.seq = 1, .ack = 0, .flags = TCPHDR_RST})), 0);
    EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
    EXPECT_EQ(tcp_rcv_state_process(sk, make(Seg{.seq = 1, .ack = 0, .flags = TCPHDR_SYN | TCPHDR_FIN})), 0);
    EXPECT_EQ(conn_requests, 0) << "SYN with FIN is dropped";
    EXPECT_EQ(tcp_rcv_state_process(sk, make(Seg{.seq = 1, .ack = 0, .flags = TCPHDR_SYN})), 0);
    EXPECT_EQ(conn_requests, 1);
}

TEST_F(TcpIn, AcceptableAckCompletesThePassiveOpen)
{
    sk->sk_state = TCP_ST_SYN_RECV;
    tp->snd_unacked = 9000;  // our SYN-ACK
    tp->snd_next = tp->snd_write_end = 9001;
    tp->peer_opts.wscale_peer = 2;
    Seg s;
    s.seq = tp->rcv_next;
    s.ack = 9001;
    s.window = 1000;
    EXPECT_EQ(tcp_rcv_state_process(sk, make(s)), 0);
    EXPECT_EQ(sk->sk_state, TCP_ST_ESTABLISHED);
    EXPECT_EQ(calls.state_change, 1);
    EXPECT_EQ(tp->snd_unacked, 9001u);
    EXPECT_EQ(tp->snd_window, 4000u) << "windows after the handshake are scaled";
    EXPECT_EQ(tp->delivered_segs, 1u) << "the SYN-ACK was delivered";
    EXPECT_EQ(tp->cong_window, 10u);
    EXPECT_NE(tp->fastpath_word, 0u);
}

TEST_F(TcpIn, AckOfUnsentDataInSynRecvAsksForAReset)
{
    sk->sk_state = TCP_ST_SYN_RECV;
    tp->snd_unacked = 9000;
    tp->snd_next = 9001;
    Seg s;
    s.seq = tp->rcv_next;
    s.ack = 9500;
    skbuff* skb = make(s);
    EXPECT_EQ(tcp_rcv_state_process(sk, skb), 1);
    EXPECT_EQ(sk->sk_state, TCP_ST_SYN_RECV);
    kfree_skb(skb);
}

}  // namespace
}  // namespace varnu::tcpintest

namespace varnu::tcpintest {
namespace {

// Our FIN (9000) is outstanding in FIN-WAIT-1.
void fin_sent(TcpIn& t)
{
    t.sk->sk_state = TCP_ST_FIN_WAIT1;
    t.tp->snd_unacked = 9000;
    t.tp->snd_next = t.tp->snd_write_end = 9001;
}

TEST_F(TcpIn, AckOfOurFinMovesToFinWait2AndWakesTheCloser)
{
    fin_sent(*this);
    Seg s;
    s.seq = tp->rcv_next;
    s.ack = 9001;
    EXPECT_EQ(tcp_rcv_state_process(sk, make(s)), 0);
    EXPECT_EQ(sk->sk_state, TCP_ST_FIN_WAIT2);
    EXPECT_TRUE(sk->sk_shutdown & SEND_SHUTDOWN);
    EXPECT_EQ(calls.state_change, 1);
    EXPECT_EQ(sk->sk_dst_pending_confirm, 1u);
}

TEST_F(TcpIn, OrphanThatMustNotLingerIsClosedOnTheAckOfItsFin)
{
    fin_sent(*this);
    sock_set_flag(sk, SOCK_DEAD);
    orphans = 1;
    refcount_inc(&sk->sk_refcnt);  // the case's own hold: destroying drops the socket's reference
    tp->fin_wait2_timeout = -1;
    Seg s;
    s.seq = tp->rcv_next;
    s.ack = 9001;
    skbuff* skb = make(s);
    EXPECT_EQ(tcp_rcv_state_process(sk, skb), 1);
    EXPECT_EQ(ext(TCPX_TCPAbortOnData), 1u);
    EXPECT_EQ(sk->sk_state, TCP_ST_CLOSE);
    EXPECT_EQ(destroys, 1) << "the orphan is destroyed at once";
    EXPECT_EQ(orphans, 0);
    EXPECT_EQ(calls.state_change, 0) << "nobody is left to wake";
    kfree_skb(skb);
}

TEST_F(TcpIn, AckNotCoveringOurFinKeepsFinWait1)
{
    fin_sent(*this);
    tp->snd_next = tp->snd_write_end = 9101;  // 100 bytes and the FIN outstanding
    Seg s;
    s.seq = tp->rcv_next;
    s.ack = 9050;
    EXPECT_EQ(tcp_rcv_state_process(sk, make(s)), 0);
    EXPECT_EQ(sk->sk_state, TCP_ST_FIN_WAIT1);
    EXPECT_EQ(tp->snd_unacked, 9050u);
}

TEST_F(TcpIn, NewDataAfterTheReaderShutDownResetsTheConnection)
{
    sk->sk_state = TCP_ST_FIN_WAIT2;
    sk->sk_shutdown = RCV_SHUTDOWN | SEND_SHUTDOWN;
    skbuff* skb = data(tp->rcv_next, 100);
    EXPECT_EQ(tcp_rcv_state_process(sk, skb), 1);
    EXPECT_EQ(ext(TCPX_TCPAbortOnData), 1u);
    EXPECT_EQ(sk->sk_err, ECONNRESET);
    EXPECT_EQ(tp->rcv_next, 5000u) << "nothing was queued";
    kfree_skb(skb);
}

TEST_F(TcpIn, DataInCloseWaitIsNotQueued)
{
    sk->sk_state = TCP_ST_CLOSE_WAIT;
    EXPECT_EQ(tcp_rcv_state_process(sk, data(tp->rcv_next, 100)), 0);
    EXPECT_EQ(tp->rcv_next, 5000u);
    EXPECT_TRUE(skb_list_empty(&sk->sk_receive_queue));
}

TEST_F(TcpIn, SegmentWithoutAckRstOrSynIsDropped)
{
    EXPECT_EQ(tcp_rcv_state_process(sk, data(tp->rcv_next, 100, TCPHDR_PSH)), 0);
    EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
    EXPECT_EQ(tp->rcv_next, 5000u);
}

}  // namespace
}  // namespace varnu::tcpintest

namespace varnu::tcpintest {
namespace {

struct OpenCase {
    const char* name;
    u8 flags;
    u8 state_after;
};

// Our SYN (ISN 9000) is out; the peer's answer starts at 777.
const OpenCase open_cases[] = {
    {"syn_ack_establishes", TCPHDR_SYN | TCPHDR_ACK, TCP_ST_ESTABLISHED},
    {"bare_syn_is_a_simultaneous_open", TCPHDR_SYN, TCP_ST_SYN_RECV},
};

class ActiveOpen : public TcpIn, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(ActiveOpen, TakesThePeersSequenceAndWindow)
{
    sk->sk_state = TCP_ST_SYN_SENT;
    tp->snd_unacked = 9000;
    tp->snd_next = tp->snd_write_end = 9001;
    tp->rcv_window_clamp = 200000;
    tp->peer_opts.wscale_peer = 3;  // without window scaling in the answer this is reset
    Seg s;
    s.seq = 777;
    s.ack = GetParam().flags & TCPHDR_ACK ? 9001 : 0;
    s.flags = GetParam().flags;
    s.window = 5000;
    EXPECT_EQ(tcp_rcv_state_process(sk, make(s)), 0);
    EXPECT_EQ(sk->sk_state, GetParam().state_after);
    EXPECT_EQ(tp->rcv_next, 778u);
    EXPECT_EQ(tp->rcv_read_seq, 778u);
    EXPECT_EQ(tp->snd_window, 5000u) << "a SYN's window is never scaled";
    EXPECT_EQ(tp->seg_hdr_bytes, 20u);
    if (GetParam().state_after == TCP_ST_ESTABLISHED) {
        EXPECT_EQ(tp->snd_unacked, 9001u);
        EXPECT_EQ(tp->peer_opts.wscale_peer, 0);
        EXPECT_LE(tp->rcv_window_clamp, 65535u);
        EXPECT_GE(calls.state_change, 1);
        EXPECT_NE(tp->fastpath_word, 0u);
    } else {
        EXPECT_EQ(tp->snd_unacked, 9000u);
        EXPECT_EQ(tp->peer_window_max, 5000u);
    }
}

INSTANTIATE_TEST_SUITE_P(State, ActiveOpen, ::testing::ValuesIn(open_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnu::tcpintest
