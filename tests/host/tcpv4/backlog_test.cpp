// The backlog of a socket its owner holds: consecutive segments of one stream merge into the
// tail, anything that would change the meaning of the merged header does not, and a full
// backlog refuses.
#include <gtest/gtest.h>

#include "tcpv4_fixture.h"

#include <varnu/slab.h>

namespace tcpv4test {
namespace {

struct BacklogTest : Tcpv4Test {
    tcp_sock* tp = nullptr;
    sock* sk = nullptr;

    void SetUp() override
    {
        Tcpv4Test::SetUp();
        tp = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
        ASSERT_NE(tp, nullptr);
        sk = reinterpret_cast<sock*>(tp);
        sk->sk_net = &init_net;
        sk->sk_state = TCP_ST_ESTABLISHED;
        sk->sk_rcvbuf = 1 << 20;
        sk->sk_sndbuf = 1 << 20;
        sk->sk_lock.owned = 1;  // a task holds the socket: segments wait
        refcount_set(&sk->sk_refcnt, 1);
    }
    void TearDown() override
    {
        for (skbuff* skb = sk->sk_backlog.head; skb;) {
            skbuff* next = skb->next;
            kfree_skb(skb);
            skb = next;
        }
        kfree(tp);
        Tcpv4Test::TearDown();
    }

    // A received segment as the receive path hands it to the backlog.
    skbuff* segment(const seg_desc& s)
    {
        bytes seg = tcp_segment(s);
        skbuff* skb = delivered(ipouttest::ipv4_packet(PEER, LOCAL, IPPROTO_TCP, 64, false, seg), &local_in.rt);
        // Room behind the data, as a driver's receive buffer has: payload can be copied in.
        EXPECT_EQ(pskb_expand_head(skb, 0, 1024, GFP_KERNEL), 0);
        skb->hdr.ip_summed = CSUM_UNNECESSARY;
        EXPECT_EQ(tcp_v4_checksum_init(skb), 0);
        tcp_v4_cb_fill(skb, ip_hdr(skb), reinterpret_cast<const tcp_header*>(skb->data));
        return skb;
    }
    // Queues a segment; false when the backlog refused it (and it was freed here).
    bool queue(const seg_desc& s)
    {
        skbuff* skb = segment(s);
        spin_lock(&sk->sk_lock.slock);
        bool refused = tcp_add_backlog(sk, skb);
        if (refused) {
            kfree_skb(skb);
            return false;
        }
        spin_unlock(&sk->sk_lock.slock);
        return true;
    }
    unsigned backlog_buffers() const
    {
        unsigned n = 0;
        for (skbuff* skb = sk->sk_backlog.head; skb; skb = skb->next)
            n++;
        return n;
    }
    static u32 ext(tcp_ext_counter c) { return init_net.ipv4.ext_counters[c]; }
};

TEST_F(BacklogTest, InOrderAcksWithTheSameHeaderMerge)
{
    ASSERT_TRUE(queue({4000, 80, 1000, 500, ACK, 100, 5}));
    ASSERT_TRUE(queue({4000, 80, 1100, 600, ACK | PSH, 50, 5}));
    ASSERT_EQ(backlog_buffers(), 1u);
    EXPECT_EQ(ext(TCPX_TCPBacklogCoalesce), 1u);
    skbuff* tail = sk->sk_backlog.head;
    const tcp_seg_cb* cb = TCP_SKB_CB(tail);
    EXPECT_EQ(cb->seq_start, 1000u);
    EXPECT_EQ(cb->seq_end, 1150u) << "the merged buffer covers both";
    EXPECT_EQ(cb->ack_num, 600u) << "the newer acknowledgment wins";
    EXPECT_EQ(cb->hdr_flags, ACK | PSH) << "flags are combined";
    EXPECT_EQ(tail->len, 20u + 150u) << "one header, both payloads";
    EXPECT_EQ(skb_shinfo(tail)->gso_segs, 2);
    EXPECT_EQ(skb_shinfo(tail)->gso_size, 100) << "the larger of the two payloads";
}

TEST_F(BacklogTest, OlderAcknowledgmentDoesNotMoveTheTailBack)
{
    ASSERT_TRUE(queue({4000, 80, 1000, 900, ACK, 100, 5}));
    ASSERT_TRUE(queue({4000, 80, 1100, 800, ACK, 100, 5}));
    ASSERT_EQ(backlog_buffers(), 1u);
    EXPECT_EQ(TCP_SKB_CB(sk->sk_backlog.head)->ack_num, 900u);
}

struct no_merge_case {
    const char* name;
    seg_desc second;
};

// Each breaks one condition of a merge: the first segment is 1000+100, ACK.
const no_merge_case no_merge_cases[] = {
    {"Urgent", {4000, 80, 1100, 500, ACK | URG, 10, 5}},
    {"Gap", {4000, 80, 1101, 500, ACK, 10, 5}},
    {"NoAck", {4000, 80, 1100, 0, PSH, 10, 5}},
    {"Syn", {4000, 80, 1100, 500, ACK | SYN, 10, 5}},
    {"EcnDiffers", {4000, 80, 1100, 500, ACK | 0x40, 10, 5}},
    {"OtherHeaderLength", {4000, 80, 1100, 500, ACK, 10, 8}},
};

class NoMerge : public BacklogTest, public ::testing::WithParamInterface<no_merge_case> {};

TEST_P(NoMerge, QueuesASecondBuffer)
{
    ASSERT_TRUE(queue({4000, 80, 1000, 500, ACK, 100, 5}));
    ASSERT_TRUE(queue(GetParam().second));
    EXPECT_EQ(backlog_buffers(), 2u);
    EXPECT_EQ(ext(TCPX_TCPBacklogCoalesce), 0u);
    EXPECT_EQ(TCP_SKB_CB(sk->sk_backlog.head)->seq_end, 1100u) << "the tail is left as it was";
}

INSTANTIATE_TEST_SUITE_P(Cases, NoMerge, ::testing::ValuesIn(no_merge_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BacklogTest, FullBacklogRefusesAndCounts)
{
    sk->sk_rcvbuf = sk->sk_sndbuf = 0;
    sk->sk_backlog.len = 64 * 1024 + 1;  // past the limit already
    EXPECT_FALSE(queue({4000, 80, 1000, 500, ACK, 100, 5}));
    EXPECT_EQ(ext(TCPX_TCPBacklogDrop), 1u);
    EXPECT_EQ(backlog_buffers(), 0u);
    sk->sk_backlog.len = 0;
}

}  // namespace
}  // namespace tcpv4test
