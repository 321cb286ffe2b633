// What a segment means to a TIME-WAIT minisocket (in its TIME-WAIT and FIN-WAIT-2 substates),
// and when a connect may take over a TIME-WAIT 4-tuple.
#include <gtest/gtest.h>

#include "tcpv4_fixture.h"

#include <varnu/slab.h>

namespace tcpv4test {
namespace {

// Drives tcp_timewait_state_process and tcp_twsk_unique directly against one hand-built
// minisocket. SetUp gives it a receive edge, a send edge and a window from the three constants
// here, and the expected results are worked out relative to them. process() turns a segment
// description into a delivered packet, runs the state machine and hands back the verdict; the
// verdict table and the single-segment tests go through it. The reuse table needs no packet: it
// calls the takeover check with a fresh tcp_sock. The settings changed live in the shared
// init_net, so they are put back afterwards.
constexpr u32 RCV_NEXT = 50000;
constexpr u32 SND_NEXT = 90000;
// With RCV_NEXT this makes the window run from 50000 up to 54096.
constexpr u32 WINDOW = 4096;

struct TimeWaitTest : Tcpv4Test {
    tcp_timewait_minisock* tcptw = nullptr;
    inet_timewait_sock* tw = nullptr;

    void SetUp() override
    {
        Tcpv4Test::SetUp();
        tcptw = static_cast<tcp_timewait_minisock*>(kzalloc(sizeof(tcp_timewait_minisock), GFP_KERNEL));
        ASSERT_NE(tcptw, nullptr);
        // Points into the tcptw allocation, so TearDown frees tcptw alone.
        tw = &tcptw->tw_sk;
        tw->common.sk_net = &init_net;
        tw->common.sk_state = TCP_ST_TIME_WAIT;
        tw->common.sk_family = AF_INET;
        tw->tw_substate = TCP_ST_TIME_WAIT;
        refcount_set(&tw->common.sk_refcnt, 100);  // the case holds the minisocket: never freed here
        // The callback does nothing, so an expiry cannot touch the minisocket; the timer still has
        // to be initialised because TearDown deletes it.
        timer_setup(&tw->tw_timer, [](wheel_timer*) {}, 0);
        tw->common.tw_rcv_next = RCV_NEXT;
        tw->common.tw_snd_next = SND_NEXT;
        tcptw->tw_rcv_window = WINDOW;
        init_net.ipv4.sysctl_tcp_rfc1337 = 0;
    }
    void TearDown() override
    {
        // The timer is embedded in the minisocket, so it is stopped before the memory goes; a
        // pending one would leave the timer wheel pointing at freed memory.
        del_timer_sync(&tw->tw_timer);
        kfree(tcptw);
        init_net.ipv4.sysctl_tcp_rfc1337 = 0;
        Tcpv4Test::TearDown();
    }

