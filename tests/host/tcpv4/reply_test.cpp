// ACKs sent for a socket that is not a full one (a TIME-WAIT minisocket), and ICMP errors
// that quote a segment no socket sent.
#include <gtest/gtest.h>

#include "tcpv4_fixture.h"

#include <varnu/slab.h>

namespace tcpv4test {
namespace {

struct AckReplyTest : Tcpv4Test {
    tcp_timewait_minisock* tcptw = nullptr;
    sock* tw = nullptr;
    void SetUp() override
    {
        Tcpv4Test::SetUp();
        tcptw = static_cast<tcp_timewait_minisock*>(kzalloc(sizeof(tcp_timewait_minisock), GFP_KERNEL));
        ASSERT_NE(tcptw, nullptr);
        tw = tw_to_sk(&tcptw->tw_sk);
        tcptw->tw_sk.common.sk_net = &init_net;
        tcptw->tw_sk.common.sk_state = TCP_ST_TIME_WAIT;
        tcptw->tw_sk.tw_mark = 0;
    }
    void TearDown() override
    {
        kfree(tcptw);
        Tcpv4Test::TearDown();
    }
    // Sends an ACK in answer to a segment from the peer.
    void ack(u32 tsval, u32 tsecr)
    {
        bytes seg = tcp_segment({4000, 80, 1000, 0, ACK, 0, 5});
        skbuff* skb = delivered(ipouttest::ipv4_packet(PEER, LOCAL, IPPROTO_TCP, 64, false, seg), &local_in.rt);
        tcp_v4_cb_fill(skb, ip_hdr(skb), reinterpret_cast<const tcp_header*>(skb->data));
        tcp_v4_ack_reply(tw, skb, 7777, 8888, 1234, tsval, tsecr, 0, 0, 0);
        kfree_skb(skb);
    }
};

TEST_F(AckReplyTest, CarriesTheGivenNumbersAndNoOptionsWithoutEcho)
{
    ack(0, 0);
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].flags(), ACK);
    EXPECT_EQ(r[0].seq(), 7777u);
    EXPECT_EQ(r[0].ack(), 8888u);
    EXPECT_EQ(get_unaligned_be16(r[0].tcp() + 14), 1234);
    EXPECT_EQ(r[0].doff(), 5u);
    EXPECT_EQ(r[0].sport(), 80);
    EXPECT_TRUE(r[0].checksum_ok());
    EXPECT_EQ(tcp_stat(TCP_CNT_OUT_SEGS), 1u);
    EXPECT_EQ(tcp_stat(TCP_CNT_OUT_RSTS), 0u);
}

TEST_F(AckReplyTest, EchoAddsTheTimestampOption)
{
    ack(0x11223344, 0x55667788);
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].doff(), 8u);
    const u8* opt = r[0].tcp() + 20;
    EXPECT_EQ(opt[0], 1);
    EXPECT_EQ(opt[1], 1);
    EXPECT_EQ(opt[2], 8);
    EXPECT_EQ(opt[3], 10);
    EXPECT_EQ(get_unaligned_be32(opt + 4), 0x11223344u);
    EXPECT_EQ(get_unaligned_be32(opt + 8), 0x55667788u);
    EXPECT_TRUE(r[0].checksum_ok());
}

using IcmpErrorTest = Tcpv4Test;

// An error about a segment of a connection nobody has is counted as a bad ICMP message.
TEST_F(IcmpErrorTest, NoSocketIsReportedAndCounted)
{
    bytes quoted = ipouttest::ipv4_packet(LOCAL, PEER, IPPROTO_TCP, 64, false, tcp_segment({80, 4000, 5, 0, SYN, 0, 5}, LOCAL, PEER));
    quoted.resize(28);
    bytes icmp = ipouttest::icmp_message(ICMP_MSG_UNREACHABLE, ICMP_UNREACH_HOST, 0, quoted);
    skbuff* skb = delivered(ipouttest::ipv4_packet(PEER, LOCAL, 1, 64, false, icmp), &local_in.rt);
    skb_pull(skb, 8);  // past the ICMP header: the quoted IPv4 header, as ICMP hands it on
    u64 before = icmp_stats().in_errors;
    EXPECT_EQ(tcp_v4_icmp_error(skb, 0), -ENOENT);
    EXPECT_EQ(icmp_stats().in_errors, before + 1);
    kfree_skb(skb);
}

}  // namespace
}  // namespace tcpv4test

namespace tcpv4test {
namespace {

// An unreachable next hop explains the retransmissions: the RTO steps back by one doubling.
TEST(RtoBackoffRevert, RecomputesTheRtoWithOneStepLess)
{
    struct {
        const char* what;
        u32 srtt_x8, rttvar_us;
        u8 backoff;
        u32 want_rto;
    } cases[] = {
        // 100 ms smoothed + 50 ms variance = 150 ms: 38 ticks (rounded up), doubled twice.
        {"from the RTT estimate", 8 * 100000, 50000, 3, 38 << 2},
        {"no sample: one second", 0, 0, 2, 250 << 1},
        {"capped at 120 s", 0, 0, 10, 30000},
        {"last step", 8 * 100000, 50000, 1, 38},
    };
    for (const auto& c : cases) {
        auto* tp = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
        ASSERT_NE(tp, nullptr);
        sock* sk = reinterpret_cast<sock*>(tp);
        tp->rtt_smoothed = c.srtt_x8;
        tp->rtt_var = c.rttvar_us;
        inet_csk(sk)->rto_backoff = c.backoff;
        inet_csk(sk)->rto_jiffies = 99999;
        tcp_v4_rto_backoff_revert(sk);  // nothing outstanding: no timer to re-arm
        EXPECT_EQ(inet_csk(sk)->rto_backoff, c.backoff - 1) << c.what;
        EXPECT_EQ(inet_csk(sk)->rto_jiffies, c.want_rto) << c.what;
        kfree(tp);
    }
}

}  // namespace
}  // namespace tcpv4test
