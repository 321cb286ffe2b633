// The socket-operations callbacks the timers, the retransmission and the state changes
// raise, each only while the socket's callback flags ask for it, with the arguments the
// program reads; and the initial RTO a program answers, which times a connection's SYNs.
#include "tcptimer_fixture.h"

#include <host_sock_ops.h>

namespace tcptimertest {
namespace {

using host::sock_ops_event;
using host::sock_ops_recorder;
using SockOpsTest = TcpTimerTest;

// One buffer out, sent 100 ms ago; the retransmission timeout due now.
void rto_due(TcpTimerTest* t)
{
    // The buffer covers sequence numbers 5000 to 5099. The send state is set around exactly that
    // range, since queue_sent leaves snd_unacked and snd_next alone.
    t->queue_sent(5000, 100, 0, t->tp->clock_cache_ns - 100000000);
    t->tp->snd_unacked = 5000;
    t->tp->snd_next = 5100;
    t->tp->snd_window = 65535;
    // The event is written by hand with no wheel timer queued, because the case calls
    // tcp_xmit_timer_work itself. It has to be due by now: an event still ahead would merely
    // re-arm the timer.
    t->icsk->pending_event = TCP_EVENT_RETRANS;
    t->icsk->event_due_jiffies = u32(jiffies);
}

// The expected arguments are the values from before the timeout changes them: a count of 2, not 3,
// and an RTO of 250 jiffies (1 s), not the doubled 500. The third is 1 when the connection gives
// up. Elapsed time decides that, so a count of 5 ends at 924600 ms although sysctl_tcp_retries2 is
// 15.
TEST_F(SockOpsTest, TheTimeoutCallbackSeesTheCountTheRtoAndWhetherTheConnectionIsGivenUp)
{
    struct row {
        const char* what;
        u8 cb_mask;
        u8 retransmit_count;
        u32 since_first_ms;
        std::vector<sock_ops_event> want;
    } rows[] = {
        {"timeout, connection kept", TCP_SOCK_OPS_RTO_CB_FLAG, 2, 1000, {{TCP_SOCK_OPS_RTO_CB, {2, 250, 0}}}},
        {"timeout that gives up", TCP_SOCK_OPS_RTO_CB_FLAG, 5, 924600, {{TCP_SOCK_OPS_RTO_CB, {5, 250, 1}}}},
        {"the other callbacks asked for", TCP_SOCK_OPS_RETRANS_CB_FLAG, 2, 1000, {}},
        {"no callback asked for", 0, 5, 924600, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sock_ops_recorder prog;
        prog.attach(sk);
        rto_due(this);
        tp->sock_ops_cb_mask = r.cb_mask;
        icsk->retransmit_count = r.retransmit_count;
        icsk->rto_jiffies = 250;
        // The stamp is in milliseconds. The clock reads 1000000 here, so 924600 ms back is 75400.
        tp->retrans_first_time = u32(tp->clock_us / 1000) - r.since_first_ms;
        tcp_xmit_timer_work(sk);
        EXPECT_EQ(prog.of(TCP_SOCK_OPS_RTO_CB), r.want);
        sk_stop_timer(sk, &icsk->retransmit_timer);
        fresh();
    }
}

// The retransmission reaches the device: the header is rebuilt and the segment handed on.
int rebuild_ok(sock*) { return 0; }
// The buffer is consumed on failure too, just as note_and_free consumes it on success.
int refuse_xmit(sock*, skbuff* skb, ipv4_flow*)
{
    kfree_skb(skb);
    return -ENOBUFS;
}
// This differs from the fixture's operations in a header rebuild that succeeds. With the
// fixture's, no retransmitted segment would get as far as queue_xmit.
const inet_csk_af_ops sending_af_ops = {
    .queue_xmit = note_and_free,
    .send_check = no_checksum,
    .rebuild_header = rebuild_ok,
    .mtu_reduced = note_mtu_reduced,
};
const inet_csk_af_ops refusing_af_ops = {
    .queue_xmit = refuse_xmit,
    .send_check = no_checksum,
    .rebuild_header = rebuild_ok,
    .mtu_reduced = note_mtu_reduced,
};

// The callback has to come after the send attempt, since its third argument is the result: 0 when
// sent, the negative error cast to u32 when refused. A refusal by the network layer is still
// reported.
TEST_F(SockOpsTest, TheRetransmitCallbackSeesTheSequenceTheSegmentsAndTheResult)
{
    struct row {
        const char* what;
        const inet_csk_af_ops* ops;
        u8 cb_mask;
        bool raised;
    } rows[] = {
        {"sent", &sending_af_ops, TCP_SOCK_OPS_RETRANS_CB_FLAG, true},
        {"refused below", &refusing_af_ops, TCP_SOCK_OPS_RETRANS_CB_FLAG, true},
        {"the other callbacks asked for", &sending_af_ops, TCP_SOCK_OPS_RTO_CB_FLAG | TCP_SOCK_OPS_STATE_CB_FLAG, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sock_ops_recorder prog;
        prog.attach(sk);
        icsk->af_ops = r.ops;
        tp->snd_unacked = 5000;
        tp->snd_next = 5100;
        tp->snd_window = 65535;
        tp->sock_ops_cb_mask = r.cb_mask;
        skbuff* skb = queue_sent(5000, 100, SEG_LOST);
        int err = tcp_retrans_one(sk, skb, 1);
        if (r.ops == &sending_af_ops)
            EXPECT_EQ(err, 0);
        else
            EXPECT_NE(err, 0);
        std::vector<sock_ops_event> want;
        if (r.raised)
            want.push_back({TCP_SOCK_OPS_RETRANS_CB, {5000, 1, u32(err)}});
        EXPECT_EQ(prog.of(TCP_SOCK_OPS_RETRANS_CB), want);
        fresh();
    }
    // A retransmission refused before it was built raises nothing.
    sock_ops_recorder prog;
    // fresh() has put the fixture's operations back, so the header rebuild fails with
    // -EHOSTUNREACH before queue_xmit is reached.
    prog.attach(sk);
    tp->snd_unacked = 5000;
    tp->snd_window = 65535;
    tp->sock_ops_cb_mask = TCP_SOCK_OPS_RETRANS_CB_FLAG;
    EXPECT_EQ(tcp_retrans_one(sk, queue_sent(5000, 100, SEG_LOST), 1), -EHOSTUNREACH);
    EXPECT_TRUE(prog.events.empty());
}

TEST_F(SockOpsTest, TheStateCallbackSeesTheOldAndTheNewState)
{
    sock_ops_recorder prog;
    prog.attach(sk);
    sk->sk_state = TCP_ST_SYN_SENT;
    tcp_set_state(sk, TCP_ST_ESTABLISHED);
    EXPECT_TRUE(prog.events.empty()) << "not asked for";

    tp->sock_ops_cb_mask = TCP_SOCK_OPS_STATE_CB_FLAG;
    tcp_set_state(sk, TCP_ST_FIN_WAIT1);
    tcp_set_state(sk, TCP_ST_FIN_WAIT2);
    std::vector<sock_ops_event> want = {{TCP_SOCK_OPS_STATE_CB, {TCP_ST_ESTABLISHED, TCP_ST_FIN_WAIT1, 0}},
                                        {TCP_SOCK_OPS_STATE_CB, {TCP_ST_FIN_WAIT1, TCP_ST_FIN_WAIT2, 0}}};
    EXPECT_EQ(prog.of(TCP_SOCK_OPS_STATE_CB), want);
    // The whole record is compared, so an event of another kind would fail the case as well.
    EXPECT_EQ(prog.events.size(), want.size());
}

TEST_F(SockOpsTest, TheProgramsInitialRtoTimesTheSynRetries)
{
    // Three SYN retransmissions are modelled to take 1 + 2 + 4 + 8 = 15 initial RTOs: 15 s by
    // default, 30 s when the program answers 2 s.
    struct row {
        const char* what;
        // The answer is in jiffies, 250 to the second, so 500 means 2 s; 0 leaves the default of 1
        // s in force.
        u32 reply;
        u32 since_first_ms;
        bool exceeded;
    } rows[] = {
        {"default, 15 s", 0, 15000, true},
        {"default, just before", 0, 14999, false},
        {"the program's 2 s, 20 s", 500, 20000, false},
        {"the program's 2 s, 30 s", 500, 30000, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sock_ops_recorder prog;
        prog.reply[TCP_SOCK_OPS_TIMEOUT_INIT] = r.reply;
        prog.attach(sk);
        sk->sk_state = TCP_ST_SYN_SENT;
        // A count of 0 would mean that nothing has been retransmitted yet, leaving no elapsed time
        // to judge.
        icsk->retransmit_count = 1;
        tp->retrans_first_time = u32(tp->clock_us / 1000) - r.since_first_ms;
        EXPECT_EQ(tcp_retry_time_exceeded(sk, 3, 0), r.exceeded);
        // The program is asked once per evaluation, whether or not it gives an answer.
        EXPECT_EQ(prog.of(TCP_SOCK_OPS_TIMEOUT_INIT).size(), 1u);
        sk->sk_state = TCP_ST_ESTABLISHED;
        fresh();
    }
}

}  // namespace
}  // namespace tcptimertest