    // The verdict for one segment, with the control block filled as the receive path fills it.
    int process(const seg_desc& s, u32* isn = nullptr)
    {
        bytes seg = tcp_segment(s);
        skbuff* skb = delivered(ipouttest::ipv4_packet(PEER, LOCAL, IPPROTO_TCP, 64, false, seg), &local_in.rt);
        const tcp_header* th = reinterpret_cast<const tcp_header*>(skb->data);
        // The state machine is handed the skb with its control block, so the block is filled
        // before the call.
        tcp_v4_cb_fill(skb, ip_hdr(skb), th);
        int v = tcp_timewait_state_process(tw, skb, th);
        // The hint sits in the skb's control block and has to be copied out before kfree_skb.
        if (isn)
            *isn = TCP_SKB_CB(skb)->tw_isn_hint;
        kfree_skb(skb);
        return v;
    }
};

struct tw_case {
    const char* name;
    u8 substate;
    seg_desc seg;
    int verdict;
};

// Segments read: source port, destination port, sequence, acknowledgment, flags, payload length,
// header length in 32-bit words. Sequences are chosen around the window: the old SYN at 49990 lies
// before it, the retransmitted FIN at 49999 ends exactly at 50000, and the out-of-window data
// starts at 54196, 100 past the upper edge.
const tw_case tw_cases[] = {
    // TIME-WAIT.
    {"OldSynIsAnsweredWithAck", TCP_ST_TIME_WAIT, {4000, 80, RCV_NEXT - 10, 0, SYN, 0, 5}, TW_VERDICT_ACK},
    {"InWindowRstEnds", TCP_ST_TIME_WAIT, {4000, 80, RCV_NEXT, 0, RST, 0, 5}, TW_VERDICT_DONE},
    {"OutOfWindowRstIsIgnored", TCP_ST_TIME_WAIT, {4000, 80, RCV_NEXT + 9999, 0, RST, 0, 5}, TW_VERDICT_DONE},
    {"BareAckAtEdgeIsConsumed", TCP_ST_TIME_WAIT, {4000, 80, RCV_NEXT, SND_NEXT, ACK, 0, 5}, TW_VERDICT_DONE},
    {"RetransmittedFinIsAcked", TCP_ST_TIME_WAIT, {4000, 80, RCV_NEXT - 1, SND_NEXT, ACK | FIN, 0, 5},
     TW_VERDICT_ACK},
    {"DataIsAlwaysAnswered", TCP_ST_TIME_WAIT, {4000, 80, RCV_NEXT, SND_NEXT, ACK, 100, 5}, TW_VERDICT_ACK},
    // FIN-WAIT-2.
    {"DataAfterHalfCloseResets", TCP_ST_FIN_WAIT2, {4000, 80, RCV_NEXT, SND_NEXT, ACK, 10, 5}, TW_VERDICT_RST},
    {"DataBeforeFinResets", TCP_ST_FIN_WAIT2, {4000, 80, RCV_NEXT, SND_NEXT, ACK | FIN, 10, 5}, TW_VERDICT_RST},
    {"SynInWindowResets", TCP_ST_FIN_WAIT2, {4000, 80, RCV_NEXT, 0, SYN, 0, 5}, TW_VERDICT_RST},
    {"OutOfWindowIsAcked", TCP_ST_FIN_WAIT2, {4000, 80, RCV_NEXT + WINDOW + 100, SND_NEXT, ACK, 10, 5},
     TW_VERDICT_ACK},
    {"BareAckIsConsumed", TCP_ST_FIN_WAIT2, {4000, 80, RCV_NEXT, SND_NEXT, ACK, 0, 5}, TW_VERDICT_DONE},
    {"RstEnds", TCP_ST_FIN_WAIT2, {4000, 80, RCV_NEXT, 0, RST, 0, 5}, TW_VERDICT_DONE},
};

class TimeWaitVerdict : public TimeWaitTest, public ::testing::WithParamInterface<tw_case> {};

TEST_P(TimeWaitVerdict, Is)
{
    const tw_case& c = GetParam();
    tw->tw_substate = c.substate;
    EXPECT_EQ(process(c.seg), c.verdict);
    EXPECT_EQ(tw->tw_substate, c.substate) << "only the FIN moves FIN-WAIT-2 on";
    // No row carries a bare FIN at exactly RCV_NEXT in FIN-WAIT-2, so the receive edge must stay
    // put; ExactFinEntersTimeWait covers the segment that moves it.
    EXPECT_EQ(tw->common.tw_rcv_next, RCV_NEXT);
}

// GoogleTest takes only letters, digits and underscores in these names and wants them unique,
// which binds the name column of the table.
INSTANTIATE_TEST_SUITE_P(Segments, TimeWaitVerdict, ::testing::ValuesIn(tw_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimeWaitTest, NewerSynReopensWithAnIsnBeyondTheOldSequenceSpace)
{
    u32 isn = 0;
    EXPECT_EQ(process({4000, 80, RCV_NEXT + 5000, 0, SYN, 0, 5}, &isn), TW_VERDICT_SYN);
    // 90000 + 65537 = 155537.
    EXPECT_EQ(isn, SND_NEXT + 65537);
}

TEST_F(TimeWaitTest, ReopeningIsnNeverZero)
{
    // This start makes the sum wrap: (2^32 - 65537) + 65537 is 0 in 32 bits, and 1 is expected in
    // its place.
    tw->common.tw_snd_next = 0u - 65537;
    u32 isn = 0;
    EXPECT_EQ(process({4000, 80, RCV_NEXT + 1, 0, SYN, 0, 5}, &isn), TW_VERDICT_SYN);
    EXPECT_EQ(isn, 1u);
}

TEST_F(TimeWaitTest, SynWithAckDoesNotReopen)
{
    // Same sequence number as the SYN that reopens above, so what differs is the ACK flag and its
    // number.
    EXPECT_EQ(process({4000, 80, RCV_NEXT + 5000, 7, SYN | ACK, 0, 5}), TW_VERDICT_ACK);
}

TEST_F(TimeWaitTest, ExactFinEntersTimeWait)
{
    tw->tw_substate = TCP_ST_FIN_WAIT2;
    // A FIN without data at 50000 occupies one sequence number and ends at 50001; with 10 bytes in
    // front of it the table expects a reset instead.
    EXPECT_EQ(process({4000, 80, RCV_NEXT, SND_NEXT, ACK | FIN, 0, 5}), TW_VERDICT_ACK);
    EXPECT_EQ(tw->tw_substate, TCP_ST_TIME_WAIT);
    EXPECT_EQ(tw->common.tw_rcv_next, RCV_NEXT + 1) << "the FIN is consumed";
}

TEST_F(TimeWaitTest, InWindowRstIsIgnoredWithRfc1337)
{
    init_net.ipv4.sysctl_tcp_rfc1337 = 1;
    EXPECT_EQ(process({4000, 80, RCV_NEXT, 0, RST, 0, 5}), TW_VERDICT_DONE);
    EXPECT_EQ(tw->tw_substate, TCP_ST_TIME_WAIT);
}

// ---- reuse of a TIME-WAIT 4-tuple by connect ----

struct reuse_case {
    const char* name;
    // As the rows show: 0 refuses, 1 allows whatever the address, 2 allows loopback only, by
    // address or by bound device.
    int setting;
    u32 local, remote;
    int bound_if;
    s32 ts_age;    // seconds since the last timestamp; -1: timestamps never used
    bool caller_passes_tw;
    int want;
};

const reuse_case reuse_cases[] = {
    {"LoopbackAfterOneSecond", 2, addr(127, 0, 0, 1), addr(127, 0, 0, 1), 0, 1, true, 1},
    {"LoopbackSameSecond", 2, addr(127, 0, 0, 1), addr(127, 0, 0, 1), 0, 0, true, 0},
    {"OtherAddressNotLoopback", 2, LOCAL, PEER, 0, 5, true, 0},
    {"BoundToLoopbackDevice", 2, LOCAL, PEER, 1, 5, true, 1},
    {"SettingOnAllowsAny", 1, LOCAL, PEER, 0, 5, true, 1},
    {"SettingOff", 0, addr(127, 0, 0, 1), addr(127, 0, 0, 1), 0, 5, true, 0},
    {"NoTimestampsNeverReused", 1, LOCAL, PEER, 0, -1, true, 0},
    {"NoCallerPointerTakesOver", 0, LOCAL, PEER, 0, 5, false, 1},
};

class TimeWaitReuse : public TimeWaitTest, public ::testing::WithParamInterface<reuse_case> {};

TEST_P(TimeWaitReuse, Decides)
{
    const reuse_case& c = GetParam();
    init_net.ipv4.sysctl_tcp_tw_reuse = c.setting;
    tw->common.sk_rcv_saddr = c.local;
    tw->common.sk_daddr = c.remote;
    tw->common.sk_bound_dev_if = c.bound_if;
    tcptw->tw_ts_recent_val = 12345;
    // A row without timestamps stores 0. Otherwise the stamp is the current second less the age:
    // at second 100, age 1 stores 99 and age 0 stores 100, which is too recent to reuse.
    tcptw->tw_ts_recent_secs = c.ts_age < 0 ? 0 : s32(ktime_get_seconds()) - c.ts_age;
    // Zeroed, so a refused takeover can be recognised by snd_write_end still being 0.
    auto* tp = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
    ASSERT_NE(tp, nullptr);
    sock* sk = reinterpret_cast<sock*>(tp);
    sk->sk_net = &init_net;
    unsigned refs = refcount_read(&tw->common.sk_refcnt);
    void* holder = nullptr;
    EXPECT_EQ(tcp_twsk_unique(sk, reinterpret_cast<sock*>(tw), c.caller_passes_tw ? &holder : nullptr), c.want);
    if (c.want) {
        EXPECT_EQ(tp->snd_write_end, SND_NEXT + 65537) << "the new sequence space starts past the old";
        EXPECT_EQ(tp->peer_opts.ts_recent_val, 12345u);
        EXPECT_EQ(tp->peer_opts.ts_recent_secs, tcptw->tw_ts_recent_secs);
        EXPECT_EQ(refcount_read(&tw->common.sk_refcnt), refs + 1) << "the caller gets a reference";
    } else {
        EXPECT_EQ(tp->snd_write_end, 0u);
        EXPECT_EQ(refcount_read(&tw->common.sk_refcnt), refs);
    }
    kfree(tp);
    // 2 is the default that tcp_net_defaults_init gives a namespace.
    init_net.ipv4.sysctl_tcp_tw_reuse = 2;
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeWaitReuse, ::testing::ValuesIn(reuse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tcpv4test
