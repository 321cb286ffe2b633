// IPv6 segmentation offload: the fixed header and the extension headers are stepped over to
// the transport's record, each segment gets its own payload length, and a next header
// without a record is refused. The transport here is a record of the case's own in a slot
// nothing of this build takes; it cuts the payload in two as a transport would.
#include "v6_fixture.h"

#include <net/ip6_output.h>
#include <net/protocol.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/napi.h>

namespace varnu::ipv6pathtest {
namespace {

constexpr u8 SEGMENTER = 251;
constexpr u8 NO_RECORD = 250;

unsigned seen_offset = 0;  // the transport header's offset from the network header

// Two segments: the headers before the data copied in front of each half of it.
skbuff* halve(skbuff* skb, u64)
{
    seen_offset = unsigned(skb->data - skb_network_header(skb));
    unsigned hdrs = unsigned(skb->data - skb_mac_header(skb));
    unsigned half = skb->len / 2;
    skbuff* first = nullptr;
    skbuff** link = &first;
    for (unsigned part = 0; part < 2; part++) {
        unsigned len = part ? skb->len - half : half;
        skbuff* seg = alloc_skb(64 + hdrs + len, GFP_KERNEL);
        skb_reserve_room(seg, 64);
        memcpy(skb_put(seg, hdrs), skb_mac_header(skb), hdrs);
        EXPECT_EQ(skb_copy_bits(skb, int(part ? half : 0), skb_put(seg, len), int(len)), 0);
        skb_reset_mac_header(seg);
        *link = seg;
        link = &seg->next;
    }
    return first;
}
const inet_offload segmenter = {.gso_segment = halve};

class OffloadTest : public V6Test {
protected:
    void SetUp() override
    {
        V6Test::SetUp();
        static const bool installed = inet6_add_offload(&segmenter, SEGMENTER) == 0;
        ASSERT_TRUE(installed);
    }
    skbuff* gso_packet(const octets& bytes)
    {
        skbuff* skb = received(bytes);
        skb_reset_mac_header(skb);
        skb_shinfo(skb)->gso_size = 500;
        skb_shinfo(skb)->gso_type = GSO_TCPV6;
        return skb;
    }
};

TEST_F(OffloadTest, SegmentsGetTheirOwnPayloadLength)
{
    for (bool hbh : {false, true}) {
        octets chain = hbh ? cat({opthdr(SEGMENTER, {}), payload(1000)}) : payload(1000);
        skbuff* skb = gso_packet(v6_bytes({.nexthdr = hbh ? NEXTHDR_HOP : SEGMENTER, .chain = chain}));
        skbuff* segs = ipv6_gso_segment_fn(skb, 0);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs));
        EXPECT_EQ(seen_offset, hbh ? 48u : 40u) << "the transport sees its own header";
        unsigned total = 0;
        for (skbuff* s = segs; s; s = s->next) {
            const ipv6_hdr* h = ipv6_hdr_of(s);
            EXPECT_EQ(be16_to_cpu(h->payload_len), s->len - 40) << hbh;
            total += s->len - (hbh ? 48 : 40);
        }
        EXPECT_EQ(total, 1000u);
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
}

TEST_F(OffloadTest, NoRecordNoSegments)
{
    skbuff* skb = gso_packet(v6_bytes({.nexthdr = NO_RECORD, .chain = payload(1000)}));
    EXPECT_EQ(PTR_ERR(ipv6_gso_segment_fn(skb, 0)), -EPROTONOSUPPORT);
    kfree_skb(skb);
    skb = gso_packet(octets(30, 0x60));
    EXPECT_EQ(PTR_ERR(ipv6_gso_segment_fn(skb, 0)), -EINVAL) << "no whole fixed header";
    kfree_skb(skb);
}

}  // namespace
}  // namespace varnu::ipv6pathtest

namespace varnu::ipv6pathtest {
namespace {

constexpr u8 AGGREGATOR = 249;
std::vector<unsigned>* aggregated = nullptr;  // the transport offset each call saw

skbuff* note_gro(list_head*, skbuff* skb)
{
    aggregated->push_back(unsigned(skb_gro_offset(skb)));
    return nullptr;
}
const inet_offload aggregator = {.gro_receive = note_gro};

class GroTest : public V6Test {
protected:
    std::vector<unsigned> calls;
    std::vector<skbuff*> owned;
    list_head held;

    void SetUp() override
    {
        V6Test::SetUp();
        static const bool installed = inet6_add_offload(&aggregator, AGGREGATOR) == 0;
        ASSERT_TRUE(installed);
        aggregated = &calls;
        list_init(&held);
    }
    void TearDown() override
    {
        while (!list_empty(&held))
            list_unlink(held.next);
        for (skbuff* s : owned)
            kfree_skb(s);
        V6Test::TearDown();
    }
    skbuff* arriving(const v6_packet& p)
    {
        skbuff* skb = received(v6_bytes(p));
        memset(skb->control, 0, sizeof(skb->control));
        gro_cb(skb)->same_flow = 1;
        owned.push_back(skb);
        return skb;
    }
    // `p` held for its flow.
    skbuff* hold(const v6_packet& p)
    {
        skbuff* skb = arriving(p);
        list_push_back(skb_list_link(skb), &held);
        return skb;
    }
};

TEST_F(GroTest, HopByHopIsSteppedOverToTheTransport)
{
    skbuff* skb = arriving({.nexthdr = NEXTHDR_HOP, .chain = cat({opthdr(AGGREGATOR, {}), payload(100)})});
    EXPECT_EQ(ipv6_gro_receive_fn(&held, skb), nullptr);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], 48u);
    EXPECT_EQ(gro_cb(skb)->flush, 0);
}

TEST_F(GroTest, HeldPacketsOfAnotherFlowOrClassAreKeptApart)
{
    v6_packet base{.nexthdr = AGGREGATOR, .chain = payload(100)};
    v6_packet other_class = base;
    other_class.tclass = 0x20;
    v6_packet other_source = base;
    other_source.saddr = global(7);
    skbuff* same = hold(base);
    skbuff* classed = hold(other_class);
    skbuff* elsewhere = hold(other_source);
    skbuff* skb = arriving(base);
    EXPECT_EQ(ipv6_gro_receive_fn(&held, skb), nullptr);
    EXPECT_TRUE(gro_cb(same)->same_flow);
    EXPECT_EQ(gro_cb(same)->flush, 0);
    EXPECT_TRUE(gro_cb(classed)->same_flow);
    EXPECT_NE(gro_cb(classed)->flush, 0) << "a different traffic class is flushed, not merged";
    EXPECT_FALSE(gro_cb(elsewhere)->same_flow);
}

TEST_F(GroTest, NestingAndLengthFlush)
{
    skbuff* skb = arriving({.nexthdr = AGGREGATOR, .chain = payload(100), .payload_len = 90});
    EXPECT_EQ(ipv6_gro_receive_fn(&held, skb), nullptr);
    EXPECT_NE(gro_cb(skb)->flush, 0) << "a payload length that disagrees with the data";

    skb = arriving({.nexthdr = AGGREGATOR, .chain = payload(100)});
    gro_cb(skb)->nesting = 14;
    EXPECT_EQ(ipv6_gro_receive_fn(&held, skb), nullptr);
    EXPECT_NE(gro_cb(skb)->flush, 0) << "fifteen encapsulations";
    EXPECT_EQ(calls.size(), 1u) << "only the first reached the transport";
}

}  // namespace
}  // namespace varnu::ipv6pathtest
