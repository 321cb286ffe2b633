// The output lookup (what route lookups pass their routes through), flow keys decoded from
// packets, and the family-record registry.
#include "policy_fixture.h"
#include "bundle_family.h"

#include <cstring>

#include <host_warn_once.h>
#include <varnu/err.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/timekeeping.h>

namespace varnu::xfrmtest {
namespace {

// A route of family 2 that no case frees: two references, so that a lookup releasing the
// caller's leaves one the case checks.
struct fake_route {
    // The route carries its own operations so that code holding only the route can read its family
    // from them: to_blackhole picks the bundle family's slot by family_ops->family, here 2.
    dst_family_ops ops{};
    dst d{};
    fake_route()
    {
        ops.family = 2;
        d.family_ops = &ops;
        atomic_set(&d.refcnt, 2);
    }
    int refs() const { return atomic_read(&d.refcnt); }
};

// Every case looks up the same route and flow, and varies the policies, the route's flags, the
// sysctl or the lookup flags around them. No associations are added, so a policy with templates
// cannot be resolved here.
struct LookupTest : PolicyTest {
    // A new fixture object is built for each case, so the count starts at 2 every time; a case
    // doing several lookups sets it back itself.
    fake_route r;
    // Placeholders are elements of the flow's family.
    test_bundle_family fam4{2};
    // This hides the base's function of the same name, so the base's must be called by hand. The
    // element cache is made here, once for the suite, because install() expects it beforehand.
    static void SetUpTestSuite()
    {
        PolicyTest::SetUpTestSuite();
        ASSERT_EQ(xfrm_bundle_cache_init(), 0);
    }
    void SetUp() override
    {
        PolicyTest::SetUp();
        fam4.install(net);
    }
    void TearDown() override
    {
        // Reverse order of SetUp: remove() still writes to the namespace and checks that no bundle
        // elements are left, so it runs before the base takes its part down.
        fam4.remove(net);
        PolicyTest::TearDown();
    }
    // The default destination and the fixed source are those of the policy from
    // add_with_templates, so a plain lookup() hits it. Without XFRM_LOOKUP_KEEP_DST_REF in the
    // flags, an error costs the route one reference.
    dst* lookup(int flags = 0, u8 proto = 0, const char* d = "10.1.2.3")
    {
        ipv4_flow fl = flow(d, "10.0.0.2", proto);
        return xfrm_lookup(net, &r.d, xfrm_flow_of(&fl), nullptr, flags);
    }
    // Inserts a host-to-host policy with n ESP transport templates; with n = 0 the loop does not
    // run and the policy only allows or blocks. The maker's reference is dropped after the
    // insertion, so the returned pointer is good only while the policy stays installed.
    xfrm_policy* add_with_templates(int n, u8 action = XFRM_POLICY_ALLOW)
    {
        xfrm_policy* p = make("10.1.2.3", 32, "10.0.0.2", 32, 1, action);
        p->xfrm_nr = u8(n);
        for (int i = 0; i < n; i++) {
            p->xfrm_vec[i].id.proto = 50;
            p->xfrm_vec[i].mode = XFRM_MODE_TRANSPORT;
        }
        EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, false), 0);
        xfrm_pol_put(p);
        return p;
    }
};

TEST_F(LookupTest, WithoutPoliciesTheRouteIsReturnedUnlessTheFlowIsAnIcmpError)
{
    EXPECT_EQ(lookup(), &r.d);
    // On success the caller's reference travels back with the returned route, so the count does
    // not move.
    EXPECT_EQ(r.refs(), 2);
    EXPECT_EQ(PTR_ERR(lookup(XFRM_LOOKUP_ICMP)), -ENOENT);
    EXPECT_EQ(r.refs(), 1) << "the caller's reference is consumed on error";
}

TEST_F(LookupTest, OutcomesByPolicy)
{
    struct outcome_case {
        const char* name;
        int templates;
        u8 action;
        int larval_drop;
        int flags;
        long err;  // 0: the caller's route comes back
    };
    // The two cases with missing associations differ only in the sysctl, which selects the error.
    // The six-template case has no associations either, yet expects -ENOBUFS: the number of
    // templates is judged before any association is missed.
    const outcome_case cases[] = {
        {"allow without templates: the route itself", 0, XFRM_POLICY_ALLOW, 1, 0, 0},
        {"block", 0, XFRM_POLICY_BLOCK, 1, 0, -EPERM},
        {"icmp flow, policy without the icmp flag", 0, XFRM_POLICY_ALLOW, 1, XFRM_LOOKUP_ICMP, -ENOENT},
        {"associations missing, larval drop on", 1, XFRM_POLICY_ALLOW, 1, 0, -EREMOTE},
        {"associations missing, larval drop off", 1, XFRM_POLICY_ALLOW, 0, 0, -EAGAIN},
        {"six templates never fit", 6, XFRM_POLICY_ALLOW, 1, 0, -ENOBUFS},
    };
    for (const outcome_case& c : cases) {
        SCOPED_TRACE(c.name);
        add_with_templates(c.templates, c.action);
        net->xfrm.sysctl_larval_drop = c.larval_drop;
        // Restored for each case, so that a reference lost in one cannot shift the count checked
        // in the next.
        atomic_set(&r.d.refcnt, 2);
        dst* got = lookup(c.flags | XFRM_LOOKUP_KEEP_DST_REF);
        if (c.err) {
            EXPECT_EQ(PTR_ERR(got), c.err);
        } else {
            EXPECT_EQ(got, &r.d);
        }
        EXPECT_EQ(r.refs(), 2) << "kept with XFRM_LOOKUP_KEEP_DST_REF";
        // All cases use the same selector and priority, so each policy has to be gone before the
        // next case installs its own.
        EXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
    }
}

