// The IPv6 output's neighbour step over an Ethernet device: a resolved entry's frames carry
// its link address whether the header is built (the first frame, which also caches it) or
// copied from the entry's cached header, and they follow the entry when its address changes.
#include "fib6_fixture.h"

#include <vector>

#include <net/ip6_output.h>
#include <net/ipv6.h>
#include <varnu/netdev_path.h>

namespace varnu::fib6test {
namespace {

std::vector<std::vector<u8>> frames;

int capture_frame(skbuff* skb, net_device*)
{
    frames.emplace_back(skb->data, skb->tail);
    kfree_skb(skb);
    return DEV_XMIT_SENT;
}

// An IPv6 header and 8 bytes of data from 2001:db8:5::1 to `to`, on the output route there.
skbuff* packet_to(const in6_addr& to)
{
    ipv6_flow fl{};
    memcpy(fl.daddr, &to, 16);
    dst* d = ip6_route_output_flags(&init_net, nullptr, &fl, 0);
    EXPECT_EQ(d->error, 0);
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve_room(skb, 64);
    skb_reset_network_header(skb);
    auto* h = reinterpret_cast<ipv6_hdr*>(skb_put(skb, IPV6_HDR_LEN + 8));
    memset(h, 0, IPV6_HDR_LEN + 8);
    h->ver_tc_flow = cpu_to_be32(0x60000000);
    h->nexthdr = 59;  // no next header
    h->hop_limit = 64;
    h->saddr = a6("2001:db8:5::1");
    h->daddr = to;
    skb->dst_ref = reinterpret_cast<unsigned long>(d);
    return skb;
}

TEST_F(Fib6Test, NeighbourFramesCarryTheEntrysCurrentLinkAddress)
{
    net_device* dev = up_device("v6n0");
    in6_addr prefix = a6("2001:db8:5::");
    request r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 64);
    r.attr(RTA_DST, &prefix, 16).word(RTA_OIF, u32(dev->ifindex));
    ASSERT_EQ(sock->ack_of(r.done()), 0);

    netdev_driver_ops ops = *dev->ops;
    ops.start_xmit = capture_frame;
    const netdev_driver_ops* saved_ops = dev->ops;
    u64 saved_features = dev->features;
    Qdisc* saved_qdisc = dev->tx_queues[0].qdisc;
    dev->ops = &ops;
    dev->features |= DEV_FEAT_LLTX;
    dev->tx_queues[0].qdisc = nullptr;  // no queue: straight to the driver

    const in6_addr peer = a6("2001:db8:5::9");
    const u8 first[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const u8 second[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xaa};
    neighbour* n = neigh_create(&nd_tbl, &peer, dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    ASSERT_EQ(neigh_update(n, first, NUD_PERMANENT, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0), 0);

    const struct {
        const char* name;
        const u8* lladdr;
        bool change;
    } steps[] = {
        {"the first frame builds the header", first, false},
        {"the next one copies the cached header", first, false},
        {"the address changed", second, true},
        {"and the next one again", second, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.change)
            ASSERT_EQ(neigh_update(n, s.lladdr, NUD_PERMANENT, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0), 0);
        frames.clear();
        ASSERT_EQ(ip6_local_out(&init_net, nullptr, packet_to(peer)), 0);
        ASSERT_EQ(frames.size(), 1u);
        const std::vector<u8>& f = frames[0];
        ASSERT_EQ(f.size(), 14u + IPV6_HDR_LEN + 8);
        EXPECT_EQ(std::vector<u8>(f.begin(), f.begin() + 6), std::vector<u8>(s.lladdr, s.lladdr + 6));
        EXPECT_EQ(std::vector<u8>(f.begin() + 6, f.begin() + 12), std::vector<u8>(dev->dev_addr, dev->dev_addr + 6));
        EXPECT_EQ(get_unaligned_be16(&f[12]), 0x86dd);
        EXPECT_EQ(f[14] >> 4, 6) << "the IPv6 header follows the link header";
        EXPECT_EQ(memcmp(&f[14 + 24], &peer, 16), 0);
        EXPECT_EQ(n->hdr_cache.hdr_len, 14u) << "the entry keeps the header cached";
    }

    neigh_release(n);
    dev->tx_queues[0].qdisc = saved_qdisc;
    dev->features = saved_features;
    dev->ops = saved_ops;
    rtnl_lock();
    neigh_ifdown(&nd_tbl, dev);
    rtnl_unlock();
}

}  // namespace
}  // namespace varnu::fib6test
