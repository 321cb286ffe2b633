// Route exceptions: a Packet Too Big for one destination clones the entry into an exception
// that lookups prefer, an MTU that is not lower changes nothing, and the collector removes the
// exception once its learned MTU has expired. A redirect from the current gateway makes an
// exception through the new one (none when the target is the destination itself), is ignored
// where it must be, and its exception goes once unused or once its gateway is no router. A
// bucket keeps at most nine exceptions, the newest.
#include "fib6_fixture.h"

#include <host_hooks.h>

#include <net/icmpv6.h>
#include <net/ipv6.h>
#include <varnu/skbuff.h>
#include <varnu/user_namespace.h>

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
    ASSERT_NE(rt, st->ip6_route_unreachable);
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

TEST_F(Fib6Test, FullBucketKeepsAtMostNineOfTheNewestExceptions)
{
    net_device* dev = up_device("v6f0");
    in6_addr d = a6("2001:db8:3::");
    request r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 64);
    r.attr(RTA_DST, &d, 16).word(RTA_OIF, u32(dev->ifindex));
    ASSERT_EQ(sock->ack_of(r.done()), 0);

    // Ten destinations of the prefix that fall in one bucket.
    std::vector<std::string> dests;
    unsigned bucket = fib6_exception_host_bucket(&d, nullptr);
    for (u32 host = 1; dests.size() < 10 && host < 1000000; host++) {
        char name[48];
        snprintf(name, sizeof(name), "2001:db8:3::%x:%x", host >> 16, host & 0xffff);
        in6_addr a = a6(name);
        if (fib6_exception_host_bucket(&a, nullptr) == bucket)
            dests.push_back(name);
    }
    ASSERT_EQ(dests.size(), 10u);
    for (const std::string& dst : dests) {
        ipv6_route* rt = lookup(st, dst.c_str());
        ASSERT_TRUE(rt->rt6i_flags & RTF_PCPU) << dst;
        skbuff* skb = quoted_packet("2001:db8:ffff::1", dst.c_str());
        rt->dst.family_ops->pmtu_changed(&rt->dst, nullptr, skb, 1300, false);
        kfree_skb(skb);
        jiffies++;  // each one younger than the one before
        EXPECT_LE(st->rt6_stats->fib_rt_cache, 9u);
    }
    unsigned kept = st->rt6_stats->fib_rt_cache;
    EXPECT_GE(kept, 5u);
    // What is left is the newest ones: the older ones were evicted oldest first.
    for (size_t i = 0; i < dests.size(); i++) {
        bool cached = lookup(st, dests[i].c_str())->rt6i_flags & RTF_CACHE;
        EXPECT_EQ(cached, i >= dests.size() - kept) << dests[i];
    }
}

// A redirect message as received on `dev` from `from`: IPv6 header, the 40-byte message, a
// target link-layer option (unless `lladdr_len` is 0; its length in 8-byte units given) and,
// when `quote` is set, a redirected-header option quoting a packet from `quote_src` to `dest`.
// The transport header is at the message; the data at the quote when there is one.
struct redirect_spec {
    const char* from = "fe80::1";
    const char* target = "fe80::2";
    const char* dest = "2001:db8:3::5";
    u8 lladdr_units = 1;
    bool quote = false;
};

