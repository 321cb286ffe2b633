// The TCP receive path for segments no socket owns: which are answered with a RST and how,
// which are dropped and how they are counted, and the checksum states a segment may arrive in.
#include <gtest/gtest.h>

#include "tcpv4_fixture.h"

namespace tcpv4test {
namespace {

using ReceiveTest = Tcpv4Test;

struct reset_case {
    const char* name;
    seg_desc seg;
    u8 want_flags;
    u32 want_seq;
    u32 want_ack;  // checked when the reply carries ACK
};

// The RST takes its sequence from the segment's acknowledgment when there is one, else it
// acknowledges everything the segment occupied (SYN and FIN count as one each).
const reset_case reset_cases[] = {
    {"SynGetsRstAckOfSeqPlusOne", {4000, 80, 1000, 0, SYN, 0, 5}, RST | ACK, 0, 1001},
    {"AckGetsRstAtItsAckNumber", {4000, 80, 1000, 777777, ACK, 0, 5}, RST, 777777, 0},
    {"DataAndFinAreAcknowledged", {4000, 80, 5000, 0, PSH | FIN, 10, 5}, RST | ACK, 0, 5011},
    {"SynWithDataCountsBoth", {4000, 80, 0xfffffff0, 0, SYN, 30, 5}, RST | ACK, 0, 0xfffffff0u + 31},
    {"OptionsAreNotPayload", {4000, 80, 42, 0, SYN, 0, 8}, RST | ACK, 0, 43},
};

class ResetReply : public ReceiveTest, public ::testing::WithParamInterface<reset_case> {};

TEST_P(ResetReply, AnswersAsTheSegmentAsks)
{
    const reset_case& c = GetParam();
    receive(tcp_segment(c.seg));
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].flags(), c.want_flags);
    EXPECT_EQ(r[0].seq(), c.want_seq);
    if (c.want_flags & ACK)
        EXPECT_EQ(r[0].ack(), c.want_ack);
    EXPECT_EQ(r[0].sport(), c.seg.dport) << "the ports are swapped";
    EXPECT_EQ(r[0].dport(), c.seg.sport);
    EXPECT_EQ(r[0].saddr(), LOCAL);
    EXPECT_EQ(r[0].daddr(), PEER);
    EXPECT_EQ(r[0].doff(), 5u);
    EXPECT_TRUE(r[0].checksum_ok());
    EXPECT_NE(get_unaligned_be16(&r[0].raw[6]) & IP_DF, 0) << "the control socket always sets DF";
    EXPECT_EQ(tcp_stat(TCP_CNT_IN_SEGS), 1u);
    EXPECT_EQ(tcp_stat(TCP_CNT_OUT_SEGS), 1u);
    EXPECT_EQ(tcp_stat(TCP_CNT_OUT_RSTS), 1u);
}

