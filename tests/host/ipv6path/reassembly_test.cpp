// Reassembly over the shared fragment queues: datagrams cut by hand into fragments and fed,
// in any order, to the fragment handler as the delivery loop hands them over; what comes out
// must be the original datagram with the fragment header gone. The family is started once;
// every case lets the queues it left expire, so none outlives it.
#include "v6_fixture.h"

#include <host_hooks.h>
#include <net/inet_frag.h>
#include <net/ipv6_frag.h>
#include <net/net_sysctl.h>
#include <varnu/jiffies.h>
#include <varnu/timer.h>

#include <algorithm>
#include <optional>

namespace varnu::ipv6pathtest {
namespace {

constexpr u32 ID = 0x01020304;

struct frag_spec {
    unsigned offset;  // bytes of the fragmentable part
    unsigned len;
    bool more;
};

class ReassemblyTest : public V6Test {
protected:
    fqdir* dir() { return init_net.ipv6.frags_dir; }

    void SetUp() override
    {
        V6Test::SetUp();
        ASSERT_EQ(ipv6_frag_queue_count(&init_net), 0u);
    }
    void TearDown() override
    {
        expire_all();
        EXPECT_EQ(ipv6_frag_queue_count(&init_net), 0u);
        EXPECT_EQ(ipv6_frag_mem_used(&init_net), 0ul);
        V6Test::TearDown();
    }
    // The timer softirq after `n` jiffies; the wheel fires a timer up to one granularity
    // (512 jiffies) late.
    static void run_timers(unsigned n)
    {
        jiffies += n;
        preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
        timer_wheel_softirq(nullptr);
        preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
    }
    void expire_all()
    {
        run_timers(unsigned(dir()->timeout) + 512);
        rcu_barrier();
    }

    // A fragment of the datagram whose fragmentable part is `body` (its first byte the upper
    // header), behind `unfrag` extension headers that end in next header 44.
    octets fragment(const octets& body, frag_spec f, u8 upper = NEXTHDR_UDP, const in6_addr& daddr = global(2),
                    u8 tclass = 0, u32 id = ID)
    {
        octets fh(8, 0);
        fh[0] = upper;
        put_unaligned_be16(u16(f.offset | (f.more ? 1 : 0)), &fh[2]);
        put_unaligned_be32(id, &fh[4]);
        octets chain = cat({fh, octets(body.begin() + f.offset, body.begin() + f.offset + f.len)});
        return v6_bytes({.nexthdr = NEXTHDR_FRAGMENT, .chain = chain, .daddr = daddr, .tclass = tclass});
    }