skbuff* redirect_packet(net_device* dev, const redirect_spec& r)
{
    skbuff* skb = alloc_skb(512, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    skb->dev = dev;
    skb_reset_network_header(skb);
    auto* h = reinterpret_cast<ipv6_hdr*>(skb_put(skb, sizeof(ipv6_hdr)));
    memset(h, 0, sizeof(*h));
    h->ver_tc_flow = cpu_to_be32(6u << 28);
    h->nexthdr = IPPROTO_ICMPV6;
    h->hop_limit = 255;
    h->saddr = a6(r.from);
    h->daddr = a6("fe80::99");
    skb_pull(skb, sizeof(ipv6_hdr));
    skb_reset_transport_header(skb);
    auto* m = reinterpret_cast<rd_msg*>(skb_put(skb, sizeof(rd_msg)));
    memset(m, 0, sizeof(*m));
    m->head.type = NDISC_REDIRECT;
    m->target = a6(r.target);
    m->dest = a6(r.dest);
    if (r.lladdr_units) {
        u8* o = static_cast<u8*>(skb_put(skb, 8u * r.lladdr_units));
        memset(o, 0, 8u * r.lladdr_units);
        o[0] = NDISC_OPT_TARGET_LLADDR;
        o[1] = r.lladdr_units;
        const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x22};
        memcpy(o + 2, mac, 6);
    }
    if (r.quote) {
        u8* o = static_cast<u8*>(skb_put(skb, 8 + sizeof(ipv6_hdr)));
        memset(o, 0, 8 + sizeof(ipv6_hdr));
        o[0] = NDISC_OPT_REDIRECT_HDR;
        o[1] = u8((8 + sizeof(ipv6_hdr)) / 8);
        auto* q = reinterpret_cast<ipv6_hdr*>(o + 8);
        q->ver_tc_flow = cpu_to_be32(6u << 28);
        q->saddr = a6("2001:db8:ffff::1");
        q->daddr = a6(r.dest);
        skb_pull(skb, unsigned(o + 8 - skb->data));
    }
    return skb;
}

class Fib6Redirect : public Fib6Test {
protected:
    net_device* dev = nullptr;
    ipv6_route* entry_copy = nullptr;

    void SetUp() override
    {
        Fib6Test::SetUp();
        dev = up_device("v6f0");
        in6_addr d = a6("2001:db8:3::"), gw = a6("fe80::1");
        request r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 64);
        r.attr(RTA_DST, &d, 16).attr(RTA_GATEWAY, &gw, 16).word(RTA_OIF, u32(dev->ifindex));
        std::string text;
        ASSERT_EQ(sock->ack_of(r.done(), &text), 0) << text;
        entry_copy = lookup(st, "2001:db8:3::5");
        ASSERT_NE(entry_copy, st->ip6_route_unreachable);
    }

    void TearDown() override
    {
        // The fixture starts the neighbour table without its device events.
        rtnl_lock();
        neigh_ifdown(&nd_tbl, dev);
        rtnl_unlock();
        Fib6Test::TearDown();
    }

    void receive(const redirect_spec& r)
    {
        skbuff* skb = redirect_packet(dev, r);
        if (r.quote)
            ip6_redirect(skb, &init_net, dev->ifindex, 0, make_kuid(init_net.user_ns, 0));
        else
            ip6_redirect_headerless(skb, &init_net, dev->ifindex);
        kfree_skb(skb);
    }
};

