// Forwarding between two devices: the all-devices switch, the hop limit, source checks and
// the forwarding MTU (a locked route metric, else the output device's setting, never below
// 1280). The route leads out of the second device; its output records what was sent.
#include "v6_fixture.h"

#include <net/dst.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip_output.h>
#include <varnu/errno.h>

namespace varnu::ipv6pathtest {
namespace {

// Sends packets received on the first device through ip6_forward_input, with a hand-made route
// already attached, so no route lookup takes part. The route, its metrics, the output device's
// IPv6 record and the all-devices settings are members of the fixture, and a case steers the
// outcome by changing them before it calls forward(). A packet that gets through ends up in
// `frames` by way of capture_frame; a refused one shows only in the returned error and the
// counters.
class ForwardTest : public V6Test {
protected:

    inet6_dev out_idev{};
    ipv6_dev_settings all{};
    ipv6_dev_settings* saved_all = nullptr;
    ipv6_route rt{};
    u32 metrics[DST_METRIC_COUNT]{};
    std::vector<octets> frames;


    void SetUp() override
    {
        V6Test::SetUp();
        saved_all = init_net.ipv6.conf_all;
        all.forwarding = 1;
        init_net.ipv6.conf_all = &all;
        out_idev.net_dev = &d1.dev;
        out_idev.conf.mtu = 1500;
        d1.dev.ip6_state = &out_idev;
        rt.dst.netdev = &d1.dev;
        rt.dst.output_fn = capture_frame;
        // The route holds the array's address, so later writes to `metrics` take effect without
        // touching the route again.
        rt.dst.metrics_word = reinterpret_cast<unsigned long>(metrics);
        atomic_set(&rt.dst.refcnt, 1);
        frames_out = &frames;
    }
    void TearDown() override
    {
        // Both pointers lead to members of this fixture and must be taken back before it is
        // destroyed.
        d1.dev.ip6_state = nullptr;
        init_net.ipv6.conf_all = saved_all;
        V6Test::TearDown();
    }

    int forward(const v6_packet& p, u8 hop_limit = 64)
    {
        octets b = v6_bytes(p);
        // Byte 7 of the fixed header is the hop limit.
        b[7] = hop_limit;
        skbuff* skb = received(b);
        inet6_cb(skb)->in_ifindex = d0.dev.ifindex;
        // The low bit marks the reference as borrowed: the packet does not release the route,
        // which belongs to the fixture.
        skb->dst_ref = reinterpret_cast<unsigned long>(&rt.dst) | 1ul;
        return ip6_forward_input(skb);
    }
    void lock_mtu(u32 mtu)
    {
        // Metrics are numbered from 1 and stored from 0, hence the - 1. The lock word is a bit
        // mask with one bit for each metric, so the value counts as locked only with its own bit
        // set.
        metrics[DST_METRIC_LOCK - 1] = 1u << RTAX_MTU;
        metrics[DST_METRIC_MTU - 1] = mtu;
    }
};

TEST_F(ForwardTest, OnlyTheAllDevicesSwitchDecides)
{
    // The two switches are set against each other: the output device allows forwarding and is not
    // heeded.
    all.forwarding = 0;
    out_idev.conf.forwarding = 1;
    EXPECT_EQ(forward({.chain = payload(8)}), -EINVAL);
    EXPECT_EQ(counter(IP_CNT_IN_ADDR_ERRORS), 1u);
    EXPECT_TRUE(frames.empty());
}

TEST_F(ForwardTest, HopLimitRunsOut)
{
    EXPECT_EQ(forward({.chain = payload(8)}, 1), -ETIMEDOUT);
    EXPECT_EQ(counter(IP_CNT_IN_HDR_ERRORS), 1u);
    // One more hop is just enough: 2 passes the check and leaves as 1, as byte 7 of the sent frame
    // shows.
    ASSERT_EQ(forward({.chain = payload(8)}, 2), 0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][7], 1);
    EXPECT_EQ(counter(IP_CNT_FORW_DATAGRAMS), 1u);
}

TEST_F(ForwardTest, SourcesThatMayNotBeForwarded)
{
    struct {
        const char* name;
        in6_addr saddr;
    } cases[] = {
        {"unspecified", in6addr_any},
        {"loopback", in6addr_loopback},
        {"multicast", group(0x0e, 1)},
        {"link-local", linklocal(1)},
    };
    // The destination and hop limit stay the same throughout, so only the source can cause the
    // refusal.
    for (auto& c : cases) {
        u64 before = counter(IP_CNT_IN_ADDR_ERRORS);
        EXPECT_EQ(forward({.chain = payload(8), .saddr = c.saddr}), -EINVAL) << c.name;
        EXPECT_EQ(counter(IP_CNT_IN_ADDR_ERRORS), before + 1) << c.name;
    }
    EXPECT_TRUE(frames.empty());
}

TEST_F(ForwardTest, ForwardingMtu)
{
    struct {
        const char* name;
        u32 locked;     // 0: none
        u32 unlocked;   // the route's MTU metric when not locked
        unsigned size;  // whole packet
        int result;
    } cases[] = {
        {"fits the device", 0, 0, 1500, 0},
        {"unlocked route metric ignored", 0, 1400, 1500, 0},
        {"over the device setting", 0, 0, 1501, -EMSGSIZE},
        {"locked metric of 1400", 1400, 0, 1500, -EMSGSIZE},
        {"within a locked 1400", 1400, 0, 1400, 0},
        {"locked 1000 counts as 1280", 1000, 0, 1280, 0},
        {"over the minimum", 1000, 0, 1281, -EMSGSIZE},
    };
    for (auto& c : cases) {
        // Clears the lock bit as well as the value; otherwise a lock set by an earlier case would
        // carry over into an unlocked one.
        memset(metrics, 0, sizeof(metrics));
        if (c.locked)
            lock_mtu(c.locked);
        else
            metrics[DST_METRIC_MTU - 1] = c.unlocked;
        u64 too_big = counter(IP_CNT_IN_TOO_BIG_ERRORS);
        // The size includes the 40-byte fixed header, so 1500 means 1460 bytes of payload. A
        // locked 1000 is raised to 1280, so 1280 passes and 1281 is refused.
        EXPECT_EQ(forward({.chain = payload(c.size - 40)}), c.result) << c.name;
        EXPECT_EQ(counter(IP_CNT_IN_TOO_BIG_ERRORS), too_big + (c.result ? 1 : 0)) << c.name;
    }
}

}  // namespace
}  // namespace varnu::ipv6pathtest