TEST_F(LookupTest, LookupStampsUseTime)
{
    xfrm_policy* p = add_with_templates(0);
    // Cleared first, so that a stamp found afterwards can only come from the lookup.
    p->curlft.use_time = 0;
    EXPECT_EQ(lookup(), &r.d);
    EXPECT_EQ(p->curlft.use_time, u64(ktime_get_real_seconds()));
}

TEST_F(LookupTest, NoTransformRouteBypassesPoliciesOnlyWithoutInterfaceId)
{
    // This policy matches the flow and would answer -EPERM, so getting the route back shows that
    // the policies were skipped.
    add_with_templates(0, XFRM_POLICY_BLOCK);
    r.d.flags = DST_NO_TRANSFORM;
    EXPECT_EQ(lookup(), &r.d);
    ipv4_flow fl = flow("10.1.2.3", "10.0.0.2");
    // The id makes the lookup consult the policies in spite of the route's flag, but the blocking
    // policy above has no interface id and does not match 7.
    dst* got = xfrm_lookup_with_ifid(net, &r.d, xfrm_flow_of(&fl), nullptr, XFRM_LOOKUP_KEEP_DST_REF, 7);
    EXPECT_EQ(got, &r.d) << "no policy of interface 7: the route";
    xfrm_policy* p = make("10.1.2.3", 32, "10.0.0.2", 32, 1, XFRM_POLICY_BLOCK);
    p->if_id = 7;
    ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, false), 0);
    xfrm_pol_put(p);
    got = xfrm_lookup_with_ifid(net, &r.d, xfrm_flow_of(&fl), nullptr, XFRM_LOOKUP_KEEP_DST_REF, 7);
    EXPECT_EQ(PTR_ERR(got), -EPERM) << "a non-zero interface id consults the policies";
}

TEST_F(LookupTest, LarvalDropGivesRouteLookupsTheFamilyBlackhole)
{
    ipv4_flow fl = flow("10.1.2.3", "10.0.0.2");
    add_with_templates(1);
    atomic_set(&r.d.refcnt, 2);
    // The template has no association, so the lookup fails as in the larval-drop case above; here
    // that failure becomes a call of to_blackhole, which releases the route (2 to 1) and returns
    // the family's blackhole entry.
    EXPECT_EQ(xfrm_lookup_route(net, &r.d, xfrm_flow_of(&fl), nullptr, 0), &fam4.blackhole);
    EXPECT_EQ(r.refs(), 1) << "the blackhole copy consumed the route";
    net->xfrm.sysctl_larval_drop = 0;
    atomic_set(&r.d.refcnt, 2);
    // Larval drop off: route lookups queue, and a queueing placeholder needs the route's device.
    EXPECT_EQ(PTR_ERR(xfrm_lookup_route(net, &r.d, xfrm_flow_of(&fl), nullptr, 0)), -ENODEV);
    EXPECT_EQ(r.refs(), 1) << "released on other errors";
}

TEST_F(LookupTest, RegistryRefusesDuplicatesAndBadFamiliesAndFillsOnlyEmptySlots)
{
    dst_family_ops ops{};
    auto keep = [](dst* d, u32) -> dst* { return d; };
    ops.revalidate = keep;
    // Two records sharing one set of operations: only their addresses tell which of them the
    // registry holds.
    const xfrm_policy_afinfo a = {&ops, nullptr, nullptr, nullptr, nullptr};
    const xfrm_policy_afinfo b = {&ops, nullptr, nullptr, nullptr, nullptr};
    // Family 8 is free, whereas the fixture's own bundle family already occupies slot 2.
    ASSERT_EQ(xfrm_policy_register_afinfo(&a, 8), 0);
    EXPECT_EQ(ops.revalidate, static_cast<dst* (*)(dst*, u32)>(keep)) << "a check already set is kept";
    EXPECT_NE(ops.path_mtu, nullptr);
    EXPECT_NE(ops.bad_route_hint, nullptr);
    EXPECT_EQ(xfrm_policy_register_afinfo(&b, 8), -EEXIST);
    EXPECT_EQ(xfrm_policy_get_afinfo(8), &a);
    EXPECT_EQ(xfrm_policy_register_afinfo(&b, 11), -EAFNOSUPPORT);
    xfrm_policy_unregister_afinfo(&a);
    EXPECT_EQ(xfrm_policy_get_afinfo(8), nullptr);
    // Unregistering clears the check even though the caller had set it, so operations registered
    // again would need it set anew.
    EXPECT_EQ(ops.revalidate, nullptr);
    EXPECT_EQ(ops.bad_route_hint, nullptr);
}