INSTANTIATE_TEST_SUITE_P(NoSocket, ResetReply, ::testing::ValuesIn(reset_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiveTest, ResetIsNeverAnsweredWithReset)
{
    receive(tcp_segment({4000, 80, 1000, 5, RST | ACK, 0, 5}));
    receive(tcp_segment({4000, 80, 1000, 0, RST, 0, 5}));
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(tcp_stat(TCP_CNT_IN_SEGS), 2u);
    EXPECT_EQ(tcp_stat(TCP_CNT_OUT_RSTS), 0u);
}

TEST_F(ReceiveTest, SegmentOverANonLocalRouteGetsNoReset)
{
    receive(tcp_segment({}), &fwd.rt);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(tcp_stat(TCP_CNT_OUT_RSTS), 0u);
}

TEST_F(ReceiveTest, SegmentForAnotherHostIsNotCounted)
{
    skbuff* skb = delivered(ipouttest::ipv4_packet(PEER, LOCAL, IPPROTO_TCP, 64, false, tcp_segment({})),
                            &local_in.rt);
    skb->hdr.pkttype = PKT_OTHERHOST;
    tcp_v4_receive(skb);
    EXPECT_EQ(tcp_stat(TCP_CNT_IN_SEGS), 0u);
    EXPECT_TRUE(replies().empty());
}

struct drop_case {
    const char* name;
    bytes seg;
    u32 in_errs;
    u32 csum_errors;
};

bytes with_doff(u8 doff)
{
    bytes s = tcp_segment({});
    s[12] = u8(doff << 4);
    return s;
}
bytes corrupted(unsigned payload)
{
    bytes s = tcp_segment({4000, 80, 1000, 0, SYN, payload, 5});
    s[s.size() - 1] ^= 0x40;
    return s;
}
bytes truncated_header()
{
    bytes s = tcp_segment({4000, 80, 1000, 0, SYN, 0, 15});
    s.resize(40);  // data offset 15 claims 60 bytes
    return s;
}

// Bad segments are dropped silently, counted as the kind of fault they show.
class BadSegment : public ReceiveTest, public ::testing::WithParamInterface<drop_case> {};

TEST_P(BadSegment, IsDroppedAndCounted)
{
    const drop_case& c = GetParam();
    receive(c.seg);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(tcp_stat(TCP_CNT_IN_SEGS), 1u) << "every segment counts";
    EXPECT_EQ(tcp_stat(TCP_CNT_IN_ERRS), c.in_errs);
    EXPECT_EQ(tcp_stat(TCP_CNT_IN_CSUM_ERRORS), c.csum_errors);
}

INSTANTIATE_TEST_SUITE_P(NoSocket, BadSegment,
                         ::testing::Values(drop_case{"DataOffsetFour", with_doff(4), 1, 0},
                                           drop_case{"DataOffsetZero", with_doff(0), 1, 0},
                                           drop_case{"HeaderLongerThanSegment", truncated_header(), 0, 0},
                                           drop_case{"BadSumShort", corrupted(0), 1, 1},
                                           drop_case{"BadSumCheckedLater", corrupted(200), 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiveTest, ShortSegmentIsCutAtTwentyBytes)
{
    bytes s = tcp_segment({});
    s.resize(19);
    receive(s);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(tcp_stat(TCP_CNT_IN_ERRS), 0u);
}

// A segment this host sent itself arrives in the partial-checksum state: its checksum field
// holds the pseudo-header sum only. It must count as verified, or nothing works over lo.
TEST_F(ReceiveTest, LoopedBackSegmentWithPartialChecksumIsAccepted)
{
    receive(tcp_segment({}, PEER, LOCAL, true), nullptr, PEER, LOCAL, CSUM_PARTIAL);
    EXPECT_EQ(tcp_stat(TCP_CNT_IN_CSUM_ERRORS), 0u);
    EXPECT_EQ(tcp_stat(TCP_CNT_IN_ERRS), 0u);
    ASSERT_EQ(replies().size(), 1u) << "the SYN was taken as valid and answered";
    EXPECT_EQ(replies()[0].flags(), RST | ACK);
}

// The same bytes without the partial state are a bad sum.
TEST_F(ReceiveTest, PseudoHeaderOnlySumFromTheWireIsBad)
{
    receive(tcp_segment({}, PEER, LOCAL, true));
    EXPECT_EQ(tcp_stat(TCP_CNT_IN_CSUM_ERRORS), 1u);
    EXPECT_TRUE(replies().empty());
}

struct csum_case {
    const char* name;
    unsigned summed;
    bool good_bytes;
    unsigned payload;
    int want_init;     // tcp_v4_checksum_init
    bool want_bad;     // tcp_checksum_complete afterwards (when init passed)
};

// The checksum states a received segment may carry, and what each makes of good and bad bytes.
const csum_case csum_cases[] = {
    {"DeviceVerifiedTrusted", CSUM_UNNECESSARY, false, 0, 0, false},
    {"PartialTrusted", CSUM_PARTIAL, false, 200, 0, false},
    {"NoneGoodShort", CSUM_NONE, true, 0, 0, false},
    {"NoneGoodShortOddLength", CSUM_NONE, true, 19, 0, false},
    {"NoneBadShort", CSUM_NONE, false, 0, 1, false},
    {"NoneGoodLong", CSUM_NONE, true, 200, 0, false},
    {"NoneBadLongLeftForLater", CSUM_NONE, false, 200, 0, true},
};

class ChecksumInit : public ReceiveTest, public ::testing::WithParamInterface<csum_case> {};

TEST_P(ChecksumInit, DecidesAsTheStateSays)
{
    const csum_case& c = GetParam();
    bytes seg = c.good_bytes ? tcp_segment({4000, 80, 1, 0, SYN, c.payload, 5}) : corrupted(c.payload);
    skbuff* skb = delivered(ipouttest::ipv4_packet(PEER, LOCAL, IPPROTO_TCP, 64, false, seg), &local_in.rt);
    skb->hdr.ip_summed = c.summed & 3;
    int init = tcp_v4_checksum_init(skb);
    EXPECT_EQ(init, c.want_init);
    if (init == 0) {
        EXPECT_EQ(tcp_checksum_complete(skb), c.want_bad);
        // The connection's receive path checks again: a verified sum stays verified.
        EXPECT_EQ(tcp_checksum_complete(skb), c.want_bad);
    }
    kfree_skb(skb);
}

INSTANTIATE_TEST_SUITE_P(States, ChecksumInit, ::testing::ValuesIn(csum_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A device sum is trusted only when it completes with the pseudo-header; otherwise the
// software check decides later.
TEST_F(ReceiveTest, DeviceSumIsCheckedWithThePseudoHeader)
{
    for (bool good : {true, false}) {
        bytes seg = good ? tcp_segment({4000, 80, 9, 0, SYN, 100, 5}) : corrupted(100);
        skbuff* skb = delivered(ipouttest::ipv4_packet(PEER, LOCAL, IPPROTO_TCP, 64, false, seg), &local_in.rt);
        skb->hdr.ip_summed = CSUM_COMPLETE;
        skb->hdr.csum = csum_partial(seg.data(), seg.size(), 0);  // what the device saw
        EXPECT_EQ(tcp_v4_checksum_init(skb), 0) << good;
        EXPECT_EQ(skb->hdr.csum_valid, good ? 1 : 0) << "only a completing sum verifies at once";
        EXPECT_EQ(tcp_checksum_complete(skb), !good);
        kfree_skb(skb);
    }
}

}  // namespace
}  // namespace tcpv4test