    // The handler's result; the reassembled packet's bytes from the network header when it
    // completed the datagram.
    std::optional<octets> feed(const octets& frag, int* result = nullptr, net_device* dev = nullptr)
    {
        skbuff* skb = at_handler(frag, 40, dev);
        int r = ipv6_fragment_rcv(skb);
        if (result)
            *result = r;
        if (r != 1)
            return std::nullopt;
        // The delivery loop goes on at the transport header.
        EXPECT_EQ(inet6_cb(skb)->nexthdr_off, 6);
        EXPECT_TRUE(inet6_cb(skb)->rcv_flags & IP6RCV_FRAGMENTED);
        octets out(skb->len + unsigned(skb->data - skb_network_header(skb)));
        EXPECT_EQ(skb_copy_bits(skb, skb_network_offset(skb), out.data(), int(out.size())), 0);
        EXPECT_EQ(skb_transport_header(skb) - skb_network_header(skb), 40);
        kfree_skb(skb);
        return out;
    }
};

TEST_F(ReassemblyTest, AnyArrivalOrderGivesTheDatagramBack)
{
    octets body = payload(3000);
    const frag_spec cut[] = {{0, 1448, true}, {1448, 1448, true}, {2896, 104, false}};
    octets whole = v6_bytes({.nexthdr = NEXTHDR_UDP, .chain = body});
    std::vector<int> order = {0, 1, 2};
    do {
        std::optional<octets> out;
        for (size_t i = 0; i < order.size(); i++) {
            int r = 0;
            out = feed(fragment(body, cut[order[i]]), &r);
            if (i + 1 < order.size())
                EXPECT_EQ(r, -EINPROGRESS);
        }
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, whole);
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(counter(IP_CNT_REASM_OKS), 6u);
    EXPECT_EQ(counter(IP_CNT_REASM_REQDS), 18u);
}

TEST_F(ReassemblyTest, AtomicFragmentPassesAtOnce)
{
    octets body = payload(100);
    skbuff* skb = at_handler(fragment(body, {0, 100, false}));
    ASSERT_EQ(ipv6_fragment_rcv(skb), 1);
    EXPECT_EQ(inet6_cb(skb)->nexthdr_off, 40);
    EXPECT_EQ(inet6_cb(skb)->max_frag_size, 40 + 108);
    EXPECT_EQ(skb_transport_header(skb) - skb_network_header(skb), 48);
    EXPECT_EQ(ipv6_frag_queue_count(&init_net), 0u);
    EXPECT_EQ(counter(IP_CNT_REASM_OKS), 1u);
    kfree_skb(skb);
}

TEST_F(ReassemblyTest, MalformedFragmentsAreAnsweredOrDropped)
{
    octets body = payload(2000);
    struct {
        const char* name;
        octets frag;
        ip_counter counted;
    } cases[] = {
        {"non-last fragment not a multiple of eight", fragment(body, {0, 1001, true}), IP_CNT_IN_HDR_ERRORS},
        {"first fragment with part of a TCP header", fragment(body, {0, 8, true}, NEXTHDR_TCP), IP_CNT_IN_HDR_ERRORS},
        {"end beyond 65535", fragment(payload(70000), {65528, 16, false}), IP_CNT_IN_HDR_ERRORS},
    };
    for (auto& c : cases) {
        u64 before = counter(c.counted);
        int r = 0;
        EXPECT_FALSE(feed(c.frag, &r)) << c.name;
        EXPECT_LT(r, 0) << c.name;
        EXPECT_EQ(counter(c.counted), before + 1) << c.name;
    }
    // A second fragment header inside a reassembled packet.
    skbuff* skb = at_handler(fragment(body, {0, 16, true}));
    inet6_cb(skb)->rcv_flags |= IP6RCV_FRAGMENTED;
    u64 before = counter(IP_CNT_IN_HDR_ERRORS);
    EXPECT_EQ(ipv6_fragment_rcv(skb), -1);
    EXPECT_EQ(counter(IP_CNT_IN_HDR_ERRORS), before + 1);
}

TEST_F(ReassemblyTest, OverlapDiscardsTheWholeQueue)
{
    octets body = payload(3000);
    EXPECT_FALSE(feed(fragment(body, {0, 1448, true})));
    EXPECT_EQ(ipv6_frag_queue_count(&init_net), 1u);
    EXPECT_FALSE(feed(fragment(body, {1440, 1448, true})));
    EXPECT_EQ(counter(IP_CNT_REASM_OVERLAPS), 1u);
    EXPECT_EQ(counter(IP_CNT_REASM_FAILS), 1u);
    EXPECT_EQ(ipv6_frag_queue_count(&init_net), 0u);
    // What is left of the datagram starts afresh and cannot complete from the old part.
    EXPECT_FALSE(feed(fragment(body, {1448, 1552, false})));
    EXPECT_EQ(ipv6_frag_queue_count(&init_net), 1u);
}

TEST_F(ReassemblyTest, ExactDuplicateIsDroppedAlone)
{
    octets body = payload(3000);
    EXPECT_FALSE(feed(fragment(body, {0, 1448, true})));
    EXPECT_FALSE(feed(fragment(body, {0, 1448, true})));
    EXPECT_EQ(counter(IP_CNT_REASM_FAILS), 0u);
    EXPECT_TRUE(feed(fragment(body, {1448, 1552, false})));
}

TEST_F(ReassemblyTest, LinkLocalQueuesAreKeptPerInterface)
{
    octets body = payload(2000);
    struct {
        in6_addr daddr;
        unsigned queues;
    } cases[] = {{linklocal(2), 2}, {group(0x02, 1), 2}, {global(2), 1}};
    for (auto& c : cases) {
        EXPECT_FALSE(feed(fragment(body, {0, 1000, true}, NEXTHDR_UDP, c.daddr), nullptr, &d0.dev));
        EXPECT_FALSE(feed(fragment(body, {0, 1000, true}, NEXTHDR_UDP, c.daddr), nullptr, &d1.dev));
        EXPECT_EQ(ipv6_frag_queue_count(&init_net), c.queues);
        expire_all();
    }
}

TEST_F(ReassemblyTest, QueuesExpireAfterSixtySeconds)
{
    octets body = payload(2000);
    EXPECT_FALSE(feed(fragment(body, {0, 1000, true})));
    EXPECT_FALSE(feed(fragment(body, {1000, 1000, false}, NEXTHDR_UDP, global(3))));
    EXPECT_EQ(dir()->timeout, 60 * HZ);
    run_timers(unsigned(dir()->timeout) - 1);
    EXPECT_EQ(ipv6_frag_queue_count(&init_net), 2u) << "60 seconds have not passed";
    expire_all();
    EXPECT_EQ(ipv6_frag_queue_count(&init_net), 0u);
    // The arrival device is not registered here: there is nobody to count on or answer from.
    EXPECT_EQ(counter(IP_CNT_REASM_TIMEOUT), 0u);
}

TEST_F(ReassemblyTest, EcnCombinationsFollowTheSharedTable)
{
    octets body = payload(2000);
    // ECT(0) with CE becomes CE; not-ECT with CE is refused.
    EXPECT_FALSE(feed(fragment(body, {0, 1000, true}, NEXTHDR_UDP, global(2), 0x02)));
    std::optional<octets> out = feed(fragment(body, {1000, 1000, false}, NEXTHDR_UDP, global(2), 0x03));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(ipv6_get_dsfield(reinterpret_cast<const ipv6_hdr*>(out->data())) & 3, 3);

    EXPECT_FALSE(feed(fragment(body, {0, 1000, true}, NEXTHDR_UDP, global(2), 0x00, ID + 1)));
    int r = 0;
    EXPECT_FALSE(feed(fragment(body, {1000, 1000, false}, NEXTHDR_UDP, global(2), 0x03, ID + 1), &r));
    EXPECT_EQ(r, -1);
    EXPECT_EQ(counter(IP_CNT_REASM_FAILS), 1u);
}

}  // namespace
}  // namespace varnu::ipv6pathtest