// ---- flow decoding ----

struct DecodeTest : PolicyTest {
    // Puts the bytes behind 32 bytes of headroom, with both the data and the network header at the
    // first one. The caller frees the packet.
    skbuff* packet(const std::vector<u8>& bytes)
    {
        skbuff* skb = alloc_skb(unsigned(bytes.size()) + 64, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        skb_reserve_room(skb, 32);
        skb_reset_network_header(skb);
        memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        return skb;
    }
    static std::vector<u8> ipv4(u8 proto, u16 frag, std::vector<u8> payload)
    {
        std::vector<u8> h = {0x45, 0x0f, 0, 0, 0, 0, u8(frag >> 8), u8(frag), 64, proto, 0, 0,
                             10,   0,    0, 2, 10, 1, 2,           3};
        h.insert(h.end(), payload.begin(), payload.end());
        return h;
    }
};

TEST_F(DecodeTest, Ipv4PortsTosAndFragments)
{
    struct decode_case {
        const char* name;
        u8 proto;
        u16 frag;
        std::vector<u8> payload;
        u16 sport, dport;  // host order of the network-order fields
    };
    // Protocols without ports reuse the two port fields: ICMP stores type and code as 8 and 3,
    // while a GRE key or an SPI is split into halves, 0x12345678 giving 0x1234 and 0x5678. GRE
    // flags 0xa0 announce checksum and key, putting the key at offset 8; with 0x20 it sits at
    // offset 4.
    const decode_case cases[] = {
        {"udp ports", 17, 0, {0x04, 0xd2, 0x00, 0x35, 0, 8, 0, 0}, 1234, 53},
        {"first fragment with more to come: no ports", 17, 0x2000, {0x04, 0xd2, 0x00, 0x35}, 0, 0},
        {"later fragment: no ports", 6, 0x0010, {0x04, 0xd2, 0x00, 0x35}, 0, 0},
        {"icmp type and code", 1, 0, {8, 3, 0, 0}, 8, 3},
        {"gre key after checksum", 47, 0, {0xa0, 0, 0x08, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}, 0x1234, 0x5678},
        {"gre key without checksum", 47, 0, {0x20, 0, 0x08, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0}, 0x1234, 0x5678},
        {"truncated tcp: fields stay 0", 6, 0, {0x04}, 0, 0},
        {"esp spi", 50, 0, {0xde, 0xad, 0xbe, 0xef}, 0xdead, 0xbeef},
    };
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.name);
        skbuff* skb = packet(ipv4(c.proto, c.frag, c.payload));
        // The mark is taken from the packet's metadata, not from its bytes.
        skb->hdr.mark = 77;
        xfrm_flow fl;
        ASSERT_EQ(__xfrm_decode_session(skb, &fl, 2, false), 0);
        EXPECT_EQ(fl.v4.protocol, c.proto);
        EXPECT_EQ(fl.v4.saddr, ip("10.0.0.2"));
        EXPECT_EQ(fl.v4.daddr, ip("10.1.2.3"));
        // The header carries 0x0f; without the low two bits 0x0c remains.
        EXPECT_EQ(fl.v4.tos, 0x0c) << "ECN bits cleared";
        EXPECT_EQ(fl.v4.mark, 77u);
        EXPECT_EQ(be16_to_cpu(fl.v4.sport), c.sport);
        EXPECT_EQ(be16_to_cpu(fl.v4.dport), c.dport);
        kfree_skb(skb);
    }
}

TEST_F(DecodeTest, ReverseSwapsAddressesAndPorts)
{
    skbuff* skb = packet(ipv4(17, 0, {0x04, 0xd2, 0x00, 0x35, 0, 8, 0, 0}));
    xfrm_flow fl;
    ASSERT_EQ(__xfrm_decode_session(skb, &fl, 2, true), 0);
    EXPECT_EQ(fl.v4.saddr, ip("10.1.2.3"));
    EXPECT_EQ(fl.v4.daddr, ip("10.0.0.2"));
    EXPECT_EQ(be16_to_cpu(fl.v4.sport), 53);
    EXPECT_EQ(be16_to_cpu(fl.v4.dport), 1234);
    // The same packet decoded well above, so the error comes from the family argument alone.
    EXPECT_EQ(__xfrm_decode_session(skb, &fl, 7, false), -EAFNOSUPPORT);
    kfree_skb(skb);
}