TEST_F(Fib6Redirect, RedirectFromTheGatewayMakesAnExceptionUnlessItMustBeIgnored)
{
    struct {
        const char* name;
        redirect_spec r;
        int forwarding;
        int accept;
        bool made;
        bool gateway;
    } cases[] = {
        {"to a better router", {}, 0, 1, true, true},
        {"to a better router, header quoted", {.quote = true}, 0, 1, true, true},
        {"the destination is on the link", {.target = "2001:db8:3::5"}, 0, 1, true, false},
        {"forwarding is on", {}, 1, 1, false, false},
        {"redirects are not accepted", {}, 0, 0, false, false},
        {"from another router than the gateway", {.from = "fe80::7"}, 0, 1, false, false},
        {"a global target that is not the destination", {.target = "2001:db8:9::1"}, 0, 1, false, false},
        {"a multicast destination", {.dest = "ff02::1"}, 0, 1, false, false},
        {"a link-layer option of the wrong size", {.lladdr_units = 2}, 0, 1, false, false},
    };
    inet6_dev* idev = in6_dev_of(dev);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        idev->conf.forwarding = c.forwarding;
        idev->conf.accept_redirects = c.accept;
        receive(c.r);
        idev->conf.forwarding = 0;
        idev->conf.accept_redirects = 1;
        ipv6_route* rt = lookup(st, c.r.dest[0] == 'f' ? "2001:db8:3::5" : c.r.dest);
        EXPECT_EQ(st->rt6_stats->fib_rt_cache, c.made ? 1u : 0u);
        if (!c.made) {
            EXPECT_EQ(rt, entry_copy) << "the entry's own copy still answers";
            continue;
        }
        ASSERT_NE(rt, entry_copy);
        EXPECT_EQ(rt->rt6i_flags & (RTF_CACHE | RTF_DYNAMIC | RTF_UP), RTF_CACHE | RTF_DYNAMIC | RTF_UP);
        EXPECT_EQ(bool(rt->rt6i_flags & RTF_GATEWAY), c.gateway);
        in6_addr want = a6(c.r.target);
        EXPECT_TRUE(ipv6_addr_equal(&rt->rt6i_gateway, &want));
        neighbour* n = neigh_lookup(&nd_tbl, &want, dev);
        ASSERT_NE(n, nullptr) << "the target's neighbour entry";
        EXPECT_EQ(n->state, NUD_UNCONFIRMED);
        EXPECT_EQ(bool(n->ntf_flags & NTF_IS_ROUTER), c.gateway);
        neigh_release(n);
        EXPECT_EQ(fib6_exception_remove_route(rt), 0);
        EXPECT_EQ(fib6_exception_remove_route(rt), -EINVAL) << "its origin went with it";
        EXPECT_EQ(st->rt6_stats->fib_rt_cache, 0u);
    }
}

TEST_F(Fib6Redirect, RedirectExceptionAgesOutUnusedOrWhenItsGatewayIsNoRouter)
{
    receive({});
    ASSERT_EQ(st->rt6_stats->fib_rt_cache, 1u);
    fib6_collect_garbage(0, &init_net);
    EXPECT_EQ(st->rt6_stats->fib_rt_cache, 1u) << "recently used, through a router";

    in6_addr target = a6("fe80::2");
    neighbour* n = neigh_lookup(&nd_tbl, &target, dev);
    ASSERT_NE(n, nullptr);
    n->ntf_flags &= u8(~NTF_IS_ROUTER);
    neigh_release(n);
    fib6_collect_garbage(0, &init_net);
    EXPECT_EQ(st->rt6_stats->fib_rt_cache, 0u) << "the gateway is no router any more";
    EXPECT_EQ(lookup(st, "2001:db8:3::5"), entry_copy);

    receive({});
    ASSERT_EQ(st->rt6_stats->fib_rt_cache, 1u);
    jiffies += static_cast<unsigned long>(st->sysctl.ip6_rt_gc_timeout) + 1;
    fib6_collect_garbage(0, &init_net);
    EXPECT_EQ(st->rt6_stats->fib_rt_cache, 0u) << "unused for the collector's timeout";
}

TEST_F(Fib6Redirect, GatewayGoneTakesTheExceptionsThroughItOnly)
{
    receive({});  // an exception through fe80::2 on the entry through fe80::1
    ASSERT_EQ(st->rt6_stats->fib_rt_cache, 1u);
    in6_addr entry_gw = a6("fe80::1"), redirected = a6("fe80::2");
    rtnl_lock();
    fib6_gateway_gone(&init_net, &entry_gw);
    rtnl_unlock();
    EXPECT_EQ(st->rt6_stats->fib_rt_cache, 1u) << "the redirect's router is still there";
    rtnl_lock();
    fib6_gateway_gone(&init_net, &redirected);
    rtnl_unlock();
    EXPECT_EQ(st->rt6_stats->fib_rt_cache, 0u) << "the router the redirect named is gone";
    EXPECT_EQ(lookup(st, "2001:db8:3::5"), entry_copy);
}

}  // namespace
}  // namespace varnu::fib6test
