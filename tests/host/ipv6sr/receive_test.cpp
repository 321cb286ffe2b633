// A received Segment Routing header, as the routing-header handler processes it: refused
// unless both the "all" and the device's "seg6_enabled" allow it, skipped when spent, the
// next segment taken otherwise, and a segments-left count beyond the list refused.
#include <gtest/gtest.h>

#include "sr_fixture.h"

namespace varnu::srtest {
namespace {

class Seg6Receive : public SrTest {
protected:
    int saved_all = 0;
    void SetUp() override
    {
        SrTest::SetUp();
        give_ipv6_record(&d0.dev);
        saved_all = init_net.ipv6.conf_all->seg6_enabled;
    }
    void TearDown() override
    {
        init_net.ipv6.conf_all->seg6_enabled = saved_all;
        SrTest::TearDown();
    }
    void enable(int all, int dev)
    {
        init_net.ipv6.conf_all->seg6_enabled = all;
        in6_dev_of(&d0.dev)->conf.seg6_enabled = dev;
    }
    static v6_packet with(const octets& hdr)
    {
        v6_packet p;
        p.nexthdr = NEXTHDR_ROUTING;
        p.chain = cat({hdr, payload(8)});
        return p;
    }
};

TEST_F(Seg6Receive, TakenOnlyWhereBothSettingsAllowIt)
{
    const octets spent = srh({global(2)}, 0, {}, -1, IPPROTO_UDP);
    struct {
        int all, dev, want;
    } cases[] = {{0, 0, -1}, {1, 0, -1}, {0, 1, -1}, {1, 1, 1}};
    for (const auto& c : cases) {
        enable(c.all, c.dev);
        skbuff* skb = at_handler(v6_bytes(with(spent)));
        int ret = ipv6_routing_hdr_rcv(skb);
        EXPECT_EQ(ret, c.want) << c.all << c.dev;
        if (ret == 1) {
            EXPECT_EQ(inet6_cb(skb)->rthdr_off, 40);
            EXPECT_EQ(skb_transport_header(skb) - skb_network_header(skb), 40 + 24);
            kfree_skb(skb);
        }
    }
}

TEST_F(Seg6Receive, TheNextSegmentBecomesTheDestination)
{
    enable(1, 1);
    skbuff* skb = at_handler(v6_bytes(with(srh({global(5), global(2)}, 1, {}, -1, IPPROTO_UDP))));
    skbuff* held = skb_get(skb);
    EXPECT_EQ(ipv6_routing_hdr_rcv(skb), -1) << "handed to the new route";
    const u8* net = skb_network_header(held);
    EXPECT_EQ(memcmp(net + 24, global(5).s6_addr, 16), 0);
    EXPECT_EQ(net[40 + 3], 0);
    kfree_skb(held);
}

TEST_F(Seg6Receive, SegmentsLeftBeyondTheListIsAParameterProblem)
{
    enable(1, 1);
    // Segments left 1 in a header whose length covers one segment: hdrlen / 2 = 1.
    octets hdr = srh({global(5), global(2)}, 1, {}, -1, IPPROTO_UDP);
    hdr[1] = 2;
    hdr.resize(24);
    u64 before = counter(IP_CNT_IN_HDR_ERRORS);
    skbuff* skb = at_handler(v6_bytes(with(hdr)));
    EXPECT_EQ(ipv6_routing_hdr_rcv(skb), -1);
    EXPECT_EQ(counter(IP_CNT_IN_HDR_ERRORS), before + 1);
}

}  // namespace
}  // namespace varnu::srtest
