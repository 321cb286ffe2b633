// The IPv6 records and wire headers as other code sees them: the layouts the wire and the
// link messages fix, and the address helpers every IPv6 file uses.
#include <gtest/gtest.h>

#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <uapi/varnu/icmpv6.h>

#include <stddef.h>

using namespace varnu;

namespace {

in6_addr addr(std::initializer_list<u8> bytes)
{
    in6_addr a{};
    unsigned i = 0;
    for (u8 b : bytes)
        a.s6_addr[i++] = b;
    return a;
}

TEST(Ipv6WireHeaders, LayoutsMatchTheWire)
{
    EXPECT_EQ(offsetof(ipv6_hdr, payload_len), 4u);
    EXPECT_EQ(offsetof(ipv6_hdr, nexthdr), 6u);
    EXPECT_EQ(offsetof(ipv6_hdr, saddr), 8u);
    EXPECT_EQ(offsetof(ipv6_hdr, daddr), 24u);
    EXPECT_EQ(offsetof(ipv6_frag_hdr, identification), 4u);
    EXPECT_EQ(offsetof(ipv6_rt2_hdr, addr), 8u);
    EXPECT_EQ(sizeof(icmp6_header), 8u);
    EXPECT_EQ(offsetof(icmp6_header, un), 4u);
    EXPECT_EQ(sizeof(in6_address_request), 24u);
    EXPECT_EQ(sizeof(ipv6_link_cacheinfo), 16u);
}

TEST(Ipv6WireHeaders, FirstWordCarriesVersionClassAndLabel)
{
    ipv6_hdr h{};
    h.ver_tc_flow = ip6_make_first_word(0xb8, cpu_to_be32(0x12345));
    const u8* b = reinterpret_cast<const u8*>(&h);
    EXPECT_EQ(b[0], 0x6b);
    EXPECT_EQ(b[1], 0x81);
    EXPECT_EQ(b[2], 0x23);
    EXPECT_EQ(b[3], 0x45);
    EXPECT_EQ(ipv6_hdr_version(&h), 6u);
    EXPECT_EQ(ipv6_get_dsfield(&h), 0xb8);
    EXPECT_EQ(ip6_flowlabel(&h), 0x12345u);
}

TEST(Ipv6AddressHelpers, PrefixesCompareAndCopyBitExactly)
{
    in6_addr a = addr({0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01, 0xff});
    in6_addr b = addr({0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01, 0x80});
    EXPECT_TRUE(ipv6_prefix_equal(&a, &b, 49));
    EXPECT_FALSE(ipv6_prefix_equal(&a, &b, 50));
    EXPECT_TRUE(ipv6_prefix_equal(&a, &b, 0));
    EXPECT_EQ(ipv6_addr_diff(&a, &b), 49);
    EXPECT_EQ(ipv6_addr_diff(&a, &a), 128);
    in6_addr p;
    ipv6_addr_prefix(&p, &a, 50);
    EXPECT_EQ(p.s6_addr[6], 0xc0);
    EXPECT_EQ(p.s6_addr[7], 0);
}

TEST(Ipv6AddressHelpers, SpecialAddressTests)
{
    in6_addr mapped = addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4});
    EXPECT_TRUE(ipv6_addr_v4mapped(&mapped));
    in6_addr built;
    ipv6_addr_set_v4mapped(cpu_to_be32(0x01020304), &built);
    EXPECT_TRUE(ipv6_addr_equal(&built, &mapped));
    in6_addr one = addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_TRUE(ipv6_addr_loopback(&one));
    EXPECT_FALSE(ipv6_addr_any(&one));
    EXPECT_TRUE(ipv6_addr_any(&in6addr_any));
    in6_addr target = addr({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55});
    in6_addr group;
    ipv6_addr_solicited_node(&target, &group);
    EXPECT_TRUE(ipv6_addr_is_solicited_node(&group));
    EXPECT_EQ(group.s6_addr[13], 0x33);
    EXPECT_EQ(group.s6_addr[15], 0x55);
}

}  // namespace

namespace {

// Classification table: the rows of the rule table, first match wins.
struct type_case {
    const char* name;
    in6_addr a;
    u32 expected;
};

TEST(Ipv6AddrType, ClassifiesByFirstMatchingRule)
{
    const type_case cases[] = {
        {"global 2001:db8::1", addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x000e0001},
        {"top of c000::/3", addr({0xdf, 0xff}), 0x000e0001},
        {"unique local fd00::1", addr({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x000e0001},
        {"link-local fe80::1", addr({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x00020021},
        {"fe80::/10 upper edge febf::", addr({0xfe, 0xbf}), 0x00020021},
        {"site-local fec0::1", addr({0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x00050041},
        {"multicast ff01::1", addr({0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x00010012},
        {"multicast ff02::1", addr({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x00020022},
        {"multicast ff05::2", addr({0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), 0x00050042},
        {"multicast ff0e::1", addr({0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x000e0002},
        {"mapped ::ffff:1.2.3.4", addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}), 0x000e1000},
        {"compatible ::1.2.3.4", addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), 0x000e0081},
        {"::1:0:0:0 (W2 set)", addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x000e0001},
        {"::1 loopback", addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x00020011},
        {":: unspecified", addr({}), 0},
        {"e000::/3 unassigned W0 set", addr({0xe0, 0x00, 0, 1}), 0x000e0001},
    };
    for (const type_case& c : cases) {
        EXPECT_EQ(__ipv6_addr_type(&c.a), c.expected) << c.name;
        // The scope-id test reads the bytes itself: it must agree with the classification.
        u32 t = c.expected;
        EXPECT_EQ(ipv6_addr_needs_scope_id(&c.a),
                  (t & IPV6_ADDR_LINKLOCAL) || ((t & IPV6_ADDR_MULTICAST) && (t & IPV6_ADDR_LOOPBACK)))
            << c.name;
    }
    in6_addr any{};
    EXPECT_EQ(ipv6_addr_src_scope(&any), -1);
    in6_addr ll = cases[3].a;
    EXPECT_EQ(ipv6_addr_scope(&ll), int(IFA6_SCOPE_LINK));
    EXPECT_TRUE(ipv6_addr_needs_scope_id(&ll));
    EXPECT_FALSE(ipv6_addr_needs_scope_id(&in6addr_loopback));
    EXPECT_TRUE(ipv6_addr_needs_scope_id(&in6addr_interfacelocal_allnodes));
    EXPECT_FALSE(ipv6_addr_needs_scope_id(&in6addr_sitelocal_allrouters));
}

TEST(Ipv6Stub, FallbackFailsUntilTheFamilyStarts)
{
    EXPECT_EQ(ipv6_stub, &ipv6_stub_fallback);
    EXPECT_EQ(ipv6_stub->ipv6_route_input(nullptr), -EAFNOSUPPORT);
    EXPECT_EQ(PTR_ERR(ipv6_stub->ip6_dst_lookup_flow(nullptr, nullptr, nullptr, nullptr)), -EAFNOSUPPORT);
    EXPECT_EQ(ipv6_stub->fib6_get_table(nullptr, 254), nullptr);
    EXPECT_EQ(ipv6_stub->fib6_result_mtu(nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(ipv6_stub->ipv6_sock_mc_join, nullptr);
}

}  // namespace
