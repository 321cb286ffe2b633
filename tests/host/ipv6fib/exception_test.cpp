// Path MTU exceptions: a Packet Too Big for one destination clones the entry into an exception
// that lookups prefer, an MTU that is not lower changes nothing, and the collector removes the
// exception once its learned MTU has expired.
#include "fib6_fixture.h"

#include <net/ipv6.h>
#include <varnu/skbuff.h>

namespace varnu::fib6test {
namespace {

// A packet whose IPv6 header names `src` and `dst`, as the quote of a Packet Too Big does.
skbuff* quoted_packet(const char* src, const char* dst)
{
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    skb_reset_network_header(skb);
    auto* h = reinterpret_cast<ipv6_hdr*>(skb_put(skb, sizeof(ipv6_hdr)));
    memset(h, 0, sizeof(*h));
    h->ver_tc_flow = cpu_to_be32(6u << 28);
    h->saddr = a6(src);
    h->daddr = a6(dst);
    return skb;
}

ipv6_route* lookup(fib6_net_state* st, const char* dst)
{
    ipv6_flow fl6{};
    in6_addr d = a6(dst);
    memcpy(fl6.daddr, &d, 16);
    return ip6_pol_route(&init_net, st->fib6_main_tbl, 0, &fl6, nullptr, lookup_flag_noref);
}

TEST_F(Fib6Test, PacketTooBigMakesAnExceptionThatExpires)
{
    net_device* dev = up_device("v6f0");
    in6_addr d = a6("2001:db8:3::");
    request r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 64);
    r.attr(RTA_DST, &d, 16).word(RTA_OIF, u32(dev->ifindex));
    ASSERT_EQ(sock->ack_of(r.done()), 0);

    ipv6_route* rt = lookup(st, "2001:db8:3::5");
    ASSERT_NE(rt, st->ip6_null_entry);
    EXPECT_TRUE(rt->rt6i_flags & RTF_PCPU);
    EXPECT_EQ(rt->dst.family_ops->path_mtu(&rt->dst), 1500u);

    skbuff* skb = quoted_packet("2001:db8:ffff::1", "2001:db8:3::5");
    rt->dst.family_ops->pmtu_changed(&rt->dst, nullptr, skb, 1300, false);
    EXPECT_EQ(st->rt6_stats->fib_rt_cache, 1u);
    ipv6_route* ex = lookup(st, "2001:db8:3::5");
    ASSERT_NE(ex, rt) << "the exception is preferred";
    EXPECT_TRUE(ex->rt6i_flags & RTF_CACHE);
    EXPECT_EQ(ex->rt6i_dst.plen, 128);
    EXPECT_EQ(ex->dst.family_ops->path_mtu(&ex->dst), 1300u);
    EXPECT_EQ(lookup(st, "2001:db8:3::6"), rt) << "other destinations keep the entry's copy";

    ex->dst.family_ops->pmtu_changed(&ex->dst, nullptr, skb, 1400, false);
    EXPECT_EQ(ex->dst.family_ops->path_mtu(&ex->dst), 1300u) << "a higher MTU is not learned";
    ex->dst.family_ops->pmtu_changed(&ex->dst, nullptr, skb, 1000, false);
    EXPECT_EQ(ex->dst.family_ops->path_mtu(&ex->dst), 1280u) << "never below the minimum";
    kfree_skb(skb);

    jiffies += static_cast<unsigned long>(st->sysctl.ip6_rt_mtu_expires) + 1;
    fib6_collect_garbage(0, &init_net);
    EXPECT_EQ(st->rt6_stats->fib_rt_cache, 0u);
    EXPECT_EQ(lookup(st, "2001:db8:3::5"), rt);
}

}  // namespace
}  // namespace varnu::fib6test