TEST_F(DecodeTest, Ipv6WalksExtensionHeadersAndAFragmentHeaderHidesPorts)
{
    // Builds the fixed 40-byte header, with the next-header value at byte 6, the source at 8 to 23
    // and the destination at 24 to 39; the payload length stays zero.
    auto v6 = [](u8 next, std::vector<u8> rest) {
        std::vector<u8> h(40, 0);
        h[0] = 0x60;
        h[6] = next;
        h[8] = 0x20, h[9] = 0x01, h[23] = 1;   // source 2001::1
        h[24] = 0x20, h[25] = 0x01, h[39] = 2; // destination 2001::2
        h.insert(h.end(), rest.begin(), rest.end());
        return h;
    };
    // Hop-by-hop (8 bytes) then UDP.
    skbuff* skb = packet(v6(0, {17, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xd2, 0x00, 0x35, 0, 8, 0, 0}));
    xfrm_flow fl;
    // The extension header's first byte names UDP and its length byte 0 means 8 bytes in all, so
    // the ports lie at offset 48.
    ASSERT_EQ(__xfrm_decode_session(skb, &fl, 10, false), 0);
    EXPECT_EQ(fl.v6.protocol, 17);
    EXPECT_EQ(be16_to_cpu(fl.v6.sport), 1234);
    EXPECT_EQ(be16_to_cpu(fl.v6.dport), 53);
    EXPECT_EQ(fl.v6.daddr[15], 2);
    kfree_skb(skb);
    // A fragment header (8 bytes) then UDP: the protocol without ports.
    skb = packet(v6(44, {17, 0, 0, 1, 0, 0, 0, 0, 0x04, 0xd2, 0x00, 0x35, 0, 8, 0, 0}));
    // Bytes 2 and 3 of the fragment header hold offset 0 with the more-fragments bit. The UDP
    // ports are therefore present in the packet, and are still not reported.
    ASSERT_EQ(__xfrm_decode_session(skb, &fl, 10, false), 0);
    EXPECT_EQ(fl.v6.protocol, 17);
    EXPECT_EQ(fl.v6.sport, 0);
    EXPECT_EQ(fl.v6.dport, 0);
    kfree_skb(skb);
}

TEST_F(DecodeTest, DecodesWithTheDataPastTheNetworkHeaderAsAtLocalDelivery)
{
    struct delivered_case {
        const char* name;
        std::vector<u8> bytes;
        u16 family;
        unsigned header_len;  // where the data points at delivery
    };
    std::vector<u8> v4opts = ipv4(17, 0, {});
    // The header length becomes 6 words, 24 bytes; the four option bytes appended next fill the
    // gap before the UDP header.
    v4opts[0] = 0x46;  // one word of options
    v4opts.insert(v4opts.end(), {1, 1, 1, 0, 0x04, 0xd2, 0x00, 0x35, 0, 8, 0, 0});
    std::vector<u8> v6(40, 0);
    v6[0] = 0x60, v6[6] = 17, v6[8] = 0x20, v6[9] = 0x01, v6[23] = 1, v6[24] = 0x20, v6[25] = 0x01, v6[39] = 2;
    v6.insert(v6.end(), {0x04, 0xd2, 0x00, 0x35, 0, 8, 0, 0});
    const delivered_case cases[] = {
        {"IPv4 with options", v4opts, 2, 24},
        {"IPv6", v6, 10, 40},
    };
    for (const delivered_case& c : cases) {
        SCOPED_TRACE(c.name);
        skbuff* skb = packet(c.bytes);
        // The data now points at the UDP header, so the decoder has to find the addresses from the
        // network header and count the data offset as negative.
        skb_pull(skb, c.header_len);
        xfrm_flow fl;
        ASSERT_EQ(__xfrm_decode_session(skb, &fl, c.family, false), 0);
        u8 proto = c.family == 2 ? fl.v4.protocol : fl.v6.protocol;
        u16 sport = c.family == 2 ? fl.v4.sport : fl.v6.sport;
        u16 dport = c.family == 2 ? fl.v4.dport : fl.v6.dport;
        EXPECT_EQ(proto, 17);
        EXPECT_EQ(be16_to_cpu(sport), 1234);
        EXPECT_EQ(be16_to_cpu(dport), 53);
        if (c.family == 10)
            EXPECT_EQ(fl.v6.daddr[15], 2);
        else
            EXPECT_EQ(fl.v4.daddr, ip("10.1.2.3"));
        kfree_skb(skb);
    }
}

}  // namespace
}  // namespace varnu::xfrmtest
